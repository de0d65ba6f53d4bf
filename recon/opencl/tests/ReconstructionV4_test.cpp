#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CTelmoraException.h"
#include "recon/opencl/RawEnvironment.h"
#include "recon/opencl/ReconstructionV4.h"
#include "recon/opencl/tests/OpenCLTestSupport.h"
#include "tiles/CInterpolator.h"

namespace {

// The exception is thrown as a pointer to a heap object, so whoever catches it must delete it.
// Only CTelmoraException counts as an answer here; another exception type passes through to the
// test framework.
template <typename F>
bool throwsTelmora(F f) {
    try {
        f();
    } catch (CTelmoraException* e) {
        delete e;
        return true;
    }
    return false;
}

// One call with its standard output captured: its answer, or -1 when it threw CTelmoraException.
int32_t runQuietly(imageBlockDescriptor_s* d, const reconstructionRecordV4_s* record, uint32_t level,
                   std::string* out = nullptr) {
    // Stays -1 when the call throws before it can assign an answer; the answers the tests expect
    // from a call that returns are 0 and 2.
    int32_t result = -1;
    testing::internal::CaptureStdout();
    try {
        result = openCLReconstructionV4(d, record, level);
    } catch (CTelmoraException* e) {
        delete e;
    }
    // Reached after a normal return and after a caught CTelmoraException alike. The capture has to
    // end here because GoogleTest allows one capture of standard output at a time, and the next
    // call starts its own.
    const std::string text = testing::internal::GetCapturedStdout();
    if (out) *out = text;
    return result;
}

// Value initialisation leaves the noise-reduction settings and the source crop at zero, so a test
// that wants one of them switches on just that one.
reconstructionRecordV4_s plainRecord() {
    reconstructionRecordV4_s r{};
    r.data = opencltest::noisyRecord();
    return r;
}

// A sensor region of random samples and output blocks cut into sub-blocks, all owned here.
struct Scene {
    // The samples follow from the seed alone, so two scenes of equal size and seed see the same
    // sensor. The descriptor keeps raw pointers into this object's vectors: a copied Scene would
    // still point at the buffers of the one it came from.
    Scene(int32_t width, int32_t height, int32_t originX = 0, int32_t originY = 0, uint32_t seed = 1)
        : rawWidth(width), rawHeight(height), raw(size_t(width) * size_t(height)) {
        uint32_t s = seed;
        for (uint16_t& v : raw) {
            s = s * 1664525u + 1013904223u;
            // Takes the upper 16 bits, since the low bits of such a generator repeat after short
            // periods. The range is 600 to 12599; for example upper bits of 65535 leave 5535 after
            // the modulo and give 6135.
            v = uint16_t(600 + (s >> 16) % 12000);
        }
        d.activeWidth = width;
        d.activeHeight = height;
        d.rawBase = raw.data();
        d.rawRowBytes = uint64_t(width) * 2;
        d.x = originX;
        d.y = originY;
        d.bitsPerComponent = 16;
        d.index = -1;
    }
    // One output buffer of w x h with a grid of nx x ny sub-blocks over it (crop coordinates at x0, y0).
    void cut(int32_t x0, int32_t y0, int32_t w, int32_t h, int32_t nx, int32_t ny) {
        outWidth = w;
        outHeight = h;
        // Three 16-bit samples per pixel, plus 10 bytes of padding that make the stride differ
        // from the packed width. Code that steps by width x 6 instead of the stride would
        // therefore put its rows in the wrong place. The sum is even, so halving it gives a whole
        // number of samples.
        rowBytes = uint64_t(w) * 6 + 10;
        // The fill value marks samples nobody has written; the tests look for it to tell an
        // untouched buffer from a rendered one.
        out.assign(rowBytes * uint64_t(h) / 2 + 1, 0xBEEF);
        subs.clear();
        for (int32_t j = 0; j < ny; ++j)
            for (int32_t i = 0; i < nx; ++i) {
                imageSubBlock_s s{};
                // Each block ends where the next begins because both edges come from the same
                // integer division, so uneven sizes leave no gap and no overlap. A height of 206
                // in four parts has its edges at 0, 51, 103, 154 and 206, which gives heights of
                // 51, 52, 51 and 52.
                const int32_t left = w * i / nx, top = h * j / ny;
                s.index = uint32_t(subs.size());
                s.x = x0 + left;
                s.y = y0 + top;
                s.width = w * (i + 1) / nx - left;
                s.height = h * (j + 1) / ny - top;
                s.rowBytes = rowBytes;
                // The blocks share one buffer and its stride, so the offset is counted in bytes:
                // whole rows down to the block's top, then 6 bytes for each pixel to its left.
                s.pixels = reinterpret_cast<uint8_t*>(out.data()) + uint64_t(top) * rowBytes + uint64_t(left) * 6;
                subs.push_back(s);
            }
        // Set after the loop, because push_back may move the vector's storage while it grows. A
        // second cut needs the same refresh, as it refills the list.
        d.subBlocks = subs.data();
        d.subBlockCount = uint32_t(subs.size());
    }
    // Drops the padding of each row, so results cut into different grids compare sample by sample
    // as long as their outer size agrees.
    std::vector<uint16_t> pixels() const {
        std::vector<uint16_t> p;
        for (int32_t y = 0; y < outHeight; ++y) {
            const uint16_t* row = out.data() + uint64_t(y) * rowBytes / 2;
            p.insert(p.end(), row, row + uint64_t(outWidth) * 3);
        }
        return p;
    }
    int32_t rawWidth, rawHeight;
    std::vector<uint16_t> raw;
    imageBlockDescriptor_s d{};
    std::vector<imageSubBlock_s> subs;
    std::vector<uint16_t> out;
    uint64_t rowBytes = 0;
    int32_t outWidth = 0, outHeight = 0;
};

// Clears the two variables first, so that settings in the shell that starts the tests don't change
// what they see. TearDown hands null to both hooks, which keeps one test's recording step or
// kernel directory from reaching the next.
class OpenCLDriver : public testing::Test {
protected:
    void SetUp() override {
        setOpenCLKernelDirectoryForTesting(opencltest::kernelDirectory().c_str());
        unsetenv("TELMORA_SHOW_OPENCL_TIMING");
        unsetenv("TELMORA_USE_AUTO_VECTORIZER");
    }
    void TearDown() override {
        setOpenCLSubTileStepForTesting(nullptr);
        setOpenCLKernelDirectoryForTesting(nullptr);
        unsetenv("TELMORA_SHOW_OPENCL_TIMING");
    }
};

// The value is matched as a whole string and not parsed as a number: "01" and "1 " would both
// parse to 1, yet leave timing off. Null is what getenv gives for a variable that isn't set.
TEST(OpenCLDriverSettings, TimingIsOnForExactlyOneOrTwo) {
    const struct {
        const char* value;
        int32_t timing;
    } cases[] = {{nullptr, 0}, {"", 0}, {"1", 1}, {"2", 2}, {"01", 0}, {"3", 0}, {"0", 0}, {"1 ", 0}, {"yes", 0}};
    for (const auto& c : cases) EXPECT_EQ(openCLTimingSetting(c.value), c.timing) << (c.value ? c.value : "null");
}

// An amount counts only when it is above 0, so -1 doesn't switch the stage on, and a single flag
// or amount is enough. Level 3 overrides everything else and keeps the stage off.
TEST(OpenCLDriverSettings, NoiseReductionRunsWhenAnySwitchOrAmountIsSet) {
    struct Case {
        const char* what;
        void (*set)(noiseReductionParams_s&);
        uint32_t level;
        bool wanted;
    } cases[] = {
        {"nothing set", [](noiseReductionParams_s&) {}, 1, false},
        {"luminance flag", [](noiseReductionParams_s& p) { p.luminanceNoiseReductionEnabled = true; }, 1, true},
        {"colour flag", [](noiseReductionParams_s& p) { p.colorNoiseReductionEnabled = true; }, 0, true},
        {"contrast", [](noiseReductionParams_s& p) { p.noiseReductionContrastAmount = 0.1f; }, 2, true},
        {"detail", [](noiseReductionParams_s& p) { p.noiseReductionDetailAmount = 0.1f; }, 4, true},
        {"sharpness 0.25 alone", [](noiseReductionParams_s& p) { p.noiseReductionSharpnessAmount = 0.25f; }, 1, true},
        {"negative amounts", [](noiseReductionParams_s& p) { p.noiseReductionContrastAmount = -1.0f; }, 1, false},
        {"level 3 with everything",
         [](noiseReductionParams_s& p) {
             p.luminanceNoiseReductionEnabled = p.colorNoiseReductionEnabled = true;
             p.noiseReductionContrastAmount = p.noiseReductionDetailAmount = p.noiseReductionSharpnessAmount = 1.0f;
         },
         3, false},
    };
    for (const Case& c : cases) {
        // Starts from zeros in each pass, so a case shows the effect of the fields it sets and
        // nothing left by the case before.
        noiseReductionParams_s p{};
        c.set(p);
        EXPECT_EQ(openCLNoiseReductionWanted(p, c.level), c.wanted) << c.what;
    }
}

// A stage widens the margin from 16 to 32 only when it would do something. The green split needs
// its switch and a factor other than 0. Luminance noise reduction needs its switch together with a
// contrast amount, even a negative one, or an amount from 0.5 up: 0.49 stays at 16.
TEST(OpenCLDriverSettings, MarginIsWideOnlyForTheWideStages) {
    struct Case {
        const char* what;
        void (*set)(reconstructionRecordV4_s&);
        int32_t margin;
    } cases[] = {
        {"nothing", [](reconstructionRecordV4_s&) {}, 16},
        {"green split, factors 0", [](reconstructionRecordV4_s& r) { r.data.greenSplitEnabled = true; }, 16},
        {"green split, blue factor",
         [](reconstructionRecordV4_s& r) {
             r.data.greenSplitEnabled = true;
             r.data.greenSplitBlue = 0.01f;
         },
         32},
        {"green factor without the switch", [](reconstructionRecordV4_s& r) { r.data.greenSplitGreen1 = 0.5f; }, 16},
        {"aberration", [](reconstructionRecordV4_s& r) { r.data.CAParameters.ChAber_SW_Extended = 1; }, 32},
        {"moire", [](reconstructionRecordV4_s& r) { r.data.moireSuppressionEnabled = true; }, 32},
        {"despeckle", [](reconstructionRecordV4_s& r) { r.data.DESEnabled = true; }, 32},
        {"luminance NR, contrast",
         [](reconstructionRecordV4_s& r) {
             r.noiseReduction.luminanceNoiseReductionEnabled = true;
             r.noiseReduction.noiseReductionContrastAmount = -0.2f;
         },
         32},
        {"luminance NR, amount 0.5",
         [](reconstructionRecordV4_s& r) {
             r.noiseReduction.luminanceNoiseReductionEnabled = true;
             r.noiseReduction.luminanceNoiseReductionAmount = 0.5f;
         },
         32},
        {"luminance NR, amount 0.49",
         [](reconstructionRecordV4_s& r) {
             r.noiseReduction.luminanceNoiseReductionEnabled = true;
             r.noiseReduction.luminanceNoiseReductionAmount = 0.49f;
         },
         16},
        {"amount 1 without luminance NR",
         [](reconstructionRecordV4_s& r) { r.noiseReduction.luminanceNoiseReductionAmount = 1.0f; }, 16},
    };
    for (const Case& c : cases) {
        reconstructionRecordV4_s r{};
        c.set(r);
        EXPECT_EQ(openCLSubTileMargin(r), c.margin) << c.what;
    }
}

TEST(OpenCLDriverSettings, DemosaicRectangleGrowsByTheMarginAndEXRCMOSRoundsAndScales) {
    reconstructionDataV4_s bayer{};
    // Preset to values the function wouldn't produce here, so the check below can tell that a
    // Bayer record leaves the destination alone.
    IRect destination{-1, -1, -1, -1};
    const IRect grown = openCLDemosaicRect(bayer, makeIRect(50, 101, 150, 151), 16, &destination);
    EXPECT_EQ(grown.mincol, 34);
    EXPECT_EQ(grown.maxcol, 166);
    EXPECT_EQ(grown.minrow, 85);
    EXPECT_EQ(grown.maxrow, 167);
    EXPECT_EQ(destination.minrow, -1) << "only EXR CMOS keeps a destination";

    // The destination is the same for all three cases, columns -16 to 128 and rows -16 to 80. The
    // sensor rectangle divides columns by the horizontal scale and rows by half the vertical one.
    // With 1.5 and 3.0 the right edge is 128 / 1.5 = 85.3, so 85, and the left edge is -10.7, so
    // -11; truncation would give -10 and lose a column.
    struct Case {
        float horizontal, vertical;
        IRect handed;  // rows, then columns
    } cases[] = {
        {1.0f, 2.0f, {-16, 80, -16, 128}},
        {2.0f, 4.0f, {-8, 40, -8, 64}},
        {1.5f, 3.0f, {-11, 53, -11, 85}},  // floor, also below 0
    };
    for (const Case& c : cases) {
        reconstructionDataV4_s exr{};
        exr.bitmapType = 28;
        exr.resampleHorizScale = c.horizontal;
        exr.resampleVertScale = c.vertical;
        const IRect handed = openCLDemosaicRect(exr, makeIRect(0, 0, 100, 50), 16, &destination);
        // 132 x 82 rounded up to multiples of 16, the left and top edges kept.
        EXPECT_EQ(destination.maxcol - destination.mincol, 144);
        EXPECT_EQ(destination.maxrow - destination.minrow, 96);
        EXPECT_EQ(destination.mincol, -16);
        EXPECT_EQ(destination.minrow, -16);
        EXPECT_EQ(handed.minrow, c.handed.minrow) << c.horizontal;
        EXPECT_EQ(handed.maxrow, c.handed.maxrow) << c.horizontal;
        EXPECT_EQ(handed.mincol, c.handed.mincol) << c.horizontal;
        EXPECT_EQ(handed.maxcol, c.handed.maxcol) << c.horizontal;
    }
    // The output grid starts at the source crop: the sensor rectangle moves by it, the destination does not.
    reconstructionDataV4_s cropped{};
    cropped.bitmapType = 28;
    cropped.resampleHorizScale = 2.0f;
    cropped.resampleVertScale = 4.0f;
    cropped.sourceCropColumn = 6;
    cropped.sourceCropRow = 8;
    const IRect handed = openCLDemosaicRect(cropped, makeIRect(0, 0, 100, 50), 16, &destination);
    EXPECT_EQ(destination.mincol, -16);
    EXPECT_EQ(destination.minrow, -16);
    // The crop counts sensor samples, so it is added after the scaling: -16 / 2 + 6 = -2. Added
    // before the division it would give (-16 + 6) / 2 = -5.
    EXPECT_EQ(handed.mincol, -8 + 6);
    EXPECT_EQ(handed.maxcol, 64 + 6);
    EXPECT_EQ(handed.minrow, -8 + 8);
    EXPECT_EQ(handed.maxrow, 40 + 8);
    // The scales stay at 0 here, and the mapping divides by them, so the record has to be refused.
    reconstructionDataV4_s broken{};
    broken.bitmapType = 27;
    EXPECT_TRUE(throwsTelmora([&] { openCLDemosaicRect(broken, makeIRect(0, 0, 10, 10), 16, &destination); }));
}

// An unknown bit depth is the one bad input here that is answered with a return value and a
// printed line instead of an exception. Programs, host buffers and output must all be as they were
// before the call.
TEST_F(OpenCLDriver, FourteenBitSamplesAnswerTwoAndMakeNothing) {
    Scene s(64, 64);
    s.cut(0, 0, 32, 32, 1, 1);
    s.d.bitsPerComponent = 14;
    const reconstructionRecordV4_s record = plainRecord();
    const uint64_t builds = openCLProgramBuildCount();
    // Taken before the call as a baseline, so buffers that live on from earlier tests don't count
    // against this one.
    const size_t live = opencltest::settledLiveHostBuffers();
    std::string out;
    EXPECT_EQ(runQuietly(&s.d, &record, 1, &out), 2);
    EXPECT_EQ(out, "bayerReconstructionV3: unknown bit depth 14 bits\n");
    EXPECT_EQ(openCLProgramBuildCount(), builds);
    EXPECT_EQ(opencltest::liveHostBuffersSettledAt(live), live);
    EXPECT_EQ(s.out[0], 0xBEEF);
}

// The unspoilt scene fits: its blocks are 24 x 16 and the grid starts at 8, 8 in a 64 x 48 region.
// Each case breaks one limit. A left edge of 40 ends at 8 + 40 + 24 = 72, past 64; a top of 33
// ends at 57, past 48; and a left edge of -9 starts at -1.
TEST_F(OpenCLDriver, BadDescriptorsThrowBeforeAnythingIsMade) {
    struct Case {
        const char* what;
        void (*spoil)(Scene&, uint32_t& level);
    } cases[] = {
        {"no sub-tiles", [](Scene& s, uint32_t&) { s.d.subBlockCount = 0; }},
        {"no sub-tile list", [](Scene& s, uint32_t&) { s.d.subBlocks = nullptr; }},
        {"zero width", [](Scene& s, uint32_t&) { s.subs[1].width = 0; }},
        {"negative height", [](Scene& s, uint32_t&) { s.subs[2].height = -4; }},
        {"past the right edge", [](Scene& s, uint32_t&) { s.subs[3].x = 40; }},
        {"past the bottom edge", [](Scene& s, uint32_t&) { s.subs[3].y = 33; }},
        {"left of the region", [](Scene& s, uint32_t&) { s.subs[0].x = -9; }},
        {"rows shorter than width x 6", [](Scene& s, uint32_t&) { s.subs[0].rowBytes = uint64_t(s.subs[0].width) * 6 - 1; }},
        {"no output", [](Scene& s, uint32_t&) { s.subs[0].pixels = nullptr; }},
        {"no samples", [](Scene& s, uint32_t&) { s.d.rawBase = nullptr; }},
        {"sensor rows too short", [](Scene& s, uint32_t&) { s.d.rawRowBytes = 100; }},
        {"level 5", [](Scene&, uint32_t& level) { level = 5; }},
    };
    const reconstructionRecordV4_s record = plainRecord();
    for (const Case& c : cases) {
        // Built anew for each case, because spoil changes the descriptor or the sub-block list in
        // place.
        Scene s(64, 48, 8, 8);
        s.cut(0, 0, 48, 32, 2, 2);
        uint32_t level = 1;
        c.spoil(s, level);
        const uint64_t builds = openCLProgramBuildCount();
        EXPECT_EQ(runQuietly(&s.d, &record, level), -1) << c.what;
        EXPECT_EQ(openCLProgramBuildCount(), builds) << c.what;
        EXPECT_EQ(s.out[0], 0xBEEF) << c.what;
    }
}

// These records pass the descriptor checks and fail later, when the noise tables are computed. By
// then the call may hold buffers, so the live count has to return to its baseline even though the
// call ends in an exception.
TEST_F(OpenCLDriver, RecordsTheNoiseTablesRefuseThrowAfterReleasing) {
    SKIP_WITHOUT_OPENCL();
    struct Case {
        const char* what;
        void (*spoil)(reconstructionRecordV4_s&);
    } cases[] = {
        {"NaN factor", [](reconstructionRecordV4_s& r) { r.data.factors[0] = std::numeric_limits<float>::quiet_NaN(); }},
        {"infinite factor", [](reconstructionRecordV4_s& r) { r.data.factors[2] = std::numeric_limits<float>::infinity(); }},
        {"black at clip", [](reconstructionRecordV4_s& r) { r.data.clipLevels[1] = r.data.blackLevels[3]; }},
        {"black above clip", [](reconstructionRecordV4_s& r) {
             for (float& b : r.data.blackLevels) b = 20000.0f;
         }},
    };
    for (const Case& c : cases) {
        Scene s(64, 48);
        s.cut(0, 0, 32, 32, 1, 1);
        reconstructionRecordV4_s record = plainRecord();
        c.spoil(record);
        const size_t live = opencltest::settledLiveHostBuffers();
        std::string out;
        EXPECT_EQ(runQuietly(&s.d, &record, 1, &out), -1) << c.what;
        EXPECT_NE(out.find("computeNoiseTables failed"), std::string::npos) << c.what << ": " << out;
        EXPECT_EQ(opencltest::liveHostBuffersSettledAt(live), live) << c.what;
        EXPECT_EQ(s.out[0], 0xBEEF) << c.what;
    }
}

// Recording sub-tile steps: what the driver hands over, and failures of the step.
struct StepLog {
    std::vector<IRect> targets;
    std::vector<int32_t> selections, borders;
    // Index of the call that fails, counted from 0; -1 matches no call, so by default no step
    // fails.
    int32_t failAt = -1;
    bool throwInstead = false;
    int32_t shrinkProduct = 0;  // columns taken off the result
} gStep;

// Takes the place of the real sub-tile step and runs no kernel. Its product stores in each pixel
// where on the sensor that pixel lies, so after the driver has cut the sub-tile out, the output
// itself tells whether the right part was copied to the right place.
bool recordingStep(openCLRawEnvironment_s* env, const openCLBitmap_s* source, IRect target, IRect* processed,
                   int32_t selection, int32_t border) {
    // Read before this call is logged, so it is the call's own index. A failing call is logged as
    // well.
    const int32_t call = int32_t(gStep.targets.size());
    gStep.targets.push_back(target);
    gStep.selections.push_back(selection);
    gStep.borders.push_back(border);
    if (call == gStep.failAt) {
        if (gStep.throwInstead) throwTelmoraException();
        return false;
    }
    // The padded rectangle is the target with the border; the product holds, per pixel, its sensor
    // position and the source sample there (0 outside the sensor).
    const IRect p{target.minrow - border, target.maxrow + border, target.mincol - border, target.maxcol + border};
    *processed = p;
    // The rectangle reported above keeps its full width while the buffer may be made narrower,
    // which is how a test gives the driver a result that doesn't cover the sub-tile.
    const int32_t w = p.maxcol - p.mincol - gStep.shrinkProduct, h = p.maxrow - p.minrow;
    const int32_t product = env->product;
    // The environment owns the buffer in this slot, so the old one is freed before its pointer is
    // overwritten. Both calls are the tracked ones, which keeps the allocation in the same
    // bookkeeping as the rest of the environment's buffers.
    freeTracked(env->mems[product]);
    env->mems[product] = static_cast<uint16_t*>(callocTracked(size_t(w) * size_t(h) * 3, 2));
    setBufferSpec(&env->C.specs[product], w, h, 3, 2, 1, "RGB16 color result");
    env->C.nSpecs = std::max(env->C.nSpecs, product + 1);
    // No real width equals -1, so the remembered width no longer stands for the buffer that was
    // just replaced.
    env->lastAllocateBuffersWidth = -1;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint16_t* px = env->mems[product] + (size_t(y) * size_t(w) + size_t(x)) * 3;
            const int32_t r = p.minrow + y, c = p.mincol + x;
            // Positions left of or above the sensor wrap around, -16 becoming 65520. They occur
            // only in the padding, which the driver leaves out when it cuts sub-tiles that lie on
            // the sensor.
            px[0] = uint16_t(r);
            px[1] = uint16_t(c);
            // The padded rectangle may reach past the sensor on all sides, so the position is
            // tested before the source is read.
            const bool inside = r >= 0 && c >= 0 && r < source->height && c < source->width;
            px[2] = inside ? reinterpret_cast<const uint16_t*>(source->data + size_t(r) * size_t(source->rowBytes))[c] : 0;
        }
    return true;
}

