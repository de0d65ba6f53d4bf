#pragma once
// One opened raw file after parsing: the parser, the camera's support record, the method in force and the
// client's options. Every answer is a virtual operation that the plug-in base and the camera classes
// replace: identity, method and options (CRawImage.cpp), geometry (CRawImageGeometry.cpp), the sensor-data
// life cycle (CRawImageSensorData.cpp), levels, colour and noise (CRawImageLevels.cpp) and the rendering
// properties (CRawProperties).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CObject.h"
#include "parsing/CImageParser.h"
#include "platform/dravik/Dravik.h"
#include "platform/basekit/Collections.h"
#include "platform/basekit/Values.h"
#include "color/CCameraProfile.h"
#include "color/CWhitePoint.h"
#include "rawimage/LegacyReconstructionRecords.h"
#include "rawimage/ReconstructionRecordV2.h"
#include "rawimage/ReconstructionRecordV3.h"
#include "rawimage/ReconstructionRecords.h"
#include "recon/opencl/ReconstructionV4.h"
#include "support/CMethod.h"
#include "unpack/CSensorData.h"
#include "unpack/CUnpacker.h"
#include "unpack/UnpackGeometry.h"

struct superCCDV1Parameters_s;
class CCameraPlugin;
class CClientOverrides;
class COutputToneResponseCurve;
class CEmbeddedThumbnail;
class CInterpolator;
class CImageFilter;
class FLImage;
class FLValueBlock;
class CNoiseCharacterization;
class CNoiseModel;
class CRawProperties;
class CSignalNoiseModel;

class CRawImage : public CObject {
public:
    // Identity and method.
    virtual bool isSupported();
    virtual uint64_t byteOrder();
    virtual uint64_t imageDataByteOrder();
    virtual uint64_t makerNoteByteOrder();
    virtual CCameraPlugin* cameraPlugin();
    virtual std::string cameraKey();
    // The value of a variable of the support-record expressions.
    virtual bk::Ref<bk::Object> valueForKey(const bk::String* name) = 0;
    virtual std::string methodCameraKey();
    virtual std::string cameraKeyForMethod();
    // The calling thread's current method when it has one, else the resolved method (resolved once).
    virtual CMethodRef method();
    virtual int32_t methodVersion();
    virtual bool isDngMethod();
    virtual void setRequestedMethod(const CMethodRef& requested);
    // Offered method texts, newest first.
    virtual std::vector<std::string> supportedMethods();
    virtual CImageParser* parser();
    virtual bool isDNG();
    virtual bool isSupportedAsLinearizedDNG();
    virtual bool useDngBaseLineExposureTag();
    virtual std::string make();
    virtual std::string model();
    virtual std::string cameraModel();
    virtual bool applyLensCorrectionFilterFix();
    virtual bool hasSecondaryImage();
    virtual uint32_t isoSpeed();
    virtual double exposureTime();
    virtual double fNumber();
    virtual std::shared_ptr<CEmbeddedThumbnail> embeddedThumbnail(uint64_t maximumSize);
    virtual bool supportsVendorLensCACorrection();
    virtual bool supportsVendorLensDistortionCorrection();
    virtual bool supportsVendorLensVignettingCorrection();
    virtual bool upgradesLevelZero();
    virtual double pixelPitchInMicrons();
    virtual uint32_t rawDataOffset();
    virtual uint32_t rawDataLength();

    // Geometry. Sensor sizes and active rectangles are in sensor pixels; crop rectangles are relative to
    // the active rectangle's origin.
    virtual geomSize_t effectiveSensorSize();
    virtual geomSize_t dngSensorSize();
    virtual geomSize_t sensorSize();
    virtual geomRect_t effectiveActiveRect();
    virtual geomRect_t dngActiveRect();
    virtual geomRect_t activeRect();
    virtual geomRect_t effectiveCropRect();
    virtual geomRect_t dngCropRect();
    virtual geomRect_t cropRect();
    virtual SXRect thumbnailCropRect();
    virtual geomRect_t alignedCropRect();
    virtual geomRect_t alignedCropRectForBlocks();
    virtual geomSize_t activeSizeAligned();
    virtual geomSize_t targetSize();
    virtual geomRect_t scaledCropRect();
    // Horizontal and vertical sample scales of the output (1.0 for square pixels).
    virtual double xScale();
    virtual double yScale();
    // The active rectangle in output coordinates.
    geomRect_t scaledActiveRect();

