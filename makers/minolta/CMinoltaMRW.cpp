#include "makers/minolta/CMinoltaMRW.h"

#include <mutex>

#include "core/CTelmoraException.h"
#include "makers/frame/CTagValueParsers.h"
#include "makers/frame/FamilyMatch.h"
#include "makers/frame/FamilyParserCreate.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "parsing/ParserTypes.h"
#include "rawimage/RawImageCreation.h"
#include "support/FactoryRegistry.h"
#include "unpack/CPacked12Unpacker.h"

namespace {

constexpr uint32_t kBlockPRD = 0x00505244, kBlockWBG = 0x00574247, kBlockTTW = 0x00545457;

enum : uint16_t {
    kTagCameraSettings = 4,
    kTagPreviewStart = 136,
    kTagPreviewLength = 137,
    kTagStripOffsets = 273,
    kTagStripByteCounts = 279,
    kTagOrientationBlock = 276,
};

uint32_t previewOrientationFor(uint16_t word) {
    if (word == 0x4C) return 6;
    if (word == 0x52) return 8;
    return 1;
}

uint32_t reversed32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// offset + base as a signed 32-bit value.
uint32_t withBase(uint64_t offset, uint64_t base) {
    const uint64_t sum = offset + base;
    if (sum > uint64_t(INT32_MAX)) throwTelmoraException();
    return uint32_t(sum);
}

}  // namespace

CMinoltaMRWImageParser::CMinoltaMRWImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                               bk::MutableDictionary* properties, bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {}

CMinoltaMRWImageParser::~CMinoltaMRWImageParser() = default;

CImageParser* CMinoltaMRWImageParser::create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t*,
                                             bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    if (header && !matchMinoltaMRWHeader(static_cast<const uint8_t*>(header->bytes()), header->length(), nullptr))
        return nullptr;
    if (!header) {
        uint8_t start[4] = {};
        if (stream->readAt(start, 0, 4u, start, 4u).value() != 4 || !matchMinoltaMRWHeader(start, 4, nullptr))
            return nullptr;
    }
    auto* parser = new CMinoltaMRWImageParser(stream, thumbnailOnly, properties, xmp);
    parser->autorelease();
    return parser;
}

std::vector<std::string> CMinoltaMRWImageParser::cameraKeyParts() { return {"mrw", "minolta", modelWithoutSpaces()}; }

void CMinoltaMRWImageParser::parse() {
    auto s = stream();
    if (!s->isComplete() && !isThumbnailRequest()) {
        CTIFFImageParser::parse();
        return;
    }
    CScopedStreamPosition position(s);
    CScopedStreamByteOrder order(s, kStreamBigEndian);
    s->seek(4, kStreamSeekSet);
    const uint64_t end = uint64_t(s->readUInt32()) + 8;
    mRawDataOffset = end;
    bool tiffBlockSeen = false;
    uint64_t at = 8;
    while (at < end) {
        if (at > uint64_t(INT32_MAX) - 8) throwTelmoraException();
        s->seek(safeint32(int64_t(at)), kStreamSeekSet);
        const uint32_t tag = s->readUInt32();
        const uint32_t length = s->readUInt32();
        switch (tag) {
            case kBlockPRD:
                readGeometry();
                break;
            case kBlockTTW: {
                // A file holds one TIFF block; further ones would walk (and parse the metadata) again.
                if (tiffBlockSeen) break;
                tiffBlockSeen = true;
                CScopedStreamBaseOffset base(s, withBase(uint64_t(s->tell().value()), s->baseOffset().value()));
                CTIFFImageParser::parse();
                break;
            }
            case kBlockWBG:
                readWhiteBalance();
                break;
            default:
                break;
        }
        at += 8 + uint64_t(length);
    }
}

void CMinoltaMRWImageParser::readGeometry() {
    auto s = stream();
    prdVersion = s->readUInt64();
    sensorHeight = s->readUInt16();
    sensorWidth = s->readUInt16();
    imageHeight = s->readUInt16();
    imageWidth = s->readUInt16();
    dataSize = s->readUInt8();
    pixelSize = s->readUInt8();
    storageMethod = s->readUInt8();
    auto inRange = [](uint32_t side) { return side >= kLeastSensorSide && side <= kLargestSensorSide && side % 2 == 0; };
    if (!inRange(sensorWidth) || !inRange(sensorHeight) || sensorHeight < imageHeight || sensorWidth < imageWidth)
        throwTelmoraException();
}

