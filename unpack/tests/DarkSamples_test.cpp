#include "unpack/DarkSamples.h"

#include <gtest/gtest.h>

#include "unpack/tests/UnpackTestUtil.h"

namespace {

// A w x h view of spp components; component 0 of (x, y) is 100 + 10 * phase, the others 9000.
std::shared_ptr<CSensorData> dark(uint32_t w, uint32_t h, uint32_t spp) {
    auto storage = allocateSensorStorage(size_t(w) * spp * h * 2);
    auto sd = std::make_shared<CSensorData>(storage, 0u, h, w, w * spp, spp);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < spp; ++c)
                sd->row(y)[x * spp + c] = uint16_t(c ? 9000 : 100 + 10 * ((x & 1) | ((y & 1) << 1)));
    return sd;
}

TEST(DarkSamples, RectanglesMustLieInside) {
    auto sd = dark(8, 6, 1);
    for (const geomRect_t& r : {makeGeomRect(-1, 0, 2, 2), makeGeomRect(0, 5, 8, 2), makeGeomRect(7, 0, 2, 1),
                                makeGeomRect(0, 0, -1, 2)})
        EXPECT_TRUE(throwsTelmora([&] { measureDarkSamples(*sd, {makeGeomRect(0, 0, 2, 2), r}, 0, 0); }));
    const darkSampleStatistics_s none = measureDarkSamples(*sd, {}, 0, 0);
    EXPECT_EQ(none.pooledCount, 0u);
    EXPECT_EQ(none.count, (std::array<uint64_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(none.level, (std::array<double, 4>{0, 0, 0, 0}));
}

// Only the first component counts, and phases follow the given origin.
TEST(DarkSamples, FirstComponentByPhaseOfTheOrigin) {
    for (uint32_t spp : {1u, 3u}) {
        SCOPED_TRACE(spp);
        auto sd = dark(8, 6, spp);
        const darkSampleStatistics_s s = measureDarkSamples(*sd, {makeGeomRect(1, 1, 6, 4)}, 1, 0);
        EXPECT_EQ(s.level, (std::array<double, 4>{110, 100, 130, 120}));
        EXPECT_EQ(s.noise, (std::array<double, 4>{0, 0, 0, 0}));
        EXPECT_EQ(s.count, (std::array<uint64_t, 4>{6, 6, 6, 6}));
        EXPECT_EQ(s.pooledLevel, 115);
        EXPECT_EQ(s.pooledCount, 24u);
    }
}

}  // namespace
