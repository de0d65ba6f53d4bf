#include "filters/RAWDemosaicFilter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "color/BuiltInColorSpaces.h"
#include "filters/RAWKernels.h"
#include "platform/mw/MW.h"

namespace {

constexpr uint32_t kBayerBGGR = 0x16161616, kBayerGRBG = 0x61616161, kBayerRGGB = 0x94949494, kBayerGBRG = 0x49494949;

int clampedInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

bool finiteRect(const FLRect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// One axis of a region: [lo, hi) inside [0, s), plus the lines (one mosaic period) that folding maps a
// part beyond an edge onto.
bool foldedInterval(double lo, double hi, double s, double period, double& a, double& b) {
    a = std::max(lo, 0.0);
    b = std::min(hi, s);
    if (lo < 0) {
        a = 0;
        b = std::max(b, std::min(period, s));
    }
    if (hi > s) {
        b = s;
        a = std::min(a, std::max(0.0, s - period));
    }
    return b > a;
}

// The mosaic rect that kernels read for destination rect dest: dest moved by (dx, dy), grown by k, within
// the w x h image, with the lines folded neighbours come from when it reaches past an edge.
FLRect foldedRegion(const FLRect& dest, double w, double h, double dx, double dy, double k, double period = 2) {
    if (dest.isEmpty() || !(w > 0) || !(h > 0)) return FLRect::null();
    const FLRect g = dest.offsetBy(dx, dy).insetBy(-k, -k);
    double x0, x1, y0, y1;
    if (!foldedInterval(g.x, g.maxX(), w, period, x0, x1) || !foldedInterval(g.y, g.maxY(), h, period, y0, y1))
        return FLRect::null();
    return FLRect::make(x0, y0, x1 - x0, y1 - y0);
}

// [w, h, dx, dy] of a region rule's user info; false when it is not such an array.
bool regionInfo(const bk::Object* userInfo, double info[4]) {
    const bk::Array* a = bk::as<bk::Array>(userInfo);
    if (!a || a->count() != 4) return false;
    for (size_t i = 0; i < 4; ++i) {
        const bk::Number* n = a->atAs<bk::Number>(i);
        if (!n) return false;
        info[i] = n->doubleValue();
    }
    return true;
}

const char* const kRegionOfMethod = "regionOf:destRect:userInfo:";
// Region methods: the demosaic kernels' (moved by the crop, grown by 1, 2 or 3), the despeckle
// passes' (the mosaic grown by 2) and the X-Trans kernels' (grown by 2 or 3, folded with period 6).
const char* const kRegionMethods[] = {"demosaicRegion1", "demosaicRegion2", "demosaicRegion3", "despeckleRegion",
                                      "xtransRegion2", "xtransRegion3"};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Derived values

uint32_t RAWDemosaicFilter::patternCode() const {
    return static_cast<uint32_t>(static_cast<uint64_t>(integerInput("inputPattern")) & 0xFFFFFFFFu);
}

int RAWDemosaicFilter::sensorType() const { return (patternCode() & 0xFFFFFF00u) == 0x81818100u ? 1 : 0; }

int RAWDemosaicFilter::versionfor(int type) const {
    int v = clampedInt(integerInput("inputVersion"));
    if (v == 0) v = -1;
    if (type == 0 || type == 1) v = std::clamp(v, 7, 8);
    return v;
}

int RAWDemosaicFilter::forceVersion() {
    const char* text = std::getenv("RAW_FORCE_VERSION");
    if (!text || !*text) return -1;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return -1;
    return static_cast<int>(v);
}

bk::Ref<FLVector> RAWDemosaicFilter::phaseFor(int type) const {
    if (type == 0) return phaseForBayer();
    if (type == 1) return phaseForXtrans();
    return FLVector::create({0, 0});
}

bk::Ref<FLVector> RAWDemosaicFilter::phaseForXtrans() const {
    const uint32_t code = patternCode();
    const uint32_t index = code & 127;
    if (index > 17) {
        std::printf("unexpected xtrans pattern %d 0x%x\n", static_cast<int>(code), code);
        std::fflush(stdout);
        return FLVector::create({0, 0});
    }
    // Layout n is the first layout moved left by n mod 6 columns and up by n / 6 rows; the kernels count
    // rows from the bottom, so the top row's phase depends on the height.
    const FLImage* image = imageInput(kFLInputImageKey);
    const double height = image ? image->extent().height : 0.0;
    const int64_t h = std::isfinite(height) ? static_cast<int64_t>(std::fmod(std::abs(std::round(height)), 6.0)) : 0;
    const auto mod6 = [](int64_t v) { return static_cast<double>(((v % 6) + 6) % 6); };
    return FLVector::create({mod6(int64_t(index % 6) - 2), mod6(2 - h - int64_t(index / 6))});
}

bk::Ref<FLVector> RAWDemosaicFilter::phaseForBayer() const {
    const FLImage* image = imageInput(kFLInputImageKey);
    const double height = image ? image->extent().height : 0.0;
    const double b = std::isfinite(height) ? std::fmod(std::abs(std::round(height)), 2.0) : 0.0;
    switch (const uint32_t code = patternCode()) {
        case kBayerBGGR: return FLVector::create({1, b});
        case kBayerGRBG: return FLVector::create({1, 1 - b});
        case kBayerRGGB: return FLVector::create({0, 1 - b});
        case kBayerGBRG: return FLVector::create({0, b});
        default:
            std::printf("unsupported bayer pattern %d 0x%x\n", static_cast<int>(code), code);
            std::fflush(stdout);
            return FLVector::create({0, 0});
    }
}

double RAWDemosaicFilter::range() const {
    const double white = numberInput("inputRange", NAN);
    const double r = 65535.0 / white;
    if (!(white > 0) || !std::isfinite(white) || !std::isfinite(static_cast<float>(r))) {
        mw::log("RAWDemosaicFilter: inputRange %g is not a positive white range; using 65535", white);
        return 1.0;
    }
    return r;
}

bk::Ref<FLVector> RAWDemosaicFilter::blacks() const {
    const FLVector* in = vectorInput("inputBlacks");
    double b[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 4 && in; ++i) {
        const double v = in->component(i);
        b[i] = v > 0 ? std::min(v, 65535.0) / 65535.0 : 0.0;
    }
    return FLVector::create({b[0], b[1], b[2], b[3]});
}

bk::Ref<FLVector> RAWDemosaicFilter::noiseModel() const {
    const double n = numberInput("inputRepresentativeNoise");
    if (const FLVector* model = vectorInput("inputNoiseModel")) return FLVector::create({n, model->X(), model->Y()});
    if (hasValue("inputRepresentativeNoise")) return FLVector::create({n, 0, n / 100.0 * 1.0954451150103321});
    return FLVector::create({0, 0, 0});
}

double RAWDemosaicFilter::exposureFactor() const { return std::exp2(numberInput("inputBaselineExposure")) + 1.0; }

bk::Ref<FLVector> RAWDemosaicFilter::crop() const {
    const FLImage* image = imageInput(kFLInputImageKey);
    const FLRect extent = image ? image->extent() : FLRect::null();
    if (const FLVector* r = vectorInput("inputCropRect")) {
        const FLRect c = r->asRect();
        if (finiteRect(c)) return FLVector::create({c.x, extent.height - (c.y + c.height), c.width, c.height});
        mw::log("RAWDemosaicFilter: inputCropRect %s is not a rectangle; using the whole image", r->description().c_str());
    }
    return FLVector::fromRect(extent);
}

// NaN reads as full despeckle, as it does for the pass choice.
static double despeckleInput(const FLFilter& f) {
    const double x = f.numberInput("inputDespeckle");
    return x == x ? x : 1.0;
}

double RAWDemosaicFilter::despeckleV8Amount() const {
    const double x = despeckleInput(*this);
    if (x > 0.5)
        return std::max(1.25, 20.88619696 * x * x * x - 4.99394315 * x * x - 11.55992994 * x + 5.66767614);
    return 2.5 * x;
}

double RAWDemosaicFilter::despeckleV8Prevention() const { return despeckleInput(*this) > 0.5 ? 1.0 : 0.0; }

bk::Ref<FLVector> RAWDemosaicFilter::whiteBalanceFactors() const {
    // Missing or unusable white-balance factors read 1.
    double f[3] = {1, 1, 1};
    if (const FLVector* in = vectorInput("inputFactors"))
        for (size_t i = 0; i < 3; ++i)
            if (const double x = in->component(i); x > 0 && std::isfinite(x)) f[i] = x;
    return FLVector::create({f[0], f[1], f[2]});
}

// ---------------------------------------------------------------------------------------------------
// Region rules

FLRect RAWDemosaicFilter::regionOf(int, const FLRect& destRect, const bk::Object* userInfo) const {
    double info[4];
    if (!regionInfo(userInfo, info)) return destRect;
    return foldedRegion(destRect, info[0], info[1], info[2], info[3], 1);
}

bool RAWDemosaicFilter::respondsToROIMethod(const std::string& method) const {
    if (method == kRegionOfMethod) return true;
    return std::find(std::begin(kRegionMethods), std::end(kRegionMethods), method) != std::end(kRegionMethods);
}

FLRect RAWDemosaicFilter::callROIMethod(const std::string& method, int index, const FLRect& destination,
                                        const bk::Object* userInfo) const {
    if (method == kRegionOfMethod) return regionOf(index, destination, userInfo);
    if (method == kRegionMethods[3]) return index == 0 ? destination.insetBy(-2, -2) : destination;
    for (int k = 4; k < 6; ++k)
        if (method == kRegionMethods[k]) {
            double info[4];
            if (!regionInfo(userInfo, info)) return destination;
            return foldedRegion(destination, info[0], info[1], info[2], info[3], k - 2, 6);
        }
    for (int k = 0; k < 3; ++k)
        if (method == kRegionMethods[k]) {
            double info[4];
            if (!regionInfo(userInfo, info)) return destination;
            return foldedRegion(destination, info[0], info[1], info[2], info[3], k + 1);
        }
    return destination;
}

// ---------------------------------------------------------------------------------------------------
// Output image

FLImageRef RAWDemosaicFilter::bayerImage(const FLImage* mosaic) const {
    const FLRect extent = mosaic->extent();
    const int v = forceVersion() >= 0 ? forceVersion() : versionfor(0);
    const bk::Ref<FLVector> phase = phaseFor(0);
    const bk::Ref<FLVector> size = FLVector::create({extent.width, extent.height});
    const bool draft = numberInput("inputDraftMode") != 0;
    const double despeckle = despeckleInput(*this);
    const double d = std::min(1.0, despeckle);

    FLImageRef source = bk::retained(const_cast<FLImage*>(mosaic));
    if (v == 8 || (!draft && d > 0.01)) {
        const char* name = v == 8 ? "despeckleV8" : "despeckle";
        FLKernel* kernel = DMKernels::kernelWithName(name);
        if (!kernel) {
            mw::log("RAWDemosaicFilter: no kernel %s", name);
            return nullptr;
        }
        bk::Ref<bk::Number> amount = bk::Number::create(v == 8 ? despeckleV8Amount() : d);
        bk::Ref<bk::Number> prevention = bk::Number::create(despeckleV8Prevention());
        std::vector<const bk::Object*> args{size.get()};
        if (v == 8) args.insert(args.end(), {phase.get(), amount.get(), prevention.get()});
        else args.push_back(amount.get());
        FLImageRef pass = apply(kernel, source.get(), extent, kRegionMethods[3], nullptr, args, nullptr);
        if (!pass) return nullptr;
        source = pass->imageBySamplingNearest();
    }

    const char* name;
    int grow;
    if (draft) {
        name = "deBayerDraft", grow = 1;
    } else if (v == 8 || v == 9) {
        // Their colour transfer reads the neighbours' second differences, three photosites out.
        name = v == 8 ? "deBayerV8" : "deBayerV9", grow = 3;
    } else {
        const bool small = hasValue("inputScaleFactor") && numberInput("inputScaleFactor") < 0.6;
        name = small ? "deBayerRN8" : "deBayerRN", grow = 2;
    }
    FLKernel* kernel = DMKernels::kernelWithName(name);
    if (!kernel) {
        mw::log("RAWDemosaicFilter: no kernel %s", name);
        return nullptr;
    }
    const bk::Ref<FLVector> c = crop();
    const bk::Ref<FLVector> b = blacks();
    const bk::Ref<bk::Number> r = bk::Number::create(range());
    std::vector<const bk::Object*> args{b.get(), r.get(), phase.get(), size.get(), c.get()};
    bk::Ref<bk::Number> noise = bk::Number::create(numberInput("inputRepresentativeNoise"));
    bk::Ref<FLVector> model = noiseModel(), factors;
    bk::Ref<bk::Number> exposure = bk::Number::create(exposureFactor());
    if (grow == 2) args.push_back(noise.get());
    if (grow == 3) {
        factors = whiteBalanceFactors();
        args.insert(args.end(), {model.get(), exposure.get(), factors.get()});
    }
    auto info = bk::Array::create({bk::Number::create(extent.width).get(), bk::Number::create(extent.height).get(),
                                   bk::Number::create(c->X()).get(), bk::Number::create(c->Y()).get()});
    return apply(kernel, source.get(), FLRect::make(0, 0, c->Z(), c->W()), kRegionMethods[grow - 1], info.get(), args,
                 nullptr);
}

const char* RAWDemosaicFilter::xtransKernelName() const {
    const int v = forceVersion() >= 0 ? forceVersion() : versionfor(1);
    if (numberInput("inputDraftMode") != 0) return "deXtransDraft";
    if (hasValue("inputScaleFactor") && numberInput("inputScaleFactor") < 0.6) return "deXtrans8";
    return v == 8 ? "deXtransSharpHF" : "deXtrans";
}

FLImageRef RAWDemosaicFilter::xtransImage(const FLImage* mosaic) const {
    const FLRect extent = mosaic->extent();
    const char* name = xtransKernelName();
    FLKernel* kernel = DMKernels::kernelWithName(name);
    if (!kernel) {
        mw::log("RAWDemosaicFilter: no kernel %s", name);
        return nullptr;
    }
    const bool sharp = std::string(name) == "deXtransSharpHF";
    const bk::Ref<FLVector> phase = phaseFor(1);
    const bk::Ref<FLVector> size = FLVector::create({extent.width, extent.height});
    const bk::Ref<FLVector> c = crop();
    const bk::Ref<FLVector> b = blacks();
    const bk::Ref<bk::Number> r = bk::Number::create(range());
    std::vector<const bk::Object*> args{b.get(), r.get(), phase.get(), size.get(), c.get()};
    const bk::Ref<FLVector> model = noiseModel(), factors = whiteBalanceFactors();
    const bk::Ref<bk::Number> exposure = bk::Number::create(exposureFactor());
    if (sharp) args.insert(args.end(), {model.get(), exposure.get(), factors.get()});
    auto info = bk::Array::create({bk::Number::create(extent.width).get(), bk::Number::create(extent.height).get(),
                                   bk::Number::create(c->X()).get(), bk::Number::create(c->Y()).get()});
    const char* region = std::string(name) == "deXtransDraft" ? kRegionMethods[4] : kRegionMethods[5];
    return apply(kernel, mosaic, FLRect::make(0, 0, c->Z(), c->W()), region, info.get(), args, nullptr);
}

FLImageRef RAWDemosaicFilter::outputImage() const {
    const FLImage* input = imageInput(kFLInputImageKey);
    if (!input) return nullptr;
    const FLRect extent = input->extent();
    if (extent.isEmpty() || extent.isInfinite()) {
        mw::log("RAWDemosaicFilter: the mosaic has no bounded extent");
        return nullptr;
    }
    const FLImageRef nearest = input->imageBySamplingNearest();
    FLImageRef rgb = sensorType() == 1 ? xtransImage(nearest.get()) : bayerImage(nearest.get());
    return rgb ? rawMatchColorSpaceToWorkingSpace(rgb.get(), linearSRGBColorSpace()) : nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Class

const FLFilterClass& RAWDemosaicFilter::filterClass() {
    // The class publishes no attributes: absent inputs read nil, zero or NO.
    static const FLFilterClass c{
        "RAWDemosaicFilter", [] { return bk::adopt<FLFilter>(new RAWDemosaicFilter(&filterClass())); },
        {"inputImage", "inputBlacks", "inputRange", "inputFactors", "inputPattern", "inputDespeckle", "inputCropRect",
         "inputRepresentativeNoise", "inputDraftMode", "inputScaleFactor", "inputNoiseModel", "inputBaselineExposure",
         "inputVersion"},
        [] { return bk::MutableDictionary::create()->copy(); }};
    return c;
}
