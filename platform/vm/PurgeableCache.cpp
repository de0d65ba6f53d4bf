#include "platform/vm/PurgeableCache.h"

namespace vm {

size_t PurgeableCache::KeyHash::operator()(void* k) const {
    const CacheAttributes& a = cache->attributes_;
    return a.keyHash ? a.keyHash(k, a.userData) : std::hash<void*>()(k);
}

bool PurgeableCache::KeyEqual::operator()(void* x, void* y) const {
    const CacheAttributes& a = cache->attributes_;
    return a.keyIsEqual ? a.keyIsEqual(x, y, a.userData) : x == y;
}

PurgeableCache::PurgeableCache(std::string label, const CacheAttributes& attributes, uint64_t costLimit)
    : label_(std::move(label)),
      attributes_(attributes),
      costLimit_(costLimit),
      entries_(16, KeyHash{this}, KeyEqual{this}) {}

// Releases run after the lock is dropped, so that a value's destructor may use the cache.
void PurgeableCache::finish(Released& released) {
    for (auto& [key, value] : released) {
        if (attributes_.valueRelease) attributes_.valueRelease(value, attributes_.userData);
        if (attributes_.keyRelease) attributes_.keyRelease(key, attributes_.userData);
    }
}

// Runs fn under the lock, then releases what it dropped; fn's result.
template <typename Fn>
auto PurgeableCache::underLock(Fn&& fn) {
    Released released;
    struct Finish {
        PurgeableCache* cache;
        Released& released;
        ~Finish() { cache->finish(released); }
    } after{this, released};
    std::lock_guard<std::mutex> lock(mutex_);
    struct Take {
        Released& from;
        Released& to;
        ~Take() { to.swap(from); }
    } take{released_, released};
    return fn();
}

PurgeableCache::~PurgeableCache() {
    underLock([&] {
        std::vector<Entry*> all;
        for (auto& [value, e] : byValue_) all.push_back(e);
        for (Entry* e : all) dropLocked(e);
    });
}

// Takes an entry out of the key map; it stays known by value while in use.
void PurgeableCache::unkeyLocked(Entry* e) {
    if (!e->keyed) return;
    entries_.erase(e->key);
    e->keyed = false;
    totalCost_ -= e->cost;
}

// Forgets an entry entirely; its key and value are released after the lock.
void PurgeableCache::dropLocked(Entry* e) {
    unkeyLocked(e);
    auto range = byValue_.equal_range(e->value);
    for (auto v = range.first; v != range.second; ++v) {
        if (v->second == e) {
            byValue_.erase(v);
            break;
        }
    }
    if (e->idle) idle_.erase(e->idlePosition);
    released_.emplace_back(e->key, e->value);
    delete e;
}

// Takes an entry out of the key map: dropped now when nobody holds it, else when handed back.
void PurgeableCache::retireLocked(Entry* e) {
    if (e->useCount == 0) dropLocked(e);
    else unkeyLocked(e);
}

void PurgeableCache::trimLocked() {
    while (totalCost_ > costLimit_ && !idle_.empty()) dropLocked(idle_.front());
}

int PurgeableCache::setAndRetain(void* key, void* value, uint64_t cost) {
    return underLock([&] {
        auto it = entries_.find(key);
        if (it != entries_.end()) retireLocked(it->second);
        if (attributes_.keyRetain) attributes_.keyRetain(key, attributes_.userData);
        Entry* e = new Entry;
        e->key = key;
        e->value = value;
        e->cost = cost;
        e->useCount = 1;
        entries_.emplace(key, e);
        byValue_.emplace(value, e);
        totalCost_ += cost;
        trimLocked();
        return kCacheOK;
    });
}

int PurgeableCache::getAndRetain(void* key, void** value) {
    if (!value) return kCacheInvalid;
    *value = nullptr;
    return underLock([&] {
        auto it = entries_.find(key);
        if (it == entries_.end()) return kCacheNotFound;
        Entry* e = it->second;
        bool intact = true;
        if (e->useCount == 0 && attributes_.valueMakeNonPurgeable)
            intact = attributes_.valueMakeNonPurgeable(e->value, attributes_.userData);
        if (!intact) {
            dropLocked(e);
            return kCacheNotFound;
        }
        if (e->idle) {
            idle_.erase(e->idlePosition);
            e->idle = false;
        }
        ++e->useCount;
        *value = e->value;
        return kCacheOK;
    });
}

int PurgeableCache::releaseValue(void* value) {
    return underLock([&] {
        auto range = byValue_.equal_range(value);
        for (auto v = range.first; v != range.second; ++v) {
            Entry* e = v->second;
            if (e->useCount == 0) continue;
            if (--e->useCount == 0) {
                if (attributes_.valueMakePurgeable) attributes_.valueMakePurgeable(e->value, attributes_.userData);
                if (!e->keyed) {
                    dropLocked(e);
                } else {
                    e->idlePosition = idle_.insert(idle_.end(), e);
                    e->idle = true;
                    trimLocked();
                }
            }
            return kCacheOK;
        }
        return kCacheInvalid;
    });
}

int PurgeableCache::remove(void* key) {
    return underLock([&] {
        auto it = entries_.find(key);
        if (it == entries_.end()) return kCacheNotFound;
        retireLocked(it->second);
        return kCacheOK;
    });
}

uint64_t PurgeableCache::costLimit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return costLimit_;
}

void PurgeableCache::setCostLimit(uint64_t limit) {
    underLock([&] {
        costLimit_ = limit;
        trimLocked();
    });
}

uint64_t PurgeableCache::totalCost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totalCost_;
}

size_t PurgeableCache::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

size_t PurgeableCache::simulateEviction() {
    return underLock([&] {
        size_t n = 0;
        for (; !idle_.empty(); ++n) dropLocked(idle_.front());
        return n;
    });
}

}  // namespace vm
