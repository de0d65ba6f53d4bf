// The Bayer image provider: the samples processing reads, as they lie, for the filter framework; a call
// that cannot deliver zero-fills its rectangle and fails.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/fluxel/FLContext.h"
#include "rawimage/FilterChainProviders.h"
#include "tiles/BayerImageProvider.h"
#include "tiles/tests/TilesTestFixture.h"

using namespace tilestest;
using telmora::rawkit::dngSpec_s;

namespace {

constexpr uint32_t kWidth = 40, kHeight = 30;
constexpr uint32_t kLeft = 5, kTop = 3;  // the active area's origin; it is 32 x 24

uint16_t sampleAt(uint32_t x, uint32_t y, uint32_t c, uint32_t spp) {
    return uint16_t(200 + ((y * kWidth + x) * spp + c) * 7 % 3001);
}

dngSpec_s activeAreaDng(bool linear) {
    dngSpec_s s;
    s.width = kWidth;
    s.height = kHeight;
    s.linearRaw = linear;
    const uint32_t spp = linear ? 3 : 1;
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            for (uint32_t c = 0; c < spp; ++c) s.samples.push_back(sampleAt(x, y, c, spp));
    s.activeArea = {kTop, kLeft, kTop + 24, kLeft + 32};
    return s;
}

class BayerImageProviderTest : public TilesTest {
protected:
    CFakeRawImage* image(bool linear) {
        CFakeRawImage* raw = makeFakeRawImage(files, activeAreaDng(linear));
        raw->fake.method = 9;
        return raw;
    }
};

// Sentinel bytes around the requested rectangle show what a call wrote.
struct Buffer {
    Buffer(size_t rowBytes, size_t rows) : rowBytes(rowBytes), bytes(rowBytes * rows, 0xAB) {}
    uint16_t at(size_t x, size_t y, size_t component, size_t components) const {
        uint16_t v;
        std::memcpy(&v, bytes.data() + y * rowBytes + 2 * (x * components + component), 2);
        return v;
    }
    size_t rowBytes;
    std::vector<uint8_t> bytes;
};

TEST_F(BayerImageProviderTest, MosaicRowsAreTheActiveAreasSamples) {
    CFakeRawImage* raw = image(false);
    BayerImageProvider provider(raw, false);
    const size_t x = 3, y = 2, w = 7, h = 5;
    Buffer out(w * 2 + 6, h);
    ASSERT_TRUE(provider.provideImageData(out.bytes.data(), out.rowBytes, x, y, w, h, nullptr));
    for (size_t r = 0; r < h; ++r) {
        for (size_t c = 0; c < w; ++c)
            ASSERT_EQ(out.at(c, r, 0, 1), sampleAt(uint32_t(kLeft + x + c), uint32_t(kTop + y + r), 0, 1))
                << c << ", " << r;
        for (size_t b = w * 2; b < out.rowBytes; ++b) EXPECT_EQ(out.bytes[r * out.rowBytes + b], 0xAB);
    }
}

TEST_F(BayerImageProviderTest, LinearDataBecomeRGBAWithOpaqueAlpha) {
    CFakeRawImage* raw = image(true);
    BayerImageProvider provider(raw, false);
    EXPECT_TRUE(provider.linear());
    const size_t x = 31, y = 23, w = 1, h = 1;  // the last pixel
    Buffer corner(8, 1);
    ASSERT_TRUE(provider.provideImageData(corner.bytes.data(), 8, x, y, w, h, nullptr));
    for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(corner.at(0, 0, c, 4), sampleAt(kLeft + 31, kTop + 23, c, 3));
    EXPECT_EQ(corner.at(0, 0, 3, 4), 65535);

    Buffer whole(32 * 8, 24);
    ASSERT_TRUE(provider.provideImageData(whole.bytes.data(), whole.rowBytes, 0, 0, 32, 24, nullptr));
    for (uint32_t r = 0; r < 24; ++r)
        for (uint32_t c = 0; c < 32; ++c) {
            for (uint32_t k = 0; k < 3; ++k) ASSERT_EQ(whole.at(c, r, k, 4), sampleAt(kLeft + c, kTop + r, k, 3));
            ASSERT_EQ(whole.at(c, r, 3, 4), 65535);
        }
}

TEST_F(BayerImageProviderTest, CallsThatCannotDeliverZeroTheirRectangleAndFail) {
    struct Case {
        const char* name;
        bool linear;
        size_t x, y, w, h;
        // Replaces the samples processing reads: 0 keeps them, 1 throws, 2 answers none,
        // 3 answers one sample a pixel for linear data (the row is too short for three).
        int data;
    } cases[] = {
        {"past the right edge", false, 30, 0, 3, 2, 0},
        {"past the last row", false, 0, 23, 4, 2, 0},
        {"x near the top of the range", false, SIZE_MAX - 1, 0, 4, 2, 0},
        {"linear past the right edge", true, 31, 0, 2, 1, 0},
        {"the samples cannot be had", false, 0, 0, 4, 2, 1},
        {"no samples", false, 0, 0, 4, 2, 2},
        {"linear rows too short", true, 0, 0, 4, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeRawImage* raw = image(c.linear);
        if (c.data == 1) raw->processingData = []() -> std::shared_ptr<CSensorData> { throwTelmoraException(); };
        if (c.data == 2) raw->processingData = [] { return std::shared_ptr<CSensorData>(); };
        if (c.data == 3) {
            auto bytes = std::make_shared<std::vector<uint16_t>>(32 * 24, uint16_t(500));
            auto storage = CSensorStorage::wrap(bytes->data(), bytes->size() * 2, bytes);
            auto single = std::make_shared<CSensorData>(storage, 0u, 24, 32, 32, 1);
            raw->processingData = [single] { return single; };
        }
        BayerImageProvider provider(raw, false);
        const size_t bpp = c.linear ? 8 : 2, rowBytes = c.w * bpp + 4;
        Buffer out(rowBytes, c.h);
        EXPECT_FALSE(provider.provideImageData(out.bytes.data(), rowBytes, c.x, c.y, c.w, c.h, nullptr));
        for (size_t r = 0; r < c.h; ++r)
            for (size_t b = 0; b < rowBytes; ++b)
                ASSERT_EQ(out.bytes[r * rowBytes + b], b < c.w * bpp ? 0 : 0xAB) << r << ", " << b;
    }
}

TEST_F(BayerImageProviderTest, RowsShorterThanTheRequestAreNotWritten) {
    BayerImageProvider provider(image(false), false);
    Buffer out(6, 2);
    EXPECT_FALSE(provider.provideImageData(out.bytes.data(), 6, 0, 0, 4, 2, nullptr));
    for (uint8_t b : out.bytes) EXPECT_EQ(b, 0xAB);
}

TEST_F(BayerImageProviderTest, RetainsTheRawImageOnlyWhenAsked) {
    CFakeRawImage* raw = image(false);
    const uint32_t before = raw->retainCount();
    {
        BayerImageProvider kept(raw, true);
        EXPECT_EQ(raw->retainCount(), before + 1);
        BayerImageProvider borrowed(raw, false);
        EXPECT_EQ(raw->retainCount(), before + 1);
    }
    EXPECT_EQ(raw->retainCount(), before);
}

// Threads ask a fresh raw image at once: the samples are decoded once and every band is right.
TEST_F(BayerImageProviderTest, ConcurrentCallsOnAFreshImage) {
    for (int round = 0; round < 4; ++round) {
        CFakeRawImage* raw = image(round % 2 == 1);
        BayerImageProvider provider(raw, false);
        const size_t bpp = provider.linear() ? 4 : 1;
        std::vector<Buffer> bands(8, Buffer(32 * bpp * 2, 3));
        std::vector<char> ok(8, 0);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                ok[t] = provider.provideImageData(bands[t].bytes.data(), bands[t].rowBytes, 0, 3 * t, 32, 3, nullptr);
            });
        for (std::thread& t : threads) t.join();
        for (size_t t = 0; t < 8; ++t) {
            ASSERT_TRUE(ok[t]) << t;
            const uint32_t spp = provider.linear() ? 3 : 1;
            for (uint32_t r = 0; r < 3; ++r)
                for (uint32_t c = 0; c < 32; ++c)
                    ASSERT_EQ(bands[t].at(c, r, 0, bpp), sampleAt(kLeft + c, kTop + uint32_t(3 * t) + r, 0, spp));
        }
    }
}