class OpenCLDriverSteps : public OpenCLDriver {
protected:
    // The log is cleared before the step is installed, since it is a global that still holds the
    // calls of the previous test. The inherited TearDown takes the step out again.
    void SetUp() override {
        OpenCLDriver::SetUp();
        gStep = StepLog{};
        setOpenCLSubTileStepForTesting(recordingStep);
    }
};

TEST_F(OpenCLDriverSteps, EverySubTileIsCutFromItsPlaceInTheResult) {
    SKIP_WITHOUT_OPENCL();
    Scene s(200, 120, 10, 6);
    s.cut(4, 2, 150, 90, 3, 2);
    const reconstructionRecordV4_s record = plainRecord();
    ASSERT_EQ(runQuietly(&s.d, &record, 1), 0);
    ASSERT_EQ(gStep.targets.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        const imageSubBlock_s& e = s.subs[i];
        // The driver widens each target by the margin, and the step pads it by the border once
        // more, so a block starts 32 columns into the product. The first block has x = 4: its
        // target starts at 4 + 10 - 16 = -2 and the padded rectangle at -18, while its first pixel
        // is sensor column 14. Targets aren't clipped to the sensor.
        EXPECT_EQ(gStep.targets[i].mincol, e.x + 10 - 16);
        EXPECT_EQ(gStep.targets[i].minrow, e.y + 6 - 16);
        EXPECT_EQ(gStep.targets[i].maxcol, e.x + 10 + e.width + 16);
        EXPECT_EQ(gStep.targets[i].maxrow, e.y + 6 + e.height + 16);
        EXPECT_EQ(gStep.selections[i], 18);
        EXPECT_EQ(gStep.borders[i], 16);
    }
    for (int32_t y = 0; y < s.outHeight; ++y)
        for (int32_t x = 0; x < s.outWidth; ++x) {
            const uint16_t* px = s.out.data() + uint64_t(y) * s.rowBytes / 2 + uint64_t(x) * 3;
            // Output pixel to sensor position: the place in the buffer, plus where the cut starts
            // in the crop, plus the crop's origin. The first output pixel is row 8, column 14.
            const int32_t r = y + 2 + 6, c = x + 4 + 10;
            ASSERT_EQ(px[0], r);
            ASSERT_EQ(px[1], c);
            ASSERT_EQ(px[2], s.raw[size_t(r) * 200 + size_t(c)]);
        }
    // The 10 bytes past each row stay untouched.
    EXPECT_EQ(s.out[(s.rowBytes - 2) / 2], 0xBEEF);
}

