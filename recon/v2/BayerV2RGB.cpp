// Full-resolution red and blue: chroma and its paired green interpolated in the square-root domain, plus
// the pixel's green detail, scaled up by the blurred colour's chroma-to-green ratio where the chroma is
// bright and stronger than green.

#include <algorithm>
#include <cstring>

#include "platform/simd/Simd.h"
#if TELMORA_SIMD_X86
#include <emmintrin.h>
#endif

#include "recon/v2/BayerV2Context.h"

namespace {

using i64 = int64_t;

// The column parity of a chroma colour (0 red, 2 blue) in the first row of a phase's cell; -1 when the row
// has none of it.
int chromaParity(int32_t rowPhase, int colour) {
    switch (rowPhase & 3) {
        case 0: return colour == 2 ? 1 : -1;  // G B
        case 1: return colour == 0 ? 1 : -1;  // G R
        case 2: return colour == 2 ? 0 : -1;  // B G
        default: return colour == 0 ? 0 : -1;  // R G
    }
}

// Fills the two-photosite frame the stage does not reach from the nearest written samples.
void fillFrame(uint16_t* plane, uint64_t rowBytes, i64 W, i64 H) {
    for (i64 y = 2; y < H - 2; ++y) {
        uint16_t* p = v2Row(plane, rowBytes, y);
        p[0] = p[1] = p[2];
        p[W - 1] = p[W - 2] = p[W - 3];
    }
    const size_t bytes = size_t(W) * 2;
    std::memcpy(v2Row(plane, rowBytes, 0), v2Row(plane, rowBytes, 2), bytes);
    std::memcpy(v2Row(plane, rowBytes, 1), v2Row(plane, rowBytes, 2), bytes);
    std::memcpy(v2Row(plane, rowBytes, H - 2), v2Row(plane, rowBytes, H - 3), bytes);
    std::memcpy(v2Row(plane, rowBytes, H - 1), v2Row(plane, rowBytes, H - 3), bytes);
}

// Step 4 of one colour: c and g the interpolated root-domain chroma and paired green, G the final green,
// Ch and Gh (at least 1) the blurred colour and green.
inline uint16_t chromaValue(i64 c, i64 g, i64 G, i64 Ch, i64 Gh, i64 knee, i64 kneeScale) {
    const i64 Clin = (c * c + 32768) >> 16, Gpair = (g * g + 32768) >> 16;
    i64 detail = G - Gpair;
    const i64 w = std::clamp<i64>((Clin * 8389 - 25164952) >> 12, 0, 4096);
    const i64 ratio = ((uint32_t(Ch) << 16) / uint32_t(Gh) + 2048) >> 12;
    const i64 factor = std::max<i64>(ratio * w, 65536);
    if (factor > 131072) {
        const i64 s = Gpair >= knee ? 16384 : (kneeScale * 16384 * Gpair + 32768) >> 16;
        const i64 L = (s * Gpair + 32768) >> 16;
        detail = std::clamp(detail, -L, L);
    }
    return uint16_t(std::clamp<i64>(((detail * factor + 32768) >> 16) + Clin, 0, 65535));
}

// One row of the stage: the rows above, at and below in the mosaic (pairs converted), the final green,
// the two half-size rows, the outputs; the parities of red and blue in this row and in the others.
struct rgbRow_s {
    const uint16_t* up;
    const uint16_t* mid;
    const uint16_t* down;
    const uint16_t* G;
    const uint16_t* P;
    const uint16_t* F;
    uint16_t* out[3];  // red, -, blue
    int own[3], other[3];
    i64 knee, kneeScale;

