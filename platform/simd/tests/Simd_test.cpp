/*
 * Checks the lane types by running the same operations on each available target and comparing the
 * results, lane by lane, with scalar C++. The op enums name the operations; the forms that run
 * them are built once per target and picked with TELMORA_SIMD_CHOOSE, and the expect functions
 * give the value a lane must hold. Inputs come from seeded generators that put edge values first,
 * and rotating a list against itself brings different edge values together. The last tests cover
 * the choice of target: availability, nested CScopedTarget objects and the environment switch,
 * which needs a fresh process because bestTarget() decides once.
 */
#include "platform/simd/Simd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// The float test lists these one by one, so a new operation must be added there as well as in
// expectFloat.
enum class FloatOp {
    add, subtract, multiply, divide, equal, notEqual, less, lessEqual, greater, greaterEqual, min, max,
    selectLess, abs, sqrt, truncate, round, fromInteger
};
// The integer test counts from 0 to shiftRightBy40, so a new operation has to go before that one
// to be run.
enum class IntegerOp {
    add, subtract, multiply, bitAnd, bitOr, bitXor, bitNot, andNot, equal, notEqual, less, lessEqual, greater,
    greaterEqual, min, max, selectGreater, shiftLeft, shiftRight, shiftRightLogical, shiftRightBy7, shiftRightBy40
};
// anyOfLess stays last: it gives one answer per vector, and the lane-by-lane test stops at
// average, just before it.
enum class U16Op {
    add, subtract, addSaturated, subtractSaturated, multiplyLow, multiplyHigh, min, max, equal, less, greater,
    selectLess, shiftLeft, shiftRightLogical, average, anyOfLess
};
// Operations on the double and 64-bit lanes, from 32-bit inputs a and b.
enum class WideOp {
    multiplyAddShifted0, multiplyAddShifted16, multiplyAddShifted40, divide, sumOfSquares, multiplyAddPairs,
    halfSumThroughDoubles, sumToFloat, minOfDoubles, selectByDoubleLess
};

}  // namespace

// The enums stand above this include because the forms built from the target file take them as
// arguments.
#define TELMORA_SIMD_TARGET_FILE "platform/simd/tests/LaneOps.inc"
#include "platform/simd/ForEachTarget.h"

