#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "recon/opencl/RawKernels.h"
#include "recon/opencl/tests/RawTestSupport.h"

namespace {

using namespace rawtest;

TEST(BayerArguments, FixedPointRoundsHalvesAwayFromZero) {
    EXPECT_EQ(fixedPoint(1.0f, 12), 4096);
    EXPECT_EQ(fixedPoint(0.5f / 4096.0f, 12), 1);
    EXPECT_EQ(fixedPoint(-0.5f / 4096.0f, 12), -1);
    EXPECT_EQ(fixedPoint(1e30f, 14), INT32_MAX);
    EXPECT_EQ(fixedPoint(NAN, 14), 0);
    EXPECT_EQ(diagonalWeight(1.0f), 65535 >> 4);
    EXPECT_EQ(diagonalWeight(-1.0f), -65535 >> 4);  // arithmetic shift: -4096
}

TEST(BayerArguments, BlackLevelsFollowThePatternAndClampAtZero) {
    reconstructionDataV4_s d{};
    const float levels[4] = {10.0f, 20.0f, 30.0f, -4.0f};
    std::copy(levels, levels + 4, d.blackLevels);
    struct Case {
        int32_t type;
        float want[4];
    } cases[] = {
        {0, {30, 0, 10, 20}}, {1, {20, 10, 0, 30}}, {2, {0, 30, 20, 10}}, {3, {10, 20, 30, 0}}, {7, {10, 20, 30, 0}},
    };
    for (const Case& c : cases) {
        d.bitmapType = c.type;
        float black[4];
        bayerCellBlackLevels(d, black);
        for (int p = 0; p < 4; ++p) EXPECT_EQ(black[p], c.want[p]) << c.type << " " << p;
    }
}

TEST(BayerArguments, DespeckleThresholds) {
    reconstructionDataV4_s d{};
    d.bitmapType = 3;
    const float blacks[4] = {100.0f, 101.4f, 99.0f, 100.5f};
    std::copy(blacks, blacks + 4, d.blackLevels);
    const float dark[4] = {2.0f, NAN, 3.25f, 1.0f};
    std::copy(dark, dark + 4, d.darkNoise);
    d.blackDespeckleNoiseFactor = 4.0f;
    despeckleArgs_s t = despeckleThresholds(d);
    EXPECT_EQ(t.low, 95);  // 101.4 - 6.5
    EXPECT_EQ(t.high, 114);  // 13 + 101.4
    EXPECT_EQ(t.black, 101);
    EXPECT_EQ(t.twiceDark, 6);
    EXPECT_EQ(t.recip, 5041);  // 65536 / 13
    // Without noise headroom the black level steps below the high threshold.
    d.blackDespeckleNoiseFactor = 0.0f;
    t = despeckleThresholds(d);
    EXPECT_EQ(t.high, 101);
    EXPECT_EQ(t.black, 100);
    EXPECT_EQ(t.recip, 65536);
}

TEST(BayerArguments, GreenSplitAndGains) {
    reconstructionDataV4_s d{};
    d.bitmapType = 3;
    d.clipLevels[0] = 1000.0f;
    d.clipLevels[1] = 16383.0f;
    d.clipLevels[2] = 5.0f;
    d.greenSplitRed = 0.25f;
    d.greenSplitGreen1 = -1.0f;
    d.greenSplitBlue = 0.5f / 16384.0f;
    d.greenBayerSplit = 150;
    const greenSplitArgs_s g = greenSplitArgs(d);
    EXPECT_EQ(g.clip[0], 900);
    EXPECT_EQ(g.clip[1], 14745);
    EXPECT_EQ(g.clip[2], 14745);
    EXPECT_EQ(g.clip[3], 5);  // 4.5 rounds away from zero
    EXPECT_EQ(g.split[0], 4096);
    EXPECT_EQ(g.split[1], -16384);
    EXPECT_EQ(g.split[2], 0);
    EXPECT_EQ(g.split[3], 1);
    EXPECT_EQ(g.splitAmount, 983);  // 0.015 x 65536 = 983.04

    d.factors[0] = 2.0f;
    d.factors[1] = 1.0f;
    d.factors[2] = 1.5f;
    d.blackLevels[0] = 511.5f;
    d.blackLevels[3] = -2.0f;
    const blackAndGain_s bg = blackAndGain(d);
    EXPECT_EQ(bg.a, 512);
    EXPECT_EQ(bg.d, 0);
    EXPECT_EQ(bg.gR, 8192);
    EXPECT_EQ(bg.gG, 4096);
    EXPECT_EQ(bg.gB, 6144);
}

TEST(BayerArguments, HighlightGreenNeverExceedsRedOrBlue) {
    reconstructionDataV4_s d{};
    d.bitmapType = 0;  // the levels are read in their stored order whatever the pattern
    const float blacks[4] = {500.0f, 600.0f, 400.0f, 100.0f};
    std::copy(blacks, blacks + 4, d.blackLevels);
    d.clipLevels[0] = d.clipLevels[1] = d.clipLevels[2] = 16383.0f;
    d.factors[0] = 2.0f;
    d.factors[1] = 1.0f;
    d.factors[2] = 1.5f;
    d.HRGreenClip = 0.9f;
    highlightLimits_s h = highlightLimits(d);
    EXPECT_EQ(h.redMax, 31766);
    EXPECT_EQ(h.blueMax, 24424);
    EXPECT_EQ(h.greenMax, 14294);  // trunc(15883 x 0.9)
    EXPECT_EQ(h.r8, (31766 * 819) >> 10);
    d.HRGreenClip = 3.0f;
    h = highlightLimits(d);
    EXPECT_EQ(h.greenMax, h.blueMax);
    d.factors[0] = 0.1f;
    h = highlightLimits(d);
    EXPECT_EQ(h.greenMax, h.redMax);
}

TEST(BayerArguments, ChromaticAberrationSlopes) {
    CAParameters_s ca{};
    const uint16_t radius[8] = {100, 200, 400, 400, 400, 400, 400, 400};
    const int16_t rg[8] = {1, 3, -1, 0, 0, 0, 0, 0};
    std::copy(radius, radius + 8, ca.CA_red);
    std::copy(rg, rg + 8, ca.RG);
    const chromaticAberrationSlopes_s a = chromaticAberrationArgs(ca);
    EXPECT_FLOAT_EQ(a.redScale[1], 0.003f);
    EXPECT_FLOAT_EQ(a.redSlope[0], 0.001f / 100.0f);
    EXPECT_FLOAT_EQ(a.redSlope[1], 0.002f / 100.0f);
    EXPECT_FLOAT_EQ(a.redSlope[2], -0.004f / 200.0f);
    // Repeated radii (unused points) have no slope rather than an infinite one.
    for (int i = 3; i < 8; ++i) EXPECT_EQ(a.redSlope[i], 0.0f) << i;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(a.blueSlope[i], 0.0f) << i;
}

// A sub-tile of the given padded size made ready for the sequence, as processRAWSubTile makes it.
struct PreparedSubTile {
    PreparedSubTile(openCLRawEnvironment_s* e, int32_t w, int32_t h, _noiseTables* tables) : env(e), mosaic(w, h, 11, 0, 16383) {
        ok = allocateBuffers(w, h, env, 18);
        resetSharedBufferShapes(&env->C);
        ok = ok && allocateOpenCLBuffers(&env->C, env->dataV4, mosaic.samples.data(), uint64_t(w), env->mems[18],
                                         uint64_t(w) * 3, nullptr) &&
             uploadNoiseTables(&env->C, tables, &env->T);
    }
    ~PreparedSubTile() { releaseSharedBuffers(&env->C); }
    openCLRawEnvironment_s* env;
    Mosaic mosaic;
    bool ok = false;
};

struct SequenceFixture : testing::Test {
    void SetUp() override {
        if (!openCLDeviceAvailable(CL_DEVICE_TYPE_CPU)) GTEST_SKIP() << "no OpenCL platform offers a CPU device";
        tables = std::make_unique<NoiseTables>(plainBayerRecord());
        ASSERT_TRUE(tables->ok);
    }
    // The kernel ids one call of the sequence launches for record under flags.
    std::vector<int32_t> launches(const reconstructionDataV4_s& record, uint32_t flags, std::string* text = nullptr,
                                  std::vector<openCLLaunchRecord_s>* records = nullptr) {
        RawEnvironment e(record, flags, &tables->t);
        EXPECT_TRUE(e.ok);
        if (!e.ok) return {};
        PreparedSubTile tile(e.env.get(), 64, 48, &tables->t);
        EXPECT_TRUE(tile.ok);
        return tracedLaunches([&] { return openCLDemosaicTileProcBayer(e.env.get()); }, text, records);
    }
    std::unique_ptr<NoiseTables> tables;
};

TEST_F(SequenceFixture, KernelChoiceFollowsTheSwitchesAndTheDevice) {
    struct Case {
        const char* what;
        bool despeckle, split, splitValues;
        uint32_t flags;
        std::vector<int32_t> ids;
    } cases[] = {
        {"corrections off", false, false, false, 0, {8, 28, 32}},
        {"corrections off, vectoriser", false, false, false, kAutoVectorizer, {7, 29, 32}},
        {"despeckle: the combined kernel", true, false, false, 0, {5, 28, 32}},
        {"despeckle and split", true, true, true, 0, {2, 6, 8, 28, 32}},
        {"split without values", true, true, false, 0, {5, 28, 32}},
        {"despeckle, vectoriser", true, false, false, kAutoVectorizer, {2, 7, 29, 32}},
        {"despeckle, GPU", true, false, false, kGPU, {0, 7, 29, 32}},
        {"despeckle and split, GPU", true, true, true, kGPU, {0, 6, 7, 29, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reconstructionDataV4_s r = plainBayerRecord();
        r.despeckleBlackNoiseEnabled = c.despeckle;
        r.blackDespeckleNoiseFactor = 3.0f;
        r.greenSplitEnabled = c.split;
        r.greenSplitGreen1 = c.splitValues ? 0.5f : 0.0f;
        EXPECT_EQ(launches(r, c.flags), c.ids);
    }
}

TEST_F(SequenceFixture, EveryCorrectionAndPathByDevice) {
    reconstructionDataV4_s all = plainBayerRecord();
    all.SPEEnabled = all.DESEnabled = all.HREnabled = true;
    all.HRGreenClip = 1.0f;
    all.CAParameters.ChAber_SW_Extended = 1;
    reconstructionDataV4_s des2 = all;
    des2.DESMethod = 1;
    reconstructionDataV4_s moire = plainBayerRecord();
    moire.moireSuppressionEnabled = true;
    reconstructionDataV4_s moireAndOnePass = moire;
    moireAndOnePass.onePassDemosaic = true;
    reconstructionDataV4_s onePass = plainBayerRecord();
    onePass.onePassDemosaic = true;
    reconstructionDataV4_s simple = plainBayerRecord();
    simple.adaptiveNormalizationSimple = true;
    struct Case {
        const char* what;
        const reconstructionDataV4_s* record;
        uint32_t flags;
        std::vector<int32_t> ids;
    } cases[] = {
        {"all corrections", &all, 0, {8, 9, 11, 13, 15, 28, 32}},
        {"all corrections, vectoriser", &des2, kAutoVectorizer, {7, 10, 12, 14, 15, 29, 32}},
        {"all corrections, GPU", &all, kGPU, {7, 10, 11, 14, 15, 29, 32}},
        {"moire", &moire, 0, {8, 16, 19, 21, 27, 23, 25, 30, 33, 36}},
        // The vertical blur keys its form on the device alone.
        {"moire, vectoriser", &moire, kAutoVectorizer, {7, 17, 18, 20, 26, 22, 25, 30, 33, 36}},
        {"moire, GPU", &moire, kGPU, {7, 17, 18, 20, 26, 22, 24, 30, 33, 36}},
        {"moire wins over one pass", &moireAndOnePass, 0, {8, 16, 19, 21, 27, 23, 25, 30, 33, 36}},
        {"one pass", &onePass, 0, {8, 35}},
        {"one pass, GPU", &onePass, kGPU, {7, 35}},
        {"simple green", &simple, 0, {8, 31, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(launches(*c.record, c.flags), c.ids);
    }
}

TEST_F(SequenceFixture, UnderTheGPUSwitchNoCPUOnlyKernelRuns) {
    reconstructionDataV4_s records[4] = {plainBayerRecord(), plainBayerRecord(), plainBayerRecord(), plainBayerRecord()};
    records[0].despeckleBlackNoiseEnabled = records[0].SPEEnabled = records[0].HREnabled = true;
    records[0].DESEnabled = true;
    records[1].moireSuppressionEnabled = true;
    records[2].onePassDemosaic = true;
    records[3].greenSplitEnabled = true;
    records[3].greenSplitRed = 1.0f;
    records[3].despeckleBlackNoiseEnabled = true;
    for (const reconstructionDataV4_s& r : records)
        for (int32_t id : launches(r, kGPU)) EXPECT_EQ(kRawKernels[id].CPUonly, 0) << id;
}

TEST_F(SequenceFixture, ArgumentListsByForm) {
    auto arguments = [&](const reconstructionDataV4_s& r, uint32_t flags, int32_t kernel) {
        std::vector<openCLLaunchRecord_s> records;
        launches(r, flags, nullptr, &records);
        for (const openCLLaunchRecord_s& rec : records)
            if (rec.kernelID == kernel) return rec.argumentSizes;
        ADD_FAILURE() << "kernel " << kernel << " not launched";
        return std::vector<int32_t>{};
    };
    const int32_t m = int32_t(sizeof(cl_mem));
    reconstructionDataV4_s r = plainBayerRecord();
    EXPECT_EQ(arguments(r, 0, 28), (std::vector<int32_t>{m, m, m, m, 4, 4, 4}));
    EXPECT_EQ(arguments(r, 0, 8), (std::vector<int32_t>{m, m, 4, 4, 32, 32, 32, 32}));
    EXPECT_EQ(arguments(r, kAutoVectorizer, 7), (std::vector<int32_t>{m, m, 4, 4, 16, 16}));
    // The final kernel takes the three weights and one byte for the half-float switch.
    EXPECT_EQ(arguments(r, 0, 32), (std::vector<int32_t>{m, m, m, m, m, 4, 4, 4, 4, 4, 1}));
    r.adaptiveNormalizationSimple = true;
    EXPECT_EQ(arguments(r, 0, 31), (std::vector<int32_t>{m, m, m, m, 4, 4, 4, 4}));
    r = plainBayerRecord();
    r.onePassDemosaic = true;
    std::vector<int32_t> demosaic{m, m, m, m, 4, 4};
    for (int i = 0; i < 11; ++i) demosaic.push_back(4);
    demosaic.push_back(1);
    for (int i = 0; i < 4; ++i) demosaic.push_back(4);
    EXPECT_EQ(arguments(r, 0, 35), demosaic);
    r = plainBayerRecord();
    r.despeckleBlackNoiseEnabled = true;
    EXPECT_EQ(arguments(r, 0, 5), (std::vector<int32_t>{m, m, 4, 4, 4, 4, 4, 4, 4, 32, 32}));
    // The GPU despeckle gets local memory of 10 bytes per work-item and 40 more.
    const std::vector<int32_t> gpu = arguments(r, kGPU, 0);
    ASSERT_EQ(gpu.size(), 10u);
    EXPECT_EQ((gpu[9] - 40) % 10, 0);
    EXPECT_GT(gpu[9], 40);
    r = plainBayerRecord();
    r.HREnabled = true;
    EXPECT_EQ(arguments(r, 0, 13), (std::vector<int32_t>{m, m, 4, 4, 2, 2, 2, 2, 16, 16, 4, 4}));
    r = plainBayerRecord();
    r.moireSuppressionEnabled = true;
    EXPECT_EQ(arguments(r, 0, 27), (std::vector<int32_t>{m, m, m, m, m, m, m, 4, 4, 4, 4, 4, 4, 4, 4}));
    EXPECT_EQ(arguments(r, kAutoVectorizer, 26).size(), 3u + 3u + 5u + 6u);
    const std::vector<int32_t> vertical = arguments(r, kGPU, 24);
    EXPECT_EQ(vertical.size(), 3u + 3u + 5u + 6u + 1u);
    EXPECT_EQ(arguments(r, 0, 36), (std::vector<int32_t>{m, m, m, 4, 4, 4, 4, 4, 4, 4, 1}));
}

TEST_F(SequenceFixture, ThePoolIsAsItWasAndNothingIsReported) {
    for (bool moire : {false, true}) {
        reconstructionDataV4_s r = plainBayerRecord();
        r.moireSuppressionEnabled = moire;
        r.despeckleBlackNoiseEnabled = r.SPEEnabled = r.HREnabled = r.DESEnabled = true;
        RawEnvironment e(r, 0, &tables->t);
        ASSERT_TRUE(e.ok);
        PreparedSubTile tile(e.env.get(), 64, 32, &tables->t);
        ASSERT_TRUE(tile.ok);
        const openCLContext_s& ctx = e.env->C;
        std::vector<bool> before;
        for (int32_t i = 0; i < ctx.nSharedBuffers; ++i) before.push_back(ctx.sharedBuffers[i].inUse);
        Captured out;
        ASSERT_TRUE(openCLDemosaicTileProcBayer(e.env.get()));
        EXPECT_EQ(out.text(), "");
        for (int32_t i = 0; i < ctx.nSharedBuffers; ++i) EXPECT_EQ(ctx.sharedBuffers[i].inUse, before[size_t(i)]) << i;
        // The input mosaic and the thirteen tables were in use on entry.
        EXPECT_EQ(std::count(before.begin(), before.end(), true), 14);
    }
}

TEST_F(SequenceFixture, AFailedStepStopsTheSequence) {
    reconstructionDataV4_s r = plainBayerRecord();
    r.DESEnabled = r.HREnabled = true;
    RawEnvironment e(r, 0, &tables->t);
    ASSERT_TRUE(e.ok);
    PreparedSubTile tile(e.env.get(), 32, 32, &tables->t);
    ASSERT_TRUE(tile.ok);
    cl_kernel saved = e.env->C.kernels[kDespeckleKernel];
    e.env->C.kernels[kDespeckleKernel] = nullptr;
    Trace trace;
    Captured out;
    EXPECT_FALSE(openCLDemosaicTileProcBayer(e.env.get()));
    e.env->C.kernels[kDespeckleKernel] = saved;
    const std::string text = out.text();
    EXPECT_NE(text.find("openCLDemosaicTileProc: unable to run generalDespeckle\n"), std::string::npos) << text;
    EXPECT_EQ(trace.ids(), std::vector<int32_t>{8});
    finishQueue(&e.env->C);
}

TEST_F(SequenceFixture, StepsWithHostBuffersCopyTheirOutputs) {
    reconstructionDataV4_s r = plainBayerRecord();
    r.moireSuppressionEnabled = true;
    // The input lies under a device buffer: it outlives the environment.
    Mosaic m(32, 32, 4, 0, 16383);
    RawEnvironment e(r, 0, &tables->t);
    ASSERT_TRUE(e.ok);
    // Every buffer gets host memory, filled with a marker the read-backs overwrite.
    ASSERT_TRUE(allocateBuffers(32, 32, e.env.get(), -1));
    for (int32_t i = 0; i < 18; ++i)
        if (e.env->mems[i]) std::fill_n(e.env->mems[i], size_t(e.env->C.specs[i].size / 2), uint16_t(0xBEEF));
    const size_t pages = opencltest::settledLiveHostBuffers();
    resetSharedBufferShapes(&e.env->C);
    ASSERT_TRUE(allocateOpenCLBuffers(&e.env->C, e.env->dataV4, m.samples.data(), 32, e.env->mems[18], 96, nullptr));
    ASSERT_TRUE(uploadNoiseTables(&e.env->C, &tables->t, &e.env->T));
    ASSERT_TRUE(openCLDemosaicTileProcBayer(e.env.get()));
    finishQueue(&e.env->C);
    releaseSharedBuffers(&e.env->C);
    // The device gives the pages of released buffers back later; the host memory goes only after them.
    // (Buffers of earlier tests may come back meanwhile.)
    EXPECT_LE(opencltest::liveHostBuffersSettledAtMost(pages), pages);
    // The steps that ran (3, 9..14, 16, 17) read back; those that did not keep the marker.
    for (int32_t i : {1, 2, 4, 5, 6, 7, 8, 15}) EXPECT_EQ(e.env->mems[i][0], 0xBEEF) << i;
    EXPECT_TRUE(readBackStepOutput(&e.env->C, nullptr, nullptr));
    EXPECT_FALSE(readBackStepOutput(&e.env->C, nullptr, e.env->mems[3]));
}

}  // namespace
