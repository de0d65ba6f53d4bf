// The Bayer correction kernels against their C++ forms, bit for bit, on random and dark mosaics, in every
// form a sequence launches: the generic ones on the CPU device and through the GPU paths, the
// hand-vectorised ones on the CPU device.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <vector>

#include "recon/opencl/NoiseVariables.h"
#include "recon/opencl/reference/CorrectionsReference.h"
#include "recon/opencl/reference/NoiseTablesReference.h"
#include "recon/opencl/tests/CorrectionKernelHarness.h"
#include "recon/opencl/tests/OpenCLTestSupport.h"

namespace {

using namespace opencltest;

// Where the first differing sample lies, for the failure message.
std::string firstDifference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int32_t w) {
    // Sizes are compared first because the loop below indexes b by a's length and would read past
    // the end of a shorter b.
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    // Planes are row-major without padding, so an index splits into column and row by the width:
    // with w = 80, index 327 is reported as x 7 y 4.
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "x " + std::to_string(i % size_t(w)) + " y " + std::to_string(i / size_t(w)) + ": " +
                   std::to_string(a[i]) + " vs " + std::to_string(b[i]);
    return "none";
}

// Both arguments expand twice, but gtest evaluates the streamed message only on failure. A
// k.run(...) passed as device therefore runs a second time to build the message, so it has to give
// the same result on each run. The reference should be a finished vector rather than a call.
#define EXPECT_PLANES_EQ(device, reference, w) \
    EXPECT_TRUE((device) == (reference)) << "first difference at " << firstDifference(device, reference, w)

// Every kernel of the correction programs' registrations, with its pixels per work-item and CPU-only flag.
const kernelSpec_s kRegistered[] = {
    {"black_despeckle", "blackDespeckle", 1, 1, false},
    {"black_despeckle", "blackDespeckleFL", 1, 1, false},
    {"black_despeckle", "blackDespeckleQ8", 4, 2, true},
    {"black_despeckle", "blackDespeckleSubtractPremul_1", 2, 2, false},
    {"black_despeckle", "blackDespeckleSubtractPremul_1FL", 2, 2, false},
    {"black_despeckle", "blackDespeckleSubtractPremulQ8", 4, 2, true},
    {"green_split", "greenSplitCorrection", 2, 2, false},
    {"black_subtract_and_premul", "blackSubtractAndPremultiply", 2, 2, false},
    {"black_subtract_and_premul", "blackSubtractAndPremultiplyQ8", 8, 8, true},
    {"stuck_pixel_elimination", "stuckPixelElimination", 8, 2, true},
    {"stuck_pixel_elimination", "stuckPixelGPU", 2, 2, false},
    {"GeneralDespeckle", "despeckle", 2, 2, false},
    {"GeneralDespeckle", "despeckle2", 2, 2, false},
    {"highlight_recovery", "highlightRecovery", 16, 2, true},
    {"highlight_recovery", "highlightRecovery_1", 2, 2, false},
    {"panasonic_chromatic_aberration", "panasonicChromaticAberration", 4, 4, false},
};

// A kernel must exist exactly when its form is allowed on the chosen path. The condition is false
// only for a CPU-only kernel asked for through the GPU paths: blackDespeckleQ8 must be created
// with gpu false and refused with gpu true, while blackDespeckle must be created both times. A new
// kernel needs a row in the table above to be covered here.
TEST(CorrectionPrograms, OfferEveryRegisteredKernelOnBothDeviceKinds) {
    SKIP_WITHOUT_OPENCL();
    for (bool gpu : {false, true})
        for (const kernelSpec_s& k : kRegistered) {
            CorrectionKernel kernel(k, gpu);
            EXPECT_EQ(kernel.created(), !(gpu && k.CPUonly)) << k.function << (gpu ? " (GPU paths)" : "");
        }
}

// ---- black despeckle and black subtraction ----

const kernelSpec_s kDespeckleGPU{"black_despeckle", "blackDespeckle", 1, 1, false};
const kernelSpec_s kDespeckleQ8{"black_despeckle", "blackDespeckleQ8", 4, 2, true};
const kernelSpec_s kDespeckleSubtractQ8{"black_despeckle", "blackDespeckleSubtractPremulQ8", 4, 2, true};
const kernelSpec_s kSubtract{"black_subtract_and_premul", "blackSubtractAndPremultiply", 2, 2, false};
const kernelSpec_s kSubtractQ8{"black_subtract_and_premul", "blackSubtractAndPremultiplyQ8", 8, 8, true};

// The scalars shared by the despeckle forms, in the order the kernels declare them. OpenCL
// arguments go by position and their sizes are checked against the declaration, so neither order
// nor type may change here alone. Callers append what their form takes in addition: local memory
// for the generic one, black and gain vectors for the combined one.
std::vector<kernelValue_s> despeckleValues(const despeckleThresholds_s& t) {
    return {value(t.high), value(t.black), value(t.twiceDark), value(t.recip), value(t.low)};
}

// The mosaic's level and spread are kept apart from the thresholds so that a case can place its
// samples on purpose. "Strong factor" forms its thresholds from 2048 and 20 but draws samples
// around 2050 with a spread of 25.
struct despeckleCase_s {
    const char* what;
    despeckleThresholds_s t;
    int black, spread;  // the mosaic
};

// Thresholds as the sequence forms them from the largest black level and dark noise.
despeckleThresholds_s thresholdsFor(float maxBlack, float maxDark, float factor) {
    // Traced for 512, 6 and factor 4: low = 512 - 12 = 500, high = 24 + 512 = 536, black = 512,
    // twiceDark = 12 and recip = round(65536 / 24) = 2731.
    despeckleThresholds_s t;
    t.low = int32_t(std::round(maxBlack - 2 * maxDark));
    t.high = int32_t(std::round(factor * maxDark + maxBlack));
    t.black = int32_t(std::round(maxBlack));
    // With no dark noise high and black round to the same level, and the division below would be
    // by zero. For (100, 0, 3) both are 100, so black drops to 99 and recip becomes 65536.
    if (t.black == t.high) t.black = t.high - 1;
    // The noise is rounded before it is doubled, unlike in low: 2.6 gives 6 here, not 5.
    t.twiceDark = 2 * int32_t(std::round(maxDark));
    // The reciprocal of the fade's length in units of 1/65536, which lets the fade multiply
    // instead of divide. A length of 120 gives 546, the value the worked example below passes in.
    t.recip = int32_t(std::round(65536.0 / double(float(t.high - t.black))));
    return t;
}

