#include "metadata/makers/CMetadataParserFuji.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/CTelmoraException.h"
#include "metadata/MetadataBytes.h"
#include "metadata/MetadataDictionaries.h"
#include "metadata/MetadataKeys.h"
#include "platform/sorvex/PropertyKeys.h"

namespace {

constexpr uint16_t kShort = kMetadataTypeShort, kRational = kMetadataTypeRational;

const char* const kPictureStyleKey = "PictureStyle";
const char* const kColorModeKey = "ColorMode";
const char* const kFilmSimulationKey = "FilmSimulation";

const char* const* const kExifAux = &kSXImagePropertyExifAuxDictionary;
const char* const* const kLensInfo = &kMetadataLensInfoDictionary;
const char* const* const kTemporary = &kMetadataTemporaryDictionary;
const char* const* const kStyleSetting = &kMetadataPictStyleSettingDictionary;
const char* const* const kStyleNormalized = &kMetadataPictStyleNormalizedDictionary;

CMetadataParserFuji* fuji(CMetadataParser* parser) { return dynamic_cast<CMetadataParserFuji*>(parser); }

void thunkFocusMode(CMetadataParser* parser, const std::string& path, const metadataTagDescriptor_s& d,
                    const metadataIFDEntry_s& e, int64_t base, bool bigEndian, bool) {
    if (CMetadataParserFuji* p = fuji(parser)) p->handleFocusMode(path, d, e, base, bigEndian);
}
void thunkAFValues(CMetadataParser* parser, const std::string&, const metadataTagDescriptor_s&,
                   const metadataIFDEntry_s& e, int64_t, bool bigEndian, bool) {
    if (CMetadataParserFuji* p = fuji(parser)) p->handleAFValues(e, bigEndian);
}

constexpr metadataTagDescriptor_s row(uint16_t tag, uint16_t type, uint16_t count, const char* const* dictionary,
                                      const char* const* key, metadataTagHandler handler = nullptr) {
    return {tag, type, count, dictionary, key, handler, kMetadataToHost, nullptr};
}

const metadataTagDescriptor_s kMakerTable[] = {
    row(0x1404, kRational, 1, kLensInfo, &kMetadataMinFocalLengthKey),
    row(0x1405, kRational, 1, kLensInfo, &kMetadataMaxFocalLengthKey),
    row(0x1406, kRational, 1, kLensInfo, &kMetadataMaxApertureAtMinFocalKey),
    row(0x1407, kRational, 1, kLensInfo, &kMetadataMaxApertureAtMaxFocalKey),
    row(0x1021, kShort, 1, kExifAux, &kSXImagePropertyMakerNikonFocusMode, thunkFocusMode),
    row(0x1023, kShort, 2, kTemporary, &kMetadataAutoFocusKey, thunkAFValues),
    row(0x1024, kShort, 2, kTemporary, &kMetadataAutoFocusKey, thunkAFValues),
    row(0x1025, kShort, 2, kTemporary, &kMetadataAutoFocusKey, thunkAFValues),
    row(0x1001, kShort, 1, kStyleSetting, &kSXImagePropertyExifSharpness),
    row(0x1003, kShort, 1, kStyleSetting, &kSXImagePropertyExifSaturation),
    row(0x1004, kShort, 1, kStyleNormalized, &kSXImagePropertyExifContrast),
    row(0x1006, kShort, 1, kStyleSetting, &kSXImagePropertyExifContrast),
    row(0x1031, kShort, 1, kStyleSetting, &kPictureStyleKey),
    row(0x1210, kShort, 1, kStyleSetting, &kColorModeKey),
    row(0x1401, kShort, 1, kStyleSetting, &kFilmSimulationKey),
    kMetadataEndRow,
};

struct named_s {
    int64_t code;
    const char* text;
};

template <size_t N>
const char* nameOf(const named_s (&table)[N], int64_t code) {
    for (const named_s& n : table)
        if (n.code == code) return n.text;
    return nullptr;
}

const named_s kPictureModes[] = {
    {0, "Auto"},          {1, "Portrait"},        {2, "Landscape"},      {3, "Macro"},
    {4, "Sports"},        {5, "Night Scene"},     {6, "Program AE"},     {7, "Natural Light"},
    {8, "Anti-blur"},     {9, "Beach and Snow"},  {10, "Sunset"},        {11, "Museum"},
    {12, "Party"},        {13, "Flower"},         {14, "Text"},          {15, "Natural Light and Flash"},
    {16, "Beach"},        {17, "Snow"},           {18, "Fireworks"},     {19, "Underwater"},
    {256, "Aperture-priority AE"}, {512, "Shutter speed priority AE"}, {768, "Manual"},
};
const named_s kColorModes[] = {{0, "Standard"}, {16, "Chrome"}, {48, "Black and White"}};
const named_s kFilmModes[] = {
    {0, "F0/Standard"},
    {256, "F1/Studio Portrait"},
    {272, "F1a/Studio Portrait Enhanced Saturation"},
    {288, "F1b/Studio Portrait Smooth Skin Tone"},
    {304, "F1c/Studio Portrait Increased Sharpness"},
    {512, "F2/Fujichrome"},
    {768, "F3/Studio Portrait Ex"},
    {1024, "F4/Velvia"},
};
const named_s kSharpness[] = {{1, "Soft"},         {2, "Soft2"},        {3, "Normal"}, {4, "Hard"},
                              {5, "Hard2"},        {130, "Medium Soft"}, {132, "Medium Hard"},
                              {32768, "Film Simulation"}};
const named_s kSaturation[] = {{0, "Normal"}, {128, "Medium High"},     {256, "High"},
                               {384, "Medium Low"}, {512, "Low"},       {768, "Black and White"},
                               {32768, "Film Simulation"}};

int64_t sharpnessNormalized(int64_t v) {
    switch (v) {
        case 1: return -2;
        case 2: return -3;
        case 4: return 2;
        case 5: return 3;
        case 130: return -1;
        case 132: return 1;
        default: return 0;
    }
}

int64_t saturationNormalized(int64_t v) {
    switch (v) {
        case 128: return 1;
        case 256: return 2;
        case 384: return -1;
        case 512: return -2;
        case 768: return -3;
        default: return 0;
    }
}

std::string numberText(int64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%ld", long(v));
    return text;
}

bool containsIgnoringCase(const std::string& text, const char* part) {
    const size_t n = std::strlen(part);
    for (size_t i = 0; i + n <= text.size(); ++i)
        if (strncasecmp(text.c_str() + i, part, n) == 0) return true;
    return false;
}

// Selected-point masks by the AF value 3.
uint32_t selectedMask(int64_t v) {
    switch (v) {
        case 16: case 17: case 272: case 273: return 1;
        case 19: return 31;
        case 32: case 33: case 288: case 289: return 2;
        case 35: return 99;
        case 48: case 49: case 304: case 305: return 4;
        case 51: return 389;
        case 64: case 65: return 8;
        case 67: case 83: case 99: case 115: return 681;
        case 80: case 81: return 32;
        case 96: case 97: return 128;
        case 112: case 113: case 368: case 369: return 512;
        case 128: case 129: return 16;
        case 131: case 147: case 163: case 179: return 1361;
        case 144: case 145: return 64;
        case 160: case 161: return 256;
        case 176: case 177: case 432: case 433: return 1024;
        case 320: case 321: return 168;
        case 384: case 385: return 336;
        default: return 0;
    }
}

constexpr metadataAFArea_s kS3S2Points[5] = {
    {0, -201, 100, 50}, {-403, 0, 50, 100}, {0, 0, 110, 75}, {403, 0, 50, 100}, {0, 201, 100, 50}};
constexpr metadataAFArea_s kS20Points[5] = {
    {0, -201, 75, 40}, {-403, 0, 40, 75}, {0, 0, 75, 50}, {403, 0, 40, 75}, {0, 201, 75, 40}};
constexpr metadataAFArea_s kS5Points[11] = {
    {0, 0, 90, 60},       {0, 195, 80, 48},     {0, -195, 80, 48},  {-240, 0, 48, 80},
    {240, 0, 48, 80},     {-240, 120, 48, 80},  {240, 120, 48, 80}, {-240, -120, 48, 80},
    {240, -120, 48, 80},  {-390, 0, 48, 90},    {390, 0, 48, 90}};

}  // namespace

