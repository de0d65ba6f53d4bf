// Colour reconstruction of the method-1 engine on a tile's working area: the blurred half-size image, the
// half-size gradient map, green along the preferred direction with its vote, green sharpening in the
// square-root domain, and red and blue by colour differences. The vector forms give the portable results.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/simd/Simd.h"
#include "recon/legacy/BayerV1Stages.h"

namespace {

using i64 = int64_t;
using u64 = uint64_t;

constexpr i64 kPlaneSamples = i64(kBayerV1PlaneRowBytes / 2);
constexpr i64 kHalfPlaneSamples = i64(kBayerV1HalfPlaneRowBytes / 2);
constexpr i64 kHalfRGBSamples = i64(kBayerV1HalfRGBRowBytes / 2);

uint16_t* plane(uint16_t* p, i64 y) { return p + y * kPlaneSamples; }
uint16_t* halfPlane(uint16_t* p, i64 y) { return p + y * kHalfPlaneSamples; }
uint16_t* halfRGB(uint16_t* p, i64 y) { return p + y * kHalfRGBSamples; }
uint8_t* flags(bayerV1TileContext_s* t, i64 y) { return t->directionFlags + y * i64(kBayerV1FlagRowBytes); }

// Positions of red, blue and the two greens inside the 2 x 2 cell.
struct cell_s {
    i64 ry, rx, by, bx, g1y, g1x, g2y, g2x;
};

cell_s cellOf(const bayerV1TileContext_s* t) {
    cell_s c{};
    bool first = true;
    for (i64 y = 0; y < 2; ++y)
        for (i64 x = 0; x < 2; ++x) {
            const int colour = t->colour[y][x];
            if (colour == 0) c.ry = y, c.rx = x;
            else if (colour == 2) c.by = y, c.bx = x;
            else if (first) c.g1y = y, c.g1x = x, first = false;
            else c.g2y = y, c.g2x = x;
        }
    return c;
}

// Row -1 is row 1, row n is row n - 2.
i64 mirror(i64 v, i64 n) { return v < 0 ? -v : v >= n ? 2 * (n - 1) - v : v; }

bool isGreen(const bayerV1TileContext_s* t, i64 y, i64 x) { return t->colour[y & 1][x & 1] == 1; }

// ---- half-size image ----

// Red or blue at the centre of cell (i, j) from the four nearest sites of the colour at (sy, sx) in the cell.
uint16_t cellColour(bayerV1TileContext_s* t, i64 i, i64 j, i64 sy, i64 sx) {
    const i64 nc = i64(t->areaColumns), nr = i64(t->areaRows);
    const i64 y = 2 * i + sy, x = 2 * j + sx;
    const i64 hx = mirror(sx == 0 ? x + 2 : x - 2, nc), vy = mirror(sy == 0 ? y + 2 : y - 2, nr);
    const uint16_t* own = plane(t->mosaic, y);
    const uint16_t* other = plane(t->mosaic, vy);
    return uint16_t((9 * i64(own[x]) + 3 * own[hx] + 3 * other[x] + other[hx] + 8) >> 4);
}

uint16_t cellGreen(bayerV1TileContext_s* t, const cell_s& c, i64 i, i64 j) {
    return uint16_t((i64(plane(t->mosaic, 2 * i + c.g1y)[2 * j + c.g1x]) + plane(t->mosaic, 2 * i + c.g2y)[2 * j + c.g2x] + 1) >> 1);
}

// ---- gradient map ----

uint16_t gradientAt(const uint16_t* gh, const uint16_t* up, i64 j, float scale) {
    const i64 d1 = i64(up[j]) - gh[j - 1], d2 = i64(gh[j]) - up[j - 1];
    const float v = float(uint64_t(d1 * d1 + d2 * d2)) * scale;
    return v >= 65535.0f ? 65535 : uint16_t(v);
}

// ---- green ----

// The gradient map upsampled toward a red or blue site and scaled by the colour's gain.
i64 siteGain(bayerV1TileContext_s* t, i64 y, i64 x, i64 gain) {
    const i64 hy = y >> 1, hx = x >> 1;
    const i64 vy = (y & 1) ? hy + 1 : hy - 1, vx_ = (x & 1) ? hx + 1 : hx - 1;
    const uint16_t* own = halfPlane(t->edgeMap, hy);
    const uint16_t* other = halfPlane(t->edgeMap, vy);
    const i64 e = (9 * i64(own[hx]) + 3 * other[hx] + 3 * own[vx_] + other[vx_]) >> 4;
    return (e * gain) >> 16;
}

// floor(l x g / 65536) with l signed.
i64 correction(i64 l, i64 g) {
    const i64 p = l * g;
    return p >= 0 ? p >> 16 : -((-p + 65535) >> 16);
}

// gh, gv and the direction flag of one red or blue site.
void siteEstimates(bayerV1TileContext_s* t, i64 y, i64 x, i64 g, uint16_t& gh, uint16_t& gv, uint8_t& flag) {
    const uint16_t* m = plane(t->mosaic, y);
    const uint16_t* u1 = plane(t->mosaic, y - 1);
    const uint16_t* d1 = plane(t->mosaic, y + 1);
    const i64 v = m[x];
    const i64 ch = correction(v - ((i64(m[x - 2]) + m[x + 2] + 1) >> 1), g);
    const i64 cv = correction(v - ((i64(plane(t->mosaic, y - 2)[x]) + plane(t->mosaic, y + 2)[x] + 1) >> 1), g);
    gh = uint16_t(std::clamp<i64>(((i64(m[x - 1]) + m[x + 1] + 1) >> 1) + ch, 0, 65535));
    gv = uint16_t(std::clamp<i64>(((i64(u1[x]) + d1[x] + 1) >> 1) + cv, 0, 65535));
    flag = std::abs(i64(m[x + 1]) - m[x - 1]) + std::abs(ch) >= std::abs(i64(d1[x]) - u1[x]) + std::abs(cv) ? 1 : 0;
}

bool voteVertical(uint32_t rule, int s, int n) {
    switch (rule) {
        case 1: return s + n >= 5;
        case 2: return s ? n >= 2 : n >= 7;
        default: return s != 0;
    }
}

// ---- red and blue ----

// Both colours of one site of a row whose red-or-blue sites have colour X (the other being Y).
void siteColours(bayerV1TileContext_s* t, i64 y, i64 x, i64& X, i64& Y) {
    auto D = [&](i64 yy, i64 xx) { return i64(plane(t->mosaic, yy)[xx]) - plane(t->green, yy)[xx]; };
    const i64 g = plane(t->greenOut, y)[x];
    if (!isGreen(t, y, x)) {
        X = g + D(y, x);
        Y = g + ((D(y - 1, x - 1) + D(y - 1, x + 1) + D(y + 1, x - 1) + D(y + 1, x + 1) + 2) >> 2);
    } else {
        X = g + ((D(y, x - 1) + D(y, x + 1) + 1) >> 1);
        Y = g + ((D(y - 1, x) + D(y + 1, x) + 1) >> 1);
    }
}

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/legacy/BayerV1ColourVector.inc"
#include "platform/simd/ForEachTarget.h"

void bayerV1HalfSizeImage(bayerV1TileContext_s* t, bool simd) {
    const cell_s c = cellOf(t);
    const i64 hc = i64(t->halfColumns), hr = i64(t->halfRows);
    for (i64 i = 0; i < hr; ++i) {
        uint16_t* out = halfRGB(t->halfRGB, i);
        auto scalarCell = [&](i64 j) {
            out[3 * j] = cellColour(t, i, j, c.ry, c.rx);
            out[3 * j + 1] = cellGreen(t, c, i, j);
            out[3 * j + 2] = cellColour(t, i, j, c.by, c.bx);
        };
        i64 j = 0;
        if (simd) {
            // Cells whose neighbours on both sides lie inside the area.
            for (; j < 1 && j < hc; ++j) scalarCell(j);
            j = TELMORA_SIMD_CHOOSE(simd::activeTarget(), halfSizeRow)(t, c, i, j, hc);
        }
        for (; j < hc; ++j) scalarCell(j);
    }
}

void bayerV1HalfSizeBlur(bayerV1TileContext_s* t, bool simd) {
    const bayerV1StageParams_s& s = t->context->stages;
    const i64 P = i64(t->halfColumns), rows = i64(t->halfRows);
    if (P == 0 || rows == 0) return;
    if (s.blurTaps == 0) {
        for (i64 y = 0; y < rows; ++y) std::memcpy(halfRGB(t->halfBlurred, y), halfRGB(t->halfRGB, y), size_t(P) * 6);
        return;
    }
    const i64 n = s.blurTaps, h = (n - 1) / 2;
    const auto rowPass = simd ? bayerV1ChromaBlurRowPassSIMD : bayerV1ChromaBlurRowPass;
    const auto columnPass = simd ? bayerV1ChromaBlurColumnPassSIMD : bayerV1ChromaBlurColumnPass;
    // Virtual row v (-h .. rows - 1 + h) is in ring slot (v + h) mod n and holds filtered row clamp(v).
    auto slot = [&](i64 v) { return (v + h) % n; };
    auto ringRow = [&](i64 v) { return halfRGB(t->halfRing, slot(v)); };
    rowPass(uint32_t(n), ringRow(0), halfRGB(t->halfRGB, 0), uint64_t(P), s.blurTap);
    for (i64 v = -h; v < 0; ++v) std::memcpy(ringRow(v), ringRow(0), size_t(P) * 6);
    i64 filled = 0;
    for (i64 y = 0; y < rows; ++y) {
        while (filled < y + h) {
            ++filled;
            if (filled < rows) rowPass(uint32_t(n), ringRow(filled), halfRGB(t->halfRGB, filled), uint64_t(P), s.blurTap);
            else std::memcpy(ringRow(filled), ringRow(rows - 1), size_t(P) * 6);
        }
        uint32_t taps[9];
        for (i64 j = 0; j < n; ++j) taps[slot(y - h + j)] = s.blurTap[std::abs(j - h)];
        columnPass(uint32_t(n), t->halfRing, uint64_t(P), kBayerV1HalfRGBRowBytes, halfRGB(t->halfBlurred, y), taps);
    }
}

void bayerV1GradientMap(bayerV1TileContext_s* t, bool simd) {
    const cell_s c = cellOf(t);
    const i64 hc = i64(t->halfColumns), hr = i64(t->halfRows);
    const float scale = t->context->stages.gradientScale;
    for (i64 i = 0; i < hr; ++i) {
        uint16_t* gh = halfPlane(t->halfScratch, i);
        i64 j = 0;
        if (simd) j = TELMORA_SIMD_CHOOSE(simd::activeTarget(), cellGreensRow)(t, c, i, gh, hc);
        for (; j < hc; ++j) gh[j] = cellGreen(t, c, i, j);
    }
    for (i64 i = 0; i < hr; ++i) {
        uint16_t* e = halfPlane(t->edgeMap, i);
        if (i == 0) {
            std::fill(e, e + hc, uint16_t(0));
            continue;
        }
        const uint16_t* gh = halfPlane(t->halfScratch, i);
        const uint16_t* up = halfPlane(t->halfScratch, i - 1);
        e[0] = 0;
        i64 j = 1;
        if (simd) j = TELMORA_SIMD_CHOOSE(simd::activeTarget(), gradientRow)(gh, up, e, hc, scale);
        for (; j < hc; ++j) e[j] = gradientAt(gh, up, j, scale);
    }
    const int32_t rowBytes = int32_t(kBayerV1HalfPlaneRowBytes);
    bayerV1SmoothKernel(int32_t(hc), uint32_t(hr), rowBytes, t->edgeMap, t->halfScratch);
    bayerV1SmoothKernel(int32_t(hc), uint32_t(hr), rowBytes, t->halfScratch, t->edgeMap);
}

void bayerV1GreenEstimates(bayerV1TileContext_s* t, bool simd) {
    const bayerV1StageParams_s& s = t->context->stages;
    const i64 nc = i64(t->areaColumns), nr = i64(t->areaRows);
    for (i64 y : {i64(0), i64(1), nr - 2, nr - 1})
        if (y >= 0 && y < nr) std::memset(flags(t, y), 0, size_t(nc));
    // Estimates and flags of the red and blue sites inside the frame.
    for (i64 y = 2; y <= nr - 3; ++y) {
        uint8_t* f = flags(t, y);
        std::memset(f, 0, size_t(nc));
        const int parity = isGreen(t, y, 0) ? 1 : 0;  // columns of the row's red or blue sites
        const i64 gain = s.gain[t->colour[y & 1][parity]];
        i64 x = 2;
        if (simd && gain >= 0 && gain <= 65535)
            x = TELMORA_SIMD_CHOOSE(simd::activeTarget(), siteEstimatesRow)(t, y, nc, parity, uint16_t(gain));
        for (; x <= nc - 3; ++x) {
            if ((x & 1) != parity) continue;
            uint16_t gh, gv;
            siteEstimates(t, y, x, siteGain(t, y, x, gain), gh, gv, f[x]);
            plane(t->green, y)[x] = gh;
            plane(t->verticalGreen, y)[x] = gv;
        }
    }
}

void bayerV1GreenVote(bayerV1TileContext_s* t, bool simd) {
    const bayerV1StageParams_s& s = t->context->stages;
    const i64 nc = i64(t->areaColumns), nr = i64(t->areaRows);
    // Green sites keep their samples.
    for (i64 y = 0; y < nr; ++y) {
        const uint16_t* m = plane(t->mosaic, y);
        uint16_t* g = plane(t->green, y);
        const uint16_t* gv = plane(t->verticalGreen, y);
        const bool inside = y >= 2 && y <= nr - 3;
        i64 x = 0;
        if (simd && inside) {
            for (; x < 2; ++x)
                if (isGreen(t, y, x)) g[x] = m[x];
            x = TELMORA_SIMD_CHOOSE(simd::activeTarget(), voteRow)(t, y, nc, s.voteRule);
        }
        for (; x < nc; ++x) {
            if (isGreen(t, y, x)) {
                g[x] = m[x];
            } else if (inside && x >= 2 && x <= nc - 3) {
                const uint8_t* f = flags(t, y);
                const int n = flags(t, y - 1)[x - 1] + flags(t, y - 1)[x + 1] + flags(t, y + 1)[x - 1] +
                              flags(t, y + 1)[x + 1] + flags(t, y - 2)[x] + flags(t, y + 2)[x] + f[x - 2] + f[x + 2];
                if (voteVertical(s.voteRule, f[x], n)) g[x] = gv[x];
            }
        }
    }
    // The frame: red and blue sites of the outer rows take the mean of their row neighbours, the outer column
    // pairs the value of their green site.
    for (i64 y = 0; y < nr; ++y) {
        const uint16_t* m = plane(t->mosaic, y);
        uint16_t* g = plane(t->green, y);
        if (y < 2 || y > nr - 3)
            for (i64 x = 2; x <= nc - 3; ++x)
                if (!isGreen(t, y, x)) g[x] = uint16_t((i64(m[x - 1]) + m[x + 1] + 1) >> 1);
        for (i64 first : {i64(0), nc - 2}) {
            const uint16_t v = isGreen(t, y, first) ? m[first] : m[first + 1];
            g[first] = g[first + 1] = v;
        }
    }
}

void bayerV1GreenReconstruction(bayerV1TileContext_s* t, bool simd) {
    bayerV1GreenEstimates(t, simd);
    bayerV1GreenVote(t, simd);
}

void bayerV1SharpenGreen(bayerV1TileContext_s* t, bool simd) {
    const bayerV1Context_s& c = *t->context;
    const reconstructionDataV1_s& r = *c.record;
    const uint64_t nc = t->areaColumns, nr = t->areaRows;
    for (uint64_t y = 0; y < nr; ++y) {
        const uint16_t* g = plane(t->green, i64(y));
        uint16_t* p = plane(t->greenOut, i64(y));
        for (uint64_t x = 0; x < nc; ++x) p[x] = c.sqrtTable[g[x]];
    }
    bayerV1SharpenParams_s p = c.stages.sharpen;
    if (!c.stages.twoPassSharpening) {
        bayerV1SeparableBlur(t->greenOut, nc, nr, kBayerV1PlaneRowBytes, t->greenOut, t->sharpenScratch,
                             simd ? bayerV1BlurKernel4 : bayerV1BlurKernel6, simd ? bayerV1BlurKernel2 : bayerV1BlurKernel7,
                             &p, r.sharpenRadius);
        return;
    }
    bayerV1SeparableBlur(t->greenOut, nc, nr, kBayerV1PlaneRowBytes, t->sharpenBlurred, t->sharpenScratch,
                         simd ? bayerV1BlurKernel4 : bayerV1BlurKernel6, simd ? bayerV1BlurKernel5 : bayerV1BlurKernel8, &p,
                         r.sharpenRadius);
    p.rowBytes = kBayerV1PlaneRowBytes;
    p.rowCursor = t->sharpenBlurred;
    p.columnCursor = t->sharpenBlurred;
    p.maskRow = t->sharpenMaskRow;
    bayerV1SeparableBlur(t->greenOut, nc, nr, kBayerV1PlaneRowBytes, t->greenOut, t->sharpenScratch,
                         simd ? bayerV1BlurKernel1 : bayerV1BlurKernel9, simd ? bayerV1BlurKernel3 : bayerV1BlurKernel10, &p,
                         r.sharpenEdgeMaskSoftness);
}

void bayerV1RedAndBlue(bayerV1TileContext_s* t, bool simd) {
    const i64 nc = i64(t->areaColumns), nr = i64(t->areaRows);
    // Rows in order: blue row y may lie over green rows no longer read (two or ten rows back).
    for (i64 y = 1; y <= nr - 2; ++y) {
        const int parity = isGreen(t, y, 0) ? 1 : 0;
        const bool redRow = t->colour[y & 1][parity] == 0;
        uint16_t* X = plane(redRow ? t->red : t->blue, y);
        uint16_t* Y = plane(redRow ? t->blue : t->red, y);
        i64 x = 1;
        if (simd) x = TELMORA_SIMD_CHOOSE(simd::activeTarget(), redAndBlueRow)(t, y, nc, parity, X, Y);
        for (; x <= nc - 2; ++x) {
            i64 a, b;
            siteColours(t, y, x, a, b);
            X[x] = uint16_t(std::clamp<i64>(a, 0, 65535));
            Y[x] = uint16_t(std::clamp<i64>(b, 0, 65535));
        }
    }
    // The outermost rows and columns take their nearest computed sample.
    for (uint16_t* p : {t->red, t->blue}) {
        for (i64 y = 1; y <= nr - 2; ++y) {
            uint16_t* row = plane(p, y);
            row[0] = row[1];
            row[nc - 1] = row[nc - 2];
        }
        std::memcpy(plane(p, 0), plane(p, 1), size_t(nc) * 2);
        std::memcpy(plane(p, nr - 1), plane(p, nr - 2), size_t(nc) * 2);
    }
}
