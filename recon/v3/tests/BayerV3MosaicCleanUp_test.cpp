// Black despeckle, highlight recovery, stuck pixels and the aberration/vignette stage, each run on its own
// with the context the driver's set-up makes from a record.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "recon/v3/BayerV3Setup.h"
#include "recon/v3/tests/BayerV3Fixtures.h"
#include "recon/v3/tests/BayerV3StageHarness.h"

using namespace v3test;

namespace {

void colourOfPhase(uint32_t phase, uint32_t colourOf[4]) {
    for (uint32_t k = 0; k < 4; ++k) colourOf[k] = bayerV3PositionColour(phase, k);
}

// A plane whose sites of each colour hold one level.
plane_s colourPlane(uint64_t w, uint64_t h, uint32_t phase, uint16_t red, uint16_t green, uint16_t blue) {
    plane_s p(w, h);
    const uint16_t levels[3] = {red, green, blue};
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) p.at(x, y) = levels[colourAt(phase, x, y)];
    return p;
}

// Black despeckle: black 1000 and dark noise 20 on every position, noise factor 3 (T = 1060, dark level 960,
// noise limit 40, fade from 1000).
reconstructionDataV3_s despeckleRecord(bool extend) {
    reconstructionDataV3_s r = unitRecord(3);
    for (int k = 0; k < 4; ++k) r.blackLevels[k] = 1000.0f, r.darkNoise[k] = 20.0f;
    r.despeckleBlackNoiseEnabled = true;
    r.blackDespeckleNoiseFactor = 3.0f;
    r.blackLevelExtendEnabled = extend;
    return r;
}

plane_s runDespeckle(const reconstructionDataV3_s& r, const plane_s& input, bool inPlace = true) {
    bayerV3Context_s c{};
    c.cfaPhase = 3;
    uint32_t colourOf[4];
    colourOfPhase(3, colourOf);
    bayerV3SetUpDespeckle(c, r, colourOf);
    plane_s in = input, out(input.width, input.height, 0xDEAD), scratch(input.width, 5);
    bayerV3Workspace_s w{};
    w.despeckleStageWidth = input.width, w.despeckleStageHeight = input.height;
    w.despeckleStageInput = in.data(), w.despeckleStageInputRowBytes = in.rowBytes();
    plane_s& target = inPlace ? in : out;
    w.despeckleStageOutput = target.data(), w.despeckleStageOutputRowBytes = target.rowBytes();
    w.despeckleScratch = scratch.data();
    w.planeRowBytes = scratch.rowBytes();
    c.stages[bayerV3StageIndex(kV3StageBlackDespeckle)].function(&c, &w);
    return target;
}

}  // namespace

