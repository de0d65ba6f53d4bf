#include "tiles/ReconstructionImageProviders.h"

#include <cstdio>
#include <cstring>

#include "core/CData.h"
#include "core/SafeInt.h"
#include "platform/basekit/Values.h"
#include "platform/sys/Probes.h"
#include "rawimage/CRawImage.h"
#include "support/CMethod.h"
#include "tiles/BayerImageProvider.h"
#include "tiles/ReconstructionEngines.h"
#include "unpack/CSensorData.h"

namespace {

constexpr int64_t kProviderMargin = 8;

// Widens rows of 16-bit RGB to RGBA with alpha 65535.
void widenToRGBA(const uint8_t* source, uint64_t sourceRowBytes, void* data, size_t bytesPerRow, size_t width,
                 size_t height) {
    for (size_t r = 0; r < height; ++r) {
        const uint8_t* in = source + r * sourceRowBytes;
        uint16_t* out = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(data) + r * bytesPerRow);
        for (size_t x = 0; x < width; ++x) {
            std::memcpy(out + 4 * x, in + 6 * x, 6);
            out[4 * x + 3] = 65535;
        }
    }
}

template <typename T>
T withUnitScales(const std::shared_ptr<const T>& kept) {
    if (!kept) throwTelmoraException();
    T copy = *kept;
    copy.xScale = 1.0f;
    copy.yScale = 1.0f;
    return copy;
}

// The sensor cut of a request at (x, y), width x height: 8 sites more on every side, and x mod period,
// y mod period more on the left and top, so the cut starts on the period. The descriptor's block is the
// request inside the cut or, widened, the request grown to the cut's period start on the left and top.
struct providerCut_s {
    std::shared_ptr<CSensorData> cut;
    imageBlockDescriptor_s d{};
    size_t padX = 0, padY = 0;
};

providerCut_s cutForRequest(const std::shared_ptr<CSensorData>& sensor, size_t x, size_t y, size_t width,
                            size_t height, size_t period, bool widenBlock) {
    providerCut_s c;
    c.padX = x % period;
    c.padY = y % period;
    const int32_t padX = int32_t(c.padX), padY = int32_t(c.padY);
    const int32_t left = (safeint32(uint64_t(x)) - int32_t(kProviderMargin) - padX).value();
    const int32_t top = (safeint32(uint64_t(y)) - int32_t(kProviderMargin) - padY).value();
    const int32_t cutWidth = (safeint32(uint64_t(width)) + int32_t(2 * kProviderMargin) + padX).value();
    const int32_t cutHeight = (safeint32(uint64_t(height)) + int32_t(2 * kProviderMargin) + padY).value();
    c.cut = CSensorData::copyRect(sensor, makeGeomRect(left, top, cutWidth, cutHeight));
    if (!c.cut || c.cut->width() != uint32_t(cutWidth) || c.cut->height() != uint32_t(cutHeight))
        throwTelmoraException();
    const size_t blockWidth = widenBlock ? width + c.padX : width, blockHeight = widenBlock ? height + c.padY : height;
    imageBlockDescriptor_s& d = c.d;
    d.activeWidth = cutWidth;
    d.activeHeight = cutHeight;
    d.rawBase = c.cut->baseAddress();
    d.rawRowBytes = uint64_t(c.cut->rowStride()) * 2;
    d.width = int64_t(blockWidth);
    d.height = int64_t(blockHeight);
    d.rowBytes = (safeuint64(uint64_t(blockWidth)) * 6).value();
    d.x = kProviderMargin + (widenBlock ? 0 : padX);
    d.y = kProviderMargin + (widenBlock ? 0 : padY);
    d.bitsPerComponent = 16;
    d.index = -1;
    return c;
}

}  // namespace

CScopedThreadMethod::CScopedThreadMethod(int32_t number) : mPrevious(copyCurrentThreadMethod()) {
    bk::Ref<bk::Number> n = bk::Number::create(number);
    setCurrentThreadMethod(CMethod::makeSharedFromNumber(n.get(), mPrevious));
}

CScopedThreadMethod::~CScopedThreadMethod() { setCurrentThreadMethod(mPrevious); }

BayerReconstructionV4ImageProvider::BayerReconstructionV4ImageProvider(CRawImage* raw, bool shouldRetainRawImage)
    : mImage(raw), mRetainedImage(shouldRetainRawImage) {
    if (!raw) throwTelmoraException();
    if (mRetainedImage) mImage->retain();
}

BayerReconstructionV4ImageProvider::~BayerReconstructionV4ImageProvider() {
    if (mRetainedImage) mImage->release();
}

bool BayerReconstructionV4ImageProvider::provideImageData(void* data, size_t bytesPerRow, size_t x, size_t y,
                                                          size_t width, size_t height, void*) {
    const size_t rowBytes = (safeuint64(uint64_t(width)) * 8).value();
    return providerCall(mImage, mRawLock, "BayerReconstructionV4ImageProvider", data, bytesPerRow, rowBytes, height,
                        [&] { return reconstruct(data, bytesPerRow, x, y, width, height); });
}

