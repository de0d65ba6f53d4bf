#pragma once
// The base of every camera raw-image class: answers the expressions' variables and the support-data
// look-ups from the camera's record. CRawImageUnsupported is the raw image of a camera whose record offers
// no method; CRawImageAdobeDNG that of DNG files over the generic DNG record (or a camera's DNG record);
// CRawImageCalibratedAdobeDNG a DNG raw image that answers make and model like a camera class.

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rawimage/CRawImage.h"
#include "color/NoiseModels.h"
#include "support/Expression.h"

// One support-data answer per method number (-1 when no method resolves); an absent entry means the
// question was not asked yet for that method.
// Guarded: block requests of one image may ask concurrently while the interpolator has given the block
// lock up.
template <typename T>
class CPluginValue {
public:
    bool get(int method, T& out) const {
        std::lock_guard<std::mutex> guard(mMutex);
        auto it = mValues.find(method);
        if (it == mValues.end()) return false;
        out = it->second;
        return true;
    }
    void set(int method, const T& value) {
        std::lock_guard<std::mutex> guard(mMutex);
        mValues[method] = value;
    }
    template <typename F>
    void forEach(F fn) const {
        std::lock_guard<std::mutex> guard(mMutex);
        for (const auto& entry : mValues) fn(entry.second);
    }

private:
    mutable std::mutex mMutex;
    std::map<int, T> mValues;
};

class CRawImagePluginBase : public CRawImage {
public:
    // Variables of the support-record expressions. Names not answered here throw CTelmoraException.
    bk::Ref<bk::Object> valueForKey(const bk::String* name) override;
    bk::Ref<bk::Object> supportDataValueForKey(const bk::String* subKey, const bk::String* key) override;

    // The record's value of the key of the same name when it has one (with the base answer as
    // "inherited"), else the base answer; kept per method.
    bool isSupportedAsLinearizedDNG() override;  // one answer for all methods
    bool useDngBaseLineExposureTag() override;
    bool applyLensCorrectionFilterFix() override;
    double pixelPitchInMicrons() override;
    bool hasThumbnailCropRect() override;
    geomPoint_t aspectScale() override;
    geomSize_t patternSize() override;
    uint32_t channelCount() override;
    // The record's "sensorPattern" where it names a pattern (rsp_FromTagData and rsp_Unknown keep the file's).
    uint32_t cfaPattern() override;
    double xScale() override;
    double yScale() override;
    // The record's "sensorSize" (width, height) for the method, else the parser's raw size.
    geomSize_t sensorSize() override;
    // The record's "activeRect" (x, y, width, height) for the method, else the parser's active area.
    geomRect_t activeRect() override;
    // The record's models for the method, or null (the base's answers then stand).
    CNoiseModel* blackNoiseModel() override;
    CSignalNoiseModel* signalNoiseModel() override;
    // The record's "whiteBalanceIndexMap" (white-balance words to table indices), empty without.
    virtual std::vector<uint32_t> whiteBalanceIndexMap();

protected:
    explicit CRawImagePluginBase(CImageParser* parser) : CRawImage(parser) {}
    ~CRawImagePluginBase() override;

    // The method number the caches are kept by: -1 when no method resolves.
    int cacheMethod();

private:
    CPluginValue<bool> mLinearizedDNG, mBaseLineExposureTag, mLensFilterFix, mThumbnailCropRect;
    CPluginValue<double> mPixelPitch, mXScale, mYScale;
    CPluginValue<std::array<int32_t, 4>> mActiveRect;
    CPluginValue<std::array<int32_t, 2>> mAspectScale, mPatternSize, mSensorSize;
    CPluginValue<uint32_t> mChannelCount, mSensorPattern;
    // Retained models (null for none), released by the destructor.
    CPluginValue<CNoiseModel*> mBlackNoiseModel;
    CPluginValue<CSignalNoiseModel*> mSignalNoiseModel;
};

class CRawImageUnsupported final : public CRawImagePluginBase {
public:
    // Autoreleased.
    static CRawImageUnsupported* create(CImageParser* parser);
    bool isSupported() override { return false; }

private:
    explicit CRawImageUnsupported(CImageParser* parser) : CRawImagePluginBase(parser) {}
    ~CRawImageUnsupported() override = default;
};

class CRawImageAdobeDNG : public CRawImagePluginBase {
public:
    // Autoreleased. With rawImage, the methods offered stay those of the camera's raw image.
    static CRawImageAdobeDNG* create(CImageParser* parser);
    static CRawImageAdobeDNG* create(CImageParser* parser, CRawImage* rawImage);

    std::string make() override { return "Adobe"; }
    std::string model() override { return "DNG"; }
    std::vector<std::string> supportedMethods() override;
    // From the file's opcode lists: 7 when it holds exactly one WarpRectilinear opcode of 1 or 3 planes,
    // with that opcode's coefficients; 1 when its first opcode of the GainMap id is a GainMap.
    uint32_t lensCorrectionFilter() override;
    std::vector<double> lensCorrectionParameters() override;
    uint32_t gainMapFilter() override;
    // Kind 7: the processor lens model of the file's WarpRectilinear opcode (dngWarpLensFilter); other
    // kinds as the base.
    std::shared_ptr<CImageFilter> createLensCorrectionFilter() override;
    // From the file: the NoiseProfile (else the baseline noise) and an estimate from the levels (none for
    // linear data).
    CNoiseModel* blackNoiseModel() override;
    CSignalNoiseModel* signalNoiseModel() override;
    // The BlackLevel, BlackLevelDeltaH and BlackLevelDeltaV of the raw IFD (the IFD of NewSubfileType 0),
    // summed per 2x2 phase.
    std::vector<double> blackLevels() override;
    // The file's colour matrices: "m1" is the one of the warmer calibration illuminant, "m2" the other;
    // a single matrix serves as both; without any, the rendering properties' matrices.
    CMatrix colorCalibrationValue92() override;
    CMatrix colorCalibrationValue93() override;

protected:
    explicit CRawImageAdobeDNG(CImageParser* parser) : CRawImagePluginBase(parser) {}
    ~CRawImageAdobeDNG() override = default;

    bool mHasInheritedMethods = false;
    std::vector<std::string> mInheritedMethods;
};

class CRawImageCalibratedAdobeDNG final : public CRawImageAdobeDNG {
public:
    static CRawImageCalibratedAdobeDNG* create(CImageParser* parser);

    std::string make() override { return CRawImage::make(); }
    std::string model() override { return CRawImage::model(); }
    // The support record's values, with the file's own as "inherited"; 0 and empty without the keys.
    uint32_t lensCorrectionFilter() override;
    std::vector<double> lensCorrectionParameters() override;
    // The record's answers, as a camera class gives them, not the file's.
    std::vector<double> blackLevels() override { return CRawImage::blackLevels(); }
    CNoiseModel* blackNoiseModel() override { return CRawImagePluginBase::blackNoiseModel(); }
    CSignalNoiseModel* signalNoiseModel() override { return CRawImagePluginBase::signalNoiseModel(); }
    CMatrix colorCalibrationValue92() override { return CRawImage::colorCalibrationValue92(); }
    CMatrix colorCalibrationValue93() override { return CRawImage::colorCalibrationValue93(); }

private:
    explicit CRawImageCalibratedAdobeDNG(CImageParser* parser) : CRawImageAdobeDNG(parser) {}
    ~CRawImageCalibratedAdobeDNG() override = default;
};
