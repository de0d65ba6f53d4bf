#include "platform/vec/VecConvert.h"

#include <cstring>

#include "platform/simd/Simd.h"

#if TELMORA_SIMD_X86
#include <immintrin.h>
#endif

namespace {

// The F16C forms run at the AVX2 target, on processors that have F16C.
inline bool useF16C() {
    return TELMORA_SIMD_X86 && simd::activeTarget() == simd::Target::avx2 && simd::processorFeatures().f16c;
}

#if TELMORA_SIMD_X86
__attribute__((target("avx,f16c"))) void floatToHalfF16C(const float* src, uint16_t* dst, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(src + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i < n; ++i) dst[i] = vecFloatToHalf(src[i]);
}

__attribute__((target("avx,f16c"))) void halfToFloatF16C(const uint16_t* src, float* dst, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i) dst[i] = vecHalfToFloat(src[i]);
}

__attribute__((target("avx2,f16c"))) void u16ToHalfF16C(const uint16_t* src, uint16_t* dst, size_t n) {
    const __m256 scale = _mm256_set1_ps(65535.0f);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m256 v = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(s)), scale);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i < n; ++i) dst[i] = vecFloatToHalf(static_cast<float>(src[i]) / 65535.0f);
}
#endif

}  // namespace

uint16_t vecFloatToHalf(float value) {
    uint32_t x;
    std::memcpy(&x, &value, sizeof x);
    const uint32_t sign = (x >> 16) & 0x8000u;
    uint32_t absx = x & 0x7fffffffu;
    if (absx >= 0x7f800000u) {  // infinity or NaN (NaNs keep their top payload bits and become quiet)
        if (absx == 0x7f800000u) return static_cast<uint16_t>(sign | 0x7c00u);
        return static_cast<uint16_t>(sign | 0x7e00u | ((absx >> 13) & 0x3ffu));
    }
    if (absx >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // rounds past 65504
    if (absx < 0x38800000u) {
        // Below the smallest normal half: adding 0.5 lines the float's last place up with the half's
        // subnormal step (2^-24), so the float addition does the round-to-nearest-even.
        float a;
        std::memcpy(&a, &absx, sizeof a);
        a += 0.5f;
        uint32_t r;
        std::memcpy(&r, &a, sizeof r);
        return static_cast<uint16_t>(sign | (r - 0x3f000000u));
    }
    const uint32_t odd = (absx >> 13) & 1u;
    absx += 0xc8000fffu + odd;  // exponent rebias (-112 << 23) plus rounding of the 13 dropped bits
    return static_cast<uint16_t>(sign | (absx >> 13));
}

void vecConvertFloatToHalf(const float* src, uint16_t* dst, size_t n) {
#if TELMORA_SIMD_X86
    if (useF16C()) return floatToHalfF16C(src, dst, n);
#endif
    for (size_t i = 0; i < n; ++i) dst[i] = vecFloatToHalf(src[i]);
}

void vecConvertHalfToFloat(const uint16_t* src, float* dst, size_t n) {
#if TELMORA_SIMD_X86
    if (useF16C()) return halfToFloatF16C(src, dst, n);
#endif
    for (size_t i = 0; i < n; ++i) dst[i] = vecHalfToFloat(src[i]);
}

void vecConvertU16ToHalf(const uint16_t* src, uint16_t* dst, size_t n) {
#if TELMORA_SIMD_X86
    if (useF16C()) return u16ToHalfF16C(src, dst, n);
#endif
    for (size_t i = 0; i < n; ++i) dst[i] = vecFloatToHalf(static_cast<float>(src[i]) / 65535.0f);
}

void vecConvertHalfToU16(const uint16_t* src, uint16_t* dst, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = vecQuantizeU16(vecHalfToFloat(src[i]));
}

void vecConvertU16ToFloat(const uint16_t* src, float* dst, size_t n, float scale) {
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) * scale;
}

void vecConvertFloatToU8(const float* src, uint8_t* dst, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = vecQuantizeU8(src[i]);
}

void vecConvertFloatToU16(const float* src, uint16_t* dst, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = vecQuantizeU16(src[i]);
}

void vecLookupU8(const uint8_t* src, uint8_t* dst, size_t n, const uint8_t table[256]) {
    for (size_t i = 0; i < n; ++i) dst[i] = table[src[i]];
}

void vecConvertU16RGBToRGBA(const uint16_t* src, uint16_t* dst, size_t pixels, uint16_t alpha) {
    for (size_t i = 0; i < pixels; ++i) {
        dst[4 * i + 0] = src[3 * i + 0];
        dst[4 * i + 1] = src[3 * i + 1];
        dst[4 * i + 2] = src[3 * i + 2];
        dst[4 * i + 3] = alpha;
    }
}

bool vecUsesF16C() { return useF16C(); }
