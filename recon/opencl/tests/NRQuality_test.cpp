// The noise reduction end to end on the CPU device: flat fields, noisy flat fields, a step edge, the
// planner's rectangle against a wider one, and sub-tile boundaries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "recon/opencl/tests/NRTestSupport.h"

namespace {

using namespace nrtest;
using rawtest::Captured;

// The part rect (source coordinates) of the result of one processSubTile with show 0.
struct nrResult_s {
    // ok stays false and the sizes stay zero when processing fails; text then holds the captured
    // messages for the assertion to print.
    bool ok = false;
    std::string text;
    int32_t width = 0, height = 0;
    std::vector<uint16_t> pixels;  // rect's size, 3 samples
    // Pixels lie row by row with three interleaved samples, counted from the part's own top left
    // corner. In a result 96 wide, row 2, column 5 starts at (2 * 96 + 5) * 3 = 591. There is no
    // range check, so ok must have been tested first.
    const uint16_t* at(int32_t row, int32_t col) const { return &pixels[(size_t(row) * size_t(width) + col) * 3]; }
};

// Runs the pipeline on rect and copies that part out of the output image into a vector, so the
// result outlives the next run of the same environment.
nrResult_s noiseReduce(openCLNREnvironment_s* env, const openCLBitmap_s& source, IRect rect) {
    nrResult_s r;
    IRect out{};
    // INT32_MIN marks the offsets as unset, which shows below whether processSubTile wrote them.
    int32_t columnOffset = INT32_MIN, rowMargin = INT32_MIN;
    // Created before the call and read after it, so that what the call reports ends up in text.
    Captured capture;
    r.ok = processSubTile(env, &source, rect, &out, &columnOffset, &rowMargin, 0);
    r.text = capture.text();
    if (!r.ok) return r;
    r.width = rect.maxcol - rect.mincol;
    r.height = rect.maxrow - rect.minrow;
    // Without offsets, the part sits in the output at the same coordinates as in the source.
    int32_t row0 = rect.minrow, col0 = rect.mincol;
    if (columnOffset != INT32_MIN) {
        col0 = columnOffset;
        // With offsets, rows are counted from the bottom: rowMargin rows lie below the part. An
        // output 100 high with a margin of 10 and a part 64 high starts at row 26.
        row0 = env->C.specs[kNRColorOut].height - rowMargin - r.height;
    }
    // Row by row, left to right: the order that at() indexes.
    for (int32_t y = 0; y < r.height; ++y)
        for (int32_t x = 0; x < r.width; ++x) {
            const uint16_t* p = outputPixel(env, row0 + y, col0 + x);
            r.pixels.insert(r.pixels.end(), p, p + 3);
        }
    return r;
}

struct stats_s {
    // chromaSd holds the deviations of sample 0 minus sample 1 and of sample 2 minus sample 1. A
    // noise shared equally by all three samples cancels in both.
    double mean[3], sd[3], lumMean, lumSd, chromaSd[2];
};

// part is in the coordinates of the result, not of the source, and must hold at least one pixel
// because the sums are divided by the pixel count.
stats_s statistics(const nrResult_s& r, IRect part, const float* w) {
    stats_s s{};
    // Slots 0 to 2 are the samples, 3 the weighted luminance, 4 and 5 the two chroma differences.
    double sum[6] = {}, sq[6] = {};
    int64_t n = 0;
    for (int32_t y = part.minrow; y < part.maxrow; ++y)
        for (int32_t x = part.mincol; x < part.maxcol; ++x) {
            const uint16_t* p = r.at(y, x);
            const double v[6] = {double(p[0]), double(p[1]), double(p[2]),
                                 w[0] * p[0] + w[1] * p[1] + w[2] * p[2], double(p[0]) - p[1], double(p[2]) - p[1]};
            // Doubles keep the integer sums exact here: 24576 pixels of 65535 squared come to
            // about 1.06e14, well below 2^53.
            for (int k = 0; k < 6; ++k) {
                sum[k] += v[k];
                sq[k] += v[k] * v[k];
            }
            ++n;
        }
    // Mean of squares minus square of the mean: for values 2 and 4 that is 20 / 2 - 3 * 3 = 1. On
    // a constant field rounding can push the difference slightly below zero, and the clamp keeps
    // sqrt from returning NaN.
    auto sd = [&](int k) { return std::sqrt(std::max(0.0, sq[k] / n - (sum[k] / n) * (sum[k] / n))); };
    for (int k = 0; k < 3; ++k) {
        s.mean[k] = sum[k] / n;
        s.sd[k] = sd(k);
    }
    s.lumMean = sum[3] / n;
    s.lumSd = sd(3);
    s.chromaSd[0] = sd(4);
    s.chromaSd[1] = sd(5);
    return s;
}

noiseReductionParams_s luminanceAt(float amount) {
    noiseReductionParams_s p = baseParams();
    p.luminanceNoiseReductionEnabled = true;
    p.luminanceNoiseReductionAmount = amount;
    return p;
}

// The parameter sets of the decision tree (as the sequence test has them).
struct set_s {
    const char* what;
    noiseReductionParams_s params;
    noiseTableParams_s V;
};

std::vector<set_s> decisionTreeSets() {
    std::vector<set_s> sets;
    // Takes its parameters by value, so a set can be changed after it was added and added again.
    // Without a third argument the noise table is all zero.
    auto add = [&](const char* what, noiseReductionParams_s p, noiseTableParams_s v = {}) {
        sets.push_back({what, p, v});
    };
    add("everything off", baseParams());
    noiseTableParams_s passes{};
    passes.pass1Enabled = passes.pass2Enabled = passes.pass3Enabled = passes.pass4Enabled = true;
    passes.thresh1 = passes.thresh2 = passes.thresh3 = passes.thresh4 = 3;
    noiseReductionParams_s colour = baseParams();
    colour.colorNoiseReductionEnabled = true;
    add("colour, four passes", colour, passes);
    noiseReductionParams_s sharp = baseParams();
    sharp.noiseReductionSharpnessEnabled = true;
    add("sharpening", sharp);
    add("luminance 0.5", luminanceAt(0.5f));
    noiseReductionParams_s detail = luminanceAt(0.25f);
    detail.noiseReductionDetailAmount = 0.3f;
    add("luminance 0.25 with detail", detail);
    noiseReductionParams_s full = luminanceAt(0.75f);
    full.noiseReductionDetailAmount = 0.3f;
    add("luminance 0.75 directional with detail", full);
    // Continues from the set just added, so the two differ in the sharpening flag alone.
    full.noiseReductionSharpnessEnabled = true;
    add("luminance 0.75 directional, sharpened", full);
    noiseReductionParams_s low = luminanceAt(0.75f);
    // Thresholds 0 and 2 are lowered; the rest of the mask settings stay as luminanceAt gives
    // them.
    low.gradientMask[0].threshold = 0.0029f;
    low.gradientMask[2].threshold = 0.002f;
    add("luminance 0.75, overdrive levels", low);
    noiseReductionParams_s contrast = luminanceAt(0.25f);
    contrast.noiseReductionContrastAmount = 0.5f;
    contrast.colorNoiseReductionEnabled = true;
    add("contrast with colour", contrast, passes);
    return sets;
}

// A constant colour has nothing to remove, so a change beyond rounding means that a branch shifts
// levels, mixes channels or mishandles the border, since the whole tile is compared.
TEST(NRQuality, FlatColourFieldsStayFlatInEveryBranch) {
    SKIP_WITHOUT_OPENCL();
    // Black and white sit at the ends of the 16 bit range, where an underflow or overflow would
    // wrap visibly; the last colour has strongly unequal channels.
    const uint16_t colours[][3] = {{4000, 8000, 2000}, {65535, 65535, 65535}, {0, 0, 0}, {300, 200, 60000}};
    for (const set_s& s : decisionTreeSets()) {
        for (uint32_t flags : {0u, kAutoVectorizer}) {
            NREnvironment e(s.params, flags);
            ASSERT_TRUE(e.ok);
            // The table is put in after construction and before the first run, and then serves all
            // four colours.
            e.env->V = s.V;
            for (const auto& c : colours) {
                SCOPED_TRACE(std::string(s.what) + " flags " + std::to_string(flags) + " colour " +
                             std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]));
                RGBTile tile = RGBTile::flat(96, 64, c[0], c[1], c[2]);
                const nrResult_s r = noiseReduce(e.env.get(), tile.bitmap, makeIRect(0, 0, 96, 64));
                ASSERT_TRUE(r.ok) << r.text;
                int worst = 0;
                for (size_t i = 0; i < r.pixels.size(); ++i)
                    worst = std::max(worst, std::abs(int(r.pixels[i]) - int(c[i % 3])));
                EXPECT_LE(worst, 1);
            }
        }
    }
}

