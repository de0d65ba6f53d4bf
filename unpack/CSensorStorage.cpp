#include "unpack/CSensorStorage.h"

#include <cstdlib>
#include <new>

#include <sys/mman.h>

#include "core/CTelmoraException.h"

namespace {

class CHeapSensorStorage final : public CSensorStorage {
public:
    CHeapSensorStorage(uint8_t* bytes, size_t size) : CSensorStorage(bytes, size) {}
    ~CHeapSensorStorage() override { std::free(mBytes); }
};

// Large buffers come straight from the kernel as zero pages, backed by huge pages where the system allows,
// so touching them first costs few page faults.
class CMappedSensorStorage final : public CSensorStorage {
public:
    CMappedSensorStorage(uint8_t* bytes, size_t size, size_t mapped) : CSensorStorage(bytes, size), mMapped(mapped) {}
    ~CMappedSensorStorage() override { munmap(mBytes, mMapped); }

private:
    size_t mMapped;
};

class CWrappedSensorStorage final : public CSensorStorage {
public:
    CWrappedSensorStorage(uint8_t* bytes, size_t size, std::shared_ptr<const void> owner)
        : CSensorStorage(bytes, size), mOwner(std::move(owner)) {}

private:
    std::shared_ptr<const void> mOwner;
};

}  // namespace

bool CSensorStorage::beginAccess() {
    mAccess.fetch_add(1);
    return true;
}

void CSensorStorage::endAccess() {
    uint32_t n = mAccess.load();
    while (n != 0 && !mAccess.compare_exchange_weak(n, n - 1)) {
    }
}

std::shared_ptr<CSensorStorage> CSensorStorage::wrap(void* bytes, size_t size, std::shared_ptr<const void> owner) {
    if (!bytes && size) throwTelmoraException();
    return std::make_shared<CWrappedSensorStorage>(static_cast<uint8_t*>(bytes), size, std::move(owner));
}

std::shared_ptr<CSensorStorage> allocateSensorStorage(size_t bytes) {
    constexpr size_t kHuge = size_t(2) << 20;
    if (bytes >= kHuge) {
        const size_t mapped = (bytes + kHuge - 1) & ~(kHuge - 1);
        void* m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throwTelmoraException();
        madvise(m, mapped, MADV_HUGEPAGE);
        return std::make_shared<CMappedSensorStorage>(static_cast<uint8_t*>(m), bytes, mapped);
    }
    // calloc hands large blocks out as fresh zero pages, so the zero fill costs nothing up front.
    void* p = std::calloc(bytes ? bytes : 1, 1);
    if (!p) throwTelmoraException();
    return std::make_shared<CHeapSensorStorage>(static_cast<uint8_t*>(p), bytes);
}
