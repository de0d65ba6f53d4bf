// What the demosaic tile provider derives from its record: the phase re-ordering, the noise settings and
// the alpha of its output format; it cannot be made while the device demosaic is not in the build.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "recon/opencl/ReconstructionV4.h"
#include "recon/opencl/reference/NoiseTablesReference.h"
#include "testing/Expect.h"
#include "tiles/DemosaicTileProvider.h"
#include "tiles/tests/TilesTestFixture.h"

using namespace tilestest;

namespace {

reconstructionDataV4_s phasedRecord(int32_t type) {
    reconstructionDataV4_s r{};
    r.bitmapType = type;
    for (int i = 0; i < 4; ++i) {
        r.blackLevels[i] = float(100 + i);
        r.darkNoise[i] = float(10 + i);
        r.signalNoiseModels[i].a = float(1 + i);
        r.signalNoiseModels[i].b = float(0.25 * i);
    }
    r.factors[0] = 1.5f;
    r.factors[1] = 1.0f;
    r.factors[2] = 2.25f;
    return r;
}

}  // namespace

TEST(DemosaicTileRecord, PhaseValuesFollowTheRegionsOrigin) {
    for (int32_t type = 0; type <= 4; ++type)
        for (uint64_t left : {0u, 1u, 2u, 3u})
            for (uint64_t top : {0u, 1u, 4u, 7u}) {
                SCOPED_TRACE(testing::Message() << "type " << type << " left " << left << " top " << top);
                const reconstructionDataV4_s r = demosaicTileRecordForRegion(phasedRecord(type), left, top);
                const uint32_t flip = uint32_t(left & 1) ^ (top & 1 ? 2u : 0u);
                for (uint32_t i = 0; i < 4; ++i) {
                    EXPECT_EQ(r.blackLevels[i], float(100 + (i ^ flip)));
                    EXPECT_EQ(r.darkNoise[i], float(10 + (i ^ flip)));
                    EXPECT_EQ(r.signalNoiseModels[i].a, float(1 + (i ^ flip)));
                }
                int32_t want = left & 1 ? (type + 2) % 4 : type;
                if (top & 1) want = 3 - want;
                EXPECT_EQ(r.bitmapType, want);
            }
    // The case the provider's callers meet most: odd left, even top, type 1.
    const reconstructionDataV4_s r = demosaicTileRecordForRegion(phasedRecord(1), 1, 0);
    EXPECT_EQ(r.bitmapType, 3);
    EXPECT_EQ(r.blackLevels[0], 101.0f);
    EXPECT_EQ(r.blackLevels[1], 100.0f);
    EXPECT_EQ(r.blackLevels[2], 103.0f);
    EXPECT_EQ(r.blackLevels[3], 102.0f);
    // X-Trans and other layouts keep their record.
    for (int32_t type : {5, 9, 26, 27})
        EXPECT_EQ(demosaicTileRecordForRegion(phasedRecord(type), 1, 1).blackLevels[0], 100.0f) << type;
}

