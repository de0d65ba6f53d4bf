// Colour reconstruction: the red and blue planes of a tile, interpolated in the square-root domain with the
// green at the same samples (bilinear, or along the orientation of the direction map), plus the green
// detail scaled by the colour ratio of the half-size image.
//
// The square-root values live in the mosaic rows: each red or blue site gets its own colour's value and its
// green's value goes into the neighbouring green site inside the rectangle (left of it when the row's red or
// blue sites are at odd columns, right of it when they are at even ones), so nothing outside the rectangle
// is touched.
//
// The vector form (SSE2) interpolates and transfers the detail of eight pixels at once with the portable
// arithmetic: the colour ratio's integer division is exact (a correctly rounded single-precision quotient
// of small integers), and pixels whose chroma factor exceeds 2 are finished the portable way.

#include <algorithm>
#include <cstring>

#include "platform/simd/Simd.h"
#if TELMORA_SIMD_X86
#include <emmintrin.h>
#endif

#include "recon/v3/BayerV3Context.h"
#include "platform/simd/Simd.h"
#if TELMORA_SIMD_X86
#include "platform/simd/LanesSSE2.h"
#endif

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

#if TELMORA_SIMD_X86

inline __m128i load8(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// (v x v + 32768) >> 16 of eight 16-bit values.
inline __m128i linear8(__m128i v) {
    return _mm_add_epi16(_mm_mulhi_epu16(v, v), _mm_srli_epi16(_mm_mullo_epi16(v, v), 15));
}

// (a + b + c + d + 2) >> 2 of eight 16-bit values.
inline __m128i mean4(__m128i a, __m128i b, __m128i c, __m128i d) {
    const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi32(2);
    auto half = [&](auto unpack) {
        const __m128i s = _mm_add_epi32(_mm_add_epi32(unpack(a, zero), unpack(b, zero)),
                                        _mm_add_epi32(unpack(c, zero), unpack(d, zero)));
        return _mm_srli_epi32(_mm_add_epi32(s, two), 2);
    };
    const __m128i lo = half([](__m128i x, __m128i z) { return _mm_unpacklo_epi16(x, z); });
    const __m128i hi = half([](__m128i x, __m128i z) { return _mm_unpackhi_epi16(x, z); });
    // Both halves hold 0..65535: packed through the signed range.
    const __m128i bias32 = _mm_set1_epi32(32768), bias16 = _mm_set1_epi16(-32768);
    return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(lo, bias32), _mm_sub_epi32(hi, bias32)), bias16);
}


// (x x y + 32768) >> 16 of four lanes with x, y below 2^17 (64-bit products).
inline __m128i scaledProduct(__m128i x, __m128i y) {
    const __m128i round = _mm_set1_epi64x(32768), low = _mm_set1_epi64x(0xFFFFFFFF);
    const __m128i even = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(x, y), round), 16);
    const __m128i odd = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(x, 32), _mm_srli_epi64(y, 32)), round), 16);
    return _mm_or_si128(_mm_and_si128(even, low), _mm_slli_epi64(odd, 32));
}

