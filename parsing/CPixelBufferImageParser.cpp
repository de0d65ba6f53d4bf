#include "parsing/CPixelBufferImageParser.h"

#include <bit>
#include <cstring>

#include "platform/pv/PixelBuffer.h"
#include "unpack/CSensorData.h"
#include "unpack/CSensorStorage.h"
#include "unpack/opcodes/COpcodes.h"

namespace {

constexpr uint32_t fourCC(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint8_t(d);
}

bk::MutableDictionary* mutableOrNull(bk::Dictionary* d) {
    return d && d->isMutable() ? static_cast<bk::MutableDictionary*>(d) : nullptr;
}

double numberAt(const bk::Array* array, size_t index) {
    bk::Number* n = bk::as<bk::Number>(checkedArrayValueAtIndex(array, index));
    return n ? n->doubleValue() : 0.0;
}

int32_t intAt(const bk::Array* array, size_t index) {
    bk::Number* n = bk::as<bk::Number>(checkedArrayValueAtIndex(array, index));
    return n ? n->int32Value() : 0;
}

std::vector<double> numbers(const bk::Array* array) {
    std::vector<double> v;
    for (size_t i = 0; i < array->count(); ++i) v.push_back(numberAt(array, i));
    return v;
}

// A colour matrix given as nine 32-bit floats or an array of nine numbers; another size throws.
bool readMatrix(const bk::Dictionary* dng, const char* key, std::vector<double>& out) {
    bk::Object* value = dng->get(key);
    if (bk::Data* data = bk::as<bk::Data>(value)) {
        if (data->length() != 9 * sizeof(float)) throwTelmoraException();
        float f[9];
        std::memcpy(f, data->bytes(), sizeof f);
        out.assign(f, f + 9);
        return true;
    }
    if (bk::Array* array = bk::as<bk::Array>(value)) {
        if (array->count() != 9) throwTelmoraException();
        out = numbers(array);
        return true;
    }
    return false;
}

// A pixel buffer of the platform layer as the parser reads it: locked read-only while copied.
class CPlatformPixelBuffer final : public CPixelBufferSource {
public:
    explicit CPlatformPixelBuffer(pv::PixelBuffer* buffer) : mBuffer(buffer) {}
    uint64_t width() override { return PVPixelBufferGetWidth(mBuffer); }
    uint64_t height() override { return PVPixelBufferGetHeight(mBuffer); }
    uint64_t bytesPerRow() override { return PVPixelBufferGetBytesPerRow(mBuffer); }
    uint64_t dataSize() override { return PVPixelBufferGetDataSize(mBuffer); }
    uint32_t pixelFormatType() override { return PVPixelBufferGetPixelFormatType(mBuffer); }
    bool lockBaseAddress() override { return PVPixelBufferLockBaseAddress(mBuffer, pv::LockMode::readOnly); }
    const void* baseAddress() override { return PVPixelBufferGetBaseAddress(mBuffer); }
    void unlockBaseAddress() override { PVPixelBufferUnlockBaseAddress(mBuffer, pv::LockMode::readOnly); }

private:
    pv::PixelBuffer* mBuffer;
};

}  // namespace

CPixelBufferImageParser* createPixelBufferImageParser(pv::PixelBuffer* buffer, bk::Dictionary* properties) {
    if (!buffer) throwTelmoraException();
    CPlatformPixelBuffer source(buffer);
    return new CPixelBufferImageParser(source, properties);
}

bk::Object* checkedArrayValueAtIndex(const bk::Array* array, size_t index) {
    if (!array || index >= array->count()) throwTelmoraException();
    return array->at(index);
}

uint32_t CPixelBufferImageParser::cfaPatternForPixelFormat(uint32_t format) {
    switch (format) {
        case fourCC('r', 'g', 'g', '4'): return 0x94949494;
        case fourCC('g', 'r', 'b', '4'): return 0x61616161;
        case fourCC('g', 'b', 'r', '4'): return 0x49494949;
        case fourCC('b', 'g', 'g', '4'): return 0x16161616;
        default: return 0;
    }
}

CPixelBufferImageParser::CPixelBufferImageParser(CPixelBufferSource& buffer, bk::Dictionary* properties)
    : CAdobeDNGImageParser(nullptr, false, mutableOrNull(properties), nullptr) {
    const uint32_t width = safeint32(buffer.width()).toUInt32();
    const uint32_t height = safeint32(buffer.height()).toUInt32();
    pixelSize = packPair(width, height);
    pixelCFAPattern = cfaPatternForPixelFormat(buffer.pixelFormatType());
    if (buffer.lockBaseAddress()) {
        struct Unlock {
            CPixelBufferSource& b;
            ~Unlock() { b.unlockBaseAddress(); }
        } unlock{buffer};
        CScopedAutoreleasePool pool;
        const safeuint32 stride(buffer.bytesPerRow() / 2);
        const safeuint64 size(buffer.dataSize());
        // The stride must hold a row, and the rows must lie inside the buffer.
        if (stride.value() < width) throwTelmoraException();
        if (safeuint64(uint64_t(height)) * buffer.bytesPerRow() > size || !buffer.baseAddress())
            throwTelmoraException();
        auto storage = allocateSensorStorage(size.value());
        if (size.value()) std::memcpy(storage->bytes(), buffer.baseAddress(), size.value());
        bufferSensorData = std::make_shared<CSensorData>(storage, 0u, height, width, stride.value());
    }
    colorPlaneCount = 3;
    // Held only once nothing can throw: a refused buffer leaves no reference behind.
    if (properties) {
        properties->retain();
        bufferProperties = properties;
    }
    // There is no file: the samples are in memory in the machine's byte order.
    setRawDataByteOrder(std::endian::native == std::endian::little ? kStreamLittleEndian : kStreamBigEndian);
}

