#pragma once
// The raw-image classes of Canon cameras: the family base (camera calibration from the daylight levels,
// black levels of the maker note, the indexed white-balance tables), the CR2 classes (lossless-JPEG
// decoder with slices, as-shot levels of the colour-balance record, the reduced-resolution YCbCr raws,
// the PowerShot lens and chromatic-aberration data, the G9), the Canon TIF class and the CRW classes. A
// camera's support record names its class.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "makers/frame/CTagValueParsers.h"
#include "makers/frame/MakerValues.h"
#include "rawimage/CRawImagePluginBase.h"

class CImageFilter;

class CRawImageCanonBase : public CRawImagePluginBase {
public:
    explicit CRawImageCanonBase(CImageParser* parser) : CRawImagePluginBase(parser) {}

    // "isMultipleExposure"; every other name goes to the plug-in base.
    bk::Ref<bk::Object> valueForKey(const bk::String* name) override;
    // The identity with the red and blue ratios of the reference multipliers ("ccref") to the daylight
    // levels, when both lie within 0.8..1.25, rounded to 1/10000; else empty.
    CMatrix makerCameraCalibration() override;
    // With black-level source 10, the four levels of the colour-balance record.
    std::vector<double> blackLevelOffset() override;

    // The record's "daylightMultipliersOffset", -1 without.
    virtual int32_t daylightMultipliersOffset();
    // The as-shot levels of a white-balance table entry, in the family's form.
    virtual std::vector<double> colorBalanceAtIndex(uint32_t index) = 0;
    // The maker value stored under key (0 without), mapped through the table when one is given (0 past
    // its end).
    virtual uint32_t indexedMakerValue(const std::string& key, const std::vector<uint32_t>& map);
    // Three values of the record under key from start, in the reader's form.
    virtual std::vector<double> readMakerTriple(uint32_t start, const std::string& key,
                                                CIndexTagValueParser<unsigned int>& reader);
    // The multiple-exposure flag of CR2 files (false for other parsers).
    virtual bool cr2ParserFlag();
};

class CRawImageCanonCR2Base : public CRawImageCanonBase {
public:
    explicit CRawImageCanonCR2Base(CImageParser* parser) : CRawImageCanonBase(parser) {}

    // "aspectRatioCrop" and "firmwareVersion", then the family base.
    bk::Ref<bk::Object> valueForKey(const bk::String* name) override;
    void createUnpacker() override;
    // The D60 form of the colour-balance record's words index..index + 3.
    std::vector<double> colorBalanceAtIndex(uint32_t index) override;
    // The levels at the record's "cameraMultipliersOffset"; for multiple exposures their ratios to green.
    std::vector<double> asShotWhiteBalance() override;
    double whiteLevelThresholdMultiplier() override;

    virtual bool cf2Flag515();
    // The record's "cameraMultipliersOffset"; CTelmoraException without.
    virtual uint16_t cameraMultipliersOffset();
    // The record's "cameraMultipliersChannelCount", 4 without.
    virtual uint16_t cameraMultipliersChannelCount();

protected:
    // The lossless-JPEG unpacker over the raw data, clamping off, with the parser's slices.
    template <typename U, typename... Extra>
    std::shared_ptr<U> makeLosslessJpegUnpacker(Extra... extra);
};

class CRawImageCanonSRawBase : public CRawImageCanonCR2Base {
public:
    explicit CRawImageCanonSRawBase(CImageParser* parser) : CRawImageCanonCR2Base(parser) {}

    // The YCbCr unpacker when the record's "unpackerSetup" begins with 11, else the CR2 unpacker.
    void createUnpacker() override;
    std::vector<double> asShotWhiteBalance() override;
    geomRect_t cropRect() override;
    std::vector<double> blackLevels() override;
    // Below method version 7 the interpolator of three-sample pixels.
    CInterpolator* interpolator() override;

    // The record's "srawMultipliersOffset", -1 without.
    virtual int32_t srawMultipliers();
};

// The lens-correction models of PowerShot support records.
struct canonPowerShotLensModel_s {
    double width = 0;  // of the crop
    double dcPix = 0;
    double g[7] = {};
};
struct genericLensModel_s {
    geomSize_t fullSize{}, croppedSize{};
    uint32_t points = 0;
    std::vector<double> radii, corrections;
};

class CRawImageCanonPowerShotBase : public CRawImageCanonCR2Base {
public:
    explicit CRawImageCanonPowerShotBase(CImageParser* parser) : CRawImageCanonCR2Base(parser) {}

