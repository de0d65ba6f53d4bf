#include "lens/RAWRadialLensCorrection.h"

#include <cmath>
#include <memory>

#include "filters/RAWKernels.h"
#include "lens/LensChainSupport.h"
#include "platform/dravik/Dravik.h"
#include "platform/mw/MW.h"
#include "platform/vec/VecConvert.h"

namespace {

using lenschain::outlineRegion;

// A table value as the half-float map holds it.
double asHalf(double v) { return vecHalfToFloat(vecFloatToHalf(static_cast<float>(v))); }

std::vector<double> halfValues(const FLVector* v) {
    std::vector<double> out(v->count());
    for (size_t i = 0; i < out.size(); ++i) out[i] = asHalf(v->component(i));
    return out;
}

bool usableValues(const FLVector* v) {
    for (size_t i = 0; i < v->count(); ++i)
        if (!lenschain::usableValue(v->component(i))) return false;
    return true;
}

// A map of n pixels in one row over halves (perPixel halves each).
FLImageRef halfMap(std::shared_ptr<std::vector<uint16_t>> halves, size_t n, FLFormat format) {
    const size_t rowBytes = halves->size() * sizeof(uint16_t);
    return FLImage::overBytes(halves->data(), rowBytes, rowBytes, n, 1, format, nullptr, halves);
}

// The radial geometry of an extent: centre, radius scale (corners at 1), map scale.
struct radialGeometry_s {
    float cx, cy, s, m;
};

radialGeometry_s geometry(const FLRect& e, size_t n) {
    return {static_cast<float>(e.x + e.width / 2), static_cast<float>(e.y + e.height / 2),
            static_cast<float>(2.0 / std::hypot(e.width, e.height)), static_cast<float>(n - 1)};
}

// Applies kernel (image, map, parms) over the input's extent, in space, with the region of the image
// from imageRegion and the whole map.
FLImageRef applyRadialKernel(const FLKernel* kernel, const FLImage* input, const FLImage* map, const radialGeometry_s& g,
                             size_t n, std::function<FLRect(const FLRect&)> imageRegion, FLColorSpaceRef space) {
    if (!kernel) return nullptr;
    const FLRect e = input->extent();
    FLImageRef image = rawMatchWorkingSpaceToColorSpace(input, space);
    const FLRect domain = image->extent();
    auto parms = FLVector::create({g.cx, g.cy, g.s, g.m});
    FLKernelROICallback roi = [imageRegion, domain, n](int index, const FLRect& dest, const bk::Object*) {
        if (index == 1) return FLRect::make(0, 0, static_cast<double>(n), 1);
        return lenschain::regionInsideExtent(imageRegion(dest), domain);
    };
    FLImageRef out = kernel->applyWithExtent(FLRect::infinite(), roi, {image.get(), map, parms.get()}, nullptr, nullptr);
    if (!out) return nullptr;
    return rawMatchColorSpaceToWorkingSpace(out->cropped(e).get(), space);
}

}  // namespace

FLRect RAWRadialLensCorrection::regionOfImage(const FLRect& destination, const std::vector<double>& scales, float cx,
                                              float cy, float s) {
    const size_t n = scales.size();
    const float m = static_cast<float>(n - 1);
    auto map = [&](double px, double py) {
        const float dx = static_cast<float>(px) - cx, dy = static_cast<float>(py) - cy;
        float r = std::hypot(dx, dy) * s;
        r = std::fmin(std::fmax(r, 0.0f), 0.99999988f) * m;
        if (!(r == r)) r = 0;
        const size_t lo = static_cast<size_t>(std::floor(r)), hi = std::min(static_cast<size_t>(std::ceil(r)), n - 1);
        const double f = r - static_cast<float>(lo);
        const double R = (1 - f) * scales[lo] + f * scales[hi];
        return lenschain::point(cx + dx * R, cy + dy * R);
    };
    return lenschain::wholeAndGrown(outlineRegion(destination, map), 2);
}