    virtual bool hasThumbnailCropRect();
    virtual double subsampleScale();
    virtual uint32_t subsampleFactor();
    // Stores 8, 4, 2 or 0: the largest of them not above the factor.
    virtual void setSubsampleFactor(uint32_t factor);
    virtual geomPoint_t aspectScale();
    virtual geomSize_t patternSize();
    virtual uint32_t bitsPerSample();
    virtual uint32_t samplesPerPixel();
    virtual uint32_t compression();
    virtual uint32_t interpolatorMargin();
    virtual uint32_t channelCount();

    // Support data: the record's value of a filter input (key without "input"), or null.
    virtual bk::Ref<bk::Object> supportDataValueForKey(const bk::String* subKey, const bk::String* key) = 0;

    virtual bool isLinearRaw();
    virtual uint32_t cfaPattern();

    // Level texts this image offers: "0" and "1"; also "1.5", "2" and "3" from method version 7 on for
    // data that are not linear.
    virtual std::vector<std::string> supportedKalvoLevels();

    // Lens-correction and gain-map kinds (0 none; lens kind 7 and gain-map kind 1 come from DNG opcodes):
    // the support record's values when present, else the defaults.
    virtual uint32_t lensCorrectionFilter();
    virtual std::vector<double> lensCorrectionParameters();
    virtual bool applyGainMap();
    virtual uint32_t gainMapFilter();

    // Adobe RGB (1998) below method version 8, P3 D65 from 8 on; autoreleased into the Basekit pool.
    virtual SXColorSpaceRef outputColorSpace();
    // What the engines hand out at a level above 0 (values for the filter chain), described by the level-0
    // conversion of those values to XYZ (D50) as a linear RGB space; a new reference, or null when the level's
    // matrix cannot be inverted.
    SXColorSpaceRef levelColorSpace(uint32_t level);

    // Sensor data. The unpacker is made on first need; the data are decoded once (state 1) and padded
    // once (state 2); a discard of the purgeable storage or dropSensorData return to state 0, so the next
    // request decodes again. Concurrent first requests decode once (the sensor lock serialises them).
    virtual CUnpackerRef unpacker();
    virtual void makeUnpacker();
    virtual void createDNGUnpacker();
    virtual void createUnpacker();
    // State 0 to 1; camera classes override it to correct the freshly decoded samples.
    virtual void unpack();
    virtual void padSensorData();
    // The whole decoded image; CTelmoraException once padded or without an unpacker.
    virtual std::shared_ptr<CSensorData> unpaddedSensorData();
    virtual std::shared_ptr<CSensorData> paddedSensorData();
    virtual std::shared_ptr<CSensorData> sensorDataForProcessing();
    virtual std::shared_ptr<CSensorData> croppedSensorData();
    // The unpacker of the samples that processing reads: the DNG opcode stage over the decoded samples
    // (CDNGOpcodeProcessor), or unpacker() when that stage changes nothing. The stage's samples follow the
    // decoded samples' life cycle but never replace them: unpaddedSensorData and unpackState stay the
    // decoder's, padded data and the processing views come from here.
    CUnpackerRef processingUnpacker();
    // Always true; drops the decoded data when any of their storage was discarded.
    bool beginSensorDataAccess();
    void endSensorDataAccess();
    void dropSensorData();
    int unpackState();

