// Colour reconstruction: the red and blue planes of a tile, interpolated in the square-root domain with the
// green at the same samples (bilinear, or along the orientation of the direction map), plus the green
// detail scaled by the colour ratio of the half-size image.
//
// The square-root values live in the mosaic rows: each red or blue site gets its own colour's value and its
// green's value goes into the neighbouring green site inside the rectangle (left of it when the row's red or
// blue sites are at odd columns, right of it when they are at even ones), so nothing outside the rectangle
// is touched.
//
// The vector form (on the vector layer) interpolates and transfers the detail of a vector of pixels at once
// with the portable arithmetic: the colour ratio's integer division is exact (a correctly rounded single-precision quotient
// of small integers), and pixels whose chroma factor exceeds 2 are finished the portable way.

#include <algorithm>
#include <cstring>

#include "platform/simd/Simd.h"
#include "recon/v3/BayerV3Context.h"

namespace {

enum class siteKind { own, rowNeighbour, columnNeighbour, diagonal };

// The rows around interior row y of the square-root mosaic, with the offsets of the sites' green values.
struct sqrtRows_s {
    const uint16_t* up;
    const uint16_t* mid;
    const uint16_t* down;
    int64_t offMid;    // in row y
    int64_t offOther;  // in rows y - 1 and y + 1
};

// One colour's interpolated value and the green at the same samples, with the same weights.
template <siteKind Kind>
inline void interpolate(const sqrtRows_s& r, int64_t x, uint32_t& colour, uint32_t& green) {
    if constexpr (Kind == siteKind::own) {
        colour = r.mid[x];
        green = r.mid[x + r.offMid];
    } else if constexpr (Kind == siteKind::rowNeighbour) {
        colour = (r.mid[x - 1] + r.mid[x + 1] + 1u) >> 1;
        green = (r.mid[x - 1 + r.offMid] + r.mid[x + 1 + r.offMid] + 1u) >> 1;
    } else if constexpr (Kind == siteKind::columnNeighbour) {
        colour = (r.up[x] + r.down[x] + 1u) >> 1;
        green = (r.up[x + r.offOther] + r.down[x + r.offOther] + 1u) >> 1;
    } else {
        colour = (r.up[x - 1] + r.up[x + 1] + r.down[x - 1] + r.down[x + 1] + 2u) >> 2;
        green = (r.up[x - 1 + r.offOther] + r.up[x + 1 + r.offOther] + r.down[x - 1 + r.offOther] +
                 r.down[x + 1 + r.offOther] + 2u) >> 2;
    }
}

inline uint32_t linear(uint32_t v) { return (v * v + 32768u) >> 16; }

// The result of one colour from its interpolated value a, the green reference b at the same samples, the
// upsampled colour and green of the half image, and the final green g.
inline uint16_t detailTransfer(uint32_t a, uint32_t b, uint32_t colourUp, uint32_t greenUp, int64_t g, int64_t knee,
                               int64_t kneeInverse) {
    const int64_t A = linear(a);
    const int64_t Gs = linear(b);
    const int64_t weight = std::clamp<int64_t>((A * 8389 - 25164952) >> 12, 0, 4096);
    const uint32_t ratio = ((colourUp << 16) / greenUp + 2048) >> 12;
    const int64_t s = int64_t(ratio) * weight;
    const int64_t f = s < 65536 ? 65536 : s;
    int64_t D = g - Gs;
    if (s >= 131073) {
        const int64_t t = Gs >= knee ? 16384 : (kneeInverse * 16384 * Gs + 32768) >> 16;
        const int64_t limit = (t * Gs + 32768) >> 16;
        D = std::clamp(D, -limit, limit);
    }
    return uint16_t(std::clamp<int64_t>(A + ((D * f + 32768) >> 16), 0, 65535));
}

// What one interior row needs besides the square-root rows.
struct rgbRow_s {
    const uint16_t* finalGreen;
    uint16_t* red;
    uint16_t* blue;
    const uint16_t* half;      // half-image row i
    const uint16_t* halfNear;  // row i - 1 or i + 1
    int64_t knee, kneeInverse;
};

// Red and blue of pixel x from the interpolated values (a, b: red and its green reference; c, d: blue).
inline void finishPixel(const rgbRow_s& row, uint64_t x, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    const uint64_t j = x >> 1;
    const uint64_t jNear = (x & 1) ? j + 1 : j - 1;
    auto upsample = [&](uint32_t k) {
        return (9u * row.half[3 * j + k] + 3u * row.halfNear[3 * j + k] + 3u * row.half[3 * jNear + k] +
                row.halfNear[3 * jNear + k] + 8u) >> 4;
    };
    const uint32_t greenUp = std::max(1u, upsample(1));
    const int64_t g = row.finalGreen[x];
    row.red[x] = detailTransfer(a, b, upsample(0), greenUp, g, row.knee, row.kneeInverse);
    row.blue[x] = detailTransfer(c, d, upsample(2), greenUp, g, row.knee, row.kneeInverse);
}

// Every second pixel of an interior row from x0 on, red of kind RedKind and blue of kind BlueKind.
template <siteKind RedKind, siteKind BlueKind>
void rowPass(const sqrtRows_s& s, const rgbRow_s& row, uint64_t x0, uint64_t end) {
    for (uint64_t x = x0; x < end; x += 2) {
        uint32_t a, b, c, d;
        interpolate<RedKind>(s, int64_t(x), a, b);
        interpolate<BlueKind>(s, int64_t(x), c, d);
        finishPixel(row, x, a, b, c, d);
    }
}

// The direction-guided weights: per map code (0..7 orientations, 8 flat, 9 the plain bilinear ones) and
// site kind, the same-colour sites (dx, dy) with integer weights over 2^shift.
struct tap_s {
    int8_t dx, dy, weight;
};
struct taps_s {
    uint8_t count, shift;
    tap_s tap[9];
};

constexpr taps_s kOwnSite = {1, 0, {{0, 0, 1}}};
constexpr taps_s kRowPair = {2, 1, {{-1, 0, 1}, {1, 0, 1}}};
constexpr taps_s kColumnPair = {2, 1, {{0, -1, 1}, {0, 1, 1}}};
constexpr taps_s kDiagonalFour = {4, 2, {{-1, -1, 1}, {1, -1, 1}, {-1, 1, 1}, {1, 1, 1}}};

// By code, then kind (own, row neighbour, column neighbour, diagonal).
constexpr taps_s kGuidedTaps[10][4] = {
    {{3, 2, {{-2, 0, 1}, {0, 0, 2}, {2, 0, 1}}}, kRowPair, kColumnPair, kDiagonalFour},
    {{5, 3, {{-2, -2, 1}, {-2, 0, 1}, {0, 0, 4}, {2, 0, 1}, {2, 2, 1}}},
     {4, 3, {{-1, -2, 1}, {-1, 0, 3}, {1, 0, 3}, {1, 2, 1}}},
     {2, 1, {{-2, -1, 1}, {2, 1, 1}}},
     {4, 3, {{-1, -1, 3}, {1, -1, 1}, {-1, 1, 1}, {1, 1, 3}}}},
    {{3, 2, {{-2, -2, 1}, {0, 0, 2}, {2, 2, 1}}},
     {4, 2, {{-1, -2, 1}, {-1, 0, 1}, {1, 0, 1}, {1, 2, 1}}},
     {4, 2, {{-2, -1, 1}, {0, -1, 1}, {0, 1, 1}, {2, 1, 1}}},
     {2, 1, {{-1, -1, 1}, {1, 1, 1}}}},
    {{5, 3, {{-2, -2, 1}, {0, -2, 1}, {0, 0, 4}, {0, 2, 1}, {2, 2, 1}}},
     {2, 1, {{-1, -2, 1}, {1, 2, 1}}},
     {4, 3, {{-2, -1, 1}, {0, -1, 3}, {0, 1, 3}, {2, 1, 1}}},
     {4, 3, {{-1, -1, 3}, {1, -1, 1}, {-1, 1, 1}, {1, 1, 3}}}},
    {{3, 2, {{0, -2, 1}, {0, 0, 2}, {0, 2, 1}}}, kRowPair, kColumnPair, kDiagonalFour},
    {{5, 3, {{0, -2, 1}, {2, -2, 1}, {0, 0, 4}, {-2, 2, 1}, {0, 2, 1}}},
     {2, 1, {{1, -2, 1}, {-1, 2, 1}}},
     {4, 3, {{0, -1, 3}, {2, -1, 1}, {-2, 1, 1}, {0, 1, 3}}},
     {4, 3, {{-1, -1, 1}, {1, -1, 3}, {-1, 1, 3}, {1, 1, 1}}}},
    {{3, 2, {{2, -2, 1}, {0, 0, 2}, {-2, 2, 1}}},
     {4, 2, {{1, -2, 1}, {-1, 0, 1}, {1, 0, 1}, {-1, 2, 1}}},
     {4, 2, {{0, -1, 1}, {2, -1, 1}, {-2, 1, 1}, {0, 1, 1}}},
     {2, 1, {{1, -1, 1}, {-1, 1, 1}}}},
    {{5, 3, {{2, -2, 1}, {-2, 0, 1}, {0, 0, 4}, {2, 0, 1}, {-2, 2, 1}}},
     {4, 3, {{1, -2, 1}, {-1, 0, 3}, {1, 0, 3}, {-1, 2, 1}}},
     {2, 1, {{2, -1, 1}, {-2, 1, 1}}},
     {4, 3, {{-1, -1, 1}, {1, -1, 3}, {-1, 1, 3}, {1, 1, 1}}}},
    {{9, 4, {{-2, -2, 1}, {0, -2, 2}, {2, -2, 1}, {-2, 0, 2}, {0, 0, 4}, {2, 0, 2}, {-2, 2, 1}, {0, 2, 2}, {2, 2, 1}}},
     {6, 3, {{-1, -2, 1}, {1, -2, 1}, {-1, 0, 2}, {1, 0, 2}, {-1, 2, 1}, {1, 2, 1}}},
     {6, 3, {{-2, -1, 1}, {0, -1, 2}, {2, -1, 1}, {-2, 1, 1}, {0, 1, 2}, {2, 1, 1}}},
     kDiagonalFour},
    {kOwnSite, kRowPair, kColumnPair, kDiagonalFour},
};

// The table row of a map entry: its low four bits, 9 to 15 taking the plain weights.
inline uint32_t guidedCode(uint8_t entry) { return std::min<uint32_t>(entry & 15u, 9u); }

// Rows y - 2 .. y + 2 of the square-root mosaic, with the offsets of their sites' green values.
struct sqrtWindow_s {
    const uint16_t* row[5];
    int64_t greenOffset[5];
};

[[gnu::always_inline]] inline void weighted(const sqrtWindow_s& s, int64_t x, const taps_s& t, uint32_t& colour, uint32_t& green) {
    uint32_t c = 0, g = 0;
    for (uint32_t k = 0; k < t.count; ++k) {
        const tap_s& p = t.tap[k];
        const uint16_t* r = s.row[p.dy + 2];
        const int64_t at = x + p.dx;
        c += uint32_t(p.weight) * r[at];
        g += uint32_t(p.weight) * r[at + s.greenOffset[p.dy + 2]];
    }
    const uint32_t half = t.shift ? 1u << (t.shift - 1) : 0u;
    colour = (c + half) >> t.shift;
    green = (g + half) >> t.shift;
}

// The weights the direction map chooses for pixel x of an interior row: red and blue with their green references.
[[gnu::always_inline]] inline void guidedValues(const sqrtWindow_s& s, const uint8_t* map, uint64_t x, uint64_t sites, bool rowHoldsRed,
                         uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    const taps_s* byKind = kGuidedTaps[guidedCode(map[x])];
    const bool onSite = (x & 1) == (sites & 1);
    // Kinds: 0 own, 1 row neighbour, 2 column neighbour, 3 diagonal.
    const uint32_t redKind = onSite ? (rowHoldsRed ? 0 : 3) : (rowHoldsRed ? 1 : 2);
    const uint32_t blueKind = onSite ? (rowHoldsRed ? 3 : 0) : (rowHoldsRed ? 2 : 1);
    weighted(s, int64_t(x), byKind[redKind], a, b);
    weighted(s, int64_t(x), byKind[blueKind], c, d);
}

// The plain bilinear values of pixel x of an interior row.
inline void bilinearValues(const sqrtRows_s& s, uint64_t x, uint64_t sites, bool rowHoldsRed, uint32_t& a,
                           uint32_t& b, uint32_t& c, uint32_t& d) {
    const int64_t at = int64_t(x);
    const bool onSite = (x & 1) == (sites & 1);
    if (rowHoldsRed && onSite) {
        interpolate<siteKind::own>(s, at, a, b);
        interpolate<siteKind::diagonal>(s, at, c, d);
    } else if (rowHoldsRed) {
        interpolate<siteKind::rowNeighbour>(s, at, a, b);
        interpolate<siteKind::columnNeighbour>(s, at, c, d);
    } else if (onSite) {
        interpolate<siteKind::diagonal>(s, at, a, b);
        interpolate<siteKind::own>(s, at, c, d);
    } else {
        interpolate<siteKind::columnNeighbour>(s, at, a, b);
        interpolate<siteKind::rowNeighbour>(s, at, c, d);
    }
}

// Everything one interior row needs.
struct rgbRowJob_s {
    sqrtRows_s rows;
    sqrtWindow_s window;
    rgbRow_s row;
    const uint8_t* map;  // null for the plain bilinear weights
    uint64_t sites;
    bool rowHoldsRed;
};

// Pixels from..end - 1 of an interior row, one at a time.
void portablePixels(const rgbRowJob_s& j, uint64_t from, uint64_t end) {
    for (uint64_t x = from; x < end; ++x) {
        uint32_t a, b, c, d;
        if (j.map) guidedValues(j.window, j.map, x, j.sites, j.rowHoldsRed, a, b, c, d);
        else bilinearValues(j.rows, x, j.sites, j.rowHoldsRed, a, b, c, d);
        finishPixel(j.row, x, a, b, c, d);
    }
}

// An interior row the portable way: with the plain weights every second pixel of a kind at a time.
void portableRow(const rgbRowJob_s& j, uint64_t end) {
    if (j.map) {
        portablePixels(j, 2, end);
        return;
    }
    // Pixels on the row's red or blue sites, then those between them (greens).
    const uint64_t first = (j.sites == 0) ? 2 : 3, second = (j.sites == 0) ? 3 : 2;
    if (j.rowHoldsRed) {
        rowPass<siteKind::own, siteKind::diagonal>(j.rows, j.row, first, end);
        rowPass<siteKind::rowNeighbour, siteKind::columnNeighbour>(j.rows, j.row, second, end);
    } else {
        rowPass<siteKind::diagonal, siteKind::own>(j.rows, j.row, first, end);
        rowPass<siteKind::columnNeighbour, siteKind::rowNeighbour>(j.rows, j.row, second, end);
    }
}

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/v3/BayerV3RGBVector.inc"
#include "platform/simd/ForEachTarget.h"

namespace {

template <bool Vector>
void reconstructRGB(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    const uint64_t width = w->rgbStageWidth;
    const uint64_t height = w->rgbStageHeight;
    if (width < 5 || height < 5) return;
    const uint16_t* sqrtTable = c->rgbSqrtTable;
    const uint64_t mosaicRowBytes = w->rgbStageMosaicRowBytes;
    const uint64_t planeRowBytes = w->rgbStagePlaneRowBytes;
    const uint64_t halfStride = w->rgbStageHalfImageRowBytes / sizeof(uint16_t);

    // Row phase: bit 1 set when the row's red or blue sites are at even columns, bit 0 when they are red.
    auto rowPhase = [&](uint64_t y) { return (y & 1) ? (c->cfaPhase ^ 3u) : c->cfaPhase; };
    auto siteColumn = [&](uint64_t y) -> uint64_t { return (rowPhase(y) & 2) ? 0 : 1; };
    // Offset of a site's green value from its own: inside the rectangle on both sides.
    auto greenOffset = [&](uint64_t y) -> int64_t { return siteColumn(y) == 0 ? 1 : -1; };
    auto mosaicRow = [&](uint64_t y) { return planeAt(w->rgbStageMosaic, mosaicRowBytes, y, 0); };

    auto rewriteRow = [&](uint64_t y) {
        uint16_t* m = mosaicRow(y);
        const uint16_t* g = planeAt(w->rgbStageGreen, planeRowBytes, y, 0);
        const int64_t off = greenOffset(y);
        for (uint64_t j = siteColumn(y); j < width; j += 2) {
            m[j] = sqrtTable[m[j]];
            m[int64_t(j) + off] = sqrtTable[g[j]];
        }
    };
    for (uint64_t y = 0; y < 4 && y < height; ++y) rewriteRow(y);

    for (uint64_t y = 2; y + 2 < height; ++y) {
        if (y + 2 >= 4) rewriteRow(y + 2);
        const uint64_t sites = siteColumn(y);
        const bool rowHoldsRed = (rowPhase(y) & 1) != 0;
        const int64_t offMid = greenOffset(y);
        // Rows y - 1 and y + 1 have their sites at the other parity.
        const sqrtRows_s s{mosaicRow(y - 1), mosaicRow(y), mosaicRow(y + 1), offMid, -offMid};
        const uint64_t i = y >> 1;
        const uint64_t iNear = (y & 1) ? i + 1 : i - 1;
        const rgbRow_s row{planeAt(w->rgbStageFinalGreen, planeRowBytes, y, 0),
                           planeAt(w->rgbStageRed, planeRowBytes, y, 0),
                           planeAt(w->rgbStageBlue, planeRowBytes, y, 0),
                           w->rgbStageHalfImage + i * halfStride,
                           w->rgbStageHalfImage + iNear * halfStride,
                           c->rgbDetailKnee,
                           c->rgbDetailKneeInverse};
        rgbRowJob_s job{s, {}, row, nullptr, sites, rowHoldsRed};
        if (c->rgbRedBlueHack && w->rgbStageMap) {
            for (int k = 0; k < 5; ++k) {
                job.window.row[k] = mosaicRow(y - 2 + uint64_t(k));
                job.window.greenOffset[k] = (k & 1) ? -offMid : offMid;
            }
            job.map = w->rgbStageMap + y * w->rgbStageMapRowBytes;
        }
        if (Vector) TELMORA_SIMD_CHOOSE(c->target, vectorRow)(job, width - 2);
        else portableRow(job, width - 2);
        for (uint16_t* plane : {row.red, row.blue}) {
            plane[0] = plane[1] = plane[2];
            plane[width - 2] = plane[width - 1] = plane[width - 3];
        }
    }
    const size_t rowBytes = size_t(width) * sizeof(uint16_t);
    for (uint16_t* plane : {w->rgbStageRed, w->rgbStageBlue}) {
        auto row = [&](uint64_t y) { return planeAt(plane, planeRowBytes, y, 0); };
        std::memcpy(row(1), row(2), rowBytes);
        std::memcpy(row(0), row(2), rowBytes);
        std::memcpy(row(height - 2), row(height - 3), rowBytes);
        std::memcpy(row(height - 1), row(height - 3), rowBytes);
    }
}

}  // namespace

void bayerV3ReconstructRGB(const bayerV3Context_s* context, bayerV3Workspace_s* workspace) {
    reconstructRGB<false>(context, workspace);
}

void bayerV3ReconstructRGBSIMD(const bayerV3Context_s* context, bayerV3Workspace_s* workspace) {
    reconstructRGB<true>(context, workspace);
}
