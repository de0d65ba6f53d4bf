// The driver of the version-2 engine: refused blocks and records, the colour phase, the stage flags and
// functions, the margins, the tiling, the aspect resampling and the values it derives for the stages.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "platform/sys/System.h"
#include "recon/v2/tests/BayerV2Fixtures.h"

using namespace v2_test;
namespace eng = telmora::engines;

namespace {

// A block of w x h at (x, y) in a sensor image of W x H (samples 0), with its output buffer.
struct block_s {
    // The vectors own the samples and the output, and the descriptor only points into them. A
    // copied block_s would have a descriptor that still points into the original's buffers, so
    // build one where it is used.
    std::vector<uint16_t> raw;
    std::vector<uint8_t> out;
    imageBlockDescriptor_s d{};
    block_s(int64_t W, int64_t H, int64_t x, int64_t y, int64_t w, int64_t h) : raw(size_t(W * H), 1000) {
        d.activeWidth = W, d.activeHeight = H;
        d.rawBase = raw.data();
        // Byte strides: a raw sample is 16 bits, so a row of 96 takes 192 bytes. An output pixel
        // is three 16-bit components, so a row of 80 pixels takes 480 bytes.
        d.rawRowBytes = uint64_t(W) * 2;
        d.width = w, d.height = h;
        d.rowBytes = uint64_t(w) * 6;
        out.assign(size_t(d.rowBytes * uint64_t(h)), 0);
        d.pixels = out.data();
        d.x = x, d.y = y;
        d.bitsPerComponent = 16;
    }
};

// One departure from the linear record. The change gets both the record and the descriptor,
// because a refusal can depend on either or on the two together, as chroma blur does with the
// position of the block.
struct refusal_s {
    const char* what;
    std::function<void(reconstructionDataV2_s&, imageBlockDescriptor_s&)> change;
    bool accepted;
};

TEST(BayerV2Driver, RefusesWhatItWasNotBuiltForAndAcceptsTheRest) {
    // A setting counts only while its stage is on: a highlight clip of 0.9 is refused with
    // highlights on and accepted with them off. The clip 921/1024 lies 6.25e-8 above the 0.899414
    // of the accepted case's name, about one float step, so a comparison with a tolerance would
    // fail here. In the edge cases the block ends exactly on the image border (8 + 88 = 96, 8 + 56
    // = 64), which is valid without chroma blur, while 8 + 90 = 98 is past it.
    const refusal_s cases[] = {
        {"the linear record", [](auto&, auto&) {}, true},
        {"green split off", [](auto& r, auto&) { r.greenSplitEnabled = false; }, false},
        {"highlights at 0.899414", [](auto& r, auto&) { r.HREnabled = true; }, true},
        {"highlights at 0.9", [](auto& r, auto&) { r.HREnabled = true, r.HRGreenClip = 0.9f; }, false},
        {"highlights at 921/1024", [](auto& r, auto&) { r.HREnabled = true, r.HRGreenClip = 0.8994140625f; }, false},
        {"highlights off at 0.9", [](auto& r, auto&) { r.HRGreenClip = 0.9f; }, true},
        {"despeckle without black extension",
         [](auto& r, auto&) { r.despeckleBlackNoiseEnabled = true, r.blackLevelExtendEnabled = false; }, false},
        {"despeckle factor 2.9", [](auto& r, auto&) { r.despeckleBlackNoiseEnabled = true, r.blackDespeckleNoiseFactor = 2.9f; }, false},
        {"despeckle factor 3.0", [](auto& r, auto&) { r.despeckleBlackNoiseEnabled = true; }, true},
        {"robust stuck pixels", [](auto& r, auto&) { r.SPEEnabled = r.SPERobust = true; }, false},
        {"half-size method 1", [](auto& r, auto&) { r.halfSizeMethod = 1; }, false},
        {"adaptive normalisation method 1", [](auto& r, auto&) { r.adaptiveNormalizationMethod = 1; }, false},
        {"hard adaptive normalisation", [](auto& r, auto&) { r.adaptiveNormalizationHard = 1; }, false},
        {"chroma blur inside", [](auto& r, auto&) { r.chromaBlurEnabled = true; }, true},
        {"chroma blur at column 0", [](auto& r, auto& d) { r.chromaBlurEnabled = true, d.x = 0; }, false},
        {"chroma blur at row 0", [](auto& r, auto& d) { r.chromaBlurEnabled = true, d.y = 0; }, false},
        {"chroma blur at the right edge", [](auto& r, auto& d) { r.chromaBlurEnabled = true, d.width = 88; }, false},
        {"chroma blur at the bottom edge", [](auto& r, auto& d) { r.chromaBlurEnabled = true, d.height = 56; }, false},
        {"chroma blur with chroma scaling", [](auto& r, auto&) { r.chromaBlurEnabled = true, r.chromaScaleMethod = 1; }, false},
        {"chroma blur with hard chroma scaling", [](auto& r, auto&) { r.chromaBlurEnabled = true, r.chromaScaleHard = true; }, false},
        {"pattern 0x12345678", [](auto& r, auto&) { r.pattern = 0x12345678; }, false},
        {"X-Trans pattern", [](auto& r, auto&) { r.pattern = eng::kXTrans0; }, false},
        {"odd column", [](auto&, auto& d) { d.x = 9; }, false},
        {"odd row", [](auto&, auto& d) { d.y = 7; }, false},
        {"block past the image", [](auto&, auto& d) { d.width = 90; }, false},
        {"no raw samples", [](auto&, auto& d) { d.rawBase = nullptr; }, false},
        {"rows shorter than the image", [](auto&, auto& d) { d.rawRowBytes = 150; }, false},
        {"output rows too short", [](auto&, auto& d) { d.rowBytes = 6 * uint64_t(d.width) - 1; }, false},
        {"x scale NaN", [](auto& r, auto&) { r.xScale = NAN; }, false},
        {"x scale 0", [](auto& r, auto&) { r.xScale = 0.0f; }, false},
        {"y scale negative", [](auto& r, auto&) { r.yScale = -1.5f; }, false},
        {"x scale 0.7", [](auto& r, auto&) { r.xScale = 0.7f; }, false},
        {"gain 0", [](auto& r, auto&) { r.factors[1] = 0.0f; }, false},
        {"gain NaN", [](auto& r, auto&) { r.factors[2] = NAN; }, false},
        {"gamma 0", [](auto& r, auto&) { r.gamma = 0.0f; }, false},
        {"infinite black", [](auto& r, auto&) { r.blacks[3] = INFINITY; }, false},
        {"noise factor past the tables", [](auto& r, auto&) { r.factors[0] = r.factors[1] = r.factors[2] = 1e-9f; }, false},
        {"desaturation band past full scale", [](auto& r, auto&) { r.shadowDesaturateAmount = 1, r.shadowDesaturatePoint = 1.5f; }, false},
    };
    for (const refusal_s& c : cases) {
        SCOPED_TRACE(c.what);
        // A new block and record for each case, so that one change can't leak into the next. The
        // change comes after the buffers are sized, so a case that enlarges the block must be one
        // that is refused; the accepted cases leave the descriptor as it was built.
        block_s b(96, 64, 8, 8, 80, 48);
        reconstructionDataV2_s r = linearRecord(eng::kRGGB);
        c.change(r, b.d);
        EXPECT_EQ(bayerReconstructionV2(&b.d, &r), c.accepted ? 1u : 0u);
    }
    // Null pointers give the same 0 as a refused record, not a crash.
    EXPECT_EQ(bayerReconstructionV2(nullptr, nullptr), 0u);
}

TEST(BayerV2Driver, SaysWhichBitDepthItDoesNotKnow) {
    block_s b(96, 64, 8, 8, 80, 48);
    b.d.bitsPerComponent = 8;
    const reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    // The capture must start before the call. The comparison is with the entire captured text, so
    // a second message, or a missing line break, fails the test as well.
    testing::internal::CaptureStdout();
    EXPECT_EQ(bayerReconstructionV2(&b.d, &r), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bayerReconstructionV2: unknown bit depth 8 bits\n");
}

// Each known pattern is one byte repeated four times. A word that isn't one of them gives -1,
// which is how a caller tells an unknown pattern from phase 0.
TEST(BayerV2Driver, KnowsTheFourBayerPhases) {
    EXPECT_EQ(bayerV2PhaseOf(0x49494949), 0);
    EXPECT_EQ(bayerV2PhaseOf(0x61616161), 1);
    EXPECT_EQ(bayerV2PhaseOf(0x16161616), 2);
    EXPECT_EQ(bayerV2PhaseOf(0x94949494), 3);
    EXPECT_EQ(bayerV2PhaseOf(0x12345678), -1);
}

// The stages a record turns on. Stages this build does not have run as off, their margins too.
// The portable forms; the vector forms the driver moves on to are checked below.
TEST(BayerV2Driver, SetsTheStagesTheRecordTurnsOn) {
    // Has to exist before the first prepare(), since that is where the stage functions are chosen.
    // It lasts to the end of the test and so covers all the cases.
    CScopedPortableCode portable;
    struct flags_s {
        const char* what;
        std::function<void(reconstructionDataV2_s&)> change;
        // The complete mask, not only the added bits. The plain record gives 0x3284 and an option
        // adds to it: despeckle 0x1, green split 0x2, highlights 0x8, stuck pixels 0x10, vignette
        // 0x20, chroma blur 0x140, noise reduction 0x400, sharpening 0x800.
        uint32_t flags;
        // Null where the green split doesn't run. A generic DNG needs a non-zero greenBayerSplit
        // and isn't switched on by greenSplitRed alone; another camera is switched on by its model
        // values.
        bayerV2StageFunction greenSplit;
        // Form 3 serves plain gains and form 4 a full matrix or active offsets. With chroma blur,
        // forms 1 and 2 take the places of 3 and 4. Offsets that biasOff cancels fall back to form
        // 3.
        bayerV2StageFunction output;
    };
    const flags_s cases[] = {
        {"nothing optional", [](auto&) {}, 0x3284, nullptr, bayerV2ConvertOutput3},
        {"despeckle", [](auto& r) { r.despeckleBlackNoiseEnabled = true; }, 0x3285, nullptr, bayerV2ConvertOutput3},
        {"green split of a generic DNG", [](auto& r) { r.unknownDNGCamera = true, r.greenBayerSplit = 200; }, 0x3286,
         bayerV2GreenSplitDNG, bayerV2ConvertOutput3},
        {"generic DNG without a split limit", [](auto& r) { r.unknownDNGCamera = true, r.greenSplitRed = 0.1f; }, 0x3284,
         nullptr, bayerV2ConvertOutput3},
        {"the camera's green-split model", [](auto& r) { r.greenSplitBlue = -0.01f; }, 0x3286, bayerV2GreenSplit,
         bayerV2ConvertOutput3},
        {"a full matrix", [](auto& r) { r.GVector[0] = 0.1f; }, 0x3284, nullptr, bayerV2ConvertOutput4},
        {"offsets", [](auto& r) { r.bias[2] = 12.0f; }, 0x3284, nullptr, bayerV2ConvertOutput4},
        {"offsets switched off", [](auto& r) { r.bias[2] = 12.0f, r.biasOff = 1; }, 0x3284, nullptr, bayerV2ConvertOutput3},
        {"highlight recovery", [](auto& r) { r.HREnabled = true; }, 0x328C, nullptr, bayerV2ConvertOutput3},
        {"stuck pixels", [](auto& r) { r.SPEEnabled = true; }, 0x3294, nullptr, bayerV2ConvertOutput3},
        {"vignette", [](auto& r) { r.vignetteCorrectionEnabled = true, r.fullWidth = 96, r.fullHeight = 64; }, 0x32A4,
         nullptr, bayerV2ConvertOutput3},
        {"chroma blur", [](auto& r) { r.chromaBlurEnabled = true, r.chromaBlurRadius = 3.5f; }, 0x33C4, nullptr,
         bayerV2ConvertOutput1},
        {"chroma blur and a full matrix",
         [](auto& r) { r.chromaBlurEnabled = true, r.chromaBlurRadius = 3.5f, r.GVector[0] = 0.1f; }, 0x33C4, nullptr,
         bayerV2ConvertOutput2},
        {"noise reduction", [](auto& r) { r.NREnabled = r.redBlueNoiseReductionEnabled = true; }, 0x3684, nullptr,
         bayerV2ConvertOutput3},
        {"sharpening", [](auto& r) { r.sharpenEdgesEnabled = true, r.sharpenRadius = 1.0f; }, 0x3A84, nullptr,
         bayerV2ConvertOutput3},
        {"every stage",
         [](auto& r) {
             // Despeckle and the green split stay off here, so the two lowest bits are clear:
             // 0x3284 + 0x8 + 0x10 + 0x20 + 0x140 + 0x400 + 0x800 = 0x3FFC. The 0x20 comes from
             // the aberration correction, which sets the same bit as vignette.
             r.HREnabled = r.SPEEnabled = r.NREnabled = r.redBlueNoiseReductionEnabled = r.sharpenEdgesEnabled = true;
             r.chromaBlurEnabled = r.CACorrectionEnabled = true;
             r.chromaBlurRadius = 3.5f, r.sharpenRadius = 1.0f, r.fullWidth = 96, r.fullHeight = 64;
         },
         0x3FFC, nullptr, bayerV2ConvertOutput1},
    };
    for (const flags_s& c : cases) {
        SCOPED_TRACE(c.what);
        block_s b(96, 64, 8, 8, 80, 48);
        reconstructionDataV2_s r = linearRecord(eng::kGBRG);
        c.change(r);
        CBayerV2Call call(&b.d, &r);
        // prepare() fills the context that the checks read and run() needs, so a failure ends the
        // test here.
        ASSERT_TRUE(call.prepare());
        const bayerV2Context_s& ctx = call.context();
        EXPECT_EQ(ctx.stageFlags, c.flags);
        EXPECT_EQ(ctx.stages[kV2GreenSplit].function, c.greenSplit);
        EXPECT_EQ(ctx.stages[kV2Output].function, c.output);
        // Later stages widen the green margin; the radial corrections make one tile of the whole image.
        if (!(c.flags & (kV2StageNoiseReduction | kV2StageSharpen | kV2StageChromaticAberration))) {
            EXPECT_EQ(ctx.stages[kV2Green].marginTop, 4u);
        }
        EXPECT_EQ(ctx.cfaPhase, 0);
        // Runs the chosen combination to the end. Only success is checked; the pixels aren't
        // compared.
        ASSERT_TRUE(call.run());
    }
}

TEST(BayerV2Driver, ChoosesTheVectorOutputFormsWithSSE2) {
    // The skip leaves the whole test, including the portable checks at its end, because the blocks
    // before them expect SSE2 functions.
    if (!sys::cpuFeatures().sse2) GTEST_SKIP() << "no SSE2 on this processor";
    struct case_s {
        const char* what;
        std::function<void(reconstructionDataV2_s&)> change;
        bayerV2StageFunction output;
    };
    // Forms 6 and 8 take gains that fit 16 bits, 5 and 7 a matrix or larger gains. The parameter
    // test below gets a coefficient of 4095 for a gain of 1.0; at that scale 9.0 is 36855, above
    // the signed 16-bit limit of 32767, so it goes to the wider form even without a matrix.
    const case_s cases[] = {
        {"gains", [](auto&) {}, bayerV2ConvertOutput6},
        {"a full matrix", [](auto& r) { r.GVector[0] = 0.1f; }, bayerV2ConvertOutput5},
        {"gains beyond 16 bits", [](auto& r) { r.RVector[0] = 9.0f; }, bayerV2ConvertOutput5},
        {"chroma blur", [](auto& r) { r.chromaBlurEnabled = true; }, bayerV2ConvertOutput8},
        {"chroma blur, a full matrix", [](auto& r) { r.chromaBlurEnabled = true, r.GVector[0] = 0.1f; }, bayerV2ConvertOutput7},
        {"chroma blur, gains beyond 16 bits", [](auto& r) { r.chromaBlurEnabled = true, r.RVector[0] = 9.0f; },
         bayerV2ConvertOutput7},
    };
    for (const case_s& c : cases) {
        block_s b(96, 64, 8, 8, 80, 48);
        reconstructionDataV2_s r = linearRecord(eng::kGBRG);
        c.change(r);
        CBayerV2Call call(&b.d, &r);
        ASSERT_TRUE(call.prepare()) << c.what;
        EXPECT_EQ(call.context().stages[kV2Output].function, c.output) << c.what;
    }
    // The stage forms of a three-pass blur record, with SSE2 and without.
    auto threePass = [] {
        // Returned by value, so the SSE2 and the portable check start from equal records and any
        // difference in the functions comes from the processor setting.
        reconstructionDataV2_s r = linearRecord(eng::kGBRG);
        r.chromaBlurEnabled = true, r.powerBlurThreePass = true;
        r.chromaBlurRadius = r.chromaBlurRadius2 = 2.0f;
        return r;
    };
    {
        block_s b(96, 64, 8, 8, 80, 48);
        const reconstructionDataV2_s r = threePass();
        CBayerV2Call call(&b.d, &r);
        ASSERT_TRUE(call.prepare());
        EXPECT_EQ(call.context().chromaBlur.firstPass, bayerV2PowerBlurPrePassSSE2);
        EXPECT_EQ(call.context().stages[kV2Green].function, bayerV2ReconstructGreenSSE2);
        EXPECT_EQ(call.context().stages[kV2RGB].function, bayerV2ReconstructRGBSSE2);
    }
    // Declared this late on purpose: the calls above were prepared with SSE2, and those from here
    // to the end of the test get the portable forms.
    CScopedPortableCode portable;
    block_s b(96, 64, 8, 8, 80, 48);
    const reconstructionDataV2_s r = linearRecord(eng::kGBRG);
    CBayerV2Call call(&b.d, &r);
    ASSERT_TRUE(call.prepare());
    EXPECT_EQ(call.context().stages[kV2Output].function, bayerV2ConvertOutput3);
    block_s b3(96, 64, 8, 8, 80, 48);
    const reconstructionDataV2_s r3 = threePass();
    CBayerV2Call call3(&b3.d, &r3);
    ASSERT_TRUE(call3.prepare());
    EXPECT_EQ(call3.context().chromaBlur.firstPass, bayerV2PowerBlurPrePass);
    EXPECT_EQ(call3.context().stages[kV2Green].function, bayerV2ReconstructGreen);
    EXPECT_EQ(call3.context().stages[kV2RGB].function, bayerV2ReconstructRGB);
}

struct marginCase_s {
    const char* what;
    bayerV2StageSwitches_s on;
    // The cases fill these members by position, so their order matters. A top value also stands
    // for left and a bottom value for right: the checks below test a single side per value, such
    // as detailBottom on marginRight and blurTop on marginLeft.
    float radius;
    // linearisation, green, half size, detail top / bottom, chroma blur top / bottom, noise reduction, buffer
    uint64_t linearize, green, halfSize, detailTop, detailBottom, blurTop, blurBottom, noiseReduction, buffer;
};

TEST(BayerV2Driver, MarginsFollowTheStagesBackwardsFromTheOutput) {
    bayerV2StageSwitches_s none;
    bayerV2StageSwitches_s busy;
    busy.sharpen = busy.noiseReduction = busy.redBlueNoiseReduction = busy.chromaBlur = true;
    // The early stages come before the green reconstruction, so compared with the first case only
    // linearisation (6 to 8) and the buffer (6 to 12) grow. The margins of green and what follows
    // keep their values.
    bayerV2StageSwitches_s early = none;
    early.despeckle = early.greenSplit = early.highlightRecovery = early.stuckPixels = true;
    const marginCase_s cases[] = {
        {"no optional stage", none, 4.0f, 6, 4, 6, 6, 8, 8, 4, 6, 6},
        {"sharpening, noise reduction with red and blue, chroma blur 3.5", busy, 3.5f, 24, 16, 24, 24, 26, 26, 22, 14, 24},
        // D 5, E 7, G 8, J 9: despeckle roundUp2(11).
        {"every early stage", early, 4.0f, 8, 4, 6, 6, 8, 8, 4, 6, 12},
    };
    for (const marginCase_s& c : cases) {
        SCOPED_TRACE(c.what);
        reconstructionDataV2_s r = linearRecord(eng::kRGGB);
        r.chromaBlurRadius = c.radius;
        r.chromaBlurRadius2 = 2.0f;
        // Zeroed first, so that a margin the function leaves unset reads as 0 and not as stack
        // contents.
        bayerV2StageEntry_s s[kV2StageCount]{};
        uint64_t buffer[4];
        // Margins are worked out for stages that are off too: the first case expects 8 and 4 for
        // chroma blur while its buffer stays at 6. An entry larger than the buffer is therefore no
        // error as long as its stage doesn't run.
        bayerV2ComputeMargins(c.on, r, s, buffer);
        EXPECT_EQ(s[kV2Linearize].marginTop, c.linearize);
        EXPECT_EQ(s[kV2Green].marginLeft, c.green);
        EXPECT_EQ(s[kV2HalfSize].marginBottom, c.halfSize);
        EXPECT_EQ(s[kV2HighFrequency].marginTop, c.detailTop);
        EXPECT_EQ(s[kV2HighFrequency].marginRight, c.detailBottom);
        EXPECT_EQ(s[kV2ChromaBlur].marginLeft, c.blurTop);
        EXPECT_EQ(s[kV2ChromaBlur].marginBottom, c.blurBottom);
        EXPECT_EQ(s[kV2NoiseReduction].marginTop, c.noiseReduction);
        // The output and RGB margins are 2 in all three cases. They lie at the end of the chain,
        // where no optional stage widens them.
        EXPECT_EQ(s[kV2Output].marginTop, 2u);
        EXPECT_EQ(s[kV2RGB].marginRight, 2u);
        // All four sides of the buffer get the same margin.
        for (uint64_t m : buffer) EXPECT_EQ(m, c.buffer);
    }
}

TEST(BayerV2Driver, TilesOfAboutFiveHundredByTwoHundredAMultipleOfTheProcessors) {
    struct tiling_s {
        int64_t width, height;
        uint64_t tileWidth, tileHeight;
        uint32_t tiles;
    };
    // Both blocks become 4 x 4 = 16 tiles, twice the 8 processors. A quarter of 1500 x 700 is 375
    // x 175, which is rounded up to 384 x 176; a quarter of 2000 x 1000 is 500 x 250, where only
    // the width grows, to 512. Because of the rounding the last column is narrower: 1500 - 3 x 384
    // = 348.
    const tiling_s cases[] = {{1500, 700, 384, 176, 16}, {2000, 1000, 512, 250, 16}};
    // The tile count depends on the number of processors, so it is fixed at 8 to get the same
    // tiling on any machine.
    CScopedCPUCount count(8);
    for (const tiling_s& c : cases) {
        SCOPED_TRACE(c.width);
        block_s b(2048, 1024, 24, 12, c.width, c.height);
        const reconstructionDataV2_s r = linearRecord(eng::kRGGB);
        CBayerV2Call call(&b.d, &r);
        ASSERT_TRUE(call.prepare());
        EXPECT_EQ(call.context().singleTile, 0);
        EXPECT_EQ(call.context().tileWidth, c.tileWidth);
        EXPECT_EQ(call.context().tileHeight, c.tileHeight);
        EXPECT_EQ(call.tileCount(), c.tiles);
    }
}

TEST(BayerV2Driver, OneTileWhenTheOverlapCostsMoreThanTheImageOrForAberration) {
    const uint64_t small[4] = {6, 6, 6, 6}, wide[4] = {300, 300, 300, 300};
    uint64_t tw = 0, th = 0;
    // False means one tile. This call and the next differ only in the last flag, which forces a
    // single tile even with small margins.
    EXPECT_TRUE(bayerV2ChooseTiles(2000, 1000, 8, false, 2048, 1024, small, false, tw, th));
    EXPECT_FALSE(bayerV2ChooseTiles(2000, 1000, 8, false, 2048, 1024, small, true, tw, th));
    // With margins of 300 a tile of 500 x 200 would cover 1100 x 800 samples, more than the 1104 x
    // 608 of the whole, so splitting costs more than it saves. The next call changes nothing but
    // the margins, to 6, where the same tile covers 512 x 212, and tiling is worthwhile again.
    EXPECT_FALSE(bayerV2ChooseTiles(1100, 600, 1, true, 1104, 608, wide, false, tw, th));
    EXPECT_TRUE(bayerV2ChooseTiles(1100, 600, 1, true, 1104, 608, small, false, tw, th));

    // A forced single tile: every stage covers the whole sensor image.
    block_s b(96, 64, 8, 8, 80, 48);
    const reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    // Must be in force before prepare(), which decides the tiling. Without it these small margins
    // wouldn't by themselves call for the whole image.
    CScopedSingleTile one;
    CBayerV2Call call(&b.d, &r);
    ASSERT_TRUE(call.prepare());
    EXPECT_EQ(call.context().singleTile, 1);
    EXPECT_EQ(call.tileCount(), 1u);
    // The margin is the image size, 64 rows and 96 columns, instead of the usual 4, so it reaches
    // the borders from any block position.
    EXPECT_EQ(call.context().stages[kV2Green].marginTop, 64u);
    EXPECT_EQ(call.context().stages[kV2Green].marginLeft, 96u);
}

// 4:3 across and 2:3 down: the enlarged region, resampled into the block.
TEST(BayerV2Driver, ResamplesFourToThreeAcrossAndTwoToThreeDown) {
    const std::vector<uint16_t> m = noise(416, 160, 5, 1000, 30000);
    reconstructionDataV2_s unit = linearRecord(eng::kRGGB);
    job_s region(m, 416, 160);
    // The region is the source of the block below, from the same origin: 300 / 0.75 = 400 columns
    // and 198 / 1.5 = 132 rows. Reconstructed at unit scale, it supplies the expected values.
    region.describe(16, 8, 14, 400, 132);
    ASSERT_EQ(bayerReconstructionV2(&region.d, &unit), 1u);
    // A copy that differs only in its scales, so a difference between the two outputs can come
    // only from the resampling.
    reconstructionDataV2_s scaled = unit;
    scaled.xScale = 0.75f;
    scaled.yScale = 1.5f;
    job_s block(m, 416, 160);
    block.describe(16, 8, 14, 300, 198);
    ASSERT_EQ(bayerReconstructionV2(&block.d, &scaled), 1u);
    const eng::image_s src = region.image(), out = block.image();
    // Groups of 2 region rows become 3 output rows (66 x 3 = 198), and groups of 4 region columns
    // become 3 output columns (100 x 3 = 300). A group uses no samples of its neighbours.
    for (uint32_t k = 0; k < 66; ++k)
        for (uint32_t g = 0; g < 100; ++g)
            for (int c = 0; c < 3; ++c) {
                auto across = [&](uint32_t row, int which) {
                    const uint32_t p0 = uint32_t(src.at(4 * g, row, c)), p1 = uint32_t(src.at(4 * g + 1, row, c)),
                                   p2 = uint32_t(src.at(4 * g + 2, row, c)), p3 = uint32_t(src.at(4 * g + 3, row, c));
                    // The weights are 3:1, 1:1 and 1:3, each rounded to nearest. Samples 0, 100,
                    // 200, 300 give 25, 150 and 275. The sums are formed in 32 bits, since 3 x
                    // 65535 wouldn't fit in 16.
                    return which == 0 ? (3 * p0 + p1 + 2) >> 2 : which == 1 ? (p1 + p2 + 1) >> 1 : (p2 + 3 * p3 + 2) >> 2;
                };
                for (int which = 0; which < 3; ++which) {
                    // The columns are resampled and rounded first, and the middle row averages
                    // these rounded values. Averaging the raw samples in one step could differ by
                    // one, and the comparison is exact.
                    const uint32_t a = across(2 * k, which), b = across(2 * k + 1, which);
                    ASSERT_EQ(uint32_t(out.at(3 * g + which, 3 * k, c)), a);
                    ASSERT_EQ(uint32_t(out.at(3 * g + which, 3 * k + 2, c)), b);
                    ASSERT_EQ(uint32_t(out.at(3 * g + which, 3 * k + 1, c)), (a + b + 1) >> 1);
                }
            }
    // 200 rows would need 133.3 region rows: no resampling fits, nothing is written.
    job_s other(m, 416, 160);
    other.describe(16, 8, 14, 300, 200);
    EXPECT_EQ(bayerReconstructionV2(&other.d, &scaled), 0u);
}

// The values the driver derives for the stages from the record.
TEST(BayerV2Driver, DerivesTheStagesParametersFromTheRecord) {
    block_s b(96, 64, 8, 8, 80, 48);
    reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    r.despeckleBlackNoiseEnabled = true;
    // f = 1.220703125 / 100 x 32768 = 400 ... divided by the largest gain 10: 40.
    r.noiseEstimate = 1.220703125f;
    for (int i = 0; i < 3; ++i) r.factors[i] = 10.0f;
    for (int i = 0; i < 4; ++i) r.blacks[i] = 480.0f;
    r.chromaBlurHighFrequencyThreshold = 0.01f;
    r.shadowDesaturatePoint = 0.05f;
    r.shadowDesaturateWidth = 0.04f;
    r.shadowDesaturateAmount = 0.5f;
    r.RVector[0] = 1.0f;
    r.bias[0] = 2.5f;
    CBayerV2Call call(&b.d, &r);
    ASSERT_TRUE(call.prepare());
    const bayerV2Context_s& c = call.context();
    // With black 480 and noise 40, the level is 480 + 3 x 40 = 600. The limit applies to a sum of
    // eight samples, and the 4 is half of that divisor, for rounding.
    EXPECT_EQ(c.despeckle.sumLimit, 8 * 600 + 4);
    EXPECT_EQ(c.despeckle.fadeStart, 480);
    // The numbers follow from the noise of 40: the deviation is 2 x 40 = 80, the lift level 480 +
    // 40 = 520, and the fade scale 65536 / (600 - 480) = 546 after truncation.
    EXPECT_EQ(c.despeckle.deviation, 80);
    EXPECT_EQ(c.despeckle.fadeScale, 546);
    EXPECT_EQ(c.despeckle.liftLevel, 520);
    EXPECT_EQ(c.despeckle.liftEnabled, 1u);
    // The gain is held in steps of 1/2048: 10 x 2048 = 20480.
    EXPECT_EQ(c.despeckle.gains[0], 20480);
    // 65535 x 0.01 = 655.35: t = 655.
    EXPECT_EQ(c.detail.floor, 2 * 655 * 655);
    EXPECT_EQ(c.output.coefficients[0], 4095);
    // The offset of 2.5 is rounded up to 3, not cut to 2.
    EXPECT_EQ(c.output.coefficients[9], 3);
    // The band is centred on the point: 0.05 + 0.04 / 2 = 0.07 of full scale, which comes to 4588.
    // From there on no desaturation applies.
    EXPECT_EQ(c.output.shadowThreshold, 4588);
    const uint16_t* w = c.output.shadowWeightTable;
    ASSERT_NE(w, nullptr);
    // Half strength is 8192, so full strength would be 16384. The weights fall along a smooth
    // step, 8192 x t x t x (3 - 2t) with t = (4588 - i) / 2621.44 held to at most 1. Index 4000
    // gives t = 0.2243 and a weight of 1052, where a straight ramp would give about 1837.
    EXPECT_EQ(w[0], 8192);
    EXPECT_EQ(w[3278], 4093);
    EXPECT_EQ(w[4000], 1052);
    EXPECT_EQ(w[4587], 0);
    EXPECT_EQ(w[4588], 0);
    EXPECT_GE(c.rgb.knee, 1);
    // kneeScale is the reciprocal of the knee in 1/65536 steps, by integer division, which is why
    // the knee must not be 0.
    EXPECT_EQ(c.rgb.kneeScale, 65536 / c.rgb.knee);

    // Amount 0 switches the desaturation off although point and width are still set. The table is
    // then null, so code that uses it has to go by the threshold of 0 first.
    reconstructionDataV2_s off = r;
    off.shadowDesaturateAmount = 0.0f;
    CBayerV2Call none(&b.d, &off);
    ASSERT_TRUE(none.prepare());
    EXPECT_EQ(none.context().output.shadowThreshold, 0);
    EXPECT_EQ(none.context().output.shadowWeightTable, nullptr);
}

// A signal-to-noise limit of 0 gives a knee of 0 in the full noise-table form; the knee stays 1.
TEST(BayerV2Driver, TheKneeIsAtLeastOne) {
    block_s b(96, 64, 8, 8, 80, 48);
    reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    r.powerBlurThreePass = true;
    r.maximumSignalToNoiseRatio = -1.0f;
    CBayerV2Call call(&b.d, &r);
    ASSERT_TRUE(call.prepare());
    EXPECT_EQ(call.context().rgb.knee, 1);
    // 65536 / 1 = 65536 is the largest scale possible and doesn't fit in 16 bits.
    EXPECT_EQ(call.context().rgb.kneeScale, 65536);
    EXPECT_TRUE(call.run());
}

TEST(BayerV2Driver, InvalidISOTablesAreRefusedWithTheirMessages) {
    block_s b(96, 64, 8, 8, 80, 48);
    // One speed on each side of the table, which runs from 100 to 400: 50 is below the first row
    // and 800 above the last. Both are refused rather than extrapolated.
    for (int32_t iso : {50, 800}) {
        reconstructionDataV2_s r = linearRecord(eng::kRGGB);
        r.cameraV2PlusByTable = true;
        r.ISO = iso;
        // The first number of a row is the ISO speed and the other two are its A and B values. The
        // copy overwrites only the first two rows' worth of isoab, 24 bytes.
        const float rows[2][3] = {{100, 1.0f, 2.0f}, {400, 4.0f, 8.0f}};
        std::memcpy(r.isoab, rows, sizeof rows);
        testing::internal::CaptureStdout();
        EXPECT_EQ(bayerReconstructionV2(&b.d, &r), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), iso == 50 ? "illegal ISO A/B table: first ISO too large\n"
                                                                    : "illegal ISO A/B table: last ISO too small\n");
    }
}

}  // namespace
