// Green reconstruction, colour reconstruction and output conversion, each run on its own.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "recon/v3/tests/BayerV3Fixtures.h"
#include "recon/v3/tests/BayerV3StageHarness.h"

using namespace v3test;

namespace {

// The 7 x 7 neighbourhood of a red or blue site at its centre: greens where the offsets' sum is odd, the
// site's colour where both offsets are even, the other colour elsewhere.
struct neighbourhood_s {
    // Indexed by row, then column, with the site at [3][3], so a pointer to the centre and a
    // stride of 7 samples reach three rows and columns in each direction.
    uint16_t v[7][7];
    neighbourhood_s(uint16_t green, uint16_t site, uint16_t sameColour, uint16_t otherColour = 0) {
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx) {
                uint16_t& s = v[dy + 3][dx + 3];
                // Masking the low bit gives the parity of negative sums too: offset (-1, 0) gives
                // -1 & 1 = 1 and is green, while (-1, -1) gives 0 with an odd dy and takes the
                // other colour.
                if ((dy + dx) & 1) s = green;
                else if (!(dy & 1)) s = sameColour;
                else s = otherColour;
            }
        // Set after the loop, which has already filled the centre with sameColour because both of
        // its offsets are 0.
        v[3][3] = site;
    }
    // Takes the row offset first, the reverse of plane_s::at, which takes x first.
    uint16_t& at(int dy, int dx) { return v[dy + 3][dx + 3]; }
    // Runs the reconstruction for the centre site alone. The threshold goes in squared, and even t
    // = 65535 squares to 4294836225, which still fits 32 bits. The branch taken is reported only
    // when the caller passes a pointer.
    uint16_t green(uint32_t greenEstimate, uint32_t colourEstimate, uint32_t t, bool* flat = nullptr) const {
        bool f = false;
        const uint16_t g = bayerV3ReconstructGreenPixelForTesting(&v[3][3], 7, greenEstimate, colourEstimate, t * t, &f);
        if (flat) *flat = f;
        return g;
    }
};

}  // namespace

// Each case fixes a neighbourhood and both estimates by hand, so no half image or threshold table
// is involved. In the two worked cases delta is a fifth of Gi - Cs and q is Gi / (Cs + delta) with
// 14 fractional bits: 475 / 5 = 95 and 1000 / 620 x 16384 = 26426 in the first, 125 / 5 = 25 and
// 1000 / 900 x 16384 = 18204 in the second.
TEST(BayerV3Green, SiteDecisions) {
    struct case_s {
        const char* name;
        std::function<neighbourhood_s()> make;
        uint32_t greenEstimate, colourEstimate, t;
        uint16_t expected;
        int flat;  // 1 flat branch, 0 not, -1 either
    };
    // The same arithmetic drives the two clamping cases. With greens and site at 65535 and the
    // other samples of that colour at 0, Cs is 49151 and the result would be near 86000. With
    // green 100, site 0 and same colour 40000, Cs is 10000 and delta -1980, so X + delta is
    // negative.
    const case_s cases[] = {
        // Gi = G4 = 1000, Cs = (600 + 3 x 500 + 2) >> 2 = 525, delta 95, q = 26426: (595 q + 8192) >> 14.
        {"flat patch keeps the colour ratio", [] { return neighbourhood_s(1000, 500, 600); }, 1000, 500, 10, 960, 1},
        // The bright north neighbour is left out: Gi = M = 1000, Cs = 875 vertically, delta 25, q = 18204.
        {"a single bright neighbour is an outlier",
         [] {
             neighbourhood_s n(1000, 900, 800);
             n.at(-1, 0) = 3000;
             return n;
         },
         1000, 500, 10, 1028, 0},
        {"an all-zero neighbourhood gives X + delta", [] { return neighbourhood_s(0, 0, 0); }, 0, 0, 10, 0, -1},
        {"above 65535 is clamped", [] { return neighbourhood_s(65535, 65535, 0); }, 65535, 0, 10, 65535, 1},
        {"below 0 is clamped", [] { return neighbourhood_s(100, 0, 40000); }, 100, 0, 10, 0, 1},
        {"threshold 0 never takes the flat branch", [] { return neighbourhood_s(1000, 500, 600); }, 1000, 500, 0,
         960, 0},
    };
    for (const case_s& c : cases) {
        bool flat = false;
        const uint16_t g = c.make().green(c.greenEstimate, c.colourEstimate, c.t, &flat);
        // A tolerance of 0 demands the exact value.
        EXPECT_NEAR(g, c.expected, 0) << c.name;
        if (c.flat >= 0) {
            EXPECT_EQ(flat, c.flat == 1) << c.name;
        }
    }
}

