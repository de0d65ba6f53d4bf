// Chroma blur and chroma scaling, each run on its own with the context the driver's set-up makes from a
// record.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>

#include "platform/simd/Simd.h"
#include "recon/v3/BayerV3Setup.h"
#include "recon/v3/tests/BayerV3Fixtures.h"
#include "recon/v3/tests/BayerV3StageHarness.h"

using namespace v3test;

TEST(BayerV3ChromaBlur, RadiiAndNoiseScale) {
    struct radii_s {
        float r1, r2;
        int32_t rmin, rmax;
    };
    const radii_s radii[] = {
        {2.9f, 1.5f, 2, 2}, {2.0f, 4.0f, 2, 4}, {0.0f, 0.0f, 0, 0}, {-3.0f, 1.0f, 0, 1},
        {1e9f, 1e9f, kV3ChromaBlurRadiusLimit, kV3ChromaBlurRadiusLimit},
    };
    for (const radii_s& k : radii) {
        reconstructionDataV3_s r = unitRecord(3);
        r.chromaBlurRadius = k.r1, r.chromaBlurRadius2 = k.r2;
        int32_t rmin = -1, rmax = -1;
        bayerV3ChromaBlurRadii(r, &rmin, &rmax);
        EXPECT_EQ(rmin, k.rmin) << k.r1 << " " << k.r2;
        EXPECT_EQ(rmax, k.rmax) << k.r1 << " " << k.r2;
    }
    struct scale_s {
        float factor;
        uint32_t reference[3];
        uint32_t M, k;
    };
    const scale_s scales[] = {
        {0.07f, {100, 100, 100}, 5, 10},
        {3.1623f, {100, 100, 100}, 10240, 10},
        // 3 x 3000^2 x 10240 exceeds 32 bits: the shift comes down until it fits.
        {3.1623f, {3000, 3000, 3000}, 80, 3},
        {1000.0f, {30000, 30000, 30000}, 0, 0},
    };
    for (const scale_s& k : scales) {
        uint32_t M = 0, shift = 0;
        bayerV3ChromaBlurNoiseScale(k.factor, k.reference, &M, &shift);
        EXPECT_EQ(shift, k.k) << k.factor << " " << k.reference[0];
        if (k.M) {
            EXPECT_EQ(M, k.M) << k.factor << " " << k.reference[0];
        }
        const uint64_t A = 3ull * k.reference[0] * k.reference[0];
        if (shift > 0) {
            EXPECT_LE(A * M, 0xFFFFFFFFull) << k.factor;
        }
    }
}

