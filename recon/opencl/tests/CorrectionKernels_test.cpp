// The Bayer correction kernels against their C++ forms, bit for bit, on random and dark mosaics, in every
// form a sequence launches: the generic ones on the CPU device and through the GPU paths, the
// hand-vectorised ones on the CPU device.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "recon/opencl/reference/CorrectionsReference.h"
#include "recon/opencl/tests/CorrectionKernelHarness.h"
#include "recon/opencl/tests/OpenCLTestSupport.h"

namespace {

using namespace opencltest;

// Where the first differing sample lies, for the failure message.
std::string firstDifference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int32_t w) {
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "x " + std::to_string(i % size_t(w)) + " y " + std::to_string(i / size_t(w)) + ": " +
                   std::to_string(a[i]) + " vs " + std::to_string(b[i]);
    return "none";
}

#define EXPECT_PLANES_EQ(device, reference, w) \
    EXPECT_TRUE((device) == (reference)) << "first difference at " << firstDifference(device, reference, w)

// ---- black despeckle and black subtraction ----

const kernelSpec_s kDespeckleGPU{"black_despeckle", "blackDespeckle", 1, 1, false};
const kernelSpec_s kDespeckleQ8{"black_despeckle", "blackDespeckleQ8", 4, 2, true};
const kernelSpec_s kDespeckleSubtractQ8{"black_despeckle", "blackDespeckleSubtractPremulQ8", 4, 2, true};
const kernelSpec_s kSubtract{"black_subtract_and_premul", "blackSubtractAndPremultiply", 2, 2, false};
const kernelSpec_s kSubtractQ8{"black_subtract_and_premul", "blackSubtractAndPremultiplyQ8", 8, 8, true};

std::vector<kernelValue_s> despeckleValues(const despeckleThresholds_s& t) {
    return {value(t.high), value(t.black), value(t.twiceDark), value(t.recip), value(t.low)};
}

struct despeckleCase_s {
    const char* what;
    despeckleThresholds_s t;
    int black, spread;  // the mosaic
};

// Thresholds as the sequence forms them from the largest black level and dark noise.
despeckleThresholds_s thresholdsFor(float maxBlack, float maxDark, float factor) {
    despeckleThresholds_s t;
    t.low = int32_t(std::round(maxBlack - 2 * maxDark));
    t.high = int32_t(std::round(factor * maxDark + maxBlack));
    t.black = int32_t(std::round(maxBlack));
    if (t.black == t.high) t.black = t.high - 1;
    t.twiceDark = 2 * int32_t(std::round(maxDark));
    t.recip = int32_t(std::round(65536.0 / double(float(t.high - t.black))));
    return t;
}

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
    in[4 * w + 6] = 900;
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
        for (const std::vector<uint16_t>& in : {darkMosaic(w, h, seed, c.black, c.spread), randomMosaic(w, h, seed)}) {
            ++seed;
            std::vector<uint16_t> reference(in.size());
            referenceBlackDespeckle(in.data(), reference.data(), w, h, c.t);
            EXPECT_PLANES_EQ(q8.run(in, w, h, {}, despeckleValues(c.t)), reference, w);
            std::vector<kernelValue_s> values = despeckleValues(c.t);
            values.push_back(localMemory(10, 40));
            EXPECT_PLANES_EQ(gpu.run(in, w, h, {}, values), reference, w);
        }
    }
}

TEST(BlackDespeckleKernel, DarkSpecklesAreRemoved) {
    // The reference itself: a speckle in a dark field moves to its neighbours' mean, not further than
    // the fade allows; the field's noise within twice the dark noise stays.
    const int32_t w = 16, h = 16;
    std::vector<uint16_t> in(size_t(w) * h, 512), out(in.size());
    in[8 * w + 8] = 640;
    in[8 * w + 9] = 515;
    referenceBlackDespeckle(in.data(), out.data(), w, h, thresholdsFor(512, 6, 4));
    EXPECT_EQ(out[8 * w + 8], 512);
    EXPECT_EQ(out[8 * w + 9], 515);
}

struct subtractCase_s {
    const char* what;
    int32_t black[4], gain[4];
};

const subtractCase_s kSubtractCases[] = {
    {"distinct per position", {510, 512, 514, 516}, {8192, 4096, 4100, 6000}},
    {"unit gains, no black", {0, 0, 0, 0}, {4096, 4096, 4096, 4096}},
    {"black at the top (black above clip)", {65535, 65535, 70000, 65535}, {4096, 4096, 4096, 4096}},
    {"zero gains", {100, 100, 100, 100}, {0, 0, 0, 0}},
    {"negative gain", {100, 100, 100, 100}, {-4096, 4096, 4096, 4096}},
    {"extreme gains saturate", {0, 1, 2, 3}, {INT32_MAX, 1 << 24, 40000, 65536}},
};

std::vector<kernelValue_s> subtractValuesGeneric(const subtractCase_s& c) {
    const cl_int4 black{{c.black[0], c.black[1], c.black[2], c.black[3]}};
    const cl_int4 gain{{c.gain[0], c.gain[1], c.gain[2], c.gain[3]}};
    return {value(black), value(gain)};
}

std::vector<kernelValue_s> subtractValuesQ8(const subtractCase_s& c) {
    cl_int8 be, bo, ge, go;
    for (int i = 0; i < 8; ++i) {
        be.s[i] = c.black[i & 1];
        bo.s[i] = c.black[2 + (i & 1)];
        ge.s[i] = c.gain[i & 1];
        go.s[i] = c.gain[2 + (i & 1)];
    }
    return {value(be), value(bo), value(ge), value(go)};
}

TEST(BlackSubtractAndPremultiplyKernel, EveryFormEqualsTheReference) {
    SKIP_WITHOUT_OPENCL();
    const int32_t w = 84, h = 30;  // not a multiple of 8
    CorrectionKernel q8(kSubtractQ8, false);
    CorrectionKernel generic(kSubtract, false);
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
    EXPECT_EQ(referenceSubtractPremulValue(512, 512, 4096), 0);
    EXPECT_EQ(referenceSubtractPremulValue(1000, 512, 8192), 976);
    EXPECT_EQ(referenceSubtractPremulValue(513, 512, 2048), 1);  // 0.5 rounds up
    EXPECT_EQ(referenceSubtractPremulValue(60000, 0, 8192), 65535);
}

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
            ASSERT_EQ(reference, composed);
            cl_int8 blackCell, gainCell;
            for (int i = 0; i < 8; ++i) {
                const int p = ((i >> 2) << 1) | (i & 1);  // rows of four: a b a b / c d c d
                blackCell.s[i] = s.black[p];
                gainCell.s[i] = s.gain[p];
            }
            std::vector<kernelValue_s> values = despeckleValues(d.t);
            values.push_back(value(blackCell));
            values.push_back(value(gainCell));
            EXPECT_PLANES_EQ(k.run(in, w, h, {}, values), reference, w);
        }
}

}  // namespace