// Runs the whole stage on noise for each of the four phases and checks two rules: green sites of
// the interior keep their mosaic sample, and the two outermost rows and columns repeat the nearest
// interior result.
TEST(BayerV3Green, GreenSitesAndFrame) {
    for (uint32_t phase = 0; phase < 4; ++phase) {
        SCOPED_TRACE("phase " + std::to_string(phase));
        plane_s mosaic(14, 12);
        mosaic.v = noiseMosaic(14, 12, 21 + phase, 1000, 50000).samples;
        // Seven pixels of three interleaved colours make 21 samples a row, which is why the noise
        // that fills it is requested 21 wide.
        plane_s half(7, 6, 0, 3);
        half.v = noiseMosaic(21, 6, 31 + phase, 1000, 50000).samples;
        // One entry for each 16-bit value. The constant 50 will do because no check here depends
        // on which branch a site takes.
        std::vector<uint16_t> thresholds(65536, 50);
        // The fill makes a sample the stage fails to write stand out against its written
        // neighbours or the mosaic.
        plane_s green(14, 12, 0xDEAD);
        bayerV3Context_s c{};
        c.cfaPhase = phase;
        c.greenThresholdTable = thresholds.data();
        bayerV3Workspace_s w{};
        w.greenStageWidth = 14, w.greenStageHeight = 12;
        w.greenStageMosaic = mosaic.data(), w.greenStageMosaicRowBytes = mosaic.rowBytes();
        w.greenStageHalfImage = half.data(), w.greenStageHalfImageRowBytes = half.rowBytes();
        w.greenStageGreen = green.data(), w.greenStageGreenRowBytes = green.rowBytes();
        bayerV3ReconstructGreen(&c, &w);
        for (uint64_t y = 0; y < 12; ++y)
            for (uint64_t x = 0; x < 14; ++x) {
                // Clamping finds the interior sample that a frame position must repeat: (0, 11)
                // maps to (2, 9). An interior position maps to itself, so the comparison only has
                // force on the frame.
                const uint64_t sy = std::clamp<uint64_t>(y, 2, 9), sx = std::clamp<uint64_t>(x, 2, 11);
                EXPECT_EQ(green.at(x, y), green.at(sx, sy)) << "frame " << x << "," << y;
                // Frame positions are left out because they hold a copied result, even where the
                // mosaic has a green sample.
                if (x == sx && y == sy && colourAt(phase, x, y) == 1) {
                    EXPECT_EQ(green.at(x, y), mosaic.at(x, y));
                }
            }
    }
}

