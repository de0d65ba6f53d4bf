// Fuzz target of the defringe filter. The first bytes choose the image's size (1 to 40 on each side), the
// lateral and axial widths (NaN, negative, fractional or wide) and the colour range (the low two bits of
// byte 4); the rest are the pixels (repeated). One input in 32 (by a hash of its bytes) renders the
// output whole with a margin and in two halves: every value must be finite, and the halves must equal
// the whole. Each other input runs one of the filter's kernels, picked by bits 2 to 7 of byte 4, alone
// over the pixels with the numbers and region rule the filter gives it (its values need not be finite:
// its input is no pass's).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "color/BuiltInColorSpaces.h"
#include "filters/RAWDefringeFilter.h"
#include "platform/fluxel/FLContext.h"
#include "platform/mw/MW.h"
#include "testing/fuzz/KernelStage.h"
#include "testing/fuzz/OneInputIn.h"

namespace {

#define require(condition)                                                               \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            fprintf(stderr, "fuzz_defringe: %s fails (line %d)\n", #condition, __LINE__); \
            abort();                                                                     \
        }                                                                                \
    } while (0)

std::vector<float> render(const FLImage* image, const FLRect& bounds) {
    static bk::Ref<FLContext> context = [] {
        auto options = bk::Dictionary::create({{kFLContextWorkingColorSpace, linearSRGBColorSpace()}});
        return FLContext::contextWithOptions(options.get());
    }();
    std::vector<float> out(size_t(bounds.width) * size_t(bounds.height) * 4);
    require(context->render(image, out.data(), size_t(bounds.width) * 16, bounds, kFLFormatRGBAf, nullptr));
    return out;
}

double width(uint8_t b) {
    if (b == 255) return std::nan("");
    if (b >= 240) return -double(b - 239);
    return b / 16.0;  // 0 to 14.9
}

// The kernels of the filter's three sources, by name.
const FLKernel* kernelNamed(const std::string& name) {
    static const auto* kernels = [] {
        auto* all = new std::map<std::string, bk::Ref<FLKernel>>();
        for (const bk::Ref<bk::String>& text : {RAWDefringeFilter::deFringeKernelSource(),
                                                RAWDefringeFilter::fringeDirectionsKernelSource(),
                                                RAWDefringeFilter::fringeEdgesKernelSource()})
            if (text)
                for (const bk::Ref<FLKernel>& k : FLKernel::kernelsWithString(text->utf8())) (*all)[k->name()] = k;
        return all;
    }();
    const auto it = kernels->find(name);
    return it == kernels->end() ? nullptr : it->second.get();
}

// One kernel of the passes over image, with the numbers the filter hands it for its widths.
void kernelAlone(const RAWDefringeFilter& f, const FLImage* image, uint8_t pick) {
    const double w = f.width(), axial = f.axialWidth(), m = std::max(w, axial);
    char thicken[32];
    std::snprintf(thicken, sizeof thicken, "thickenDirections%02d", RAWDefringeFilter::thickeningKernelFor(m));
    struct stage_s {
        std::string name;
        std::vector<float> numbers;
        double info;
    };
    const stage_s stages[] = {{"boostAndGamma", {}, 0},
                              {"fringeDirections1_7", {}, 0},
                              {"fringeDirections2_7", {}, 0},
                              {"fringeDisplacementLimited", {float(w), 0.00055f}, 0},
                              {"filterDisplacements", {}, 0},
                              {"fringeEdges", {}, 0},
                              {"displace", {}, 0},
                              {thicken, {}, 0},
                              {"fringeEdgeThicken", {float(m - 2)}, 0},
                              {"deFringeNlimited", {float(m)}, m},
                              {"deFringeAxial", {float(axial)}, axial}};
    const stage_s& s = stages[pick % std::size(stages)];
    const FLKernel* kernel = kernelNamed(s.name);
    require(kernel);
    const std::string rule = RAWDefringeFilter::regionRuleOf(s.name);
    bk::Ref<bk::Number> info = bk::Number::create(s.info);
    FLImageRef out = kernel_stage::applyAlone(*kernel, image, s.numbers, [&](int i, const FLRect& r, const bk::Object*) {
        return rule.empty() ? r : f.callROIMethod(rule, i, r, info.get());
    });
    if (out) kernel_stage::renderExtent(out.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kernel_stage::useOneProcessor();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mw::AutoreleasePool pool;
    mw::setLogSink([](const std::string&) {});
    if (size < 5) return 0;
    const uint32_t w = 1 + data[0] % 40, h = 1 + data[1] % 40;
    const double lateral = width(data[2]), axial = width(data[3]);
    const double scale = 1 + data[4] % 4;  // values up to 1, 2, 3 or 4
    auto px = std::make_shared<std::vector<float>>(size_t(w) * h * 4);
    const size_t start = 5;
    for (size_t i = 0; i < px->size(); ++i) {
        const size_t k = size > start ? start + i % (size - start) : 0;
        (*px)[i] = (i % 4 == 3) ? 1.0f : float(data[k] / 255.0 * scale - (data[k] < 8 ? 0.05 : 0.0));
    }
    FLImageRef image = FLImage::overBytes(px->data(), px->size() * 4, size_t(w) * 16, w, h, kFLFormatRGBAf, nullptr, px);
    bk::Ref<FLFilter> f = RAWDefringeFilter::filterClass().create();
    f->setValue(image.get(), kFLInputImageKey);
    f->setValue(bk::Number::create(lateral).get(), "inputWidth");
    f->setValue(bk::Number::create(axial).get(), "inputAxialWidth");
    if (!fuzz_share::oneInputIn(32, data, size)) {
        kernelAlone(static_cast<const RAWDefringeFilter&>(*f), image.get(), uint8_t(data[4] >> 2));
        return 0;
    }
    FLImageRef out = f->outputImage();
    require(out);
    require(out->extent() == image->extent());
    const FLRect bounds = FLRect::make(-2, -2, w + 4, h + 4);
    const std::vector<float> whole = render(out.get(), bounds);
    for (float v : whole) require(std::isfinite(v));
    const double split = std::floor(bounds.height / 2);
    const std::vector<float> low = render(out.get(), FLRect::make(bounds.x, bounds.y, bounds.width, split));
    const std::vector<float> high = render(out.get(), FLRect::make(bounds.x, bounds.y + split, bounds.width, bounds.height - split));
    require(std::memcmp(high.data(), whole.data(), high.size() * 4) == 0);
    require(std::memcmp(low.data(), whole.data() + high.size(), low.size() * 4) == 0);
    return 0;
}
