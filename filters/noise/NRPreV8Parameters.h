#pragma once
// The numbers that drive the noise reduction before version 8, derived from the filter's inputs: the
// luminance pipeline's mode, level thresholds, amounts and weights, the tables of the noise amount r,
// the gathers' factor vectors, and the chroma stage's thresholds. Pure functions of the inputs.

#include <array>

class RAWReduceNoise;

// The filter's inputs as the derivations read them. Amounts are held within their published ranges (a
// NaN reads 0); neutral factors that are not positive and finite read 1.
struct NRPreV8Inputs_s {
    float r = 0;    // adjustedRNAmount within [0, 1000]
    float sf = 1;   // inputScaleFactor in [0, 1]
    float L = 0;    // luminance amount
    float S = 0;    // sharpen amount
    float ST = 0;   // sharpen threshold
    float Co = 0;   // contrast amount
    float D = 0;    // detail amount
    float CNR = 0;  // chroma amount
    float moireRadius = 0;
    float moireAmount = 0;
    std::array<double, 3> neutral{1, 1, 1};
    std::array<double, 3> lum{0, 0, 0};
    bool hasLum = false;  // inputLumFactors present with finite components
    double baselineExposure = 0;
    bool opponent = false;

    static NRPreV8Inputs_s fromFilter(const RAWReduceNoise& filter);
};

enum class NRMode { sharpenOnly, soften, softenAndGrain, contrast, directional };

struct NRPreV8Parameters_s {
    float k = 0, T = 0, T2 = 0;
    float a0 = 0, a1 = 0, a2 = 0;  // full-level sharpening, half- and quarter-level contrast
    float Dg = 0, Df = 0, over = 0, soften = 0;
    float m = 0, coring = 0;
    float w8 = 0, w4 = 0, w2 = 0, w1 = 0;
    float kc = 0, ks = 0, kf = 0, ws = 0, tv = 0, tt = 0;
    float lo = 0, fac = 0;  // gradient-mask ramp of threshold 2 T2, softness 0.75
    std::array<double, 4> kalvo{1, 1, 1, 1};  // 1 / neutral
    std::array<double, 4> lv{0, 0, 0, 1};     // luminance factors times 2^BE
    std::array<double, 4> nl{0, 0, 0, 1};     // lv times neutral
    std::array<double, 4> noise{0, 0, 0, 0};  // opponent-colour zones
    NRMode mode = NRMode::sharpenOnly;
};

// Table 1 of r: curvature threshold kc, directional sharpening ks, curvature factor kf, smoothing weight ws.
struct NRCurvatureTable_s {
    float kc, ks, kf, ws;
};
NRCurvatureTable_s nrCurvatureTable(float r);
// Table 2: the vector-field threshold.
float nrVectorFieldThreshold(float r);
// Table 3: the threshold scale (its points depend on whether L >= 0.5).
float nrThresholdScale(float r, float L);
// The three level amounts (a0, a1, a2) at scale factor sf.
std::array<float, 3> nrLevelAmounts(float sf, float S, float Co);

NRPreV8Parameters_s nrPreV8Parameters(const NRPreV8Inputs_s& in);

// The chroma stage's values.
struct NRChromaParameters_s {
    bool hi = false;  // r > 1.5
    std::array<double, 4> nv{1, 1, 1, 1};  // neutral factors times 2^BE
    float base = 0, t0 = 0, t1 = 0, t2 = 0, t3 = 0, ts = 1;
    float moireAmount = 0, moireRadius = 0;
};
NRChromaParameters_s nrChromaParameters(const NRPreV8Inputs_s& in);
