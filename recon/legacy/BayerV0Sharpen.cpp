// Green sharpening of the method-0 engine in the square-root domain, in a portable form and an SSE2 form
// that gives the same results: a separable 9-tap blur with a ring of rows, a detail gain that grows with
// the local detail above a threshold, and the square back to linear units.

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "recon/legacy/BayerV0Stages.h"
#include "recon/legacy/LegacyCommon.h"
#include "recon/legacy/LegacySIMD.h"

namespace {

using i64 = int64_t;

constexpr int kRing = 9;

uint16_t* row(uint16_t* plane, uint64_t pitch, i64 y) { return planeRow(plane, pitch, uint64_t(y)); }

// sum of tap x sample over the nine taps, shifted by 16 and held at 65535: taps that were rounded up can
// carry a flat 65535 a little beyond it.
uint16_t blurAt(const uint16_t* const samples[kRing], i64 x, const uint16_t taps[5]) {
    uint64_t sum = 0;
    for (int o = -4; o <= 4; ++o) sum += uint64_t(taps[std::abs(o)]) * samples[o + 4][x];
    return uint16_t(std::min<uint64_t>(sum >> 16, 65535));
}

uint16_t rowBlurAt(const uint16_t* s, i64 x, i64 width, const uint16_t taps[5]) {
    uint64_t sum = 0;
    for (int o = -4; o <= 4; ++o) sum += uint64_t(taps[std::abs(o)]) * s[std::clamp<i64>(x + o, 0, width - 1)];
    return uint16_t(std::min<uint64_t>(sum >> 16, 65535));
}

uint16_t sharpenSample(i64 S, i64 blur, const bayerV0SharpenParams_s& p) {
    const i64 d = S - blur;
    const i64 ad = d < 0 ? -d : d;
    const i64 m = std::clamp<i64>(((ad * p.edgeGain) >> 10) - p.threshold, 0, 65535);
    const i64 gain = (((ad * p.intensity) >> 16) * m) >> 16;
    const i64 s = std::clamp<i64>(S + (d > 0 ? gain : d < 0 ? -gain : 0), 0, 65535);
    return uint16_t((s * s) >> 16);
}

// ---- SSE2 helpers ----

inline __m128i weightedSum8(const __m128i v[kRing], const __m128i tap[kRing]) {
    return legacy::simd::weightedSum<kRing>(v, tap);
}

inline __m128i sharpen8(__m128i S, __m128i blur, const bayerV0SharpenParams_s& p) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i above = _mm_subs_epu16(S, blur), below = _mm_subs_epu16(blur, S);
    const __m128i ad = _mm_or_si128(above, below);
    const __m128i positive = _mm_xor_si128(_mm_cmpeq_epi16(above, zero), _mm_set1_epi16(-1));
    // m = (|d| x edge gain) >> 10 - threshold, held at 0..65535.
    const __m128i e = _mm_set1_epi16(int16_t(uint16_t(p.edgeGain)));
    const __m128i lo = _mm_mullo_epi16(ad, e), hi = _mm_mulhi_epu16(ad, e);
    const __m128i t = _mm_set1_epi32(int32_t(p.threshold + 32768));
    const __m128i m0 = _mm_sub_epi32(_mm_srli_epi32(_mm_unpacklo_epi16(lo, hi), 10), t);
    const __m128i m1 = _mm_sub_epi32(_mm_srli_epi32(_mm_unpackhi_epi16(lo, hi), 10), t);
    const __m128i m = _mm_xor_si128(_mm_packs_epi32(m0, m1), _mm_set1_epi16(int16_t(0x8000)));
    const __m128i a = _mm_mulhi_epu16(ad, _mm_set1_epi16(int16_t(uint16_t(p.intensity))));
    const __m128i gain = _mm_mulhi_epu16(a, m);
    const __m128i s = _mm_or_si128(_mm_and_si128(positive, _mm_adds_epu16(S, gain)),
                                   _mm_andnot_si128(positive, _mm_subs_epu16(S, gain)));
    return _mm_mulhi_epu16(s, s);
}