// The last two rows bypass thresholdsFor to reach values it does not form. The true reciprocal for
// 5000 - 100 would be 13, so 1 << 30 checks that kernels and reference still agree when the
// scalars do not belong together.
const despeckleCase_s kDespeckleCases[] = {
    {"typical 14-bit camera", thresholdsFor(512, 6, 4), 512, 6},
    {"strong factor", thresholdsFor(2048, 20, 10), 2050, 25},
    {"black equals high", thresholdsFor(100, 0, 3), 100, 3},
    {"no black", thresholdsFor(0, 2, 4), 2, 2},
    {"every neighbourhood dark (high at the top)", {65535, 0, 2, 1, -10}, 30000, 9000},
    {"inconsistent reciprocal", {5000, 100, 40, 1 << 30, 50}, 1000, 800},
};

TEST(BlackDespeckleKernel, V2ExampleDarkSpeckleIsPulledToTheMeanThenFaded) {
    SKIP_WITHOUT_OPENCL();
    // Flat 500 with one photosite at 900; high 600, black 480, deviation 80: v = 500 + 67 = 567.
    const int32_t w = 16, h = 8;
    std::vector<uint16_t> in(size_t(w) * h, 500);
    // x 6, y 4 lies more than two photosites from every edge, so its same-colour neighbours are
    // all inside the mosaic and border handling plays no part.
    in[4 * w + 6] = 900;
    // The fade keeps a share of the speckle's excess over the mean that grows from 0 at black to 1
    // at high. Here the share is (500 - 480) * 546 / 65536, about 1/6, and the excess is 900 - 500
    // = 400, so 67 remains above the mean of 500.
    const despeckleThresholds_s t{600, 480, 80, 546, 400};
    CorrectionKernel k(kDespeckleQ8, false);
    ASSERT_TRUE(k.ready());
    const std::vector<uint16_t> out = k.run(in, w, h, {}, despeckleValues(t));
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out[4 * w + 6], 567);
    EXPECT_EQ(out[4 * w + 5], 500);
    // A bright area (mean at or above high) is left alone.
    std::vector<uint16_t> bright(size_t(w) * h, 700);
    bright[4 * w + 6] = 2000;
    EXPECT_EQ(k.run(bright, w, h, {}, despeckleValues(t)), bright);
}

TEST(BlackDespeckleKernel, EveryFormEqualsTheReference) {
    SKIP_WITHOUT_OPENCL();
    const int32_t w = 80, h = 34;  // not a multiple of the work-items' blocks
    CorrectionKernel q8(kDespeckleQ8, false);
    CorrectionKernel gpu(kDespeckleGPU, true);
    ASSERT_TRUE(q8.ready());
    ASSERT_TRUE(gpu.ready());
    uint32_t seed = 1;
    for (const despeckleCase_s& c : kDespeckleCases) {
        SCOPED_TRACE(c.what);
        // Both mosaics are built from the same seed before the loop body first runs; the increment
        // inside happens once per mosaic, so the next case starts two seeds later (1, 3, 5 and so
        // on).
        for (const std::vector<uint16_t>& in : {darkMosaic(w, h, seed, c.black, c.spread), randomMosaic(w, h, seed)}) {
            ++seed;
            std::vector<uint16_t> reference(in.size());
            referenceBlackDespeckle(in.data(), reference.data(), w, h, c.t);
            EXPECT_PLANES_EQ(q8.run(in, w, h, {}, despeckleValues(c.t)), reference, w);
            std::vector<kernelValue_s> values = despeckleValues(c.t);
            // The generic form takes one argument more than the Q8 form, work-group local memory,
            // and it must come last.
            values.push_back(localMemory(10, 40));
            EXPECT_PLANES_EQ(gpu.run(in, w, h, {}, values), reference, w);
        }
    }
}

TEST(BlackDespeckleKernel, RowsWiderThanAWorkGroupJoinAtTheGroupEdges) {
    SKIP_WITHOUT_OPENCL();
    // The tile form copies each work-group's rows with two columns on either side; rows of several
    // work-groups show whether the copies meet.
    const int32_t w = 9000, h = 6;
    // At one photosite per work-item the generic form needs 9000 work-items for a row, which is
    // what spreads a row over several work-groups.
    CorrectionKernel q8(kDespeckleQ8, false), gpu(kDespeckleGPU, true);
    ASSERT_TRUE(q8.ready() && gpu.ready());
    const despeckleThresholds_s t = thresholdsFor(512, 6, 4);
    const std::vector<uint16_t> in = darkMosaic(w, h, 77, 512, 6);
    std::vector<uint16_t> reference(in.size());
    referenceBlackDespeckle(in.data(), reference.data(), w, h, t);
    // Equality alone would also hold for a kernel that copies its input when the reference changes
    // nothing, so the reference must first be seen to treat this mosaic.
    EXPECT_NE(reference, in);
    EXPECT_PLANES_EQ(q8.run(in, w, h, {}, despeckleValues(t)), reference, w);
    std::vector<kernelValue_s> values = despeckleValues(t);
    values.push_back(localMemory(10, 40));
    EXPECT_PLANES_EQ(gpu.run(in, w, h, {}, values), reference, w);
}

// No OpenCL is used here, so there is no skip: the reference's own behaviour is checked even on a
// machine without a device.
TEST(BlackDespeckleKernel, DarkSpecklesAreRemoved) {
    // The reference itself: a speckle in a dark field moves to its neighbours' mean, not further than
    // the fade allows; the field's noise within twice the dark noise stays.
    const int32_t w = 16, h = 16;
    std::vector<uint16_t> in(size_t(w) * h, 512), out(in.size());
    // The neighbours' mean is 512, which equals the black threshold, so the fade keeps nothing of
    // the excess of 128 and the speckle lands on 512 itself.
    in[8 * w + 8] = 640;
    // This one is 3 above its field, inside the 12 that twiceDark allows, and must come through
    // unchanged. It belongs to another colour than the speckle beside it, so the two do not enter
    // each other's means.
    in[8 * w + 9] = 515;
    referenceBlackDespeckle(in.data(), out.data(), w, h, thresholdsFor(512, 6, 4));
    EXPECT_EQ(out[8 * w + 8], 512);
    EXPECT_EQ(out[8 * w + 9], 515);
}

struct subtractCase_s {
    const char* what;
    // Both arrays follow the 2 x 2 cell: entries 0 and 1 are the even row's two columns, 2 and 3
    // the odd row's. Gains are in units of 1/4096, so 4096 leaves a value as it is and 8192
    // doubles it.
    int32_t black[4], gain[4];
};