namespace {

using simd::Target;

uint32_t bitsOf(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}
float floatOf(uint32_t b) {
    float v;
    std::memcpy(&v, &b, 4);
    return v;
}
uint32_t maskOf(bool v) { return v ? 0xffffffffu : 0u; }
// The scalar twin of truncateToI32. Casting a float outside int32_t's range is undefined in C++,
// so the range is tested first; NaN fails both comparisons and gives INT32_MIN too. The upper
// bound is exclusive: 2147483520 is the largest float below 2^31 and still converts.
int32_t truncated(float v) { return v >= -2147483648.0f && v < 2147483648.0f ? int32_t(v) : INT32_MIN; }

// What each lane of each operation must hold.
uint32_t expectFloat(FloatOp op, float a, float b) {
    switch (op) {
        case FloatOp::add: return bitsOf(a + b);
        case FloatOp::subtract: return bitsOf(a - b);
        case FloatOp::multiply: return bitsOf(a * b);
        case FloatOp::divide: return bitsOf(a / b);
        case FloatOp::equal: return maskOf(a == b);
        case FloatOp::notEqual: return maskOf(a != b);
        case FloatOp::less: return maskOf(a < b);
        case FloatOp::lessEqual: return maskOf(a <= b);
        case FloatOp::greater: return maskOf(a > b);
        case FloatOp::greaterEqual: return maskOf(a >= b);
        // Written as a comparison, not std::fmin, because the lanes answer b when either input is
        // NaN. It also settles zeros of opposite sign: 0.0f and -0.0f compare equal, so the answer
        // is b, sign included.
        case FloatOp::min: return bitsOf(a < b ? a : b);
        case FloatOp::max: return bitsOf(a > b ? a : b);
        case FloatOp::selectLess: return bitsOf(a < b ? b - a : a * b);
        case FloatOp::abs: return bitsOf(a) & 0x7fffffffu;
        case FloatOp::sqrt: return bitsOf(std::sqrt(a));
        case FloatOp::truncate: return uint32_t(truncated(a));
        // nearbyint follows the current rounding mode, by default nearest with ties to even: 2.5
        // gives 2, 1.5 gives 2 and -2.5 gives -2.
        case FloatOp::round: return uint32_t(truncated(std::nearbyint(a)));
        // The input's bits are reread as an integer, so 1.0f enters as 0x3f800000, which is
        // 1065353216.
        case FloatOp::fromInteger: return bitsOf(float(int32_t(bitsOf(a))));
    }
    return 0;
}

int32_t expectInteger(IntegerOp op, int32_t a, int32_t b) {
    // Sums, differences and products go through unsigned values because signed overflow is
    // undefined, while the lanes wrap: INT32_MAX + 1 must give INT32_MIN.
    const uint32_t ua = uint32_t(a), ub = uint32_t(b);
    switch (op) {
        case IntegerOp::add: return int32_t(ua + ub);
        case IntegerOp::subtract: return int32_t(ua - ub);
        case IntegerOp::multiply: return int32_t(ua * ub);
        case IntegerOp::bitAnd: return a & b;
        case IntegerOp::bitOr: return a | b;
        case IntegerOp::bitXor: return a ^ b;
        case IntegerOp::bitNot: return ~a;
        case IntegerOp::andNot: return ~a & b;
        // Negating a true comparison gives -1, whose bits are all ones, as in a mask lane.
        case IntegerOp::equal: return -int32_t(a == b);
        case IntegerOp::notEqual: return -int32_t(a != b);
        case IntegerOp::less: return -int32_t(a < b);
        case IntegerOp::lessEqual: return -int32_t(a <= b);
        case IntegerOp::greater: return -int32_t(a > b);
        case IntegerOp::greaterEqual: return -int32_t(a >= b);
        case IntegerOp::min: return a < b ? a : b;
        case IntegerOp::max: return a > b ? a : b;
        case IntegerOp::selectGreater: return a > b ? b : int32_t(ua + ub);
        case IntegerOp::shiftLeft: return int32_t(ua << 3);
        // Arithmetic, so the sign is copied in: -8 gives -1. The logical shift below brings in
        // zeros instead, and -8 gives 536870911.
        case IntegerOp::shiftRight: return a >> 3;
        case IntegerOp::shiftRightLogical: return int32_t(ua >> 3);
        case IntegerOp::shiftRightBy7: return int32_t(ua >> 7);
        // C++ leaves a 32-bit shift by 40 undefined, so the lanes' answer for counts of 32 and
        // above is written out.
        case IntegerOp::shiftRightBy40: return 0;
    }
    return 0;
}

uint16_t expectU16(U16Op op, uint16_t a, uint16_t b) {
    switch (op) {
        case U16Op::add: return uint16_t(a + b);
        case U16Op::subtract: return uint16_t(a - b);
        // Both operands are promoted to int, so the sum cannot wrap before it is held: 65535 + 1
        // is 65536 here and becomes 65535.
        case U16Op::addSaturated: return uint16_t(std::min(a + b, 65535));
        case U16Op::subtractSaturated: return uint16_t(a > b ? a - b : 0);
        // Without the cast the operands would be promoted to signed int, and 65535 * 65535 =
        // 4294836225 would overflow it. Of that product the low half is 1 and the high half 65534.
        case U16Op::multiplyLow: return uint16_t(uint32_t(a) * b);
        case U16Op::multiplyHigh: return uint16_t((uint32_t(a) * b) >> 16);
        case U16Op::min: return std::min(a, b);
        case U16Op::max: return std::max(a, b);
        case U16Op::equal: return a == b ? 0xffff : 0;
        case U16Op::less: return a < b ? 0xffff : 0;
        case U16Op::greater: return a > b ? 0xffff : 0;
        // (~a & b) | (a & b) is b whatever a holds, so a lane not selected must come out as b.
        case U16Op::selectLess: return uint16_t(a < b ? a ^ b : (~a & b) | (a & b));
        case U16Op::shiftLeft: return uint16_t(a << 5);
        case U16Op::shiftRightLogical: return uint16_t(a >> 5);
        // The sum needs 17 bits and has them in int: 65535 with 65535 gives 131071 >> 1 = 65535,
        // and 0 with 1 rounds up to 1.
        case U16Op::average: return uint16_t((a + b + 1) >> 1);
        case U16Op::anyOfLess: return 0;  // per vector: checked in the test
    }
    return 0;
}

// Edge values first, then pseudo-random bits; 61 lanes leave a tail at every width.
constexpr int kCount = 61;
// A linear congruential generator, wrapping at 32 bits. The same seed gives the same inputs in
// each run, so a failing lane can be reproduced.
uint32_t nextBits(uint32_t& state) { return state = state * 1664525u + 1013904223u; }

std::vector<float> floatInputs(uint32_t seed) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> v = {0.0f,   -0.0f, 1.0f,      -1.0f,  0.5f,     1.5f,   2.5f,          -2.5f, -0.5f,
                            inf,    -inf,  nan,       3e9f,   -3e9f,    2147483520.0f, -2147483648.0f,
                            1e-40f, 7.25f, 65535.5f,  -7.75f, 1e30f};
    uint32_t state = seed;
    while (v.size() < kCount) {
        // Multiplier and increment are both odd, so the low bit flips at each step and the two
        // kinds alternate: sixteenths from -32768 up to just below 32768, where arithmetic stays
        // ordinary, and raw bit patterns, which may be huge, subnormal or NaN.
        const uint32_t r = nextBits(state);
        v.push_back(r & 1 ? float(int32_t(r) >> 12) / 16.0f : floatOf(r));
    }
    return v;
}