TEST_F(OpenCLDriverSteps, FailuresOfTheStepThrowAndReleaseEverything) {
    SKIP_WITHOUT_OPENCL();
    struct Case {
        const char* what;
        int32_t failAt;
        bool throwInstead;
        int32_t shrink;
    } cases[] = {
        {"first step false", 0, false, 0},
        {"third step false", 2, false, 0},
        {"second step throws", 1, true, 0},
        {"result narrower than the sub-tile", -1, false, 40},
    };
    const reconstructionRecordV4_s record = plainRecord();
    for (const Case& c : cases) {
        Scene s(128, 96);
        s.cut(0, 0, 128, 96, 2, 2);
        // SetUp ran once for the whole test, so the call count has to restart here or failAt would
        // count the steps of earlier cases too.
        gStep = StepLog{};
        gStep.failAt = c.failAt;
        gStep.throwInstead = c.throwInstead;
        // Each block is 64 wide and its padded result 64 + 2 x 32 = 128. Taking off 40 leaves 88
        // columns, but the block occupies columns 32 to 96, so its last 8 would have no data.
        gStep.shrinkProduct = c.shrink;
        const size_t live = opencltest::settledLiveHostBuffers();
        EXPECT_EQ(runQuietly(&s.d, &record, 1), -1) << c.what;
        EXPECT_EQ(opencltest::liveHostBuffersSettledAt(live), live) << c.what;
    }
}

