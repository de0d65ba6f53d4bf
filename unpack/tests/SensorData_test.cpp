#include "unpack/CSensorData.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "unpack/tests/UnpackTestUtil.h"

namespace {

// A w x h view (stride w + extra) whose sample (x, y) is 1000 * y + x.
std::shared_ptr<CSensorData> grid(uint32_t w, uint32_t h, uint32_t extra = 3) {
    const uint32_t stride = w + extra;
    auto storage = allocateSensorStorage(size_t(stride) * h * 2);
    auto sd = std::make_shared<CSensorData>(storage, 0u, h, w, stride);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < stride; ++x) sd->row(y)[x] = uint16_t(x < w ? 1000 * y + x : 0xDEAD);
    return sd;
}

}  // namespace

TEST(SensorData, DigestOfAbcIsTheKnownVector) {
    EXPECT_EQ(sensorDigestString("abc", 3), "ba78:16bf:8f01:cfea:4141:40de:5dae:2223:b003:61a3:9617:7a9c:b410:ff61:f200:15ad");
}

TEST(SensorData, DigestCoversRowsWithoutStridePadding) {
    auto sd = grid(5, 3);
    std::vector<uint16_t> rows;
    for (uint32_t y = 0; y < 3; ++y) rows.insert(rows.end(), sd->row(y), sd->row(y) + 5);
    EXPECT_EQ(sd->digestString(), sensorDigestString(rows.data(), rows.size() * 2));
    EXPECT_EQ(sd->digestString().size(), 79u);
}

TEST(SensorData, ConstructorRefusesSamplesOutsideTheStorage) {
    auto storage = allocateSensorStorage(100);
    EXPECT_NO_THROW(CSensorData(storage, 0u, 5, 10, 10));
    EXPECT_TRUE(throwsTelmora([&] { CSensorData(storage, 2u, 5, 10, 10); }));
    EXPECT_TRUE(throwsTelmora([&] { CSensorData(storage, 0u, 5, 10, 9); }));  // stride below the row
    EXPECT_TRUE(throwsTelmora([&] { CSensorData(storage, 0u, 2, 10, 10, 3); }));
    EXPECT_TRUE(throwsTelmora([&] { CSensorData(storage, 0u, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF); }));
}

TEST(SensorData, CopyRectInsideIsAViewAndViewsCompose) {
    auto sd = grid(20, 10);
    auto v = CSensorData::copyRect(sd, makeGeomRect(3, 2, 10, 5));
    EXPECT_EQ(v->data(), sd->data());
    EXPECT_EQ(v->rowStride(), sd->rowStride());
    EXPECT_EQ(v->width(), 10u);
    EXPECT_EQ(v->row(0)[0], 2003);
    auto vv = CSensorData::copyRect(v, makeGeomRect(1, 1, 4, 4));
    EXPECT_EQ(vv->data(), sd->data());
    EXPECT_EQ(vv->row(0)[0], 3004);
    EXPECT_EQ(vv->row(3)[3], 6007);
    sd.reset();
    v.reset();
    EXPECT_EQ(vv->row(3)[3], 6007);  // the storage lives with the view
}

TEST(SensorData, CopyRectOutsideCopiesTheOverlapAndZeroFills) {
    auto sd = grid(20, 10);
    struct Case {
        geomRect_t r;
    } cases[] = {{makeGeomRect(-8, -8, 16, 16)}, {makeGeomRect(15, 5, 10, 10)}, {makeGeomRect(30, 30, 4, 4)},
                 {makeGeomRect(-2, 0, 24, 10)}};
    for (const Case& c : cases) {
        auto out = CSensorData::copyRect(sd, c.r);
        EXPECT_NE(out->data(), sd->data());
        ASSERT_EQ(out->width(), uint32_t(c.r.size.width));
        for (int32_t y = 0; y < c.r.size.height; ++y)
            for (int32_t x = 0; x < c.r.size.width; ++x) {
                const int32_t sx = x + c.r.origin.x, sy = y + c.r.origin.y;
                const bool inside = sx >= 0 && sy >= 0 && sx < 20 && sy < 10;
                ASSERT_EQ(out->row(uint32_t(y))[x], inside ? 1000 * sy + sx : 0) << x << "," << y;
            }
    }
    EXPECT_TRUE(throwsTelmora([&] { CSensorData::copyRect(sd, makeGeomRect(0, 0, 0, 4)); }));
}

