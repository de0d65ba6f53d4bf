#pragma once
// Noise-reduction environments for the tests: the environment on the CPU device (or its GPU paths run on
// it), parameter sets of the kernel sequence's branches, and flat or noisy RGB16 tiles.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "recon/opencl/NREnvironment.h"
#include "recon/opencl/tests/RawTestSupport.h"

namespace nrtest {

using rawtest::kAutoVectorizer;
using rawtest::kGPU;

// The values the raw image fills in, with the luminance noise reduction and every switch off.
inline noiseReductionParams_s baseParams() {
    noiseReductionParams_s p{};
    p.smoothVectorFields = true;
    p.vectorSmoothingFlag = true;
    p.vectorSmoothingWidth = 0.368f;
    p.vectorSmoothingLimit = 0.1f;
    for (int i = 0; i < 3; ++i) {
        p.detailSmoothingAmount[i] = 0.5f;
        p.gradientMask[i] = {0.004f, 0.75f};
        p.detailAddAmount[i] = 1.0f;
    }
    p.noiseReductionSharpnessAmount = 0.5f;
    p.luminanceWeights[0] = 0.25f;
    p.luminanceWeights[1] = 0.5f;
    p.luminanceWeights[2] = 0.25f;
    return p;
}

// The ramps, thresholds and weights the raw image derives from a noise level, luminance on at amount.
inline noiseReductionParams_s recordParams(float noiseLevel, float amount) {
    noiseReductionParams_s p = baseParams();
    setLuminanceRampsForNoiseLevel(&p, noiseLevel);
    p.luminanceNoiseReductionEnabled = true;
    p.luminanceNoiseReductionAmount = amount;
    p.noiseLevel = noiseLevel;
    return p;
}

struct NREnvironment {
    NREnvironment(const noiseReductionParams_s& params, uint32_t flags, bool alwaysExtractAndPad = false,
                  _noiseTables* tables = nullptr)
        : env(opencltest::zeroed<openCLNREnvironment_s>()) {
        setOpenCLGPUUsesCPUDevice(flags & kGPU);
        ok = initNREnvironment(env.get(), params, flags, deviceName, opencltest::kernelDirectory().c_str(), tables,
                               alwaysExtractAndPad);
        setOpenCLGPUUsesCPUDevice(false);
    }
    ~NREnvironment() { releaseNREnvironment(env.get()); }
    decltype(opencltest::zeroed<openCLNREnvironment_s>()) env;
    char deviceName[256] = {0};
    bool ok = false;
};

// An RGB16 tile of width x height, packed rows.
struct RGBTile {
    RGBTile(int32_t width, int32_t height) : samples(size_t(width) * size_t(height) * 3) {
        setBitmap(&bitmap, samples.data(), width, height, 3, 2, 100.0f, width * 6);
    }
    static RGBTile flat(int32_t width, int32_t height, uint16_t r, uint16_t g, uint16_t b) {
        RGBTile t(width, height);
        for (size_t i = 0; i < t.samples.size(); i += 3) {
            t.samples[i] = r;
            t.samples[i + 1] = g;
            t.samples[i + 2] = b;
        }
        return t;
    }
    // Gaussian noise of sigma around (r, g, b), clamped to 16 bits.
    static RGBTile noisy(int32_t width, int32_t height, const float mean[3], const float sigma[3], uint32_t seed) {
        RGBTile t(width, height);
        std::mt19937 rng(seed);
        std::normal_distribution<float> n(0.0f, 1.0f);
        for (size_t i = 0; i < t.samples.size(); ++i) {
            const float v = mean[i % 3] + sigma[i % 3] * n(rng);
            t.samples[i] = uint16_t(std::lround(std::fmin(65535.0f, std::fmax(0.0f, v))));
        }
        return t;
    }
    uint16_t* at(int32_t row, int32_t col) { return samples.data() + (size_t(row) * size_t(bitmap.width) + col) * 3; }
    std::vector<uint16_t> samples;
    openCLBitmap_s bitmap{};
};

// The output of a processSubTile with show 0: w x h pixels of 3 samples.
inline const uint16_t* outputPixel(const openCLNREnvironment_s* env, int32_t row, int32_t col) {
    return env->mems[kNRColorOut] + (size_t(row) * size_t(env->C.specs[kNRColorOut].width) + size_t(col)) * 3;
}

}  // namespace nrtest
