#include "makers/kodak/CKodakDCR.h"

#include <cmath>
#include <mutex>

#include "color/CWhitePoint.h"
#include "core/CTelmoraException.h"
#include "makers/frame/CTagValueParsers.h"
#include "makers/frame/FamilyParserCreate.h"
#include "makers/frame/PackedRect.h"
#include "parsing/ParserTypes.h"
#include "rawimage/RawImageCreation.h"
#include "support/FactoryRegistry.h"
#include "unpack/CKodakCompressedUnpacker.h"
#include "unpack/CKodakUncompressedUnpacker.h"
#include "unpack/CLosslessJpegUnpacker.h"

namespace {

enum : uint16_t {
    kTagKodakIFD = 33424,
    kTagExposureIndex = 37397,
    kTagTemperature = 2118,
    kTagLevels = 2125,
    kTagCurve = 2317,
};

}  // namespace

CKodakDCRImageParser::CKodakDCRImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                           bk::MutableDictionary* properties, bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {}

CKodakDCRImageParser::~CKodakDCRImageParser() = default;

CImageParser* CKodakDCRImageParser::create(const std::shared_ptr<CStream>& stream, CData*, uint64_t* identificationSlot,
                                           bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    CTIFFIdentificationImageParser* id = sharedIdentification(stream, identificationSlot, thumbnailOnly);
    if (!id || id->make().find("Kodak") == std::string::npos) return nullptr;
    auto* parser = new CKodakDCRImageParser(stream, thumbnailOnly, properties, xmp);
    parser->autorelease();
    return parser;
}

std::vector<std::string> CKodakDCRImageParser::cameraKeyParts() { return {"dcr", "kodak", modelWithoutSpaces()}; }

double CKodakDCRImageParser::exposureTime(const std::string& key, bool deriveFromShutter) {
    double v;
    if (exposureTimes.get("IFD0", v)) return v;
    return CTIFFImageParser::exposureTime(key, deriveFromShutter);
}

std::pair<double, double> CKodakDCRImageParser::asShotWhiteXY() {
    if (isValidWhitePoint(CWhitePoint{whiteX, whiteY})) return {whiteX, whiteY};
    return CTIFFImageParser::asShotWhiteXY();
}

uint32_t CKodakDCRImageParser::rawDataOffset() { return firstDataOffset(kRawPath); }
uint32_t CKodakDCRImageParser::rawDataLength() { return dataByteCount(kRawPath); }
uint64_t CKodakDCRImageParser::rawSize() { return imageSizeForPath(kRawPath); }

uint32_t CKodakDCRImageParser::whiteLevel() {
    if (!curve.empty()) return curve.back();
    uint32_t bits;
    if (bitsPerSamples.getAt(kRawPath, 0, bits)) return uint16_t((uint64_t(1) << (bits & 63)) - 1);
    return CTIFFImageParser::whiteLevel();
}

uint32_t CKodakDCRImageParser::compression() {
    uint32_t value = 1;
    return compressionForPath(kRawPath, value) ? value : 1;
}

std::shared_ptr<CUnpacker> CKodakDCRImageParser::createUnpacker(uint64_t sensorSize, const packedRect_s& activeRect) {
    const unpackSize_s size{pairLow(sensorSize), pairHigh(sensorSize)};
    const geomRect_t rect = geomRectFromPacked(activeRect);
    std::shared_ptr<CUnpacker> u;
    switch (compression()) {
        case 0:
        case 1:
            u = std::make_shared<CKodakUncompressedUnpacker>(streamPtr(), rawDataOffset(), size, rect);
            break;
        case 7:
            u = std::make_shared<CLosslessJpegUnpacker>(streamPtr(), rawDataOffset(), size, rect);
            break;
        case 65000: {
            uint32_t photometric = 0;
            if (!photometricForPath(kRawPath, photometric) || photometric != 32803) return nullptr;
            u = std::make_shared<CKodakCompressedUnpacker>(streamPtr(), rawDataOffset(), size, rect);
            break;
        }
        default:
            return nullptr;
    }
    u->setDataSize(rawDataLength());
    u->setByteOrder(static_cast<uint32_t>(rawDataByteOrder()));
    u->setLinearizationTable(curve);
    return u;
}

void CKodakDCRImageParser::handleTag(const std::string& path, const tiffEntry_s& e) {
    CTIFFImageParser::handleTag(path, e);
    auto s = stream();
    if (e.tag == kTagKodakIFD && e.type == kTIFFLong) {
        CScopedStreamPosition at(s, safeint32(int64_t(e.value)), kStreamSeekSet);
        readMakerNoteIFD(path + ":KodakSubIFD");
    } else if (e.tag == kTagExposureIndex && e.type == kTIFFRational && e.count == 1) {
        double index = 0;
        if (readTIFFEntryDouble(e, index, s) && std::isfinite(index) && index >= 0 && index < 4294967296.0)
            isoSpeeds.setAt(path + ":EPExposureIndex", 0, uint32_t(index));
    }
}

void CKodakDCRImageParser::handleMakerNoteTag(const std::string& path, const tiffEntry_s& e) {
    CTIFFImageParser::handleMakerNoteTag(path, e);
    if (isThumbnailRequest()) return;
    auto s = stream();
    switch (e.tag) {
        case kTagTemperature: {
            if (e.type != kTIFFShort || e.count != 1) break;
            const uint16_t t = tiffInlineShort(e, 0);
            if (t == 0) break;
            const bool daylight = t == 6000 || t == 5000;
            const CWhitePoint wp = whitePointFromTemperatureAndTint(daylight ? 3800.0 : double(t), daylight ? 21.0 : 0.0);
            whiteX = wp.x;
            whiteY = wp.y;
            break;
        }
        case kTagLevels: {
            if (e.type != kTIFFRational || e.count != 3) break;
            const std::vector<double> v = readTIFFEntryDoubles(e, s);
            // Levels of 0 would give no usable multipliers.
            if (v.size() != 3 || !(v[0] > 0) || !(v[2] > 0) || !std::isfinite(v[0]) || !std::isfinite(v[1]) ||
                !std::isfinite(v[2]))
                break;
            asShotMultipliers.set(path + ":WhitePoint", {v[1] / v[0], 1.0, v[1] / v[2]});
            break;
        }
        case kTagCurve:
            if (e.type != kTIFFShort) break;
            if (e.count >= kLongestCurve) throwTelmoraException();
            curve = readTIFFEntryUInt16s(e, s);
            break;
        default:
            break;
    }
}

uint32_t CRawImageKodakDCSProSLRn::isoSpeed() {
    const uint32_t iso = parser()->isoSpeed("IFD0:EPExposureIndex");
    return iso != 0 ? iso : CRawImageKodakBase::isoSpeed();
}

std::vector<double> CRawImageKodakDCSProSLRn::asShotWhiteBalance() {
    CRemapWhiteBalanceTagParser remap(0, whiteBalanceOrder());
    return parser()->makerArrayAsDoubles(whiteBalancePath(), remap, 3);
}

uint16_t CRawImageKodakDCSProSLRn::sensorMaximum() { return uint16_t(parser()->whiteLevel()); }

void installKodakFamily() {
    static std::once_flag once;
    std::call_once(once, [] {
        provideParserFactoryMaker("CKodakDCRImageParser", makeParserFactory<CKodakDCRImageParser>);
        provideRawImageFactoryMaker("CRawImageKodakDCSProSLRn", makeRawImageFactory<CRawImageKodakDCSProSLRn>);
        registerParserCreateFunction("com.kodak.raw-image", createFamilyParser<CKodakDCRImageParser>);
    });
}
