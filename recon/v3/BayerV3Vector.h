#pragma once
// Small SSE2 helpers shared by the V3 engine's vector forms.

#include "platform/simd/Simd.h"
#if TELMORA_SIMD_X86
#include <emmintrin.h>

// The exact low 32 bits of four 32-bit products (signed or unsigned alike).
inline __m128i bayerV3Multiply32(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}
#endif
