#pragma once
// Radial lens-distortion correction by the scales of inputScales, when inputLDCExecuteFlags is non-zero, in inputColorSpace.
// Until its kernels are built the filter passes its input image through (with the unfinished-filter
// warning).

#include "filters/RAWFilter.h"

class RAWRadialLensCorrection final : public RAWFilter {
public:
    using RAWFilter::RAWFilter;
    static const FLFilterClass& filterClass();
    FLImageRef outputImage() const override;
};
