#include "metadata/makers/CMetadataParserOlympus.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "metadata/MetadataBytes.h"
#include "metadata/MetadataDictionaries.h"
#include "metadata/MetadataKeys.h"
#include "metadata/makers/CMetadataParserNikon.h"
#include "platform/sorvex/PropertyKeys.h"

namespace {

constexpr uint16_t kByte = kMetadataTypeByte, kShort = kMetadataTypeShort, kLong = kMetadataTypeLong,
                   kUndefined = kMetadataTypeUndefined, kASCII = kMetadataTypeASCII, kRational = kMetadataTypeRational,
                   kSShort = kMetadataTypeSShort, kSRational = kMetadataTypeSRational, kIFD = kMetadataTypeIFD;
constexpr uint32_t kHost = kMetadataToHost, kPath = kMetadataToPath;

const char* const kJPEGThumbnail = "JPEGThumbnail";
const char* const kPreviewValid = "PreviewImageValid";
const char* const kPreviewOffset = "PreviewImageOffset";
const char* const kPreviewLength = "PreviewImageLength";
const char* const kPictureStyleKey = "PictureStyle";
const char* const kGradationKey = "Gradation";
const char* const kFilterEffectKey = "FilterEffect";
const char* const kColorToneKey = "ColorTone";

const char* const* const kExifAux = &kSXImagePropertyExifAuxDictionary;
const char* const* const kLensInfo = &kMetadataLensInfoDictionary;
const char* const* const kStyleSetting = &kMetadataPictStyleSettingDictionary;
const char* const* const kStyleNormalized = &kMetadataPictStyleNormalizedDictionary;
const char* const* const kNone = nullptr;

CMetadataParserOlympus* olympus(CMetadataParser* parser) { return dynamic_cast<CMetadataParserOlympus*>(parser); }

extern const metadataTagDescriptor_s kEquipmentTable[];
extern const metadataTagDescriptor_s kCameraSettingsTable[];
extern const metadataTagDescriptor_s kFocusInfoTable[];

#define OLYMPUS_THUNK(name, call)                                                                 \
    void name(CMetadataParser* parser, const std::string& path, const metadataTagDescriptor_s& d, \
              const metadataIFDEntry_s& e, int64_t base, bool bigEndian, bool) {                   \
        (void)path;                                                                                 \
        (void)d;                                                                                    \
        (void)base;                                                                                 \
        if (CMetadataParserOlympus* p = olympus(parser)) p->call;                                  \
    }
OLYMPUS_THUNK(thunkJPEGThumbnail, handleJPEGThumbnail(path, e, base, bigEndian))
OLYMPUS_THUNK(thunkFocusModeFlag, handleFocusModeFlag(path, d, e, base, bigEndian))
OLYMPUS_THUNK(thunkEquipment, handleSubIFD(path, e, base, bigEndian, "OlympusEquipment", kEquipmentTable))
OLYMPUS_THUNK(thunkCameraSettings, handleSubIFD(path, e, base, bigEndian, "OlympusCameraSettings", kCameraSettingsTable))
OLYMPUS_THUNK(thunkFocusInfo, handleSubIFD(path, e, base, bigEndian, "OlympusFocusInfo", kFocusInfoTable))
OLYMPUS_THUNK(thunkLensType, handleLensType(e, base, bigEndian))
OLYMPUS_THUNK(thunkMaxAperture, handleMaxAperture(d, e, bigEndian))
OLYMPUS_THUNK(thunkFocusMode, handleFocusMode(path, d, e, base, bigEndian))
OLYMPUS_THUNK(thunkFocusProcess, handleFocusProcess(path, d, e, base, bigEndian))
OLYMPUS_THUNK(thunkAFAreas, handleAFAreas(e, base, bigEndian))
OLYMPUS_THUNK(thunkPictureSetting, handlePictureSetting(path, d, e, base, bigEndian))
OLYMPUS_THUNK(thunkFocusDistance, handleFocusDistance(d, e, base, bigEndian))
OLYMPUS_THUNK(thunkAFPoint, handleAFPoint(e, bigEndian))
OLYMPUS_THUNK(thunkStabilization, handleStabilization(e, base, bigEndian))
#undef OLYMPUS_THUNK

constexpr metadataTagDescriptor_s row(uint16_t tag, uint16_t type, uint16_t count, const char* const* dictionary,
                                      const char* const* key, metadataTagHandler handler = nullptr,
                                      uint32_t flags = kHost) {
    return {tag, type, count, dictionary, key, handler, flags, nullptr};
}

// The rows of both maker-note forms; the sub-IFD tags are UNDEFINED in the old form and IFD in the new.
#define OLYMPUS_MAKER_ROWS(subIFDType)                                                              \
    row(0x0100, kUndefined, 0, kNone, &kJPEGThumbnail, thunkJPEGThumbnail, 0),                      \
        row(0x100B, kShort, 1, kExifAux, &kSXImagePropertyMakerNikonFocusMode, thunkFocusModeFlag), \
        row(0x2010, subIFDType, 0, kNone, nullptr, thunkEquipment, 0),                               \
        row(0x2020, subIFDType, 0, kNone, nullptr, thunkCameraSettings, 0),                          \
        row(0x2050, subIFDType, 0, kNone, nullptr, thunkFocusInfo, 0), kMetadataEndRow

const metadataTagDescriptor_s kOldMakerTable[] = {OLYMPUS_MAKER_ROWS(kUndefined)};
const metadataTagDescriptor_s kNewMakerTable[] = {OLYMPUS_MAKER_ROWS(kIFD)};
#undef OLYMPUS_MAKER_ROWS

const metadataTagDescriptor_s kEquipmentTable[] = {
    row(0x0101, kASCII, 32, kExifAux, &kSXImagePropertyExifAuxSerialNumber),
    row(0x0201, kByte, 6, kExifAux, &kSXImagePropertyExifAuxLensModel, thunkLensType),
    row(0x0202, kASCII, 32, kExifAux, &kSXImagePropertyExifAuxLensSerialNumber),
    row(0x0205, kShort, 1, kLensInfo, &kMetadataMaxApertureAtMinFocalKey, thunkMaxAperture),
    row(0x0206, kShort, 1, kLensInfo, &kMetadataMaxApertureAtMaxFocalKey, thunkMaxAperture),
    row(0x0207, kShort, 1, kLensInfo, &kMetadataMinFocalLengthKey),
    row(0x0208, kShort, 1, kLensInfo, &kMetadataMaxFocalLengthKey),
    kMetadataEndRow,
};

const metadataTagDescriptor_s kCameraSettingsTable[] = {
    row(0x0100, kLong, 1, kNone, &kPreviewValid, nullptr, kPath),
    row(0x0101, kLong, 1, kNone, &kPreviewOffset, nullptr, kPath | kMetadataAddBaseOffset),
    row(0x0102, kLong, 1, kNone, &kPreviewLength, nullptr, kPath),
    row(0x0301, kShort, 1, kExifAux, &kSXImagePropertyMakerNikonFocusMode, thunkFocusMode),
    row(0x0301, kShort, 2, kExifAux, &kSXImagePropertyMakerNikonFocusMode, thunkFocusMode),
    row(0x0302, kShort, 1, kExifAux, &kSXImagePropertyMakerNikonFocusMode, thunkFocusProcess),
    row(0x0302, kShort, 2, kExifAux, &kSXImagePropertyMakerNikonFocusMode, thunkFocusProcess),
    row(0x0401, kSRational, 1, kExifAux, &kSXImagePropertyExifAuxFlashCompensation),
    row(0x0304, kLong, 0, kNone, nullptr, thunkAFAreas, 0),
    row(0x0503, kSShort, 3, kStyleNormalized, &kSXImagePropertyExifSaturation, thunkPictureSetting),
    row(0x0505, kSShort, 3, kStyleNormalized, &kSXImagePropertyExifContrast, thunkPictureSetting),
    row(0x0506, kSShort, 3, kStyleNormalized, &kSXImagePropertyExifSharpness, thunkPictureSetting),
    row(0x0507, kShort, 1, kStyleSetting, &kSXImagePropertyExifColorSpace),
    row(0x050F, kSShort, 3, kStyleSetting, &kGradationKey, thunkPictureSetting),
    row(0x050F, kSShort, 4, kStyleSetting, &kGradationKey, thunkPictureSetting),
    row(0x0520, kShort, 1, kStyleSetting, &kPictureStyleKey, nullptr, kHost | kMetadataAlwaysArray),
    row(0x0520, kShort, 2, kStyleSetting, &kPictureStyleKey),
    row(0x0521, kSShort, 3, kStyleSetting, &kSXImagePropertyExifSaturation, thunkPictureSetting),
    row(0x0523, kSShort, 3, kStyleSetting, &kSXImagePropertyExifContrast, thunkPictureSetting),
    row(0x0524, kSShort, 3, kStyleSetting, &kSXImagePropertyExifSharpness, thunkPictureSetting),
    row(0x0525, kSShort, 1, kStyleSetting, &kFilterEffectKey),
    row(0x0526, kSShort, 1, kStyleSetting, &kColorToneKey),
    kMetadataEndRow,
};

const metadataTagDescriptor_s kFocusInfoTable[] = {
    row(0x0305, kRational, 1, kExifAux, &kSXImagePropertyMakerNikonFocusDistance, thunkFocusDistance),
    row(0x0308, kShort, 1, kExifAux, &kMetadataAutoFocusKey, thunkAFPoint),
    row(0x1600, kUndefined, 0, kExifAux, &kMetadataImageStabilizationKey, thunkStabilization),
    kMetadataEndRow,
};

std::string numberText(int64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%ld", long(v));
    return text;
}

const bk::Array* settingArray(bk::MutableDictionary* props, const char* dictionary, const char* key) {
    return arrayInSubDictionary(props, dictionary, key);
}

bool itemAt(const bk::Array* a, size_t i, double& out) {
    const bk::Number* n = a && a->count() > i ? a->atAs<bk::Number>(i) : nullptr;
    if (!n) return false;
    out = n->doubleValue();
    return true;
}

// One number or the first item of an array.
bool firstNumber(const bk::Object* o, int64_t& out) {
    if (const auto* n = bk::as<bk::Number>(o)) {
        out = n->int64Value();
        return true;
    }
    double v = 0;
    if (!itemAt(bk::as<bk::Array>(o), 0, v)) return false;
    out = int64_t(v);
    return true;
}

struct afGeometry_s {
    int32_t frameWidth, frameHeight;
    std::vector<metadataAFArea_s> points;
};

afGeometry_s geometryOf(int32_t camera) {
    switch (camera) {
        case 1:
        case 300:
        case 330:
        case 400:
        case 410:
        case 500:
        case 510:
            return {2608, 1950, {{-408, 0, 96, 244}, {0, 0, 96, 244}, {408, 0, 96, 244}, {0, 0, 300, 96}}};
        case 420:
        case 520:
            return {256, 256, {{-54, 0, 32, 43}, {0, 0, 32, 43}, {54, 0, 32, 43}, {0, 0, 32, 43}}};
        case 3:
        case 5: {
            const int32_t dx = camera == 3 ? 540 : 600, dy = camera == 3 ? 545 : 605;
            afGeometry_s g{camera == 3 ? 3648 : 4032, camera == 3 ? 2736 : 3024, {}};
            const int32_t xs[11] = {-dx, 0, dx, -2 * dx, -dx, 0, dx, 2 * dx, -dx, 0, dx};
            const int32_t ys[11] = {dy, dy, dy, 0, 0, 0, 0, 0, -dy, -dy, -dy};
            for (int i = 0; i < 11; ++i) g.points.push_back({xs[i], ys[i], 108, 144});
            return g;
        }
        default:
            return {0, 0, {}};
    }
}

}  // namespace