TEST(BayerV3Despeckle, Cases) {
    struct case_s {
        const char* name;
        bool extend;
        uint64_t w, h;
        std::function<void(plane_s&)> prepare;
        int expected;  // the value at (6, 6), or -1 for "equals the input everywhere"
    };
    auto flatWith = [](uint16_t level, uint16_t centre) {
        return [=](plane_s& p) {
            std::fill(p.v.begin(), p.v.end(), level);
            p.at(6, 6) = centre;
        };
    };
    const case_s cases[] = {
        {"four rows are a copy", false, 12, 4, [](plane_s& p) { p.v = noiseMosaic(12, 4, 1, 0, 2000).samples; }, -1},
        {"four columns are a copy", false, 4, 12, [](plane_s& p) { p.v = noiseMosaic(4, 12, 2, 0, 2000).samples; },
         -1},
        {"a zero site at black takes its neighbours' mean", false, 12, 12, flatWith(1000, 0), 1000},
        {"exactly the noise limit above the mean stays", false, 12, 12, flatWith(1000, 1040), 1040},
        {"one above the noise limit is replaced", false, 12, 12, flatWith(1000, 1041), 1000},
        {"the noise limit below the mean stays", false, 12, 12, flatWith(1000, 960), 960},
        // m = 1030, halfway between the fade level and T: (200 x 30 x 1092 + 32768) >> 16 = 100 stays.
        {"halfway up the fade about half of the difference stays", false, 12, 12, flatWith(1030, 1230), 1130},
        // m = 1060: 200 x 60 x 1092 / 65536 = 199.96.
        {"at the top of the fade nearly all of it stays", false, 12, 12, flatWith(1060, 1260), 1260},
        {"a bright area is left alone", false, 12, 12, flatWith(2000, 3000), 3000},
        {"a site below the dark level is replaced even in a bright area", false, 12, 12, flatWith(2000, 100), 2000},
        // (65535 - 1059) x (59 x 1092) exceeds 32 bits; the site stays bright.
        {"a hot site in a dark area keeps its sign", false, 12, 12, flatWith(1059, 65535), 64445},
        // E = 1020: 1020 - ((1021 - 1010) >> 1).
        {"extension: a neutral patch below black plus noise is raised halfway", true, 12, 12, flatWith(1010, 1010),
         1015},
        {"extension: black plus noise is never changed", true, 12, 12, flatWith(1020, 1020), 1020},
        {"extension: a coloured patch is not changed", true, 12, 12,
         [](plane_s& p) {
             p = colourPlane(12, 12, 3, 1019, 1001, 1001);
         },
         1019},
    };
    for (const case_s& k : cases) {
        SCOPED_TRACE(k.name);
        plane_s in(k.w, k.h);
        k.prepare(in);
        const plane_s out = runDespeckle(despeckleRecord(k.extend), in);
        if (k.expected < 0) {
            EXPECT_EQ(out.v, in.v);
        } else {
            EXPECT_EQ(out.at(6, 6), k.expected);
        }
    }
}

TEST(BayerV3Despeckle, InPlaceEqualsOtherPlaneAndLeavesTheFrame) {
    for (const bool extend : {false, true}) {
        SCOPED_TRACE(extend ? "with the extension" : "plain");
        plane_s in(37, 23);
        in.v = noiseMosaic(37, 23, 9, 900, 1150).samples;
        const plane_s a = runDespeckle(despeckleRecord(extend), in, true);
        const plane_s b = runDespeckle(despeckleRecord(extend), in, false);
        EXPECT_EQ(a.v, b.v);
        EXPECT_NE(a.v, in.v);
        for (uint64_t y = 0; y < 23; ++y)
            for (uint64_t x = 0; x < 37; ++x)
                if (x < 2 || y < 2 || x + 2 >= 37 || y + 2 >= 23) {
                    EXPECT_EQ(a.at(x, y), in.at(x, y)) << x << "," << y;
                }
    }
}

// Highlight recovery per photosite: red, green, blue, clip levels, the channel asked for.
TEST(BayerV3Highlights, Pixel) {
    struct case_s {
        const char* name;
        int32_t r, g, b, cr, cg, cb;
        uint32_t channel;
        int32_t expected;
    };
    const case_s cases[] = {
        {"all clipped: red becomes the largest clip level", 65535, 65535, 65535, 60000, 50000, 55000, 0, 60000},
        {"all clipped: green too", 65535, 65535, 65535, 60000, 50000, 55000, 1, 60000},
        {"all clipped: blue too", 65535, 65535, 65535, 55000, 50000, 60000, 2, 60000},
        {"a clipped green with dark red and blue comes out at its clip", 1000, 65535, 1000, 60000, 50000, 55000, 1,
         50000},
    };
    for (const case_s& k : cases) {
        EXPECT_EQ(bayerV3RecoverHighlightPixel(k.r, k.g, k.b, k.cr, k.cg, k.cb, k.channel), k.expected) << k.name;
    }
    // Equal red and blue clips: red is rebuilt, blue keeps its value.
    const int32_t red = bayerV3RecoverHighlightPixel(45000, 20000, 45000, 50000, 40000, 50000, 0);
    const int32_t blue = bayerV3RecoverHighlightPixel(45000, 20000, 45000, 50000, 40000, 50000, 2);
    EXPECT_GT(red, 45000);
    EXPECT_EQ(blue, 45000);
}

