// The half-size engine: flat fields against its arithmetic, ground truth against 2x2 binning, smooth ramps
// on every layout, banding and block splits, the edge cases of its steps, and refused input.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>

#include "color/COutputToneResponseCurve.h"
#include "recon/legacy/HalfSizeReconstruction.h"
#include "recon/legacy/tests/LegacyFixtures.h"

using namespace legacy_test;
namespace eng = telmora::engines;

namespace {

// Rounds a gain to the nearest 1/4096, so 1.5 becomes 6144 and 0.75 becomes 3072. Adding a half
// before truncating rounds to nearest for positive gains only, which is what the flat-field test
// passes.
int64_t q12(float f) { return int64_t(std::trunc(f * 4096.0f + 0.5f)); }
// Applies a gain in integers. The 2048 is half of 4096, so the shift rounds to nearest instead of
// down: 9000 at 1.5 gives (9000 * 6144 + 2048) >> 12 = 13500. The 64-bit operands keep the product
// from overflowing.
int64_t wb(int64_t v, float f) { return (v * q12(f) + 2048) >> 12; }

// A region filled by a site rule, described as one block at the factor.
halfSizeJob_s job(uint32_t w, uint32_t h, const std::function<uint16_t(uint32_t, uint32_t)>& sample, uint32_t factor,
                  uint32_t bits, uint32_t channels = 3) {
    halfSizeJob_s j;
    j.width = w;
    j.height = h;
    // The size is widened before multiplying, so the product is not formed in 32 bits. The same
    // applies to the index in the loop below.
    j.raw.resize(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) j.raw[size_t(y) * w + x] = sample(x, y);
    j.describe(factor, bits, channels);
    return j;
}

// Takes a finished mosaic instead of a site rule. The mosaic is copied into the job, so a caller
// can still hand the same samples to another method, as the binning comparison does.
halfSizeJob_s jobFromMosaic(const std::vector<uint16_t>& m, uint32_t w, uint32_t h, uint32_t factor, uint32_t bits,
                            uint32_t channels = 3) {
    halfSizeJob_s j;
    j.width = w;
    j.height = h;
    j.raw = m;
    j.describe(factor, bits, channels);
    return j;
}

// ---- flat fields ----

struct FlatCase {
    const char* name;
    uint32_t pattern;
    uint32_t channels;
};

class HalfSizeFlatTest : public testing::TestWithParam<FlatCase> {};

// On a flat field the same-colour neighbours of a site are equal, so filtering cannot change the
// value and each output pixel is just (sample - black) * gain. That makes an exact comparison
// possible, at the borders as well as inside.
TEST_P(HalfSizeFlatTest, EveryPixelIsTheArithmeticOfItsCell) {
    const FlatCase& c = GetParam();
    // Levels are above black: the black is added when the mosaic is built and the engine has to
    // take it off again. The four blacks differ, so taking the wrong one shifts the result.
    const uint16_t level[4] = {9000, 12000, 7000, 10000};  // per channel
    legacyParameterRecord_s r = linearHalfSizeRecord(c.pattern);
    const float factors[4] = {1.5f, 1.0f, 2.0f, 0.75f};
    const uint16_t blacks[4] = {500, 620, 700, 580};
    for (int i = 0; i < 4; ++i) {
        r.factors[i] = factors[i];
        r.blacks[i] = blacks[i];
        r.maxs[i] = 60000;
    }
    // Black levels are indexed in two ways. Bayer and four-channel layouts use the position in the
    // 2x2 cell, 2 * (y & 1) + (x & 1), while X-Trans and SuperCCD use the colour channel. The
    // sample must carry the same black that the engine will subtract, or the expected values are
    // off by the difference.
    const bool perSite = c.channels == 4 || ((c.pattern >> 8) != 0x818181u && c.pattern != eng::kSuperCCDA &&
                                             c.pattern != eng::kSuperCCDB);
    halfSizeJob_s j = job(48, 36, [&](uint32_t x, uint32_t y) -> uint16_t {
        const int ch = eng::siteChannel(c.pattern, c.channels, y, x);
        // A negative channel marks a site without a sample. It must be caught before the lookups
        // below, which would otherwise index before the arrays.
        if (ch < 0) return 0;
        return uint16_t(level[ch] + (perSite ? blacks[2 * (y & 1) + (x & 1)] : blacks[ch]));
    }, 2, 16, c.channels);
    ASSERT_EQ(halfSizeReconstruction(&j.d, &r), 1);

    int64_t expected[3];
    for (int ch = 0; ch < 3; ++ch) {
        if (c.channels == 4) {
            // The four-channel path has its own arithmetic: gains in 1/1024 steps and a division
            // that truncates, against 1/4096 steps and rounding for three channels. Red is 1536 *
            // 9000 / 1024 = 13500. The fourth channel has no output of its own, so only three
            // values are expected.
            const int64_t q10 = int64_t(std::trunc(factors[ch] * 1024.0f + 0.5f));
            expected[ch] = q10 * level[ch] / 1024;
        } else {
            expected[ch] = wb(level[ch], factors[ch]);
        }
    }
    for (uint32_t y = 0; y < j.d.targetHeight; ++y)
        for (uint32_t x = 0; x < j.d.targetWidth; ++x)
            for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(j.sample16(x, y, ch), expected[ch]) << x << "," << y << " " << ch;
}

INSTANTIATE_TEST_SUITE_P(Layouts, HalfSizeFlatTest,
                         testing::Values(FlatCase{"RGGB", eng::kRGGB, 3}, FlatCase{"GRBG", eng::kGRBG, 3},
                                         FlatCase{"GBRG", eng::kGBRG, 3}, FlatCase{"BGGR", eng::kBGGR, 3},
                                         FlatCase{"XTrans0", eng::kXTrans0, 3},
                                         FlatCase{"XTrans13", eng::kXTrans0 + 13, 3},
                                         FlatCase{"SuperCCDA", eng::kSuperCCDA, 3},
                                         FlatCase{"SuperCCDB", eng::kSuperCCDB, 3},
                                         FlatCase{"FourChannel", eng::kFourChannel, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// The gamma of 2.2 sends 16-bit output through the table too; with a linear curve it would bypass
// it. The expected value repeats the table's quantisation, since evaluating the curve at the exact
// level would give a slightly different number.
TEST(HalfSizeTest, EightBitAndCurvedOutputGoThroughTheToneTable) {
    for (uint32_t bits : {8u, 16u}) {
        SCOPED_TRACE(bits);
        legacyParameterRecord_s r = linearHalfSizeRecord(eng::kRGGB);
        r.gamma = 2.2f;
        const uint16_t level[3] = {9000, 30000, 52000};
        halfSizeJob_s j = job(32, 24, [&](uint32_t x, uint32_t y) {
            return level[eng::siteChannel(eng::kRGGB, 3, y, x)];
        }, 2, bits);
        ASSERT_EQ(halfSizeReconstruction(&j.d, &r), 1);
        const float top = bits == 16 ? 65535.0f : 255.0f;
        for (int ch = 0; ch < 3; ++ch) {
            // Maps 65536 levels onto 1024 table entries, rounding down: 9000 gives 140, 30000
            // gives 468 and 52000 gives 812. The entry is then divided by 1023, not 1024, so that
            // the last one stands for exactly 1.0.
            const int64_t index = 1024 * int64_t(level[ch]) / 65536;
            const float v = evaluateOTRCWithGamma(&r.otrc, float(index) / 1023.0f, r.gamma);
            const float t = v * top + 0.5f;
            const uint32_t expected = t >= top ? uint32_t(top) : uint32_t(t);
            // The pixel at column 3, row 2. In 8-bit output a pixel takes three bytes, so its
            // offset is two rows plus 3 * 3 plus the channel.
            const uint32_t got = bits == 16 ? j.sample16(3, 2, ch) : j.out[2 * j.d.rowBytes + 3 * 3 + ch];
            EXPECT_EQ(got, expected) << ch;
        }
    }
}

// ---- ground truth ----

TEST(HalfSizeTest, BeatsTwoByTwoBinningAgainstTheCellAverageInEveryPhase) {
    // Keep this list in step with the names below, which are matched to it by index.
    const eng::sceneKind scenes[] = {eng::sceneKind::ramp, eng::sceneKind::angledEdge, eng::sceneKind::zonePlate,
                                     eng::sceneKind::thinLines};
    const char* names[] = {"ramp", "angled edge", "zone plate", "thin lines"};
    const float scale = 40000.0f;  // below the highlight thresholds
    for (int s = 0; s < 4; ++s) {
        const eng::image_s scene = eng::makeScene(scenes[s], 256, 192);
        // The reference is averaged from the full scene before any colour is dropped, then brought
        // to the same scale as the output. Both methods are scored against it, so neither is
        // judged by the other's result.
        const eng::image_s truth = eng::scaled(eng::cellAverage(scene), scale);
        for (uint32_t phase : eng::kBayerPhases) {
            eng::mosaicSpec_s spec;
            spec.pattern = phase;
            spec.scale = scale;
            const std::vector<uint16_t> m = eng::mosaic(scene, spec);
            halfSizeJob_s j = jobFromMosaic(m, 256, 192, 2, 16);
            const legacyParameterRecord_s r = linearHalfSizeRecord(phase);
            ASSERT_EQ(halfSizeReconstruction(&j.d, &r), 1);
            const eng::image_s ours = eng::fromRGB(j.out.data(), j.d.targetWidth, j.d.targetHeight, j.d.rowBytes, 16);
            const double psnrOurs = eng::psnr(ours, truth, 65535);
            const double psnrBinning = eng::psnr(eng::binning2x2(m, 256, 192, phase), truth, 65535);
            std::printf("half size %-11s phase %#x: %.2f dB, binning %.2f dB\n", names[s], phase, psnrOurs,
                        psnrBinning);
            // The bound is relative, not a fixed figure in dB, because the scenes differ in
            // difficulty. Every scene must win in every phase, so a shift of half a cell in one
            // phase cannot hide in an average.
            EXPECT_GT(psnrOurs, psnrBinning) << names[s] << " " << std::hex << phase;
        }
    }
}

struct RampCase {
    const char* name;
    uint32_t pattern;
    uint32_t channels;
};

class HalfSizeRampTest : public testing::TestWithParam<RampCase> {};

// The mosaic is darkened by known gains and raised by known blacks, and the record undoes both.
// What remains is the error of the reconstruction itself, measured at the worst sample: 1% of
// 65535 is about 655 levels.
TEST_P(HalfSizeRampTest, KeepsASmoothRampWithinOnePercentOfFullScale) {
    const RampCase& c = GetParam();
    const uint32_t w = 384, h = 288;
    const eng::image_s scene = eng::makeScene(eng::sceneKind::ramp, w, h, c.channels);
    eng::mosaicSpec_s spec;
    spec.pattern = c.pattern;
    spec.channels = c.channels;
    const uint16_t blacks[4] = {512, 600, 530, 570};
    const float gains[4] = {0.5f, 0.9f, 0.6f, 0.7f};
    for (int i = 0; i < 4; ++i) spec.blacks[i] = blacks[i], spec.gains[i] = gains[i];
    spec.white = 65535;
    spec.scale = 50000;
    const std::vector<uint16_t> m = eng::mosaic(scene, spec);
    legacyParameterRecord_s r = linearHalfSizeRecord(c.pattern);
    for (int i = 0; i < 4; ++i) {
        r.blacks[i] = blacks[i];
        // The reciprocal cancels the gain used to build the mosaic: a red gain of 0.5 needs a
        // factor of 2. Changing one side alone would show up as a colour cast, not as a
        // reconstruction error.
        r.factors[i] = 1.0f / gains[i];
    }
    halfSizeJob_s j = jobFromMosaic(m, w, h, 2, 16, c.channels);
    ASSERT_EQ(halfSizeReconstruction(&j.d, &r), 1);
    const eng::image_s ours = eng::fromRGB(j.out.data(), j.d.targetWidth, j.d.targetHeight, j.d.rowBytes, 16);
    const eng::image_s truth = eng::scaled(eng::cellAverage(scene), spec.scale);
    EXPECT_LE(eng::largestDifference(ours, truth), 0.01 * 65535);
}

// The plain Bayer phases are absent here because the binning comparison already runs a ramp
// through them.
INSTANTIATE_TEST_SUITE_P(Layouts, HalfSizeRampTest,
                         testing::Values(RampCase{"XTrans0", eng::kXTrans0, 3}, RampCase{"XTrans7", eng::kXTrans0 + 7, 3},
                                         RampCase{"XTrans17", eng::kXTrans0 + 17, 3},
                                         RampCase{"SuperCCDA", eng::kSuperCCDA, 3},
                                         RampCase{"SuperCCDB", eng::kSuperCCDB, 3},
                                         RampCase{"FourChannel", eng::kFourChannel, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- bands and blocks ----

// A record that takes every branch: black, gains, highlights, a curve, hue pull and a gamut mode.
legacyParameterRecord_s busyRecord(uint32_t pattern, int32_t hrkind, int32_t gmkind) {
    legacyParameterRecord_s r = linearHalfSizeRecord(pattern);
    const uint16_t blacks[4] = {400, 410, 420, 430};
    const float factors[4] = {1.9f, 1.0f, 1.6f, 1.2f};
    for (int i = 0; i < 4; ++i) r.blacks[i] = blacks[i], r.factors[i] = factors[i], r.maxs[i] = 50000;
    // The first three coefficients of each row sum to 1, while the last column is an added offset,
    // here 100, 0 and -50. The copy below relies on the record's matrix having this same 3 by 5
    // float layout.
    const float m[3][5] = {{1.6f, -0.5f, -0.1f, 0.1f, 100}, {-0.2f, 1.4f, -0.2f, 0.1f, 0}, {0, -0.5f, 1.5f, 0.1f, -50}};
    std::memcpy(r.matrix, m, sizeof m);
    r.otrc = otrc_s{1.2f, 0.14f, 1.1f, 0.26f, 0.9f, 0.6f, 0.8f, 0.5f, false};
    r.gamma = 2.2f;
    r.hrkind = hrkind;
    r.gmkind = gmkind;
    r.hueMagMR_halfSize_enabled = 1;
    r.hueMagMR_halfSize = 12;
    // The extra high-range setting is given only to the one layout that the tests want it for; the
    // others keep the value from the linear record.
    if (pattern == eng::kSuperCCDB) r.fujiHigh = 16;
    return r;
}

struct LayoutCase {
    uint32_t pattern;
    uint32_t channels;
    int32_t hrkind, gmkind;
};
// Highlight modes 0 to 2 and gamut modes 0 to 2 are spread over the layouts, so each value occurs
// at least once without running every combination. A new layout added here joins the band, block,
// corner and alignment tests.
const LayoutCase kLayouts[] = {{eng::kRGGB, 3, 0, 0}, {eng::kGBRG, 3, 1, 2}, {eng::kBGGR, 3, 2, 1},
                               {eng::kXTrans0 + 4, 3, 0, 1}, {eng::kSuperCCDA, 3, 1, 0}, {eng::kSuperCCDB, 3, 2, 2},
                               {eng::kFourChannel, 4, 0, 0}};

// Splitting the work over threads must not change a single byte. The same noise is processed with
// 8 CPUs and with 1, and the whole buffers are compared. The row counts include 31, for which
// halfSizeBandRows gives 0, and 32, for which it gives 9.
TEST(HalfSizeTest, FourBandsGiveTheOneBandResult) {
    struct Geometry {
        uint32_t rows;
        uint32_t aspectX;  // 2: one raw row per output row
    };
    for (const LayoutCase& l : kLayouts) {
        for (Geometry g : {Geometry{31, 1}, Geometry{32, 1}, Geometry{36, 1}, Geometry{47, 1}, Geometry{32, 2}}) {
            if (g.aspectX == 2 && l.pattern == eng::kSuperCCDA) continue;  // needs even row steps
            if (g.aspectX == 2 && l.pattern == eng::kSuperCCDB) continue;
            SCOPED_TRACE(testing::Message() << std::hex << l.pattern << std::dec << " rows " << g.rows << " aspect "
                                            << g.aspectX);
            // Two raw rows per output row, or one when aspectX is 2, plus four spare rows below
            // the target. For 32 rows that is 68 raw rows, or 36 with aspectX 2.
            const uint32_t w = 64, h = 2 * g.rows / g.aspectX + 4;
            const legacyParameterRecord_s r = busyRecord(l.pattern, l.hrkind, l.gmkind);
            std::vector<uint8_t> results[2];
            for (int single = 0; single < 2; ++single) {
                // The override has to stay alive until the engine has returned, so it is a local
                // of the loop body and not a temporary.
                CScopedCPUCount cpus(single ? 1 : 8);
                halfSizeJob_s j = jobFromMosaic(noise(w, h, 7), w, h, 2, 16, l.channels);
                j.d.aspectX = g.aspectX;
                j.d.targetHeight = g.rows;
                // The height was changed after the job was described, so the buffer is sized
                // again. Assigning may move the storage, which is why the pixel pointer is set
                // afresh on the next line. The 0xAB fill helps to reveal a row that one of the two
                // runs fails to write.
                j.out.assign(size_t(j.d.rowBytes) * g.rows, 0xAB);
                j.d.pixels = j.out.data();
                ASSERT_EQ(halfSizeReconstruction(&j.d, &r), 1);
                results[single] = j.out;
            }
            EXPECT_EQ(results[0], results[1]);
        }
    }
}

TEST(HalfSizeTest, BandRowsFollowTheBlockHeight) {
    // A split height is rows / 4 + 1, so four bands always cover the block and the last is the
    // shortest: 32 rows split as 9, 9, 9 and 5, and 1000 as 251 three times and then 247. Below 32
    // rows, the case of 31 gives 0.
    const std::pair<uint32_t, uint32_t> cases[] = {{31, 0}, {32, 9}, {36, 10}, {1000, 251}};
    for (auto [rows, band] : cases) EXPECT_EQ(halfSizeBandRows(rows), band) << rows;
}

// Pixels on an inner block border need samples from the neighbouring block. The results match only
// if those are read from the region, with mirroring kept for the region's own edges.
TEST(HalfSizeTest, TwoByThreeBlocksGiveTheOneBlockResult) {
    for (const LayoutCase& l : kLayouts) {
        SCOPED_TRACE(testing::Message() << std::hex << l.pattern);
        const uint32_t w = 96, h = 72;
        const legacyParameterRecord_s r = busyRecord(l.pattern, l.hrkind, l.gmkind);
        halfSizeJob_s whole = jobFromMosaic(noise(w, h, 11), w, h, 2, 8, l.channels);
        ASSERT_EQ(halfSizeReconstruction(&whole.d, &r), 1);
        halfSizeJob_s parts = jobFromMosaic(noise(w, h, 11), w, h, 2, 8, l.channels);
        const uint32_t W = parts.d.targetWidth, H = parts.d.targetHeight;
        // The 48 by 36 output is cut at column 24 and at rows 12 and 24. All six blocks write into
        // the one buffer of the job, so a block that strays over its border also breaks the
        // comparison.
        const uint32_t xs[] = {0, W / 2, W}, ys[] = {0, H / 3, 2 * H / 3, H};
        for (int by = 0; by < 3; ++by)
            for (int bx = 0; bx < 2; ++bx) {
                const sourceDescription_s b = parts.block(xs[bx], ys[by], xs[bx + 1] - xs[bx], ys[by + 1] - ys[by]);
                ASSERT_EQ(halfSizeReconstruction(&b, &r), 1);
            }
        EXPECT_EQ(parts.out, whole.out);
    }
}

// ---- edge cases of the steps ----

TEST(HalfSizeTest, LinearSixteenBitOutputIsTheClampedMatrixUnlessASlopeDiffers) {
    const uint16_t level[3] = {20000, 30000, 40000};
    // The lambda returns a value, so it uses EXPECT; ASSERT needs a function that returns void.
    auto run = [&](const legacyParameterRecord_s& r) {
        halfSizeJob_s j = job(16, 12, [&](uint32_t x, uint32_t y) { return level[eng::siteChannel(eng::kRGGB, 3, y, x)]; },
                              2, 16);
        EXPECT_EQ(halfSizeReconstruction(&j.d, &r), 1);
        return std::array<uint16_t, 3>{j.sample16(2, 2, 0), j.sample16(2, 2, 1), j.sample16(2, 2, 2)};
    };
    legacyParameterRecord_s r = linearHalfSizeRecord(eng::kRGGB);
    // Red far below zero, green above full scale, blue plain; no gamut routine or hue pull runs.
    r.matrix[0][0] = -1.0f;
    // With the gains at 1, red becomes -20000 and is clamped to 0, and green becomes 90000 and is
    // clamped to 65535. The hue pull and gamut mode set below would alter such a triple if the
    // linear path ran them.
    r.matrix[1][1] = 3.0f;
    r.hueMagMR_halfSize_enabled = 1;
    r.hueMagMR_halfSize = 100;
    r.gmkind = 2;
    EXPECT_EQ(run(r), (std::array<uint16_t, 3>{0, 65535, 40000}));
    // Any slope other than 1 takes the tone table: 1024 levels.
    r.otrc.s2 = 1.0001f;
    r.matrix[0][0] = 1.0f;
    r.matrix[1][1] = 1.0f;
    r.gmkind = 0;
    r.hueMagMR_halfSize_enabled = 0;
    const std::array<uint16_t, 3> tabled = run(r);
    for (int ch = 0; ch < 3; ++ch) {
        // The table path shows in the rounding: 20000 falls on entry 312, and 312 / 1023 of full
        // scale is about 19987, not 20000.
        const int64_t index = 1024 * int64_t(level[ch]) / 65536;
        const float v = evaluateOTRCWithGamma(&r.otrc, float(index) / 1023.0f, 1.0f);
        EXPECT_EQ(tabled[ch], uint16_t(v * 65535.0f + 0.5f)) << ch;
    }
}

// The cell sum worked by hand for output pixel (0, 0) and the last pixel, with the edges mirrored onto the sites.
TEST(HalfSizeTest, CellsAtTheRegionsEdgesMirrorTheirMissingNeighboursOntoThemselves) {
    const uint32_t w = 16, h = 12;
    const std::vector<uint16_t> m = noise(w, h, 3, 0, 40000);  // below every highlight threshold
    halfSizeJob_s j = jobFromMosaic(m, w, h, 2, 16);
    const legacyParameterRecord_s r = linearHalfSizeRecord(eng::kRGGB);
    ASSERT_EQ(halfSizeReconstruction(&j.d, &r), 1);
    auto at = [&](int64_t x, int64_t y) {
        x = x < 0 ? -x : x >= int64_t(w) ? 2 * int64_t(w) - 2 - x : x;
        y = y < 0 ? -y : y >= int64_t(h) ? 2 * int64_t(h) - 2 - y : y;
        return int64_t(m[size_t(y) * w + x]);
    };
    // Site (dy, dx) of the cell at (cy, cx): the same-colour samples across the cell's centre.
    auto site = [&](int64_t cx, int64_t cy, int dx, int dy, bool left, bool right, bool up, bool down) {
        const int64_t x = cx + dx, y = cy + dy;
        // A site weighs 2, and its neighbours two samples away in x and in y weigh 1 each. That
        // moves the centroid by 2 * 1/4 = half a sample on both axes, to the cell's centre, so all
        // colours line up. At column 1 the neighbour would be column -1, and the site stands in
        // for it.
        const int64_t sx = dx == 0 ? (right ? x : x + 2) : (left ? x : x - 2);
        const int64_t sy = dy == 0 ? (down ? y : y + 2) : (up ? y : y - 2);
        return (2 * at(x, y) + at(sx, y) + at(x, sy) + 2) >> 2;
    };
    struct Pixel {
        uint32_t x, y;
        bool left, right, up, down;  // the edges that this cell mirrors
    };
    for (Pixel p : {Pixel{0, 0, true, false, true, false}, Pixel{7, 5, false, true, false, true},
                    Pixel{3, 2, false, false, false, false}}) {
        const int64_t cx = 2 * p.x, cy = 2 * p.y;
        const int64_t R = site(cx, cy, 0, 0, p.left, p.right, p.up, p.down);
        // The two green sites are filtered and rounded separately, and their mean is then rounded
        // up on a half. Summing all the samples first could differ by one level, and the
        // comparison is exact.
        const int64_t G = (site(cx, cy, 1, 0, p.left, p.right, p.up, p.down) +
                           site(cx, cy, 0, 1, p.left, p.right, p.up, p.down) + 1) >> 1;
        const int64_t B = site(cx, cy, 1, 1, p.left, p.right, p.up, p.down);
        EXPECT_EQ(j.sample16(p.x, p.y, 0), R) << p.x;
        EXPECT_EQ(j.sample16(p.x, p.y, 1), G) << p.x;
        EXPECT_EQ(j.sample16(p.x, p.y, 2), B) << p.x;
    }
}

TEST(HalfSizeTest, HighlightModeTwoClipsGreenAtNinetyPercentAndNoHigherThanRedOrBlue) {
    // Ranges: red 40000, green 60000, blue 50000; mode 2 makes the green clip min(54000, 40000, 50000).
    legacyParameterRecord_s r = linearHalfSizeRecord(eng::kRGGB);
    r.maxs[0] = 40000, r.maxs[1] = 60000, r.maxs[2] = 50000;
    r.hrkind = 2;
    const uint16_t level[3] = {10000, 45000, 12000};
    halfSizeJob_s j = job(16, 12, [&](uint32_t x, uint32_t y) { return level[eng::siteChannel(eng::kRGGB, 3, y, x)]; },
                          2, 16);
    ASSERT_EQ(halfSizeReconstruction(&j.d, &r), 1);
    int64_t R = level[0], G = level[1], B = level[2];
    // The expected values come from the blend routine itself, so what is tested is which limits
    // the engine passes to it. Green's own 90% limit is 54000, but red's 40000 is lower and wins,
    // so green at 45000 counts as clipped.
    halfSizeBlendClipped2(&R, &G, &B, 40000, 40000, 50000);
    EXPECT_EQ(j.sample16(3, 3, 0), R);
    EXPECT_EQ(j.sample16(3, 3, 1), G);
    EXPECT_EQ(j.sample16(3, 3, 2), B);
    // Guards against a blend that leaves everything alone, which would satisfy the three checks
    // above.
    EXPECT_LT(G, 45000);
}

TEST(HalfSizeTest, HuePullMovesBlueWhereRedIsAboveBlueAboveGreen) {
    // Table indices R 900, G 100, B 500 through an 8-bit linear table.
    const uint16_t level[3] = {57600, 6400, 32000};
    auto blueFor = [&](int16_t amount) {
        legacyParameterRecord_s r = linearHalfSizeRecord(eng::kRGGB);
        r.hueMagMR_halfSize_enabled = 1;
        r.hueMagMR_halfSize = amount;
        halfSizeJob_s j = job(16, 12, [&](uint32_t x, uint32_t y) { return level[eng::siteChannel(eng::kRGGB, 3, y, x)]; },
                              2, 8);
        EXPECT_EQ(halfSizeReconstruction(&j.d, &r), 1);
        return int(j.out[2 * j.d.rowBytes + 3 * 2 + 2]);
    };
    // The pull stays enabled with an amount of 0, which gives the baseline: 500 / 1023 * 255
    // rounds to 125. A positive amount must lower blue from there and a negative one must raise
    // it.
    const int unchanged = blueFor(0);
    EXPECT_EQ(unchanged, int(500 / 1023.0f * 255 + 0.5f));
    EXPECT_LT(blueFor(20), unchanged);
    EXPECT_GT(blueFor(-20), unchanged);
}

TEST(HalfSizeTest, GamutModeOneMapsOnlyOutOfRangeTriplesIntoRange) {
    struct Triple {
        int64_t r, g, b;
        bool inRange;
    };
    // The values are indices into the 1024-entry tone table, so 0 and 1023 are the last valid ones
    // and 1024 is the first beyond. Triples that touch the limits must come back unchanged, not
    // merely in range.
    const Triple cases[] = {{0, 512, 1023, true}, {100, 200, 300, true},    {1500, 300, 200, false},
                            {-200, 400, 900, false}, {2000, -500, 1200, false}, {1024, 1024, 1024, false}};
    for (const Triple& t : cases) {
        int64_t r = t.r, g = t.g, b = t.b;
        halfSizeGamutMap(&r, &g, &b, 1);
        if (t.inRange) {
            EXPECT_EQ(std::make_tuple(r, g, b), std::make_tuple(t.r, t.g, t.b));
        } else {
            EXPECT_LE(std::max({r, g, b}), 1023) << t.r << " " << t.g << " " << t.b;
            EXPECT_GE(std::min({r, g, b}), 0) << t.r << " " << t.g << " " << t.b;
        }
    }
}

TEST(HalfSizeTest, AThreeChannelBlockOfAnotherCodeWritesTheMatrixOffsets) {
    // A three-channel code that matches no known layout is still accepted, unlike a code of 0. The
    // samples vary from site to site, so a constant output shows that none of them reaches the
    // result.
    legacyParameterRecord_s r = linearHalfSizeRecord(0x12345678);
    r.matrix[0][4] = 1000, r.matrix[1][4] = 2000, r.matrix[2][4] = 3000;
    halfSizeJob_s j = job(16, 12, [](uint32_t x, uint32_t y) { return uint16_t(x * 100 + y); }, 2, 16);
    ASSERT_EQ(halfSizeReconstruction(&j.d, &r), 1);
    for (uint32_t x = 0; x < j.d.targetWidth; ++x) {
        EXPECT_EQ(j.sample16(x, 1, 0), 1000);
        EXPECT_EQ(j.sample16(x, 1, 1), 2000);
        EXPECT_EQ(j.sample16(x, 1, 2), 3000);
    }
}

TEST(HalfSizeTest, NeutralMeanFallsBackToRedAndBlueWithoutADivisor) {
    // A divisor of 0 must not be divided by: the result is the plain mean (1000 + 3000) / 2 =
    // 2000, and green's 5000 is ignored.
    EXPECT_EQ(halfSizeNeutralMean(1000, 5000, 3000, 0), 2000);
    EXPECT_EQ(halfSizeNeutralMean(6000, 5000, 3000, 100), 4500);  // green not above both
    // Green far above both: the mean leans to green.
    EXPECT_GT(halfSizeNeutralMean(1000, 60000, 3000, 100), 20000);
}

TEST(HalfSizeTest, BlendsMoveOnlyWhatTheyShould) {
    // All three at their clip levels: the largest clipped value everywhere.
    int64_t r = 50000, g = 60000, b = 55000;
    // Each value lies above its own limit, so they clip to 48000, 58000 and 52000, and the largest
    // of these becomes the common grey.
    halfSizeBlendClipped2(&r, &g, &b, 48000, 58000, 52000);
    EXPECT_EQ(std::make_tuple(r, g, b), std::make_tuple(int64_t(58000), int64_t(58000), int64_t(58000)));
    // Mode 4 leaves colours below their thresholds alone.
    r = 1000, g = 59000, b = 2000;
    // Green's 59000 lies between its limits of 50000 and 60000, while red and blue are far below
    // 40000, so only green may move.
    halfSizeBlendClipped4(&r, &g, &b, 40000, 50000, 40000, 50000, 60000, 50000);
    EXPECT_EQ(r, 1000);
    EXPECT_EQ(b, 2000);
    EXPECT_LT(g, 59000);
}

// ---- refused input ----

struct BadCase {
    const char* name;
    // Spoils one thing in an otherwise valid job. Where the layout code or the channel count is
    // itself the fault, the function does nothing and the two fields below carry the case.
    std::function<void(sourceDescription_s&, legacyParameterRecord_s&)> spoil;
    uint32_t pattern = eng::kRGGB;
    uint32_t channels = 3;
};

class HalfSizeBadInputTest : public testing::TestWithParam<BadCase> {};

TEST_P(HalfSizeBadInputTest, IsRefusedAndNothingIsWritten) {
    const BadCase& c = GetParam();
    halfSizeJob_s j = jobFromMosaic(noise(40, 32, 5), 40, 32, 2, 16, c.channels);
    legacyParameterRecord_s r = linearHalfSizeRecord(c.pattern);
    c.spoil(j.d, r);
    const std::vector<uint8_t> before = j.out;
    EXPECT_EQ(halfSizeReconstruction(&j.d, &r), 0);
    // Checks must come before the first write, so that a caller who gets 0 still has its old
    // pixels.
    EXPECT_EQ(j.out, before);
}

// At namespace scope the lambdas below can use it without capturing.
const float kNaN = std::nanf("");

// Each case should fail for its own reason alone. The cases with a misplaced origin therefore also
// shrink the target by one, which keeps the block inside the region. The black level spoiled for
// the Bayer case is number 3, the fourth site of the cell, although the block has only three
// channels.
INSTANTIATE_TEST_SUITE_P(
    Cases, HalfSizeBadInputTest,
    testing::Values(
        BadCase{"NullRaw", [](auto& d, auto&) { d.rawBase = nullptr; }},
        BadCase{"PatternZero", [](auto&, auto& r) { r.pattern = 0; }},
        BadCase{"TwelveBits", [](auto& d, auto&) { d.bitsPerComponent = 12; }},
        BadCase{"ZeroWidth", [](auto& d, auto&) { d.targetWidth = 0; }},
        BadCase{"ZeroHeight", [](auto& d, auto&) { d.targetHeight = 0; }},
        BadCase{"ShortRows", [](auto& d, auto&) { d.rawStride = d.activeWidth - 1; }},
        BadCase{"ShortOutputRows", [](auto& d, auto&) { d.rowBytes -= 1; }},
        BadCase{"BlockOutsideTheRegion", [](auto& d, auto&) { d.cropX = 4; }},
        BadCase{"BlockBelowTheRegion", [](auto& d, auto&) { d.cropY = 2; }},
        BadCase{"OriginOffACellColumn", [](auto& d, auto&) { d.cropX = 1, d.targetWidth -= 1; }},
        BadCase{"OriginOffACellRow", [](auto& d, auto&) { d.cropY = 1, d.targetHeight -= 1; }},
        BadCase{"SubsampleThree", [](auto& d, auto&) { d.subsampleFactor = 3; }},
        BadCase{"AspectZero", [](auto& d, auto&) { d.aspectY = 0; }},
        BadCase{"FiveChannels", [](auto& d, auto&) { d.channels = 5; }},
        BadCase{"FactorNotANumber", [](auto&, auto& r) { r.factors[1] = kNaN; }},
        BadCase{"FactorZero", [](auto&, auto& r) { r.factors[2] = 0; }},
        BadCase{"MatrixInfinite", [](auto&, auto& r) { r.matrix[1][2] = INFINITY; }},
        BadCase{"OffsetBeyondItsSpan", [](auto&, auto& r) { r.matrix[0][4] = 1e12f; }},
        BadCase{"GammaZero", [](auto&, auto& r) { r.gamma = 0; }},
        BadCase{"CurveNotANumber", [](auto&, auto& r) { r.otrc.s3 = kNaN; }},
        BadCase{"FujiHighInfinite", [](auto&, auto& r) { r.fujiHigh = INFINITY; }},
        BadCase{"WhiteNotAboveBlack", [](auto&, auto& r) { r.blacks[3] = 65535; }},
        BadCase{"XTransLayoutOutOfRange", [](auto&, auto&) {}, 0x818181A0},
        BadCase{"SuperCCDOddFirstRow", [](auto& d, auto&) { d.cropY = 1, d.targetHeight -= 1; }, eng::kSuperCCDA},
        BadCase{"SuperCCDFourChannels", [](auto&, auto&) {}, eng::kSuperCCDB, 4},
        BadCase{"FourChannelCellWithoutEveryChannel", [](auto&, auto&) {}, eng::kRGGB, 4},
        BadCase{"FourChannelWhiteNotAboveBlack", [](auto&, auto& r) { r.maxs[3] = 0; }, eng::kFourChannel, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HalfSizeTest, NullDescriptorOrRecordIsRefused) {
    halfSizeJob_s j = jobFromMosaic(noise(16, 12, 1), 16, 12, 2, 16);
    const legacyParameterRecord_s r = linearHalfSizeRecord(eng::kRGGB);
    EXPECT_EQ(halfSizeReconstruction(nullptr, &r), 0);
    EXPECT_EQ(halfSizeReconstruction(&j.d, nullptr), 0);
}

// The region holds exactly what the descriptor says, so a read beyond it is a fault the sanitizer sees.
TEST(HalfSizeTest, BlocksAtTheRegionsCornersReadOnlyTheRegion) {
    for (const LayoutCase& l : kLayouts) {
        // A larger factor takes more raw samples per output pixel, so the reach of a corner cell
        // is tried at two sizes.
        for (uint32_t factor : {2u, 4u}) {
            SCOPED_TRACE(testing::Message() << std::hex << l.pattern << std::dec << " factor " << factor);
            const uint32_t w = 48, h = 48;
            halfSizeJob_s j = jobFromMosaic(noise(w, h, 9), w, h, factor, 16, l.channels);
            const legacyParameterRecord_s r = busyRecord(l.pattern, l.hrkind, l.gmkind);
            const uint32_t W = j.d.targetWidth, H = j.d.targetHeight;
            // One-pixel blocks put each corner in a call of its own, where neighbours are lacking
            // on two sides at once.
            for (auto [x, y] : {std::pair{0u, 0u}, std::pair{W - 1, 0u}, std::pair{0u, H - 1}, std::pair{W - 1, H - 1}}) {
                const sourceDescription_s b = j.block(x, y, 1, 1);
                EXPECT_EQ(halfSizeReconstruction(&b, &r), 1);
            }
        }
    }
}

}  // namespace

namespace {

// Output rows of an odd number of bytes: 16-bit samples land at odd addresses.
TEST(HalfSizeTest, SixteenBitRowsNeedNoAlignment) {
    for (const LayoutCase& l : kLayouts) {
        SCOPED_TRACE(testing::Message() << std::hex << l.pattern);
        const legacyParameterRecord_s r = busyRecord(l.pattern, l.hrkind, l.gmkind);
        halfSizeJob_s even = jobFromMosaic(noise(48, 40, 12), 48, 40, 2, 16, l.channels);
        ASSERT_EQ(halfSizeReconstruction(&even.d, &r), 1);
        halfSizeJob_s odd = jobFromMosaic(noise(48, 40, 12), 48, 40, 2, 16, l.channels);
        // The odd stride together with the start at byte 1 makes the rows alternate between odd
        // and even offsets, so both alignments occur in one image. The buffer gets one byte more
        // to make up for the shifted start.
        odd.d.rowBytes += 1;
        odd.out.assign(size_t(odd.d.rowBytes) * odd.d.targetHeight + 1, 0);
        odd.d.pixels = odd.out.data() + 1;
        ASSERT_EQ(halfSizeReconstruction(&odd.d, &r), 1);
        // Only the pixel bytes are compared, 6 for each pixel of three 16-bit samples. The strides
        // differ and the padding byte is not part of the image, so the buffers cannot be compared
        // whole.
        for (uint32_t y = 0; y < even.d.targetHeight; ++y)
            ASSERT_EQ(0, std::memcmp(even.out.data() + y * even.d.rowBytes, odd.d.pixels + y * odd.d.rowBytes,
                                     even.d.targetWidth * 6)) << y;
    }
}

}  // namespace