using legacy::simd::load8;
using legacy::simd::store8;

template <bool simd>
int32_t sharpenGreen(bayerV0Context_s* c, const bayerV0SharpenParams_s& p) {
    const i64 W = i64(c->rawWidth), H = i64(c->rawHeight);
    const uint64_t pitch = c->planeRowBytes;
    const uint16_t* root = bayerV0SquareRootTable();
    for (i64 y = 0; y < H; ++y) {
        const uint16_t* g = row(c->green, pitch, y);
        uint16_t* s = row(c->sharpenedGreen, pitch, y);
        for (i64 x = 0; x < W; ++x) s[x] = root[g[x]];
    }
    __m128i tap[kRing];
    for (int k = 0; k < kRing; ++k) tap[k] = _mm_set1_epi16(int16_t(p.taps[std::abs(k - 4)]));

    auto filterRow = [&](i64 y) {
        const uint16_t* s = row(c->sharpenedGreen, pitch, y);
        uint16_t* out = row(c->sharpenScratch, pitch, y % kRing);
        i64 x = 0;
        if constexpr (simd) {
            for (; x < std::min<i64>(4, W); ++x) out[x] = rowBlurAt(s, x, W, p.taps);
            for (; x + 8 + 4 <= W; x += 8) {
                __m128i v[kRing];
                for (int k = 0; k < kRing; ++k) v[k] = load8(s + x + k - 4);
                store8(out + x, weightedSum8(v, tap));
            }
        }
        for (; x < W; ++x) out[x] = rowBlurAt(s, x, W, p.taps);
    };
    i64 filtered = -1;
    for (i64 y = 0; y < H; ++y) {
        const i64 need = std::min(y + 4, H - 1);
        while (filtered < need) filterRow(++filtered);
        const uint16_t* ring[kRing];
        for (int o = -4; o <= 4; ++o)
            ring[o + 4] = row(c->sharpenScratch, pitch, std::clamp<i64>(y + o, 0, H - 1) % kRing);
        uint16_t* s = row(c->sharpenedGreen, pitch, y);
        i64 x = 0;
        if constexpr (simd) {
            for (; x + 8 <= W; x += 8) {
                __m128i v[kRing];
                for (int k = 0; k < kRing; ++k) v[k] = load8(ring[k] + x);
                store8(s + x, sharpen8(load8(s + x), weightedSum8(v, tap), p));
            }
        }
        for (; x < W; ++x) s[x] = sharpenSample(s[x], blurAt(ring, x, p.taps), p);
    }
    c->sharpenScratch = nullptr;
    return 1;
}

}  // namespace

const uint16_t* bayerV0SquareRootTable() { return legacy::squareRootTable(); }

bayerV0SharpenParams_s bayerV0SharpenParams(float radius, float intensity, float edgeIntensity, float threshold) {
    bayerV0SharpenParams_s p{};
    float t[5];
    bayerV0GaussianKernel(9, t, radius);
    for (int i = 0; i < 5; ++i) p.taps[i] = uint16_t(std::min<i64>(std::lround(double(t[i]) * 65536.0), 65535));
    p.intensity = i64(std::round(double(intensity) * 65535.0));
    p.edgeGain = i64(std::round(double(edgeIntensity) * 1024.0));
    p.threshold = i64(std::round(double(threshold) * 65535.0));
    return p;
}

bool bayerV0SharpenSIMDApplies(const bayerV0SharpenParams_s& p) {
    return p.intensity >= 0 && p.intensity <= 65535 && p.edgeGain >= 0 && p.edgeGain <= 65535 &&
           p.threshold >= -(i64(1) << 24) && p.threshold <= (i64(1) << 24);
}

int32_t bayerV0SharpenGreen(bayerV0Context_s* c, const bayerV0SharpenParams_s& p) { return sharpenGreen<false>(c, p); }

int32_t bayerV0SharpenGreenSIMD(bayerV0Context_s* c, const bayerV0SharpenParams_s& p) {
    if (!bayerV0SharpenSIMDApplies(p)) return sharpenGreen<false>(c, p);
    return sharpenGreen<true>(c, p);
}
