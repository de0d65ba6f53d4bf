#pragma once
// Lens models whose correction is a polynomial in the squared radius, measured in units of a reference
// radius given in pixels at a reference width. The Panasonic model inverts the maker's forward
// polynomial numerically and fits the inverse by two cubics (least squares through LAPACK dgels); the
// Canon model evaluates its correction polynomial directly.

#include <array>

#include "lens/CImageFilter.h"

// Least-squares cubic (coefficients of s^3, s^2, s, 1) through count samples from first on.
// CTelmoraException for a count outside 1..1999. Below 4 samples, for non-finite samples or when the
// solver fails, result is left as it was.
void fitCubicLeastSquares(const double* s, const double* values, size_t first, size_t count, double result[4]);

class CPanasonicLensCorrectionFilter : public CImageFilter {
public:
    CPanasonicLensCorrectionFilter(double width, double dcPix, double g0, double g2, double g4, double g6);

    void describe(bk::MutableDictionary* dictionary) override;
    void resampleQuadrant8(uint32_t part) override;
    void resampleQuadrant16(uint32_t part) override;
    // Sets the image size and rebuilds the fit.
    virtual void setImageSize(const lensImageSize_s* size);

    // The reference radius at the image's width: width / mWidth x mDCPix.
    double scaledDCPix() const;
    // Samples of the inverse: squared destination radii s and ratios source / destination radius c.
    void inverseSamples(double s[100], double c[100]) const;
    void buildInverseFit();
    void fitInverse(const double* s, const double* c, size_t n);
    const std::array<double, 4>& innerFit() const { return mInnerFit; }
    const std::array<double, 4>& outerFit() const { return mOuterFit; }

protected:
    void prepareAfterFieldsSet() override { buildInverseFit(); }

private:
    template <typename Sample>
    void resample(uint32_t part);
    double forward(double r) const;

    double mWidth, mDCPix;
    double mG0, mG2, mG4, mG6;
    std::array<double, 4> mInnerFit{};
    std::array<double, 4> mOuterFit{};
};

class CCanonLensCorrectionFilter : public CImageFilter {
public:
    // g: the coefficients of s^0 to s^6.
    CCanonLensCorrectionFilter(double width, double dcPix, const std::array<double, 7>& g);

    void describe(bk::MutableDictionary* dictionary) override;
    void resampleQuadrant8(uint32_t part) override;
    void resampleQuadrant16(uint32_t part) override;

private:
    template <typename Sample>
    void resample(uint32_t part);

    double mWidth, mDCPix;
    double mG0, mG1, mG2, mG3, mG4, mG5, mG6;
};
