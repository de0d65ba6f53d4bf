// The method-1 engine end to end: ground truth against bilinear demosaic in the four phases, flat fields
// against its arithmetic, blocks against their tiles, processor counts and blocks at once, the vector
// forms against the portable ones, output depths, aspect resampling, the highlight tables under concurrent
// tiles, and refused input.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>

#include "platform/simd/Simd.h"
#include "platform/sys/System.h"
#include "recon/legacy/BayerReconstructionV1.h"
#include "recon/legacy/BayerV1Stages.h"
#include "recon/legacy/ChromaLimit.h"
#include "recon/legacy/LegacyCommon.h"
#include "recon/legacy/tests/LegacyFixtures.h"

using namespace legacy_test;
namespace eng = telmora::engines;

namespace {

// Every stage on, with colour, tone and both output transforms.
reconstructionDataV1_s busyV1Record(uint32_t pattern) {
    reconstructionDataV1_s r = dngStagesV1Record(pattern);
    r.mosaicSmoothingEnabled = 1;
    r.mosaicSmoothingAmount = 0.3f;
    r.SPEEnabled = 1;
    r.NREnabled = 1;
    r.sharpenIntensity = 0.8f;
    r.sharpenEdgeIntensity = 6.0f;
    r.sharpenThreshold = 0.01f;
    setBusyColour(r);
    return r;
}

// A scene with highlights, detail and noise, as raw samples.
std::vector<uint16_t> busyMosaic(uint32_t w, uint32_t h, uint32_t pattern, uint32_t seed) {
    eng::mosaicSpec_s spec;
    spec.pattern = pattern;
    spec.scale = 70000.0f;  // the brightest parts clip
    std::vector<uint16_t> m = eng::mosaic(eng::makeScene(eng::sceneKind::zonePlate, w, h), spec);
    const std::vector<uint16_t> n = noise(w, h, seed, -600, 600);
    for (size_t i = 0; i < m.size(); ++i) m[i] = uint16_t(std::clamp(int(m[i]) + int(int16_t(n[i])), 0, 65535));
    return m;
}

uint16_t sampleAt(const std::vector<uint8_t>& out, uint64_t rowBytes, uint32_t x, uint32_t y, int c) {
    uint16_t v;
    std::memcpy(&v, out.data() + y * rowBytes + (x * 3 + c) * 2, 2);
    return v;
}

struct stageSet_s {
    const char* name;
    std::function<void(reconstructionDataV1_s&)> set;
};

// The engine with a set of stages against the ground truth, beside bilinear demosaic.
void groundTruthOf(const stageSet_s& stages, bool assertAboveBilinear) {
    const auto rows = groundTruth<reconstructionDataV1_s>(bayerReconstructionV1, [&](uint32_t phase) {
        reconstructionDataV1_s r = linearV1Record(phase);
        stages.set(r);
        return r;
    });
    for (const groundTruthRow_s& row : rows) {
        std::printf("V1 %-16s %-11s phase %#x: %.2f dB, bilinear %.2f dB\n", stages.name, row.scene, row.phase, row.ours,
                    row.bilinear);
        if (!assertAboveBilinear) continue;
        // Bilinear demosaic reproduces a linear ramp exactly; the engine's fixed point (the half-size
        // colour's luma ratio in 1/4096 steps, the square-root round trip of sharpening) leaves a few
        // units there, near 80 dB. Everywhere else the engine is to beat bilinear demosaic.
        if (row.kind == eng::sceneKind::ramp) EXPECT_GT(row.ours, 78.0) << std::hex << row.phase;
        else EXPECT_GT(row.ours, row.bilinear) << row.scene << " " << std::hex << row.phase;
    }
}

// The reconstruction stages of the generic DNG record (colour and tone left neutral).
TEST(BayerV1Test, BeatsBilinearDemosaicAgainstTheGroundTruthInEveryPhase) {
    groundTruthOf({"DNG record", [](reconstructionDataV1_s& r) {
                     const reconstructionDataV1_s d = dngStagesV1Record(r.pattern);
                     r.HREnabled = d.HREnabled;
                     r.sharpenEdgesEnabled = d.sharpenEdgesEnabled;
                     r.chromaBlurEnabled = d.chromaBlurEnabled;
                 }},
                true);
}

// Each further stage on its own, for the record (printed, not asserted: smoothing and noise reduction
// trade detail for noise the scenes do not have).
TEST(BayerV1Test, GroundTruthWithEveryStage) {
    const stageSet_s sets[] = {
        {"demosaic alone", [](reconstructionDataV1_s&) {}},
        {"highlights", [](reconstructionDataV1_s& r) { r.HREnabled = 1; }},
        {"smoothing 0.3", [](reconstructionDataV1_s& r) { r.mosaicSmoothingEnabled = 1, r.mosaicSmoothingAmount = 0.3f; }},
        {"stuck pixels", [](reconstructionDataV1_s& r) { r.SPEEnabled = 1; }},
        {"noise reduction", [](reconstructionDataV1_s& r) { r.NREnabled = 1; }},
        {"sharpen 1 pass", [](reconstructionDataV1_s& r) {
             r.sharpenEdgesEnabled = 1, r.sharpenIntensity = 0.5f, r.sharpenEdgeMaskSoftness = 0;
         }},
        {"sharpen 2 pass", [](reconstructionDataV1_s& r) { r.sharpenEdgesEnabled = 1, r.sharpenIntensity = 0.5f; }},
        {"chroma mode 0", [](reconstructionDataV1_s& r) { r.chromaBlurEnabled = 1, r.chromaBlurOutputMode = 0; }},
        {"chroma mode 1", [](reconstructionDataV1_s& r) { r.chromaBlurEnabled = 1; }},
        {"vote mode 0", [](reconstructionDataV1_s& r) { r.directionVoteMode = 0; }},
        {"no vote", [](reconstructionDataV1_s& r) { r.directionVoteEnabled = 0; }},
    };
    for (const stageSet_s& s : sets) groundTruthOf(s, false);
}

}  // namespace

