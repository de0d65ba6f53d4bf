#pragma once
// Images, filters and renders for the tests of the chain's lens filters.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filters/tests/FilterTestSupport.h"
#include "lens/RAWLensCorrectionDNG.h"
#include "lens/RAWLensCorrectionMapFilters.h"
#include "lens/RAWRadialLensCorrection.h"
#include "lens/RAWSimpleLensCorrectionFilter.h"
#include "lens/RAWVignetteTable.h"

namespace lenschaintest {

using filtertest::RGBA;

// A smooth texture (values in [0.1, 0.9], opaque) over (0, 0, w, h).
inline FLImageRef texture(size_t w, size_t h) {
    return filtertest::floatImage(w, h, [](size_t x, size_t y) {
        return RGBA{0.5 + 0.4 * std::sin(x * 0.31 + y * 0.17), 0.5 + 0.4 * std::cos(x * 0.23 - y * 0.29),
                    0.5 + 0.4 * std::sin((x + 2.0 * y) * 0.13), 1};
    });
}

// Float bits of a render of bounds (RGBA floats, bitmap rows top-down).
inline std::vector<float> renderBits(const FLImage* image, const FLRect& bounds) {
    mw::AutoreleasePool pool;
    const size_t w = static_cast<size_t>(bounds.width), h = static_cast<size_t>(bounds.height);
    std::vector<float> out(4 * w * h, -12345.0f);
    auto options = bk::Dictionary::create({{kFLContextWorkingColorSpace, linearSRGBColorSpace()}});
    if (!FLContext::contextWithOptions(options.get())->render(image, out.data(), 16 * w, bounds, kFLFormatRGBAf, nullptr))
        ADD_FAILURE() << "render failed";
    return out;
}

// A provider of a smooth texture that records every rect asked of it (y up).
class LoggingProvider final : public FLImageProvider {
public:
    LoggingProvider(size_t w, size_t h) : mW(w), mH(h) {}
    bool provideImageData(void* data, size_t bytesPerRow, size_t x, size_t y, size_t width, size_t height, void*) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mAsked.push_back(FLRect::make(double(x), double(mH - y - height), double(width), double(height)));
        }
        for (size_t r = 0; r < height; ++r) {
            float* row = reinterpret_cast<float*>(static_cast<uint8_t*>(data) + r * bytesPerRow);
            for (size_t i = 0; i < width; ++i) {
                const double px = double(x + i), py = double(mH - 1 - (y + r));
                row[4 * i] = float(0.5 + 0.4 * std::sin(px * 0.31 + py * 0.17));
                row[4 * i + 1] = float(0.5 + 0.4 * std::cos(px * 0.23 - py * 0.29));
                row[4 * i + 2] = float(0.5 + 0.4 * std::sin((px + 2 * py) * 0.13));
                row[4 * i + 3] = 1.0f;
            }
        }
        return true;
    }
    std::vector<FLRect> asked() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAsked;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mAsked.clear();
    }
    size_t width() const { return mW; }
    size_t height() const { return mH; }

private:
    size_t mW, mH;
    std::mutex mMutex;
    std::vector<FLRect> mAsked;
};

inline bk::Ref<FLVector> vec(std::initializer_list<double> v) { return FLVector::create(v); }
inline bk::Ref<FLVector> vec(const std::vector<double>& v) { return FLVector::create(v.data(), v.size()); }
inline bk::Ref<bk::Number> num(double v) { return bk::Number::create(v); }
inline bk::Ref<bk::Data> floats(const std::vector<float>& v) { return bk::Data::create(v.data(), v.size() * sizeof(float)); }

// A filter of the class with its defaults.
template <typename T>
bk::Ref<T> makeFilter() {
    registerRAWFilterClasses();
    bk::Ref<FLFilter> f = FLFilter::filterWithName(T::filterClass().name);
    if (f) f->setDefaults();
    return bk::retained(static_cast<T*>(f.get()));
}

// The identity grid: entry (i, j) at (-1 + 2 i / (W - 1), 1 - 2 j / (H - 1)), repeated per pair.
inline std::vector<float> identityGrid(uint32_t w, uint32_t h, size_t pairs) {
    std::vector<float> g;
    for (uint32_t j = 0; j < h; ++j)
        for (uint32_t i = 0; i < w; ++i)
            for (size_t p = 0; p < pairs; ++p) {
                g.push_back(float(-1.0 + 2.0 * i / (w - 1)));
                g.push_back(float(1.0 - 2.0 * j / (h - 1)));
            }
    return g;
}

// Gaussian dots (sigma 1.5 px) centred on pixels spacing / 2 + i spacing on black, all channels alike.
inline float dotValue(size_t x, size_t y, size_t spacing) {
    auto near = [spacing](double v) {
        const double g = std::fmod(v - spacing / 2.0 + spacing * 100.0, double(spacing));
        return g > spacing / 2.0 ? g - double(spacing) : g;
    };
    const double dx = near(double(x)), dy = near(double(y));
    return float(0.9 * std::exp(-(dx * dx + dy * dy) / (2 * 1.5 * 1.5)));
}

inline FLImageRef dotImage(size_t w, size_t h, size_t spacing) {
    return filtertest::floatImage(w, h, [=](size_t x, size_t y) {
        const double v = dotValue(x, y, spacing);
        return RGBA{v, v, v, 1};
    });
}

// Red, green and blue of pixels as float32 bytes.
inline std::vector<uint8_t> rgbFloats(const std::vector<RGBA>& pixels) {
    std::vector<uint8_t> out(pixels.size() * 12);
    for (size_t i = 0; i < pixels.size(); ++i) {
        const float v[3] = {float(pixels[i].r), float(pixels[i].g), float(pixels[i].b)};
        std::memcpy(out.data() + 12 * i, v, 12);
    }
    return out;
}

}  // namespace lenschaintest
