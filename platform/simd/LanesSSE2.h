#pragma once
// SSE2 lanes: 4 float or 32-bit lanes, 8 16-bit lanes. Include through ForEachTarget.h, or (SSE2 being
// the x86-64 baseline) in SSE2 code guarded by TELMORA_SIMD_X86.

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "platform/simd/LaneType.h"

namespace simd::sse2 {

inline __m128i splat16(uint16_t x) { return _mm_set1_epi16(int16_t(x)); }
TELMORA_SIMD_X86_LANE_TYPE(F32, __m128, float, 4, _mm_loadu_ps, _mm_storeu_ps, _mm_set1_ps, _mm_setzero_ps, float)
TELMORA_SIMD_X86_LANE_TYPE(I32, __m128i, int32_t, 4, _mm_loadu_si128, _mm_storeu_si128, _mm_set1_epi32,
                       _mm_setzero_si128, __m128i)
TELMORA_SIMD_X86_LANE_TYPE(U16, __m128i, uint16_t, 8, _mm_loadu_si128, _mm_storeu_si128, splat16,
                       _mm_setzero_si128, __m128i)

inline I32 asI32(F32 v) { return {_mm_castps_si128(v.raw)}; }
inline F32 asF32(I32 v) { return {_mm_castsi128_ps(v.raw)}; }
inline I32 asI32(U16 v) { return {v.raw}; }
inline U16 asU16(I32 v) { return {v.raw}; }

// Floats. Comparisons give all-ones lanes where true; min and max answer b when either is NaN.
inline F32 operator+(F32 a, F32 b) { return {_mm_add_ps(a.raw, b.raw)}; }
inline F32 operator-(F32 a, F32 b) { return {_mm_sub_ps(a.raw, b.raw)}; }
inline F32 operator*(F32 a, F32 b) { return {_mm_mul_ps(a.raw, b.raw)}; }
inline F32 operator/(F32 a, F32 b) { return {_mm_div_ps(a.raw, b.raw)}; }
inline F32 operator==(F32 a, F32 b) { return {_mm_cmpeq_ps(a.raw, b.raw)}; }
inline F32 operator!=(F32 a, F32 b) { return {_mm_cmpneq_ps(a.raw, b.raw)}; }
inline F32 operator<(F32 a, F32 b) { return {_mm_cmplt_ps(a.raw, b.raw)}; }
inline F32 operator<=(F32 a, F32 b) { return {_mm_cmple_ps(a.raw, b.raw)}; }
inline F32 operator>(F32 a, F32 b) { return {_mm_cmplt_ps(b.raw, a.raw)}; }
inline F32 operator>=(F32 a, F32 b) { return {_mm_cmple_ps(b.raw, a.raw)}; }
inline F32 operator&(F32 a, F32 b) { return {_mm_and_ps(a.raw, b.raw)}; }
inline F32 operator|(F32 a, F32 b) { return {_mm_or_ps(a.raw, b.raw)}; }
inline F32 operator^(F32 a, F32 b) { return {_mm_xor_ps(a.raw, b.raw)}; }
inline F32 andNot(F32 a, F32 b) { return {_mm_andnot_ps(a.raw, b.raw)}; }
inline F32 select(F32 mask, F32 a, F32 b) { return (mask & a) | andNot(mask, b); }
inline F32 min(F32 a, F32 b) { return {_mm_min_ps(a.raw, b.raw)}; }
inline F32 max(F32 a, F32 b) { return {_mm_max_ps(a.raw, b.raw)}; }
inline F32 abs(F32 a) { return {_mm_and_ps(a.raw, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)))}; }
inline F32 sqrt(F32 a) { return {_mm_sqrt_ps(a.raw)}; }