// After the eleven edge values, the shift cycles through 0, 8 and 16 bits with the list's length,
// which mixes full-range values with signed 24-bit and 16-bit ones. Small operands matter for
// quotients and comparisons, which full-range values alone would rarely exercise closely.
std::vector<int32_t> integerInputs(uint32_t seed) {
    std::vector<int32_t> v = {0, 1, -1, INT32_MAX, INT32_MIN, 65535, 65536, -65536, 7, -8, 100000};
    uint32_t state = seed;
    while (v.size() < kCount) v.push_back(int32_t(nextBits(state)) >> (v.size() % 3 * 8));
    return v;
}

// Takes the upper half of each state because the low bits of such a generator repeat after few
// steps.
std::vector<uint16_t> u16Inputs(uint32_t seed, int count) {
    std::vector<uint16_t> v = {0, 1, 65535, 32768, 32767, 255, 256};
    uint32_t state = seed;
    while (int(v.size()) < count) v.push_back(uint16_t(nextBits(state) >> 16));
    return v;
}

TEST(SimdLanes, FloatOperationsGiveTheScalarBitsAtEveryTarget) {
    const std::vector<float> a = floatInputs(1), b = floatInputs(2);
    std::vector<float> shuffled = a;  // every edge value against every other in some lane
    for (const FloatOp op :
         {FloatOp::add, FloatOp::subtract, FloatOp::multiply, FloatOp::divide, FloatOp::equal, FloatOp::notEqual,
          FloatOp::less, FloatOp::lessEqual, FloatOp::greater, FloatOp::greaterEqual, FloatOp::min, FloatOp::max,
          FloatOp::selectLess, FloatOp::abs, FloatOp::sqrt, FloatOp::truncate, FloatOp::round, FloatOp::fromInteger})
        for (const Target target : simd::availableTargets())
            for (int rotation : {0, 5, 11}) {
                std::vector<float> second(kCount);
                // With rotation 0 the edge values at the front of both lists meet their equals.
                // The other rotations pair a with itself, shifted: at 5, lane 0 sets 0.0f against
                // 1.5f, and lane 60 wraps round to lane 4; at 11, lane 0 meets NaN.
                for (int i = 0; i < kCount; ++i) second[i] = rotation ? a[(i + rotation) % kCount] : b[i];
                std::vector<uint32_t> out(kCount);
                TELMORA_SIMD_CHOOSE(target, runFloat)(op, a.data(), second.data(), out.data(), kCount);
                // out holds raw bits, so a wrong zero sign is a failure and a NaN result can still
                // match, which comparing floats would not allow.
                for (int i = 0; i < kCount; ++i)
                    ASSERT_EQ(out[i], expectFloat(op, a[i], second[i]))
                        << simd::targetName(target) << " op " << int(op) << " lane " << i << ": " << a[i] << ", "
                        << second[i];
            }
}

