#include "makers/panasonic/CLeicaPanasonicRAWImageParser.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/CTelmoraException.h"
#include "lens/CPanasonicLensCorrectionFilter.h"
#include "makers/frame/FamilyParserCreate.h"
#include "parsing/CEmbeddedThumbnail.h"

namespace {

enum : uint16_t {
    kTagVersion = 1,
    kTagSensorWidth = 2,
    kTagSensorHeight = 3,
    kTagTopBorder = 4,
    kTagLeftBorder = 5,
    kTagBottomBorder = 6,
    kTagRightBorder = 7,
    kTagCFA = 9,
    kTagRedLevel = 17,
    kTagBlueLevel = 18,
    kTagISO = 23,
    kTagBlackRed = 28,
    kTagBlackGreen = 29,
    kTagBlackBlue = 30,
    kTagWBRed = 36,
    kTagWBGreen = 37,
    kTagWBBlue = 38,
    kTagRawFormat = 45,
    kTagEmbeddedJPEG = 46,
    kTagCropTop = 47,
    kTagCropLeft = 48,
    kTagCropBottom = 49,
    kTagCropRight = 50,
    kTagMakerSecondImage = 73,
    kTagRawDataOffset = 280,
    kTagDistortion = 281,
    kTagChromaticAberration = 283,
};

constexpr const char* kEmbeddedPrefix = "EmbeddedThumbnail:";
constexpr size_t kDistortionBytes = 32;
constexpr size_t kChromaticAberrationBytes = 64;

bool magicAt(const uint8_t* b) {
    return (b[0] == 'I' && b[1] == 'I' && b[2] == 0x55 && b[3] == 0) ||
           (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 0x55);
}

bool isShort1(const tiffEntry_s& e) { return e.type == kTIFFShort && e.count == 1; }

// The record's words in the stream's byte order.
std::vector<uint16_t> wordsOf(const std::vector<uint8_t>& bytes, bool bigEndian) {
    std::vector<uint16_t> words(bytes.size() / 2);
    for (size_t i = 0; i < words.size(); ++i) {
        const uint8_t a = bytes[2 * i], b = bytes[2 * i + 1];
        words[i] = bigEndian ? uint16_t(a << 8 | b) : uint16_t(b << 8 | a);
    }
    return words;
}

// The rectangle [left, right) x [top, bottom) inside width x height; anything else throws.
packedRect_s borderRect(uint32_t left, uint32_t top, uint32_t right, uint32_t bottom, uint32_t width,
                        uint32_t height) {
    if (left > right || right > width || top > bottom || bottom > height) throwTelmoraException();
    return {packPair(left, top), packPair(right - left, bottom - top)};
}

}  // namespace

CLeicaPanasonicRAWImageParser::CLeicaPanasonicRAWImageParser(const std::shared_ptr<CStream>& stream,
                                                             bool thumbnailOnly, bk::MutableDictionary* properties,
                                                             bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {}

CLeicaPanasonicRAWImageParser::~CLeicaPanasonicRAWImageParser() = default;

CImageParser* CLeicaPanasonicRAWImageParser::create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t*,
                                                    bool thumbnailOnly, bk::MutableDictionary* properties,
                                                    bk::Data* xmp) {
    uint8_t first[4] = {};
    if (!firstFourBytes(stream, header, first) || !magicAt(first)) return nullptr;
    auto* parser = new CLeicaPanasonicRAWImageParser(stream, thumbnailOnly, properties, xmp);
    parser->autorelease();
    return parser;
}

std::vector<std::string> CLeicaPanasonicRAWImageParser::cameraKeyParts() {
    std::string upper = make();
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    const bool old = formatVersion < 0x30000;
    if (upper.find("LEICA") != std::string::npos) return {old ? "raw" : "rwl", "leica", modelWithoutSpaces()};
    return {old ? "raw" : "rw2", "panasonic", modelWithoutSpaces()};
}

uint32_t CLeicaPanasonicRAWImageParser::rawDataOffset() {
    uint32_t offset = 0;
    if (rawOffsets.get("IFD0", offset)) return offset;
    return firstDataOffset("IFD0");
}

