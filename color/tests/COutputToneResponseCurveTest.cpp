#include "color/COutputToneResponseCurve.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

otrc_s identityCurve()
{
    CScopedAutoreleasePool pool;
    return COutputToneResponseCurve::create()->otrc();
}

// A curve with distinct values and slopes at every knot.
const otrc_s kCurve = {2.0f, 0.15f, 1.2f, 0.28f, 0.9f, 0.62f, 0.6f, 0.4f, false};

TEST(OutputToneResponseCurve, CreatedCurveIsTheIdentity)
{
    CScopedAutoreleasePool pool;
    COutputToneResponseCurve* curve = COutputToneResponseCurve::create();
    EXPECT_EQ(curve->retainCount(), 1u);
    const otrc_s r = curve->otrc();
    EXPECT_EQ(r.s0, 1.0f);
    EXPECT_EQ(r.y1, 0.1f);
    EXPECT_EQ(r.s1, 1.0f);
    EXPECT_EQ(r.y2, 0.2f);
    EXPECT_EQ(r.s2, 1.0f);
    EXPECT_EQ(r.y3, 0.5f);
    EXPECT_EQ(r.s3, 1.0f);
    EXPECT_EQ(r.s4, 1.0f);
    EXPECT_FALSE(r.disabled);

    curve->y2 = 0.123456789;
    curve->s3 = 0.7;
    EXPECT_EQ(curve->otrc().y2, 0.123456789f);
    EXPECT_EQ(curve->otrc().s3, 0.7f);
}

TEST(OutputToneResponseCurve, IdentityCurveReturnsX)
{
    const otrc_s c = identityCurve();
    for (int i = 0; i < 1000; ++i) {
        const float x = float(i) / 1000.0f;
        EXPECT_NEAR(evaluateOTRC(&c, x), x, 2e-7f) << x;
    }
    EXPECT_EQ(evaluateOTRC(&c, 3.5f), 3.5f);
}

TEST(OutputToneResponseCurve, KnotsAndTheLineBeyondOne)
{
    EXPECT_EQ(evaluateOTRC(&kCurve, 0.0f), 0.0f);
    EXPECT_EQ(evaluateOTRC(&kCurve, 0.1f), kCurve.y1);
    EXPECT_EQ(evaluateOTRC(&kCurve, 0.2f), kCurve.y2);
    EXPECT_EQ(evaluateOTRC(&kCurve, 0.5f), kCurve.y3);
    EXPECT_EQ(evaluateOTRC(&kCurve, 1.0f), 1.0f);
    EXPECT_EQ(evaluateOTRC(&kCurve, -0.01f), 0.0f);
    EXPECT_FLOAT_EQ(evaluateOTRC(&kCurve, 2.0f), 1.0f + kCurve.s4);
    otrc_s falling = kCurve;
    falling.s4 = -3.0f;
    EXPECT_EQ(evaluateOTRC(&falling, 2.0f), -2.0f);
}

TEST(OutputToneResponseCurve, SegmentsMeetTheKnotsWithTheGivenSlopes)
{
    struct Knot {
        float x, y, slope;
    };
    const Knot knots[] = {{0.1f, kCurve.y1, kCurve.s1}, {0.2f, kCurve.y2, kCurve.s2}, {0.5f, kCurve.y3, kCurve.s3}};
    const float e = 1e-3f;
    for (const Knot& k : knots) {
        EXPECT_NEAR(evaluateOTRC(&kCurve, k.x - 1e-6f), k.y, 1e-5f) << k.x;
        EXPECT_NEAR((evaluateOTRC(&kCurve, k.x + e) - k.y) / e, k.slope, 0.02f) << k.x;
        EXPECT_NEAR((k.y - evaluateOTRC(&kCurve, k.x - e)) / e, k.slope, 0.02f) << k.x;
    }
    EXPECT_NEAR(evaluateOTRC(&kCurve, e) / e, kCurve.s0, 0.02f);
    EXPECT_NEAR((1.0f - evaluateOTRC(&kCurve, 1.0f - e)) / e, kCurve.s4, 0.02f);
}

TEST(OutputToneResponseCurve, AbsentOrDisabledCurvesPassXThrough)
{
    otrc_s disabled = kCurve;
    disabled.disabled = true;
    for (const otrc_s* c : {static_cast<const otrc_s*>(nullptr), static_cast<const otrc_s*>(&disabled)}) {
        EXPECT_EQ(evaluateOTRC(c, 0.3f), 0.3f);
        EXPECT_EQ(evaluateOTRC(c, -0.3f), -0.3f);
        EXPECT_EQ(evaluateOTRCWithGamma(c, 0.25f, 2.0f), 0.5f);
        EXPECT_EQ(evaluateOTRCWithGammaV0(c, 0.25f, 2.0f), 0.5f);
    }
    EXPECT_EQ(evaluateOTRCWithGamma(&kCurve, -0.5f, 2.2f), 0.0f);
    const float v = evaluateOTRC(&kCurve, 0.3f);
    EXPECT_EQ(evaluateOTRCWithGamma(&kCurve, 0.3f, 2.2f), float(std::pow(double(v), double(1.0f / 2.2f))));
}

TEST(OutputToneResponseCurve, FlatSegmentGivesAFiniteValueInEveryVariant)
{
    otrc_s flat = identityCurve();
    flat.y3 = flat.y2; // third segment does not rise
    const float plain = evaluateOTRC(&flat, 0.3f);
    EXPECT_TRUE(std::isfinite(plain));
    // y2 + h*t - h*3*t^2 + h*2*t^3 with h = 0.3, t = 1/3.
    EXPECT_NEAR(plain, 0.2f + 0.3f / 27.0f * 2.0f, 1e-6f);
    EXPECT_EQ(evaluateOTRCWithGamma(&flat, 0.3f, 1.0f), plain);
    EXPECT_EQ(evaluateOTRCWithGammaV0(&flat, 0.3f, 1.0f), plain);
    EXPECT_NEAR(evaluateOTRC(&flat, 0.2f), flat.y2, 1e-7f);
    EXPECT_NEAR(evaluateOTRC(&flat, 0.5f - 1e-6f), flat.y3, 1e-5f);
}

} // namespace
