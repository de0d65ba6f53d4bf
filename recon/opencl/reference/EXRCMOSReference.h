#pragma once
// Plain C++ forms of the EXR CMOS kernels (programs FujiEXRCMOSGeneral, FujiEXRCMOSReconstruction and
// FujiEXRResample), for comparing the device's results and for timing them. Planes are width x height
// samples starting on the first row of the 2 x 4 cell (rows 4k, 4k + 1: B G B G; rows 4k + 2, 4k + 3:
// G R G R); colour planes are interleaved RGB. Directions are the share 0..4096 of the column estimate.

#include <array>
#include <cstdint>
#include <vector>

#include "recon/opencl/reference/CorrectionsReference.h"

using exrPlane = std::vector<uint16_t>;

bool exrIsGreenSite(int32_t x, int32_t y);

// black and gain (Q12) by cell position 2 (y mod 4) + (x mod 2).
exrPlane referenceEXRBlackSubtractAndPremultiply(const exrPlane& in, int32_t w, int32_t h,
                                                 const std::array<int32_t, 8>& black,
                                                 const std::array<int32_t, 8>& gain);
exrPlane referenceEXRGreenDespeckle(const exrPlane& in, const exrPlane& directions, int32_t w, int32_t h,
                                    int32_t noiseFactor, int32_t method);

// The Bayer highlight recovery's rule (highlightArgs_s, CorrectionsReference.h) with the EXR CMOS estimates.
exrPlane referenceEXRHighlightRecovery(const exrPlane& in, int32_t w, int32_t h, const highlightArgs_s& a);

struct exrDirectionArgs_s {
    float noiseFactor;
    int32_t noiseScale, redBlueBlack, greenBlack, redBlueGain;
};
exrPlane referenceEXRDirections(const exrPlane& raw, int32_t w, int32_t h, const exrDirectionArgs_s& a);
exrPlane referenceEXRGradient(const exrPlane& mosaic, int32_t w, int32_t h);
exrPlane referenceEXRGreen(const exrPlane& mosaic, const exrPlane& directions, const exrPlane& gradient, int32_t w,
                           int32_t h, int32_t copyRaw);
exrPlane referenceEXRGreenRange(const exrPlane& green, int32_t w, int32_t h);
exrPlane referenceEXRGreenDirections(const exrPlane& green, int32_t w, int32_t h);
exrPlane referenceEXRDirectionProcessing(const exrPlane& directions, int32_t w, int32_t h);

struct exrGreenSmoothingArgs_s {
    int32_t threshold, sharpening, cornerThreshold, adjuster;
};
exrPlane referenceEXRGreenSmoothing(const exrPlane& green, const exrPlane& range, const exrPlane& directions,
                                    int32_t w, int32_t h, const exrGreenSmoothingArgs_s& a);

struct exrRedBlueArgs_s {
    int32_t gradientThreshold;
    float chromaShare;
    int32_t rangeLimit, dumbOnly, greenOnly;
};
exrPlane referenceEXRRedBlue(const exrPlane& mosaic, const exrPlane& green, const exrPlane& range, int32_t w,
                             int32_t h, const exrRedBlueArgs_s& a);
exrPlane referenceEXRDefringe(const exrPlane& rgb, const exrPlane& range, int32_t w, int32_t h);
exrPlane referenceEXRColourSmoothing(const exrPlane& rgb, const exrPlane& range, int32_t w, int32_t h,
                                     float sharpness);

struct exrResampleArgs_s {
    int32_t R, G, B;
    float horizontalStep, verticalStep;  // 1 / the scales
    int32_t columnOffset, rowOffset, firstColumn, firstRow;
    int32_t lensCorrection;
    float centreX, centreY, maxDistance;
    int32_t numberOfPoints;
    std::array<float, 16> lengthRatio, ratio;
    float scaleLimit;
};
// rgb: w x h pixels, rows rowSamples apart; the result outWidth x outHeight, rows 3 outWidth apart.
exrPlane referenceEXRResample(const exrPlane& rgb, int32_t w, int32_t h, int32_t rowSamples, const int16_t* bank,
                              int32_t outWidth, int32_t outHeight, const exrResampleArgs_s& a);
