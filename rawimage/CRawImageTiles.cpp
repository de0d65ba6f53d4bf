// What the tiles ask of CRawImage: its interpolator, the filter-chain switch, the maker's lens distortion
// correction.

#include "rawimage/CRawImage.h"
#include "support/CCameraPlugin.h"
#include "tiles/CInterpolator.h"
#include "tiles/CInterpolatorSubclasses.h"

CInterpolator* CRawImage::interpolator() {
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (!mInterpolator) {
        CScopedAutoreleasePool pool;
        CInterpolator* made = createInterpolatorForRawImage(this);
        made->retain();
        mInterpolator = made;
    }
    return mInterpolator;
}

void CRawImage::releaseInterpolator() {
    if (mInterpolator) mInterpolator->release();
    mInterpolator = nullptr;
}

bool CRawImage::usesFilterChain() { return methodVersion() > 6; }

// Off when the client disabled it; else when the camera has a lens correction.
bool CRawImage::applyVendorLensDistortionCorrection() {
    return !vendorLensDistortionDisabled() && lensCorrectionAvailable();
}