TEST(DemosaicTileRecord, NoiseSettingsHoldTheirValuesInOrder) {
    const reconstructionDataV4_s record = phasedRecord(2);
    const noiseReductionParams_s s = demosaicTileNoiseSettings(record);
    const double sigma = greenNoiseSigma(record), strength = noiseStrengthForSigma(float(sigma));
    float a, b, c;
    noiseRampsForSigma(&a, &b, &c, float(sigma), 5.5555553f);
    EXPECT_EQ(offsetof(noiseReductionParams_s, luminanceNoiseReductionEnabled), 4u);
    EXPECT_EQ(offsetof(noiseReductionParams_s, luminanceNoiseReductionAmount), 8u);
    EXPECT_EQ(offsetof(noiseReductionParams_s, detailSmoothingAmount), 24u);
    struct Value {
        const char* name;
        double got, want;
    } values[] = {{"bitmapType", double(s.bitmapType), 2},
                  {"luminance on", double(s.luminanceNoiseReductionEnabled), 1},
                  {"colour on", double(s.colorNoiseReductionEnabled), 1},
                  {"luminance amount", s.luminanceNoiseReductionAmount, 1.0},
                  {"vector width", s.vectorSmoothingWidth, 1.0},
                  {"vector limit", s.vectorSmoothingLimit, double(0.1f)},
                  {"detail smoothing 0", s.detailSmoothingAmount[0], a},
                  {"detail smoothing 2", s.detailSmoothingAmount[2], c},
                  {"gradient 0", s.gradientMask[0].threshold, 2 * strength},
                  {"gradient 1", s.gradientMask[1].threshold, strength},
                  {"gradient 2", s.gradientMask[2].threshold, 0.5 * strength},
                  {"gradient width", s.gradientMask[2].width, 0.75},
                  {"detail add 1", s.detailAddAmount[1], b},
                  {"contrast", s.noiseReductionContrastAmount, 0},
                  {"sharpness on", double(s.noiseReductionSharpnessEnabled), 1},
                  {"sharpness", s.noiseReductionSharpnessAmount, 0.25},
                  {"weight 0", s.luminanceWeights[0], 1.5},
                  {"weight 2", s.luminanceWeights[2], 2.25},
                  {"device", double(s.useGPUEnabled), 0},
                  {"noise level", s.noiseLevel, sigma},
                  {"colour amount", s.colorNoiseReductionAmount, 1.0},
                  {"radius", s.cnrModelRadius, 8.0},
                  {"thresholds", s.passThreshold[0] + s.passThreshold[1] + s.passThreshold[2] + s.passThreshold[3],
                   double(3.5f) + 1.0 + double(0.6f) + double(0.2f)},
                  {"despeckle", double(s.pass2Despeckle), 1},
                  {"despeckle count", double(s.pass2DespeckleCountThreshold), 5},
                  {"despeckle luminance", double(s.pass2DespeckleLuminanceThreshold), 5000},
                  {"despeckle difference", s.pass2DespeckleDifferenceAmount, double(2.6f)},
                  {"close in", double(s.pass2DespeckleAverageCloseIn), 0}};
    for (const Value& v : values) EXPECT_NEAR(v.got, v.want, 1e-6 * (1 + std::abs(v.want))) << v.name;
}

TEST(DemosaicTileRecord, HalfFloatOutputTurnsTheAlphaIntoHalfOne) {
    demosaicTileOutput_s out;
    EXPECT_EQ(out.alphaOne, 65535);
    const struct {
        bool flag;
        uint16_t alpha;
    } steps[] = {{true, 0x3C00}, {true, 0x3C00}, {false, 65535}};
    for (const auto& step : steps) {
        out.enableHALF(step.flag);
        EXPECT_EQ(out.alphaOne, step.alpha);
        EXPECT_EQ(out.outputHalf, step.flag);
    }
}

class DemosaicTileProviderTest : public TilesTest {};

TEST_F(DemosaicTileProviderTest, CannotBeMadeWithoutTheDeviceDemosaic) {
    CFakeRawImage* raw = fakeRawImage();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(throwsTelmora([&] { DemosaicTileProvider p(raw, phasedRecord(0), 0, 0, 16, 12, false, true); }));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(raw->retainCount(), 1u);
}

