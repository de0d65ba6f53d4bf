#pragma once
// Demosaic filters over 16-bit mosaics made in memory, and renders of their output back into linear RGB.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "color/BuiltInColorSpaces.h"
#include "filters/RAWDemosaicFilter.h"
#include "platform/fluxel/FLContext.h"
#include "platform/mw/MW.h"
#include "testing/LibRawOutput.h"
#include "testing/scene/SyntheticScene.h"

namespace demosaic_test {

using telmora::testing::BayerLayout;
using telmora::testing::RgbImage;

// RAW_FORCE_VERSION set (or unset for null) for the scope, unset afterwards.
class ScopedForceVersion {
public:
    explicit ScopedForceVersion(const char* v) {
        if (v) setenv("RAW_FORCE_VERSION", v, 1);
        else unsetenv("RAW_FORCE_VERSION");
    }
    ~ScopedForceVersion() { unsetenv("RAW_FORCE_VERSION"); }
    ScopedForceVersion(const ScopedForceVersion&) = delete;
    ScopedForceVersion& operator=(const ScopedForceVersion&) = delete;
};

// The samples as a one-channel 16-bit image (rows top-down); the image keeps them.
inline FLImageRef mosaicImage(std::vector<uint16_t> samples, uint32_t width, uint32_t height) {
    auto owner = std::make_shared<std::vector<uint16_t>>(std::move(samples));
    return FLImage::overBytes(owner->data(), owner->size() * 2, size_t(width) * 2, width, height,
                                         kFLFormatR16, nullptr, owner);
}

// The filter's inputs; unset ones stay absent.
struct DemosaicInputs {
    uint32_t pattern = 0x94949494;
    std::vector<double> blacks;
    std::optional<double> range = 16383.0;
    std::optional<double> version = 6;
    std::optional<double> despeckle;
    std::optional<double> draft;
    std::optional<double> scale;
    std::optional<double> noise;  // representative noise, percent
    std::vector<double> noiseModel;
    std::vector<double> factors;
    std::vector<double> crop;  // x, y, w, h from the top-left
};

inline bk::Ref<RAWDemosaicFilter> demosaicFilter(const FLImage* mosaic, const DemosaicInputs& in) {
    bk::Ref<FLFilter> f = RAWDemosaicFilter::filterClass().create();
    auto* d = static_cast<RAWDemosaicFilter*>(f.get());
    auto number = [&](const char* key, const std::optional<double>& v) {
        if (v) d->setValue(bk::Number::create(*v).get(), key);
    };
    auto vector = [&](const char* key, const std::vector<double>& v) {
        if (!v.empty()) d->setValue(FLVector::create(v.data(), v.size()).get(), key);
    };
    if (mosaic) d->setValue(mosaic, kFLInputImageKey);
    d->setValue(bk::Number::create(static_cast<double>(in.pattern)).get(), "inputPattern");
    vector("inputBlacks", in.blacks);
    number("inputRange", in.range);
    number("inputVersion", in.version);
    number("inputDespeckle", in.despeckle);
    number("inputDraftMode", in.draft);
    number("inputScaleFactor", in.scale);
    number("inputRepresentativeNoise", in.noise);
    vector("inputNoiseModel", in.noiseModel);
    vector("inputFactors", in.factors);
    vector("inputCropRect", in.crop);
    return bk::adopt(static_cast<RAWDemosaicFilter*>(f.detach()));
}

// A context whose working space is the filter's output space, so nothing is matched.
inline bk::Ref<FLContext> linearContext() {
    auto options = bk::Dictionary::create({{kFLContextWorkingColorSpace, linearSRGBColorSpace()}});
    return FLContext::contextWithOptions(options.get());
}

// RGBA floats of bounds (y-up), rows top-down; empty when the render failed.
inline std::vector<float> renderRGBA(const FLImage* image, const FLRect& bounds) {
    std::vector<float> out(size_t(bounds.width) * size_t(bounds.height) * 4, -1.0f);
    if (!image || !linearContext()->render(image, out.data(), size_t(bounds.width) * 16, bounds, kFLFormatRGBAf, nullptr))
        return {};
    return out;
}

inline RgbImage toRgb(const std::vector<float>& rgba, uint32_t width, uint32_t height) {
    RgbImage out(width, height);
    for (size_t i = 0; i < size_t(width) * height && 4 * i + 2 < rgba.size(); ++i)
        for (int c = 0; c < 3; ++c) out.rgb[3 * i + c] = rgba[4 * i + c];
    return out;
}

// The filter's output over the whole crop (or image) as linear RGB.
inline RgbImage renderRgb(const FLImage* image, uint32_t width, uint32_t height) {
    return toRgb(renderRGBA(image, FLRect::make(0, 0, width, height)), width, height);
}

// Bilinear reference: each missing colour is the mean of the nearest samples of that colour in the 3x3
// neighbourhood, every sample less its own site's black; neighbours outside the image fold back with
// period 2.
inline RgbImage bilinearReference(const std::vector<uint16_t>& m, uint32_t w, uint32_t h,
                                  const telmora::testing::MosaicSpec& spec) {
    auto fold = [](int64_t i, int64_t s) -> int64_t {
        if (i < 0) return ((i % 2) + 2) % 2;
        if (i >= s) return s - 2 + (i - s) % 2;
        return i;
    };
    RgbImage out(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            double sum[3] = {0, 0, 0}, weight[3] = {0, 0, 0};
            const int own = telmora::testing::siteChannel(telmora::testing::bayerSite(spec.layout, x, y));
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int64_t sx = fold(int64_t(x) + dx, w), sy = fold(int64_t(y) + dy, h);
                    const int site = telmora::testing::bayerSite(spec.layout, uint32_t(sx), uint32_t(sy));
                    const int c = telmora::testing::siteChannel(site);
                    if (c == own && (dx || dy)) continue;
                    sum[c] += double(m[size_t(sy) * w + sx]) - spec.blacks[site];
                    weight[c] += 1;
                }
            for (int c = 0; c < 3; ++c)
                out.at(x, y)[c] = float(std::clamp(sum[c] / weight[c] / spec.whiteRange, 0.0, 1.0));
        }
    return out;
}

