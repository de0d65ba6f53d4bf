// Compiles the file named by TELMORA_SIMD_TARGET_FILE once per target, in namespace TELMORA_SIMD_NS
// (simd_portable, simd_sse2, simd_avx2) with the lanes of TELMORA_SIMD_LANES (simd::portable, ...);
// TELMORA_SIMD_CHOOSE(target, name) then picks a routine's form. The AVX2 form is compiled for AVX2
// alone: include every other header before this one, so that no shared inline code is built for AVX2.
// No include guard: each source that includes it gets its own forms.

#ifndef TELMORA_SIMD_TARGET_FILE
#error "TELMORA_SIMD_TARGET_FILE names the file to compile per target"
#endif

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/simd/LanesPortable.h"
#include "platform/simd/Simd.h"

#define TELMORA_SIMD_NS simd_portable
#define TELMORA_SIMD_LANES ::simd::portable
#include TELMORA_SIMD_TARGET_FILE
#undef TELMORA_SIMD_NS
#undef TELMORA_SIMD_LANES

#if TELMORA_SIMD_X86
#include <immintrin.h>

#include "platform/simd/LanesSSE2.h"
#define TELMORA_SIMD_NS simd_sse2
#define TELMORA_SIMD_LANES ::simd::sse2
#include TELMORA_SIMD_TARGET_FILE
#undef TELMORA_SIMD_NS
#undef TELMORA_SIMD_LANES

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#include "platform/simd/LanesAVX2.h"
#define TELMORA_SIMD_NS simd_avx2
#define TELMORA_SIMD_LANES ::simd::avx2
#include TELMORA_SIMD_TARGET_FILE
#undef TELMORA_SIMD_NS
#undef TELMORA_SIMD_LANES
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