    // Levels and colour.
    // The white level in force, computed once.
    virtual double whiteLevel();
    virtual std::vector<double> maxLevels();
    // White level minus the largest black level (65535 unless there are four black levels).
    virtual uint16_t signalRange();
    virtual uint32_t effectiveWhiteLevelSource();
    virtual uint32_t effectiveSensorMaximum();
    // The four per-phase black levels (2x2 cell row by row); for sources 1 to 9 the measured ones when
    // the measurement found samples.
    virtual std::vector<double> blackLevels();
    // Once per image: for sources 1 to 9 decodes and measures the black levels on the samples as
    // decoded, before padding covers the margins. True.
    virtual bool prepareBlackLevels();
    virtual CCameraProfile cameraProfile();
    // The profile the render filters convert through: the camera profile, or for a maker file whose samples
    // the camera stored balanced, the record's matrices with that balance as the analog balance.
    CCameraProfile renderFilterProfile();
    // The dark-noise model of the camera, or null (the base has none).
    virtual CNoiseModel* blackNoiseModel();
    // The dark-noise model in force, never null (the absent model when there is none). Autoreleased.
    CNoiseModel* noiseModel();
    // Signal-dependent noise, never null (all zero when nothing is known). Autoreleased.
    virtual CSignalNoiseModel* signalNoiseModel();
    // The client's neutral, else the record's "premul", else the file's, else (1, 1, 1).
    virtual std::vector<double> asShotNeutral();
    virtual double dngBaselineExposure();

    // Maker values the camera families answer (CRawImageMakerValues.cpp). The base reads the camera's
    // record: "unpackerSetup" (empty without), "whiteBalancePath", "alternateWhiteBalancePath",
    // "whiteBalanceOrder" (0 without), "blackLevelOffset" (four zeros without).
    virtual std::vector<int32_t> unpackerSetup();
    virtual std::string whiteBalancePath();
    virtual std::string alternateWhiteBalancePath();
    virtual uint32_t whiteBalanceOrder();
    // The as-shot camera multipliers, three or none: the base reads the white-balance path's record with a
    // plain tag reader.
    virtual std::vector<double> asShotWhiteBalance();
    // Added to the file's black levels.
    virtual std::vector<double> blackLevelOffset();
    // The largest sample the sensor gives: the base rounds the white level.
    virtual uint16_t sensorMaximum();
    // Added to the baseline exposure by the families that know one (0 in the base).
    virtual double dngBaselineExposureAdjustment();
    // 5.0 for ".dng" methods, else the rendering property "shdb".
    virtual double shadowBoostDb();
    // The rendering property "mc" (3 x 3).
    virtual CMatrix cameraColorMatrix();
    // The rendering property "ab".
    virtual bool premulIsAnalogBalance();

    // Rendering properties: those of the generic DNG record for a ".dng" method (or none requested),
    // else the camera's; made once, their expressions read this raw image. CTelmoraException without a
    // record.
    CRawProperties* rawProperties();
    // Gathered again at every call (autoreleased), or null.
    CNoiseCharacterization* noiseCharacterization();

    virtual CClientOverrides* clientOverrides();
    virtual void setClientOverrides(const bk::Dictionary* options);

    // Tiles (CRawImageTiles.cpp).
    // The interpolator, made on first use and kept with the raw image; CTelmoraException when none can
    // be made.
    virtual CInterpolator* interpolator();
    // Method numbers above 6 render through the filter chain.
    virtual bool usesFilterChain();
    // Whether the maker's lens distortion correction is applied to finished blocks.
    virtual bool applyVendorLensDistortionCorrection();

