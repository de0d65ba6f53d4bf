#pragma once
// Records, descriptors and regions for the tests of the half-size, method-0 and method-1 engines.

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ParallelFor.h"
#include "rawimage/LegacyReconstructionRecords.h"
#include "testing/engines/EngineKit.h"
#include "tiles/CInterpolator.h"

namespace legacy_test {

// Uniform samples in lo..hi, the same for a seed.
inline std::vector<uint16_t> noise(uint32_t w, uint32_t h, uint32_t seed, int lo = 0, int hi = 65535) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<uint16_t> m(size_t(w) * h);
    for (auto& v : m) v = uint16_t(d(rng));
    return m;
}

inline otrc_s identityCurve() { return otrc_s{1, 0.1f, 1, 0.2f, 1, 0.5f, 1, 1, false}; }

// The value of the engines' output table at a full-scale index for gamma 1 without boost.
inline uint16_t linearTable(int64_t i) {
    i = std::clamp<int64_t>(i, 0, 65535);
    const float q = (float(i) / 65535.0f) * 65535.0f + 0.5f;
    return q >= 65535.0f ? 65535 : uint16_t(q);
}
// A plane value through the writers' identity matrix (16383 / 16384 in fixed point) and linear table.
inline int64_t throughIdentity(int64_t v) { return linearTable(((16383 * (v >> 2)) >> 12)); }

// Unit gains, no black, the identity matrix and a linear 16-bit output.
inline legacyParameterRecord_s linearHalfSizeRecord(uint32_t pattern) {
    legacyParameterRecord_s r{};
    r.pattern = pattern;
    for (int i = 0; i < 4; ++i) {
        r.maxs[i] = 65535;
        r.factors[i] = 1.0f;
    }
    for (int j = 0; j < 3; ++j) r.matrix[j][j] = 1.0f;
    r.otrc = identityCurve();
    r.gamma = 1.0f;
    return r;
}

// A raw region of exactly width x height samples (stride width) and an output buffer for a block.
struct halfSizeJob_s {
    std::vector<uint16_t> raw;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> out;
    sourceDescription_s d{};

    // The whole region at the factor as one block (output row bytes without padding).
    void describe(uint32_t factor, uint32_t bits, uint32_t channels = 3) {
        d = sourceDescription_s{};
        d.rawBase = raw.data();
        d.activeWidth = width;
        d.activeHeight = height;
        d.rawStride = width;
        d.channels = channels;
        d.targetWidth = width / factor;
        d.targetHeight = height / factor;
        d.bitsPerComponent = bits;
        d.rowBytes = d.targetWidth * 3 * (bits / 8);
        d.subsampleFactor = factor;
        d.aspectX = d.aspectY = 1;
        out.assign(size_t(d.rowBytes) * d.targetHeight, 0xAB);
        d.pixels = out.data();
    }
    // The block of output pixels (x, y, w, h) of the whole image described, writing into the same buffer.
    sourceDescription_s block(uint32_t x, uint32_t y, uint32_t w, uint32_t h) const {
        sourceDescription_s b = d;
        b.cropX = d.cropX + x * d.subsampleFactor;
        b.cropY = d.cropY + y * d.subsampleFactor;
        b.targetWidth = w;
        b.targetHeight = h;
        b.pixels = d.pixels + size_t(y) * d.rowBytes + size_t(x) * 3 * (d.bitsPerComponent / 8);
        return b;
    }
    uint16_t sample16(uint32_t x, uint32_t y, int c) const {
        uint16_t v;
        std::memcpy(&v, out.data() + size_t(y) * d.rowBytes + (size_t(x) * 3 + c) * 2, 2);
        return v;
    }
};

// The processor count seen by the engines for a scope.
class CScopedCPUCount {
public:
    explicit CScopedCPUCount(long count) {
        sCount = count;
        mPrevious = parallelSettings().cpuCountQuery;
        parallelSettings().cpuCountQuery = [] { return sCount; };
    }
    ~CScopedCPUCount() { parallelSettings().cpuCountQuery = mPrevious; }

private:
    static inline long sCount = 1;
    long (*mPrevious)() = nullptr;
};

}  // namespace legacy_test

