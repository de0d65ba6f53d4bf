// The stages of the version-2 engine one at a time, on small planes: black despeckle, green split,
// linearisation, half-size image, detail, green, red and blue, output conversion.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "recon/v2/tests/BayerV2Fixtures.h"

using namespace v2_test;
namespace eng = telmora::engines;

namespace {

using harness_s = stageHarness_s;

bayerV2MosaicRect_s mosaicRect(const plane_s& in, plane_s& out, plane_s& scratch) {
    return {in.width, in.rows, in.v.data(), in.rowBytes, out.data(), out.rowBytes, scratch.data(), scratch.rowBytes};
}

// ---- black despeckle ----

reconstructionDataV2_s despeckleRecord(float f, float black, const float gains[3]) {
    reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    r.despeckleBlackNoiseEnabled = true;
    const float largest = std::max({gains[0], gains[1], gains[2]});
    r.noiseEstimate = f * largest * 100.0f / 32768.0f;
    for (int i = 0; i < 4; ++i) r.blacks[i] = black;
    for (int i = 0; i < 3; ++i) r.factors[i] = gains[i];
    return r;
}

plane_s despeckled(harness_s& h, const plane_s& in) {
    plane_s out(in.width, in.rows), scratch(in.width, in.rows);
    h.w.despeckle = mosaicRect(in, out, scratch);
    bayerV2BlackDespeckle(&h.c, &h.w);
    return out;
}

// f = 40 and black 480: hi 600, lo 480, L 80, lift level 520.
TEST(BayerV2Stages, DespecklePullsDarkOutliersBackAndLiftsNeutralShadows) {
    const float unit[3] = {1, 1, 1};
    harness_s h(despeckleRecord(40.0f, 480.0f, unit));
    ASSERT_EQ(h.c.despeckle.sumLimit, 4804);
    plane_s in(12, 12, 500);
    in.at(6, 6) = 900;
    const plane_s out = despeckled(h, in);
    // N = 4000 < 4804, m = 500, 900 is outside 500 +- 80: v = 500, faded back by (400 x 20 x 546) >> 16.
    EXPECT_EQ(out.at(6, 6), 567);
    // Flat photosites away from it: pass 1 keeps 500, pass 2 lifts them to 520 - ((521 - 500) >> 1).
    EXPECT_EQ(out.at(2, 2), 510);
    EXPECT_EQ(out.at(9, 9), 510);
    // Next to it the estimates are not neutral: no lift.
    EXPECT_EQ(out.at(4, 4), 500);
    // The frame of two photosites is copied.
    EXPECT_EQ(out.at(0, 5), 500);
    EXPECT_EQ(out.at(11, 11), 500);

    plane_s bright(12, 12, 5000);
    bright.at(6, 6) = 9000;
    const plane_s kept = despeckled(h, bright);
    EXPECT_EQ(kept.samples(), bright.samples());
}

// With unequal gains a dark neutral has unequal raw values; it is still found neutral and lifted at every
// photosite, because each colour slot takes the estimate made of its own colour.
TEST(BayerV2Stages, DespeckleFindsNeutralsUnderTheWhiteBalance) {
    const float gains[3] = {2.0f, 1.0f, 1.5f};
    harness_s h(despeckleRecord(40.0f, 480.0f, gains));
    plane_s in(12, 12);
    for (uint64_t y = 0; y < 12; ++y)
        for (uint64_t x = 0; x < 12; ++x) {
            const int ch = eng::siteChannel(eng::kRGGB, 3, int64_t(y), int64_t(x));
            in.at(y, x) = ch == 0 ? 490 : ch == 1 ? 500 : 493;  // 20 / gain above black
        }
    const plane_s out = despeckled(h, in);
    const int32_t B2 = h.c.despeckle.liftLevel;
    for (uint64_t y = 2; y < 10; ++y)
        for (uint64_t x = 2; x < 10; ++x) EXPECT_EQ(out.at(y, x), B2 - ((B2 + 1 - in.at(y, x)) >> 1)) << y << "," << x;
}

// ---- green split ----

struct splitCase_s {
    const char* what;
    int32_t bayerSplit;
    uint16_t g1, g2;
};

TEST(BayerV2Stages, GreenSplitMovesEachGreenTowardTheOtherKind) {
    const splitCase_s cases[] = {{"limit 0", 0, 1000, 1100},
                                 // K 655: lim = (1050 x 655 + 32768) >> 16 = 10, a move of 5.
                                 {"small limit", 100, 1005, 1095},
                                 // A limit above the difference: the greens meet halfway.
                                 {"large limit", 5000, 1050, 1050}};
    for (const splitCase_s& c : cases) {
        SCOPED_TRACE(c.what);
        reconstructionDataV2_s r = linearRecord(eng::kGBRG);
        r.unknownDNGCamera = true;
        r.greenBayerSplit = c.bayerSplit;
        harness_s h(r);
        plane_s in(8, 8), out(8, 8), scratch(8, 8);
        for (uint64_t y = 0; y < 8; ++y)
            for (uint64_t x = 0; x < 8; ++x) in.at(y, x) = (y & 1) == (x & 1) ? ((y & 1) ? 1100 : 1000) : uint16_t(300 + x + 8 * y);
        h.w.greenSplit = mosaicRect(in, out, scratch);
        bayerV2GreenSplitDNG(&h.c, &h.w);
        for (uint64_t y = 0; y < 8; ++y)
            for (uint64_t x = 0; x < 8; ++x) {
                if ((y & 1) != (x & 1)) EXPECT_EQ(out.at(y, x), in.at(y, x));  // red and blue pass through
                else EXPECT_EQ(out.at(y, x), (y & 1) ? c.g2 : c.g1) << y << "," << x;
            }
    }
}

// The camera's model moves the greens by its ramps, except in cells near clipping, which take the local
// equalisation; in place it reads the plane as it was.
TEST(BayerV2Stages, GreenSplitByTheCamerasModelAndNearClipping) {
    reconstructionDataV2_s r = linearRecord(eng::kGRBG);  // G R / B G
    r.greenSplitGreen1 = 0.1f;
    r.greenBayerSplit = 5000;
    for (int i = 0; i < 3; ++i) r.clipLevels[i] = 10000;
    harness_s h(r);
    ASSERT_EQ(h.c.stages[kV2GreenSplit].function, bayerV2GreenSplit);
    plane_s in(8, 8), scratch(8, 8);
    for (uint64_t y = 0; y < 8; ++y)
        for (uint64_t x = 0; x < 8; ++x) in.at(y, x) = (y & 1) == (x & 1) ? ((y & 1) ? 1100 : 1000) : 2000;
    in.at(5, 4) = 9500;  // blue of cell (2, 2) at 95 % of its clip level
    plane_s out = in;
    h.w.greenSplit = mosaicRect(out, out, scratch);
    bayerV2GreenSplit(&h.c, &h.w);
    // d = (ramp_G[1000] + 1) >> 1 = (100 + 1) >> 1.
    EXPECT_EQ(out.at(0, 0), 950);
    EXPECT_EQ(out.at(1, 1), 1150);
    EXPECT_EQ(out.at(4, 4), 1050);
    EXPECT_EQ(out.at(5, 5), 1050);
    EXPECT_EQ(out.at(5, 4), 9500);
}

TEST(BayerV2Stages, LinearisationThroughEachSitesTable) {
    reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    const float blacks[4] = {512, 512, 512, 600};
    std::memcpy(r.blacks, blacks, sizeof blacks);
    r.factors[0] = 2.0f;
    harness_s h(r);
    plane_s in(4, 2), out(4, 2), scratch(4, 2);
    const uint16_t values[2][4] = {{100, 1012, 40000, 600}, {700, 602, 65535, 700}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) in.at(uint64_t(y), uint64_t(x)) = values[y][x];
    h.w.linearize = mosaicRect(in, out, scratch);
    bayerV2Linearize(&h.c, &h.w);
    const uint16_t expected[2][4] = {{0, 500, 65535, 88}, {188, 2, 65023, 100}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(out.at(uint64_t(y), uint64_t(x)), expected[y][x]) << y << "," << x;
}

// ---- half size and detail ----

struct halfRun_s {
    halfImage_s out;
    explicit halfRun_s(const plane_s& m, int32_t phase) : out(m.width / 2, m.rows / 2) {
        bayerV2Context_s c{};
        c.cfaPhase = phase;
        bayerV2Workspace_s w{};
        w.halfSize = {m.width, m.rows, m.v.data(), m.rowBytes, out.data(), out.rowBytes};
        bayerV2HalfSizeImage(&c, &w);
    }
};

TEST(BayerV2Stages, HalfSizeOfAFlatMosaicIsFlatToTheBorders) {
    for (int32_t phase = 0; phase < 4; ++phase) {
        halfRun_s run(plane_s(10, 8, 4321), phase);
        for (uint64_t i = 0; i < 4; ++i)
            for (uint64_t j = 0; j < 5; ++j)
                for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(run.out.at(i, j, ch), 4321);
    }
}

// A 4 x 4 rectangle of G B / R G: the first cell column's and the last one's rules, mirrored rows.
TEST(BayerV2Stages, HalfSizeEdgeRulesOnTheSmallestRectangle) {
    plane_s m(4, 4);
    for (uint64_t y = 0; y < 4; ++y)
        for (uint64_t x = 0; x < 4; ++x) m.at(y, x) = uint16_t(10 * (4 * y + x + 1));
    halfRun_s run(m, 0);
    const uint16_t expected[2][2][3] = {{{55, 48, 40}, {70, 55, 40}}, {{135, 118, 100}, {130, 135, 120}}};
    for (uint64_t i = 0; i < 2; ++i)
        for (uint64_t j = 0; j < 2; ++j)
            for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(run.out.at(i, j, ch), expected[i][j][ch]) << i << j << ch;

    // Interior red of the first cell row: the row above is row 1, (12 m(1, 2j) + 4 m(1, 2j + 2) + 8) >> 4.
    plane_s wide(8, 4);
    for (uint64_t y = 0; y < 4; ++y)
        for (uint64_t x = 0; x < 8; ++x) wide.at(y, x) = uint16_t(100 * y + 7 * x * x);
    halfRun_s interior(wide, 0);
    EXPECT_EQ(interior.out.at(0, 1, 0), (12 * wide.at(1, 2) + 4 * wide.at(1, 4) + 8) >> 4);
}

struct detailRun_s {
    plane_s out;
    detailRun_s(const plane_s& m, const bayerV2Context_s& c) : out(m.width / 2, m.rows / 2, 0xFFFF) {
        bayerV2Workspace_s w{};
        w.detail = {m.width, m.rows, m.v.data(), m.rowBytes, out.data(), out.rowBytes};
        bayerV2HighFrequencyDetail(&c, &w);
    }
};

TEST(BayerV2Stages, DetailMeasuresGreenStructureAboveTheNoise) {
    reconstructionDataV2_s r = linearRecord(eng::kGRBG);
    r.chromaBlurHighFrequencyThreshold = 0.001f;
    harness_s h(r);
    const detailRun_s flat(plane_s(16, 16, 3000), h.c);
    const std::vector<uint16_t> none = flat.out.samples();
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](uint16_t v) { return v == 0; }));

    // One bright green among dark samples: the four cells whose diagonal contrast holds it.
    plane_s spot(16, 16, 0);
    spot.at(6, 6) = 65535;
    const detailRun_s run(spot, h.c);
    for (uint64_t i = 0; i < 8; ++i)
        for (uint64_t j = 0; j < 8; ++j) {
            const bool touched = (i == 2 || i == 3) && (j == 2 || j == 3);
            EXPECT_EQ(run.out.at(i, j), touched ? 32768 : 0) << i << "," << j;
        }
    // Rectangles of up to 6 rows or columns hold zeros only.
    for (uint64_t size : {4u, 6u}) {
        plane_s small(size, 16, 0);
        small.at(6, 2) = 65535;
        const detailRun_s narrow(small, h.c);
        for (uint64_t i = 0; i < 8; ++i)
            for (uint64_t j = 0; j < size / 2; ++j) EXPECT_EQ(narrow.out.at(i, j), 0);
    }
}

