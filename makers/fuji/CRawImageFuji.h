#pragma once
// The raw-image classes of Fujifilm cameras. CRawImageFujiBase serves the Super CCD sensors, whose sites
// lie on a lattice turned by 45 degrees and, in the wide layout of the dual-photodiode sensors, carry two
// samples each: the Super CCD decoders, white balance from the RAF directory, the per-channel level column,
// and the values the record's expressions and the Super CCD reconstruction read. CRawImageFujiBayerBase
// serves the Bayer and X-Trans sensors: the decoder by the record's setup, white balance and black levels
// from the raw block's sub-IFD, the X-Trans phase moved to the active area, and the RAF lens data.

#include <cstdint>
#include <vector>

#include "makers/fuji/CFujiRAFImageParser.h"
#include "rawimage/CRawImagePluginBase.h"
#include "recon/superccd/SuperCCDV1Parameters.h"

class CRawImageFujiBase : public CRawImagePluginBase {
public:
    explicit CRawImageFujiBase(CImageParser* parser) : CRawImagePluginBase(parser) {}

    bk::Ref<bk::Object> valueForKey(const bk::String* name) override;
    std::vector<double> asShotWhiteBalance() override;
    // Setup 9: the S3 decoder (wide mode by the layout); setup 8: the S2 decoder. CTelmoraException for an
    // empty setup or when no decoder results.
    void createUnpacker() override;
    uint32_t interpolatorMargin() override { return 16; }
    // Below method 7 with a subsample factor: the active size less the margins over the factor per aspect
    // value; CTelmoraException when a divisor is 0.
    geomSize_t targetSize() override;
    uint32_t cfaPattern() override;
    uint32_t cfaPatternIndex() override;
    CMatrix colorMatrixForWhiteBalance() override;
    double kalvoFactor(uint32_t level) override;
    std::vector<std::string> supportedKalvoLevels() override;
    void addImageProperties(uint32_t level, bk::MutableDictionary* properties) override;
    bool isFujiRawImage() override { return true; }
    // The DNG decoder with its layout mode: 2 for the wide layout, else 1.
    void createDNGUnpacker() override;
    // Below method 7 the Super CCD interpolator, made once.
    CInterpolator* interpolator() override;
    CMatrix colorCalibrationValue92() override;
    CMatrix colorCalibrationValue93() override;
    bk::Ref<bk::MutableDictionary> reconstructionParameterDictionary(uint32_t level) override;
    bk::Ref<bk::MutableDictionary> filterChainParameters(uint32_t level) override;
    std::shared_ptr<const reconstructionDataV2_s> reconstructionRecordV2(uint32_t level, bool keep) override;
    std::shared_ptr<const legacyParameterRecord_s> legacyParameterRecord(uint32_t level, bool keep) override;

    // Built on the first call (for that call's level) and kept: later calls return it whatever the level.
    // CTelmoraException when a list or the processing matrix is too short; nothing is kept then.
    std::shared_ptr<const superCCDV1Parameters_s> superCCDReconstructionRecord(uint32_t level) override;

    virtual uint16_t sensorStatistics();
    virtual double directionNoiseFactor();
    virtual double directionLowThreshold();
    virtual bool blackLevelExtendEnabled();
    virtual double gradientThreshold();
    // More than 1.5 bytes per site (a DNG: two samples per pixel).
    virtual bool isWideSampleLayout();
    virtual bool hasAlternateLayout() { return false; }
    virtual double wideLayoutScale() { return isWideSampleLayout() ? 16.0 : 0.0; }
    virtual double wideLayoutValue() { return isWideSampleLayout() ? 5.0 : 1.0; }
    // The diagonal of the rendering property "c"; (1, 1, 1) when it is absent or not positive and finite.
    virtual std::vector<double> cameraToXYZMatrix();

    bool hybridMode() const { return mHybridMode; }

    // The fixed RGB-to-XYZ (D50) matrix of Adobe RGB (1998).
    static CMatrix adobeRGBToXYZD50();
    // 14 g rounded down to a multiple of 16, or 160000 when 7 g exceeds 79999.
    static uint32_t highlightLevel(uint32_t g);

protected:
    ~CRawImageFujiBase() override = default;

private:
    CMatrix wideScaled(CMatrix m);
    bool mHybridMode = false;
    uint16_t mMaxGreen = 0;
    std::shared_ptr<const superCCDV1Parameters_s> mV1Record;
    const reconstructionDataV2_s* mAdjustedV2 = nullptr;
};

class CRawImageFujiBayerBase : public CRawImagePluginBase {
public:
    explicit CRawImageFujiBayerBase(CImageParser* parser) : CRawImagePluginBase(parser) {}

    bk::Ref<bk::Object> valueForKey(const bk::String* name) override;
    std::vector<double> asShotWhiteBalance() override;
    std::vector<double> blackLevelOffset() override;
    // By the record's setup: 4 16-bit containers, (5, fields) swapped packed 12-bit, 6 packed 14-bit,
    // (12, swapped) packed 12-bit. CTelmoraException for an empty setup, a missing or negative second value,
    // or a setup that names no decoder.
    void createUnpacker() override;
    uint32_t cfaPattern() override;
    bool supportsVendorLensCACorrection() override;
    bool supportsVendorLensDistortionCorrection() override { return lensCorrectionAvailable(); }
    bool lensCorrectionAvailable() override;
    std::shared_ptr<CImageFilter> createLensCorrectionFilter() override;
    std::shared_ptr<const reconstructionDataV4_s> reconstructionRecordV4(uint32_t level, bool keep) override;

    // The X-Trans code c moved by the active area's edges (other codes unchanged).
    static uint32_t realignedXTransCode(uint32_t code, int32_t left, int32_t top);

protected:
    ~CRawImageFujiBayerBase() override = default;
    CFujiRAFImageParser* rafParser() { return dynamic_cast<CFujiRAFImageParser*>(parser()); }
};

// Throws when the raw data begin with the header of Fujifilm's compressed RAF data (not supported).
void refuseFujiCompressedData(CImageParser* parser, uint32_t offset);
