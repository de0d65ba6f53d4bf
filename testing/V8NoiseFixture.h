#pragma once
// Inputs of the version 8 noise reduction for tests and benchmarks: the generic tuning at ISO 800 and
// the filter's published defaults (luminance amount 0.5 here), linear P3 luminance weights.

#include "filters/noise/V8GenericTuning.h"
#include "filters/noise/V8Parameters.h"
#include "platform/fluxel/FLImage.h"

namespace telmora::testing {

inline const std::array<float, 3> kP3LumFactors = {0.2290f, 0.6917f, 0.0793f};

inline V8NoiseInputs_s v8FixtureInputs(const FLImageRef& image, float representativeNoise = 0.5f) {
    const V8Tuning_s t = v8GenericTuning();
    V8NoiseInputs_s in;
    in.image = image;
    in.isoDictionary = t.isoDictionary;
    in.trimParameters = t.trimParameters;
    in.despeckleParameters = t.despeckleParameters;
    in.lowCurvatureThreshold = t.lowCurvatureThreshold;
    in.iso = 800;
    in.scaleFactor = 1;
    in.lnrAmount = 0.5f;
    in.cnrAmount = 0.5f;
    in.sharpenAmount = 0.5f;
    in.moireRadius = 3;
    in.moireAmount = 0.5f;
    in.representativeNoise = representativeNoise;
    in.highFrequencyFactor = 100;
    in.lumFactors = kP3LumFactors;
    return in;
}

}  // namespace telmora::testing
