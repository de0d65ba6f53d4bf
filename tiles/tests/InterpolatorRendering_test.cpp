#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "color/BuiltInColorSpaces.h"
#include "platform/fluxel/FLContext.h"
#include "platform/fluxel/FLFilter.h"
#include "platform/fluxel/FLVector.h"
#include "platform/vec/VecConvert.h"
#include "testing/ColorReference.h"
#include "testing/Expect.h"
#include "tiles/CInterpolatorSubclasses.h"
#include "tiles/CSRAWInterpolator.h"
#include "tiles/tests/TilesTestFixture.h"

using namespace tilestest;
using telmora::testing::convertWithLittleCMS;

namespace {

// Pixel (x, y) of the framework's grid (y up) holds (x, y) / 65535 in red and green and 0.25 in blue.
FLImageRef positionImage(double width, double height) {
    const FLRect extent = FLRect::make(0, 0, width, height);
    return FLImage::perPixel(
        [](const FLPixelRowArgs& a) {
            for (size_t i = 0; i < a.n; ++i) {
                float* p = a.out + 4 * i;
                p[0] = float(a.x + int64_t(i)) / 65535.0f;
                p[1] = float(a.y) / 65535.0f;
                p[2] = 0.25f;
                p[3] = 1.0f;
            }
        },
        {}, kFLFormatRGBAf, &extent);
}

FLImageRef colorImage(float r, float g, float b, double width, double height) {
    return FLImage::filled(FLPixel{r, g, b, 1.0f})->cropped(FLRect::make(0, 0, width, height));
}

// A provider that cannot deliver.
class FailingProvider final : public FLImageProvider {
public:
    bool provideImageData(void*, size_t, size_t, size_t, size_t, size_t, void*) override { return false; }
};

uint16_t sample16(CImageBlock* block, int32_t x, int32_t y, int32_t c) {
    uint16_t v;
    std::memcpy(&v, block->pixels() + size_t(y) * block->rowBytes() + 6 * size_t(x) + 2 * size_t(c), 2);
    return v;
}

uint16_t toU16(float v) { return uint16_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f)); }

class InterpolatorRenderingTest : public TilesTest {
protected:
    // A raw image of method index 8 (P3 output) whose filter-chain image is the given one, at the levels.
    CFakeRawImage* chainImage(FLImageRef image, int32_t effective = 1, int32_t requested = 1) {
        CFakeRawImage* raw = fakeRawImage();
        raw->fake.method = 8;
        raw->setLevels(effective, requested);
        raw->filterChainImage = [this, image](bool) {
            ++builds;
            return image;
        };
        return raw;
    }
    CImageBlock* block(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t bits = 16) {
        return CImageBlock::create(makeGeomRect(x, y, w, h), bits);
    }

    std::atomic<int> builds{0};
};

}  // namespace

TEST_F(InterpolatorRenderingTest, BlocksAreRenderedFromTheRectangleCountedFromTheBottom) {
    CFakeRawImage* raw = chainImage(positionImage(16, 4000));
    CImageBlock* top = block(0, 0, 16, 2048);
    CImageBlock* bottom = block(0, 2048, 16, 1952);
    ASSERT_TRUE(raw->interpolator()->renderFilteredImageIntoBlocks({top, bottom}));
    int wrong = 0;
    for (int32_t r = 0; r < 2048; ++r)
        for (int32_t x = 0; x < 16; ++x) {
            wrong += sample16(top, x, r, 0) != x;
            wrong += sample16(top, x, r, 1) != 3999 - r;  // rows 1952 to 3999 of the framework's grid
            if (r < 1952) wrong += sample16(bottom, x, r, 1) != 1951 - r;
        }
    EXPECT_EQ(wrong, 0);
}

