// The version-1 Super CCD engine's small routines: the Gaussian half kernel and the chroma kernel's size,
// the median of five, the blend of near-clipped sites, the chroma row and column filters, the sharpening
// coefficients, amount and blur with its row and column kernels.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "recon/superccd/SuperCCDReconstructionV1.h"

namespace {

TEST(SuperCCDV1Helpers, GaussianKernelTaps) {
    float taps[5] = {};
    superCCDV1GaussianKernel(9, taps, 1.0f);
    const float expected[5] = {0.3846f, 0.2418f, 0.0599f, 0.0058f, 0.0002f};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(taps[i], expected[i], 0.00006f) << i;
    float sum = taps[0];
    for (int i = 1; i < 5; ++i) sum += 2 * taps[i];
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    float three[3] = {-1, -1, -1};
    superCCDV1GaussianKernel(3, three, 1.0f);
    EXPECT_GT(three[0], 0.0f);
    EXPECT_GT(three[1], 0.0f);
    EXPECT_EQ(three[2], -1.0f) << "size 3 writes two taps";
}

TEST(SuperCCDV1Helpers, ChromaKernelSizeStaysWithinNine) {
    const struct {
        float radius;
        int32_t size;
    } cases[] = {{0.1f, 3}, {1.0f, 3}, {3.0f, 5}, {5.0f, 9}, {6.0f, 9}, {40.0f, 9}};
    for (const auto& c : cases) EXPECT_EQ(superCCDV1ChromaKernelSize(c.radius), c.size) << c.radius;
}

TEST(SuperCCDV1Helpers, MedianOfFive) {
    const struct {
        int32_t v[5];
        int32_t median;
    } cases[] = {{{5, 1, 5, 3, 9}, 5}, {{1, 2, 3, 4, 5}, 3}, {{5, 4, 3, 2, 1}, 3}, {{9, 9, 1, 1, 5}, 5},
                 {{-3, 7, 7, 7, -3}, 7}, {{0, 0, 0, 0, 1}, 0}, {{2, 8, 6, 4, 10}, 6}};
    for (const auto& c : cases) EXPECT_EQ(superCCDV1Median5(c.v[0], c.v[1], c.v[2], c.v[3], c.v[4]), c.median);
    // Every order of five distinct values.
    int32_t v[5] = {10, 20, 30, 40, 50};
    std::sort(v, v + 5);
    do {
        ASSERT_EQ(superCCDV1Median5(v[0], v[1], v[2], v[3], v[4]), 30);
    } while (std::next_permutation(v, v + 5));
}

TEST(SuperCCDV1Helpers, BlendClipped) {
    // Below 0.6 of equal clips every ramp is 0: the own value comes back.
    const int32_t own[3] = {1000, 1100, 900};
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(superCCDV1BlendClipped(1000, 1100, 900, ch, 2000, 2000, 2000), own[ch]);
    // At the clip in every channel the site takes the mean of the corrected channels.
    const int32_t clipped = superCCDV1BlendClipped(2000, 2000, 2000, 1, 2000, 2000, 2000);
    EXPECT_EQ(clipped, 2000);
    const int32_t mixed = superCCDV1BlendClipped(2000, 1500, 1900, 0, 2000, 2000, 2000);
    EXPECT_LT(mixed, 2000);
    EXPECT_GT(mixed, 1500);
    // A clip at or below 0 (clip at or below the black): the own value.
    const struct {
        float c0, c1, c2;
    } degenerate[] = {{0, 2000, 2000}, {2000, 0, 2000}, {2000, 2000, -5}, {NAN, 2000, 2000}};
    for (const auto& d : degenerate) EXPECT_EQ(superCCDV1BlendClipped(300, 400, 500, 1, d.c0, d.c1, d.c2), 400);
}

TEST(SuperCCDV1Helpers, GaussianRow) {
    const uint32_t half[2] = {32768, 16384};
    const uint16_t src[9] = {0, 0, 0, 100, 100, 100, 0, 0, 0};
    uint16_t dst[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    superCCDV1GaussianRow(4, dst, src, 3, half);
    for (uint16_t v : dst) EXPECT_EQ(v, 7) << "size 4 writes nothing";
    superCCDV1GaussianRow(3, dst, src, 3, half);
    const uint16_t expected[9] = {25, 25, 25, 50, 50, 50, 25, 25, 25};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(dst[i], expected[i]) << i;
    // Taps that sum past 65536 hold white at 65535 instead of wrapping.
    const uint32_t wide[2] = {32770, 16384};
    const uint16_t white[3] = {65535, 65535, 65535};
    uint16_t out[3];
    superCCDV1GaussianRow(3, out, white, 1, wide);
    EXPECT_EQ(out[0], 65535);
}

TEST(SuperCCDV1Helpers, GaussianColumnUsesTheLowSixteenBitsOfItsTaps) {
    std::vector<uint16_t> rows(3 * 4 * 3);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint16_t(1000 * (i / 12 + 1));
    const uint32_t taps[3] = {16384, 32768 + 65536, 16384};
    uint16_t out[12];
    superCCDV1GaussianColumn(3, rows.data(), 4, 4 * 3 * 2, out, taps);
    for (uint16_t v : out) EXPECT_EQ(v, (16384 * 1000 + 32768 * 2000 + 16384 * 3000) >> 16);
}

TEST(SuperCCDV1Helpers, SharpenCoefficientsAndAmount) {
    uint16_t q[5];
    superCCDV1SharpenCoefficients(0.8f, q);
    const uint16_t expected[5] = {30870, 15402, 1877, 54, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(q[i], expected[i]) << i;
    superCCDV1SharpenCoefficients(0.5f, q);
    EXPECT_EQ(q[0], 45344);
    superCCDV1SharpenCoefficients(0.01f, q);
    EXPECT_EQ(q[0], 65535) << "the centre is held at 16 bits";

    const struct {
        float intensity;
        uint32_t gain, shift;
    } cases[] = {{0.0f, 0, 16}, {-1.0f, 0, 16}, {0.5f, 32768, 16}, {1.0f, 32768, 15}, {2.0f, 32768, 14}, {3.0f, 49152, 14}};
    for (const auto& c : cases) {
        const superCCDV1SharpenParameters_s p = superCCDV1SharpenAmount(c.intensity, 2.27f, 0.89f, false);
        EXPECT_EQ(p.gain, c.gain) << c.intensity;
        EXPECT_EQ(p.shift, c.shift) << c.intensity;
        EXPECT_EQ(p.slope0, 0u);
    }
    const superCCDV1SharpenParameters_s high = superCCDV1SharpenAmount(1.0f, 2.27f, 0.89f, true);
    EXPECT_EQ(high.slope0, 9298u);
    EXPECT_EQ(high.slope1, 3645u);
}

struct plane_s {
    uint64_t width, height, stride;
    std::vector<uint16_t> v;
    plane_s(uint64_t w, uint64_t h) : width(w), height(h), stride(w * 2), v(size_t(w * h)) {}
    uint16_t& at(uint64_t x, uint64_t y) { return v[size_t(y * width + x)]; }
};

void blur(plane_s& p, const superCCDV1SharpenParameters_s& s, float sigma, bool curve) {
    std::vector<uint16_t> ring(size_t(9 * p.width));
    superCCDV1SeparableBlur(p.v.data(), p.width, p.height, p.stride, p.v.data(), ring.data(), superCCDV1BlurKernel3,
                            curve ? superCCDV1BlurKernel4 : superCCDV1BlurKernel6, &s, sigma);
}

// The blur of row y by the reference: rows y - 4 .. y + 4 held to the plane, each filtered horizontally.
uint16_t referenceBlur(const plane_s& p, const uint16_t q[5], int64_t x, int64_t y) {
    const int64_t W = int64_t(p.width), H = int64_t(p.height);
    uint64_t sum = 0;
    for (int64_t k = -4; k <= 4; ++k) {
        const int64_t row = std::clamp<int64_t>(y + k, 0, H - 1);
        uint64_t h = 0;
        for (int64_t j = -4; j <= 4; ++j)
            h += uint64_t(q[std::abs(j)]) * p.v[size_t(row * W + std::clamp<int64_t>(x + j, 0, W - 1))];
        sum += uint64_t(q[std::abs(k)]) * std::min<uint64_t>(h >> 16, 65535);
    }
    return uint16_t(std::min<uint64_t>(sum >> 16, 65535));
}

TEST(SuperCCDV1Helpers, SeparableBlurOfAConstantPlaneSquaresIt) {
    for (bool curve : {false, true}) {
        plane_s p(16, 12);
        std::fill(p.v.begin(), p.v.end(), uint16_t(40000));
        blur(p, superCCDV1SharpenAmount(1.0f, 2.27f, 0.89f, curve), 0.8f, curve);
        for (uint16_t v : p.v) ASSERT_EQ(v, (40000u * 40000u) >> 16);
    }
}

// One and three rows: each output is sharpened against the blur of its rows held to the plane; the
// amount 1 (gain 32768, shift 15) moves a value by its whole distance from the blur, clamped.
TEST(SuperCCDV1Helpers, SeparableBlurOfOneAndThreeRows) {
    for (uint64_t rows : {1u, 3u, 5u, 10u}) {
        SCOPED_TRACE(rows);
        plane_s p(12, rows);
        for (uint64_t y = 0; y < rows; ++y)
            for (uint64_t x = 0; x < 12; ++x) p.at(x, y) = uint16_t((x * 7919 + y * 104729) % 60000);
        const plane_s before = p;
        uint16_t q[5];
        superCCDV1SharpenCoefficients(1.0f, q);
        const superCCDV1SharpenParameters_s s = superCCDV1SharpenAmount(1.0f, 0, 0, false);
        blur(p, s, 1.0f, false);
        for (uint64_t y = 0; y < rows; ++y)
            for (uint64_t x = 0; x < 12; ++x) {
                const int64_t o = before.v[size_t(y * 12 + x)], b = referenceBlur(before, q, int64_t(x), int64_t(y));
                const int64_t v = std::clamp<int64_t>(o + (o - b), 0, 65535);
                ASSERT_EQ(p.at(x, y), uint16_t((v * v) >> 16)) << x << "," << y;
            }
    }
}

// Offsets past the ends store 0 or 65534; the curve with slope1 0 is the lower slope held at 65536.
TEST(SuperCCDV1Helpers, SharpeningClampsAndTheCurve) {
    plane_s p(9, 1);
    std::fill(p.v.begin(), p.v.end(), uint16_t(30000));
    p.at(4, 0) = 65000;
    p.at(0, 0) = 0;
    superCCDV1SharpenParameters_s big{65535, 12, 0, 0};  // amount 16
    blur(p, big, 0.8f, false);
    EXPECT_EQ(p.at(4, 0), 65534);
    EXPECT_EQ(p.at(0, 0), 0);

    // Curve: one sample 1000 above a flat 20000; slope0 2, slope1 0: t = min(65536, 2 * m2).
    plane_s c(9, 1);
    std::fill(c.v.begin(), c.v.end(), uint16_t(20000));
    c.at(4, 0) = 21000;
    uint16_t q[5];
    superCCDV1SharpenCoefficients(1.0f, q);
    const uint16_t b = referenceBlur(c, q, 4, 0);
    superCCDV1SharpenParameters_s curve{32768, 16, 8192, 0};
    blur(c, curve, 1.0f, true);
    const int64_t m = (int64_t(21000 - b) * 32768) >> 16;
    const int64_t t = std::min<int64_t>(65536, (2 * m * 8192 + 2048) >> 12);
    const int64_t v = 21000 + ((t + 1) >> 1);
    EXPECT_EQ(c.at(4, 0), uint16_t((v * v) >> 16));
}

}  // namespace
