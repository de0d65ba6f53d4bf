// Direction map and its despeckle, direction smoothing and sharpening, each run on its own with the context
// the driver's set-up makes from a record.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "recon/v3/BayerV3Setup.h"
#include "recon/v3/tests/BayerV3Fixtures.h"
#include "recon/v3/tests/BayerV3StageHarness.h"

using namespace v3test;

namespace {

constexpr double kPi = 3.14159265358979323846;

// The direction map of a green plane; noise level n at every green level.
struct directionRun_s {
    reconstructionDataV3_s record = directionRecord(false, false);
    bool despeckle = false;
    int32_t noise = 20;
};

plane_s runDirections(const plane_s& green, const directionRun_s& run) {
    reconstructionDataV3_s r = run.record;
    r.directionDespeckle = run.despeckle;
    return runDirectionStage(green, r, std::vector<int32_t>(65536, run.noise));
}

// Only the despeckle on a given map.
plane_s despeckleMap(const plane_s& map) {
    std::vector<uint8_t> bytes(map.v.begin(), map.v.end());
    std::vector<uint64_t> scratch(bayerV3DirectionScratchBytes(map.width, map.height) / 8 + 1);
    bayerV3Workspace_s w{};
    w.directionStageWidth = map.width, w.directionStageHeight = map.height;
    w.directionStageMap = bytes.data(), w.directionStageMapRowBytes = map.width;
    w.directionScratch = reinterpret_cast<uint16_t*>(scratch.data());
    bayerV3DespeckleDirections(nullptr, &w);
    plane_s out(map.width, map.height);
    for (size_t i = 0; i < bytes.size(); ++i) out.v[i] = bytes[i];
    return out;
}

bool inFrame(const plane_s& p, uint64_t x, uint64_t y) {
    return x < 2 || y < 2 || x + 2 >= p.width || y + 2 >= p.height;
}

// An antialiased step edge through the centre along the direction at `degrees` from the row, turning
// towards the down-right diagonal (image rows grow downwards); 4 x 4 supersampled.
plane_s edgePlane(uint64_t w, uint64_t h, double degrees, uint16_t dark, uint16_t bright) {
    plane_s p(w, h);
    const double a = degrees * kPi / 180.0, nx = -std::sin(a), ny = std::cos(a);
    const double cx = w / 2.0, cy = h / 2.0;
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) {
            double cover = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) {
                    const double px = x + (sx + 0.5) / 4 - cx, py = y + (sy + 0.5) / 4 - cy;
                    cover += (px * nx + py * ny) > 0 ? 1.0 / 16 : 0.0;
                }
            p.at(x, y) = uint16_t(std::lround(dark + (bright - dark) * cover));
        }
    return p;
}

}  // namespace