namespace {

struct blurRun_s {
    float r1 = 2.0f, r2 = 2.0f;
    bool threePass = false, earlyOut = false, fillIsolated = false;
    float noiseFactor = 1.0f;
    uint16_t noise = 100;  // the linear spread of every channel at every level
    float edge = 0.0f, edge2 = 0.0f;
    bool vector = false;  // the kernel's vector form, at `target`
    simd::Target target = simd::Target::portable;
};

// The blur of a half-size image (three samples per pixel, linear) with high-frequency weights.
plane_s runBlur(const plane_s& image, const plane_s& weights, const blurRun_s& run) {
    bayerV3TableCache_s* cache = constantTables();
    bayerV3EnsureCacheTables(cache, true);
    static std::vector<uint16_t> noise;
    noise.assign(65536, run.noise);
    bayerV3CallTables_s t{};
    t.redNoiseTable = t.greenNoiseTable = t.blueNoiseTable = noise.data();
    reconstructionDataV3_s r = unitRecord(3);
    r.chromaBlurEnabled = true;
    r.chromaBlurRadius = run.r1, r.chromaBlurRadius2 = run.r2;
    r.powerBlurThreePass = run.threePass, r.powerBlurEarlyOut = run.earlyOut;
    r.noAntiAliasingFilter = run.fillIsolated;
    r.powerBlurNoiseFactor = run.noiseFactor;
    r.chromaBlurEdgeThreshold = run.edge, r.chromaBlurEdgeThreshold2 = run.edge2;
    bayerV3NoiseFacts_s facts;
    for (uint32_t& m : facts.maxNoise) m = run.noise;
    bayerV3Context_s c{};
    c.target = run.target;
    c.useSIMD = run.vector ? 1 : 0;
    bayerV3SetUpChromaBlur(c, r, t, *cache, facts);
    const uint64_t W = image.width, H = image.height;
    plane_s out(W, H, 0xDEAD, 3);
    std::vector<uint16_t> lines(3 * 3 * std::max(W, H) + 16);
    bayerV3Workspace_s w{};
    w.chromaBlurStageWidth = W, w.chromaBlurStageHeight = H;
    w.chromaBlurStageInput = image.v.data(), w.chromaBlurStageOutput = out.data();
    w.chromaBlurStageRowBytes = image.rowBytes();
    w.chromaBlurStageWeights = weights.v.data(), w.chromaBlurStageWeightsRowBytes = weights.rowBytes();
    for (uint32_t k = 0; k < 3; ++k) w.chromaBlurLines[k] = lines.data() + k * 3 * std::max(W, H);
    bayerV3PowerBlur(&c, &w);
    return out;
}

plane_s greyImage(uint64_t w, uint64_t h, std::function<uint16_t(uint64_t, uint64_t)> level) {
    plane_s p(w, h, 0, 3);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x)
            for (uint64_t k = 0; k < 3; ++k) p.at(x, y, k) = level(x, y);
    return p;
}

uint16_t roundTrip(uint16_t v) {
    const uint32_t s = constantTables()->sqrtTable.load()[v];
    return uint16_t((s * s + 32768) >> 16);
}

}  // namespace

TEST(BayerV3ChromaBlur, UnchangedSamplesComeBackSquared) {
    // Radius 0 and weights below 128: every window holds the pixel alone.
    const uint16_t levels[] = {0, 256, 8946, 8947, 40000, 65534, 65535};
    const plane_s image = greyImage(7, 3, [&](uint64_t x, uint64_t) { return levels[x]; });
    const plane_s weights(7, 3, 0);
    blurRun_s run;
    run.r1 = run.r2 = 0.0f;
    const plane_s out = runBlur(image, weights, run);
    const uint16_t expected[] = {0, 256, 8946, 8946, roundTrip(40000), 65532, 65534};
    for (uint64_t x = 0; x < 7; ++x) EXPECT_EQ(out.at(x, 1, 1), expected[x]) << levels[x];
    // Fill isolated: with radius 0 a pixel between two others takes their mean in each direction; the first
    // and last of a line keep their value.
    run.fillIsolated = true;
    const plane_s filled = runBlur(image, weights, run);
    EXPECT_EQ(filled.at(0, 1, 0), 0);
    EXPECT_EQ(filled.at(6, 1, 0), 65534);
    EXPECT_NE(filled.at(3, 1, 0), 8946);
}