int32_t olympusCameraNumber(const std::string& model) {
    std::string trimmed = model;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
    size_t first = 0;
    while (first < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[first]))) ++first;
    trimmed = trimmed.substr(first);
    const char* const kNamed[] = {"XZ-1", "E-P1", "E-PL1", "E-P2", "E-PL2"};
    for (int i = 0; i < 5; ++i)
        if (trimmed == kNamed[i]) return 10001 + i;
    std::string text = model.substr(0, 255), upper = text;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    size_t start = std::string::npos;
    if (const size_t e = upper.find("E-"); e != std::string::npos) {
        start = e + 2;
    } else if (const size_t c = upper.find('C'); c != std::string::npos) {
        const size_t second = upper.find('C', c + 1);
        start = (second != std::string::npos ? second : c) + 1;
    }
    if (start == std::string::npos) return 0;
    int32_t n = 0;
    for (size_t i = start; i < text.size() && i < start + 5 && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        n = n * 10 + (text[i] - '0');
    return n;
}

bool olympusAFPointRect(int32_t cameraNumber, uint32_t index, metadataAFArea_s& area, int32_t& frameWidth,
                        int32_t& frameHeight) {
    const afGeometry_s g = geometryOf(cameraNumber);
    if (index >= g.points.size()) return false;
    area = g.points[index];
    frameWidth = g.frameWidth;
    frameHeight = g.frameHeight;
    return true;
}

