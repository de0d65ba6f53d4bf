#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ParallelFor.h"
#include "testing/Expect.h"
#include "tiles/tests/TilesTestFixture.h"

using namespace tilestest;

namespace {

unsigned gCPUs = 8;
long injectedCPUCount() { return long(gCPUs); }

// Sets or clears an environment variable for a scope.
class EnvScope {
public:
    EnvScope(const char* name, const char* value) : mName(name) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvScope() { unsetenv(mName); }

private:
    const char* mName;
};

class InterpolatorTest : public TilesTest {
protected:
    void SetUp() override {
        TilesTest::SetUp();
        gCPUs = 8;
        parallelSettings().cpuCountQuery = injectedCPUCount;
        unsetenv("TELMORA_TILE_SIZE");
        unsetenv("TELMORA_NO_BLOCKTILES");
    }
    void TearDown() override {
        parallelSettings().cpuCountQuery = nullptr;
        TilesTest::TearDown();
    }
    CInterpolator* interpolatorOf(const fakeGeometry_s& g) {
        CFakeRawImage* raw = fakeRawImage();
        raw->fake = g;
        // The base class's rules, whatever interpolator the raw image itself would make.
        return CInterpolator::create(raw);
    }
};

struct tileCase_s {
    const char* name;
    fakeGeometry_s geometry;
    const char* tileSizeEnv;
    const char* noBlockTilesEnv;
    geomSize_t expected;
    bool blockTiles;
};

}  // namespace

TEST_F(InterpolatorTest, TileSizesFollowTheMethodAndLayout) {
    using G = fakeGeometry_s;
    // clang-format off
    const tileCase_s cases[] = {
        {"general rule",             G{.method = 2}, nullptr, nullptr, {1508, 364}, false},
        {"reduced output",           G{.method = 2, .target = {3000, 2000}, .subsample = 2}, nullptr, nullptr,
                                     {1000, 250}, false},
        {"method 0: one tile",       G{.method = 0}, nullptr, nullptr, {6000, 4000}, false},
        {"lens distortion",          G{.method = 2, .vendorLensDistortion = true}, nullptr, nullptr, {6000, 4000},
                                     false},
        {"V3 block tiles",           G{.method = 4}, nullptr, nullptr, {512, 250}, true},
        {"V3 odd crop origin",       G{.method = 4, .cropOrigin = {3, 2}}, nullptr, nullptr, {1508, 364}, false},
        {"V3 reduced output",        G{.method = 4, .target = {3000, 2000}, .subsample = 2}, nullptr, nullptr,
                                     {1000, 250}, false},
        {"V3 lens distortion",       G{.method = 4, .vendorLensDistortion = true}, nullptr, nullptr, {6000, 4000},
                                     false},
        {"V3 block tiles off",       G{.method = 4}, nullptr, "1", {1508, 364}, false},
        {"V4 device tiles",          G{.method = 5}, nullptr, nullptr, {1536, 1000}, true},
        {"V5 odd origin",            G{.method = 6, .cropOrigin = {1, 1}}, nullptr, nullptr, {1536, 1000}, true},
        {"V4 on the V3 engine",      G{.method = 5, .v4Faux = true}, nullptr, nullptr, {512, 250}, true},
        {"V5 non-square: base 1536", G{.method = 6, .xScale = 0.5}, nullptr, nullptr, {6000, 800}, false},
        {"filter chain",             G{.method = 7}, nullptr, nullptr, {2048, 2048}, false},
        {"filter chain V8 reduced",  G{.method = 9, .subsample = 4}, nullptr, nullptr, {2048, 2048}, false},
        {"pattern 6 x 6",            G{.method = 2, .pattern = {6, 6}}, nullptr, nullptr, {1512, 366}, false},
        {"aspect 2 x 1",             G{.method = 2, .aspect = {2, 1}}, nullptr, nullptr, {1508, 364}, false},
        {"environment size",         G{.method = 2}, "1000", nullptr, {2000, 500}, false},
        {"environment 1",            G{.method = 2}, "1", nullptr, {1508, 364}, false},
        {"environment 0",            G{.method = 2}, "0", nullptr, {1508, 364}, false},
        {"environment negative",     G{.method = 2}, "-700", nullptr, {1508, 364}, false},
        {"environment not a number", G{.method = 2}, "big", nullptr, {1508, 364}, false},
        {"environment with junk",    G{.method = 2}, "700px", nullptr, {1508, 364}, false},
        {"environment empty",        G{.method = 2}, "", nullptr, {1508, 364}, false},
        {"environment too large",    G{.method = 2}, "99999999999999999999", nullptr, {1508, 364}, false},
    };
    // clang-format on
    for (const tileCase_s& c : cases) {
        SCOPED_TRACE(c.name);
        resetTileSettingsForTesting();
        EnvScope size("TELMORA_TILE_SIZE", c.tileSizeEnv);
        EnvScope blocks("TELMORA_NO_BLOCKTILES", c.noBlockTilesEnv);
        testing::internal::CaptureStdout();
        CInterpolator* interpolator = interpolatorOf(c.geometry);
        EXPECT_EQ(interpolator->useBlockTiles(), c.blockTiles);
        EXPECT_EQ(interpolator->tileSize(), c.expected);
        const std::string said = testing::internal::GetCapturedStdout();
        const bool unusable = c.tileSizeEnv && c.expected == geomSize_t{1508, 364};
        EXPECT_EQ(said.empty(), !unusable) << said;
    }
}

