#pragma once
// Records, mosaics and descriptors for the V3 engine's tests.

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/ParallelFor.h"
#include "recon/v3/BayerReconstructionV3.h"

namespace v3test {

constexpr uint32_t kGBRG = 0x49494949, kGRBG = 0x61616161, kBGGR = 0x16161616, kRGGB = 0x94949494;
// By phase (0 GBRG, 1 GRBG, 2 BGGR, 3 RGGB).
constexpr uint32_t kPatterns[4] = {kGBRG, kGRBG, kBGGR, kRGGB};

// Factors 1, black 0, clip 65535, unit colour vectors, gamma 1, no optional stage; noise model a = 100
// (a spread of 10), so the directions are not switched off.
inline reconstructionDataV3_s unitRecord(uint32_t phase = 3) {
    reconstructionDataV3_s r;
    std::memset(&r, 0, sizeof r);
    r.pattern = kPatterns[phase];
    r.bitmapType = phase;
    for (int c = 0; c < 3; ++c) {
        r.factors[c] = 1.0f;
        r.clipLevels[c] = 65535.0f;
    }
    r.RVector[0] = r.GVector[1] = r.BVector[2] = 1.0f;
    r.gamma = 1.0f;
    r.xScale = r.yScale = 1.0f;
    r.otrc.disabled = true;
    r.highFrequencyNoiseFactor = 5.0f;
    r.adaptiveNormalizationNoiseFactor = 2.0f;
    r.maximumSignalToNoiseRatio = 8.0f;
    r.minimumSignalToNoiseRatio = 2.0f;
    for (int k = 0; k < 4; ++k) r.signalNoiseModels[k].a = 100.0f;
    return r;
}

// Chroma blur (three passes) with two-channel chroma scaling at settings of a camera's record.
inline void setChromaStages(reconstructionDataV3_s& r) {
    r.chromaBlurEnabled = true;
    r.chromaBlurHighFrequencyThreshold = 0.004f;
    r.powerBlurThreePass = true;
    r.powerBlurEarlyOut = true;
    r.chromaBlurRadius = 2.0f, r.chromaBlurRadius2 = 4.0f;
    r.powerBlurNoiseFactor = 3.1623f;
    r.chromaBlurEdgeThreshold = 0.00145f, r.chromaBlurEdgeThreshold2 = 0.0031f;
    r.chromaScaleMethod = 2;
    r.chromaScaleDetailFactor = 0.75f;
    r.maximumDetailDifference = 0.5f;
}

// Every optional stage on at settings of a camera's record: black despeckle with its extension, highlight
// recovery, robust stuck pixels, the knot aberration correction for an image of fullWidth x fullHeight,
// chroma blur (three passes) with two-channel chroma scaling, the direction map with its despeckle, guided
// colour, direction smoothing and sharpening with a soft edge mask. Blacks 256, clip 60000, a noise model
// of a mid-ISO sensor.
inline reconstructionDataV3_s everyStageRecord(uint32_t phase, int32_t fullWidth, int32_t fullHeight) {
    reconstructionDataV3_s r = unitRecord(phase);
    for (int k = 0; k < 4; ++k) {
        r.blackLevels[k] = 256.0f;
        r.darkNoise[k] = 6.0f;
        r.signalNoiseModels[k] = {4.0f, 0.6f, 0.0f, 0.003f};
    }
    for (int c = 0; c < 3; ++c) r.clipLevels[c] = 60000.0f;
    r.factors[0] = 1.8f, r.factors[1] = 1.0f, r.factors[2] = 1.4f;
    r.despeckleBlackNoiseEnabled = true;
    r.blackLevelExtendEnabled = true;
    r.blackDespeckleNoiseFactor = 3.0f;
    r.HREnabled = true;
    r.HRGreenClip = 0.95f;
    r.SPEEnabled = true;
    r.SPERobust = true;
    r.SPENoiseFactor1 = 6.0f, r.SPENoiseFactor2 = 3.0f, r.SPEDeadNoiseFactor = 6.0f;
    r.SPERobustThreshold = 50000;
    r.ChAber_SW = 1;
    r.CA1 = 400, r.CA2 = 900, r.CA3 = 1400, r.CA4 = 2000;
    r.RG1 = 150, r.RG2 = 400, r.RG3 = 800, r.RG4 = 1300;
    r.BG1 = -120, r.BG2 = -350, r.BG3 = -700, r.BG4 = -1100;
    r.fullWidth = fullWidth, r.fullHeight = fullHeight;
    setChromaStages(r);
    r.redBlueHack = 1;
    r.directionEdgeNoiseFactor = 2.0f, r.largeNoiseFactor = 2.0f, r.directionCornerNoiseFactor = 16.0f;
    r.directionHack = true;
    r.preserveCorners = true;
    r.directionDespeckle = true;
    r.smoothDirections = true;
    r.improveContrastAmount = 0.25f;
    r.smoothingAmount = 0.5f;
    r.sharpenEdgesEnabled = true;
    r.sharpenRadius = 2.2f, r.sharpenIntensity = 0.5f, r.sharpenAbsoluteLimit = 400.0f;
    r.sharpenEdgeIntensity = 1.0f, r.sharpenEdgeMaskSoftness = 1.5f, r.sharpenNoiseFactor = 3.0f;
    return r;
}

// A mosaic plane with its descriptor values.
struct mosaic_s {
    uint64_t width = 0, height = 0;
    std::vector<uint16_t> samples;  // width x height, row after row
    uint16_t& at(uint64_t x, uint64_t y) { return samples[y * width + x]; }
};

// Output pixels of a block, interleaved RGB16, filled with a sentinel.
struct output_s {
    uint64_t width = 0, height = 0, rowBytes = 0;
    std::vector<uint16_t> samples;
    output_s() = default;
    output_s(uint64_t w, uint64_t h, uint16_t sentinel = 0xBEEF, uint64_t padPixels = 3)
        : width(w), height(h), rowBytes((w + padPixels) * 6), samples(size_t(h) * (w + padPixels) * 3, sentinel) {}
    uint16_t* pixel(uint64_t x, uint64_t y) { return &samples[size_t(y) * (rowBytes / 2) + 3 * x]; }
    const uint16_t* pixel(uint64_t x, uint64_t y) const { return &samples[size_t(y) * (rowBytes / 2) + 3 * x]; }
};

inline imageBlockDescriptor_s describe(const mosaic_s& m, output_s& out, int64_t x, int64_t y) {
    imageBlockDescriptor_s d{};
    d.activeWidth = int64_t(m.width);
    d.activeHeight = int64_t(m.height);
    d.rawBase = m.samples.data();
    d.rawRowBytes = m.width * 2;
    d.width = int64_t(out.width);
    d.height = int64_t(out.height);
    d.pixels = reinterpret_cast<uint8_t*>(out.samples.data());
    d.rowBytes = out.rowBytes;
    d.x = x;
    d.y = y;
    d.bitsPerComponent = 16;
    d.index = -1;
    return d;
}

// The pixels of out equal those of whole at (dx, dy) (out's own width and height).
inline bool sameAsCrop(const output_s& out, const output_s& whole, uint64_t dx, uint64_t dy) {
    for (uint64_t y = 0; y < out.height; ++y)
        if (std::memcmp(out.pixel(0, y), whole.pixel(dx, dy + y), size_t(out.width) * 6) != 0) return false;
    return true;
}

// A deterministic pseudo-random stream.
struct rng_s {
    uint64_t state;
    explicit rng_s(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return uint32_t(state >> 11);
    }
    double uniform() { return (next() & 0xFFFFFF) / double(0x1000000); }
};

inline mosaic_s noiseMosaic(uint64_t width, uint64_t height, uint64_t seed, uint32_t lo = 500, uint32_t hi = 60000) {
    mosaic_s m{width, height, std::vector<uint16_t>(size_t(width * height))};
    rng_s rng(seed);
    for (auto& v : m.samples) v = uint16_t(lo + rng.next() % (hi - lo));
    return m;
}

// Sets the processor count that availableCPUCount reports, for the life of the object.
class CScopedCPUCount {
public:
    explicit CScopedCPUCount(long n) {
        sCount = n;
        parallelSettings().cpuCountQuery = [] { return sCount; };
    }
    ~CScopedCPUCount() { parallelSettings().cpuCountQuery = nullptr; }

private:
    static inline long sCount = 1;
};

// Sets the engine's nominal tile for the life of the object.
class CScopedNominalTile {
public:
    CScopedNominalTile(uint64_t w, uint64_t h) {
        bayerV3Settings().nominalTileWidth = w;
        bayerV3Settings().nominalTileHeight = h;
    }
    ~CScopedNominalTile() {
        bayerV3Settings().nominalTileWidth = 512;
        bayerV3Settings().nominalTileHeight = 256;
    }
};

}  // namespace v3test
