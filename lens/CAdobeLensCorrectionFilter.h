#pragma once
// The one-plane WarpRectilinear lens model: radial terms kr0..kr3 in r^0..r^6 and tangential terms kt0,
// kt1 about an optical centre given as fractions of the block's size; the unit radius is half the
// diagonal of the full image, halved for every halving of a reduced-size block.

#include <array>

#include "lens/CImageFilter.h"

class CAdobeLensCorrectionFilter : public CImageFilter {
public:
    // coefficients: kr0, kr1, kr2, kr3, kt0, kt1, cxhat, cyhat.
    CAdobeLensCorrectionFilter(lensImageSize_s fullImageSize, lensImageSize_s croppedImageSize,
                               const std::array<double, 8>& coefficients);

    void describe(bk::MutableDictionary* dictionary) override;
    void resampleQuadrant8(uint32_t part) override;
    void resampleQuadrant16(uint32_t part) override;

    // The unit radius for a block of the given width (0 when the full size gives none).
    double unitRadius(uint32_t blockWidth) const;

protected:
    void splitPoint(double& cx, double& cy) const override;

private:
    template <typename Sample>
    void resample(uint32_t part);

    lensImageSize_s mFullImageSize;
    lensImageSize_s mCroppedImageSize;
    double mKr0, mKr1, mKr2, mKr3;
    double mKt0, mKt1;
    double mCxhat, mCyhat;
};
