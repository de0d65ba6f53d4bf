#include "makers/olympus/COlympusORFImageParser.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/CTelmoraException.h"
#include "lens/CAdobeLensCorrectionFilter.h"
#include "makers/frame/FamilyParserCreate.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "unpack/COlympusE300Unpacker.h"
#include "unpack/COlympusE410Unpacker.h"
#include "unpack/CPacked12Unpacker.h"
#include "unpack/CUnpackedUnpacker.h"

namespace {

enum : uint16_t {
    kTagThumbnail = 0x0100,
    kTagCameraType = 0x0207,
    kTagBlackLevel = 0x1012,
    kTagRedBalance = 0x1017,
    kTagBlueBalance = 0x1018,
    kTagEquipment = 0x2010,
    kTagCameraSettings = 0x2020,
    kTagImageProcessing = 0x2040,
    kTagImageProcessingOld = 0x3000,
    // Camera settings.
    kTagPreviewValid = 0x0100,
    kTagPreviewOffset = 0x0101,
    kTagPreviewLength = 0x0102,
    // Image processing.
    kTagWBLevels = 0x0100,
    kTagIPBlackLevel = 0x0600,
    kTagCropLeft = 0x0612,
    kTagCropTop = 0x0613,
    kTagCropWidth = 0x0614,
    kTagCropHeight = 0x0615,
    kTagPacking = 0x0620,
    kTagSecondImage = 0x1010,
    kTagImageArea = 0x1113,
    kTagDistortionFlag = 0x1502,
    kTagDistortionCoefficients = 0x150A,
};

bool headerWithMagic(const std::shared_ptr<CStream>& stream, CData* header, uint16_t magic) {
    uint8_t b[4] = {};
    if (!firstFourBytes(stream, header, b)) return false;
    if (b[0] == 'I' && b[1] == 'I') return uint16_t(b[2] | b[3] << 8) == magic;
    if (b[0] == 'M' && b[1] == 'M') return uint16_t(b[2] << 8 | b[3]) == magic;
    return false;
}

template <typename P>
CImageParser* made(P* parser) {
    parser->autorelease();
    return parser;
}

geomRect_t toGeomRect(const packedRect_s& r) {
    return makeGeomRect(safeint32(uint64_t(r.x())).value(), safeint32(uint64_t(r.y())).value(),
                        safeint32(uint64_t(r.width())).value(), safeint32(uint64_t(r.height())).value());
}

}  // namespace

COlympusORFImageParser::COlympusORFImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                               bk::MutableDictionary* properties, bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {}

COlympusORFImageParser::~COlympusORFImageParser() = default;

CImageParser* COlympusORFORImageParser::create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t*,
                                               bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    if (!headerWithMagic(stream, header, 0x4F52)) return nullptr;
    return made(new COlympusORFORImageParser(stream, thumbnailOnly, properties, xmp));
}

CImageParser* COlympusORFSRImageParser::create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t*,
                                               bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    if (!headerWithMagic(stream, header, 0x5352)) return nullptr;
    return made(new COlympusORFSRImageParser(stream, thumbnailOnly, properties, xmp));
}

std::vector<std::string> COlympusORFImageParser::cameraKeyParts() { return {"orf", "olympus", cameraType}; }
uint32_t COlympusORFImageParser::rawDataOffset() { return firstDataOffset("IFD0"); }
uint32_t COlympusORFImageParser::rawDataLength() { return dataByteCount("IFD0"); }
uint64_t COlympusORFImageParser::rawSize() { return imageSizeForPath("IFD0"); }

uint32_t COlympusORFImageParser::whiteLevel() {
    uint32_t bits = 0;
    if (!bitsPerSamples.getAt("IFD0", 0, bits)) return CTIFFImageParser::whiteLevel();
    return uint32_t(((uint64_t(1) << (bits % 32)) - 1) % 65536);
}

packedRect_s COlympusORFImageParser::defaultCrop() {
    if (cropWidth && cropHeight) return {packPair(cropLeft, cropTop), packPair(cropWidth, cropHeight)};
    return CTIFFImageParser::defaultCrop();
}

previewRect_s COlympusORFImageParser::previewRect() {
    std::shared_ptr<CEmbeddedThumbnail> preview = embeddedThumbnail(5000);
    if (!preview) return {};
    const double tw = preview->width(), th = preview->height(), w = areaWidth, h = areaHeight;
    // Without a preview size or an image area there is no rectangle (a zero size would divide by zero).
    if (tw <= 0 || th <= 0 || w <= 0 || h <= 0) return {};
    const double s = 1.0 / std::max(w / tw, h / th);
    return {areaLeft * s / tw, areaTop * s / th, w * s / tw, h * s / th};
}

bool COlympusORFImageParser::hasSecondaryImage() {
    uint16_t v = 0;
    return secondImageValues.get(std::string(kMakerNotePath) + ":ImageProcessing", v) && (v & 1);
}