TEST(SimdLanes, IntegerOperationsGiveTheScalarValuesAtEveryTarget) {
    const std::vector<int32_t> a = integerInputs(3);
    for (int op = 0; op <= int(IntegerOp::shiftRightBy40); ++op)
        for (const Target target : simd::availableTargets())
            for (int rotation : {0, 1, 6}) {
                std::vector<int32_t> b(kCount), out(kCount);
                const std::vector<int32_t> other = integerInputs(4);
                for (int i = 0; i < kCount; ++i) b[i] = rotation ? a[(i + rotation) % kCount] : other[i];
                TELMORA_SIMD_CHOOSE(target, runInteger)(IntegerOp(op), a.data(), b.data(), out.data(), kCount);
                for (int i = 0; i < kCount; ++i)
                    ASSERT_EQ(out[i], expectInteger(IntegerOp(op), a[i], b[i]))
                        << simd::targetName(target) << " op " << op << " lane " << i << ": " << a[i] << ", " << b[i];
            }
}

TEST(SimdLanes, SixteenBitOperationsGiveTheScalarValuesAtEveryTarget) {
    const std::vector<uint16_t> a = u16Inputs(5, kCount);
    for (int op = 0; op <= int(U16Op::average); ++op)
        for (const Target target : simd::availableTargets())
            for (int rotation : {0, 1, 4}) {
                std::vector<uint16_t> b(kCount), out(kCount);
                const std::vector<uint16_t> other = u16Inputs(6, kCount);
                for (int i = 0; i < kCount; ++i) b[i] = rotation ? a[(i + rotation) % kCount] : other[i];
                TELMORA_SIMD_CHOOSE(target, runU16)(U16Op(op), a.data(), b.data(), out.data(), kCount);
                for (int i = 0; i < kCount; ++i)
                    ASSERT_EQ(out[i], expectU16(U16Op(op), a[i], b[i]))
                        << simd::targetName(target) << " op " << op << " lane " << i << ": " << a[i] << ", " << b[i];
            }
}

int32_t expectWide(WideOp op, int32_t a, int32_t b) {
    // Zero-extended, so products are unsigned: -1 enters as 4294967295. Even the largest product
    // plus the largest 32-bit addend stays below 2^64.
    const uint64_t ua = uint32_t(a), ub = uint32_t(b);
    // Terms within -32768 .. 32768.
    const int64_t ta = (a >> 16) + (a & 1), tb = (b >> 16) + (b & 1);
    const double da = a, db = b;
    switch (op) {
        case WideOp::multiplyAddShifted0: return int32_t(uint32_t(ua * ub + uint32_t(a ^ b)));
        case WideOp::multiplyAddShifted16: return int32_t(uint32_t((ua * ub + uint32_t(a ^ b)) >> 16));
        // For a = b = -1 the sum is 0xfffffffe00000001, and its top 24 bits, 0xffffff, remain.
        case WideOp::multiplyAddShifted40: return int32_t(uint32_t((ua * ub + uint32_t(a ^ b)) >> 40));
        // The two cases C++ leaves undefined take the INT32_MIN that truncateToI32 gives for NaN
        // and for values out of range. Elsewhere both C++ division and truncation round toward
        // zero.
        case WideOp::divide: return b == 0 || (a == INT32_MIN && b == -1) ? INT32_MIN : a / b;
        // With a = b = INT32_MAX each term is 32767 + 1 = 32768, and the squares add up to 2^31,
        // which reads back as INT32_MIN.
        case WideOp::sumOfSquares: return int32_t(uint32_t(ta * ta + tb * tb));
        case WideOp::multiplyAddPairs:
            // Each half is read as signed, so a = b = 65535 has low halves of -1 and high halves
            // of 0 and gives 1. The sum is unsigned because four halves of -32768 make 2^31, one
            // more than int32_t holds.
            return int32_t(uint32_t(int32_t(int16_t(a)) * int16_t(b)) + uint32_t(int32_t(int16_t(a >> 16)) * int16_t(b >> 16)));
        // A double holds the sum exactly, and the cast truncates toward zero: -1 and 0 give 0,
        // where an arithmetic shift would give -1.
        case WideOp::halfSumThroughDoubles: return int32_t((da + db) / 2);
        // Rounded once, from the exact double sum; converting a and b to float before adding could
        // round more than once and change the last bit.
        case WideOp::sumToFloat: return int32_t(bitsOf(float(da + db)));
        case WideOp::minOfDoubles: return int32_t(da < db ? da : db);
        case WideOp::selectByDoubleLess: return da < db ? b : a;
    }
    return 0;
}

