#pragma once
// AVX2 lanes: 8 float or 32-bit lanes, 16 16-bit lanes. Include through ForEachTarget.h, which compiles
// them for AVX2 and only them.

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "platform/simd/LaneType.h"

namespace simd::avx2 {

inline __m256i splat16(uint16_t x) { return _mm256_set1_epi16(int16_t(x)); }
TELMORA_SIMD_X86_LANE_TYPE(F32, __m256, float, 8, _mm256_loadu_ps, _mm256_storeu_ps, _mm256_set1_ps,
                       _mm256_setzero_ps, float)
TELMORA_SIMD_X86_LANE_TYPE(I32, __m256i, int32_t, 8, _mm256_loadu_si256, _mm256_storeu_si256, _mm256_set1_epi32,
                       _mm256_setzero_si256, __m256i)
TELMORA_SIMD_X86_LANE_TYPE(U16, __m256i, uint16_t, 16, _mm256_loadu_si256, _mm256_storeu_si256, splat16,
                       _mm256_setzero_si256, __m256i)

inline I32 asI32(F32 v) { return {_mm256_castps_si256(v.raw)}; }
inline F32 asF32(I32 v) { return {_mm256_castsi256_ps(v.raw)}; }
inline I32 asI32(U16 v) { return {v.raw}; }
inline U16 asU16(I32 v) { return {v.raw}; }

// Floats. Comparisons give all-ones lanes where true; min and max answer b when either is NaN.
inline F32 operator+(F32 a, F32 b) { return {_mm256_add_ps(a.raw, b.raw)}; }
inline F32 operator-(F32 a, F32 b) { return {_mm256_sub_ps(a.raw, b.raw)}; }
inline F32 operator*(F32 a, F32 b) { return {_mm256_mul_ps(a.raw, b.raw)}; }
inline F32 operator/(F32 a, F32 b) { return {_mm256_div_ps(a.raw, b.raw)}; }
inline F32 operator==(F32 a, F32 b) { return {_mm256_cmp_ps(a.raw, b.raw, _CMP_EQ_OQ)}; }
inline F32 operator!=(F32 a, F32 b) { return {_mm256_cmp_ps(a.raw, b.raw, _CMP_NEQ_UQ)}; }
inline F32 operator<(F32 a, F32 b) { return {_mm256_cmp_ps(a.raw, b.raw, _CMP_LT_OQ)}; }
inline F32 operator<=(F32 a, F32 b) { return {_mm256_cmp_ps(a.raw, b.raw, _CMP_LE_OQ)}; }
inline F32 operator>(F32 a, F32 b) { return {_mm256_cmp_ps(a.raw, b.raw, _CMP_GT_OQ)}; }
inline F32 operator>=(F32 a, F32 b) { return {_mm256_cmp_ps(a.raw, b.raw, _CMP_GE_OQ)}; }
inline F32 operator&(F32 a, F32 b) { return {_mm256_and_ps(a.raw, b.raw)}; }
inline F32 operator|(F32 a, F32 b) { return {_mm256_or_ps(a.raw, b.raw)}; }
inline F32 operator^(F32 a, F32 b) { return {_mm256_xor_ps(a.raw, b.raw)}; }
inline F32 andNot(F32 a, F32 b) { return {_mm256_andnot_ps(a.raw, b.raw)}; }
inline F32 select(F32 mask, F32 a, F32 b) { return (mask & a) | andNot(mask, b); }
inline F32 min(F32 a, F32 b) { return {_mm256_min_ps(a.raw, b.raw)}; }
inline F32 max(F32 a, F32 b) { return {_mm256_max_ps(a.raw, b.raw)}; }
inline F32 abs(F32 a) { return {_mm256_and_ps(a.raw, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)))}; }
inline F32 sqrt(F32 a) { return {_mm256_sqrt_ps(a.raw)}; }

