// What each lens model adds to the shared resampling: the centre and unit radius of the warp model, the
// Panasonic fit, the table lookup of the generic model, the Fujifilm table builders and constructors
// that refuse tables they cannot use.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "core/CTelmoraException.h"
#include "lens/RadialTableMapping.h"
#include "lens/tests/LensTestSupport.h"
#include "testing/Expect.h"

using lenstest::Block;

namespace {

// The last two coefficients place the centre as fractions of width and height. The default sizes
// equal the 64 x 48 blocks of the warp tests, so the unit radius is not halved there.
CAdobeLensCorrectionFilter warp(std::array<double, 8> c, lensImageSize_s full = {64, 48},
                                lensImageSize_s cropped = {64, 48}) {
    return CAdobeLensCorrectionFilter(full, cropped, c);
}

}  // namespace

// The full size gives the radius, the cropped width over the block's width the halvings. For 6000
// x 4000 the radius is hypot(3000, 2000), about 3605.6. A block of 1501 still gets one halving
// because 6000 / 1501 is just under 4; the second comes at 1500. A block wider than the cropped
// image gets none.
TEST(WarpModel, UnitRadiusHalvesWithEveryHalvingOfTheBlock) {
    const struct {
        lensImageSize_s full, cropped;
        uint32_t block;
        double rmax;
    } cases[] = {
        {{6000, 4000}, {6000, 4000}, 6000, std::sqrt(9e6 + 4e6)},
        {{6000, 4000}, {6000, 4000}, 3000, std::sqrt(9e6 + 4e6) / 2},
        {{6000, 4000}, {6000, 4000}, 1500, std::sqrt(9e6 + 4e6) / 4},
        {{6000, 4000}, {6000, 4000}, 2999, std::sqrt(9e6 + 4e6) / 2},
        {{6000, 4000}, {6000, 4000}, 1501, std::sqrt(9e6 + 4e6) / 2},
        {{6000, 4000}, {2, 4000}, 10, std::sqrt(9e6 + 4e6)},
        {{0, 0}, {6000, 4000}, 6000, 0},
        // Squares that would leave 32 bits.
        {{100000, 100000}, {100000, 100000}, 100000, std::sqrt(5e9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        EXPECT_DOUBLE_EQ(warp({1, 0, 0, 0, 0, 0, 0.5, 0.5}, c.full, c.cropped).unitRadius(c.block), c.rmax);
    }
}

// 0.01 of 48 rows is 0.48 and 0.01 of 64 columns is 0.64, so the centre falls in row 0 or column
// 0. Negative and NaN centres must end the same way. The coefficients 1.05 and 0.1 would move
// pixels if the model ran, so equal bytes show it did not.
TEST(WarpModel, CentreOnTheFirstRowOrColumnLeavesTheBlock) {
    for (auto [cx, cy] : {std::pair{0.5, 0.01}, {0.01, 0.5}, {-1.0, 0.5}, {NAN, 0.5}}) {
        SCOPED_TRACE(cx);
        Block b = lenstest::sinusoids(64, 48, 16);
        const Block original = b;
        auto m = warp({1.05, 0.1, 0, 0, 0, 0, cx, cy});
        b.apply(m);
        EXPECT_EQ(b.bytes, original.bytes);
    }
}

TEST(WarpModel, NoFullSizeMeansNoCorrection) {
    Block b = lenstest::sinusoids(64, 48, 16);
    const Block original = b;
    auto m = warp({1.05, 0.1, 0, 0, 0, 0, 0.5, 0.5}, {0, 0}, {64, 48});
    b.apply(m);
    EXPECT_EQ(b.bytes, original.bytes);
}

TEST(WarpModel, CentredRadialModelIsSymmetric) {
    // A picture mirrored about the split point (32, 24) stays mirrored where no edge is reached.
    Block b(64, 48, 16);
    // Values depend only on |x - 32| and |y - 24|, which makes the picture its own mirror image.
    // The channel number shifts the phase so that the channels differ, and 30000 +- 20000 stays
    // inside 16 bits.
    for (uint32_t y = 0; y < 48; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            for (int c = 0; c < 3; ++c)
                b.set(x, y, c,
                      30000 + 20000 * std::sin(std::abs(double(x) - 32) / 3.0 + c) * std::cos(std::abs(double(y) - 24) / 4.0));
    auto m = warp({1.03, 0.08, 0, 0, 0, 0, 0.5, 0.5});
    b.apply(m);
    // Distances up to 16 cover columns 16 to 48 and rows 8 to 40, away from the edges. Distance 0
    // is left out because column 32 and row 24 mirror onto themselves.
    for (uint32_t d = 1; d <= 16; ++d)
        for (uint32_t e = 1; e <= 16; ++e)
            for (int c = 0; c < 3; ++c) {
                const double v = b.get(32 + d, 24 + e, c);
                ASSERT_NEAR(b.get(32 - d, 24 + e, c), v, 1) << d << "," << e;
                ASSERT_NEAR(b.get(32 + d, 24 - e, c), v, 1) << d << "," << e;
            }
}

TEST(WarpModel, CentreRightOfTheMiddleMovesTheSplit) {
    // With the centre at 0.75 the pixels left of column 48 clamp at column 47, so a bright column 48
    // reaches none of them.
    Block b(64, 48, 16);
    for (uint32_t y = 0; y < 48; ++y)
        for (int c = 0; c < 3; ++c) b.set(48, y, c, 60000);
    // 0.75 x 64 puts the split at column 48. With a split at 32, the factor 1.2 would send column
    // 45 to 32 + 1.2 x 13 = 47.6, next to the bright column, and the zeros expected below would
    // not hold.
    auto m = warp({1.2, 0, 0, 0, 0, 0, 0.75, 0.5});
    b.apply(m);
    for (uint32_t y = 0; y < 48; ++y)
        for (uint32_t x = 0; x < 46; ++x) ASSERT_EQ(b.get(x, y, 0), 0) << x << "," << y;
}

// With all coefficients 0 the ratio is 1 at every radius, so both cubics reduce to their constant
// term, index 3. The second constructor argument is a radius that belongs to the width given
// first; setImageSize scales it to the image, as in 2500 x 2000 / 4000 = 1250.
TEST(PanasonicModel, FitsOfTheIdentityAreOne) {
    CPanasonicLensCorrectionFilter m(4000, 2500, 0, 0, 0, 0);
    const lensImageSize_s size{4000, 3000};
    m.setImageSize(&size);
    EXPECT_DOUBLE_EQ(m.scaledDCPix(), 2500);
    for (const auto* fit : {&m.innerFit(), &m.outerFit()}) {
        EXPECT_NEAR((*fit)[0], 0, 1e-12);
        EXPECT_NEAR((*fit)[1], 0, 1e-12);
        EXPECT_NEAR((*fit)[2], 0, 1e-12);
        EXPECT_NEAR((*fit)[3], 1, 1e-12);
    }
    const lensImageSize_s half{2000, 1500};
    m.setImageSize(&half);
    EXPECT_DOUBLE_EQ(m.scaledDCPix(), 1250);
}

TEST(PanasonicModel, InverseSamplesStayFiniteWhereTheCurveFallsShort) {
    // Forward curves that stay below 1, turn back, or are flat: every ratio is a number, the samples
    // are never read past their end, and the fits hold numbers.
    const struct {
        const char* name;
        double g0, g2, g4, g6;
    } cases[] = {{"stays below 1", 0, -0.5, 0, 0}, {"turns back", 0, -2, 0, 0}, {"flat", 0, -1, 0, 0},
                 {"steep", 0, 50, 0, 0}, {"normalised", 0.2, 0.1, 0.05, 0.01}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPanasonicLensCorrectionFilter m(4000, 2500, c.g0, c.g2, c.g4, c.g6);
        double s[100], r[100];
        m.inverseSamples(s, r);
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(std::isfinite(s[i])) << i;
            ASSERT_TRUE(std::isfinite(r[i])) << i;
        }
        // This filter has been given no image size, so the fits are built by a direct call before
        // they are read.
        m.buildInverseFit();
        for (double v : m.innerFit()) EXPECT_TRUE(std::isfinite(v));
        for (double v : m.outerFit()) EXPECT_TRUE(std::isfinite(v));
        Block b = lenstest::sinusoids(40, 30, 16);
        b.apply(m);
    }
}

TEST(PanasonicModel, LeastSquaresCounts) {
    std::vector<double> s(2100), v(2100);
    // Fractional parts of golden ratio multiples spread over [0, 1), so even the first four
    // samples (0, 0.618, 0.236, 0.854) are distinct and determine a cubic. The values lie exactly
    // on 1 + 0.5 s - 2 s^3, which the fit returns highest power first.
    for (size_t i = 0; i < s.size(); ++i) s[i] = std::fmod(double(i) * 0.6180339887, 1.0), v[i] = 1 + 0.5 * s[i] - 2 * s[i] * s[i] * s[i];
    const struct {
        // A cubic has four unknowns, so one or three samples leave the result alone without an
        // exception. Counts of 0 and 2000 throw, while 1999 still solves.
        size_t count;
        bool throws, solved;
    } cases[] = {{0, true, false}, {1, false, false}, {3, false, false}, {4, false, true}, {1999, false, true},
                 {2000, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        // The 7s are markers: finding them afterwards shows that the result was not written,
        // whether the call threw or returned without solving.
        double fit[4] = {7, 7, 7, 7};
        EXPECT_EQ(throwsTelmora([&] { fitCubicLeastSquares(s.data(), v.data(), 0, c.count, fit); }), c.throws);
        if (c.solved) {
            EXPECT_NEAR(fit[0], -2, 1e-9);
            EXPECT_NEAR(fit[1], 0, 1e-9);
            EXPECT_NEAR(fit[2], 0.5, 1e-9);
            EXPECT_NEAR(fit[3], 1, 1e-9);
        } else {
            EXPECT_EQ(fit[0], 7);
            EXPECT_EQ(fit[3], 7);
        }
    }
    // Samples that are not numbers leave the result too.
    v[2] = NAN;
    double fit[4] = {7, 7, 7, 7};
    fitCubicLeastSquares(s.data(), v.data(), 0, 10, fit);
    EXPECT_EQ(fit[2], 7);
}

TEST(PolynomialModels, FactorsAboveOneAreLimited) {
    // Canon k = 2 everywhere is limited to 1: the block is unchanged (even size).
    Block b = lenstest::sinusoids(40, 30, 16);
    const Block original = b;
    // Even sizes put the centre on a whole pixel (20, 15), so a factor held at 1 samples exactly
    // at pixel positions and copies the bytes.
    CCanonLensCorrectionFilter canon(40, 20, {2, 0, 0, 0, 0, 0, 0});
    b.apply(canon);
    EXPECT_EQ(b.bytes, original.bytes);
    // No reference width or radius: no correction.
    for (auto [width, dcPix] : {std::pair{0.0, 20.0}, {40.0, 0.0}, {-40.0, 20.0}, {NAN, 20.0}}) {
        Block c = original;
        CCanonLensCorrectionFilter none(width, dcPix, {0.5, 0, 0, 0, 0, 0, 0});
        c.apply(none);
        EXPECT_EQ(c.bytes, original.bytes);
    }
}

// The ramp rises 1000 per column, so a level reads as a position: 10500 at column 10 means 10.5,
// and the tolerance of 2 levels is 0.002 px. All rows are equal, which keeps vertical sampling out
// of the result.
TEST(PolynomialModels, OddWidthShiftsByHalfAPixel) {
    // k = 1 with w = 41: positions are x + 0.5, so the block is an average of neighbours, not a copy.
    Block b(41, 30, 16);
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 41; ++x)
            for (int c = 0; c < 3; ++c) b.set(x, y, c, x * 1000.0);
    CCanonLensCorrectionFilter canon(41, 20, {1, 0, 0, 0, 0, 0, 0});
    b.apply(canon);
    EXPECT_NEAR(b.get(10, 4, 0), 10500, 2);
    EXPECT_NEAR(b.get(30, 20, 2), 30500, 2);
}

// Factors are interpolated linearly: 0.35 is halfway from 0.2 to 0.5 and gives (0.9 + 0.8) / 2 =
// 0.85. Outside the radii the nearest end's factor holds, and a NaN radius gets the first one.
TEST(TableModel, LookupOfTheFactor) {
    const std::vector<double> radii{0.2, 0.5, 1.0}, factors{0.9, 0.8, 0.6};
    radialTableMapping_s m(radii.data(), factors.data(), 3, 100, 60);
    const struct {
        double rn, factor;
    } cases[] = {{0.0, 0.9}, {0.2, 0.9}, {0.35, 0.85}, {0.5, 0.8}, {0.75, 0.7}, {1.0, 0.6}, {1.5, 0.6}, {NAN, 0.9}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(m.factorAt(c.rn), c.factor) << c.rn;
    radialTableMapping_s single(radii.data(), factors.data(), 1, 100, 60);
    for (double rn : {0.0, 0.2, 0.7, 3.0}) EXPECT_DOUBLE_EQ(single.factorAt(rn), 0.9);
    // The corners have rn = 1.
    double sx, sy;
    // The row is set first because map takes only the column. Pixel (0, 0) lies hypot(50, 30) from
    // the centre, so the last factor 0.6 applies and the source is (20, 12).
    m.row(0);
    m.map(int64_t(0), sx, sy);
    EXPECT_DOUBLE_EQ(sx, 50 - 0.6 * 50);
    EXPECT_DOUBLE_EQ(sy, 30 - 0.6 * 30);
    // Radii that do not ascend never read outside the tables.
    const std::vector<double> unsorted{0.9, 0.1, 0.5, 0.5}, f4{1, 2, 3, 4};
    // The equal radii 0.5, 0.5 form an interval of width 0, where an interpolation weight could
    // become 0 / 0. The test asks only for finite factors.
    radialTableMapping_s u(unsorted.data(), f4.data(), 4, 10, 10);
    for (double rn : {0.0, 0.3, 0.5, 0.95, 2.0}) EXPECT_TRUE(std::isfinite(u.factorAt(rn)));
}

// Each vector needs at least count entries, and a count of 0 is refused. Longer vectors are
// accepted: in the last row three entries serve a count of 2.
TEST(TableModel, ConstructorRefusesTablesItCannotUse) {
    const std::vector<double> two{0, 1};
    const struct {
        const char* name;
        uint32_t count;
        std::vector<double> radii, factors;
        bool throws;
    } cases[] = {{"no points", 0, two, two, true},      {"short radii", 3, two, {1, 1, 1}, true},
                 {"short factors", 3, {0, 1, 2}, two, true}, {"more than 65535", 70000, two, two, true},
                 {"one point", 1, two, two, false},   {"count below the tables", 2, {0, 1, 2}, {1, 1, 1}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(throwsTelmora([&] { CGenericLensCorrectionFilter({10, 10}, {10, 10}, c.count, c.radii, c.factors); }),
                  c.throws);
    }
}

TEST(FujiModel, TableBuilder) {
    // For 64 x 48 this is 12 / hypot(12, 32), about 0.351: the radius that stays in place when the
    // last distortion is not above 0.
    const double v = (48 / 4.0) / std::hypot(48 / 4.0, 64 / 2.0);
    const struct {
        const char* name;
        std::vector<double> ratios, percent;
        size_t size;
        std::function<void(const std::vector<double>& R, const std::vector<double>& G)> check;
    } cases[] = {
        {"first ratio 0, no pair put in front", {0, 0.5, 1}, {0, -1, -3}, 3,
         [](const auto& R, const auto&) { EXPECT_EQ(R[0], 0); }},
        {"first ratio above 0: (0, 0) in front, radius 0 gets 1 / scale", {0.5, 1}, {1, 2}, 3,
         [](const auto& R, const auto& G) {
             EXPECT_EQ(R[0], 0);
             // The outermost ratio 1 moves to 100 / 102, and 1.02 scales it back to 1. At radius 0
             // the quotient of ratio and moved ratio would be 0 / 0, so the entry is 1 / 1.02,
             // about 0.980.
             const double scale = 1.0 / (100.0 / 102.0);
             EXPECT_DOUBLE_EQ(G[0], 1 / scale);
         }},
        {"last distortion above 0: the outermost ratio maps onto itself", {0, 0.5, 1}, {0, 1, 2}, 3,
         [](const auto&, const auto& G) { EXPECT_DOUBLE_EQ(G[2], 1.0); }},
        {"last distortion at most 0: the radius v maps onto itself", {0, 0.2, 0.6, 1}, {0, -1, -2, -4}, 4,
         [v](const auto& R, const auto& G) {
             // Between ratios 0.2 and 0.6, factor x T at v is v.
             const double t = (v - 0.2) / 0.4;
             // A ratio R with distortion P moves to R x 100 / (100 + P), hence 99 and 98. With t
             // about 0.378 the position at v is about 0.3570, the scale about 0.9835 and the
             // factor at ratio 0.2 about 1.0066.
             const double T1 = 0.2 * 100 / 99, T2 = 0.6 * 100 / 98;
             const double scale = v / (t * T2 + (1 - t) * T1);
             EXPECT_DOUBLE_EQ(G[1], R[1] / (T1 * scale));
         }},
        {"a distortion of -100 gives a factor that is a number", {0, 0.5, 1}, {0, -100, -3}, 3,
         [](const auto&, const auto& G) {
             // 100 + P is 0 for the middle pair, a division by zero that must reach neither its
             // own factor nor the others.
             for (double g : G) EXPECT_TRUE(std::isfinite(g));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFujiLensCorrectionFilter m({64, 48}, {64, 48}, 0, uint32_t(c.ratios.size()), c.ratios, c.percent);
        m.buildDistortionTable();
        ASSERT_EQ(m.lengthRatios().size(), c.size);
        ASSERT_EQ(m.distortionFactors().size(), c.size);
        c.check(m.lengthRatios(), m.distortionFactors());
        // Building again starts from the percentages.
        const std::vector<double> first = m.distortionFactors();
        m.buildDistortionTable();
        EXPECT_EQ(m.distortionFactors(), first);
    }
}

TEST(FujiModel, DoubledHeightMovesTheFixedRadiusToTheTopEdge) {
    // v = (H / 4) / hypot(H / 4, W / 2): with the height doubled it is the middle of the top edge.
    const std::vector<double> R{0, 0.25, 0.5, 0.75, 1}, P{0, -0.5, -1, -2, -3};
    // The fixed ratio is 24 / hypot(24, 32) = 0.6. The first ratio is 0, so no pair is added and
    // the tables keep the five entries passed to the mapping below.
    CFujiLensCorrectionFilter m({64, 96}, {64, 96}, 0, 5, R, P);
    m.buildDistortionTable();
    const double v = 24.0 / std::hypot(24.0, 32.0);
    const double edge = 48.0 / 2 / std::hypot(24.0, 32.0);  // top-edge middle of the 64 x 48 image
    EXPECT_DOUBLE_EQ(v, edge);
    // The factors at 0.5 and 0.75 are about 1.0051 and 0.9949, which interpolate to about 1.0010
    // at 0.6; hence the tolerance of 2e-3.
    radialTableMapping_s map(m.lengthRatios().data(), m.distortionFactors().data(), 5, 64, 48);
    // The radius v stays in place: its factor is 1 up to the linear interpolation of the factors (T is
    // what interpolates exactly).
    EXPECT_NEAR(map.factorAt(v), 1.0, 2e-3);
    // The outermost factor is about 0.985. Without this check a table of plain ones would pass.
    EXPECT_GT(std::fabs(map.factorAt(1.0) - 1.0), 1e-2);
}

// Each block starts from the original picture, so what is repeated is the use of one filter:
// applying it must not change what it does to the next block.
TEST(FujiModel, AppliedTwiceGivesTheSameBlock) {
    for (bool curves : {false, true}) {
        SCOPED_TRACE(curves);
        const std::vector<double> R{0.1, 0.4, 0.7, 1.0}, P{-0.2, -0.8, -1.5, -2.5};
        CFujiLensCorrectionFilter m({80, 60}, {80, 60}, 3, 4, R, P);
        if (curves) m.buildDistortionTableWithCurves();
        const Block original = lenstest::sinusoids(80, 60, 16);
        Block once = original, twice = original;
        once.apply(m);
        const std::vector<double> factors = m.distortionFactors();
        twice.apply(m);
        EXPECT_EQ(m.distortionFactors(), factors);
        Block again = original;
        again.apply(m);
        EXPECT_EQ(again.bytes, once.bytes);
        // A filter that does nothing would also repeat its result, so the picture has to differ
        // from the original.
        EXPECT_NE(once.bytes, original.bytes);
        // A depth exception on the way does not change the table either.
        Block deep = original;
        deep.bits = 12;
        EXPECT_TRUE(throwsTelmora([&] { deep.apply(m); }));
        EXPECT_EQ(m.distortionFactors(), factors);
    }
}

// A first ratio above 0 gets (0, 0) put in front, so one pair at 0.5 makes two and is accepted,
// while one pair at 0 stays alone and is refused. The count argument is 1 in each row, so the
// vectors alone decide the outcome.
TEST(FujiModel, ConstructorRefusesTooFewPairs) {
    const struct {
        const char* name;
        std::vector<double> R, P;
        bool throws;
    } cases[] = {{"none", {}, {}, true},
                 {"one pair at ratio 0", {0}, {0}, true},
                 {"one pair above 0", {0.5}, {-1}, false},
                 {"lengths differ", {0, 1}, {0}, true},
                 {"two pairs", {0, 1}, {0, -1}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(throwsTelmora([&] { CFujiLensCorrectionFilter({10, 10}, {10, 10}, 0, 1, c.R, c.P); }), c.throws);
    }
}

TEST(FujiModel, CurveBuilderOfZeroDistortionIsOne) {
    CFujiLensCorrectionFilter m({64, 48}, {64, 48}, 0, 3, {0, 0.5, 1}, {0, 0, 0});
    m.buildDistortionTableWithCurves();
    for (double g : m.distortionFactors()) EXPECT_NEAR(g, 1.0, 1e-4);
    // No size: no curve, factor 1.
    CFujiLensCorrectionFilter none({0, 0}, {0, 0}, 0, 3, {0, 0.5, 1}, {0, -1, -2});
    // Distortions of -1 and -2 would otherwise give factors other than 1, and the comparison is
    // exact.
    none.buildDistortionTableWithCurves();
    for (double g : none.distortionFactors()) EXPECT_EQ(g, 1.0);
}
