// The version-1 Super CCD engine end to end on the kit's scenes, both codes (0x77CE77EC also in high
// mode), 16 and 8 bits, optional stages off: flat fields against the test's own evaluation of the fixed
// point, patch interiors and a neutral ramp.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "recon/superccd/SuperCCDReconstructionV1.h"
#include "recon/superccd/tests/SuperCCDV1Kit.h"

using namespace superccd_test;
namespace eng = telmora::engines;

namespace {

struct layout_s {
    uint32_t code;
    bool high;
    std::string name() const { return std::string(code == kSuperCCDV1CodeRHBH ? "RHBH" : "HBHR") + (high ? " high" : ""); }
};
const layout_s kLayouts[] = {{kSuperCCDV1CodeRHBH, false}, {kSuperCCDV1CodeHBHR, false}, {kSuperCCDV1CodeRHBH, true}};

uint32_t sample(const superCCDBlock_s& b, int64_t x, int64_t y, int c) {
    if (b.d.bitsPerComponent == 8) return b.out[uint64_t(y) * b.d.rowBytes + uint64_t(x) * 3 + uint64_t(c)];
    uint16_t v;
    std::memcpy(&v, b.out.data() + uint64_t(y) * b.d.rowBytes + uint64_t(x) * 6 + 2 * uint64_t(c), 2);
    return v;
}

// The fixed point of a flat level through the kit's record: the raw value, its level table entry, the
// unit Q12 matrix (4 (v >> 2)) and the gamma-1 tone table, reduced for 8 bits.
// In high mode: the raw value scaled by 42346 / 65536, the level table of the scaled black and the factor
// over the largest factor, the matrix scaled by m / 0.6461487.
uint32_t flatExpected(float level, uint32_t bits, bool high = false) {
    const long raw = std::lround(kV1Black + double(level) / kV1Factor);
    uint32_t m;
    if (high) {
        const int64_t scaled = (int64_t(raw) * 42346 + 32768) >> 16;
        const int64_t black = int64_t(std::roundf(kV1Black * kSuperCCDV1HighScale));
        const int64_t v = std::max<int64_t>(0, scaled - black);  // factor / m = 1
        const float s = 1.0f / ((1.0f / kV1Factor) * kSuperCCDV1HighScale);
        const int64_t q12 = int64_t(std::lroundf((65536.0f / 65535.0f * s) * 65535.0f)) >> 4;
        m = uint32_t((q12 * (v >> 2)) >> 10);
    } else {
        const uint32_t v = uint32_t(std::roundf(kV1Factor * float(raw - 512)));
        m = 4 * (v >> 2);
    }
    const float q = float(double(m) / 65535.0) * 65535.0f + 0.5f;
    const uint32_t tone = q >= 65535.0f ? 65535 : uint32_t(q);
    return bits == 8 ? (255 * tone + 32768) >> 16 : tone;
}

TEST(SuperCCDV1Scenes, FlatFields) {
    const float levels[][3] = {{1000, 1000, 1000}, {8000, 12000, 4000}, {20000, 20000, 20000}, {2001, 6002, 10003}};
    for (const layout_s& l : kLayouts)
        for (uint32_t bits : {16u, 8u})
            for (const auto& level : levels) {
                SCOPED_TRACE(l.name() + " " + std::to_string(bits) + " " + std::to_string(level[0]));
                const superCCDMosaic_s m = mosaicV1(flatScene(192, 160, level), l.code, l.high);
                superCCDBlock_s b(m, 32, 32, 128, 96, bits);
                const superCCDV1Parameters_s r = v1Record(l.code, l.high);
                ASSERT_EQ(superCCDReconstructionV1(&b.d, &r), 1);
                int worst = 0;
                for (int64_t y = 0; y < 96; ++y)
                    for (int64_t x = 0; x < 128; ++x)
                        for (int c = 0; c < 3; ++c) {
                            const int e = std::abs(int(sample(b, x, y, c)) - int(flatExpected(level[c], bits, l.high)));
                            worst = std::max(worst, e);
                        }
                // High mode: within 8 levels (1 in 8 bits).
                EXPECT_LE(worst, l.high ? (bits == 8 ? 1 : 8) : 0);
            }
}

// Four patches of colour: interiors within 0.5 % (1 % in high mode; 1 level in 8 bits).
TEST(SuperCCDV1Scenes, PatchInteriors) {
    const float colours[4][3] = {{12000, 6000, 3000}, {3000, 9000, 15000}, {20000, 20000, 8000}, {5000, 5000, 5000}};
    eng::image_s scene(192, 192, 3);
    for (uint32_t y = 0; y < 192; ++y)
        for (uint32_t x = 0; x < 192; ++x)
            for (int c = 0; c < 3; ++c) scene.at(x, y, c) = colours[(y >= 96) * 2 + (x >= 96)][c] / 32767.0f;
    for (const layout_s& l : kLayouts)
        for (uint32_t bits : {16u, 8u}) {
            SCOPED_TRACE(l.name() + " " + std::to_string(bits));
            const superCCDMosaic_s m = mosaicV1(scene, l.code, l.high);
            superCCDBlock_s b(m, 0, 0, 192, 192, bits);
            const superCCDV1Parameters_s r = v1Record(l.code, l.high);
            ASSERT_EQ(superCCDReconstructionV1(&b.d, &r), 1);
            for (int p = 0; p < 4; ++p) {
                const int64_t x0 = (p & 1) * 96, y0 = (p >> 1) * 96;
                for (int64_t y = y0 + 16; y < y0 + 80; ++y)
                    for (int64_t x = x0 + 16; x < x0 + 80; ++x)
                        for (int c = 0; c < 3; ++c) {
                            const double want = bits == 8 ? colours[p][c] * 255.0 / 65535.0 : colours[p][c];
                            const double tolerance = bits == 8 ? 1.0 : want * (l.high ? 0.01 : 0.005);
                            ASSERT_NEAR(double(sample(b, x, y, c)), want, tolerance) << p << " " << x << "," << y << "," << c;
                        }
            }
        }
}

// A grey ramp from 2000 up along the row stays neutral within 0.5 % (1 % in high mode; 1 level in 8 bits).
TEST(SuperCCDV1Scenes, NeutralRamp) {
    eng::image_s scene(256, 96, 3);
    for (uint32_t y = 0; y < 96; ++y)
        for (uint32_t x = 0; x < 256; ++x)
            for (int c = 0; c < 3; ++c) scene.at(x, y, c) = (2000.0f + 100.0f * float(x)) / 32767.0f;
    for (const layout_s& l : kLayouts)
        for (uint32_t bits : {16u, 8u}) {
            SCOPED_TRACE(l.name() + " " + std::to_string(bits));
            const superCCDMosaic_s m = mosaicV1(scene, l.code, l.high);
            superCCDBlock_s b(m, 0, 0, 256, 96, bits);
            const superCCDV1Parameters_s r = v1Record(l.code, l.high);
            ASSERT_EQ(superCCDReconstructionV1(&b.d, &r), 1);
            const double relative = l.high ? 0.01 : 0.005;
            for (int64_t y = 8; y < 88; ++y)
                for (int64_t x = 8; x < 248; ++x) {
                    const double level = 2000.0 + 100.0 * double(x);
                    const double want = bits == 8 ? level * 255.0 / 65535.0 : level;
                    const double tolerance = bits == 8 ? 1.0 : want * relative;
                    const double g = sample(b, x, y, 1);
                    for (int c : {0, 2}) ASSERT_NEAR(double(sample(b, x, y, c)), g, tolerance) << x << "," << y;
                    ASSERT_NEAR(g, want, tolerance) << x << "," << y;
                }
        }
}

}  // namespace