// The record's noise level 1: sigma 1 % of the range at 15 % of it.
const float kNoisyMean[3] = {9830.0f, 9830.0f, 9830.0f}, kNoisySigma[3] = {655.0f, 655.0f, 655.0f};
// Order is minrow, maxrow, mincol, maxcol: rows 32 to 159 and columns 32 to 223 of a field 192
// high and 256 wide. A border of 32 pixels stays out of the statistics.
const IRect kNoisyCentre{32, 160, 32, 224};

// The noisy field through the parameters, and its statistics over the centre.
stats_s noisyFieldThrough(const noiseReductionParams_s& params, const noiseTableParams_s* V, uint32_t flags = 0) {
    // The field is built with the same arguments on each call, so results for different parameters
    // can be compared.
    RGBTile source = RGBTile::noisy(256, 192, kNoisyMean, kNoisySigma, 7);
    NREnvironment e(params, flags);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. Hence
    // also the explicit return below, without which statistics would index an empty vector.
    EXPECT_TRUE(e.ok);
    if (V) e.env->V = *V;
    const nrResult_s r = noiseReduce(e.env.get(), source.bitmap, makeIRect(0, 0, 256, 192));
    EXPECT_TRUE(r.ok) << r.text;
    if (!r.ok) return stats_s{};
    return statistics(r, kNoisyCentre, params.luminanceWeights);
}

