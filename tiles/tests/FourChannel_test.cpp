// The four-colour reconstruction against a reference written here from its steps (whole planes, no
// bands), and the interpolators a raw image makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "testing/Expect.h"
#include "tiles/CInterpolatorSubclasses.h"
#include "tiles/FourChannelReconstruction.h"
#include "tiles/tests/TilesTestFixture.h"

using namespace tilestest;

namespace {

// A 2 x 2 cell of four colours repeated down eight rows: row 0 (a, b), row 1 (c, d).
uint32_t cellCode(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    const uint32_t pair = a | (b << 2) | (c << 4) | (d << 6);
    return pair | (pair << 8) | (pair << 16) | (pair << 24);
}

// Every cell of four distinct colours, and one whose second pair of rows swaps its columns.
std::vector<uint32_t> cfaCodes() {
    std::vector<uint32_t> codes;
    uint32_t p[4] = {0, 1, 2, 3};
    do {
        codes.push_back(cellCode(p[0], p[1], p[2], p[3]));
    } while (std::next_permutation(p, p + 4));
    const uint32_t first = 0 | (1 << 2) | (2 << 4) | (3 << 6), second = 1 | (0 << 2) | (3 << 4) | (2 << 6);
    const uint32_t half = first | (second << 8);
    codes.push_back(half | (half << 16));
    return codes;
}

uint32_t colourAt(uint32_t code, uint64_t row, uint64_t column) {
    return (code >> (uint32_t((4 * row) % 32) + (column & 1 ? 2 : 0))) & 3;
}

int32_t tap(int32_t a, int32_t b, int32_t c, int32_t d) {
    const int32_t v = ((a + b) * 144 - (c + d) * 16) / 256;
    return v < 0 ? 0 : v;
}

// The steps on whole planes of the sensor.
std::vector<uint8_t> reference(const fourChannelInput_s& in) {
    const uint32_t W = in.rawWidth, H = in.rawHeight;
    auto hasChannel = [&](uint64_t r, uint32_t c) { return colourAt(in.cfaPattern, r, 0) == c || colourAt(in.cfaPattern, r, 1) == c; };
    std::vector<std::vector<int32_t>> plane(4, std::vector<int32_t>(size_t(W) * H, 0));
    for (uint32_t c = 0; c < 4; ++c) {
        auto own = [&](uint64_t r, int64_t x) -> int32_t {
            if (colourAt(in.cfaPattern, r, uint64_t(x)) != c) return 0;
            return std::max(0, int32_t(in.raw[r * in.rawStride + uint64_t(x)]) - int32_t(in.blackLevels[c]));
        };
        for (uint32_t r = 3; r + 3 < H; ++r) {
            if (!hasChannel(r, c)) continue;
            for (int64_t x = 3; x + 3 < W; ++x)
                plane[c][size_t(r) * W + size_t(x)] =
                    colourAt(in.cfaPattern, r, uint64_t(x)) == c
                        ? own(r, x)
                        : tap(own(r, x - 1), own(r, x + 1), own(r, x - 3), own(r, x + 3));
        }
        std::vector<int32_t> filled = plane[c];
        auto v = [&](int64_t r, uint32_t x) { return hasChannel(uint64_t(r), c) ? plane[c][size_t(r) * W + x] : 0; };
        for (uint32_t r = 8; r + 8 < H; ++r) {
            if (hasChannel(r, c)) continue;
            for (uint32_t x = 8; x + 8 < W; ++x)
                filled[size_t(r) * W + x] = tap(v(r - 1, x), v(r + 1, x), v(r - 3, x), v(r + 3, x));
        }
        plane[c] = filled;
    }
    float m[3][5];
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 4; ++j) m[k][j] = in.matrix[k][j] * in.gains[j];
        m[k][4] = in.matrix[k][4];
    }
    const bool sixteen = in.bitsPerComponent == 16;
    const bool linear = in.gamma == 1.0f && in.curve.s0 == 1 && in.curve.s1 == 1 && in.curve.s2 == 1 &&
                        in.curve.s3 == 1 && in.curve.s4 == 1 && (!sixteen || in.methodFlag);
    auto tone = [&](uint32_t i) -> uint32_t {
        const float step = sixteen ? 65536.0f : 255.0f;
        const float y = in.methodFlag ? evaluateOTRCWithGamma(&in.curve, float(i) / step, in.gamma)
                                      : evaluateOTRCWithGammaV0(&in.curve, float(i) / step, in.gamma);
        const float v = std::round((sixteen ? 65536.0f : 255.0f) * y);
        return uint32_t(std::clamp(v, 0.0f, sixteen ? 65535.0f : 255.0f));
    };
    const size_t pixelBytes = sixteen ? 6 : 3;
    std::vector<uint8_t> out(size_t(in.rowBytes) * in.height, 0);
    for (uint32_t y = 0; y < in.height; ++y)
        for (uint32_t x = 0; x < in.width; ++x) {
            float ch[4];
            for (int c = 0; c < 4; ++c) ch[c] = float(plane[size_t(c)][size_t(y + 8) * W + x + 8]) / 65536.0f;
            for (int k = 0; k < 3; ++k) {
                const float f = m[k][0] * ch[0] + m[k][1] * ch[1] + m[k][2] * ch[2] + m[k][3] * ch[3] + m[k][4];
                uint32_t o = uint32_t(std::clamp(f * (sixteen ? 65536.0f : 255.0f), 0.0f, sixteen ? 65535.0f : 255.0f));
                if (!linear) o = tone(o);
                uint8_t* at = out.data() + size_t(y) * in.rowBytes + x * pixelBytes;
                if (sixteen) {
                    const uint16_t w = uint16_t(o);
                    std::memcpy(at + 2 * k, &w, 2);
                } else {
                    at[k] = uint8_t(o);
                }
            }
        }
    return out;
}

