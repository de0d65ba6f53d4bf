// Fuzz target of the defringe filter. The first bytes choose the image's size (1 to 40 on each side), the
// lateral and axial widths (NaN, negative, fractional or wide) and the colour range; the rest are the
// pixels (repeated). The output is rendered whole with a margin and in two halves: every value must be
// finite, and the halves must equal the whole.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "color/BuiltInColorSpaces.h"
#include "filters/RAWDefringeFilter.h"
#include "platform/fluxel/FLContext.h"
#include "platform/mw/MW.h"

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

}  // namespace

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
