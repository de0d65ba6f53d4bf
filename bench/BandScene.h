#pragma once
// The noise-reduction benchmarks' scene: grey steps and colour bands in a 512 x 512 tile repeated over the
// image, each channel with Gaussian noise of the spread sigma gives for its value, as half-float RGBA.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "platform/vec/VecConvert.h"

inline std::shared_ptr<std::vector<uint16_t>> noisyBandScene(uint32_t width, uint32_t height,
                                                             const std::function<float(float)>& sigma) {
    std::mt19937 random(1);
    std::normal_distribution<float> n(0, 1);
    constexpr uint32_t tw = 512, th = 512;
    std::vector<uint16_t> tile(size_t(tw) * th * 4);
    for (uint32_t y = 0; y < th; ++y)
        for (uint32_t x = 0; x < tw; ++x) {
            const float base = 0.02f + 0.12f * float((x / 64 + y / 128) % 8);
            const float c[3] = {base * (1 + 0.3f * float(y / 256)), base, base * (1 + 0.3f * float(x / 256))};
            for (int k = 0; k < 3; ++k)
                tile[(size_t(y) * tw + x) * 4 + size_t(k)] = vecFloatToHalf(c[k] + sigma(c[k]) * n(random));
            tile[(size_t(y) * tw + x) * 4 + 3] = vecFloatToHalf(1.0f);
        }
    auto out = std::make_shared<std::vector<uint16_t>>(size_t(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            std::memcpy(out->data() + (size_t(y) * width + x) * 4, tile.data() + (size_t(y % th) * tw + x % tw) * 4, 8);
    return out;
}