    // ---- Colour, noise and processing settings of the parameter dictionaries (CRawImageColor.cpp,
    // CRawImageNoise.cpp, CRawImageSettings.cpp) ----
    // The as-shot white: the camera profile's white for the neutral from method version 2 on, else (and
    // without a usable profile) the white of the "m1"/"m2" matrices.
    virtual CWhitePoint whitePoint();
    // Raw levels (3 x 1) of the output white in each channel.
    virtual CMatrix colorMatrixForWhiteBalance();
    // Three per-channel gains; from method version 2 on scaled so that the largest is 32767.
    virtual std::vector<double> cameraToRGBMatrix();
    // 3 rows, 3 or more columns.
    virtual CMatrix processingColorMatrix(uint32_t level);
    // 1.0 for level 0, linear data or method versions below 2; else 65535 / the largest white level.
    virtual double kalvoFactor(uint32_t level);
    // Method versions 5 and 6 run on the version-3 processor engine.
    virtual bool isV4Faux();
    // 0..3 for the Bayer orders, 9..26 for the X-Trans layouts; CTelmoraException for other codes.
    virtual uint32_t cfaPatternIndex();
    // 0: the levels come from the file.
    virtual uint32_t effectiveBlackLevelSource();
    // The record's "v2BlackSampleArea" (x, y, width, height on the sensor), else empty.
    virtual geomRect_t v2BlackSampleArea();
    // Four values when measured (sources 1 to 9), else empty.
    virtual std::vector<double> measuredBlackNoise();
    virtual bool hasNoiseCharacterization();
    virtual double whiteLevelForRN();
    // Representative noise in percent of the signal range; 1.0 for linear DNG data below method
    // version 8 (out values untouched then).
    virtual double noiseLevel(double* signalComponent = nullptr, double* darkComponent = nullptr);
    virtual double exposureAdjustedNoiseLevel();
    virtual double measuredNoiseLevel();
    virtual double noiseEstimate();
    // Equalises four channel values in place; nothing in the base.
    virtual void adjustChannelFactors(float factors[4]);
    virtual bool speEnabled();
    virtual double speThreshold();
    virtual bool noiseTransitionEnabled();
    // The rendering property "otrc" when force is set or boost is enabled, else an identity curve.
    // Autoreleased.
    virtual COutputToneResponseCurve* outputToneCurve(uint32_t level, bool force);
    // The V4 record of a level: made afresh, or with keep the kept one (made once per level).
    virtual std::shared_ptr<const reconstructionDataV4_s> reconstructionRecordV4(uint32_t level, bool keep);
    // The V4 record followed by its noise-reduction parameters, as the device engine reads it.
    virtual std::shared_ptr<const reconstructionRecordV4_s> reconstructionRecordV4WithNoiseReduction(uint32_t level,
                                                                                                      bool keep);
    // The noise-reduction parameters of a level for a V4 record.
    noiseReductionParams_s noiseReductionParamsV4(const reconstructionDataV4_s& record, uint32_t level);
    // The records of the half-size engine and of the method-0 engine (CRawImageLegacyRecords.cpp): made
    // afresh, or with keep the one kept for the level (made once per level).
    virtual std::shared_ptr<const legacyParameterRecord_s> legacyParameterRecord(uint32_t level, bool keep);
    virtual std::shared_ptr<const reconstructionDataV0_s> reconstructionRecordV0(uint32_t level, bool keep);
    // The record of methods 2 and 2.1 (CRawImageRecordV2.cpp): made afresh, or with keep the one kept for
    // its level.
    virtual std::shared_ptr<const reconstructionDataV2_s> reconstructionRecordV2(uint32_t level, bool keep);
    // The record of the method-1 engine, made and kept the same way.
    virtual std::shared_ptr<const reconstructionDataV1_s> reconstructionRecordV1(uint32_t level, bool keep);
    // The record of the Super CCD engine of methods 0 and 1; none here (the Super CCD raw images build it).
    virtual std::shared_ptr<const superCCDV1Parameters_s> superCCDReconstructionRecord(uint32_t) { return nullptr; }
    // The records of the V3 engine for method 3 and for method numbers 5 and 6 where they run on it
    // (CRawImageRecordV3.cpp): made afresh, or with keep the one kept for the level. The faux record
    // throws when the raw image does not run its method on that engine.
    virtual std::shared_ptr<const reconstructionDataV3_s> reconstructionRecordV3(uint32_t level, bool keep);
    virtual std::shared_ptr<const reconstructionDataV3_s> reconstructionRecordV3Faux(uint32_t level, bool keep);
    // 2.2 at level 0, else 1.0.
    virtual double outputGamma(uint32_t level);
    // The white-balance multipliers of the oldest methods' colour (the camera's response to white is their
    // reciprocal): the client's or the record's multipliers as given, else the reciprocals of the as-shot
    // neutral.
    virtual std::vector<double> whiteBalanceMultipliers();
    // The XYZ-to-camera matrices of illuminant A ("m1") and D65 ("m2") of the oldest methods' colour.
    virtual CMatrix colorCalibrationValue92();
    virtual CMatrix colorCalibrationValue93();
    // Whether the raw image reconstructs through the Super CCD provider of its family.
    virtual bool isFujiRawImage();
    // Ratio of the diffraction blur to the pixel pitch; 0 when an input is missing.
    virtual double airyDiskRatio();

