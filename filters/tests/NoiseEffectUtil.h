#pragma once
// Measures of a noise reduction's effect: images with the generic sensor model's noise, the noise of
// luma and colour differences, and the width of a step edge.

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "filters/noise/V8GenericTuning.h"
#include "filters/tests/FilterTestSupport.h"

namespace filtertest {

struct NoiseStats {
    double luma = 0, rg = 0, bg = 0;
};

// Standard deviations of luma (weights lum), R - G and B - G over the pixels.
inline NoiseStats noiseStats(const std::vector<RGBA>& px, const std::array<float, 3>& lum) {
    auto sd = [&](auto f) {
        double s = 0, s2 = 0;
        for (const RGBA& p : px) {
            const double v = f(p);
            s += v, s2 += v * v;
        }
        const double n = static_cast<double>(px.size()), m = s / n;
        return std::sqrt(std::max(0.0, s2 / n - m * m));
    };
    return {sd([&](const RGBA& p) { return lum[0] * p.r + lum[1] * p.g + lum[2] * p.b; }),
            sd([](const RGBA& p) { return p.r - p.g; }), sd([](const RGBA& p) { return p.b - p.g; })};
}

// A w x h grey image of value(x) with the model's noise at the ISO speed, per channel.
inline FLImageRef modelNoiseImage(size_t w, size_t h, double (*value)(size_t x), uint32_t seed, int iso = 800,
                                  const V8NoiseModel_s& model = {}) {
    std::mt19937 random(seed);
    std::normal_distribution<double> n(0, 1);
    return floatImage(w, h, [&](size_t x, size_t) {
        const double v = value(x), s = std::sqrt(model.variance(iso, v));
        return RGBA{v + s * n(random), v + s * n(random), v + s * n(random), 1};
    });
}

// The image's w x h extent rendered without a border of `border` pixels.
inline std::vector<RGBA> innerArea(const FLImage* image, size_t w, size_t h, size_t border) {
    return renderArea(image, FLRect::make(border, border, w - 2 * border, h - 2 * border));
}

// Row-averaged 10-90 % width of a rising step in the luma of w x h pixels.
inline double stepWidth(const std::vector<RGBA>& px, size_t w, size_t h, const std::array<float, 3>& lum) {
    std::vector<double> profile(w, 0);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            const RGBA& p = px[y * w + x];
            profile[x] += (lum[0] * p.r + lum[1] * p.g + lum[2] * p.b) / static_cast<double>(h);
        }
    const double lo = profile[0], hi = profile[w - 1];
    auto crossing = [&](double level) {
        const double v = lo + (hi - lo) * level;
        for (size_t x = 1; x < w; ++x)
            if (profile[x] >= v) return static_cast<double>(x - 1) + (v - profile[x - 1]) / (profile[x] - profile[x - 1]);
        return static_cast<double>(w);
    };
    return crossing(0.9) - crossing(0.1);
}

}  // namespace filtertest