// ---- green ----

// A 5 x 5 neighbourhood around a red or blue photosite X at its centre.
struct neighbourhood_s {
    uint16_t v[5][5];
    explicit neighbourhood_s(uint16_t fill) {
        for (auto& row : v)
            for (uint16_t& s : row) s = fill;
    }
    uint16_t& at(int dy, int dx) { return v[dy + 2][dx + 2]; }
    int32_t green(uint32_t gEst, uint32_t cEst, uint64_t t2) { return bayerV2ReconstructGreenPixel(&v[2][2], 5, gEst, cEst, t2); }
};

TEST(BayerV2Stages, GreenAtARedOrBluePhotosite) {
    // A flat region takes the flat path: the sample itself.
    neighbourhood_s flat(1000);
    EXPECT_EQ(flat.green(1000, 1000, 100), 1000);

    // A vertical edge: dark greens to the left, bright to the right, constant down the columns.
    neighbourhood_s edge(500);
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            if ((dy + dx) & 1) edge.at(dy, dx) = dx < 0 ? 100 : dx > 0 ? 1000 : 550;
    EXPECT_EQ(edge.green(550, 500, 100), 550);  // GX = GV

    // One bright green of the four: the mean of the other three.
    neighbourhood_s spike(1000);
    spike.at(-1, 0) = 4000;
    EXPECT_EQ(spike.green(1000, 1000, 100), 1000);

    // CX + d at 0 returns X + d without a division; a larger green takes the ratio.
    neighbourhood_s dark(0);
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            if ((dy + dx) & 1) dark.at(dy, dx) = 2;
    EXPECT_EQ(dark.green(2, 0, 100), 0);
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            if ((dy + dx) & 1) dark.at(dy, dx) = 100;
    EXPECT_EQ(dark.green(100, 0, 100), 100);
}

