// AF points of Nikon maker notes: AF info (tag 136) and AF info 2 (tag 183) become the AF areas, selected
// and focused points of the parser; the point geometry is built in per camera model, found by substrings of
// the TIFF Model. autoFocusArea narrows the AF frame of high-speed crops.

#include <cmath>
#include <cstring>
#include <strings.h>

#include "metadata/MetadataBytes.h"
#include "metadata/MetadataDictionaries.h"
#include "metadata/MetadataKeys.h"
#include "metadata/TSmallBuffer.h"
#include "metadata/makers/CMetadataParserNikon.h"
#include "platform/sorvex/PropertyKeys.h"

namespace {

constexpr size_t kEntryLength = 12;

// Entries of 12 characters: the name, the byte of the points-used field and its mask.
const char* const kLayout51 =
    "A01 = 5 20  A02 = 5 01  A03 = 4 08  A04 = 1 10  A05 = 0 04  A06 = 0 80  A07 = 2 02  A08 = 2 40  A09 = 3 08  "
    "B01 = 6 02  B02 = 5 10  B03 = 4 80  B04 = 4 04  B05 = 1 08  B06 = 0 02  B07 = 0 40  B08 = 2 01  B09 = 2 20  B10 = 3 04  B11 = 3 80  "
    "C01 = 6 01  C02 = 5 08  C03 = 4 40  C04 = 4 02  C05 = 1 04  C06 = 0 01  C07 = 0 20  C08 = 1 80  C09 = 2 10  C10 = 3 02  C11 = 3 40  "
    "D01 = 6 04  D02 = 5 40  D03 = 5 02  D04 = 4 10  D05 = 1 20  D06 = 0 08  D07 = 1 01  D08 = 2 04  D09 = 2 80  D10 = 3 10  D11 = 4 01  "
    "E01 = 5 80  E02 = 5 04  E03 = 4 20  E04 = 1 40  E05 = 0 10  E06 = 1 02  E07 = 2 08  E08 = 3 01  E09 = 3 20  ";
const char* const kLayout39 =
    "A01 = 1 10  A02 = 0 04  A03 = 0 80  "
    "B01 = 4 20  B02 = 4 04  B03 = 3 80  B04 = 3 10  B05 = 1 08  B06 = 0 02  B07 = 0 40  B08 = 2 01  B09 = 2 08  B10 = 2 40  B11 = 3 02  "
    "C01 = 4 10  C02 = 4 02  C03 = 3 40  C04 = 3 08  C05 = 1 04  C06 = 0 01  C07 = 0 20  C08 = 1 80  C09 = 2 04  C10 = 2 20  C11 = 3 01  "
    "D01 = 4 40  D02 = 4 08  D03 = 4 01  D04 = 3 20  D05 = 1 20  D06 = 0 08  D07 = 1 01  D08 = 2 02  D09 = 2 10  D10 = 2 80  D11 = 3 04  "
    "E01 = 1 40  E02 = 0 10  E03 = 1 02  ";

bool has(const std::string& text, const char* part) {
    const size_t n = std::strlen(part);
    for (size_t i = 0; i + n <= text.size(); ++i)
        if (strncasecmp(text.c_str() + i, part, n) == 0) return true;
    return false;
}

size_t entryCount(const char* layout) { return std::strlen(layout) / kEntryLength; }

// Byte digit and mask of an entry.
void entryField(const char* layout, size_t index, uint32_t& byteIndex, uint32_t& mask) {
    const char* e = layout + index * kEntryLength;
    byteIndex = uint32_t(e[6] - '0');
    char hex[3] = {e[8], e[9], 0};
    mask = uint32_t(std::strtoul(hex, nullptr, 16));
}

struct positionGroup_s {
    int32_t frameWidth, frameHeight;
    int32_t count;
    int32_t x[11], y[11], w[11], h[11];
};

// The AF info positions: 0 centre, 1 top, 2 bottom, 3 left, 4 right, 5..8 the corners, 9 and 10 far left
// and far right.
const positionGroup_s kD60 = {3904, 2616, 5, {0, 32767, 32767, -1012, 1012}, {0, 32767, 32767, 0, 0},
                              {280, 0, 0, 160, 160}, {224, 0, 0, 280, 280}};
const positionGroup_s kD70 = {3040, 2014, 5, {0, 0, 0, -800, 800}, {0, 440, -440, 0, 0},
                              {256, 256, 256, 128, 128}, {192, 128, 128, 256, 256}};
const positionGroup_s kD200 = {3888, 2600, 11, {0, 0, 0, -676, 676, -676, 676, -676, 676, -1140, 1140},
                               {0, 560, -560, 0, 0, 320, 320, -320, -320, 0, 0},
                               {240, 220, 220, 120, 120, 120, 120, 120, 120, 120, 120},
                               {180, 120, 120, 220, 220, 220, 220, 220, 220, 220, 220}};
const positionGroup_s kE8700 = {3280, 2454, 5, {0, 0, 0, -640, 640}, {0, 416, -416, 0, 0},
                                {320, 320, 320, 200, 200}, {244, 200, 200, 320, 320}};
const positionGroup_s kD1 = {3006, 1962, 5, {0, 0, 0, -848, 848}, {0, 480, -480, 0, 0},
                             {165, 165, 165, 156, 156}, {156, 100, 100, 232, 232}};
const positionGroup_s kP6000 = {4224, 3158, 0, {}, {}, {}, {}};
const positionGroup_s kD2 = {4288, 2848, 11, {0, 0, 0, -1072, 1072, -1072, 1072, -1072, 1072, -1680, 1680},
                             {0, 640, -640, 0, 0, 640, 640, -640, -640, 0, 0},
                             {288, 208, 208, 208, 208, 208, 208, 208, 208, 144, 144},
                             {144, 144, 144, 144, 144, 144, 144, 144, 144, 208, 208}};
const positionGroup_s kOther = {3040, 2014, 0, {}, {}, {}, {}};

const positionGroup_s& positionGroup(const std::string& m) {
    if (has(m, "D60") || has(m, "D40")) return kD60;
    if (has(m, "D50") || has(m, "D70") || has(m, "D100")) return kD70;
    if (has(m, "D200") || has(m, "D80")) return kD200;
    if (has(m, "E8700") || has(m, "E8400") || has(m, "E8800")) return kE8700;
    if (has(m, "D1X") || has(m, "D1H") || (has(m, "D1") && !has(m, "D100"))) return kD1;
    if (has(m, "P6000")) return kP6000;
    if (has(m, "D2") && !has(m, "D200")) return kD2;
    return kOther;
}

// The eleven-point bodies: the name of a point to its position, and the positions' geometry.
int32_t elevenPointIndex(const std::string& name, bool wide) {
    static const struct {
        const char* name;
        int32_t index;
    } kNames[] = {{"A05", 2}, {"A06", 4}, {"B06", 1}, {"B07", 9}, {"C05", 10}, {"C06", 0},
                  {"C07", 7}, {"D06", 3}, {"D07", 6}, {"E05", 5}, {"E06", 8}};
    for (const auto& n : kNames)
        if (name == n.name) return n.index == 0 && wide ? 11 : n.index;
    return 12;
}
const int32_t kElevenX[13] = {0, 0, 0, -720, 720, -720, 720, -720, 720, -1200, 1200, 0, 32767};
const int32_t kElevenY[13] = {0, 560, -560, 0, 0, 360, 360, -360, -360, 0, 0, 0, 32767};
const int32_t kElevenW[13] = {320, 280, 280, 120, 120, 120, 120, 120, 120, 120, 120, 640, 0};
const int32_t kElevenH[13] = {144, 120, 120, 220, 220, 220, 220, 220, 220, 220, 220, 288, 0};
const int32_t kD5100X[13] = {0, 0, 0, -860, 860, -860, 860, -860, 860, -1380, 1380, 0, 32767};
const int32_t kD5100Y[13] = {0, 660, -660, 0, 0, 360, 360, -360, -360, 0, 0, 0, 32767};

struct grid_s {
    int32_t edgeShift, outerPitch, outerOffset, outerRowPitch, outerWidth, baseHeight, innerPitch, innerRowPitch,
        baseWidth;
};
const grid_s kGridP1 = {1, 200, 80, 180, 130, 110, 240, 212, 150};
grid_s gridP2(int32_t width) { return {4, 210, 30, 265, width, 125, 225, 225, width}; }

int32_t rowOffset(char row) { return 'C' - row; }

bool gridArea(const std::string& name, const grid_s& g, double sx, double sy, metadataAFArea_s& out) {
    if (name.size() != 3 || name[0] < 'A' || name[0] > 'E') return false;
    const char row = name[0];
    const int32_t column = (name[1] - '0') * 10 + (name[2] - '0');
    const int32_t c = column - 6 + (row == 'A' || row == 'E' ? g.edgeShift : 0);
    const int32_t r = rowOffset(row);
    int32_t x, y, w, h;
    if (std::abs(c) > 1) {
        x = g.outerPitch * c + g.outerOffset * (c > 0 ? 1 : -1);
        y = r * g.outerRowPitch;
        w = g.outerWidth;
        h = g.baseHeight;
    } else {
        x = g.innerPitch * c;
        y = r * g.innerRowPitch;
        w = g.baseWidth;
        h = 125;
    }
    out = {int32_t(std::trunc(x * sx)), int32_t(std::trunc(y * sy)), int32_t(std::trunc(w * sx)),
           int32_t(std::trunc(h * sy))};
    if (out.width < 0) out.width = 0;
    if (out.height < 0) out.height = 0;
    return true;
}

const char* afAreaModeName(uint8_t mode) {
    switch (mode) {
        case 0: return "Single Area";
        case 1:
        case 4: return "Dynamic Area";
        case 6: return "Closest Subject";
        case 7: return "Dynamic Area, (3D-tracking)";
        case 8: return "Auto-area AF";
        case 9: return "11 Point 3D";
        case 10: return "Single Area (Wide)";
        case 11: return "Dynamic Area (Wide)";
        case 12: return "11 Point 3D (Wide)";
        default: return " UNKNOWN AF Mode";
    }
}

}  // namespace