TEST(BayerV3ChromaBlur, UniformAreasAndThePrePass) {
    const uint16_t* q = constantTables()->sqrtTable.load();
    auto squared = [](uint32_t v) { return uint16_t((v * v + 32768) >> 16); };
    // Radius 1, weights below 128: three pixels in an interior window, two at a line's end. A mean of
    // three equal working values above 32768 loses one unit (R(3) = 21845), a mean of two keeps it.
    const plane_s flat = greyImage(8, 6, [](uint64_t, uint64_t) { return uint16_t(40000); });
    blurRun_s run;
    run.r1 = run.r2 = 1.0f;
    const plane_s out = runBlur(flat, plane_s(8, 6, 0), run);
    EXPECT_EQ(out.at(0, 0, 1), squared(q[40000]));
    EXPECT_EQ(out.at(3, 2, 1), squared(q[40000] - 2u));
    EXPECT_EQ(out.at(0, 2, 1), squared(q[40000] - 1u));

    // Three passes with the fill: a pixel no neighbour matches takes the mean of its four neighbours in the
    // pre-pass; the kernel (radius 0) keeps it; without the fill it keeps its own value. The outer rows and
    // columns are never filled.
    plane_s spot = greyImage(8, 6, [](uint64_t, uint64_t) { return uint16_t(20000); });
    for (int k = 0; k < 3; ++k) spot.at(3, 2, k) = 60000, spot.at(0, 4, k) = 60000;
    run = blurRun_s{};
    run.r1 = run.r2 = 0.0f;
    run.threePass = true;
    run.noise = 10;
    run.fillIsolated = true;
    const plane_s filled = runBlur(spot, plane_s(8, 6, 0), run);
    EXPECT_EQ(filled.at(3, 2, 0), squared(q[20000]));
    EXPECT_EQ(filled.at(0, 4, 0), squared(q[60000]));
    run.fillIsolated = false;
    const plane_s kept = runBlur(spot, plane_s(8, 6, 0), run);
    EXPECT_EQ(kept.at(3, 2, 0), squared(q[60000]));
    // Images narrower than three pixels: the pre-pass does nothing, the kernel alone runs.
    run.fillIsolated = true;
    const plane_s narrow = greyImage(2, 6, [](uint64_t x, uint64_t y) { return uint16_t(x == 1 && y == 3 ? 60000 : 20000); });
    EXPECT_EQ(runBlur(narrow, plane_s(2, 6, 0), run).at(1, 3, 0), squared(q[60000]));
}

TEST(BayerV3ChromaBlur, NoiseIsSmoothedAndEdgesKept) {
    // A grey step of 20000 between 10000 and 30000 with colour noise of 2 % on each channel: the noise
    // shrinks on both sides, the step stays.
    rng_s rng(3);
    plane_s image(32, 24, 0, 3);
    for (uint64_t y = 0; y < 24; ++y)
        for (uint64_t x = 0; x < 32; ++x)
            for (uint64_t k = 0; k < 3; ++k) {
                const double level = x < 16 ? 10000 : 30000;
                image.at(x, y, k) = uint16_t(level * (1.0 + 0.04 * (rng.uniform() - 0.5)));
            }
    for (const bool earlyOut : {false, true}) {
        for (const bool threePass : {false, true}) {
            SCOPED_TRACE(std::string(earlyOut ? "early out" : "full window") + (threePass ? ", three passes" : ""));
            blurRun_s run;
            run.earlyOut = earlyOut, run.threePass = threePass;
            run.noiseFactor = 3.0f;
            run.noise = 400;
            run.r1 = 2.0f, run.r2 = 4.0f;
            const plane_s weights(32, 24, 200);
            const plane_s out = runBlur(image, weights, run);
            auto spread = [](const plane_s& p, uint64_t x0, uint64_t x1) {
                double sum = 0, sq = 0;
                uint32_t n = 0;
                for (uint64_t y = 4; y < 20; ++y)
                    for (uint64_t x = x0; x < x1; ++x) {
                        const double d = double(p.at(x, y, 0)) - p.at(x, y, 1);
                        sum += d, sq += d * d, ++n;
                    }
                return std::sqrt(sq / n - (sum / n) * (sum / n));
            };
            EXPECT_LT(spread(out, 2, 13), 0.6 * spread(image, 2, 13));
            EXPECT_LT(spread(out, 19, 30), 0.6 * spread(image, 19, 30));
            for (uint64_t y = 0; y < 24; ++y) {
                EXPECT_LT(out.at(14, y, 1), 11000) << y;
                EXPECT_GT(out.at(17, y, 1), 29000) << y;
            }
        }
    }
}