    // The blurred colour of channel ch at pixel x.
    i64 blurred(i64 x, int ch) const {
        const i64 h = 3 * (x >> 1), hFar = (x & 1) ? h + 3 : h - 3;
        return (9 * i64(P[h + ch]) + 3 * i64(F[h + ch]) + 3 * i64(P[hFar + ch]) + F[hFar + ch] + 8) >> 4;
    }
    // Step 2: the interpolated c and g of a colour at pixel x.
    void interpolate(i64 x, int colour, i64& c, i64& g) const {
        if (own[colour] >= 0) {
            if ((x & 1) == own[colour]) {
                c = mid[x], g = mid[x - 1];
            } else {
                c = (i64(mid[x - 1]) + mid[x + 1] + 1) >> 1;
                g = (i64(mid[x - 2]) + mid[x] + 1) >> 1;
            }
        } else if ((x & 1) == other[colour]) {
            c = (i64(up[x]) + down[x] + 1) >> 1;
            g = (i64(up[x - 1]) + down[x - 1] + 1) >> 1;
        } else {
            c = (i64(up[x - 1]) + up[x + 1] + down[x - 1] + down[x + 1] + 2) >> 2;
            g = (i64(up[x - 2]) + up[x] + down[x - 2] + down[x] + 2) >> 2;
        }
    }
    void pixel(i64 x) const {
        const i64 Gh = std::max<i64>(blurred(x, 1), 1);
        for (int colour : {0, 2}) {
            i64 c, g;
            interpolate(x, colour, c, g);
            out[colour][x] = chromaValue(c, g, G[x], blurred(x, colour), Gh, knee, kneeScale);
        }
    }
};

#if TELMORA_SIMD_X86
inline __m128i load8(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Four signed 32-bit lanes held to 0..65535 and packed with the next four.
inline __m128i packUnsigned(__m128i lo, __m128i hi) {
    const __m128i offset = _mm_set1_epi32(32768);
    return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(lo, offset), _mm_sub_epi32(hi, offset)), _mm_set1_epi16(int16_t(0x8000)));
}

// (a + b + c + d + 2) >> 2 of eight unsigned 16-bit lanes.
inline __m128i mean4(__m128i a, __m128i b, __m128i c, __m128i d) {
    const __m128i z = _mm_setzero_si128(), two = _mm_set1_epi32(2);
    auto half = [&](auto unpack) {
        const __m128i s = _mm_add_epi32(_mm_add_epi32(unpack(a, z), unpack(b, z)), _mm_add_epi32(unpack(c, z), unpack(d, z)));
        return _mm_srli_epi32(_mm_add_epi32(s, two), 2);
    };
    const __m128i lo = half([](__m128i u, __m128i v) { return _mm_unpacklo_epi16(u, v); });
    const __m128i hi = half([](__m128i u, __m128i v) { return _mm_unpackhi_epi16(u, v); });
    return packUnsigned(lo, hi);
}

// (v^2 + 32768) >> 16 of eight unsigned 16-bit lanes.
inline __m128i squaredBack(__m128i v) {
    return _mm_add_epi16(_mm_mulhi_epu16(v, v), _mm_srli_epi16(_mm_mullo_epi16(v, v), 15));
}

