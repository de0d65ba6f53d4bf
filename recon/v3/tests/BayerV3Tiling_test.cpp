#include <gtest/gtest.h>

#include <vector>

#include "recon/v3/BayerV3Tiling.h"

static bool operator==(const bayerV3Margins_s& a, const bayerV3Margins_s& b) {
    return a.top == b.top && a.bottom == b.bottom && a.left == b.left && a.right == b.right;
}

static std::ostream& operator<<(std::ostream& os, const bayerV3Margins_s& m) {
    return os << "{" << m.top << ", " << m.bottom << ", " << m.left << ", " << m.right << "}";
}

namespace {

constexpr uint32_t kAlways = kV3StageLinearize | kV3StageHalfSize | kV3StageGreen | kV3StageRGB | kV3StageOutput;

struct marginCase_s {
    const char* name;
    bayerV3MarginInputs_s inputs;
    // Expected margins (top, bottom, left, right) of the stages named.
    std::vector<std::pair<uint32_t, bayerV3Margins_s>> expected;
    bayerV3Margins_s buffer;
};

bayerV3MarginInputs_s inputs(uint32_t extraFlags) {
    bayerV3MarginInputs_s in;
    in.stageFlags = kAlways | extraFlags;
    return in;
}

bayerV3Margins_s all(uint64_t v) { return {v, v, v, v}; }

std::vector<marginCase_s> marginCases() {
    std::vector<marginCase_s> cases;
    cases.push_back({"always-run stages",
                     inputs(0),
                     {{kV3StageOutput, all(0)},
                      {kV3StageRGB, all(2)},
                      {kV3StageGreen, all(4)},
                      {kV3StageHalfSize, all(6)},
                      {kV3StageLinearize, all(6)},
                      {kV3StageSharpen, all(0)}},
                     all(6)});
    cases.push_back({"with sharpening",
                     inputs(kV3StageSharpen),
                     {{kV3StageSharpen, all(8)},
                      {kV3StageGreen, all(10)},
                      {kV3StageHalfSize, all(12)},
                      {kV3StageLinearize, all(12)}},
                     all(12)});
    bayerV3MarginInputs_s radial = inputs(kV3StageChromaticAberration);
    radial.caMargin = 1000;
    cases.push_back({"with the radial aberration correction",
                     radial,
                     {{kV3StageChromaticAberration, all(1006)}, {kV3StageLinearize, all(1006)}},
                     all(1006)});
    bayerV3MarginInputs_s scaled = inputs(0);
    scaled.scaled = true;
    cases.push_back({"scaled", scaled, {{kV3StageRGB, all(4)}, {kV3StageGreen, all(4)}}, all(6)});
    bayerV3MarginInputs_s top = inputs(0);
    top.nearTop = true;
    cases.push_back({"area at the source's first row",
                     top,
                     {{kV3StageRGB, {2, 4, 2, 2}}, {kV3StageGreen, all(4)}, {kV3StageHalfSize, all(6)}},
                     all(6)});
    // The early stages add to the running margin in pipeline order; highlight recovery needs two columns
    // more at the sides, and the buffer is the first stage's.
    cases.push_back({"despeckle, green split and highlight recovery",
                     inputs(kV3StageBlackDespeckle | kV3StageGreenSplit | kV3StageHighlightRecovery),
                     {{kV3StageHighlightRecovery, {6, 6, 8, 8}},
                      {kV3StageLinearize, all(6)},
                      {kV3StageGreenSplit, all(8)},
                      {kV3StageBlackDespeckle, all(10)}},
                     all(10)});
    return cases;
}

}  // namespace

TEST(BayerV3Tiling, StageMargins) {
    for (const marginCase_s& c : marginCases()) {
        bayerV3StageEntry_s stages[kV3StageCount] = {};
        bayerV3Margins_s buffer{};
        bayerV3ComputeMargins(c.inputs, stages, &buffer);
        for (const auto& [bit, margins] : c.expected)
            EXPECT_EQ(stages[bayerV3StageIndex(bit)].margins, margins) << c.name << ", stage bit " << bit;
        EXPECT_EQ(buffer, c.buffer) << c.name;
        for (uint32_t i = 0; i < kV3StageCount; ++i) {
            const bayerV3Margins_s& m = stages[i].margins;
            EXPECT_EQ((m.top | m.bottom | m.left | m.right) & 1, 0u) << c.name << ": odd margin, stage " << i;
            if (!(c.inputs.stageFlags & (1u << i))) {
                EXPECT_EQ(m, all(0)) << c.name << ": stage off, " << i;
            }
        }
    }
}

