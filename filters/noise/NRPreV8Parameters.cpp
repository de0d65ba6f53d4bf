#include "filters/noise/NRPreV8Parameters.h"

#include <cmath>
#include <iterator>

#include "filters/RAWReduceNoise.h"
#include "platform/fluxel/FLVector.h"

namespace {

// Finite values within [lo, hi]; NaN reads 0 (then held within the range).
float held(double v, float lo, float hi) {
    float f = v == v ? static_cast<float>(v) : 0.0f;
    return f < lo ? lo : (f > hi ? hi : f);
}

float lerp(float y0, float y1, float r, float lo, float hi) { return y0 + (y1 - y0) * (r - lo) / (hi - lo); }

struct Point {
    float r, y;
};

// Piecewise linear through points; below the first point first, above the last last. closedAbove: a
// segment holds for lo < r <= hi, else for lo <= r < hi.
template <size_t N>
float through(const Point (&pts)[N], float r, bool closedAbove) {
    if (closedAbove ? r <= pts[0].r : r < pts[0].r) return pts[0].y;
    for (size_t i = 1; i < N; ++i)
        if (closedAbove ? r <= pts[i].r : r < pts[i].r) return lerp(pts[i - 1].y, pts[i].y, r, pts[i - 1].r, pts[i].r);
    return pts[N - 1].y;
}

}  // namespace

NRPreV8Inputs_s NRPreV8Inputs_s::fromFilter(const RAWReduceNoise& f) {
    NRPreV8Inputs_s in;
    // Every table of r ends by 6.2; far beyond, the opponent zones' square of r would overflow.
    in.r = held(f.adjustedRNAmount(), 0, 1000);
    in.sf = held(f.numberInput("inputScaleFactor"), 0, 1);
    in.L = held(f.numberInput("inputLNRAmount"), 0, 1);
    in.S = held(f.numberInput("inputSharpenAmount"), 0, 1);
    in.ST = held(f.numberInput("inputSharpenThreshold"), -2, 2);
    in.Co = held(f.numberInput("inputContrastAmount"), 0, 1);
    in.D = held(f.numberInput("inputDetailAmount"), 0, 5);
    in.CNR = held(f.numberInput("inputCNRAmount"), 0, 1);
    in.moireRadius = held(f.numberInput("inputMoireRadius"), 0, 14);
    in.moireAmount = held(f.numberInput("inputMoireAmount"), 0, 1);
    in.baselineExposure = held(f.numberInput("inputBaselineExposure"), -32, 32);
    in.opponent = f.numberInput("inputOpponentColorEnabled") != 0;
    if (const FLVector* v = f.vectorInput("inputNeutralFactors"))
        for (size_t i = 0; i < 3; ++i) {
            const float c = static_cast<float>(v->component(i));
            in.neutral[i] = (std::isfinite(c) && c > 0.0f) ? c : 1.0f;
        }
    if (const FLVector* v = f.vectorInput("inputLumFactors")) {
        bool usable = v->count() >= 3;
        for (size_t i = 0; i < 3; ++i) {
            in.lum[i] = static_cast<float>(v->component(i));
            usable &= std::isfinite(in.lum[i]);
        }
        in.hasLum = usable;
    }
    return in;
}

NRCurvatureTable_s nrCurvatureTable(float r) {
    struct Row {
        float lo, hi, kc0, kc1, ks0, ks1, kf0, kf1;
    };
    static const Row rows[] = {
        {1.0619f, 1.1953f, 0.0113f, 0.02f, 0.381f, 0.368f, 7, 8},
        {1.1953f, 1.3487f, 0.02f, 0.028f, 0.368f, 0.355f, 8, 10},
        {1.3487f, 1.4304f, 0.026f, 0.028f, 0.355f, 0.355f, 10, 11},
        {1.4304f, 1.6138f, 0.028f, 0.035f, 0.355f, 0.278f, 11, 11},
        {1.6138f, 1.8297f, 0.035f, 0.047f, 0.278f, 0.163f, 11, 10},
        {1.8297f, 2.8337f, 0.047f, 0.081f, 0.163f, 0.24f, 10, 7},
        {2.8337f, 3.9856f, 0.081f, 0.089f, 0.24f, 0.3f, 7, 4},
        {3.9856f, 6.1675f, 0.089f, 0.206f, 0.3f, 0.333f, 4, 3.5f},
    };
    if (r < 1.0619f) return {0.0113f * r / 1.0619f, 0.381f, 7, 0.3f};
    for (const Row& w : rows)
        if (r < w.hi)
            return {lerp(w.kc0, w.kc1, r, w.lo, w.hi), lerp(w.ks0, w.ks1, r, w.lo, w.hi), lerp(w.kf0, w.kf1, r, w.lo, w.hi), 1.0f};
    return {0.206f, 0.333f, 3.5f, 1.0f};
}

float nrVectorFieldThreshold(float r) {
    static const Point pts[] = {{1.135f, 0.03f},  {1.2804f, 0.0308f}, {1.5949f, 0.038f}, {1.7695f, 0.05f},
                                {2.5961f, 0.051f}, {3.8895f, 0.07f},   {5.9267f, 0.08f}};
    return through(pts, r, false);
}

