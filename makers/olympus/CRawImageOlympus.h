#pragma once
// The raw-image classes of Olympus ORF cameras: white balance and black levels from the maker-note values
// the parser kept, the decoder from the record's "unpackerSetup" or else the parser's packing code, the
// parser's lens distortion model, and "packingMethod" for the record's expressions. The C-series class
// serves older compacts whose stored data are one row short or of odd height.

#include <cstdint>
#include <vector>

#include "makers/olympus/COlympusORFImageParser.h"
#include "rawimage/CRawImagePluginBase.h"

class CRawImageOlympusBase : public CRawImagePluginBase {
public:
    explicit CRawImageOlympusBase(CImageParser* parser) : CRawImagePluginBase(parser) {}

    bk::Ref<bk::Object> valueForKey(const bk::String* name) override;
    std::vector<double> asShotWhiteBalance() override;
    // The record's "blackLevelSource", 11 without one.
    uint32_t effectiveBlackLevelSource() override;
    std::vector<double> blackLevelOffset() override;
    std::vector<double> blackLevels() override;
    bool supportsVendorLensDistortionCorrection() override { return lensCorrectionAvailable(); }
    bool lensCorrectionAvailable() override;
    std::shared_ptr<CImageFilter> createLensCorrectionFilter() override;
    // Setups 2 (little-endian 16-bit shifted by 4), (4, bits) and (7, gap); otherwise the parser's decoder.
    // Throws when a setup lacks its second value or no decoder results.
    void createUnpacker() override;

    virtual uint32_t olympusParserValue();
    virtual uint16_t olympusBlackLevelSource();
    virtual double olympusFallbackBlackLevel();
    // The maker note's (tag 0x1012), respectively the image-processing (tag 0x0600), black levels for the
    // sources 10 and 15; their rounded mean at methods up to 1; otherwise four times x.
    virtual std::vector<double> channelLevels(double x);
    virtual std::vector<double> channelLevels2(double x);

protected:
    ~CRawImageOlympusBase() override = default;
    COlympusORFImageParser* olympusParser() { return dynamic_cast<COlympusORFImageParser*>(parser()); }

private:
    std::vector<double> levelsAt(const char* key, double x);
};

class CRawImageOlympusCSeriesBase : public CRawImageOlympusBase {
public:
    explicit CRawImageOlympusCSeriesBase(CImageParser* parser) : CRawImageOlympusBase(parser) {}

    geomSize_t dngSensorSize() override { return parserSize(); }
    geomSize_t sensorSize() override { return parserSize(); }
    geomRect_t dngActiveRect() override;
    geomRect_t dngCropRect() override;
    uint32_t rawDataLength() override;
    uint16_t sensorMaximum() override { return uint16_t(parser()->whiteLevel()); }

protected:
    ~CRawImageOlympusCSeriesBase() override = default;

private:
    // The parser's size, an odd height made even below method 3.
    geomSize_t parserSize();
};
