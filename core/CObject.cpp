#include "core/CObject.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <typeinfo>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// The diagnostic line of a failed allocation: the error number.
void reportAllocationFailure() { std::printf("%d\n", errno); }

pthread_key_t gPoolKey;
pthread_once_t gPoolKeyOnce = PTHREAD_ONCE_INIT;
bool gPoolKeyCreated = false;

void createPoolKey() { gPoolKeyCreated = pthread_key_create(&gPoolKey, nullptr) == 0; }

bool ensurePoolKey() { return pthread_once(&gPoolKeyOnce, createPoolKey) == 0 && gPoolKeyCreated; }

std::atomic<int64_t> gFailingAllocation{0};

// True for the allocation that a test asked to fail.
bool failThisAllocation() {
    if (gFailingAllocation.load(std::memory_order_relaxed) <= 0) return false;
    return gFailingAllocation.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

// The allocator objects of the core come from.
CAllocatorRef objectAllocator() { return bk::defaultAllocator(); }

}  // namespace

void failCheckedAllocationForTesting(int64_t n) { gFailingAllocation.store(n, std::memory_order_release); }

void* checkedCalloc(size_t count, size_t size) {
    void* p = failThisAllocation() ? nullptr : std::calloc(count, size);
    if (!p) reportAllocationFailure();
    return p;
}

void* checkedMalloc(size_t size) {
    void* p = failThisAllocation() ? nullptr : std::malloc(size);
    if (!p) reportAllocationFailure();
    return p;
}

void* checkedValloc(size_t size) {
    void* p = nullptr;
    long page = sysconf(_SC_PAGESIZE);
    if (posix_memalign(&p, page > 0 ? static_cast<size_t>(page) : 4096, size) != 0) {
        reportAllocationFailure();
        return nullptr;
    }
    return p;
}

void* checkedMmap(void* address, size_t length, int protection, int flags, int descriptor, off_t offset) {
    void* p = mmap(address, length, protection, flags, descriptor, offset);
    if (p == MAP_FAILED) reportAllocationFailure();
    return p;
}

void checkedFree(void* pointer) { std::free(pointer); }

void* checkedAllocatorAllocate(CAllocatorRef allocator, size_t size, uint32_t hint) {
    void* p = bk::allocatorAllocate(allocator, size, hint);
    if (!p) reportAllocationFailure();
    return p;
}

// CObject

void CObject::retain() { mRefCount.fetch_add(1, std::memory_order_seq_cst); }

void CObject::release() {
    if (mRefCount.fetch_sub(1, std::memory_order_seq_cst) == 1) delete this;
}

void CObject::autorelease() {
    if (CAutoreleasePool* pool = CAutoreleasePool::current()) pool->addObject(this);
}

uint32_t CObject::retainCount() const {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return mRefCount.load(std::memory_order_seq_cst);
}

std::string CObject::description() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, " <%p>", static_cast<const void*>(this));
    std::string text = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    return text + buffer;
}

void* CObject::operator new(size_t size) {
    void* p = checkedAllocatorAllocate(objectAllocator(), size, 0);
    if (!p) throwTelmoraException();
    return p;
}

void CObject::operator delete(void* pointer) noexcept { bk::allocatorDeallocate(objectAllocator(), pointer); }

// CAutoreleasePool

void CAutoreleasePool::create(CAutoreleasePool*& pool) {
    // operator new frees its memory itself when the constructor throws.
    pool = new CAutoreleasePool();
}

CAutoreleasePool* CAutoreleasePool::current() {
    if (!ensurePoolKey()) std::abort();
    return static_cast<CAutoreleasePool*>(pthread_getspecific(gPoolKey));
}

CAutoreleasePool::CAutoreleasePool() {
    if (!ensurePoolKey()) {
        std::fputs("Unable to create pthread key.\n", stderr);
        std::abort();
    }
    mPrevious = static_cast<CAutoreleasePool*>(pthread_getspecific(gPoolKey));
    pthread_setspecific(gPoolKey, this);
}

CAutoreleasePool::~CAutoreleasePool() {
    // The enclosing pool is current again before anything is released, so objects autoreleased by the
    // destructors below go there.
    pthread_setspecific(gPoolKey, mPrevious);
    std::vector<CObject*> objects;
    objects.swap(mObjects);
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) (*it)->release();
}

void CAutoreleasePool::retain() {
    std::fputs("CAutoreleasePool::retain: a release pool is never retained\n", stderr);
    std::abort();
}

void CAutoreleasePool::autorelease() {
    std::fputs("CAutoreleasePool::autorelease: a release pool is never autoreleased\n", stderr);
    std::abort();
}

void CAutoreleasePool::addObject(CObject* object) {
    if (object) mObjects.push_back(object);
}

// CLock

CLock* CLock::create() {
    CLock* lock = new CLock();
    lock->autorelease();
    return lock;
}

CLock::CLock() {
    if (pthread_mutex_init(&mMutex, nullptr) != 0) throwTelmoraException();
}

CLock::~CLock() { pthread_mutex_destroy(&mMutex); }

void CLock::lock() { pthread_mutex_lock(&mMutex); }

void CLock::unlock() { pthread_mutex_unlock(&mMutex); }

bool CLock::tryLock() { return pthread_mutex_trylock(&mMutex) == 0; }

// CScopedLock

CScopedLock::CScopedLock(CLock* lock) : mLock(lock) {
    if (mLock) {
        mLock->retain();
        mLock->lock();
    }
}

CScopedLock::~CScopedLock() {
    if (mLock) {
        mLock->unlock();
        mLock->release();
    }
}
