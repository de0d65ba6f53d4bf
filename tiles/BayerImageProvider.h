#pragma once
// Image providers over a raw image's sensor data for the filter framework. providerCall is the frame of
// every provider call: it brackets the work with the raw image's sensor-data access and, when the data are
// gone, the work fails or throws, zero-fills the requested rectangle, writes one line and answers false so
// the render that asked fails instead of showing undefined pixels.
//
// BayerImageProvider serves the samples as they lie: one 16-bit sample a pixel (L16) for mosaic data, or
// linear raw data widened from 16-bit RGB to RGBA with alpha 65535 (RGBA16). The rectangle is in pixels of
// the sensor data processing reads. Calls may come from several threads at once.

#include <cstddef>
#include <functional>
#include <mutex>

#include "platform/fluxel/FLImage.h"

class CRawImage;

// Runs work (which answers whether it wrote every pixel) between beginSensorDataAccess and
// endSensorDataAccess of raw under lock; on any failure height rows of rowBytes bytes from data are zeroed.
// what names the provider in the line written.
bool providerCall(CRawImage* raw, std::mutex& lock, const char* what, void* data, size_t bytesPerRow,
                  size_t rowBytes, size_t height, const std::function<bool()>& work);

class BayerImageProvider final : public FLImageProvider {
public:
    // Keeps raw, retaining it when shouldRetainRawImage; the answers the calls need are read here.
    BayerImageProvider(CRawImage* raw, bool shouldRetainRawImage);
    ~BayerImageProvider() override;
    BayerImageProvider(const BayerImageProvider&) = delete;
    BayerImageProvider& operator=(const BayerImageProvider&) = delete;

    bool provideImageData(void* data, size_t bytesPerRow, size_t x, size_t y, size_t width, size_t height,
                          void* userInfo) override;

    CRawImage* image() const { return mImage; }
    bool linear() const { return mLinear; }

private:
    bool copySamples(void* data, size_t bytesPerRow, size_t x, size_t y, size_t width, size_t height);

    CRawImage* mImage;
    bool mRetainedImage;
    bool mLinear;
    std::mutex mRawLock;  // the raw image's lazy members are not safe to reach from several threads at once
};
