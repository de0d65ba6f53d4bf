// Colour of CRawImage: the as-shot white, the per-channel white levels and gains, the processing colour
// matrix, the level factor and the output tone curve. Cameras with a DNG-style profile use it from method
// version 2 on; the oldest methods, and cameras without a usable profile, use the "m1"/"m2" rendering
// matrices through the camera white-point solver.

#include <algorithm>
#include <cmath>

#include "color/CameraWhitePointSolver.h"
#include "color/COutputToneResponseCurve.h"
#include "rawimage/CRawImage.h"
#include "rawimage/CRawProperties.h"

namespace {

// RGB to XYZ (D50) of the Adobe RGB (1998) primaries: the space the white levels are taken in.
const CMatrix& adobeRGBToXYZ() {
    static const CMatrix m(3, 3, 0.6097, 0.2053, 0.1492, 0.3111, 0.6257, 0.0632, 0.0195, 0.0609, 0.7446);
    return m;
}

cameraColorInputs_s solverInputs(CRawImage& raw) {
    cameraColorInputs_s in;
    in.asShotNeutral = raw.whiteBalanceMultipliers();
    in.channelCount = raw.channelCount();
    in.m1 = raw.colorCalibrationValue92();
    in.m2 = raw.colorCalibrationValue93();
    in.mc = raw.cameraColorMatrix();
    in.whiteLevel = raw.whiteLevel();
    in.methodVersion = raw.methodVersion();
    in.premulIsAnalogBalance = raw.premulIsAnalogBalance();
    return in;
}

// The camera profile when it has a colour matrix, with the white of the neutral; false otherwise.
bool profileWhite(CRawImage& raw, CCameraProfile& profile, CWhitePoint& white) {
    profile = raw.cameraProfile();
    if (!profile.colorMatrix1.isPresent() && !profile.colorMatrix2.isPresent()) return false;
    white = whitePointFromNeutral(profile, raw.asShotNeutral());
    return true;
}

// camera -> output RGB of the profile, scaled to the signal range; empty without a usable profile.
CMatrix profileToOutput(CRawImage& raw) {
    CCameraProfile profile;
    CWhitePoint white{};
    if (!profileWhite(raw, profile, white)) return CMatrix();
    const double range = raw.signalRange();
    if (!(range > 0.0)) return CMatrix();
    return cameraToOutputMatrix(profile, white, adobeRGBToXYZ(), range);
}

}  // namespace

CWhitePoint CRawImage::whitePoint() {
    if (methodVersion() >= 2) {
        CCameraProfile profile;
        CWhitePoint white{};
        if (profileWhite(*this, profile, white)) return white;
    }
    CWhitePoint white{0.0, 0.0};
    solveCameraWhitePoint(solverInputs(*this), &white);
    return white;
}

CMatrix CRawImage::colorMatrixForWhiteBalance() {
    const double w = std::round(std::clamp(whiteLevel(), 0.0, 65535.0));
    const CMatrix t = methodVersion() >= 2 ? profileToOutput(*this) : CMatrix();
    CMatrix levels(3, 1);
    CMatrix u = t.isPresent() ? t.inverse() : CMatrix();
    if (u.isPresent() && u.rows() >= 3) {
        u = u * CMatrix(3, 1, 1.0, 1.0, 1.0);
        const double largest = std::max({u[0][0], u[1][0], u[2][0]});
        if (largest > 0.0 && std::isfinite(largest)) {
            for (uint32_t i = 0; i < 3; ++i) levels[i][0] = u[i][0] / largest * w;
            return levels;
        }
    }
    for (uint32_t i = 0; i < 3; ++i) levels[i][0] = w;
    return levels;
}

std::vector<double> CRawImage::cameraToRGBMatrix() {
    if (methodVersion() < 2) return outputChannelMultipliers(solverInputs(*this));
    const CMatrix levels = colorMatrixForWhiteBalance();
    double smallest = levels[0][0];
    for (uint32_t i = 1; i < 3; ++i) smallest = std::min(smallest, levels[i][0]);
    std::vector<double> gains(3, 32767.0);
    if (!(smallest > 0.0)) return gains;
    for (uint32_t i = 0; i < 3; ++i) gains[i] = 32767.0 * smallest / levels[i][0];
    return gains;
}

CMatrix CRawImage::processingColorMatrix(uint32_t level) {
    // Above level 0 the filter chain converts the colours: it takes the engines' output as the camera's
    // values times the level factor.
    if (methodVersion() >= 2 && level > 0) return CMatrix::diagonal(std::vector<double>(3, kalvoFactor(level)));
    if (methodVersion() >= 2) {
        CMatrix t = profileToOutput(*this);
        if (t.rows() >= 3 && t.cols() >= 3) return t;
    }
    cameraColorInputs_s in = solverInputs(*this);
    return outputSpaceMatrixForExposure(in, level, outputChannelMultipliers(in));
}

double CRawImage::kalvoFactor(uint32_t level) {
    if (level == 0 || isLinearRaw() || methodVersion() < 2) return 1.0;
    const CMatrix levels = colorMatrixForWhiteBalance();
    const double largest = std::max({levels[0][0], levels[1][0], levels[2][0]});
    if (!(largest > 0.0)) throwTelmoraException();
    return 65535.0 / largest;
}

// Above level 0 the filter chain applies the tone curve, for the oldest methods too (their render filters
// adjust the colours and the tone after the white).
bool CRawImage::boostEnabled(uint32_t level) { return rawProperties()->ben() && level == 0; }

COutputToneResponseCurve* CRawImage::outputToneCurve(uint32_t level, bool force) {
    if (force || boostEnabled(level)) {
        if (COutputToneResponseCurve* curve = rawProperties()->otrc()) return curve;
    }
    COutputToneResponseCurve* identity = COutputToneResponseCurve::create();
    if (!identity) throwTelmoraException();
    return identity;
}

void CRawImage::adjustChannelFactors(float[4]) {}

SXColorSpaceRef CRawImage::levelColorSpace(uint32_t level) {
    CMatrix atLevel, atZero;
    try {
        atLevel = processingColorMatrix(level);
        atZero = processingColorMatrix(0);
    } catch (CTelmoraException* e) {
        delete e;
        return nullptr;
    }
    if (atLevel.rows() != 3 || atZero.rows() != 3 || atLevel.cols() < 3 || atZero.cols() != atLevel.cols())
        return nullptr;
    // Of a four-colour camera's 3 x 4 matrix, the right pseudo-inverse: level 0's values are exactly a 3 x 3
    // map of the level's when its rows are combinations of the level's.
    const CMatrix undo = atLevel.cols() == 3 ? atLevel.inverse() : atLevel.transpose().inverse().transpose();
    if (!undo.isPresent()) return nullptr;
    const CMatrix toXYZ = adobeRGBToXYZ() * (atZero * undo);
    double columns[9];
    for (uint32_t r = 0; r < 3; ++r)
        for (uint32_t c = 0; c < 3; ++c) {
            columns[r * 3 + c] = toXYZ[r][c];
            if (!std::isfinite(columns[r * 3 + c])) return nullptr;
        }
    static const double d50[3] = {0.9642, 1.0, 0.8249}, linear[3] = {1.0, 1.0, 1.0};
    return dravik::createCalibratedRGB(d50, nullptr, linear, columns);
}
