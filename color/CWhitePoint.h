#pragma once
// Chromaticity arithmetic: standard whites, white point <-> XYZ, correlated colour temperature and tint
// (Robertson), Bradford adaptation. Pure functions; D50 is the reference white and the fallback.

#include <vector>

#include "color/CMatrix.h"

// CIE 1931 chromaticity.
struct CWhitePoint {
    double x;
    double y;
};

CWhitePoint whitePointD50();
CWhitePoint whitePointD55();
CWhitePoint whitePointD65();
CWhitePoint whitePointA();

// (X/s, Y/s) with s = X + Y + Z; D50 unless xyz holds exactly three values with a positive sum.
CWhitePoint whitePointFromXYZ(const std::vector<double>& xyz);
// {x, y}.
std::vector<double> whitePointVector(CWhitePoint wp);
// (X, Y, Z) with Y = 1 of the white point clamped into the usable triangle.
std::vector<double> xyzFromWhitePoint(CWhitePoint wp);

void temperatureAndTintFromWhitePoint(CWhitePoint wp, double& temperature, double& tint);
// D50 for a temperature that is not a positive finite number or a tint that is not finite.
CWhitePoint whitePointFromTemperatureAndTint(double temperature, double tint);

// 3 x 3 matrix taking XYZ relative to `from` to XYZ relative to `to`.
CMatrix bradfordAdaptation(CWhitePoint from, CWhitePoint to);

// x > 0, y > 0 and x + y < 1.
bool isValidWhitePoint(CWhitePoint wp);