    // Processing settings: the camera's default replaced by the client's override where it has one.
    virtual double shadowDesaturateAmount();
    virtual bool sharpenEnabled();
    virtual double sharpenIntensity();
    virtual double sharpenEdgeIntensity();
    virtual double sharpenNoiseFactor();
    virtual double sharpenAbsoluteLimit();
    virtual bool chromaBlurEnabled();
    virtual double chromaBlurRadius();
    virtual double chromaBlurRadius2();
    virtual double chromaBlurMoireAmount();
    virtual double chromaBlurMoireSize();
    virtual double chromaBlurEdgeThreshold();
    virtual double chromaBlurEdgeThreshold2();
    virtual double hueMagMR();
    virtual double hueMagRY();
    virtual double hueMagYG();
    virtual double hueMagGC();
    virtual double hueMagCB();
    virtual double hueMagBM();
    virtual uint32_t boostKind();
    virtual double boostAmount();
    virtual bool boostEnabled(uint32_t level);
    virtual double boostLightnessAmount();
    virtual double boostPhaseAmount();
    virtual double antiAliasFilterStrength();
    virtual bool usePowerBlurThreePass();
    virtual bool antiAliasingFilterEnabled();
    virtual bool noiseReductionAvailable();
    virtual double noiseReductionAmount();
    virtual bool filterChromaBlurEnabled();
    virtual double filterChromaBlurMoireAmount();
    virtual double filterChromaBlurMoireSize();
    virtual double luminanceNoiseReductionAmount();
    virtual double filterLuminanceNoiseReductionAmount();
    virtual double colorNoiseReductionAmount();
    virtual double filterColorNoiseReductionAmount();
    virtual bool fullSizeColorNoiseReductionEnabled();
    virtual double noiseReductionSharpnessAmount();
    virtual double noiseReductionSharpnessThreshold();
    virtual double noiseReductionContrastAmount();
    // The rendering property "nrdamt", plus 0.5 from method version 7 on when the noise is below 0.5.
    virtual double noiseReductionDetailAmount();
    virtual bool useGPUEnabled();
    virtual bool disableVendorLensDistortionCorrection();
    virtual bool disableVendorLensCACorrection();
    virtual bool disableVendorLensVignettingCorrection();
    virtual double cnrModelRadius();
    virtual double cnrModelNoiseFactor();
    virtual double cnrModelBias();

