// The last stage of a tile: colour from the planes (or the half-size colour scaled by the luminance
// ratio), shadow desaturation, gains or the full matrix with offsets, compression of out-of-range colours
// toward a grey pivot, and the tone table, into interleaved 16-bit RGB.

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/simd/Simd.h"
#if TELMORA_SIMD_X86
#include <emmintrin.h>
#endif

#include "recon/v2/BayerV2Context.h"

namespace {

using i64 = int64_t;

inline void store(uint8_t* p, size_t index, uint16_t v) { std::memcpy(p + index * 2, &v, 2); }

// One output row's sources: the planes at the rectangle's first pixel and, for the chroma forms, the
// half-size row under it and the one it blends with.
struct outputRow_s {
    const uint16_t* R;
    const uint16_t* G;
    const uint16_t* B;
    const uint16_t* half;
    const uint16_t* halfFar;
    uint8_t* out;
};

outputRow_s outputRow(const bayerV2OutputRect_s& o, uint64_t j, bool chroma) {
    const i64 py = i64(o.y + j);
    outputRow_s row{v2Row(o.planeR, o.planeRowBytes, py) + o.x, v2Row(o.planeG, o.planeRowBytes, py) + o.x,
                    v2Row(o.planeB, o.planeRowBytes, py) + o.x, nullptr, nullptr, o.output + j * o.outputRowBytes};
    if (chroma) {
        const i64 v = py >> 1;
        row.half = v2Row(o.halfSize, o.halfSizeRowBytes, v);
        row.halfFar = v2Row(o.halfSize, o.halfSizeRowBytes, (j & 1) ? v + 1 : v - 1);
    }
    return row;
}

// The chroma forms' colour of pixel i: the upsampled half-size colour and the luminance ratio.
inline uint32_t chromaColour(const bayerV2OutputParams_s& p, const bayerV2OutputRect_s& o, const outputRow_s& row,
                             uint64_t i, i64 up[3]) {
    const i64 h = i64(o.x + i) >> 1, hFar = (i & 1) ? h + 1 : h - 1;
    for (int ch = 0; ch < 3; ++ch) {
        const i64 Vh = 3 * i64(row.half[3 * h + ch]) + row.halfFar[3 * h + ch];
        const i64 Vf = 3 * i64(row.half[3 * hFar + ch]) + row.halfFar[3 * hFar + ch];
        up[ch] = (3 * Vh + Vf + 8) >> 4;
    }
    const uint32_t Lf = uint32_t((1229 * i64(row.R[i]) + 2417 * i64(row.G[i]) + 450 * i64(row.B[i]) + 2048) >> 12);
    const uint32_t Lc = uint32_t((1229 * up[0] + 2417 * up[1] + 450 * up[2] + 2048) >> 12);
    return bayerV2LuminanceRatio(Lf, Lc, p.reciprocalTable, p.reciprocalShiftTable);
}

// Steps 2 to 8 of pixel i of a row.
template <bool kChroma, bool kMatrix>
inline void outputPixel(const bayerV2OutputParams_s& p, const bayerV2OutputRect_s& o, const outputRow_s& row, uint64_t i) {
    const int32_t* m = p.coefficients;
    const i64 T = p.shadowThreshold;
    i64 c[3];
    if constexpr (kChroma) {
        i64 up[3];
        const i64 ratio = chromaColour(p, o, row, i, up);
        const int shift = T == 0 ? 14 : 12;
        for (int ch = 0; ch < 3; ++ch) c[ch] = (up[ch] * ratio + 2048) >> shift;
    } else {
        c[0] = row.R[i], c[1] = row.G[i], c[2] = row.B[i];
    }
    if (!kChroma || T != 0) {
        if (T != 0) {
            const i64 Y = (1225 * c[0] + 2404 * c[1] + 467 * c[2] + 2048) >> 12;
            if (Y < T) {
                const i64 w = p.shadowWeightTable[Y];
                for (i64& v : c) v += ((Y - v) * w + 8192) >> 14;
            }
        }
        for (i64& v : c) v >>= 2;
    }
    i64 q[3];
    if constexpr (kMatrix) {
        q[0] = ((m[0] * c[0]) >> 10) + ((m[3] * c[1]) >> 10) + ((m[6] * c[2]) >> 10) + m[9];
        q[1] = ((m[1] * c[0]) >> 10) + ((m[4] * c[1]) >> 10) + ((m[7] * c[2]) >> 10) + m[10];
        q[2] = ((m[2] * c[0]) >> 10) + ((m[5] * c[1]) >> 10) + ((m[8] * c[2]) >> 10) + m[11];
    } else {
        q[0] = (c[0] * m[0]) >> 10;
        q[1] = (c[1] * m[4]) >> 10;
        q[2] = (c[2] * m[8]) >> 10;
    }
    bayerV2CompressTowardGrey(q);
    for (int ch = 0; ch < 3; ++ch) store(row.out, size_t(3 * i + ch), p.toneTable[q[ch]]);
}

template <bool kChroma, bool kMatrix>
void convertOutput(const bayerV2Context_s* ctx, bayerV2Workspace_s* ws) {
    const bayerV2OutputRect_s& o = ws->output;
    for (uint64_t j = 0; j < o.rows; ++j) {
        if (o.rowFlags && !o.rowFlags[j]) continue;
        const outputRow_s row = outputRow(o, j, kChroma);
        for (uint64_t i = 0; i < o.width; ++i) outputPixel<kChroma, kMatrix>(ctx->output, o, row, i);
    }
}

#if TELMORA_SIMD_X86
// Eight signed 16-bit values times one signed 16-bit coefficient, each product shifted right by 10.
inline void productShifted(__m128i v, __m128i m, __m128i& lo, __m128i& hi) {
    const __m128i l = _mm_mullo_epi16(v, m), h = _mm_mulhi_epi16(v, m);
    lo = _mm_srai_epi32(_mm_unpacklo_epi16(l, h), 10);
    hi = _mm_srai_epi32(_mm_unpackhi_epi16(l, h), 10);
}

// Four signed 32-bit lanes held to 0..65535 and packed with the next four as unsigned 16-bit values.
inline __m128i packUnsigned(__m128i lo, __m128i hi) {
    const __m128i offset = _mm_set1_epi32(32768);
    return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(lo, offset), _mm_sub_epi32(hi, offset)), _mm_set1_epi16(int16_t(0x8000)));
}