// Luminance noise falls by 40 % at amount 1 with the raw image's ramps and thresholds for the field's noise.
TEST(NRQuality, NoisyFlatFieldLosesLuminanceNoiseAtAmountOne) {
    SKIP_WITHOUT_OPENCL();
    // The baseline runs through the same pipeline with the base parameters, so both figures are
    // measured alike.
    const stats_s s0 = noisyFieldThrough(baseParams(), nullptr);
    for (uint32_t flags : {0u, kAutoVectorizer}) {
        const stats_s s1 = noisyFieldThrough(recordParams(1.0f, 1.0f), nullptr, flags);
        std::printf("flags %u: luminance sd %.1f -> %.1f (%.0f%% less), mean %.1f -> %.1f\n", flags, s0.lumSd,
                    s1.lumSd, 100.0 * (1.0 - s1.lumSd / s0.lumSd), s0.lumMean, s1.lumMean);
        // A deviation of 100 may come out as 60 at most, while the mean may move by 0.5 %, about
        // 49 levels at 9830. The second check catches smoothing that also shifts brightness.
        EXPECT_LE(s1.lumSd, 0.6 * s0.lumSd) << flags;
        EXPECT_NEAR(s1.lumMean, s0.lumMean, 0.005 * s0.lumMean) << flags;
    }
}