bool RAWRadialLensCorrection::makeMapImages() const {
    const bk::Object* value = inputValue("inputScales");
    std::lock_guard<std::mutex> lock(mMapMutex);
    if (!value || mMapImg) return true;
    const FLVector* scales = flAs<FLVector>(value);
    if (!scales) {
        mw::log("RadialLensCorrectionFilter inputScales must be of type FLVector.");
        return false;
    }
    const size_t n = scales->count();
    if (n <= 2) {
        mw::log("RadialLensCorrectionFilter inputScales must be a vector with length greater than 2.");
        return false;
    }
    if (!usableValues(scales)) {
        mw::log("RadialLensCorrectionFilter inputScales must hold finite values no larger than 65504.");
        return false;
    }
    auto halves = std::make_shared<std::vector<uint16_t>>(4 * n);
    for (size_t i = 0; i < n; ++i) {
        const uint16_t h = vecFloatToHalf(static_cast<float>(scales->component(i)));
        for (size_t c = 0; c < 4; ++c) (*halves)[4 * i + c] = h;
    }
    mMapImg = halfMap(halves, n, kFLFormatRGBAh);
    return mMapImg != nullptr;
}

FLImageRef RAWRadialLensCorrection::outputImage() const {
    FLImage* input = imageInput(kFLInputImageKey);
    if (!input) return nullptr;
    if (!hasValue("inputScales") || integerInput("inputLDCExecuteFlags") == 0) return bk::retained(input);
    if (!makeMapImages()) return bk::retained(input);
    const FLRect e = input->extent();
    if (lenschain::unusableExtent(e, "RAWRadialLensCorrection")) return bk::retained(input);
    FLImageRef map;
    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        map = mMapImg;
    }
    const FLVector* scales = vectorInput("inputScales");
    if (!map || !scales) return bk::retained(input);
    const size_t n = scales->count();
    const radialGeometry_s g = geometry(e, n);
    const bool draft = numberInput("inputDraftMode") != 0;
    const FLKernel* kernel = LCKernels::kernelWithName(draft ? "radialLensDraft" : "radialLens");
    // The region rule keeps its own copy of the table, as the map holds it.
    const std::vector<double> values = halfValues(scales);
    auto region = [values, g](const FLRect& dest) { return regionOfImage(dest, values, g.cx, g.cy, g.s); };
    FLImageRef out = applyRadialKernel(kernel, input, map.get(), g, n, region, dravik::asColorSpace(inputValue("inputColorSpace")));
    return out ? out : bk::retained(input);
}

void RAWRadialLensCorrection::setInputValue(const bk::Object* value, const std::string& key) {
    if (key.starts_with("inputScales")) {
        std::lock_guard<std::mutex> lock(mMapMutex);
        mMapImg = nullptr;
    }
    RAWFilter::setInputValue(value, key);
}

namespace {

bk::Ref<bk::Dictionary> eightOnesAttributes(std::initializer_list<const char*> keys) {
    std::vector<std::pair<std::string, bk::Ref<bk::Object>>> entries;
    for (const char* key : keys) entries.push_back({key, FLVector::create({1, 1, 1, 1, 1, 1, 1, 1})});
    return lenschain::defaultAndIdentityAttributes(entries);
}

}  // namespace

const FLFilterClass& RAWRadialLensCorrection::filterClass() {
    static const FLFilterClass c{"RAWRadialLensCorrection", [] { return bk::adopt<FLFilter>(new RAWRadialLensCorrection(&filterClass())); },
                                 {"inputImage", "inputScales", "inputLDCExecuteFlags", "inputDraftMode", "inputVersion", "inputColorSpace"},
                                 [] { return eightOnesAttributes({"inputScales"}); }};
    return c;
}

// ---------------------------------------------------------------------------------------------------