    // ---- Host properties and the filter chain (CRawImageProperties.cpp, CRawImageReconstruction.cpp,
    // CRawImageFilterChain*.cpp, CRawImageLensInputs.cpp) ----
    // Writes the preview location, the import set or the settings in force and the parameter dump.
    virtual void addImageProperties(uint32_t level, bk::MutableDictionary* properties);
    void addImportProperties(bk::MutableDictionary* properties);
    void addImageSourceKeys(bk::MutableDictionary* properties);
    void addRawParameterDump(uint32_t level, bk::MutableDictionary* properties);
    // The camera key, with " dng" for DNG files.
    std::string rawIdentifier();
    // Everything the reconstruction would use, for the sensor-data road.
    virtual bk::Ref<bk::MutableDictionary> reconstructionParameterDictionary(uint32_t level);
    // The settings of every filter of the chain. CTelmoraException for a camera colour matrix smaller
    // than 3 x 3 and the failures of the lens and gain-map inputs.
    virtual bk::Ref<bk::MutableDictionary> filterChainParameters(uint32_t level);
    virtual bk::Ref<bk::Array> sensorFilterArray(uint32_t level, uint32_t reduction);
    virtual bk::Ref<bk::Array> renderFilterArray(uint32_t level);
    // The sensor list of linear DNG data.
    virtual bk::Ref<bk::Array> sensorFilterInputs();
    // Forwards (filter class, key without "input") to supportDataValueForKey; retains this raw image.
    bk::Ref<FLValueBlock> makeValueBlock();
    // The rendered image of the filter-chain methods over the image provider the image needs.
    virtual bk::Ref<FLImage> createFilterChainImage(bool shouldRetainRawImage);
    virtual bool lensCorrectionAvailable();
    // The processor lens model of the finished block, or none: kind 3 with eight parameters (kr0..kr3,
    // kt0, kt1, cxhat, cyhat) gives the WarpRectilinear model; another count throws CTelmoraException.
    virtual std::shared_ptr<CImageFilter> createLensCorrectionFilter();
    virtual uint32_t lensCorrectionVersion();
    virtual bool applyLensCorrection();
    virtual std::vector<double> chromaticAberrationParameters();
    virtual uint32_t lensVignetteCorrectionFilter();
    virtual std::vector<double> reservedParameterVector();

    // Answers of the camera families that the rendering does not read yet (CRawImageMakerCalibration.cpp):
    // a calibration matrix from maker data (empty in the base), the factor of the white-level threshold
    // (1.0), the as-shot white point where the family knows one (none in the base), and the camera's
    // reference multipliers (the rendering property "ccref").
    virtual CMatrix makerCameraCalibration();
    virtual double whiteLevelThresholdMultiplier();
    virtual bool asShotWhiteBalanceAvailable(double& x, double& y);
    virtual std::vector<double> ccref();

    // Options (not virtual).
    bool setOptions(const bk::Dictionary* options);
    // CTelmoraException for a level the image does not offer; nothing changes then.
    void setKalvoLevel(int32_t level);
    int32_t effectiveKalvoLevel() const { return mEffectiveKalvoLevel; }
    int32_t requestedKalvoLevel() const { return mRequestedKalvoLevel; }
    bool isKalvoLevelZero() const { return mRequestedKalvoLevel == 0; }
    void setReconstructionDefaults(bool on) { mReconstructionDefaults = on; }
    bool usesReconstructionDefaults() const { return mReconstructionDefaults; }
    bool altMode() const { return mAltMode; }
    bool addsThumbnailInformation() const { return mAddThumbnailInformation; }
    bool vendorLensCADisabled() const { return mVendorLensCADisabled; }
    bool vendorLensDistortionDisabled() const { return mVendorLensDistortionDisabled; }
    bool vendorLensVignettingDisabled() const { return mVendorLensVignettingDisabled; }
    bool isImportOnly() const;
    const CMethodRef& requestedMethod() const { return mRequestedMethod; }
    void setBlockLock(CLock* lock);
    CLock* blockLock() const { return mBlockLock; }

protected:
    // Black-level measurement on the decoded samples; each keeps four levels and noises and answers true
    // when every group it measures has samples, else keeps nothing. Phases are those of the active area.
    // Margins (sources 1 to 8): per phase, one level for all phases when a phase has no samples there.
    bool measureBlackLevelsFromMargins(const CSensorData& data, uint32_t source);
    // Per phase over rects.
    virtual bool measureBlackLevelsPerPhase(const CSensorData& data, const std::vector<geomRect_t>& rects);
    // The black sample area (source 9): one level from the samples of every phase.
    virtual bool measureBlackLevelInSampleArea(const CSensorData& data, const std::vector<geomRect_t>& rects);
    // Sources 1 to 9 with four levels measured (prepares the black levels first).
    bool blackLevelsMeasured();

    // CTelmoraException when the parser has no camera plug-in.
    explicit CRawImage(CImageParser* parser);
    ~CRawImage() override;