CMetadataParser* CMetadataParserOlympus::create(const CStreamRef& stream, bk::MutableDictionary* properties,
                                                bk::Data* xmp) {
    return createAutoreleasedParser<CMetadataParserOlympus>(stream, properties, xmp);
}

bool CMetadataParserOlympus::parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t,
                                               int64_t baseOffset, bool bigEndian, bool fromPrivateData) {
    char header[21] = {};
    if (readAt(header, baseOffset, makerNoteOffset, 20) != 20) return false;
    if (std::strcmp(header, "OLYMP") == 0 && !fromPrivateData) {
        readIFD(path, kOldMakerTable, safeuint32(uint64_t(makerNoteOffset) + 8).value(), baseOffset, bigEndian);
    } else if (std::strcmp(header, "OLYMPUS") == 0) {
        readIFD(path, kNewMakerTable, 12, baseOffset + int64_t(makerNoteOffset), bigEndian);
    } else {
        return false;
    }
    addLensInfo();
    return true;
}

void CMetadataParserOlympus::handleSubIFD(const std::string& path, const metadataIFDEntry_s& e, int64_t baseOffset,
                                          bool bigEndian, const char* name, const metadataTagDescriptor_s* table) {
    if (e.count == 0) return;
    readIFD(path + "/" + name, table, e.valueOffset(bigEndian), baseOffset, bigEndian);
}