TEST(BayerV3ChromaBlur, EarlyOutHidesPixelsBeyondAStrongNeighbour) {
    // 10000 | 10000 60000 10000 10000 10000: with the early-out the centre (1) stops at the bright pixel;
    // without it the matching pixels beyond are taken.
    const uint16_t row[] = {10000, 10000, 60000, 12000, 12000, 12000, 12000};
    const plane_s image = greyImage(7, 1, [&](uint64_t x, uint64_t) { return row[x]; });
    const plane_s weights(7, 1, 200);
    blurRun_s run;
    run.r1 = run.r2 = 4.0f;
    run.noiseFactor = 3.0f;
    run.noise = 2000;  // wide enough to accept 10000 against 12000, not 60000
    run.earlyOut = true;
    const uint16_t hidden = runBlur(image, weights, run).at(1, 0, 1);
    run.earlyOut = false;
    const uint16_t seen = runBlur(image, weights, run).at(1, 0, 1);
    EXPECT_NEAR(hidden, 10000, 8);
    EXPECT_GT(seen, 10500);
}

// The kernel's vector form gives the portable image at every target: flat and detailed centres, radii
// from 0 to past the lines, the early exits, thresholds from nothing to past 32 bits, the three passes and
// the isolated fill; widths that leave border centres and partial groups at every width.
TEST(BayerV3ChromaBlur, TheVectorKernelGivesThePortableImage) {
    struct case_s {
        float r1, r2;
        bool earlyOut, threePass, fillIsolated;
        float noiseFactor;
        uint16_t noise;
        float edge, edge2;
    } cases[] = {
        {2, 2, false, false, false, 1.0f, 100, 0, 0},       {1, 6, true, false, false, 2.0f, 800, 0, 0},
        {0, 4, true, true, true, 3.0f, 2000, 0.01f, 0.02f}, {5, 12, false, false, true, 1.5f, 400, 0, 0.05f},
        {3, 9, true, false, false, 0.5f, 30000, 16, 16},    {0, 0, false, false, true, 1.0f, 100, 0, 0},
        {8, 40, true, false, false, 4.0f, 1500, 0, 0.01f},  {4, 4, false, true, false, 1.0f, 0, 0, 0},
    };
    uint64_t seed = 1;
    for (const case_s& k : cases)
        for (auto [W, H] : {std::pair<uint64_t, uint64_t>{5, 9}, {23, 30}, {40, 17}, {61, 3}}) {
            plane_s image(W, H, 0, 3), weights(W, H);
            rng_s rng(++seed);
            for (uint64_t y = 0; y < H; ++y)
                for (uint64_t x = 0; x < W; ++x) {
                    // Smooth areas with noise, and edges.
                    const uint32_t base = (x / 7 + y / 5) % 3 == 0 ? 50000 : 9000 + 300 * x;
                    for (uint64_t c = 0; c < 3; ++c)
                        image.at(x, y, c) = uint16_t(std::min<uint32_t>(65535, base / (c + 1) + rng.next() % 3000));
                    const uint32_t pick = rng.next() % 4;
                    weights.at(x, y) = uint16_t(pick == 0 ? 0 : pick == 1 ? 127 : pick == 2 ? 128 : rng.next() % 40000);
                }
            blurRun_s run;
            run.r1 = k.r1, run.r2 = k.r2;
            run.earlyOut = k.earlyOut, run.threePass = k.threePass, run.fillIsolated = k.fillIsolated;
            run.noiseFactor = k.noiseFactor, run.noise = k.noise, run.edge = k.edge, run.edge2 = k.edge2;
            const plane_s portable = runBlur(image, weights, run);
            run.vector = true;
            for (simd::Target target : simd::availableTargets()) {
                run.target = target;
                ASSERT_EQ(runBlur(image, weights, run).v, portable.v)
                    << simd::targetName(target) << " radii " << k.r1 << "-" << k.r2 << " " << W << " x " << H;
            }
        }
}