// The full level's gradient mask of the directional branch, on the noisy field with a vertical step of 6000
// levels at column 128 (as the record sets it for the field's noise): closed on the noise, open on the step.
TEST(NRQuality, TheFullLevelMaskClosesOnNoiseAndOpensOnAnEdge) {
    SKIP_WITHOUT_OPENCL();
    RGBTile source = RGBTile::noisy(256, 192, kNoisyMean, kNoisySigma, 5);
    // The bright half averages 15830, far below 65535, so the cast back to 16 bits has ample room.
    for (int32_t y = 0; y < 192; ++y)
        for (int32_t x = 128; x < 256; ++x)
            for (int k = 0; k < 3; ++k) source.at(y, x)[k] = uint16_t(source.at(y, x)[k] + 6000);
    for (float amount : {0.75f, 1.0f}) {
        SCOPED_TRACE(amount);
        NREnvironment e(recordParams(1.0f, amount), 0);
        ASSERT_TRUE(e.ok);
        IRect out{};
        int32_t columnOffset = INT32_MIN, rowMargin = INT32_MIN;
        // The last argument names the buffer that is read afterwards, where noiseReduce passes 0.
        ASSERT_TRUE(processSubTile(e.env.get(), &source.bitmap, makeIRect(0, 0, 256, 192), &out, &columnOffset,
                                   &rowMargin, kNRSmoothedGradients));
        const uint16_t* mask = e.env->mems[kNRSmoothedGradients];
        // Rows of the mask are stepped by the buffer's own width, not by the 256 of the source.
        const int32_t w = e.env->C.specs[kNRSmoothedGradients].width;
        double flat = 0;
        int32_t flatCount = 0, edgeClosed = 0;
        // Sixteen pixels at the border are left out, and columns 120 to 135 do not count as flat
        // because the step lies among them.
        for (int32_t y = 16; y < 176; ++y) {
            for (int32_t x = 16; x < 240; ++x)
                if (x < 120 || x > 135) flat += mask[size_t(y) * size_t(w) + size_t(x)], ++flatCount;
            // Counts rows in which neither column beside the step reaches 4096; one such row fails
            // the test.
            edgeClosed += std::max(mask[size_t(y) * size_t(w) + 127], mask[size_t(y) * size_t(w) + 128]) < 4096;
        }
        EXPECT_LE(flat / flatCount, 0.1 * 4096);
        EXPECT_EQ(edgeClosed, 0);
    }
}

TEST(NRQuality, NoisyFlatFieldLosesChromaNoiseAtColourAmountOneAndKeepsItsMean) {
    SKIP_WITHOUT_OPENCL();
    noiseReductionParams_s colour = baseParams();
    colour.colorNoiseReductionEnabled = true;
    colour.colorNoiseReductionAmount = 1.0f;
    colour.noiseLevel = 1.0f;
    colour.cnrModelRadius = colour.cnrModelNoiseFactor = 1.0f;
    setStandardChromaPasses(&colour);
    reconstructionDataV4_s record = opencltest::noisyRecord();
    record.cnrBias = 1.0f;
    // Derived from both the record and colour, so it has to come after the last change to either.
    const noiseTableParams_s V = fillNoiseTableParameters(record, colour);
    const stats_s s0 = noisyFieldThrough(baseParams(), nullptr);
    const stats_s s2 = noisyFieldThrough(colour, &V);
    for (int k = 0; k < 2; ++k) {
        std::printf("chroma %d sd %.1f -> %.1f (%.0f%% less)\n", k, s0.chromaSd[k], s2.chromaSd[k],
                    100.0 * (1.0 - s2.chromaSd[k] / s0.chromaSd[k]));
        // At least 60 % of the deviation must go in both differences. The means are checked per
        // sample below, as a colour shift could hide in the luminance.
        EXPECT_LE(s2.chromaSd[k], 0.4 * s0.chromaSd[k]) << k;
    }
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(s2.mean[k], s0.mean[k], 0.005 * s0.mean[k]) << k;
}

// The 10-90% width of a vertical step edge, in pixels, from the mean of each column of rows.
double edgeWidth(const nrResult_s& r, int32_t firstRow, int32_t endRow, int channel) {
    // Averaging over the rows first leaves one profile value per column.
    std::vector<double> column(size_t(r.width));
    for (int32_t x = 0; x < r.width; ++x) {
        double s = 0;
        for (int32_t y = firstRow; y < endRow; ++y) s += r.at(y, x)[channel];
        column[size_t(x)] = s / (endRow - firstRow);
    }
    // The plateaus are read 8 columns in from either side, at 8 and 87 for a width of 96, so the
    // edge must lie well between them.
    const double lo = column[8], hi = column[size_t(r.width) - 9];
    // Finds the first pair of neighbours that encloses the level and interpolates between them. A
    // hard step from 8000 at column 46 to 40000 at 47 crosses 11200 at 46.1 and 36800 at 46.9, a
    // width of 0.8. The test for unequal neighbours prevents a division by zero.
    auto crossing = [&](double level) {
        for (int32_t x = 1; x < r.width; ++x)
            if ((column[size_t(x) - 1] - level) * (column[size_t(x)] - level) <= 0 && column[size_t(x)] != column[size_t(x) - 1])
                return x - 1 + (level - column[size_t(x) - 1]) / (column[size_t(x)] - column[size_t(x) - 1]);
        return 0.0;
    };
    return std::fabs(crossing(lo + 0.9 * (hi - lo)) - crossing(lo + 0.1 * (hi - lo)));
}

