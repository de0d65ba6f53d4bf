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
#define TELMORA_SIMD_WIDE_LANE_TYPE TELMORA_SIMD_LANE_TYPE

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

// ---- Double and 64-bit lanes, pair sums, reciprocal estimates (half as many lanes as F32) ----
typedef double RawF64 __attribute__((vector_size(16)));
typedef int64_t RawI64 __attribute__((vector_size(16)));
typedef uint64_t RawU64 __attribute__((vector_size(16)));
TELMORA_SIMD_WIDE_LANE_TYPE(F64, RawF64, double, 2)
TELMORA_SIMD_WIDE_LANE_TYPE(I64, RawI64, int64_t, 2)

inline I64 asI64(I32 v) { return {(RawI64)v.raw}; }
inline I32 asI32(I64 v) { return {(RawI32)v.raw}; }

// Doubles, as the floats: comparisons give all-ones lanes; min answers b when either is NaN.
inline F64 operator+(F64 a, F64 b) { return {a.raw + b.raw}; }
inline F64 operator-(F64 a, F64 b) { return {a.raw - b.raw}; }
inline F64 operator*(F64 a, F64 b) { return {a.raw * b.raw}; }
inline F64 operator/(F64 a, F64 b) { return {a.raw / b.raw}; }
inline F64 operator<(F64 a, F64 b) { return {(RawF64)(a.raw < b.raw)}; }
inline F64 operator>=(F64 a, F64 b) { return {(RawF64)(a.raw >= b.raw)}; }
inline F64 operator&(F64 a, F64 b) { return {(RawF64)((RawI64)a.raw & (RawI64)b.raw)}; }
inline F64 operator|(F64 a, F64 b) { return {(RawF64)((RawI64)a.raw | (RawI64)b.raw)}; }
inline F64 andNot(F64 a, F64 b) { return {(RawF64)(~(RawI64)a.raw & (RawI64)b.raw)}; }
inline F64 select(F64 mask, F64 a, F64 b) { return (mask & a) | andNot(mask, b); }
inline F64 min(F64 a, F64 b) { return select(a < b, a, b); }
// I32's lanes 0 .. F64::lanes-1 (low) and the rest (high), exactly.
inline F64 toF64Low(I32 a) { return {RawF64{double(a.raw[0]), double(a.raw[1])}}; }
inline F64 toF64High(I32 a) { return {RawF64{double(a.raw[2]), double(a.raw[3])}}; }
// low's lanes then high's, truncated; NaN and values out of range give INT32_MIN.
inline int32_t truncateLaneF64(double v) { return v > -2147483649.0 && v < 2147483648.0 ? int32_t(v) : INT32_MIN; }
inline I32 truncateToI32(F64 low, F64 high) {
    return {RawI32{truncateLaneF64(low.raw[0]), truncateLaneF64(low.raw[1]), truncateLaneF64(high.raw[0]),
                   truncateLaneF64(high.raw[1])}};
}
// low's lanes then high's, rounded to the nearest float.
inline F32 toF32(F64 low, F64 high) {
    return {RawF32{float(low.raw[0]), float(low.raw[1]), float(high.raw[0]), float(high.raw[1])}};
}

// 64-bit integers, wrapping.
inline I64 operator+(I64 a, I64 b) { return {(RawI64)((RawU64)a.raw + (RawU64)b.raw)}; }
inline I64 operator&(I64 a, I64 b) { return {a.raw & b.raw}; }
inline I64 operator|(I64 a, I64 b) { return {a.raw | b.raw}; }
template <int k> inline I64 shiftLeft(I64 a) { return {(RawI64)((RawU64)a.raw << k)}; }
template <int k> inline I64 shiftRightLogical(I64 a) { return {(RawI64)((RawU64)a.raw >> k)}; }
// By a count known at run time (0 and above; 64 and above give 0).
inline I64 shiftRightLogicalBy(I64 a, int n) {
    for (int i = 0; i < I64::lanes; ++i) a.raw[i] = n > 63 ? 0 : int64_t(uint64_t(a.raw[i]) >> n);
    return a;
}
// The exact unsigned products of the even 32-bit lanes (0, 2, ..), one a 64-bit lane.
inline I64 multiplyEven(I32 a, I32 b) {
    I64 r = I64::zero();
    for (int i = 0; i < I64::lanes; ++i) r.raw[i] = int64_t(uint64_t(uint32_t(a.raw[2 * i])) * uint32_t(b.raw[2 * i]));
    return r;
}

