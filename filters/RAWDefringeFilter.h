#pragma once
// Removes colour fringes along high-contrast edges: lateral fringes (red and blue edges displaced
// against green) and purple or green halos of a given width (axial fringes). Ten kernel passes over
// kernels of three sources of the filter's own, compiled once per process. No chain adds it; clients
// find it by class name.

#include <string>

#include "filters/RAWFilter.h"

class RAWDefringeFilter final : public RAWFilter {
public:
    using RAWFilter::RAWFilter;
    static const FLFilterClass& filterClass();

    // Null without inputImage or when a kernel is missing.
    FLImageRef outputImage() const override;

    // The three kernel sources, inflated from their stored streams (null when a stream is broken).
    static bk::Ref<bk::String> deFringeKernelSource();
    static bk::Ref<bk::String> fringeDirectionsKernelSource();
    static bk::Ref<bk::String> fringeEdgesKernelSource();
    static bk::Ref<bk::String> kernelSourceWithBuffer(const uint8_t* buffer, size_t inflatedSize, size_t deflatedSize);

    // The thickening kernel for fringe width m: 1 (thickenDirections01) to 14.
    static int thickeningKernelFor(double m);
    // inputWidth and inputAxialWidth; NaN, absent or negative read 0.
    double width() const;
    double axialWidth() const;

    // The images of the passes (null where a pass does not run).
    struct Passes {
        FLImageRef boosted, directions, magnitudes, displacements, edges, corrected, thickened, mask, lateral,
            axialMask, output;
    };
    Passes passes() const;

    // The region rule a kernel is applied with, by kernel name.
    static std::string regionRuleOf(const std::string& kernel);
    bool respondsToROIMethod(const std::string& method) const override;
    FLRect callROIMethod(const std::string& method, int index, const FLRect& destination,
                         const bk::Object* userInfo) const override;
};
