#include <gtest/gtest.h>
#include <cmath>

#include "rawimage/tests/RawImageFixture.h"
#include "platform/sys/System.h"
#include "support/ProcessingLevel.h"
#include "testing/HostApplications.h"

using namespace rawimage_test;
using namespace telmora::rawkit;

namespace {

class RawImageGeometryTest : public RawImageFixture {
protected:
    // A sensor of the given size whose data are not read; activeArea is top, left, bottom, right.
    dngSpec_s sensor(const Methods& methods, uint32_t width, uint32_t height, std::vector<uint32_t> active = {},
                     std::vector<uint32_t> cropOrigin = {}, std::vector<uint32_t> cropSize = {}) {
        dngSpec_s s = camera(methods);
        s.width = width;
        s.height = height;
        s.storedData = std::vector<uint8_t>(16, 0);
        s.activeArea = std::move(active);
        s.defaultCropOrigin = std::move(cropOrigin);
        s.defaultCropSize = std::move(cropSize);
        return s;
    }
};

geomRect_t R(int32_t x, int32_t y, int32_t w, int32_t h) { return makeGeomRect(x, y, w, h); }

TEST_F(RawImageGeometryTest, CropRectByMethodVersion) {
    struct Case {
        const char* method;
        uint32_t width, height;
        std::vector<uint32_t> origin, size;
        geomRect_t crop;
    } cases[] = {
        // Versions 0 and 1: the margin on every side, size trimmed to the 4 x 2 pattern.
        {"1", 4000, 3000, {}, {}, R(8, 8, 3984, 2984)},
        {"1", 4002, 3000, {}, {}, R(8, 8, 3984, 2984)},
        {"0", 4000, 3001, {}, {}, R(8, 8, 3984, 2984)},
        // Version 2: the default crop when it keeps the margin and is even, else the margin rule.
        {"2", 4000, 3000, {6, 10}, {3980, 2970}, R(8, 8, 3984, 2984)},
        {"2", 4000, 3001, {10, 10}, {3970, 2970}, R(10, 10, 3970, 2969)},
        {"2", 4000, 3000, {10, 11}, {3970, 2970}, R(8, 8, 3984, 2984)},
        // From version 3 on the default crop itself.
        {"3", 4000, 3000, {4, 6}, {100, 80}, R(4, 6, 100, 80)},
    };
    for (const Case& c : cases) {
        CRawImage* raw = open(sensor({c.method}, c.width, c.height, {}, c.origin, c.size), c.method);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->cropRect(), c.crop) << c.method << " " << c.width << "x" << c.height;
        EXPECT_EQ(raw->effectiveCropRect(), c.crop) << c.method;
    }
}

TEST_F(RawImageGeometryTest, DngActiveAndCropRectsFromVersion4) {
    struct Case {
        const char* method;
        uint32_t width, height;
        std::vector<uint32_t> active, origin, size;
        geomRect_t activeRect, crop;
    } cases[] = {
        // An odd crop origin moves the active area one sample on; odd sizes lose their last sample.
        {"6", 4000, 3000, {}, {11, 7}, {3970, 2980}, R(1, 1, 3998, 2998), R(11, 7, 3970, 2980)},
        // Versions 4 to 6 keep two samples on every side and start on even offsets.
        {"4", 4000, 3000, {}, {11, 7}, {3970, 2980}, R(1, 1, 3998, 2998), R(10, 6, 3970, 2980)},
        {"4", 4000, 3000, {}, {}, {}, R(0, 0, 4000, 3000), R(2, 2, 3996, 2996)},
        // An odd width whose crop reaches the right edge loses its first column instead.
        {"6", 3999, 3000, {}, {4, 0}, {3995, 3000}, R(1, 0, 3998, 3000), R(4, 0, 3994, 3000)},
        // A crop larger than the active area is cut to it.
        {"6", 100, 80, {}, {2, 2}, {100, 80}, R(0, 0, 100, 80), R(2, 2, 98, 78)},
        // Without a DefaultCropOrigin the crop starts at the active area's origin.
        {"6", 4032, 3016, {8, 16, 3008, 4016}, {}, {}, R(16, 8, 4000, 3000), R(0, 0, 4000, 3000)},
    };
    for (const Case& c : cases) {
        CRawImage* raw = open(sensor({c.method}, c.width, c.height, c.active, c.origin, c.size), c.method);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->effectiveActiveRect(), c.activeRect) << c.method << " " << c.width;
        EXPECT_EQ(raw->effectiveCropRect(), c.crop) << c.method << " " << c.width;
        EXPECT_EQ(raw->effectiveSensorSize(), (geomSize_t{int32_t(c.width), int32_t(c.height)}));
    }
}