// 32-bit integers, wrapping; products are the exact low 32 bits.
inline I32 operator+(I32 a, I32 b) { return {_mm256_add_epi32(a.raw, b.raw)}; }
inline I32 operator-(I32 a, I32 b) { return {_mm256_sub_epi32(a.raw, b.raw)}; }
inline I32 operator*(I32 a, I32 b) { return {_mm256_mullo_epi32(a.raw, b.raw)}; }
inline I32 operator&(I32 a, I32 b) { return {_mm256_and_si256(a.raw, b.raw)}; }
inline I32 operator|(I32 a, I32 b) { return {_mm256_or_si256(a.raw, b.raw)}; }
inline I32 operator^(I32 a, I32 b) { return {_mm256_xor_si256(a.raw, b.raw)}; }
inline I32 operator~(I32 a) { return {_mm256_xor_si256(a.raw, _mm256_set1_epi32(-1))}; }
inline I32 andNot(I32 a, I32 b) { return {_mm256_andnot_si256(a.raw, b.raw)}; }
inline I32 operator==(I32 a, I32 b) { return {_mm256_cmpeq_epi32(a.raw, b.raw)}; }
inline I32 operator!=(I32 a, I32 b) { return ~(a == b); }
inline I32 operator<(I32 a, I32 b) { return {_mm256_cmpgt_epi32(b.raw, a.raw)}; }
inline I32 operator>(I32 a, I32 b) { return {_mm256_cmpgt_epi32(a.raw, b.raw)}; }
inline I32 operator<=(I32 a, I32 b) { return ~(a > b); }
inline I32 operator>=(I32 a, I32 b) { return ~(a < b); }
inline I32 select(I32 mask, I32 a, I32 b) { return (mask & a) | andNot(mask, b); }
inline I32 min(I32 a, I32 b) { return {_mm256_min_epi32(a.raw, b.raw)}; }
inline I32 max(I32 a, I32 b) { return {_mm256_max_epi32(a.raw, b.raw)}; }
// Bit i set where lane i's top bit is (all of a mask's lane).
inline int laneBits(I32 a) { return _mm256_movemask_ps(_mm256_castsi256_ps(a.raw)); }
template <int k> inline I32 shiftLeft(I32 a) { return {_mm256_slli_epi32(a.raw, k)}; }
template <int k> inline I32 shiftRight(I32 a) { return {_mm256_srai_epi32(a.raw, k)}; }
template <int k> inline I32 shiftRightLogical(I32 a) { return {_mm256_srli_epi32(a.raw, k)}; }

// By a count known at run time (0 and above; 32 and above give 0).
inline I32 shiftRightLogicalBy(I32 a, int n) { return {_mm256_srl_epi32(a.raw, _mm_cvtsi32_si128(n))}; }

// Conversions. Floats to integers: NaN and values out of range give INT32_MIN.
inline F32 toF32(I32 a) { return {_mm256_cvtepi32_ps(a.raw)}; }
inline I32 truncateToI32(F32 a) { return {_mm256_cvttps_epi32(a.raw)}; }
inline I32 roundToI32(F32 a) { return {_mm256_cvtps_epi32(a.raw)}; }  // nearest, ties to even

