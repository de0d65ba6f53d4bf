#pragma once
// One kernel application of a filter graph on its own, for the fuzz targets whose whole graph needs wide
// margins: the kernel over a small image of the input's bytes, its number and vector parameters from the
// numbers the graph gave it (zero past their end), a region rule of the caller's and a render of the whole
// extent. Every sampler reads the same image, so each input costs one kernel over a few hundred pixels.
// useOneProcessor() makes the renders run on the calling thread: their tiles are the same for any
// processor count, and a render split over processors that the other targets keep busy mostly waits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "color/BuiltInColorSpaces.h"
#include "core/ParallelFor.h"
#include "platform/fluxel/FLContext.h"
#include "platform/fluxel/FLKernel.h"
#include "platform/fluxel/FLVector.h"

namespace kernel_stage {

inline void useOneProcessor() { parallelSettings().cpuCountQuery = [] { return 1L; }; }

// The kernel applied over image's extent with numbers as its parameters; null when it refuses them.
inline FLImageRef applyAlone(const FLKernel& kernel, const FLImage* image, const std::vector<float>& numbers,
                             const FLKernelROICallback& roi) {
    std::vector<bk::Ref<bk::Object>> keep;
    std::vector<const bk::Object*> arguments;
    size_t at = 0;
    auto next = [&] { return at < numbers.size() ? numbers[at++] : 0.0f; };
    for (const std::string& type : kernel.declaration().paramTypes) {
        if (type == "__sample" || type == "sampler") {
            arguments.push_back(image);
            continue;
        }
        const size_t n = type == "float" ? 1 : type == "float2" ? 2 : type == "float3" ? 3 : 4;
        if (n == 1) {
            keep.push_back(bk::Number::create(next()));
        } else {
            std::vector<double> v(n);
            for (double& c : v) c = next();
            keep.push_back(FLVector::create(v.data(), v.size()));
        }
        arguments.push_back(keep.back().get());
    }
    return kernel.applyWithExtent(image->extent(), kernel.isColorKernel() ? FLKernelROICallback() : roi, arguments,
                                  nullptr, nullptr);
}

// Renders the whole extent of image (at most 64 x 64 pixels from its origin) in the linear working space.
inline void renderExtent(const FLImage* image) {
    static bk::Ref<FLContext> context = FLContext::contextWithOptions(
        bk::Dictionary::create({{kFLContextWorkingColorSpace, linearSRGBColorSpace()}}).get());
    const FLRect e = image->extent();
    if (e.isEmpty() || e.isInfinite()) return;
    const double w = std::min(e.width, 64.0), h = std::min(e.height, 64.0);
    if (!(w >= 1 && h >= 1)) return;
    std::vector<float> px(size_t(w) * size_t(h) * 4);
    (void)context->render(image, px.data(), size_t(w) * 16, FLRect::make(e.x, e.y, w, h), kFLFormatRGBAf, nullptr);
}

}  // namespace kernel_stage