// The odd rows probe the integer arithmetic. A black of 70000 does not fit in 16 bits, and a
// sample difference times INT32_MAX does not fit in 32, so a form that narrows too early will
// differ from the reference.
const subtractCase_s kSubtractCases[] = {
    {"distinct per position", {510, 512, 514, 516}, {8192, 4096, 4100, 6000}},
    {"unit gains, no black", {0, 0, 0, 0}, {4096, 4096, 4096, 4096}},
    {"black at the top (black above clip)", {65535, 65535, 70000, 65535}, {4096, 4096, 4096, 4096}},
    {"zero gains", {100, 100, 100, 100}, {0, 0, 0, 0}},
    {"negative gain", {100, 100, 100, 100}, {-4096, 4096, 4096, 4096}},
    {"extreme gains saturate", {0, 1, 2, 3}, {INT32_MAX, 1 << 24, 40000, 65536}},
};

// The generic kernel takes the four cell positions as one vector for black and one for gain; the
// same values are used on the CPU device and through the GPU paths.
std::vector<kernelValue_s> subtractValuesGeneric(const subtractCase_s& c) {
    const cl_int4 black{{c.black[0], c.black[1], c.black[2], c.black[3]}};
    const cl_int4 gain{{c.gain[0], c.gain[1], c.gain[2], c.gain[3]}};
    return {value(black), value(gain)};
}

// The vectorised kernel works on eight photosites of a row at once, so the cell is spread out into
// one vector for even rows and one for odd rows, blacks before gains. Blacks {510, 512, 514, 516}
// become 510 512 510 512 ... and 514 516 514 516 ...
std::vector<kernelValue_s> subtractValuesQ8(const subtractCase_s& c) {
    cl_int8 be, bo, ge, go;
    for (int i = 0; i < 8; ++i) {
        // i & 1 is the column's parity within the cell; adding 2 selects the odd row's pair.
        be.s[i] = c.black[i & 1];
        bo.s[i] = c.black[2 + (i & 1)];
        ge.s[i] = c.gain[i & 1];
        go.s[i] = c.gain[2 + (i & 1)];
    }
    return {value(be), value(bo), value(ge), value(go)};
}

TEST(BlackSubtractAndPremultiplyKernel, EveryFormEqualsTheReference) {
    SKIP_WITHOUT_OPENCL();
    // In blocks of 8 x 8 this is ten blocks and 4 columns by three blocks and 6 rows, so the
    // vectorised form has a partial block in both directions.
    const int32_t w = 84, h = 30;  // not a multiple of 8
    CorrectionKernel q8(kSubtractQ8, false);
    CorrectionKernel generic(kSubtract, false);
    // The same kernel as the generic one above; only the flag differs, which selects its GPU code
    // paths.
    CorrectionKernel gpu(kSubtract, true);
    ASSERT_TRUE(q8.ready() && generic.ready() && gpu.ready());
    uint32_t seed = 100;
    for (const subtractCase_s& c : kSubtractCases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint16_t> in = randomMosaic(w, h, seed++);
        std::vector<uint16_t> reference(in.size());
        referenceBlackSubtractAndPremultiply(in.data(), reference.data(), w, h, c.black, c.gain);
        EXPECT_PLANES_EQ(q8.run(in, w, h, {}, subtractValuesQ8(c)), reference, w);
        EXPECT_PLANES_EQ(generic.run(in, w, h, {}, subtractValuesGeneric(c)), reference, w);
        EXPECT_PLANES_EQ(gpu.run(in, w, h, {}, subtractValuesGeneric(c)), reference, w);
    }
}

TEST(BlackSubtractAndPremultiplyKernel, ValuesAtTheEnds) {
    // Below black 0; (v - black) gain rounded; past 16 bits 65535.
    EXPECT_EQ(referenceSubtractPremulValue(500, 512, 4096), 0);
    // A sample exactly at black gives 0 too, so the lower end has no step.
    EXPECT_EQ(referenceSubtractPremulValue(512, 512, 4096), 0);
    // (1000 - 512) = 488, and a gain of 8192 / 4096 = 2 makes it 976.
    EXPECT_EQ(referenceSubtractPremulValue(1000, 512, 8192), 976);
    EXPECT_EQ(referenceSubtractPremulValue(513, 512, 2048), 1);  // 0.5 rounds up
    // 60000 doubled is 120000, which must stop at 65535 instead of wrapping to 54464.
    EXPECT_EQ(referenceSubtractPremulValue(60000, 0, 8192), 65535);
}

// Each threshold case is paired with each subtraction case. The combined kernel has to round and
// saturate after the despeckle step just as the two separate steps do, because a sequence may
// launch either.
TEST(BlackDespeckleSubtractPremulKernel, CombinedFormEqualsDespeckleThenSubtraction) {
    SKIP_WITHOUT_OPENCL();
    const int32_t w = 64, h = 22;
    CorrectionKernel k(kDespeckleSubtractQ8, false);
    ASSERT_TRUE(k.ready());
    uint32_t seed = 200;
    for (const despeckleCase_s& d : kDespeckleCases)
        for (const subtractCase_s& s : kSubtractCases) {
            SCOPED_TRACE(std::string(d.what) + " / " + s.what);
            const std::vector<uint16_t> in = darkMosaic(w, h, seed++, d.black, d.spread);
            std::vector<uint16_t> despeckled(in.size()), reference(in.size()), composed(in.size());
            referenceBlackDespeckleSubtractPremul(in.data(), reference.data(), w, h, d.t, s.black, s.gain);
            referenceBlackDespeckle(in.data(), despeckled.data(), w, h, d.t);
            referenceBlackSubtractAndPremultiply(despeckled.data(), composed.data(), w, h, s.black, s.gain);
            // This ties the combined reference to the two single ones before any device is
            // compared with it. It is an ASSERT because a device result measured against an
            // inconsistent reference would say nothing.
            ASSERT_EQ(reference, composed);
            // A work-item of this kernel covers 4 x 2 photosites, so one vector of eight holds
            // both rows, unlike the plain subtraction's separate even and odd vectors.
            cl_int8 blackCell, gainCell;
            for (int i = 0; i < 8; ++i) {
                // i >> 2 is the row and i & 1 the column's parity, so p runs 0 1 0 1 2 3 2 3.
                const int p = ((i >> 2) << 1) | (i & 1);  // rows of four: a b a b / c d c d
                blackCell.s[i] = s.black[p];
                gainCell.s[i] = s.gain[p];
            }
            // Argument order: the five thresholds, then the black vector, then the gain vector.
            std::vector<kernelValue_s> values = despeckleValues(d.t);
            values.push_back(value(blackCell));
            values.push_back(value(gainCell));
            EXPECT_PLANES_EQ(k.run(in, w, h, {}, values), reference, w);
        }
}