TEST(BayerV3ChromaBlur, EmptyAndNarrowImages) {
    for (const bool threePass : {false, true}) {
        blurRun_s run;
        run.threePass = threePass;
        // Zero width: nothing written.
        plane_s none(0, 4, 0, 3);
        EXPECT_TRUE(runBlur(none, plane_s(0, 4), run).v.empty());
        // Lines of one to three pixels.
        for (uint64_t w = 1; w <= 3; ++w) {
            const plane_s image = greyImage(w, 5, [](uint64_t x, uint64_t y) { return uint16_t(1000 + 97 * x + 13 * y); });
            const plane_s out = runBlur(image, plane_s(w, 5, 300), run);
            for (uint64_t y = 0; y < 5; ++y)
                for (uint64_t x = 0; x < w; ++x) {
                    EXPECT_NEAR(out.at(x, y, 0), image.at(x, y, 0), 200) << w << " " << x << "," << y;
                }
        }
    }
}

namespace {

std::array<plane_s, 3> randomPlanes(uint64_t w, uint64_t h, uint64_t seed, uint32_t lo, uint32_t hi) {
    std::array<plane_s, 3> p{plane_s(w, h), plane_s(w, h), plane_s(w, h)};
    for (int k = 0; k < 3; ++k) p[k].v = noiseMosaic(w, h, seed + k, lo, hi).samples;
    return p;
}

plane_s uniformHalf(uint64_t w, uint64_t h, uint16_t r, uint16_t g, uint16_t b) {
    plane_s p(w / 2 + 2, h / 2 + 2, 0, 3);
    for (uint64_t i = 0; i < p.width * p.height; ++i) p.v[3 * i] = r, p.v[3 * i + 1] = g, p.v[3 * i + 2] = b;
    return p;
}

int64_t luma(int64_t r, int64_t g, int64_t b) { return (1229 * r + 2417 * g + 450 * b + 2048) >> 12; }

}  // namespace

TEST(BayerV3ChromaScale, PlainFactor) {
    const std::array<plane_s, 3> planes = randomPlanes(12, 10, 70, 2000, 40000);
    const plane_s half = uniformHalf(12, 10, 12000, 20000, 6000);
    const auto out = runScale(planes, half, {});
    for (uint64_t y = 0; y < 10; ++y)
        for (uint64_t x = 0; x < 12; ++x) {
            const int64_t Y = luma(planes[0].at(x, y), planes[1].at(x, y), planes[2].at(x, y));
            const int64_t Yout = luma(out[0].at(x, y), out[1].at(x, y), out[2].at(x, y));
            EXPECT_NEAR(Yout, Y, 3 + Y / 2000) << x << "," << y;
            EXPECT_NEAR(double(out[0].at(x, y)) / out[1].at(x, y), 0.6, 0.002) << x << "," << y;
            EXPECT_NEAR(double(out[2].at(x, y)) / out[1].at(x, y), 0.3, 0.002) << x << "," << y;
        }
    // A black blurred colour gives black; a blurred luma of 1 gives the factor 4096 Y: every channel Y.
    const auto black = runScale(planes, uniformHalf(12, 10, 0, 0, 0), {});
    for (int k = 0; k < 3; ++k) EXPECT_EQ(black[k].v, std::vector<uint16_t>(120, 0));
    const auto one = runScale(planes, uniformHalf(12, 10, 1, 1, 1), {});
    const int64_t Y = luma(planes[0].at(5, 5), planes[1].at(5, 5), planes[2].at(5, 5));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(one[k].at(5, 5), Y);
    // A blurred colour far from the pixel's own: results stop at 65535.
    const auto blue = runScale(planes, uniformHalf(12, 10, 10, 10, 60000), {});
    uint32_t clamped = 0;
    for (uint16_t v : blue[2].v) clamped += v == 65535;
    EXPECT_GT(clamped, 10u);
}

