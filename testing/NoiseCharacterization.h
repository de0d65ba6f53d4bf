#pragma once
// Noise of a Bayer sensor's raw frame, as the camera records hold it: the dark noise of the masked border
// (a rectangle of dark samples the caller names) and, per 2 x 2 phase of the active area, a fit of the sample
// variance over the signal above black, var = v0 + g x + k x^2, from the flattest blocks of each signal
// level.

#include <array>
#include <cstdint>
#include <vector>

namespace telmora::testing {

struct rawFrame_s {
    uint32_t width = 0, height = 0;
    std::vector<uint16_t> samples;  // row by row
    uint32_t left = 0, top = 0, activeWidth = 0, activeHeight = 0;  // the active area
    uint32_t maskedLeft = 0, maskedTop = 0, maskedWidth = 0, maskedHeight = 0;  // dark samples; none when empty
};

struct phaseNoise_s {
    double black = 0;         // the level the signal counts from
    double maskedMean = 0;    // over the masked border; 0 without one
    double maskedSigma = 0;
    double intercept = 0;     // v0: the variance at black
    double gain = 0;          // g
    double quadratic = 0;     // k, never negative
    std::vector<std::array<double, 2>> levels;  // the (signal, variance) points fitted
};

struct frameNoise_s {
    bool hasMaskedBorder = false;
    double maskedMean = 0, maskedSigma = 0;  // all phases together
    uint64_t maskedSamples = 0;
    std::array<phaseNoise_s, 4> phases{};   // 2 x 2 positions from the active area's corner, row by row
};

// Blacks by phase (empty: the masked border's means). Samples at or above `white` are left out. Throws
// std::invalid_argument for a frame whose active area lies outside it or holds too few flat blocks.
frameNoise_s characterizeNoise(const rawFrame_s& frame, std::vector<double> blacks, double white);

}  // namespace telmora::testing