namespace {

// A flat green field at level 20000 with the noise of the record's model (variance = level), or a vertical
// step of `step` spreads at column 100; the share of red and blue sites (those within two columns of the
// step, when there is one) that take the flat branch.
double flatShare(float noiseFactor, double step) {
    // Draws the noisy mosaic, derives the half image from it, then decides each red or blue site
    // as the stage would be asked to: estimates from the half image, threshold from the table at
    // the green estimate.
    bayerV3TableCache_s* cache = constantTables();
    reconstructionDataV3_s r = unitRecord(3);
    for (auto& m : r.signalNoiseModels) m = {0.0f, 1.0f, 0.0f, 0.0f};
    std::vector<uint16_t> linear(65536), threshold(65536);
    bayerV3BuildNoiseTables(&r, 1, linear.data(), nullptr, nullptr, nullptr, nullptr, nullptr, 1.0);
    // Built from the linear noise table, so it has to follow the call that fills that table.
    // noiseFactor has no other use in this function.
    bayerV3BuildGreenThresholdTable(threshold.data(), linear.data(), cache->sqrtTable.load(), noiseFactor);

    const uint64_t W = 200, H = 200;
    const double sigma = std::sqrt(20000.0);
    // The fixed seed gives each call the same random draws, so shares for different noise factors
    // are compared on the same field.
    rng_s rng(7);
    plane_s mosaic(W, H);
    for (uint64_t y = 0; y < H; ++y)
        for (uint64_t x = 0; x < W; ++x) {
            // Two uniform draws become one normal draw by the Box-Muller transform. The floor of
            // 1e-12 keeps the logarithm finite and limits the draw to about 7.4 spreads.
            const double u1 = std::max(1e-12, rng.uniform()), u2 = rng.uniform();
            const double gauss = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
            // One sigma is about 141 here, so a step of 20 raises the right half by about 2828.
            // The noise added next follows the raised level, not the base level.
            const double level = 20000.0 + (x >= 100 ? step * sigma : 0.0);
            mosaic.at(x, y) = uint16_t(std::clamp(std::lround(level + gauss * std::sqrt(level)), 0L, 65535L));
        }
    plane_s half(W / 2, H / 2, 0, 3);
    bayerV3Context_s c{};
    c.cfaPhase = 3;
    bayerV3Workspace_s w{};
    w.halfStageWidth = W, w.halfStageHeight = H;
    w.halfStageMosaic = mosaic.data(), w.halfStageMosaicRowBytes = mosaic.rowBytes();
    w.halfStageImage = half.data(), w.halfStageImageRowBytes = half.rowBytes();
    // Must run before the site loop, which reads its colour estimates from this half image.
    bayerV3HalfSizeImage(&c, &w);

    uint32_t sites = 0, flats = 0;
    // The margin of 4 keeps the 7 x 7 neighbourhood inside the mosaic and the neighbouring
    // half-image row and column in range: y = 4 uses half rows 2 and 1, y = 195 uses 97 and 98.
    for (uint64_t y = 4; y + 4 < H; ++y)
        for (uint64_t x = 4; x + 4 < W; ++x) {
            const uint32_t colour = colourAt(3, x, y);
            if (colour == 1) continue;
            // Keeps columns 98 to 101, two on each side of the step. Adding 2 to x rather than
            // subtracting avoids unsigned wrap-around.
            if (step > 0 && (x + 2 < 100 || x > 101)) continue;
            const uint64_t i = y >> 1, j = x >> 1;
            // The second half-image row and column lie on the side the site leans to: y = 4 pairs
            // row 2 with row 1, y = 5 pairs row 2 with row 3.
            const uint64_t i2 = (y & 1) ? i + 1 : i - 1, j2 = (x & 1) ? j + 1 : j - 1;
            auto estimate = [&](uint32_t k) {
                // Bilinear weights of 3/4 and 1/4 on each axis multiply to 9, 3, 3 and 1
                // sixteenths, and the 8 rounds. The sum stays within 16 x 65535, and the result
                // fits the 65536-entry threshold table.
                return (9u * half.at(j, i, k) + 3u * half.at(j, i2, k) + 3u * half.at(j2, i, k) + half.at(j2, i2, k) +
                        8u) >> 4;
            };
            const uint32_t g = estimate(1);
            const uint32_t t = threshold[g];
            bool flat = false;
            bayerV3ReconstructGreenPixelForTesting(&mosaic.at(x, y), int32_t(W), g, estimate(colour), t * t, &flat);
            ++sites;
            flats += flat;
        }
    return double(flats) / sites;
}

}  // namespace

// The printed shares are there to be read when choosing a noise factor and decide nothing. The
// checks below them pin down factors 2 and 3.
TEST(BayerV3Green, NoiseThresholdSeparatesNoiseFromEdges) {
    for (float f : {1.0f, 1.5f, 2.0f, 3.0f})
        std::printf("noise factor %.1f: flat branch on %.1f %% of a noisy flat field, %.1f %% along a 20-sigma step\n",
                    f, 100 * flatShare(f, 0), 100 * flatShare(f, 20));
    EXPECT_GT(flatShare(2.0f, 0), 0.5);
    // Exact equality is meant: not one site beside the step may take the flat branch.
    EXPECT_EQ(flatShare(2.0f, 20), 0.0);
    EXPECT_EQ(flatShare(3.0f, 20), 0.0);
}