namespace {

plane_s runHighlights(const reconstructionDataV3_s& r, uint32_t phase, const plane_s& input,
                      int32_t* clips = nullptr) {
    bayerV3Context_s c{};
    c.cfaPhase = phase;
    uint32_t colourOf[4];
    colourOfPhase(phase, colourOf);
    bayerV3SetUpHighlights(c, r, colourOf);
    plane_s p = input, scratch(input.width, 3);
    bayerV3Workspace_s w{};
    w.highlightStageWidth = p.width, w.highlightStageHeight = p.height;
    w.highlightStagePlane = p.data(), w.highlightStagePlaneRowBytes = p.rowBytes();
    w.highlightScratch = scratch.data(), w.planeRowBytes = scratch.rowBytes();
    bayerV3HighlightRecovery(&c, &w);
    if (clips) std::copy(c.highlightClip, c.highlightClip + 3, clips);
    return p;
}

}  // namespace

TEST(BayerV3Highlights, Plane) {
    reconstructionDataV3_s r = unitRecord(3);
    r.HREnabled = true;
    r.HRGreenClip = 0.9f;
    for (int k = 0; k < 3; ++k) r.clipLevels[k] = 60000.0f;
    for (uint32_t phase = 0; phase < 4; ++phase) {
        SCOPED_TRACE("phase " + std::to_string(phase));
        r.bitmapType = phase;
        // Below 0.8 of every clip level nothing changes.
        plane_s below(16, 12);
        below.v = noiseMosaic(16, 12, phase, 30000, 43000).samples;
        EXPECT_EQ(runHighlights(r, phase, below).v, below.v);

        // A bright random plane: the frame keeps its values, and the result is that of each photosite from
        // the input (a second run on the result's own input gives the same).
        plane_s bright(17, 13);
        bright.v = noiseMosaic(17, 13, 10 + phase, 40000, 65535).samples;
        const plane_s out = runHighlights(r, phase, bright);
        EXPECT_NE(out.v, bright.v);
        for (uint64_t y = 0; y < 13; ++y)
            for (uint64_t x = 0; x < 17; ++x)
                if (y == 0 || y == 12 || x < 2 || x + 2 >= 17) {
                    EXPECT_EQ(out.at(x, y), bright.at(x, y)) << x << "," << y;
                }
        // Changing one photosite changes only its own 3 x 3 neighbourhood: no result reads a rewritten value.
        plane_s moved = bright;
        moved.at(8, 6) = 65535;
        const plane_s out2 = runHighlights(r, phase, moved);
        for (uint64_t y = 0; y < 13; ++y)
            for (uint64_t x = 0; x < 17; ++x)
                if (std::abs(int(x) - 8) > 1 || std::abs(int(y) - 6) > 1) {
                    EXPECT_EQ(out2.at(x, y), out.at(x, y)) << x << "," << y;
                }
    }
}

TEST(BayerV3Highlights, ClipLevelsAboveFullScaleNeverWrap) {
    reconstructionDataV3_s r = unitRecord(3);
    r.HREnabled = true;
    r.HRGreenClip = 1.0f;
    for (int k = 0; k < 3; ++k) r.clipLevels[k] = 90000.0f, r.factors[k] = 2.0f;
    plane_s saturated(12, 12, 65535);
    int32_t clips[3];
    const plane_s out = runHighlights(r, 3, saturated, clips);
    for (int32_t clip : clips) EXPECT_EQ(clip, 65535);
    EXPECT_EQ(out.v, saturated.v);
}

