#pragma once
// The DNG lens model: radial (inputKr) and tangential (inputKt) distortion about inputCenter, in inputColorSpace.
// Until its kernels are built the filter passes its input image through (with the unfinished-filter
// warning).

#include "filters/RAWFilter.h"

class RAWLensCorrectionDNG final : public RAWFilter {
public:
    using RAWFilter::RAWFilter;
    static const FLFilterClass& filterClass();
    FLImageRef outputImage() const override;
};