namespace {

struct rgbRun_s {
    uint32_t phase = 3;
    // Must not be 0, since runRGB divides by it.
    int32_t knee = 1;
    plane_s mosaic, green, finalGreen, half;
    plane_s map;  // one entry per sample; guided colour when not empty
};

// Takes the run by value because it may fill in finalGreen, which must not show in the caller's
// copy.
std::pair<plane_s, plane_s> runRGB(rgbRun_s run) {
    bayerV3TableCache_s* cache = constantTables();
    bayerV3Context_s c{};
    c.cfaPhase = run.phase;
    c.rgbSqrtTable = cache->sqrtTable.load();
    c.rgbDetailKnee = run.knee;
    // The reciprocal has 16 fractional bits and is truncated, which shows in the results: a knee
    // of 40000 gives 1, not 1.6. For green 10000 the limit of 2500 then becomes 2500 x 10000 /
    // 65536 = 381, and three times that is the 1143 expected in DetailTransfer.
    c.rgbDetailKneeInverse = 65536 / run.knee;
    const uint64_t W = run.mosaic.width, H = run.mosaic.height;
    // Without a final green of its own, a run uses the input green, so the detail is only what
    // interpolation and the square-root round trip leave over.
    if (run.finalGreen.v.empty()) run.finalGreen = run.green;
    plane_s red(W, H, 0xDEAD), blue(W, H, 0xDEAD);
    bayerV3Workspace_s w{};
    w.rgbStageWidth = W, w.rgbStageHeight = H;
    w.rgbStageMosaic = run.mosaic.data(), w.rgbStageMosaicRowBytes = run.mosaic.rowBytes();
    w.rgbStageGreen = run.green.data();
    w.rgbStageFinalGreen = run.finalGreen.data();
    w.rgbStageRed = red.data(), w.rgbStageBlue = blue.data();
    // A single stride serves the green, final green, red and blue planes, so they must all have
    // the mosaic's width.
    w.rgbStagePlaneRowBytes = red.rowBytes();
    w.rgbStageHalfImage = run.half.data(), w.rgbStageHalfImageRowBytes = run.half.rowBytes();
    // The stage reads one byte per sample, so the 16-bit entries are narrowed here. The vector has
    // to live until the stage has run, because the workspace only holds its address.
    std::vector<uint8_t> map(run.map.v.begin(), run.map.v.end());
    // An empty map leaves the flag at 0, which selects the unguided path.
    if (!map.empty()) {
        c.rgbRedBlueHack = 1;
        w.rgbStageMap = map.data(), w.rgbStageMapRowBytes = W;
    }
    bayerV3ReconstructRGB(&c, &w);
    return {red, blue};
}

// A 12 x 12 RGGB mosaic of the given colours, its green plane and a half image of the given colours.
rgbRun_s uniformRun(uint16_t red, uint16_t green, uint16_t blue, uint16_t halfRed, uint16_t halfGreen,
                    uint16_t halfBlue) {
    rgbRun_s run;
    run.mosaic = plane_s(12, 12);
    // Indexed by colourAt: 0 is red, 1 green and 2 blue.
    const uint16_t colours[3] = {red, green, blue};
    for (uint64_t y = 0; y < 12; ++y)
        for (uint64_t x = 0; x < 12; ++x) run.mosaic.at(x, y) = colours[colourAt(3, x, y)];
    run.green = plane_s(12, 12, green);
    // Filled apart from the mosaic so that a case can choose the colour-to-green ratio, which
    // scales the detail, without changing the samples being interpolated.
    run.half = plane_s(6, 6, 0, 3);
    for (uint64_t i = 0; i < 36; ++i) {
        run.half.v[3 * i] = halfRed;
        run.half.v[3 * i + 1] = halfGreen;
        run.half.v[3 * i + 2] = halfBlue;
    }
    return run;
}

// Gives the value left after a trip through the square-root table and back, which the stage's
// results carry too. Squaring and dropping 16 bits undoes a root scaled by 256: 25600 squared over
// 65536 is 10000. The largest 16-bit root still fits 32 bits after squaring and rounding.
uint32_t roundTrip(uint16_t v) {
    const uint32_t s = constantTables()->sqrtTable.load()[v];
    return (s * s + 32768) >> 16;
}

}  // namespace

TEST(BayerV3RGB, DetailTransfer) {
    // (5, 6) is a green site of a red row; its red is a row neighbour, its blue a column neighbour.
    struct case_s {
        const char* name;
        std::function<rgbRun_s()> make;
        int32_t detail;  // added to the final green at (5, 6)
        int32_t knee;
        int64_t red, blue;
    };
    // The third case shows the rules side by side. Red has a ratio of 3, so its detail of 8000 is
    // cut to 10000 / 4 = 2500 and tripled to 7500. Blue has a ratio of 1, so it takes the whole
    // 8000 and ends at 18000.
    const case_s cases[] = {
        {"grey: the detail is added unscaled", [] { return uniformRun(10000, 10000, 10000, 10000, 10000, 10000); },
         2000, 1, 12000, 12000},
        {"dark: factor 1 whatever the ratio", [] { return uniformRun(2000, 2000, 2000, 6000, 2000, 2000); }, 100, 1,
         2100, 2100},
        {"bright red at 3x green: detail limited to a quarter of green, times 3",
         [] { return uniformRun(30000, 10000, 10000, 30000, 10000, 10000); }, 8000, 5000,
         int64_t(roundTrip(30000)) + 7500, 18000},
        {"below the knee the limit shrinks with green / knee",
         [] { return uniformRun(30000, 10000, 10000, 30000, 10000, 10000); }, 8000, 40000,
         int64_t(roundTrip(30000)) + 1143, 18000},
        {"a half-image green of 0 counts as 1", [] { return uniformRun(10000, 10000, 10000, 1000, 0, 1000); }, 100,
         1, 65535, 65535},
        {"results below 0 are 0", [] { return uniformRun(1000, 10000, 1000, 1000, 10000, 1000); }, -10000, 1, 0, 0},
        {"and stop at 65535", [] { return uniformRun(60000, 30000, 60000, 30000, 30000, 30000); }, 35535, 1, 65535,
         65535},
    };
    for (const case_s& c : cases) {
        rgbRun_s run = c.make();
        run.knee = c.knee;
        // Copied in full before one sample is changed, so the detail differs from the other pixels
        // only at (5, 6). The position is x, then y, and lies inside the two-sample frame.
        run.finalGreen = run.green;
        run.finalGreen.at(5, 6) = uint16_t(std::clamp<int32_t>(run.green.at(5, 6) + c.detail, 0, 65535));
        auto [red, blue] = runRGB(run);
        EXPECT_EQ(red.at(5, 6), c.red) << c.name;
        EXPECT_EQ(blue.at(5, 6), c.blue) << c.name;
    }
}