void CMetadataParserOlympus::handleJPEGThumbnail(const std::string& path, const metadataIFDEntry_s& e,
                                                 int64_t baseOffset, bool bigEndian) {
    const std::string prefix = path + "/" + kJPEGThumbnail + "/";
    pathProperties()->setValue(prefix + "Offset", bk::Number::create(int64_t(e.valueOffset(bigEndian)) + baseOffset));
    pathProperties()->setValue(prefix + "Length", bk::Number::create(int64_t(e.count)));
}

void CMetadataParserOlympus::handleFocusModeFlag(const std::string& path, const metadataTagDescriptor_s& d,
                                                 const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    readShorts(path, d, e, baseOffset, bigEndian);
    setInvertedFocusMode(metadataLoad16(e.value, bigEndian));
}

void CMetadataParserOlympus::handleLensType(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    if (e.count != 6) return;
    uint8_t b[6] = {};
    if (!readEntryBytes(e, 6, baseOffset, bigEndian, b)) return;
    const uint32_t key = uint32_t(b[0]) << 16 | uint32_t(b[2]) << 8 | b[3];
    if (bk::Ref<bk::String> name = olympusLensName(this, key))
        mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false)
            ->setValue(kSXImagePropertyExifAuxLensModel, name);
}

void CMetadataParserOlympus::handleMaxAperture(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                                               bool bigEndian) {
    if (e.type != kShort || e.count != 1) return;
    const uint16_t a = metadataLoad16(e.value, bigEndian);
    mutableSubDictionary(properties(), *d.dictionaryKey, false)
        ->setValue(*d.propertyKey, bk::Number::create(std::pow(1.4142135623730951, a * 0.00390625)));
}