TEST_F(InterpolatorRenderingTest, AGridOfBlocksEqualsOneWholeImageRender) {
    CFakeRawImage* raw = chainImage(positionImage(90, 50));
    CImageBlock* whole = block(0, 0, 90, 50);
    std::vector<CImageBlock*> grid;
    for (int32_t y : {0, 25})
        for (int32_t x : {0, 32, 64}) grid.push_back(block(x, y, x == 64 ? 26 : 32, 25));
    ASSERT_TRUE(raw->interpolator()->renderFilteredImageIntoBlocks(grid));
    ASSERT_TRUE(raw->interpolator()->renderFilteredImageIntoBlocks({whole}));
    int wrong = 0;
    for (CImageBlock* b : grid) {
        const geomRect_t& r = b->rect();
        for (int32_t y = 0; y < r.size.height; ++y)
            for (int32_t x = 0; x < r.size.width; ++x)
                for (int32_t c = 0; c < 3; ++c)
                    wrong += sample16(b, x, y, c) != sample16(whole, r.origin.x + x, r.origin.y + y, c);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(builds.load(), 1);
}

TEST_F(InterpolatorRenderingTest, TheLevelsChooseTheColourSpaceAndFormat) {
    enum class Space { linear, output, gray };
    struct levelCase_s {
        int32_t effective, requested;
        Space space;
    };
    const levelCase_s cases[] = {
        {0, 0, Space::output}, {1, 1, Space::linear}, {2, 2, Space::linear}, {3, 1, Space::linear},
        {4, 4, Space::gray},   {4, 0, Space::output}, {4, 2, Space::linear},
    };
    const std::array<float, 3> colors[] = {{0.5f, 0.5f, 0.5f}, {0.2f, 0.5f, 0.8f}};
    for (const levelCase_s& c : cases)
        for (const std::array<float, 3>& color : colors) {
            SCOPED_TRACE("levels " + std::to_string(c.effective) + "/" + std::to_string(c.requested) + ", colour " +
                         std::to_string(color[2]));
            CFakeRawImage* raw = chainImage(colorImage(color[0], color[1], color[2], 8, 4), c.effective, c.requested);
            CImageBlock* b = block(0, 0, 8, 4);
            std::memset(b->pixels(), 0x77, size_t(b->rowBytes()) * 4);
            ASSERT_TRUE(raw->interpolator()->renderFilteredImageIntoBlocks({b}));
            int wrong = 0;
            if (c.space == Space::gray) {
                // One 16-bit value per pixel at the start of each row; the rest of the row is untouched.
                const float y = 0.222488f * color[0] + 0.716873f * color[1] + 0.060608f * color[2];
                for (int32_t r = 0; r < 4; ++r) {
                    const uint8_t* row = b->pixels() + size_t(r) * b->rowBytes();
                    for (int32_t x = 0; x < 8; ++x) {
                        uint16_t v;
                        std::memcpy(&v, row + 2 * x, 2);
                        wrong += std::abs(int(v) - int(toU16(y))) > 2;
                    }
                    for (size_t k = 16; k < 48; ++k) wrong += row[k] != 0x77;
                }
            } else {
                std::array<float, 3> want = color;
                if (c.space == Space::output)
                    want = convertWithLittleCMS(BuiltInProfile::LinearSRGB, BuiltInProfile::P3D65, color);
                for (int32_t r = 0; r < 4; ++r)
                    for (int32_t x = 0; x < 8; ++x)
                        for (int32_t k = 0; k < 3; ++k)
                            wrong += std::abs(int(sample16(b, x, r, k)) - int(toU16(want[k]))) > 2;
                if (c.space == Space::output && color[0] == 0.5f) {
                    EXPECT_NEAR(sample16(b, 0, 0, 0) / 65535.0, 0.735, 0.001);
                }
            }
            EXPECT_EQ(wrong, 0);
        }
}

TEST_F(InterpolatorRenderingTest, SixParallelRendersMakeSixContextsAndThePoolKeepsFive) {
    emptyRenderContextPoolsForTesting();
    const renderContextPoolCounts_s before = renderContextPoolCounts(false);
    // The one pixel of each of the first six renders waits until all six hold their contexts.
    std::latch allInside(6);
    std::atomic<int> arrivals{0};
    const FLRect extent = FLRect::make(0, 0, 1, 1);
    FLImageRef waiting = FLImage::perPixel(
        [&allInside, &arrivals](const FLPixelRowArgs& a) {
            if (arrivals++ < 6) allInside.arrive_and_wait();
            for (size_t i = 0; i < 4 * a.n; ++i) a.out[i] = 0.5f;
        },
        {}, kFLFormatRGBAf, &extent);
    CFakeRawImage* raw = chainImage(waiting);
    CInterpolator* interpolator = raw->interpolator();
    std::atomic<int> rendered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            CScopedAutoreleasePool threadPool;
            if (interpolator->renderFilteredImageIntoBlocks({block(0, 0, 1, 1)})) ++rendered;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(rendered.load(), 6);
    const renderContextPoolCounts_s after = renderContextPoolCounts(false);
    EXPECT_EQ(after.made - before.made, 6u);
    EXPECT_EQ(after.idle, 5u);
    // The next render takes an idle context.
    ASSERT_TRUE(raw->interpolator()->renderFilteredImageIntoBlocks({block(0, 0, 1, 1)}));
    EXPECT_EQ(renderContextPoolCounts(false).made, after.made);
    EXPECT_EQ(renderContextPoolCounts(true).idle, 0u);
}

TEST_F(InterpolatorRenderingTest, ConcurrentFirstRendersBuildTheImageOnce) {
    CFakeRawImage* raw = fakeRawImage();
    raw->setLevels(1, 1);
    FLImageRef image = positionImage(4, 4);
    raw->filterChainImage = [this, image](bool shouldRetainRawImage) {
        EXPECT_FALSE(shouldRetainRawImage);
        ++builds;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return image;
    };
    CInterpolator* interpolator = raw->interpolator();
    std::latch start(2);
    std::atomic<int> rendered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            CScopedAutoreleasePool threadPool;
            start.arrive_and_wait();
            if (interpolator->renderFilteredImageIntoBlocks({block(0, 0, 4, 4)})) ++rendered;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(rendered.load(), 2);
    EXPECT_EQ(builds.load(), 1);
}

TEST_F(InterpolatorRenderingTest, WhatCannotBeRenderedFailsTheRequestWithOneLine) {
    struct failureCase_s {
        const char* name;
        std::function<bk::Ref<FLImage>()> image;
    };
    const failureCase_s cases[] = {
        {"the image throws", []() -> bk::Ref<FLImage> { throwTelmoraException(); }},
        {"no image", [] { return bk::Ref<FLImage>(); }},
        {"a render that fails",
         [] {
             return FLImage::fromProvider(std::make_shared<FailingProvider>(), 8, 8, kFLFormatRGBA16, nullptr,
                                                    nullptr);
         }},
    };
    for (const failureCase_s& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeRawImage* raw = fakeRawImage();
        raw->setLevels(1, 1);
        int calls = 0;
        raw->filterChainImage = [&](bool) {
            ++calls;
            return c.image();
        };
        for (int request = 0; request < 2; ++request) {
            testing::internal::CaptureStdout();
            EXPECT_FALSE(raw->interpolator()->renderFilteredImageIntoBlocks({block(0, 0, 8, 8)}));
            const std::string said = testing::internal::GetCapturedStdout();
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        }
        EXPECT_EQ(calls, 1);  // never built again
    }
}

TEST_F(InterpolatorRenderingTest, NoBlocksSucceedAndZeroSizeBlocksThrow) {
    CFakeRawImage* raw = chainImage(positionImage(8, 8));
    EXPECT_TRUE(raw->interpolator()->renderFilteredImageIntoBlocks({}));
    EXPECT_EQ(builds.load(), 0);
    for (geomRect_t r : {makeGeomRect(0, 0, 0, 8), makeGeomRect(0, 0, 8, 0)}) {
        SCOPED_TRACE(r.size.width);
        EXPECT_TRUE(throwsTelmora(
            [&] { raw->interpolator()->renderFilteredImageIntoBlocks({CImageBlock::create(r, 16)}); }));
    }
    const size_t idle = renderContextPoolCounts(false).idle;
    EXPECT_GE(idle, 1u);  // the contexts came back
}

namespace {

constexpr uint32_t kSensorWidth = 40, kSensorHeight = 12, kSensorStride = 3 * kSensorWidth + 8;

uint16_t sensorSample(uint32_t x, uint32_t y, uint32_t c) {
    return uint16_t((x * 251u + y * 4099u + c * 16411u + 7u) % 65536u);
}

// Three samples per pixel with padded rows.
std::shared_ptr<CSensorData> rgbSensorData() {
    auto samples = std::make_shared<std::vector<uint16_t>>(size_t(kSensorStride) * kSensorHeight, 0xBEEF);
    for (uint32_t y = 0; y < kSensorHeight; ++y)
        for (uint32_t x = 0; x < kSensorWidth; ++x)
            for (uint32_t c = 0; c < 3; ++c) (*samples)[size_t(y) * kSensorStride + 3 * x + c] = sensorSample(x, y, c);
    auto storage = CSensorStorage::wrap(samples->data(), samples->size() * 2, samples);
    return std::make_shared<CSensorData>(storage, 0u, kSensorHeight, kSensorWidth, kSensorStride, 3);
}

// "FLColorMatrix" giving (0.5 r + 0.1, 0.75 g, b - 0.5 r), and the same on one pixel in float with the
// filter's half-float storage.
bk::Ref<FLFilter> mixingMatrix() {
    bk::Ref<FLFilter> f = FLFilter::filterWithName("FLColorMatrix");
    f->setDefaults();
    f->setValue(FLVector::create({0.5, 0, 0, 0}).get(), "inputRVector");
    f->setValue(FLVector::create({0, 0.75, 0, 0}).get(), "inputGVector");
    f->setValue(FLVector::create({-0.5, 0, 1, 0}).get(), "inputBVector");
    f->setValue(FLVector::create({0.1, 0, 0, 0}).get(), "inputBiasVector");
    return f;
}
std::array<float, 3> mixedPixel(uint32_t x, uint32_t y) {
    float v[3];
    for (uint32_t c = 0; c < 3; ++c) v[c] = float(sensorSample(x, y, c)) / 65535.0f;
    std::array<float, 3> out = {0.5f * v[0] + 0.1f, 0.75f * v[1], v[2] - 0.5f * v[0]};
    for (float& o : out) o = vecHalfToFloat(vecFloatToHalf(o));
    return out;
}

}  // namespace

class SmallRawRenderingTest : public InterpolatorRenderingTest {
protected:
    CFakeRawImage* smallRaw(int32_t level, geomPoint_t cropOrigin) {
        CFakeRawImage* raw = fakeRawImage();
        raw->fake.method = 8;
        raw->fake.cropOrigin = cropOrigin;
        raw->sensorData = rgbSensorData();
        raw->setLevels(level, level);
        raw->renderFilters = [](uint32_t level) {
            EXPECT_EQ(level, 0u);
            bk::Ref<FLFilter> matrix = mixingMatrix();
            return bk::Array::create({matrix.get()});
        };
        return raw;
    }
    bool convert(CFakeRawImage* raw, CImageBlock* b) {
        imageBlockDescriptor_s d;
        raw->interpolator()->fillBlockDescriptor(&d, b, true);
        return raw->interpolator()->convertBlocksWithPreFilters(d);
    }
};

TEST_F(SmallRawRenderingTest, AboveLevelZeroEachBlockRowIsTheSensorRowSegment) {
    CFakeRawImage* raw = smallRaw(1, {4, 2});
    CImageBlock* b = block(2, 3, 10, 4);  // sensor position (6, 5)
    ASSERT_TRUE(convert(raw, b));
    int wrong = 0;
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t x = 0; x < 10; ++x)
            for (int32_t c = 0; c < 3; ++c) wrong += sample16(b, x, r, c) != sensorSample(6 + x, 5 + r, c);
    EXPECT_EQ(wrong, 0);
}

