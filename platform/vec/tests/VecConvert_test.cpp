#include "platform/vec/VecConvert.h"

#include "platform/simd/Simd.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

struct HalfCase {
    float value;
    uint16_t half;
};

// Rounding edges: ties to even at normal and subnormal steps, overflow at 65520, smallest subnormal.
const HalfCase kHalfCases[] = {
    {0.0f, 0x0000},         {-0.0f, 0x8000},         {1.0f, 0x3c00},          {-2.0f, 0xc000},
    {65504.0f, 0x7bff},     {65519.0f, 0x7bff},      {65520.0f, 0x7c00},      {1e10f, 0x7c00},
    {1.00048828125f, 0x3c00},  // 1 + 2^-11: tie, stays even
    {1.00146484375f, 0x3c02},  // 1 + 3 * 2^-11: tie, rounds up to even
    {5.9604645e-8f, 0x0001},   // 2^-24
    {2.98023224e-8f, 0x0000},  // 2^-25: tie to zero
    {8.9406967e-8f, 0x0002},   // 1.5 * 2^-24: tie to even (2)
    {6.1035156e-5f, 0x0400},   // smallest normal
    {0.1f, 0x2e66},
};

TEST(VecConvert, FloatToHalfRoundsToNearestEvenInBothForms) {
    for (simd::Target target : simd::availableTargets()) {
        simd::CScopedTarget scope(target);
        for (const HalfCase& c : kHalfCases) {
            EXPECT_EQ(vecFloatToHalf(c.value), c.half) << c.value;
            std::vector<float> src(9, c.value);
            std::vector<uint16_t> dst(9);
            vecConvertFloatToHalf(src.data(), dst.data(), src.size());
            for (uint16_t v : dst) EXPECT_EQ(v, c.half) << c.value << " at " << simd::targetName(target);
        }
    }
}

TEST(VecConvert, EveryHalfRoundTripsAndBothFormsAgree) {
    std::vector<uint16_t> all(65536);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
    std::vector<float> slow(65536);
    {
        simd::CScopedTarget portable(simd::Target::portable);
        vecConvertHalfToFloat(all.data(), slow.data(), all.size());
    }
    for (simd::Target target : simd::availableTargets()) {
        simd::CScopedTarget scope(target);
        std::vector<float> fast(65536);
        vecConvertHalfToFloat(all.data(), fast.data(), all.size());
        EXPECT_EQ(std::memcmp(fast.data(), slow.data(), fast.size() * sizeof(float)), 0) << simd::targetName(target);
    }
    // Signalling NaNs come back quiet (top mantissa bit set); everything else exactly.
    std::vector<uint16_t> expected = all;
    for (uint16_t& h : expected)
        if ((h & 0x7c00) == 0x7c00 && (h & 0x3ff)) h |= 0x200;
    for (simd::Target target : simd::availableTargets()) {
        simd::CScopedTarget scope(target);
        std::vector<uint16_t> back(65536);
        vecConvertFloatToHalf(slow.data(), back.data(), slow.size());
        EXPECT_EQ(back, expected) << simd::targetName(target);
    }
}

TEST(VecConvert, QuantisationClampsAndRounds) {
    const float src[] = {-1.0f, 0.0f, 0.5f, 1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f / 510.0f};
    uint8_t u8[7];
    uint16_t u16[7];
    vecConvertFloatToU8(src, u8, 7);
    vecConvertFloatToU16(src, u16, 7);
    const uint8_t expect8[] = {0, 0, 128, 255, 255, 0, 1};
    const uint16_t expect16[] = {0, 0, 32768, 65535, 65535, 0, 129};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(u8[i], expect8[i]) << i;
        EXPECT_EQ(u16[i], expect16[i]) << i;
    }
}

TEST(VecConvert, SixteenBitToHalfAndBack) {
    std::vector<uint16_t> src(65536);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16_t>(i);
    std::vector<uint16_t> fast(65536), slow(65536);
    {
        simd::CScopedTarget portable(simd::Target::portable);
        vecConvertU16ToHalf(src.data(), slow.data(), src.size());
    }
    for (simd::Target target : simd::availableTargets()) {
        simd::CScopedTarget scope(target);
        vecConvertU16ToHalf(src.data(), fast.data(), src.size());
        EXPECT_EQ(fast, slow) << simd::targetName(target);
    }
    EXPECT_EQ(fast[65535], 0x3c00);
    EXPECT_EQ(fast[0], 0);
    std::vector<uint16_t> back(65536);
    vecConvertHalfToU16(fast.data(), back.data(), back.size());
    EXPECT_EQ(back[65535], 65535);
    EXPECT_EQ(back[32768], 32768);  // 0.50000763 rounds to the half 0.5
}

TEST(VecConvert, RGBToRGBAAddsAlpha) {
    const uint16_t rgb[] = {1, 2, 3, 4, 5, 6};
    uint16_t rgba[8];
    vecConvertU16RGBToRGBA(rgb, rgba, 2, 65535);
    const uint16_t expect[] = {1, 2, 3, 65535, 4, 5, 6, 65535};
    EXPECT_EQ(std::memcmp(rgba, expect, sizeof expect), 0);
}

TEST(VecConvert, FourHalvesAtOnceMatchTheScalarFormForEveryValue) {
    // Each value in every lane, beside neighbours of other classes (subnormal, NaN, infinity, normal).
    const uint16_t others[] = {0x0001, 0x7e01, 0xfc00, 0x3c00};
    for (uint32_t v = 0; v < 65536; ++v)
        for (int lane = 0; lane < 4; ++lane) {
            uint16_t h[4];
            for (int k = 0; k < 4; ++k) h[k] = others[(k + v) % 4];
            h[lane] = static_cast<uint16_t>(v);
            float out[4];
            vecHalf4ToFloat(h, out);
            for (int k = 0; k < 4; ++k) {
                const float want = vecHalfToFloat(h[k]);
                ASSERT_EQ(std::memcmp(&out[k], &want, 4), 0) << std::hex << h[k] << " lane " << k;
            }
        }
}

}  // namespace