// The vector variants, eight pixels a step: 5 and 6 from the planes, 7 and 8 from the half-size colour
// scaled by the luminance ratio (upsampling and ratio per pixel). A group with a shadow pixel, a channel
// outside 0..65535 after the matrix or, in the chroma forms, a scaled colour beyond what signed 16-bit
// products carry, the remainder of a row and coefficients beyond 16 bits take the portable arithmetic; a
// row with a ratio of 65536 or more is converted again by the portable variant after all rows.
template <bool kChroma, bool kMatrix>
void convertOutputSSE2(const bayerV2Context_s* ctx, bayerV2Workspace_s* ws) {
    const bayerV2OutputParams_s& p = ctx->output;
    if (p.wideCoefficients) {
        convertOutput<kChroma, kMatrix>(ctx, ws);
        return;
    }
    bayerV2OutputRect_s& o = ws->output;
    const int32_t* m = p.coefficients;
    const i64 T = p.shadowThreshold;
    __m128i coefficient[12];
    for (int k = 0; k < 9; ++k) coefficient[k] = _mm_set1_epi16(int16_t(m[k]));
    for (int k = 9; k < 12; ++k) coefficient[k] = _mm_set1_epi32(m[k]);
    const __m128i lumaR = _mm_set1_epi16(1225), lumaG = _mm_set1_epi16(2404), lumaB = _mm_set1_epi16(467);
    const __m128i threshold = _mm_set1_epi32(int32_t(T)), round = _mm_set1_epi32(2048);
    const __m128i zero = _mm_setzero_si128(), largest = _mm_set1_epi32(65535);
    // The chroma forms' scaled colour enters the products as it is (14-bit scale) without shadows, and
    // through the shadow test (16-bit scale) with them.
    const i64 scaledLimit = T == 0 ? 32767 : 65535;
    std::vector<uint8_t> flags;
    for (uint64_t j = 0; j < o.rows; ++j) {
        const outputRow_s row = outputRow(o, j, kChroma);
        auto portable = [&](uint64_t from, uint64_t to) {
            for (uint64_t i = from; i < to; ++i) outputPixel<kChroma, kMatrix>(p, o, row, i);
        };
        uint64_t i = 0;
        bool flagged = false;
        for (; i + 8 <= o.width; i += 8) {
            __m128i r, g, b;
            if constexpr (kChroma) {
                alignas(16) int32_t v[3][8];
                bool beyond = false;
                const int shift = T == 0 ? 14 : 12;
                for (uint64_t k = 0; k < 8 && !flagged; ++k) {
                    i64 up[3];
                    const uint32_t ratio = chromaColour(p, o, row, i + k, up);
                    flagged = ratio >= 65536;
                    for (int ch = 0; ch < 3; ++ch) {
                        const i64 c = (up[ch] * i64(ratio) + 2048) >> shift;
                        beyond |= c > scaledLimit;
                        v[ch][k] = int32_t(std::min<i64>(c, 65535));
                    }
                }
                if (flagged) break;
                if (beyond) {
                    portable(i, i + 8);
                    continue;
                }
                __m128i planes[3];
                for (int ch = 0; ch < 3; ++ch)
                    planes[ch] = packUnsigned(_mm_load_si128(reinterpret_cast<const __m128i*>(v[ch])),
                                              _mm_load_si128(reinterpret_cast<const __m128i*>(v[ch] + 4)));
                r = planes[0], g = planes[1], b = planes[2];
            } else {
                r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.R + i));
                g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.G + i));
                b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.B + i));
            }
            if (T != 0) {
                // Y of every lane: unsigned samples times positive weights, 32-bit sums.
                auto luma = [&](__m128i v, __m128i w, __m128i& lo, __m128i& hi) {
                    const __m128i l = _mm_mullo_epi16(v, w), h = _mm_mulhi_epu16(v, w);
                    lo = _mm_add_epi32(lo, _mm_unpacklo_epi16(l, h));
                    hi = _mm_add_epi32(hi, _mm_unpackhi_epi16(l, h));
                };
                __m128i lo = round, hi = round;
                luma(r, lumaR, lo, hi), luma(g, lumaG, lo, hi), luma(b, lumaB, lo, hi);
                lo = _mm_srli_epi32(lo, 12), hi = _mm_srli_epi32(hi, 12);
                const __m128i shadow = _mm_or_si128(_mm_cmplt_epi32(lo, threshold), _mm_cmplt_epi32(hi, threshold));
                if (_mm_movemask_epi8(shadow)) {
                    portable(i, i + 8);
                    continue;
                }
            }
            // 14-bit values (the chroma forms' without shadows are already), so signed 16-bit products.
            const bool direct = kChroma && T == 0;
            const __m128i c[3] = {direct ? r : _mm_srli_epi16(r, 2), direct ? g : _mm_srli_epi16(g, 2),
                                  direct ? b : _mm_srli_epi16(b, 2)};
            __m128i q[3][2];
            for (int ch = 0; ch < 3; ++ch) {
                if constexpr (kMatrix) {
                    __m128i lo = coefficient[9 + ch], hi = coefficient[9 + ch];
                    for (int k = 0; k < 3; ++k) {
                        __m128i l, h;
                        productShifted(c[k], coefficient[3 * k + ch], l, h);
                        lo = _mm_add_epi32(lo, l), hi = _mm_add_epi32(hi, h);
                    }
                    q[ch][0] = lo, q[ch][1] = hi;
                } else {
                    productShifted(c[ch], coefficient[4 * ch], q[ch][0], q[ch][1]);
                }
            }
            __m128i outside = _mm_setzero_si128();
            for (int ch = 0; ch < 3; ++ch)
                for (int h = 0; h < 2; ++h)
                    outside = _mm_or_si128(outside, _mm_or_si128(_mm_cmpgt_epi32(zero, q[ch][h]),
                                                                 _mm_cmpgt_epi32(q[ch][h], largest)));
            if (_mm_movemask_epi8(outside)) {
                portable(i, i + 8);
                continue;
            }
            alignas(16) int32_t v[3][8];
            for (int ch = 0; ch < 3; ++ch) {
                _mm_store_si128(reinterpret_cast<__m128i*>(v[ch]), q[ch][0]);
                _mm_store_si128(reinterpret_cast<__m128i*>(v[ch] + 4), q[ch][1]);
            }
            for (int k = 0; k < 8; ++k)
                for (int ch = 0; ch < 3; ++ch)
                    store(row.out, size_t(3 * (i + uint64_t(k)) + uint64_t(ch)), p.toneTable[v[ch][k]]);
        }
        if (flagged) {
            if (flags.empty()) flags.assign(o.rows, 0);
            flags[j] = 1;
        } else if (i < o.width) {
            portable(i, o.width);
        }
    }
    if (!flags.empty()) {
        o.rowFlags = flags.data();
        convertOutput<kChroma, kMatrix>(ctx, ws);
        o.rowFlags = nullptr;
    }
}
#endif

}  // namespace

