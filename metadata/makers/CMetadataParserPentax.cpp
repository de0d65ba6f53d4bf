#include "metadata/makers/CMetadataParserPentax.h"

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
                   kUndefined = kMetadataTypeUndefined;
constexpr uint32_t kHost = kMetadataToHost, kHostArray = kMetadataToHost | kMetadataAlwaysArray;

const char* const kMakerPentaxDictionary = "{MakerPentax}";
const char* const kPentaxModelID = "PentaxModelID";
const char* const kLensTypeKey = "_PentaxLensType";
const char* const kPictureStyleKey = "PictureStyle";
const char* const kColorToneKey = "ColorTone";
const char* const kHueKey = "Hue";
const char* const kFineSharpnessKey = "FineSharpness";
const char* const kShadowCompensationKey = "ShadowCompensation";

const char* const* const kExifAux = &kSXImagePropertyExifAuxDictionary;
const char* const* const kStyleSetting = &kMetadataPictStyleSettingDictionary;
const char* const* const kNone = nullptr;

CMetadataParserPentax* pentaxParser(CMetadataParser* parser) { return dynamic_cast<CMetadataParserPentax*>(parser); }

#define PENTAX_THUNK(name, call)                                                                         \
    void name(CMetadataParser* parser, const std::string& path, const metadataTagDescriptor_s& d,        \
              const metadataIFDEntry_s& e, int64_t base, bool bigEndian, bool) {                          \
        (void)path;                                                                                        \
        (void)d;                                                                                           \
        (void)base;                                                                                        \
        if (CMetadataParserPentax* p = pentaxParser(parser)) p->call;                                     \
    }
PENTAX_THUNK(thunkModelID, handleModelID(d, e, bigEndian))
PENTAX_THUNK(thunkCameraInfo, handleCameraInfo(d, e, base, bigEndian))
PENTAX_THUNK(thunkLensInfo, handleLensInfo(e, base, bigEndian))
PENTAX_THUNK(thunkLensType, handleLensType(e, base, bigEndian))
PENTAX_THUNK(thunkAFPointSelected, handleAFPointSelected(e, bigEndian))
PENTAX_THUNK(thunkAFPointsInFocus, handleAFPointsInFocus(e, base, bigEndian))
PENTAX_THUNK(thunkCameraSettings, handleCameraSettings(e, base, bigEndian))
PENTAX_THUNK(thunkAFInfo, handleAFInfo(e, base, bigEndian))
PENTAX_THUNK(thunkPictureSetting, handlePictureSetting(path, d, e, base, bigEndian))
#undef PENTAX_THUNK

constexpr metadataTagDescriptor_s row(uint16_t tag, uint16_t type, uint16_t count, const char* const* dictionary,
                                      const char* const* key, metadataTagHandler handler = nullptr,
                                      uint32_t flags = kHost) {
    return {tag, type, count, dictionary, key, handler, flags, nullptr};
}

const metadataTagDescriptor_s kModelTable[] = {
    row(5, kLong, 1, kExifAux, &kPentaxModelID, thunkModelID),
    kMetadataEndRow,
};

