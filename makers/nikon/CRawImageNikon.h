#pragma once
// The raw-image classes of Nikon files read by CNikonImageParser: the decoder chosen by the compression
// kind, the as-shot white balance by the record's path, ISO, black levels of the maker note, the sensor
// maximum, the maker's lens distortion and vignetting kinds, and the expression variables of the records.
// A camera's support record names its class.

#include "makers/nikon/CNikonImageParser.h"
#include "rawimage/CRawImagePluginBase.h"

class CRawImageNikonBase : public CRawImagePluginBase {
public:
    explicit CRawImageNikonBase(CImageParser* parser) : CRawImagePluginBase(parser) {}

    // "highSpeedCropMode", "isMultipleExposure", "NEFCompression" and "sensorBitDepth"; other names go to
    // the plug-in base.
    bk::Ref<bk::Object> valueForKey(const bk::String* name) override;
    // The maker note's ISO, the Exif ISO, the maker note's ISO information, then 6400 for a COOLPIX P7000 or
    // P7100.
    uint32_t isoSpeed() override;
    bool supportsVendorLensDistortionCorrection() override;
    bool supportsVendorLensVignettingCorrection() override;
    std::vector<double> asShotWhiteBalance() override;
    // The record's "sensorMaximum" (the parser's white level as "inherited"), else that white level.
    uint16_t sensorMaximum() override;
    // With black-level source 10 the maker note's black levels.
    std::vector<double> blackLevelOffset() override;
    bool applyVendorLensDistortionCorrection() override;
    // 9 (the maker's distortion kind) when the lens-correction block asks for it, else the record's.
    uint32_t lensCorrectionFilter() override;
    // 2 (the maker's vignetting kind) when the block has a vignette record that asks for it.
    uint32_t lensVignetteCorrectionFilter() override;
    void createUnpacker() override;

    virtual bool isMultipleExposure();
    virtual bool vignettingCorrectionWanted();
    virtual uint32_t highSpeedCropMode();
    // The interlaced fields of 12-bit packed data.
    virtual uint32_t packedFieldCount();

protected:
    ~CRawImageNikonBase() override = default;
    // The parser when it is a Nikon parser, else null.
    CNikonImageParser* nikonParser();
};

class CRawImageNikon12Bit14BitBase : public CRawImageNikonBase {
public:
    explicit CRawImageNikon12Bit14BitBase(CImageParser* parser) : CRawImageNikonBase(parser) {}
    // The exposure adjustment of the maker note's ISO information.
    double dngBaselineExposureAdjustment() override;

protected:
    ~CRawImageNikon12Bit14BitBase() override = default;
};

// Small and medium raws: YCbCr data, three samples per pixel.
class CRawImageNikonRawSBase : public CRawImageNikonBase {
public:
    explicit CRawImageNikonRawSBase(CImageParser* parser) : CRawImageNikonBase(parser) {}
    std::vector<double> blackLevels() override { return std::vector<double>(4, 0.0); }
    bool isLinearRaw() override { return true; }
    // Below method version 7 one CSRAWInterpolator, made on first use.
    CInterpolator* interpolator() override;

protected:
    ~CRawImageNikonRawSBase() override = default;
};

// COOLPIX NEF files: white balance from maker tag 0x14, two interlaced fields of 12-bit packed data.
class CRawImageNikonCoolpixBase : public CRawImageNikonBase {
public:
    explicit CRawImageNikonCoolpixBase(CImageParser* parser) : CRawImageNikonBase(parser) {}
    std::vector<double> asShotWhiteBalance() override;
    uint32_t packedFieldCount() override { return 2; }

protected:
    ~CRawImageNikonCoolpixBase() override = default;
};

class CRawImageNikonNRWBase : public CRawImageNikonBase {
public:
    explicit CRawImageNikonNRWBase(CImageParser* parser) : CRawImageNikonBase(parser) {}

protected:
    ~CRawImageNikonNRWBase() override = default;
};

// The D100 calls some of its uncompressed files compressed: ten samples in every 16 bytes.
class CRawImageNikonD100 : public CRawImageNikonBase {
public:
    explicit CRawImageNikonD100(CImageParser* parser) : CRawImageNikonBase(parser) {}
    // "hasWeirdCompressionMode"; other names go to the Nikon base.
    bk::Ref<bk::Object> valueForKey(const bk::String* name) override;
    uint32_t compression() override;
    void createUnpacker() override;
    virtual bool hasWeirdCompressionMode();

protected:
    ~CRawImageNikonD100() override = default;
};

// Registers the parser and the raw-image classes of the family, and the recogniser of its records.
void installNikonFamily();