TEST(SimdLanes, DoubleAndSixtyFourBitOperationsGiveTheScalarValuesAtEveryTarget) {
    const std::vector<int32_t> a = integerInputs(11);
    for (int op = 0; op <= int(WideOp::selectByDoubleLess); ++op)
        for (const Target target : simd::availableTargets())
            for (int rotation : {0, 1, 3, 7}) {
                std::vector<int32_t> b(kCount), out(kCount);
                const std::vector<int32_t> other = integerInputs(12);
                for (int i = 0; i < kCount; ++i) b[i] = rotation ? a[(i + rotation) % kCount] : other[i];
                b[5] = 0, b[9] = -1;  // quotients by zero and INT32_MIN / -1
                TELMORA_SIMD_CHOOSE(target, runWide)(WideOp(op), a.data(), b.data(), out.data(), kCount);
                for (int i = 0; i < kCount; ++i)
                    ASSERT_EQ(out[i], expectWide(WideOp(op), a[i], b[i]))
                        << simd::targetName(target) << " op " << op << " lane " << i << ": " << a[i] << ", " << b[i];
            }
}

// The estimate is within 1.5 x 2^-12 of 1 / a at every target, and one refinement step with a correction
// gives the exact quotient the callers take from it.
TEST(SimdLanes, ReciprocalEstimatesAreWithinTheirBound) {
    std::vector<float> a;
    // Clearing the top two bits and setting the lowest keeps each input between 1 and 2^30, so
    // none is zero or negative: 0 becomes 1, and -1 becomes 1073741823, which rounds to 2^30 as a
    // float.
    for (int32_t v : integerInputs(13)) a.push_back(float((v & 0x3fffffff) | 1));
    for (const Target target : simd::availableTargets()) {
        std::vector<float> out(a.size());
        TELMORA_SIMD_CHOOSE(target, reciprocals)(a.data(), out.data(), int(a.size()));
        // out[i] * a[i] - 1 is the estimate's relative error. Two 24-bit significands multiply
        // exactly in a double, so the check adds no rounding to the product.
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_LE(std::fabs(double(out[i]) * a[i] - 1.0), 1.5 / 4096) << simd::targetName(target) << " " << a[i];
    }
}

TEST(SimdLanes, BytesWidenAndNarrowHeldAtTheirEnds) {
    std::vector<uint8_t> bytes(64);
    // 37 is odd, so the 64 bytes all differ and a lane in the wrong place shows. The values wrap
    // at 256: i = 7 gives 264, stored as 8.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 + 5);
    const std::vector<uint16_t> wide = u16Inputs(14, 64);
    for (const Target target : simd::availableTargets()) {
        std::vector<uint16_t> widened(64);
        std::vector<uint8_t> stored(64);
        TELMORA_SIMD_CHOOSE(target, bytesThrough)(bytes.data(), widened.data(), wide.data(), stored.data(), 64);
        for (size_t i = 0; i < 64; ++i) {
            ASSERT_EQ(widened[i], bytes[i]) << simd::targetName(target) << " lane " << i;
            // 65535 is the telling input: the SSE2 pack reads lanes as signed and would store it
            // as 0, had storeBytes not first held it at 255.
            ASSERT_EQ(stored[i], std::min<uint16_t>(wide[i], 255)) << simd::targetName(target) << " lane " << i;
        }
    }
}

TEST(SimdLanes, AnyLaneSeesEachLaneAlone) {
    for (const Target target : simd::availableTargets()) {
        // A U16 vector has twice as many lanes as an F32 one, so each run below covers exactly one
        // vector.
        const int lanes = 2 * TELMORA_SIMD_CHOOSE(target, lanesOfF32)();
        // -1 leaves all lanes equal, so nothing is less and the answer must be 0. Each later pass
        // makes one lane 5 < 6, which shows a lane that the test for any set bit overlooks.
        for (int set = -1; set < lanes; ++set) {
            const size_t count = static_cast<size_t>(lanes);
            std::vector<uint16_t> a(count, 5), b(count, 5), out(count);
            if (set >= 0) b[size_t(set)] = 6;
            TELMORA_SIMD_CHOOSE(target, runU16)(U16Op::anyOfLess, a.data(), b.data(), out.data(), lanes);
            EXPECT_EQ(out[0], set >= 0 ? 1 : 0) << simd::targetName(target) << " lane " << set;
        }
    }
}

