// Nikon picture settings into "{PictureStyle}": the texts of older cameras (sharpening, tone compensation,
// saturation), the picture-control name and the picture-control record of newer ones; and the setting
// tables with their text lookup.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "metadata/MetadataDictionaries.h"
#include "metadata/MetadataKeys.h"
#include "metadata/makers/CMetadataParserNikon.h"
#include "platform/sorvex/PropertyKeys.h"

namespace {

const nikonSettingRow_s kStabilization[] = {{"VR-OFF", "VR-Off", 0}, {"VR-ON", "VR-On", 3}, {nullptr, nullptr, kNikonSettingNotFound}};
const nikonSettingRow_s kSharpening[] = {
    {"NONE", "None", 0},        {"MED.L", "Med. Low", 1},  {"MID.L", "Med. Low", 1}, {"LOW", "Low", 2},
    {"NORMAL", "Normal", 3},    {"MED.H", "Med. High", 4}, {"MID.H", "Med. High", 4}, {"HIGH", "High", 5},
    {nullptr, nullptr, kNikonSettingNotFound}};
const nikonSettingRow_s kToneCompensation[] = {
    {"MED.L", "Med. Low", -1}, {"MID.L", "Med. Low", -1}, {"LOW", "Low", -2}, {"NORMAL", "Normal", 0},
    {"MED.H", "Med. High", 1}, {"MID.H", "Med. High", 1}, {"HIGH", "High", 2}, {nullptr, nullptr, kNikonSettingNotFound}};
const nikonSettingRow_s kSaturation[] = {
    {"ENHANCED", "Enhanced", 1}, {"NORMAL", "Normal", 0}, {"MODERATE", "Moderate", -1},
    {nullptr, nullptr, kNikonSettingNotFound}};
const nikonSettingRow_s kPictureControl[] = {
    {"CUSTOM", "Custom", 0},           {"NORMAL", "Normal", 1},           {"NEUTRAL", "Neutral", 2},
    {"STANDARD", "Standard", 3},       {"PORTRAIT", "Portrait", 4},       {"LANDSCAPE", "Landscape", 5},
    {"SOFT", "Soft", 6},               {"SHARP", "Sharp", 7},             {"VIVID", "Vivid", 8},
    {"MOREVIVID", "Extra Vivid", 9},   {"DIRECTPRINT", "Direct Print", 10}, {"MONOCHROME", "Monochrome", 11},
    {"BLACKANDWHITE", "Black and White", 11}, {nullptr, nullptr, kNikonSettingNotFound}};

const nikonSettingRow_s* rows(NikonSettingTable table) {
    switch (table) {
        case NikonSettingTable::stabilization: return kStabilization;
        case NikonSettingTable::sharpening: return kSharpening;
        case NikonSettingTable::toneCompensation: return kToneCompensation;
        case NikonSettingTable::saturation: return kSaturation;
        case NikonSettingTable::pictureControl: return kPictureControl;
    }
    return kStabilization;
}

// Rows of normalized levels for the adjustments -3..3, by picture control (none: adjustment + 3).
struct styleRows_s {
    const int32_t* contrast;
    const int32_t* saturation;
};

styleRows_s styleRows(int32_t style) {
    static const int32_t neutral[2][7] = {{0, 1, 2, 2, 3, 5, 7}, {1, 3, 4, 6, 8, 9, 11}},
                         standard[2][7] = {{1, 1, 2, 3, 5, 7, 9}, {2, 4, 6, 7, 9, 11, 12}},
                         portrait[2][7] = {{1, 1, 2, 3, 4, 5, 5}, {4, 5, 6, 7, 8, 9, 9}},
                         landscape[2][7] = {{2, 4, 5, 7, 9, 11, 13}, {3, 5, 7, 9, 11, 12, 13}},
                         vivid[2][7] = {{2, 3, 5, 6, 8, 10, 13}, {4, 6, 8, 10, 12, 13, 14}},
                         monochrome[7] = {3, 4, 5, 6, 7, 8, 9};
    switch (style) {
        case 2: return {neutral[0], neutral[1]};
        case 3: return {standard[0], standard[1]};
        case 4: return {portrait[0], portrait[1]};
        case 5: return {landscape[0], landscape[1]};
        case 8:
        case 9: return {vivid[0], vivid[1]};
        case 11: return {monochrome, nullptr};
        default: return {nullptr, nullptr};
    }
}

int32_t level(const int32_t* row, int32_t adjustment) {
    if (adjustment < -3 || adjustment > 3) return adjustment;
    return row ? row[adjustment + 3] : adjustment + 3;
}

std::string trimmed(std::string s) {
    const size_t zero = s.find('\0');
    if (zero != std::string::npos) s.resize(zero);
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string numberText(long v) {
    char text[24];
    std::snprintf(text, sizeof text, "%ld", v);
    return text;
}

}  // namespace

int32_t lookupSettingText(NikonSettingTable table, std::string& text) {
    std::string key;
    for (char c : text)
        if (c != ' ') key += char(std::toupper(static_cast<unsigned char>(c)));
    for (const nikonSettingRow_s* r = rows(table); r->key; ++r) {
        if (key == r->key) {
            text = r->text;
            return r->value;
        }
    }
    return kNikonSettingNotFound;
}

int32_t contrastLevel(int32_t pictureControl, int32_t adjustment) { return level(styleRows(pictureControl).contrast, adjustment); }
int32_t saturationLevel(int32_t pictureControl, int32_t adjustment) {
    return level(styleRows(pictureControl).saturation, adjustment);
}

void CMetadataParserNikon::handlePictureControlName(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    if (e.type != kMetadataTypeASCII || e.count > 99) return;
    char bytes[100] = {};
    if (!readEntryBytes(e, e.count, baseOffset, bigEndian, reinterpret_cast<uint8_t*>(bytes))) return;
    std::string text(bytes);
    const int32_t value = lookupSettingText(NikonSettingTable::pictureControl, text);
    setPictureStyleEntry(kMetadataPictureStyleDictionary, "PictureStyle", text.c_str(), float(value), float(value));
    if (value == 11) setPictureStyleInt(kMetadataMonochromeKey, 1);
}

void CMetadataParserNikon::applyPictureControl() {
    bk::MutableDictionary* props = properties();
    auto entry = [&](const char* key, NikonSettingTable table, bk::String* source) {
        if (!source) return;
        std::string text = source->utf8();
        const int32_t value = lookupSettingText(table, text);
        if (value != kNikonSettingNotFound)
            setPictureStyleEntry(kMetadataPictureStyleDictionary, key, text.c_str(), float(value), float(value));
    };
    entry(kSXImagePropertyExifSharpness, NikonSettingTable::sharpening,
          stringInSubDictionary(props, kSXImagePropertyMakerNikonDictionary, kSXImagePropertyMakerNikonSharpenMode));
    entry("ToneCompensation", NikonSettingTable::toneCompensation,
          stringInSubDictionary(props, kMetadataPictStyleSettingDictionary, "ToneCompensation"));
    entry(kSXImagePropertyExifSaturation, NikonSettingTable::saturation,
          stringInSubDictionary(props, kMetadataPictStyleSettingDictionary, kSXImagePropertyExifSaturation));
    if (bk::Number* hue = numberInSubDictionary(props, kMetadataPictStyleSettingDictionary, "HueAdjustment"))
        if (std::labs(long(hue->int64Value())) < 127) setPictureStyleInt("HueAdjustment", int32_t(hue->int64Value()));
    if (bk::String* toning = stringInSubDictionary(props, kMetadataPictStyleSettingDictionary, "ToningEffect"))
        setPictureStyleEntry(kMetadataPictureStyleDictionary, "ToningEffect", toning->utf8().c_str(),
                             float(kNikonSettingNotFound), float(kNikonSettingNotFound));

    bk::Array* record = arrayInSubDictionary(props, kMetadataPictStyleSettingDictionary, "_Nikon23Tag");
    if (!record || record->count() < 58) return;
    uint8_t b[58];
    for (size_t i = 0; i < 58; ++i) {
        const bk::Number* n = record->atAs<bk::Number>(i);
        b[i] = n ? uint8_t(n->int64Value()) : 0;
    }
    std::string name = trimmed(std::string(reinterpret_cast<const char*>(b + 4), 20));
    std::string base = trimmed(std::string(reinterpret_cast<const char*>(b + 24), 20));
    const int32_t nameValue = lookupSettingText(NikonSettingTable::pictureControl, name);
    const int32_t baseValue = lookupSettingText(NikonSettingTable::pictureControl, base);
    const int32_t style = baseValue == kNikonSettingNotFound ? nameValue : baseValue;
    const bool same = baseValue == kNikonSettingNotFound || name == base || nameValue == baseValue;
    setPictureStyleEntry(kMetadataPictureStyleDictionary, "PictureStyle", name.c_str(), float(same ? nameValue : 0),
                         float(style));
    const int32_t contrast = int32_t(b[51]) - 128, saturation = int32_t(b[53]) - 128;
    if (std::abs(contrast) < 127)
        setPictureStyleEntry(kMetadataPictureStyleDictionary, kSXImagePropertyExifContrast,
                             numberText(contrast).c_str(), float(contrast), float(contrastLevel(style, contrast)));
    if (std::abs(saturation) < 127)
        setPictureStyleEntry(kMetadataPictureStyleDictionary, kSXImagePropertyExifSaturation,
                             numberText(saturation).c_str(), float(saturation), float(saturationLevel(style, saturation)));
    static const char* const kToning[10] = {"Black and White", "Sepia", "Cyanotype", "Red",    "Yellow",
                                            "Green",           "Blue-green", "Blue", "Purple-blue", "Red-purple "};
    static const char* const kFilter[5] = {"Off", "Yellow", "Orange", "Red", "Green"};
    const int32_t t = b[56], f = b[55];
    const std::string toningText = t >= 128 && t <= 137 ? kToning[t - 128] : t == 255 ? "N/A" : numberText(t);
    const std::string filterText = f >= 128 && f <= 132 ? kFilter[f - 128] : f == 255 ? "N/A" : numberText(f);
    setPictureStyleEntry(kMetadataPictureStyleDictionary, "ToningEffect", toningText.c_str(), float(t), float(t));
    setPictureStyleEntry(kMetadataPictureStyleDictionary, "FilterEffect", filterText.c_str(), float(f), float(f));
    setPictureStyleInt(kSXImagePropertyExifSharpness, int32_t(b[50]) - 128);
    setPictureStyleInt(kSXImagePropertyExifBrightnessValue, int32_t(b[52]) - 128);
    if (std::abs(int32_t(b[54]) - 128) < 127) setPictureStyleInt("HueAdjustment", int32_t(b[54]) - 128);
    if (std::abs(int32_t(b[57]) - 128) < 127) setPictureStyleInt("ToningSaturation", int32_t(b[57]) - 128);
    setPictureStyleInt("PictureControlAdjust", b[48] & 127);
    setPictureStyleInt(kMetadataMonochromeKey, style == 11 || t == 128 || t == 129 || t == 130 ? 1 : 0);
}

void CMetadataParserNikon::addPictureStyle() {
    applyPictureControl();
    CMetadataParserExif::addPictureStyle();
}
