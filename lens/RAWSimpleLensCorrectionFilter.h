#pragma once
// Radial distortion from four ratios of source to output radius (at half the minor radius, the minor
// and major radius and the corner): a smooth piecewise-cubic radius curve R(r) through the origin,
// and each output pixel samples the input at R(r) in its own direction, bicubically or, in draft mode,
// with one read. With TELMORA_SIMPLELENSCORRECTION_LOGGING set, each output image prints its curve as
// one line on standard output.

#include <string>

#include "platform/fluxel/FLFilter.h"

// The curve of one extent: knots x0 .. x4 with values y and slopes S, the segment breaks and the
// four cubic segments (c3, c2, c1, c0) in the normalised radius.
struct simpleLensCurve_s {
    float x[5], y[5], slope[5];
    float breaks[3];
    double coeffs[4][4];
    float s[4];  // the four ratios as used (the last three limited to 1)
};

class RAWSimpleLensCorrectionFilter final : public FLFilter {
public:
    using FLFilter::FLFilter;
    static const FLFilterClass& filterClass();

    // The input (logged) for ratios that are not finite numbers and for infinite or empty extents.
    FLImageRef outputImage() const override;

    // The curve for extent and the four ratios; false for an empty extent.
    static bool buildCurve(const FLRect& extent, const double ratios[4], simpleLensCurve_s& curve);
    // The source position of an output position, from an output image's user info.
    static dravik::Point mapPoint(dravik::Point p, const bk::Dictionary* info);
    // The input region of a destination rect: its mapped outline made whole and grown by 2 (the reach
    // of the bicubic reads); the destination itself for other inputs.
    static FLRect distortionRegionOf(int index, const FLRect& destination, const bk::Object* userInfo);
    // The log line of a curve (without the line break).
    static std::string curveLine(double focalLength, const simpleLensCurve_s& curve);
};
