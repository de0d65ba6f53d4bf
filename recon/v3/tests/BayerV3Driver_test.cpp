// The engine through its entry: refusals, the record adjustments, odd origins, tiles, tile lists and
// sub-blocks, scaled mode, guard bands and concurrent calls.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "recon/v3/BayerV3Context.h"
#include "recon/v3/BayerV3Tiling.h"
#include "recon/v3/tests/BayerV3Fixtures.h"

using namespace v3test;

namespace {

// Sensor-like content: smooth colour gradients, an edge and fine texture, black 0, full 16-bit range.
mosaic_s structuredMosaic(uint64_t width, uint64_t height, uint32_t phase, uint64_t seed = 1) {
    mosaic_s m{width, height, std::vector<uint16_t>(size_t(width * height))};
    rng_s rng(seed);
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x) {
            const double u = double(x) / double(width), v = double(y) / double(height);
            const double base[3] = {0.2 + 0.6 * u, 0.3 + 0.4 * v, 0.7 - 0.5 * u * v};
            const double edge = (x * 3 + y * 2) % 97 < 40 ? 1.0 : 0.45;
            const double texture = 1.0 + 0.1 * std::sin(double(x) * 0.9) * std::cos(double(y) * 0.7);
            const uint32_t c = bayerV3PositionColour(phase, uint32_t(2 * (y & 1) + (x & 1)));
            const double value = base[c] * edge * texture * 60000.0 + double(rng.next() % 200);
            m.at(x, y) = uint16_t(std::clamp(value, 0.0, 65535.0));
        }
    return m;
}

// Every stage in the build at work: green split (ramp form), blacks and gains, a full colour matrix with
// offsets, the hue magnet, shadow desaturation, gamma and a boost curve.
reconstructionDataV3_s richRecord(uint32_t phase) {
    reconstructionDataV3_s r = unitRecord(phase);
    r.greenSplitEnabled = true;
    r.greenSplitRed = 0.002f;
    r.greenSplitGreen1 = -0.001f;
    r.greenSplitBlue = 0.0015f;
    r.greenBayerSplit = 150;
    const float blacks[4] = {512, 510, 514, 509};
    for (int k = 0; k < 4; ++k) r.blackLevels[k] = blacks[k];
    r.factors[0] = 1.9f, r.factors[1] = 1.0f, r.factors[2] = 1.5f;
    r.clipLevels[0] = r.clipLevels[1] = r.clipLevels[2] = 60000.0f;
    const float R[3] = {1.6f, -0.4f, -0.2f}, G[3] = {-0.2f, 1.4f, -0.2f}, B[3] = {0.05f, -0.5f, 1.45f};
    for (int k = 0; k < 3; ++k) r.RVector[k] = R[k], r.GVector[k] = G[k], r.BVector[k] = B[k];
    r.bias[0] = 12.0f, r.bias[1] = -8.0f, r.bias[2] = 4.5f;
    r.hueMagMR = 0.1f;
    r.shadowDesaturatePoint = 0.02f, r.shadowDesaturateWidth = 0.03f, r.shadowDesaturateAmount = 0.7f;
    r.gamma = 2.2f;
    r.boostEnabled = true;
    r.otrc = otrc_s{1.3f, 0.13f, 1.1f, 0.24f, 0.95f, 0.56f, 0.7f, 0.4f, false};
    for (auto& m : r.signalNoiseModels) m = {25.0f, 0.8f, 0.0f, 0.004f};
    return r;
}

// Hot, dead and dark photosites at a spacing, for the stages that replace them.
void addDefects(mosaic_s& m, uint64_t spacing) {
    rng_s rng(spacing);
    for (uint64_t i = spacing; i < m.samples.size(); i += spacing + rng.next() % spacing) {
        const uint32_t kind = rng.next() % 3;
        m.samples[i] = kind == 0 ? 65535 : kind == 1 ? 0 : uint16_t(m.samples[i] / 8);
    }
}

int32_t run(const mosaic_s& m, output_s& out, int64_t x, int64_t y, const reconstructionDataV3_s& r) {
    imageBlockDescriptor_s d = describe(m, out, x, y);
    return bayerReconstructionV3(&d, &r);
}

