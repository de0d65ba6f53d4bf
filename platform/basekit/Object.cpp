#include "platform/basekit/Object.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bk {

const char* typeName(TypeID type) {
    switch (type) {
        case TypeID::Null: return "Null";
        case TypeID::Boolean: return "Boolean";
        case TypeID::Number: return "Number";
        case TypeID::String: return "String";
        case TypeID::Data: return "Data";
        case TypeID::Array: return "Array";
        case TypeID::Dictionary: return "Dictionary";
        case TypeID::Date: return "Date";
        case TypeID::URL: return "URL";
        case TypeID::Error: return "Error";
        case TypeID::Bundle: return "Bundle";
        case TypeID::Other: return "Object";
    }
    return "Object";
}

bool Object::equals(const Object& other) const { return this == &other; }

uint64_t Object::hash() const { return reinterpret_cast<uintptr_t>(this) >> 4; }

std::string Object::description() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<%s %p>", typeName(typeID()), static_cast<const void*>(this));
    return buf;
}

void Object::retain() const noexcept {
    if (!immortal_) refCount_.fetch_add(1, std::memory_order_relaxed);
}

void Object::release() const noexcept {
    if (immortal_) return;
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

uint32_t Object::retainCount() const noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return immortal_ ? UINT32_MAX : refCount_.load(std::memory_order_relaxed);
}

void Object::autorelease() const noexcept { AutoreleasePool::add(this); }

bool equal(const Object* a, const Object* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return a->equals(*b);
}

std::string describe(const Object* o) { return o ? o->description() : "(null)"; }

// Release pools

struct AutoreleasePool::Impl {
    std::vector<const Object*> objects;
};

namespace {
thread_local AutoreleasePool* tCurrentPool = nullptr;

void releaseAll(std::vector<const Object*>& objects) noexcept {
    // Objects released here may autorelease into this same pool only while it is current (drain);
    // take the list first so such additions are kept for the next drain.
    while (!objects.empty()) {
        std::vector<const Object*> batch;
        batch.swap(objects);
        for (const Object* o : batch) o->release();
    }
}
}  // namespace

AutoreleasePool::AutoreleasePool() : impl_(new Impl), previous_(tCurrentPool) { tCurrentPool = this; }

AutoreleasePool::~AutoreleasePool() {
    if (tCurrentPool != this) {
        std::fputs("bk::AutoreleasePool ended out of order\n", stderr);
        std::abort();
    }
    tCurrentPool = previous_;
    std::vector<const Object*> objects;
    objects.swap(impl_->objects);
    for (const Object* o : objects) o->release();
    delete impl_;
}

void AutoreleasePool::drain() noexcept {
    if (tCurrentPool == this) {
        releaseAll(impl_->objects);
    } else {
        std::vector<const Object*> objects;
        objects.swap(impl_->objects);
        for (const Object* o : objects) o->release();
    }
}

size_t AutoreleasePool::count() const noexcept { return impl_->objects.size(); }

AutoreleasePool* AutoreleasePool::current() noexcept { return tCurrentPool; }

bool AutoreleasePool::add(const Object* o) noexcept {
    if (!o) return false;
    AutoreleasePool* pool = tCurrentPool;
    if (!pool) return false;
    try {
        pool->impl_->objects.push_back(o);
    } catch (...) {
        // Out of memory: the reference stays with the object rather than being lost in a pool.
        return false;
    }
    return true;
}

// Allocator

namespace {
void* mallocAllocate(size_t size, uint64_t, void*) { return std::malloc(size); }
void mallocDeallocate(void* ptr, void*) { std::free(ptr); }
const Allocator kDefaultAllocator = {mallocAllocate, mallocDeallocate, nullptr};
}  // namespace

const Allocator* defaultAllocator() noexcept { return &kDefaultAllocator; }

void* allocatorAllocate(const Allocator* allocator, size_t size, uint64_t hint) noexcept {
    if (size == 0) return nullptr;
    if (!allocator) allocator = &kDefaultAllocator;
    return allocator->allocate(size, hint, allocator->info);
}

void allocatorDeallocate(const Allocator* allocator, void* ptr) noexcept {
    if (!ptr) return;
    if (!allocator) allocator = &kDefaultAllocator;
    allocator->deallocate(ptr, allocator->info);
}

}  // namespace bk