TEST(BayerV3Directions, MapCases) {
    struct case_s {
        const char* name;
        std::function<plane_s()> make;
        directionRun_s run;
        std::function<void(const plane_s& map)> check;
    };
    auto everyInner = [](uint16_t expected) {
        return [=](const plane_s& map) {
            for (uint64_t y = 0; y < map.height; ++y)
                for (uint64_t x = 0; x < map.width; ++x) {
                    EXPECT_EQ(map.at(x, y), inFrame(map, x, y) ? 9 : expected) << x << "," << y;
                }
        };
    };
    directionRun_s corners;
    corners.record = directionRecord(true, false);
    directionRun_s hack;
    hack.record = directionRecord(false, true);
    const case_s cases[] = {
        {"a constant plane is flat inside a frame of 9", [] { return plane_s(20, 16, 3000); }, {}, everyInner(8)},
        {"vertical stripes are vertical",
         [] {
             plane_s p(20, 16);
             for (uint64_t y = 0; y < 16; ++y)
                 for (uint64_t x = 0; x < 20; ++x) p.at(x, y) = (x & 1) ? 30000 : 3000;
             return p;
         },
         {}, everyInner(4)},
        {"horizontal stripes are horizontal",
         [] {
             plane_s p(20, 16);
             for (uint64_t y = 0; y < 16; ++y)
                 for (uint64_t x = 0; x < 20; ++x) p.at(x, y) = (y & 1) ? 30000 : 3000;
             return p;
         },
         {}, everyInner(0)},
        {"a bright point with corners preserved is 9",
         [] {
             plane_s p(20, 16, 3000);
             p.at(10, 8) = 40000;
             return p;
         },
         corners, [](const plane_s& map) { EXPECT_EQ(map.at(10, 8), 9); }},
        {"a bright point without the corner test gets an orientation",
         [] {
             plane_s p(20, 16, 3000);
             p.at(10, 8) = 40000;
             return p;
         },
         {}, [](const plane_s& map) { EXPECT_LT(map.at(10, 8), 8); }},
        {"low-contrast texture without the hack carries no 0x10",
         [] {
             plane_s p(24, 24);
             p.v = noiseMosaic(24, 24, 4, 3000, 3200).samples;
             return p;
         },
         {},
         [](const plane_s& map) {
             for (uint16_t v : map.v) EXPECT_EQ(v & 0x10, 0);
         }},
        {"low-contrast lines with the hack carry 0x10",
         [] {
             plane_s p(24, 24);
             for (uint64_t y = 0; y < 24; ++y)
                 for (uint64_t x = 0; x < 24; ++x) p.at(x, y) = (x % 4 < 2) ? 3000 : 3020;
             return p;
         },
         hack,
         [](const plane_s& map) {
             uint32_t marked = 0;
             for (uint16_t v : map.v) marked += (v & 0x10) != 0;
             EXPECT_GT(marked, 100u);
         }},
    };
    for (const case_s& k : cases) {
        SCOPED_TRACE(k.name);
        k.check(runDirections(k.make(), k.run));
    }
}

TEST(BayerV3Directions, ThresholdsAreLimited) {
    std::vector<int32_t> noise(65536, 1);
    bayerV3CallTables_s tables{};
    tables.directionNoiseTable = noise.data();
    struct case_s {
        float edge, large, corner;
        int32_t tEdge, tLarge, tCorner;
    };
    const case_s cases[] = {
        {2.0f, 2.0f, 16.0f, 256, 512, 16},
        {-1.0f, -0.01f, -3.0f, 607, 607, 607},
        {1e30f, 3.0f, 606.4f, 607, 607, 606},
        {4.74f, 2.37f, 607.0f, 607, 607, 607},
    };
    for (const case_s& k : cases) {
        reconstructionDataV3_s r = directionRecord(false, false);
        r.directionEdgeNoiseFactor = k.edge, r.largeNoiseFactor = k.large, r.directionCornerNoiseFactor = k.corner;
        bayerV3Context_s c{};
        bayerV3SetUpDirections(c, r, tables);
        EXPECT_EQ(c.directionEdgeThreshold, k.tEdge) << k.edge;
        EXPECT_EQ(c.largeNoiseThreshold, k.tLarge) << k.large;
        EXPECT_EQ(c.directionCornerThreshold, k.tCorner) << k.corner;
    }
}

// Clean high-contrast edges every 22.5 degrees: the map gives the edge's code within one step at 90 % of
// the sites next to the edge.
TEST(BayerV3Directions, EdgesGetTheirOrientation) {
    const uint64_t W = 64, H = 64;
    for (uint32_t code = 0; code < 8; ++code) {
        const double degrees = 22.5 * code + 3.0;  // a little off the grid's own angles
        const plane_s green = edgePlane(W, H, degrees, 4000, 40000);
        const plane_s map = runDirections(green, {});
        const double a = degrees * kPi / 180.0, nx = -std::sin(a), ny = std::cos(a);
        uint32_t sites = 0, right = 0;
        for (uint64_t y = 4; y + 4 < H; ++y)
            for (uint64_t x = 4; x + 4 < W; ++x) {
                const double distance = std::fabs((x + 0.5 - W / 2.0) * nx + (y + 0.5 - H / 2.0) * ny);
                if (distance > 1.0) continue;
                ++sites;
                const uint32_t v = map.at(x, y) & 15;
                if (v < 8 && std::min((v - code) & 7, (code - v) & 7) <= 1) ++right;
            }
        SCOPED_TRACE("code " + std::to_string(code));
        std::printf("edge at %.1f degrees: code within one step at %u of %u sites beside it\n", degrees, right, sites);
        ASSERT_GT(sites, 40u);
        EXPECT_GE(double(right) / sites, 0.9) << right << " of " << sites;
    }
}

