#pragma once
// Vector conversions between pixel number formats: IEEE half floats, 8- and 16-bit unsigned values and
// single floats. The F16C forms run at the AVX2 vector target (platform/simd) when the processor has
// F16C; the portable ones elsewhere (tests compare both).

#include <cstddef>
#include <cstdint>

// Scalar forms; float -> half rounds to nearest even, keeps infinities and NaNs, flushes nothing.
uint16_t vecFloatToHalf(float value);
inline float vecHalfToFloat(uint16_t half);

// Planar conversions of n values.
void vecConvertFloatToHalf(const float* src, uint16_t* dst, size_t n);
void vecConvertHalfToFloat(const uint16_t* src, float* dst, size_t n);
// 16-bit value v -> half(v / 65535).
void vecConvertU16ToHalf(const uint16_t* src, uint16_t* dst, size_t n);
// half -> 16-bit: clamped to [0, 1], times 65535, rounded to nearest (NaN -> 0).
void vecConvertHalfToU16(const uint16_t* src, uint16_t* dst, size_t n);
// 16-bit value v -> v * scale.
void vecConvertU16ToFloat(const uint16_t* src, float* dst, size_t n, float scale);
// float -> 8 bit: clamped to [0, 1], times 255, rounded to nearest (NaN -> 0).
void vecConvertFloatToU8(const float* src, uint8_t* dst, size_t n);
// float -> 16 bit: clamped to [0, 1], times 65535, rounded to nearest (NaN -> 0).
void vecConvertFloatToU16(const float* src, uint16_t* dst, size_t n);
// dst[i] = table[src[i]].
void vecLookupU8(const uint8_t* src, uint8_t* dst, size_t n, const uint8_t table[256]);
// Interleaved 16-bit RGB -> RGBA with the given alpha; pixels counts pixels.
void vecConvertU16RGBToRGBA(const uint16_t* src, uint16_t* dst, size_t pixels, uint16_t alpha);

// Rounding rules shared by the converters (exposed so kernels quantise the same way).
inline uint8_t vecQuantizeU8(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    return static_cast<uint8_t>(v * 255.0f + 0.5f);
}
inline uint16_t vecQuantizeU16(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 65535;
    return static_cast<uint16_t>(v * 65535.0f + 0.5f);
}

inline float vecHalfToFloat(uint16_t half) {
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1fu;
    const uint32_t mantissa = half & 0x3ffu;
    uint32_t bits;
    if (exponent == 0) {
        float f = static_cast<float>(mantissa) * (1.0f / 16777216.0f);
        return sign ? -f : f;
    }
    if (exponent == 31)
        bits = sign | 0x7f800000u | (mantissa << 13) | (mantissa ? 0x00400000u : 0u);  // NaNs come out quiet
    else
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    float f;
    __builtin_memcpy(&f, &bits, sizeof f);
    return f;
}

// Four half floats at p (unaligned) as vecHalfToFloat answers them, without branches.
inline void vecHalf4ToFloat(const void* p, float* out) {
    typedef int32_t I4 __attribute__((vector_size(16)));
    typedef float F4 __attribute__((vector_size(16)));
    uint16_t h[4];
    __builtin_memcpy(h, p, 8);
    const I4 v = {h[0], h[1], h[2], h[3]};
    const I4 sign = (v & 0x8000) << 16;
    const I4 em = v & 0x7fff;
    const I4 mantissa = v & 0x3ff;
    const I4 normal = (em << 13) + 0x38000000;  // exponent + 112
    const I4 special = 0x7f800000 | (mantissa << 13) | ((mantissa != 0) & 0x00400000);  // NaNs come out quiet
    const F4 smallValue = __builtin_convertvector(mantissa, F4) * (1.0f / 16777216.0f);
    I4 small;
    __builtin_memcpy(&small, &smallValue, 16);
    const I4 isSpecial = em > 0x7bff, isSmall = em < 0x0400;
    I4 bits = (isSpecial & special) | (~isSpecial & normal);
    bits = ((isSmall & small) | (~isSmall & bits)) | sign;
    __builtin_memcpy(out, &bits, 16);
}

bool vecUsesF16C();
