#include "tiles/DemosaicTileProvider.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/SafeInt.h"

#include "platform/vec/VecConvert.h"
#include "rawimage/CRawImage.h"
#include "tiles/BayerImageProvider.h"

reconstructionDataV4_s demosaicTileRecordForRegion(const reconstructionDataV4_s& record, uint64_t left, uint64_t top) {
    reconstructionDataV4_s r = record;
    const bool oddLeft = left & 1, oddTop = top & 1;
    if (record.bitmapType < 0 || record.bitmapType > 4 || (!oddLeft && !oddTop)) return r;
    const uint32_t flip = (oddLeft ? 1u : 0u) ^ (oddTop ? 2u : 0u);
    for (uint32_t i = 0; i < 4; ++i) {
        r.blackLevels[i] = record.blackLevels[i ^ flip];
        r.darkNoise[i] = record.darkNoise[i ^ flip];
        r.signalNoiseModels[i] = record.signalNoiseModels[i ^ flip];
    }
    int32_t type = oddLeft ? (record.bitmapType + 2) % 4 : record.bitmapType;
    if (oddTop) type = 3 - type;
    r.bitmapType = type;
    return r;
}

noiseReductionParams_s demosaicTileNoiseSettings(const reconstructionDataV4_s& record) {
    const float sigma = greenNoiseSigma(record);
    noiseReductionParams_s s{};
    s.bitmapType = record.bitmapType;
    s.luminanceNoiseReductionEnabled = true;
    s.colorNoiseReductionEnabled = true;
    s.luminanceNoiseReductionAmount = 1.0f;
    s.smoothVectorFields = true;
    s.vectorSmoothingFlag = true;
    s.vectorSmoothingWidth = 1.0f;
    s.vectorSmoothingLimit = 0.1f;
    setLuminanceRampsForNoiseLevel(&s, sigma);
    s.noiseReductionContrastAmount = 0.0f;
    s.noiseReductionSharpnessEnabled = true;
    s.noiseReductionSharpnessAmount = 0.25f;
    s.noiseReductionDetailAmount = 0.0f;
    for (int i = 0; i < 3; ++i) s.luminanceWeights[i] = record.factors[i];
    s.useGPUEnabled = false;
    s.noiseLevel = sigma;
    s.colorNoiseReductionAmount = 1.0f;
    s.cnrModelRadius = 8.0f;
    s.cnrModelNoiseFactor = 1.0f;
    s.cnrModelBias = 1.0f;
    setStandardChromaPasses(&s);
    return s;
}

void demosaicTileOutput_s::enableHALF(bool flag) {
    outputHalf = flag;
    alphaOne = flag ? vecFloatToHalf(1.0f) : uint16_t(65535);
}

DemosaicTileProvider::DemosaicTileProvider(CRawImage* raw, const reconstructionDataV4_s& record, uint64_t left,
                                           uint64_t top, uint64_t width, uint64_t height, bool printWhenCalled,
                                           bool shouldRetainRawImage)
    : mImage(raw),
      mRetainedImage(shouldRetainRawImage),
      mRecord(demosaicTileRecordForRegion(record, left, top)),
      mLeft(left),
      mTop(top),
      mWidth(width),
      mHeight(height),
      mPrint(printWhenCalled) {
    if (!raw) throwTelmoraException();
    mNoiseEnvironment = std::make_unique<openCLNoiseEnvironment_s>();
    mRawEnvironment = std::make_unique<openCLRawEnvironment_s>();
    mTables = std::make_unique<_noiseTables>();
    try {
        mNoiseMade = initNoiseEnvironment(mNoiseEnvironment.get(), mRecord, 0, openCLKernelDirectory());
        if (!mNoiseMade) throwTelmoraException();
        mTablesMade = computeNoiseTables(mNoiseEnvironment.get(), true, mTables.get(), mRecord,
                                         demosaicTileNoiseSettings(mRecord));
        if (!mTablesMade) throwTelmoraException();
        mRawMade = initRawEnvironment(mRawEnvironment.get(), mRecord, 0, openCLKernelDirectory(), mTables.get());
        if (!mRawMade) throwTelmoraException();
    } catch (...) {
        release();
        throw;
    }
    if (mRetainedImage) mImage->retain();
}

DemosaicTileProvider::~DemosaicTileProvider() {
    release();
    if (mRetainedImage) mImage->release();
}