bool RAWRadialLensCorrectionRB::makeMapImages() const {
    const bk::Object* red = inputValue("inputScalesR");
    const bk::Object* blue = inputValue("inputScalesB");
    std::lock_guard<std::mutex> lock(mMapMutex);
    if (!red || !blue || mMapImg) return true;
    const FLVector* r = flAs<FLVector>(red);
    const FLVector* b = flAs<FLVector>(blue);
    if (!r) {
        mw::log("RadialLensCorrectionFilterRB inputScalesR must be of type FLVector.");
        return false;
    }
    if (!b) {
        mw::log("RadialLensCorrectionFilterRB inputScalesB must be of type FLVector.");
        return false;
    }
    if (r->count() != b->count()) {
        mw::log("RadialLensCorrectionFilterRB inputScalesR length must be same as inputScalesB length.");
        return false;
    }
    const size_t n = r->count();
    if (n <= 2) {
        mw::log("RadialLensCorrectionFilterRB inputScalesR must be a vector with length greater than 2.");
        return false;
    }
    if (!usableValues(r) || !usableValues(b)) {
        mw::log("RadialLensCorrectionFilterRB inputScalesR and inputScalesB must hold finite values no larger than 65504.");
        return false;
    }
    auto halves = std::make_shared<std::vector<uint16_t>>(2 * n);
    for (size_t i = 0; i < n; ++i) {
        (*halves)[2 * i] = vecFloatToHalf(static_cast<float>(r->component(i)));
        (*halves)[2 * i + 1] = vecFloatToHalf(static_cast<float>(b->component(i)));
    }
    mMapImg = halfMap(halves, n, kFLFormatRGh);
    return mMapImg != nullptr;
}

FLImageRef RAWRadialLensCorrectionRB::outputImage() const {
    FLImage* input = imageInput(kFLInputImageKey);
    if (!input) return nullptr;
    const bool red = hasValue("inputScalesR"), blue = hasValue("inputScalesB");
    if (!red && !blue) return bk::retained(input);
    // One table alone gives no map to read.
    if (red != blue) {
        mw::log("RadialLensCorrectionFilterRB needs both inputScalesR and inputScalesB.");
        return bk::retained(input);
    }
    if (!makeMapImages()) return bk::retained(input);
    const FLRect e = input->extent();
    if (lenschain::unusableExtent(e, "RAWRadialLensCorrectionRB")) return bk::retained(input);
    FLImageRef map;
    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        map = mMapImg;
    }
    const FLVector* r = vectorInput("inputScalesR");
    const FLVector* b = vectorInput("inputScalesB");
    if (!map || !r || !b) return bk::retained(input);
    const size_t n = r->count();
    const radialGeometry_s g = geometry(e, n);
    const std::vector<double> reds = halfValues(r), blues = halfValues(b);
    auto region = [reds, blues, g](const FLRect& dest) {
        const FLRect u = RAWRadialLensCorrection::regionOfImage(dest, reds, g.cx, g.cy, g.s)
                             .unionWith(RAWRadialLensCorrection::regionOfImage(dest, blues, g.cx, g.cy, g.s));
        return lenschain::wholeAndGrown(u, 2);
    };
    FLImageRef out = applyRadialKernel(LCKernels::kernelWithName("radialLensRB"), input, map.get(), g, n, region,
                                       dravik::asColorSpace(inputValue("inputColorSpace")));
    return out ? out : bk::retained(input);
}

void RAWRadialLensCorrectionRB::setInputValue(const bk::Object* value, const std::string& key) {
    if (key.starts_with("inputScales")) {
        std::lock_guard<std::mutex> lock(mMapMutex);
        mMapImg = nullptr;
    }
    RAWFilter::setInputValue(value, key);
}

const FLFilterClass& RAWRadialLensCorrectionRB::filterClass() {
    static const FLFilterClass c{"RAWRadialLensCorrectionRB",
                                 [] { return bk::adopt<FLFilter>(new RAWRadialLensCorrectionRB(&filterClass())); },
                                 {"inputImage", "inputScalesR", "inputScalesB", "inputDraftMode", "inputLDCExecuteFlags",
                                  "inputVersion", "inputColorSpace"},
                                 [] { return eightOnesAttributes({"inputScalesR", "inputScalesB"}); }};
    return c;
}