namespace legacy_test {

// Identity matrix, unit gains, full-range clip levels, the identity curve, gamma 1 and unit scales.
template <typename R>
void setNeutralColour(R& r) {
    for (int i = 0; i < 3; ++i) {
        r.factors[i] = 1.0f;
        r.colorMatrix[i][i] = 1.0f;
        r.clipLevels[i] = 65535.0f;
    }
    r.otrc = identityCurve();
    r.gamma = 1.0f;
    r.xScale = r.yScale = 1.0f;
}

// A colour matrix with negative terms and offsets, blacks, unequal gains, clip levels below full scale and
// gamma 2.2.
template <typename R>
void setBusyColour(R& r) {
    r.gamma = 2.2f;
    const float m[3][4] = {{1.6f, -0.5f, -0.1f, 0}, {-0.2f, 1.4f, -0.2f, 0}, {0, -0.5f, 1.5f, 0}};
    std::memcpy(r.colorMatrix, m, sizeof m);
    for (int i = 0; i < 3; ++i) {
        r.blacks[i] = 256.0f + 16 * i;
        r.factors[i] = 1.1f + 0.2f * i;
        r.clipLevels[i] = 60000.0f;
        r.bias[i] = 0.001f * i;
    }
}

// Identity colour, unit gains, no black, gamma 1 and no boost; every optional stage off.
inline reconstructionDataV0_s linearV0Record(uint32_t pattern) {
    reconstructionDataV0_s r{};
    r.pattern = pattern;
    r.SPENoiseFactor = 1.0f;
    r.NRRadius = 2.67f;
    r.NRNoiseFactor = 26.15f;
    r.sharpenRadius = 2.2f;
    r.sharpenEdgeIntensity = 1.0f;
    r.chromaBlurRadius = 3.0f;
    r.gradientFactor = 1.0f;
    r.redCorrectionGain = r.blueCorrectionGain = 0.27f;
    setNeutralColour(r);
    return r;
}

// A raw region with rows padded to rowSamples, and a block's output buffer (method 0 and 1).
struct blockJob_s {
    std::vector<uint16_t> raw;
    uint32_t width = 0, height = 0, rowSamples = 0;
    std::vector<uint8_t> out;
    imageBlockDescriptor_s d{};

