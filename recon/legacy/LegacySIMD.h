#pragma once
// SSE2 helpers of the method-1 colour stages. Each gives exactly what the portable arithmetic it
// stands for gives: products are exact, sums are formed in 32-bit lanes, results held at their ends.

#include "platform/simd/Simd.h"

#if TELMORA_SIMD_X86
#include <emmintrin.h>

#include <cstdint>

namespace legacy::simd {

inline __m128i load8(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load4(const uint16_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void store8(uint16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Signed 32-bit lanes held at 0..65535 and packed into eight u16.
inline __m128i packHeld(__m128i lo, __m128i hi) {
    const __m128i bias = _mm_set1_epi32(32768);
    return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(lo, bias), _mm_sub_epi32(hi, bias)),
                         _mm_set1_epi16(int16_t(0x8000)));
}

// The u16 lanes widened to 32 bits.
inline __m128i low32(__m128i v) { return _mm_unpacklo_epi16(v, _mm_setzero_si128()); }
inline __m128i high32(__m128i v) { return _mm_unpackhi_epi16(v, _mm_setzero_si128()); }

// Lanes of a where the mask is set, else of b.
inline __m128i select(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// The even and the odd lanes of sixteen consecutive u16 samples.
inline void deinterleave(const uint16_t* p, __m128i& even, __m128i& odd) {
    const __m128i a = load8(p), b = load8(p + 8);
    const __m128i mask = _mm_set1_epi32(0xFFFF);
    even = packHeld(_mm_and_si128(a, mask), _mm_and_si128(b, mask));
    odd = packHeld(_mm_srli_epi32(a, 16), _mm_srli_epi32(b, 16));
}

}  // namespace legacy::simd
#endif
