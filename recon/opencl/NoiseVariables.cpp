#include "recon/opencl/NoiseVariables.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Nearest integer, halves away from zero; out-of-range values saturate and NaN gives 0.
int32_t roundToInt32(double v) {
    if (std::isnan(v)) return 0;
    v = std::round(v);
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

int32_t floorToInt32(float v) { return roundToInt32(std::floor(double(v))); }

// Nearest integer, ties to even, saturating.
int32_t nearestEvenInt32(float v) {
    if (std::isnan(v)) return 0;
    const double r = std::nearbyint(double(v));
    if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return int32_t(r);
}

float clamp01(float v) { return v > 0.0f ? std::min(v, 1.0f) : 0.0f; }

}  // namespace

_noiseVars noiseVarsFromReconstructionData(const reconstructionDataV4_s& record) {
    // The cells of red, green and blue by bitmap type.
    static const int kCells[4][3] = {{2, 3, 1}, {1, 3, 2}, {3, 2, 0}, {0, 2, 3}};
    const int* cells = record.bitmapType >= 0 && record.bitmapType <= 2 ? kCells[record.bitmapType] : kCells[3];
    _noiseVars v{};
    for (int c = 0; c < 3; ++c) {
        const int cell = cells[c];
        const signalNoiseModel_s& m = record.signalNoiseModels[cell];
        v.factor4[c] = record.factors[c];
        v.ifactor4[c] = 1.0f / record.factors[c];
        v.blacklevel4[c] = std::max(0.0f, record.blackLevels[cell]);
        v.darknoise24[c] = record.darkNoise[cell] * record.darkNoise[cell];
        v.coeffA4[c] = m.a;
        v.coeffB4[c] = m.b;
        v.coeffC4[c] = record.individualQuadratics ? m.c : m.PRNU * m.PRNU;
    }
    return v;
}

float greenNoiseSigma(const reconstructionDataV4_s& r) {
    const int k = uint32_t(r.bitmapType) > 1 ? 1 : 0;
    const double g = double(r.blackLevels[k] + r.blackLevels[k ^ 3]) * 0.5;
    const double d = r.darkNoise[k];
    const signalNoiseModel_s& m = r.signalNoiseModels[k];
    const double a = m.a, b = m.b;
    const double c = r.individualQuadratics ? double(m.c) : double(m.PRNU) * double(m.PRNU);
    const double clip = r.clipLevels[1];
    const double s = (clip - g) * 0.15 + g;
    const double v = (d * d + a) + (b + c * s) * s;
    return float(std::sqrt(std::max(0.0, v))) * 100.0f / (r.clipLevels[1] - float(g));
}

float noiseStrengthForSigma(float sigma) {
    // A point's own value comes from the segment below it.
    struct Segment {
        float x0, x1, y0, dx, dy;
    };
    static const Segment kSegments[] = {{0.5f, 0.8968f, 0.0021f, 0.39679998f, 0.0039000001f},
                                        {0.8968f, 1.6717f, 0.006f, 0.7749f, 0.0038f},
                                        {1.6717f, 2.1287f, 0.0098f, 0.45700002f, 0.0085f},
                                        {2.1287f, 3.7633f, 0.0183f, 1.6345999f, 0.0067f}};
    if (!(sigma > 0.5f)) return 0.0021f;
    for (const Segment& s : kSegments)
        if (sigma <= s.x1) return (sigma - s.x0) / s.dx * s.dy + s.y0;
    return 0.025f;
}

void noiseRampsForSigma(float* r0, float* r1, float* r2, float sigma, float k) {
    *r0 = clamp01(sigma * k - 1.0f);
    *r1 = clamp01((0.5f * k) * sigma - 1.0f);
    *r2 = clamp01((k * 0.25f) * sigma - 1.0f);
}

void setLuminanceRampsForNoiseLevel(noiseReductionParams_s* s, float noiseLevel) {
    float ramps[3];
    noiseRampsForSigma(&ramps[0], &ramps[1], &ramps[2], noiseLevel, 100.0f / 18.0f);
    const float strength = noiseStrengthForSigma(noiseLevel);
    const float thresholds[3] = {2 * strength, strength, 0.5f * strength};
    for (int i = 0; i < 3; ++i) {
        s->detailSmoothingAmount[i] = s->detailAddAmount[i] = ramps[i];
        s->gradientMask[i] = {thresholds[i], 0.75f};
    }
}

void setStandardChromaPasses(noiseReductionParams_s* s) {
    const float thresholds[4] = {3.5f, 1.0f, 0.6f, 0.2f};
    for (int i = 0; i < 4; ++i) {
        s->passEnabled[i] = true;
        s->passThreshold[i] = thresholds[i];
    }
    s->pass2Despeckle = true;
    s->pass2DespeckleCountThreshold = 5;
    s->pass2DespeckleLuminanceThreshold = 5000;
    s->pass2DespeckleDifferenceAmount = 2.6f;
    s->pass2DespeckleAverageCloseIn = false;
}

noiseTableParams_s fillNoiseTableParameters(const reconstructionDataV4_s& r, const noiseReductionParams_s& p) {
    constexpr int32_t kMaxRadius = 36;
    noiseTableParams_s v{};
    const float a = 2.0f * (r.cnrAmount * r.cnrBias);
    // Held in 64 bits: a threshold above 0.707 squares past 32 bits.
    const int64_t t = roundToInt32(double(r.chromaBlurEdgeThreshold2) * 65536.0);
    v.highFrequencyThreshold = int32_t(std::min<int64_t>(t * t, std::numeric_limits<int32_t>::max()));
    v.iradius = floorToInt32(a * p.cnrModelRadius);
    v.maxradius = std::min(std::max(floorToInt32(r.chromaBlurRadius2), v.iradius), kMaxRadius);
    v.iradius = std::min(v.iradius, kMaxRadius);
    v.noAntiAliasingFilter = r.noAntiAliasingFilter;
    const float n = p.cnrModelNoiseFactor * a;
    v.noiseFactor = n * n;
    v.pass1Enabled = p.passEnabled[0];
    v.pass2Enabled = p.passEnabled[1];
    v.pass3Enabled = p.passEnabled[2];
    v.pass4Enabled = p.passEnabled[3];
    const float q = ((p.noiseLevel * 0.084f) * p.colorNoiseReductionAmount) * r.cnrBias / 3.4641016f;
    int32_t* thresholds[4] = {&v.thresh1, &v.thresh2, &v.thresh3, &v.thresh4};
    for (int i = 0; i < 4; ++i) {
        const float s = p.passThreshold[i] * q;
        const float w = (s * 0.25f) * 65535.0f;
        *thresholds[i] = s < 0.0051961523f ? 0 : nearestEvenInt32(w * w);
    }
    v.pass2Despeckle = p.pass2Despeckle;
    v.pass2DespeckleCountThreshold = p.pass2DespeckleCountThreshold;
    v.pass2DespeckleLuminanceThreshold = p.pass2DespeckleLuminanceThreshold;
    v.pass2DespeckleDifferenceAmount = p.pass2DespeckleDifferenceAmount;
    v.pass2DespeckleAverageCloseIn = p.pass2DespeckleAverageCloseIn;
    return v;
}