void CMinoltaMRWImageParser::readWhiteBalance() {
    auto s = stream();
    s->seek(4, kStreamSeekCur);
    for (uint32_t i = 0; i < 4; ++i) wbRecordArrays.setAt(kWhiteBalanceKey, i, s->readUInt16());
}

uint32_t CMinoltaMRWImageParser::rawDataOffset() {
    if (mRawDataOffset > UINT32_MAX) throwTelmoraException();
    return uint32_t(mRawDataOffset);
}

uint64_t CMinoltaMRWImageParser::rawSize() { return packPair(sensorWidth, sensorHeight); }

uint32_t CMinoltaMRWImageParser::whiteLevel() { return uint16_t((uint64_t(1) << (pixelSize & 63)) - 1); }

std::shared_ptr<CEmbeddedThumbnail> CMinoltaMRWImageParser::embeddedThumbnail(uint64_t requestedMaximumSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto t = CTIFFImageParser::embeddedThumbnail(requestedMaximumSize)) candidates.push_back(t);
    if (previewLength != 0)
        if (auto t = makeJPEGThumbnail(safeint32(int64_t(previewOffset)), previewLength, previewOrientation))
            candidates.push_back(t);
    return chooseThumbnail(candidates, requestedMaximumSize);
}

bool CMinoltaMRWImageParser::isJPEGStartMarker(uint16_t marker) { return (marker & 0xFF) == 0xD8; }

void CMinoltaMRWImageParser::handleTag(const std::string& path, const tiffEntry_s& e) {
    if ((e.tag != kTagStripOffsets && e.tag != kTagStripByteCounts) || (e.type != kTIFFShort && e.type != kTIFFLong)) {
        CTIFFImageParser::handleTag(path, e);
        return;
    }
    auto s = stream();
    std::vector<uint32_t> values;
    if (!readUInt32Array(e, values, 32000)) return;
    if (!values.empty() && values[0] > s->size().value())
        for (uint32_t& v : values) v = reversed32(v);
    if (e.tag == kTagStripOffsets) {
        const uint32_t base = s->baseOffset().value();
        if (base != 0)
            for (uint32_t& v : values) v = withBase(v, base);
        stripOffsets.set(path, values);
    } else {
        stripByteCounts.set(path, values);
    }
}

void CMinoltaMRWImageParser::handleMakerNoteTag(const std::string& path, const tiffEntry_s& e) {
    CTIFFImageParser::handleMakerNoteTag(path, e);
    auto s = stream();
    auto orientationAt = [&](uint32_t least, uint32_t at) {
        if (e.type != kTIFFUndefined || e.count < least) return;
        CScopedStreamPosition position(s, safeint32(int64_t(tiffEntryDataOffset(e)) + at), kStreamSeekSet);
        previewOrientation = previewOrientationFor(s->readUInt16());
    };
    switch (e.tag) {
        case kTagPreviewStart:
            if (e.type == kTIFFLong && e.count == 1) previewOffset = withBase(e.value, s->baseOffset().value());
            break;
        case kTagPreviewLength:
            if (e.type == kTIFFLong && e.count == 1) previewLength = e.value;
            break;
        case kTagCameraSettings:
            orientationAt(142, 140);
            break;
        case kTagOrientationBlock:
            orientationAt(162, 160);
            break;
        default:
            break;
    }
}

std::vector<double> CRawImageMinoltaBase::asShotWhiteBalance() {
    CRemapWhiteBalanceTagParser remap(0, whiteBalanceOrder());
    return parser()->makerArrayAsDoubles(CMinoltaMRWImageParser::kWhiteBalanceKey, remap, 3);
}

void CRawImageMinoltaBase::createUnpacker() {
    CRawImagePluginBase::createUnpacker();
    if (mUnpacker) return;
    const geomSize_t sensor = effectiveSensorSize();
    const unpackSize_s size{safeuint32(int64_t(sensor.width)).value(), safeuint32(int64_t(sensor.height)).value()};
    mUnpacker = std::make_shared<CPacked12Unpacker>(parser()->streamPtr(), rawDataOffset(), size, effectiveActiveRect());
}

void installMinoltaFamily() {
    static std::once_flag once;
    std::call_once(once, [] {
        provideParserFactoryMaker("CMinoltaMRWImageParser", makeParserFactory<CMinoltaMRWImageParser>);
        provideRawImageFactoryMaker("CRawImageMinoltaBase", makeRawImageFactory<CRawImageMinoltaBase>);
        registerParserCreateFunction("com.konicaminolta.raw-image", createFamilyParser<CMinoltaMRWImageParser>);
    });
}