// ---- green split ----

const kernelSpec_s kGreenSplit{"green_split", "greenSplitCorrection", 2, 2, false};

struct greenSplitCase_s {
    const char* what;
    // split is in units of 1/16384 and splitAmount in units of 1/65536, so a split of 164 and a
    // splitAmount of 655 both mean 1 %, and 1311 means 2 %. A clip level of 0 puts every sample
    // into the near-clipping branch.
    int32_t clip[4], split[4], splitAmount;
};

// INT32_MIN + 1 is the lowest value whose negation still fits in 32 bits, so the extreme row stays
// clear of overflow from negating a factor.
const greenSplitCase_s kGreenSplitCases[] = {
    {"ramps below the clip levels", {14000, 14000, 14000, 14000}, {-30, 50, 0, 20}, 300},
    {"strong negative ramps", {60000, 60000, 60000, 60000}, {-16384, -8000, 0, -16384}, 0},
    {"everything near clipping: equalisation", {0, 0, 0, 0}, {100, 100, 0, 100}, 1311},
    {"equalisation without a limit", {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
    {"negative limit counts as none", {0, 0, 0, 0}, {0, 0, 0, 0}, -65536},
    {"extreme factors saturate", {65536, 65536, 65536, 65536}, {INT32_MAX, INT32_MIN + 1, 0, INT32_MAX}, 65536},
};

std::vector<kernelValue_s> greenSplitValues(const greenSplitCase_s& c) {
    return {value(cl_int4{{c.clip[0], c.clip[1], c.clip[2], c.clip[3]}}),
            value(cl_int4{{c.split[0], c.split[1], c.split[2], c.split[3]}}), value(c.splitAmount)};
}

TEST(GreenSplitKernel, EqualsTheReferenceOnTheCPUDeviceAndThroughTheGPUPaths) {
    SKIP_WITHOUT_OPENCL();
    CorrectionKernel cpu(kGreenSplit, false), gpu(kGreenSplit, true);
    ASSERT_TRUE(cpu.ready() && gpu.ready());
    uint32_t seed = 300;
    for (const greenSplitCase_s& c : kGreenSplitCases)
        for (auto [w, h] : {std::pair{48, 20}, std::pair{50, 19}}) {  // whole cells, then part cells at the edge
            SCOPED_TRACE(std::string(c.what) + " " + std::to_string(w) + " x " + std::to_string(h));
            // Samples go up to 16000, so the case with clip levels of 14000 has photosites on both
            // sides of them and reaches both branches.
            const std::vector<uint16_t> in = randomMosaic(w, h, seed++, 0, 16000);
            std::vector<uint16_t> reference(in.size());
            referenceGreenSplit(in.data(), reference.data(), w, h, c.clip, c.split, c.splitAmount);
            EXPECT_PLANES_EQ(cpu.run(in, w, h, {}, greenSplitValues(c)), reference, w);
            EXPECT_PLANES_EQ(gpu.run(in, w, h, {}, greenSplitValues(c)), reference, w);
        }
}

TEST(GreenSplitKernel, RedAndBluePassAndTheGreensMoveAsTheRampsSay) {
    const int32_t w = 8, h = 8;
    std::vector<uint16_t> in(size_t(w) * h), out(in.size());
    // Red 2000 sits at even x and y, blue 3000 at odd x and y, and both greens are 1000.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) in[size_t(y) * w + x] = uint16_t((y & 1) == (x & 1) ? (x & 1 ? 3000 : 2000) : 1000);
    // 0.01 of green (Q14 164), 0 for red and blue: d = (round(1000 * 164 / 16384) + 1) >> 1 = 5.
    const int32_t clip[4] = {60000, 60000, 60000, 60000}, split[4] = {0, 164, 0, 0};
    referenceGreenSplit(in.data(), out.data(), w, h, clip, split, 0);
    EXPECT_EQ(out[0], 2000);
    // The greens on red rows go down by 5 and those on blue rows go up by 5, so the pair's sum of
    // 2000 is kept and only the difference between them changes.
    EXPECT_EQ(out[1], 995);
    EXPECT_EQ(out[w], 1005);
    EXPECT_EQ(out[w + 1], 3000);
    // Near clipping a green 100 above its diagonal greens moves by half the limit at most.
    in[2 * w + 3] = 1100;
    const int32_t noClip[4] = {0, 0, 0, 0};
    referenceGreenSplit(in.data(), out.data(), w, h, noClip, split, 655);  // 1 % of the mean: 10
    // The green is 100 above its diagonal neighbours, and closing half that gap would move it by
    // 50. The limit of 10 is halved instead, so it moves by 5.
    EXPECT_EQ(out[2 * w + 3], 1095);
    // With a splitAmount of 0 the green stays put: zero means no movement, not an unlimited one.
    // It also shows that the 164 ramp no longer acts once the clip level is reached.
    referenceGreenSplit(in.data(), out.data(), w, h, noClip, split, 0);
    EXPECT_EQ(out[2 * w + 3], 1100);
}

// ---- noise tables for the stuck-pixel and despeckle kernels ----

struct noiseTables_s {
    // Lookup tables indexed directly by a 16-bit sample or level, which is why each one is given
    // 65536 entries below.
    std::vector<uint16_t> red, green, blue, perceptual;
    std::vector<uint16_t> noise[3];
    std::vector<uint32_t> variance;
};

// Computes the tables once on the host so that device and reference read identical ones; a
// difference between planes can then come only from the correction itself.
noiseTables_s referenceTables() {
    noiseTables_s t;
    for (auto* v : {&t.red, &t.green, &t.blue, &t.perceptual, &t.noise[0], &t.noise[1], &t.noise[2]}) v->resize(65536);
    t.variance.resize(65536);
    // The array is untyped, so its order is the whole contract with the function below: each
    // colour's width table followed by its noise table, then perceptual, then variance. The last
    // entry holds 32-bit values, and swapping it with a 16-bit table would write past that table's
    // end. The vectors must have their final size before these pointers are taken.
    void* tables[8] = {t.red.data(),  t.noise[0].data(), t.green.data(),      t.noise[1].data(),
                       t.blue.data(), t.noise[2].data(), t.perceptual.data(), t.variance.data()};
    computeReferenceNoiseTables(noiseVarsFromReconstructionData(noisyRecord()), tables);
    return t;
}

// ---- stuck pixels ----

const kernelSpec_s kStuckQ8{"stuck_pixel_elimination", "stuckPixelElimination", 8, 2, true};
const kernelSpec_s kStuckGPU{"stuck_pixel_elimination", "stuckPixelGPU", 2, 2, false};

struct stuckCase_s {
    const char* what;
    // All three factors are in units of 1/4096: a hot factor of 12288 is 3 noise widths, a dead
    // factor of 16384 is 4, and a noticeability of 2048 is one half. A hot factor of 0 leaves out
    // the hot noise test.
    int32_t hot, dead, noticeability;
};

const stuckCase_s kStuckCases[] = {
    {"the fixed tests (no hot noise test, 4 widths, half the level)", 0, 16384, 2048},
    {"hot photosites must stand out by 3 noise widths", 12288, 8192, 3000},
    {"negative factors", -40960, -4096, -1},
    {"extreme factors", INT32_MAX, INT32_MIN, INT32_MAX},
};

// A mosaic of smooth colour with hot and dead photosites and some bright spots.
std::vector<uint16_t> stuckMosaic(int32_t w, int32_t h, uint32_t seed) {
    // The narrow range from 900 to 1100 makes most of the planted values below stand out clearly.
    std::vector<uint16_t> m = randomMosaic(w, h, seed, 900, 1100);
    // Seeding from the argument makes a failing mosaic repeatable. The distributions' output may
    // differ between standard libraries, which does not matter, since no expected value is stored
    // and the reference sees the same mosaic.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> where(0, w * h - 1), level(0, 65535);
    // Every third hit is dead and the others get a random level. For 72 x 38 that is 91 hits, 31
    // of them zero, though later hits may land on earlier ones.
    for (int i = 0; i < w * h / 30; ++i) m[size_t(where(rng))] = uint16_t(i % 3 ? level(rng) : 0);
    // These spots light all colours together, which the kernels must tell from a single hot
    // photosite.
    for (int i = 0; i < w * h / 200; ++i) {  // 3 x 3 bright spots
        const int c = where(rng), v = level(rng);
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int k = c + dy * w + dx;
                // The check guards the ends of the array, not those of a row: a spot centred at x
                // 0 continues at the end of the row above, which serves equally well as test
                // input.
                if (k >= 0 && k < w * h) m[size_t(k)] = uint16_t(v);
            }
    }
    return m;
}

TEST(StuckPixelKernel, BothFormsEqualTheReference) {
    SKIP_WITHOUT_OPENCL();
    CorrectionKernel q8(kStuckQ8, false), gpu(kStuckGPU, true);
    ASSERT_TRUE(q8.ready() && gpu.ready());
    const noiseTables_s t = referenceTables();
    // One table per position of the 2 x 2 cell, both greens sharing theirs. The device runs below
    // must be given their tables in this same order.
    const uint16_t* widths[4] = {t.red.data(), t.green.data(), t.green.data(), t.blue.data()};
    const int32_t w = 72, h = 38;
    uint32_t seed = 400;
    for (const stuckCase_s& c : kStuckCases) {
        SCOPED_TRACE(c.what);
        for (const std::vector<uint16_t>& in : {stuckMosaic(w, h, seed), randomMosaic(w, h, seed)}) {
            ++seed;
            std::vector<uint16_t> reference(in.size());
            referenceStuckPixelElimination(in.data(), reference.data(), w, h, widths, c.hot, c.dead, c.noticeability);
            const std::vector<kernelValue_s> values{value(c.hot), value(c.dead), value(c.noticeability)};
            EXPECT_PLANES_EQ(q8.run(in, w, h, {&t.red, &t.green, &t.green, &t.blue}, values), reference, w);
            EXPECT_PLANES_EQ(gpu.run(in, w, h, {&t.red, &t.green, &t.green, &t.blue}, values), reference, w);
        }
    }
}

TEST(StuckPixelKernel, HotAndDeadPhotositesBecomeTheirNeighboursMean) {
    const int32_t w = 12, h = 12;
    // A width of 10 at every level makes the expected decisions easy to work out by hand.
    const std::vector<uint16_t> widthTen(65536, 10);
    const uint16_t* widths[4] = {widthTen.data(), widthTen.data(), widthTen.data(), widthTen.data()};
    std::vector<uint16_t> in(size_t(w) * h, 1000), out(in.size());
    in[6 * w + 6] = 60000;  // red, in a flat area
    in[4 * w + 9] = 60000;  // green
    referenceStuckPixelElimination(in.data(), out.data(), w, h, widths, 0, 16384, 2048);
    EXPECT_EQ(out[6 * w + 6], 1000);
    EXPECT_EQ(out[4 * w + 9], 1000);
    // Inside a bright spot that lights the other colours too it stays.
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) in[size_t(6 + dy) * w + 6 + dx] = 60000;
    // The centre has not changed, only its surroundings, so its survival shows that the other
    // colours take part in the decision.
    referenceStuckPixelElimination(in.data(), out.data(), w, h, widths, 0, 16384, 2048);
    EXPECT_EQ(out[6 * w + 6], 60000);
    // A dead photosite among 4000s.
    std::fill(in.begin(), in.end(), 4000);
    in[6 * w + 6] = 0;
    referenceStuckPixelElimination(in.data(), out.data(), w, h, widths, 0, 16384, 2048);
    EXPECT_EQ(out[6 * w + 6], 4000);
    // It stands out by about 5460 noise widths in the square-root domain: a hot noise factor of 6000 keeps it,
    // 5000 does not.
    std::fill(in.begin(), in.end(), 1000);
    // In the scale sqrt(65535 * v), 60000 becomes about 62706 and 1000 about 8095. The gap of
    // 54611 divided by the width of 10 gives the 5460 or so between the two factors tried.
    in[6 * w + 6] = 60000;
    referenceStuckPixelElimination(in.data(), out.data(), w, h, widths, 6000 * 4096, 16384, 2048);
    EXPECT_EQ(out[6 * w + 6], 60000);
    referenceStuckPixelElimination(in.data(), out.data(), w, h, widths, 5000 * 4096, 16384, 2048);
    EXPECT_EQ(out[6 * w + 6], 1000);
}