// 16-bit unsigned lanes.
inline U16 operator+(U16 a, U16 b) { return {_mm256_add_epi16(a.raw, b.raw)}; }
inline U16 operator-(U16 a, U16 b) { return {_mm256_sub_epi16(a.raw, b.raw)}; }
inline U16 operator&(U16 a, U16 b) { return {_mm256_and_si256(a.raw, b.raw)}; }
inline U16 operator|(U16 a, U16 b) { return {_mm256_or_si256(a.raw, b.raw)}; }
inline U16 operator^(U16 a, U16 b) { return {_mm256_xor_si256(a.raw, b.raw)}; }
inline U16 andNot(U16 a, U16 b) { return {_mm256_andnot_si256(a.raw, b.raw)}; }
inline U16 operator==(U16 a, U16 b) { return {_mm256_cmpeq_epi16(a.raw, b.raw)}; }
inline U16 operator>(U16 a, U16 b) {
    const __m256i bias = _mm256_set1_epi16(int16_t(0x8000));
    return {_mm256_cmpgt_epi16(_mm256_xor_si256(a.raw, bias), _mm256_xor_si256(b.raw, bias))};
}
inline U16 operator<(U16 a, U16 b) { return b > a; }
inline U16 select(U16 mask, U16 a, U16 b) { return (mask & a) | andNot(mask, b); }
// (a + b + 1) >> 1.
inline U16 average(U16 a, U16 b) { return {_mm256_avg_epu16(a.raw, b.raw)}; }
// Whether any bit of any lane is set.
inline bool any(U16 a) { return !_mm256_testz_si256(a.raw, a.raw); }
inline U16 addSaturated(U16 a, U16 b) { return {_mm256_adds_epu16(a.raw, b.raw)}; }
inline U16 subtractSaturated(U16 a, U16 b) { return {_mm256_subs_epu16(a.raw, b.raw)}; }
inline U16 min(U16 a, U16 b) { return {_mm256_min_epu16(a.raw, b.raw)}; }
inline U16 max(U16 a, U16 b) { return {_mm256_max_epu16(a.raw, b.raw)}; }
// Low and high 16 bits of the 32-bit products.
inline U16 multiplyLow(U16 a, U16 b) { return {_mm256_mullo_epi16(a.raw, b.raw)}; }
inline U16 multiplyHigh(U16 a, U16 b) { return {_mm256_mulhi_epu16(a.raw, b.raw)}; }
template <int k> inline U16 shiftLeft(U16 a) { return {_mm256_slli_epi16(a.raw, k)}; }
template <int k> inline U16 shiftRightLogical(U16 a) { return {_mm256_srli_epi16(a.raw, k)}; }
// I32::lanes unsigned 16-bit values from p, widened.
inline I32 loadWidened(const uint16_t* p) {
    return {_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))};
}
// Lanes 0 .. lanes/2-1 (low) and lanes/2 .. lanes-1 (high) widened to 32 bits.
inline I32 widenLow(U16 a) { return {_mm256_cvtepu16_epi32(_mm256_castsi256_si128(a.raw))}; }
inline I32 widenHigh(U16 a) { return {_mm256_cvtepu16_epi32(_mm256_extracti128_si256(a.raw, 1))}; }
// The exact 32-bit products of the low lanes (0 .. lanes/2-1) and of the high ones.
inline void multiplyWiden(U16 a, U16 b, I32& low, I32& high) {
    const __m256i lo = _mm256_mullo_epi16(a.raw, b.raw), hi = _mm256_mulhi_epu16(a.raw, b.raw);
    const __m256i l = _mm256_unpacklo_epi16(lo, hi), h = _mm256_unpackhi_epi16(lo, hi);  // per 128-bit half
    low = {_mm256_permute2x128_si256(l, h, 0x20)};
    high = {_mm256_permute2x128_si256(l, h, 0x31)};
}
// The same with the lanes read as signed 16-bit values.
inline void multiplyWidenSigned(U16 a, U16 b, I32& low, I32& high) {
    const __m256i lo = _mm256_mullo_epi16(a.raw, b.raw), hi = _mm256_mulhi_epi16(a.raw, b.raw);
    const __m256i l = _mm256_unpacklo_epi16(lo, hi), h = _mm256_unpackhi_epi16(lo, hi);  // per 128-bit half
    low = {_mm256_permute2x128_si256(l, h, 0x20)};
    high = {_mm256_permute2x128_si256(l, h, 0x31)};
}
// lo's lanes then hi's, each held at 0 .. 65535.
inline U16 narrowSaturated(I32 lo, I32 hi) {
    return {_mm256_permute4x64_epi64(_mm256_packus_epi32(lo.raw, hi.raw), 0xd8)};
}

// ---- Double and 64-bit lanes, pair sums, reciprocal estimates (half as many lanes as F32) ----
TELMORA_SIMD_X86_LANE_TYPE(F64, __m256d, double, 4, _mm256_loadu_pd, _mm256_storeu_pd, _mm256_set1_pd,
                       _mm256_setzero_pd, double)