// At level "3" the filter-chain image is the mosaic itself: rendered, it gives the active area's samples
// with the framework's rows turned the right way up, through tiles of the provider.
TEST_F(BayerImageProviderTest, FilterChainImageRendersTheMosaic) {
    CFakeRawImage* raw = image(false);
    raw->setLevels(4, 4);
    bk::Ref<FLImage> chain = raw->createFilterChainImage(false);
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->extent().width, 32.0);
    ASSERT_EQ(chain->extent().height, 24.0);
    bk::Ref<FLContext> context = FLContext::contextWithOptions(nullptr);
    std::vector<uint16_t> gray(32 * 24);
    ASSERT_TRUE(context->render(chain.get(), gray.data(), 64, FLRect::make(0, 0, 32, 24), kFLFormatL16, nullptr));
    for (uint32_t r = 0; r < 24; ++r)
        for (uint32_t c = 0; c < 32; ++c) ASSERT_EQ(gray[r * 32 + c], sampleAt(kLeft + c, kTop + r, 0, 1)) << c << ", " << r;

    // A failing provider fails the render.
    CFakeRawImage* broken = image(false);
    broken->setLevels(4, 4);
    broken->processingData = []() -> std::shared_ptr<CSensorData> { throwTelmoraException(); };
    bk::Ref<FLImage> failing = broken->createFilterChainImage(false);
    ASSERT_TRUE(failing);
    EXPECT_FALSE(context->render(failing.get(), gray.data(), 64, FLRect::make(0, 0, 32, 24), kFLFormatL16, nullptr));
}

}  // namespace
