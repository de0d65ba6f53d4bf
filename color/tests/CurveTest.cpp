#include "color/Curve.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Curve, Identity)
{
    bk::AutoreleasePool pool;
    Curve* c = Curve::curve();
    EXPECT_EQ(c->function()(3.5), 3.5);
    EXPECT_EQ(c->inverse()(-2), -2);
    EXPECT_EQ(c->domainMin(), -kInf);
    EXPECT_EQ(c->domainMax(), kInf);
    EXPECT_EQ(c->rangeMin(), -kInf);
    EXPECT_EQ(c->rangeMax(), kInf);
}

TEST(Curve, GammaKeepsTheSign)
{
    bk::AutoreleasePool pool;
    Curve* c = Curve::curveWithGamma(2);
    ASSERT_NE(c, nullptr);
    EXPECT_DOUBLE_EQ(c->function()(-3), -9);
    EXPECT_DOUBLE_EQ(c->inverse()(9), 3);
    EXPECT_DOUBLE_EQ(c->inverse()(-9), -3);
    EXPECT_EQ(c->domainMax(), 0.0);
    EXPECT_EQ(Curve::curveWithGamma(0), nullptr);
}

TEST(Curve, RisingSamples)
{
    bk::AutoreleasePool pool;
    double values[] = {0, 1, 4};
    Curve* c = Curve::curveWithCount(3, 0, 2, values);
    ASSERT_NE(c, nullptr);
    values[1] = 100; // copied at construction
    const Curve::Block f = c->function(), inv = c->inverse();
    EXPECT_DOUBLE_EQ(f(0.5), 0.5);
    EXPECT_DOUBLE_EQ(f(1.5), 2.5);
    EXPECT_DOUBLE_EQ(f(3), 7);
    EXPECT_DOUBLE_EQ(f(-1), -1);
    EXPECT_DOUBLE_EQ(inv(2.5), 1.5);
    EXPECT_DOUBLE_EQ(inv(5.5), 2.5);
    EXPECT_DOUBLE_EQ(inv(-1), -1);
    EXPECT_EQ(c->rangeMin(), 0);
    EXPECT_EQ(c->rangeMax(), 4);
    EXPECT_EQ(c->domainMin(), 0);
    EXPECT_EQ(c->domainMax(), 2);
}

TEST(Curve, FallingAndNonMonotoneSamples)
{
    bk::AutoreleasePool pool;
    const double falling[] = {4, 1, 0};
    Curve* c = Curve::curveWithCount(3, 0, 2, falling);
    ASSERT_NE(c, nullptr);
    EXPECT_DOUBLE_EQ(c->inverse()(2.5), 0.5);
    EXPECT_DOUBLE_EQ(c->inverse()(0.5), 1.5);

    const double bump[] = {0, 2, 1};
    Curve* b = Curve::curveWithCount(3, 0, 2, bump);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->inverse()(0), 0);
    EXPECT_EQ(b->inverse()(-5), 0);
    // Bisection between the ends (0 at x = 0, 1 at x = 2) finds a crossing of 0.5 within the step.
    EXPECT_NEAR(b->function()(b->inverse()(0.5)), 0.5, 4.0 / (1 << 21));
}

TEST(Curve, RefusedArguments)
{
    bk::AutoreleasePool pool;
    const double v[] = {0, 1};
    const double nan = std::nan("");
    EXPECT_EQ(Curve::curveWithCount(1, 0, 1, v), nullptr);
    EXPECT_EQ(Curve::curveWithCount(2, 0, 1, nullptr), nullptr);
    EXPECT_EQ(Curve::curveWithCount(2, nan, 1, v), nullptr);
    EXPECT_EQ(Curve::curveWithCount(2, 0, kInf, v), nullptr);
    EXPECT_EQ(Curve::curveWithCount(2, 1, 1, v), nullptr);
    EXPECT_EQ(Curve::curveWithCount(2, 2, 1, v), nullptr);
    EXPECT_EQ(Curve::curveWithBlock([](double x) { return x; }, 1, 1), nullptr);
    EXPECT_EQ(Curve::curveWithBlock(nullptr, 0, 1), nullptr);
    EXPECT_EQ(Curve::curveWithInverseOf(nullptr), nullptr);
    EXPECT_EQ(Curve::curveWith(Curve::curve(), nullptr), nullptr);
    EXPECT_EQ(Curve::curveWithBlockAndInverse([](double x) { return x; }, nullptr), nullptr);
}

TEST(Curve, CompositionAndInversion)
{
    bk::AutoreleasePool pool;
    Curve* f = Curve::curveWithBlockAndInverse([](double x) { return 2 * x; }, [](double x) { return x / 2; });
    Curve* g = Curve::curveWithGamma(2);
    Curve* fg = Curve::curveWith(f, g);
    ASSERT_NE(fg, nullptr);
    EXPECT_DOUBLE_EQ(fg->function()(3), 18);
    EXPECT_DOUBLE_EQ(fg->inverse()(18), 3);

    double v[] = {1, 2, 4};
    Curve* sampled = Curve::curveWithCount(3, 10, 20, v);
    Curve* inv = Curve::curveWithInverseOf(sampled);
    EXPECT_DOUBLE_EQ(inv->function()(2), 15);
    EXPECT_DOUBLE_EQ(inv->inverse()(15), 2);
    EXPECT_EQ(inv->domainMin(), 1);
    EXPECT_EQ(inv->domainMax(), 4);
    EXPECT_EQ(inv->rangeMin(), 10);
    EXPECT_EQ(inv->rangeMax(), 20);
    Curve* both = Curve::curveWith(Curve::curve(), sampled);
    EXPECT_EQ(both->domainMin(), 10);
    EXPECT_EQ(both->rangeMax(), kInf);

    // The composite reads the inner curves' blocks at every call and keeps them alive.
    f->setFunction([](double x) { return 3 * x; });
    EXPECT_DOUBLE_EQ(fg->function()(3), 27);
}

TEST(Curve, BlockWithDomainInvertsWithinTheBisectionStep)
{
    bk::AutoreleasePool pool;
    Curve* c = Curve::curveWithBlock([](double x) { return x * x * x + x; }, -2, 3);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->rangeMin(), -kInf);
    for (double x : {-1.7, -0.25, 0.0, 1.1, 2.9}) {
        const double y = x * x * x + x;
        EXPECT_NEAR(c->inverse()(y), x, 5.0 / (1 << 21)) << x;
    }
    EXPECT_EQ(c->inverse()(-100), -2);
    EXPECT_EQ(c->inverse()(100), 3);
    Curve* down = Curve::curveWithBlock([](double x) { return -x; }, 0, 1);
    EXPECT_NEAR(down->inverse()(-0.3), 0.3, 1.0 / (1 << 21));
}

} // namespace