// Lane i: a[2i] b[2i] + a[2i+1] b[2i+1], the lanes read as signed 16-bit values, the sum wrapping.
inline I32 multiplyAddPairs(U16 a, U16 b) {
    I32 r = I32::zero();
    for (int i = 0; i < I32::lanes; ++i) {
        const int32_t p0 = int32_t(int16_t(a.raw[2 * i])) * int16_t(b.raw[2 * i]);
        const int32_t p1 = int32_t(int16_t(a.raw[2 * i + 1])) * int16_t(b.raw[2 * i + 1]);
        r.raw[i] = int32_t(uint32_t(p0) + uint32_t(p1));
    }
    return r;
}

// An estimate of 1 / a, to be refined by the caller. The x86 targets give the processor's estimate
// (relative error at most 1.5 x 2^-12, the same lane for lane at SSE2 and AVX2); here the correctly
// rounded quotient, within the same bound: a caller that refines and corrects the estimate gets the same
// results from either.
inline F32 reciprocalEstimate(F32 a) { return {1.0f / a.raw}; }

// U16::lanes bytes from p, widened; and stored back, each lane held at 0 .. 255.
inline U16 loadWidenedBytes(const uint8_t* p) {
    U16 r = U16::zero();
    for (int i = 0; i < U16::lanes; ++i) r.raw[i] = p[i];
    return r;
}
inline void storeBytes(U16 v, uint8_t* p) {
    for (int i = 0; i < U16::lanes; ++i) p[i] = uint8_t(v.raw[i] > 255 ? 255 : v.raw[i]);
}
// ---- end of double and 64-bit lanes ----
#undef TELMORA_SIMD_WIDE_LANE_TYPE
#undef TELMORA_SIMD_LANE_TYPE

#include "platform/simd/LanesShared.inc"

// ---- 64-bit lanes for the kernel lanes: the remaining comparisons, lane bits and F32 halves widened ----
inline F64 operator==(F64 a, F64 b) { return {(RawF64)(a.raw == b.raw)}; }
inline F64 operator<=(F64 a, F64 b) { return {(RawF64)(a.raw <= b.raw)}; }
inline F64 operator>(F64 a, F64 b) { return {(RawF64)(a.raw > b.raw)}; }
inline int laneBits(F64 a) {
    int bits = 0;
    for (int i = 0; i < F64::lanes; ++i) bits |= int(uint64_t(((RawI64)a.raw)[i]) >> 63) << i;
    return bits;
}
// F32's lanes 0 .. F64::lanes-1 (low) and the rest (high), exactly.
inline F64 toF64Low(F32 a) { return {RawF64{a.raw[0], a.raw[1]}}; }
inline F64 toF64High(F32 a) { return {RawF64{a.raw[2], a.raw[3]}}; }
// ---- end of 64-bit lanes for the kernel lanes ----

// The 4 x lanes floats from p as 4-component pixels: c0 lane i = p[4i], c1 = p[4i + 1], and so on.
inline void loadDeinterleave4(const float* p, F32& c0, F32& c1, F32& c2, F32& c3) {
    for (int i = 0; i < F32::lanes; ++i) c0.raw[i] = p[4 * i], c1.raw[i] = p[4 * i + 1], c2.raw[i] = p[4 * i + 2], c3.raw[i] = p[4 * i + 3];
}
// The four components of lane i's pixel from at[i], split as loadDeinterleave4 splits a row.
inline void gatherDeinterleave4(const float* const* at, F32& c0, F32& c1, F32& c2, F32& c3) {
    for (int i = 0; i < F32::lanes; ++i) c0.raw[i] = at[i][0], c1.raw[i] = at[i][1], c2.raw[i] = at[i][2], c3.raw[i] = at[i][3];
}

}  // namespace simd::portable