TEST(BayerV2Stages, GreenPlaneKeepsGreensAndCopiesItsBorders) {
    reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    harness_s h(r);
    plane_s m(12, 10);
    const std::vector<uint16_t> values = noise(12, 10, 9, 100, 60000);
    for (uint64_t y = 0; y < 10; ++y)
        for (uint64_t x = 0; x < 12; ++x) m.at(y, x) = values[y * 12 + x];
    halfImage_s half(6, 5, 20000);
    plane_s out(12, 10);
    h.w.green = {12, 10, m.v.data(), m.rowBytes, out.data(), out.rowBytes, half.data(), half.rowBytes};
    bayerV2ReconstructGreen(&h.c, &h.w);
    for (uint64_t y = 2; y < 8; ++y)
        for (uint64_t x = 2; x < 10; ++x) {
            if ((y + x) & 1) {
                EXPECT_EQ(out.at(y, x), m.at(y, x));
            }
        }
    for (uint64_t y = 0; y < 10; ++y) {
        const uint64_t source = std::clamp<uint64_t>(y, 2, 7);
        EXPECT_EQ(out.at(y, 0), out.at(source, 2));
        EXPECT_EQ(out.at(y, 1), out.at(source, 2));
        EXPECT_EQ(out.at(y, 10), out.at(source, 9));
        EXPECT_EQ(out.at(y, 11), out.at(source, 9));
    }
}

