#pragma once
// Writer-made DNGs of white-balanced scenes: each photosite of the writer's RGGB mosaic sees the value of
// its pixel times its colour's AsShotNeutral, so the scene renders grey where it is flat.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "testing/rawkit/DngWriter.h"

namespace telmora::host {

// A DNG of w x h pixels, black level black and white level black + range, whose pixel (x, y) holds
// value(x, y) of white.
template <typename Value>
telmora::rawkit::dngSpec_s sceneDng(uint32_t w, uint32_t h, double black, double range, const Value& value) {
    telmora::rawkit::dngSpec_s s;
    s.width = w;
    s.height = h;
    s.blackLevel = {black};
    s.whiteLevel = {uint32_t(black + range)};
    s.samples.resize(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const size_t c = (x % 2) + (y % 2);
            const double v = std::clamp(value(x, y) * s.asShotNeutral[c], 0.0, 1.0);
            s.samples[size_t(y) * w + x] = uint16_t(std::lround(black + range * v));
        }
    return s;
}

// Gaussian dots (sigma 1.5 px, peak 0.7) centred on the pixels spacing / 2 + i spacing, on black.
inline double dotGrid(uint32_t x, uint32_t y, uint32_t spacing) {
    auto near = [spacing](double v) {
        const double g = std::fmod(v - spacing / 2.0 + spacing * 100.0, double(spacing));
        return g > spacing / 2.0 ? g - double(spacing) : g;
    };
    const double dx = near(x), dy = near(y);
    return 0.7 * std::exp(-(dx * dx + dy * dy) / (2 * 1.5 * 1.5));
}

}  // namespace telmora::host
