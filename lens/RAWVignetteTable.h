#pragma once
// Lens vignetting from a table of gains along the normalised radius (inputVignetteTableDataSize 32-bit
// floats of inputVignetteTableData; value i at i / (n - 1), the half diagonal being 1), interpolated
// linearly, applied to red, green and blue in inputColorSpace.

#include <mutex>

#include "filters/RAWFilter.h"

class RAWVignetteTable final : public RAWFilter {
public:
    using RAWFilter::RAWFilter;
    static const FLFilterClass& filterClass();

    // The input when the table is empty, and (logged) when the table is unusable or the extent is
    // infinite or empty.
    FLImageRef outputImage() const override;
    // Builds the map when it is missing; false for an empty table, and (logged) for data shorter than
    // the size or values that are not finite.
    bool makeMapImages() const;
    // New table data or a new size drops the map.
    void setInputValue(const bk::Object* value, const std::string& key) override;

private:
    mutable std::mutex mMapMutex;
    mutable FLImageRef mVigImg;
};