TEST_F(SmallRawRenderingTest, AtLevelZeroTheBlockIsTheFiltersOnTheSamplesInTheOutputSpace) {
    for (uint32_t bits : {16u, 8u}) {
        SCOPED_TRACE(bits);
        CFakeRawImage* raw = smallRaw(0, {4, 2});
        CImageBlock* b = block(2, 3, 10, 4, bits);  // sensor position (6, 5); rows from the even row 4
        ASSERT_TRUE(convert(raw, b));
        int wrong = 0;
        for (int32_t r = 0; r < 4; ++r)
            for (int32_t x = 0; x < 10; ++x) {
                const std::array<float, 3> want =
                    convertWithLittleCMS(BuiltInProfile::LinearSRGB, BuiltInProfile::P3D65, mixedPixel(6 + x, 4 + r));
                for (int32_t c = 0; c < 3; ++c) {
                    if (bits == 16) {
                        wrong += std::abs(int(sample16(b, x, r, c)) - int(toU16(want[c]))) > 2;
                    } else {
                        const uint8_t got = b->pixels()[size_t(r) * b->rowBytes() + 3 * x + c];
                        wrong += std::abs(int(got) - int(std::lround(std::clamp(want[c], 0.0f, 1.0f) * 255))) > 1;
                    }
                }
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(SmallRawRenderingTest, BlocksOutsideTheSensorRowsThrow) {
    struct outsideCase_s {
        const char* name;
        int32_t level;
        geomRect_t rect;
        uint32_t bits;
    };
    const outsideCase_s cases[] = {
        {"past the row's end", 1, makeGeomRect(31, 0, 10, 2), 16},
        {"past the last row", 1, makeGeomRect(0, 9, 8, 4), 16},
        {"level 0 past the row's end", 0, makeGeomRect(36, 0, 5, 2), 16},
        {"level 0 past the last row", 0, makeGeomRect(0, 10, 8, 3), 16},
        {"8-bit rows too short for a copy", 1, makeGeomRect(0, 0, 8, 2), 8},
    };
    for (const outsideCase_s& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeRawImage* raw = smallRaw(c.level, {0, 0});
        EXPECT_TRUE(throwsTelmora([&] { convert(raw, CImageBlock::create(c.rect, c.bits)); }));
    }
    // The largest block that fits.
    EXPECT_TRUE(convert(smallRaw(1, {0, 0}), block(0, 0, 40, 12)));
}

// The dispatch sends methods from 7 on to the filter chain; the older methods do not reach it.
TEST_F(InterpolatorRenderingTest, DispatchRendersTheChainFromMethodSevenOn) {
    struct Case {
        int32_t method;
        bool rendered;
    } cases[] = {{7, true}, {8, true}, {9, true}, {6, false}, {2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        builds = 0;
        CFakeRawImage* raw = chainImage(positionImage(16, 8));
        raw->fake.method = c.method;
        CImageBlock* b = block(2, 1, 8, 4);
        if (c.rendered) {
            EXPECT_TRUE(raw->interpolator()->interpolateAndConvertForBlocks({b}));
        } else {
            // The engines' road, which this small file's records do not render.
            bool rendered = false;
            testing::internal::CaptureStdout();
            const bool threw = throwsTelmora([&] { rendered = raw->interpolator()->interpolateAndConvertForBlocks({b}); });
            testing::internal::GetCapturedStdout();
            EXPECT_TRUE(threw || !rendered);
        }
        EXPECT_EQ(builds.load(), c.rendered ? 1 : 0);
        if (!c.rendered) continue;
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 8; ++x) ASSERT_EQ(sample16(b, x, y, 0), 2 + x) << x << ", " << y;
    }
    // A chain that cannot be rendered fails the request.
    CFakeRawImage* raw = chainImage(FLImage::fromProvider(std::make_shared<FailingProvider>(), 16, 8, kFLFormatRGBA16,
                                                          nullptr, nullptr));
    raw->fake.method = 9;
    EXPECT_FALSE(raw->interpolator()->interpolateAndConvertForBlocks({block(0, 0, 8, 4)}));
}

// The small-raw interpolator copies each block; no blocks (or more than 399) answer false.
TEST_F(SmallRawRenderingTest, TheSmallRawInterpolatorCopiesEachBlock) {
    CFakeRawImage* raw = smallRaw(1, {4, 2});
    raw->fake.method = 2;
    CSRAWInterpolator* interpolator = CSRAWInterpolator::create(raw);
    EXPECT_FALSE(interpolator->interpolateAndConvertForBlocks({}));
    CImageBlock* a = block(0, 0, 10, 4);
    CImageBlock* b = block(10, 4, 6, 3);
    ASSERT_TRUE(interpolator->interpolateAndConvertForBlocks({a, b}));
    EXPECT_EQ(sample16(a, 9, 3, 2), sensorSample(4 + 9, 2 + 3, 2));
    EXPECT_EQ(sample16(b, 5, 2, 0), sensorSample(4 + 15, 2 + 6, 0));
}

// The linearized interpolator copies, then runs the sensor list over each block in place in linear sRGB.
TEST_F(SmallRawRenderingTest, TheLinearizedInterpolatorCopiesThenAppliesTheSensorList) {
    CFakeRawImage* raw = smallRaw(1, {4, 2});
    raw->fake.method = 2;
    int asked = 0;
    raw->sensorList = [&] {
        ++asked;
        bk::Ref<FLFilter> matrix = mixingMatrix();
        return bk::Array::create({matrix.get()});
    };
    CLinearizedInterpolator* interpolator = CLinearizedInterpolator::create(raw);
    EXPECT_EQ(interpolator->tileSize(), raw->targetSize());
    EXPECT_FALSE(interpolator->interpolateAndConvertForBlocks({}));
    CImageBlock* b = block(2, 3, 10, 4);  // sensor position (6, 5)
    ASSERT_TRUE(interpolator->interpolateAndConvertForBlocks({b}));
    EXPECT_EQ(asked, 1);
    int wrong = 0;
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t x = 0; x < 10; ++x) {
            const std::array<float, 3> want = mixedPixel(6 + x, 5 + r);
            for (int32_t c = 0; c < 3; ++c) wrong += std::abs(int(sample16(b, x, r, c)) - int(toU16(want[c]))) > 2;
        }
    EXPECT_EQ(wrong, 0);

    // No sensor list: the copy.
    raw->sensorList = [] { return bk::Ref<bk::Array>(); };
    ASSERT_TRUE(interpolator->interpolateAndConvertForBlocks({b}));
    EXPECT_EQ(sample16(b, 3, 1, 1), sensorSample(9, 6, 1));
}
