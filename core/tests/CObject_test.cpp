#include "core/CObject.h"

#include <thread>

#include <gtest/gtest.h>

// Failed allocations are part of these tests: the sanitizers must answer null rather than stop.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Counts its destructions; optionally autoreleases another object while it is destroyed.
class CCounted : public CObject {
public:
    explicit CCounted(int* destroyed, CObject* autoreleaseOnDestroy = nullptr)
        : mDestroyed(destroyed), mAutoreleaseOnDestroy(autoreleaseOnDestroy) {}
    ~CCounted() override {
        ++*mDestroyed;
        if (mAutoreleaseOnDestroy) mAutoreleaseOnDestroy->autorelease();
    }

private:
    int* mDestroyed;
    CObject* mAutoreleaseOnDestroy;
};

TEST(CObject, CountsStartAtOneAndReleaseDeletesAtZero) {
    int destroyed = 0;
    auto* o = new CCounted(&destroyed);
    EXPECT_EQ(o->retainCount(), 1u);
    o->retain();
    EXPECT_EQ(o->retainCount(), 2u);
    o->release();
    EXPECT_EQ(destroyed, 0);
    o->release();
    EXPECT_EQ(destroyed, 1);
}

TEST(CObject, DescriptionNamesClassAndAddress) {
    int destroyed = 0;
    auto* o = new CCounted(&destroyed);
    std::string text = o->description();
    char address[32];
    std::snprintf(address, sizeof address, "<%p>", static_cast<void*>(o));
    EXPECT_NE(text.find("CCounted"), std::string::npos) << text;
    EXPECT_NE(text.find(address), std::string::npos) << text;
    o->release();
}

TEST(CAutoreleasePool, ReleasesOncePerAutorelease) {
    int destroyed = 0;
    CAutoreleasePool* pool = nullptr;
    CAutoreleasePool::create(pool);
    auto* o = new CCounted(&destroyed);
    o->retain();
    o->autorelease();
    o->autorelease();
    EXPECT_EQ(o->retainCount(), 2u);
    pool->release();
    EXPECT_EQ(destroyed, 1);
}

TEST(CAutoreleasePool, WithoutPoolAutoreleaseLeavesTheCount) {
    int destroyed = 0;
    CCounted* o = nullptr;
    std::thread([&] {
        ASSERT_EQ(CAutoreleasePool::current(), nullptr);
        o = new CCounted(&destroyed);
        o->autorelease();
    }).join();
    EXPECT_EQ(o->retainCount(), 1u);
    EXPECT_EQ(destroyed, 0);
    o->release();
    EXPECT_EQ(destroyed, 1);
}

TEST(CAutoreleasePool, NestedPoolsDrainInnerFirstAndRestoreOuter) {
    int outerDestroyed = 0;
    int innerDestroyed = 0;
    int lateDestroyed = 0;
    CAutoreleasePool* outer = nullptr;
    CAutoreleasePool::create(outer);
    (new CCounted(&outerDestroyed))->autorelease();

    CAutoreleasePool* inner = nullptr;
    CAutoreleasePool::create(inner);
    EXPECT_EQ(CAutoreleasePool::current(), inner);
    // Destroyed while the inner pool ends, it autoreleases `late`, which must land in the outer pool.
    auto* late = new CCounted(&lateDestroyed);
    (new CCounted(&innerDestroyed, late))->autorelease();
    inner->release();

    EXPECT_EQ(innerDestroyed, 1);
    EXPECT_EQ(lateDestroyed, 0);
    EXPECT_EQ(outerDestroyed, 0);
    EXPECT_EQ(CAutoreleasePool::current(), outer);

    outer->release();
    EXPECT_EQ(lateDestroyed, 1);
    EXPECT_EQ(outerDestroyed, 1);
    EXPECT_EQ(CAutoreleasePool::current(), nullptr);
}

TEST(CAutoreleasePool, ScopedPoolEndsWhenAnExceptionPasses) {
    int destroyed = 0;
    try {
        CScopedAutoreleasePool pool;
        (new CCounted(&destroyed))->autorelease();
        throwTelmoraException();
    } catch (CTelmoraException* e) {
        delete e;
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(CAutoreleasePool::current(), nullptr);
}

TEST(CAutoreleasePoolDeathTest, RetainAndAutoreleaseStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CAutoreleasePool* pool = nullptr;
            CAutoreleasePool::create(pool);
            pool->retain();
        },
        "never retained");
    EXPECT_DEATH(
        {
            CAutoreleasePool* pool = nullptr;
            CAutoreleasePool::create(pool);
            pool->autorelease();
        },
        "never autoreleased");
}

TEST(CTelmoraException, BoundaryFreesTheExceptionAndReturnsItsFailureValue) {
    EXPECT_FALSE(callAtBoundary([]() -> bool { throwTelmoraException(); }, false));
    EXPECT_EQ(callAtBoundary([]() -> int { throw 7; }, -1), -1);
    EXPECT_EQ(callAtBoundary([]() -> int { return 3; }, -1), 3);
    try {
        throwTelmoraException();
    } catch (CTelmoraException* e) {
        EXPECT_STREQ(e->what(), "TelmoraException");
        delete e;
    }
}

TEST(CLock, CreateIsAutoreleasedAndScopedLockKeepsItAlive) {
    CLock* lock = nullptr;
    {
        CScopedAutoreleasePool pool;
        lock = CLock::create();
        EXPECT_EQ(lock->retainCount(), 1u);
        lock->retain();
    }
    EXPECT_EQ(lock->retainCount(), 1u);
    {
        CScopedLock scoped(lock);
        EXPECT_EQ(lock->retainCount(), 2u);
    }
    EXPECT_EQ(lock->retainCount(), 1u);
    CScopedLock none(nullptr);
    lock->release();
}

TEST(CLock, ExcludesOtherThreads) {
    CScopedAutoreleasePool pool;
    CLock* lock = CLock::create();
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                CScopedLock scoped(lock);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
}

TEST(CheckedAllocation, FailureAnswersNullWithoutThrowing) {
    testing::internal::CaptureStdout();
    void* p = checkedMalloc(~size_t(0) / 2);
    std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p, nullptr);
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
}

TEST(CheckedAllocation, FailedObjectAllocationThrows) {
    testing::internal::CaptureStdout();
    bool threw = false;
    try {
        void* p = CObject::operator new(~size_t(0) / 2);
        CObject::operator delete(p);
    } catch (CTelmoraException* e) {
        delete e;
        threw = true;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(threw);
}

}  // namespace