// With a grey half image and the final green equal to the input green, almost no detail is added,
// so a red or blue site should return its own sample. The frame rule is the one checked for green:
// the two outer rows and columns repeat the nearest interior result.
TEST(BayerV3RGB, OwnSitesAndFrame) {
    for (uint32_t phase = 0; phase < 4; ++phase) {
        SCOPED_TRACE("phase " + std::to_string(phase));
        rgbRun_s run;
        run.phase = phase;
        run.mosaic = plane_s(16, 14);
        run.mosaic.v = noiseMosaic(16, 14, 41 + phase, 1000, 50000).samples;
        run.green = plane_s(16, 14);
        run.green.v = noiseMosaic(16, 14, 51 + phase, 1000, 50000).samples;
        run.half = plane_s(8, 7, 20000, 3);  // grey: factor 1
        const plane_s mosaic = run.mosaic;
        auto [red, blue] = runRGB(run);
        for (uint64_t y = 0; y < 14; ++y)
            for (uint64_t x = 0; x < 16; ++x) {
                const uint64_t sy = std::clamp<uint64_t>(y, 2, 11), sx = std::clamp<uint64_t>(x, 2, 13);
                EXPECT_EQ(red.at(x, y), red.at(sx, sy)) << "frame " << x << "," << y;
                EXPECT_EQ(blue.at(x, y), blue.at(sx, sy)) << "frame " << x << "," << y;
                // Frame samples are copies of another site's result and cannot be held against
                // their own mosaic sample.
                if (x != sx || y != sy) continue;
                // A site's own colour comes back with no more than the square-root round trip's error.
                const uint32_t colour = colourAt(phase, x, y);
                if (colour == 0) {
                    EXPECT_NEAR(red.at(x, y), mosaic.at(x, y), 2) << x << "," << y;
                }
                if (colour == 2) {
                    EXPECT_NEAR(blue.at(x, y), mosaic.at(x, y), 2) << x << "," << y;
                }
            }
    }
}

// Compares whole planes for maps of a single code first, then checks exact values at one red site,
// where a single brighter sample reveals which neighbours a code reads.
TEST(BayerV3RGB, GuidedCodes) {
    rgbRun_s base;
    base.mosaic = plane_s(16, 14);
    base.mosaic.v = noiseMosaic(16, 14, 61, 1000, 50000).samples;
    base.green = plane_s(16, 14);
    base.green.v = noiseMosaic(16, 14, 62, 1000, 50000).samples;
    base.half = plane_s(8, 7, 20000, 3);
    auto withMap = [&](std::function<uint16_t(uint64_t, uint64_t)> entry) {
        // Starting from a copy of the same run leaves the map as the only difference between
        // results.
        rgbRun_s run = base;
        run.map = plane_s(16, 14);
        for (uint64_t y = 0; y < 14; ++y)
            for (uint64_t x = 0; x < 16; ++x) run.map.at(x, y) = entry(x, y);
        return runRGB(run);
    };
    const auto bilinear = runRGB(base);
    // 9 to 15 and 0x19 take the plain weights.
    for (const uint16_t code : {9, 10, 11, 12, 13, 14, 15, 0x19}) {
        const auto guided = withMap([=](uint64_t, uint64_t) { return code; });
        EXPECT_EQ(guided.first.v, bilinear.first.v) << code;
        EXPECT_EQ(guided.second.v, bilinear.second.v) << code;
    }
    // Only the low four bits count: 0x12 is 2, 0x18 is 8; a mixed map too.
    for (const uint16_t code : {2, 8}) {
        const auto plain = withMap([=](uint64_t, uint64_t) { return code; });
        const auto marked = withMap([=](uint64_t, uint64_t) { return uint16_t(code | 0x10); });
        EXPECT_EQ(marked.first.v, plain.first.v) << code;
        // Without this check the equality above would also hold if the map were ignored.
        EXPECT_NE(plain.first.v, bilinear.first.v) << code;
    }
    // The orientations differ from each other and from bilinear.
    const auto mixed = withMap([](uint64_t x, uint64_t y) { return uint16_t((x * 3 + y * 5) % 10); });
    EXPECT_NE(mixed.first.v, bilinear.first.v);

    // Code 8 at a red site: the 3 x 3 binomial of the nearest reds in the square-root domain, plus the detail.
    rgbRun_s flat = uniformRun(20000, 10000, 20000, 20000, 20000, 20000);
    flat.mosaic.at(8, 6) = 30000;  // the red two to the right of the red site (6, 6), weight 2 / 16
    flat.map = plane_s(12, 12, 8);
    const uint16_t* q = constantTables()->sqrtTable.load();
    // The binomial weights are 1 2 1, 2 4 2, 1 2 1 sixteenths. The bright red is a side neighbour
    // with weight 2, and the eight samples at 20000 share the other 14. Averaging roots and then
    // squaring differs from averaging the values, so the test has to do it in the same order.
    const uint32_t a = (14u * q[20000] + 2u * q[30000] + 8u) >> 4;
    // The green is flat and the half image grey, so the detail is added unscaled and amounts to
    // the round-trip error of the green.
    const int64_t detail = 10000 - int64_t(roundTrip(10000));
    EXPECT_EQ(runRGB(flat).first.at(6, 6), int64_t((a * a + 32768) >> 16) + detail);
    // The plain weights return the red site's own sample, so the bright neighbour at (8, 6) must
    // leave no trace.
    flat.map = plane_s(12, 12, 9);
    EXPECT_EQ(runRGB(flat).first.at(6, 6), int64_t(roundTrip(20000)) + detail);
    // Code 0 at the same site takes (-2, 0), (0, 0), (2, 0) at 1/4, 1/2, 1/4; code 4 the column, which is flat.
    flat.map = plane_s(12, 12, 0);
    // The centre at 1/2 and the left sample at 1/4 are both 20000, which makes the factor 3. The
    // bright sample has the last quarter, and the 2 rounds.
    const uint32_t h = (3u * q[20000] + q[30000] + 2u) >> 2;
    EXPECT_EQ(runRGB(flat).first.at(6, 6), int64_t((h * h + 32768) >> 16) + detail);
    flat.map = plane_s(12, 12, 4);
    EXPECT_EQ(runRGB(flat).first.at(6, 6), int64_t(roundTrip(20000)) + detail);
}

