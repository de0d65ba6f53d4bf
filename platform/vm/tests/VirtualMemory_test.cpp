#include "platform/vm/VirtualMemory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using vm::PurgeableState;

class PurgeableRegionTest : public ::testing::Test {
protected:
    void SetUp() override { savedBudget = vm::volatileBudget(); }
    void TearDown() override {
        for (auto& [p, n] : maps) vm::unmap(p, n);
        vm::setVolatileBudget(savedBudget);
    }
    char* region(size_t pages, bool purgeable = true) {
        size_t n = pages * vm::pageSize();
        void* p = vm::map(n, purgeable);
        EXPECT_NE(p, nullptr);
        maps.emplace_back(p, n);
        return static_cast<char*>(p);
    }
    size_t savedBudget = 0;
    std::vector<std::pair<void*, size_t>> maps;
};

TEST(VirtualMemoryTest, RoundsToPages) {
    size_t page = vm::pageSize();
    EXPECT_EQ(vm::roundToPages(0), 0u);
    EXPECT_EQ(vm::roundToPages(1), page);
    EXPECT_EQ(vm::roundToPages(page), page);
    EXPECT_EQ(vm::roundToPages(page + 1), 2 * page);
    EXPECT_EQ(vm::roundToPages(SIZE_MAX), 0u);
}

TEST(VirtualMemoryDeathTest, WriteIntoReadOnlyPageFaults) {
    size_t page = vm::pageSize();
    char* p = static_cast<char*>(vm::map(3 * page, false));
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(vm::protectReadOnly(p + page, page));
    p[0] = 1;
    p[2 * page] = 1;
    EXPECT_EQ(p[page], 0);  // reading is allowed
    EXPECT_DEATH({ *(volatile char*)(p + page) = 1; }, "");
    vm::unmap(p, 3 * page);
}

TEST_F(PurgeableRegionTest, ReportsDiscardOnNextNonVolatileRequest) {
    char* p = region(4);
    std::memset(p, 0x5A, 4 * vm::pageSize());
    PurgeableState before;
    ASSERT_TRUE(vm::setPurgeableState(p, PurgeableState::Volatile, &before));
    EXPECT_EQ(before, PurgeableState::NonVolatile);

    ASSERT_TRUE(vm::simulateDiscard(p));
    EXPECT_FALSE(vm::simulateDiscard(p));  // already empty
    ASSERT_TRUE(vm::setPurgeableState(p, PurgeableState::NonVolatile, &before));
    EXPECT_EQ(before, PurgeableState::Empty);
    EXPECT_EQ(p[0], 0);  // the pages were really dropped

    // Intact when nothing discarded it.
    ASSERT_TRUE(vm::setPurgeableState(p, PurgeableState::Volatile, &before));
    ASSERT_TRUE(vm::setPurgeableState(p, PurgeableState::NonVolatile, &before));
    EXPECT_EQ(before, PurgeableState::Volatile);
}

TEST_F(PurgeableRegionTest, NonVolatileRegionsAndPlainMappingsAreNeverDiscarded) {
    char* p = region(1);
    char* plain = region(1, false);
    EXPECT_FALSE(vm::simulateDiscard(p));
    EXPECT_FALSE(vm::setPurgeableState(plain, PurgeableState::Volatile));
    EXPECT_FALSE(vm::setPurgeableState(p + 1, PurgeableState::Volatile));
    EXPECT_FALSE(vm::setPurgeableState(p, PurgeableState::Empty));
}

TEST_F(PurgeableRegionTest, BudgetDiscardsOldestVolatileFirst) {
    size_t page = vm::pageSize();
    char* a = region(2);
    char* b = region(2);
    char* c = region(2);
    vm::setVolatileBudget(vm::volatileBytes() + 4 * page);
    ASSERT_TRUE(vm::setPurgeableState(a, PurgeableState::Volatile));
    ASSERT_TRUE(vm::setPurgeableState(b, PurgeableState::Volatile));
    ASSERT_TRUE(vm::setPurgeableState(c, PurgeableState::Volatile));  // over budget: a goes

    PurgeableState s;
    ASSERT_TRUE(vm::purgeableState(a, &s));
    EXPECT_EQ(s, PurgeableState::Empty);
    ASSERT_TRUE(vm::purgeableState(b, &s));
    EXPECT_EQ(s, PurgeableState::Volatile);
    ASSERT_TRUE(vm::purgeableState(c, &s));
    EXPECT_EQ(s, PurgeableState::Volatile);
}

TEST_F(PurgeableRegionTest, LifoRegionsGoBeforeFifoRegions) {
    size_t page = vm::pageSize();
    char* data = region(1);
    char* spare1 = region(1);
    char* spare2 = region(1);
    vm::setVolatileBudget(vm::volatileBytes() + 3 * page);
    ASSERT_TRUE(vm::setPurgeableState(data, PurgeableState::Volatile));
    ASSERT_TRUE(vm::setPurgeableState(spare1, PurgeableState::Volatile, nullptr, vm::PurgeOrder::Lifo));
    ASSERT_TRUE(vm::setPurgeableState(spare2, PurgeableState::Volatile, nullptr, vm::PurgeOrder::Lifo));
    vm::setVolatileBudget(vm::volatileBytes() - page);

    PurgeableState s;
    ASSERT_TRUE(vm::purgeableState(spare2, &s));
    EXPECT_EQ(s, PurgeableState::Empty);
    ASSERT_TRUE(vm::purgeableState(spare1, &s));
    EXPECT_EQ(s, PurgeableState::Volatile);
    ASSERT_TRUE(vm::purgeableState(data, &s));
    EXPECT_EQ(s, PurgeableState::Volatile);
}

TEST_F(PurgeableRegionTest, UnmappedRegionIsForgotten) {
    size_t page = vm::pageSize();
    void* p = vm::map(page, true);
    ASSERT_TRUE(vm::setPurgeableState(p, PurgeableState::Volatile));
    size_t held = vm::volatileBytes();
    vm::unmap(p, page);
    EXPECT_EQ(vm::volatileBytes(), held - page);
    PurgeableState s;
    EXPECT_FALSE(vm::purgeableState(p, &s));
}

}  // namespace