TEST_F(OpenCLDriverSteps, TimingLineGivesTheBoundingBoxOfTheSubTiles) {
    SKIP_WITHOUT_OPENCL();
    Scene s(300, 200, 2, 2);
    // The expected 200 x 100 is the extent of all four blocks together, independent of where the
    // cut starts. One block alone is 100 x 50.
    s.cut(10, 20, 200, 100, 2, 2);
    std::swap(s.subs[0], s.subs[3]);  // the first entry is not the top-left one
    const reconstructionRecordV4_s record = plainRecord();
    for (const char* value : {"1", "2", "3"}) {
        // The variable changes between calls in one process, so the expectation holds only if the
        // driver looks at it again on each call and doesn't keep the first answer.
        setenv("TELMORA_SHOW_OPENCL_TIMING", value, 1);
        std::string out;
        ASSERT_EQ(runQuietly(&s.d, &record, 1, &out), 0);
        const bool shown = out.find("\nV4 OpenCL tiled [200 x 100] demosaic and noise reduction ") != std::string::npos;
        EXPECT_EQ(shown, std::string(value) != "3") << value << ": " << out;
    }
}

TEST_F(OpenCLDriverSteps, NoiseReductionRunsOnEverySubTileExceptAtLevelThree) {
    SKIP_WITHOUT_OPENCL();
    Scene s(64, 64);
    s.cut(0, 0, 64, 64, 2, 1);
    reconstructionRecordV4_s record = plainRecord();
    record.noiseReduction.noiseReductionSharpnessAmount = 0.25f;
    // The weights must not be left at zero: noise reduction then fails, as the next test shows.
    for (float& w : record.noiseReduction.luminanceWeights) w = 1.0f / 3;
    for (uint32_t level : {1u, 3u}) {
        std::vector<openCLLaunchRecord_s> launches;
        setOpenCLLaunchTrace(&launches);
        std::string out;
        ASSERT_EQ(runQuietly(&s.d, &record, level, &out), 0) << out;
        // The vector ends with this pass of the loop, so the trace has to let go of it before
        // later launches are recorded.
        setOpenCLLaunchTrace(nullptr);
        // The smoothing of the luminance (id 15) is a noise-reduction kernel only: once per sub-tile.
        const auto smoothings = std::count_if(launches.begin(), launches.end(),
                                              [](const openCLLaunchRecord_s& r) { return r.kernelID == 15; });
        EXPECT_EQ(smoothings, level == 3 ? 0 : 2) << level;
        EXPECT_EQ(out.find("still in use"), std::string::npos) << out;
    }
}

