#include "core/CData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/vm/VirtualMemory.h"
#include "testing/Expect.h"

namespace {

class CDataTest : public ::testing::Test {
protected:
    CScopedAutoreleasePool pool;
};

TEST_F(CDataTest, SizeChoosesTheKind) {
    EXPECT_NE(dynamic_cast<CMutableData*>(CData::data(0xFFFFF)), nullptr);
    EXPECT_EQ(dynamic_cast<CGuardedData*>(CData::data(0xFFFFF)), nullptr);
    EXPECT_NE(dynamic_cast<CGuardedData*>(CData::data(0x100000)), nullptr);
    EXPECT_EQ(dynamic_cast<CPurgableData*>(CData::purgableData(0xFFFFF)), nullptr);
    EXPECT_NE(dynamic_cast<CPurgableData*>(CData::purgableData(0x100000)), nullptr);
}

TEST_F(CDataTest, EverySizeGivesWritableBytesOfItsLength) {
    for (uint64_t length : {0ull, 1ull, 4095ull, 4096ull, 4097ull, 0xFFFFFull, 0x100000ull, 0x100001ull}) {
        CData* d = CData::data(length);
        EXPECT_EQ(d->length(), length);
        ASSERT_NE(d->bytes(), nullptr);
        if (length) {
            auto* p = static_cast<uint8_t*>(d->mutableBytes());
            p[0] = 1;
            p[length - 1] = 2;
        }
    }
}

TEST_F(CDataTest, GuardedDataSitsBetweenReadOnlyPages) {
    const uint64_t length = 0x100000 + 10;  // slack up to the rear guard
    auto* d = dynamic_cast<CGuardedData*>(CData::data(length));
    ASSERT_NE(d, nullptr);
    const uint64_t page = vm::pageSize();
    const uint64_t rounded = (length + page - 1) / page * page;
    EXPECT_EQ(d->mappedLength(), rounded + 2 * page);
    auto* p = static_cast<volatile uint8_t*>(d->mutableBytes());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
    p[rounded - 1] = 7;  // the slack is writable
    EXPECT_EQ(p[-1], 0);  // the guards can be read
    EXPECT_EQ(p[rounded], 0);
}

TEST_F(CDataTest, WriteIntoGuardPagesFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CScopedAutoreleasePool inner;
            auto* p = static_cast<volatile uint8_t*>(CData::data(0x100000)->mutableBytes());
            p[-1] = 1;
        },
        "");
    EXPECT_DEATH(
        {
            CScopedAutoreleasePool inner;
            auto* p = static_cast<volatile uint8_t*>(CData::data(0x100000)->mutableBytes());
            p[0x100000] = 1;
        },
        "");
}

TEST_F(CDataTest, ImpossibleLengthThrows) {
    EXPECT_TRUE(throwsTelmora([] { CData::data(UINT64_MAX); })) << "no exception";
}

TEST_F(CDataTest, AlignedFloatsAreAlignedForEveryLength) {
    for (uint64_t length = 0; length < 80; ++length)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(CDataAlign16::allocFloats(length)) % 16, 0u) << length;
    for (uint64_t length : {4095ull, 4096ull, 4097ull, 100000ull}) {
        float* f = CDataAlign16::allocFloats(length);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f) % 16, 0u) << length;
        f[length / sizeof(float) - 1] = 1.0f;
    }
}

TEST_F(CDataTest, CopiesZeroesAndSwaps) {
    const uint8_t source[5] = {1, 2, 3, 4, 5};
    CData* d = CData::dataWithBytes(5, source);
    ASSERT_EQ(std::memcmp(d->bytes(), source, 5), 0);
    d->swapBytes16();
    const uint8_t swapped[5] = {2, 1, 4, 3, 5};  // the odd last byte stays
    EXPECT_EQ(std::memcmp(d->bytes(), swapped, 5), 0);
    d->zeroFill();
    const uint8_t zero[5] = {};
    EXPECT_EQ(std::memcmp(d->bytes(), zero, 5), 0);

    auto* bytes = static_cast<uint8_t*>(CData::allocBytes(safeuint32(3)));
    bytes[2] = 9;
}

class CPurgableDataTest : public CDataTest {
protected:
    // The start of the buffer's mapping, one guard page before its bytes.
    static void* region(CData* d) { return static_cast<uint8_t*>(d->mutableBytes()) - vm::pageSize(); }
};

TEST_F(CPurgableDataTest, IntactWhenNotReclaimed) {
    CData* d = CData::purgableData(0x200000);
    static_cast<uint8_t*>(d->mutableBytes())[5] = 42;
    d->endAccess();
    vm::PurgeableState s;
    ASSERT_TRUE(vm::purgeableState(region(d), &s));
    EXPECT_EQ(s, vm::PurgeableState::Volatile);
    EXPECT_TRUE(d->beginAccess());
    EXPECT_EQ(static_cast<const uint8_t*>(d->bytes())[5], 42);
    ASSERT_TRUE(vm::purgeableState(region(d), &s));
    EXPECT_EQ(s, vm::PurgeableState::NonVolatile);
}

TEST_F(CPurgableDataTest, DiscardedRegionIsReportedOnNextLock) {
    CData* d = CData::purgableData(0x200000);
    d->endAccess();
    ASSERT_TRUE(vm::simulateDiscard(region(d)));
    EXPECT_FALSE(d->beginAccess());  // the caller must regenerate
    static_cast<uint8_t*>(d->mutableBytes())[0] = 1;
    d->endAccess();
    EXPECT_TRUE(d->beginAccess());  // reported once
}

TEST_F(CPurgableDataTest, OnlyTheLastUserMakesItVolatile) {
    auto* d = dynamic_cast<CPurgableData*>(CData::purgableData(0x200000));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->useCount(), 1);
    EXPECT_TRUE(d->beginAccess());  // a second user
    EXPECT_EQ(d->useCount(), 2);
    d->endAccess();
    EXPECT_FALSE(vm::simulateDiscard(region(d)));  // still used by one: not volatile
    d->endAccess();
    EXPECT_EQ(d->useCount(), 0);
    EXPECT_TRUE(vm::simulateDiscard(region(d)));
    EXPECT_FALSE(d->beginAccess());
}

TEST_F(CPurgableDataTest, ThreadsBracketOneBufferSafely) {
    auto* d = dynamic_cast<CPurgableData*>(CData::purgableData(0x200000));
    ASSERT_NE(d, nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> lost{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([d, &lost] {
            for (int i = 0; i < 2000; ++i) {
                if (!d->beginAccess()) ++lost;  // the creator holds it: never discarded
                d->endAccess();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(d->useCount(), 1);
    vm::PurgeableState s;
    ASSERT_TRUE(vm::purgeableState(region(d), &s));
    EXPECT_EQ(s, vm::PurgeableState::NonVolatile);
}

TEST_F(CPurgableDataTest, VolatileBudgetReclaimsIdleBuffers) {
    size_t saved = vm::volatileBudget();
    vm::setVolatileBudget(vm::volatileBytes());  // no room for more volatile memory
    CData* d = CData::purgableData(0x200000);
    d->endAccess();
    EXPECT_FALSE(d->beginAccess());
    vm::setVolatileBudget(saved);
}

TEST_F(CPurgableDataTest, SmallPurgeableBuffersAreNeverReclaimed) {
    CData* d = CData::purgableData(100);
    d->endAccess();
    EXPECT_TRUE(d->beginAccess());
}

}  // namespace