uint32_t CLeicaPanasonicRAWImageParser::rawDataLength() {
    uint32_t offset = 0;
    if (!rawOffsets.get("IFD0", offset)) return dataByteCount("IFD0");
    const uint32_t size = stream()->size().value();
    if (offset > size) throwTelmoraException();
    return size - offset;
}

uint64_t CLeicaPanasonicRAWImageParser::rawSize() { return packPair(sensorWidth, sensorHeight); }

packedRect_s CLeicaPanasonicRAWImageParser::activeArea() {
    return borderRect(leftBorder, topBorder, rightBorder, bottomBorder, sensorWidth, sensorHeight);
}

packedRect_s CLeicaPanasonicRAWImageParser::defaultCrop() {
    if (cropPresent) return borderRect(cropLeft, cropTop, cropRight, cropBottom, sensorWidth, sensorHeight);
    if (uint32_t(leftBorder) + rightBorder > sensorWidth || uint32_t(topBorder) + bottomBorder > sensorHeight)
        throwTelmoraException();
    return activeArea();
}

uint32_t CLeicaPanasonicRAWImageParser::cfaPatternCode() {
    switch (cfaValue) {
        case 2:
            return 0x61616161;
        case 3:
            return 0x49494949;
        case 4:
            return 0x16161616;
        default:
            return 0x94949494;
    }
}

bool CLeicaPanasonicRAWImageParser::hasSecondaryImage() {
    uint16_t value = 0;
    if (!makerTag73Values.get("IFD0:EXIF:MAKERNOTE", value) &&
        !makerTag73Values.get(std::string(kEmbeddedPrefix) + "IFD0:EXIF:MAKERNOTE", value))
        return false;
    return value == 2;
}

std::shared_ptr<CEmbeddedThumbnail> CLeicaPanasonicRAWImageParser::embeddedThumbnail(uint64_t requestedMaximumSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto first = CTIFFImageParser::embeddedThumbnail(requestedMaximumSize)) candidates.push_back(first);
    if (jpegOffset && jpegLength && jpegOffset <= uint32_t(INT32_MAX)) {
        uint32_t orientation = 0;
        orientations.get("IFD0", orientation);
        if (auto t = makeJPEGThumbnail(safeint32(int64_t(jpegOffset)), jpegLength, orientation))
            candidates.push_back(t);
    }
    return chooseThumbnail(candidates, requestedMaximumSize);
}

