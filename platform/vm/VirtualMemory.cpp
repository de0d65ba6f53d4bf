#include "platform/vm/VirtualMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>

namespace vm {
namespace {

struct Region {
    size_t length = 0;
    bool isVolatile = false;
    bool discarded = false;
    PurgeOrder order = PurgeOrder::Fifo;
    std::list<void*>::iterator lruPosition;  // valid while volatile and not discarded
};

// Regions by start address. Volatile regions that still hold their pages sit in one of two lists, oldest
// first: Lifo regions are discarded first, newest first; then Fifo regions, oldest first.
struct Registry {
    std::mutex mutex;
    std::unordered_map<void*, Region> regions;
    std::list<void*> fifo;
    std::list<void*> lifo;
    size_t volatileBytes = 0;
    size_t budget = 0;
    std::atomic<uint64_t> discards{0};

    Registry() {
        long pages = sysconf(_SC_PHYS_PAGES);
        budget = pages > 0 ? static_cast<size_t>(pages) / 4 * pageSize() : size_t(1) << 30;
    }

    std::list<void*>& listFor(const Region& r) { return r.order == PurgeOrder::Lifo ? lifo : fifo; }

    void leaveList(Region& r) {
        if (r.isVolatile && !r.discarded) {
            listFor(r).erase(r.lruPosition);
            volatileBytes -= r.length;
        }
    }

    void discard(void* address, Region& r) {
        leaveList(r);
        // The pages of a private anonymous mapping read back as zeros after this.
        madvise(address, r.length, MADV_DONTNEED);
        r.discarded = true;
        discards.fetch_add(1, std::memory_order_relaxed);
    }

    void enforceBudget() {
        while (volatileBytes > budget) {
            void* victim = !lifo.empty() ? lifo.back() : fifo.front();
            discard(victim, regions.at(victim));
        }
    }
};

Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

}  // namespace

size_t pageSize() {
    static const size_t size = [] {
        long s = sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<size_t>(s) : size_t(4096);
    }();
    return size;
}

size_t roundToPages(size_t length) {
    size_t page = pageSize();
    if (length > SIZE_MAX - (page - 1)) return 0;
    return (length + page - 1) / page * page;
}

void* map(size_t length, bool purgeable, int /*tag*/) {
    if (length == 0) return nullptr;
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (purgeable) {
        Registry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        Region r;
        r.length = length;
        reg.regions[p] = r;
    }
    return p;
}

void unmap(void* address, size_t length) {
    if (!address) return;
    {
        Registry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.regions.find(address);
        if (it != reg.regions.end()) {
            reg.leaveList(it->second);
            reg.regions.erase(it);
        }
    }
    munmap(address, length);
}

bool protectReadOnly(void* address, size_t length) { return mprotect(address, length, PROT_READ) == 0; }

bool protectReadWrite(void* address, size_t length) {
    return mprotect(address, length, PROT_READ | PROT_WRITE) == 0;
}

bool setPurgeableState(void* address, PurgeableState state, PurgeableState* previous, PurgeOrder order) {
    if (state == PurgeableState::Empty) return false;
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.regions.find(address);
    if (it == reg.regions.end()) return false;
    Region& r = it->second;
    if (previous) {
        *previous = r.discarded ? PurgeableState::Empty
                    : r.isVolatile ? PurgeableState::Volatile
                                   : PurgeableState::NonVolatile;
    }
    if (state == PurgeableState::NonVolatile) {
        reg.leaveList(r);
        r.isVolatile = false;
        r.discarded = false;
        return true;
    }
    if (r.isVolatile) return true;  // already volatile (or discarded): keeps its place
    r.isVolatile = true;
    r.order = order;
    std::list<void*>& list = reg.listFor(r);
    r.lruPosition = list.insert(list.end(), address);
    reg.volatileBytes += r.length;
    reg.enforceBudget();
    return true;
}

bool purgeableState(void* address, PurgeableState* state) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.regions.find(address);
    if (it == reg.regions.end()) return false;
    const Region& r = it->second;
    *state = r.discarded ? PurgeableState::Empty : r.isVolatile ? PurgeableState::Volatile : PurgeableState::NonVolatile;
    return true;
}

size_t volatileBudget() {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return reg.budget;
}

void setVolatileBudget(size_t bytes) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.budget = bytes;
    reg.enforceBudget();
}

size_t volatileBytes() {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return reg.volatileBytes;
}

bool simulateDiscard(void* address) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.regions.find(address);
    if (it == reg.regions.end() || !it->second.isVolatile || it->second.discarded) return false;
    reg.discard(address, it->second);
    return true;
}

size_t simulateDiscardAll() {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    size_t n = 0;
    while (!reg.lifo.empty() || !reg.fifo.empty()) {
        void* victim = !reg.lifo.empty() ? reg.lifo.back() : reg.fifo.front();
        reg.discard(victim, reg.regions.at(victim));
        ++n;
    }
    return n;
}

uint64_t discardCount() { return registry().discards.load(std::memory_order_relaxed); }

}  // namespace vm
