#pragma once
// A sensor of width x height 16-bit samples filled from a fixed linear congruential sequence, each sample
// the state's top (32 - shift) bits.

#include <cstdint>
#include <memory>

#include "unpack/CSensorData.h"
#include "unpack/CSensorStorage.h"

inline std::shared_ptr<CSensorData> noiseSensor(uint32_t width, uint32_t height, uint32_t shift) {
    auto data = std::make_shared<CSensorData>(allocateSensorStorage(size_t(width) * height * 2), 0u, height, width, width);
    uint32_t state = 12345;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            data->row(y)[x] = uint16_t(state >> shift);
        }
    return data;
}