// ---- red and blue ----

// Uniform planes: chroma sample C at the red and blue photosites, reconstructed green Gs, final green G
// and the half-size colour (Rh, Gh, Bh) everywhere. The value at an inner pixel.
struct rgbCase_s {
    const char* what;
    uint16_t C, Gs, G, Rh, Gh;
    int64_t expected;  // -1: from the model of factor 1 (Clin + G - Gpair)
};

TEST(BayerV2Stages, RedAndBlueByColourDifferenceScaledByTheChromaRatio) {
    reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    harness_s h(r);
    const uint16_t* root = tables().sqrtStorage;
    auto back = [&](int64_t v) {
        const int64_t c = root[v];
        return (c * c + 32768) >> 16;
    };
    const int64_t knee = h.c.rgb.knee;
    const rgbCase_s cases[] = {
        {"grey", 20000, 20000, 20000, 20000, 20000, 20000},
        {"dark: factor 1 whatever the ratio", 2000, 1000, 1400, 60000, 1000, -1},
        {"ratio 2 exactly: detail doubled, not limited", 20000, 10000, 10600, 40000, 20000, 0},
        {"ratio above 2: detail limited to a quarter of the green", 20000, 10000, 16000, 42000, 20000, 0},
        {"half-size green 0 read as 1", 2000, 1000, 1100, 40, 0, -1},
        {"no wrap-around", 2000, 1000, 41000, 1000, 1000, -1},
    };
    for (const rgbCase_s& c : cases) {
        SCOPED_TRACE(c.what);
        plane_s m(12, 12, c.C), red(12, 12), blue(12, 12), gs(12, 12, c.Gs), g(12, 12, c.G);
        halfImage_s half(6, 6);
        for (uint64_t i = 0; i < 6; ++i)
            for (uint64_t j = 0; j < 6; ++j) half.at(i, j, 0) = half.at(i, j, 2) = c.Rh, half.at(i, j, 1) = c.Gh;
        h.w.rgb = {12, 12, m.data(), m.rowBytes, red.data(), gs.data(), blue.data(), g.data(), g.rowBytes, half.data(), half.rowBytes};
        bayerV2ReconstructRGB(&h.c, &h.w);
        const int64_t Clin = back(c.C), Gpair = back(c.Gs), detail = int64_t(c.G) - Gpair;
        int64_t expected = c.expected;
        if (expected < 0) expected = std::clamp<int64_t>(Clin + detail, 0, 65535);
        if (std::string(c.what).rfind("ratio 2", 0) == 0) expected = Clin + 2 * detail;
        if (std::string(c.what).rfind("ratio above", 0) == 0) {
            const int64_t L = (16384 * Gpair + 32768) >> 16;
            ASSERT_GE(Gpair, knee);
            const int64_t ratio = ((int64_t(c.Rh) * 65536 / c.Gh) + 2048) >> 12;
            expected = ((std::min(detail, L) * ratio * 4096 + 32768) >> 16) + Clin;
        }
        for (uint64_t y = 0; y < 12; ++y)
            for (uint64_t x = 0; x < 12; ++x) {
                ASSERT_EQ(red.at(y, x), expected) << y << "," << x;
                ASSERT_EQ(blue.at(y, x), expected) << y << "," << x;
            }
    }
}

