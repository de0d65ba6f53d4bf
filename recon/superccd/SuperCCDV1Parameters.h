#pragma once
// The parameter record of the version-1 Super CCD engine (method versions 0 and 1), as the Fujifilm raw
// image builds it: the fields the engine reads, in their order. Flags are 32-bit words of which the engine
// tests the low byte.

#include <cstdint>

#include "color/COutputToneResponseCurve.h"

struct superCCDV1Parameters_s {
    uint32_t pattern;
    uint32_t AAEnabled;
    float AAAmount;
    uint32_t HREnabled;
    int32_t HRKind;
    uint32_t SPEEnabled;
    float SPEThreshold;
    uint32_t NREnabled;
    int32_t NRKind;
    float NRRadius;
    float NRSlope;
    uint32_t votingEnabled;
    int32_t votingKind;
    uint32_t sharpenEdgesEnabled;
    float sharpenRadius;
    float sharpenIntensity;
    float sharpenSlope0;
    float sharpenSlope1;
    uint32_t chromaBlurEnabled;
    int32_t chromaBlurKind;
    float chromaBlurRadius;
    float chromaBlurNoiseFactor;
    float greenReconstructionEdgeScale;
    float scale1;
    float scale2;
    float factors[3];
    float RVector[4];
    float GVector[4];
    float BVector[4];
    float bias[3];
    float blacks[3];
    uint32_t boostEnabled;
    int32_t boostKind;
    float boostTransitionPoint;
    float boostTransitionWidth;
    float boostLuminanceAmount;
    float boostAmount;
    float shadowDesaturatePoint;
    float shadowDesaturateWidth;
    float shadowDesaturateAmount;
    otrc_s otrc;
    float gamma;
    float xScale;
    float yScale;
    float clipLevels[3];
    float fujiHigh;
    float hilitefactors[3];
    float normalizeOffsetFraction;
    uint32_t verticalCorrelationEnabled;
    float verticalCorrelationThreshold;
    float horizontalCorrelationThreshold;
    float diagonalCorrelationThreshold;
    float greenDespeckleThreshold;
    float verticalEdgeThreshold;
    float verticalFlatnessThreshold;
};