bool untouched(const output_s& out, uint16_t sentinel = 0xBEEF) {
    for (uint16_t v : out.samples)
        if (v != sentinel) return false;
    return true;
}

// The tile grid a call makes for an area of width x height at the processor count in force.
std::pair<uint64_t, uint64_t> tileSize(uint64_t width, uint64_t height) {
    uint64_t w = 0, h = 0;
    bayerV3ComputeTiling(width, height, availableCPUCount(), 512, 256, &w, &h);
    return {w, h};
}

// Destinations for every tile of a block, entries numbered row by row.
struct tileList_s {
    std::vector<imageSubBlock_s> entries;
    std::vector<output_s> outputs;
};

tileList_s tileListFor(uint64_t width, uint64_t height, int64_t x, int64_t y) {
    tileList_s list;
    const uint64_t W = width + (x & 1), H = height + (y & 1);
    auto [tw, th] = tileSize(W, H);
    const uint64_t columns = (W + tw - 1) / tw, rows = (H + th - 1) / th;
    list.outputs.reserve(columns * rows);
    for (uint64_t row = 0; row < rows; ++row)
        for (uint64_t column = 0; column < columns; ++column) {
            const uint64_t ow = std::min(tw, W - column * tw) - (column == 0 ? (x & 1) : 0);
            const uint64_t oh = std::min(th, H - row * th) - (row == 0 ? (y & 1) : 0);
            list.outputs.emplace_back(ow, oh);
            imageSubBlock_s e{};
            e.index = uint32_t(row * columns + column);
            e.pixels = reinterpret_cast<uint8_t*>(list.outputs.back().samples.data());
            e.rowBytes = list.outputs.back().rowBytes;
            e.x = int32_t(column * tw), e.y = int32_t(row * th);
            e.width = int32_t(ow), e.height = int32_t(oh);
            list.entries.push_back(e);
        }
    return list;
}

}  // namespace