// ---- general despeckle ----

const kernelSpec_s kDespeckle1{"GeneralDespeckle", "despeckle", 2, 2, false};
const kernelSpec_s kDespeckle2{"GeneralDespeckle", "despeckle2", 2, 2, false};

// Values are listed in the kernels' argument order. The rows switch colours on and off in
// different combinations, so that a mixed-up colour flag shows.
const generalDespeckleArgs_s kGeneralDespeckleCases[] = {
    {4096, 40960, 1, 2048, 1, 1, 1, 0, 0},
    {8192, 409600, 0, 0, 1, 0, 1, 1, 20},
    {2048, INT32_MAX, 1, 8192, 0, 1, 0, 1, 0},
    {0, 0, 0, 0, 1, 1, 1, 0, 0},                 // threshold 0: nothing treated
    {-4096, INT32_MAX, 1, -4096, 1, 1, 1, 1, -5},  // negative factors
};

TEST(GeneralDespeckleKernel, BothMethodsEqualTheReference) {
    SKIP_WITHOUT_OPENCL();
    // despeckle is run on both paths, despeckle2 on the CPU device alone.
    CorrectionKernel k1(kDespeckle1, false), k2(kDespeckle2, false), g1(kDespeckle1, true);
    ASSERT_TRUE(k1.ready() && k2.ready() && g1.ready());
    const noiseTables_s t = referenceTables();
    const uint16_t* widths[4] = {t.red.data(), t.green.data(), t.green.data(), t.blue.data()};
    const int32_t w = 64, h = 30;
    uint32_t seed = 500;
    for (const generalDespeckleArgs_s& a : kGeneralDespeckleCases) {
        SCOPED_TRACE(std::to_string(a.noiseFactor) + " " + std::to_string(a.signalToNoiseThreshold));
        const std::vector<uint16_t> in = stuckMosaic(w, h, seed++);
        const std::vector<kernelValue_s> values{value(a.noiseFactor), value(a.signalToNoiseThreshold),
                                                value(a.doEarlyOut),  value(a.earlyOutFactor),
                                                value(a.doRed),       value(a.doGreen),
                                                value(a.doBlue),      value(a.taperMethod),
                                                value(a.closeThreshold)};
        // The four width tables by cell position, then the perceptual table as the fifth.
        const std::vector<const std::vector<uint16_t>*> tables{&t.red, &t.green, &t.green, &t.blue, &t.perceptual};
        std::vector<uint16_t> reference(in.size());
        // The last argument picks the method: 0 matches despeckle and 1 matches despeckle2.
        referenceGeneralDespeckle(in.data(), reference.data(), w, h, widths, t.perceptual.data(), a, 0);
        // A threshold of 0 treats nothing; the largest treats every noisy area the mosaic has.
        if (a.signalToNoiseThreshold == 0) {
            EXPECT_EQ(reference, in);
        }
        if (a.signalToNoiseThreshold == INT32_MAX) {
            // Guards against an empty comparison: with this threshold the reference must have
            // treated something, or a plain copy would pass.
            EXPECT_NE(reference, in);
        }
        EXPECT_PLANES_EQ(k1.run(in, w, h, tables, values), reference, w);
        EXPECT_PLANES_EQ(g1.run(in, w, h, tables, values), reference, w);
        // Overwrites the first method's result, so both comparisons for despeckle have to come
        // before this call.
        referenceGeneralDespeckle(in.data(), reference.data(), w, h, widths, t.perceptual.data(), a, 1);
        EXPECT_PLANES_EQ(k2.run(in, w, h, tables, values), reference, w);
    }
}