// Eight pixels from x: c and g of both colours as vectors; the colour-difference value where the factor
// is 1.0 (ratio times weight at most 65536), the portable step 4 in the other lanes, which therefore
// use the portable ratio.
void rowGroupSSE2(const rgbRow_s& row, i64 x) {
    const __m128i M0 = load8(row.mid + x), Mm1 = load8(row.mid + x - 1), Mp1 = load8(row.mid + x + 1),
                  Mm2 = load8(row.mid + x - 2);
    const __m128i U0 = load8(row.up + x), Um1 = load8(row.up + x - 1), Up1 = load8(row.up + x + 1),
                  Um2 = load8(row.up + x - 2);
    const __m128i D0 = load8(row.down + x), Dm1 = load8(row.down + x - 1), Dp1 = load8(row.down + x + 1),
                  Dm2 = load8(row.down + x - 2);
    // Lanes at even columns (x is even).
    const __m128i even = _mm_set_epi16(0, -1, 0, -1, 0, -1, 0, -1);
    auto select = [](__m128i mask, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); };
    const __m128i G = load8(row.G + x);
    // The blurred colours, made when a lane's weight is above 0 (a ratio can then matter).
    alignas(16) int32_t Ch[3][8];
    bool haveBlurred = false;
    auto blurredColours = [&] {
        if (haveBlurred) return;
        for (int k = 0; k < 8; ++k)
            for (int ch = 0; ch < 3; ++ch) Ch[ch][k] = int32_t(row.blurred(x + k, ch));
        for (int k = 0; k < 8; ++k) Ch[1][k] = std::max(Ch[1][k], 1);
        haveBlurred = true;
    };
    for (int colour : {0, 2}) {
        __m128i c, g;
        if (row.own[colour] >= 0) {
            const __m128i site = row.own[colour] == 0 ? even : _mm_xor_si128(even, _mm_set1_epi16(-1));
            c = select(site, M0, _mm_avg_epu16(Mm1, Mp1));
            g = select(site, Mm1, _mm_avg_epu16(Mm2, M0));
        } else {
            const __m128i column = row.other[colour] == 0 ? even : _mm_xor_si128(even, _mm_set1_epi16(-1));
            c = select(column, _mm_avg_epu16(U0, D0), mean4(Um1, Up1, Dm1, Dp1));
            g = select(column, _mm_avg_epu16(Um1, Dm1), mean4(Um2, U0, Dm2, D0));
        }
        const __m128i Clin = squaredBack(c), Gpair = squaredBack(g);
        // The weight, held to 0..4096 through signed 16 bits.
        const __m128i product16lo = _mm_mullo_epi16(Clin, _mm_set1_epi16(8389)), product16hi = _mm_mulhi_epu16(Clin, _mm_set1_epi16(8389));
        const __m128i base = _mm_set1_epi32(25164952);
        const __m128i wlo = _mm_srai_epi32(_mm_sub_epi32(_mm_unpacklo_epi16(product16lo, product16hi), base), 12);
        const __m128i whi = _mm_srai_epi32(_mm_sub_epi32(_mm_unpackhi_epi16(product16lo, product16hi), base), 12);
        const __m128i w = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(wlo, whi), _mm_setzero_si128()), _mm_set1_epi16(4096));
        // Lanes whose factor may exceed 1.0, ratio (32 Ch + Gh) / (2 Gh) times the weight above 65536: the
        // quotient in single precision, whose relative error the margin covers (the test may flag a lane
        // too many, never one too few; flagged lanes take the portable arithmetic).
        int slow = 0;
        if (_mm_movemask_epi8(_mm_cmpgt_epi16(w, _mm_setzero_si128()))) {
            blurredColours();
            const __m128 bound = _mm_set1_ps(65536.0f * (1.0f - 1.0f / 1048576.0f));
            for (int h = 0; h < 2; ++h) {
                const __m128 Cc = _mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(Ch[colour] + 4 * h)));
                const __m128 Cg = _mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(Ch[1] + 4 * h)));
                const __m128 q = _mm_div_ps(_mm_add_ps(_mm_mul_ps(Cc, _mm_set1_ps(32.0f)), Cg), _mm_add_ps(Cg, Cg));
                const __m128i wh = h == 0 ? _mm_unpacklo_epi16(w, _mm_setzero_si128()) : _mm_unpackhi_epi16(w, _mm_setzero_si128());
                slow |= _mm_movemask_ps(_mm_cmpgt_ps(_mm_mul_ps(q, _mm_cvtepi32_ps(wh)), bound)) << (4 * h);
            }
        }
        // Clin + G - Gpair.
        const __m128i z = _mm_setzero_si128();
        const __m128i lo = _mm_sub_epi32(_mm_add_epi32(_mm_unpacklo_epi16(Clin, z), _mm_unpacklo_epi16(G, z)), _mm_unpacklo_epi16(Gpair, z));
        const __m128i hi = _mm_sub_epi32(_mm_add_epi32(_mm_unpackhi_epi16(Clin, z), _mm_unpackhi_epi16(G, z)), _mm_unpackhi_epi16(Gpair, z));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row.out[colour] + x), packUnsigned(lo, hi));
        if (slow) {
            alignas(16) uint16_t cs[8], gs[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(cs), c);
            _mm_store_si128(reinterpret_cast<__m128i*>(gs), g);
            for (; slow; slow &= slow - 1) {
                const int k = __builtin_ctz(unsigned(slow));
                row.out[colour][x + k] =
                    chromaValue(cs[k], gs[k], row.G[x + k], Ch[colour][k], Ch[1][k], row.knee, row.kneeScale);
            }
        }
    }
}
#endif

