// Colour reconstruction of the method-1 engine on a tile's working area: the blurred half-size image, the
// half-size gradient map, green along the preferred direction with its vote, green sharpening in the
// square-root domain, and red and blue by colour differences. The vector forms give the portable results.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "recon/legacy/BayerV1Stages.h"
#include "platform/simd/Simd.h"
#if TELMORA_SIMD_X86
#include "recon/legacy/LegacySIMD.h"
#endif

namespace {

using i64 = int64_t;
using u64 = uint64_t;
#if TELMORA_SIMD_X86
namespace vx = legacy::simd;
#endif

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

#if TELMORA_SIMD_X86
// The sites of one parity among sixteen samples from column 2j.
__m128i parityLanes(const uint16_t* row, i64 j, i64 parity) {
    __m128i even, odd;
    vx::deinterleave(row + 2 * j, even, odd);
    return parity ? odd : even;
}

__m128i cellColour8(bayerV1TileContext_s* t, i64 i, i64 j, i64 sy, i64 sx) {
    const i64 nr = i64(t->areaRows);
    const i64 y = 2 * i + sy, vy = mirror(sy == 0 ? y + 2 : y - 2, nr);
    const uint16_t* own = plane(t->mosaic, y);
    const uint16_t* other = plane(t->mosaic, vy);
    const i64 side = sx == 0 ? 1 : -1;  // the cell on the side of the centre
    const __m128i a = parityLanes(own, j, sx), b = parityLanes(own, j + side, sx);
    const __m128i c = parityLanes(other, j, sx), d = parityLanes(other, j + side, sx);
    auto sum = [](__m128i a, __m128i b, __m128i c, __m128i d) {
        const __m128i nine = _mm_add_epi32(_mm_slli_epi32(a, 3), a);
        const __m128i three = _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(b, 1), b), _mm_add_epi32(_mm_slli_epi32(c, 1), c));
        return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(nine, three), _mm_add_epi32(d, _mm_set1_epi32(8))), 4);
    };
    return vx::packHeld(sum(vx::low32(a), vx::low32(b), vx::low32(c), vx::low32(d)),
                        sum(vx::high32(a), vx::high32(b), vx::high32(c), vx::high32(d)));
}

__m128i cellGreen8(bayerV1TileContext_s* t, const cell_s& c, i64 i, i64 j) {
    return _mm_avg_epu16(parityLanes(plane(t->mosaic, 2 * i + c.g1y), j, c.g1x),
                         parityLanes(plane(t->mosaic, 2 * i + c.g2y), j, c.g2x));
}
#endif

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

