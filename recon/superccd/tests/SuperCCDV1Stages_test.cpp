// Single stages of the version-1 Super CCD tile pipeline on small tiles: spike removal, the green first
// pass, hole filling with and without votes, the high mode's photodiode merge, the chroma image and the
// red and blue reconstruction.

#include <gtest/gtest.h>

#include <vector>

#include "recon/superccd/SuperCCDReconstructionV1.h"
#include "recon/superccd/tests/SuperCCDV1Kit.h"

using namespace superccd_test;

namespace {

// With threshold 0 a value outside its eight same-kind neighbours' range becomes the range's midpoint;
// values inside it, its ends included, stay.
TEST(SuperCCDV1Stages, SpikeRemovalWithThresholdZero) {
    const struct {
        uint16_t centre, expected;
    } cases[] = {{1100, 1100}, {1101, 1000}, {5000, 1000}, {899, 1000}, {900, 900}, {950, 950}};
    for (const auto& c : cases) {
        superCCDV1Parameters_s r = v1Record(kSuperCCDV1CodeRHBH);
        r.SPEEnabled = 1;
        r.SPEThreshold = 0.0f;
        v1Tile_s t(r, 16, 16);
        t.fill(t.tile->mosaic, 1000);
        t.mosaic(6, 6) = 900;    // red neighbours of the red site (8, 8)
        t.mosaic(10, 10) = 1100;
        t.mosaic(8, 8) = c.centre;
        superCCDV1SpikeRemoval(&t.context, t.tile);
        EXPECT_EQ(t.mosaic(8, 8), c.expected) << c.centre;
    }
}

// Offset fraction 1: v + A - S; 0: v scaled by A / S; greens copied, holes 0.
TEST(SuperCCDV1Stages, GreenFirstPassForms) {
    const struct {
        float fraction;
        uint16_t expected;
    } cases[] = {{1.0f, 3100}, {0.0f, 3158}};
    for (const auto& c : cases) {
        superCCDV1Parameters_s r = v1Record(kSuperCCDV1CodeRHBH);
        r.normalizeOffsetFraction = c.fraction;
        v1Tile_s t(r, 16, 16);
        t.fill(t.tile->mosaic, 1600);
        t.mosaic(8, 8) = 2000;  // a red site
        for (int dy = -1; dy <= 1; dy += 2)
            for (int dx = -1; dx <= 1; dx += 2) t.mosaic(8 + dy, 8 + dx) = 3000;  // its diagonal greens
        superCCDV1GreenFirstPass(&t.context, t.tile);
        // A = 3000, B = 1600, S = (1600 + 3 x 2000 + 2) >> 2 = 1900.
        EXPECT_EQ(t.at(t.tile->greenFirstPass, 8, 8), c.expected) << c.fraction;
        EXPECT_EQ(t.at(t.tile->greenFirstPass, 7, 7), 3000) << "green copied";
        EXPECT_EQ(t.at(t.tile->greenFirstPass, 8, 9), 0) << "hole";
        EXPECT_EQ(t.at(t.tile->greenFirstPass, 0, 0), t.at(t.tile->greenFirstPass, 2, 2)) << "border from its nearest";
    }
}

// The hole (8, 9): vertical mean 1000, horizontal 3000. With votes, 7 or 8 vertical neighbours fill it
// vertically and 0 or 1 horizontally whatever its own direction; 2 to 6 follow its own.
TEST(SuperCCDV1Stages, HoleFillingByDirectionAndVotes) {
    const struct {
        bool voting;
        uint8_t own;
        int votes;
        uint16_t expected;
    } cases[] = {{true, 0, 7, 1000}, {true, 0, 8, 1000}, {true, 1, 1, 3000}, {true, 1, 0, 3000}, {true, 1, 2, 1000},
                 {true, 0, 6, 3000}, {true, 1, 6, 1000}, {false, 1, 0, 1000}, {false, 0, 8, 3000}};
    const int neighbours[8][2] = {{7, 8}, {7, 10}, {9, 8}, {9, 10}, {8, 7}, {8, 11}, {6, 9}, {10, 9}};
    for (const auto& c : cases) {
        v1Tile_s t(v1Record(kSuperCCDV1CodeRHBH), 16, 16);
        t.fill(t.tile->greenPlane, 2000);
        t.at(t.tile->greenPlane, 7, 9) = t.at(t.tile->greenPlane, 9, 9) = 1000;
        t.at(t.tile->greenPlane, 8, 8) = t.at(t.tile->greenPlane, 8, 10) = 3000;
        std::fill_n(t.tile->directionMap, t.tile->bytePitch * 16, uint8_t(0));
        auto map = [&](int y, int x) -> uint8_t& { return t.tile->directionMap[uint64_t(y) * t.tile->bytePitch + uint64_t(x)]; };
        map(8, 9) = c.own;
        for (int n = 0; n < c.votes; ++n) map(neighbours[n][0], neighbours[n][1]) = 1;
        superCCDV1FillHoles(t.tile, c.voting);
        EXPECT_EQ(t.at(t.tile->greenPlane, 8, 9), c.expected) << c.voting << " " << int(c.own) << " " << c.votes;
    }
}

// High mode: at or below 0.9 of the clip a site is only scaled by 0.6461487; above, it rises toward 16
// times its second photodiode's estimate (fully at the clip) and never falls. A clip with no room below
// it (K = L) merges at full weight instead of dividing by zero.
TEST(SuperCCDV1Stages, HighModeMerge) {
    auto scaled = [](int64_t v) { return uint16_t((v * 42346 + 32768) >> 16); };
    const struct {
        float clip;
        uint16_t second, site, expected;
        bool marked;
    } cases[] = {{16895, 2000, 15206, scaled(15206), false}, {16895, 2000, 15207, scaled(15217), true},
                 {16895, 2000, 16895, scaled(32000), true},  {16895, 500, 16000, scaled(16000), true},
                 {4, 2000, 5, scaled(32000), true},          {4, 2000, 4, scaled(4), false}};
    for (const auto& c : cases) {
        superCCDV1Parameters_s r = v1Record(kSuperCCDV1CodeRHBH, true);
        r.clipLevels[0] = c.clip;
        v1Tile_s t(r, 16, 16);
        t.fill(t.tile->mosaic, c.second);
        t.mosaic(8, 8) = c.site;
        superCCDV1HighlightMerge(&t.context, t.tile);
        EXPECT_EQ(t.mosaic(8, 8), c.expected) << c.clip << " " << c.site;
        EXPECT_EQ(t.mosaic(8, 9), scaled(c.second)) << "the second photodiode is scaled too";
        const uint32_t* row = t.tile->highMask + 8 * (t.tile->maskPitch / 4);
        EXPECT_EQ((row[0] >> 8) & 1, c.marked ? 1u : 0u);
        EXPECT_EQ(t.mosaic(0, 0), c.second) << "outside the loops nothing is scaled";
    }
}

TEST(SuperCCDV1Stages, ChromaImageOfAFlatTile) {
    for (uint32_t code : {kSuperCCDV1CodeRHBH, kSuperCCDV1CodeHBHR}) {
        superCCDV1Parameters_s r = v1Record(code);
        r.chromaBlurEnabled = 1;
        r.chromaBlurRadius = 3.0f;
        v1Tile_s t(r, 24, 20);
        t.fill(t.tile->mosaic, 0);
        for (uint64_t y = 0; y < 20; ++y)
            for (uint64_t x = 0; x < 24; ++x) {
                const uint32_t k = v1Class(code, y, x);
                if (k < 3) t.mosaic(y, x) = uint16_t(1000 * (k + 1));
            }
        superCCDV1ChromaImage(&t.context, t.tile);
        for (uint64_t i = 0; i < 10; ++i)
            for (uint64_t j = 0; j < 12; ++j)
                for (int c = 0; c < 3; ++c) {
                    const auto* plane = reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(t.tile->chromaPlane) + i * t.tile->halfPitch);
                    const auto* blurred = reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(t.tile->chromaOutput) + i * t.tile->halfPitch);
                    ASSERT_EQ(plane[3 * j + c], 1000 * (c + 1)) << code << " " << i << "," << j;
                    ASSERT_NEAR(blurred[3 * j + c], 1000 * (c + 1), 1) << i << "," << j;
                }
    }
}