namespace {

// Stuck pixels: flat noise of 8 square-root units on every position, factors hot 6, neighbour 3, dead 6.
struct speRun_s {
    bool robust = false;
    uint16_t noise = 8;
    int32_t robustThreshold = 60000;
};

plane_s runStuckPixels(const speRun_s& run, uint32_t phase, const plane_s& input) {
    static std::vector<uint16_t> noise;
    noise.assign(65536, run.noise);
    bayerV3CallTables_s tables{};
    tables.redNoiseTable = tables.greenNoiseTable = tables.blueNoiseTable = noise.data();
    reconstructionDataV3_s r = unitRecord(phase);
    r.SPEEnabled = true;
    r.SPERobust = run.robust;
    r.SPENoiseFactor1 = 6.0f, r.SPENoiseFactor2 = 3.0f, r.SPEDeadNoiseFactor = 6.0f;
    r.SPERobustThreshold = run.robustThreshold;
    return runStuckPixelStage(input, r, tables);
}

}  // namespace

TEST(BayerV3StuckPixels, Cases) {
    // The site under test is (6, 6) (red in RGGB) or (7, 6) (green).
    struct case_s {
        const char* name;
        uint64_t x;
        std::function<void(plane_s&)> prepare;
        bool replaced;
        int plain, robust;  // which forms the case holds for
    };
    const uint64_t X = 6, Y = 6;
    auto flat = [](plane_s& p) { std::fill(p.v.begin(), p.v.end(), 1000); };
    const case_s cases[] = {
        {"a hot red site in a flat area", X, [&](plane_s& p) { flat(p), p.at(X, Y) = 4000; }, true, 1, 1},
        {"a hot green site in a flat area", X + 1, [&](plane_s& p) { flat(p), p.at(X + 1, Y) = 4000; }, true, 1, 1},
        {"a hot red site with bright adjacent greens is detail", X,
         [&](plane_s& p) {
             flat(p);
             p.at(X, Y) = 4000;
             p.at(X - 1, Y) = p.at(X + 1, Y) = p.at(X, Y - 1) = p.at(X, Y + 1) = 4000;
         },
         false, 1, 1},
        {"a hot green site with bright adjacent reds and blues is detail", X + 1,
         [&](plane_s& p) {
             flat(p);
             p.at(X + 1, Y) = 4000;
             p.at(X, Y) = p.at(X + 2, Y) = p.at(X + 1, Y - 1) = p.at(X + 1, Y + 1) = 4000;
         },
         false, 1, 1},
        {"a hot site in a busy area stays", X,
         [&](plane_s& p) {
             flat(p);
             for (uint64_t y = 0; y < p.height; y += 2)
                 for (uint64_t x = 0; x < p.width; x += 2) p.at(x, y) = ((x + y) & 2) ? 500 : 1500;
             p.at(X, Y) = 3000;
         },
         false, 1, 0},
        {"a dead site among bright neighbours", X, [&](plane_s& p) { flat(p), p.at(X, Y) = 0; }, true, 1, 1},
        {"a dead green site among bright neighbours", X + 1, [&](plane_s& p) { flat(p), p.at(X + 1, Y) = 0; }, true,
         1, 1},
        {"a dark site among neighbours as noisy as its depth stays", X,
         [&](plane_s& p) {
             std::fill(p.v.begin(), p.v.end(), 40);
             p.at(X, Y) = 0;
         },
         false, 1, 1},
    };
    for (const speRun_s base : {speRun_s{false}, speRun_s{true}}) {
        for (const case_s& k : cases) {
            if (!(base.robust ? k.robust : k.plain)) continue;
            SCOPED_TRACE(std::string(k.name) + (base.robust ? " (robust)" : " (plain)"));
            plane_s in(14, 14);
            k.prepare(in);
            speRun_s run = base;
            if (std::string(k.name).find("noisy") != std::string::npos) run.noise = 300;  // six spreads exceed Q[40]
            const plane_s out = runStuckPixels(run, 3, in);
            const uint16_t neighbour = in.at(k.x + 2, Y);
            if (k.replaced) {
                EXPECT_EQ(out.at(k.x, Y), neighbour);
            } else {
                EXPECT_EQ(out.at(k.x, Y), in.at(k.x, Y));
            }
        }
    }
}

