#pragma once
// The reconstruction record of method versions 2 and 2.1: the Bayer engine of version 2 and the Super CCD
// engine of version 2 read it. Fields in the order of the record's dump; flags are one byte. Fields that
// no engine of the build reads stay 0.

#include <cstdint>

#include "color/COutputToneResponseCurve.h"

struct reconstructionDataV2_s {
    uint32_t pattern;    // CFA pattern code, 2 bits per site
    int32_t bitmapType;  // 0..3 Bayer orders (black per colour), 4..8 Super CCD layouts
    bool despeckleBlackNoiseEnabled;
    bool blackLevelExtendEnabled;
    float blackDespeckleNoiseFactor;
    float noiseEstimate;  // percent of the 16-bit range, after gain
    bool greenSplitEnabled;
    bool unknownDNGCamera;  // no green-split model of its own
    float greenSplitRed, greenSplitGreen1, greenSplitBlue;
    int32_t greenBayerSplit;  // 1/10000 of the local green level
    float extendHighlightsThreshold;
    bool HREnabled;
    float HRGreenClip;
    bool SPEEnabled;
    bool SPERobust;
    float SPENoiseFactor1, SPENoiseFactor2;
    bool NREnabled;
    float NRNoiseFactor;
    bool CACorrectionEnabled;
    float CACorrectionRedPower, CACorrectionBluePower, CACorrectionRedScale, CACorrectionBlueScale;
    int32_t fullWidth, fullHeight;  // the whole picture; its centre is the centre of the radial corrections
    bool vignetteCorrectionEnabled;
    float vignetteCorrectionPower, vignetteCorrectionAmount;
    float chromaBlurHighFrequencyThreshold;  // fraction of full scale
    float highFrequencyNoiseFactor;
    int32_t highFrequencySignalType, gradientSignalType;
    int32_t halfSizeMethod;
    float halfSizeImageGreenFraction;
    bool halfSizeHack;
    int32_t fringeProcessingEnabled, fringeProcessingMethod;
    float fringeProcessingThreshold1, fringeProcessingThreshold2, fringeProcessingNoiseFactor;
    bool chromaBlurEnabled;
    bool noAntiAliasingFilter;
    bool powerBlurThreePass;
    bool gradientProcessing;
    float chromaBlurRadius, chromaBlurRadius2;  // half-size pixels
    float powerBlurNoiseFactor;
    float chromaBlurEdgeThreshold, chromaBlurEdgeThreshold2;
    float gradientThreshold;
    int32_t adaptiveNormalizationMethod, adaptiveNormalizationHard;
    float adaptiveNormalizationNoiseFactor;  // multiple of the green noise: the green stage's threshold
    float normalizeOffsetFraction;
    float directionNoiseFactor, directionLowThreshold;
    bool verticalCorrelationEnabled;
    float verticalCorrelationThreshold, verticalEdgeThreshold, verticalFlatnessThreshold;
    bool horizontalCorrelationEnabled;
    float horizontalCorrelationThreshold, horizontalEdgeThreshold;
    bool diagonalCorrelationEnabled;
    float diagonalCorrelationThreshold;
    int32_t correlationOldStyle;
    bool correlationHack;
    bool greenDespeckleEnabled;
    float greenDespeckleThreshold;
    int32_t greenDespeckleDiagonalImprovement;
    int32_t interpolationType, extendedHighlightSmoothingType;
    bool sharpenEdgesEnabled;
    float sharpenRadius, sharpenIntensity, sharpenAbsoluteLimit, sharpenEdgeIntensity, sharpenEdgeMaskSoftness,
        sharpenNoiseFactor;
    bool redBlueNoiseReductionEnabled;
    bool redBlueHack;
    int32_t chromaScaleMethod;
    bool chromaScaleHard;
    float chromaScaleDetailFactor;
    float minimumSignalToNoiseRatio, maximumSignalToNoiseRatio;
    float maximumDetailDifference;
    float factors[3];  // black-subtracted raw to the 16-bit linear scale, white balance included
    float RVector[3], GVector[3], BVector[3];  // rows of the output matrix over those linear values
    float bias[3];     // output offsets in 0..65535 units
    float blacks[4];   // the four sites of the 2x2 cell, row by row
    float clipLevels[3];  // raw clip levels of red, green and blue, black included
    int32_t biasOff;
    bool boostEnabled;
    otrc_s otrc;
    float gamma;
    float hueMagMR, hueMagRY, hueMagYG, hueMagGC, hueMagCB, hueMagBM;
    float shadowDesaturatePoint, shadowDesaturateWidth, shadowDesaturateAmount;
    float xScale, yScale;
    int32_t noiseARegressionType;  // 0 linear in the ISO, otherwise quadratic
    float noiseACCoefficient, noiseADCoefficient, noiseAECoefficient;
    int32_t noiseBRegressionType;
    float noiseBCCoefficient, noiseBDCoefficient, noiseBECoefficient;
    int32_t noiseISOPin;  // the polynomials are evaluated at most at this ISO (0: no limit)
    int32_t ISO;          // 0 reads as 100
    bool cameraV2PlusHighlightNoiseCharacterized;
    float breakpointFraction;
    int32_t noiseAHRegressionType;
    float noiseAHCCoefficient, noiseAHDCoefficient, noiseAHECoefficient;
    int32_t noiseBHRegressionType;
    float noiseBHCCoefficient, noiseBHDCoefficient, noiseBHECoefficient;
    int32_t noiseAH2RegressionType;
    float noiseAH2CCoefficient, noiseAH2DCoefficient, noiseAH2ECoefficient;
    int32_t noiseBH2RegressionType;
    float noiseBH2CCoefficient, noiseBH2DCoefficient, noiseBH2ECoefficient;
    float fujiHigh;
    float hilitefactors[3];
    bool cameraV2PlusByTable;  // A and B from isoab instead of the polynomials
    float isoab[50][3];        // (ISO, A, B) in ascending ISO; a row of ISO 0 ends the table
};