// The detail transfer of four pixels (32-bit lanes): interpolated colour A and green Gs (linear), the
// upsampled colour and green (at least 1), the final green g. Lanes whose chroma factor exceeds 2 are
// marked in `wide` and left to the portable rule.
inline __m128i transfer4(__m128i A, __m128i Gs, __m128i colourUp, __m128i greenUp, __m128i g, __m128i& wide) {
    // Brightness weight: (((min(max(A - 3000, 0), 2000) x 8389) >> 11) + 1) >> 1, A at most 65535.
    __m128i t = _mm_sub_epi32(A, _mm_set1_epi32(3000));
    t = _mm_and_si128(t, _mm_cmpgt_epi32(t, _mm_setzero_si128()));
    const __m128i over = _mm_cmpgt_epi32(t, _mm_set1_epi32(2000));
    t = _mm_or_si128(_mm_andnot_si128(over, t), _mm_and_si128(over, _mm_set1_epi32(2000)));
    const __m128i weight =
        _mm_srli_epi32(_mm_add_epi32(_mm_srli_epi32(simd::sse2::multiplyLow32(t, _mm_set1_epi32(8389)), 11), _mm_set1_epi32(1)), 1);
    // Ratio ((colourUp << 16) / greenUp + 2048) >> 12 = floor((32 colourUp + greenUp) / (2 greenUp)). Both
    // terms are exact in single precision (below 2^22 and 2^17), and the correctly rounded quotient of such
    // integers never reaches the next integer (it is at least 2^-22 of itself below it), so its truncation
    // is the integer quotient.
    const __m128 n = _mm_cvtepi32_ps(_mm_add_epi32(_mm_slli_epi32(colourUp, 5), greenUp));
    const __m128 d = _mm_cvtepi32_ps(_mm_add_epi32(greenUp, greenUp));
    const __m128i ratio = _mm_cvttps_epi32(_mm_div_ps(n, d));
    // s = ratio x weight < 2^32; factor f = max(s, 65536) = 65536 + e.
    const __m128i s = simd::sse2::multiplyLow32(ratio, weight);
    const __m128i sign = _mm_set1_epi32(INT32_MIN);
    wide = _mm_cmpgt_epi32(_mm_xor_si128(s, sign), _mm_xor_si128(_mm_set1_epi32(131072), sign));
    const __m128i e = _mm_and_si128(_mm_cmpgt_epi32(s, _mm_set1_epi32(65535)), _mm_sub_epi32(s, _mm_set1_epi32(65536)));
    // (D f + 32768) >> 16 = D + ((D' e + 32768) >> 16) - e with D' = D + 65536 > 0.
    const __m128i D = _mm_sub_epi32(g, Gs);
    const __m128i product = scaledProduct(_mm_add_epi32(D, _mm_set1_epi32(65536)), e);
    __m128i v = _mm_add_epi32(_mm_add_epi32(A, D), _mm_sub_epi32(product, e));
    v = _mm_and_si128(v, _mm_cmpgt_epi32(v, _mm_set1_epi32(-1)));
    const __m128i high = _mm_cmpgt_epi32(v, _mm_set1_epi32(65535));
    return _mm_or_si128(_mm_andnot_si128(high, v), _mm_and_si128(high, _mm_set1_epi32(65535)));
}

// The results of eight pixels from their interpolated value a, green reference b, upsampled colour and
// green and final green; lanes with a factor above 2 come out of the portable rule.
inline void transfer8(const rgbRow_s& row, uint16_t* out, __m128i a, __m128i b, __m128i colourUp, __m128i greenUp,
                      __m128i g) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i A = linear8(a), Gs = linear8(b);
    __m128i wide[2];
    const __m128i lo = transfer4(_mm_unpacklo_epi16(A, zero), _mm_unpacklo_epi16(Gs, zero),
                                 _mm_unpacklo_epi16(colourUp, zero), _mm_unpacklo_epi16(greenUp, zero),
                                 _mm_unpacklo_epi16(g, zero), wide[0]);
    const __m128i hi = transfer4(_mm_unpackhi_epi16(A, zero), _mm_unpackhi_epi16(Gs, zero),
                                 _mm_unpackhi_epi16(colourUp, zero), _mm_unpackhi_epi16(greenUp, zero),
                                 _mm_unpackhi_epi16(g, zero), wide[1]);
    const __m128i bias32 = _mm_set1_epi32(32768), bias16 = _mm_set1_epi16(-32768);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(lo, bias32), _mm_sub_epi32(hi, bias32)), bias16));
    const int mask = _mm_movemask_ps(_mm_castsi128_ps(wide[0])) | (_mm_movemask_ps(_mm_castsi128_ps(wide[1])) << 4);
    if (!mask) return;
    alignas(16) uint16_t av[8], bv[8], cv[8], gv[8], fv[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(av), a);
    _mm_store_si128(reinterpret_cast<__m128i*>(bv), b);
    _mm_store_si128(reinterpret_cast<__m128i*>(cv), colourUp);
    _mm_store_si128(reinterpret_cast<__m128i*>(gv), greenUp);
    _mm_store_si128(reinterpret_cast<__m128i*>(fv), g);
    for (int k = 0; k < 8; ++k)
        if (mask & (1 << k)) out[k] = detailTransfer(av[k], bv[k], cv[k], gv[k], fv[k], row.knee, row.kneeInverse);
}

// The upsampled red, green (at least 1) and blue of the eight pixels from the even column x.
inline void upsample8(const rgbRow_s& row, uint64_t x, __m128i up[3]) {
    // Per half column m: 3 P(i, m) + P(i', m); a pixel's value is (3 T(j) + T(j') + 8) >> 4.
    const uint64_t j0 = x >> 1;
    alignas(16) uint16_t v[3][8];
    for (uint32_t k = 0; k < 3; ++k) {
        uint32_t T[6];
        for (uint64_t m = 0; m < 6; ++m)
            T[m] = 3u * row.half[3 * (j0 + m - 1) + k] + row.halfNear[3 * (j0 + m - 1) + k];
        for (uint64_t t = 0; t < 4; ++t) {
            v[k][2 * t] = uint16_t((3u * T[t + 1] + T[t] + 8u) >> 4);
            v[k][2 * t + 1] = uint16_t((3u * T[t + 1] + T[t + 2] + 8u) >> 4);
        }
    }
    for (uint32_t k = 0; k < 3; ++k) up[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(v[k]));
    up[1] = _mm_sub_epi16(up[1], _mm_cmpeq_epi16(up[1], _mm_setzero_si128()));  // 0 becomes 1
}

