#pragma once
// The per-colour noise variables of a V4 record, the noise-reduction parameters that follow the record, the
// table parameters the demosaic and noise-reduction kernels take, and the small noise-strength functions of
// the demosaic tile provider.

#include <cstdint>

#include "rawimage/ReconstructionRecords.h"

// Red, green, blue and 0 in every member.
struct _noiseVars {
    float factor4[4];
    float ifactor4[4];
    float blacklevel4[4];
    float darknoise24[4];
    float coeffA4[4];
    float coeffB4[4];
    float coeffC4[4];
};

struct gradientMask_s {
    float threshold;
    float width;
};

// Follows reconstructionDataV4_s in the raw image's record of method V4 and later.
struct noiseReductionParams_s {
    int32_t bitmapType;
    bool luminanceNoiseReductionEnabled;
    bool colorNoiseReductionEnabled;
    float luminanceNoiseReductionAmount;
    bool smoothVectorFields;
    bool vectorSmoothingFlag;
    float vectorSmoothingWidth;
    float vectorSmoothingLimit;
    float detailSmoothingAmount[3];  // full, half and quarter size
    gradientMask_s gradientMask[3];
    float detailAddAmount[3];
    float noiseReductionContrastAmount;
    bool noiseReductionSharpnessEnabled;
    float noiseReductionSharpnessAmount;
    float noiseReductionDetailAmount;
    float luminanceWeights[3];
    bool useGPUEnabled;
    float noiseLevel;
    float colorNoiseReductionAmount;
    float cnrModelRadius;
    float cnrModelNoiseFactor;
    float cnrModelBias;
    bool passEnabled[4];
    float passThreshold[4];
    bool pass2Despeckle;
    int32_t pass2DespeckleCountThreshold;
    int32_t pass2DespeckleLuminanceThreshold;
    float pass2DespeckleDifferenceAmount;
    bool pass2DespeckleAverageCloseIn;
};

struct noiseTableParams_s {
    int32_t highFrequencyThreshold;
    int32_t iradius;
    int32_t maxradius;
    int32_t noAntiAliasingFilter;
    float noiseFactor;
    bool pass1Enabled, pass2Enabled, pass3Enabled, pass4Enabled;
    int32_t thresh1, thresh2, thresh3, thresh4;
    int32_t pass2Despeckle;
    int32_t pass2DespeckleCountThreshold;
    int32_t pass2DespeckleLuminanceThreshold;
    float pass2DespeckleDifferenceAmount;
    int32_t pass2DespeckleAverageCloseIn;
};

_noiseVars noiseVarsFromReconstructionData(const reconstructionDataV4_s& record);
// Representative noise of the green channel in percent of its range.
float greenNoiseSigma(const reconstructionDataV4_s& record);
float noiseStrengthForSigma(float sigma);
void noiseRampsForSigma(float* r0, float* r1, float* r2, float sigma, float k);
// The luminance stage's detail-smoothing and detail-adding ramps of a noise level and its gradient-mask
// thresholds (2, 1 and 1/2 times the level's noise strength, width 0.75).
void setLuminanceRampsForNoiseLevel(noiseReductionParams_s* s, float noiseLevel);
// The chroma power blur's four passes (thresholds 3.5, 1, 0.6, 0.2) and the second pass's despeckle.
void setStandardChromaPasses(noiseReductionParams_s* s);
noiseTableParams_s fillNoiseTableParameters(const reconstructionDataV4_s& record, const noiseReductionParams_s& params);
