#pragma once
// The two-illuminant colour model of a camera, DNG style, with its conditioning and the blending of
// its matrices for a white point. n is the number of camera channels.

#include <cstdint>
#include <vector>

#include "color/CMatrix.h"
#include "color/CWhitePoint.h"

class CCameraProfile {
public:
    CCameraProfile() = default;
    CCameraProfile(const CCameraProfile&) = default;
    CCameraProfile& operator=(const CCameraProfile&) = default;
    virtual ~CCameraProfile() = default;

    // Rows of colorMatrix2 when it is present, else rows of colorMatrix1.
    uint32_t colorChannelCount() const;

    int32_t calibrationIlluminant1 = 0; // Exif light-source codes
    int32_t calibrationIlluminant2 = 0;
    CMatrix colorMatrix1;       // XYZ to camera, n x 3
    CMatrix colorMatrix2;
    CMatrix cameraCalibration1; // n x n
    CMatrix cameraCalibration2;
    CMatrix forwardMatrix1;     // camera to XYZ (D50), 3 x n
    CMatrix forwardMatrix2;
    uint16_t useForwardMatrix = 0;
    CMatrix reductionMatrix1;   // 3 x n
    CMatrix reductionMatrix2;
};

// Temperature in kelvin of an Exif light-source code; 0 for codes without one.
double lightSourceTemperature(int32_t code);

// Scales a colour matrix so its D50 response peaks at 1 (unless within 1%), rounded to 1/10000.
CMatrix normalizeColorMatrix(const CMatrix& colorMatrix);

// Prepares a filled profile for use: normalises and rounds, folds calibrations and the analog balance
// (empty when absent) into the colour matrices, collapses a single usable illuminant into one set at
// 5000 K, and orders the two sets so that illuminant 1 is the cooler one.
void conditionCameraProfile(CCameraProfile& profile, const std::vector<double>& analogBalance);

// Weight of illuminant 1 for a white point, in [0, 1], linear in reciprocal temperature.
double illuminantBlendWeight(const CCameraProfile& profile, CWhitePoint wp);

void interpolateColorAndReductionMatrices(const CCameraProfile& profile, CWhitePoint wp,
                                          CMatrix& colorMatrix, CMatrix& reductionMatrix);

// Also blends forward matrices derived from the colour matrices when useForwardMatrix is set; clears
// the flag when they cannot be used (no forward output, or illuminants other than A and D65).
void interpolateProfileMatrices(CCameraProfile& profile, CWhitePoint wp, CMatrix& colorMatrix,
                                CMatrix& reductionMatrix, CMatrix& forwardMatrix);

// 3 x n camera-to-XYZ (D50) matrix of an n x 3 colour matrix calibrated at wp: maps the camera's
// white-balanced neutral to D50.
CMatrix forwardMatrixFromColorMatrix(const CMatrix& colorMatrix, CWhitePoint wp);

// Matrix from camera values to the RGB of an output space, given its RGB-to-XYZ matrix, scaled by
// 65535 / range. Empty when the profile gives no usable matrix or the range is not positive.
CMatrix cameraToOutputMatrix(CCameraProfile& profile, CWhitePoint wp, const CMatrix& outputMatrix,
                             double range);

// White point whose interpolated colour matrix maps to the camera neutral (fixed-point iteration).
CWhitePoint whitePointFromNeutral(const CCameraProfile& profile, const std::vector<double>& neutral);