namespace {

struct outputRun_s {
    // A gain of 1 is written as 4095 on a scale of 4096, so the unit matrix darkens slightly:
    // 65535 becomes (4095 x 16383) >> 10 = 65516.
    int32_t matrix[9] = {4095, 0, 0, 0, 4095, 0, 0, 0, 4095};
    int32_t offsets[3] = {0, 0, 0};
    int32_t shadowLimit = 0;
    const uint16_t* shadowTable = nullptr;
    float magnet = 0.0f;
    const uint16_t* tone = nullptr;
    // Selects bayerV3ConvertOutput2 when true and bayerV3ConvertOutput1 when false.
    bool general = true;
};

std::vector<uint16_t> identityTone() {
    std::vector<uint16_t> t(65536);
    for (uint32_t i = 0; i < 65536; ++i) t[i] = uint16_t(i);
    return t;
}

// One pixel through the output conversion.
std::array<uint16_t, 3> convert(const outputRun_s& run, uint16_t r, uint16_t g, uint16_t b) {
    // Built once and kept for the life of the program, so the pointer stored in the context stays
    // valid in each call.
    static const std::vector<uint16_t> identity = identityTone();
    bayerV3Context_s c{};
    for (int k = 0; k < 9; ++k) c.outputColorMatrix[k] = run.matrix[k];
    for (int k = 0; k < 3; ++k) c.outputColorOffsets[k] = run.offsets[k];
    c.outputToneTable = run.tone ? run.tone : identity.data();
    c.shadowDesaturateLimit = run.shadowLimit;
    c.shadowDesaturateTable = run.shadowTable;
    c.hueMagnetMRStrength = run.magnet;
    // The flag is derived from the size of the strength, so a negative strength enables it too,
    // while the default of 0 leaves it off.
    c.hueMagnetMREnabled = std::fabs(run.magnet) >= 0.024f;
    uint16_t planes[3] = {r, g, b};
    std::array<uint16_t, 3> out{};
    bayerV3Workspace_s w{};
    w.outputStageWidth = w.outputStageHeight = 1;
    w.outputStageRed = &planes[0], w.outputStageGreen = &planes[1], w.outputStageBlue = &planes[2];
    // Each plane is a single 16-bit sample, and the destination is one pixel of three, hence
    // strides of 2 and 6 bytes.
    w.outputStagePlaneRowBytes = 2;
    w.outputStageDestination = out.data();
    w.outputStageDestinationRowBytes = 6;
    (run.general ? bayerV3ConvertOutput2 : bayerV3ConvertOutput1)(&c, &w);
    return out;
}

}  // namespace