// The exact low 32 bits of four 32-bit products (signed or unsigned alike).
inline __m128i multiplyLow32(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)), _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// 32-bit integers, wrapping; products are the exact low 32 bits.
inline I32 operator+(I32 a, I32 b) { return {_mm_add_epi32(a.raw, b.raw)}; }
inline I32 operator-(I32 a, I32 b) { return {_mm_sub_epi32(a.raw, b.raw)}; }
inline I32 operator*(I32 a, I32 b) { return {multiplyLow32(a.raw, b.raw)}; }
inline I32 operator&(I32 a, I32 b) { return {_mm_and_si128(a.raw, b.raw)}; }
inline I32 operator|(I32 a, I32 b) { return {_mm_or_si128(a.raw, b.raw)}; }
inline I32 operator^(I32 a, I32 b) { return {_mm_xor_si128(a.raw, b.raw)}; }
inline I32 operator~(I32 a) { return {_mm_xor_si128(a.raw, _mm_set1_epi32(-1))}; }
inline I32 andNot(I32 a, I32 b) { return {_mm_andnot_si128(a.raw, b.raw)}; }
inline I32 operator==(I32 a, I32 b) { return {_mm_cmpeq_epi32(a.raw, b.raw)}; }
inline I32 operator!=(I32 a, I32 b) { return ~(a == b); }
inline I32 operator<(I32 a, I32 b) { return {_mm_cmplt_epi32(a.raw, b.raw)}; }
inline I32 operator>(I32 a, I32 b) { return {_mm_cmpgt_epi32(a.raw, b.raw)}; }
inline I32 operator<=(I32 a, I32 b) { return ~(a > b); }
inline I32 operator>=(I32 a, I32 b) { return ~(a < b); }
inline I32 select(I32 mask, I32 a, I32 b) { return (mask & a) | andNot(mask, b); }
inline I32 min(I32 a, I32 b) { return select(a < b, a, b); }
inline I32 max(I32 a, I32 b) { return select(a > b, a, b); }
// Bit i set where lane i's top bit is (all of a mask's lane).
inline int laneBits(I32 a) { return _mm_movemask_ps(_mm_castsi128_ps(a.raw)); }
template <int k> inline I32 shiftLeft(I32 a) { return {_mm_slli_epi32(a.raw, k)}; }
template <int k> inline I32 shiftRight(I32 a) { return {_mm_srai_epi32(a.raw, k)}; }
template <int k> inline I32 shiftRightLogical(I32 a) { return {_mm_srli_epi32(a.raw, k)}; }

// By a count known at run time (0 and above; 32 and above give 0).
inline I32 shiftRightLogicalBy(I32 a, int n) { return {_mm_srl_epi32(a.raw, _mm_cvtsi32_si128(n))}; }

// Conversions. Floats to integers: NaN and values out of range give INT32_MIN.
inline F32 toF32(I32 a) { return {_mm_cvtepi32_ps(a.raw)}; }
inline I32 truncateToI32(F32 a) { return {_mm_cvttps_epi32(a.raw)}; }
inline I32 roundToI32(F32 a) { return {_mm_cvtps_epi32(a.raw)}; }  // nearest, ties to even

// 16-bit unsigned lanes.
inline U16 operator+(U16 a, U16 b) { return {_mm_add_epi16(a.raw, b.raw)}; }
inline U16 operator-(U16 a, U16 b) { return {_mm_sub_epi16(a.raw, b.raw)}; }
inline U16 operator&(U16 a, U16 b) { return {_mm_and_si128(a.raw, b.raw)}; }
inline U16 operator|(U16 a, U16 b) { return {_mm_or_si128(a.raw, b.raw)}; }
inline U16 operator^(U16 a, U16 b) { return {_mm_xor_si128(a.raw, b.raw)}; }
inline U16 andNot(U16 a, U16 b) { return {_mm_andnot_si128(a.raw, b.raw)}; }
inline U16 operator==(U16 a, U16 b) { return {_mm_cmpeq_epi16(a.raw, b.raw)}; }
inline U16 operator<(U16 a, U16 b) {
    const __m128i bias = _mm_set1_epi16(int16_t(0x8000));
    return {_mm_cmplt_epi16(_mm_xor_si128(a.raw, bias), _mm_xor_si128(b.raw, bias))};
}
inline U16 operator>(U16 a, U16 b) { return b < a; }
inline U16 select(U16 mask, U16 a, U16 b) { return (mask & a) | andNot(mask, b); }
// (a + b + 1) >> 1.
inline U16 average(U16 a, U16 b) { return {_mm_avg_epu16(a.raw, b.raw)}; }
// Whether any bit of any lane is set.
inline bool any(U16 a) { return _mm_movemask_epi8(_mm_cmpeq_epi8(a.raw, _mm_setzero_si128())) != 0xffff; }
inline U16 addSaturated(U16 a, U16 b) { return {_mm_adds_epu16(a.raw, b.raw)}; }
inline U16 subtractSaturated(U16 a, U16 b) { return {_mm_subs_epu16(a.raw, b.raw)}; }
inline U16 min(U16 a, U16 b) { return a - subtractSaturated(a, b); }
inline U16 max(U16 a, U16 b) { return b + subtractSaturated(a, b); }
// Low and high 16 bits of the 32-bit products.
inline U16 multiplyLow(U16 a, U16 b) { return {_mm_mullo_epi16(a.raw, b.raw)}; }
inline U16 multiplyHigh(U16 a, U16 b) { return {_mm_mulhi_epu16(a.raw, b.raw)}; }
template <int k> inline U16 shiftLeft(U16 a) { return {_mm_slli_epi16(a.raw, k)}; }
template <int k> inline U16 shiftRightLogical(U16 a) { return {_mm_srli_epi16(a.raw, k)}; }
// I32::lanes unsigned 16-bit values from p, widened.
inline I32 loadWidened(const uint16_t* p) {
    return {_mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128())};
}
// Lanes 0 .. lanes/2-1 (low) and lanes/2 .. lanes-1 (high) widened to 32 bits.
inline I32 widenLow(U16 a) { return {_mm_unpacklo_epi16(a.raw, _mm_setzero_si128())}; }
inline I32 widenHigh(U16 a) { return {_mm_unpackhi_epi16(a.raw, _mm_setzero_si128())}; }
// The exact 32-bit products of the low lanes (0 .. lanes/2-1) and of the high ones.
inline void multiplyWiden(U16 a, U16 b, I32& low, I32& high) {
    const __m128i lo = _mm_mullo_epi16(a.raw, b.raw), hi = _mm_mulhi_epu16(a.raw, b.raw);
    low = {_mm_unpacklo_epi16(lo, hi)};
    high = {_mm_unpackhi_epi16(lo, hi)};
}
// The same with the lanes read as signed 16-bit values.
inline void multiplyWidenSigned(U16 a, U16 b, I32& low, I32& high) {
    const __m128i lo = _mm_mullo_epi16(a.raw, b.raw), hi = _mm_mulhi_epi16(a.raw, b.raw);
    low = {_mm_unpacklo_epi16(lo, hi)};
    high = {_mm_unpackhi_epi16(lo, hi)};
}
// lo's lanes then hi's, each held at 0 .. 65535.
inline U16 narrowSaturated(I32 lo, I32 hi) {
    const I32 top = I32::splat(65535), zero = I32::zero();
    lo = max(min(lo, top), zero);
    hi = max(min(hi, top), zero);
    const __m128i bias = _mm_set1_epi32(32768);
    return {_mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(lo.raw, bias), _mm_sub_epi32(hi.raw, bias)),
                          _mm_set1_epi16(int16_t(0x8000)))};
}