// The plain bilinear values of the eight pixels from column x: for each colour the value and its green
// reference of both kinds a row holds, chosen lane by lane by the column's parity.
inline void bilinear8(const rgbRowJob_s& j, uint64_t x, __m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const sqrtRows_s& s = j.rows;
    const int64_t at = int64_t(x), om = s.offMid, oo = s.offOther;
    const __m128i own = load8(s.mid + at), ownGreen = load8(s.mid + at + om);
    const __m128i rowPair = _mm_avg_epu16(load8(s.mid + at - 1), load8(s.mid + at + 1));
    const __m128i rowPairGreen = _mm_avg_epu16(load8(s.mid + at - 1 + om), load8(s.mid + at + 1 + om));
    const __m128i columnPair = _mm_avg_epu16(load8(s.up + at), load8(s.down + at));
    const __m128i columnPairGreen = _mm_avg_epu16(load8(s.up + at + oo), load8(s.down + at + oo));
    const __m128i diagonal = mean4(load8(s.up + at - 1), load8(s.up + at + 1), load8(s.down + at - 1), load8(s.down + at + 1));
    const __m128i diagonalGreen = mean4(load8(s.up + at - 1 + oo), load8(s.up + at + 1 + oo), load8(s.down + at - 1 + oo),
                                        load8(s.down + at + 1 + oo));
    // Lanes on the row's sites: x even, so the odd lanes when the sites are at odd columns.
    const __m128i oddLanes = _mm_set_epi16(-1, 0, -1, 0, -1, 0, -1, 0);
    const __m128i onSite = (j.sites & 1) ? oddLanes : _mm_xor_si128(oddLanes, _mm_set1_epi16(-1));
    auto pick = [&](__m128i site, __m128i other) {
        return _mm_or_si128(_mm_and_si128(onSite, site), _mm_andnot_si128(onSite, other));
    };
    if (j.rowHoldsRed) {
        a = pick(own, rowPair), b = pick(ownGreen, rowPairGreen);
        c = pick(diagonal, columnPair), d = pick(diagonalGreen, columnPairGreen);
    } else {
        a = pick(diagonal, columnPair), b = pick(diagonalGreen, columnPairGreen);
        c = pick(own, rowPair), d = pick(ownGreen, rowPairGreen);
    }
}

// An interior row in groups of eight pixels from column 2; the pixels after the last whole group one at a time.
void vectorRow(const rgbRowJob_s& j, uint64_t end) {
    uint64_t x = 2;
    for (; x + 8 <= end; x += 8) {
        __m128i a, b, c, d;
        if (j.map) {
            alignas(16) uint16_t v[4][8];
            for (uint64_t k = 0; k < 8; ++k) {
                uint32_t e[4];
                guidedValues(j.window, j.map, x + k, j.sites, j.rowHoldsRed, e[0], e[1], e[2], e[3]);
                for (int i = 0; i < 4; ++i) v[i][k] = uint16_t(e[i]);
            }
            a = _mm_load_si128(reinterpret_cast<const __m128i*>(v[0]));
            b = _mm_load_si128(reinterpret_cast<const __m128i*>(v[1]));
            c = _mm_load_si128(reinterpret_cast<const __m128i*>(v[2]));
            d = _mm_load_si128(reinterpret_cast<const __m128i*>(v[3]));
        } else {
            bilinear8(j, x, a, b, c, d);
        }
        __m128i up[3];
        upsample8(j.row, x, up);
        const __m128i g = load8(j.row.finalGreen + x);
        transfer8(j.row, j.row.red + x, a, b, up[0], up[1], g);
        transfer8(j.row, j.row.blue + x, c, d, up[2], up[1], g);
    }
    portablePixels(j, x, end);
}

#endif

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
#if TELMORA_SIMD_X86
        if (Vector) vectorRow(job, width - 2);
        else portableRow(job, width - 2);
#else
        portableRow(job, width - 2);
#endif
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