void CMetadataParserOlympus::handleFocusMode(const std::string& path, const metadataTagDescriptor_s& d,
                                             const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    if (!d.dictionaryKey || !d.propertyKey) return;
    const int64_t m = int64_t(readShorts(path, d, e, baseOffset, bigEndian));
    int32_t level = -1;
    if (m >= 0 && m <= 3) level = 1;
    if (m == 10) level = 0;
    int32_t result = level;
    if (e.count == 2) {
        uint8_t b[4] = {};
        if (readEntryBytes(e, 4, baseOffset, bigEndian, b)) {
            const uint16_t f = metadataLoad16(b + 2, bigEndian);
            if ((f & 0x30) == 0x10)
                result = 0;
            else if ((f & 0x30) == 0x20)
                result = 2;
            else if (f & 3)
                result = 1;
        }
    }
    bk::MutableDictionary* aux = mutableSubDictionary(properties(), *d.dictionaryKey, false);
    if (result < 0)
        aux->removeValue(*d.propertyKey);
    else
        aux->setValue(*d.propertyKey, bk::Number::create(result));
}

void CMetadataParserOlympus::handleFocusProcess(const std::string& path, const metadataTagDescriptor_s& d,
                                                const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    if (!d.dictionaryKey || !d.propertyKey) return;
    const double first = readShorts(path, d, e, baseOffset, bigEndian);
    bk::MutableDictionary* aux = mutableSubDictionary(properties(), *d.dictionaryKey, false);
    if (first == 0)
        aux->removeValue(*d.propertyKey);
    else
        aux->setValue(*d.propertyKey, bk::Number::create(int32_t(1)));
}

void CMetadataParserOlympus::handleAFAreas(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    if (e.count < 1) return;
    uint8_t b[4] = {};
    if (!readEntryBytes(e, 4, baseOffset, bigEndian, b)) return;
    const uint32_t v = metadataLoad32(b, bigEndian);
    const uint32_t b3 = v >> 24, b2 = v >> 16 & 0xFF, b1 = v >> 8 & 0xFF, b0 = v & 0xFF;
    if (!(uint32_t(b1 - b3) > 3 && uint32_t(b1 - b3) < 0x80000000u && uint32_t(b0 - b2) > 3 &&
          uint32_t(b0 - b2) < 0x80000000u))
        return;
    const metadataAFArea_s area{(int32_t(b3 + b1) - 256) / 2, (256 - int32_t(b0 + b2)) / 2, int32_t(b1 - b3) / 4,
                                int32_t(b0 - b2) / 4};
    setAFImageSize(256, 256, false);
    setAFArea(area, false);
    setFocusedAFPoints(1, false);
    setSelectedAFPoints(1, false);
}

void CMetadataParserOlympus::handlePictureSetting(const std::string& path, const metadataTagDescriptor_s& d,
                                                  const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    if (e.count == 0) return;
    readValue(path, d, e, baseOffset, bigEndian);
    bk::MutableDictionary* dict = mutableSubDictionary(properties(), *d.dictionaryKey, false);
    const bk::Array* stored = bk::as<bk::Array>(dict->get(*d.propertyKey));
    double value = 0, minimum = 0, maximum = 0;
    if (e.count >= 3 && itemAt(stored, 0, value) && itemAt(stored, 1, minimum) && itemAt(stored, 2, maximum) &&
        maximum != minimum) {
        setPictureStyleEntry(*d.dictionaryKey, *d.propertyKey, numberText(int64_t(value)).c_str(), float(value),
                             float((value - minimum) / (maximum - minimum)));
        return;
    }
    dict->removeValue(*d.propertyKey);
}

void CMetadataParserOlympus::handleFocusDistance(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                                                 int64_t baseOffset, bool bigEndian) {
    uint8_t b[8] = {};
    if (!readEntryBytes(e, 8, baseOffset, bigEndian, b)) return;
    const uint32_t numerator = metadataLoad32(b, bigEndian);
    if (numerator > 0)
        mutableSubDictionary(properties(), *d.dictionaryKey, false)
            ->setValue(*d.propertyKey, bk::Number::create(numerator / 1000.0));
}