std::shared_ptr<CEmbeddedThumbnail> COlympusORFImageParser::embeddedThumbnail(uint64_t requestedMaximumSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto first = CTIFFImageParser::embeddedThumbnail(requestedMaximumSize)) candidates.push_back(first);
    uint32_t orientation = 0;
    orientations.get("IFD0", orientation);
    if (orientation < 1 || orientation > 8) orientation = 0;
    if (previewValid && previewLength && previewOffset <= uint32_t(INT32_MAX))
        if (auto t = makeJPEGThumbnail(safeint32(int64_t(previewOffset)), previewLength, orientation))
            candidates.push_back(t);
    if (thumbnailLength && thumbnailOffset <= uint32_t(INT32_MAX))
        if (auto t = makeJPEGThumbnail(safeint32(int64_t(thumbnailOffset)), thumbnailLength, orientation))
            candidates.push_back(t);
    return chooseThumbnail(candidates, requestedMaximumSize);
}

bool COlympusORFImageParser::locateMakerNote(const tiffEntry_s&) {
    auto s = stream();
    const safeint32 start = s->tell();
    std::string text;
    if (!s->readCString(8u, text)) return false;
    if (text == "OLYMPUS") {
        const uint16_t mark = s->readUInt16();
        if (mark != 0x4949 && mark != 0x4D4D) return false;
        setMakerNoteByteOrder(mark == 0x4949 ? kStreamLittleEndian : kStreamBigEndian);
        setMakerNoteBase(start);
        setMakerNoteIFDOffset(12);
        return true;
    }
    if (text == "OLYMP") {
        setMakerNoteIFDOffset(safeint32(int64_t(start.value()) + 8));
        return true;
    }
    return false;
}

void COlympusORFImageParser::readSubIFD(const std::string& path, const tiffEntry_s& e,
                                        void (COlympusORFImageParser::*handler)(const std::string&,
                                                                                const tiffEntry_s&)) {
    if (e.value > uint32_t(INT32_MAX)) throwTelmoraException();
    auto s = stream();
    if (!takeIFDBudget()) return;
    std::vector<tiffEntry_s> entries;
    {
        CScopedStreamPosition at(s, safeint32(int64_t(e.value)), kStreamSeekSet);
        entries = readIFDEntries();
    }
    for (const tiffEntry_s& entry : entries) (this->*handler)(path, entry);
}

void COlympusORFImageParser::handleMakerNoteTag(const std::string& path, const tiffEntry_s& e) {
    CTIFFImageParser::handleMakerNoteTag(path, e);
    const bool full = !isThumbnailRequest();
    auto s = stream();
    switch (e.tag) {
        case kTagThumbnail:
            if (e.type != kTIFFUndefined) return;
            thumbnailOffset = safeuint32(uint64_t(e.value) + s->baseOffset().value()).value();
            thumbnailLength = e.count;
            return;
        case kTagCameraType:
            if (e.type == kTIFFAscii && e.count <= 63) readASCIIString(e, cameraType, true);
            return;
        case kTagBlackLevel:
            if (full && e.type == kTIFFShort && e.count == 4) blackLevelValues.set(path, readTIFFEntryDoubles(e, s));
            return;
        case kTagRedBalance:
            if (!full || e.type != kTIFFShort) return;
            wbRecordArrays.setAt(path + ":redBlueBalance", 0, uint32_t(tiffInlineShort(e, 0)));
            wbRecordArrays.setAt(path + ":redBlueBalance", 1, uint32_t(256));
            return;
        case kTagBlueBalance:
            if (full && e.type == kTIFFShort)
                wbRecordArrays.setAt(path + ":redBlueBalance", 2, uint32_t(tiffInlineShort(e, 0)));
            return;
        case kTagEquipment:
            if (e.type == kTIFFUndefined || e.type == kTIFFIFD)
                readSubIFD(path + ":CameraSettings", e, &COlympusORFImageParser::readMakerNoteString);
            return;
        case kTagCameraSettings:
            if (e.type == kTIFFUndefined || e.type == kTIFFIFD)
                readSubIFD(path + ":CameraSettings", e, &COlympusORFImageParser::handleCameraSettingsTag);
            return;
        case kTagImageProcessing:
        case kTagImageProcessingOld:
            if (full && (e.type == kTIFFShort || e.type == kTIFFUndefined || e.type == kTIFFIFD))
                readSubIFD(path + ":ImageProcessing", e, &COlympusORFImageParser::handleImageProcessingRecord);
            return;
        default:
            return;
    }
}

void COlympusORFImageParser::readMakerNoteString(const std::string&, const tiffEntry_s& e) {
    if (e.tag == 0x0100 && e.type == kTIFFAscii && e.count < 64) readASCIIString(e, cameraType, true);
}

void COlympusORFImageParser::handleCameraSettingsTag(const std::string&, const tiffEntry_s& e) {
    if (e.type != kTIFFLong || e.count != 1) return;
    switch (e.tag) {
        case kTagPreviewValid:
            previewValid = e.value == 1;
            return;
        case kTagPreviewOffset:
            previewOffset = safeuint32(uint64_t(e.value) + stream()->baseOffset().value()).value();
            return;
        case kTagPreviewLength:
            previewLength = e.value;
            return;
        default:
            return;
    }
}