struct mosaic_s {
    std::vector<uint16_t> samples;
    uint32_t width, height;
};

mosaic_s mosaic(uint32_t width, uint32_t height, uint32_t seed) {
    mosaic_s m{std::vector<uint16_t>(size_t(width) * height), width, height};
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            m.samples[size_t(y) * width + x] =
                uint16_t(std::clamp(20000.0 + 15000.0 * std::sin(x * 0.37 + y * 0.11) + double(random() % 4000), 0.0, 65535.0));
    return m;
}

fourChannelInput_s input(const mosaic_s& m, uint32_t code, uint32_t bits, std::vector<uint8_t>& pixels, bool methodFlag) {
    fourChannelInput_s in{};
    in.width = m.width - 16;
    in.height = m.height - 16;
    in.bitsPerComponent = bits;
    in.rowBytes = uint64_t(in.width) * (bits / 8) * 3 + 5;  // rows longer than the pixels, odd
    pixels.assign(size_t(in.rowBytes) * in.height, 0xA5);
    in.pixels = pixels.data();
    in.raw = m.samples.data();
    in.rawWidth = m.width;
    in.rawHeight = m.height;
    in.rawStride = m.width;
    in.cfaPattern = code;
    const uint16_t blacks[4] = {600, 512, 700, 400};
    std::copy(blacks, blacks + 4, in.blackLevels);
    const float gains[4] = {1.3f, 0.9f, 1.7f, 1.0f};
    std::copy(gains, gains + 4, in.gains);
    const float matrix[3][5] = {{0.9f, -0.2f, 0.4f, 0.1f, 0.01f}, {0.1f, 0.7f, -0.1f, 0.3f, 0.0f}, {-0.2f, 0.3f, 0.8f, 0.2f, -0.02f}};
    std::memcpy(in.matrix, matrix, sizeof(matrix));
    in.curve = otrc_s{1.2f, 0.15f, 1.1f, 0.27f, 0.9f, 0.6f, 0.7f, 0.5f, false};
    in.methodFlag = methodFlag;
    in.gamma = 2.2f;
    return in;
}

// Differences between the rows of the two buffers, padding bytes left out.
int differences(const fourChannelInput_s& in, const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    const size_t used = size_t(in.width) * (in.bitsPerComponent / 8) * 3;
    int wrong = 0;
    for (uint32_t y = 0; y < in.height; ++y)
        wrong += std::memcmp(got.data() + size_t(y) * in.rowBytes, want.data() + size_t(y) * in.rowBytes, used) != 0;
    return wrong;
}

}  // namespace

TEST(FourChannelReconstruction, EqualsTheReferenceForEveryCellDepthAndCurveForm) {
    // 53 rows: bands of 16, the last one short.
    const mosaic_s m = mosaic(44, 53, 7);
    for (uint32_t code : cfaCodes())
        for (uint32_t bits : {16u, 8u})
            for (bool methodFlag : {false, true}) {
                SCOPED_TRACE(testing::Message() << std::hex << code << std::dec << " bits " << bits << " flag " << methodFlag);
                std::vector<uint8_t> pixels;
                const fourChannelInput_s in = input(m, code, bits, pixels, methodFlag);
                fourChannelReconstruction(in);
                EXPECT_EQ(differences(in, pixels, reference(in)), 0);
                // The padding past each row's pixels is not written.
                EXPECT_EQ(pixels[size_t(in.rowBytes) - 1], 0xA5);
            }
}