TEST(BayerV3StuckPixels, DeadSiteBesideOneVeryBrightNeighbour) {
    plane_s in(14, 14, 1000);
    in.at(6, 6) = 0;
    in.at(8, 6) = 20000;  // brighter than the other seven together
    EXPECT_EQ(runStuckPixels(speRun_s{false}, 3, in).at(6, 6), 1000);
}

TEST(BayerV3StuckPixels, RobustThresholdKeepsBrightAreas) {
    plane_s in(14, 14, 40000);
    in.at(6, 6) = 65535;
    for (const int32_t threshold : {30000, 50000}) {
        speRun_s run{true};
        run.noise = 1;
        run.robustThreshold = threshold;
        // Replaced by m7 = (7 x 40000 x 585 + 2048) >> 12 below the threshold.
        EXPECT_EQ(runStuckPixels(run, 3, in).at(6, 6), threshold < 40000 ? 65535 : 39990) << threshold;
    }
}

namespace {

struct caRun_s {
    uint64_t width = 40, height = 30, top = 0, left = 0;
    int64_t fullWidth = 40, fullHeight = 30;
};

plane_s runAberration(const reconstructionDataV3_s& r, const caRun_s& run, const plane_s& input) {
    bayerV3Context_s c{};
    c.cfaPhase = 3;
    uint32_t colourOf[4];
    colourOfPhase(3, colourOf);
    reconstructionDataV3_s record = r;
    record.fullWidth = int32_t(run.fullWidth), record.fullHeight = int32_t(run.fullHeight);
    bayerV3SetUpAberration(c, record, colourOf);
    plane_s out(input.width, input.height, 0xDEAD);
    bayerV3Workspace_s w{};
    w.caStageWidth = input.width, w.caStageHeight = input.height;
    w.caStageInput = input.v.data(), w.caStageInputRowBytes = input.rowBytes();
    w.caStageOutput = out.data(), w.caStageOutputRowBytes = out.rowBytes();
    w.caStageTop = run.top, w.caStageLeft = run.left;
    c.stages[bayerV3StageIndex(kV3StageChromaticAberration)].function(&c, &w);
    return out;
}

}  // namespace

TEST(BayerV3Aberration, KnotModel) {
    reconstructionDataV3_s r = unitRecord(3);
    r.ChAber_SW = 1;
    plane_s in(40, 30);
    in.v = noiseMosaic(40, 30, 3, 1000, 60000).samples;
    // Zero knot words are the identity.
    EXPECT_EQ(runAberration(r, {}, in).v, in.v);

    // Zero-length segments have slope 0; beyond the last knot the last slope continues.
    r.CA1 = 100, r.CA2 = 100, r.CA3 = 300, r.CA4 = 300;
    r.RG1 = 200, r.RG2 = 400, r.RG3 = 600, r.RG4 = 800;
    bayerV3Context_s c{};
    uint32_t colourOf[4];
    colourOfPhase(3, colourOf);
    r.fullWidth = 4000, r.fullHeight = 3000;
    bayerV3SetUpAberration(c, r, colourOf);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(std::isfinite(c.caRedKnotSlopes[i])) << i;
    }
    EXPECT_EQ(c.caRedKnotSlopes[1], 0.0f);
    EXPECT_EQ(c.caRedKnotSlopes[3], 0.0f);
    r.CA4 = 500;
    bayerV3SetUpAberration(c, r, colourOf);
    const float at500 = bayerV3KnotDisplacement(500, c.caKnotRadii, c.caRedKnotValues, c.caRedKnotSlopes);
    const float at700 = bayerV3KnotDisplacement(700, c.caKnotRadii, c.caRedKnotValues, c.caRedKnotSlopes);
    EXPECT_FLOAT_EQ(at500, -0.4f);
    EXPECT_FLOAT_EQ(at700, -0.4f + 200.0f * c.caRedKnotSlopes[3]);
    EXPECT_LT(at700, at500);

    // Huge knot words: displacements stay within the margin, the result stays a resampling of the input.
    r.CA1 = 1, r.CA2 = 2, r.CA3 = 3, r.CA4 = 4;
    r.RG1 = 32767, r.RG2 = -32768, r.RG3 = 32767, r.RG4 = -32768;
    r.BG1 = -32768, r.BG2 = 32767, r.BG3 = -32768, r.BG4 = 32767;
    bayerV3SetUpAberration(c, r, colourOf);
    EXPECT_LE(c.caMargin, kV3KnotMarginLimit + 1);
    const plane_s out = runAberration(r, {}, in);
    for (uint64_t y = 0; y < 30; ++y)
        for (uint64_t x = 0; x < 40; ++x)
            if (colourAt(3, x, y) == 1) {
                EXPECT_EQ(out.at(x, y), in.at(x, y)) << "greens are never changed";
            }
}

