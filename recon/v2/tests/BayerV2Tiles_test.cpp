// Tiles of the version-2 engine: where each tile lies, the buffer it gets at the image's edges and inside
// it, the rectangle of every stage, the single-tile buffer, and odd block sizes.

#include <gtest/gtest.h>

#include "recon/v2/tests/BayerV2Fixtures.h"

using namespace v2_test;
namespace eng = telmora::engines;

namespace {

// A context of region W x H at (x, y) in an image, tiles of tw x th, every margin m (RGB and output 2).
struct tiles_s {
    std::vector<uint16_t> raw;
    std::vector<uint8_t> out;
    bayerV2Context_s c{};
    bayerV2Workspace_s* w = nullptr;
    tiles_s(uint64_t imageW, uint64_t imageH, uint64_t x, uint64_t y, uint64_t W, uint64_t H, uint64_t tw, uint64_t th,
            uint64_t m)
        : raw(imageW * imageH), out(W * H * 6) {
        c.imageWidth = imageW, c.imageHeight = imageH;
        c.rawBase = raw.data(), c.rawRowBytes = imageW * 2;
        c.regionWidth = W, c.regionHeight = H, c.originX = x, c.originY = y;
        c.outputBase = out.data(), c.outputRowBytes = W * 6;
        c.tileWidth = tw, c.tileHeight = th;
        c.marginTop = c.marginBottom = c.marginLeft = c.marginRight = m;
        c.stageFlags = kV2StageLinearize | kV2StageHalfSize | kV2StageGreen | kV2StageRGB | kV2StageOutput;
        for (bayerV2StageEntry_s& s : c.stages) s.marginTop = s.marginBottom = s.marginLeft = s.marginRight = m;
        for (uint32_t s : {kV2RGB, kV2Output})
            c.stages[s].marginTop = c.stages[s].marginBottom = c.stages[s].marginLeft = c.stages[s].marginRight = 2;
        w = static_cast<bayerV2Workspace_s*>(bayerV2CreateWorkspace(&c));
    }
    ~tiles_s() { bayerV2DestroyWorkspace(&c, w); }
    // The column and row of a stage rectangle's first photosite in the buffer.
    static std::pair<int64_t, int64_t> offset(const uint16_t* at, const uint16_t* base, uint64_t rowBytes) {
        const int64_t bytes = reinterpret_cast<const uint8_t*>(at) - reinterpret_cast<const uint8_t*>(base);
        return {(bytes % int64_t(rowBytes)) / 2, bytes / int64_t(rowBytes)};
    }
};

TEST(BayerV2Tiles, TilesAreNumberedColumnByColumn) {
    tiles_s t(1100, 700, 50, 50, 1000, 600, 512, 250, 14);
    ASSERT_NE(t.w, nullptr);
    struct place_s {
        uint32_t index;
        uint64_t width, height;
        int64_t x, y;
    };
    for (const place_s& p : {place_s{4, 488, 250, 512, 250}, place_s{5, 488, 100, 512, 500}, place_s{0, 512, 250, 0, 0}}) {
        SCOPED_TRACE(p.index);
        ASSERT_TRUE(bayerV2PlaceTile(&t.c, t.w, p.index));
        EXPECT_EQ(t.w->tileRectWidth, p.width);
        EXPECT_EQ(t.w->tileRectHeight, p.height);
        EXPECT_EQ(t.w->tileOutput, t.out.data() + p.y * 6000 + p.x * 6);
        EXPECT_EQ(t.w->bufferRawColumn, uint64_t(50 + p.x - 14));
        EXPECT_EQ(t.w->bufferRawRow, uint64_t(50 + p.y - 14));
    }
    EXPECT_FALSE(bayerV2PlaceTile(&t.c, t.w, 6));
}

TEST(BayerV2Tiles, BuffersStopAtTheImagesEdges) {
    // The top-left tile of a region at the image's origin: no margin above or left.
    tiles_s corner(1024, 512, 0, 0, 1024, 512, 512, 256, 14);
    ASSERT_TRUE(bayerV2PlaceTile(&corner.c, corner.w, 0));
    EXPECT_EQ(corner.w->tileMarginTop, 0u);
    EXPECT_EQ(corner.w->tileMarginLeft, 0u);
    EXPECT_EQ(corner.w->bufferRawRow, 0u);
    EXPECT_EQ(corner.w->bufferRawColumn, 0u);
    EXPECT_EQ(corner.w->green.mosaic, corner.w->mosaicPlane);
    // The tile at the bottom: the buffer ends at the image's last row, its bottom margin shrinks.
    ASSERT_TRUE(bayerV2PlaceTile(&corner.c, corner.w, 1));
    EXPECT_EQ(corner.w->tileMarginBottom, 0u);
    EXPECT_EQ(corner.w->bufferHeight, 14u + 256u);

    // Inside the image: a margin of 14 around the tile, stage rectangles trimmed to their own margins.
    tiles_s inside(1100, 700, 50, 50, 1000, 600, 512, 250, 14);
    ASSERT_TRUE(bayerV2PlaceTile(&inside.c, inside.w, 0));
    EXPECT_EQ(inside.w->tileMarginTop, 14u);
    EXPECT_EQ(inside.w->tileMarginLeft, 14u);
    // RGB margin 2: its rectangle starts 12 photosites into the buffer and is the tile grown by 2.
    const auto rgb = tiles_s::offset(inside.w->rgb.red, inside.w->planeR, inside.w->planeRowBytes);
    EXPECT_EQ(rgb.first, 12);
    EXPECT_EQ(rgb.second, 12);
    EXPECT_EQ(inside.w->rgb.width, 516u);
    EXPECT_EQ(inside.w->output.x, 14u);
    EXPECT_EQ(inside.w->output.y, 14u);
}

TEST(BayerV2Tiles, ASingleTileHoldsTheWholeImageAndConvertsTheRegion) {
    tiles_s t(400, 300, 100, 60, 200, 120, 0, 0, 300);
    t.c.singleTile = 1;
    ASSERT_TRUE(bayerV2PlaceTile(&t.c, t.w, 0));
    EXPECT_EQ(t.w->bufferWidth, 400u);
    EXPECT_EQ(t.w->bufferHeight, 300u);
    EXPECT_EQ(t.w->output.x, 100u);
    EXPECT_EQ(t.w->output.y, 60u);
    EXPECT_EQ(t.w->green.width, 400u);
    EXPECT_EQ(t.w->green.rows, 300u);
}

// Blocks of odd size: every stage still works on whole cells, and the result is the one of the even
// block around it.
TEST(BayerV2Tiles, OddBlocksGiveTheEvenBlocksPixels) {
    const std::vector<uint16_t> m = noise(700, 400, 4, 0, 30000);
    const reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    job_s even(m, 700, 400);
    even.describe(16, 8, 8, 600, 300);
    ASSERT_EQ(bayerReconstructionV2(&even.d, &r), 1u);
    job_s odd(m, 700, 400);
    odd.describe(16, 8, 8, 599, 299);
    CScopedCPUCount count(4);
    ASSERT_EQ(bayerReconstructionV2(&odd.d, &r), 1u);
    const eng::image_s a = even.image(), b = odd.image();
    for (uint32_t y = 0; y < 299; ++y)
        for (uint32_t x = 0; x < 599; ++x)
            for (int c = 0; c < 3; ++c) ASSERT_EQ(a.at(x, y, c), b.at(x, y, c)) << x << "," << y;
}

}  // namespace