// The colour flag turns the stage on while plainRecord leaves the luminance weights at 0. The
// failure has to travel up from the stage through the sub-tile to the caller, so the messages of
// both levels are checked as well as the exception.
TEST_F(OpenCLDriverSteps, NoiseReductionWithWeightsOfZeroThrows) {
    SKIP_WITHOUT_OPENCL();
    Scene s(64, 64);
    s.cut(0, 0, 64, 64, 1, 1);
    reconstructionRecordV4_s record = plainRecord();
    record.noiseReduction.colorNoiseReductionEnabled = true;
    std::string out;
    EXPECT_EQ(runQuietly(&s.d, &record, 1, &out), -1);
    EXPECT_NE(out.find("openCLNoiseReductionTileProc: unable to run RGBToHSYRGB"), std::string::npos) << out;
    EXPECT_NE(out.find("openCLReconstructionV4: processSubTile failed"), std::string::npos) << out;
}

// The real sub-tile step from here on.
TEST_F(OpenCLDriver, OneSubTileEqualsSixteenQuarterSubTiles) {
    SKIP_WITHOUT_OPENCL();
    const reconstructionRecordV4_s record = plainRecord();
    // The shared seed gives both scenes the same sensor. Blocks of 72 x 52 put three seams in each
    // direction, and a sub-tile whose margin were too small for what its kernels read would show
    // up as different pixels along them.
    Scene whole(320, 240, 16, 16, 7), quarters(320, 240, 16, 16, 7);
    whole.cut(0, 0, 288, 208, 1, 1);
    quarters.cut(0, 0, 288, 208, 4, 4);
    ASSERT_EQ(runQuietly(&whole.d, &record, 1), 0);
    ASSERT_EQ(runQuietly(&quarters.d, &record, 1), 0);
    EXPECT_EQ(whole.pixels(), quarters.pixels());
    // Two buffers that were never written would also be equal, so one of them must have lost its
    // fill value.
    EXPECT_NE(whole.out[0], 0xBEEF);
}