bool BayerReconstructionV4ImageProvider::reconstruct(void* data, size_t bytesPerRow, size_t x, size_t y,
                                                     size_t width, size_t height) {
    if (width == 0 || height == 0) return true;
    std::shared_ptr<CSensorData> sensor;
    int32_t method;
    uint32_t level;
    {
        std::lock_guard<std::mutex> guard(mRawLock);
        sensor = CSensorData::copyRect(mImage->unpaddedSensorData(), mImage->effectiveActiveRect());
        method = mImage->methodVersion();
        level = mImage->effectiveKalvoLevel() == 0 ? 1 : safeuint32(mImage->effectiveKalvoLevel()).value();
    }
    if (!sensor || sensor->samplesPerPixel() != 1) throwTelmoraException();
    // The cut starts on an even column and row, so its CFA phase is the active area's.
    providerCut_s c = cutForRequest(sensor, x, y, width, height, 2, false);
    imageBlockDescriptor_s& d = c.d;
    const uint32_t outputBytes = (safeuint64(d.rowBytes) * uint64_t(height)).toUInt32();

    const reconstructionEngines_s& engines = reconstructionEngines();
    int32_t ok = 0;
    const uint8_t* result = nullptr;
    uint64_t resultRowBytes = d.rowBytes;
    std::lock_guard<std::mutex> guard(mRawLock);
    if (method <= 4 || (method == 5 && mImage->isV4Faux())) {
        d.pixels = static_cast<uint8_t*>(CData::allocBytes(outputBytes));
        result = d.pixels;
        if (method <= 1) {
            reconstructionDataV1_s record = withUnitScales(mImage->reconstructionRecordV1(level, true));
            ok = engines.v1(&d, &record);
        } else if (method <= 3) {
            reconstructionDataV2_s record = withUnitScales(mImage->reconstructionRecordV2(level, true));
            ok = engines.v2(&d, &record);
        } else {
            reconstructionDataV3_s record = withUnitScales(
                method == 4 ? mImage->reconstructionRecordV3(level, true) : mImage->reconstructionRecordV3Faux(level, true));
            ok = engines.v3(&d, &record);
        }
    } else if (method <= 6) {
        const std::shared_ptr<const reconstructionRecordV4_s> record =
            mImage->reconstructionRecordV4WithNoiseReduction(level, true);
        if (!record) throwTelmoraException();
        imageSubBlock_s sub{};
        // The request itself: a wider sub-block would reach past the cut, which the engine refuses.
        sub.width = safeint32(uint64_t(width)).value();
        sub.height = safeint32(uint64_t(height)).value();
        sub.rowBytes = uint64_t(sub.width) * 6;
        sub.pixels = static_cast<uint8_t*>(CData::allocBytes((safeuint64(sub.rowBytes) * uint64_t(sub.height)).toUInt32()));
        d.subBlocks = &sub;
        d.subBlockCount = 1;
        ok = engines.openCLV4(&d, record.get(), level) == 0 ? 1 : 0;
        result = sub.pixels;
        resultRowBytes = sub.rowBytes;
    } else {
        throwTelmoraException();
    }
    if (!ok) {
        std::printf("BayerReconstructionV4ImageProvider: the method %s engine failed\n",
                    methodVersionString(method)->c_str());
        return false;
    }
    widenToRGBA(result, resultRowBytes, data, bytesPerRow, width, height);
    return true;
}

FujiSuperCCDReconstructionImageProvider::FujiSuperCCDReconstructionImageProvider(CRawImage* raw,
                                                                                 bool shouldRetainRawImage)
    : mImage(raw), mRecord{}, mRetainedImage(shouldRetainRawImage) {
    if (!raw) throwTelmoraException();
    {
        CScopedThreadMethod v2(2);
        const uint32_t effective = safeuint32(raw->effectiveKalvoLevel()).value();
        mRecord = withUnitScales(raw->reconstructionRecordV2(effective == 0 ? 1 : effective, false));
    }
    if (mRetainedImage) mImage->retain();
}

FujiSuperCCDReconstructionImageProvider::~FujiSuperCCDReconstructionImageProvider() {
    if (mRetainedImage) mImage->release();
}

bool FujiSuperCCDReconstructionImageProvider::provideImageData(void* data, size_t bytesPerRow, size_t x, size_t y,
                                                               size_t width, size_t height, void*) {
    const size_t rowBytes = (safeuint64(uint64_t(width)) * 8).value();
    return providerCall(mImage, mRawLock, "FujiSuperCCDReconstructionImageProvider", data, bytesPerRow, rowBytes,
                        height, [&] { return reconstruct(data, bytesPerRow, x, y, width, height); });
}

bool FujiSuperCCDReconstructionImageProvider::reconstruct(void* data, size_t bytesPerRow, size_t x, size_t y,
                                                          size_t width, size_t height) {
    if (width == 0 || height == 0) return true;
    CScopedThreadMethod v2(2);
    std::shared_ptr<CSensorData> sensor;
    {
        std::lock_guard<std::mutex> guard(mRawLock);
        sensor = mImage->sensorDataForProcessing();
    }
    if (!sensor || sensor->samplesPerPixel() != 1) throwTelmoraException();
    // The engine's block starts on the sensor's 4 x 4 period: the request is widened to the left and top
    // to the period, reconstructed with 8 sites more on every side, and served from its offset.
    providerCut_s c = cutForRequest(sensor, x, y, width, height, 4, true);
    imageBlockDescriptor_s& d = c.d;
    d.pixels = static_cast<uint8_t*>(CData::allocBytes((safeuint64(d.rowBytes) * uint64_t(d.height)).toUInt32()));

    sys::probeDebayerEntry(uint64_t(d.width) * uint64_t(d.height));
    const int32_t ok = reconstructionEngines().superCCDV2(&d, &mRecord);
    sys::probeDebayerExit();
    if (!ok) {
        std::printf("FujiSuperCCDReconstructionImageProvider: the Super CCD engine failed\n");
        return false;
    }
    widenToRGBA(d.pixels + c.padY * d.rowBytes + c.padX * 6, d.rowBytes, data, bytesPerRow, width, height);
    return true;
}