const metadataTagDescriptor_s kMainTable[] = {
    metadataIncludeRow(kModelTable),
    row(533, kLong, 0, kExifAux, &kSXImagePropertyExifAuxSerialNumber, thunkCameraInfo),
    row(519, kUndefined, 0, kNone, nullptr, thunkLensInfo),
    row(63, kByte, 2, kExifAux, &kLensTypeKey, thunkLensType),
    row(63, kByte, 3, kExifAux, &kLensTypeKey, thunkLensType),
    row(63, kByte, 4, kExifAux, &kLensTypeKey, thunkLensType),
    row(14, kShort, 1, kNone, nullptr, thunkAFPointSelected),
    row(15, kShort, 1, kNone, nullptr, thunkAFPointsInFocus),
    row(60, kUndefined, 4, kNone, nullptr, thunkAFPointsInFocus),
    row(517, kUndefined, 0, kNone, nullptr, thunkCameraSettings),
    row(543, kUndefined, 0, kNone, nullptr, thunkAFInfo),
    row(92, kByte, 4, kExifAux, &kMetadataImageStabilizationKey),
    row(11, kShort, 1, kStyleSetting, &kPictureStyleKey, nullptr, kHostArray),
    row(11, kShort, 2, kStyleSetting, &kPictureStyleKey),
    row(31, kShort, 1, kStyleSetting, &kSXImagePropertyExifSaturation, thunkPictureSetting),
    row(31, kShort, 2, kStyleSetting, &kSXImagePropertyExifSaturation, thunkPictureSetting),
    row(32, kShort, 1, kStyleSetting, &kSXImagePropertyExifContrast, thunkPictureSetting),
    row(32, kShort, 2, kStyleSetting, &kSXImagePropertyExifContrast, thunkPictureSetting),
    row(33, kShort, 1, kStyleSetting, &kSXImagePropertyExifSharpness, thunkPictureSetting),
    row(33, kShort, 2, kStyleSetting, &kSXImagePropertyExifSharpness, thunkPictureSetting),
    row(55, kShort, 1, kStyleSetting, &kSXImagePropertyExifColorSpace),
    row(79, kShort, 1, kStyleSetting, &kColorToneKey, nullptr, kHostArray),
    row(79, kShort, 2, kStyleSetting, &kColorToneKey),
    row(103, kShort, 1, kStyleSetting, &kHueKey, thunkPictureSetting),
    row(112, kByte, 1, kStyleSetting, &kFineSharpnessKey),
    row(121, kByte, 1, kStyleSetting, &kShadowCompensationKey),
    kMetadataEndRow,
};

struct afSet_s {
    int32_t X, XF, Y, W, H, HL, Wc, Hc;
};
constexpr afSet_s kSetA{575, 1150, 400, 50, 45, 135, 70, 65};
constexpr afSet_s kSetB{660, 1320, 480, 55, 55, 150, 70, 65};
constexpr afSet_s kSetC{637, 1275, 440, 55, 50, 150, 78, 72};
constexpr afSet_s kSetD{732, 1465, 504, 63, 57, 172, 90, 83};

// AF info byte 11 (1..20): the selected point and the second focused point.
constexpr uint8_t kAFInfoSelected[20] = {8, 9, 10, 4, 5, 6, 0, 1, 2, 7, 8, 0, 9, 1, 10, 2, 3, 4, 11, 6};
constexpr uint8_t kAFInfoFocused[20] = {9, 9, 9, 5, 5, 5, 1, 1, 1, 7, 4, 4, 5, 5, 6, 6, 3, 4, 11, 6};

const char* imageToneName(int64_t v) {
    static const char* const kNames[] = {"Natural", "Bright", "Portrait", "Landscape", "Vibrant", "Monochrome"};
    return v >= 0 && v < 6 ? kNames[v] : nullptr;
}

std::string numberText(int64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%ld", long(v));
    return text;
}

// Item 0 of a stored number or array.
bool firstNumber(const bk::Object* o, int64_t& out) {
    if (const auto* n = bk::as<bk::Number>(o)) {
        out = n->int64Value();
        return true;
    }
    const auto* a = bk::as<bk::Array>(o);
    const bk::Number* n = a && a->count() ? a->atAs<bk::Number>(0) : nullptr;
    if (!n) return false;
    out = n->int64Value();
    return true;
}

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

