#pragma once
// Image providers that reconstruct each requested rectangle with the engine of the raw image's method
// (below method 7), and the thread-method scope the Super CCD provider runs in.
//
// BayerReconstructionV4ImageProvider serves RGBA16 in pixels of the active area: the request grown by 8
// pixels on every side (and by one more on the left or top from an odd column or row, so the cut keeps
// the CFA phase) is cut from the active area (zeros outside it), reconstructed and widened with alpha
// 65535. A failed engine fails the call (the buffer zeroed, false).

#include <cstddef>
#include <mutex>

#include "platform/fluxel/FLImage.h"
#include "rawimage/ReconstructionRecordV2.h"
#include "support/CMethod.h"

class CRawImage;

// Makes the method of a number current on this thread for a scope (the previous one held inside it) and
// puts the previous one back on the way out, also when an exception passes.
class CScopedThreadMethod {
public:
    explicit CScopedThreadMethod(int32_t number);
    ~CScopedThreadMethod();
    CScopedThreadMethod(const CScopedThreadMethod&) = delete;
    CScopedThreadMethod& operator=(const CScopedThreadMethod&) = delete;

private:
    CMethodRef mPrevious;
};

class BayerReconstructionV4ImageProvider final : public FLImageProvider {
public:
    BayerReconstructionV4ImageProvider(CRawImage* raw, bool shouldRetainRawImage);
    ~BayerReconstructionV4ImageProvider() override;
    BayerReconstructionV4ImageProvider(const BayerReconstructionV4ImageProvider&) = delete;
    BayerReconstructionV4ImageProvider& operator=(const BayerReconstructionV4ImageProvider&) = delete;

    bool provideImageData(void* data, size_t bytesPerRow, size_t x, size_t y, size_t width, size_t height,
                          void* userInfo) override;

private:
    bool reconstruct(void* data, size_t bytesPerRow, size_t x, size_t y, size_t width, size_t height);

    CRawImage* mImage;
    bool mRetainedImage;
    std::mutex mRawLock;
};

// Serves a Super CCD raw image's sensor data reconstructed by the version-2 Super CCD engine, RGBA16 in
// pixels of the sensor data processing reads. The record is the raw image's version-2 record of its
// processing level (1 for 0), made once with unit scales. A request is widened on the left and top to the
// sensor's 4 x 4 period and cut with 8 pixels more on every side, so no request is refused; an engine that
// answers 0 fails the call (the buffer zeroed, false).
class FujiSuperCCDReconstructionImageProvider final : public FLImageProvider {
public:
    FujiSuperCCDReconstructionImageProvider(CRawImage* raw, bool shouldRetainRawImage);
    ~FujiSuperCCDReconstructionImageProvider() override;
    FujiSuperCCDReconstructionImageProvider(const FujiSuperCCDReconstructionImageProvider&) = delete;
    FujiSuperCCDReconstructionImageProvider& operator=(const FujiSuperCCDReconstructionImageProvider&) = delete;

    bool provideImageData(void* data, size_t bytesPerRow, size_t x, size_t y, size_t width, size_t height,
                          void* userInfo) override;

    const reconstructionDataV2_s& reconstructionData() const { return mRecord; }

private:
    bool reconstruct(void* data, size_t bytesPerRow, size_t x, size_t y, size_t width, size_t height);

    CRawImage* mImage;
    reconstructionDataV2_s mRecord;
    bool mRetainedImage;
    std::mutex mRawLock;
};