inline __m256i splat64(int64_t x) { return _mm256_set1_epi64x(x); }
TELMORA_SIMD_X86_LANE_TYPE(I64, __m256i, int64_t, 4, _mm256_loadu_si256, _mm256_storeu_si256, splat64,
                       _mm256_setzero_si256, __m256i)

inline I64 asI64(I32 v) { return {v.raw}; }
inline I32 asI32(I64 v) { return {v.raw}; }

// Doubles, as the floats: comparisons give all-ones lanes; min answers b when either is NaN.
inline F64 operator+(F64 a, F64 b) { return {_mm256_add_pd(a.raw, b.raw)}; }
inline F64 operator-(F64 a, F64 b) { return {_mm256_sub_pd(a.raw, b.raw)}; }
inline F64 operator*(F64 a, F64 b) { return {_mm256_mul_pd(a.raw, b.raw)}; }
inline F64 operator/(F64 a, F64 b) { return {_mm256_div_pd(a.raw, b.raw)}; }
inline F64 operator<(F64 a, F64 b) { return {_mm256_cmp_pd(a.raw, b.raw, _CMP_LT_OQ)}; }
inline F64 operator>=(F64 a, F64 b) { return {_mm256_cmp_pd(a.raw, b.raw, _CMP_GE_OQ)}; }
inline F64 operator&(F64 a, F64 b) { return {_mm256_and_pd(a.raw, b.raw)}; }
inline F64 operator|(F64 a, F64 b) { return {_mm256_or_pd(a.raw, b.raw)}; }
inline F64 andNot(F64 a, F64 b) { return {_mm256_andnot_pd(a.raw, b.raw)}; }
inline F64 select(F64 mask, F64 a, F64 b) { return (mask & a) | andNot(mask, b); }
inline F64 min(F64 a, F64 b) { return {_mm256_min_pd(a.raw, b.raw)}; }
// I32's lanes 0 .. F64::lanes-1 (low) and the rest (high), exactly.
inline F64 toF64Low(I32 a) { return {_mm256_cvtepi32_pd(_mm256_castsi256_si128(a.raw))}; }
inline F64 toF64High(I32 a) { return {_mm256_cvtepi32_pd(_mm256_extracti128_si256(a.raw, 1))}; }
// low's lanes then high's, truncated; NaN and values out of range give INT32_MIN.
inline I32 truncateToI32(F64 low, F64 high) {
    return {_mm256_set_m128i(_mm256_cvttpd_epi32(high.raw), _mm256_cvttpd_epi32(low.raw))};
}
// low's lanes then high's, rounded to the nearest float.
inline F32 toF32(F64 low, F64 high) { return {_mm256_set_m128(_mm256_cvtpd_ps(high.raw), _mm256_cvtpd_ps(low.raw))}; }

// 64-bit integers, wrapping.
inline I64 operator+(I64 a, I64 b) { return {_mm256_add_epi64(a.raw, b.raw)}; }
inline I64 operator&(I64 a, I64 b) { return {_mm256_and_si256(a.raw, b.raw)}; }
inline I64 operator|(I64 a, I64 b) { return {_mm256_or_si256(a.raw, b.raw)}; }
template <int k> inline I64 shiftLeft(I64 a) { return {_mm256_slli_epi64(a.raw, k)}; }
template <int k> inline I64 shiftRightLogical(I64 a) { return {_mm256_srli_epi64(a.raw, k)}; }
// By a count known at run time (0 and above; 64 and above give 0).
inline I64 shiftRightLogicalBy(I64 a, int n) { return {_mm256_srl_epi64(a.raw, _mm_cvtsi32_si128(n))}; }
// The exact unsigned products of the even 32-bit lanes (0, 2, ..), one a 64-bit lane.
inline I64 multiplyEven(I32 a, I32 b) { return {_mm256_mul_epu32(a.raw, b.raw)}; }

// Lane i: a[2i] b[2i] + a[2i+1] b[2i+1], the lanes read as signed 16-bit values, the sum wrapping.
inline I32 multiplyAddPairs(U16 a, U16 b) { return {_mm256_madd_epi16(a.raw, b.raw)}; }