TEST_F(InterpolatorTest, TileSizesOutsideTheLimitsThrow) {
    EnvScope size("TELMORA_TILE_SIZE", "20000");
    const fakeGeometry_s cases[] = {
        {.method = 2, .target = {12000, 4000}},
        {.method = 2, .target = {0, 4000}},
        {.method = 2, .pattern = {0, 2}},
    };
    for (const fakeGeometry_s& g : cases) {
        resetTileSettingsForTesting();
        EXPECT_TRUE(throwsTelmora([&] { interpolatorOf(g)->tileSize(); }));
    }
}

// The base size is fixed by the first image that asks, and an unusable override is reported once.
TEST_F(InterpolatorTest, BaseTileSizeIsChosenOncePerProcess) {
    EnvScope size("TELMORA_TILE_SIZE", "x");
    testing::internal::CaptureStdout();
    EXPECT_EQ(interpolatorOf({.method = 2})->tileSize(), (geomSize_t{1508, 364}));
    const fakeGeometry_s wide{.method = 6, .xScale = 0.5};
    EXPECT_EQ(interpolatorOf(wide)->tileSize(), (geomSize_t{1508, 364}));  // still 700, not 1536
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said, "tileSize: TELMORA_TILE_SIZE \"x\" is not a tile size of at least 2; using 700\n");
    resetTileSettingsForTesting();
    EXPECT_EQ(interpolatorOf(wide)->tileSize(), (geomSize_t{6000, 800}));
}

TEST_F(InterpolatorTest, BlockTileSizesOfTheWholeImageEngines) {
    struct blockCase_s {
        int64_t width, height, activeWidth, activeHeight, x, y;
        bool unitScale;
        unsigned cpus;
        geomSize_t tiled;
        std::pair<int64_t, int64_t> device;
    };
    const blockCase_s cases[] = {
        {6000, 4000, 0, 0, 0, 0, true, 8, {512, 250}, {1536, 1000}},
        {6000, 4000, 0, 0, 0, 0, true, 5, {512, 250}, {1536, 1000}},   // 192 tiles: no count fits 5
        {2500, 700, 0, 0, 0, 0, true, 7, {448, 176}, {640, 176}},      // 5 x 3 becomes 6 x 4
        {1000, 500, 0, 0, 0, 0, true, 8, {512, 250}, {256, 126}},      // fewer tiles than processors
        {40, 3, 0, 0, 0, 0, true, 1, {40, 3}, {64, 0}},                // tiles larger than the image
        {0, 0, 6016, 4016, 8, 8, false, 8, {512, 250}, {1536, 1000}},  // active area less the origin
        {0, 0, 10, 10, 8, 8, false, 8, {0, 0}, {0, 0}},                // nothing left
    };
    for (const blockCase_s& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " on " << c.cpus);
        gCPUs = c.cpus;
        imageBlockDescriptor_s d{};
        d.width = c.width;
        d.height = c.height;
        d.activeWidth = c.activeWidth;
        d.activeHeight = c.activeHeight;
        d.x = c.x;
        d.y = c.y;
        EXPECT_EQ(tiledRenderingTileSize(d, c.unitScale), c.tiled);
        EXPECT_EQ(openCLBlockTileSize(d, c.unitScale), c.device);
    }
}

