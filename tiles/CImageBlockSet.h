#pragma once
// The answer to one host request: the blocks that cover the requested rectangle, handed to the host as
// one platform block set.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/CObject.h"
#include "platform/sorvex/Sorvex.h"
#include "tiles/CImageBlock.h"
#include "unpack/CSensorData.h"
#include "unpack/UnpackGeometry.h"

class CImageBlockSet final : public CObject {
public:
    static constexpr size_t kMaximumBlocks = 499;

    // An empty set, autoreleased; retains the provider (CTelmoraException when that gives nothing).
    static CImageBlockSet* create(SXImageProviderRef provider, const geomRect_t& rect, const geomSize_t& size);
    // A set of one block over the sensor samples with the request rectangle; CTelmoraException unless the
    // provider is 16 bits per component.
    static CImageBlockSet* createWithSensorData(SXImageProviderRef provider, const geomRect_t& rect,
                                                const geomSize_t& size,
                                                const std::shared_ptr<CSensorData>& sensorData);

    // 8 or 16 from the provider's component type; CTelmoraException for any other type.
    uint32_t bitsPerComponent() const;
    // Retains the block and appends it.
    void addBlock(CImageBlock* block);
    const std::vector<CImageBlock*>& blocks() const { return mBlocks; }
    const geomRect_t& rect() const { return mRect; }
    const geomSize_t& size() const { return mSize; }
    SXImageProviderRef provider() const { return mProvider; }

    // The platform set, built once from the blocks (1 to 499 of them, else CTelmoraException). Each call
    // that answers a set retains this set once for the platform, whose release callback gives it back.
    // The caller hands the answer to the host as the host's own reference.
    SXImageBlockSetRef platformBlockSet();

    static void releasePlatformInfo(void* info);

private:
    CImageBlockSet(SXImageProviderRef provider, const geomRect_t& rect, const geomSize_t& size);
    ~CImageBlockSet() override;

    std::vector<CImageBlock*> mBlocks;
    geomRect_t mRect;
    geomSize_t mSize;
    SXImageProviderRef mProvider = nullptr;
    SXImageBlockSetRef mPlatformSet = nullptr;
};