#if TELMORA_SIMD_X86
// Eight sites from an even column x (all of them in a row's red-or-blue parity are written; the others
// get flag 0).
void siteEstimates8(bayerV1TileContext_s* t, i64 y, i64 x, uint16_t gain16, __m128i sites) {
    const uint16_t* m = plane(t->mosaic, y);
    const uint16_t* u1 = plane(t->mosaic, y - 1);
    const uint16_t* d1 = plane(t->mosaic, y + 1);
    const uint16_t* u2 = plane(t->mosaic, y - 2);
    const uint16_t* d2 = plane(t->mosaic, y + 2);
    // The gradient map: own cell x / 2 + l / 2, neighbour toward the site (left for even, right for odd lanes).
    const i64 hy = y >> 1, vy = (y & 1) ? hy + 1 : hy - 1;
    const uint16_t* eo = halfPlane(t->edgeMap, hy) + x / 2;
    const uint16_t* ev = halfPlane(t->edgeMap, vy) + x / 2;
    const __m128i evenLanes = _mm_set_epi16(0, -1, 0, -1, 0, -1, 0, -1);
    auto spread = [&](const uint16_t* e) {
        const __m128i own = vx::load4(e), prev = vx::load4(e - 1), next = vx::load4(e + 1);
        const __m128i neighbour = vx::select(evenLanes, _mm_unpacklo_epi16(prev, prev), _mm_unpacklo_epi16(next, next));
        return std::pair{_mm_unpacklo_epi16(own, own), neighbour};
    };
    const auto [oOwn, oNext] = spread(eo);
    const auto [vOwn, vNext] = spread(ev);
    auto weigh = [](__m128i a, __m128i b, __m128i c, __m128i d) {
        const __m128i nine = _mm_add_epi32(_mm_slli_epi32(a, 3), a);
        const __m128i three = _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(b, 1), b), _mm_add_epi32(_mm_slli_epi32(c, 1), c));
        return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(nine, three), d), 4);
    };
    const __m128i e = vx::packHeld(weigh(vx::low32(oOwn), vx::low32(vOwn), vx::low32(oNext), vx::low32(vNext)),
                                   weigh(vx::high32(oOwn), vx::high32(vOwn), vx::high32(oNext), vx::high32(vNext)));
    const __m128i g = _mm_mulhi_epu16(e, _mm_set1_epi16(int16_t(gain16)));

    const __m128i zero = _mm_setzero_si128();
    const __m128i v = vx::load8(m + x);
    // One direction: the estimate clamp(mean of neighbours + floor(L x g / 65536)) and |correction|.
    auto direction = [&](__m128i near1, __m128i near2, __m128i far1, __m128i far2, __m128i& estimate, __m128i& size) {
        const __m128i same = _mm_avg_epu16(far1, far2);
        const __m128i up = _mm_subs_epu16(v, same), down = _mm_subs_epu16(same, v);
        const __m128i l = _mm_or_si128(up, down);
        const __m128i hi = _mm_mulhi_epu16(l, g), lo = _mm_mullo_epi16(l, g);
        const __m128i negative = _mm_cmpeq_epi16(up, zero);
        // Below zero the floor takes one more unless the product is whole.
        const __m128i roundUp = _mm_and_si128(negative, _mm_andnot_si128(_mm_cmpeq_epi16(lo, zero), _mm_set1_epi16(1)));
        size = _mm_add_epi16(hi, roundUp);
        const __m128i mean = _mm_avg_epu16(near1, near2);
        estimate = vx::select(negative, _mm_subs_epu16(mean, size), _mm_adds_epu16(mean, size));
    };
    const __m128i l1 = vx::load8(m + x - 1), r1 = vx::load8(m + x + 1);
    const __m128i up1 = vx::load8(u1 + x), dn1 = vx::load8(d1 + x);
    __m128i gh, gv, sh, sv;
    direction(l1, r1, vx::load8(m + x - 2), vx::load8(m + x + 2), gh, sh);
    direction(up1, dn1, vx::load8(u2 + x), vx::load8(d2 + x), gv, sv);
    auto absDiff = [](__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a)); };
    const __m128i dh = absDiff(r1, l1), dv = absDiff(dn1, up1);
    const __m128i h0 = _mm_add_epi32(vx::low32(dh), vx::low32(sh)), h1 = _mm_add_epi32(vx::high32(dh), vx::high32(sh));
    const __m128i v0 = _mm_add_epi32(vx::low32(dv), vx::low32(sv)), v1 = _mm_add_epi32(vx::high32(dv), vx::high32(sv));
    const __m128i less = _mm_packs_epi32(_mm_cmplt_epi32(h0, v0), _mm_cmplt_epi32(h1, v1));
    const __m128i flag16 = _mm_and_si128(_mm_andnot_si128(less, sites), _mm_set1_epi16(1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(flags(t, y) + x), _mm_packus_epi16(flag16, zero));
    vx::store8(plane(t->green, y) + x, gh);
    vx::store8(plane(t->verticalGreen, y) + x, gv);
}
#endif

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

#if TELMORA_SIMD_X86
// D = mosaic - green as two vectors of four i32 for eight columns from x of row y.
inline void difference8(bayerV1TileContext_s* t, i64 y, i64 x, __m128i& lo, __m128i& hi) {
    const __m128i m = vx::load8(plane(t->mosaic, y) + x), g = vx::load8(plane(t->green, y) + x);
    lo = _mm_sub_epi32(vx::low32(m), vx::low32(g));
    hi = _mm_sub_epi32(vx::high32(m), vx::high32(g));
}
#endif

}  // namespace