    blockJob_s(const std::vector<uint16_t>& mosaic, uint32_t w, uint32_t h, uint32_t padding = 8)
        : width(w), height(h), rowSamples(w + padding) {
        raw.assign(size_t(rowSamples) * h, 0x5A5A);
        for (uint32_t y = 0; y < h; ++y)
            std::memcpy(raw.data() + size_t(y) * rowSamples, mosaic.data() + size_t(y) * w, size_t(w) * 2);
    }
    // A block of the output at (x, y) of the region.
    void describe(uint32_t bits, int64_t x, int64_t y, int64_t w, int64_t h) {
        d = imageBlockDescriptor_s{};
        d.activeWidth = width;
        d.activeHeight = height;
        d.rawBase = raw.data();
        d.rawRowBytes = uint64_t(rowSamples) * 2;
        d.width = w;
        d.height = h;
        d.rowBytes = uint64_t(w) * 3 * (bits / 8) + 16;
        out.assign(size_t(d.rowBytes) * size_t(h), 0xAB);
        d.pixels = out.data();
        d.x = x;
        d.y = y;
        d.bitsPerComponent = bits;
        d.index = -1;
    }
    void describeAll(uint32_t bits) { describe(bits, 0, 0, width, height); }
    // The block's pixels as an image (the row padding left out).
    telmora::engines::image_s image() const {
        return telmora::engines::fromRGB(out.data(), uint32_t(d.width), uint32_t(d.height), d.rowBytes,
                                         d.bitsPerComponent);
    }
};

// Identity colour, unit gains, no black, gamma 1, no boost or shadow desaturation; every optional stage
// off, with the settings of the rendering defaults for when a test turns one on.
inline reconstructionDataV1_s linearV1Record(uint32_t pattern) {
    reconstructionDataV1_s r{};
    r.pattern = pattern;
    r.HRMode = 1;
    r.mosaicSmoothingAmount = 0.5f;
    r.SPENoiseFactor = 1.0f;
    r.NRMode = 1;
    r.NRRadius = 2.67f;
    r.NRNoiseFactor = 1.0f / 2048.0f;
    r.directionVoteEnabled = 1;
    r.directionVoteMode = 1;
    r.sharpenRadius = 2.2f;
    r.sharpenEdgeIntensity = 1.0f;
    r.sharpenEdgeMaskSoftness = 1.5f;
    r.chromaBlurOutputMode = 1;
    r.chromaBlurRadius = 2.0f;
    r.gradientFactor = 1.0f;
    r.redCorrectionGain = r.blueCorrectionGain = 0.27f;
    r.boostKind = 1;
    r.boostTransitionPoint = 0.08f;
    r.boostTransitionWidth = 0.12f;
    r.boostLightnessAmount = 1.0f;
    r.shadowDesaturatePoint = 0.0025f;
    r.shadowDesaturateWidth = 0.0025f;
    setNeutralColour(r);
    return r;
}

// The stages the generic DNG record turns on for method 1 on a 14-bit camera: highlight recovery, the
// vote, two-pass sharpening, the chroma blur with half-size colour, boost and shadow desaturation.
inline reconstructionDataV1_s dngStagesV1Record(uint32_t pattern) {
    reconstructionDataV1_s r = linearV1Record(pattern);
    r.HREnabled = 1;
    r.sharpenEdgesEnabled = 1;
    r.chromaBlurEnabled = 1;
    r.boostEnabled = 1;
    r.shadowDesaturateAmount = 1.0f;
    r.otrc = otrc_s{1.2f, 0.14f, 1.1f, 0.26f, 0.9f, 0.6f, 0.8f, 0.5f, false};
    for (int i = 0; i < 3; ++i) r.clipLevels[i] = 16383, r.factors[i] = 4.0f;
    return r;
}

// A descriptor or record the Bayer engines must refuse.
template <typename R>
struct badCase_s {
    const char* name;
    std::function<void(imageBlockDescriptor_s&, R&)> spoil;
};

template <typename R>
using bayerEngine = int32_t (*)(const imageBlockDescriptor_s*, const R*);

// The cases both Bayer engines refuse, then the engine's own.
template <typename R>
std::vector<badCase_s<R>> bayerBadCases(std::vector<badCase_s<R>> own) {
    std::vector<badCase_s<R>> cases = {
        {"NullRaw", [](auto& d, auto&) { d.rawBase = nullptr; }},
        {"NullOutput", [](auto& d, auto&) { d.pixels = nullptr; }},
        {"TwelveBits", [](auto& d, auto&) { d.bitsPerComponent = 12; }},
        {"ZeroWidth", [](auto& d, auto&) { d.width = 0; }},
        {"NegativeHeight", [](auto& d, auto&) { d.height = -2; }},
        {"RegionTooSmall", [](auto& d, auto&) { d.activeWidth = 4, d.width = 4; }},
        {"ShortRawRows", [](auto& d, auto&) { d.rawRowBytes = uint64_t(d.activeWidth) * 2 - 2; }},
        {"ShortOutputRows", [](auto& d, auto&) { d.rowBytes = uint64_t(d.width) * 6 - 1; }},
        {"BlockOutsideTheRegion", [](auto& d, auto&) { d.x = 2; }},
        {"NegativeOrigin", [](auto& d, auto&) { d.y = -1; }},
        {"NotABayerPattern", [](auto&, auto& r) { r.pattern = 0x81818180; }},
        {"AFourthColour", [](auto&, auto& r) { r.pattern = 0xE4E4E4E4; }},
        {"FactorNotANumber", [](auto&, auto& r) { r.factors[0] = std::nanf(""); }},
        {"NegativeFactor", [](auto&, auto& r) { r.factors[1] = -1.0f; }},
        {"MatrixInfinite", [](auto&, auto& r) { r.colorMatrix[2][1] = INFINITY; }},
        {"ClipNotAboveBlack", [](auto&, auto& r) { r.clipLevels[2] = r.blacks[2]; }},
        {"HighlightsWithoutRange", [](auto&, auto& r) { r.factors[1] = 1e-9f; }},
        {"GammaZero", [](auto&, auto& r) { r.gamma = 0; }},
        {"NoiseReductionRadiusZero", [](auto&, auto& r) { r.NRRadius = 0; }},
        {"SharpenRadiusNegative", [](auto&, auto& r) { r.sharpenRadius = -1; }},
        {"ChromaBlurRadiusZero", [](auto&, auto& r) { r.chromaBlurRadius = 0; }},
        {"NegativeGradientFactor", [](auto&, auto& r) { r.gradientFactor = -1; }},
        {"CurveNotANumber", [](auto&, auto& r) { r.otrc.y2 = std::nanf(""); }},
        {"ScalesOtherThanFourThirdsAndTwoThirds", [](auto&, auto& r) { r.xScale = 0.8f; }},
        {"ScaledCropOfTheWrongSize", [](auto& d, auto& r) {
             r.xScale = 0.75f, r.yScale = 1.5f;
             d.x = 4, d.y = 2, d.width = 18, d.height = 27;  // the 24 x 20 crop needs 18 x 30
         }}};
    cases.insert(cases.end(), own.begin(), own.end());
    return cases;
}

template <typename R>
std::string badCaseName(const testing::TestParamInfo<badCase_s<R>>& info) {
    return info.param.name;
}

// The engine refuses a spoiled copy of a record every stage of which is on, and writes nothing.
template <typename R>
void expectRefused(bayerEngine<R> engine, R r, const badCase_s<R>& c) {
    const uint32_t w = 32, h = 24;
    blockJob_s j(noise(w, h, 2), w, h);
    j.describeAll(16);
    c.spoil(j.d, r);
    const std::vector<uint8_t> before = j.out;
    const std::vector<uint16_t> region = j.raw;
    EXPECT_EQ(engine(&j.d, &r), 0);
    EXPECT_EQ(j.out, before);
    EXPECT_EQ(j.raw, region);
}

// A null descriptor or record, also through the interpolator's engine routine.
template <typename R>
void expectNullsRefused(bayerEngine<R> engine, CInterpolator::EngineRoutine routine, const R& r) {
    blockJob_s j(noise(16, 12, 1), 16, 12);
    j.describeAll(16);
    EXPECT_EQ(engine(nullptr, &r), 0);
    EXPECT_EQ(engine(&j.d, nullptr), 0);
    EXPECT_EQ(routine(&j.d, nullptr), 0);
}

// Output rows of an odd number of bytes: 16-bit samples land at odd addresses, also when resampled.
template <typename R>
void expectAnyRowAlignment(bayerEngine<R> engine, R r) {
    const uint32_t w = 64, h = 36;
    const std::vector<uint16_t> m = noise(w, h, 13);
    for (bool scaled : {false, true}) {
        SCOPED_TRACE(scaled);
        if (scaled) r.xScale = 0.75f, r.yScale = 1.5f;
        blockJob_s even(m, w, h), odd(m, w, h);
        const int64_t x0 = scaled ? 8 : 0, y0 = scaled ? 6 : 0;
        const int64_t bw = scaled ? 36 : w, bh = scaled ? 36 : h;
        even.describe(16, x0, y0, bw, bh);
        odd.describe(16, x0, y0, bw, bh);
        odd.d.rowBytes = uint64_t(bw) * 6 + 1;
        odd.out.assign(size_t(odd.d.rowBytes) * size_t(bh) + 1, 0);
        odd.d.pixels = odd.out.data() + 1;
        ASSERT_EQ(engine(&even.d, &r), 1);
        ASSERT_EQ(engine(&odd.d, &r), 1);
        for (int64_t y = 0; y < bh; ++y)
            ASSERT_EQ(0, std::memcmp(even.out.data() + y * even.d.rowBytes, odd.d.pixels + y * odd.d.rowBytes,
                                     size_t(bw) * 6)) << y;
    }
}

// One scene in one phase: the engine's PSNR against the ground truth and bilinear demosaic's through the
// writers' identity arithmetic (both scaled back by the fixed-point identity's 16384 / 16383).
struct groundTruthRow_s {
    const char* scene;
    telmora::engines::sceneKind kind;
    uint32_t phase;
    double ours, bilinear;
};

// The ramp, the angled edge, the zone plate and the thin lines, 256 x 192 at 40000 raw units, in the four
// phases, through an engine with the record made for the phase; a margin of 4 pixels is left out.
template <typename R>
std::vector<groundTruthRow_s> groundTruth(bayerEngine<R> engine, const std::function<R(uint32_t)>& record) {
    namespace eng = telmora::engines;
    const std::pair<const char*, eng::sceneKind> scenes[] = {{"ramp", eng::sceneKind::ramp},
                                                             {"angled edge", eng::sceneKind::angledEdge},
                                                             {"zone plate", eng::sceneKind::zonePlate},
                                                             {"thin lines", eng::sceneKind::thinLines}};
    const float scale = 40000.0f, unit = 16384.0f / 16383.0f;
    const uint32_t w = 256, h = 192, margin = 4;
    std::vector<groundTruthRow_s> rows;
    for (const auto& [name, kind] : scenes) {
        const eng::image_s scene = eng::makeScene(kind, w, h);
        const eng::image_s truth = eng::scaled(scene, scale);
        for (uint32_t phase : eng::kBayerPhases) {
            eng::mosaicSpec_s spec;
            spec.pattern = phase;
            spec.scale = scale;
            const std::vector<uint16_t> m = eng::mosaic(scene, spec);
            blockJob_s j(m, w, h);
            j.describeAll(16);
            const R r = record(phase);
            EXPECT_EQ(engine(&j.d, &r), 1);
            eng::image_s bilinear = eng::bilinearDemosaic(m, w, h, phase);
            for (float& v : bilinear.v) v = float(throughIdentity(std::lround(v)));
            rows.push_back({name, kind, phase, eng::psnr(eng::scaled(j.image(), unit), truth, 65535, margin),
                            eng::psnr(eng::scaled(bilinear, unit), truth, 65535, margin)});
        }
    }
    return rows;
}

// The unit-scale output of the centred crop from (x0, y0) and that crop resampled 4:3 across and 2:3 down
// into its block.
template <typename R>
std::pair<telmora::engines::image_s, telmora::engines::image_s> unitAndResampled(bayerEngine<R> engine, R r,
                                                                                  const std::vector<uint16_t>& m,
                                                                                  uint32_t w, uint32_t h,
                                                                                  uint32_t bits, uint32_t x0,
                                                                                  uint32_t y0) {
    const uint32_t W0 = w - 2 * x0, H0 = h - 2 * y0;
    blockJob_s unit(m, w, h);
    unit.describe(bits, x0, y0, W0, H0);
    EXPECT_EQ(engine(&unit.d, &r), 1);
    r.xScale = 0.75f;
    r.yScale = 1.5f;
    blockJob_s scaled(m, w, h);
    scaled.describe(bits, x0, y0, W0 * 3 / 4, H0 * 3 / 2);
    EXPECT_EQ(engine(&scaled.d, &r), 1);
    return {unit.image(), scaled.image()};
}

}  // namespace legacy_test
