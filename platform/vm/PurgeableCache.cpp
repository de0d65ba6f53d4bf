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

PurgeableCache::~PurgeableCache() {
    Released released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Entry*> all;
        for (auto& [value, e] : byValue_) all.push_back(e);
        for (Entry* e : all) dropLocked(e);
        released.swap(released_);
    }
    finish(released);
}

// Releases run after the lock is dropped, so that a value's destructor may use the cache.
void PurgeableCache::finish(Released& released) {
    for (auto& [key, value] : released) {
        if (attributes_.valueRelease) attributes_.valueRelease(value, attributes_.userData);
        if (attributes_.keyRelease) attributes_.keyRelease(key, attributes_.userData);
    }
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

void PurgeableCache::trimLocked() {
    while (totalCost_ > costLimit_ && !idle_.empty()) dropLocked(idle_.front());
}

int PurgeableCache::setAndRetain(void* key, void* value, uint64_t cost) {
    Released released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            Entry* old = it->second;
            if (old->useCount == 0) dropLocked(old);
            else unkeyLocked(old);
        }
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
        released.swap(released_);
    }
    finish(released);
    return kCacheOK;
}

int PurgeableCache::getAndRetain(void* key, void** value) {
    if (!value) return kCacheInvalid;
    *value = nullptr;
    Released released;
    int result = kCacheNotFound;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            Entry* e = it->second;
            bool intact = true;
            if (e->useCount == 0 && attributes_.valueMakeNonPurgeable)
                intact = attributes_.valueMakeNonPurgeable(e->value, attributes_.userData);
            if (intact) {
                if (e->idle) {
                    idle_.erase(e->idlePosition);
                    e->idle = false;
                }
                ++e->useCount;
                *value = e->value;
                result = kCacheOK;
            } else {
                dropLocked(e);
            }
        }
        released.swap(released_);
    }
    finish(released);
    return result;
}

int PurgeableCache::releaseValue(void* value) {
    Released released;
    int result = kCacheInvalid;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto range = byValue_.equal_range(value);
        for (auto v = range.first; v != range.second; ++v) {
            Entry* e = v->second;
            if (e->useCount == 0) continue;
            result = kCacheOK;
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
            break;
        }
        released.swap(released_);
    }
    finish(released);
    return result;
}

int PurgeableCache::remove(void* key) {
    Released released;
    int result = kCacheNotFound;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            Entry* e = it->second;
            if (e->useCount == 0) dropLocked(e);
            else unkeyLocked(e);  // released when handed back
            result = kCacheOK;
        }
        released.swap(released_);
    }
    finish(released);
    return result;
}

uint64_t PurgeableCache::costLimit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return costLimit_;
}

void PurgeableCache::setCostLimit(uint64_t limit) {
    Released released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        costLimit_ = limit;
        trimLocked();
        released.swap(released_);
    }
    finish(released);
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
    Released released;
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!idle_.empty()) {
            dropLocked(idle_.front());
            ++n;
        }
        released.swap(released_);
    }
    finish(released);
    return n;
}

}  // namespace vm
