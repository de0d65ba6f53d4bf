#pragma once
// A purgeable key-value cache with costs. Values obtained from it are marked in use until handed back;
// values not in use form a least-recently-used list that is evicted, oldest first, when the total cost of
// the cache exceeds its limit, or when the value's purgeable contents are found discarded.
// All calls are thread-safe; the callbacks run under the cache's lock and must not call back into it.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vm {

// Results: 0 on success, kCacheNotFound for an absent (or evicted) key, kCacheInvalid for a bad call.
inline constexpr int kCacheOK = 0;
inline constexpr int kCacheNotFound = ENOENT;
inline constexpr int kCacheInvalid = EINVAL;

struct CacheAttributes {
    uint32_t version = 0;
    uintptr_t (*keyHash)(void* key, void* userData) = nullptr;           // null: the key's address
    bool (*keyIsEqual)(void* a, void* b, void* userData) = nullptr;      // null: identical addresses
    void (*keyRetain)(void* key, void* userData) = nullptr;
    void (*keyRelease)(void* key, void* userData) = nullptr;
    void (*valueRelease)(void* value, void* userData) = nullptr;         // the cache's reference ends
    // Called before a value that was not in use is handed out; false means its contents are gone, and
    // the entry is evicted.
    bool (*valueMakeNonPurgeable)(void* value, void* userData) = nullptr;
    // Called when the last user hands a value back.
    void (*valueMakePurgeable)(void* value, void* userData) = nullptr;
    void* userData = nullptr;
};

class PurgeableCache {
public:
    PurgeableCache(std::string label, const CacheAttributes& attributes, uint64_t costLimit = kDefaultCostLimit);
    ~PurgeableCache();  // removes every entry
    PurgeableCache(const PurgeableCache&) = delete;
    PurgeableCache& operator=(const PurgeableCache&) = delete;

    static constexpr uint64_t kDefaultCostLimit = 1600;

    // Stores value under key with cost, replacing an entry of that key; the value is in use until
    // releaseValue. Entries not in use are evicted while the total cost exceeds the limit.
    int setAndRetain(void* key, void* value, uint64_t cost);
    // The value of key, marked in use until releaseValue; kCacheNotFound when absent or evicted.
    int getAndRetain(void* key, void** value);
    // Ends one in-use mark of value; kCacheInvalid when value is not in use in this cache.
    int releaseValue(void* value);
    int remove(void* key);

    const std::string& label() const { return label_; }
    uint64_t costLimit() const;
    void setCostLimit(uint64_t limit);
    uint64_t totalCost() const;
    size_t count() const;

    // Test hook playing the system under memory pressure: evicts every entry not in use.
    size_t simulateEviction();

private:
    struct Entry {
        void* key = nullptr;
        void* value = nullptr;
        uint64_t cost = 0;
        uint32_t useCount = 0;
        bool keyed = true;   // false once replaced or removed while in use
        bool idle = false;   // in idle_
        std::list<Entry*>::iterator idlePosition;
    };
    struct KeyHash {
        const PurgeableCache* cache;
        size_t operator()(void* k) const;
    };
    struct KeyEqual {
        const PurgeableCache* cache;
        bool operator()(void* a, void* b) const;
    };

    using Released = std::vector<std::pair<void*, void*>>;  // key, value
    void dropLocked(Entry* e);
    void trimLocked();
    void unkeyLocked(Entry* e);
    void retireLocked(Entry* e);
    void finish(Released& released);
    template <typename Fn>
    auto underLock(Fn&& fn);

    std::string label_;
    CacheAttributes attributes_;
    uint64_t costLimit_;
    uint64_t totalCost_ = 0;
    mutable std::mutex mutex_;
    std::unordered_map<void*, Entry*, KeyHash, KeyEqual> entries_;
    std::unordered_multimap<void*, Entry*> byValue_;
    std::list<Entry*> idle_;  // entries not in use, least recently used first
    Released released_;        // filled under the lock, released after it
};

}  // namespace vm