bool pentaxAFPointRect(uint32_t modelID, uint32_t index, metadataAFArea_s& area, int32_t& frameWidth,
                       int32_t& frameHeight) {
    const afSet_s* set = nullptr;
    frameWidth = 3872;
    frameHeight = 2592;
    switch (modelID) {
        case 76180: case 76450: case 76570: case 76640: case 76642: case 76670: case 76672:
            frameWidth = 3040;
            frameHeight = 2024;
            set = &kSetA;
            break;
        case 76700: case 76701: case 76706: case 76830: case 76832: case 77010: case 77012:
            set = &kSetA;
            break;
        case 77050:
            set = &kSetB;
            break;
        case 77170:
        case 77171:
            if (index > 1) return false;
            area = index == 0 ? metadataAFArea_s{0, 0, 1350, 560} : metadataAFArea_s{0, 0, 500, 1100};
            return true;
        case 77420:
            frameWidth = 4288;
            frameHeight = 2848;
            set = &kSetC;
            break;
        case 77430:
            frameWidth = 4928;
            frameHeight = 3264;
            set = &kSetD;
            break;
        default:
            return false;
    }
    if (index >= 12) return false;
    const afSet_s& s = *set;
    const metadataAFArea_s areas[12] = {
        {-s.X, s.Y, s.W, s.H},   {0, s.Y, s.W, s.H},   {s.X, s.Y, s.W, s.H},    {-s.XF, 0, s.W, s.HL},
        {-s.X, 0, s.W, s.H},     {0, 0, s.Wc, s.Hc},   {s.X, 0, s.W, s.H},      {s.XF, 0, s.W, s.HL},
        {-s.X, -s.Y, s.W, s.H},  {0, -s.Y, s.W, s.H},  {s.X, -s.Y, s.W, s.H},   {0, 0, s.Wc, s.Hc},
    };
    area = areas[index];
    // Bodies with fewer points: the others have empty areas.
    uint32_t used = 0xFFF;
    if (modelID == 76570) used = 1u << 4 | 1u << 5 | 1u << 6 | 1u << 11;
    if (modelID == 76670 || modelID == 76672) used = 1u << 1 | 1u << 4 | 1u << 5 | 1u << 6 | 1u << 9 | 1u << 11;
    if (!(used >> index & 1)) area = metadataAFArea_s{0, 0, 0, 0};
    return true;
}

const char* pentaxPictureModeName(int64_t v) {
    switch (v) {
        case 0: return "Program";
        case 1: return "Shutter Speed Priority";
        case 2: return "Program AE";
        case 3: return "Manual";
        case 5: return "Portrait";
        case 6: return "Landscape";
        case 7: return "?";
        case 8: return "Sport";
        case 9: return "Night Scene";
        case 11: return "Soft";
        case 12: return "Surf and Snow";
        case 13:
        case 54: return "Candlelight";
        case 14: return "Autumn";
        case 15: return "Macro";
        case 17: return "Fireworks";
        case 18: return "Text";
        case 19: return "Panorama";
        case 30: return "Self Portrait";
        case 31: return "Illustrations";
        case 33:
        case 255: return "Digital Filter";
        case 37: return "Museum";
        case 38: return "Food";
        case 40: return "Green Mode";
        case 49: return "Light Pet";
        case 50: return "Dark Pet";
        case 51: return "Medium Pet";
        case 53: return "Underwater";
        case 55: return "Natural Skin Tone";
        case 56: return "Synchro Sound Record";
        case 58: return "Frame Composite";
        case 60: return "Kids";
        case 61: return "Blur Reduction";
        case 65: return "Half-length Portrait";
        default: return nullptr;
    }
}

int64_t pentaxSettingLevel(int64_t v) {
    static const int64_t kLevels[9] = {-2, 0, 2, -1, 1, -3, 3, -4, 4};
    return v >= 0 && v < 9 ? kLevels[v] : v;
}

CMetadataParser* CMetadataParserPentax::create(const CStreamRef& stream, bk::MutableDictionary* properties,
                                               bk::Data* xmp) {
    return createAutoreleasedParser<CMetadataParserPentax>(stream, properties, xmp);
}

const char* CMetadataParserPentax::makerDictionaryKey() { return kMakerPentaxDictionary; }

