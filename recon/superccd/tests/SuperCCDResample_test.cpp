// The Super CCD resamplers: the 7:5 filter against a plain loop over its taps, flat fields, ringing,
// bands against one band for every processor count, the SIMD and portable forms, in-place calls, geometry
// refusals, failed scratch; the 8-bit area average.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/simd/Simd.h"
#include "recon/superccd/SuperCCDResample.h"
#include "recon/superccd/tests/SuperCCDFixtures.h"

using namespace superccd_test;

namespace {

// The filter written out: taps of phase k at window positions t, two roundings.
const int kTap[5][11] = {
    {-880, 3255, 11634, 3255, -880, 0, 0, 0, 0, 0, 0},
    {0, -270, 0, 9729, 7749, -758, -66, 0, 0, 0, 0},
    {0, 0, 0, -1002, 5488, 11123, 1354, -579, 0, 0, 0},
    {0, 0, 0, 0, -579, 1354, 11123, 5488, -1002, 0, 0},
    {0, 0, 0, 0, 0, -66, -758, 7749, 9729, 0, -270},
};

int64_t held(int64_t v) { return std::clamp<int64_t>(v, 0, 65535); }

rgb16_s reference(rgb16_s& src, uint64_t dstW, uint64_t dstH) {
    const uint64_t cols = uint64_t(std::floor(dstW * 1.4)) + 5;
    const int64_t r0 = int64_t(std::floor((double(src.height) - dstH * 1.4) * 0.5)) - 2;
    const int64_t c0 = int64_t(std::floor((double(src.width) - dstW * 1.4) * 0.5)) - 2;
    rgb16_s out(dstW, dstH);
    std::vector<int64_t> v(cols * 3);
    for (uint64_t y = 0; y < dstH; ++y) {
        const uint64_t p = y / 5, k = y % 5;
        for (uint64_t i = 0; i < cols; ++i)
            for (int c = 0; c < 3; ++c) {
                int64_t s = 8192;
                for (uint64_t t = 0; t < 11; ++t) {
                    const int64_t row = std::min<int64_t>(r0 + int64_t(7 * p + t), int64_t(src.height) - 1);
                    s += kTap[k][t] * int64_t(src.get(c0 + i, row, c));
                }
                v[i * 3 + c] = held(s >> 14);
            }
        for (uint64_t x = 0; x < dstW; ++x)
            for (int c = 0; c < 3; ++c) {
                const uint64_t q = x / 5, j = x % 5;
                int64_t s = 8192;
                for (uint64_t t = 0; t < 11; ++t)
                    if (kTap[j][t]) s += kTap[j][t] * v[(7 * q + t) * 3 + c];
                out.set(x, y, c, uint16_t(held(s >> 14)));
            }
    }
    return out;
}

int32_t resample(rgb16_s& src, rgb16_s& dst) {
    return superCCDResample16(src.width, src.height, src.pixels(), src.rowBytes, dst.width, dst.height, dst.pixels(),
                              dst.rowBytes);
}

struct sizeCase_s {
    uint64_t srcW, srcH, dstW, dstH;
};

TEST(SuperCCDResample16, EqualsThePlainLoopOverTheTapsOnRandomImages) {
    const sizeCase_s cases[] = {{100, 100, 68, 68}, {64, 40, 7, 11}, {210, 150, 140, 100}, {33, 29, 12, 9},
                                {50, 60, 5, 5}, {21, 17, 1, 1}};
    for (simd::Target target : simd::availableTargets()) {
        simd::CScopedTarget scope(target);
        for (const sizeCase_s& s : cases) {
            for (uint64_t offset : {0, 6}) {
                rgb16_s src(s.srcW, s.srcH, offset ? 2 : 10, offset);
                src.randomise(uint32_t(s.srcW * 7 + s.dstH));
                rgb16_s dst(s.dstW, s.dstH, 4);
                ASSERT_EQ(resample(src, dst), 1);
                EXPECT_EQ(dst.rows(), reference(src, s.dstW, s.dstH).rows())
                    << s.srcW << "x" << s.srcH << " -> " << s.dstW << "x" << s.dstH << " offset " << offset
                    << " at " << simd::targetName(target);
            }
        }
    }
}

TEST(SuperCCDResample16, FlatSourcesStayFlat) {
    for (uint16_t v : {0, 1, 12345, 65535}) {
        rgb16_s src(100, 100);
        src.fill(v);
        rgb16_s dst(68, 68);
        ASSERT_EQ(resample(src, dst), 1);
        for (uint64_t y = 0; y < 68; ++y)
            for (uint64_t x = 0; x < 68; ++x)
                for (int c = 0; c < 3; ++c) ASSERT_EQ(dst.get(x, y, c), v) << x << "," << y;
    }
}

TEST(SuperCCDResample16, RingingAtAStepClampsToTheRange) {
    rgb16_s src(100, 100);
    for (uint64_t y = 0; y < 100; ++y)
        for (uint64_t x = 0; x < 100; ++x)
            for (int c = 0; c < 3; ++c) src.set(x, y, c, x < 50 ? 65535 : 0);
    rgb16_s dst(68, 68);
    ASSERT_EQ(resample(src, dst), 1);
    bool low = false, high = false;
    for (uint64_t x = 0; x < 68; ++x) {
        low |= dst.get(x, 30, 0) == 0;
        high |= dst.get(x, 30, 0) == 65535;
    }
    EXPECT_TRUE(low && high);
    EXPECT_EQ(dst.rows(), reference(src, 68, 68).rows());
}

TEST(SuperCCDResample16, TheWindowOfKnownSizes) {
    const superCCDResampleWindow_s a = superCCDResampleWindow(100, 100, 68, 68);
    EXPECT_EQ(a.columns, 100u);
    EXPECT_EQ(a.row, 0);
    EXPECT_EQ(a.column, 0);
    EXPECT_EQ(superCCDResampleWindow(20, 20, 7, 7).columns, 14u);
    const superCCDResampleWindow_s b = superCCDResampleWindow(4256, 2848, 3036, 2030);
    EXPECT_EQ(b.columns, 4255u);
    EXPECT_EQ(b.row, 1);
    EXPECT_EQ(b.column, 0);
}

TEST(SuperCCDResample16, BandsEqualOneBandForEveryProcessorCount) {
    for (uint64_t dstH : {4u * 7, 5u * 7, 61u, 203u}) {
        const uint64_t dstW = 40;
        rgb16_s src(dstW * 7 / 5 + 8, dstH * 7 / 5 + 9);
        src.randomise(uint32_t(dstH));
        rgb16_s one(dstW, dstH);
        {
            CScopedCPUCount cpus(1);
            ASSERT_EQ(resample(src, one), 1);
        }
        EXPECT_EQ(one.rows(), reference(src, dstW, dstH).rows());
        for (long n = 2; n <= 15; ++n) {
            CScopedCPUCount cpus(n);
            rgb16_s banded(dstW, dstH);
            ASSERT_EQ(resample(src, banded), 1);
            EXPECT_EQ(banded.rows(), one.rows()) << n << " processors, " << dstH << " rows";
        }
    }
}

TEST(SuperCCDResample16, InPlaceGivesTheSameImage) {
    rgb16_s src(100, 100);
    src.randomise(5);
    const std::vector<uint8_t> expected = reference(src, 68, 68).rows();
    CScopedCPUCount cpus(8);
    ASSERT_EQ(superCCDResample16(100, 100, src.pixels(), src.rowBytes, 68, 68, src.pixels(), src.rowBytes), 1);
    std::vector<uint8_t> got;
    for (uint64_t y = 0; y < 68; ++y) got.insert(got.end(), src.base() + y * src.rowBytes, src.base() + y * src.rowBytes + 68 * 6);
    EXPECT_EQ(got, expected);
}

TEST(SuperCCDResample16, GeometriesTheWindowDoesNotFitAreRefused) {
    struct badCase_s {
        const char* name;
        uint64_t srcW, srcH, dstW, dstH, srcExtra;
    };
    const badCase_s cases[] = {
        {"window wider than the source", 20, 100, 14, 68, 0},  // cols 24
        {"negative origin row", 100, 20, 68, 14, 0},
        {"zero width", 100, 100, 0, 68, 0},
        {"zero height", 100, 100, 68, 0, 0},
        {"larger than the source", 10, 10, 20, 20, 0},
    };
    for (const badCase_s& b : cases) {
        rgb16_s src(std::max<uint64_t>(b.srcW, 1), std::max<uint64_t>(b.srcH, 1));
        rgb16_s dst(std::max<uint64_t>(b.dstW, 1), std::max<uint64_t>(b.dstH, 1));
        dst.fill(7);
        EXPECT_EQ(superCCDResample16(b.srcW, b.srcH, src.pixels(), src.rowBytes, b.dstW, b.dstH, dst.pixels(),
                                     dst.rowBytes),
                  0)
            << b.name;
        EXPECT_EQ(dst.get(0, 0, 0), 7) << b.name;
    }
    rgb16_s src(100, 100), dst(68, 68);
    EXPECT_EQ(superCCDResample16(100, 100, src.pixels(), 100 * 6 - 2, 68, 68, dst.pixels(), dst.rowBytes), 0);
    EXPECT_EQ(superCCDResample16(100, 100, nullptr, src.rowBytes, 68, 68, dst.pixels(), dst.rowBytes), 0);
}

TEST(SuperCCDResample16, ABandWithoutScratchMakesTheCallFail) {
    rgb16_s src(100, 100);
    src.randomise(9);
    for (long n : {1, 4}) {
        CScopedCPUCount cpus(n);
        for (int64_t k = 1; k <= n; ++k) {
            rgb16_s dst(68, 68);
            CScopedFailingAllocation fail(k);
            EXPECT_EQ(resample(src, dst), 0) << n << " processors, allocation " << k;
        }
    }
}

TEST(SuperCCDResample8, AveragesPixelPairsAndTakesEveryRowIntoTheLast) {
    std::vector<uint8_t> src(10 * 3 * 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 10; ++x)
            for (int c = 0; c < 3; ++c) src[(y * 10 + x) * 3 + c] = uint8_t(x % 2 ? 20 : 10);
    std::vector<uint8_t> dst(5 * 3, 0);
    ASSERT_EQ(superCCDResample8(10, 2, src.data(), 30, 5, 1, dst.data(), 15), 1);
    for (uint8_t v : dst) EXPECT_EQ(v, 15);

    // Four source rows into one destination row at ratio 2: the sum of all rows times 1/2, held at 255.
    std::vector<uint8_t> tall(10 * 3 * 4, 200), one(5 * 3, 0);
    ASSERT_EQ(superCCDResample8(10, 4, tall.data(), 30, 5, 1, one.data(), 15), 1);
    for (uint8_t v : one) EXPECT_EQ(v, 255);
}

TEST(SuperCCDResample8, AreaAverageOfAFractionalRatio) {
    // 5 -> 2: ratio 2.5, pixels 0, 1 and half of 2 into the first.
    const uint8_t row[15] = {10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40, 50, 50, 50};
    uint8_t out[6] = {};
    superCCDResampleRows8(5, row, 2, out);
    EXPECT_EQ(out[0], uint8_t(std::roundf((10 + 20 + 15) * 0.4f)));
    EXPECT_EQ(out[3], uint8_t(std::roundf((15 + 40 + 50) * 0.4f)));
}

TEST(SuperCCDResample8, RefusalsAndMissingScratchWriteNothing) {
    std::vector<uint8_t> src(30 * 10, 1), dst(15 * 5, 9);
    EXPECT_EQ(superCCDResample8(10, 10, src.data(), 30, 0, 5, dst.data(), 15), 0);
    EXPECT_EQ(superCCDResample8(10, 10, src.data(), 30, 20, 5, dst.data(), 60), 0);
    EXPECT_EQ(superCCDResample8(10, 10, src.data(), 29, 5, 5, dst.data(), 15), 0);
    for (int64_t k : {1, 2}) {
        CScopedFailingAllocation fail(k);
        EXPECT_EQ(superCCDResample8(10, 10, src.data(), 30, 5, 5, dst.data(), 15), 0);
    }
    for (uint8_t v : dst) EXPECT_EQ(v, 9);
}

}  // namespace