const char* afPointLayout(const std::string& model) {
    if (has(model, "D7000") || has(model, "D600") || has(model, "D5200") || has(model, "D5300")) return kLayout39;
    return kLayout51;
}

std::string afPointName(const std::string& model, uint32_t index) {
    const char* layout = afPointLayout(model);
    if (index >= entryCount(layout)) return std::string();
    return std::string(layout + size_t(index) * kEntryLength, 3);
}

bool afPointRect(const char* model, uint32_t index, nikonAFGeometry_s& out) {
    const positionGroup_s& g = positionGroup(model ? model : "");
    out.frameWidth = g.frameWidth;
    out.frameHeight = g.frameHeight;
    if (index >= uint32_t(g.count)) return false;
    out.area = {g.x[index], g.y[index], g.w[index], g.h[index]};
    return true;
}

bool afPointRectFromName(const std::string& model, const std::string& text, uint32_t index, nikonAFGeometry_s& out) {
    const std::string name = afPointName(model, index);
    if (name.empty()) return false;
    auto frame = [&](int32_t w, int32_t h) {
        out.frameWidth = w;
        out.frameHeight = h;
    };
    const bool eleven = has(text, "D3000") || has(text, "D3100") || has(text, "D3200") || has(text, "D5000") ||
                        has(text, "D90");
    if (eleven || has(text, "D5100")) {
        const int32_t i = elevenPointIndex(name, has(text, "wide"));
        if (eleven) {
            frame(has(text, "D3000") ? 3872 : 4288, has(text, "D3000") ? 2592 : 2848);
            out.area = {kElevenX[i], kElevenY[i], kElevenW[i], kElevenH[i]};
        } else {
            frame(4928, 3264);
            out.area = {65 + kD5100X[i], kD5100Y[i], i == 12 ? 0 : 60, i == 12 ? 0 : 30};
        }
        return true;
    }
    auto grid = [&](int32_t w, int32_t h, const grid_s& g, double sx, double sy) {
        frame(w, h);
        return gridArea(name, g, sx, sy, out.area);
    };
    const bool d300 = has(text, "D300") && !has(text, "D300S") && !has(text, "D3000");
    if (d300 || has(text, "D300S")) return grid(4352, 2868, kGridP1, 1.40, 1.40);
    const bool d3 = has(text, "D3") && !has(text, "D3X") && !has(text, "D300S") && !has(text, "D3000") &&
                    !has(text, "D3S") && !d300;
    if (d3 || has(text, "D3S") || (has(text, "D700") && !has(text, "D7000")))
        return grid(4288, 2844, kGridP1, 0.99, 1.02);
    if (has(text, "Df") || has(text, "D4")) return grid(4992, 3292, kGridP1, 1.15, 1.15);
    if (has(text, "D610") || has(text, "D600")) {
        const char row = name[0];
        const int32_t n = (name[1] - '0') * 10 + (name[2] - '0');
        if (row < 'A' || row > 'E' || n < 1 || n > 11) return false;
        frame(6080, 4028);
        const int32_t x = row == 'A' || row == 'E' ? (n - 2) * 250 - 60 : (n - 6) * 250 - 60;
        out.area = {x, rowOffset(row) * 250 + 60, 120, 120};
        return true;
    }
    if (has(text, "D810") || has(text, "D800")) return grid(7424, 4924, kGridP1, 1.70, 1.72);
    if (has(text, "D750")) return grid(6016, 4016, kGridP1, 1.25, 1.25);
    if (has(text, "D7100")) return grid(6036, 4020, kGridP1, 1.95, 1.95);
    if (has(text, "D3X")) return grid(6032, 4020, kGridP1, 1.40, 1.45);
    if (has(text, "D7000")) return grid(4928, 3264, gridP2(150), 1.40, 1.40);
    if (has(text, "D5200") || has(text, "D5300")) return grid(6000, 4000, gridP2(125), 1.70, 1.70);
    return false;
}

