#include "unpack/CSensorStorage.h"

#include <cstdlib>
#include <new>

#include "core/CTelmoraException.h"

namespace {

class CHeapSensorStorage final : public CSensorStorage {
public:
    CHeapSensorStorage(uint8_t* bytes, size_t size) : CSensorStorage(bytes, size) {}
    ~CHeapSensorStorage() override { std::free(mBytes); }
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
    // calloc hands large blocks out as fresh zero pages, so the zero fill costs nothing up front.
    void* p = std::calloc(bytes ? bytes : 1, 1);
    if (!p) throwTelmoraException();
    return std::make_shared<CHeapSensorStorage>(static_cast<uint8_t*>(p), bytes);
}