const char* fujiPictureModeName(int64_t code) { return nameOf(kPictureModes, code); }

bool fujiAFPoint(const std::string& model, uint32_t index, metadataAFArea_s* area, int32_t* frameWidth,
                 int32_t* frameHeight) {
    metadataAFArea_s a{};
    int32_t w = 0, h = 0;
    if (containsIgnoringCase(model, "S9100") || containsIgnoringCase(model, "S9600")) {
        if (index >= 35) return false;
        static const int32_t xs[7] = {-400, -240, -80, 0, 80, 240, 400}, ys[5] = {-300, -60, 0, 60, 300};
        a = {xs[index % 7], ys[index / 7], 60, 15};
        w = 1600;
        h = 1200;
    } else if (containsIgnoringCase(model, "S3Pro") || containsIgnoringCase(model, "S2Pro")) {
        if (index >= 5) return false;
        a = kS3S2Points[index];
        w = 1440;
        h = 960;
    } else if (containsIgnoringCase(model, "S20Pro")) {
        if (index >= 5) return false;
        a = kS20Points[index];
        w = 1280;
        h = 960;
    } else if (containsIgnoringCase(model, "S5Pro")) {
        if (index >= 11) return false;
        a = kS5Points[index];
        w = 1440;
        h = 960;
    } else {
        return false;
    }
    if (area) *area = a;
    if (frameWidth) *frameWidth = w;
    if (frameHeight) *frameHeight = h;
    return true;
}

