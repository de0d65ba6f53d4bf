#pragma once
// A generic tuning of the version 8 noise reduction for cameras without measured data, derived from a
// Poisson-Gaussian noise model of linear camera RGB (values 0..1 at white):
//
//   variance(Y) = read(iso)^2 + gain(iso) Y,  gain = gain100 iso / 100,  read = read100 iso / 100
//
// (shot noise grows with the analogue gain, read noise is a fixed number of electrons, so both scale
// with iso in these units). The kernels compare their thresholds with squared gradients, squared
// curvature sums and squared colour differences, so every threshold is a factor times the variance the
// compared quantity has on pure noise:
//
//   threshold_P(Y) = factor x rho_P x variance(Y)  ->  a = factor rho_P read^2, b = factor rho_P gain, c = 0
//
// rho_P is the variance of one pixel of pyramid level P relative to the input's, computed from the
// reduce kernel ([1 4 6 4 1] / 16 per axis at double spacing, composed level by level); for the chroma
// passes it is the variance left after the 2x2 mean of the extraction and the passes before. Each
// threshold is split evenly between the model's mean part and its standard-deviation part, so the
// trims (1, 1) reproduce it and a trim of 2 raises the standard-deviation half. The factors were set by
// the measurements of the effect tests (flat field at 0.18, ISO 800): see kV8Tuning* in the source.

#include <array>

#include "platform/basekit/Collections.h"

struct V8NoiseModel_s {
    double gain100 = 3.0e-5;  // variance per unit signal at ISO 100 (a full well of about 33000 electrons)
    double read100 = 1.2e-4;  // read noise (standard deviation) at ISO 100
    double variance(int iso, double y) const;
};

struct V8Tuning_s {
    bk::Ref<bk::Dictionary> isoDictionary;
    bk::Ref<bk::Dictionary> trimParameters;
    bk::Ref<bk::Dictionary> despeckleParameters;
    bk::Ref<bk::Array> lowCurvatureThreshold;
};

// ISO 100 to 12800 in whole stops.
V8Tuning_s v8GenericTuning(const V8NoiseModel_s& model = {});

// Variance of one pixel of luminance level 0 (full) to 4 relative to the input's, for white noise.
double v8LevelVarianceRatio(int level);
