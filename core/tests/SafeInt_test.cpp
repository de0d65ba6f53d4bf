#include "core/SafeInt.h"

#include <cstdint>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include "testing/Expect.h"

namespace {

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t kUInt64Max = std::numeric_limits<uint64_t>::max();


struct Case {
    const char* name;
    std::function<void()> op;
    bool throws;
};

class SafeIntCases : public ::testing::TestWithParam<Case> {};

TEST_P(SafeIntCases, ThrowsExactlyWhenOutOfRange) {
    EXPECT_EQ(throwsTelmora(GetParam().op), GetParam().throws) << GetParam().name;
}

const Case kCases[] = {
    // Conversions in.
    {"u32 from u64 0xFFFFFFFF", [] { safeuint32(uint64_t(0xFFFFFFFFu)); }, false},
    {"u32 from u64 0x100000000", [] { safeuint32(uint64_t(0x100000000u)); }, true},
    {"u32 from i32 -1", [] { safeuint32(int32_t(-1)); }, true},
    {"u32 from i32 0", [] { safeuint32(int32_t(0)); }, false},
    {"u32 from safeint32 -1", [] { safeuint32(safeint32(-1)); }, true},
    {"i32 from u64 0x7FFFFFFF", [] { safeint32(uint64_t(0x7FFFFFFF)); }, false},
    {"i32 from u64 0x80000000", [] { safeint32(uint64_t(0x80000000u)); }, true},
    {"i32 from i64 -2^31", [] { safeint32(int64_t(kInt32Min)); }, false},
    {"i32 from i64 2^31-1", [] { safeint32(int64_t(kInt32Max)); }, false},
    {"i32 from i64 -2^31-1", [] { safeint32(int64_t(kInt32Min - 1)); }, true},
    {"i32 from i64 2^31", [] { safeint32(int64_t(kInt32Max + 1)); }, true},
    {"u64 from i64 -1", [] { safeuint64(int64_t(-1)); }, true},
    // Conversions out.
    {"i32 -1 toUInt32", [] { safeint32(-1).toUInt32(); }, true},
    {"i64 -2^31 toInt32", [] { safeint64(kInt32Min).toInt32(); }, false},
    {"i64 2^31 toInt32", [] { safeint64(kInt32Max + 1).toInt32(); }, true},
    {"u64 2^32 toUInt32", [] { safeuint64(uint64_t(1) << 32).toUInt32(); }, true},
    // safeuint32 arithmetic.
    {"u32 0xFFFFFFFF + 1", [] { safeuint32 a = 0xFFFFFFFFu; a += safeuint32(1u); }, true},
    {"u32 5 - 6", [] { safeuint32 a = 5u; a -= safeuint32(6u); }, true},
    {"u32 6 - 6", [] { safeuint32 a = 6u; a -= safeuint32(6u); }, false},
    {"u32 0x10000 * 0x10000", [] { safeuint32 a = 0x10000u; a *= safeuint32(0x10000u); }, true},
    {"u32 0xFFFF * 0x10001", [] { safeuint32 a = 0xFFFFu; a *= safeuint32(0x10001u); }, false},
    {"u32 0 * 0xFFFFFFFF", [] { safeuint32 a = 0u; a *= safeuint32(0xFFFFFFFFu); }, false},
    {"u32 / 0", [] { safeuint32 a = 7u; a /= safeuint32(0u); }, true},
    {"u32 / u64 0", [] { safeuint32 a = 7u; a /= uint64_t(0); }, true},
    // safeint32 arithmetic.
    {"i32 2^31-1 + 1", [] { safeint32 a = int32_t(kInt32Max); a += safeint32(1); }, true},
    {"i32 -2^31 + -1", [] { safeint32 a = int32_t(kInt32Min); a += safeint32(-1); }, true},
    {"i32 -2^31 - 1", [] { safeint32 a = int32_t(kInt32Min); a -= safeint32(1); }, true},
    {"i32 2^31-1 - -1", [] { safeint32 a = int32_t(kInt32Max); a -= safeint32(-1); }, true},
    {"i32 -1 - 2^31-1", [] { safeint32 a = -1; a -= safeint32(int32_t(kInt32Max)); }, false},
    {"i32 / 0", [] { safeint32 a = 5; a /= int64_t(0); }, true},
    {"i32 -2^31 / -1", [] { safeint32 a = int32_t(kInt32Min); a /= int64_t(-1); }, true},
    {"i32 -2^31 / 1", [] { safeint32 a = int32_t(kInt32Min); a /= int64_t(1); }, false},
    {"i32 decrement at -2^31", [] { safeint32 a = int32_t(kInt32Min); a.decrementPostfix(); }, true},
    // safeuint64 arithmetic.
    {"u64 max + 1", [] { safeuint64 a = kUInt64Max; a += uint64_t(1); }, true},
    {"u64 10 + -10", [] { safeuint64 a = uint64_t(10); a += int64_t(-10); }, false},
    {"u64 10 + -11", [] { safeuint64 a = uint64_t(10); a += int64_t(-11); }, true},
    {"u64 max + -1", [] { safeuint64 a = kUInt64Max; a += int64_t(-1); }, false},
    {"u64 3 - 4", [] { safeuint64 a = uint64_t(3); a -= uint64_t(4); }, true},
    {"u64 3 - i64 4", [] { safeuint64 a = uint64_t(3); a -= int64_t(4); }, true},
    {"u64 max - i64 -1", [] { safeuint64 a = kUInt64Max; a -= int64_t(-1); }, true},
    {"u64 0 - i64 -5", [] { safeuint64 a = uint64_t(0); a -= int64_t(-5); }, false},
    {"u64 2^32 * 2^32", [] { safeuint64 a = uint64_t(1) << 32; a *= uint64_t(1) << 32; }, true},
    {"u64 0 * i64 -1", [] { safeuint64 a = uint64_t(0); a *= int64_t(-1); }, true},
    {"u64 0 * u64 max", [] { safeuint64 a = uint64_t(0); a *= kUInt64Max; }, false},
    // safeint64 arithmetic.
    {"i64 max + 1", [] { safeint64 a = kInt64Max; a += int64_t(1); }, true},
    {"i64 min + -1", [] { safeint64 a = kInt64Min; a += int64_t(-1); }, true},
    {"i64 min - 1", [] { safeint64 a = kInt64Min; a -= int64_t(1); }, true},
    {"i64 max - -1", [] { safeint64 a = kInt64Max; a -= int64_t(-1); }, true},
    {"i64 0 - u64 2^63", [] { safeint64 a = int64_t(0); a -= uint64_t(1) << 63; }, false},
    {"i64 -1 - u64 2^63", [] { safeint64 a = int64_t(-1); a -= uint64_t(1) << 63; }, true},
    {"i64 max - u64 max", [] { safeint64 a = kInt64Max; a -= kUInt64Max; }, false},
    {"i64 min + u64 max", [] { safeint64 a = kInt64Min; a += kUInt64Max; }, false},
    {"i64 min+1 + u64 max", [] { safeint64 a = kInt64Min + 1; a += kUInt64Max; }, true},
    {"i64 min / -1", [] { safeint64 a = kInt64Min; a /= int64_t(-1); }, true},
};

INSTANTIATE_TEST_SUITE_P(Table, SafeIntCases, ::testing::ValuesIn(kCases));

TEST(SafeInt, ResultsOfTheBoundaryCases) {
    safeuint32 a = 0xFFFFu;
    a *= safeuint32(0x10001u);
    EXPECT_EQ(a.value(), 0xFFFFFFFFu);

    safeuint32 b = 7u;
    b /= safeuint32(2u);
    EXPECT_EQ(b.value(), 3u);

    safeint32 c = 0;
    EXPECT_EQ(c.decrementPostfix().value(), 0);
    EXPECT_EQ(c.value(), -1);

    safeint32 d = -7;
    d /= int64_t(2);
    EXPECT_EQ(d.value(), -3);  // truncation toward zero

    safeuint64 e = uint64_t(10);
    e += int64_t(-10);
    EXPECT_EQ(e.value(), 0u);

    safeint64 f = int64_t(0);
    f -= uint64_t(1) << 63;
    EXPECT_EQ(f.value(), kInt64Min);

    safeint64 g = kInt64Max;
    g -= kUInt64Max;
    EXPECT_EQ(g.value(), kInt64Min);

    safeint64 h = kInt64Min;
    h += kUInt64Max;
    EXPECT_EQ(h.value(), kInt64Max);
}

TEST(SafeInt, ComparesMathematicalValuesAcrossTypes) {
    EXPECT_TRUE(safeuint32(0u) > -1);
    EXPECT_TRUE(safeint32(-1) < safeuint32(0u));
    EXPECT_TRUE(safeuint64(kUInt64Max) > safeint64(kInt64Max));
    EXPECT_TRUE(safeuint32(5u) == 5);
}

}  // namespace
