// The EXR CMOS sequence measured with the engines' kit: ground truth mosaicked in the four layouts with black
// levels and channel gains, run through processRAWSubTile on the device into a destination tile, and compared
// with the truth read on the output grid.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "recon/opencl/tests/RawTestSupport.h"
#include "testing/engines/EngineKit.h"

namespace {

namespace kit = telmora::engines;
using namespace rawtest;

// The scene is given in sensor pixels, 224 by 176. The sensor rectangles derived from kGrids reach
// at most row 128 and column 176, so a new grid has to keep its own rectangle inside these sizes
// too.
constexpr uint32_t kWidth = 224, kHeight = 176;
constexpr float kScale = 40000.0f;
constexpr uint16_t kBlacks[3] = {256, 240, 260};  // red, green, blue
// Red is recorded at half strength and blue at 0.8, so exrRecord asks for factors of 2 and 1.25.
// The result should then return to the scene's own colours, which is why the truth is scaled by
// kScale alone.
constexpr float kGains[3] = {0.5f, 1.0f, 0.8f};   // undone by the record's factors

// Of the four black level entries, 0 is red, 1 and 2 are both green and 3 is blue, while the
// factors have one entry per colour. The optional steps this function sets are switched off here,
// so a test turns on what it needs afterwards.
reconstructionDataV4_s exrRecord(int32_t bitmapType, float hs, float vs) {
    reconstructionDataV4_s r = plainBayerRecord(bitmapType);
    r.blackLevels[0] = kBlacks[0];
    r.blackLevels[1] = r.blackLevels[2] = kBlacks[1];
    r.blackLevels[3] = kBlacks[2];
    r.factors[0] = 1.0f / kGains[0];
    r.factors[1] = 1.0f;
    r.factors[2] = 1.0f / kGains[2];
    r.fujiLensParameters = fujiLensParameters_s{};
    r.fujiDirectionsNoiseFactor = 1.0f;
    r.fujiGreenReconstructionCopyRaw = 0;
    r.fujiGreenSmoothingEnabled = 0;
    r.redBlueDefringe = 0;
    r.redBlueRangeLimit = 64;
    r.redBlueGradientThreshold = 2000;
    r.colorSmoothingEnabled = 0;
    r.resampleHorizScale = hs;
    r.resampleVertScale = vs;
    r.resampleSharpness = 0.8f;
    r.resamplePower = 1.0f;
    r.resampleRadial = 0;
    r.fullWidth = int32_t(kWidth);
    r.fullHeight = int32_t(kHeight);
    return r;
}

// ok stays false, and the product sizes stay 0, until the device result has been read back. The
// truth is filled in before the device is touched, so its presence says nothing about success.
struct rendered_s {
    kit::image_s ours, truth;
    int32_t productWidth = 0, productHeight = 0;
    bool ok = false;
};

struct EXRCMOSQuality : testing::Test {
    void SetUp() override {
        if (!openCLDeviceAvailable(CL_DEVICE_TYPE_CPU)) GTEST_SKIP() << "no OpenCL platform offers a CPU device";
    }
    // One destination tile of the output grid, demosaiced from the sensor rectangle under it as the driver
    // hands it (the destination's columns over the horizontal scale, its rows over half the vertical one).
    rendered_s render(kit::sceneKind kind, const reconstructionDataV4_s& record, IRect destination) {
        rendered_s out;
        const kit::image_s scene = kit::makeScene(kind, kWidth, kHeight);
        kit::mosaicSpec_s spec;
        // The pattern comes from the record's own bitmap type, so the mosaic and the sequence
        // under test agree on the layout for each type.
        spec.pattern = kit::exrCMOSPattern(record.bitmapType);
        std::copy(kBlacks, kBlacks + 3, spec.blacks);
        std::copy(kGains, kGains + 3, spec.gains);
        spec.scale = kScale;
        std::vector<uint16_t> raw = kit::mosaic(scene, spec);
        // One output row covers 2 / vs sensor rows. With hs 0.75 and vs 1.5 both ratios are 0.75,
        // and an output step is 1.333 sensor pixels either way. With vs 1 the row ratio is 0.5,
        // and an output row stands for two sensor rows.
        const double hs = record.resampleHorizScale, rows = record.resampleVertScale / 2.0;
        const int32_t ow = destination.maxcol - destination.mincol, oh = destination.maxrow - destination.minrow;
        // The truth is sampled at the output pixels' positions in sensor coordinates. The third
        // grid gives 96 by 80 pixels starting at column 42.67 and row 21.33. Scaling by kScale
        // puts it in the same units as the 16-bit product.
        out.truth = kit::scaled(kit::sampledOnGrid(scene, uint32_t(ow), uint32_t(oh), destination.mincol / hs,
                                                   destination.minrow / rows, 1.0 / hs, 1.0 / rows),
                                kScale);
        NoiseTables tables(record);
        EXPECT_TRUE(tables.ok);
        RawEnvironment e(record, 0, &tables.t);
        EXPECT_TRUE(e.ok);
        // This function returns a value, so gtest's ASSERT macros cannot be used in it. Failures
        // are recorded with EXPECT, and the early return leaves ok false for the caller to assert
        // on.
        if (!e.ok || !tables.ok) return out;
        // This has to be set before the sub-tile runs, because the product takes its size from
        // this rectangle and not from the sensor rectangle.
        e.env->destinationTileRect = destination;
        // All four edges are rounded down. The third grid's columns 32 to 128 become 42 to 170,
        // and its rows 16 to 96 become 21 to 128.
        const IRect sensorRect{int32_t(std::floor(destination.minrow / rows)), int32_t(std::floor(destination.maxrow / rows)),
                               int32_t(std::floor(destination.mincol / hs)), int32_t(std::floor(destination.maxcol / hs))};
        openCLBitmap_s sensor{};
        setBitmap(&sensor, raw.data(), int32_t(kWidth), int32_t(kHeight), 1, 2, 100.0f, int32_t(kWidth) * 2);
        IRect p{};
        Captured text;
        const bool done = processRAWSubTile(e.env.get(), &sensor, sensorRect, &p, 18, 16);
        const std::string printed = text.text();
        EXPECT_TRUE(done) << printed;
        // Printed text counts as a failure even when the call reports success, so a complaint
        // about leftover buffers or a failed step cannot pass unnoticed.
        EXPECT_EQ(printed, "");
        if (!done) return out;
        const openCLBufferSpec_s& product = e.env->C.specs[e.env->product];
        out.productWidth = product.width;
        out.productHeight = product.height;
        // A row of the product is three 16-bit samples per pixel, 6 bytes, so 128 columns take
        // 768. The image is built here while the environment that holds the host buffer is still
        // in scope.
        out.ours = kit::fromRGB(e.env->mems[e.env->product], uint32_t(product.width), uint32_t(product.height),
                                uint64_t(product.width) * 6, 16);
        out.ok = true;
        return out;
    }
};

// The rectangle lists its rows first: IRect{32, 128, 48, 176} is rows 32 to 128 and columns 48 to
// 176, an output of 128 by 96 pixels.
struct grid_s {
    float hs, vs;
    IRect destination;
};
// Unit scales; row pairs merged (half the rows); a fractional grid.
const grid_s kGrids[] = {{1.0f, 2.0f, IRect{32, 128, 48, 176}},
                         {1.0f, 1.0f, IRect{16, 64, 32, 176}},
                         {0.75f, 1.5f, IRect{16, 96, 32, 128}}};

TEST_F(EXRCMOSQuality, FlatFieldsStayExactInEveryLayoutAndFillTheDestinationTile) {
    for (bool everyStep : {false, true})
        for (const grid_s& g : kGrids)
            for (int32_t type = 27; type <= 30; ++type) {
                SCOPED_TRACE(testing::Message() << "type " << type << ", scales " << g.hs << " " << g.vs
                                                << (everyStep ? ", every step" : ""));
                reconstructionDataV4_s r = exrRecord(type, g.hs, g.vs);
                // With every step on, the result must still be the same flat values. The clip
                // levels of 65535 lie far above the field, whose largest value is 20000, and
                // moving sample positions for the lens cannot change a constant colour.
                if (everyStep) {
                    r.DESEnabled = r.HREnabled = true;
                    r.HRGreenClip = 1.0f;
                    std::fill(r.clipLevels, r.clipLevels + 3, 65535.0f);
                    r.DESNoiseFactor = 1.0f;
                    r.DESMethod = 1;
                    r.fujiGreenSmoothingEnabled = 1;
                    r.fujiGreenSmoothingThreshold = 100;
                    r.fujiGreenSmoothingAdjuster = 0.5f;
                    r.fujiGreenSmoothingSharpeningAmount = 0.5f;
                    r.redBlueDefringe = 10;
                    r.colorSmoothingEnabled = 1;
                    r.colorSmoothingSharpnessAmount = 0.5f;
                    r.fujiLensParameters.FujiLensCorrectionEnable = 1;
                    r.fujiLensParameters.numberOfPoints = 3;
                    r.fujiLensParameters.maxDistance = 150.0f;
                    // The length ratios rise and pass 1. Ratios that leave no two distinct points
                    // to interpolate between would switch the correction off, and this case would
                    // then not exercise it.
                    const float lengths[3] = {0.5f, 1.0f, 1.5f}, factors[3] = {0.0f, 2.0f, 5.0f};
                    std::copy(lengths, lengths + 3, r.fujiLensParameters.lengthRatio);
                    std::copy(factors, factors + 3, r.fujiLensParameters.factor);
                }
                const rendered_s out = render(kit::sceneKind::flat, r, g.destination);
                ASSERT_TRUE(out.ok);
                EXPECT_EQ(out.productWidth, g.destination.maxcol - g.destination.mincol);
                EXPECT_EQ(out.productHeight, g.destination.maxrow - g.destination.minrow);
                // Each colour's samples are flat on the sensor: the gain undoes the kit's, within its rounding.
                int32_t want[3];
                for (int c = 0; c < 3; ++c) {
                    const float v = c == 0 ? 0.4f : c == 1 ? 0.5f : 0.3f;
                    // This repeats the fixed-point arithmetic with 12 fractional bits. Red is
                    // stored as 0.4 * 40000 * 0.5 = 8000 above black, its gain is 8192, and (8000
                    // * 8192 + 2048) >> 12 gives 16000. Green comes to 20000 and blue, from 9600
                    // and a gain of 5120, to 12000.
                    const int64_t level = int64_t(std::round(double(v) * kScale * kGains[c]));
                    const int64_t gain = int64_t(std::round(4096.0 / kGains[c]));
                    want[c] = int32_t((level * gain + 2048) >> 12);
                }
                // Differing samples are counted and reported once, which avoids thousands of
                // failure lines. The comparison is exact, since integers of this size have exact
                // float values.
                int wrong = 0;
                for (uint32_t y = 0; y < out.ours.height; ++y)
                    for (uint32_t x = 0; x < out.ours.width; ++x)
                        for (uint32_t c = 0; c < 3; ++c) wrong += out.ours.at(x, y, c) != float(want[c]);
                EXPECT_EQ(wrong, 0) << "first pixel " << out.ours.at(0, 0, 0) << " " << out.ours.at(0, 0, 1) << " "
                                    << out.ours.at(0, 0, 2) << ", wanted " << want[0] << " " << want[1] << " " << want[2];
            }
}

TEST_F(EXRCMOSQuality, SmoothSceneAgainstTheTruthOnTheOutputGrid) {
    for (const grid_s& g : kGrids)
        for (int32_t type : {27, 30}) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", scales " << g.hs << " " << g.vs);
            reconstructionDataV4_s r = exrRecord(type, g.hs, g.vs);
            r.fujiGreenSmoothingEnabled = 1;
            r.fujiGreenSmoothingThreshold = 100;
            r.fujiGreenSmoothingAdjuster = 0.5f;
            r.colorSmoothingEnabled = 1;
            r.colorSmoothingSharpnessAmount = 0.5f;
            const rendered_s out = render(kit::sceneKind::ramp, r, g.destination);
            ASSERT_TRUE(out.ok);
            const double psnr = kit::psnr(out.ours, out.truth, 65535.0, 4);
            std::printf("EXR CMOS type %d scales %.2f %.2f smooth scene: %.2f dB\n", type, g.hs, g.vs, psnr);
            // Against a peak of 65535, 35 dB allows a root mean square error of about 1165. The
            // figure is printed first, so a loss of quality that stays above the limit can still
            // be seen in the log.
            EXPECT_GE(psnr, 35.0);
        }
}

}  // namespace