TEST(SimdLanes, WideningAndNarrowingKeepTheLaneOrder) {
    constexpr int n = 64;
    const std::vector<uint16_t> a = u16Inputs(7, n), b = u16Inputs(9, n);
    std::vector<int32_t> wide = integerInputs(8);
    // The generator stops at 61 values; the three added ones are negative and must narrow to 0.
    wide.resize(n, -5);
    // 65535 is the largest value narrowing keeps and 65536 the first it holds down. With 4-lane
    // vectors they also sit on either side of the seam between lo and hi.
    wide[3] = 65535;
    wide[4] = 65536;
    for (const Target target : simd::availableTargets()) {
        std::vector<int32_t> widened(n), loaded(n), products(n), signedProducts(n);
        // The last argument chooses how lanes are read: false for unsigned, true for signed.
        TELMORA_SIMD_CHOOSE(target, multiplyWide)(a.data(), b.data(), products.data(), n, false);
        TELMORA_SIMD_CHOOSE(target, multiplyWide)(a.data(), b.data(), signedProducts.data(), n, true);
        TELMORA_SIMD_CHOOSE(target, widen)(a.data(), widened.data(), loaded.data(), n);
        std::vector<uint16_t> narrowed(n);
        TELMORA_SIMD_CHOOSE(target, narrow)(wide.data(), narrowed.data(), n);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(widened[i], int32_t(a[i])) << simd::targetName(target) << " lane " << i;
            ASSERT_EQ(loaded[i], int32_t(a[i])) << simd::targetName(target) << " lane " << i;
            // Compared as unsigned because the product of two 65535s, 4294836225, is negative when
            // stored in an int32_t. The signed form reads the same lanes as -1 and gives 1.
            ASSERT_EQ(uint32_t(products[i]), uint32_t(a[i]) * b[i]) << simd::targetName(target) << " lane " << i;
            ASSERT_EQ(signedProducts[i], int32_t(int16_t(a[i])) * int16_t(b[i])) << simd::targetName(target) << " lane " << i;
            ASSERT_EQ(narrowed[i], uint16_t(std::clamp(wide[i], 0, 65535))) << simd::targetName(target) << " lane " << i;
        }
    }
}

TEST(SimdLanes, LaneBitsAreTheTopBitsInLaneOrder) {
    const std::vector<int32_t> a = integerInputs(10);
    const int n = 56;  // whole vectors at every width
    for (const Target target : simd::availableTargets()) {
        const int lanes = TELMORA_SIMD_CHOOSE(target, lanesOfF32)();
        std::vector<int> bits(size_t(n / lanes));
        TELMORA_SIMD_CHOOSE(target, bitsOfLanes)(a.data(), bits.data(), n);
        // Each entry of bits covers one vector, lane 0 in bit 0. With 8 lanes, lane 13 is bit 5 of
        // bits[1]; with 4 it is bit 1 of bits[3].
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(bits[size_t(i / lanes)] >> (i % lanes) & 1, int(uint32_t(a[size_t(i)]) >> 31))
                << simd::targetName(target) << " lane " << i;
    }
}

TEST(SimdLanes, PixelsSplitIntoComponentsInLaneOrder) {
    const int n = 96;  // three vectors of pixels at every width, read from an odd float offset
    std::vector<float> p(size_t(n) + 1);
    // The values rise steadily, so no two floats are equal and a swapped component or lane cannot
    // go unnoticed.
    for (size_t j = 0; j < p.size(); ++j) p[j] = float(j) * 1.5f - 7.0f;
    for (const Target target : simd::availableTargets()) {
        const int lanes = TELMORA_SIMD_CHOOSE(target, lanesOfF32)();
        std::vector<float> out(size_t(n), -1.0f);
        TELMORA_SIMD_CHOOSE(target, deinterleavePixels)(p.data() + 1, out.data(), n);
        // Each block of 4 * lanes outputs holds all of component 0, then component 1, and so on.
        // With 4 lanes, component 1 of lane 2 lands at out[i + 6] and comes from p[i + 10]: 1 for
        // the offset, 8 for two pixels, 1 for the component.
        for (int i = 0; i < n; i += 4 * lanes)
            for (int k = 0; k < 4; ++k)
                for (int l = 0; l < lanes; ++l)
                    ASSERT_EQ(out[size_t(i + k * lanes + l)], p[size_t(1 + i + 4 * l + k)])
                        << simd::targetName(target) << " vector " << i / (4 * lanes) << " component " << k << " lane " << l;
    }
}