bool CMetadataParserPentax::parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t,
                                              int64_t baseOffset, bool bigEndian, bool fromPrivateData) {
    uint8_t head[20];
    if (readAt(head, baseOffset, makerNoteOffset, 20) != 20) return false;
    uint32_t offset = makerNoteOffset;
    if (!fromPrivateData) {
        if (std::memcmp(head, "AOC\0", 4) == 0)
            offset = makerNoteOffset + 6;
        else if (std::memcmp(head, "PENTAX \0", 8) == 0)
            offset = makerNoteOffset + 10;
        else
            return false;
    }
    // The model number first: the AF tags need its geometry.
    readIFD("IFD0", kModelTable, offset, baseOffset, bigEndian);
    readIFD(path, kMainTable, offset, baseOffset, bigEndian);
    addLensInfo();
    return true;
}

bool CMetadataParserPentax::parseDNGPrivateData(const std::string& path, uint32_t offset, int64_t baseOffset,
                                                bool bigEndian) {
    uint8_t head[20];
    if (readAt(head, baseOffset, offset, 20) == 20) CMetadataParserExif::parseDNGPrivateData(path, offset, baseOffset, bigEndian);
    return true;
}

void CMetadataParserPentax::handleModelID(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                                          bool bigEndian) {
    if (e.count != 1) return;
    modelID = metadataLoad32(e.value, bigEndian);
    if (d.flags & kMetadataToHost)
        mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false)
            ->setValue(kPentaxModelID, bk::Number::create(int64_t(modelID)));
}

void CMetadataParserPentax::handleCameraInfo(const metadataTagDescriptor_s&, const metadataIFDEntry_s& e,
                                             int64_t baseOffset, bool bigEndian) {
    if (e.count < 3) return;
    uint8_t bytes[20];
    if (readAt(bytes, baseOffset, e.valueOffset(bigEndian), 20) != 20) return;
    modelID = metadataLoad32(bytes, bigEndian);
    mutableSubDictionary(properties(), kMakerPentaxDictionary, false)
        ->setValue(kPentaxModelID, bk::Number::create(int64_t(modelID)));
    if (e.count >= 5) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "%u", metadataLoad32(bytes + 16, bigEndian));
        mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false)
            ->setValue(kSXImagePropertyExifAuxSerialNumber, bk::String::create(serial));
    }
}

void CMetadataParserPentax::handleLensInfo(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    if (e.count < 33) return;
    const uint32_t n = e.count < 200 ? e.count : 200;
    uint8_t bytes[200] = {};
    if (readAt(bytes, baseOffset, e.valueOffset(bigEndian), n) != n) return;
    bk::String* modelText = stringInSubDictionary(properties(), kSXImagePropertyTIFFDictionary, kSXImagePropertyTIFFModel);
    const std::string model = modelText ? modelText->utf8() : std::string();
    uint32_t i;
    if (has(model, "*ist") || has(model, "GX-1S") || has(model, "GX-1L"))
        i = 17;
    else if ((has(model, "K100D") || has(model, "K110D")) && (bytes[20] == 255 || (bytes[20] == 0 && bytes[21] == 0)))
        i = 17;
    else
        i = n < 90 ? 18 : n == 90 ? 27 : 26;
    const int8_t b = int8_t(bytes[i]);
    if (b < 2) return;
    if (bk::MutableDictionary* exif = exifDictionary(true))
        exif->setValue(kSXImagePropertyExifMaxApertureValue, bk::Number::create(std::pow(2.0, (b - 1) * 0.03125)));
}

void CMetadataParserPentax::handleLensType(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    uint8_t bytes[4] = {};
    if (e.count < 2 || !readEntryBytes(e, e.count, baseOffset, bigEndian, bytes)) return;
    mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false)
        ->setValue(kSXImagePropertyExifAuxLensID, bk::Number::create(int32_t(bytes[0] * 256 + bytes[1])));
}

void CMetadataParserPentax::handleAFPointSelected(const metadataIFDEntry_s& e, bool bigEndian) {
    const uint16_t v = metadataLoad16(e.value, bigEndian);
    uint16_t selected = 0;
    if (v == 0xFFFC) {
        mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false)
            ->setValue(kSXImagePropertyMakerNikonFocusMode, bk::Number::create(int32_t(2)));
    } else if (v == 0xFFFE) {
        selected = 1u << 5;
    } else if (v != 0xFFFD && v != 0xFFFF && v != 0) {
        const uint32_t index = (uint32_t(v) - 1) % 32;
        if (index < 16) selected = uint16_t(1u << index);
    }
    setPentaxAFPoints(selected, 0);
}