TEST(BayerV3Tiling, TileSizes) {
    struct tilingCase_s {
        uint64_t width, height;
        uint32_t processors;
        uint64_t tileWidth, tileHeight, columns, rows;
    };
    const tilingCase_s cases[] = {
        {3000, 2000, 8, 512, 250, 6, 8},   // 48 tiles, a multiple of 8
        {1000, 600, 4, 512, 150, 2, 4},    // 6 tiles become 8
        {50, 40, 1, 64, 40, 1, 1},         // one column whose tile is 50 wide
        {512, 256, 32, 512, 256, 1, 1},    // a block of one nominal tile runs as one tile
        {513, 257, 1, 320, 130, 2, 2},     // a last column and row of 1 would be too small: the tiles grow
        {1730, 1152, 1, 448, 232, 4, 5},   // 230 rows a tile would leave 2
        {1730, 1152, 4, 448, 232, 4, 5},
        {5964, 3970, 8, 512, 250, 12, 16}, // 248 rows a tile would leave 2
        {6000, 4000, 15, 512, 250, 12, 16},
        {20000, 1, 32, 512, 2, 40, 1},     // more rows asked for than exist: tiles stay 2 rows high
    };
    for (const tilingCase_s& c : cases) {
        uint64_t w = 0, h = 0;
        bayerV3ComputeTiling(c.width, c.height, c.processors, 512, 256, &w, &h);
        EXPECT_EQ(w, c.tileWidth) << c.width << " x " << c.height << " on " << c.processors;
        EXPECT_EQ(h, c.tileHeight) << c.width << " x " << c.height << " on " << c.processors;
        EXPECT_EQ((c.width + w - 1) / w, c.columns) << c.width << " x " << c.height;
        EXPECT_EQ((c.height + h - 1) / h, c.rows) << c.width << " x " << c.height;
        EXPECT_EQ(w % 64, 0u);
        EXPECT_EQ(h % 2, 0u);
    }
}

// Whatever the processor count, the last tile row and column of the grid are empty or large enough for the
// stages, unless one tile spans the area.
TEST(BayerV3Tiling, NoTileIsTooSmallForTheStagesOnAnyProcessorCount) {
    const uint64_t extents[] = {6, 7, 64, 65, 70, 255, 257, 258, 513, 519, 1025, 1152, 1182, 1730, 1888, 3970, 6000};
    for (uint64_t width : extents)
        for (uint64_t height : extents)
            for (uint32_t processors = 1; processors <= 32; ++processors) {
                uint64_t w = 0, h = 0;
                bayerV3ComputeTiling(width, height, processors, 512, 256, &w, &h);
                ASSERT_EQ(w % 64, 0u);
                ASSERT_EQ(h % 2, 0u);
                const uint64_t lastColumn = width % w, lastRow = height % h;
                EXPECT_TRUE(w >= width || lastColumn == 0 || lastColumn >= kV3SmallestTileSide)
                    << width << " x " << height << " on " << processors << ": tile width " << w;
                EXPECT_TRUE(h >= height || lastRow == 0 || lastRow >= kV3SmallestTileSide)
                    << width << " x " << height << " on " << processors << ": tile height " << h;
            }
}

TEST(BayerV3Tiling, Rescale) {
    EXPECT_TRUE(bayerV3RescaleSupported(300, 300, 400, 200));  // xScale 3/4, yScale 3/2
    EXPECT_FALSE(bayerV3RescaleSupported(300, 300, 600, 200));  // xScale 1/2
    EXPECT_FALSE(bayerV3RescaleSupported(300, 300, 400, 300));
    EXPECT_FALSE(bayerV3RescaleSupported(301, 300, 401, 200));
    EXPECT_FALSE(bayerV3RescaleSupported(0, 0, 0, 0));

    // One group of four scaled pixels in two rows: 3 x 3 output pixels.
    const uint16_t upper[4] = {100, 200, 300, 400}, lower[4] = {1000, 2000, 3000, 4000};
    std::vector<uint16_t> scaled(2 * 12);
    for (int x = 0; x < 4; ++x)
        for (int ch = 0; ch < 3; ++ch) {
            scaled[3 * x + ch] = uint16_t(upper[x] + ch);
            scaled[12 + 3 * x + ch] = uint16_t(lower[x] + ch);
        }
    std::vector<uint16_t> out(3 * 9 + 3, 7);
    bayerV3Rescale(scaled.data(), 24, 4, 2, out.data(), 18, 3, 3);
    const uint16_t row0[3] = {125, 250, 375}, row2[3] = {1250, 2500, 3750};
    for (int x = 0; x < 3; ++x) {
        EXPECT_EQ(out[3 * x], row0[x]);
        EXPECT_EQ(out[3 * x + 2], row0[x] + 2);
        EXPECT_EQ(out[9 + 3 * x], (row0[x] + row2[x] + 1) / 2);
        EXPECT_EQ(out[18 + 3 * x], row2[x]);
    }
    EXPECT_EQ(out[27], 7);  // nothing beyond the block
}
