/*
 * Builds the image filter for lens correction kind 3 from the sensor size, the crop size and eight
 * coefficients, and gives null when correction is unavailable or another kind is chosen.
 */
#include <algorithm>
#include <array>
#include <memory>

#include "core/CTelmoraException.h"
#include "lens/CAdobeLensCorrectionFilter.h"
#include "rawimage/CRawImage.h"

namespace {

constexpr uint32_t kAdobeLensCorrection = 3;

lensImageSize_s lensSize(const geomSize_t& size) {
    // Negative sizes become 0 before the cast, which would turn -1 into 4294967295.
    return {uint32_t(std::max(size.width, 0)), uint32_t(std::max(size.height, 0))};
}

}  // namespace

std::shared_ptr<CImageFilter> CRawImage::createLensCorrectionFilter() {
    if (!lensCorrectionAvailable() || lensCorrectionFilter() != kAdobeLensCorrection) return nullptr;
    const std::vector<double> p = lensCorrectionParameters();
    if (p.size() != 8) throwTelmoraException();
    std::array<double, 8> coefficients;
    std::copy(p.begin(), p.end(), coefficients.begin());
    return std::make_shared<CAdobeLensCorrectionFilter>(lensSize(effectiveSensorSize()),
                                                        lensSize(effectiveCropRect().size), coefficients);
}
