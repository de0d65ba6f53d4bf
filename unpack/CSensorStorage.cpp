#include "unpack/CSensorStorage.h"

#include <new>

#include <sys/mman.h>
#include <unistd.h>

#include "core/CData.h"
#include "core/CTelmoraException.h"

namespace {

// Decoded samples live in a purgeable CData: the system may reclaim it while no access is open, which
// beginAccess then reports. The creator's access is open until the first endAccess.
class CPurgeableSensorStorage final : public CSensorStorage {
public:
    CPurgeableSensorStorage(CData* data, size_t size)
        : CSensorStorage(static_cast<uint8_t*>(data->mutableBytes()), size), mData(data) {}
    ~CPurgeableSensorStorage() override { mData->release(); }
    bool beginAccess() override {
        CSensorStorage::beginAccess();
        return mData->beginAccess();
    }
    void endAccess() override {
        CSensorStorage::endAccess();
        mData->endAccess();
    }

private:
    CData* mData;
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
    CData* data = nullptr;
    {
        CScopedAutoreleasePool pool;
        data = CData::purgableData(bytes ? bytes : 1);
        data->retain();
    }
    auto storage = std::make_shared<CPurgeableSensorStorage>(data, bytes);
    if (bytes >= (size_t(2) << 20)) {
        // Huge pages make first touching a large buffer cheap where the system allows them.
        const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        const uintptr_t start = (uintptr_t(storage->bytes()) + page - 1) & ~(page - 1);
        const uintptr_t end = (uintptr_t(storage->bytes()) + bytes) & ~(page - 1);
        if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    }
    return storage;
}
