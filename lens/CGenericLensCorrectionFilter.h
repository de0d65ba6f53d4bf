#pragma once
// The lens model given as a table: for ascending destination radii (units of half the block's diagonal)
// the factor that scales a destination offset from the centre to reach the source.

#include <vector>

#include "lens/CImageFilter.h"

class CGenericLensCorrectionFilter : public CImageFilter {
public:
    // Copies the first numberOfPoints entries of both tables. CTelmoraException for no points, more
    // than 65535, or tables shorter than the count.
    CGenericLensCorrectionFilter(lensImageSize_s fullImageSize, lensImageSize_s croppedImageSize,
                                 uint32_t numberOfPoints, const std::vector<double>& destinationRadiusTable,
                                 const std::vector<double>& correctionTable);

    void describe(bk::MutableDictionary* dictionary) override;
    void resampleQuadrant8(uint32_t part) override;
    void resampleQuadrant16(uint32_t part) override;

    uint16_t numberOfPoints() const { return mNumberOfPoints; }

private:
    template <typename Sample>
    void resample(uint32_t part);

    lensImageSize_s mFullImageSize;
    lensImageSize_s mCroppedImageSize;
    uint16_t mNumberOfPoints = 0;
    std::vector<double> mDestinationRadiusTable;
    std::vector<double> mCorrectionTable;
};
