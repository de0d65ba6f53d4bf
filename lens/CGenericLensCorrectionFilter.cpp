#include "lens/CGenericLensCorrectionFilter.h"

#include "core/CTelmoraException.h"
#include "lens/RadialTableMapping.h"

CGenericLensCorrectionFilter::CGenericLensCorrectionFilter(lensImageSize_s fullImageSize,
                                                           lensImageSize_s croppedImageSize, uint32_t numberOfPoints,
                                                           const std::vector<double>& destinationRadiusTable,
                                                           const std::vector<double>& correctionTable)
    : mFullImageSize(fullImageSize), mCroppedImageSize(croppedImageSize) {
    if (numberOfPoints < 1 || numberOfPoints > 0xFFFF || destinationRadiusTable.size() < numberOfPoints ||
        correctionTable.size() < numberOfPoints)
        throwTelmoraException();
    mNumberOfPoints = uint16_t(numberOfPoints);
    mDestinationRadiusTable.assign(destinationRadiusTable.begin(), destinationRadiusTable.begin() + numberOfPoints);
    mCorrectionTable.assign(correctionTable.begin(), correctionTable.begin() + numberOfPoints);
}

template <typename Sample>
void CGenericLensCorrectionFilter::resample(uint32_t part) {
    radialTableMapping_s mapping(mDestinationRadiusTable.data(), mCorrectionTable.data(), mNumberOfPoints,
                                 double(mImageSize.width), double(mImageSize.height));
    resamplePart<Sample>(part, mapping, true);
}

void CGenericLensCorrectionFilter::resampleQuadrant8(uint32_t part) { resample<uint8_t>(part); }
void CGenericLensCorrectionFilter::resampleQuadrant16(uint32_t part) { resample<uint16_t>(part); }

void CGenericLensCorrectionFilter::describe(bk::MutableDictionary* dictionary) {
    bk::AutoreleasePool pool;
    lensdescribe::setSize(dictionary, "mFullImageSize", mFullImageSize);
    lensdescribe::setSize(dictionary, "mCroppedImageSize", mCroppedImageSize);
    lensdescribe::setInt(dictionary, "mNumberOfPoints", mNumberOfPoints);
    lensdescribe::setTable(dictionary, "mDestinationRadiusTable[%zu]", mDestinationRadiusTable);
    lensdescribe::setTable(dictionary, "mCorrectionTable[%zu]", mCorrectionTable);
    describeImageFields(dictionary);
}