namespace {

// The engine's arithmetic worked by hand on a flat field: the linearised colours, green through the square-root round trip,
// red and blue by their constant differences, the blurred half-size colour and the writers' colour modes.
struct FlatCase {
    uint32_t pattern;
    int chromaMode;  // -1 without chroma blur
    int sharpenPasses;
};

class BayerV1FlatFieldTest : public testing::TestWithParam<FlatCase> {};

TEST_P(BayerV1FlatFieldTest, IsTheArithmeticOfItsSites) {
    const FlatCase& c = GetParam();
    const uint16_t raw[3] = {9000, 21000, 30000};
    const float blacks[3] = {500, 480, 520}, factors[3] = {1.5f, 1.0f, 1.25f};
    const uint32_t w = 300, h = 150;  // two tile columns, two tile rows
    std::vector<uint16_t> m(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) m[size_t(y) * w + x] = raw[eng::siteChannel(c.pattern, 3, y, x)];
    blockJob_s j(m, w, h);
    j.describeAll(16);
    reconstructionDataV1_s r = linearV1Record(c.pattern);
    r.HREnabled = r.SPEEnabled = r.mosaicSmoothingEnabled = 1;
    for (int i = 0; i < 3; ++i) r.blacks[i] = blacks[i], r.factors[i] = factors[i];
    if (c.chromaMode >= 0) r.chromaBlurEnabled = 1, r.chromaBlurOutputMode = uint32_t(c.chromaMode);
    if (c.sharpenPasses) {
        r.sharpenEdgesEnabled = 1;
        r.sharpenIntensity = 1.0f;
        r.sharpenThreshold = 1.0f;  // above every detail: only the square-root round trip
        r.sharpenEdgeMaskSoftness = c.sharpenPasses == 2 ? 1.5f : 0.0f;
    }
    ASSERT_EQ(bayerReconstructionV1(&j.d, &r), 1);

    int64_t lin[3];
    for (int i = 0; i < 3; ++i) lin[i] = int64_t(std::roundf(factors[i] * float(raw[i] - int64_t(blacks[i]))));
    const uint16_t* root = legacy::squareRootTable();
    const int64_t G = lin[1], Gs = c.sharpenPasses ? (int64_t(root[G]) * root[G]) >> 16 : G;
    int64_t v[3] = {std::clamp<int64_t>(Gs + lin[0] - G, 0, 65535), Gs, std::clamp<int64_t>(Gs + lin[2] - G, 0, 65535)};
    if (c.chromaMode >= 0) {
        // A flat half-size image blurred by taps of sum T, along rows and then columns.
        const float sigma = r.chromaBlurRadius / 2;
        const uint32_t n = bayerV1ChromaBlurSize(sigma);
        float k[5];
        bayerV1GaussianKernel(n, k, sigma);
        int64_t T = 0;
        for (uint32_t i = 0; i <= (n - 1) / 2; ++i) T += (i ? 2 : 1) * std::lround(double(k[i]) * 65536.0);
        int32_t u[3];
        for (int i = 0; i < 3; ++i) u[i] = int32_t((T * ((T * lin[i]) >> 16)) >> 16);
        if (c.chromaMode == 0) {
            int32_t rr = int32_t(v[0]), gg = int32_t(v[1]), bb = int32_t(v[2]);
            limitChromaSpread(rr, gg, bb, u);
            v[0] = rr, v[1] = gg, v[2] = bb;
        } else {
            const int64_t yh = legacyLuma(u[0], u[1], u[2]);
            const int64_t kk = ((1225 * v[0] + 2404 * v[1] + 467 * v[2] + 2048) & ~int64_t(0xFFF)) / yh;
            for (int i = 0; i < 3; ++i) v[i] = (u[i] * kk + 2048) >> 12;
        }
    }
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int ch = 0; ch < 3; ++ch)
                ASSERT_EQ(sampleAt(j.out, j.d.rowBytes, x, y, ch), throughIdentity(v[ch])) << x << "," << y << " channel " << ch;
}

