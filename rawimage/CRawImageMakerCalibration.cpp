// The base answers of the family operations the rendering does not read yet.

#include "rawimage/CRawImage.h"
#include "rawimage/CRawImagePluginBase.h"
#include "rawimage/CRawProperties.h"
#include "support/CCameraPlugin.h"

CMatrix CRawImage::makerCameraCalibration() { return CMatrix(); }

double CRawImage::whiteLevelThresholdMultiplier() { return 1.0; }

bool CRawImage::asShotWhiteBalanceAvailable(double&, double&) { return false; }

std::vector<double> CRawImage::ccref() { return rawProperties()->ccref(); }

std::vector<uint32_t> CRawImagePluginBase::whiteBalanceIndexMap() {
    std::vector<int32_t> map;
    if (!mCameraPlugin->whiteBalanceIndexMap(map)) return {};
    return std::vector<uint32_t>(map.begin(), map.end());
}