struct redBlueTile_s {
    std::unique_ptr<v1Tile_s> t;
    // With sharpening the base (finalGreen) is a plane of its own.
    redBlueTile_s(uint32_t code, uint64_t W, uint64_t H, uint16_t base) {
        superCCDV1Parameters_s r = v1Record(code);
        r.sharpenEdgesEnabled = 1;
        r.sharpenRadius = 1.0f;
        t = std::make_unique<v1Tile_s>(r, W, H);
        t->tile->pattern = code;
        for (uint16_t* p : {t->tile->mosaic, t->tile->greenPlane, t->tile->finalGreen}) t->fill(p, base);
        t->fill(t->tile->redPlane, 7);
        t->fill(t->tile->bluePlane, 7);
    }
    uint16_t& red(uint64_t y, uint64_t x) { return t->at(t->tile->redPlane, y, x); }
};

TEST(SuperCCDV1Stages, RedBlueOfAFlatGreyTileIsTheBase) {
    for (uint32_t code : {kSuperCCDV1CodeRHBH, kSuperCCDV1CodeHBHR}) {
        redBlueTile_s rb(code, 24, 20, 1234);
        EXPECT_EQ(superCCDV1ReconstructRedBlue(rb.t->tile), 1);
        // Blocks from (first, first) while their corner is below 20 - 7 and 24 - 7.
        const bool hbhr = code == kSuperCCDV1CodeHBHR;
        const uint64_t first = hbhr ? 4 : 2, lastY = hbhr ? 15 : 13, lastX = hbhr ? 19 : 17;
        for (uint64_t y = first; y <= lastY; ++y)
            for (uint64_t x = first; x <= lastX; ++x) {
                ASSERT_EQ(rb.red(y, x), 1234) << y << "," << x;
                ASSERT_EQ(rb.t->at(rb.t->tile->bluePlane, y, x), 1234);
            }
        EXPECT_EQ(rb.red(0, 0), 7) << "outside the blocks nothing is written";
    }
}