void CMetadataParserNikon::handleAFInfo(const metadataIFDEntry_s& e, bool bigEndian) {
    if (e.count != 4) return;
    const std::string model = tiffModel();
    const bool hasModel = hasKeyInSubDictionary(properties(), kSXImagePropertyTIFFDictionary, kSXImagePropertyTIFFModel);
    const char* m = hasModel ? model.c_str() : nullptr;
    nikonAFGeometry_s g;
    uint32_t pointCount = 0;
    while (pointCount < 11 && afPointRect(m, pointCount, g)) ++pointCount;
    if (pointCount == 0) pointCount = 11;
    uint32_t mask = metadataLoad16(e.value + 2, bigEndian);
    if (pointCount < 9) mask = ((mask >> 8) | mask) & 0x7F;
    unsigned __int128 selected = static_cast<unsigned __int128>(1) << (e.value[1] & 127);
    if ((e.value[0] == 2 || e.value[0] == 3) && has(model, "D2")) selected = 0;
    setFocusedAFPoints(mask, false);
    setSelectedAFPoints(selected, false);
    std::vector<metadataAFArea_s> areas;
    for (uint32_t i = 0; i < pointCount; ++i) {
        nikonAFGeometry_s point;
        areas.push_back(afPointRect(m, i, point) ? point.area : metadataAFArea_s{});
    }
    setAFAreas(areas, false);
    afPointRect(m, 0, g);
    setAFImageSize(g.frameWidth, g.frameHeight, false);
}

