#pragma once
// The provider of the chain's demosaic stage from method 7 on: the device demosaic of each requested tile
// of a region of the sensor data. What it derives from its V4 record is exposed for tests: the record's
// per-phase values re-ordered for the region's origin, and the noise settings its tables are made with.

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/fluxel/FLImage.h"
#include "rawimage/ReconstructionRecords.h"
#include "recon/opencl/NoiseTables.h"
#include "tiles/ReconstructionEngines.h"

class CRawImage;

// For bitmap types 0 to 4 at an odd left or top: blacks, dark noise and noise models of phase i take
// those of i ^ (left odd) ^ (top odd ? 2 : 0); the type moves by 2 (mod 4) for an odd left and becomes
// 3 - type for an odd top. Other records are returned unchanged.
reconstructionDataV4_s demosaicTileRecordForRegion(const reconstructionDataV4_s& record, uint64_t left, uint64_t top);
// The settings of the provider's noise tables.
noiseReductionParams_s demosaicTileNoiseSettings(const reconstructionDataV4_s& record);

// The output format's alpha: 65535, or the half float 1.0 with half-float output.
struct demosaicTileOutput_s {
    bool outputHalf = false;
    uint16_t alphaOne = 65535;
    void enableHALF(bool flag);
};

class DemosaicTileProvider final : public FLImageProvider {
public:
    // Makes the noise environment, tables and raw environment of the record re-ordered for the region;
    // CTelmoraException when one cannot be made (nothing is held then).
    DemosaicTileProvider(CRawImage* raw, const reconstructionDataV4_s& record, uint64_t left, uint64_t top,
                         uint64_t width, uint64_t height, bool printWhenCalled, bool shouldRetainRawImage);
    ~DemosaicTileProvider() override;
    DemosaicTileProvider(const DemosaicTileProvider&) = delete;
    DemosaicTileProvider& operator=(const DemosaicTileProvider&) = delete;

    void enableHALF(bool flag);
    // Demosaics the requested rectangle of the region into RGBA (alpha one); calls are served one at a
    // time, since the raw environment's buffers hold the result. A failure zeroes the buffer and answers
    // false.
    bool provideImageData(void* data, size_t bytesPerRow, size_t x, size_t y, size_t width, size_t height,
                          void* userInfo) override;

private:
    void release();

    CRawImage* mImage;
    bool mRetainedImage;
    reconstructionDataV4_s mRecord;
    uint64_t mLeft, mTop, mWidth, mHeight;
    bool mPrint;
    demosaicTileOutput_s mOutput;
    std::unique_ptr<openCLNoiseEnvironment_s> mNoiseEnvironment;
    std::unique_ptr<openCLRawEnvironment_s> mRawEnvironment;
    std::unique_ptr<_noiseTables> mTables;
    bool mNoiseMade = false, mTablesMade = false, mRawMade = false;
    std::mutex mRawLock;
    std::mutex mEnvironmentLock;
};