void CMetadataParserPentax::handleAFPointsInFocus(const metadataIFDEntry_s& e, int64_t, bool bigEndian) {
    setPentaxAFPoints(0, metadataLoad16(e.value, bigEndian));
}

void CMetadataParserPentax::handleCameraSettings(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    if (e.count < 6) return;
    const uint32_t at = e.valueOffset(bigEndian);
    if (!hasKeyInSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, kSXImagePropertyMakerNikonFocusMode)) {
        uint8_t mode;
        if (readAt(&mode, baseOffset, at + 3, 1) == 1)
            mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false)
                ->setValue(kSXImagePropertyMakerNikonFocusMode, bk::Number::create(int32_t((mode & 15) ? 1 : mode)));
    }
    uint8_t mask[2];
    if (readAt(mask, baseOffset, at + 4, 2) != 2) return;
    uint16_t selected = metadataLoad16(mask, bigEndian);
    if (selected == 0) selected = 2047;
    setPentaxAFPoints(selected, 0);
}

void CMetadataParserPentax::handleAFInfo(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    if (e.count < 12) return;
    uint8_t b = 0;
    if (readAt(&b, baseOffset, e.valueOffset(bigEndian) + 11, 1) != 1 || b == 0 || b > 20) return;
    const uint16_t selected = uint16_t(1u << kAFInfoSelected[b - 1]);
    setPentaxAFPoints(selected, uint16_t(selected | 1u << kAFInfoFocused[b - 1]));
}

void CMetadataParserPentax::setPentaxAFPoints(uint16_t selected, uint16_t focused) {
    if (selected == 0 && focused == 0) return;
    if (modelID == 77170 || modelID == 77171) selected = focused = 0;
    std::vector<metadataAFArea_s> areas;
    int32_t width = 0, height = 0;
    metadataAFArea_s area{};
    while (areas.size() < 100 && pentaxAFPointRect(modelID, uint32_t(areas.size()), area, width, height))
        areas.push_back(area);
    if (areas.empty()) return;
    setAFImageSize(width, height, true);
    setFocusedAFPoints(focused, focused != 0);
    setSelectedAFPoints(selected, selected != 0);
    setAFAreas(areas, true);
}

void CMetadataParserPentax::handlePictureSetting(const std::string& path, const metadataTagDescriptor_s& d,
                                                 const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    readValue(path, d, e, baseOffset, bigEndian);
    bk::MutableDictionary* setting = mutableSubDictionary(properties(), kMetadataPictStyleSettingDictionary, false);
    const char* key = *d.propertyKey;
    int64_t v = 0;
    const bool stored = firstNumber(setting->get(key), v);
    setting->removeValue(key);
    if (!stored || v == 65535) return;
    v = pentaxSettingLevel(v);
    setting->setValue(key, bk::Number::create(v));
    setPictureStyleInt(key, int32_t(v));
}

int32_t CMetadataParserPentax::pictureStyleColorSpace() {
    if (const bk::Number* c = numberInSubDictionary(properties(), kMetadataPictStyleSettingDictionary,
                                                    kSXImagePropertyExifColorSpace)) {
        const int64_t v = c->int64Value();
        return v >= 0 && v < 256 ? int32_t(v + 1) : 65535;
    }
    if (const bk::Dictionary* exif = currentExifDictionary())
        if (const auto* c = bk::as<bk::Number>(exif->get(kSXImagePropertyExifColorSpace))) return int32_t(c->int64Value());
    return -1;
}