void CMetadataParserNikon::handleAFInfo2(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian) {
    // The record's bytes must be in the file before they are given storage.
    if (e.count < 13 || !rangeExists(baseOffset, e.valueOffset(bigEndian), e.count)) return;
    TSmallBuffer<uint8_t> bytes(e.count);
    if (!bytes.valid() || !readEntryBytes(e, e.count, baseOffset, bigEndian, bytes.data())) return;
    const std::string model = tiffModel();
    const std::string text = model + " " + afAreaModeName(bytes.at(5));
    if (auto* aux = bk::as<bk::MutableDictionary>(properties()->get(kSXImagePropertyExifAuxDictionary)))
        if (aux->containsKey(kSXImagePropertyMakerNikonFocusMode))
            aux->setValue(kSXImagePropertyMakerNikonFocusMode, bk::Number::create(int32_t(bytes.at(6) != 0 ? 1 : 0)));
    nikonAFGeometry_s g;
    uint32_t pointCount = 0;
    while (afPointRectFromName(model, text, pointCount, g)) ++pointCount;
    if (pointCount == 0) return;
    const char* layout = afPointLayout(model);
    const size_t entries = std::strlen(layout) / kEntryLength;
    if (const uint32_t p = bytes.at(7)) {
        for (size_t k = 0; k < entries; ++k) {
            uint32_t byteIndex, mask;
            entryField(layout, k, byteIndex, mask);
            if (byteIndex == (p - 1) / 8 && mask == (1u << ((p - 1) % 8))) {
                setSelectedAFPoints(static_cast<unsigned __int128>(1) << k, true);
                break;
            }
        }
    }
    unsigned __int128 focused = 0;
    for (size_t k = 0; k < entries; ++k) {
        uint32_t byteIndex, mask;
        entryField(layout, k, byteIndex, mask);
        // A points-used byte past the record marks nothing.
        if (8 + byteIndex < bytes.size() && (bytes.at(8 + byteIndex) & mask)) focused |= static_cast<unsigned __int128>(1) << k;
    }
    setFocusedAFPoints(focused, true);
    std::vector<metadataAFArea_s> areas;
    for (uint32_t i = 0; i < pointCount; ++i) {
        afPointRectFromName(model, text, i, g);
        areas.push_back(g.area);
    }
    setAFAreas(areas, true);
    setAFImageSize(g.frameWidth, g.frameHeight, true);
}

bool CMetadataParserNikon::autoFocusArea(int32_t* originX, int32_t* originY, float* width, float* height) {
    bk::Array* a = arrayInSubDictionary(properties(), kMetadataTemporaryDictionary, kMetadataAutoFocusKey);
    if (!a || a->count() < 7) return false;
    int64_t v[7];
    for (size_t i = 0; i < 7; ++i) {
        const bk::Number* n = a->atAs<bk::Number>(i);
        if (!n) return false;
        v[i] = n->int64Value();
    }
    if (v[0] == 0 || v[1] == 0 || v[2] == 0) return false;
    int64_t x = (v[3] - v[1]) / 2 + v[5], y = (v[4] - v[2]) / 2 + v[6];
    *width = *width * float(v[3]) / float(v[1]);
    *height = *height * float(v[4]) / float(v[2]);
    if (std::llabs(x) > 32 || std::llabs(y) > 32) x = y = 0;
    *originX = int32_t(x);
    *originY = int32_t(y);
    return true;
}