CMetadataParser* CMetadataParserFuji::create(const CStreamRef& stream, bk::MutableDictionary* properties,
                                             bk::Data* xmp) {
    return createAutoreleasedParser<CMetadataParserFuji>(stream, properties, xmp);
}

uint64_t CMetadataParserFuji::tiffHeaderOffset() {
    uint8_t start[8] = {};
    if (readAt(start, 0, 0, 8) != 8 || std::memcmp(start, "FUJIFILM", 8) != 0) return 0;
    uint8_t at84[8] = {};
    if (readAt(at84, 0, 84, 8) != 8) throwTelmoraException();
    mRafJpegOffset = metadataLoad32(at84, true);
    mRafJpegLength = metadataLoad32(at84 + 4, true);
    return uint64_t(mRafJpegOffset) + 12;
}

bool CMetadataParserFuji::parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t,
                                            int64_t baseOffset, bool, bool) {
    uint8_t head[20];
    if (readAt(head, baseOffset, makerNoteOffset, 20) != 20 || std::memcmp(head, "FUJIFILM", 8) != 0) return false;
    readIFD(path, kMakerTable, 12, baseOffset + makerNoteOffset, false);
    addLensInfo();
    return true;
}

void CMetadataParserFuji::handleFocusMode(const std::string& path, const metadataTagDescriptor_s& d,
                                          const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    readShorts(path, d, e, baseOffset, bigEndian);
    setInvertedFocusMode(metadataLoad16(e.value, bigEndian));
}

void CMetadataParserFuji::handleAFValues(const metadataIFDEntry_s& e, bool bigEndian) {
    int64_t values[6] = {-1, -1, -1, -1, -1, -1};
    bk::MutableDictionary* temporary = mutableSubDictionary(properties(), kMetadataTemporaryDictionary, false);
    if (const bk::Array* old = arrayInSubDictionary(properties(), kMetadataTemporaryDictionary, kMetadataAutoFocusKey))
        for (size_t i = 0; i < 6 && i < old->count(); ++i)
            if (const bk::Number* n = old->atAs<bk::Number>(i)) values[i] = n->int64Value();
    const size_t pair = size_t(e.tag - 0x1023) * 2;
    values[pair] = metadataLoad16(e.value, bigEndian);
    values[pair + 1] = metadataLoad16(e.value + 2, bigEndian);
    temporary->removeValue(kMetadataAutoFocusKey);
    bk::Ref<bk::MutableArray> list = bk::MutableArray::create(6);
    for (int64_t v : values) list->append(bk::Number::create(v).get());
    temporary->setValue(kMetadataAutoFocusKey, list.get());
}

void CMetadataParserFuji::addPictureStyle() {
    bk::MutableDictionary* props = properties();
    const bk::Dictionary* setting = props->getDictionary(kMetadataPictStyleSettingDictionary);
    const auto value = [&](const bk::Dictionary* from, const char* key, int64_t& out) {
        const bk::Number* n = from ? from->getNumber(key) : nullptr;
        if (n) out = n->int64Value();
        return n != nullptr;
    };
    const auto entry = [&](const char* key, const char* text, int64_t v, int64_t normalized) {
        setPictureStyleEntry(kMetadataPictureStyleDictionary, key, text ? text : numberText(v).c_str(), float(v),
                             float(normalized));
    };
    int64_t v = 0, colorMode = -1, saturation = -1;
    if (value(setting, kPictureStyleKey, v)) entry(kPictureStyleKey, fujiPictureModeName(v), v, v);
    if (value(setting, kColorModeKey, v)) {
        colorMode = v;
        entry(kColorModeKey, nameOf(kColorModes, v), v, v);
    }
    if (value(setting, kFilmSimulationKey, v)) entry(kFilmSimulationKey, nameOf(kFilmModes, v), v, v);
    if (value(setting, kSXImagePropertyExifSharpness, v))
        entry(kSXImagePropertyExifSharpness, nameOf(kSharpness, v), v, sharpnessNormalized(v));
    if (value(setting, kSXImagePropertyExifSaturation, v)) {
        saturation = v;
        entry(kSXImagePropertyExifSaturation, nameOf(kSaturation, v), v, saturationNormalized(v));
    }
    if (value(props->getDictionary(kMetadataPictStyleNormalizedDictionary), kSXImagePropertyExifContrast, v) ||
        value(setting, kSXImagePropertyExifContrast, v))
        entry(kSXImagePropertyExifContrast, nameOf(kSaturation, v), v, saturationNormalized(v));
    if (setting) setPictureStyleInt(kMetadataMonochromeKey, colorMode == 48 || saturation == 768 ? 1 : 0);
    CMetadataParserExif::addPictureStyle();
}