// The serial pass comes first for two reasons: it gives the reference pixels, and it has the
// programs built, so the count taken after it must not rise during the concurrent pass. Sizes and
// seeds differ from call to call, so a buffer mixed up between threads would change a result.
TEST_F(OpenCLDriver, EightConcurrentCallsEqualSerialOnesAndBuildNoPrograms) {
    SKIP_WITHOUT_OPENCL();
    constexpr int kCalls = 8;
    const reconstructionRecordV4_s record = plainRecord();
    auto scene = [](int i) {
        auto s = std::make_unique<Scene>(192 + 16 * i, 160, 8, 8, uint32_t(100 + i));
        s->cut(0, 0, 160 + 16 * i, 128, 2, 2);
        return s;
    };
    std::vector<std::vector<uint16_t>> serial;
    for (int i = 0; i < kCalls; ++i) {
        auto s = scene(i);
        ASSERT_EQ(runQuietly(&s->d, &record, 1), 0);
        serial.push_back(s->pixels());
    }
    const uint64_t builds = openCLProgramBuildCount();
    std::vector<std::unique_ptr<Scene>> scenes;
    for (int i = 0; i < kCalls; ++i) scenes.push_back(scene(i));
    // A thread whose call throws leaves its entry at -1, which the check against 0 reports.
    std::vector<int32_t> results(kCalls, -1);
    std::vector<std::thread> threads;
    // One capture spans all the threads. runQuietly can't be used inside them, because standard
    // output is shared by the process and captures can't overlap.
    testing::internal::CaptureStdout();
    for (int i = 0; i < kCalls; ++i)
        threads.emplace_back([&, i] {
            // An exception that leaves a thread's function ends the whole program, so it is caught
            // inside the thread.
            try {
                results[size_t(i)] = openCLReconstructionV4(&scenes[size_t(i)]->d, &record, 1);
            } catch (CTelmoraException* e) {
                delete e;
            }
        });
    // Joining comes before the checks and before the scenes and results go out of scope, as the
    // threads write to them by reference.
    for (std::thread& t : threads) t.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(openCLProgramBuildCount(), builds);
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(results[size_t(i)], 0) << i;
        EXPECT_EQ(scenes[size_t(i)]->pixels(), serial[size_t(i)]) << i;
    }
}

}  // namespace