TEST_F(RawImageGeometryTest, AlignedCropAndActiveSize) {
    CRawImage* v7 = open(sensor({"6"}, 400, 300, {}, {11, 7}, {300, 200}), "6");
    EXPECT_EQ(v7->alignedCropRect(), R(11, 7, 300, 200));
    EXPECT_EQ(v7->alignedCropRectForBlocks(), R(11, 7, 300, 200));
    CRawImage* odd = open(sensor({"6"}, 4003, 3001), "6");
    EXPECT_EQ(odd->activeSizeAligned(), (geomSize_t{4000, 3000}));
}

TEST_F(RawImageGeometryTest, TargetSizeBySubsampleFactorLevelAndVersion) {
    struct Case {
        const char* method;
        uint32_t factor;
        int32_t level;
        geomSize_t target;
    } cases[] = {
        {"6", 0, 0, {300, 200}},
        {"6", 2, 0, {150, 100}},
        {"6", 8, 0, {37, 25}},
        {"5", 4, 0, {75, 50}},
        {"2", 2, 0, {150, 100}},
        // Levels "2" and "3" answer the whole active area, whatever the factor.
        {"6", 4, kalvoMode2, {400, 300}},
        {"6", 4, kalvoMode3, {400, 300}},
        {"6", 4, kalvoMode1_5, {75, 50}},
    };
    for (const Case& c : cases) {
        CRawImage* raw = open(sensor({c.method}, 400, 300, {}, {50, 40}, {300, 200}), c.method);
        raw->setSubsampleFactor(c.factor);
        if (c.level) raw->setKalvoLevel(c.level);
        EXPECT_EQ(raw->targetSize(), c.target) << c.method << " factor " << c.factor << " level " << c.level;
    }
}

TEST_F(RawImageGeometryTest, ScaledCropAndActiveRects) {
    CRawImage* raw = open(sensor({"6"}, 400, 300, {}, {11, 7}, {300, 200}), "6");
    raw->setSubsampleFactor(2);
    // (11.001, 7.001) scaled by 0.5 is (5.5005, 3.5005): origin (5, 3).
    EXPECT_EQ(raw->scaledCropRect(), R(5, 3, 150, 100));
    raw->setSubsampleFactor(0);
    EXPECT_EQ(raw->scaledCropRect(), R(11, 7, 300, 200));
    // Active area (1, 1) of 398 x 298 after the odd crop origin; factor 4 halves twice.
    raw->setSubsampleFactor(4);
    EXPECT_EQ(raw->effectiveActiveRect(), R(1, 1, 398, 298));
    EXPECT_EQ(raw->scaledActiveRect(), R(0, 0, 99, 74));
}

// A crop narrower than its distance from the left edge (a portrait crop of a landscape sensor) is a crop
// like any other.
TEST_F(RawImageGeometryTest, CropNarrowerThanItsOriginIsKept) {
    for (const char* method : {"3", "6"}) {
        CRawImage* raw = open(sensor({method}, 400, 300, {}, {200, 10}, {150, 100}), method);
        EXPECT_EQ(raw->cropRect(), R(200, 10, 150, 100)) << method;
        EXPECT_EQ(raw->targetSize(), (geomSize_t{150, 100})) << method;
    }
}

// A crop that keeps no extent at all is refused.
TEST_F(RawImageGeometryTest, CropWithoutExtentThrows) {
    CRawImage* raw = open(sensor({"6"}, 400, 300, {}, {400, 10}, {150, 100}), "6");
    EXPECT_TRUE(throwsTelmora([&] { raw->effectiveCropRect(); }));
    EXPECT_TRUE(throwsTelmora([&] { raw->targetSize(); }));
}

TEST_F(RawImageGeometryTest, ThumbnailCropRectIsZeroWithoutOne) {
    CRawImage* raw = open(sensor({"6"}, 40, 30), "6");
    const SXRect r = raw->thumbnailCropRect();
    EXPECT_EQ(r.origin.x, 0.0);
    EXPECT_EQ(r.size.width, 0.0);
}

