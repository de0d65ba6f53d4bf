#pragma once
// Planes and a context for running single V3 stages in the tests.

#include <cstdint>
#include <array>
#include <vector>

#include "recon/v3/BayerV3Context.h"
#include "recon/v3/BayerV3Setup.h"
#include "recon/v3/BayerV3Tables.h"
#include "recon/v3/tests/BayerV3Fixtures.h"

namespace v3test {

// A u16 plane of width x height samples per pixel-row (channels samples per pixel), rows packed.
struct plane_s {
    uint64_t width = 0, height = 0, channels = 1;
    std::vector<uint16_t> v;
    plane_s() = default;
    plane_s(uint64_t w, uint64_t h, uint16_t fill = 0, uint64_t ch = 1)
        : width(w), height(h), channels(ch), v(size_t(w * h * ch), fill) {}
    uint64_t rowBytes() const { return width * channels * 2; }
    uint16_t* data() { return v.data(); }
    uint16_t& at(uint64_t x, uint64_t y, uint64_t ch = 0) { return v[size_t((y * width + x) * channels + ch)]; }
    uint16_t at(uint64_t x, uint64_t y, uint64_t ch = 0) const { return v[size_t((y * width + x) * channels + ch)]; }
};

// The colour of site (x, y) in a phase.
inline uint32_t colourAt(uint32_t phase, uint64_t x, uint64_t y) {
    return bayerV3PositionColour(phase, uint32_t(2 * (y & 1) + (x & 1)));
}

// The constant tables, built.
inline bayerV3TableCache_s* constantTables() {
    bayerV3TableCache_s* cache = bayerV3TableCache();
    if (cache) bayerV3EnsureCacheTables(cache, false);
    return cache;
}

// A record for the direction stage: red/blue guided, the usual noise factors, corner and low-contrast rules
// as asked.
inline reconstructionDataV3_s directionRecord(bool preserveCorners, bool hack) {
    reconstructionDataV3_s r = unitRecord(3);
    r.redBlueHack = 1;
    r.directionEdgeNoiseFactor = 2.0f, r.largeNoiseFactor = 2.0f, r.directionCornerNoiseFactor = 16.0f;
    r.preserveCorners = preserveCorners;
    r.directionHack = hack;
    return r;
}

// The direction map of a green plane by one form of the stage, set up from a record with a noise table of
// one entry per green level, then the despeckle when the record asks for it; the map as a plane.
inline plane_s runDirectionStage(const plane_s& green, const reconstructionDataV3_s& r, std::vector<int32_t> noise,
                                 bayerV3StageFunction form = bayerV3ComputeDirections) {
    bayerV3CallTables_s tables{};
    tables.directionNoiseTable = noise.data();
    bayerV3Context_s c{};
    c.target = simd::activeTarget();
    c.cfaPhase = 3;
    bayerV3SetUpDirections(c, r, tables);
    std::vector<uint8_t> map(green.width * green.height, 0xAA);
    std::vector<uint64_t> scratch(bayerV3DirectionScratchBytes(green.width, green.height) / 8 + 1);
    bayerV3Workspace_s w{};
    w.directionStageWidth = green.width, w.directionStageHeight = green.height;
    w.directionStageGreen = green.v.data(), w.directionStageGreenRowBytes = green.rowBytes();
    w.directionStageMap = map.data(), w.directionStageMapRowBytes = green.width;
    w.directionScratch = reinterpret_cast<uint16_t*>(scratch.data());
    form(&c, &w);
    if (c.directionDespeckle) c.directionDespeckle(&c, &w);
    plane_s out(green.width, green.height);
    for (size_t i = 0; i < map.size(); ++i) out.v[i] = map[i];
    return out;
}

// The stuck-pixel stage as the driver sets it up from a record, with the tables given, run on a copy of
// the plane.
inline plane_s runStuckPixelStage(const plane_s& input, const reconstructionDataV3_s& r,
                                  const bayerV3CallTables_s& tables, bool vector = false) {
    bayerV3Context_s c{};
    c.cfaPhase = r.bitmapType;
    c.useSIMD = vector ? 1 : 0;
    c.target = simd::activeTarget();
    uint32_t colourOf[4];
    for (uint32_t k = 0; k < 4; ++k) colourOf[k] = bayerV3PositionColour(r.bitmapType, k);
    bayerV3SetUpStuckPixels(c, r, tables, colourOf, constantTables()->sqrtTable.load());
    plane_s p = input, scratch(input.width, 5);
    bayerV3Workspace_s w{};
    w.speStageWidth = p.width, w.speStageHeight = p.height;
    w.speStagePlane = p.data(), w.speStagePlaneRowBytes = p.rowBytes();
    w.speScratch = scratch.data(), w.planeRowBytes = scratch.rowBytes();
    c.stages[bayerV3StageIndex(kV3StageStuckPixelElimination)].function(&c, &w);
    return p;
}

// Sharpening of a green plane with its tables made here.
struct sharpenRun_s {
    float radius = 1.5f, intensity = 0.5f, limit = 2000.0f, edgeIntensity = 1.0f, softness = 0.0f, noise = 0.0f;
    uint16_t rootNoise = 100;  // the green spread in square-root units at every level
    bool vector = false;       // the passes chosen with the vector unit
};

// The sharpening stage as the driver sets it up; `rowPass`, when given, receives the row pass chosen.
inline plane_s runSharpen(const plane_s& green, const sharpenRun_s& run, bayerV3SharpenRowPass* rowPass = nullptr) {
    bayerV3TableCache_s* cache = constantTables();
    std::vector<uint16_t> root(65536, run.rootNoise), threshold(65536), limit(65536);
    bayerV3CallTables_s t{};
    t.greenNoiseTable = root.data();
    t.sharpenThresholdTable = threshold.data();
    t.sharpenLimitTable = limit.data();
    reconstructionDataV3_s r = unitRecord(3);
    r.sharpenEdgesEnabled = true;
    r.sharpenRadius = run.radius, r.sharpenIntensity = run.intensity, r.sharpenAbsoluteLimit = run.limit;
    r.sharpenEdgeIntensity = run.edgeIntensity, r.sharpenEdgeMaskSoftness = run.softness;
    r.sharpenNoiseFactor = run.noise;
    bayerV3Context_s c{};
    c.useSIMD = run.vector ? 1 : 0;
    c.target = simd::activeTarget();
    bayerV3SetUpSharpen(c, r, t, cache->sqrtTable.load());
    if (rowPass) *rowPass = c.sharpenRowPass;
    const uint64_t W = green.width, H = green.height;
    plane_s out(W, H, 0xDEAD), blur(W, H), ring(W, 9), mask(W, 1);
    bayerV3Workspace_s w{};
    w.sharpenStageWidth = W, w.sharpenStageHeight = H;
    w.sharpenStageInput = green.v.data(), w.sharpenStagePlane = out.data();
    w.sharpenStageRowBytes = green.rowBytes();
    w.sharpenStageRing = ring.data(), w.sharpenStageBlur = blur.data(), w.sharpenStageMaskRow = mask.data();
    bayerV3SharpenEdges(&c, &w);
    return out;
}

struct scaleRun_s {
    int32_t method = 0;
    bool hard = false;
    float detailFactor = 0.75f, maximumDifference = 0.5f;
    bool vector = false;  // the row kernel chosen with the vector unit
};

// Chroma scaling of planes (red, green, blue) with a half-size image of upsampled colour, the rectangle
// at mosaic (2, 2) of a large block (the half image with a ring of one pixel around), or at its origin.
inline std::array<plane_s, 3> runScale(std::array<plane_s, 3> planes, const plane_s& half, const scaleRun_s& run,
                                bool atOrigin = false) {
    bayerV3TableCache_s* cache = constantTables();
    reconstructionDataV3_s r = unitRecord(3);
    r.chromaBlurEnabled = true;
    r.chromaScaleMethod = run.method, r.chromaScaleHard = run.hard;
    r.chromaScaleDetailFactor = run.detailFactor, r.maximumDetailDifference = run.maximumDifference;
    bayerV3NoiseFacts_s noise;
    for (int k = 0; k < 3; ++k) noise.kneeLow[k] = 10000, noise.kneeHigh[k] = 20000;  // 1526 and 6104 linear
    bayerV3Context_s c{};
    c.useSIMD = run.vector ? 1 : 0;
    c.target = simd::activeTarget();
    bayerV3SetUpChromaScale(c, r, *cache, noise);
    bayerV3Workspace_s w{};
    w.sourceWidth = w.sourceHeight = 1000;
    w.chromaScaleStageWidth = planes[0].width, w.chromaScaleStageHeight = planes[0].height;
    w.chromaScaleStageColumn = w.chromaScaleStageRow = atOrigin ? 0 : 2;
    w.chromaScaleStageRed = planes[0].data(), w.chromaScaleStageGreen = planes[1].data();
    w.chromaScaleStageBlue = planes[2].data();
    w.chromaScaleStagePlaneRowBytes = planes[0].rowBytes();
    // The half-size pixel holding the origin; the image has a ring of one pixel around.
    w.chromaScaleStageHalfImage = half.v.data() + (atOrigin ? 0 : 3 * (half.width + 1));
    w.chromaScaleStageHalfImageRowBytes = half.rowBytes();
    bayerV3ChromaScale(&c, &w);
    return planes;
}

}  // namespace v3test