INSTANTIATE_TEST_SUITE_P(Cases, BayerV1FlatFieldTest,
                         testing::Values(FlatCase{eng::kRGGB, -1, 0}, FlatCase{eng::kGRBG, -1, 1},
                                         FlatCase{eng::kGBRG, -1, 2}, FlatCase{eng::kBGGR, 0, 0},
                                         FlatCase{eng::kRGGB, 0, 2}, FlatCase{eng::kGRBG, 1, 0},
                                         FlatCase{eng::kGBRG, 1, 1}, FlatCase{eng::kBGGR, 1, 2}));

// Runs the engine on a copy of the job's output buffer, and returns that buffer.
std::vector<uint8_t> render(const blockJob_s& job, const imageBlockDescriptor_s& d, const reconstructionDataV1_s& r) {
    std::vector<uint8_t> out(job.out.size(), 0xAB);
    imageBlockDescriptor_s copy = d;
    copy.pixels = out.data() + (d.pixels - job.out.data());
    EXPECT_EQ(bayerReconstructionV1(&copy, &r), 1);
    return out;
}

TEST(BayerV1Test, ABlockIsItsTilesRenderedAsBlocksOfTheirOwn) {
    const uint32_t w = 600, h = 320;
    for (uint32_t phase : {eng::kRGGB, eng::kGBRG}) {
        SCOPED_TRACE(testing::Message() << std::hex << phase);
        blockJob_s j(busyMosaic(w, h, phase, 3), w, h);
        const reconstructionDataV1_s r = busyV1Record(phase);
        j.describe(16, 40, 32, 512, 256);
        const std::vector<uint8_t> whole = render(j, j.d, r);
        std::vector<uint8_t> parts(j.out.size(), 0xCD);
        for (int64_t ty = 0; ty < 2; ++ty)
            for (int64_t tx = 0; tx < 2; ++tx) {
                imageBlockDescriptor_s d = j.d;
                d.x = 40 + 256 * tx, d.y = 32 + 128 * ty;
                d.width = 256, d.height = 128;
                d.pixels = parts.data() + size_t(128 * ty) * j.d.rowBytes + size_t(256 * tx) * 6;
                ASSERT_EQ(bayerReconstructionV1(&d, &r), 1);
            }
        for (uint32_t y = 0; y < 256; ++y)
            ASSERT_EQ(0, std::memcmp(whole.data() + y * j.d.rowBytes, parts.data() + y * j.d.rowBytes, 512 * 6)) << y;
    }
}

