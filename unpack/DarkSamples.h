#pragma once
// Robust level and spread of dark (masked) sensor samples, per 2x2 phase and over all phases.

#include <array>
#include <cstdint>
#include <vector>

#include "unpack/CSensorData.h"

struct darkSampleStatistics_s {
    // Per phase: bit 0 a column, bit 1 a row of other parity than the phase origin.
    std::array<double, 4> level{}, noise{};
    std::array<uint64_t, 4> count{};
    // Every phase together.
    double pooledLevel = 0, pooledNoise = 0;
    uint64_t pooledCount = 0;
};

// Over the first component of the non-zero samples of rects (each must lie inside data, else
// CTelmoraException): a group's level is the mean and its noise the standard deviation of the samples
// within four robust deviations (1.4826 x the median absolute deviation, at least 1) of its median, so
// hot and dead samples do not count. A count is that of the samples kept; 0 leaves level and noise 0.
darkSampleStatistics_s measureDarkSamples(const CSensorData& data, const std::vector<geomRect_t>& rects,
                                          int32_t phaseOriginX, int32_t phaseOriginY);
