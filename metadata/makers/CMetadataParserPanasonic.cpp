#include "metadata/makers/CMetadataParserPanasonic.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "metadata/MetadataBytes.h"
#include "metadata/MetadataDictionaries.h"
#include "metadata/MetadataKeys.h"
#include "metadata/MetadataTagTables.h"
#include "platform/sorvex/PropertyKeys.h"

namespace {

constexpr uint16_t kShort = kMetadataTypeShort, kLong = kMetadataTypeLong, kUndefined = kMetadataTypeUndefined,
                   kASCII = kMetadataTypeASCII, kRational = kMetadataTypeRational;
constexpr uint32_t kHost = kMetadataToHost;

const char* const kPictureStyleKey = "PictureStyle";
const char* const kThumbnailPath = "PanasonicThumbnail";

const char* const* const kExif = &kSXImagePropertyExifDictionary;
const char* const* const kExifAux = &kSXImagePropertyExifAuxDictionary;
const char* const* const kTemporary = &kMetadataTemporaryDictionary;
const char* const* const kStyleSetting = &kMetadataPictStyleSettingDictionary;
const char* const* const kNone = nullptr;

void thunkEmbeddedJPEG(CMetadataParser* parser, const std::string& path, const metadataTagDescriptor_s&,
                       const metadataIFDEntry_s& e, int64_t base, bool bigEndian, bool) {
    if (auto* p = dynamic_cast<CMetadataParserPanasonic*>(parser)) p->handleEmbeddedJPEG(path, e, base, bigEndian);
}

constexpr metadataTagDescriptor_s row(uint16_t tag, uint16_t type, uint16_t count, const char* const* dictionary,
                                      const char* const* key, metadataTagHandler handler = nullptr,
                                      uint32_t flags = kHost) {
    return {tag, type, count, dictionary, key, handler, flags, nullptr};
}

const metadataTagDescriptor_s kIFD0Table[] = {
    row(23, kShort, 1, kExif, &kSXImagePropertyExifISOSpeedRatings, nullptr, kHost | kMetadataAlwaysArray),
    row(46, kUndefined, 0, kNone, nullptr, thunkEmbeddedJPEG, 0),
    row(280, kLong, 1, kNone, nullptr, nullptr, 0),
    row(281, metadataTypeMask(kMetadataTypeByte, kUndefined), 0, kNone, nullptr, nullptr, 0),
    row(282, metadataTypeMask(kMetadataTypeByte, kShort), 0, kNone, nullptr, nullptr, 0),
    row(283, metadataTypeMask(kMetadataTypeByte, kUndefined), 0, kNone, nullptr, nullptr, 0),
    metadataIncludeRow(kMetadataIFD0Table),
    kMetadataEndRow,
};

const metadataTagDescriptor_s kMakerTable[] = {
    row(37, kUndefined, 0, kExifAux, &kSXImagePropertyExifAuxSerialNumber, nullptr, kHost | kMetadataUndefinedAsText),
    row(81, kASCII, 0, kExifAux, &kSXImagePropertyExifAuxLensModel),
    row(82, kASCII, 0, kExifAux, &kSXImagePropertyExifAuxLensSerialNumber),
    row(77, kRational, 2, kTemporary, &kMetadataAutoFocusKey),
    row(26, kShort, 1, kExifAux, &kMetadataImageStabilizationKey),
    row(31, kShort, 1, kStyleSetting, &kPictureStyleKey),
    kMetadataEndRow,
};

const char* const kSceneNames[] = {
    nullptr,           "Normal",          "Portrait",
    "Scenery",         "Sports",          "Night Portrait",
    "Program",         "Aperture Priority", "Shutter Priority",
    "Macro",           "Spot",            "Manual",
    "Movie Preview",   "Panning",         "Simple",
    "Color Effects",   "Self Portrait",   "Economy",
    "Fireworks",       "Party",           "Snow",
    "Night Scenery",   "Food",            "Baby",
    "Soft Skin",       "Candlelight",     "Starry Night",
    "High Sensitivity", "Panorama Assist", "Underwater",
    "Beach",           "Aerial Photo",    "Sunset",
    "Pet",             "Intelligent ISO", "Clipboard",
    "High Speed Continuous Shooting", "Intelligent Auto", nullptr,
    "Multi-aspect",    nullptr,           nullptr,
    "Flash Burst",     "Pin Hole",        "Film Grain",
};

std::string numberText(int64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%ld", long(v));
    return text;
}

}  // namespace

const char* panasonicSceneName(int64_t value) {
    if (value < 0 || value >= int64_t(sizeof kSceneNames / sizeof kSceneNames[0])) return nullptr;
    return kSceneNames[value];
}

CMetadataParser* CMetadataParserPanasonic::create(const CStreamRef& stream, bk::MutableDictionary* properties,
                                                  bk::Data* xmp) {
    return createAutoreleasedParser<CMetadataParserPanasonic>(stream, properties, xmp);
}