void CMetadataParserOlympus::handleAFPoint(const metadataIFDEntry_s& e, bool bigEndian) {
    uint32_t p = metadataLoad16(e.value, bigEndian);
    const bk::Dictionary* tiff = properties()->getDictionary(kSXImagePropertyTIFFDictionary);
    const bk::String* model = tiff ? bk::as<bk::String>(tiff->get(kSXImagePropertyTIFFModel)) : nullptr;
    const int32_t camera = olympusCameraNumber(model ? model->utf8() : std::string());
    std::vector<metadataAFArea_s> areas;
    int32_t frameWidth = 0, frameHeight = 0;
    metadataAFArea_s area{};
    for (uint32_t i = 0; i < 22 && olympusAFPointRect(camera, i, area, frameWidth, frameHeight); ++i)
        areas.push_back(area);
    const uint32_t count = uint32_t(areas.size());
    if (count == 0) return;
    uint32_t mode = 0;
    int64_t index = -1;
    if (camera == 3 || camera == 5 || camera == 30) {
        mode = p & 0xC0;
        if ((p & 63) != 0 && p != 255) index = int64_t(((p & 63) - 1) % count);
    } else {
        mode = p & 0x40;
        index = p & 63;
    }
    const unsigned __int128 one = 1;
    const unsigned __int128 focused = p != 255 && index >= 0 && index < int64_t(count) ? one << index : 0;
    setAFImageSize(frameWidth, frameHeight, true);
    setAFAreas(areas, true);
    setFocusedAFPoints(focused, true);
    unsigned __int128 selected = focused;
    if (mode == 0x40)
        selected = (one << count) - 1;  // at most 22 points
    else if (mode)
        selected = 0;
    setSelectedAFPoints(selected, true);
}

void CMetadataParserOlympus::handleStabilization(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    if (e.count < 45) return;
    uint8_t b = 0;
    if (readAt(&b, baseOffset, safeuint32(uint64_t(e.valueOffset(bigEndian)) + 44).value(), 1) != 1) return;
    if (b < 4)
        mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false)
            ->setValue(kMetadataImageStabilizationKey, bk::Number::create(int32_t(b)));
}

void CMetadataParserOlympus::mergePictureSetting(const char* key) {
    bk::MutableDictionary* props = properties();
    double s = 0, n = 0;
    const bool hasS = itemAt(settingArray(props, kMetadataPictStyleSettingDictionary, key), 1, s);
    const bool hasN = itemAt(settingArray(props, kMetadataPictStyleNormalizedDictionary, key), 2, n);
    if (!hasS && !hasN) return;
    const double value = hasS ? s : n, normalized = hasN ? n : s;
    setPictureStyleEntry(kMetadataPictureStyleDictionary, key, numberText(int64_t(value)).c_str(), float(value),
                         float(normalized));
}

