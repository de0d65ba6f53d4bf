#pragma once
// Colour of the two oldest reconstruction methods (method numbers 0 and 1): the camera-to-XYZ matrix and
// chromaticity of the as-shot white, blended between the support record's matrices for illuminants A
// ("m1") and D65 ("m2"), and the matrices and multipliers to the output RGB space. The raw image fills
// the inputs from its own operations and calls these; nothing is cached.

#include <cstdint>
#include <vector>

#include "color/CMatrix.h"
#include "color/CWhitePoint.h"

struct cameraColorInputs_s {
    std::vector<double> asShotNeutral; // white-balance multipliers, one per camera channel
    uint32_t channelCount = 3;         // 3 or 4
    CMatrix m1;                        // XYZ to camera for illuminant A, channels x 3
    CMatrix m2;                        // XYZ to camera for D65
    CMatrix mc;                        // 3 x 3 correction applied to output RGB
    double whiteLevel = 65535.0;
    int32_t methodVersion = 1;
    bool premulIsAnalogBalance = false;
};

// Camera-to-XYZ matrix (3 x channels) of the as-shot white, scaled by 32768 / white level (and by 1.275
// for method number 0); writes the chromaticity of that white. Throws CTelmoraException for a channel
// count other than 3 or 4, too few neutral values, a neutral value that is not a positive number, a
// white level that is not positive, matrices of the wrong shape, or a matrix that cannot be inverted.
CMatrix solveCameraWhitePoint(const cameraColorInputs_s& inputs, CWhitePoint* white);

// Inverse of a 3 x 3 matrix by cofactors; throws for other shapes and for a determinant of exactly 0.
CMatrix invert3x3(const CMatrix& m);

// Camera-to-output-RGB matrix: Bradford from white to D50, the XYZ (D50) to RGB matrix of the Adobe RGB
// (1998) primaries, the correction matrix, then cameraToXYZ. Throws for a white without a positive y.
CMatrix bradfordToOutputSpace(bool laterMethod, const CMatrix& correction, CWhitePoint white,
                              const CMatrix& cameraToXYZ);

// Three multipliers that bring the camera's response to output white onto one level ((1, 1, 1) for
// four-channel cameras above method number 0).
std::vector<double> outputChannelMultipliers(const cameraColorInputs_s& inputs);

// The engines' colour matrix: the full conversion to output RGB for level 0, the scaled camera-to-XYZ
// matrix otherwise, with column j divided by multipliers[j] where there is one.
CMatrix outputSpaceMatrixForExposure(const cameraColorInputs_s& inputs, uint32_t level,
                                     const std::vector<double>& multipliers);