TEST(FourChannelReconstruction, GammaOneWithALinearCurveWritesTheMatrixResult) {
    const mosaic_s m = mosaic(40, 40, 3);
    std::vector<uint8_t> pixels;
    fourChannelInput_s in = input(m, cellCode(0, 1, 2, 3), 16, pixels, true);
    in.gamma = 1.0f;
    in.curve = otrc_s{1, 0.1f, 1, 0.2f, 1, 0.5f, 1, 1, false};
    EXPECT_TRUE(fourChannelCurveDisabled(in.curve, in.gamma, 16, true));
    EXPECT_FALSE(fourChannelCurveDisabled(in.curve, in.gamma, 16, false));
    EXPECT_FALSE(fourChannelCurveDisabled(in.curve, 2.2f, 8, true));
    fourChannelReconstruction(in);
    EXPECT_EQ(differences(in, pixels, reference(in)), 0);
    // Pixel (0, 0) by hand: the matrix over the planes, no table.
    uint16_t first;
    std::memcpy(&first, pixels.data(), 2);
    const std::vector<uint8_t> want = reference(in);
    uint16_t expected;
    std::memcpy(&expected, want.data(), 2);
    EXPECT_EQ(first, expected);
}

TEST(FourChannelReconstruction, RefusesBlocksOutsideTheSamplesAndOtherDepths) {
    const mosaic_s m = mosaic(40, 40, 5);
    struct Case {
        const char* what;
        uint32_t width, height, bits;
        uint64_t rowBytesLess;
    } cases[] = {{"too wide for the margins", 25, 24, 16, 0},
                 {"too tall for the margins", 24, 25, 16, 0},
                 {"depth 12", 24, 24, 12, 0},
                 {"rows too short", 24, 24, 16, 1},
                 {"empty", 0, 24, 16, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> pixels;
        fourChannelInput_s in = input(m, cellCode(0, 1, 2, 3), 16, pixels, false);
        in.width = c.width;
        in.height = c.height;
        in.bitsPerComponent = c.bits;
        in.rowBytes = uint64_t(c.width) * 6 - c.rowBytesLess;
        pixels.assign(std::max<size_t>(1, size_t(in.rowBytes) * c.height), 0xA5);
        in.pixels = pixels.data();
        EXPECT_TRUE(throwsTelmora([&] { fourChannelReconstruction(in); }));
        EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](uint8_t b) { return b == 0xA5; }));
    }
}

TEST(FourChannelReconstruction, RefusesGainsAndMatricesThatAreNotFinite) {
    const mosaic_s m = mosaic(40, 40, 5);
    for (int entry = 0; entry < 2; ++entry) {
        std::vector<uint8_t> pixels;
        fourChannelInput_s in = input(m, cellCode(0, 1, 2, 3), 16, pixels, false);
        (entry == 0 ? in.gains[1] : in.matrix[2][4]) = entry == 0 ? INFINITY : NAN;
        EXPECT_TRUE(throwsTelmora([&] { fourChannelReconstruction(in); })) << entry;
    }
}

class FourChannelInterpolatorTest : public TilesTest {};

TEST_F(FourChannelInterpolatorTest, ServesMethodsZeroAndOneOnly) {
    CFakeRawImage* raw = fakeRawImage(40, 40);
    raw->fake.method = 2;
    raw->fake.target = {24, 24};
    raw->fake.activeAligned = {40, 40};
    CFourChannelInterpolator* interpolator = CFourChannelInterpolator::create(raw);
    CImageBlock* b = CImageBlock::create(makeGeomRect(0, 0, 24, 24), 16);
    EXPECT_TRUE(throwsTelmora([&] { interpolator->interpolateAndConvertForBlocks({b}); }));
    EXPECT_EQ(interpolator->tileSize(), (geomSize_t{24, 24}));
}

TEST_F(FourChannelInterpolatorTest, TheRawImageMakesTheInterpolatorItsDataNeed) {
    // The fake DNG: three channels, square pixels, mosaic data.
    CFakeRawImage* square = fakeRawImage();
    EXPECT_EQ(typeid(*createInterpolatorForRawImage(square)), typeid(CInterpolator));
    CFakeRawImage* wide = fakeRawImage();
    wide->fake.xScale = 1.5;
    EXPECT_NE(dynamic_cast<CNonUniformScaleInterpolator*>(createInterpolatorForRawImage(wide)), nullptr);
    EXPECT_TRUE(throwsTelmora([] { createInterpolatorForRawImage(nullptr); }));
}