// An estimate of 1 / a, to be refined by the caller: the processor's, lane for lane the SSE2 one.
inline F32 reciprocalEstimate(F32 a) { return {_mm256_rcp_ps(a.raw)}; }

// U16::lanes bytes from p, widened; and stored back, each lane held at 0 .. 255.
inline U16 loadWidenedBytes(const uint8_t* p) {
    return {_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))};
}
inline void storeBytes(U16 v, uint8_t* p) {
    const __m256i held = _mm256_min_epu16(v.raw, _mm256_set1_epi16(255));
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(held, held), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
}
// ---- end of double and 64-bit lanes ----

#include "platform/simd/LanesShared.inc"

// ---- 64-bit lanes for the kernel lanes: the remaining comparisons, lane bits and F32 halves widened ----
inline F64 operator==(F64 a, F64 b) { return {_mm256_cmp_pd(a.raw, b.raw, _CMP_EQ_OQ)}; }
inline F64 operator<=(F64 a, F64 b) { return {_mm256_cmp_pd(a.raw, b.raw, _CMP_LE_OQ)}; }
inline F64 operator>(F64 a, F64 b) { return {_mm256_cmp_pd(a.raw, b.raw, _CMP_GT_OQ)}; }
inline int laneBits(F64 a) { return _mm256_movemask_pd(a.raw); }
// F32's lanes 0 .. F64::lanes-1 (low) and the rest (high), exactly.
inline F64 toF64Low(F32 a) { return {_mm256_cvtps_pd(_mm256_castps256_ps128(a.raw))}; }
inline F64 toF64High(F32 a) { return {_mm256_cvtps_pd(_mm256_extractf128_ps(a.raw, 1))}; }
// ---- end of 64-bit lanes for the kernel lanes ----

// The 4 x lanes floats from p as 4-component pixels: c0 lane i = p[4i], c1 = p[4i + 1], and so on.
inline void loadDeinterleave4(const float* p, F32& c0, F32& c1, F32& c2, F32& c3) {
    // Pixels k and k + 4 side by side, then a transpose within each 128-bit half.
    auto pair = [p](int k) { return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 4 * k)), _mm_loadu_ps(p + 4 * k + 16), 1); };
    const __m256 a = pair(0), b = pair(1), c = pair(2), d = pair(3);
    const __m256 ab0 = _mm256_unpacklo_ps(a, b), ab1 = _mm256_unpackhi_ps(a, b), cd0 = _mm256_unpacklo_ps(c, d),
                 cd1 = _mm256_unpackhi_ps(c, d);
    c0 = {_mm256_shuffle_ps(ab0, cd0, 0x44)}, c1 = {_mm256_shuffle_ps(ab0, cd0, 0xEE)};
    c2 = {_mm256_shuffle_ps(ab1, cd1, 0x44)}, c3 = {_mm256_shuffle_ps(ab1, cd1, 0xEE)};
}
// The four components of lane i's pixel from at[i], split as loadDeinterleave4 splits a row.
inline void gatherDeinterleave4(const float* const* at, F32& c0, F32& c1, F32& c2, F32& c3) {
    auto pair = [at](int k) { return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(at[k])), _mm_loadu_ps(at[k + 4]), 1); };
    const __m256 a = pair(0), b = pair(1), c = pair(2), d = pair(3);
    const __m256 ab0 = _mm256_unpacklo_ps(a, b), ab1 = _mm256_unpackhi_ps(a, b), cd0 = _mm256_unpacklo_ps(c, d),
                 cd1 = _mm256_unpackhi_ps(c, d);
    c0 = {_mm256_shuffle_ps(ab0, cd0, 0x44)}, c1 = {_mm256_shuffle_ps(ab0, cd0, 0xEE)};
    c2 = {_mm256_shuffle_ps(ab1, cd1, 0x44)}, c3 = {_mm256_shuffle_ps(ab1, cd1, 0xEE)};
}

}  // namespace simd::avx2