TEST(BayerV3ChromaScale, TheImagesFirstRowAndColumnUseTheirOwnHalfPixel) {
    const std::array<plane_s, 3> planes = randomPlanes(8, 6, 90, 2000, 40000);
    // Four by three half pixels for the block, and the column and row past it that its right and bottom
    // edges read (the block is not at the image's far edges).
    plane_s half(5, 4, 0, 3);
    for (uint64_t j = 0; j < 5; ++j)
        for (uint64_t i = 0; i < 4; ++i) {
            half.at(j, i, 0) = uint16_t(4000 + 3000 * j + 500 * i);
            half.at(j, i, 1) = 20000;
            half.at(j, i, 2) = uint16_t(15000 - 2000 * j - 1000 * i);
        }
    const auto out = runScale(planes, half, {}, true);
    // (0, 0): the half pixel (0, 0) alone; (1, 1) mixes in its neighbours.
    EXPECT_NEAR(double(out[0].at(0, 0)) / out[1].at(0, 0), 4000.0 / 20000.0, 0.002);
    EXPECT_NEAR(double(out[2].at(0, 0)) / out[1].at(0, 0), 15000.0 / 20000.0, 0.002);
    const double red = (9.0 * 4000 + 3.0 * 7000 + 3.0 * 4500 + 7500) / 16.0;
    EXPECT_NEAR(double(out[0].at(1, 1)) / out[1].at(1, 1), red / 20000.0, 0.002);
}

TEST(BayerV3ChromaScale, MethodsFallBackToThePlainFactor) {
    const std::array<plane_s, 3> planes = randomPlanes(12, 10, 80, 2000, 40000);
    const plane_s grey = uniformHalf(12, 10, 20000, 20000, 20000);
    const plane_s saturated = uniformHalf(12, 10, 40000, 8000, 2000);
    const plane_s dark = uniformHalf(12, 10, 1400, 300, 100);  // the detail channels below their low threshold
    const auto plainGrey = runScale(planes, grey, {});
    const auto plainSaturated = runScale(planes, saturated, {});
    const auto plainDark = runScale(planes, dark, {});
    for (const int32_t method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        scaleRun_s run;
        run.method = method;
        const auto g = runScale(planes, grey, run);
        const auto d = runScale(planes, dark, run);
        run.maximumDifference = 0.0f;
        const auto z = runScale(planes, saturated, run);
        run.maximumDifference = 0.5f;
        const auto s = runScale(planes, saturated, run);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(g[k].v, plainGrey[k].v) << "grey blurred colour";
            EXPECT_EQ(d[k].v, plainDark[k].v) << "below the low thresholds";
            EXPECT_EQ(z[k].v, plainSaturated[k].v) << "no detail difference allowed";
        }
        EXPECT_NE(s[1].v, plainSaturated[1].v) << "a saturated colour above the noise is corrected";
    }
    // The hard upsampling changes only the weights of method 0: on a uniform half image nothing.
    scaleRun_s hard;
    hard.hard = true;
    const auto h = runScale(planes, saturated, hard);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(h[k].v, plainSaturated[k].v);
}

TEST(BayerV3ChromaScale, TableDivision) {
    bayerV3TableCache_s* cache = constantTables();
    const uint32_t* reciprocal = cache->reciprocalTable.load();
    const uint8_t* shift = cache->reciprocalShiftTable.load();
    struct case_s {
        int64_t x, n, expected, tolerance;
    };
    const case_s cases[] = {
        {1000, 1000, 4096, 1}, {3000, 1000, 12288, 2}, {1, 1, 4096, 0}, {5, 0, 0, 0},
        {100000, 70000, 6206, 2},  // n limited to 65999
        {100000, -7, 0, 0},        // limited to 0
        {-1000, 1000, -4096, 1},
    };
    for (const case_s& k : cases) {
        EXPECT_NEAR(bayerV3ChromaScaleDivide(k.x, k.n, reciprocal, shift), k.expected, k.tolerance)
            << k.x << " / " << k.n;
    }
}