TEST(BayerV1Test, TheOutputIsTheSameForAnyProcessorCountAndBlocksAtOnce) {
    const uint32_t w = 1024, h = 256;
    blockJob_s j(busyMosaic(w, h, eng::kGRBG, 5), w, h);
    const reconstructionDataV1_s r = busyV1Record(eng::kGRBG);
    j.describeAll(16);
    std::vector<uint8_t> first;
    for (long cpus : {1L, 8L, 15L}) {
        CScopedCPUCount scoped(cpus);
        const std::vector<uint8_t> out = render(j, j.d, r);
        if (first.empty()) first = out;
        EXPECT_EQ(out, first) << cpus << " processors";
    }
    // Its eight tiles as eight blocks in flight, into one buffer.
    std::vector<uint8_t> blocks(j.out.size(), 0xAB);
    std::vector<std::thread> threads;
    int32_t results[8];
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            imageBlockDescriptor_s d = j.d;
            d.x = 256 * (i % 4), d.y = 128 * (i / 4);
            d.width = 256, d.height = 128;
            d.pixels = blocks.data() + size_t(d.y) * j.d.rowBytes + size_t(d.x) * 6;
            results[i] = bayerReconstructionV1(&d, &r);
        });
    for (std::thread& t : threads) t.join();
    for (int32_t result : results) EXPECT_EQ(result, 1);
    EXPECT_EQ(blocks, first);
}

void expectFormsAgree(const blockJob_s& j, const reconstructionDataV1_s& r) {
    std::vector<uint8_t> portable;
    {
        simd::CScopedTarget scope(simd::Target::portable);
        portable = render(j, j.d, r);
    }
    for (simd::Target target : simd::availableTargets()) {
        simd::CScopedTarget scope(target);
        EXPECT_EQ(render(j, j.d, r), portable) << simd::targetName(target);
    }
}

// Every writer (transform or not, three colour modes, two depths) in both sharpening modes, and the aspect
// resampling in both depths: the vector forms give the portable output.
TEST(BayerV1Test, TheVectorFormsGiveThePortableOutput) {
    const uint32_t w = 330, h = 180;
    const std::vector<uint16_t> m = busyMosaic(w, h, eng::kBGGR, 9);
    int run = 0;
    for (bool transform : {false, true})
        for (int mode : {-1, 0, 1})
            for (uint32_t bits : {8u, 16u})
                for (int passes : {1, 2}) {
                    SCOPED_TRACE(testing::Message() << "transform " << transform << " mode " << mode << " bits " << bits
                                                    << " passes " << passes);
                    reconstructionDataV1_s r = busyV1Record(eng::kBGGR);
                    r.chromaBlurEnabled = mode >= 0;
                    r.chromaBlurOutputMode = uint32_t(std::max(mode, 0));
                    if (!transform) r.boostEnabled = 0, r.shadowDesaturateAmount = 0;
                    r.sharpenEdgeMaskSoftness = passes == 2 ? 1.5f : 0.0f;
                    // The other modes of the stages, in turn.
                    r.HRMode = uint32_t(run % 3);
                    r.directionVoteMode = uint32_t(run % 3);
                    r.NRMode = uint32_t(run % 2);
                    ++run;
                    blockJob_s j(m, w, h);
                    j.describe(bits, 2, 4, 320, 170);
                    expectFormsAgree(j, r);
                }
    for (uint32_t bits : {8u, 16u}) {
        SCOPED_TRACE(bits);
        reconstructionDataV1_s r = busyV1Record(eng::kBGGR);
        r.xScale = 0.75f, r.yScale = 1.5f;
        blockJob_s j(m, w, h);
        j.describe(bits, 5, 6, 240, 252);  // the 320 x 168 crop
        expectFormsAgree(j, r);
    }
}