TEST(SimdLanes, DoubleLanesGiveTheScalarBitsAtEveryTarget) {
    std::vector<float> a = floatInputs(12), b = floatInputs(13);
    a.push_back(floatOf(0x7f800001u)), b.push_back(-0.0f);  // a signalling NaN: splat keeps it as it is
    a.resize(64, 0.75f), b.resize(64, -3.0f);                // whole vectors at every width
    const int n = int(a.size());
    auto bits = [](double v) {
        uint64_t r;
        std::memcpy(&r, &v, 8);
        return r;
    };
    auto mask = [](bool v) { return v ? ~uint64_t(0) : 0; };
    for (const Target target : simd::availableTargets())
        for (int rotation : {0, 7, 30}) {
            std::vector<float> second(a.size());
            for (int i = 0; i < n; ++i) second[i] = rotation ? a[size_t((i + rotation) % n)] : b[size_t(i)];
            // Six 64-bit results per lane, in the order of want below, and in narrowed two 32-bit
            // ones: a float's bits, then a truncated integer.
            std::vector<uint64_t> out(6 * a.size());
            std::vector<int32_t> narrowed(2 * a.size());
            std::vector<float> splat(a.size());
            TELMORA_SIMD_CHOOSE(target, runDouble)(a.data(), second.data(), out.data(), narrowed.data(), splat.data(), n);
            for (int i = 0; i < n; ++i) {
                // Floats widen to double exactly, so any difference comes from the operation under
                // test.
                const double x = a[size_t(i)], y = second[size_t(i)];
                const uint64_t want[6] = {bits(x + y), bits(x * y), bits(x / y), mask(x < y), mask(x >= y), mask(x == y)};
                for (int k = 0; k < 6; ++k)
                    ASSERT_EQ(out[size_t(6 * i + k)], want[k])
                        << simd::targetName(target) << " result " << k << " of " << x << ", " << y;
                const double t = (x + y) * 3.0;
                // Unlike floats, doubles have values between -2147483649 and -2147483648, and
                // these truncate to INT32_MIN within range, so the lower bound is exclusive and
                // one further out. NaN fails the test and gives INT32_MIN as well.
                const int32_t whole = t > -2147483649.0 && t < 2147483648.0 ? int32_t(t) : INT32_MIN;
                // When either input is NaN the comparison is false and x - y is taken.
                const float rounded = float(x < y ? y - x : x - y);
                ASSERT_EQ(uint32_t(narrowed[size_t(2 * i)]), bitsOf(rounded)) << simd::targetName(target) << " " << x << ", " << y;
                ASSERT_EQ(narrowed[size_t(2 * i + 1)], whole) << simd::targetName(target) << " " << x << ", " << y;
                ASSERT_EQ(bitsOf(splat[size_t(i)]), bitsOf(a[size_t(i)])) << simd::targetName(target);
            }
        }
    const std::vector<int32_t> ints = integerInputs(14);
    for (const Target target : simd::availableTargets()) {
        std::vector<double> out(56);
        TELMORA_SIMD_CHOOSE(target, widenToDouble)(ints.data(), out.data(), 56);
        // A double holds each int32_t exactly; a detour through float would turn 2147483647 into
        // 2147483648 and fail here.
        for (size_t i = 0; i < 56; ++i) ASSERT_EQ(out[i], double(ints[i])) << simd::targetName(target) << " lane " << i;
    }
}