CPixelBufferImageParser::~CPixelBufferImageParser() { bk::release(bufferProperties); }

bool CPixelBufferImageParser::canDecode() { return true; }

void CPixelBufferImageParser::parse() {
    const std::string exifPath = "IFD0:EXIF", ifd0 = "IFD0";
    bk::Dictionary* exif = bufferProperties ? bufferProperties->getDictionary("{Exif}") : nullptr;
    if (exif) {
        if (bk::Number* n = exif->getNumber("ApertureValue")) apertureValues.set(exifPath, n->doubleValue());
        if (bk::Number* n = exif->getNumber("FNumber")) fNumbers.set(exifPath, n->doubleValue());
        if (bk::Number* n = exif->getNumber("ExposureTime")) exposureTimes.set(exifPath, n->doubleValue());
        if (bk::Array* a = exif->getArray("ISOSpeedRatings"); a && (a->count() == 1 || a->count() == 2)) {
            std::vector<uint32_t> iso;
            for (size_t i = 0; i < a->count(); ++i) iso.push_back(static_cast<uint32_t>(intAt(a, i)));
            isoSpeeds.set(exifPath, iso);
        }
    }
    bk::Dictionary* dng = bufferProperties ? bufferProperties->getDictionary("{DNG}") : nullptr;
    if (dng) {
        if (bk::Array* a = dng->getArray("AsShotNeutral"); a && a->count() == 3) asShotNeutralValues = numbers(a);
        if (bk::Number* n = dng->getNumber("BaselineExposure")) baselineExposures.set(ifd0, n->doubleValue());
        if (bk::Number* n = dng->getNumber("BlackLevel")) blackLevelValues.set(ifd0, std::vector<double>(4, n->doubleValue()));
        if (bk::Number* n = dng->getNumber("WhiteLevel")) dngWhiteLevels.setAt(ifd0, 0, static_cast<uint32_t>(n->int32Value()));
        if (bk::Number* n = dng->getNumber("CalibrationIlluminant1"))
            calibrationIlluminants1.set(ifd0, static_cast<uint16_t>(n->int16Value()));
        if (bk::Number* n = dng->getNumber("CalibrationIlluminant2"))
            calibrationIlluminants2.set(ifd0, static_cast<uint16_t>(n->int16Value()));
        if (bk::String* s = dng->getString("UniqueCameraModel")) uniqueCameraModels.set(ifd0, s->utf8());
    }
    dngVersions.setAt(ifd0, 0, 0x00001400u);
    if (!dng) return;
    std::vector<double> m;
    if (readMatrix(dng, "ColorMatrix1", m)) colorMatrices1.set(ifd0, m);
    if (readMatrix(dng, "ColorMatrix2", m)) colorMatrices2.set(ifd0, m);
    if (bk::Array* a = dng->getArray("NoiseProfile")) {
        if (a->count() != 2) throwTelmoraException();
        noiseProfiles.set(ifd0, numbers(a));
    }
    if (bk::Array* a = dng->getArray("FixVignetteRadial")) {
        if (a->count() != 7) throwTelmoraException();
        std::vector<double> k = numbers(a);
        opcodeList1 = {std::make_shared<COpcodeFixVignetteRadial>(0u, k[0], k[1], k[2], k[3], k[4], k[5], k[6])};
    }
}

uint64_t CPixelBufferImageParser::rawSize() { return pixelSize; }
packedRect_s CPixelBufferImageParser::activeArea() { return {0, rawSize()}; }
packedRect_s CPixelBufferImageParser::cropOrigin() { return activeArea(); }
packedRect_s CPixelBufferImageParser::defaultCrop() { return {0, rawSize()}; }
uint32_t CPixelBufferImageParser::cfaPatternCode() { return pixelCFAPattern; }

uint32_t CPixelBufferImageParser::whiteLevel() {
    uint32_t v;
    if (dngWhiteLevels.getAt("IFD0", 0, v) && v < 65536) return v;
    return 65535;
}

std::shared_ptr<CUnpacker> CPixelBufferImageParser::createUnpacker(uint64_t sensorSize, const packedRect_s& activeRect) {
    if (!bufferSensorData) return nullptr;
    geomRect_t rect = makeGeomRect(safeint32(uint64_t(activeRect.x())).value(), safeint32(uint64_t(activeRect.y())).value(),
                                   safeint32(uint64_t(activeRect.width())).value(),
                                   safeint32(uint64_t(activeRect.height())).value());
    return std::make_shared<CPixelBufferUnpacker>(nullptr, 0, unpackSize_s{pairLow(sensorSize), pairHigh(sensorSize)},
                                                  rect, bufferSensorData);
}