void CLeicaPanasonicRAWImageParser::handleTag(const std::string& path, const tiffEntry_s& e) {
    CTIFFImageParser::handleTag(path, e);
    if (path.rfind(kEmbeddedPrefix, 0) == 0) return;
    const bool short1 = isShort1(e);
    const uint16_t v = short1 ? tiffInlineShort(e, 0) : 0;
    switch (e.tag) {
        case kTagVersion:
            if (e.type != kTIFFUndefined || e.count != 4) return;
            formatVersion = 0;
            for (uint32_t i = 0; i < 4; ++i) formatVersion = formatVersion << 8 | uint8_t(tiffInlineByte(e, i) - 0x30);
            return;
        case kTagSensorWidth:
            if (short1) sensorWidth = v;
            return;
        case kTagSensorHeight:
            if (short1) sensorHeight = v;
            return;
        case kTagTopBorder:
            if (short1) topBorder = v;
            return;
        case kTagLeftBorder:
            if (short1) leftBorder = v;
            return;
        case kTagBottomBorder:
            if (short1) bottomBorder = v;
            return;
        case kTagRightBorder:
            if (short1) rightBorder = v;
            return;
        case kTagCFA:
            if (short1) cfaValue = v;
            return;
        case kTagRedLevel:
            if (!short1) return;
            wbRecordArrays.setAt(kWhiteBalanceKey, 0, uint32_t(v));
            wbRecordArrays.setAt(kWhiteBalanceKey, 1, uint32_t(256));
            return;
        case kTagBlueLevel:
            if (short1) wbRecordArrays.setAt(kWhiteBalanceKey, 2, uint32_t(v));
            return;
        case kTagISO:
            if (short1) isoSpeeds.setAt(path, 0, uint32_t(v));
            return;
        case kTagBlackRed:
            if (short1) blackLevelValues.setAt(path + ":OBCorrection", 0, double(v));
            return;
        case kTagBlackGreen:
            if (!short1) return;
            blackLevelValues.setAt(path + ":OBCorrection", 1, double(v));
            blackLevelValues.setAt(path + ":OBCorrection", 2, double(v));
            return;
        case kTagBlackBlue:
            if (short1) blackLevelValues.setAt(path + ":OBCorrection", 3, double(v));
            return;
        case kTagWBRed:
        case kTagWBGreen:
        case kTagWBBlue:
            if (short1) wbRecordArrays.setAt(kWhiteBalanceKey, size_t(e.tag - kTagWBRed), uint32_t(v));
            return;
        case kTagRawFormat:
            if (short1) tag45Values.set(path, v);
            return;
        case kTagEmbeddedJPEG:
            if (e.type == kTIFFUndefined) readEmbeddedJPEG(e);
            return;
        case kTagCropTop:
        case kTagCropLeft:
        case kTagCropBottom:
        case kTagCropRight: {
            if (!short1) return;
            uint16_t* field[] = {&cropTop, &cropLeft, &cropBottom, &cropRight};
            *field[e.tag - kTagCropTop] = v;
            if (v) cropPresent = true;
            return;
        }
        case kTagRawDataOffset:
            if (e.type == kTIFFLong && e.count == 1) rawOffsets.set(path, e.value);
            return;
        case kTagDistortion:
            if (e.type == kTIFFUndefined && e.count == kDistortionBytes) readLensRecord(e);
            return;
        case kTagChromaticAberration:
            if (e.type == kTIFFUndefined && e.count == kChromaticAberrationBytes) readLensRecord(e);
            return;
        default:
            return;
    }
}

void CLeicaPanasonicRAWImageParser::readEmbeddedJPEG(const tiffEntry_s& e) {
    jpegOffset = e.value;
    jpegLength = e.count;
    auto s = stream();
    if (e.value > uint32_t(INT32_MAX)) throwTelmoraException();
    int64_t exifOffset = 0;
    {
        CScopedStreamPosition at(s, safeint32(int64_t(e.value)), kStreamSeekSet);
        CScopedStreamByteOrder order(s, kStreamBigEndian);
        if (!isJPEGStartMarker(s->readUInt16())) return;
        int64_t remaining = e.count;
        for (;;) {
            const uint16_t marker = s->readUInt16(), length = s->readUInt16();
            const int64_t after = s->tell().value();
            if (marker < 0xFF01) return;
            if (marker == 0xFFE1) {
                char mark[6] = {};
                s->readExactly(mark, 6u, mark, 6u);
                if (std::memcmp(mark, "Exif", 4) != 0) return;
                exifOffset = int64_t(s->tell().value()) - int64_t(e.value);
                if (exifOffset < INT32_MIN || exifOffset > INT32_MAX) throwTelmoraException();
            }
            remaining = remaining - 4 - (int64_t(length) - 2);
            if (remaining >= 0) s->seek(safeint32(after + int64_t(length) - 2), kStreamSeekSet);
            if (exifOffset) break;
            if (marker == 0xFFDA || remaining < 5) return;
        }
    }
    const int64_t base = int64_t(s->baseOffset().value()) + int64_t(e.value) + exifOffset;
    if (base < 0 || base > INT32_MAX) throwTelmoraException();
    // The nested walk sets the parser's byte order to the embedded block's; the file's is kept.
    const uint64_t fileOrder = byteOrder();
    CScopedStreamPosition at(s);
    CScopedStreamBaseOffset nested(s, safeuint32(uint64_t(base)));
    CScopedStreamByteOrder order(s, kStreamBigEndian);
    try {
        parseTIFFStructure(kEmbeddedPrefix);
    } catch (...) {
        setByteOrder(fileOrder);
        throw;
    }
    setByteOrder(fileOrder);
}

