#include "color/CWhitePoint.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(CWhitePoint, XYZOfClampedWhitePoints)
{
    const std::vector<double> d50 = xyzFromWhitePoint(whitePointD50());
    EXPECT_DOUBLE_EQ(d50[0], 0.3457 / 0.3585);
    EXPECT_EQ(d50[1], 1.0);
    EXPECT_DOUBLE_EQ(d50[2], (1.0 - 0.3457 - 0.3585) / 0.3585);

    const std::vector<double> origin = xyzFromWhitePoint({0, 0});
    EXPECT_DOUBLE_EQ(origin[0], 1.0);
    EXPECT_DOUBLE_EQ(origin[2], 98.0);
    const std::vector<double> nanPoint = xyzFromWhitePoint({std::nan(""), std::nan("")});
    EXPECT_EQ(nanPoint, origin);

    const std::vector<double> big = xyzFromWhitePoint({0.7, 0.7});
    EXPECT_DOUBLE_EQ(big[0], 1.0);
    EXPECT_NEAR(big[2], (1.0 - 0.99) / 0.495, 1e-12);
}

TEST(CWhitePoint, FromXYZ)
{
    const CWhitePoint wp = whitePointFromXYZ({1, 2, 1});
    EXPECT_DOUBLE_EQ(wp.x, 0.25);
    EXPECT_DOUBLE_EQ(wp.y, 0.5);
    for (const std::vector<double>& xyz : {std::vector<double>{0, 0, 0}, std::vector<double>{1, 1},
                                           std::vector<double>{-1, 0, -1}, std::vector<double>{}}) {
        const CWhitePoint d = whitePointFromXYZ(xyz);
        EXPECT_EQ(d.x, 0.3457);
        EXPECT_EQ(d.y, 0.3585);
    }
    EXPECT_EQ(whitePointVector({0.1, 0.2}), (std::vector<double>{0.1, 0.2}));
}

struct TemperatureCase {
    const char* name;
    CWhitePoint wp;
    double temperature, tint, tolTemperature, tolTint;
};

class TemperatureAndTint : public testing::TestWithParam<TemperatureCase> {};

TEST_P(TemperatureAndTint, OfStandardWhitesAndBack)
{
    const TemperatureCase& c = GetParam();
    double t = 0, tint = 0;
    temperatureAndTintFromWhitePoint(c.wp, t, tint);
    EXPECT_NEAR(t, c.temperature, c.tolTemperature);
    EXPECT_NEAR(tint, c.tint, c.tolTint);

    const CWhitePoint back = whitePointFromTemperatureAndTint(t, tint);
    EXPECT_NEAR(back.x, c.wp.x, 2e-4);
    EXPECT_NEAR(back.y, c.wp.y, 2e-4);
}