void DemosaicTileProvider::release() {
    if (mRawMade) releaseRawEnvironment(mRawEnvironment.get());
    if (mNoiseMade) releaseNoiseEnvironment(mNoiseEnvironment.get());
    if (mTablesMade) releaseNoiseTables(mTables.get());
    mRawMade = mNoiseMade = mTablesMade = false;
}

void DemosaicTileProvider::enableHALF(bool flag) {
    mOutput.enableHALF(flag);
    mRawEnvironment->outputHalf = flag;
}

bool DemosaicTileProvider::provideImageData(void* data, size_t bytesPerRow, size_t x, size_t y, size_t width,
                                            size_t height, void*) {
    if (mPrint)
        std::printf("provideImageData origin=(%4ld,%4ld) size=(%ldx%ld) rowbytes=%ld\n", long(x), long(y), long(width),
                    long(height), long(bytesPerRow));
    return providerCall(mImage, mRawLock, "DemosaicTileProvider", data, bytesPerRow, width * 8, height, [&] {
        std::shared_ptr<CSensorData> sensor;
        {
            std::lock_guard<std::mutex> guard(mRawLock);
            sensor = mImage->sensorDataForProcessing();
        }
        if (!sensor || sensor->samplesPerPixel() != 1) throwTelmoraException();
        const bool xtrans = mRecord.bitmapType >= 9 && mRecord.bitmapType <= 26;
        const uint64_t right = (safeuint64(mLeft) + mWidth).value(), bottom = (safeuint64(mTop) + mHeight).value();
        if (right > sensor->width() || bottom > sensor->height()) throwTelmoraException();
        // X-Trans cells are placed from the sensor's first sample, so its bitmap starts there and reaches
        // the region's far edges; the others start at the region.
        openCLBitmap_s source{};
        const uint16_t* base = xtrans ? sensor->baseAddress() : sensor->row(uint32_t(mTop)) + mLeft;
        setBitmap(&source, const_cast<uint16_t*>(base), safeint32(xtrans ? right : mWidth).value(),
                  safeint32(xtrans ? bottom : mHeight).value(), 1, 2, 100.0f,
                  (safeint32(sensor->rowStride()) * 2).value());
        const int32_t tx = (safeint32(x) + (xtrans ? int64_t(mLeft) : 0)).value();
        const int32_t ty = (safeint32(y) + (xtrans ? int64_t(mTop) : 0)).value();
        const IRect tile = makeIRect(tx, ty, (safeint32(tx) + width).value(), (safeint32(ty) + height).value());
        if (isEmptyIRect(tile)) throwTelmoraException();

        // One sub-tile at a time in the raw environment: its host buffers are the result.
        std::lock_guard<std::mutex> serial(mEnvironmentLock);
        openCLRawEnvironment_s* env = mRawEnvironment.get();
        IRect processed{};
        if (!processRAWSubTile(env, &source, tile, &processed, 18, 16)) {
            std::printf("RAWDemosaic filter: processRAWSubTileFL failed\n");
            return false;
        }
        const bool exr = mRecord.bitmapType >= 27 && mRecord.bitmapType <= 30;
        const IRect from = exr ? env->destinationTileRect : processed;
        const IRect relative = offsetIRect(tile, -from.mincol, -from.minrow);
        const int32_t product = env->product;
        if (product < 0 || product >= env->C.nSpecs || product >= kRawMaxProducts || !env->mems[product])
            throwTelmoraException();
        const openCLBufferSpec_s& spec = env->C.specs[product];
        if (spec.samplesPerPixel != 3 || spec.bytesPerSample != 2 || relative.mincol < 0 || relative.minrow < 0 ||
            relative.maxcol > spec.width || relative.maxrow > spec.height)
            throwTelmoraException();
        const size_t resultRowBytes = size_t(spec.width) * 6;
        const auto* first = reinterpret_cast<const uint8_t*>(env->mems[product]) + size_t(relative.minrow) * resultRowBytes +
                            size_t(relative.mincol) * 6;
        for (size_t r = 0; r < height; ++r) {
            const uint8_t* in = first + r * resultRowBytes;
            auto* out = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(data) + r * bytesPerRow);
            for (size_t c = 0; c < width; ++c) {
                std::memcpy(out + 4 * c, in + 6 * c, 6);
                out[4 * c + 3] = mOutput.alphaOne;
            }
        }
        return true;
    });
}