TEST(BayerV3Output, PixelArithmetic) {
    std::vector<uint16_t> halfTone(65536);
    // Maps 0 to 1 and 65535 to 32768, so a result tells whether values were brought into range
    // before the table was read.
    for (uint32_t i = 0; i < 65536; ++i) halfTone[i] = uint16_t(i / 2 + 1);
    std::vector<uint16_t> fullGrey(65537, 16384);
    for (bool general : {false, true}) {
        outputRun_s unit;
        unit.general = general;
        EXPECT_EQ(convert(unit, 65535, 65535, 65535), (std::array<uint16_t, 3>{65516, 65516, 65516}));
        outputRun_s doubled = unit;
        // Twice the unit gain takes even the smallest input, 40000, to 79980, so all three
        // channels stop at 65535 and the tone table returns 32768.
        doubled.matrix[0] = doubled.matrix[4] = doubled.matrix[8] = 8190;
        doubled.tone = halfTone.data();
        EXPECT_EQ(convert(doubled, 40000, 50000, 60000), (std::array<uint16_t, 3>{32768, 32768, 32768}));
        // A grey pixel is left alone by any desaturation table; L = 0 never reads one.
        outputRun_s grey = unit;
        grey.shadowLimit = 30000;
        grey.shadowTable = fullGrey.data();
        // The luma weights 1225, 2404 and 467 add up to 4096, so the luma of a grey pixel is its
        // own value and blending towards it changes nothing.
        EXPECT_EQ(convert(grey, 10000, 10000, 10000), convert(unit, 10000, 10000, 10000));
        // Full weight below L: the pixel becomes its luma, (1225 r + 2404 g + 467 b + 2048) >> 12 = 8740.
        EXPECT_EQ(convert(grey, 12000, 8000, 4000), convert(unit, 8740, 8740, 8740));
        // The luma here is about 44841, above the limit of 30000, so even a table of full weights
        // has no effect.
        EXPECT_EQ(convert(grey, 60000, 40000, 30000), convert(unit, 60000, 40000, 30000));  // luma above L
    }
    outputRun_s negative;
    // Takes all three channels below 0. They stop at 0 before the tone table, whose entry 0 is 1,
    // so an output of 0 would mean the table had been skipped.
    negative.offsets[0] = negative.offsets[1] = negative.offsets[2] = -70000;
    negative.tone = halfTone.data();
    EXPECT_EQ(convert(negative, 1000, 2000, 3000), (std::array<uint16_t, 3>{1, 1, 1}));
}

TEST(BayerV3Output, RangeFittingKeepsOrderAndHue) {
    struct case_s {
        const char* name;
        outputRun_s run;
        uint16_t r, g, b;
        bool checkRatio;  // the difference ratio survives to 1 %
    };
    outputRun_s greenGain;
    // Green 60000 becomes 119970 while red and blue stay in range. Cutting green off alone would
    // change the hue, so all three have to be fitted together.
    greenGain.matrix[4] = 8190;
    outputRun_s redDown;
    redDown.offsets[0] = -5000;
    outputRun_s strongRed;  // a colour vector of 40 (F24 range): products beyond 32 bits
    // For red 65535 the product is 163837 x 16383 = 2684141571, more than a signed 32-bit integer
    // can hold.
    strongRed.matrix[0] = 163837;
    const case_s cases[] = {
        {"green alone above 65535", greenGain, 20000, 60000, 30000, true},
        {"red below 0", redDown, 2000, 30000, 20000, true},
        {"a vector of 40", strongRed, 65535, 1000, 2000, false},
    };
    for (const case_s& c : cases) {
        const auto out = convert(c.run, c.r, c.g, c.b);
        // Transformed values, then their order and the ratios of their differences must survive.
        const double R = double((c.run.matrix[0] * int64_t(c.r >> 2)) >> 10) + c.run.offsets[0];
        const double G = double((c.run.matrix[4] * int64_t(c.g >> 2)) >> 10) + c.run.offsets[1];
        const double B = double((c.run.matrix[8] * int64_t(c.b >> 2)) >> 10) + c.run.offsets[2];
        EXPECT_EQ(R > G, out[0] > out[1]) << c.name;
        EXPECT_EQ(G > B, out[1] > out[2]) << c.name;
        // Needs G and B to differ after the transform, which holds in each case. A common scale
        // and shift cancel out of this quotient, so it measures hue independently of the fitting.
        const double ratio = (R - B) / (G - B);
        // Left out for the strong red because fitting shrinks the difference between G and B from
        // 1000 to about 24 levels, where rounding by one level is already about 4 %.
        if (c.checkRatio) {
            EXPECT_NEAR((out[0] - double(out[2])) / (out[1] - double(out[2])), ratio, 0.01 * std::fabs(ratio)) << c.name;
        }
        // The common factor has 12 fractional bits: the extreme channel lands within (spread / 4096) of the limit.
        const double spread = std::max({R, G, B}) - std::min({R, G, B});
        if (std::max({R, G, B}) > 65535) {
            // For the green gain the spread is 99975, so the brightest channel may end about 24
            // levels below 65535, plus 2 for rounding.
            EXPECT_GE(std::max({out[0], out[1], out[2]}), 65535 - spread / 4096 - 2) << c.name;
        }
        if (std::min({R, G, B}) < 0) {
            EXPECT_LE(std::min({out[0], out[1], out[2]}), spread / 4096 + 2) << c.name;
        }
    }
}