// Below the knee the detail limit shrinks with the square of the paired green.
TEST(BayerV2Stages, TheDetailLimitShrinksBelowTheKnee) {
    reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    harness_s h(r);
    h.c.rgb.knee = 20000;
    h.c.rgb.kneeScale = 65536 / 20000;
    const uint16_t* root = tables().sqrtStorage;
    const int64_t c = root[10000], Gpair = (c * c + 32768) >> 16;
    plane_s m(12, 12, 20000), red(12, 12), blue(12, 12), gs(12, 12, 10000), g(12, 12, 30000);
    halfImage_s half(6, 6);
    for (uint64_t i = 0; i < 6; ++i)
        for (uint64_t j = 0; j < 6; ++j) half.at(i, j, 0) = half.at(i, j, 2) = 60000, half.at(i, j, 1) = 20000;
    h.w.rgb = {12, 12, m.data(), m.rowBytes, red.data(), gs.data(), blue.data(), g.data(), g.rowBytes, half.data(), half.rowBytes};
    bayerV2ReconstructRGB(&h.c, &h.w);
    const int64_t s = (h.c.rgb.kneeScale * 16384 * Gpair + 32768) >> 16, L = (s * Gpair + 32768) >> 16;
    EXPECT_NEAR(double(L), Gpair / 8.0, Gpair / 32.0);
    const int64_t cl = root[20000], Clin = (cl * cl + 32768) >> 16;
    EXPECT_EQ(red.at(6, 6), ((L * 48 * 4096 + 32768) >> 16) + Clin);
}

// ---- output ----

struct outputHarness_s {
    harness_s h;
    std::vector<uint16_t> identity = std::vector<uint16_t>(65536);
    explicit outputHarness_s(const reconstructionDataV2_s& r) : h(r) {
        for (uint32_t i = 0; i < 65536; ++i) identity[i] = uint16_t(i);
        h.c.output.toneTable = identity.data();
    }
    // One pixel through the stage.
    std::array<uint16_t, 3> convert(uint16_t R, uint16_t G, uint16_t B) {
        plane_s pr(2, 2, R), pg(2, 2, G), pb(2, 2, B);
        uint16_t out[3];
        h.w.output = {1, 1, 0, 0, reinterpret_cast<uint8_t*>(out), 6, 2, 2, pr.data(), pg.data(), pb.data(), pr.rowBytes,
                      nullptr, 0, nullptr};
        h.c.stages[kV2Output].function(&h.c, &h.w);
        return {out[0], out[1], out[2]};
    }
};

// The portable variants (the vector ones give the same bytes; see the later stages' tests).
TEST(BayerV2Stages, OutputGainsMatrixAndTone) {
    CScopedPortableCode portable;
    outputHarness_s unit(linearRecord(eng::kRGGB));
    EXPECT_EQ(unit.h.c.stages[kV2Output].function, bayerV2ConvertOutput3);
    EXPECT_EQ(unit.convert(65535, 4, 1000)[0], 65516);
    EXPECT_EQ(unit.convert(65535, 4, 1000)[1], 3);

    reconstructionDataV2_s m = linearRecord(eng::kRGGB);
    m.RVector[0] = 1.5f, m.RVector[1] = -0.25f, m.bias[1] = 100.0f;
    outputHarness_s matrix(m);
    EXPECT_EQ(matrix.h.c.stages[kV2Output].function, bayerV2ConvertOutput4);
    const std::array<uint16_t, 3> v = matrix.convert(20000, 8000, 4000);
    // m0 = round(1.5 x 65535) >> 4, m3 = round(-0.25 x 65535) >> 4; values >> 2 before the products.
    EXPECT_EQ(v[0], ((6143 * 5000) >> 10) + ((-1024 * 2000) >> 10));
    EXPECT_EQ(v[1], ((4095 * 2000) >> 10) + 100);
    // A red past full scale comes back inside the range, moved toward grey.
    const std::array<uint16_t, 3> bright = matrix.convert(65535, 0, 0);
    EXPECT_GT(bright[0], 65000);
    EXPECT_GT(bright[1], 100);
}