    bool applyLensCorrection() override;
    bool lensCorrectionAvailable() override;
    bool supportsVendorLensDistortionCorrection() override;
    bool supportsVendorLensCACorrection() override;
    uint32_t lensCorrectionFilter() override;
    std::vector<double> lensCorrectionParameters() override;
    std::vector<double> chromaticAberrationParameters() override;
    std::shared_ptr<const reconstructionDataV4_s> reconstructionRecordV4(uint32_t level, bool keep) override;
    bk::Ref<bk::MutableDictionary> reconstructionParameterDictionary(uint32_t level) override;

    // The lens-correction filter of the record's kind (2 or 5), or none.
    std::shared_ptr<CImageFilter> createLensCorrectionFilter() override;
    // The models the filter is made from; false for no filter. CTelmoraException for parameters that do
    // not fit their kind.
    bool canonPowerShotLensModel(canonPowerShotLensModel_s& out);
    bool genericLensModel(genericLensModel_s& out);
    // The short form of the chromatic-aberration parameters (12 values; none when empty).
    chromaticAberrationRecord_s chromaticAberrationRecordV3();
    // The extended form checked: k lists of k values each into the four lists.
    CAParameters_s extendedChromaticAberration();
};

class CRawImageCanonPowerShotG9 : public CRawImageCanonPowerShotBase {
public:
    explicit CRawImageCanonPowerShotG9(CImageParser* parser) : CRawImageCanonPowerShotBase(parser) {}

    // The D30 form of the 32-bit words index..index + 3 of maker tag 0x0029.
    std::vector<double> colorBalanceAtIndex(uint32_t index) override;
    std::vector<double> asShotWhiteBalance() override;
};

class CRawImageCanonTIFBase : public CRawImageCanonBase {
public:
    explicit CRawImageCanonTIFBase(CImageParser* parser) : CRawImageCanonBase(parser) {}

    void createUnpacker() override;
    // The three table values index..index + 2 of maker tag 0x00A4.
    std::vector<double> colorBalanceAtIndex(uint32_t index) override;
    std::vector<double> asShotWhiteBalance() override;
};

class CRawImageCanonCRWBase : public CRawImageCanonBase {
public:
    explicit CRawImageCanonCRWBase(CImageParser* parser) : CRawImageCanonBase(parser) {}

    void createUnpacker() override;
    // The CIFF shot record's ISO: the "CIFF" form from method version 3 on, "CIFFv2" below.
    uint32_t isoSpeed() override;
    double exposureTime() override;
    std::vector<double> asShotWhiteBalance() override;
    // The table entry in the form of the record's "whiteBalancePath" ("D60", "G6" or "D30");
    // CTelmoraException for any other text.
    std::vector<double> colorBalanceAtIndex(uint32_t index) override;

    // The record's "whiteLevel" (a sensor that saturates below the decoder's range), else the largest
    // value the decoder can give: 4095 for 12-bit data (with low bits), 1023 for 10-bit data.
    double whiteLevel() override;
    // The record's "add2WhenLessThan512", true without: the raw data carry low bits.
    virtual bool add2WhenLessThan512();
};

class CRawImageCanonD30 : public CRawImageCanonCRWBase {
public:
    explicit CRawImageCanonD30(CImageParser* parser) : CRawImageCanonCRWBase(parser) {}
    // The D30 form of words 36..39 of the CIFF colour table; for a shot at automatic balance, which the
    // camera does not store, the balance of the image's own mean.
    std::vector<double> asShotWhiteBalance() override;
    // Green over the red, green and blue means of the active area less black, leaving out 2x2 cells with
    // a sample at the white level; empty when a mean is not positive or the pattern is not Bayer.
    std::vector<double> imageMeanBalance();

private:
    std::vector<double> mImageBalance;  // guarded by mSensorMutex, as the flag
    bool mImageBalanceTried = false;
};

class CRawImageCanonD60 : public CRawImageCanonCRWBase {
public:
    explicit CRawImageCanonD60(CImageParser* parser) : CRawImageCanonCRWBase(parser) {}

protected:
    // The black sample area is measured per phase.
    bool measureBlackLevelInSampleArea(const CSensorData& data, const std::vector<geomRect_t>& rects) override {
        return measureBlackLevelsPerPhase(data, rects);
    }
};

class CRawImageCanonPowerShotG5 : public CRawImageCanonCRWBase {
public:
    explicit CRawImageCanonPowerShotG5(CImageParser* parser) : CRawImageCanonCRWBase(parser) {}

    std::vector<double> colorBalanceAtIndex(uint32_t index) override;
    std::vector<double> asShotWhiteBalance() override;
    // D55 from method version 4 on when the white-balance word is 0.
    bool asShotWhiteBalanceAvailable(double& x, double& y) override;

    // From the white sample: (1 / m0, 2 / (m1 + m2), 1 / m3) of its black-corrected phase means.
    std::vector<double> whiteSampleBalance();
};

// Hands the Canon parser and raw-image classes to the class-name registry and the recognisers to the
// type-identifier rows; runs once.
void installCanonFamily();