void COlympusORFImageParser::handleImageProcessingRecord(const std::string& path, const tiffEntry_s& e) {
    auto s = stream();
    const bool short1 = e.type == kTIFFShort && e.count == 1;
    const bool shortFew = e.type == kTIFFShort && (e.count == 1 || e.count == 2);
    switch (e.tag) {
        case kTagWBLevels: {
            if (e.type != kTIFFShort || (e.count != 2 && e.count != 4)) return;
            const std::vector<uint16_t> v = readTIFFEntryUInt16s(e, s);
            if (v.size() != e.count) return;
            // (a, b, c, d) gives (a, c, b); (a, b) gives (a, 256, b).
            const std::string key = path + ":WBRedBlueLevels";
            wbRecordArrays.setAt(key, 0, uint32_t(v[0]));
            wbRecordArrays.setAt(key, 1, e.count == 4 ? uint32_t(v[2]) : uint32_t(256));
            wbRecordArrays.setAt(key, 2, uint32_t(v[1]));
            return;
        }
        case kTagIPBlackLevel:
            if (e.type == kTIFFShort && e.count == 4) blackLevelValues.set(path, readTIFFEntryDoubles(e, s));
            return;
        case kTagCropLeft:
            if (shortFew) cropLeft = tiffInlineShort(e, 0);
            return;
        case kTagCropTop:
            if (shortFew) cropTop = tiffInlineShort(e, 0);
            return;
        case kTagCropWidth:
            if (e.type == kTIFFLong && e.count == 1) cropWidth = fullWidth = e.value;
            return;
        case kTagCropHeight:
            if (e.type == kTIFFLong && e.count == 1) cropHeight = fullHeight = e.value;
            return;
        case kTagPacking:
            if (short1) packingCode = tiffInlineShort(e, 0);
            return;
        case kTagSecondImage:
            if (short1) secondImageValues.set(path, tiffInlineShort(e, 0));
            return;
        case kTagImageArea: {
            if (e.type != kTIFFShort || e.count != 4) return;
            const std::vector<uint16_t> v = readTIFFEntryUInt16s(e, s);
            if (v.size() != 4) return;
            const uint32_t x0 = v[0], y0 = v[1], x1 = v[2], y1 = v[3];
            areaLeft = x0;
            areaTop = y0;
            areaWidth = x1 - x0 + 1;
            areaHeight = y1 - y0 + 1;
            cropLeft += x0;
            cropTop += y0;
            cropWidth = x1 + 1 - x0;
            cropHeight = y1 + 1 - y0;
            return;
        }
        case kTagDistortionFlag:
            if (e.type == kTIFFByte && e.count == 1) distortionFlag = (tiffInlineByte(e, 0) & 3) != 0;
            return;
        case kTagDistortionCoefficients:
            if (e.type == kTIFFFloat && e.count == 4) distortionCoefficients = readTIFFEntryDoubles(e, s);
            return;
        default:
            return;
    }
}

std::shared_ptr<CImageFilter> COlympusORFImageParser::createLensCorrectionFilter() {
    // The coefficients are read by position: any other count makes no filter.
    if (!hasDistortionCoefficients() || distortionCoefficients.size() != 4) return nullptr;
    const double c0 = distortionCoefficients[0], c1 = distortionCoefficients[1], c2 = distortionCoefficients[2],
                 c3 = distortionCoefficients[3];
    const packedRect_s crop = defaultCrop();
    const std::array<double, 8> k = {c3, c0 * c3 * c3 * c3, c1 * c3 * c3 * c3 * c3 * c3,
                                     c2 * c3 * c3 * c3 * c3 * c3 * c3 * c3, 0, 0, 0.5, 0.5};
    return std::make_shared<CAdobeLensCorrectionFilter>(lensImageSize_s{fullWidth, fullHeight},
                                                        lensImageSize_s{crop.width(), crop.height()}, k);
}

std::shared_ptr<CUnpacker> COlympusORFORImageParser::createUnpacker(uint64_t sensorSize,
                                                                    const packedRect_s& activeRect) {
    const CStreamRef s = streamPtr();
    const uint32_t offset = rawDataOffset();
    const unpackSize_s size{pairLow(sensorSize), pairHigh(sensorSize)};
    const geomRect_t rect = toGeomRect(activeRect);
    switch (packingCode) {
        case 1:
            return std::make_shared<CUnpackedUnpacker>(s, offset, size, rect);
        case 2:
            return std::make_shared<COlympusE300Unpacker>(s, offset, size, rect);
        case 3:
            return std::make_shared<COlympusE410Unpacker>(s, offset, size, rect);
        case 16: {
            auto packed = std::make_shared<CPacked12Unpacker>(s, offset, size, rect);
            packed->setWordSwapped(true);
            return packed;
        }
        default:
            return nullptr;
    }
}