TEST(GeneralDespeckleKernel, ASpeckleMovesToItsNeighbourOrTheirMean) {
    const int32_t w = 12, h = 12;
    const std::vector<uint16_t> widthTen(65536, 10);
    std::vector<uint16_t> perceptual(65536);
    // The square-root scale stretched to 16 bits: 0 stays 0, 65535 stays 65535 and 1000 maps to
    // 8095. Noise widths are compared in this scale, not in raw levels.
    for (uint32_t i = 0; i < 65536; ++i) perceptual[i] = uint16_t(std::lround(std::sqrt(65535.0 * i)));
    const uint16_t* widths[4] = {widthTen.data(), widthTen.data(), widthTen.data(), widthTen.data()};
    std::vector<uint16_t> in(size_t(w) * h, 1000), out(in.size());
    // Two columns and two rows from the speckle, this is one of its eight nearest red neighbours
    // and the brightest of them.
    in[4 * w + 4] = 1010;  // a red neighbour of the speckle
    in[6 * w + 6] = 3000;  // red speckle
    generalDespeckleArgs_s a{4096, INT32_MAX, 0, 0, 1, 1, 1, 0, 0};
    referenceGeneralDespeckle(in.data(), out.data(), w, h, widths, perceptual.data(), a, 0);
    // The first method lowers the speckle to its brightest neighbour, 1010.
    EXPECT_EQ(out[6 * w + 6], 1010);
    referenceGeneralDespeckle(in.data(), out.data(), w, h, widths, perceptual.data(), a, 1);
    // The second method takes the mean of the eight: (7 * 1000 + 1010) / 8 = 1001.25, so 1001.
    EXPECT_EQ(out[6 * w + 6], 1001);
    a.doRed = 0;
    referenceGeneralDespeckle(in.data(), out.data(), w, h, widths, perceptual.data(), a, 0);
    EXPECT_EQ(out[6 * w + 6], 3000);
    a.doRed = 1;
    a.closeThreshold = 5000;
    referenceGeneralDespeckle(in.data(), out.data(), w, h, widths, perceptual.data(), a, 0);
    EXPECT_EQ(out[6 * w + 6], 3000);
    // Within one noise width (about 2.5 here) above the brightest neighbour nothing moves.
    in[6 * w + 6] = 1011;
    a.closeThreshold = 0;
    // Around 1010 one raw level is about 4 steps of the perceptual table, so a width of 10 steps
    // is about 2.5 levels, and 1011 is just 1 above the neighbour.
    referenceGeneralDespeckle(in.data(), out.data(), w, h, widths, perceptual.data(), a, 0);
    EXPECT_EQ(out[6 * w + 6], 1011);
}

// ---- highlight recovery ----

const kernelSpec_s kHighlightQ16{"highlight_recovery", "highlightRecovery", 16, 2, true};
const kernelSpec_s kHighlightGPU{"highlight_recovery", "highlightRecovery_1", 2, 2, false};