TEST(NRQuality, AStepEdgeWidensByAtMostOnePixel) {
    SKIP_WITHOUT_OPENCL();
    RGBTile tile(96, 64);
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 96; ++x) {
            uint16_t* p = tile.at(y, x);
            // The step falls between columns 46 and 47, inside a pair that starts at an even
            // column.
            const bool bright = x >= 47;
            p[0] = bright ? 40000 : 8000;
            p[1] = bright ? 48000 : 10000;
            p[2] = bright ? 30000 : 6000;
        }
    NREnvironment off(baseParams(), 0);
    ASSERT_TRUE(off.ok);
    const nrResult_s r0 = noiseReduce(off.env.get(), tile.bitmap, makeIRect(0, 0, 96, 64));
    ASSERT_TRUE(r0.ok) << r0.text;
    for (const set_s& s : decisionTreeSets()) {
        SCOPED_TRACE(s.what);
        NREnvironment e(s.params, 0);
        ASSERT_TRUE(e.ok);
        e.env->V = s.V;
        const nrResult_s r = noiseReduce(e.env.get(), tile.bitmap, makeIRect(0, 0, 96, 64));
        ASSERT_TRUE(r.ok) << r.text;
        for (int k = 0; k < 3; ++k) {
            // The hard step measures 0.8, which is raised to 1, so the limit below is never under
            // 2 pixels.
            const double before = std::max(1.0, edgeWidth(r0, 16, 48, k)), after = edgeWidth(r, 16, 48, k);
            EXPECT_LE(after, before + 1.0) << k << ": " << before << " -> " << after;
        }
    }
}

// A crop of a bitmap at rect (which must lie inside it).
RGBTile crop(RGBTile& from, IRect rect) {
    RGBTile t(rect.maxcol - rect.mincol, rect.maxrow - rect.minrow);
    // The end pointer is the last pixel plus its 3 samples, which avoids asking for a column past
    // the row's end.
    for (int32_t y = rect.minrow; y < rect.maxrow; ++y)
        std::copy(from.at(y, rect.mincol), from.at(y, rect.maxcol - 1) + 3, t.at(y - rect.minrow, 0));
    return t;
}

// If computeNRTileRects asked for too small a margin, the pixels near the target's border would
// depend on what lies outside it, and 64 more pixels on each side would change them.
TEST(NRQuality, ThePlannersRectangleGivesWhatAWiderOneGives) {
    SKIP_WITHOUT_OPENCL();
    const float mean[3] = {12000.0f, 16000.0f, 9000.0f}, sigma[3] = {1500.0f, 1200.0f, 1800.0f};
    RGBTile field = RGBTile::noisy(640, 600, mean, sigma, 3);
    // Structure for the directional branches: a few diagonal bars.
    for (int32_t y = 0; y < 600; ++y)
        for (int32_t x = 0; x < 640; ++x)
            if (((x + 2 * y) / 9) % 4 == 0) field.at(y, x)[1] = uint16_t(std::min(65535, field.at(y, x)[1] + 20000));
    // Rows 270 to 324 and columns 290 to 352, odd in both sizes. After the extra 64, the planned
    // margin may still reach 206 rows above the target before the field ends.
    const IRect target{270, 325, 290, 353};
    for (const set_s& s : decisionTreeSets()) {
        for (uint32_t flags : {0u, kAutoVectorizer}) {
            SCOPED_TRACE(std::string(s.what) + " flags " + std::to_string(flags));
            NREnvironment e(s.params, flags, true);
            ASSERT_TRUE(e.ok);
            // Set before the rectangle is computed, so that planning and processing see the same
            // environment.
            e.env->V = s.V;
            const IRect P = computeNRTileRects(e.env.get(), target);
            const IRect wide{P.minrow - 64, P.maxrow + 64, P.mincol - 64, P.maxcol + 64};
            ASSERT_TRUE(wide.minrow >= 0 && wide.mincol >= 0 && wide.maxrow <= 600 && wide.maxcol <= 640);
            RGBTile exact = crop(field, P), wider = crop(field, wide);
            const nrResult_s a =
                noiseReduce(e.env.get(), exact.bitmap, offsetIRect(target, -P.mincol, -P.minrow));
            // The target moves into the coordinates of its crop, columns first. Both calls thus
            // name the same field pixels, 64 further in here than in the exact crop.
            const nrResult_s b =
                noiseReduce(e.env.get(), wider.bitmap, offsetIRect(target, -wide.mincol, -wide.minrow));
            ASSERT_TRUE(a.ok && b.ok) << a.text << b.text;
            int32_t differing = 0;
            // Equality is exact, with no tolerance for rounding.
            for (size_t i = 0; i < a.pixels.size(); ++i) differing += a.pixels[i] != b.pixels[i];
            EXPECT_EQ(differing, 0);
        }
    }
}