// The stage; `kVector` runs eight pixels a step.
template <bool kVector>
void reconstructRGB(const bayerV2Context_s* ctx, bayerV2Workspace_s* ws) {
    const bayerV2RGBRect_s& r = ws->rgb;
    const i64 W = i64(r.width), H = i64(r.rows);
    if (W < 6 || H < 6) return;
    const int32_t phase = ctx->cfaPhase >= 0 && ctx->cfaPhase <= 3 ? ctx->cfaPhase : 3;
    const uint16_t* sqrtTable = ctx->rgb.sqrtTable;

    // 1. Pairs in the square-root domain: each chroma photosite carries the root of its sample, the green
    // photosite to its left the root of the reconstructed green at the chroma photosite.
    for (i64 y = 1; y < H - 1; ++y) {
        uint16_t* m = v2Row(r.mosaic, r.mosaicRowBytes, y);
        const uint16_t* g = v2Row(r.greenSource, r.planeRowBytes, y);
        const int32_t rowPhase = (y & 1) ? phase ^ 3 : phase;
        const int parity = std::max(chromaParity(rowPhase, 0), chromaParity(rowPhase, 2));
        for (i64 c = parity == 0 ? 2 : 1; c < W - 1; c += 2) {
            m[c] = sqrtTable[m[c]];
            m[c - 1] = sqrtTable[g[c]];
        }
    }

    for (i64 y = 2; y < H - 2; ++y) {
        const int32_t rowPhase = (y & 1) ? phase ^ 3 : phase;
        rgbRow_s row;
        row.up = v2Row(r.mosaic, r.mosaicRowBytes, y - 1);
        row.mid = v2Row(r.mosaic, r.mosaicRowBytes, y);
        row.down = v2Row(r.mosaic, r.mosaicRowBytes, y + 1);
        row.G = v2Row(r.green, r.planeRowBytes, y);
        row.out[0] = v2Row(r.red, r.planeRowBytes, y);
        row.out[1] = nullptr;
        row.out[2] = v2Row(r.blue, r.planeRowBytes, y);
        const i64 v = y >> 1, vFar = (y & 1) ? v + 1 : v - 1;
        row.P = v2Row(r.halfSize, r.halfSizeRowBytes, v);
        row.F = v2Row(r.halfSize, r.halfSizeRowBytes, vFar);
        for (int colour : {0, 2}) row.own[colour] = chromaParity(rowPhase, colour), row.other[colour] = chromaParity(rowPhase ^ 3, colour);
        row.own[1] = row.other[1] = 0;
        row.knee = ctx->rgb.knee, row.kneeScale = ctx->rgb.kneeScale;
        i64 x = 2;
#if TELMORA_SIMD_X86
        if constexpr (kVector)
            for (; x + 8 <= W - 2; x += 8) rowGroupSSE2(row, x);
#endif
        for (; x < W - 2; ++x) row.pixel(x);
    }
    fillFrame(r.red, r.planeRowBytes, W, H);
    fillFrame(r.blue, r.planeRowBytes, W, H);
}

}  // namespace

void bayerV2ReconstructRGB(const bayerV2Context_s* c, bayerV2Workspace_s* w) { reconstructRGB<false>(c, w); }
void bayerV2ReconstructRGBSSE2(const bayerV2Context_s* c, bayerV2Workspace_s* w) { reconstructRGB<true>(c, w); }