float nrThresholdScale(float r, float L) {
    if (L >= 0.5f) {
        static const Point pts[] = {{0.5f, 0.0021f},    {0.9414f, 0.0046f}, {1.6717f, 0.0098f},
                                    {2.1287f, 0.0183f}, {3.7633f, 0.025f},  {5.3079f, 0.04f}};
        return through(pts, r, true);
    }
    if (r <= 0.8954f) return 0.0087f + 0.0108f * r / 0.8954f;
    static const Point pts[] = {{0.8954f, 0.0195f}, {1.0083f, 0.022f}, {1.135f, 0.024f}, {1.2804f, 0.028f},
                                {1.4104f, 0.033f},  {1.5949f, 0.036f}, {1.7695f, 0.05f}, {2.5961f, 0.065f},
                                {3.8895f, 0.09f},   {5.9267f, 0.13f}};
    return through(pts, r, true);
}

std::array<float, 3> nrLevelAmounts(float sf, float S, float Co) {
    if (!(sf > 0)) return {0, 0, 0};
    const float l = std::log2(sf);
    const float n = std::floor(l), f = l - n;
    if (n >= 0) return {S, Co, Co};
    if (n == -1) return {(S * sf - Co) * f + Co, Co, Co * f};
    if (n == -2) return {Co, Co * f, 0};
    if (n == -3) return {Co * f, 0, 0};
    return {0, 0, 0};
}

NRPreV8Parameters_s nrPreV8Parameters(const NRPreV8Inputs_s& in) {
    NRPreV8Parameters_s p;
    const float r = in.r, L = in.L;
    p.k = std::fmin(std::fmax(2.5f * (0.6f - L), 0.0f), 1.0f);
    p.T = std::exp2(in.ST * p.k);
    p.tt = nrThresholdScale(r, L);
    p.T2 = p.T * p.tt;
    const std::array<float, 3> a = nrLevelAmounts(in.sf, in.S, in.Co);
    p.a0 = a[0], p.a1 = a[1], p.a2 = a[2];
    p.Dg = r >= 0.5f ? in.sf * in.D : 0.0f;
    p.Df = r < 0.5f ? in.sf * in.D : 0.0f;
    p.over = L >= 0.5f ? 2 * L - 1 : 0.0f;
    p.soften = L < 0.5f ? 2 * L : 1.0f;
    const NRCurvatureTable_s t1 = nrCurvatureTable(r);
    p.kc = t1.kc, p.ks = t1.ks, p.kf = t1.kf, p.ws = t1.ws;
    p.m = r > 3.5f ? 1.0f : t1.kf;
    p.tv = nrVectorFieldThreshold(r);
    p.coring = 0.02054f * r;
    auto weight = [r](float k) { return std::fmin(std::fmax(k * r - 1, 0.0f), 1.0f); };
    p.w8 = weight(0.69444442f), p.w4 = weight(1.3888888f), p.w2 = weight(2.7777777f), p.w1 = weight(5.5555553f);
    RAWReduceNoise::computeLowThreshold(p.lo, p.fac, 2 * p.T2, 0.75f);

    const double b = std::exp2(in.baselineExposure);
    for (size_t i = 0; i < 3; ++i) {
        p.kalvo[i] = 1.0 / in.neutral[i];
        p.lv[i] = static_cast<float>(in.lum[i]) * b;
        p.nl[i] = p.lv[i] * in.neutral[i];
    }
    if (in.opponent) {
        const float q = (0.01f * r) * (0.01f * r) / 0.15f, pp = 100 * q;
        const float d = 200 * q - pp;  // 0 at r = 0: no red or green zone
        p.noise = {pp * in.neutral[0], d != 0 ? in.neutral[0] / d : 0.0, pp * in.neutral[1], d != 0 ? in.neutral[1] / d : 0.0};
    }

    if (p.Dg == 0 && L == 0 && p.a1 == 0 && p.a2 == 0)
        p.mode = NRMode::sharpenOnly;
    else if (p.over == 0 && p.a1 == 0 && p.a2 == 0)
        p.mode = p.Dg != 0 ? NRMode::softenAndGrain : NRMode::soften;
    else
        p.mode = p.over != 0 ? NRMode::directional : NRMode::contrast;
    return p;
}

NRChromaParameters_s nrChromaParameters(const NRPreV8Inputs_s& in) {
    NRChromaParameters_s c;
    const float r = in.r;
    c.hi = r > 1.5f;
    const double b = std::exp2(in.baselineExposure);
    for (size_t i = 0; i < 3; ++i) c.nv[i] = in.neutral[i] * b;
    c.base = 0.0242487f * r * in.CNR;
    constexpr float limit = 0.00519615f;
    auto above = [](float t) { return t < limit ? 0.0f : t; };
    c.t0 = above(3.5f * c.base);
    c.t1 = above(1.3f * c.base);
    c.t2 = above(0.75f * c.base);
    c.ts = c.hi ? 5.0f : 1.0f;
    c.t3 = c.ts * 0.2f * c.base < limit ? 0.0f : 0.2f * c.base;
    c.moireAmount = 0.04f * in.moireAmount;
    c.moireRadius = c.moireAmount != 0 ? in.moireRadius : 0.0f;
    return c;
}
