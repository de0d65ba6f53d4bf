/*
 * Packs the curve's knots and slopes into a float record and evaluates such a record one value at
 * a time. The three evaluators share curveValue, which picks the segment holding x and runs a
 * cubic there; two of them then raise its result to a gamma power. Nothing is kept between calls.
 */
#include "color/COutputToneResponseCurve.h"

#include <cmath>

COutputToneResponseCurve* COutputToneResponseCurve::create()
{
    auto* curve = new COutputToneResponseCurve();
    curve->autorelease();
    return curve;
}

otrc_s COutputToneResponseCurve::otrc() const
{
    // The record is filled by position, so this order must follow otrc_s; the class declares the
    // same values in a different order.
    return otrc_s{float(s0), float(y1), float(s1), float(y2), float(s2), float(y3), float(s3), float(s4), false};
}

namespace {

// The curve's value at x in single precision; cubic tells whether a cubic segment produced it.
float curveValue(const otrc_s* c, float x, bool& cubic)
{
    cubic = false;
    if (c == nullptr || c->disabled)
        return x;
    if (x < 0.0f)
        return 0.0f;

    float yk, dy, a, b, h, t;
    if (x < 0.1f) {
        yk = 0.0f, dy = c->y1, a = c->s0, b = c->s1, h = 0.1f;
        t = x / 0.1f;
    } else if (x < 0.2f) {
        yk = c->y1, dy = c->y2 - c->y1, a = c->s1, b = c->s2, h = 0.1f;
        t = (x + -0.1f) / 0.1f;
    } else if (x < 0.5f) {
        yk = c->y2, dy = c->y3 - c->y2, a = c->s2, b = c->s3, h = 0.3f;
        t = (x + -0.2f) / 0.3f;
    } else if (x < 1.0f) {
        yk = c->y3, dy = 1.0f - c->y3, a = c->s3, b = c->s4, h = 0.5f;
        const float d = x + -0.5f;
        t = d + d;
    } else {
        return (x + -1.0f) * c->s4 + 1.0f;
    }

    cubic = true;
    float r;
    // On the identity curve at x = 0.3, t = 1/3, k = 1 and m0 = 1, so c3 and c2 are 0, p = t and r
    // = 0.3 / 3 + 0.2 = 0.3.
    if (dy != 0.0f) {
        // Hermite cubic normalised to the segment's rise.
        const float k = h / dy;
        const float m0 = a * k;
        const float c3 = (k * b + m0) + -2.0f;
        const float c2 = 1.0f - (m0 + c3);
        const float p = m0 * t + (c2 * t * t + c3 * t * t * t);
        r = p * dy + yk;
    } else {
        // A flat segment has no rise to normalise by: the same cubic in absolute form.
        const float p = a * h * t + (-(h * (2.0f * a + b))) * t * t + (h * (a + b)) * t * t * t;
        r = yk + p;
    }
    return r < 0.0f ? 0.0f : r;
}

float applyGamma(float v, float gamma)
{
    const float g = 1.0f / gamma;
    return float(std::pow(double(v), double(g)));
}

} // namespace

float evaluateOTRC(const otrc_s* curve, float x)
{
    bool cubic;
    return curveValue(curve, x, cubic);
}

float evaluateOTRCWithGamma(const otrc_s* curve, float x, float gamma)
{
    bool cubic;
    return applyGamma(curveValue(curve, x, cubic), gamma);
}

float evaluateOTRCWithGammaV0(const otrc_s* curve, float x, float gamma)
{
    bool cubic;
    float v = curveValue(curve, x, cubic);
    // The cubic flag limits the replacement to the segments below 1: a NaN x fails every range
    // test, ends in the linear branch and stays NaN.
    if (cubic && std::isnan(v))
        v = 0.0f;
    return applyGamma(v, gamma);
}
