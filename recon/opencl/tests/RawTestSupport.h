#pragma once
// Demosaic environments for the tests: the image's noise tables, the environment on the CPU device (or
// the GPU paths run on it), a sensor mosaic, and the launch trace of a call.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "recon/opencl/DemosaicSequence.h"
#include "recon/opencl/RawEnvironment.h"
#include "recon/opencl/tests/OpenCLTestSupport.h"

namespace rawtest {

using opencltest::zeroed;

struct Captured {
    Captured() { testing::internal::CaptureStdout(); }
    std::string text() { return testing::internal::GetCapturedStdout(); }
};

// The noise tables of record, computed once on the CPU device.
struct NoiseTables {
    explicit NoiseTables(const reconstructionDataV4_s& record) : env(zeroed<openCLNoiseEnvironment_s>()) {
        std::memset(&t, 0, sizeof t);
        ok = initNoiseEnvironment(env.get(), record, 0, opencltest::kernelDirectory().c_str()) &&
             computeNoiseTables(env.get(), false, &t, record, noiseReductionParams_s{});
    }
    ~NoiseTables() {
        releaseNoiseTables(&t);
        releaseNoiseEnvironment(env.get());
    }
    decltype(zeroed<openCLNoiseEnvironment_s>()) env;
    _noiseTables t;
    bool ok = false;
};

// Flag word bits.
constexpr uint32_t kGPU = 1, kAutoVectorizer = 256;

// A demosaic environment for record; with kGPU the GPU paths run on the CPU device.
struct RawEnvironment {
    RawEnvironment(const reconstructionDataV4_s& record, uint32_t flags, _noiseTables* tables,
                   const std::string& directory = opencltest::kernelDirectory())
        : env(zeroed<openCLRawEnvironment_s>()) {
        setOpenCLGPUUsesCPUDevice(flags & kGPU);
        ok = initRawEnvironment(env.get(), record, flags, directory.c_str(), tables);
        setOpenCLGPUUsesCPUDevice(false);
    }
    ~RawEnvironment() { releaseRawEnvironment(env.get()); }
    decltype(zeroed<openCLRawEnvironment_s>()) env;
    bool ok = false;
};

// A sensor mosaic of width x height with values in lo..hi from seed.
struct Mosaic {
    Mosaic(int32_t width, int32_t height, uint32_t seed, int lo = 0, int hi = 65535)
        : samples(size_t(width) * size_t(height)) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> value(lo, hi);
        for (uint16_t& s : samples) s = uint16_t(value(rng));
        setBitmap(&bitmap, samples.data(), width, height, 1, 2, 100.0f, width * 2);
    }
    uint16_t at(int32_t row, int32_t col) const { return samples[size_t(row) * size_t(bitmap.width) + size_t(col)]; }
    std::vector<uint16_t> samples;
    openCLBitmap_s bitmap{};
};

// The kernel ids launched while it lives.
struct Trace {
    Trace() { setOpenCLLaunchTrace(&records); }
    ~Trace() { setOpenCLLaunchTrace(nullptr); }
    std::vector<int32_t> ids() const {
        std::vector<int32_t> out;
        for (const openCLLaunchRecord_s& r : records) out.push_back(r.kernelID);
        return out;
    }
    std::vector<openCLLaunchRecord_s> records;
};

// The kernel ids `run` launches (it must succeed); what it printed and its launch records when asked.
template <typename Run>
std::vector<int32_t> tracedLaunches(Run&& run, std::string* text = nullptr,
                                    std::vector<openCLLaunchRecord_s>* records = nullptr) {
    Trace trace;
    Captured out;
    const bool done = run();
    const std::string printed = out.text();
    EXPECT_TRUE(done) << printed;
    if (text) *text = printed;
    if (records) *records = trace.records;
    return trace.ids();
}

// A Bayer record with every correction off and a plausible noise model.
inline reconstructionDataV4_s plainBayerRecord(int32_t bitmapType = 0) {
    reconstructionDataV4_s r = opencltest::noisyRecord();
    r.bitmapType = bitmapType;
    r.despeckleBlackNoiseEnabled = r.greenSplitEnabled = r.HREnabled = r.SPEEnabled = r.DESEnabled = false;
    r.CAParameters.ChAber_SW_Extended = 0;
    r.moireSuppressionEnabled = r.onePassDemosaic = r.adaptiveNormalizationSimple = false;
    r.RVector[0] = r.GVector[1] = r.BVector[2] = 1.0f;
    return r;
}

}  // namespace rawtest