    CCameraPlugin* mCameraPlugin = nullptr;
    CMethodRef mResolvedMethod;
    CClientOverrides* mClientOverrides = nullptr;
    CMethodRef mRequestedMethod;
    bool mVendorLensCADisabled = false;
    bool mVendorLensDistortionDisabled = false;
    bool mVendorLensVignettingDisabled = false;
    bool mAltMode = false;
    int32_t mEffectiveKalvoLevel = 0;
    int32_t mRequestedKalvoLevel = 0;
    bool mReconstructionDefaults = false;
    bool mAddThumbnailInformation = false;
    bk::String* mPropertiesHint = nullptr;
    CImageParser* mParser = nullptr;
    uint32_t mSubsampleFactor = 0;
    CLock* mBlockLock = nullptr;

    // Guards the resolved method, the client overrides, the sensor-data members, the cached levels and
    // the kept V4 record.
    std::recursive_mutex mSensorMutex;
    CUnpackerRef mUnpacker;
    int mUnpackState = 0;
    // The opcode stage: whether it was looked at and changes samples, its unpacker and that one's state.
    bool mOpcodeStageKnown = false;
    bool mOpcodeStageChangesSamples = false;
    CUnpackerRef mStageUnpacker;
    int mStageState = 0;
    CRawProperties* mProperties = nullptr;
    double mCachedWhiteLevel = -1.0;
    bool mBlackLevelsPrepared = false;
    // Four levels and noises once measured, else empty (guarded by mSensorMutex).
    std::vector<double> mMeasuredBlackLevels;
    std::vector<double> mMeasuredBlackNoiseLevels;
    // The kept V4 record and its level (guarded by mSensorMutex).
    std::shared_ptr<const reconstructionDataV4_s> mKeptRecordV4;
    uint32_t mKeptRecordV4Level = 0;
    // The kept half-size records by level and the kept method-0 record (guarded by mSensorMutex).
    std::shared_ptr<const legacyParameterRecord_s> mKeptLegacyRecords[5];
    std::shared_ptr<const reconstructionDataV0_s> mKeptRecordV0;
    uint32_t mKeptRecordV0Level = 0;
    std::shared_ptr<const reconstructionDataV2_s> mKeptRecordV2;
    uint32_t mKeptRecordV2Level = 0;
    std::shared_ptr<const reconstructionDataV1_s> mKeptRecordV1;  // guarded by mSensorMutex
    uint32_t mKeptRecordV1Level = 0;
    struct keptRecordV3_s {
        std::shared_ptr<const reconstructionDataV3_s> record;
        uint32_t level = 0;
    };
    keptRecordV3_s mKeptRecordV3, mKeptRecordV3Faux;  // guarded by mSensorMutex

    // Keeps a copy of the kept V4 record with both scales 1.0 (the kept one when none is kept yet).
    std::shared_ptr<const reconstructionDataV4_s> keepRecordV4WithUnitScales(uint32_t level);

    CInterpolator* mInterpolator = nullptr;  // retained; guarded by mSensorMutex

private:
    void releaseInterpolator();
    std::shared_ptr<reconstructionDataV3_s> makeReconstructionRecordV3(uint32_t level);
    std::shared_ptr<const reconstructionDataV3_s> keptRecordV3(bool faux, uint32_t level, bool keep);
};

// Piecewise-linear lookup of x in the ascending table X with values Y; CTelmoraException for tables of
// different lengths or empty ones.
double interpolateTable(double x, const std::vector<double>& X, const std::vector<double>& Y);

// Two doubles rounded to the nearest integers (halves away from zero); CTelmoraException outside the
// signed 32-bit range.
geomPoint_t geomPointFromPoint(double x, double y);

// The methods the record of a camera key offers (empty when the key has no record); no raw image is made.
std::vector<std::string> supportedMethodsForCameraKey(const std::string& cameraKey);

// Whether the build has the road of a method version ("2", "6", "7": its engine or chain): the DNG forms
// of a version are offered only then. The build's list is TELMORA_ENGINE_METHODS.
bool buildHasMethodRoad(const std::string& version);
// Replaces the build's list (tests); null restores it.
void setMethodRoadsForTesting(const std::vector<std::string>* versions);
