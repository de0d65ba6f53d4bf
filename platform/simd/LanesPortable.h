#pragma once
// Portable lanes: the layer's operations on the compiler's generic vectors (4 float or 32-bit lanes,
// 8 16-bit lanes), giving lane for lane what the x86 lanes give. Include through ForEachTarget.h.

#include <cmath>
#include <cstdint>
#include <cstring>

namespace simd::portable {

typedef float RawF32 __attribute__((vector_size(16)));
typedef int32_t RawI32 __attribute__((vector_size(16)));
typedef uint32_t RawU32 __attribute__((vector_size(16)));
typedef uint16_t RawU16 __attribute__((vector_size(16)));
typedef int16_t RawI16 __attribute__((vector_size(16)));

// A lane type: loads and stores (unaligned), splat, zero, one lane's value.
#define TELMORA_SIMD_LANE_TYPE(Name, Raw, LaneT, count)                                              \
    struct Name {                                                                                   \
        using Lane = LaneT;                                                                     \
        static constexpr int lanes = count;                                                         \
        Raw raw;                                                                                    \
        static Name load(const LaneT* p) {                                                           \
            Name v;                                                                                 \
            std::memcpy(&v.raw, p, sizeof v.raw);                                                   \
            return v;                                                                               \
        }                                                                                           \
        static Name loadPartial(const LaneT* p, int n) {                                             \
            Name v = zero();                                                                        \
            std::memcpy(&v.raw, p, sizeof(LaneT) * unsigned(n));                                     \
            return v;                                                                               \
        }                                                                                           \
        static Name splat(LaneT x) {                                                                 \
            Name v;                                                                                 \
            for (int i = 0; i < count; ++i) v.raw[i] = x; /* as is: 0 + x would lose -0 and sNaN */ \
            return v;                                                                               \
        }                                                                                           \
        static Name zero() { return Name{Raw{}}; }                                                  \
        void store(LaneT* p) const { std::memcpy(p, &raw, sizeof raw); }                             \
        void storePartial(LaneT* p, int n) const { std::memcpy(p, &raw, sizeof(LaneT) * unsigned(n)); } \
        LaneT lane(int i) const { return raw[i]; }                                                   \
    };
TELMORA_SIMD_LANE_TYPE(F32, RawF32, float, 4)
TELMORA_SIMD_LANE_TYPE(I32, RawI32, int32_t, 4)
TELMORA_SIMD_LANE_TYPE(U16, RawU16, uint16_t, 8)
#undef TELMORA_SIMD_LANE_TYPE

inline I32 asI32(F32 v) { return {(RawI32)v.raw}; }
inline F32 asF32(I32 v) { return {(RawF32)v.raw}; }
inline I32 asI32(U16 v) { return {(RawI32)v.raw}; }
inline U16 asU16(I32 v) { return {(RawU16)v.raw}; }

// Floats. Comparisons give all-ones lanes where true; min and max answer b when either is NaN.
inline F32 operator+(F32 a, F32 b) { return {a.raw + b.raw}; }
inline F32 operator-(F32 a, F32 b) { return {a.raw - b.raw}; }
inline F32 operator*(F32 a, F32 b) { return {a.raw * b.raw}; }
inline F32 operator/(F32 a, F32 b) { return {a.raw / b.raw}; }
inline F32 operator==(F32 a, F32 b) { return {(RawF32)(a.raw == b.raw)}; }
inline F32 operator!=(F32 a, F32 b) { return {(RawF32)(a.raw != b.raw)}; }
inline F32 operator<(F32 a, F32 b) { return {(RawF32)(a.raw < b.raw)}; }
inline F32 operator<=(F32 a, F32 b) { return {(RawF32)(a.raw <= b.raw)}; }
inline F32 operator>(F32 a, F32 b) { return {(RawF32)(a.raw > b.raw)}; }
inline F32 operator>=(F32 a, F32 b) { return {(RawF32)(a.raw >= b.raw)}; }
inline F32 operator&(F32 a, F32 b) { return {(RawF32)((RawI32)a.raw & (RawI32)b.raw)}; }
inline F32 operator|(F32 a, F32 b) { return {(RawF32)((RawI32)a.raw | (RawI32)b.raw)}; }
inline F32 operator^(F32 a, F32 b) { return {(RawF32)((RawI32)a.raw ^ (RawI32)b.raw)}; }
inline F32 andNot(F32 a, F32 b) { return {(RawF32)(~(RawI32)a.raw & (RawI32)b.raw)}; }
inline F32 select(F32 mask, F32 a, F32 b) { return (mask & a) | andNot(mask, b); }
inline F32 min(F32 a, F32 b) { return select(a < b, a, b); }
inline F32 max(F32 a, F32 b) { return select(a > b, a, b); }
inline F32 abs(F32 a) { return {(RawF32)((RawI32)a.raw & 0x7fffffff)}; }
inline F32 sqrt(F32 a) {
    for (int i = 0; i < F32::lanes; ++i) a.raw[i] = std::sqrt(a.raw[i]);
    return a;
}

// 32-bit integers, wrapping; products are the exact low 32 bits.
inline I32 operator+(I32 a, I32 b) { return {(RawI32)((RawU32)a.raw + (RawU32)b.raw)}; }
inline I32 operator-(I32 a, I32 b) { return {(RawI32)((RawU32)a.raw - (RawU32)b.raw)}; }
inline I32 operator*(I32 a, I32 b) { return {(RawI32)((RawU32)a.raw * (RawU32)b.raw)}; }
inline I32 operator&(I32 a, I32 b) { return {a.raw & b.raw}; }
inline I32 operator|(I32 a, I32 b) { return {a.raw | b.raw}; }
inline I32 operator^(I32 a, I32 b) { return {a.raw ^ b.raw}; }
inline I32 operator~(I32 a) { return {~a.raw}; }
inline I32 andNot(I32 a, I32 b) { return {~a.raw & b.raw}; }
inline I32 operator==(I32 a, I32 b) { return {a.raw == b.raw}; }
inline I32 operator!=(I32 a, I32 b) { return {a.raw != b.raw}; }
inline I32 operator<(I32 a, I32 b) { return {a.raw < b.raw}; }
inline I32 operator<=(I32 a, I32 b) { return {a.raw <= b.raw}; }
inline I32 operator>(I32 a, I32 b) { return {a.raw > b.raw}; }
inline I32 operator>=(I32 a, I32 b) { return {a.raw >= b.raw}; }
inline I32 select(I32 mask, I32 a, I32 b) { return (mask & a) | andNot(mask, b); }
inline I32 min(I32 a, I32 b) { return select(a < b, a, b); }
inline I32 max(I32 a, I32 b) { return select(a > b, a, b); }
// Bit i set where lane i's top bit is (all of a mask's lane).
inline int laneBits(I32 a) {
    int bits = 0;
    for (int i = 0; i < I32::lanes; ++i) bits |= int(uint32_t(a.raw[i]) >> 31) << i;
    return bits;
}
template <int k> inline I32 shiftLeft(I32 a) { return {(RawI32)((RawU32)a.raw << k)}; }
template <int k> inline I32 shiftRight(I32 a) { return {a.raw >> k}; }  // arithmetic
template <int k> inline I32 shiftRightLogical(I32 a) { return {(RawI32)((RawU32)a.raw >> k)}; }

// By a count known at run time (0 and above; 32 and above give 0).
inline I32 shiftRightLogicalBy(I32 a, int n) {
    I32 r = I32::zero();
    for (int i = 0; i < I32::lanes; ++i) r.raw[i] = n > 31 ? 0 : int32_t(uint32_t(a.raw[i]) >> n);
    return r;
}

// Conversions. Floats to integers: NaN and values out of range give INT32_MIN.
inline F32 toF32(I32 a) { return {__builtin_convertvector(a.raw, RawF32)}; }
inline int32_t truncateLane(float v) {
    return v >= -2147483648.0f && v < 2147483648.0f ? int32_t(v) : INT32_MIN;
}
inline I32 truncateToI32(F32 a) {
    I32 r = I32::zero();
    for (int i = 0; i < F32::lanes; ++i) r.raw[i] = truncateLane(a.raw[i]);
    return r;
}
// Nearest, ties to even.
inline I32 roundToI32(F32 a) {
    I32 r = I32::zero();
    for (int i = 0; i < F32::lanes; ++i) r.raw[i] = truncateLane(std::nearbyint(a.raw[i]));
    return r;
}

// 16-bit unsigned lanes.
inline U16 operator+(U16 a, U16 b) { return {RawU16(a.raw + b.raw)}; }
inline U16 operator-(U16 a, U16 b) { return {RawU16(a.raw - b.raw)}; }
inline U16 operator&(U16 a, U16 b) { return {a.raw & b.raw}; }
inline U16 operator|(U16 a, U16 b) { return {a.raw | b.raw}; }
inline U16 operator^(U16 a, U16 b) { return {a.raw ^ b.raw}; }
inline U16 andNot(U16 a, U16 b) { return {RawU16(~a.raw & b.raw)}; }
inline U16 operator==(U16 a, U16 b) { return {(RawU16)(a.raw == b.raw)}; }
inline U16 operator<(U16 a, U16 b) { return {(RawU16)(a.raw < b.raw)}; }
inline U16 operator>(U16 a, U16 b) { return {(RawU16)(a.raw > b.raw)}; }
inline U16 select(U16 mask, U16 a, U16 b) { return (mask & a) | andNot(mask, b); }
inline U16 min(U16 a, U16 b) { return select(a < b, a, b); }
inline U16 max(U16 a, U16 b) { return select(a > b, a, b); }
// (a + b + 1) >> 1.
inline U16 average(U16 a, U16 b) {
    U16 r = U16::zero();
    for (int i = 0; i < U16::lanes; ++i) r.raw[i] = uint16_t((uint32_t(a.raw[i]) + b.raw[i] + 1) >> 1);
    return r;
}
// Whether any bit of any lane is set.
inline bool any(U16 a) {
    for (int i = 0; i < U16::lanes; ++i)
        if (a.raw[i]) return true;
    return false;
}
inline U16 addSaturated(U16 a, U16 b) {
    const U16 sum = a + b;
    return sum | (sum < a);
}
inline U16 subtractSaturated(U16 a, U16 b) { return andNot(a < b, a - b); }
// Low and high 16 bits of the 32-bit products.
inline U16 multiplyLow(U16 a, U16 b) { return {RawU16(a.raw * b.raw)}; }
inline U16 multiplyHigh(U16 a, U16 b) {
    U16 r = U16::zero();
    for (int i = 0; i < U16::lanes; ++i) r.raw[i] = uint16_t((uint32_t(a.raw[i]) * b.raw[i]) >> 16);
    return r;
}
template <int k> inline U16 shiftLeft(U16 a) { return {RawU16(a.raw << k)}; }
template <int k> inline U16 shiftRightLogical(U16 a) { return {RawU16(a.raw >> k)}; }
// I32::lanes unsigned 16-bit values from p, widened.
inline I32 loadWidened(const uint16_t* p) {
    I32 r = I32::zero();
    for (int i = 0; i < I32::lanes; ++i) r.raw[i] = p[i];
    return r;
}
// Lanes 0 .. lanes/2-1 (low) and lanes/2 .. lanes-1 (high) widened to 32 bits.
inline I32 widenLow(U16 a) {
    I32 r = I32::zero();
    for (int i = 0; i < I32::lanes; ++i) r.raw[i] = a.raw[i];
    return r;
}
inline I32 widenHigh(U16 a) {
    I32 r = I32::zero();
    for (int i = 0; i < I32::lanes; ++i) r.raw[i] = a.raw[i + I32::lanes];
    return r;
}
// The exact 32-bit products of the low lanes (0 .. lanes/2-1) and of the high ones.
inline void multiplyWiden(U16 a, U16 b, I32& low, I32& high) {
    int32_t l[I32::lanes], h[I32::lanes];
    for (int i = 0; i < I32::lanes; ++i) {
        l[i] = int32_t(uint32_t(a.raw[i]) * b.raw[i]);
        h[i] = int32_t(uint32_t(a.raw[i + I32::lanes]) * b.raw[i + I32::lanes]);
    }
    low = I32::load(l), high = I32::load(h);
}
// The same with the lanes read as signed 16-bit values.
inline void multiplyWidenSigned(U16 a, U16 b, I32& low, I32& high) {
    int32_t l[I32::lanes], h[I32::lanes];
    for (int i = 0; i < I32::lanes; ++i) {
        l[i] = int32_t(int16_t(a.raw[i])) * int16_t(b.raw[i]);
        h[i] = int32_t(int16_t(a.raw[i + I32::lanes])) * int16_t(b.raw[i + I32::lanes]);
    }
    low = I32::load(l), high = I32::load(h);
}
// lo's lanes then hi's, each held at 0 .. 65535.
inline U16 narrowSaturated(I32 lo, I32 hi) {
    U16 r = U16::zero();
    for (int i = 0; i < I32::lanes; ++i) {
        r.raw[i] = uint16_t(lo.raw[i] < 0 ? 0 : lo.raw[i] > 65535 ? 65535 : lo.raw[i]);
        r.raw[i + I32::lanes] = uint16_t(hi.raw[i] < 0 ? 0 : hi.raw[i] > 65535 ? 65535 : hi.raw[i]);
    }
    return r;
}

// ---- 64-bit float lanes: half as many as F32 has, and conversions between the two widths. Comparisons
// give all-ones lanes where true; float-to-integer conversions give INT32_MIN for NaN and out of range.
typedef double RawF64 __attribute__((vector_size(16)));
typedef int64_t RawI64 __attribute__((vector_size(16)));
struct F64 {
    using Lane = double;
    static constexpr int lanes = 2;
    RawF64 raw;
    static F64 load(const double* p) {
        F64 v;
        std::memcpy(&v.raw, p, sizeof v.raw);
        return v;
    }
    static F64 splat(double x) { return F64{RawF64{} + x}; }
    void store(double* p) const { std::memcpy(p, &raw, sizeof raw); }
    double lane(int i) const { return raw[i]; }
};
inline F64 operator+(F64 a, F64 b) { return {a.raw + b.raw}; }
inline F64 operator-(F64 a, F64 b) { return {a.raw - b.raw}; }
inline F64 operator*(F64 a, F64 b) { return {a.raw * b.raw}; }
inline F64 operator/(F64 a, F64 b) { return {a.raw / b.raw}; }
inline F64 operator==(F64 a, F64 b) { return {(RawF64)(a.raw == b.raw)}; }
inline F64 operator<(F64 a, F64 b) { return {(RawF64)(a.raw < b.raw)}; }
inline F64 operator<=(F64 a, F64 b) { return {(RawF64)(a.raw <= b.raw)}; }
inline F64 operator>(F64 a, F64 b) { return {(RawF64)(a.raw > b.raw)}; }
inline F64 operator>=(F64 a, F64 b) { return {(RawF64)(a.raw >= b.raw)}; }
inline F64 operator&(F64 a, F64 b) { return {(RawF64)((RawI64)a.raw & (RawI64)b.raw)}; }
inline F64 operator|(F64 a, F64 b) { return {(RawF64)((RawI64)a.raw | (RawI64)b.raw)}; }
inline F64 andNot(F64 a, F64 b) { return {(RawF64)(~(RawI64)a.raw & (RawI64)b.raw)}; }
inline F64 select(F64 mask, F64 a, F64 b) { return (mask & a) | andNot(mask, b); }
inline int laneBits(F64 a) {
    int bits = 0;
    for (int i = 0; i < F64::lanes; ++i) bits |= int(uint64_t(((RawI64)a.raw)[i]) >> 63) << i;
    return bits;
}
// F32 lanes 0 .. lanes/2-1 (low) and lanes/2 .. lanes-1 (high), exactly.
inline F64 toF64Low(F32 a) { return {RawF64{a.raw[0], a.raw[1]}}; }
inline F64 toF64High(F32 a) { return {RawF64{a.raw[2], a.raw[3]}}; }
inline F64 toF64Low(I32 a) { return {RawF64{double(a.raw[0]), double(a.raw[1])}}; }
inline F64 toF64High(I32 a) { return {RawF64{double(a.raw[2]), double(a.raw[3])}}; }
// lo's lanes then hi's: rounded to nearest, and truncated toward zero.
inline F32 toF32(F64 lo, F64 hi) { return {RawF32{float(lo.raw[0]), float(lo.raw[1]), float(hi.raw[0]), float(hi.raw[1])}}; }
inline int32_t truncateLane(double v) { return v > -2147483649.0 && v < 2147483648.0 ? int32_t(v) : INT32_MIN; }
inline I32 truncateToI32(F64 lo, F64 hi) {
    return {RawI32{truncateLane(lo.raw[0]), truncateLane(lo.raw[1]), truncateLane(hi.raw[0]), truncateLane(hi.raw[1])}};
}

#include "platform/simd/LanesShared.inc"

}  // namespace simd::portable