std::shared_ptr<CEmbeddedThumbnail> CMetadataParserFuji::embeddedImage(uint64_t requestedSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto first = CMetadataParserExif::embeddedImage(requestedSize)) candidates.push_back(first);
    if (mRafJpegOffset > uint32_t(INT32_MAX)) throwTelmoraException();
    if (mRafJpegLength)
        if (auto jpeg = jpegPreviewAt(mRafJpegOffset, mRafJpegLength, 0)) candidates.push_back(jpeg);
    return chooseEmbeddedImage(candidates, requestedSize);
}

void CMetadataParserFuji::addAFInfo() {
    bk::MutableDictionary* temporary = bk::as<bk::MutableDictionary>(properties()->get(kMetadataTemporaryDictionary));
    const bk::Array* list = arrayInSubDictionary(properties(), kMetadataTemporaryDictionary, kMetadataAutoFocusKey);
    if (!list) {
        CMetadataParserExif::addAFInfo();
        return;
    }
    int64_t v[6] = {-1, -1, -1, -1, -1, -1};
    for (size_t i = 0; i < 6 && i < list->count(); ++i)
        if (const bk::Number* n = list->atAs<bk::Number>(i)) v[i] = n->int64Value();
    if (temporary) temporary->removeValue(kMetadataAutoFocusKey);
    const bk::String* modelText = stringInSubDictionary(properties(), kSXImagePropertyTIFFDictionary, kSXImagePropertyTIFFModel);
    const std::string model = modelText ? modelText->utf8() : std::string();

    std::vector<metadataAFArea_s> grid;
    int32_t frameWidth = 0, frameHeight = 0;
    metadataAFArea_s point{};
    for (uint32_t i = 0; fujiAFPoint(model, i, &point, &frameWidth, &frameHeight); ++i) grid.push_back(point);
    bool areaSet = false;
    if (v[0] != -1 && v[1] != -1) {
        int32_t boxWidth = 0, boxHeight = 0;
        if (grid.empty()) {
            const bk::Dictionary* exif = currentExifDictionary();
            const bk::Number* x = exif ? exif->getNumber(kSXImagePropertyExifPixelXDimension) : nullptr;
            const bk::Number* y = exif ? exif->getNumber(kSXImagePropertyExifPixelYDimension) : nullptr;
            if (x && y) {
                frameWidth = x->int32Value();
                frameHeight = y->int32Value();
                const int32_t d = containsIgnoringCase(model, "X100") ? 10 : 20;
                boxWidth = frameWidth / d;
                boxHeight = frameHeight / d;
            }
        } else {
            boxWidth = grid.back().width;
            boxHeight = grid.back().height;
        }
        if (frameWidth > 0 && frameHeight > 0) {
            setAFImageSize(frameWidth, frameHeight, false);
            const int64_t cx = v[0] - frameWidth / 2, cy = frameHeight / 2 - v[1];
            int32_t focused = -1;
            for (size_t i = 0; i < grid.size(); ++i)
                if (std::llabs(grid[i].centreX - cx) * 2 <= grid[i].width &&
                    std::llabs(grid[i].centreY - cy) * 2 <= grid[i].height)
                    focused = int32_t(i);
            if (focused >= 0) {
                setAFAreas(grid, false);
            } else {
                setAFArea({int32_t(cx), int32_t(cy), boxWidth, boxHeight}, false);
                focused = 0;
            }
            areaSet = true;
            setFocusedAFPoints((unsigned __int128)1 << focused, false);
        }
    }
    if (v[5] != -1) {
        if (grid.empty() && !areaSet) return;
        setFocusedAFPoints((unsigned __int128)uint64_t(v[5]), true);
        setSelectedAFPoints(selectedMask(v[3]), true);
        setAFAreas(grid, true);
        setAFImageSize(frameWidth, frameHeight, true);
    }
    CMetadataParserExif::addAFInfo();
}