TEST(BayerV3Output, HueMagnet) {
    outputRun_s magnet;
    magnet.magnet = 0.48f;
    outputRun_s plain;
    // In the sector R > B > G: h = (B - G) / (R - G) moves to h - k h (1 - h).
    const auto out = convert(magnet, 40000, 10000, 20000);
    // The same pixel without the magnet serves as the reference, so the matrix's slight darkening
    // affects both sides of the comparison.
    const auto ref = convert(plain, 40000, 10000, 20000);
    const double h = (ref[2] - double(ref[1])) / (ref[0] - double(ref[1]));
    const double moved = (out[2] - double(out[1])) / (out[0] - double(out[1]));
    // Here h is about 1/3, so it moves to 0.3333 - 0.48 x 0.3333 x 0.6667 = 0.2267, which takes
    // blue from about 20000 to about 16800. The tolerance of 0.0005 is about 15 levels over this
    // range.
    EXPECT_NEAR(moved, h - 0.48 * h * (1 - h), 0.0005);
    EXPECT_EQ(out[0], ref[0]);
    // Outside the sector, or on its edge, nothing moves.
    for (const auto& p : {std::array<uint16_t, 3>{30000, 30000, 5000}, std::array<uint16_t, 3>{40000, 20000, 10000},
                          std::array<uint16_t, 3>{10000, 20000, 40000}, std::array<uint16_t, 3>{40000, 10000, 10000}})
        EXPECT_EQ(convert(magnet, p[0], p[1], p[2]), convert(plain, p[0], p[1], p[2]));
}

TEST(BayerV3Output, FormsAgreeAndStayInTheirRectangle) {
    // The planes are 10 columns wider than the converted rectangle, so the stride differs from the
    // width and a mix-up of the two would show.
    const uint64_t W = 13, H = 3;
    plane_s red(W + 10, H), green(W + 10, H), blue(W + 10, H);
    red.v = noiseMosaic(W + 10, H, 61, 0, 65535).samples;
    green.v = noiseMosaic(W + 10, H, 62, 0, 65535).samples;
    blue.v = noiseMosaic(W + 10, H, 63, 0, 65535).samples;
    const std::vector<uint16_t> tone = identityTone();
    std::vector<uint16_t> outputs[2];
    for (int form = 0; form < 2; ++form) {
        bayerV3Context_s c{};
        // Unequal gains, with red reaching 79995 at full input, make the two forms agree on range
        // fitting as well as on plain pixels.
        c.outputColorMatrix[0] = 5000, c.outputColorMatrix[4] = 3000, c.outputColorMatrix[8] = 4095;
        c.outputToneTable = tone.data();
        output_s out(W + 4, H + 2);
        bayerV3Workspace_s w{};
        w.outputStageWidth = W, w.outputStageHeight = H;
        w.outputStageColumn = 3, w.outputStageRow = 0;
        w.outputStageRed = red.data(), w.outputStageGreen = green.data(), w.outputStageBlue = blue.data();
        w.outputStagePlaneRowBytes = red.rowBytes();
        // The destination pointer already addresses the first pixel to write. The stage column of
        // 3 must not shift it further, as the rectangle checked below starts at (1, 1).
        w.outputStageDestination = out.pixel(1, 1);
        w.outputStageDestinationRowBytes = out.rowBytes;
        (form ? bayerV3ConvertOutput2 : bayerV3ConvertOutput1)(&c, &w);
        for (uint64_t y = 0; y < H + 2; ++y)
            for (uint64_t x = 0; x < W + 4; ++x) {
                const bool inside = y >= 1 && y <= H && x >= 1 && x <= W;
                // The one-pixel margin on the left, top and bottom and the three on the right must
                // still hold 0xBEEF, so a write past any side is noticed.
                for (int ch = 0; !inside && ch < 3; ++ch) EXPECT_EQ(out.pixel(x, y)[ch], 0xBEEF) << x << "," << y;
            }
        outputs[form] = out.samples;
    }
    // Both forms read the same planes, so the images must match sample for sample, margins
    // included.
    EXPECT_EQ(outputs[0], outputs[1]);
}
