#pragma once
// Reference-counted root object of the decoding core, the per-thread release pools, the mutex object and the
// checked allocation wrappers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <pthread.h>
#include <sys/types.h>

#include "core/CTelmoraException.h"
#include "platform/basekit/Object.h"

// A Basekit allocator.
using CAllocatorRef = const bk::Allocator*;

// Checked allocation wrappers: on failure they write one line ("%d\n") to standard output and return the
// failure value. None of them throws.
void* checkedCalloc(size_t count, size_t size);
void* checkedMalloc(size_t size);
void* checkedValloc(size_t size);
void* checkedMmap(void* address, size_t length, int protection, int flags, int descriptor, off_t offset);
void checkedFree(void* pointer);
void* checkedAllocatorAllocate(CAllocatorRef allocator, size_t size, uint32_t hint);
// Tests: the nth checkedMalloc or checkedCalloc from now on (1 the next one) fails as if memory ran out;
// 0 turns it off.
void failCheckedAllocationForTesting(int64_t n);
// Release to a Basekit allocator (Basekit's own function).
using bk::allocatorDeallocate;

class CObject {
public:
    virtual ~CObject() = default;
    virtual void retain();
    // Deletes the object on the releasing thread when the count goes from 1 to 0.
    virtual void release();
    // Hands one reference to the thread's current pool; does nothing when the thread has none.
    virtual void autorelease();
    virtual uint32_t retainCount() const;

    // "<dynamic class name> <address>".
    std::string description() const;

    // Allocation failure throws CTelmoraException; no constructor runs on null.
    static void* operator new(size_t size);
    static void operator delete(void* pointer) noexcept;

    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;

protected:
    CObject() noexcept = default;

private:
    std::atomic<uint32_t> mRefCount{1};
};

// A release pool: objects autoreleased on this thread while it is the current pool are released once per
// autorelease when the pool ends. Pools nest strictly per thread; a pool is made by create and ended by
// release.
class CAutoreleasePool final : public CObject {
public:
    static void create(CAutoreleasePool*& pool);
    static CAutoreleasePool* current();

    // A pool is never retained or autoreleased: both stop the process.
    void retain() override;
    void autorelease() override;

    void addObject(CObject* object);

private:
    CAutoreleasePool();
    ~CAutoreleasePool() override;

    std::vector<CObject*> mObjects;
    CAutoreleasePool* mPrevious = nullptr;
};

// Opens a pool for a scope and ends it on the way out, also when an exception passes.
class CScopedAutoreleasePool {
public:
    CScopedAutoreleasePool() { CAutoreleasePool::create(mPool); }
    ~CScopedAutoreleasePool() { mPool->release(); }
    CScopedAutoreleasePool(const CScopedAutoreleasePool&) = delete;
    CScopedAutoreleasePool& operator=(const CScopedAutoreleasePool&) = delete;

private:
    CAutoreleasePool* mPool = nullptr;
};

// A non-recursive mutex.
class CLock final : public CObject {
public:
    // A new lock, autoreleased; callers that keep it retain it.
    static CLock* create();

    void lock();
    void unlock();
    // Takes the lock when it is free; false when any thread, this one included, holds it.
    bool tryLock();

private:
    CLock();
    ~CLock() override;

    pthread_mutex_t mMutex;
};

// Retains and locks a lock (or nothing, given null) for a scope.
class CScopedLock {
public:
    explicit CScopedLock(CLock* lock);
    ~CScopedLock();
    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

private:
    CLock* mLock;
};