TEST(BayerV1Test, EightBitOutputIsTheSixteenBitOutputInBytes) {
    const uint32_t w = 96, h = 64;
    const std::vector<uint16_t> m = busyMosaic(w, h, eng::kRGGB, 4);
    for (bool transform : {false, true})
        for (int mode : {-1, 0, 1}) {
            SCOPED_TRACE(testing::Message() << "transform " << transform << " mode " << mode);
            reconstructionDataV1_s r = busyV1Record(eng::kRGGB);
            r.chromaBlurEnabled = mode >= 0;
            r.chromaBlurOutputMode = uint32_t(std::max(mode, 0));
            if (!transform) r.boostEnabled = 0, r.shadowDesaturateAmount = 0;
            blockJob_s a(m, w, h), b(m, w, h);
            a.describeAll(16);
            b.describeAll(8);
            ASSERT_EQ(bayerReconstructionV1(&a.d, &r), 1);
            ASSERT_EQ(bayerReconstructionV1(&b.d, &r), 1);
            const eng::image_s sixteen = a.image(), eight = b.image();
            for (size_t i = 0; i < sixteen.v.size(); ++i)
                ASSERT_EQ(uint32_t(eight.v[i]), (uint32_t(sixteen.v[i]) * 255 + 32768) >> 16) << i;
        }
}

// Aspect scales of 4:3 on columns and 2:3 on rows, applied here to the unit-scale output of the same crop.
TEST(BayerV1Test, AspectScalesResampleTheCentredCropIntoTheBlock) {
    const uint32_t w = 72, h = 40, x0 = 8, y0 = 6;
    const uint32_t W0 = w - 2 * x0, H0 = h - 2 * y0;  // 56 x 28
    const std::vector<uint16_t> m = busyMosaic(w, h, eng::kBGGR, 6);
    for (uint32_t bits : {8u, 16u}) {
        SCOPED_TRACE(bits);
        const auto [in, got] = unitAndResampled<reconstructionDataV1_s>(bayerReconstructionV1, busyV1Record(eng::kBGGR), m, w, h, bits, x0, y0);
        auto p = [&](int64_t x, int64_t y, int ch) {
            return int64_t(in.at(uint32_t(std::clamp<int64_t>(x, 0, W0 - 1)), uint32_t(std::clamp<int64_t>(y, 0, H0 - 1)), ch));
        };
        // Output column k of input row y: three of every four input columns.
        auto columnValue = [&](uint32_t k, int64_t y, int ch) -> int64_t {
            const int64_t q = k / 3 * 4;
            if (bits == 8) {
                const int64_t a = p(q, y, ch), b = p(q + 1, y, ch), c = p(q + 2, y, ch), d = p(q + 3, y, ch);
                return k % 3 == 0 ? (3 * a + b + 2) >> 2 : k % 3 == 1 ? (b + c + 1) >> 1 : (c + 3 * d + 2) >> 2;
            }
            if (k % 3 == 0)
                return 92 * p(q, y, ch) + 38 * p(q + 1, y, ch) - 8 * p(q + 2, y, ch) + 9 * p(q - 1, y, ch) - 3 * p(q - 2, y, ch);
            if (k % 3 == 1) return 70 * (p(q + 1, y, ch) + p(q + 2, y, ch)) - 6 * (p(q, y, ch) + p(q + 3, y, ch));
            return 92 * p(q + 3, y, ch) + 38 * p(q + 2, y, ch) - 8 * p(q + 1, y, ch) + 9 * p(q + 4, y, ch) - 3 * p(q + 5, y, ch);
        };
        for (uint32_t y = 0; y < got.height; ++y)
            for (uint32_t x = 0; x < got.width; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    const int64_t k = y / 3, r0 = 2 * k;
                    int64_t expected;
                    if (bits == 8) {
                        const int64_t a = columnValue(x, r0, ch), b = columnValue(x, r0 + 1, ch);
                        expected = y % 3 == 0 ? a : y % 3 == 2 ? b : (a + b + 1) >> 1;
                    } else {
                        int64_t v[6];
                        for (int i = 0; i < 6; ++i) v[i] = columnValue(x, r0 - 2 + i, ch);
                        const int64_t sum = y % 3 == 0 ? 18 * v[1] - v[0] + 120 * v[2] - 9 * v[3]
                                            : y % 3 == 1 ? 72 * (v[2] + v[3]) - 8 * (v[1] + v[4])
                                                         : 120 * v[3] - 9 * v[2] + 18 * v[4] - v[5];
                        expected = std::clamp<int64_t>(sum >> 14, 0, 65535);
                    }
                    ASSERT_EQ(int64_t(got.at(x, y, ch)), expected) << x << "," << y << " channel " << ch;
                }
    }
}