void bayerV1HalfSizeImage(bayerV1TileContext_s* t, [[maybe_unused]] bool simd) {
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
#if TELMORA_SIMD_X86
        if (simd) {
            // Cells whose neighbours on both sides lie inside the area.
            for (; j < 1 && j < hc; ++j) scalarCell(j);
            for (; j + 7 <= hc - 2; j += 8) {
                alignas(16) uint16_t r[8], g[8], b[8];
                _mm_store_si128(reinterpret_cast<__m128i*>(r), cellColour8(t, i, j, c.ry, c.rx));
                _mm_store_si128(reinterpret_cast<__m128i*>(g), cellGreen8(t, c, i, j));
                _mm_store_si128(reinterpret_cast<__m128i*>(b), cellColour8(t, i, j, c.by, c.bx));
                for (int k = 0; k < 8; ++k) {
                    out[3 * (j + k)] = r[k];
                    out[3 * (j + k) + 1] = g[k];
                    out[3 * (j + k) + 2] = b[k];
                }
            }
        }
#endif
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

void bayerV1GradientMap(bayerV1TileContext_s* t, [[maybe_unused]] bool simd) {
    const cell_s c = cellOf(t);
    const i64 hc = i64(t->halfColumns), hr = i64(t->halfRows);
    const float scale = t->context->stages.gradientScale;
    for (i64 i = 0; i < hr; ++i) {
        uint16_t* gh = halfPlane(t->halfScratch, i);
        i64 j = 0;
#if TELMORA_SIMD_X86
        if (simd)
            for (; j + 8 <= hc; j += 8) vx::store8(gh + j, cellGreen8(t, c, i, j));
#endif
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
#if TELMORA_SIMD_X86
        if (simd) {
            const __m128 f = _mm_set1_ps(scale), limit = _mm_set1_ps(65535.0f);
            for (; j + 4 <= hc; j += 4) {
                const __m128i a = vx::low32(vx::load4(up + j)), b = vx::low32(vx::load4(gh + j - 1));
                const __m128i cc = vx::low32(vx::load4(gh + j)), d = vx::low32(vx::load4(up + j - 1));
                const __m128i d1 = _mm_sub_epi32(a, b), d2 = _mm_sub_epi32(cc, d);
                // Squares and their sum are exact in double; one rounding to float as the portable form.
                auto squares = [](__m128i p, __m128i q) {
                    const __m128d x = _mm_cvtepi32_pd(p), y = _mm_cvtepi32_pd(q);
                    return _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y)));
                };
                const __m128 lowSums = squares(d1, d2);
                const __m128 highSums = squares(_mm_shuffle_epi32(d1, 0x0E), _mm_shuffle_epi32(d2, 0x0E));
                const __m128 v = _mm_mul_ps(_mm_movelh_ps(lowSums, highSums), f);
                const __m128i capped = _mm_castps_si128(_mm_cmpge_ps(v, limit));
                const __m128i q = vx::select(capped, _mm_set1_epi32(65535), _mm_cvttps_epi32(_mm_min_ps(v, limit)));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(e + j), vx::packHeld(q, _mm_setzero_si128()));
            }
        }
#endif
        for (; j < hc; ++j) e[j] = gradientAt(gh, up, j, scale);
    }
    const int32_t rowBytes = int32_t(kBayerV1HalfPlaneRowBytes);
    bayerV1SmoothKernel(int32_t(hc), uint32_t(hr), rowBytes, t->edgeMap, t->halfScratch);
    bayerV1SmoothKernel(int32_t(hc), uint32_t(hr), rowBytes, t->halfScratch, t->edgeMap);
}

void bayerV1GreenEstimates(bayerV1TileContext_s* t, [[maybe_unused]] bool simd) {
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
#if TELMORA_SIMD_X86
        if (simd && gain >= 0 && gain <= 65535) {
            const __m128i sites = parity ? _mm_set_epi16(-1, 0, -1, 0, -1, 0, -1, 0) : _mm_set_epi16(0, -1, 0, -1, 0, -1, 0, -1);
            for (; x + 7 <= nc - 3; x += 8) siteEstimates8(t, y, x, uint16_t(gain), sites);
        }
#endif
        for (; x <= nc - 3; ++x) {
            if ((x & 1) != parity) continue;
            uint16_t gh, gv;
            siteEstimates(t, y, x, siteGain(t, y, x, gain), gh, gv, f[x]);
            plane(t->green, y)[x] = gh;
            plane(t->verticalGreen, y)[x] = gv;
        }
    }
}