uint32_t bayerV2LuminanceRatio(uint32_t Lf, uint32_t Lc, const uint32_t* reciprocalTable,
                               const uint8_t* reciprocalShiftTable) {
    const uint32_t s = reciprocalShiftTable[Lc];
    const uint64_t q = reciprocalTable[Lc];
    const uint64_t h1 = s >= 1 ? uint64_t(1) << (s - 1) : 0;
    return uint32_t(((((q + h1) >> s) * Lf) + (uint64_t(524288) >> s)) >> (20 - s));
}

void bayerV2CompressTowardGrey(int64_t c[3]) {
    const i64 mn = std::min({c[0], c[1], c[2]}), mx = std::max({c[0], c[1], c[2]});
    if (mn >= 0 && mx <= 65535) return;
    if (mx < 0) {
        c[0] = c[1] = c[2] = 0;
        return;
    }
    if (mn >= 65536) {
        c[0] = c[1] = c[2] = 65535;
        return;
    }
    const i64 Rc = std::clamp<i64>(c[0], 0, 65535), Gc = std::clamp<i64>(c[1], 0, 65535),
              Bc = std::clamp<i64>(c[2], 0, 65535);
    const i64 mu = (Gc + 341 * (Rc + Gc + Bc) + 512) >> 10;
    const i64 e = mu >= 32767 ? mu : 65535 - mu;
    const i64 pivot = (((e + 2) >> 2) * mu + 8192) >> 14;
    i64 f = 4096;
    if (mx >= 65536) f = std::min<i64>(i64(float((65535 - pivot) * 4096) / float(mx - pivot)), 4096);
    if (mn < 0) f = std::min<i64>(f, i64(float(-pivot * 4096) / float(mn - pivot)));
    // The single-precision quotient can round up by one unit; the table index stays inside the table.
    for (int k = 0; k < 3; ++k) c[k] = std::clamp<i64>((((c[k] - pivot) * f + 2048) >> 12) + pivot, 0, 65535);
}