TEST(BayerV3Driver, RefusalsLeaveTheOutputUntouched) {
    CScopedCPUCount cpus(4);
    const mosaic_s m = structuredMosaic(96, 64, 3);
    struct case_s {
        const char* name;
        std::function<void(imageBlockDescriptor_s&, reconstructionDataV3_s&, tileList_s&)> change;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const case_s cases[] = {
        {"width 0", [](auto& d, auto&, auto&) { d.width = 0; }},
        {"height 0", [](auto& d, auto&, auto&) { d.height = 0; }},
        {"negative x", [](auto& d, auto&, auto&) { d.x = -2; }},
        {"source width 0", [](auto& d, auto&, auto&) { d.activeWidth = 0; }},
        {"source smaller than 6 x 6", [](auto& d, auto&, auto&) { d.activeWidth = 5, d.width = 4, d.x = 0; }},
        {"block beyond the source's right edge", [](auto& d, auto&, auto&) { d.x = 60; }},
        {"block beyond the source's bottom", [](auto& d, auto&, auto&) { d.y = 35; }},
        {"odd block reaching an odd source's last column",
         [](auto& d, auto&, auto&) { d.activeWidth = 95, d.x = 55, d.width = 40; }},
        {"short source rows", [](auto& d, auto&, auto&) { d.rawRowBytes = 2 * 96 - 2; }},
        {"odd source row bytes", [](auto& d, auto&, auto&) { d.rawRowBytes = 2 * 96 + 1; }},
        {"short output rows", [](auto& d, auto&, auto&) { d.rowBytes = 6 * 40 - 6; }},
        {"misaligned output", [](auto& d, auto&, auto&) { d.pixels += 1; }},
        {"no source", [](auto& d, auto&, auto&) { d.rawBase = nullptr; }},
        {"no output", [](auto& d, auto&, auto&) { d.pixels = nullptr; }},
        {"unknown pattern", [](auto&, auto& r, auto&) { r.pattern = 0x12345678; }},
        {"bitmapType 4", [](auto&, auto& r, auto&) { r.bitmapType = 4; }},
        {"NaN factor", [nan](auto&, auto& r, auto&) { r.factors[1] = nan; }},
        {"negative factor", [](auto&, auto& r, auto&) { r.factors[0] = -1.0f; }},
        {"zero factor", [](auto&, auto& r, auto&) { r.factors[2] = 0.0f; }},
        {"NaN scale", [nan](auto&, auto& r, auto&) { r.xScale = nan; }},
        {"zero scale", [](auto&, auto& r, auto&) { r.yScale = 0.0f; }},
        {"negative scale", [](auto&, auto& r, auto&) { r.xScale = -0.75f; }},
        {"a scale the rescale does not serve", [](auto&, auto& r, auto&) { r.xScale = 0.5f; }},
        {"NaN gamma", [nan](auto&, auto& r, auto&) { r.gamma = nan; }},
        {"infinite colour vector", [](auto&, auto& r, auto&) { r.GVector[1] = INFINITY; }},
        {"NaN black level", [nan](auto&, auto& r, auto&) { r.blackLevels[3] = nan; }},
        {"chroma blur with a high-frequency factor of 4.9",
         [](auto&, auto& r, auto&) { r.chromaBlurEnabled = true, r.highFrequencyNoiseFactor = 4.9f; }},
        {"scaled mode with a one-entry tile list",
         [](auto& d, auto& r, auto& list) {
             r.xScale = 0.75f, r.yScale = 1.5f;
             d.width = 30, d.height = 30;
             list = tileListFor(30, 30, 8, 8);
             d.subBlocks = list.entries.data(), d.subBlockCount = 1;
         }},
        {"a tile-list entry one pixel narrower than its tile",
         [](auto& d, auto&, auto& list) {
             list = tileListFor(40, 30, 8, 8);
             list.entries[0].width -= 1;
             d.subBlocks = list.entries.data(), d.subBlockCount = uint32_t(list.entries.size());
         }},
        {"a tile-list entry wider than its tile",
         [](auto& d, auto&, auto& list) {
             list = tileListFor(40, 30, 8, 8);
             list.entries[0].width += 1;
             d.subBlocks = list.entries.data(), d.subBlockCount = uint32_t(list.entries.size());
         }},
        {"a tile-list entry outside the grid",
         [](auto& d, auto&, auto& list) {
             list = tileListFor(40, 30, 8, 8);
             list.entries[0].index = 99;
             d.subBlocks = list.entries.data(), d.subBlockCount = uint32_t(list.entries.size());
         }},
        {"a tile-list entry without a destination",
         [](auto& d, auto&, auto& list) {
             list = tileListFor(40, 30, 8, 8);
             list.entries[0].pixels = nullptr;
             d.subBlocks = list.entries.data(), d.subBlockCount = uint32_t(list.entries.size());
         }},
        {"a tile count without a list", [](auto& d, auto&, auto&) { d.subBlockCount = 2; }},
    };
    for (const case_s& c : cases) {
        output_s out(40, 30);
        imageBlockDescriptor_s d = describe(m, out, 8, 8);
        reconstructionDataV3_s r = unitRecord(3);
        tileList_s list;
        c.change(d, r, list);
        EXPECT_EQ(bayerReconstructionV3(&d, &r), 0) << c.name;
        EXPECT_TRUE(untouched(out)) << c.name;
        for (const output_s& tile : list.outputs) EXPECT_TRUE(untouched(tile)) << c.name << " (tile)";
    }
    output_s out(40, 30);
    imageBlockDescriptor_s d = describe(m, out, 8, 8);
    EXPECT_EQ(bayerReconstructionV3(nullptr, nullptr), 0);
    EXPECT_EQ(bayerReconstructionV3(&d, nullptr), 0);
    reconstructionDataV3_s r = unitRecord(3);
    EXPECT_EQ(bayerReconstructionV3(nullptr, &r), 0);
    r.chromaBlurEnabled = true;  // with exactly 5.0 the call goes ahead
    EXPECT_EQ(bayerReconstructionV3(&d, &r), 1);
    EXPECT_FALSE(untouched(out));
}

TEST(BayerV3Driver, UnknownBitDepthIsReported) {
    const mosaic_s m = structuredMosaic(32, 32, 3);
    output_s out(16, 16);
    imageBlockDescriptor_s d = describe(m, out, 4, 4);
    d.bitsPerComponent = 8;
    const reconstructionDataV3_s r = unitRecord(3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(bayerReconstructionV3(&d, &r), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bayerReconstructionV3: unknown bit depth 8 bits\n");
    EXPECT_TRUE(untouched(out));
}

TEST(BayerV3Driver, RecordAdjustments) {
    struct case_s {
        const char* name;
        uint32_t bitmapType;
        float smoothingAmount;
        int noiseFreePosition;  // the one position whose model gives no noise, or -1
        bool smoothAfter;
        int32_t redBlueHackAfter;
    };
    const case_s cases[] = {
        {"nothing to change", 3, 0.5f, -1, true, 1},
        {"no smoothing amount", 3, 0.0f, -1, false, 1},
        {"noise-free green of RGGB (position 2)", 3, 0.5f, 2, false, 0},
        {"RGGB's position 1 is green too, but the model read is position 2's", 3, 0.5f, 1, true, 1},
        {"noise-free green of GBRG (position 3)", 0, 0.5f, 3, false, 0},
        {"noise-free red of GBRG (position 2)", 0, 0.5f, 2, true, 1},
        {"noise-free green of BGGR (position 2)", 2, 0.5f, 2, false, 0},
        {"bitmapType outside 0..3 leaves the noise test out", 7, 0.5f, 2, true, 1},
    };
    for (const case_s& c : cases) {
        reconstructionDataV3_s r = unitRecord(3);
        r.bitmapType = c.bitmapType;
        r.smoothDirections = true;
        r.redBlueHack = 1;
        r.smoothingAmount = c.smoothingAmount;
        if (c.noiseFreePosition >= 0) r.signalNoiseModels[c.noiseFreePosition] = {0.0f, 0.0f, 0.0f, 0.0f};
        bayerV3AdjustRecord(&r);
        EXPECT_EQ(r.smoothDirections, c.smoothAfter) << c.name;
        EXPECT_EQ(r.redBlueHack, c.redBlueHackAfter) << c.name;
    }
    // The engine decides on its own copy: the caller's record is not written.
    reconstructionDataV3_s r = unitRecord(3);
    r.smoothDirections = true;
    r.redBlueHack = 1;
    r.signalNoiseModels[2] = {0.0f, 0.0f, 0.0f, 0.0f};
    const mosaic_s m = structuredMosaic(32, 32, 3);
    output_s out(16, 16);
    EXPECT_EQ(run(m, out, 4, 4, r), 1);
    EXPECT_TRUE(r.smoothDirections);
    EXPECT_EQ(r.redBlueHack, 1);
}

TEST(BayerV3Driver, BlocksTilesListsAndSubBlocksGiveTheSameBytes) {
    const uint64_t W = 1100, H = 700;
    for (const int kind : {0, 1, 2}) {
        SCOPED_TRACE(kind == 0 ? "unit record" : kind == 1 ? "rich record" : "every stage");
        mosaic_s m = structuredMosaic(W, H, 1, 5);
        if (kind == 2) addDefects(m, 97);
        const reconstructionDataV3_s r = kind == 0   ? unitRecord(1)
                                         : kind == 1 ? richRecord(1)
                                                     : everyStageRecord(1, int32_t(W), int32_t(H));
        output_s whole(W, H);
        {
            CScopedNominalTile oneTile(1u << 20, 1u << 20);
            ASSERT_EQ(run(m, whole, 0, 0, r), 1);
        }
        ASSERT_TRUE(std::none_of(whole.samples.begin(), whole.samples.begin() + 6 * W / 2,
                                 [](uint16_t v) { return v == 0xBEEF; }));
        for (long cpus : {1L, 3L, 8L, 32L}) {
            CScopedCPUCount count(cpus);
            output_s grid(W, H);
            ASSERT_EQ(run(m, grid, 0, 0, r), 1);
            EXPECT_TRUE(sameAsCrop(grid, whole, 0, 0)) << cpus << " processors";
        }
        CScopedCPUCount count(5);
        // Sub-blocks at even and odd positions, inside and at the far edges.
        struct sub_s {
            int64_t x, y;
            uint64_t w, h;
        };
        for (const sub_s s : {sub_s{8, 6, 300, 200}, sub_s{7, 5, 301, 203}, sub_s{1, 1, 64, 40},
                              sub_s{0, 0, 33, 17}, sub_s{W - 37, H - 23, 37, 23}, sub_s{W - 36, H - 21, 36, 21},
                              sub_s{511, 255, 520, 270}}) {
            output_s part(s.w, s.h);
            ASSERT_EQ(run(m, part, s.x, s.y, r), 1);
            EXPECT_TRUE(sameAsCrop(part, whole, uint64_t(s.x), uint64_t(s.y))) << s.x << "," << s.y;
        }
        // A tile list over the crop (2, 2) - (W - 2, H - 2) against one destination.
        output_s crop(W - 4, H - 4);
        ASSERT_EQ(run(m, crop, 2, 2, r), 1);
        EXPECT_TRUE(sameAsCrop(crop, whole, 2, 2));
        tileList_s list = tileListFor(W - 4, H - 4, 2, 2);
        ASSERT_GT(list.entries.size(), 4u);
        imageBlockDescriptor_s d = describe(m, crop, 2, 2);
        d.pixels = nullptr;
        d.rowBytes = 0;
        d.subBlocks = list.entries.data();
        d.subBlockCount = uint32_t(list.entries.size());
        ASSERT_EQ(bayerReconstructionV3(&d, &r), 1);
        for (size_t k = 0; k < list.entries.size(); ++k) {
            const imageSubBlock_s& e = list.entries[k];
            EXPECT_TRUE(sameAsCrop(list.outputs[k], crop, uint64_t(e.x), uint64_t(e.y))) << "tile " << e.index;
        }
    }
}

// Areas whose grid would end in a tile row or column of 1 or 2 samples on some processor counts (513 x 517
// at the sensor's last row and column, the same with the parity row and column, 1730 x 1152 in the middle).
TEST(BayerV3Driver, EveryProcessorCountRendersTheSameBytes) {
    struct area_s {
        uint64_t mosaicWidth, mosaicHeight;
        int64_t x, y;
        uint64_t width, height;
    };
    for (const area_s a : {area_s{514, 518, 0, 0, 513, 517}, area_s{514, 518, 1, 1, 512, 516},
                           area_s{1760, 1180, 14, 12, 1730, 1152}}) {
        SCOPED_TRACE(testing::Message() << a.width << " x " << a.height << " at " << a.x << "," << a.y);
        const mosaic_s m = structuredMosaic(a.mosaicWidth, a.mosaicHeight, 1, 7);
        for (const bool every : {false, true}) {
            SCOPED_TRACE(every ? "every stage" : "unit record");
            const reconstructionDataV3_s r =
                every ? everyStageRecord(1, int32_t(a.mosaicWidth), int32_t(a.mosaicHeight)) : unitRecord(1);
            output_s whole(a.width, a.height);
            {
                CScopedNominalTile oneTile(1u << 20, 1u << 20);
                ASSERT_EQ(run(m, whole, a.x, a.y, r), 1);
            }
            for (long cpus : {1L, 2L, 3L, 4L, 8L}) {
                CScopedCPUCount count(cpus);
                output_s grid(a.width, a.height);
                EXPECT_EQ(run(m, grid, a.x, a.y, r), 1) << cpus << " processors";
                EXPECT_TRUE(sameAsCrop(grid, whole, 0, 0)) << cpus << " processors";
                if (a.x != 0 || a.y != 0) continue;
                // The same grid as a tile list.
                tileList_s list = tileListFor(a.width, a.height, 0, 0);
                imageBlockDescriptor_s d = describe(m, grid, 0, 0);
                d.pixels = nullptr;
                d.rowBytes = 0;
                d.subBlocks = list.entries.data();
                d.subBlockCount = uint32_t(list.entries.size());
                EXPECT_EQ(bayerReconstructionV3(&d, &r), 1) << cpus << " processors";
                for (size_t k = 0; k < list.entries.size(); ++k) {
                    const imageSubBlock_s& e = list.entries[k];
                    EXPECT_TRUE(sameAsCrop(list.outputs[k], whole, uint64_t(e.x), uint64_t(e.y)))
                        << cpus << " processors, tile " << e.index;
                }
            }
        }
    }
}

TEST(BayerV3Driver, OddOriginWritesEachPixelOnce) {
    const mosaic_s m = structuredMosaic(200, 120, 2, 9);
    const reconstructionDataV3_s r = unitRecord(2);
    output_s whole(200, 120);
    ASSERT_EQ(run(m, whole, 0, 0, r), 1);
    // The block inside a larger buffer: the pixels around it stay as they were.
    output_s frame(60, 40);
    imageBlockDescriptor_s d = describe(m, frame, 33, 21);
    d.width = 58, d.height = 38;
    d.pixels = reinterpret_cast<uint8_t*>(frame.pixel(1, 1));
    ASSERT_EQ(bayerReconstructionV3(&d, &r), 1);
    for (uint64_t y = 0; y < 40; ++y)
        for (uint64_t x = 0; x < 60; ++x) {
            const bool inside = x >= 1 && x <= 58 && y >= 1 && y <= 38;
            for (int ch = 0; ch < 3; ++ch) {
                if (inside) {
                    ASSERT_EQ(frame.pixel(x, y)[ch], whole.pixel(32 + x, 20 + y)[ch]) << x << "," << y;
                } else {
                    ASSERT_EQ(frame.pixel(x, y)[ch], 0xBEEF) << x << "," << y;
                }
            }
        }
}

TEST(BayerV3Driver, ScaledModeResamplesTheReconstructedArea) {
    const mosaic_s m = structuredMosaic(480, 260, 3, 13);
    reconstructionDataV3_s r = unitRecord(3);
    // The area reconstructed for a 300 x 300 block at xScale 3/4 and yScale 3/2 is 400 x 200.
    output_s area(400, 200);
    ASSERT_EQ(run(m, area, 20, 30, r), 1);
    output_s expected(300, 300);
    bayerV3Rescale(area.samples.data(), area.rowBytes, 400, 200, expected.samples.data(), expected.rowBytes, 300, 300);
    r.xScale = 0.75f, r.yScale = 1.5f;
    output_s scaled(300, 300);
    ASSERT_EQ(run(m, scaled, 20, 30, r), 1);
    EXPECT_EQ(scaled.samples, expected.samples);
}

TEST(BayerV3Driver, GuardBandsHold) {
    bayerV3Settings().checkGuardBands = true;
    for (uint32_t phase = 0; phase < 4; ++phase) {
        const mosaic_s m = structuredMosaic(700, 300, phase, 17);
        output_s out(695, 297);
        EXPECT_EQ(run(m, out, 3, 1, richRecord(phase)), 1) << "phase " << phase;
        output_s every(695, 297);
        EXPECT_EQ(run(m, every, 3, 1, everyStageRecord(phase, 700, 300)), 1) << "every stage, phase " << phase;
        output_s edge(64, 40);
        EXPECT_EQ(run(m, edge, 636, 260, unitRecord(phase)), 1) << "phase " << phase;
    }
    bayerV3Settings().checkGuardBands = false;

    // The check sees a write into a guard band.
    bayerV3Context_s c{};
    c.tileWidth = 64, c.tileHeight = 16;
    c.bufferMarginTop = c.bufferMarginBottom = c.bufferMarginLeft = c.bufferMarginRight = 6;
    c.sourceWidth = c.sourceHeight = 100;
    c.stageFlags = kV3StageLinearize | kV3StageHalfSize | kV3StageGreen | kV3StageRGB | kV3StageOutput;
    bayerV3Workspace_s* w = bayerV3CreateWorkspace(&c);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(bayerV3GuardBandsIntact(w));
    planeAt(w->bluePlane, w->planeRowBytes, 3, w->planeWidth)[0] = 1;
    EXPECT_FALSE(bayerV3GuardBandsIntact(w));
    bayerV3DestroyWorkspace(&c, w);
}

TEST(BayerV3Driver, MissingWorkspaceFailsTheCall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators stop the process on the oversized request instead of failing it";
#else
    bayerV3Context_s c{};
    c.tileWidth = uint64_t(1) << 42, c.tileHeight = 2;
    c.sourceWidth = uint64_t(1) << 43, c.sourceHeight = 64;
    c.outputWidth = 64, c.outputHeight = 2;
    c.stageFlags = kV3StageLinearize | kV3StageHalfSize | kV3StageGreen | kV3StageRGB | kV3StageOutput;
    testing::internal::CaptureStdout();  // the allocation failure's own line
    parallelFor(bayerV3ReconstructTile, 1, &c, bayerV3CreatePooledWorkspace, bayerV3DestroyPooledWorkspace);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.failedTiles.load(), 1u);
#endif
}

TEST(BayerV3Driver, OptionalStagesRefuseFieldsTheyCannotUse) {
    const mosaic_s m = structuredMosaic(120, 80, 3, 29);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct case_s {
        const char* name;
        std::function<void(reconstructionDataV3_s&)> change;
        int32_t expected;
    };
    const case_s cases[] = {
        {"every stage as a camera sets them", [](reconstructionDataV3_s&) {}, 1},
        {"a NaN despeckle factor", [&](reconstructionDataV3_s& r) { r.blackDespeckleNoiseFactor = nan; }, 0},
        {"a NaN highlight green clip", [&](reconstructionDataV3_s& r) { r.HRGreenClip = nan; }, 0},
        {"an infinite stuck-pixel factor", [&](reconstructionDataV3_s& r) { r.SPENoiseFactor1 = inf; }, 0},
        {"a NaN blur radius", [&](reconstructionDataV3_s& r) { r.chromaBlurRadius2 = nan; }, 0},
        {"a NaN direction factor", [&](reconstructionDataV3_s& r) { r.largeNoiseFactor = nan; }, 0},
        {"a NaN smoothing amount", [&](reconstructionDataV3_s& r) { r.smoothingAmount = nan; }, 0},
        {"a NaN sharpening limit", [&](reconstructionDataV3_s& r) { r.sharpenAbsoluteLimit = nan; }, 0},
        {"a sharpening radius of 0", [&](reconstructionDataV3_s& r) { r.sharpenRadius = 0.0f; }, 0},
        {"a NaN field of a stage that is off is not read",
         [&](reconstructionDataV3_s& r) {
             r.sharpenEdgesEnabled = false;
             r.sharpenAbsoluteLimit = nan;
         },
         1},
        {"no full size: the aberration stage does not run",
         [&](reconstructionDataV3_s& r) { r.fullWidth = 0, r.fullHeight = -4; }, 1},
        {"huge radii and knot words",
         [&](reconstructionDataV3_s& r) {
             r.chromaBlurRadius = r.chromaBlurRadius2 = 1e9f;
             r.CA4 = 65535, r.RG4 = 32767, r.BG4 = -32768;
             r.sharpenRadius = 1e6f, r.sharpenEdgeMaskSoftness = 1e-30f;
             r.chromaBlurEdgeThreshold = 1e9f, r.chromaBlurEdgeThreshold2 = -1e9f;
         },
         1},
    };
    for (const case_s& k : cases) {
        reconstructionDataV3_s r = everyStageRecord(3, 120, 80);
        k.change(r);
        output_s out(120, 80);
        EXPECT_EQ(run(m, out, 0, 0, r), k.expected) << k.name;
        if (k.expected == 0) {
            EXPECT_TRUE(std::all_of(out.samples.begin(), out.samples.end(), [](uint16_t v) { return v == 0xBEEF; }))
                << k.name;
        }
    }
}

TEST(BayerV3Driver, ConcurrentCallsEqualSerialOnes) {
    const mosaic_s m = structuredMosaic(600, 400, 3, 23);
    std::vector<reconstructionDataV3_s> records;
    for (int k = 0; k < 5; ++k) {
        reconstructionDataV3_s r = k >= 3 ? everyStageRecord(3, 600, 400) : richRecord(3);
        r.gamma = 1.0f + 0.3f * float(k);
        r.boostEnabled = k % 2 == 1;
        if (k == 3) r.otrc.disabled = true;
        records.push_back(r);
    }
    // The concurrent calls first, so that they also build the process's tables and tone entries at once.
    std::vector<output_s> outputs(16, output_s(300, 200));
    std::vector<int32_t> results(16, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] { results[t] = run(m, outputs[t], 51, 37, records[t % 5]); });
    for (auto& t : threads) t.join();
    std::vector<output_s> serial;
    for (const auto& r : records) {
        serial.emplace_back(300, 200);
        ASSERT_EQ(run(m, serial.back(), 51, 37, r), 1);
    }
    for (int t = 0; t < 16; ++t) {
        EXPECT_EQ(results[t], 1);
        EXPECT_EQ(outputs[t].samples, serial[t % 5].samples) << "call " << t;
    }
}