TEST(NRQuality, NoiseAlongInnerSubTileBoundariesIsAsInTheCentres) {
    SKIP_WITHOUT_OPENCL();
    const float mean[3] = {12000.0f, 16000.0f, 9000.0f}, sigma[3] = {1500.0f, 1200.0f, 1800.0f};
    RGBTile field = RGBTile::noisy(256, 256, mean, sigma, 11);
    // Full luminance amount without chroma reduction, so the luminance deviation is what gets
    // compared.
    noiseReductionParams_s p = luminanceAt(1.0f);
    NREnvironment e(p, 0, true);
    ASSERT_TRUE(e.ok);
    // Four sub-tiles of 128 x 128, each from the whole field, put together.
    std::vector<uint16_t> whole(size_t(256) * 256 * 3);
    for (int32_t ty = 0; ty < 2; ++ty)
        for (int32_t tx = 0; tx < 2; ++tx) {
            // makeIRect takes columns before rows, unlike the brace form of IRect.
            const IRect rect = makeIRect(128 * tx, 128 * ty, 128 * tx + 128, 128 * ty + 128);
            const nrResult_s r = noiseReduce(e.env.get(), field.bitmap, rect);
            ASSERT_TRUE(r.ok) << r.text;
            // Each row goes to its place in the full image: the first of the lower right sub-tile
            // starts at (128 * 256 + 128) * 3 = 98688.
            for (int32_t y = 0; y < 128; ++y)
                std::copy(r.at(y, 0), r.at(y, 127) + 3,
                          whole.begin() + ((size_t(128 * ty + y) * 256) + size_t(128 * tx)) * 3);
        }
    // Filled by hand so that statistics can read across the seams; ok is not set, and statistics
    // does not look at it.
    nrResult_s all;
    all.width = all.height = 256;
    all.pixels = whole;
    // Strips 16 pixels wide, centred on the vertical and then the horizontal seam at 128, and
    // ending 32 pixels from the field's border.
    const IRect bands[] = {{32, 224, 120, 136}, {120, 136, 32, 224}};
    // The middle 64 x 64 of each sub-tile, 32 pixels away from its seams.
    const IRect centres[] = {{32, 96, 32, 96}, {32, 96, 160, 224}, {160, 224, 32, 96}, {160, 224, 160, 224}};
    double centreSd = 0;
    // The divisor is the number of centres and has to follow the array.
    for (const IRect& c : centres) centreSd += statistics(all, c, p.luminanceWeights).lumSd / 4;
    for (const IRect& b : bands) {
        const double sd = statistics(all, b, p.luminanceWeights).lumSd;
        std::printf("band sd %.1f, centres %.1f\n", sd, centreSd);
        // Two-sided on purpose of the check: a seam smoothed too much fails just as one left too
        // noisy.
        EXPECT_NEAR(sd, centreSd, 0.2 * centreSd);
    }
}

}  // namespace
