#pragma once
// The reconstruction record of method versions V4 and later. The raw image fills the fields that its
// parameter dictionaries and the demosaic tile provider read; the rest stay 0.

#include <cstdint>

#include "color/COutputToneResponseCurve.h"
#include "color/NoiseModels.h"

struct fujiCAParameters_s {
    uint8_t FujiCAEnable;
    int32_t numberOfPoints;  // at most 16
    int32_t maxDistance;
    float CA_LR[16];
    float CA_red[16];
    float CA_blu[16];
};

struct fujiLensParameters_s {
    uint8_t FujiLensCorrectionEnable;
    int32_t maxDistance;
    int32_t numberOfPoints;  // at most 16
    float lengthRatio[16];
    float factor[16];
};

struct CAParameters_s {
    uint8_t ChAber_SW_Extended;  // non-zero enables the step
    uint16_t CA_blu[8];
    uint16_t CA_red[8];
    int16_t BG[8];  // thousandths
    int16_t RG[8];
};

struct reconstructionDataV4_s {
    // 0..3 Bayer (cfaPatternIndex), 9..26 X-Trans, 27..30 EXR CMOS; any other value is read as Bayer in
    // cell order.
    int32_t bitmapType;
    bool despeckleBlackNoiseEnabled;
    float blackDespeckleNoiseFactor;
    bool greenSplitEnabled;
    float greenSplitRed, greenSplitGreen1, greenSplitBlue;
    int32_t greenBayerSplit;  // 1/10000
    bool HREnabled;
    float HRGreenClip;
    bool SPEEnabled;
    float SPEDeadNoiseFactor, SPEDeadNoticeabilityFactor, SPEHotNoiseFactor;
    bool DESEnabled;
    float DESNoiseFactor, DESSignalToNoiseThreshold;
    int32_t DESDoEarlyOut;
    float DESEarlyOutFactor;
    int32_t DESDoRed, DESDoGreen, DESDoBlue, DESTaperMethod, DESMethod;
    float DESCloseThreshold;
    CAParameters_s CAParameters;
    int32_t fullWidth, fullHeight;
    fujiCAParameters_s fujiCAParameters;
    fujiLensParameters_s fujiLensParameters;
    float chromaBlurHighFrequencyThreshold, highFrequencyNoiseFactor;
    bool noAntiAliasingFilter;
    float chromaBlurRadius2, cnrAmount, cnrBias, chromaBlurEdgeThreshold2;
    bool onePassDemosaic;
    float adaptiveNormalizationNoiseFactor;
    bool adaptiveNormalizationSimple;
    int32_t adaptiveNormalizationDirectionFindingMethod;
    bool fujiGreenReconstructionCopyRaw, fujiGreenReconstructionHighFrequency;
    float fujiDirectionsNoiseFactor;
    int32_t fujiGreenSmoothingEnabled, fujiGreenSmoothingThreshold;
    float fujiGreenSmoothingSharpeningAmount, fujiGreenSmoothingCornerThreshold, fujiGreenSmoothingAdjuster;
    bool fujiRedBluePlanarValidity;
    int32_t redBlueDefringe, redBlueRangeLimit, redBlueGradientThreshold, redBlueDumbOnly, redBlueGreenOnly,
        colorSmoothingEnabled;
    float colorSmoothingSharpnessAmount;
    // EXR CMOS: output columns per sensor column, twice the output rows per sensor row.
    float resampleHorizScale, resampleVertScale;
    float resampleSharpness, resamplePower;
    int32_t resampleRadial;
    int32_t sourceCropColumn, sourceCropRow;
    float minimumSignalToNoiseRatio, maximumSignalToNoiseRatio;
    // Red, green and blue gains from black-subtracted samples to the 16-bit scale.
    float factors[3];
    float xScale;
    float yScale;
    float RVector[3], GVector[3], BVector[3];
    float clipLevels[3];
    float gamma;  // the boost table's exponent is 1 / gamma
    // By 2x2 pattern cell, row by row.
    float blackLevels[4];
    float darkNoise[4];
    bool individualQuadratics;
    signalNoiseModel_s signalNoiseModels[4];
    bool moireSuppressionEnabled;
    bool useGPUEnabled;

    // Carried for the diagnostic dump; the engines do not read them.
    uint32_t pattern;  // CFA code
    bool blackLevelExtendEnabled, unknownDNGCamera;
    bool CACorrectionEnabled;
    float CACorrectionRedPower, CACorrectionBluePower, CACorrectionRedScale, CACorrectionBlueScale;
    bool vignetteCorrectionEnabled;
    float vignetteCorrectionPower, vignetteCorrectionAmount;
    bool chromaBlurEnabled;
    float chromaBlurRadius, powerBlurNoiseFactor, cnrNoiseFactor, cnrRadius, chromaBlurEdgeThreshold;
    float bias[3];
    int32_t biasOff;
    bool boostEnabled;
    otrc_s otrc;
    float shadowDesaturatePoint, shadowDesaturateWidth, shadowDesaturateAmount;
    int32_t ISO;
    float hueMagMR, hueMagRY, hueMagYG, hueMagGC, hueMagCB, hueMagBM;
};