void bayerV1GreenVote(bayerV1TileContext_s* t, [[maybe_unused]] bool simd) {
    const bayerV1StageParams_s& s = t->context->stages;
    const i64 nc = i64(t->areaColumns), nr = i64(t->areaRows);
    // Green sites keep their samples.
    for (i64 y = 0; y < nr; ++y) {
        const uint16_t* m = plane(t->mosaic, y);
        uint16_t* g = plane(t->green, y);
        const uint16_t* gv = plane(t->verticalGreen, y);
        const bool inside = y >= 2 && y <= nr - 3;
        i64 x = 0;
#if TELMORA_SIMD_X86
        if (simd && inside) {
            for (; x < 2; ++x)
                if (isGreen(t, y, x)) g[x] = m[x];
            const __m128i green = isGreen(t, y, 0) ? _mm_set_epi16(0, -1, 0, -1, 0, -1, 0, -1)
                                                   : _mm_set_epi16(-1, 0, -1, 0, -1, 0, -1, 0);
            for (; x + 7 <= nc - 3; x += 8) {
                auto at = [&](i64 dy, i64 dx) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(flags(t, y + dy) + x + dx)); };
                __m128i n = _mm_add_epi8(_mm_add_epi8(at(-1, -1), at(-1, 1)), _mm_add_epi8(at(1, -1), at(1, 1)));
                n = _mm_add_epi8(n, _mm_add_epi8(_mm_add_epi8(at(-2, 0), at(2, 0)), _mm_add_epi8(at(0, -2), at(0, 2))));
                const __m128i zero = _mm_setzero_si128();
                const __m128i n16 = _mm_unpacklo_epi8(n, zero), s16 = _mm_unpacklo_epi8(at(0, 0), zero);
                __m128i vertical;
                if (s.voteRule == 1) {
                    vertical = _mm_cmpgt_epi16(_mm_add_epi16(n16, s16), _mm_set1_epi16(4));
                } else if (s.voteRule == 2) {
                    const __m128i own = _mm_cmpeq_epi16(s16, _mm_set1_epi16(1));
                    vertical = _mm_cmpgt_epi16(n16, vx::select(own, _mm_set1_epi16(1), _mm_set1_epi16(6)));
                } else {
                    vertical = _mm_cmpeq_epi16(s16, _mm_set1_epi16(1));
                }
                const __m128i chosen = vx::select(vertical, vx::load8(gv + x), vx::load8(g + x));
                vx::store8(g + x, vx::select(green, vx::load8(m + x), chosen));
            }
        }
#endif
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

void bayerV1RedAndBlue(bayerV1TileContext_s* t, [[maybe_unused]] bool simd) {
    const i64 nc = i64(t->areaColumns), nr = i64(t->areaRows);
    // Rows in order: blue row y may lie over green rows no longer read (two or ten rows back).
    for (i64 y = 1; y <= nr - 2; ++y) {
        const int parity = isGreen(t, y, 0) ? 1 : 0;
        const bool redRow = t->colour[y & 1][parity] == 0;
        uint16_t* X = plane(redRow ? t->red : t->blue, y);
        uint16_t* Y = plane(redRow ? t->blue : t->red, y);
        i64 x = 1;
#if TELMORA_SIMD_X86
        if (simd) {
            // Lanes of the row's red-or-blue sites, for eight columns from an odd x.
            const __m128i own = parity ? _mm_set_epi32(0, -1, 0, -1) : _mm_set_epi32(-1, 0, -1, 0);
            for (; x + 8 <= nc - 1; x += 8) {
                __m128i c0, c1, l0, l1, r0, r1, u0, u1, d0, d1, ul0, ul1, ur0, ur1, dl0, dl1, dr0, dr1;
                difference8(t, y, x, c0, c1);
                difference8(t, y, x - 1, l0, l1);
                difference8(t, y, x + 1, r0, r1);
                difference8(t, y - 1, x, u0, u1);
                difference8(t, y + 1, x, d0, d1);
                difference8(t, y - 1, x - 1, ul0, ul1);
                difference8(t, y - 1, x + 1, ur0, ur1);
                difference8(t, y + 1, x - 1, dl0, dl1);
                difference8(t, y + 1, x + 1, dr0, dr1);
                const __m128i g = vx::load8(plane(t->greenOut, y) + x);
                const __m128i g0 = vx::low32(g), g1 = vx::high32(g);
                const __m128i one = _mm_set1_epi32(1), two = _mm_set1_epi32(2);
                auto colours = [&](__m128i gg, __m128i c, __m128i l, __m128i r, __m128i u, __m128i d, __m128i ul,
                                   __m128i ur, __m128i dl, __m128i dr, __m128i& ox, __m128i& oy) {
                    const __m128i atX = _mm_add_epi32(gg, c);
                    const __m128i diagonal = _mm_srai_epi32(
                        _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(ul, ur), _mm_add_epi32(dl, dr)), two), 2);
                    const __m128i across = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(l, r), one), 1);
                    const __m128i along = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(u, d), one), 1);
                    ox = vx::select(own, atX, _mm_add_epi32(gg, across));
                    oy = vx::select(own, _mm_add_epi32(gg, diagonal), _mm_add_epi32(gg, along));
                };
                __m128i x0, y0, x1, y1;
                colours(g0, c0, l0, r0, u0, d0, ul0, ur0, dl0, dr0, x0, y0);
                colours(g1, c1, l1, r1, u1, d1, ul1, ur1, dl1, dr1, x1, y1);
                vx::store8(X + x, vx::packHeld(x0, x1));
                vx::store8(Y + x, vx::packHeld(y0, y1));
            }
        }
#endif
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