TEST(BayerV2Stages, ColoursOutsideTheRangeCompressTowardGrey) {
    struct compress_s {
        int64_t in[3], out[3];
    };
    const compress_s cases[] = {{{70000, 30000, 20000}, {65524, 29303, 20248}},
                                {{-5000, 30000, 40000}, {2, 26261, 33763}},
                                {{70000, 80000, 65536}, {65535, 65535, 65535}},
                                {{-1, -20, -3}, {0, 0, 0}},
                                {{100, 200, 300}, {100, 200, 300}}};
    for (const compress_s& c : cases) {
        int64_t v[3] = {c.in[0], c.in[1], c.in[2]};
        bayerV2CompressTowardGrey(v);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(v[k], c.out[k]) << c.in[0] << " " << k;
    }
}

TEST(BayerV2Stages, LuminanceRatiosByTheReciprocalTables) {
    const bayerV2TableCache_s& t = tables();
    const uint32_t* rec = t.reciprocalTable.load();
    const uint8_t* shift = t.reciprocalShiftTable.load();
    EXPECT_EQ(bayerV2LuminanceRatio(30000, 10000, rec, shift), 12288u);
    EXPECT_EQ(bayerV2LuminanceRatio(12345, 6789, rec, shift), 7448u);
    EXPECT_EQ(bayerV2LuminanceRatio(20000, 1000, rec, shift), 81919u);
    EXPECT_EQ(bayerV2LuminanceRatio(20000, 0, rec, shift), 0u);
    EXPECT_EQ(bayerV2LuminanceRatio(7, 1, rec, shift), 4096u * 7);
}

// The chroma-blur forms take the half-size colour, upsampled 9-3-3-1 toward the neighbouring cell: an
// even row counter toward the row above, an odd one toward the row below; likewise for columns.
TEST(BayerV2Stages, ChromaBlurOutputBlendsTowardTheNeighbouringCells) {
    outputHarness_s o(linearRecord(eng::kRGGB));
    o.h.c.stages[kV2Output].function = bayerV2ConvertOutput1;
    auto render = [&](halfImage_s& half) {
        plane_s pr(8, 8, 20000), pg(8, 8, 20000), pb(8, 8, 20000);
        std::vector<uint16_t> out(4 * 4 * 3);
        o.h.w.output = {4, 4, 2, 2, reinterpret_cast<uint8_t*>(out.data()), 24, 8, 8, pr.data(), pg.data(), pb.data(),
                        pr.rowBytes, half.data(), half.rowBytes, nullptr};
        bayerV2ConvertOutput1(&o.h.c, &o.h.w);
        return out;
    };
    halfImage_s base(4, 4, 10000);
    for (uint64_t j = 0; j < 4; ++j) base.at(1, j, 0) = base.at(2, j, 0) = 30000;
    const std::vector<uint16_t> reference = render(base);
    // The output covers planes rows 2..5 = cells 1 and 2. Changing cell row 0 (above) changes even rows of
    // cell 1 only; changing cell row 3 (below) the odd rows of cell 2 only.
    for (int which = 0; which < 2; ++which) {
        halfImage_s changed = base;
        const uint64_t row = which == 0 ? 0 : 3;
        for (uint64_t j = 0; j < 4; ++j) changed.at(row, j, 2) = 40000;
        const std::vector<uint16_t> out = render(changed);
        for (uint64_t y = 0; y < 4; ++y) {
            const bool affected = which == 0 ? y == 0 : y == 3;
            bool differs = false;
            for (uint64_t x = 0; x < 12; ++x) differs |= out[y * 12 + x] != reference[y * 12 + x];
            EXPECT_EQ(differs, affected) << which << " row " << y;
        }
    }
}

}  // namespace