// (5, 4) of 0xDDB3DD3B takes half of the red sites (4, 3) and (6, 5): differences -1 and -2 round to
// (-8 - 16 + 8) >> 4 = -1, -1 and 0 to 0; the site (6, 5) takes base + its own difference; sums are held.
TEST(SuperCCDV1Stages, RedBlueRoundingAndHolding) {
    const struct {
        int d43, d65, base;
        int expected54, expected65;
    } cases[] = {{-1, -2, 1000, 999, 998}, {-1, 0, 1000, 1000, 1000}, {-900, -900, 500, 0, 0},
                 {30000, 30000, 50000, 65535, 65535}, {5, 3, 1000, 1004, 1003}};
    for (const auto& c : cases) {
        redBlueTile_s rb(kSuperCCDV1CodeHBHR, 16, 16, 0);
        rb.t->fill(rb.t->tile->greenPlane, 1000);
        rb.t->fill(rb.t->tile->mosaic, 1000);
        rb.t->fill(rb.t->tile->finalGreen, uint16_t(c.base));
        rb.t->mosaic(4, 3) = uint16_t(1000 + c.d43);
        rb.t->mosaic(6, 5) = uint16_t(1000 + c.d65);
        EXPECT_EQ(superCCDV1ReconstructRedBlue(rb.t->tile), 1);
        EXPECT_EQ(rb.red(5, 4), c.expected54) << c.d43 << " " << c.d65;
        EXPECT_EQ(rb.red(6, 5), c.expected65);
    }
}

// Too few rows for a block: nothing written, the call answers 1; a missing plane answers 0.
TEST(SuperCCDV1Stages, RedBlueOfSmallTilesAndMissingPlanes) {
    const struct {
        uint32_t code;
        uint64_t rows;
        bool written;
    } cases[] = {{kSuperCCDV1CodeHBHR, 11, false}, {kSuperCCDV1CodeHBHR, 12, true}, {kSuperCCDV1CodeRHBH, 9, false},
                 {kSuperCCDV1CodeRHBH, 10, true}, {0x94949494u, 16, false}};
    for (const auto& c : cases) {
        redBlueTile_s rb(c.code, 16, c.rows, 1234);
        EXPECT_EQ(superCCDV1ReconstructRedBlue(rb.t->tile), 1);
        bool any = false;
        for (uint64_t y = 0; y < c.rows; ++y)
            for (uint64_t x = 0; x < 16; ++x) any = any || rb.red(y, x) != 7;
        EXPECT_EQ(any, c.written) << std::hex << c.code << std::dec << " " << c.rows;
    }
    redBlueTile_s rb(kSuperCCDV1CodeRHBH, 16, 16, 1234);
    rb.t->tile->bluePlane = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(superCCDV1ReconstructRedBlue(rb.t->tile), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "could not allocate red or blue buffer\n");
}

}  // namespace