// ---- Double and 64-bit lanes, pair sums, reciprocal estimates (half as many lanes as F32) ----
TELMORA_SIMD_X86_LANE_TYPE(F64, __m128d, double, 2, _mm_loadu_pd, _mm_storeu_pd, _mm_set1_pd, _mm_setzero_pd, double)
inline __m128i splat64(int64_t x) { return _mm_set1_epi64x(x); }
TELMORA_SIMD_X86_LANE_TYPE(I64, __m128i, int64_t, 2, _mm_loadu_si128, _mm_storeu_si128, splat64, _mm_setzero_si128,
                       __m128i)

inline I64 asI64(I32 v) { return {v.raw}; }
inline I32 asI32(I64 v) { return {v.raw}; }

// Doubles, as the floats: comparisons give all-ones lanes; min answers b when either is NaN.
inline F64 operator+(F64 a, F64 b) { return {_mm_add_pd(a.raw, b.raw)}; }
inline F64 operator-(F64 a, F64 b) { return {_mm_sub_pd(a.raw, b.raw)}; }
inline F64 operator*(F64 a, F64 b) { return {_mm_mul_pd(a.raw, b.raw)}; }
inline F64 operator/(F64 a, F64 b) { return {_mm_div_pd(a.raw, b.raw)}; }
inline F64 operator<(F64 a, F64 b) { return {_mm_cmplt_pd(a.raw, b.raw)}; }
inline F64 operator>=(F64 a, F64 b) { return {_mm_cmpge_pd(a.raw, b.raw)}; }
inline F64 operator&(F64 a, F64 b) { return {_mm_and_pd(a.raw, b.raw)}; }
inline F64 operator|(F64 a, F64 b) { return {_mm_or_pd(a.raw, b.raw)}; }
inline F64 andNot(F64 a, F64 b) { return {_mm_andnot_pd(a.raw, b.raw)}; }
inline F64 select(F64 mask, F64 a, F64 b) { return (mask & a) | andNot(mask, b); }
inline F64 min(F64 a, F64 b) { return {_mm_min_pd(a.raw, b.raw)}; }
// I32's lanes 0 .. F64::lanes-1 (low) and the rest (high), exactly.
inline F64 toF64Low(I32 a) { return {_mm_cvtepi32_pd(a.raw)}; }
inline F64 toF64High(I32 a) { return {_mm_cvtepi32_pd(_mm_srli_si128(a.raw, 8))}; }
// low's lanes then high's, truncated; NaN and values out of range give INT32_MIN.
inline I32 truncateToI32(F64 low, F64 high) {
    return {_mm_unpacklo_epi64(_mm_cvttpd_epi32(low.raw), _mm_cvttpd_epi32(high.raw))};
}
// low's lanes then high's, rounded to the nearest float.
inline F32 toF32(F64 low, F64 high) { return {_mm_movelh_ps(_mm_cvtpd_ps(low.raw), _mm_cvtpd_ps(high.raw))}; }