// All tiles of a bright block reach highlight recovery at once; the call builds its tables once. A dark
// block builds none.
TEST(BayerV1Test, TheHighlightTablesAreBuiltOncePerCallUnderConcurrentTiles) {
    const uint32_t w = 1200, h = 600;
    for (bool bright : {true, false}) {
        SCOPED_TRACE(bright);
        blockJob_s j(noise(w, h, 8, bright ? 60000 : 100, bright ? 65535 : 4000), w, h);
        j.describeAll(16);
        reconstructionDataV1_s r = linearV1Record(eng::kRGGB);
        r.HREnabled = 1;
        r.clipLevels[0] = r.clipLevels[1] = r.clipLevels[2] = 62000;
        CBayerV1Call call(&j.d, &r);
        bayerV1Context_s* c = call.context();
        ASSERT_NE(c, nullptr);
        const int32_t tiles = int32_t(((h + 127) / 128) * ((w + 255) / 256));
        parallelFor(bayerV1ReconstructTile, tiles, c, bayerV1CreateTileContext, bayerV1DestroyTileContext);
        EXPECT_FALSE(c->failed.load());
        EXPECT_EQ(c->callTables->hrBuilds.load(), bright ? 1u : 0u);
        EXPECT_EQ(c->callTables->hrWeights.load() != nullptr, bright);
    }
}

TEST(BayerV1Test, ATileWithoutATileContextFailsTheCall) {
    blockJob_s j(noise(300, 140, 2), 300, 140);
    j.describeAll(16);
    const reconstructionDataV1_s r = busyV1Record(eng::kRGGB);
    setBayerV1TileContextsFailForTesting(true);
    EXPECT_EQ(bayerReconstructionV1(&j.d, &r), 0);
    setBayerV1TileContextsFailForTesting(false);
    EXPECT_EQ(bayerReconstructionV1(&j.d, &r), 1);
}

using BadCase = badCase_s<reconstructionDataV1_s>;

class BayerV1BadInputTest : public testing::TestWithParam<BadCase> {};

TEST_P(BayerV1BadInputTest, IsRefusedAndNothingIsWritten) {
    expectRefused(bayerReconstructionV1, busyV1Record(eng::kRGGB), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, BayerV1BadInputTest, testing::ValuesIn(bayerBadCases<reconstructionDataV1_s>({
        {"ChromaBlurOutputModeTwo", [](auto&, auto& r) { r.chromaBlurOutputMode = 2; }},
        {"MaskSoftnessBelowAnyRadius", [](auto&, auto& r) { r.sharpenEdgeMaskSoftness = 1e-38f; }},
        {"BoostWidthNotANumber", [](auto&, auto& r) { r.boostTransitionWidth = std::nanf(""); }},
    })),
                         badCaseName<reconstructionDataV1_s>);

TEST(BayerV1Test, NullDescriptorOrRecordIsRefused) {
    expectNullsRefused(bayerReconstructionV1, bayerReconstructionV1Engine, linearV1Record(eng::kRGGB));
}

TEST(BayerV1Test, SixteenBitRowsNeedNoAlignment) { expectAnyRowAlignment(bayerReconstructionV1, busyV1Record(eng::kRGGB)); }

}  // namespace
