// The X-Trans sequence measured with the engines' kit: ground truth mosaicked in the eighteen layouts with
// black levels, run through processRAWSubTile on the device, and compared with the truth and with a numpy
// same-colour 5x5 mean.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "recon/opencl/tests/NumpyCheck.h"
#include "recon/opencl/tests/RawTestSupport.h"
#include "testing/Tools.h"
#include "testing/engines/EngineKit.h"

namespace {

namespace kit = telmora::engines;
using namespace rawtest;

constexpr uint32_t kWidth = 192, kHeight = 144;
constexpr float kScale = 40000.0f;
constexpr uint16_t kBlacks[3] = {256, 240, 260};  // red, green, blue

uint32_t layoutOf(int32_t bitmapType) { return kit::kXTrans0 + uint32_t(bitmapType - 9); }

struct rendered_s {
    kit::image_s ours, truth;
    std::vector<uint16_t> raw, corrected;  // corrected: black subtracted, the sequence's own first step
    bool ok = false;
};

reconstructionDataV4_s xtransRecord(int32_t bitmapType) {
    reconstructionDataV4_s r = plainBayerRecord(bitmapType);
    r.blackLevels[0] = kBlacks[0];
    r.blackLevels[1] = r.blackLevels[2] = kBlacks[1];
    r.blackLevels[3] = kBlacks[2];
    r.factors[0] = r.factors[1] = r.factors[2] = 1.0f;
    r.fujiCAParameters = fujiCAParameters_s{};
    r.fujiDirectionsNoiseFactor = 0.25f;
    r.fujiGreenSmoothingEnabled = 0;
    r.redBlueDefringe = 0;
    r.redBlueRangeLimit = 1;
    r.fullWidth = int32_t(kWidth);
    r.fullHeight = int32_t(kHeight);
    return r;
}

struct XTransQuality : testing::Test {
    void SetUp() override {
        if (!openCLDeviceAvailable(CL_DEVICE_TYPE_CPU)) GTEST_SKIP() << "no OpenCL platform offers a CPU device";
        tables = std::make_unique<NoiseTables>(plainBayerRecord());
        ASSERT_TRUE(tables->ok);
    }
    // The whole sensor as one sub-tile.
    rendered_s render(kit::sceneKind kind, const reconstructionDataV4_s& record) {
        rendered_s out;
        const kit::image_s scene = kit::makeScene(kind, kWidth, kHeight);
        kit::mosaicSpec_s spec;
        spec.pattern = layoutOf(record.bitmapType);
        std::copy(kBlacks, kBlacks + 3, spec.blacks);
        spec.scale = kScale;
        std::copy(gains, gains + 3, spec.gains);
        out.raw = kit::mosaic(scene, spec);
        const std::vector<uint16_t>& raw = out.raw;
        out.truth = kit::scaled(scene, kScale);
        out.corrected.resize(raw.size());
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) {
                const size_t i = size_t(y) * kWidth + x;
                out.corrected[i] = uint16_t(std::max(0, int(raw[i]) - kBlacks[kit::siteChannel(spec.pattern, 3, y, x)]));
            }
        out.ours = renderTarget(out.raw, record, IRect{0, int32_t(kHeight), 0, int32_t(kWidth)});
        out.ok = out.ours.width == kWidth;
        return out;
    }
    // The target (sensor rows, columns) of the mosaic through processRAWSubTile with a border of 16.
    kit::image_s renderTarget(std::vector<uint16_t>& raw, const reconstructionDataV4_s& record, IRect target) {
        openCLBitmap_s sensor{};
        setBitmap(&sensor, raw.data(), int32_t(kWidth), int32_t(kHeight), 1, 2, 100.0f, int32_t(kWidth) * 2);
        RawEnvironment e(record, 0, &tables->t);
        EXPECT_TRUE(e.ok);
        if (!e.ok) return {};
        IRect p{};
        Captured text;
        const bool done = processRAWSubTile(e.env.get(), &sensor, target, &p, 18, 16);
        const std::string printed = text.text();
        EXPECT_TRUE(done) << printed;
        EXPECT_EQ(printed, "");
        if (!done) return {};
        const int32_t pw = p.maxcol - p.mincol;
        const uint16_t* rgb = e.env->mems[e.env->product];
        kit::image_s out(uint32_t(target.maxcol - target.mincol), uint32_t(target.maxrow - target.minrow), 3);
        for (uint32_t y = 0; y < out.height; ++y)
            for (uint32_t x = 0; x < out.width; ++x)
                for (uint32_t c = 0; c < 3; ++c)
                    out.at(x, y, c) = rgb[(size_t(target.minrow + int32_t(y) - p.minrow) * pw +
                                           size_t(target.mincol + int32_t(x) - p.mincol)) * 3 + c];
        return out;
    }
    std::unique_ptr<NoiseTables> tables;
    float gains[3] = {1.0f, 1.0f, 1.0f};  // of the mosaic, per channel
};