// 64-bit integers, wrapping.
inline I64 operator+(I64 a, I64 b) { return {_mm_add_epi64(a.raw, b.raw)}; }
inline I64 operator&(I64 a, I64 b) { return {_mm_and_si128(a.raw, b.raw)}; }
inline I64 operator|(I64 a, I64 b) { return {_mm_or_si128(a.raw, b.raw)}; }
template <int k> inline I64 shiftLeft(I64 a) { return {_mm_slli_epi64(a.raw, k)}; }
template <int k> inline I64 shiftRightLogical(I64 a) { return {_mm_srli_epi64(a.raw, k)}; }
// By a count known at run time (0 and above; 64 and above give 0).
inline I64 shiftRightLogicalBy(I64 a, int n) { return {_mm_srl_epi64(a.raw, _mm_cvtsi32_si128(n))}; }
// The exact unsigned products of the even 32-bit lanes (0, 2, ..), one a 64-bit lane.
inline I64 multiplyEven(I32 a, I32 b) { return {_mm_mul_epu32(a.raw, b.raw)}; }

// Lane i: a[2i] b[2i] + a[2i+1] b[2i+1], the lanes read as signed 16-bit values, the sum wrapping.
inline I32 multiplyAddPairs(U16 a, U16 b) { return {_mm_madd_epi16(a.raw, b.raw)}; }

// An estimate of 1 / a, to be refined by the caller: the processor's (relative error at most
// 1.5 x 2^-12).
inline F32 reciprocalEstimate(F32 a) { return {_mm_rcp_ps(a.raw)}; }

// U16::lanes bytes from p, widened; and stored back, each lane held at 0 .. 255.
inline U16 loadWidenedBytes(const uint8_t* p) {
    return {_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128())};
}
inline void storeBytes(U16 v, uint8_t* p) {
    const U16 held = min(v, U16::splat(255));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(held.raw, _mm_setzero_si128()));
}
// ---- end of double and 64-bit lanes ----

#include "platform/simd/LanesShared.inc"

// ---- 64-bit lanes for the kernel lanes: the remaining comparisons, lane bits and F32 halves widened ----
inline F64 operator==(F64 a, F64 b) { return {_mm_cmpeq_pd(a.raw, b.raw)}; }
inline F64 operator<=(F64 a, F64 b) { return {_mm_cmple_pd(a.raw, b.raw)}; }
inline F64 operator>(F64 a, F64 b) { return {_mm_cmplt_pd(b.raw, a.raw)}; }
inline int laneBits(F64 a) { return _mm_movemask_pd(a.raw); }
// F32's lanes 0 .. F64::lanes-1 (low) and the rest (high), exactly.
inline F64 toF64Low(F32 a) { return {_mm_cvtps_pd(a.raw)}; }
inline F64 toF64High(F32 a) { return {_mm_cvtps_pd(_mm_movehl_ps(a.raw, a.raw))}; }
// ---- end of 64-bit lanes for the kernel lanes ----

// The 4 x lanes floats from p as 4-component pixels: c0 lane i = p[4i], c1 = p[4i + 1], and so on.
inline void loadDeinterleave4(const float* p, F32& c0, F32& c1, F32& c2, F32& c3) {
    __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4), c = _mm_loadu_ps(p + 8), d = _mm_loadu_ps(p + 12);
    _MM_TRANSPOSE4_PS(a, b, c, d);
    c0 = {a}, c1 = {b}, c2 = {c}, c3 = {d};
}
// The four components of lane i's pixel from at[i], split as loadDeinterleave4 splits a row.
inline void gatherDeinterleave4(const float* const* at, F32& c0, F32& c1, F32& c2, F32& c3) {
    __m128 a = _mm_loadu_ps(at[0]), b = _mm_loadu_ps(at[1]), c = _mm_loadu_ps(at[2]), d = _mm_loadu_ps(at[3]);
    _MM_TRANSPOSE4_PS(a, b, c, d);
    c0 = {a}, c1 = {b}, c2 = {c}, c3 = {d};
}

}  // namespace simd::sse2
