#include "tiles/DemosaicTileProvider.h"

#include <cstdio>
#include <string>

#include "core/HostFacts.h"
#include "platform/basekit/Bundle.h"
#include "platform/vec/VecConvert.h"
#include "rawimage/CRawImage.h"
#include "tiles/BayerImageProvider.h"

namespace {

// The plug-in bundle's resources, found once; empty when there is no bundle or the path is too long.
const std::string& resourcePath() {
    static const std::string path = [] {
        std::string p;
        try {
            bk::Bundle* bundle = pluginBundle();
            if (bundle && bundle->bundleURL()) p = bundle->bundleURL()->path() + "/Resources";
        } catch (std::exception* e) {
            delete e;
        } catch (...) {
        }
        return p.size() > 1024 ? std::string() : p;
    }();
    return path;
}

}  // namespace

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
    const float strength = noiseStrengthForSigma(sigma);
    float a, b, c;
    noiseRampsForSigma(&a, &b, &c, sigma, 5.5555553f);
    noiseReductionParams_s s{};
    s.bitmapType = record.bitmapType;
    s.luminanceNoiseReductionEnabled = true;
    s.colorNoiseReductionEnabled = true;
    s.luminanceNoiseReductionAmount = 1.0f;
    s.smoothVectorFields = true;
    s.vectorSmoothingFlag = true;
    s.vectorSmoothingWidth = 1.0f;
    s.vectorSmoothingLimit = 0.1f;
    s.detailSmoothingAmount[0] = a;
    s.detailSmoothingAmount[1] = b;
    s.detailSmoothingAmount[2] = c;
    s.gradientMask[0] = {2 * strength, 0.75f};
    s.gradientMask[1] = {strength, 0.75f};
    s.gradientMask[2] = {0.5f * strength, 0.75f};
    s.detailAddAmount[0] = a;
    s.detailAddAmount[1] = b;
    s.detailAddAmount[2] = c;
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
    for (bool& e : s.passEnabled) e = true;
    s.passThreshold[0] = 3.5f;
    s.passThreshold[1] = 1.0f;
    s.passThreshold[2] = 0.6f;
    s.passThreshold[3] = 0.2f;
    s.pass2Despeckle = true;
    s.pass2DespeckleCountThreshold = 5;
    s.pass2DespeckleLuminanceThreshold = 5000;
    s.pass2DespeckleDifferenceAmount = 2.6f;
    s.pass2DespeckleAverageCloseIn = false;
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
        mNoiseMade = initNoiseEnvironment(mNoiseEnvironment.get(), mRecord, 0, resourcePath().c_str());
        if (!mNoiseMade) throwTelmoraException();
        mTablesMade = computeNoiseTables(mNoiseEnvironment.get(), true, mTables.get(), mRecord,
                                         demosaicTileNoiseSettings(mRecord));
        if (!mTablesMade) throwTelmoraException();
        mRawMade = initRawEnvironment(mRawEnvironment.get(), mRecord, 0, resourcePath().c_str(), mTables.get());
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
    return providerCall(mImage, mRawLock, "DemosaicTileProvider", data, bytesPerRow, width * 8, height, [] {
        std::printf("RAWDemosaic filter: processRAWSubTileFL failed\n");
        return false;
    });
}