void CMetadataParserOlympus::applyPictureSettings() {
    for (const char* key : {kSXImagePropertyExifContrast, kSXImagePropertyExifSaturation, kSXImagePropertyExifSharpness})
        mergePictureSetting(key);
    bk::MutableDictionary* props = properties();
    bool monochrome = false;
    double m = 0;
    if (itemAt(settingArray(props, kMetadataPictStyleSettingDictionary, kPictureStyleKey), 0, m)) {
        const int64_t mode = int64_t(m);
        const char* name = mode == 1     ? "Vivid"
                           : mode == 2   ? "Natural"
                           : mode == 3   ? "Muted"
                           : mode == 4   ? "Portrait"
                           : mode == 256 ? "Monotone"
                           : mode == 512 ? "Sepia"
                                         : nullptr;
        setPictureStyleEntry(kMetadataPictureStyleDictionary, kPictureStyleKey,
                             name ? name : numberText(mode).c_str(), float(mode), float(mode));
        monochrome = mode == 256 || mode == 512;
    }
    const bk::Dictionary* setting = props->getDictionary(kMetadataPictStyleSettingDictionary);
    int64_t t = 0;
    if (setting && firstNumber(setting->get(kColorToneKey), t)) {
        static const char* const kTones[] = {"n/a", "Neutral", "Sepia", "Blue", "Purple", "Green"};
        const char* name = t >= 0 && t <= 5 ? kTones[t] : nullptr;
        setPictureStyleEntry(kMetadataPictureStyleDictionary, kColorToneKey, name ? name : numberText(t).c_str(),
                             float(t), float(t));
    }
    if (setting && firstNumber(setting->get(kFilterEffectKey), t)) {
        static const char* const kFilters[] = {"n/a", "Neutral", "Yellow", "Orange", "Red", "Green"};
        const char* name = t >= 0 && t <= 5 ? kFilters[t] : nullptr;
        setPictureStyleEntry(kMetadataPictureStyleDictionary, kFilterEffectKey, name ? name : numberText(t).c_str(),
                             float(t), float(t));
    }
    setPictureStyleInt(kMetadataMonochromeKey, monochrome ? 1 : 0);
}

void CMetadataParserOlympus::addPictureStyle() {
    applyPictureSettings();
    CMetadataParserExif::addPictureStyle();
}

int32_t CMetadataParserOlympus::pictureStyleColorSpace() {
    const bk::Dictionary* setting = properties()->getDictionary(kMetadataPictStyleSettingDictionary);
    int64_t c = 0;
    if (setting && firstNumber(setting->get(kSXImagePropertyExifColorSpace), c)) return c < 256 ? int32_t(c + 1) : 65535;
    if (const bk::Dictionary* exif = currentExifDictionary())
        if (const bk::Number* n = exif->getNumber(kSXImagePropertyExifColorSpace)) return n->int32Value();
    return -1;
}

void CMetadataParserOlympus::finishProperties() {
    const bk::Dictionary* exif = properties()->getDictionary(kSXImagePropertyExifDictionary);
    if (exif && bk::as<bk::String>(exif->get("LensModel")))
        if (auto* aux = bk::as<bk::MutableDictionary>(properties()->get(kSXImagePropertyExifAuxDictionary)))
            aux->removeValue(kSXImagePropertyExifAuxLensModel);
    CMetadataParserExif::finishProperties();
}

std::shared_ptr<CEmbeddedThumbnail> CMetadataParserOlympus::embeddedImage(uint64_t requestedSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto first = CMetadataParserExif::embeddedImage(requestedSize)) candidates.push_back(first);
    char key[160];
    std::snprintf(key, sizeof key, "IFD0/%s", kSXImagePropertyTIFFOrientation);
    const bk::Number* o = pathProperties()->getNumber(key);
    int64_t orientation = o ? o->int64Value() : 0;
    if (orientation < 1 || orientation > 8) orientation = 0;
    const auto number = [&](const char* format, const char* name) {
        std::snprintf(key, sizeof key, format, name);
        return pathProperties()->getNumber(key);
    };
    const auto offer = [&](const bk::Number* offset, const bk::Number* length) {
        if (!offset || !length || offset->int64Value() < 0 || offset->int64Value() > INT32_MAX ||
            length->int64Value() < 0 || length->int64Value() > INT32_MAX)
            return;
        if (auto preview =
                jpegPreviewAt(uint32_t(offset->int64Value()), uint32_t(length->int64Value()), uint32_t(orientation)))
            candidates.push_back(preview);
    };
    const char* const settings = "IFD0/Exif/Makernote/OlympusCameraSettings/%s";
    const bk::Number* valid = number(settings, kPreviewValid);
    if (valid && valid->int64Value() != 0) offer(number(settings, kPreviewOffset), number(settings, kPreviewLength));
    const bk::Number* thumbOffset = number("IFD0/Exif/Makernote/%s/Offset", kJPEGThumbnail);
    offer(thumbOffset, number("IFD0/Exif/Makernote/%s/Length", kJPEGThumbnail));
    return chooseEmbeddedImage(candidates, requestedSize);
}