// The arguments as the sequence forms them from a record's clip and black levels, gains and green clip.
highlightArgs_s highlightArgsFor(const float clip[3], const float black[4], const float factors[3], float greenClip) {
    float b[4];
    // A negative black level would widen the range above the clip level, so it counts as 0.
    for (int i = 0; i < 4; ++i) b[i] = std::max(black[i], 0.0f);
    // The range between black and clip times the gain, truncated. In the typical case: red (16383
    // - 512) * 2.1 gives 33329, green 15871 * 0.9 gives 14283 and blue 15871 * 1.5 gives 23806.
    const int32_t redMax = int32_t((clip[0] - b[0]) * factors[0]);
    // Green uses the mean of its two blacks and is truncated twice, before and after greenClip.
    // Merging the two steps could shift the maximum by one and break equality with the sequence's
    // arguments.
    int32_t greenMax = int32_t(float(int32_t((clip[1] - (b[1] + b[2]) / 2) * factors[1])) * greenClip);
    const int32_t blueMax = int32_t((clip[2] - b[3]) * factors[2]);
    greenMax = std::min({greenMax, redMax, blueMax});
    // 819 / 1024 is just under 0.8, so these are the levels at about 80 % of each maximum. The
    // shift is arithmetic and keeps the sign of a negative maximum.
    const int32_t r8 = (redMax * 819) >> 10, g8 = (greenMax * 819) >> 10, b8 = (blueMax * 819) >> 10;
    highlightArgs_s a;
    // The 16-bit copies wrap where the 32-bit ones do not. With black above clip, redMax = (500 -
    // 512) * 2 = -24, r8 is -20 and red8 is 65516. Kernels and reference receive both forms, so
    // the wrap has to stay.
    a.red8 = uint16_t(uint32_t(redMax * 819) >> 10);
    a.green8 = uint16_t(uint32_t(greenMax * 819) >> 10);
    a.blue8 = uint16_t(uint32_t(blueMax * 819) >> 10);
    a.maxValue = 65535;
    // The fourth entry is padding, as the kernels take these as vectors of four.
    const int32_t maxima[4] = {redMax, greenMax, blueMax, 0}, eights[4] = {r8, g8, b8, 0};
    std::copy(maxima, maxima + 4, a.maxima);
    std::copy(eights, eights + 4, a.eights);
    a.redBlueMax = (redMax + blueMax) >> 1;
    a.redBlue8 = (r8 + b8) >> 1;
    return a;
}

struct highlightCase_s {
    const char* what;
    float clip[3], black[4], factors[3], greenClip;
};

const highlightCase_s kHighlightCases[] = {
    {"typical, blue clips first", {16383, 16383, 16383}, {512, 510, 514, 512}, {2.1f, 1.0f, 1.5f}, 0.9f},
    {"red clips first (cB >= cR)", {16383, 16383, 16383}, {512, 512, 512, 512}, {1.2f, 1.0f, 3.1f}, 1.0f},
    {"black at or above clip", {500, 500, 500}, {512, 600, 700, 800}, {2.0f, 1.0f, 1.5f}, 0.9f},
    {"zero gains", {16383, 16383, 16383}, {0, 0, 0, 0}, {0.0f, 0.0f, 0.0f}, 1.0f},
    {"maxima beyond 16 bits", {65535, 65535, 65535}, {0, 0, 0, 0}, {4.0f, 2.0f, 3.0f}, 1.0f},
};

// The two vectors sit between the 16-bit levels and the red-blue averages; this order is the
// kernels' argument order for both forms.
std::vector<kernelValue_s> highlightValues(const highlightArgs_s& a) {
    return {value(a.red8),
            value(a.green8),
            value(a.blue8),
            value(a.maxValue),
            value(cl_int4{{a.maxima[0], a.maxima[1], a.maxima[2], a.maxima[3]}}),
            value(cl_int4{{a.eights[0], a.eights[1], a.eights[2], a.eights[3]}}),
            value(a.redBlueMax),
            value(a.redBlue8)};
}

TEST(HighlightRecoveryKernel, BothFormsEqualTheReference) {
    SKIP_WITHOUT_OPENCL();
    CorrectionKernel q16(kHighlightQ16, false), gpu(kHighlightGPU, true);
    ASSERT_TRUE(q16.ready() && gpu.ready());
    const int32_t w = 96, h = 34;
    uint32_t seed = 600;
    for (const highlightCase_s& c : kHighlightCases) {
        SCOPED_TRACE(c.what);
        const highlightArgs_s a = highlightArgsFor(c.clip, c.black, c.factors, c.greenClip);
        for (int hi : {40000, 65535}) {
            const std::vector<uint16_t> in = randomMosaic(w, h, seed++, 0, hi);
            std::vector<uint16_t> reference(in.size());
            referenceHighlightRecovery(in.data(), reference.data(), w, h, a);
            EXPECT_PLANES_EQ(q16.run(in, w, h, {}, highlightValues(a)), reference, w);
            EXPECT_PLANES_EQ(gpu.run(in, w, h, {}, highlightValues(a)), reference, w);
        }
    }
}

TEST(HighlightRecoveryKernel, RecoveryValues) {
    const float clip[3] = {40000, 40000, 40000}, black[4] = {0, 0, 0, 0}, unit[3] = {1, 1, 1};
    const highlightArgs_s a = highlightArgsFor(clip, black, unit, 1.0f);
    EXPECT_EQ(a.maxima[1], 40000);
    // 40000 * 819 / 1024 = 31992.2, truncated. The green of 30000 in the next check lies below
    // this level, which is why it passes unchanged.
    EXPECT_EQ(a.red8, 31992);
    // Nothing near the maxima: green unchanged.
    EXPECT_EQ(referenceRecoverHighlight(10000, 30000, 10000, a, 1), 30000);
    // All three at or above their maxima: the largest maximum, whatever the channel.
    for (int which = 0; which < 3; ++which) EXPECT_EQ(referenceRecoverHighlight(50000, 45000, 41000, a, which), 40000);
    // The green maximum never exceeds red's or blue's.
    const float lowBlue[3] = {40000, 40000, 30000};
    EXPECT_EQ(highlightArgsFor(lowBlue, black, unit, 1.0f).maxima[1], 30000);
    // A clipped green among unclipped red and blue is rebuilt above its clipped value.
    EXPECT_GT(referenceRecoverHighlight(38000, 40000, 38000, a, 1), 38000);
}

// ---- chromatic aberration ----

const kernelSpec_s kAberration{"panasonic_chromatic_aberration", "panasonicChromaticAberration", 4, 4, false};

