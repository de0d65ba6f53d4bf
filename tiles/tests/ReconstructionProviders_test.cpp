// The reconstructing image provider with a recording engine, the thread-method scope, and a four-colour
// DNG rendered through the tile cache.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/Expect.h"
#include "tiles/CImageBlockCache.h"
#include "tiles/CInterpolatorSubclasses.h"
#include "tiles/ReconstructionEngines.h"
#include "tiles/ReconstructionImageProviders.h"
#include "tiles/tests/TilesTestFixture.h"

using namespace tilestest;

namespace {

struct seen_s {
    std::vector<uint16_t> region;  // the samples the engine was handed
    imageBlockDescriptor_s descriptor{};
    float xScale = 0, yScale = 0;
    int32_t answer = 1;
};
seen_s gSeen;

int32_t recordingV2(imageBlockDescriptor_s* d, void* r) {
    gSeen.descriptor = *d;
    const auto* record = static_cast<const reconstructionDataV2_s*>(r);
    gSeen.xScale = record->xScale;
    gSeen.yScale = record->yScale;
    gSeen.region.clear();
    for (int64_t y = 0; y < d->activeHeight; ++y)
        for (int64_t x = 0; x < d->activeWidth; ++x)
            gSeen.region.push_back(d->rawBase[uint64_t(y) * (d->rawRowBytes / 2) + uint64_t(x)]);
    for (int64_t y = 0; y < d->height; ++y)
        for (int64_t x = 0; x < d->width * 3; ++x)
            reinterpret_cast<uint16_t*>(d->pixels + uint64_t(y) * d->rowBytes)[x] = uint16_t(1000 + x);
    return gSeen.answer;
}

class ReconstructionProviderTest : public TilesTest {
protected:
    void SetUp() override {
        TilesTest::SetUp();
        reconstructionEngines().v2 = recordingV2;
        gSeen = seen_s{};
    }
    void TearDown() override {
        resetReconstructionEnginesForTesting();
        TilesTest::TearDown();
    }
};

uint16_t sensorSample(uint32_t x, uint32_t y, uint32_t width) { return uint16_t(100 + (y * width + x) % 977); }

}  // namespace

TEST_F(ReconstructionProviderTest, ARequestReadsItsRectangleGrownByEightAndWritesRGBAWithFullAlpha) {
    CFakeRawImage* raw = fakeRawImage(40, 30);
    raw->fake.method = 2;
    raw->fakeRecords = true;
    BayerReconstructionV4ImageProvider provider(raw, false);
    std::vector<uint16_t> buffer(16 * 16 * 4, 0xBEEF);
    ASSERT_TRUE(provider.provideImageData(buffer.data(), 16 * 8, 0, 0, 16, 16, nullptr));

    ASSERT_EQ(gSeen.region.size(), 32u * 32u);
    EXPECT_EQ(gSeen.descriptor.x, 8);
    EXPECT_EQ(gSeen.descriptor.width, 16);
    EXPECT_EQ(gSeen.descriptor.rowBytes, 16u * 6);
    EXPECT_EQ(gSeen.xScale, 1.0f);
    EXPECT_EQ(gSeen.yScale, 1.0f);
    int wrong = 0;
    for (int32_t y = -8; y < 24; ++y)
        for (int32_t x = -8; x < 24; ++x) {
            const uint16_t want = x < 0 || y < 0 ? 0 : sensorSample(uint32_t(x), uint32_t(y), 40);
            wrong += gSeen.region[size_t(y + 8) * 32 + size_t(x + 8)] != want;
        }
    EXPECT_EQ(wrong, 0);
    for (size_t y = 0; y < 16; ++y)
        for (size_t x = 0; x < 16; ++x) {
            const uint16_t* p = &buffer[(y * 16 + x) * 4];
            ASSERT_EQ(p[0], 1000 + 3 * x);
            ASSERT_EQ(p[2], 1002 + 3 * x);
            ASSERT_EQ(p[3], 65535);
        }
}

TEST_F(ReconstructionProviderTest, AFailedEngineZeroesTheBufferAndFailsTheCall) {
    CFakeRawImage* raw = fakeRawImage(40, 30);
    raw->fake.method = 2;
    raw->fakeRecords = true;
    gSeen.answer = 0;
    BayerReconstructionV4ImageProvider provider(raw, false);
    std::vector<uint16_t> buffer(8 * 8 * 4, 0xBEEF);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(provider.provideImageData(buffer.data(), 8 * 8, 4, 4, 8, 8, nullptr));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint16_t v) { return v == 0; }));
}

TEST(ScopedThreadMethod, IsPerThreadAndRestoredAlsoOnExceptions) {
    setCurrentThreadMethod(nullptr);
    {
        CScopedThreadMethod two(2);
        ASSERT_TRUE(copyCurrentThreadMethod());
        EXPECT_EQ(copyCurrentThreadMethod()->number(), 2);
        std::thread other([] { EXPECT_FALSE(copyCurrentThreadMethod()); });
        other.join();
        {
            // The number is a version: 5 is the method of version 5, method number 6.
            CScopedThreadMethod five(5);
            EXPECT_EQ(copyCurrentThreadMethod()->number(), 6);
        }
        EXPECT_EQ(copyCurrentThreadMethod()->number(), 2);
        try {
            CScopedThreadMethod seven(7);
            throw std::runtime_error("passes");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(copyCurrentThreadMethod()->number(), 2);
    }
    EXPECT_FALSE(copyCurrentThreadMethod());
}

// A four-colour DNG whose camera record offers method 0 renders through the tile cache and the
// four-channel interpolator: every pixel written.
TEST_F(ReconstructionProviderTest, AFourColourDngRendersThroughTheTileCache) {
    record = telmora::testing::cameraRecord({"0"});
    telmora::rawkit::dngSpec_s s;
    s.width = 72;
    s.height = 56;
    s.planes = 4;
    s.writeCfaPlaneColor = true;
    s.cfaPattern = {0, 1, 2, 3};
    s.colorMatrix1 = {0.8, -0.2, -0.1, -0.4, 1.2, 0.2, -0.1, 0.2, 0.6, 0.3, 0.4, 0.3};  // four rows
    s.asShotNeutral = {0.5, 1.0, 0.7, 0.9};
    for (uint32_t i = 0; i < s.width * s.height; ++i) s.samples.push_back(uint16_t(3000 + (i * 37) % 20000));
    CFakeRawImage* raw = makeFakeRawImage(files, s);
    raw->channels = 4;
    raw->cfaCode = 0xE4E4E4E4;  // rows (0, 1) and (2, 3)
    raw->fake.method = 0;
    raw->fake.target = {56, 40};
    raw->fake.activeAligned = {72, 56};
    raw->fake.cropOrigin = {8, 8};
    ASSERT_NE(dynamic_cast<CFourChannelInterpolator*>(createInterpolatorForRawImage(raw)), nullptr);
    raw->testInterpolator = createInterpolatorForRawImage(raw);
    CImageBlockCache* cache = CImageBlockCache::create(raw, 0, 0);
    ProviderScope scope(2);
    CImageBlockSet* set = CImageBlockSet::create(scope.provider, makeGeomRect(0, 0, 56, 40), {56, 40});
    cache->copyBlocksForRequest(set);
    ASSERT_EQ(set->blocks().size(), 1u);
    CImageBlock* b = set->blocks()[0];
    size_t zeros = 0;
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 56 * 3; ++x)
            zeros += reinterpret_cast<const uint16_t*>(b->pixels() + size_t(y) * b->rowBytes())[x] == 0;
    EXPECT_LT(zeros, size_t(56 * 40 * 3) / 10);
}