void CMetadataParserPentax::addImageStabilization() {
    auto* aux = bk::as<bk::MutableDictionary>(properties()->get(kSXImagePropertyExifAuxDictionary));
    bk::Object* value = aux ? aux->get(kMetadataImageStabilizationKey) : nullptr;
    if (!value) return;
    const auto* info = bk::as<bk::Array>(value);
    if (!info || info->count() < 2 || !info->atAs<bk::Number>(0) || !info->atAs<bk::Number>(1)) {
        aux->removeValue(kMetadataImageStabilizationKey);
        return;
    }
    const int64_t a = info->atAs<bk::Number>(0)->int64Value(), c = info->atAs<bk::Number>(1)->int64Value();
    int32_t result;
    if (c % 2 == 0)
        result = 0;
    else if (a == 0)
        result = 129;
    else if (a % 2)
        result = 5;
    else if (a & 0x42)
        result = 129;
    else
        result = 1;
    aux->setValue(kMetadataImageStabilizationKey, bk::Number::create(result));
}

void CMetadataParserPentax::finishProperties() {
    auto* aux = bk::as<bk::MutableDictionary>(properties()->get(kSXImagePropertyExifAuxDictionary));
    if (const bk::Number* id = aux ? bk::as<bk::Number>(aux->get(kSXImagePropertyExifAuxLensID)) : nullptr)
        if (bk::Ref<bk::String> name = pentaxLensName(this, int32_t(id->int64Value())))
            aux->setValue(kSXImagePropertyExifAuxLensModel, name);
    CMetadataParserExif::finishProperties();
}

void CMetadataParserPentax::addPictureStyle() {
    bk::MutableDictionary* props = properties();
    bool monochrome = false;
    int64_t v = 0;
    if (firstNumber(arrayInSubDictionary(props, kMetadataPictStyleSettingDictionary, kPictureStyleKey), v)) {
        const char* name = pentaxPictureModeName(v);
        setPictureStyleEntry(kMetadataPictureStyleDictionary, kPictureStyleKey, name ? name : numberText(v).c_str(),
                             float(v), float(v));
    }
    if (firstNumber(arrayInSubDictionary(props, kMetadataPictStyleSettingDictionary, kColorToneKey), v)) {
        const char* name = imageToneName(v);
        setPictureStyleEntry(kMetadataPictureStyleDictionary, kColorToneKey, name ? name : numberText(v).c_str(),
                             float(v), float(v));
        monochrome = v == 5;
    }
    for (const char* key : {kHueKey, kFineSharpnessKey, kShadowCompensationKey})
        if (hasKeyInSubDictionary(props, kMetadataPictStyleSettingDictionary, key))
            setPictureStyleInt(key, int32_t(intInSubDictionary(props, kMetadataPictStyleSettingDictionary, key)));
    if (monochrome && props->get(kMetadataPictureStyleDictionary)) setPictureStyleInt(kMetadataMonochromeKey, 1);
    CMetadataParserExif::addPictureStyle();
}

std::shared_ptr<CEmbeddedThumbnail> CMetadataParserPentax::embeddedImage(uint64_t requestedSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto first = CMetadataParserExif::embeddedImage(requestedSize)) candidates.push_back(first);
    char key[128];
    std::snprintf(key, sizeof key, "IFD0/%s", kSXImagePropertyTIFFOrientation);
    const bk::Number* o = pathProperties()->getNumber(key);
    int64_t orientation = o ? o->int64Value() : 0;
    if (orientation < 1 || orientation > 8) orientation = 0;
    const bk::Number* start = pathProperties()->getNumber("IFD2/_JPEGInterchangeFormat");
    const bk::Number* length = pathProperties()->getNumber("IFD2/_JPEGInterchangeFormatLength");
    if (start && length && start->int64Value() >= 0 && length->int64Value() >= 0 && start->int64Value() <= INT32_MAX &&
        length->int64Value() <= INT32_MAX)
        if (auto preview = jpegPreviewAt(uint32_t(start->int64Value()), uint32_t(length->int64Value()),
                                         uint32_t(orientation)))
            candidates.push_back(preview);
    if (auto ifd2 = previewForPath("IFD2")) candidates.push_back(ifd2);
    return chooseEmbeddedImage(candidates, requestedSize);
}