INSTANTIATE_TEST_SUITE_P(Whites, TemperatureAndTint,
    testing::Values(TemperatureCase{"D50", whitePointD50(), 5000.7, 9.56, 0.1, 0.01},
                    TemperatureCase{"D65", whitePointD65(), 6502.1, 9.77, 0.1, 0.01},
                    TemperatureCase{"A", whitePointA(), 2855.6, 0.0, 0.1, 0.05}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CWhitePoint, PlanckianPointOfRow14Is5000K)
{
    // (u, v) = (0.21142, 0.32312) as xy.
    const double u = 0.21142, v = 0.32312;
    const double denom = 2.0 * u - 8.0 * v + 4.0;
    const CWhitePoint wp{3.0 * u / denom, 2.0 * v / denom};
    double t = 0, tint = 0;
    temperatureAndTintFromWhitePoint(wp, t, tint);
    EXPECT_NEAR(t, 5000.0, 1e-6);
    EXPECT_NEAR(tint, 0.0, 1e-6);

    const CWhitePoint back = whitePointFromTemperatureAndTint(5000, 0);
    EXPECT_NEAR(back.x, wp.x, 1e-12);
    EXPECT_NEAR(back.y, wp.y, 1e-12);
}

TEST(CWhitePoint, TemperaturesBeyondTheTable)
{
    double t = 0, tint = 0;
    temperatureAndTintFromWhitePoint({0, 0}, t, tint);
    EXPECT_DOUBLE_EQ(t, 100000.0);
    temperatureAndTintFromWhitePoint({0.2, 0.15}, t, tint); // bluer than row 1's line
    EXPECT_DOUBLE_EQ(t, 100000.0);
    temperatureAndTintFromWhitePoint({0.65, 0.33}, t, tint); // redder than row 30's line
    EXPECT_DOUBLE_EQ(t, 1.0e6 / 600.0);

    // 1000 K extrapolates from rows 29 and 30: f = (600 - 1000) / 25 = -16.
    const CWhitePoint hot = whitePointFromTemperatureAndTint(1000, 0);
    const double u = 0.32931 * -16 + 0.33724 * 17, v = 0.36038 * -16 + 0.36051 * 17;
    const double denom = -4.0 * v + u + 2.0;
    EXPECT_NEAR(hot.x, 1.5 * u / denom, 1e-12);
    EXPECT_NEAR(hot.y, v / denom, 1e-12);
}

TEST(CWhitePoint, UnusableTemperaturesGiveD50)
{
    const double inf = std::numeric_limits<double>::infinity();
    for (double t : {0.0, -5000.0, inf, -inf, std::nan("")}) {
        const CWhitePoint wp = whitePointFromTemperatureAndTint(t, 0);
        EXPECT_EQ(wp.x, 0.3457) << t;
        EXPECT_EQ(wp.y, 0.3585) << t;
    }
    const CWhitePoint nanTint = whitePointFromTemperatureAndTint(5000, std::nan(""));
    EXPECT_EQ(nanTint.x, 0.3457);
}

TEST(CWhitePoint, BradfordOfAWhiteToItselfIsTheIdentity)
{
    for (CWhitePoint wp : {whitePointD50(), whitePointD65(), whitePointA(), CWhitePoint{0.28, 0.29}}) {
        const CMatrix b = bradfordAdaptation(wp, wp);
        EXPECT_TRUE(b.isEqual(CMatrix::identity(3), 1e-12));
    }
}

TEST(CWhitePoint, BradfordMapsSourceWhiteToDestinationWhite)
{
    const CMatrix b = bradfordAdaptation(whitePointD65(), whitePointD50());
    const CMatrix out = b * CMatrix::columnVector(xyzFromWhitePoint(whitePointD65()));
    const CMatrix d50 = CMatrix::columnVector(xyzFromWhitePoint(whitePointD50()));
    EXPECT_TRUE(out.isEqual(d50, 1e-12));
    // The well-known D65 -> D50 Bradford matrix, to the four decimals it is usually given with.
    const CMatrix known(3, 3, 1.0479, 0.0229, -0.0502, 0.0296, 0.9904, -0.0171, -0.0092, 0.0151, 0.7519);
    EXPECT_TRUE(b.isEqual(known, 1.5e-4));
}

TEST(CWhitePoint, BradfordFactorsAreClamped)
{
    // From the clamped (0.01, 0.01) to the clamped (0.99, 0.01): factors far outside [0.1, 10].
    const CMatrix b = bradfordAdaptation({0, 0}, {0.99, 0.0});
    const CMatrix mb(3, 3, 0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296);
    const CMatrix a = (mb * b) * mb.inverse();
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_GE(a[i][i], 0.1 - 1e-9);
        EXPECT_LE(a[i][i], 10.0 + 1e-9);
    }
    EXPECT_NEAR(a[2][2], 0.1, 1e-9);
}

TEST(CWhitePoint, Validity)
{
    EXPECT_TRUE(isValidWhitePoint(whitePointD50()));
    for (CWhitePoint wp : {CWhitePoint{0.5, 0.5}, CWhitePoint{0, 0.3}, CWhitePoint{0.3, 0},
                           CWhitePoint{std::nan(""), 0.3}})
        EXPECT_FALSE(isValidWhitePoint(wp)) << wp.x << "," << wp.y;
}

} // namespace
