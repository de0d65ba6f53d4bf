#pragma once
// The radial and tangential distortion model of the DNG WarpRectilinear opcode on the filter chain:
// radial coefficients inputKr (kr0 .. kr3), tangential inputKt (kt0, kt1) about inputCenter (fractions
// of the input's size from its origin), distances normalised by the farthest corner. Each output pixel
// samples the input at the model's source position, bicubically or, in draft mode, with one read;
// content beyond the edges repeats the edge pixels.

#include "filters/RAWFilter.h"

class RAWLensCorrectionDNG final : public RAWFilter {
public:
    using RAWFilter::RAWFilter;
    static const FLFilterClass& filterClass();

    // The input (logged) for unusable vectors or extents.
    FLImageRef outputImage() const override;

    // The centre in pixels (single precision) and the distance to the farthest corner of extent for a
    // centre of (fx, fy) in fractions of its size.
    static void geometry(const FLRect& extent, double fx, double fy, float& cx, float& cy, double& m);
    // The model's source position of an output position, from the user info of an output image
    // ("Kr", "Kt", "c", "m").
    static dravik::Point mapPoint(dravik::Point p, const bk::Dictionary* info);
    // The input region of a destination rect: its mapped outline made whole and grown by 2 (the reach
    // of the bicubic reads).
    static FLRect regionOf(int index, const FLRect& destination, const bk::Object* userInfo);
    static constexpr const char* kRegionSelector = "regionOf:destRect:userInfo:";
};