TEST(BayerV3DirectionDespeckle, Cases) {
    struct case_s {
        const char* name;
        uint64_t w, h;
        std::function<void(plane_s&)> paint;
        std::function<void(const plane_s& before, const plane_s& after)> check;
    };
    auto square = [](uint64_t x0, uint64_t y0, uint64_t n, uint16_t v) {
        return [=](plane_s& p) {
            for (uint64_t y = y0; y < y0 + n; ++y)
                for (uint64_t x = x0; x < x0 + n; ++x) p.at(x, y) = v;
        };
    };
    auto allFlat = [](uint64_t x0, uint64_t y0, uint64_t n) {
        return [=](const plane_s&, const plane_s& after) {
            for (uint64_t y = y0; y < y0 + n; ++y)
                for (uint64_t x = x0; x < x0 + n; ++x) EXPECT_EQ(after.at(x, y), 8) << x << "," << y;
        };
    };
    auto unchanged = [](const plane_s& before, const plane_s& after) { EXPECT_EQ(after.v, before.v); };
    const case_s cases[] = {
        {"a 2 among eight 4s becomes 4", 12, 12,
         [](plane_s& p) {
             std::fill(p.v.begin(), p.v.end(), 4);
             p.at(5, 5) = 2;
         },
         [](const plane_s&, const plane_s& after) { EXPECT_EQ(after.at(5, 5), 4); }},
        {"a 2 among two orientations stays", 12, 12,
         [](plane_s& p) {
             std::fill(p.v.begin(), p.v.end(), 4);
             for (uint64_t x = 0; x < 12; ++x) p.at(x, 6) = 6;
             p.at(5, 5) = 2;
         },
         [](const plane_s&, const plane_s& after) { EXPECT_EQ(after.at(5, 5), 2); }},
        {"the upper-left neighbour's whole byte is taken", 12, 12,
         [](plane_s& p) {
             std::fill(p.v.begin(), p.v.end(), 0x14);
             p.at(5, 5) = 2;
         },
         [](const plane_s&, const plane_s& after) { EXPECT_EQ(after.at(5, 5), 0x14); }},
        {"a 3 x 3 group in a flat area becomes flat", 30, 30, square(10, 10, 3, 6), allFlat(10, 10, 3)},
        {"a 10 x 10 group in a flat area becomes flat", 40, 40, square(12, 12, 10, 6), allFlat(12, 12, 10)},
        {"a 14 x 14 group survives", 40, 40, square(12, 12, 14, 6), unchanged},
        {"a group touching the three outer rows is left alone", 30, 30, square(2, 10, 3, 6), unchanged},
        {"a map of 10 rows is changed only by single samples", 30, 10, square(10, 3, 3, 6), unchanged},
    };
    for (const case_s& k : cases) {
        SCOPED_TRACE(k.name);
        plane_s map(k.w, k.h, 8);
        k.paint(map);
        k.check(map, despeckleMap(map));
    }
}