TEST(BlockTilePredicates, DeviceMethodsTileAtUnitScale) {
    for (bool unit : {false, true})
        for (int64_t origin : {0, 1, 7}) {
            EXPECT_EQ(useBlockTilesForV4(unit, origin, origin), unit);
            EXPECT_EQ(useBlockTilesForV5(unit, origin, origin + 1), unit);
        }
    struct Case {
        const char* disable;  // DISABLE_V6_FLIMAGE_TILE_PROVIDER
        bool unit, declines;
        uint32_t level;
        bool tiles;
    } cases[] = {
        {nullptr, true, false, 0, true},  {nullptr, false, false, 4, false}, {nullptr, true, true, 2, false},
        {"1", true, false, 1, false},     {"1", true, false, 2, true},       {"1", true, false, 4, true},
        {"1", true, false, 5, false},     {"1", false, false, 3, false},     {"1", true, true, 3, false},
    };
    for (const Case& c : cases) {
        EnvScope env("DISABLE_V6_FLIMAGE_TILE_PROVIDER", c.disable);
        EXPECT_EQ(useBlockTilesForV6(c.unit, 0, 0, c.level, c.declines), c.tiles)
            << (c.disable ? c.disable : "unset") << " " << c.unit << " " << c.level << " " << c.declines;
    }
}

TEST_F(InterpolatorTest, BlockDescriptorPointsIntoThePaddedSamples) {
    CFakeRawImage* raw = fakeRawImage(40, 24);
    raw->fake.cropOrigin = {4, 6};
    raw->fake.activeAligned = {36, 20};
    CImageBlock* block = CImageBlock::create(makeGeomRect(10, 3, 8, 5), 16);
    imageBlockDescriptor_s d;
    std::memset(&d, 0xAB, sizeof d);
    raw->interpolator()->fillBlockDescriptor(&d, block, true);
    const auto padded = raw->paddedSensorData();
    EXPECT_EQ(d.activeWidth, 36);
    EXPECT_EQ(d.activeHeight, 20);
    EXPECT_EQ(d.rawBase, padded->baseAddress());
    EXPECT_EQ(d.rawRowBytes, uint64_t(padded->rowStride()) * 2);
    EXPECT_EQ(d.width, 8);
    EXPECT_EQ(d.height, 5);
    EXPECT_EQ(d.pixels, block->pixels());
    EXPECT_EQ(d.rowBytes, block->rowBytes());
    EXPECT_EQ(d.x, 14);
    EXPECT_EQ(d.y, 9);
    EXPECT_EQ(d.bitsPerComponent, 16u);
    EXPECT_EQ(d.subBlocks, nullptr);
    EXPECT_EQ(d.subBlockCount, 0u);
    EXPECT_EQ(d.reserved0, 0u);
    EXPECT_EQ(d.reserved1, 0u);
    EXPECT_EQ(d.index, -1);

    raw->interpolator()->fillBlockDescriptor(&d, block, false);
    EXPECT_EQ(d.rawBase, nullptr);
    EXPECT_EQ(d.rawRowBytes, raw->unpacker()->paddedRowBytes());
}

TEST_F(InterpolatorTest, HalfSizeDescriptionOfABlock) {
    CFakeRawImage* raw = fakeRawImage(64, 48);
    raw->fake.subsample = 2;
    CImageBlock* block = CImageBlock::create(makeGeomRect(3, 2, 7, 5), 8);
    sourceDescription_s whole, one;
    CInterpolator* interpolator = raw->interpolator();
    interpolator->sourceDescription(&whole, nullptr, 0, 8, true);
    interpolator->halfSizeDescription(&one, block, true);
    const geomRect_t crop = raw->effectiveCropRect();
    EXPECT_EQ(whole.rawBase, raw->paddedSensorData()->baseAddress());
    EXPECT_EQ(whole.rawStride, raw->paddedSensorData()->rowStride());
    EXPECT_EQ(whole.activeWidth, uint32_t(raw->effectiveActiveRect().size.width) & ~3u);
    EXPECT_EQ(whole.cropX, uint32_t(crop.origin.x) & ~1u);
    EXPECT_EQ(whole.targetWidth, 6000u);
    EXPECT_EQ(whole.subsampleFactor, 2u);
    EXPECT_EQ(one.cropX, whole.cropX + 3 * 2);
    EXPECT_EQ(one.cropY, whole.cropY + 2 * 2);
    EXPECT_EQ(one.targetWidth, 7u);
    EXPECT_EQ(one.targetHeight, 5u);
    EXPECT_EQ(one.pixels, block->pixels());
    EXPECT_EQ(one.rowBytes, block->rowBytes());
    EXPECT_EQ(one.bitsPerComponent, 8u);
    EXPECT_EQ(one.channels, 3u);
    EXPECT_EQ(one.aspectX, 1u);
}

TEST_F(InterpolatorTest, BaseInterpolatorIsKeptAndNeedsARawImage) {
    CFakeRawImage* raw = fakeRawImage();
    EXPECT_EQ(raw->interpolator(), raw->interpolator());
    EXPECT_TRUE(throwsTelmora([] { CInterpolator::create(nullptr); }));
}