// With the program files the provider demosaics: tiles asked from four threads at once equal the same
// tiles asked one after another (the calls share the raw environment's buffers), each with alpha one.
TEST_F(DemosaicTileProviderTest, TilesAskedAtOnceEqualTilesAskedInTurn) {
    if (!openCLDeviceAvailable(CL_DEVICE_TYPE_CPU)) GTEST_SKIP() << "no OpenCL platform offers a CPU device";
    setOpenCLKernelDirectoryForTesting(TELMORA_BUILD_DIR "/Telmora.bundle/Resources");
    CFakeRawImage* raw = fakeRawImage(64, 48);
    reconstructionDataV4_s record = referenceNoiseRecord();
    record.bitmapType = 3;
    std::unique_ptr<DemosaicTileProvider> provider;
    testing::internal::CaptureStdout();
    try {
        provider = std::make_unique<DemosaicTileProvider>(raw, record, 0, 0, 64, 48, false, false);
    } catch (CTelmoraException* e) {
        delete e;
    }
    const std::string setUp = testing::internal::GetCapturedStdout();
    setOpenCLKernelDirectoryForTesting(nullptr);
    ASSERT_TRUE(provider) << setUp;

    const size_t rects[4][2] = {{0, 0}, {32, 0}, {0, 24}, {32, 24}};
    std::vector<std::vector<uint16_t>> serial(4, std::vector<uint16_t>(32 * 24 * 4, 0xBEEF)), parallel = serial;
    bool ok[8] = {};
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4; ++i)
        ok[i] = provider->provideImageData(serial[i].data(), 32 * 8, rects[i][0], rects[i][1], 32, 24, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            ok[4 + i] = provider->provideImageData(parallel[i].data(), 32 * 8, rects[i][0], rects[i][1], 32, 24, nullptr);
        });
    for (std::thread& t : threads) t.join();
    const std::string out = testing::internal::GetCapturedStdout();
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(ok[i]) << i << ": " << out;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(parallel[i], serial[i]) << i;
        size_t alphaOne = 0;
        for (size_t k = 3; k < serial[i].size(); k += 4) alphaOne += serial[i][k] == 65535;
        EXPECT_EQ(alphaOne, serial[i].size() / 4) << i;
    }
}

// An X-Trans record renders through the same provider: every tile of a region placed off the sensor's
// first period comes back, and tiles equal the same pixels of one tile over the whole region.
TEST_F(DemosaicTileProviderTest, XTransTilesEqualOneTileOverTheRegion) {
    if (!openCLDeviceAvailable(CL_DEVICE_TYPE_CPU)) GTEST_SKIP() << "no OpenCL platform offers a CPU device";
    setOpenCLKernelDirectoryForTesting(TELMORA_BUILD_DIR "/Telmora.bundle/Resources");
    CFakeRawImage* raw = fakeRawImage(128, 96);
    reconstructionDataV4_s record = referenceNoiseRecord();
    record.bitmapType = 13;
    std::unique_ptr<DemosaicTileProvider> provider;
    testing::internal::CaptureStdout();
    try {
        provider = std::make_unique<DemosaicTileProvider>(raw, record, 10, 7, 96, 72, false, false);
    } catch (CTelmoraException* e) {
        delete e;
    }
    const std::string setUp = testing::internal::GetCapturedStdout();
    setOpenCLKernelDirectoryForTesting(nullptr);
    ASSERT_TRUE(provider) << setUp;
    std::vector<uint16_t> whole(96 * 72 * 4, 0xBEEF);
    testing::internal::CaptureStdout();
    const bool wholeDone = provider->provideImageData(whole.data(), 96 * 8, 0, 0, 96, 72, nullptr);
    const size_t rects[4][2] = {{0, 0}, {48, 0}, {0, 36}, {48, 36}};
    std::vector<std::vector<uint16_t>> parts(4, std::vector<uint16_t>(48 * 36 * 4, 0xBEEF));
    bool ok[4] = {};
    for (int i = 0; i < 4; ++i)
        ok[i] = provider->provideImageData(parts[i].data(), 48 * 8, rects[i][0], rects[i][1], 48, 36, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(wholeDone) << out;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(ok[i]) << i << ": " << out;
        size_t differ = 0;
        for (size_t y = 0; y < 36; ++y)
            for (size_t x = 0; x < 48 * 4; ++x)
                differ += parts[i][y * 48 * 4 + x] != whole[(y + rects[i][1]) * 96 * 4 + rects[i][0] * 4 + x];
        EXPECT_EQ(differ, 0u) << i;
    }
}