TEST(SimdLanes, LanesKeepTheirAlignmentInArraysMadeAnywhere) {
#if TELMORA_SIMD_X86
    // Here, outside code built for AVX2, as where a vector of lanes is allocated.
    EXPECT_EQ(alignof(simd::avx2::F32), 32u);
    EXPECT_EQ(alignof(simd::avx2::F64), 32u);
    EXPECT_EQ(alignof(simd::sse2::I32), 16u);
#endif
    std::vector<float> a(64), out(64);
    // From -20.5 to 42.5 in steps of 1; doubling these is exact in float, so the comparison needs
    // no tolerance.
    for (size_t i = 0; i < a.size(); ++i) a[i] = float(i) - 20.5f;
    for (const Target target : simd::availableTargets()) {
        TELMORA_SIMD_CHOOSE(target, throughVector)(a.data(), out.data(), 64);
        for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(out[i], 2.0f * a[i]) << simd::targetName(target);
    }
}

TEST(SimdTargets, EachTargetHasItsOwnWidth) {
    // The portable lanes are as wide as SSE2's, so width alone does not tell these two apart.
    EXPECT_EQ(TELMORA_SIMD_CHOOSE(Target::portable, lanesOfF32)(), 4);
    if (simd::targetAvailable(Target::sse2)) {
        EXPECT_EQ(TELMORA_SIMD_CHOOSE(Target::sse2, lanesOfF32)(), 4);
    }
    // The guard matters: calling an AVX2 form on a processor without it would stop the process,
    // and in a build without x86 forms the name stands for the portable one, 4 lanes wide.
    if (simd::targetAvailable(Target::avx2)) {
        EXPECT_EQ(TELMORA_SIMD_CHOOSE(Target::avx2, lanesOfF32)(), 8);
    }
}

TEST(SimdTargets, BestIsTheWidestTheProcessorHasAndScopesRestoreIt) {
    const std::vector<Target> targets = simd::availableTargets();
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.front(), Target::portable);
    // availableTargets() goes from narrow to wide, so back() is the widest. The check is skipped
    // whenever the variable exists, even as 0.
    if (!std::getenv("TELMORA_PORTABLE")) {
        EXPECT_EQ(simd::bestTarget(), targets.back());
    }
#if TELMORA_SIMD_X86
    EXPECT_TRUE(simd::targetAvailable(Target::sse2));
    EXPECT_EQ(simd::targetAvailable(Target::avx2), simd::processorFeatures().avx2);
#else
    EXPECT_EQ(targets.size(), 1u);
#endif
    const Target before = simd::activeTarget();
    {
        simd::CScopedTarget portable(Target::portable);
        EXPECT_EQ(simd::activeTarget(), Target::portable);
        EXPECT_FALSE(simd::vectorFormsActive());
        {
            // Where portable is the only target this sets the same one again, and the checks still
            // hold.
            simd::CScopedTarget inner(targets.back());
            EXPECT_EQ(simd::activeTarget(), targets.back());
        }
        EXPECT_EQ(simd::activeTarget(), Target::portable);
    }
    // Compared with the target read at the start, since the test may itself run under the
    // environment switch.
    EXPECT_EQ(simd::activeTarget(), before);
    if (!simd::targetAvailable(Target::avx2)) {
        EXPECT_THROW(simd::CScopedTarget(Target::avx2), std::invalid_argument);
    }
}

// The switch is read once per process, so each case runs in a fresh one.
TEST(SimdTargetsDeathTest, PortableSwitchForcesThePortableForms) {
    // This style starts the test program again for each case, so bestTarget() has not yet decided.
    // A plain fork would inherit the choice an earlier test had already fixed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        bool portable;
    };
    for (const Case& c : {Case{"1", true}, Case{"yes", true}, Case{"0", false}, Case{"", false}}) {
        // Also evaluated in the child before the switch is set, so it must not call bestTarget()
        // or activeTarget(); availableTargets() does not read the switch. With a single target the
        // answer is portable whatever the variable says.
        const bool expectPortable = c.portable || simd::availableTargets().size() == 1;
        // The child sets the variable for itself alone and reports through its exit code, 0 when
        // bestTarget() is as expected.
        EXPECT_EXIT(
            {
                setenv("TELMORA_PORTABLE", c.value, 1);
                std::exit((simd::bestTarget() == Target::portable) == expectPortable ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << "TELMORA_PORTABLE=" << c.value;
    }
}

}  // namespace
