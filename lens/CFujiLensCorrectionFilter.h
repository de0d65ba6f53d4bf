#pragma once
// The Fujifilm lens model: pairs of a length ratio (radius in units of half the image diagonal) and a
// distortion in percent, turned into correction factors before each use and then applied like the
// generic table model. The percentages given at construction are kept, so every conversion starts
// from them and a model may be applied any number of times.

#include <vector>

#include "lens/CImageFilter.h"

class CFujiLensCorrectionFilter : public CImageFilter {
public:
    // CTelmoraException for tables of different lengths, or fewer than two pairs once a pair (0, 0) is
    // put in front of a first ratio above 0.
    CFujiLensCorrectionFilter(lensImageSize_s fullImageSize, lensImageSize_s croppedImageSize, uint32_t distance,
                              uint32_t numberOfPairs, const std::vector<double>& lengthRatios,
                              const std::vector<double>& distortionFactors);

    void describe(bk::MutableDictionary* dictionary) override;
    void resampleQuadrant8(uint32_t part) override;
    void resampleQuadrant16(uint32_t part) override;
    // Convert the percentages into factors (the second through curve objects); apply converts again
    // with the builder called last (the first when none was).
    virtual void buildDistortionTable();
    virtual void buildDistortionTableWithCurves();

    // Both image heights doubled (widths unchanged), for images of two stacked frames.
    void doubleHeights() {
        mFullImageSize.height *= 2;
        mCroppedImageSize.height *= 2;
    }
    lensImageSize_s fullImageSize() const { return mFullImageSize; }
    lensImageSize_s croppedImageSize() const { return mCroppedImageSize; }
    uint32_t distance() const { return mDistance; }
    uint32_t numberOfPairs() const { return mNumberOfPairs; }
    const std::vector<double>& lengthRatios() const { return mLensDistortionLengthRatio; }
    const std::vector<double>& distortionFactors() const { return mLensDistortionFactor; }

protected:
    void prepareBeforeDepthCheck() override;

private:
    template <typename Sample>
    void resample(uint32_t part);
    // The given pairs, with (0, 0) in front of a first ratio above 0.
    void startFromGivenPairs(std::vector<double>& ratios, std::vector<double>& percent) const;

    lensImageSize_s mFullImageSize;
    lensImageSize_s mCroppedImageSize;
    uint32_t mDistance = 0;
    uint32_t mNumberOfPairs = 0;
    std::vector<double> mLensDistortionLengthRatio;
    std::vector<double> mLensDistortionFactor;
    std::vector<double> mGivenRatios;
    std::vector<double> mGivenPercent;
    bool mUseCurves = false;
};
