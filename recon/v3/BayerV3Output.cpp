// Output conversion: shadow desaturation, the colour transform, the magenta-red hue magnet, range fitting
// and the tone table, from the tile's three planes into interleaved RGB.
//
// Products and sums are 64-bit, so colour vectors of any size transform without wrapping. The vector
// forms (SSE2) transform eight columns at a time in 32 bits; the driver chooses them only for 16-bit
// coefficients and offsets within +-2^30, where no 32-bit sum wraps, so they give the portable bytes.
// Desaturation, the hue magnet and range fitting run lane by lane on the lanes that need them, with the
// portable arithmetic; a group of eight with a pixel to desaturate is converted the portable way.

#include <algorithm>
#include <cmath>

#include "platform/simd/Simd.h"
#if TELMORA_SIMD_X86
#include <emmintrin.h>
#endif

#include "recon/v3/BayerV3Context.h"

namespace {

struct rgb_s {
    int64_t r, g, b;
};

inline void desaturate(const bayerV3Context_s* c, int64_t& r, int64_t& g, int64_t& b) {
    const int64_t Y = (1225 * r + 2404 * g + 467 * b + 2048) >> 12;
    if (Y >= c->shadowDesaturateLimit) return;
    const int64_t weight = c->shadowDesaturateTable[Y];
    r += ((Y - r) * weight + 8192) >> 14;
    g += ((Y - g) * weight + 8192) >> 14;
    b += ((Y - b) * weight + 8192) >> 14;
}

// Pulls the magenta-red sector (R > B > G) toward red for positive strength, toward magenta for negative.
inline void hueMagnet(float strength, rgb_s& p) {
    if (!(p.r > p.b && p.b > p.g)) return;
    const float shift = (float(p.r - p.b) * float(p.b - p.g)) * (1.0f / float(p.r - p.g)) * strength;
    p.b -= int64_t(std::trunc(shift));
}

// Scales the three channels about a common anchor so all lie in 0..65535, keeping their order and hue.
inline void fitRange(rgb_s& p) {
    const int64_t mn = std::min({p.r, p.g, p.b});
    const int64_t mx = std::max({p.r, p.g, p.b});
    if (mn >= 0 && mx <= 65535) return;
    if (mx < 0) {
        p = {0, 0, 0};
        return;
    }
    if (mn > 65535) {
        p = {65535, 65535, 65535};
        return;
    }
    auto clamp16 = [](int64_t v) { return std::clamp<int64_t>(v, 0, 65535); };
    const int64_t m = (341 * (clamp16(p.r) + clamp16(p.g) + clamp16(p.b)) + clamp16(p.g) + 512) >> 10;
    const int64_t anchor = ((((m >= 32767 ? m : 65535 - m) + 2) >> 2) * m + 8192) >> 14;
    int64_t f = 4096;
    if (mx > 65535) f = std::min<int64_t>(4096, int64_t(float((65535 - anchor) * 4096) / float(mx - anchor)));
    if (mn < 0) f = std::min<int64_t>(f, int64_t(float(-anchor * 4096) / float(mn - anchor)));
    auto scale = [&](int64_t v) { return (((v - anchor) * f + 2048) >> 12) + anchor; };
    p = {scale(p.r), scale(p.g), scale(p.b)};
}

// The fitted channels lie in 0..65535 but for a single-precision rounding of a quotient far above 2^24.
inline int64_t toneIndex(int64_t v) { return std::clamp<int64_t>(v, 0, 65535); }

// The tile's plane rows and output row y.
struct tileRow_s {
    const uint16_t *red, *green, *blue;
    uint16_t* out;
};

inline tileRow_s tileRow(const bayerV3Workspace_s* w, uint64_t y) {
    const uint64_t row = w->outputStageRow + y, rowBytes = w->outputStagePlaneRowBytes, column = w->outputStageColumn;
    return {planeAt(w->outputStageRed, rowBytes, row, column), planeAt(w->outputStageGreen, rowBytes, row, column),
            planeAt(w->outputStageBlue, rowBytes, row, column),
            planeAt(w->outputStageDestination, w->outputStageDestinationRowBytes, y, 0)};
}

// One pixel from its plane values to the tone table's index range, every step but the tone lookup.
template <bool General>
inline rgb_s convertPixel(const bayerV3Context_s* c, int64_t r, int64_t g, int64_t b) {
    const int32_t* M = c->outputColorMatrix;
    const int32_t* O = c->outputColorOffsets;
    if (c->shadowDesaturateLimit != 0) desaturate(c, r, g, b);
    const int64_t rq = r >> 2, gq = g >> 2, bq = b >> 2;
    rgb_s p;
    if constexpr (General) {
        p.r = ((M[0] * rq) >> 10) + ((M[3] * gq) >> 10) + ((M[6] * bq) >> 10) + O[0];
        p.g = ((M[1] * rq) >> 10) + ((M[4] * gq) >> 10) + ((M[7] * bq) >> 10) + O[1];
        p.b = ((M[2] * rq) >> 10) + ((M[5] * gq) >> 10) + ((M[8] * bq) >> 10) + O[2];
        if (c->hueMagnetMREnabled) hueMagnet(c->hueMagnetMRStrength, p);
    } else {
        p = {(M[0] * rq) >> 10, (M[4] * gq) >> 10, (M[8] * bq) >> 10};
    }
    fitRange(p);
    return p;
}

inline void store(const uint16_t* tone, const rgb_s& p, uint16_t* out) {
    out[0] = tone[toneIndex(p.r)];
    out[1] = tone[toneIndex(p.g)];
    out[2] = tone[toneIndex(p.b)];
}

template <bool General>
void convertOutput(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    for (uint64_t y = 0; y < w->outputStageHeight; ++y) {
        const tileRow_s t = tileRow(w, y);
        const uint16_t *red = t.red, *green = t.green, *blue = t.blue;
        uint16_t* out = t.out;
        for (uint64_t x = 0; x < w->outputStageWidth; ++x)
            store(c->outputToneTable, convertPixel<General>(c, red[x], green[x], blue[x]), out + 3 * x);
    }
}

#if TELMORA_SIMD_X86
// The 32-bit products of eight 16-bit values (at most 16383) with one 16-bit coefficient, shifted right
// by 10: low four lanes, high four lanes.
inline void products(__m128i v, __m128i coefficient, __m128i& low, __m128i& high) {
    const __m128i lo = _mm_mullo_epi16(v, coefficient), hi = _mm_mulhi_epi16(v, coefficient);
    low = _mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 10);
    high = _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 10);
}