namespace {

struct smoothRun_s {
    float contrast = 0.25f, amount = 0.5f;
    bool hack = false;
};

// Runs the smoothing on three planes with a map; returns the planes.
std::array<plane_s, 3> runSmoothing(std::array<plane_s, 3> planes, const plane_s& map, const smoothRun_s& run) {
    reconstructionDataV3_s r = unitRecord(3);
    r.smoothDirections = true;
    r.improveContrastAmount = run.contrast, r.smoothingAmount = run.amount;
    r.directionHack = run.hack;
    bayerV3Context_s c{};
    bayerV3SetUpSmoothing(c, r);
    const uint64_t W = map.width, H = map.height;
    std::vector<uint8_t> bytes(map.v.begin(), map.v.end());
    plane_s scratch(W, 15);
    bayerV3Workspace_s w{};
    w.smoothStageWidth = W, w.smoothStageHeight = H;
    w.smoothStageRed = planes[0].data(), w.smoothStageGreen = planes[1].data(), w.smoothStageBlue = planes[2].data();
    w.smoothStagePlaneRowBytes = planes[0].rowBytes();
    w.smoothStageMap = bytes.data(), w.smoothStageMapRowBytes = W;
    w.smoothScratch = scratch.data(), w.planeRowBytes = scratch.rowBytes();
    bayerV3SmoothDirectionsWide(&c, &w);
    return planes;
}

std::array<plane_s, 3> noisePlanes(uint64_t w, uint64_t h, uint64_t seed) {
    std::array<plane_s, 3> p{plane_s(w, h), plane_s(w, h), plane_s(w, h)};
    for (int k = 0; k < 3; ++k) p[k].v = noiseMosaic(w, h, seed + k, 1000, 60000).samples;
    return p;
}

plane_s randomMap(uint64_t w, uint64_t h, uint64_t seed) {
    plane_s m(w, h);
    rng_s rng(seed);
    static constexpr uint16_t kValues[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x12, 0x14, 0x17, 0x19};
    for (auto& v : m.v) v = kValues[rng.next() % 14];
    return m;
}

}  // namespace

TEST(BayerV3Smoothing, Cases) {
    const uint64_t W = 24, H = 20;
    const std::array<plane_s, 3> noisy = noisePlanes(W, H, 40);
    const plane_s map = randomMap(W, H, 41);
    for (const bool hack : {false, true}) {
        SCOPED_TRACE(hack ? "with the hack" : "plain");
        // A constant plane stays constant for any map and parameters.
        for (const smoothRun_s run : {smoothRun_s{0.25f, 0.5f, hack}, smoothRun_s{-2.0f, 1.0f, hack},
                                      smoothRun_s{4.0f, 0.75f, hack}}) {
            const std::array<plane_s, 3> flat{plane_s(W, H, 1234), plane_s(W, H, 40000), plane_s(W, H, 0)};
            const auto out = runSmoothing(flat, map, run);
            for (int k = 0; k < 3; ++k) EXPECT_EQ(out[k].v, flat[k].v) << run.contrast;
        }
        // Amount 0 and a map of 9 change nothing.
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(runSmoothing(noisy, map, {0.25f, 0.0f, hack})[k].v, noisy[k].v);
            EXPECT_EQ(runSmoothing(noisy, plane_s(W, H, 9), {0.25f, 1.0f, hack})[k].v, noisy[k].v);
        }
        // The frame is never written.
        const auto out = runSmoothing(noisy, map, {0.5f, 1.0f, hack});
        for (int k = 0; k < 3; ++k)
            for (uint64_t y = 0; y < H; ++y)
                for (uint64_t x = 0; x < W; ++x)
                    if (inFrame(out[k], x, y)) {
                        EXPECT_EQ(out[k].at(x, y), noisy[k].at(x, y));
                    }
    }
}