TEST(SensorData, PhaseStatistics) {
    // Phases 0..3 hold 100, 200, 300, 400 with a zero sample in phase 0 that must not count.
    auto storage = allocateSensorStorage(8 * 6 * 2);
    auto sd = std::make_shared<CSensorData>(storage, 0u, 6, 8, 8);
    for (uint32_t y = 0; y < 6; ++y)
        for (uint32_t x = 0; x < 8; ++x) sd->row(y)[x] = uint16_t(100 * (1 + ((x & 1) | ((y & 1) << 1))));
    sd->row(0)[0] = 0;
    sd->row(2)[2] = 110;  // phase 0: 100 x 10 + 110 over 11 non-zero samples
    const auto m = sd->meanPerCFAPhase(makeGeomRect(0, 0, 8, 6));
    EXPECT_NEAR(m[0], (100.0 * 10 + 110) / 11, 1e-9);
    EXPECT_EQ(m[1], 200);
    EXPECT_EQ(m[2], 300);
    EXPECT_EQ(m[3], 400);
    EXPECT_TRUE(throwsTelmora([&] { sd->meanPerCFAPhase(makeGeomRect(1, 0, 8, 6)); }));
    const auto d = sd->robustStdDevPerCFAPhase(makeGeomRect(0, 0, 8, 6), {100, 200, 300, 400}, false);
    EXPECT_EQ(d[0], 0);  // one outlier does not move the median
    EXPECT_EQ(d[1], 0);
    EXPECT_EQ(sd->maxGreenBelow({0, 1, 1, 0}, 300), 200);
    EXPECT_EQ(sd->maxGreenBelow({0, 1, 1, 0}, 301), 300);
    EXPECT_EQ(sd->maxGreenBelow({1, 0, 0, 1}, 65535), 400);
}

TEST(SensorData, StitchEvensOutTheRightHalf) {
    const uint32_t w = 64, h = 32;
    auto storage = allocateSensorStorage(size_t(w) * h * 2);
    auto sd = std::make_shared<CSensorData>(storage, 0u, h, w, w);
    std::vector<uint16_t> truth(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double v = 1000 + 20 * std::sin(y * 0.7) * 10 + 3 * x + ((x & 1) ? 50 : 0) + ((y & 1) ? 120 : 0);
            truth[y * w + x] = uint16_t(v);
            // The second output reads 5 % high with an offset of 40.
            sd->row(y)[x] = uint16_t(x >= w / 2 ? std::nearbyint(v * 1.05 + 40) : v);
        }
    EXPECT_TRUE(sd->stitch());
    double worst = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = w / 2; x < w; ++x) worst = std::max(worst, std::fabs(double(sd->row(y)[x]) - truth[y * w + x]));
    EXPECT_LT(worst, 12.0);  // from 100+ before
    // A flat image gives no sound fit: nothing changes.
    auto flat = grid(8, 8);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) flat->row(y)[x] = 500;
    EXPECT_FALSE(flat->stitch());
    EXPECT_EQ(flat->row(3)[6], 500);
}

TEST(SensorData, AccessIsCounted) {
    auto sd = grid(4, 4);
    EXPECT_TRUE(sd->beginAccess());
    EXPECT_TRUE(sd->beginAccess());
    EXPECT_EQ(sd->data()->accessCount(), 2u);
    sd->endAccess();
    sd->endAccess();
    sd->endAccess();  // an unbalanced end leaves the count at zero
    EXPECT_EQ(sd->data()->accessCount(), 0u);
}
