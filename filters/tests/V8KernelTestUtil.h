#pragma once
// Kernel checks of the version 8 noise reduction: random float planes, a bilinear double-precision
// sampler that reads them as the framework does, and a runner that applies one kernel and compares its
// pixels with a reference.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "filters/tests/FilterTestSupport.h"
#include "platform/fluxel/FLKernel.h"
#include "platform/fluxel/FLVector.h"

namespace v8test {

using Px = std::array<double, 4>;

// width x height RGBA pixels at the origin, y up; transparent black outside.
struct Plane {
    int w = 0, h = 0;
    std::vector<Px> px;
    Px pixel(int64_t x, int64_t y) const {
        if (x < 0 || y < 0 || x >= w || y >= h) return {0, 0, 0, 0};
        return px[static_cast<size_t>(y * w + x)];
    }
    // Bilinear at a point, pixel centres at +0.5.
    Px at(double x, double y) const {
        const double fx = x - 0.5, fy = y - 0.5;
        const double x0 = std::floor(fx), y0 = std::floor(fy);
        const double tx = static_cast<float>(fx - x0), ty = static_cast<float>(fy - y0);
        const auto ix = static_cast<int64_t>(x0), iy = static_cast<int64_t>(y0);
        Px r{};
        const Px a = pixel(ix, iy), b = pixel(ix + 1, iy), c = pixel(ix, iy + 1), d = pixel(ix + 1, iy + 1);
        for (int k = 0; k < 4; ++k)
            r[k] = a[k] * (1 - tx) * (1 - ty) + b[k] * tx * (1 - ty) + c[k] * (1 - tx) * ty + d[k] * tx * ty;
        return r;
    }
    double r(double x, double y) const { return at(x, y)[0]; }
    FLImageRef image() const {
        return filtertest::floatImage(static_cast<size_t>(w), static_cast<size_t>(h), [this](size_t x, size_t y) {
            const Px& p = px[y * static_cast<size_t>(w) + x];
            return filtertest::RGBA{p[0], p[1], p[2], p[3]};
        });
    }
};

// Channels drawn from [lo, hi) each (alpha too unless alpha is given).
inline Plane randomPlane(int w, int h, uint32_t seed, Px lo, Px hi) {
    std::mt19937 random(seed);
    Plane p;
    p.w = w, p.h = h;
    for (int i = 0; i < w * h; ++i) {
        Px v;
        for (int k = 0; k < 4; ++k) v[k] = static_cast<float>(std::uniform_real_distribution<double>(lo[k], hi[k])(random));
        p.px.push_back(v);
    }
    return p;
}

inline Plane randomPlane(int w, int h, uint32_t seed, double lo, double hi) {
    return randomPlane(w, h, seed, {lo, lo, lo, lo}, {hi, hi, hi, hi});
}

// A vector argument.
inline bk::Ref<FLVector> vec(std::initializer_list<double> v) { return FLVector::create(v); }

using Reference = std::function<Px(double x, double y)>;

// Applies kernel over bounds (every input may be read 40 pixels around) and compares the channels it
// writes (`channels` of r, g, b, a) with the reference at each pixel centre, within half-float
// precision of the reference's magnitude `scale`.
inline void expectKernel(const FLKernel* kernel, const std::vector<const bk::Object*>& args, const FLRect& bounds,
                         int channels, const Reference& reference, double scale = 1.0, const std::string& what = "") {
    ASSERT_TRUE(kernel) << what;
    FLImageRef out = kernel->applyWithExtent(
        bounds, [](int, const FLRect& r, const bk::Object*) { return r.insetBy(-40, -40); }, args, nullptr, nullptr);
    ASSERT_TRUE(out) << what;
    const std::vector<filtertest::RGBA> got = filtertest::renderArea(out.get(), bounds);
    ASSERT_EQ(got.size(), static_cast<size_t>(bounds.width * bounds.height));
    int failures = 0;
    for (int y = 0; y < bounds.height; ++y)
        for (int x = 0; x < bounds.width; ++x) {
            const double cx = bounds.x + x + 0.5, cy = bounds.y + y + 0.5;
            const Px want = reference(cx, cy);
            const filtertest::RGBA& g = got[static_cast<size_t>(y * bounds.width + x)];
            const double have[4] = {g.r, g.g, g.b, g.a};
            for (int k = 0; k < channels; ++k) {
                const double tol = std::fabs(want[k]) / 1024.0 + scale * 2e-5;
                if (!(std::fabs(have[k] - want[k]) <= tol) && failures++ < 5)
                    ADD_FAILURE() << what << " " << kernel->name() << " at (" << cx << ", " << cy << ") channel " << k
                                  << ": " << have[k] << " want " << want[k];
            }
        }
    EXPECT_EQ(failures, 0) << what << " " << kernel->name();
}

}  // namespace v8test