// Eight points from the record's radii and thousandths, as the sequence forms them.
chromaticAberrationArgs_s aberrationArgsFor(const uint16_t red[8], const int16_t rg[8], const uint16_t blue[8],
                                            const int16_t bg[8], int32_t w, int32_t h) {
    chromaticAberrationArgs_s a;
    // The curve starts at radius 0 with scale 0, so the first slope runs from the centre to the
    // first point.
    double lastR = 0, lastRS = 0, lastB = 0, lastBS = 0;
    for (int i = 0; i < 8; ++i) {
        a.redRadius[i] = red[i];
        a.blueRadius[i] = blue[i];
        const double rs = rg[i] * 0.001, bs = bg[i] * 0.001;
        a.redScale[i] = float(rs);
        a.blueScale[i] = float(bs);
        // The slope of the segment that ends at point i: from radius 20 to 40 with scales 0.002
        // and 0.004 it is 0.0001. Unused points are zeros and are not skipped, so a repeated
        // radius gives an infinite slope and two zero points in a row give NaN. The test cases
        // include both, and the kernels must match the reference on them.
        a.redSlope[i] = float((rs - lastRS) / (red[i] - lastR));
        a.blueSlope[i] = float((bs - lastBS) / (blue[i] - lastB));
        lastR = red[i], lastRS = rs, lastB = blue[i], lastBS = bs;
    }
    // Half the frame plus 4 in each direction, so 96 x 64 gives a centre of (52, 36).
    a.centre[0] = float(w) * 0.5f + 4;
    a.centre[1] = float(h) * 0.5f + 4;
    return a;
}

std::vector<kernelValue_s> aberrationValues(const chromaticAberrationArgs_s& a) {
    // Copies eight floats into an OpenCL vector; red's three vectors come first, then blue's, then
    // the centre.
    auto f8 = [](const float v[8]) {
        cl_float8 r;
        for (int i = 0; i < 8; ++i) r.s[i] = v[i];
        return value(r);
    };
    return {f8(a.redRadius), f8(a.redScale),  f8(a.redSlope), f8(a.blueRadius),
            f8(a.blueScale), f8(a.blueSlope), value(cl_float2{{a.centre[0], a.centre[1]}})};
}

struct aberrationCase_s {
    const char* what;
    uint16_t red[8];
    int16_t rg[8];
    uint16_t blue[8];
    int16_t bg[8];
};

const aberrationCase_s kAberrationCases[] = {
    {"four points each", {20, 40, 60, 80}, {2, 4, 5, 7}, {25, 50, 75, 100}, {-3, -4, -6, -8}},
    {"large scales hit the shift limit", {10, 30}, {300, 1000}, {10, 30}, {-500, -900}},
    {"eight points, one repeated radius", {5, 10, 15, 15, 30, 40, 50, 60}, {1, 2, 3, 4, 5, 6, 7, 8},
     {8, 16, 24, 32, 40, 48, 56, 64}, {0, 0, 1, 1, 2, 2, 3, 3}},
    {"no points", {}, {}, {}, {}},
};

// Unlike the integer corrections, this one works on floating-point radii and scales. A last-bit
// difference between device and host can tip a rounding, so samples may differ by one but no more.
TEST(ChromaticAberrationKernel, EqualsTheReferenceWithinOne) {
    SKIP_WITHOUT_OPENCL();
    CorrectionKernel cpu(kAberration, false), gpu(kAberration, true);
    ASSERT_TRUE(cpu.ready() && gpu.ready());
    const int32_t w = 96, h = 64;
    uint32_t seed = 700;
    for (const aberrationCase_s& c : kAberrationCases) {
        SCOPED_TRACE(c.what);
        const chromaticAberrationArgs_s a = aberrationArgsFor(c.red, c.rg, c.blue, c.bg, w, h);
        const std::vector<uint16_t> in = randomMosaic(w, h, seed++);
        std::vector<uint16_t> reference(in.size());
        referenceChromaticAberration(in.data(), reference.data(), w, h, a);
        for (CorrectionKernel* k : {&cpu, &gpu}) {
            const std::vector<uint16_t> out = k->run(in, w, h, {}, aberrationValues(a));
            // Must hold before the loop below, which indexes out by the input's size.
            ASSERT_EQ(out.size(), in.size());
            // The largest difference is kept with its position, so a failure gives one place to
            // look at instead of a message for each sample.
            int worst = 0;
            size_t where = 0;
            for (size_t i = 0; i < in.size(); ++i)
                if (std::abs(int(out[i]) - int(reference[i])) > worst)
                    worst = std::abs(int(out[i]) - int(reference[i])), where = i;
            EXPECT_LE(worst, 1) << "at x " << where % size_t(w) << " y " << where / size_t(w);
        }
    }
}

TEST(ChromaticAberrationKernel, ScaledPositionsResampleTheColoursOwnGrid) {
    // A red ramp along x; a constant scale of 0.01 moves each red photosite's source outward by 1 % of its
    // distance from the centre, so the value grows by 1 % of the distance (in ramp units), green stays.
    const int32_t w = 64, h = 32;
    std::vector<uint16_t> in(size_t(w) * h), out(in.size());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) in[size_t(y) * w + x] = uint16_t(((x | y) & 1) ? 7 : 1000 + 100 * x);
    // Two points with equal scale make the scale constant from radius 1 up to 60000, far beyond
    // this frame.
    const uint16_t radius[8] = {1, 60000};
    const int16_t scale[8] = {10, 10};
    const uint16_t none[8] = {};
    const int16_t zero[8] = {};
    chromaticAberrationArgs_s a = aberrationArgsFor(radius, scale, none, zero, w, h);
    // With the centre on row 10 the photosites checked have no vertical offset, so their source
    // stays on that row and the ramp along x alone decides the value.
    a.centre[1] = 10;  // on red row 10
    referenceChromaticAberration(in.data(), out.data(), w, h, a);
    const float cx = a.centre[0];
    for (int32_t x : {10, 20, 40, 50}) {
        // The centre is at x 36. For x 10 the source is 36 - 26 * 1.01 = 9.74 and the value 1974,
        // below the original 2000; for x 50 it is 50.14 and 6014. The ramp is linear, so
        // interpolating between reds two columns apart gives exactly these values.
        const double source = cx + (x - cx) * 1.01;
        EXPECT_EQ(out[size_t(10) * w + x], uint16_t(std::lround(1000 + 100 * source))) << x;
        // The next column is green and must keep its 7, which also shows that no red sample leaked
        // into it.
        EXPECT_EQ(out[size_t(10) * w + x + 1], 7);
    }
    // Blue without points samples itself.
    EXPECT_EQ(out[size_t(11) * w + 11], 7);
}

}  // namespace
