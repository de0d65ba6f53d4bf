#pragma once
// The memory that sensor samples live in: one allocation with a counted, thread-safe access state. Decoded
// sensor data come from allocateSensorStorage, the one place that chooses the kind of memory (a purgeable
// CData); other memory (a caller's pixel buffer) is wrapped together with an owner that keeps it alive.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class CSensorStorage {
public:
    virtual ~CSensorStorage() = default;
    CSensorStorage(const CSensorStorage&) = delete;
    CSensorStorage& operator=(const CSensorStorage&) = delete;

    uint8_t* bytes() const { return mBytes; }
    size_t size() const { return mSize; }

    // Counted access: false when the contents were discarded while no access was open.
    virtual bool beginAccess();
    virtual void endAccess();
    uint32_t accessCount() const { return mAccess.load(); }

    // Memory owned by `owner` (may be null when the caller guarantees the lifetime).
    static std::shared_ptr<CSensorStorage> wrap(void* bytes, size_t size, std::shared_ptr<const void> owner);

protected:
    CSensorStorage(uint8_t* bytes, size_t size) : mBytes(bytes), mSize(size) {}
    uint8_t* mBytes;
    size_t mSize;
    std::atomic<uint32_t> mAccess{0};
};

// Purgeable storage for decoded samples (CData::purgableData; contents undefined), with its creator's
// access open; a size the process cannot allocate throws.
std::shared_ptr<CSensorStorage> allocateSensorStorage(size_t bytes);
