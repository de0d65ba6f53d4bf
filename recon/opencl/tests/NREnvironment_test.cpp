/*
 * Tests how the noise reduction is planned and driven, from rectangle arithmetic, plane sizes and
 * kernel arguments up to whole sub-tiles. A table of parameter sets lists the kernels and pool
 * sizes that each set should lead to, and the pool, sequence and planner tests all walk it. Device
 * tests build an NREnvironment, replace its table V where needed, run processSubTile and judge it
 * by the launched ids and the captured stdout. Trace and Captured objects therefore have to exist
 * before the call they observe.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "recon/opencl/reference/GaborReference.h"
#include "recon/opencl/tests/NRTestSupport.h"

namespace {

using namespace nrtest;
using rawtest::Captured;
using rawtest::Trace;

bool sameRect(IRect a, IRect b) {
    return a.minrow == b.minrow && a.maxrow == b.maxrow && a.mincol == b.mincol && a.maxcol == b.maxcol;
}

// Writes the fields in the order of an IRect initialiser, rows before columns, so a failure
// message can be compared with the tables here or pasted into them.
std::string text(IRect r) {
    std::string s = "{";
    for (int32_t v : {r.minrow, r.maxrow, r.mincol}) s += std::to_string(v) + ", ";
    return s + std::to_string(r.maxcol) + "}";
}

// Equal edges count as contained, so a rectangle contains itself.
bool contains(IRect outer, IRect inner) {
    return outer.minrow <= inner.minrow && outer.mincol <= inner.mincol && outer.maxrow >= inner.maxrow &&
           outer.maxcol >= inner.maxcol;
}

TEST(NRRectangles, AlignIRect) {
    struct alignCase_s {
        IRect in;
        int32_t columnStep, rowStep, mode, border;
        IRect out;
    };
    // The size is first rounded up to whole steps from the fixed minimum, then halved in mode 1 or
    // doubled in mode 2, and the border is added last. In the second case 0..5 becomes 0..8,
    // halves to 0..4 and widens to -1..5. Halving rounds a positive maximum up: columns 3..10 grow
    // to 3..11 and become 1..6.
    const alignCase_s cases[] = {
        {{0, 5, 0, 5}, 4, 4, 0, 0, {0, 8, 0, 8}},
        {{0, 5, 0, 5}, 4, 4, 1, 1, {-1, 5, -1, 5}},
        {{1, 3, 1, 3}, 1, 1, 2, 2, {0, 8, 0, 8}},
        {{0, 8, 0, 8}, 4, 4, 0, 0, {0, 8, 0, 8}},          // already whole steps
        {{0, 3, 2, 9}, 16, 2, 0, 0, {0, 4, 2, 18}},        // columns and rows apart
        {{-5, -1, -7, -2}, 1, 1, 1, 0, {-2, 0, -3, 0}},    // halving truncates toward zero
        {{2, 9, 3, 10}, 2, 2, 1, 0, {1, 5, 1, 6}},
        {{0, 5, 0, 5}, 4, 4, 7, 3, {-3, 11, -3, 11}},      // an unknown mode leaves the rectangle
        {{3, 3, 4, 4}, 4, 4, 0, 0, {3, 3, 4, 4}},          // empty stays empty
    };
    for (const alignCase_s& c : cases) {
        const IRect got = alignIRect(c.in, c.columnStep, c.rowStep, c.mode, c.border);
        EXPECT_TRUE(sameRect(got, c.out)) << text(c.in) << " -> " << text(got) << ", wanted " << text(c.out);
    }
}

TEST(NRRectangles, UnsetRectanglesAreReportedAndComputedOn) {
    // Has to stand before the calls, as the lines they print are what is tested.
    Captured out;
    const IRect set{0, 4, 0, 4};
    // An unset rectangle is reported, yet the union is still computed and must equal that of the
    // unchecked function, as the last line of the test demands.
    const IRect u = unionIRectsChecked(kUnsetIRect, set);
    alignIRect(kUnsetIRect, 1, 1, 0, 0);
    unionIRectsChecked(set, kUnsetIRect);
    const std::string t = out.text();
    EXPECT_NE(t.find("IRect 1 is uninitialized"), std::string::npos);
    EXPECT_NE(t.find("IRect 2 is uninitialized"), std::string::npos);
    // The line of alignIRect has no number, so neither union message can satisfy this search by
    // accident.
    EXPECT_NE(t.find("IRect is uninitialized"), std::string::npos);
    EXPECT_TRUE(sameRect(u, unionIRect(kUnsetIRect, set)));
}

TEST(NRBufferPlan, PlaneSizesAndSpecifications) {
    struct sizeCase_s {
        int32_t w, h, w2, h2, w4, h4, w8, h8;
    };
    // The expected sizes follow from dividing by 2, 4 and 8 with the remainder dropped and
    // rounding up to multiples of 8, 4 and 2. For 100 that is 50 to 56, 25 to 28, and 12. For 9 it
    // is 4 to 8, 2 to 4, and 1 to 2.
    const sizeCase_s cases[] = {
        {100, 100, 56, 56, 28, 28, 12, 12},
        {72, 72, 40, 40, 20, 20, 10, 10},
        {64, 48, 32, 24, 16, 12, 8, 6},
        {17, 9, 8, 8, 4, 4, 2, 2},
    };
    // One context is planned again for each size, so the count of 51 below also shows that
    // specifications are replaced and not appended.
    auto ctx = opencltest::zeroed<openCLContext_s>();
    for (const sizeCase_s& c : cases) {
        setNRBufferSpecs(ctx.get(), c.w, c.h);
        // The context keeps its sizes as width and height pairs, from the full level down to the
        // eighth.
        const int32_t want[8] = {c.w, c.h, c.w2, c.h2, c.w4, c.h4, c.w8, c.h8};
        for (int i = 0; i < 8; ++i) EXPECT_EQ(ctx->sizes[i], want[i]) << c.w << " x " << c.h << " size " << i;
        EXPECT_EQ(ctx->nSpecs, 51);
        const openCLBufferSpec_s& half = ctx->specs[kNRHalfRGB];
        EXPECT_EQ(half.width, c.w2);
        EXPECT_EQ(half.samplesPerPixel, 3);
        EXPECT_EQ(half.factor, 2);
        EXPECT_EQ(ctx->specs[kNREighthY].height, c.h8);
        EXPECT_EQ(ctx->specs[kNRQuarterVectorField].samplesPerPixel, 2);
        EXPECT_STREQ(ctx->specs[kNRAddedNoiseY].name, "full-size added-noise Y");
        // This width is the same for the four tile sizes, unlike those of the planes.
        EXPECT_EQ(ctx->specs[47].width, 66000);
        EXPECT_EQ(ctx->specs[45].bytesPerSample, 4);
        EXPECT_EQ(ctx->specs[50].factor, 0);
    }
}

TEST(NRArguments, GradientMaskRamp) {
    struct rampCase_s {
        float threshold, width;
        int32_t low, high, scale;
    };
    // The ramp spans the threshold t plus and minus h = t x width / 2, in 16-bit levels. For 0.004
    // and 0.75 that is 0.0025 to 0.0055, or 164 to 360, and the scale is 524288 / (360 - 164),
    // rounded to 2675.
    const rampCase_s cases[] = {
        {0.004f, 0.75f, 164, 360, 2675},  // t 0.004, h 0.0015
        {0.0001f, 0.75f, 27, 59, 16384},  // below the floor: 0.00065
        {0.01f, 4.0f, 0, 1966, 267},      // the ramp's low end below 0
        {0.9f, 1.0f, 29491, 65535, 15},   // its high end above 65535
        {0.004f, 0.0f, 262, 263, 524288}, // no width: one step
        {0.004f, -1.0f, 393, 394, 524288},
    };
    // The limits keep the divisor positive. A high end not above the low one is set to low + 1, so
    // width 0 gives 262 and 263, and a negative width, whose ends would come out crossed, gives
    // 393 and 394; both then have the full scale of 524288.
    for (const rampCase_s& c : cases) {
        const nrBlurGradientArgs_s a = nrBlurGradientArgs(c.threshold, c.width);
        EXPECT_EQ(a.low, c.low) << c.threshold << " " << c.width;
        EXPECT_EQ(a.high, c.high) << c.threshold << " " << c.width;
        EXPECT_EQ(a.scale, c.scale) << c.threshold << " " << c.width;
    }
}

// The full level's ramp on the mean runs from low to high of the plain arguments in gradient levels: a flat
// gradient plane at v gets the mask the plain ramp (on four times the mean) gives one at v / 4.
TEST(NRArguments, GradientMaskRampOnTheMean) {
    const struct {
        float threshold, width;
    } cases[] = {{0.0130122f, 0.75f}, {0.004f, 0.75f}, {0.0001f, 0.75f}, {0.01f, 4.0f}, {0.004f, 0.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.threshold) + " " + std::to_string(c.width));
        const nrBlurGradientArgs_s plain = nrBlurGradientArgs(c.threshold, c.width),
                                   mean = nrBlurGradientMeanArgs(c.threshold, c.width);
        EXPECT_EQ(mean.low, 4 * plain.low);
        EXPECT_EQ(mean.high, 4 * plain.high);
        // Probes both ends of the ramp from either side, its middle and the extremes. 16383 is the
        // largest level whose fourfold still fits 16 bits.
        for (int32_t v : {0, plain.low - 1, plain.low, (plain.low + plain.high) / 2, plain.high - 1, plain.high,
                          plain.high + 1, 16383}) {
            // The ramp of width 4 starts at 0, which makes low - 1 negative and no valid level.
            if (v < 0) continue;
            const auto mask = [&](int32_t level, const nrBlurGradientArgs_s& a) {
                // Index 4 is the centre of the 3 x 3 plane, the one pixel with neighbours on each
                // side.
                return int32_t(referenceBlurGradient(std::vector<uint16_t>(9, uint16_t(level)), 3, 3, a.low, a.scale)[4]);
            };
            const double ramp = std::clamp(4096.0 * (v - plain.low) / (plain.high - plain.low), 0.0, 4096.0);
            EXPECT_NEAR(mask(v, mean), ramp, 24.0) << v;  // the integer scale: within 0.6 %
            // Dividing by 4 drops the two lowest bits of v, so they are cleared on the other side
            // too and both ramps see the same level.
            EXPECT_NEAR(mask(v & ~3, mean), mask(v / 4, plain), 24.0) << v;
        }
    }
}

TEST(NRArguments, SmoothingWeightsAndQ12) {
    float w[4];
    // At width 2 the seven taps are the binomial row 1, 6, 15, 20, 15, 6, 1 over 64. The function
    // returns the centre and one side.
    nrVectorSmoothingWeights(2.0f, w);
    EXPECT_FLOAT_EQ(w[0], 20.0f / 64);
    EXPECT_FLOAT_EQ(w[1], 15.0f / 64);
    EXPECT_FLOAT_EQ(w[2], 6.0f / 64);
    EXPECT_FLOAT_EQ(w[3], 1.0f / 64);
    for (float width : {0.368f, 1.0f, 3.0f}) {
        nrVectorSmoothingWeights(width, w);
        // The side weights count twice because the filter is symmetric; a sum other than 1 would
        // lengthen or shorten the vectors it smooths.
        EXPECT_NEAR(w[0] + 2 * (w[1] + w[2] + w[3]), 1.0f, 1e-5f) << width;
    }
    EXPECT_EQ(nrQ12(0.5f), 2048);
    EXPECT_EQ(nrQ12(1.0f), 4096);
    EXPECT_EQ(nrQ12(-0.25f), -1024);
    // The product with 4096 is exactly 0.5 here and 1.5 in the next line. Rounding halves up would
    // give 1 and 2, rounding to even gives 0 and 2.
    EXPECT_EQ(nrQ12(1.0f / 8192), 0);  // halves round to even
    EXPECT_EQ(nrQ12(3.0f / 8192), 2);
    // A value that is not a number must become 0, since converting it to an integer is undefined
    // in C++.
    EXPECT_EQ(nrQ12(std::numeric_limits<float>::quiet_NaN()), 0);
}

// A parameter set of the sequence's decision tree and the kernels it launches on each device form.
struct branch_s {
    const char* what;
    void (*set)(noiseReductionParams_s&, noiseTableParams_s&);
    // cpu is expected for flags 0, and vector for both the auto-vectorizer and the GPU, which
    // launch the same kernels.
    std::vector<int32_t> cpu, vector;
    nrPoolCounts_s pool;
};

// Turns luminance reduction on with three amounts. Whether the pyramid of smaller levels really
// runs depends on them: 0.25 with no contrast stays on the full level.
void pyramid(noiseReductionParams_s& p, float amount, float contrast, float detail) {
    p.luminanceNoiseReductionEnabled = true;
    p.luminanceNoiseReductionAmount = amount;
    p.noiseReductionContrastAmount = contrast;
    p.noiseReductionDetailAmount = detail;
}

// In most pairs the CPU id and its vector counterpart are neighbours, such as 0 and 1 or 11 and
// 12; 10, 23, 32, 37 and 46 stand in both lists. The order of a list matters, as it is compared
// with the order of the launches.
const branch_s kBranches[] = {
    {"everything off", [](noiseReductionParams_s&, noiseTableParams_s&) {}, {0, 15, 11}, {1, 16, 12}, {2, 0, 0, 0, 0}},
    {"colour on, every pass threshold 0",
     [](noiseReductionParams_s& p, noiseTableParams_s& v) {
         p.colorNoiseReductionEnabled = true;
         // The switches alone are not enough: the thresholds stay 0, so no blur pass runs and the
         // list equals that of everything off.
         v.pass1Enabled = v.pass2Enabled = v.pass3Enabled = v.pass4Enabled = true;
     },
     {0, 15, 11},
     {1, 16, 12},
     {2, 0, 0, 0, 0}},
    {"colour on, passes 1 and 2 (3 at threshold 0, 4 switched off)",
     [](noiseReductionParams_s& p, noiseTableParams_s& v) {
         // A pass needs both its switch and a threshold above 0. Pass 3 has the switch alone and
         // pass 4 the threshold alone, so just passes 1 and 2 are launched, as 2 and 4 or 3 and 5.
         p.colorNoiseReductionEnabled = true;
         v.pass1Enabled = v.pass2Enabled = v.pass3Enabled = true;
         v.thresh1 = 5;
         v.thresh2 = 7;
         v.thresh4 = 9;
     },
     {0, 15, 2, 4, 11},
     {1, 16, 3, 5, 12},
     {2, 0, 0, 0, 0}},
    {"colour on, all four passes",
     [](noiseReductionParams_s& p, noiseTableParams_s& v) {
         p.colorNoiseReductionEnabled = true;
         v.pass1Enabled = v.pass2Enabled = v.pass3Enabled = v.pass4Enabled = true;
         v.thresh1 = v.thresh2 = v.thresh3 = v.thresh4 = 3;
     },
     {0, 15, 2, 4, 6, 8, 11},
     {1, 16, 3, 5, 7, 9, 12},
     {2, 0, 0, 0, 0}},
    {"sharpening alone",
     [](noiseReductionParams_s& p, noiseTableParams_s&) { p.noiseReductionSharpnessEnabled = true; },
     {0, 17, 28, 22, 44},
     {1, 18, 29, 21, 45},
     {3, 1, 0, 0, 0}},
    {"luminance 0.5, no contrast, no detail: the sharpen-details gather",
     [](noiseReductionParams_s& p, noiseTableParams_s&) { pyramid(p, 0.5f, 0.0f, 0.0f); },
     {0, 17, 22, 28, 42},
     {1, 18, 21, 29, 43},
     {3, 1, 0, 0, 0}},
    {"luminance 0.25 with detail: fine-grain noise without the pyramid",
     [](noiseReductionParams_s& p, noiseTableParams_s&) { pyramid(p, 0.25f, 0.0f, 0.3f); },
     {0, 17, 22, 28, 31, 23, 34, 46, 11},
     {1, 18, 21, 29, 30, 23, 33, 46, 12},
     {4, 1, 0, 0, 0}},
    {"luminance 0.75, every level directional, detail",
     [](noiseReductionParams_s& p, noiseTableParams_s&) { pyramid(p, 0.75f, 0.0f, 0.3f); },
     {0, 19, 28, 31, 28, 31, 28, 31, 13, 10, 24, 26, 22, 32, 13, 10, 24, 26, 22, 32, 10, 24, 26, 23, 22, 37, 46, 11},
     {1, 20, 29, 30, 29, 30, 29, 30, 14, 10, 25, 27, 21, 32, 14, 10, 25, 27, 21, 32, 10, 25, 27, 23, 21, 37, 46, 12},
     {6, 5, 5, 1, 2}},
    {"luminance 0.75 directional with sharpening",
     [](noiseReductionParams_s& p, noiseTableParams_s&) {
         pyramid(p, 0.75f, 0.0f, 0.3f);
         // Differs from the set before by one launch, 40 or 41, after the pyramid's 37 and before
         // the noise is added back.
         p.noiseReductionSharpnessEnabled = true;
     },
     {0, 19, 28, 31, 28, 31, 28, 31, 13, 10, 24, 26, 22, 32, 13, 10, 24, 26, 22, 32, 10, 24, 26, 23, 22, 37, 40, 46,
      11},
     {1, 20, 29, 30, 29, 30, 29, 30, 14, 10, 25, 27, 21, 32, 14, 10, 25, 27, 21, 32, 10, 25, 27, 23, 21, 37, 41, 46,
      12},
     {6, 5, 5, 1, 2}},
    {"luminance 0.75 directional, unsmoothed fields, no detail",
     [](noiseReductionParams_s& p, noiseTableParams_s&) {
         pyramid(p, 0.75f, 0.0f, 0.0f);
         // Without smoothing, 10 disappears from each of the three levels. The missing 23 and 46
         // come from the detail amount of 0 instead.
         p.smoothVectorFields = false;
     },
     {0, 19, 28, 31, 28, 31, 28, 31, 13, 24, 26, 22, 32, 13, 24, 26, 22, 32, 24, 26, 22, 37, 11},
     {1, 20, 29, 30, 29, 30, 29, 30, 14, 25, 27, 21, 32, 14, 25, 27, 21, 32, 25, 27, 21, 37, 12},
     {6, 5, 5, 1, 2}},
    {"luminance 0.75, thresholds 0.0029 full, 0.003f half, 0.002 quarter",
     [](noiseReductionParams_s& p, noiseTableParams_s&) {
         pyramid(p, 0.75f, 0.0f, 0.3f);
         // A level is directional when its threshold is above 0.003. The half level alone passes,
         // so the quarter level uses 39 or 38, and the full level starts with 17 and ends with 34
         // in place of 19 and 37.
         p.gradientMask[0].threshold = 0.0029f;
         p.gradientMask[1].threshold = 0.003f;  // above 0.003 in double precision
         p.gradientMask[2].threshold = 0.002f;
     },
     {0, 17, 28, 31, 28, 31, 28, 31, 39, 13, 10, 24, 26, 22, 32, 23, 22, 34, 46, 11},
     {1, 18, 29, 30, 29, 30, 29, 30, 38, 14, 10, 25, 27, 21, 32, 23, 21, 33, 46, 12},
     {6, 5, 5, 1, 2}},
    {"luminance 0.25 with contrast: overdrive at every level",
     [](noiseReductionParams_s& p, noiseTableParams_s&) { pyramid(p, 0.25f, 0.5f, 0.0f); },
     {0, 17, 28, 31, 28, 31, 28, 31, 39, 39, 22, 34, 11},
     {1, 18, 29, 30, 29, 30, 29, 30, 38, 38, 21, 33, 12},
     {4, 2, 2, 1, 0}},
    {"contrast with detail and colour",
     [](noiseReductionParams_s& p, noiseTableParams_s& v) {
         pyramid(p, 0.25f, 0.5f, 0.2f);
         p.colorNoiseReductionEnabled = true;
         v.pass3Enabled = true;
         // The chroma pass, 6 or 7, is expected after the luminance work and directly before the
         // gather.
         v.thresh3 = 2;
     },
     {0, 17, 28, 31, 28, 31, 28, 31, 39, 39, 23, 22, 34, 46, 6, 11},
     {1, 18, 29, 30, 29, 30, 29, 30, 38, 38, 23, 21, 33, 46, 7, 12},
     {4, 2, 2, 1, 0}},
};

struct branchEnv_s {
    noiseReductionParams_s params;
    noiseTableParams_s V;
};

branchEnv_s branchParams(const branch_s& b) {
    // V starts zeroed, so a threshold or switch that a set does not mention is off.
    branchEnv_s e{baseParams(), noiseTableParams_s{}};
    b.set(e.params, e.V);
    return e;
}

TEST(NRBufferPlan, PoolCountsPerBranch) {
    for (const branch_s& b : kBranches) {
        // The counts come from the parameters alone. V plays no part, which is why the colour sets
        // need the same two full-size buffers as everything off.
        const nrPoolCounts_s n = nrPoolCounts(branchParams(b).params);
        EXPECT_EQ(n.full, b.pool.full) << b.what;
        EXPECT_EQ(n.half, b.pool.half) << b.what;
        EXPECT_EQ(n.quarter, b.pool.quarter) << b.what;
        EXPECT_EQ(n.eighth, b.pool.eighth) << b.what;
        EXPECT_EQ(n.vector, b.pool.vector) << b.what;
    }
}

TEST(NREnvironment, SetsUpEightProgramsAndFiftyOneKernels) {
    SKIP_WITHOUT_OPENCL();
    for (uint32_t flags : {0u, kAutoVectorizer, kGPU}) {
        SCOPED_TRACE(flags);
        NREnvironment e(baseParams(), flags);
        ASSERT_TRUE(e.ok);
        const openCLNREnvironment_s& env = *e.env;
        EXPECT_EQ(env.initialized, 1);
        // -1 matches no real size or shown buffer, so the first tile has to make a buffer plan.
        EXPECT_EQ(env.lastAllocateBuffersWidth, -1);
        EXPECT_EQ(env.lastAllocateBuffersHeight, -1);
        EXPECT_EQ(env.lastAllocateBuffersShow, -1);
        EXPECT_FALSE(env.alwaysExtractAndPad);
        EXPECT_NE(std::string(e.deviceName), "");
        EXPECT_EQ(env.C.nProgramIDs, 8);
        EXPECT_EQ(env.C.nKernelIDs, 51);
        for (int32_t p = 0; p < 8; ++p) {
            EXPECT_NE(env.C.programs[p], nullptr) << p;
            EXPECT_STREQ(env.C.programNames[p], kNRProgramNames[p]);
        }
        for (int32_t k = 0; k < 51; ++k) {
            // On the GPU a CPU-only kernel stays null, but its id remains taken and its record is
            // still filled, as the check of the function name for each index shows.
            const bool created = !(flags & kGPU) || !kNRKernels[k].CPUonly;
            EXPECT_EQ(env.C.kernels[k] != nullptr, created) << k;
            EXPECT_STREQ(env.C.kernelInfoRecords[k].functionName, kNRKernels[k].functionName);
        }
    }
}

TEST(NREnvironment, NonFiniteAmountsAndThresholdsCountAsZero) {
    SKIP_WITHOUT_OPENCL();
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    noiseReductionParams_s p = baseParams();
    p.luminanceNoiseReductionEnabled = true;
    p.luminanceNoiseReductionAmount = nan;
    p.noiseReductionContrastAmount = inf;
    p.noiseReductionDetailAmount = -inf;
    p.noiseReductionSharpnessAmount = nan;
    p.gradientMask[1].threshold = nan;
    p.detailAddAmount[2] = inf;
    NREnvironment e(p, 0);
    ASSERT_TRUE(e.ok);
    // Read from the environment's own copy, because the replacement happens there during set-up.
    // The finite threshold checked at the end shows that valid values are left alone.
    const noiseReductionParams_s& q = e.env->params;
    EXPECT_EQ(q.luminanceNoiseReductionAmount, 0.0f);
    EXPECT_EQ(q.noiseReductionContrastAmount, 0.0f);
    EXPECT_EQ(q.noiseReductionDetailAmount, 0.0f);
    EXPECT_EQ(q.noiseReductionSharpnessAmount, 0.0f);
    EXPECT_EQ(q.gradientMask[1].threshold, 0.0f);
    EXPECT_EQ(q.detailAddAmount[2], 0.0f);
    EXPECT_EQ(q.gradientMask[0].threshold, 0.004f);
    // Amount 0 with no contrast and no detail: the sharpen-details gather, not the pyramid.
    RGBTile tile = RGBTile::flat(32, 32, 1000, 2000, 3000);
    Trace trace;
    IRect out{};
    Captured quiet;
    const bool ok = processSubTile(e.env.get(), &tile.bitmap, makeIRect(0, 0, 32, 32), &out, nullptr, nullptr, 0);
    // The text is taken before the assertion so that a failure can print it.
    const std::string lines = quiet.text();
    ASSERT_TRUE(ok) << lines;
    EXPECT_EQ(trace.ids(), (std::vector<int32_t>{0, 17, 22, 28, 42}));
}

// Runs one 64 x 48 tile in place and answers its stdout.
std::string runBranch(const branch_s& b, uint32_t flags, std::vector<int32_t>* ids, bool* ok) {
    const branchEnv_s p = branchParams(b);
    NREnvironment e(p.params, flags);
    if (!e.ok) {
        *ok = false;
        return "set-up failed";
    }
    // Set after construction, so that the table of the parameter set replaces whatever set-up put
    // into V.
    e.env->V = p.V;
    // Both sides are multiples of 16, so the tile is used in place and no padding step mixes into
    // the trace.
    RGBTile tile = RGBTile::flat(64, 48, 4000, 8000, 2000);
    Trace trace;
    Captured out;
    IRect result{};
    *ok = processSubTile(e.env.get(), &tile.bitmap, makeIRect(8, 8, 56, 40), &result, nullptr, nullptr, 0);
    *ids = trace.ids();
    return out.text();
}

TEST(NRSequence, KernelsFollowTheDecisionTreePerParameterSetAndDevice) {
    SKIP_WITHOUT_OPENCL();
    for (const branch_s& b : kBranches) {
        for (uint32_t flags : {0u, kAutoVectorizer, kGPU}) {
            SCOPED_TRACE(std::string(b.what) + " flags " + std::to_string(flags));
            std::vector<int32_t> ids;
            bool ok = false;
            const std::string out = runBranch(b, flags, &ids, &ok);
            EXPECT_TRUE(ok) << out;
            // Compares the whole list, so an extra, missing or swapped launch fails.
            EXPECT_EQ(ids, flags ? b.vector : b.cpu);
            // Every intermediate went back to the pool and none was missing.
            EXPECT_EQ(out.find("still in use"), std::string::npos) << out;
            EXPECT_EQ(out.find("was returned"), std::string::npos) << out;
            EXPECT_EQ(out.find("insufficient buffers"), std::string::npos) << out;
            EXPECT_EQ(out.find("returnBuffer"), std::string::npos) << out;
        }
    }
}

TEST(NRPlanner, EveryBranchPlansFromSetRectanglesAndHoldsTheTarget) {
    SKIP_WITHOUT_OPENCL();
    // An ordinary target, one that starts above the source with an odd column, and a single pixel.
    const IRect targets[] = {{10, 30, 10, 30}, {-7, 13, 5, 22}, {0, 1, 0, 1}};
    for (const branch_s& b : kBranches) {
        for (uint32_t flags : {0u, kAutoVectorizer}) {
            const branchEnv_s p = branchParams(b);
            NREnvironment e(p.params, flags);
            ASSERT_TRUE(e.ok);
            e.env->V = p.V;
            for (const IRect& t : targets) {
                SCOPED_TRACE(std::string(b.what) + " " + text(t) + " flags " + std::to_string(flags));
                Captured out;
                const nrTilePlan_s plan = planNRTile(e.env.get(), t);
                // Unset rectangles are reported on stdout, so empty output together with unsetMet
                // false shows that the plan was built from set ones.
                EXPECT_EQ(out.text(), "");
                EXPECT_FALSE(plan.unsetMet);
                EXPECT_TRUE(contains(plan.tile, t)) << text(plan.tile);
                EXPECT_TRUE(contains(plan.specs[kNROriginalY], plan.specs[kNRY]));
                // The short call that returns just the tile must agree with the full plan, since
                // callers size their buffers by it.
                EXPECT_TRUE(sameRect(computeNRTileRects(e.env.get(), t), plan.tile));
            }
        }
    }
}

TEST(NRPlanner, TileRectanglesOfTheSimplestBranches) {
    SKIP_WITHOUT_OPENCL();
    struct planCase_s {
        uint32_t flags;
        int32_t thresh1, thresh4;
        IRect target, tile;
    };
    const planCase_s cases[] = {
        // Final {10,30,10,30}; Y0 with border 2, then 1 more; chroma {4,16,4,16} doubled.
        {0, 0, 0, {10, 30, 10, 30}, {7, 33, 7, 33}},
        // Pass 1 widens the chroma by 2 on the half grid.
        {0, 1, 0, {10, 30, 10, 30}, {4, 36, 4, 36}},
        // Pass 4: 28 columns each side on the half grid, rows by 28 too.
        {0, 0, 1, {10, 30, 10, 30}, {-48, 88, -48, 88}},
        // Vector kernels align to 2: final {11,31,11,31} of {11,30,11,30}, chroma {4,17,4,17}.
        {kAutoVectorizer, 0, 0, {11, 30, 11, 30}, {8, 36, 8, 36}},
    };
    // In the first case luminance needs 10 - 2 - 1 = 7 to 33 and chroma doubles to 8..32, so the
    // union is 7..33. Pass 1 moves the chroma to 2..18, which doubles to 4..36. Pass 4 gives
    // -24..44 and so -48..88. In the last case 4..17 is aligned to 4..18, which doubles to 8..36.
    for (const planCase_s& c : cases) {
        noiseReductionParams_s p = baseParams();
        p.colorNoiseReductionEnabled = true;
        NREnvironment e(p, c.flags);
        ASSERT_TRUE(e.ok);
        e.env->V.thresh1 = c.thresh1;
        e.env->V.thresh4 = c.thresh4;
        const IRect got = computeNRTileRects(e.env.get(), c.target);
        EXPECT_TRUE(sameRect(got, c.tile)) << text(c.target) << " -> " << text(got) << ", wanted " << text(c.tile);
    }
}

TEST(NRSubTile, PaddingRepeatsEdgePixelsColumnsFirstThenRows) {
    RGBTile source(6, 4);
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = 0; c < 6; ++c)
            for (int k = 0; k < 3; ++k) source.at(r, c)[k] = uint16_t(1000 * r + 10 * c + k);
    // P reaches 2 columns left, 3 right, 1 row above and 2 below the source.
    const IRect P{-1, 6, -2, 9};
    openCLBitmap_s padded{};
    // The size is that of P: rows -1 to 6 make 7, and columns -2 to 9 make 11.
    initBitmap(&padded, 11, 7, 3, 2, "test", 100.0f);
    ASSERT_NE(padded.data, nullptr);
    extractAndPadNR(&source.bitmap, P, clipIRectToBitmap(P, &source.bitmap), &padded);
    auto at = [&](int32_t r, int32_t c, int k) {
        // Steps by the bitmap's own row length in samples, which need not be 3 x 11.
        return reinterpret_cast<const uint16_t*>(padded.data)[size_t(r) * size_t(padded.rowSamples) + 3 * c + k];
    };
    for (int32_t r = 0; r < 7; ++r)
        for (int32_t c = 0; c < 11; ++c) {
            // P begins one row above and two columns left of the source, hence the shifts before
            // clamping. The last padded pixel (6, 10) maps to (5, 8) and is clamped to the source
            // corner (3, 5).
            const int32_t sr = std::min(std::max(r - 1, 0), 3), sc = std::min(std::max(c - 2, 0), 5);
            for (int k = 0; k < 3; ++k) ASSERT_EQ(at(r, c, k), source.at(sr, sc)[k]) << r << " " << c << " " << k;
        }
    freeBitmap(&padded);
}

struct subTileRun_s {
    bool ok;
    IRect out;
    int32_t columnOffset, rowMargin;
    std::string text;
};

subTileRun_s runSubTile(openCLNREnvironment_s* env, const openCLBitmap_s& source, IRect rect, int32_t show) {
    // The two offsets start at a value that no run produces, so a caller can tell whether
    // processSubTile wrote them at all.
    subTileRun_s r{false, {}, INT32_MIN, INT32_MIN, ""};
    Captured out;
    r.ok = processSubTile(env, &source, rect, &r.out, &r.columnOffset, &r.rowMargin, show);
    r.text = out.text();
    return r;
}

TEST(NRSubTile, InPlaceOnlyForWholeBlocksOfSixteenUnlessAlwaysExtracted) {
    SKIP_WITHOUT_OPENCL();
    struct placeCase_s {
        int32_t w, h;
        bool always, inPlace;
    };
    // Two whole-block sizes and one side off by a single pixel each way; the last case shows that
    // the always flag overrides a size that would fit.
    const placeCase_s cases[] = {{64, 48, false, true}, {65, 48, false, false}, {64, 47, false, false},
                                 {64, 48, true, false}};
    for (const placeCase_s& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + (c.always ? " always" : ""));
        NREnvironment e(baseParams(), 0, c.always);
        ASSERT_TRUE(e.ok);
        RGBTile tile = RGBTile::flat(c.w, c.h, 100, 200, 300);
        const IRect rect = makeIRect(4, 6, 36, 30);
        const subTileRun_s r = runSubTile(e.env.get(), tile.bitmap, rect, 0);
        ASSERT_TRUE(r.ok) << r.text;
        // The answer is the target's size moved to the origin: 4..36 by 6..30 becomes 32 by 24.
        EXPECT_TRUE(sameRect(r.out, makeIRect(0, 0, 32, 24))) << text(r.out);
        const openCLBufferSpec_s& spec = e.env->C.specs[kNRColorOut];
        if (c.inPlace) {
            // In place, the offsets are not written and the buffers take the size of the source
            // itself.
            EXPECT_EQ(r.columnOffset, INT32_MIN);
            EXPECT_EQ(r.rowMargin, INT32_MIN);
            EXPECT_EQ(spec.width, c.w);
            EXPECT_EQ(spec.height, c.h);
        } else {
            const IRect P = computeNRTileRects(e.env.get(), rect);
            EXPECT_EQ(r.columnOffset, rect.mincol - P.mincol);
            EXPECT_EQ(spec.width % 16, 0);
            EXPECT_EQ(spec.height % 16, 0);
            // The padded buffer starts at P and is rounded up to whole blocks of 16, so the margin
            // is counted from its real bottom edge and not from that of P.
            EXPECT_EQ(r.rowMargin, P.minrow + spec.height - rect.maxrow);
        }
    }
}

TEST(NRSubTile, RefusedInputsFailWithTheirLines) {
    SKIP_WITHOUT_OPENCL();
    struct refusal_s {
        const char* what;
        int32_t w, h;
        IRect rect;
        int32_t show;
        float weight;
        const char* line;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Rectangles are given as rows, then columns, so the first has no rows and the third runs to
    // row 60 of a source 48 high. The 40 x 40 source is not in whole blocks and takes the
    // extracting path, while the third case stays in place. Specifications are numbered 0 to 50,
    // which makes 51 the first invalid one to show.
    const refusal_s cases[] = {
        {"zero-size target", 64, 48, {8, 8, 4, 20}, 0, 0.5f, "processSubTile: cannot extract and pad buffer"},
        {"target off the source", 40, 40, {100, 120, 100, 120}, 0, 0.5f, "extractAndPadNR: raw bitmap is off screen"},
        {"in place, target leaving the source", 64, 48, {40, 60, 8, 16}, 0, 0.5f,
         "extractAndPadNR: raw bitmap is off screen"},
        {"show above 50", 64, 48, {8, 16, 8, 16}, 51, 0.5f, "processSubTile: allocateNRBuffers failed"},
        {"a weight of 0", 64, 48, {8, 16, 8, 16}, 0, 0.0f, "unable to run RGBToHSYRGB"},
        {"a negative weight", 64, 48, {8, 16, 8, 16}, 0, -0.5f, "unable to run RGBToHSYRGB"},
        {"a weight that is not a number", 64, 48, {8, 16, 8, 16}, 0, nan, "unable to run RGBToHSYRGB"},
    };
    for (const refusal_s& c : cases) {
        SCOPED_TRACE(c.what);
        noiseReductionParams_s p = baseParams();
        p.luminanceWeights[1] = c.weight;
        NREnvironment e(p, 0);
        ASSERT_TRUE(e.ok);
        RGBTile tile = RGBTile::flat(c.w, c.h, 100, 200, 300);
        const subTileRun_s r = runSubTile(e.env.get(), tile.bitmap, c.rect, c.show);
        EXPECT_FALSE(r.ok);
        // A refusal has to be explained by its line and not just return false.
        EXPECT_NE(r.text.find(c.line), std::string::npos) << r.text;
        // The environment stays usable.
        p.luminanceWeights[1] = 0.5f;
        // The environment holds its own copy of the parameters, so the weight is mended there;
        // changing p alone would have no effect on it.
        e.env->params.luminanceWeights[1] = 0.5f;
        const subTileRun_s again = runSubTile(e.env.get(), tile.bitmap, makeIRect(0, 0, 16, 16), 0);
        EXPECT_TRUE(again.ok) << again.text;
    }
}

TEST(NRSubTile, HostMemoryOnlyForTheShownSpecifications) {
    SKIP_WITHOUT_OPENCL();
    struct showCase_s {
        int32_t show;
        std::vector<int32_t> held;
    };
    // Showing a buffer may also hold others on the host, as 21 does with 19, and -1 holds none.
    const showCase_s cases[] = {{0, {0}}, {21, {19, 21}}, {-1, {}}, {3, {3, 9, 14}}, {26, {24, 26}}, {50, {50}}};
    NREnvironment e(baseParams(), 0);
    ASSERT_TRUE(e.ok);
    RGBTile tile = RGBTile::flat(64, 48, 100, 200, 300);
    // One environment and one tile size serve all the cases, so a change of show alone has to
    // remake the plan and drop the memory held for the case before.
    for (const showCase_s& c : cases) {
        SCOPED_TRACE(c.show);
        const subTileRun_s r = runSubTile(e.env.get(), tile.bitmap, makeIRect(8, 8, 40, 40), c.show);
        ASSERT_TRUE(r.ok) << r.text;
        for (int32_t i = 0; i < kNRSpecCount; ++i) {
            const bool wanted = std::find(c.held.begin(), c.held.end(), i) != c.held.end();
            EXPECT_EQ(e.env->mems[i] != nullptr, wanted) << i;
        }
    }
}

TEST(NRSubTile, TheBufferPlanIsKeptForTheSameSizeAndRemadeForAnother) {
    SKIP_WITHOUT_OPENCL();
    NREnvironment e(baseParams(), 0);
    ASSERT_TRUE(e.ok);
    // b has the size of a with other pixels, so it may not cause a new plan; c has another size.
    RGBTile a = RGBTile::flat(64, 48, 100, 200, 300), b = RGBTile::flat(64, 48, 1, 2, 3), c = RGBTile::flat(32, 32, 1, 2, 3);
    ASSERT_TRUE(runSubTile(e.env.get(), a.bitmap, makeIRect(0, 0, 16, 16), 0).ok);
    const uint16_t* first = e.env->mems[0];
    ASSERT_TRUE(runSubTile(e.env.get(), b.bitmap, makeIRect(0, 0, 16, 16), 0).ok);
    // An unchanged host address shows that the second tile reused the plan instead of allocating
    // again.
    EXPECT_EQ(e.env->mems[0], first);
    ASSERT_TRUE(runSubTile(e.env.get(), c.bitmap, makeIRect(0, 0, 16, 16), 0).ok);
    EXPECT_EQ(e.env->lastAllocateBuffersWidth, 32);
    EXPECT_EQ(e.env->C.specs[0].width, 32);
    // Index 2 is the half-size width, so the smaller planes were planned again along with the
    // full-size ones.
    EXPECT_EQ(e.env->C.sizes[2], 16);
}

}  // namespace
