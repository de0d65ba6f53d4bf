#pragma once
// Lens vignetting from a table of gains by radius (inputVignetteTableData, inputVignetteTableDataSize entries), in inputColorSpace.
// Until its kernels are built the filter passes its input image through (with the unfinished-filter
// warning).

#include "filters/RAWFilter.h"

class RAWVignetteTable final : public RAWFilter {
public:
    using RAWFilter::RAWFilter;
    static const FLFilterClass& filterClass();
    FLImageRef outputImage() const override;
};
