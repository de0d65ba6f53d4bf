#include "platform/vm/PurgeableCache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A value that records what the cache does to it.
struct Value {
    int released = 0;
    int madePurgeable = 0;
    int madeNonPurgeable = 0;
    bool discarded = false;
};

vm::CacheAttributes recordingAttributes() {
    vm::CacheAttributes a;
    a.valueRelease = [](void* v, void*) { ++static_cast<Value*>(v)->released; };
    a.valueMakePurgeable = [](void* v, void*) { ++static_cast<Value*>(v)->madePurgeable; };
    a.valueMakeNonPurgeable = [](void* v, void*) {
        auto* value = static_cast<Value*>(v);
        ++value->madeNonPurgeable;
        return !value->discarded;
    };
    return a;
}

int key[8];

TEST(PurgeableCacheTest, StoredValueIsFoundUntilRemoved) {
    vm::PurgeableCache cache("test", recordingAttributes());
    Value v;
    ASSERT_EQ(cache.setAndRetain(&key[0], &v, 100), vm::kCacheOK);
    void* out = nullptr;
    ASSERT_EQ(cache.getAndRetain(&key[0], &out), vm::kCacheOK);
    EXPECT_EQ(out, &v);
    EXPECT_EQ(v.madeNonPurgeable, 0);  // it was in use: no state change
    EXPECT_EQ(cache.releaseValue(&v), vm::kCacheOK);
    EXPECT_EQ(cache.releaseValue(&v), vm::kCacheOK);
    EXPECT_EQ(v.madePurgeable, 1);
    EXPECT_EQ(cache.releaseValue(&v), vm::kCacheInvalid);  // not in use any more

    ASSERT_EQ(cache.getAndRetain(&key[0], &out), vm::kCacheOK);
    EXPECT_EQ(v.madeNonPurgeable, 1);
    EXPECT_EQ(cache.releaseValue(&v), vm::kCacheOK);

    EXPECT_EQ(cache.remove(&key[0]), vm::kCacheOK);
    EXPECT_EQ(v.released, 1);
    EXPECT_EQ(cache.remove(&key[0]), vm::kCacheNotFound);
    EXPECT_EQ(cache.getAndRetain(&key[0], &out), vm::kCacheNotFound);
    EXPECT_EQ(out, nullptr);
}

TEST(PurgeableCacheTest, DiscardedValueIsEvictedOnNextLookup) {
    vm::PurgeableCache cache("test", recordingAttributes());
    Value v;
    cache.setAndRetain(&key[0], &v, 100);
    cache.releaseValue(&v);
    v.discarded = true;
    void* out = nullptr;
    EXPECT_EQ(cache.getAndRetain(&key[0], &out), vm::kCacheNotFound);
    EXPECT_EQ(v.released, 1);
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_EQ(cache.totalCost(), 0u);
}

TEST(PurgeableCacheTest, CostLimitEvictsLeastRecentlyUsedIdleValues) {
    vm::PurgeableCache cache("test", recordingAttributes(), 300);
    Value v[4];
    for (int i = 0; i < 3; ++i) {
        cache.setAndRetain(&key[i], &v[i], 100);
        cache.releaseValue(&v[i]);
    }
    void* out;
    ASSERT_EQ(cache.getAndRetain(&key[0], &out), vm::kCacheOK);  // 0 becomes the most recent
    cache.releaseValue(&v[0]);
    cache.setAndRetain(&key[3], &v[3], 100);  // over the limit: 1 is the oldest idle value
    EXPECT_EQ(v[1].released, 1);
    EXPECT_EQ(v[0].released + v[2].released + v[3].released, 0);
    EXPECT_EQ(cache.totalCost(), 300u);
}

TEST(PurgeableCacheTest, ValuesInUseAreNeverEvicted) {
    vm::PurgeableCache cache("test", recordingAttributes(), 100);
    Value a, b;
    cache.setAndRetain(&key[0], &a, 100);
    cache.setAndRetain(&key[1], &b, 100);  // both in use: over the limit, nothing goes
    EXPECT_EQ(cache.count(), 2u);
    EXPECT_EQ(cache.simulateEviction(), 0u);
    cache.releaseValue(&a);  // a idle and over the limit: evicted
    EXPECT_EQ(a.released, 1);
    EXPECT_EQ(b.released, 0);
    cache.releaseValue(&b);
    EXPECT_EQ(cache.simulateEviction(), 1u);
    EXPECT_EQ(b.released, 1);
}

TEST(PurgeableCacheTest, RemovedWhileInUseIsReleasedWhenHandedBack) {
    vm::PurgeableCache cache("test", recordingAttributes());
    Value v, w;
    cache.setAndRetain(&key[0], &v, 100);
    EXPECT_EQ(cache.remove(&key[0]), vm::kCacheOK);
    EXPECT_EQ(v.released, 0);
    EXPECT_EQ(cache.releaseValue(&v), vm::kCacheOK);
    EXPECT_EQ(v.released, 1);

    cache.setAndRetain(&key[1], &v, 100);
    cache.setAndRetain(&key[1], &w, 100);  // replaces v while v is in use
    void* out;
    ASSERT_EQ(cache.getAndRetain(&key[1], &out), vm::kCacheOK);
    EXPECT_EQ(out, &w);
    EXPECT_EQ(cache.releaseValue(&v), vm::kCacheOK);
    EXPECT_EQ(v.released, 2);
    EXPECT_EQ(cache.totalCost(), 100u);
}

TEST(PurgeableCacheTest, DestructionReleasesEveryValueAndKey) {
    Value v[2];
    int keysReleased = 0;
    {
        vm::CacheAttributes a = recordingAttributes();
        a.userData = &keysReleased;
        a.keyRelease = [](void*, void* user) { ++*static_cast<int*>(user); };
        vm::PurgeableCache cache("test", a);
        cache.setAndRetain(&key[0], &v[0], 1);
        cache.setAndRetain(&key[1], &v[1], 1);
        cache.releaseValue(&v[1]);
    }
    EXPECT_EQ(v[0].released, 1);
    EXPECT_EQ(v[1].released, 1);
    EXPECT_EQ(keysReleased, 2);
}

TEST(PurgeableCacheTest, CustomKeyEqualityFindsEqualKeys) {
    vm::CacheAttributes a = recordingAttributes();
    a.keyHash = [](void* k, void*) { return uintptr_t(std::hash<std::string>()(*static_cast<std::string*>(k))); };
    a.keyIsEqual = [](void* x, void* y, void*) { return *static_cast<std::string*>(x) == *static_cast<std::string*>(y); };
    vm::PurgeableCache cache("test", a);
    std::string k1 = "raw", k2 = "raw";
    Value v;
    cache.setAndRetain(&k1, &v, 1);
    void* out;
    EXPECT_EQ(cache.getAndRetain(&k2, &out), vm::kCacheOK);
}

}  // namespace