void bayerV2ConvertOutput1(const bayerV2Context_s* c, bayerV2Workspace_s* w) { convertOutput<true, false>(c, w); }
void bayerV2ConvertOutput2(const bayerV2Context_s* c, bayerV2Workspace_s* w) { convertOutput<true, true>(c, w); }
void bayerV2ConvertOutput3(const bayerV2Context_s* c, bayerV2Workspace_s* w) { convertOutput<false, false>(c, w); }
void bayerV2ConvertOutput4(const bayerV2Context_s* c, bayerV2Workspace_s* w) { convertOutput<false, true>(c, w); }
#if TELMORA_SIMD_X86
void bayerV2ConvertOutput5(const bayerV2Context_s* c, bayerV2Workspace_s* w) { convertOutputSSE2<false, true>(c, w); }
void bayerV2ConvertOutput6(const bayerV2Context_s* c, bayerV2Workspace_s* w) { convertOutputSSE2<false, false>(c, w); }
void bayerV2ConvertOutput7(const bayerV2Context_s* c, bayerV2Workspace_s* w) { convertOutputSSE2<true, true>(c, w); }
void bayerV2ConvertOutput8(const bayerV2Context_s* c, bayerV2Workspace_s* w) { convertOutputSSE2<true, false>(c, w); }
#else
void bayerV2ConvertOutput5(const bayerV2Context_s* c, bayerV2Workspace_s* w) { convertOutput<false, true>(c, w); }
void bayerV2ConvertOutput6(const bayerV2Context_s* c, bayerV2Workspace_s* w) { convertOutput<false, false>(c, w); }
void bayerV2ConvertOutput7(const bayerV2Context_s* c, bayerV2Workspace_s* w) { convertOutput<true, true>(c, w); }
void bayerV2ConvertOutput8(const bayerV2Context_s* c, bayerV2Workspace_s* w) { convertOutput<true, false>(c, w); }
#endif
