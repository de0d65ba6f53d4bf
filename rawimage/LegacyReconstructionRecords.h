#pragma once
// The parameter records of the half-size reconstruction and of the method-0 engine, as the raw image
// builds them and the engines read them. Plain structures; the engines check every field before use.

#include <cstdint>

#include "color/COutputToneResponseCurve.h"

// One record per processing level, for reduced-size output.
struct legacyParameterRecord_s {
    uint32_t pattern;     // CFA pattern code, 2 bits per site
    uint16_t blacks[4];   // Bayer: the four sites of the 2x2 cell in raster order; else the four values
    uint16_t maxs[4];     // white levels of red, green, blue and a fourth channel
    float factors[4];     // white balance of red, green, blue and the fourth channel
    float matrix[3][5];   // per output colour four input coefficients and an offset in 16-bit units
    otrc_s otrc;
    float gamma;
    int32_t hrkind;       // highlight mode: 0, 1, or 2 and more
    float fujiHigh;       // non-zero: SuperCCD two-sensitivity blend
    int32_t gmkind;       // gamut mode: 0, 2 or another value
    int8_t hueMagMR_halfSize_enabled;
    int16_t hueMagMR_halfSize;
    int16_t hueMagRY_halfSize;
    int16_t hueMagYG_halfSize;
};

// The record of the method-0 engine.
struct reconstructionDataV0_s {
    uint32_t pattern;
    uint8_t HREnabled;
    uint8_t SPEEnabled;
    float SPENoiseFactor;   // stuck-pixel tolerance as a fraction of the neighbours' range
    uint8_t NREnabled;
    float NRRadius;         // sigma of the spatial Gaussian
    float NRNoiseFactor;    // the range weight falls to 0 at a difference of 1 / factor
    uint8_t sharpenEdgesEnabled;
    float sharpenRadius;
    float sharpenIntensity;
    float sharpenEdgeIntensity;
    float sharpenThreshold;  // 0..1
    uint8_t chromaBlurEnabled;
    float chromaBlurRadius;  // in full-size pixels
    float gradientFactor;    // scale of the squared half-size green gradients
    float redCorrectionGain;
    float blueCorrectionGain;
    float factors[3];        // per-colour scale after black subtraction
    float colorMatrix[3][4];  // row i gives output channel i; the fourth entry is not read
    float bias[3];
    float blacks[3];
    uint8_t boostEnabled;    // the output table applies the tone curve
    otrc_s otrc;
    float gamma;
    float xScale;
    float yScale;
    float clipLevels[3];     // white level per colour in raw units
};

// The record of the method-1 engine. Kinds are 0 or 1 as the raw image builds them; the engine reads any
// other value as the last case of each choice (the highlight and vote modes take their third one).
struct reconstructionDataV1_s {
    uint32_t pattern;
    uint8_t HREnabled;
    uint32_t HRMode;                // 0 smooth ramps, 1 linear ramps with a pull toward the mean
    uint8_t mosaicSmoothingEnabled;
    float mosaicSmoothingAmount;    // 1.0 = full mean at green sites
    uint8_t SPEEnabled;
    float SPENoiseFactor;           // stuck-pixel tolerance as a fraction of the neighbours' range
    uint8_t NREnabled;
    uint32_t NRMode;                // 0 red sites only, else all sites
    float NRRadius;                 // sigma in steps of same-colour sites
    float NRNoiseFactor;            // the range weight falls to 0 at a difference of 1 / factor
    uint8_t directionVoteEnabled;
    uint32_t directionVoteMode;     // 0 majority of nine, 1 own flag unless seven of eight disagree
    uint8_t sharpenEdgesEnabled;
    float sharpenRadius;
    float sharpenIntensity;
    float sharpenEdgeIntensity;
    float sharpenThreshold;         // 0..1
    float sharpenEdgeMaskSoftness;  // sigma of the mask blur; 0 = unblurred mask
    uint8_t chromaBlurEnabled;
    uint32_t chromaBlurOutputMode;  // 0 full-size chroma limited by the half-size image, 1 its colour
    float chromaBlurRadius;         // in full-size pixels
    float chromaBlurNoiseFactor;    // not read by the engine
    float gradientFactor;           // scale of the squared half-size green gradients
    float redCorrectionGain;
    float blueCorrectionGain;
    float factors[3];
    float colorMatrix[3][4];        // row i gives output channel i; the fourth entry is not read
    float bias[3];
    float blacks[3];
    uint8_t boostEnabled;           // the output table applies the tone curve
    uint32_t boostKind;             // non-zero: the boost transition
    float boostTransitionPoint;     // luminance 0..1
    float boostTransitionWidth;
    float boostLightnessAmount;
    float boostAmount;              // not read by the engine
    float shadowDesaturatePoint;
    float shadowDesaturateWidth;
    float shadowDesaturateAmount;
    otrc_s otrc;
    float gamma;
    float xScale;
    float yScale;
    float clipLevels[3];            // white level per colour in raw units
};