TEST_F(XTransQuality, FlatFieldsStayExactInEveryLayout) {
    for (bool everyStep : {false, true}) {
        for (int32_t type = 9; type <= 26; ++type) {
            SCOPED_TRACE(testing::Message() << "type " << type << (everyStep ? ", every step" : ""));
            reconstructionDataV4_s r = xtransRecord(type);
            if (everyStep) {
                r.SPEEnabled = r.DESEnabled = r.HREnabled = true;
                r.HRGreenClip = 1.0f;
                std::fill(r.clipLevels, r.clipLevels + 3, 65535.0f);
                r.DESNoiseFactor = 1.0f;
                r.fujiCAParameters.FujiCAEnable = 1;
                r.fujiCAParameters.numberOfPoints = 2;
                r.fujiCAParameters.maxDistance = 200;
                r.fujiGreenSmoothingEnabled = 1;
                r.fujiGreenSmoothingThreshold = 100;
                r.fujiGreenSmoothingAdjuster = 0.5f;
                r.fujiGreenSmoothingSharpeningAmount = 0.5f;
                r.redBlueDefringe = 10;
            }
            // Every step on also takes channel gains that the record's factors undo.
            const float factors[3] = {2.0f, 1.0f, 4.0f / 3.0f}, flat[3] = {0.4f, 0.5f, 0.3f};
            float want[3];
            for (int c = 0; c < 3; ++c) {
                gains[c] = everyStep ? 1.0f / factors[c] : 1.0f;
                r.factors[c] = everyStep ? factors[c] : 1.0f;
                const int64_t raw = std::lround(double(flat[c]) * kScale * double(gains[c]));
                want[c] = float((raw * std::lround(double(r.factors[c]) * 4096.0) + 2048) >> 12);
            }
            const rendered_s out = render(kit::sceneKind::flat, r);
            ASSERT_TRUE(out.ok);
            int wrong = 0;
            for (uint32_t y = 0; y < kHeight; ++y)
                for (uint32_t x = 0; x < kWidth; ++x)
                    for (uint32_t c = 0; c < 3; ++c) wrong += out.ours.at(x, y, c) != want[c];
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST_F(XTransQuality, SmoothSceneAgainstTheTruth) {
    for (int32_t type : {9, 16, 26}) {
        SCOPED_TRACE(type);
        const rendered_s out = render(kit::sceneKind::ramp, xtransRecord(type));
        ASSERT_TRUE(out.ok);
        const double psnr = kit::psnr(out.ours, out.truth, 65535.0, 8);
        std::printf("X-Trans type %d smooth scene: %.2f dB\n", type, psnr);
        EXPECT_GE(psnr, 40.0);
    }
}

TEST_F(XTransQuality, EdgeSceneBeatsASameColourMean) {
    if (!opencltest::NumpyCheck::available()) {
        std::string out;
        ASSERT_FALSE(telmora::testing::capture("test -x /usr/bin/python3", &out))
            << "python3 is present but numpy is not: install it (scripts/install-deps)";
        GTEST_SKIP() << "python3 with numpy is not installed";
    }
    for (int32_t type : {9, 21}) {
        SCOPED_TRACE(type);
        const rendered_s out = render(kit::sceneKind::angledEdge, xtransRecord(type));
        ASSERT_TRUE(out.ok);
        opencltest::NumpyCheck np;
        uint8_t pattern[36];
        for (int i = 0; i < 36; ++i) pattern[i] = uint8_t(kit::siteChannel(layoutOf(type), 3, i / 6, i % 6));
        np.write("mosaic", out.corrected.data(), out.corrected.size());
        np.write("pattern", pattern, 36);
        std::string text;
        ASSERT_TRUE(telmora::testing::capture("/usr/bin/python3 " TELMORA_SOURCE_DIR
                                              "/recon/opencl/tests/xtrans_baseline.py " +
                                                  np.path("mosaic") + " " + std::to_string(kWidth) + " " +
                                                  std::to_string(kHeight) + " " + np.path("pattern") + " " +
                                                  np.path("out") + " 2>&1",
                                              &text))
            << text;
        const std::vector<float> mean = np.read<float>("out");
        ASSERT_EQ(mean.size(), size_t(kWidth) * kHeight * 3);
        kit::image_s baseline(kWidth, kHeight, 3);
        baseline.v = mean;
        const double ours = kit::psnr(out.ours, out.truth, 65535.0, 8);
        const double theirs = kit::psnr(baseline, out.truth, 65535.0, 8);
        std::printf("X-Trans type %d edge scene: %.2f dB, same-colour 5x5 mean %.2f dB\n", type, ours, theirs);
        EXPECT_GE(ours, theirs + 2.0);
    }
}

// Every step on, the sensor in sub-tiles of several sizes and phases: each target pixel is the one the whole
// sensor gives, so no kernel reads beyond the border.
TEST_F(XTransQuality, SubTilesEqualTheWholeSensor) {
    reconstructionDataV4_s r = xtransRecord(14);
    r.SPEEnabled = r.DESEnabled = true;
    r.SPEHotNoiseFactor = 1.0f;
    r.SPEDeadNoiseFactor = 1.0f;
    r.SPEDeadNoticeabilityFactor = 0.5f;
    r.DESNoiseFactor = 0.5f;
    r.fujiCAParameters.FujiCAEnable = 1;
    r.fujiCAParameters.numberOfPoints = 3;
    r.fujiCAParameters.maxDistance = 120;
    const float lateral[3] = {0.0f, 0.01f, 0.03f}, red[3] = {0.0f, 0.02f, 0.04f}, blue[3] = {0.0f, -0.02f, -0.03f};
    std::copy(lateral, lateral + 3, r.fujiCAParameters.CA_LR);
    std::copy(red, red + 3, r.fujiCAParameters.CA_red);
    std::copy(blue, blue + 3, r.fujiCAParameters.CA_blu);
    r.fujiGreenSmoothingEnabled = 1;
    r.fujiGreenSmoothingThreshold = 200;
    r.fujiGreenSmoothingAdjuster = 0.5f;
    r.fujiGreenSmoothingSharpeningAmount = 0.5f;
    r.redBlueDefringe = 100;
    rendered_s whole = render(kit::sceneKind::zonePlate, r);
    ASSERT_TRUE(whole.ok);
    const IRect targets[] = {{0, 72, 0, 96}, {72, 144, 96, 192}, {31, 77, 50, 131}, {5, 6, 100, 101}, {100, 144, 0, 17}};
    for (const IRect& t : targets) {
        SCOPED_TRACE(testing::Message() << t.minrow << ".." << t.maxrow << " x " << t.mincol << ".." << t.maxcol);
        const kit::image_s part = renderTarget(whole.raw, r, t);
        ASSERT_EQ(part.width, uint32_t(t.maxcol - t.mincol));
        int differ = 0;
        for (uint32_t y = 0; y < part.height; ++y)
            for (uint32_t x = 0; x < part.width; ++x)
                for (uint32_t c = 0; c < 3; ++c)
                    differ += part.at(x, y, c) != whole.ours.at(x + uint32_t(t.mincol), y + uint32_t(t.minrow), c);
        EXPECT_EQ(differ, 0);
    }
}

}  // namespace