TEST_F(RawImageGeometryTest, RecordExpressionsReadTheGeometryAndLevels) {
    dngSpec_s s = sensor({"6"}, 401, 301, {}, {11, 7}, {300, 200});
    s.whiteLevel = {4000};
    CRawImage* raw = open(s, "6");
    auto numbers = [&](const char* name) {
        bk::Ref<bk::Object> v = raw->valueForKey(bk::String::create(name).get());
        std::vector<int32_t> out;
        if (bk::Number* n = bk::as<bk::Number>(v.get())) out.push_back(n->int32Value());
        if (bk::Array* a = bk::as<bk::Array>(v.get()))
            for (size_t i = 0; i < a->count(); ++i) out.push_back(a->atAs<bk::Number>(i)->int32Value());
        return out;
    };
    EXPECT_EQ(numbers("sensorSize"), (std::vector<int32_t>{401, 301}));
    EXPECT_EQ(numbers("evenSensorSize"), (std::vector<int32_t>{400, 300}));
    EXPECT_EQ(numbers("activeRect"), (std::vector<int32_t>{1, 1, 400, 300}));
    EXPECT_EQ(numbers("cropRect"), (std::vector<int32_t>{11, 7, 300, 200}));
    EXPECT_EQ(numbers("whiteLevel"), (std::vector<int32_t>{4000}));
    EXPECT_EQ(numbers("sensorMaximum"), (std::vector<int32_t>{4000}));
    EXPECT_EQ(numbers("whiteLevelSource"), (std::vector<int32_t>{0}));
}

TEST_F(RawImageGeometryTest, RecordGivesScalesAndActiveArea) {
    bk::Ref<bk::String> half = bk::String::create("0.5"), areaArray = bk::String::create("4, 2, 24, 16");
    bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create({{"xScale", half.get()}, {"activeRect", areaArray.get()}});
    dngSpec_s s = sensor({"2"}, 40, 30);
    records[key] = cameraRecord({"2"}, "CRawImageAdobeDNG", nullptr, plugin.get());
    CRawImage* raw = open(s, "2");
    EXPECT_EQ(raw->xScale(), 0.5);
    EXPECT_EQ(raw->yScale(), 1.0);
    EXPECT_EQ(raw->effectiveActiveRect(), R(4, 2, 24, 16));
    EXPECT_EQ(raw->scaledActiveRect().size, (geomSize_t{12, 16}));
}

TEST_F(RawImageGeometryTest, UnsupportedImageStillAnswersItsGeometry) {
    dngSpec_s s = sensor({}, 400, 300, {}, {10, 10}, {380, 280});
    s.backwardVersion = dngVersion_t{1, 4, 0, 0};
    CRawImage* raw = nullptr;
    {
        telmora::testing::ScopedHostApplication host(telmora::testing::testHostApplications().applicationB, "1.0");
        raw = open(s);
    }
    ASSERT_NE(dynamic_cast<CRawImageUnsupported*>(raw), nullptr);
    EXPECT_EQ(raw->effectiveSensorSize(), (geomSize_t{400, 300}));
    EXPECT_EQ(raw->effectiveActiveRect(), R(0, 0, 400, 300));
    EXPECT_EQ(raw->effectiveCropRect(), R(10, 10, 380, 280));
}

TEST(GeomPointFromPoint, RoundsHalvesAwayFromZeroAndChecksTheRange) {
    EXPECT_EQ(geomPointFromPoint(2.5, -2.5), (geomPoint_t{3, -3}));
    EXPECT_EQ(geomPointFromPoint(2.4999, -0.4), (geomPoint_t{2, 0}));
    EXPECT_EQ(geomPointFromPoint(2147483647.0, -2147483648.0), (geomPoint_t{2147483647, -2147483647 - 1}));
    EXPECT_TRUE(throwsTelmora([] { geomPointFromPoint(2147483648.0, 0); }));
    EXPECT_TRUE(throwsTelmora([] { geomPointFromPoint(0, -3e9); }));
    EXPECT_TRUE(throwsTelmora([] { geomPointFromPoint(0, std::nan("")); }));
}

}  // namespace
