#include "tiles/BayerImageProvider.h"

#include <cstdio>
#include <cstring>

#include "core/CObject.h"
#include "core/CTelmoraException.h"
#include "core/SafeInt.h"
#include "platform/fluxel/FLKernel.h"
#include "rawimage/CRawImage.h"
#include "unpack/CSensorData.h"

namespace {

void zeroRows(void* data, size_t bytesPerRow, size_t rowBytes, size_t height) {
    auto* row = static_cast<uint8_t*>(data);
    for (size_t r = 0; r < height; ++r, row += bytesPerRow) std::memset(row, 0, rowBytes);
}

}  // namespace

bool providerCall(CRawImage* raw, std::mutex& lock, const char* what, void* data, size_t bytesPerRow,
                  size_t rowBytes, size_t height, const std::function<bool()>& work) {
    if (!data || bytesPerRow < rowBytes) {
        std::printf("%s: the buffer's rows are shorter than the request\n", what);
        return false;
    }
    CScopedAutoreleasePool pool;
    bool accessed = false, done = false;
    try {
        {
            std::lock_guard<std::mutex> guard(lock);
            accessed = raw->beginSensorDataAccess();
        }
        if (!accessed) {
            flLog("Sensor data is purged");
        } else {
            done = work();
        }
    } catch (std::exception* e) {
        delete e;
    } catch (...) {
    }
    if (accessed) {
        try {
            std::lock_guard<std::mutex> guard(lock);
            raw->endSensorDataAccess();
        } catch (std::exception* e) {
            delete e;
            done = false;
        } catch (...) {
            done = false;
        }
    }
    if (!done) {
        zeroRows(data, bytesPerRow, rowBytes, height);
        if (accessed) std::printf("%s: the sensor data could not be provided\n", what);
    }
    return done;
}

BayerImageProvider::BayerImageProvider(CRawImage* raw, bool shouldRetainRawImage)
    : mImage(raw), mRetainedImage(shouldRetainRawImage) {
    if (!raw) throwTelmoraException();
    // Warmed here, on one thread: what sensorDataForProcessing asks of the raw image is then computed.
    mLinear = raw->isLinearRaw();
    (void)raw->methodVersion();
    (void)raw->effectiveWhiteLevelSource();
    (void)raw->effectiveActiveRect();
    if (mRetainedImage) raw->retain();
}

BayerImageProvider::~BayerImageProvider() {
    if (mRetainedImage) mImage->release();
}

bool BayerImageProvider::provideImageData(void* data, size_t bytesPerRow, size_t x, size_t y, size_t width,
                                          size_t height, void*) {
    const size_t bytesPerPixel = mLinear ? 8 : 2;
    size_t rowBytes = 0;
    if (__builtin_mul_overflow(width, bytesPerPixel, &rowBytes)) return false;
    return providerCall(mImage, mRawLock, "BayerImageProvider", data, bytesPerRow, rowBytes, height,
                        [&] { return copySamples(data, bytesPerRow, x, y, width, height); });
}

bool BayerImageProvider::copySamples(void* data, size_t bytesPerRow, size_t x, size_t y, size_t width,
                                     size_t height) {
    std::shared_ptr<CSensorData> sensor;
    {
        std::lock_guard<std::mutex> guard(mRawLock);
        sensor = mImage->sensorDataForProcessing();
    }
    if (!sensor) return false;
    const uint32_t spp = mLinear ? 3 : 1;
    // The request must lie inside the samples; the row must hold spp samples a pixel.
    if (safeuint64(x) + width > sensor->width() || safeuint64(y) + height > sensor->height() ||
        safeuint64(sensor->width()) * spp > sensor->rowStride() || sensor->samplesPerPixel() != spp) {
        std::printf("BayerImageProvider: (%zu, %zu, %zu, %zu) does not lie in %u x %u samples of %u a pixel, "
                    "stride %u\n",
                    x, y, width, height, sensor->width(), sensor->height(), sensor->samplesPerPixel(),
                    sensor->rowStride());
        return false;
    }
    auto* out = static_cast<uint8_t*>(data);
    for (size_t r = 0; r < height; ++r, out += bytesPerRow) {
        const uint16_t* in = sensor->row(uint32_t(y + r)) + x * spp;
        if (!mLinear) {
            std::memcpy(out, in, width * 2);
            continue;
        }
        auto* px = reinterpret_cast<uint16_t*>(out);
        for (size_t i = 0; i < width; ++i, in += 3, px += 4) {
            px[0] = in[0];
            px[1] = in[1];
            px[2] = in[2];
            px[3] = 65535;
        }
    }
    return true;
}