template <bool General>
void convertOutputSIMD(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    const int32_t* M = c->outputColorMatrix;
    const int32_t* O = c->outputColorOffsets;
    const uint16_t* tone = c->outputToneTable;
    const bool desaturation = c->shadowDesaturateLimit != 0;
    const bool magnet = General && c->hueMagnetMREnabled;
    // Y < L exactly when 1225 r + 2404 g + 467 b < 4096 L - 2048.
    const __m128i lumaLimit = _mm_set1_epi32(int32_t(int64_t(c->shadowDesaturateLimit) * 4096 - 2048));
    const __m128i lumaWeights[3] = {_mm_set1_epi16(1225), _mm_set1_epi16(2404), _mm_set1_epi16(467)};
    __m128i m[9], offsets[3];
    for (int k = 0; k < 9; ++k) m[k] = _mm_set1_epi16(int16_t(M[k]));
    for (int k = 0; k < 3; ++k) offsets[k] = _mm_set1_epi32(General ? O[k] : 0);
    const __m128i zero = _mm_setzero_si128(), outside = _mm_set1_epi32(0xFFFF);
    alignas(16) int32_t lanes[3][8];
    for (uint64_t y = 0; y < w->outputStageHeight; ++y) {
        const tileRow_s t = tileRow(w, y);
        const uint16_t *red = t.red, *green = t.green, *blue = t.blue;
        uint16_t* out = t.out;
        uint64_t x = 0;
        for (; x + 8 <= w->outputStageWidth; x += 8) {
            __m128i v[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(red + x)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(green + x)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(blue + x))};
            // Desaturated values may leave 0..65535: a group with a dark pixel goes the portable way.
            if (desaturation) {
                __m128i below = zero;
                for (int half = 0; half < 2; ++half) {
                    __m128i luma = zero;
                    for (int k = 0; k < 3; ++k) {
                        const __m128i lo = _mm_mullo_epi16(v[k], lumaWeights[k]), hi = _mm_mulhi_epu16(v[k], lumaWeights[k]);
                        luma = _mm_add_epi32(luma, half == 0 ? _mm_unpacklo_epi16(lo, hi) : _mm_unpackhi_epi16(lo, hi));
                    }
                    below = _mm_or_si128(below, _mm_cmplt_epi32(luma, lumaLimit));
                }
                if (_mm_movemask_epi8(below) != 0) {
                    for (uint64_t k = x; k < x + 8; ++k)
                        store(tone, convertPixel<General>(c, red[k], green[k], blue[k]), out + 3 * k);
                    continue;
                }
            }
            for (int k = 0; k < 3; ++k) v[k] = _mm_srli_epi16(v[k], 2);
            __m128i sums[3][2];
            for (int o = 0; o < 3; ++o) {
                __m128i low, high;
                sums[o][0] = sums[o][1] = offsets[o];
                for (int i = 0; i < 3; ++i) {
                    if (!General && i != o) continue;
                    products(v[i], m[3 * i + o], low, high);
                    sums[o][0] = _mm_add_epi32(sums[o][0], low);
                    sums[o][1] = _mm_add_epi32(sums[o][1], high);
                }
                _mm_store_si128(reinterpret_cast<__m128i*>(lanes[o]), sums[o][0]);
                _mm_store_si128(reinterpret_cast<__m128i*>(lanes[o] + 4), sums[o][1]);
            }
            // Lanes with a channel outside 0..65535.
            int fit = 0;
            for (int half = 0; half < 2; ++half) {
                const __m128i any = _mm_or_si128(_mm_or_si128(sums[0][half], sums[1][half]), sums[2][half]);
                fit |= _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_andnot_si128(outside, any), zero))) << (4 * half);
            }
            fit = ~fit & 0xFF;
            for (int lane = 0; lane < 8; ++lane) {
                rgb_s p{lanes[0][lane], lanes[1][lane], lanes[2][lane]};
                if (magnet) {
                    hueMagnet(c->hueMagnetMRStrength, p);
                    fitRange(p);
                } else if (fit >> lane & 1) {
                    fitRange(p);
                }
                store(tone, p, out + 3 * (x + uint64_t(lane)));
            }
        }
        for (; x < w->outputStageWidth; ++x) store(tone, convertPixel<General>(c, red[x], green[x], blue[x]), out + 3 * x);
    }
}
#endif

}  // namespace

void bayerV3ConvertOutput1(const bayerV3Context_s* context, bayerV3Workspace_s* workspace) {
    convertOutput<false>(context, workspace);
}

void bayerV3ConvertOutput2(const bayerV3Context_s* context, bayerV3Workspace_s* workspace) {
    convertOutput<true>(context, workspace);
}

void bayerV3ConvertOutput3(const bayerV3Context_s* context, bayerV3Workspace_s* workspace) {
#if TELMORA_SIMD_X86
    convertOutputSIMD<true>(context, workspace);
#else
    convertOutput<true>(context, workspace);
#endif
}

void bayerV3ConvertOutput4(const bayerV3Context_s* context, bayerV3Workspace_s* workspace) {
#if TELMORA_SIMD_X86
    convertOutputSIMD<false>(context, workspace);
#else
    convertOutput<false>(context, workspace);
#endif
}