TEST(BayerV3Smoothing, FlatAndOrientedSamples) {
    const uint64_t W = 16, H = 16;
    std::array<plane_s, 3> impulse{plane_s(W, H, 1000), plane_s(W, H, 1000), plane_s(W, H, 1000)};
    for (auto& p : impulse) p.at(8, 8) = 17000;
    // Flat without the hack: the 3 x 3 binomial, 1000 + 16000 x 4 / 16 at the centre.
    EXPECT_EQ(runSmoothing(impulse, plane_s(W, H, 8), {0.0f, 1.0f, false})[1].at(8, 8), 5000);
    // With the hack a fully flat sample takes the 5 x 5 binomial (36 / 256) and one beside a non-flat value
    // the 3 x 3.
    plane_s map(W, H, 8);
    map.at(12, 12) = 4;
    EXPECT_EQ(runSmoothing(impulse, map, {0.0f, 1.0f, true})[0].at(8, 8), 1000 + 16000 * 36 / 256);
    for (auto& p : impulse) p.at(11, 11) = 17000;
    EXPECT_EQ(runSmoothing(impulse, map, {0.0f, 1.0f, true})[0].at(11, 11), 5000);

    // A vertical step with orientation 4 along it: contrast 0 keeps the columns (the along value of a
    // column is the column's own level); a positive contrast steepens the step.
    std::array<plane_s, 3> step{plane_s(W, H), plane_s(W, H), plane_s(W, H)};
    for (auto& p : step)
        for (uint64_t y = 0; y < H; ++y)
            for (uint64_t x = 0; x < W; ++x) p.at(x, y) = x < 8 ? 10000 : x == 8 ? 20000 : 30000;
    const plane_s vertical(W, H, 4);
    const auto kept = runSmoothing(step, vertical, {0.0f, 1.0f, false});
    EXPECT_EQ(kept[2].v, step[2].v);
    const auto steeper = runSmoothing(step, vertical, {1.0f, 1.0f, false});
    EXPECT_LT(steeper[2].at(7, 8), 10000);
    EXPECT_GT(steeper[2].at(9, 8), 30000);
    EXPECT_EQ(steeper[2].at(4, 8), 10000);
}

namespace {

// The 10-90 % rise of row y across a step from lo to hi, in samples.
double rise(const plane_s& p, uint64_t y, double lo, double hi) {
    auto crossing = [&](double level) {
        for (uint64_t x = 1; x < p.width; ++x)
            if (p.at(x, y) >= level && p.at(x - 1, y) < level)
                return double(x - 1) + (level - p.at(x - 1, y)) / double(p.at(x, y) - p.at(x - 1, y));
        return -1.0;
    };
    return crossing(lo + 0.9 * (hi - lo)) - crossing(lo + 0.1 * (hi - lo));
}

}  // namespace

TEST(BayerV3Sharpen, Cases) {
    plane_s noisy(40, 12);
    noisy.v = noiseMosaic(40, 12, 50, 1000, 60000).samples;
    auto roundTrip = [](const plane_s& p) {
        const uint16_t* q = constantTables()->sqrtTable.load();
        plane_s r = p;
        for (auto& v : r.v) v = uint16_t((uint32_t(q[v]) * q[v] + 32768) >> 16);
        return r;
    };
    for (const float softness : {0.0f, 1.2f}) {
        SCOPED_TRACE(softness > 0 ? "with the edge mask" : "without the edge mask");
        sharpenRun_s run;
        run.softness = softness;
        // Intensity 0: the square of the square root.
        run.intensity = 0.0f;
        EXPECT_EQ(runSharpen(noisy, run).v, roundTrip(noisy).v);
        run.intensity = 0.5f;
        // A flat plane is unchanged.
        const plane_s flat(40, 12, 20000);
        EXPECT_EQ(runSharpen(flat, run).v, roundTrip(flat).v);
        // Tiles of one to three rows: every row filtered with repeated edge rows, so a vertical step
        // sharpens alike in every row.
        for (uint64_t rows = 1; rows <= 3; ++rows) {
            plane_s step(40, rows);
            for (uint64_t y = 0; y < rows; ++y)
                for (uint64_t x = 0; x < 40; ++x) step.at(x, y) = x < 20 ? 5000 : 30000;
            const plane_s out = runSharpen(step, run);
            EXPECT_LT(out.at(19, 0), 5000) << rows;
            for (uint64_t y = 1; y < rows; ++y) {
                EXPECT_EQ(std::vector<uint16_t>(out.v.begin() + y * 40, out.v.begin() + y * 40 + 40),
                          std::vector<uint16_t>(out.v.begin(), out.v.begin() + 40));
            }
        }
    }
}