uint16_t CLeicaPanasonicRAWImageParser::recordCheckSum(const uint8_t* bytes, size_t count, size_t step) {
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum = (sum * 73 + bytes[i * step]) % 65519;
    return uint16_t(sum);
}

bool CLeicaPanasonicRAWImageParser::distortionRecordValid(const uint8_t* b, const uint16_t* w) {
    return w[0] == recordCheckSum(b + 2, 14, 2) && w[1] == recordCheckSum(b + 4, 12, 1) &&
           w[14] == recordCheckSum(b + 16, 12, 1) && w[15] == recordCheckSum(b + 3, 14, 2) && (w[7] & 0xF) == 1;
}

bool CLeicaPanasonicRAWImageParser::chromaticAberrationRecordValid(const uint8_t* b, const uint16_t* w) {
    return w[0] == recordCheckSum(b + 2, 30, 2) && w[1] == recordCheckSum(b + 4, 28, 1) &&
           w[30] == recordCheckSum(b + 32, 28, 1) && w[31] == recordCheckSum(b + 3, 30, 2) &&
           (w[14] & 0xFF00) == 0x0100;
}

void CLeicaPanasonicRAWImageParser::readLensRecord(const tiffEntry_s& e) {
    uint16_t format = 0;
    if (!tag45Values.get("IFD0", format) || (format != 4 && format != 5)) return;
    auto s = stream();
    const std::vector<uint8_t> bytes = readTIFFBytes(s, tiffEntryDataOffset(e), e.count);
    if (bytes.size() != e.count) throwTelmoraException();
    const std::vector<uint16_t> w = wordsOf(bytes, s->byteOrder() == kStreamBigEndian);
    if (e.tag == kTagDistortion) {
        if (!distortionRecordValid(bytes.data(), w.data())) return;
        distortionValid = true;
        distortionWords = w;
        dcPix = w[12];
        constexpr double kScale = 1.0 / 32768.0;
        g0 = int16_t(w[5]) * kScale;
        g2 = int16_t(w[8]) * kScale;
        g4 = int16_t(w[4]) * kScale;
        g6 = int16_t(w[11]) * kScale;
        return;
    }
    if (!chromaticAberrationRecordValid(bytes.data(), w.data())) return;
    chromaticAberrationRecord_s r;
    r.ChAber_SW = 1;
    r.CA1 = w[17];
    r.CA2 = w[16];
    r.CA3 = w[4];
    r.CA4 = w[11];
    r.RG1 = int16_t(w[12]);
    r.RG2 = int16_t(w[23]);
    r.RG3 = int16_t(w[8]);
    r.RG4 = int16_t(w[26]);
    r.BG1 = int16_t(w[27]);
    r.BG2 = int16_t(w[10]);
    r.BG3 = int16_t(w[20]);
    r.BG4 = int16_t(w[29]);
    if (!r.CA1 && !r.CA2 && !r.CA3 && !r.CA4) r.ChAber_SW = 0;
    caRecord = r;
}

bool CLeicaPanasonicRAWImageParser::locateMakerNote(const tiffEntry_s&) {
    if (isThumbnailRequest()) return false;
    auto s = stream();
    const safeint32 start = s->tell();
    std::string text;
    if (!s->readCString(12u, text) || (text != "Panasonic" && text != "LEICA")) return false;
    setMakerNoteIFDOffset(safeint32(int64_t(start.value()) + 12));
    return true;
}

void CLeicaPanasonicRAWImageParser::handleMakerNoteTag(const std::string& path, const tiffEntry_s& e) {
    CTIFFImageParser::handleMakerNoteTag(path, e);
    if (e.tag == kTagMakerSecondImage && isShort1(e)) makerTag73Values.set(path, tiffInlineShort(e, 0));
}

std::shared_ptr<CImageFilter> CLeicaPanasonicRAWImageParser::createLensCorrectionFilter() {
    if (!distortionValid) return nullptr;
    return std::make_shared<CPanasonicLensCorrectionFilter>(double(defaultCrop().width()), double(dcPix), g0, g2, g4,
                                                            g6);
}