// PSNR (peak 1) of theirs against ours after one least-squares gain per channel, over pixels that
// neither side clips, leaving out kBorder pixels at the edges.
inline double gainedPsnr(const RgbImage& ours, const telmora::testing::Tiff16& theirs, uint32_t kBorder) {
    double oo[3] = {0, 0, 0}, ot[3] = {0, 0, 0};
    auto usable = [&](uint32_t x, uint32_t y) {
        for (int c = 0; c < 3; ++c)
            if (ours.at(x, y)[c] >= 0.99f || theirs.samples[(size_t(y) * theirs.width + x) * 3 + c] >= 65000) return false;
        return true;
    };
    for (uint32_t y = kBorder; y + kBorder < ours.height; ++y)
        for (uint32_t x = kBorder; x + kBorder < ours.width; ++x)
            if (usable(x, y))
                for (int c = 0; c < 3; ++c) {
                    const double o = ours.at(x, y)[c], t = theirs.samples[(size_t(y) * theirs.width + x) * 3 + c] / 65535.0;
                    oo[c] += o * o, ot[c] += o * t;
                }
    double sum = 0, n = 0;
    for (uint32_t y = kBorder; y + kBorder < ours.height; ++y)
        for (uint32_t x = kBorder; x + kBorder < ours.width; ++x)
            if (usable(x, y))
                for (int c = 0; c < 3; ++c) {
                    const double d = ours.at(x, y)[c] * ot[c] / oo[c] - theirs.samples[(size_t(y) * theirs.width + x) * 3 + c] / 65535.0;
                    sum += d * d, n += 1;
                }
    return 10 * std::log10(n / sum);
}

// Names of the nodes below image that begin with prefix, outermost first.
inline std::vector<std::string> kernelNodes(const FLImage* image, const std::string& prefix = "de") {
    std::vector<std::string> names;
    std::set<const FLImage*> seen;
    std::deque<const FLImage*> queue{image};
    while (!queue.empty()) {
        const FLImage* i = queue.front();
        queue.pop_front();
        if (!i || !seen.insert(i).second) continue;
        if (i->name().rfind(prefix, 0) == 0) names.push_back(i->name());
        for (const FLImageRef& in : i->inputs()) queue.push_back(in.get());
    }
    return names;
}

// Renders bounds whole and as four tiles split at (sx, sy); whether the two agree bit for bit.
inline bool tilesAgree(const FLImage* image, const FLRect& bounds, double sx, double sy) {
    const std::vector<float> whole = renderRGBA(image, bounds);
    if (whole.empty()) return false;
    const size_t w = size_t(bounds.width);
    const double xs[3] = {bounds.x, bounds.x + sx, bounds.maxX()}, ys[3] = {bounds.y, bounds.y + sy, bounds.maxY()};
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i) {
            const FLRect tile = FLRect::make(xs[i], ys[j], xs[i + 1] - xs[i], ys[j + 1] - ys[j]);
            const std::vector<float> part = renderRGBA(image, tile);
            if (part.empty()) return false;
            for (size_t r = 0; r < size_t(tile.height); ++r) {
                // Bitmap rows run top-down from the top of their bounds.
                const size_t row = size_t(bounds.maxY() - tile.maxY()) + r;
                const size_t col = size_t(tile.x - bounds.x);
                if (std::memcmp(&part[r * size_t(tile.width) * 4], &whole[(row * w + col) * 4], size_t(tile.width) * 16) != 0)
                    return false;
            }
        }
    return true;
}

// Renders the output with two pixels beyond its extent on every side: inside, every value in [0, 1] and
// alpha 1; outside, transparent black; four tiles equal to the whole. "" when so, else what is wrong.
inline std::string undefinedPixel(const FLImage* out) {
    const FLRect e = out->extent();
    const FLRect bounds = FLRect::make(-2, -2, e.width + 4, e.height + 4);
    const std::vector<float> px = renderRGBA(out, bounds);
    if (px.empty()) return "no render";
    for (size_t i = 0; i < px.size(); i += 4) {
        const double x = bounds.x + double(i / 4 % size_t(bounds.width)) + 0.5;
        const double y = bounds.maxY() - double(i / 4 / size_t(bounds.width)) - 0.5;
        const bool inside = e.containsPoint(x, y);
        for (int c = 0; c < 4; ++c)
            if (!(px[i + c] >= 0.0f && px[i + c] <= 1.0f) || (!inside && px[i + c] != 0.0f))
                return "pixel " + std::to_string(i / 4) + " value " + std::to_string(px[i + c]);
        if (inside && px[i + 3] != 1.0f) return "pixel " + std::to_string(i / 4) + " alpha";
    }
    if (!tilesAgree(out, bounds, std::floor(bounds.width / 2), std::floor(bounds.height / 3))) return "tiles differ";
    return "";
}

}  // namespace demosaic_test