const metadataTagDescriptor_s* CMetadataParserPanasonic::ifd0Table() { return kIFD0Table; }

bool CMetadataParserPanasonic::isIFD0Table(const metadataTagDescriptor_s* table) { return table == kIFD0Table; }

void CMetadataParserPanasonic::handleEmbeddedJPEG(const std::string& path, const metadataIFDEntry_s& e,
                                                  int64_t baseOffset, bool bigEndian) {
    previewOffset = e.valueOffset(bigEndian);
    previewLength = safeuint32(uint64_t(metadataTypeSize(e.type)) * e.count).value();
    uint8_t b[24] = {};
    if (readAt(b, baseOffset, previewOffset, sizeof b) != sizeof b) return;
    if (std::memcmp(b + 6, "Exif\0\0", 6) != 0 || b[12] != b[13] || (b[12] != 'I' && b[12] != 'M') ||
        b[14] + b[15] != 42)
        return;
    const bool big = b[12] == 'M';
    const int64_t base = baseOffset + int64_t(previewOffset) + 12;
    readIFD(path + "/" + kThumbnailPath, kMetadataIFD0Table, metadataLoad32(b + 16, big), base, big);
}

bool CMetadataParserPanasonic::parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t,
                                                 int64_t baseOffset, bool bigEndian, bool) {
    char header[21] = {};
    if (readAt(header, baseOffset, makerNoteOffset, 20) != 20) return false;
    uint32_t skip = 0;
    if (std::strcmp(header, "LEICA") == 0)
        skip = 8;
    else if (std::strcmp(header, "Panasonic") == 0)
        skip = 12;
    else
        return false;
    readIFD(path, kMakerTable, safeuint32(uint64_t(makerNoteOffset) + skip).value(), baseOffset, bigEndian);
    addLensInfo();
    return true;
}

std::shared_ptr<CEmbeddedThumbnail> CMetadataParserPanasonic::embeddedImage(uint64_t requestedSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto first = CMetadataParserExif::embeddedImage(requestedSize)) candidates.push_back(first);
    if (previewLength && previewOffset <= uint32_t(INT32_MAX))
        if (auto jpeg = jpegPreviewAt(previewOffset, previewLength, 0)) candidates.push_back(jpeg);
    return chooseEmbeddedImage(candidates, requestedSize);
}

void CMetadataParserPanasonic::addImageStabilization() {
    auto* aux = bk::as<bk::MutableDictionary>(properties()->get(kSXImagePropertyExifAuxDictionary));
    if (!aux) return;
    const bk::Number* n = aux->getNumber(kMetadataImageStabilizationKey);
    const int64_t v = n ? n->int64Value() : -1;
    if (v == 2 || v == 4)
        aux->setValue(kMetadataImageStabilizationKey, bk::Number::create(int32_t(1)));
    else if (v == 3)
        aux->setValue(kMetadataImageStabilizationKey, bk::Number::create(int32_t(0)));
    else
        aux->removeValue(kMetadataImageStabilizationKey);
}

void CMetadataParserPanasonic::addPictureStyle() {
    bk::MutableDictionary* props = properties();
    if (hasKeyInSubDictionary(props, kMetadataPictStyleSettingDictionary, kPictureStyleKey)) {
        const int64_t s = intInSubDictionary(props, kMetadataPictStyleSettingDictionary, kPictureStyleKey);
        const char* name = panasonicSceneName(s);
        setPictureStyleEntry(kMetadataPictureStyleDictionary, kPictureStyleKey, name ? name : numberText(s).c_str(),
                             float(s), float(s));
    }
    CMetadataParserExif::addPictureStyle();
}

void CMetadataParserPanasonic::addAFInfo() {
    const bk::Array* point = arrayInSubDictionary(properties(), kMetadataTemporaryDictionary, kMetadataAutoFocusKey);
    if (!point || point->count() < 2 || !point->atAs<bk::Number>(0) || !point->atAs<bk::Number>(1)) return;
    const float fx = point->atAs<bk::Number>(0)->floatValue(), fy = point->atAs<bk::Number>(1)->floatValue();
    if (!(fx > 0 && fx <= 1 && fy > 0 && fy <= 1)) return;
    int32_t width = 4000, height = 3000;
    if (const bk::Dictionary* exif = currentExifDictionary()) {
        const bk::Number* x = exif->getNumber(kSXImagePropertyExifPixelXDimension);
        const bk::Number* y = exif->getNumber(kSXImagePropertyExifPixelYDimension);
        if (x && y) {
            width = x->int32Value();
            height = y->int32Value();
        }
    }
    const metadataAFArea_s area{int32_t(std::trunc((double(fx) - 0.5) * width)),
                                int32_t(std::trunc((0.5 - double(fy)) * height)), width / 20, height / 20};
    setAFImageSize(width, height, false);
    setAFArea(area, false);
    setFocusedAFPoints(1, false);
    CMetadataParserExif::addAFInfo();
}