namespace {

// A Fuji record of the layout with unit colour weights, no lens or aberration correction, over a picture of
// width x height; the scales are EXR CMOS's.
reconstructionRecordV4_s fujiRecord(int32_t bitmapType, float horizontal, float vertical, int32_t width,
                                    int32_t height) {
    reconstructionRecordV4_s r = plainRecord();
    r.data.bitmapType = bitmapType;
    r.data.resampleHorizScale = horizontal;
    r.data.resampleVertScale = vertical;
    // Replaces whatever lens and aberration settings the base record brings, so a layout test
    // measures the demosaic without them unless it sets its own.
    r.data.fujiLensParameters = fujiLensParameters_s{};
    r.data.fujiCAParameters = fujiCAParameters_s{};
    r.data.fullWidth = width;
    r.data.fullHeight = height;
    r.data.RVector[0] = r.data.GVector[1] = r.data.BVector[2] = 1.0f;
    return r;
}

}  // namespace

// EXR CMOS: the output grid starts at the record's source crop on the sensor. A block rendered under a crop
// equals the block of an uncropped render that lies over the same sensor samples (the crop a whole number of
// 2 x 4 cells, so the layout's phase stays), at unit and at half scales, and with the lens correction, which
// stays about the picture's centre.
TEST_F(OpenCLDriver, EXRCMOSSourceCropMovesTheOutputGridOnTheSensor) {
    SKIP_WITHOUT_OPENCL();
    struct Case {
        float horizontal, vertical;  // output columns per sensor column, twice the output rows per sensor row
        int32_t cropColumn, cropRow;
        bool lens;  // the radial correction about the picture's centre
    } cases[] = {{1.0f, 2.0f, 6, 8, false},   {1.0f, 2.0f, 0, 4, false},   {1.0f, 2.0f, 64, 48, false},
                 {0.5f, 1.0f, 6, 8, false},   {0.5f, 1.0f, 80, 64, false}, {1.0f, 2.0f, 64, 48, true},
                 {0.5f, 1.0f, 80, 64, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.horizontal << " x " << c.vertical << " crop " << c.cropColumn << ", "
                                        << c.cropRow << (c.lens ? " with the lens correction" : ""));
        reconstructionRecordV4_s plain = fujiRecord(28, c.horizontal, c.vertical, 256, 192);
        if (c.lens) {
            fujiLensParameters_s& lens = plain.data.fujiLensParameters;
            lens.FujiLensCorrectionEnable = 1;
            lens.numberOfPoints = 3;
            lens.maxDistance = 150.0f;
            const float lengths[3] = {0.5f, 1.0f, 1.5f}, factors[3] = {0.0f, 2.0f, 5.0f};
            std::copy(lengths, lengths + 3, lens.lengthRatio);
            std::copy(factors, factors + 3, lens.factor);
        }
        reconstructionRecordV4_s cropped = plain;
        cropped.data.sourceCropColumn = c.cropColumn;
        cropped.data.sourceCropRow = c.cropRow;
        // The same sensor sample under output column x of the cropped grid and x + dx of the uncropped one.
        const int32_t dx = int32_t(std::lround(c.cropColumn * c.horizontal));
        const int32_t dy = int32_t(std::lround(c.cropRow * c.vertical / 2));
        Scene whole(256, 192, 0, 0, 5), part(256, 192, 0, 0, 5);
        whole.cut(40 + dx, 36 + dy, 56, 40, 2, 1);
        part.cut(40, 36, 56, 40, 2, 1);
        std::string text;
        ASSERT_EQ(runQuietly(&whole.d, &plain, 1, &text), 0) << text;
        ASSERT_EQ(runQuietly(&part.d, &cropped, 1, &text), 0) << text;
        const std::vector<uint16_t> a = whole.pixels(), b = part.pixels();
        // Counting the differences keeps a failure to one number instead of a dump of two long
        // vectors.
        size_t differ = 0;
        for (size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
        EXPECT_EQ(differ, 0u) << "of " << a.size();
        EXPECT_NE(part.out[0], 0xBEEF);
    }
}

// The Fuji layouts through the driver under a crop origin that is no whole pattern period: one sub-block
// equals sixteen quarter sub-blocks, whose sub-tiles start at other phases of the layout (X-Trans: 6 x 6,
// EXR CMOS: 2 x 4 and the output grid's destination tiles).
TEST_F(OpenCLDriver, FujiLayoutsGiveOneSubTileWhatSixteenQuarterSubTilesGive) {
    SKIP_WITHOUT_OPENCL();
    struct Case {
        int32_t bitmapType;
        float horizontal, vertical;
    } cases[] = {{9, 1, 1}, {20, 1, 1}, {26, 1, 1}, {27, 1.0f, 2.0f}, {30, 0.5f, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitmapType);
        const reconstructionRecordV4_s record = fujiRecord(c.bitmapType, c.horizontal, c.vertical, 320, 240);
        Scene whole(320, 240, 7, 5, 3), quarters(320, 240, 7, 5, 3);
        // At scale 0.5 an output column spans two sensor columns, so 120 columns already take 240
        // of the 320, and 276 would need 552. The quarter blocks of 276 x 206 start at columns 0,
        // 69, 138 and 207 and at rows 0, 51, 103 and 154, which aren't all multiples of the 6 x 6
        // period.
        const int32_t w = c.bitmapType >= 27 ? 120 : 276, h = c.bitmapType >= 27 ? 90 : 206;
        whole.cut(0, 0, w, h, 1, 1);
        quarters.cut(0, 0, w, h, 4, 4);
        std::string text;
        ASSERT_EQ(runQuietly(&whole.d, &record, 1, &text), 0) << text;
        ASSERT_EQ(runQuietly(&quarters.d, &record, 1, &text), 0) << text;
        const std::vector<uint16_t> pixels = whole.pixels();
        EXPECT_EQ(pixels, quarters.pixels());
        // Equal results alone would also come from two flat or empty pictures. The samples spread
        // over about 12000 levels, so a rendered picture must show a clear range.
        const auto [lo, hi] = std::minmax_element(pixels.begin(), pixels.end());
        EXPECT_GT(int(*hi) - int(*lo), 1000) << "a rendered image of the random mosaic";
    }
}