TEST(BayerV3Aberration, SourcesOutsideTakeTheEdge) {
    // Red scaled up by 1 % per radius unit from the centre of a large image: every red site of a small
    // rectangle in the corner samples beyond the rectangle, and takes the nearest red on its edge.
    reconstructionDataV3_s r = unitRecord(3);
    r.CACorrectionEnabled = true;
    r.CACorrectionRedPower = 1.0f, r.CACorrectionRedScale = 1000.0f;  // far outside
    r.CACorrectionBluePower = 1.0f, r.CACorrectionBlueScale = 0.0f;
    plane_s in(10, 8);
    for (uint64_t y = 0; y < 8; ++y)
        for (uint64_t x = 0; x < 10; ++x) in.at(x, y) = uint16_t(100 * y + x);
    caRun_s run;
    run.fullWidth = 100, run.fullHeight = 80;  // the rectangle is the image's top-left corner
    const plane_s out = runAberration(r, run, in);
    // Red sites (even, even) look up and left: they all take the first red site.
    for (uint64_t y = 0; y < 8; y += 2)
        for (uint64_t x = 0; x < 10; x += 2) EXPECT_EQ(out.at(x, y), in.at(0, 0)) << x << "," << y;
    // Blue is scaled by 0: unchanged.
    for (uint64_t y = 1; y < 8; y += 2)
        for (uint64_t x = 1; x < 10; x += 2) EXPECT_EQ(out.at(x, y), in.at(x, y)) << x << "," << y;
}

TEST(BayerV3Aberration, Vignette) {
    reconstructionDataV3_s r = unitRecord(3);
    r.vignetteCorrectionEnabled = true;
    r.vignetteCorrectionPower = 2.0f, r.vignetteCorrectionAmount = 1.0f;
    caRun_s run;
    run.width = 40, run.height = 30, run.fullWidth = 40, run.fullHeight = 30;
    plane_s in(40, 30);
    in.v = noiseMosaic(40, 30, 5, 1000, 40000).samples;
    const plane_s out = runAberration(r, run, in);
    EXPECT_EQ(out.at(20, 15), in.at(20, 15)) << "the centre keeps its value";
    EXPECT_EQ(out.at(0, 15), std::min(65535, 2 * in.at(0, 15))) << "half the width away doubles";
    plane_s bright(40, 30, 50000);
    EXPECT_EQ(runAberration(r, run, bright).at(0, 15), 65535) << "limited to 65535";
    // No aberration correction asked: colours are not resampled, so a gradient only changes by the gain.
    for (uint64_t y = 0; y < 30; ++y)
        for (uint64_t x = 0; x < 40; ++x) {
            const double X = double(x) - 20.0, Y = double(y) - 15.0;
            const double gain = 1.0 + (X * X + Y * Y) / 400.0;
            EXPECT_NEAR(out.at(x, y), std::min(65535.0, in.at(x, y) * gain), 0.5 + 1e-4 * in.at(x, y))
                << x << "," << y;
        }
}