TEST(BayerV3Sharpen, LargeDetailIsLimited) {
    // In the square-root domain the change at a step never exceeds the absolute limit by more than rounding.
    const uint16_t* q = constantTables()->sqrtTable.load();
    plane_s step(40, 12);
    for (uint64_t y = 0; y < 12; ++y)
        for (uint64_t x = 0; x < 40; ++x) step.at(x, y) = x < 20 ? 1000 : 60000;
    for (const float limit : {300.0f, 1000.0f}) {
        sharpenRun_s run;
        run.intensity = 4.0f;
        run.limit = limit;
        run.edgeIntensity = 1000.0f;  // the gate is open from a detail of 66 on
        const plane_s out = runSharpen(step, run);
        double largest = 0;
        for (uint64_t x = 0; x < 40; ++x) {
            const double before = q[step.at(x, 6)];
            const double after = std::sqrt(double(out.at(x, 6)) * 65535.0);
            largest = std::max(largest, std::fabs(after - before));
        }
        EXPECT_LE(largest, limit + 2.0) << limit;
        EXPECT_GT(largest, 0.5 * limit) << limit;
    }
}

TEST(BayerV3Sharpen, GainsAreHalvedIntoSixteenBits) {
    std::vector<uint16_t> root(65536, 0), threshold(65536), limit(65536);
    bayerV3CallTables_s t{};
    t.greenNoiseTable = root.data();
    t.sharpenThresholdTable = threshold.data();
    t.sharpenLimitTable = limit.data();
    reconstructionDataV3_s r = unitRecord(3);
    r.sharpenRadius = 1.0f, r.sharpenIntensity = 1.0f, r.sharpenAbsoluteLimit = 65535.0f;
    r.sharpenEdgeIntensity = 1.0f;
    bayerV3Context_s c{};
    bayerV3SetUpSharpen(c, r, t, constantTables()->sqrtTable.load());
    // A detail of 100 gains twice itself: 32768 x 100 >> 14.
    EXPECT_EQ(limit[100], 200);
    EXPECT_EQ(limit[0], 0);
    EXPECT_EQ(c.sharpenEdgeGain, 32768u);
    EXPECT_EQ(c.sharpenEdgeShift, 15u);
}

// A slanted edge with noise below the threshold: the rise gets shorter, and a noisy flat area is left alone.
TEST(BayerV3Sharpen, ShortensEdgesAndLeavesNoise) {
    const uint64_t W = 64, H = 32;
    plane_s edge(W, H);
    for (uint64_t y = 0; y < H; ++y)
        for (uint64_t x = 0; x < W; ++x) {
            const double t = (double(x) - 32.0 - 0.2 * double(y)) / 2.0;
            edge.at(x, y) = uint16_t(std::lround(8000 + 24000 / (1 + std::exp(-2.0 * t))));
        }
    plane_s noise(W, H);
    rng_s rng(60);
    for (auto& v : noise.v) v = uint16_t(20000 + int(rng.next() % 200) - 100);  // at most about 90 root units
    sharpenRun_s run;
    run.radius = 1.5f, run.intensity = 1.0f, run.limit = 4000.0f, run.softness = 1.0f, run.noise = 3.0f;
    run.edgeIntensity = 100.0f;
    run.rootNoise = 60;  // threshold 180 root units, far above the noise
    const plane_s sharpened = runSharpen(edge, run);
    for (uint64_t y = 8; y < 24; y += 4) {
        const double before = rise(edge, y, 8000, 32000), after = rise(sharpened, y, 8000, 32000);
        std::printf("row %llu: 10-90 %% rise %.2f before, %.2f after\n", (unsigned long long)y, before, after);
        EXPECT_GT(before, 0);
        EXPECT_LT(after, 0.8 * before) << y;
    }
    const plane_s kept = runSharpen(noise, run);
    const uint16_t* q = constantTables()->sqrtTable.load();
    for (size_t i = 0; i < noise.v.size(); ++i) {
        const uint32_t root = q[noise.v[i]];
        ASSERT_EQ(kept.v[i], uint16_t((root * root + 32768) >> 16)) << i;
    }
}
