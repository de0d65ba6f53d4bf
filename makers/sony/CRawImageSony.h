#pragma once
// The raw-image classes of Sony files: ARW (white balance by the record's path, black levels of the SR2
// private data, the maker's lens distortion kinds 4 and 5), the DSC-R1's SR2 files, and SRF files with
// their enciphered sensor data.

#include <cstdint>
#include <optional>
#include <vector>

#include "makers/sony/CSonyImageParsers.h"
#include "rawimage/CRawImagePluginBase.h"

// The inputs of a radial lens-correction filter: the full and cropped image sizes and, for n points, the
// radius relative to the half diagonal (0 centre, 1 corner) and the scale applied there.
struct sonyRadialCorrection_s {
    geomSize_t full{};
    geomSize_t crop{};
    std::vector<double> radius;
    std::vector<double> scale;
};

// The distortion setting tests: the setting test, and the strict one that also refuses a high byte of
// 0xFF and bit 8.
bool sonyDistortionSettingApplies(uint16_t setting);
bool sonyDistortionSettingAppliesStrictly(uint16_t setting);
// Kind 4: the table of the file's parameters for a crop of width x height; none for fewer than two values.
std::optional<sonyRadialCorrection_s> sonyParameterCorrection(const std::vector<int16_t>& parameters, geomSize_t full,
                                                              geomSize_t crop);
// Kind 5: the row of the record's table (P[0] rows of P[1] values, each after its focal length) for the
// focal length; a table of another size throws.
sonyRadialCorrection_s sonyTableCorrection(const std::vector<double>& table, double focalLength, geomSize_t full,
                                           geomSize_t crop);

class CRawImageSonyARWBase : public CRawImagePluginBase {
public:
    explicit CRawImageSonyARWBase(CImageParser* parser) : CRawImagePluginBase(parser) {}

    // "isSonySRFCompressedRaw"; other names go to the plug-in base.
    bk::Ref<bk::Object> valueForKey(const bk::String* name) override;
    bool supportsVendorLensDistortionCorrection() override;
    // The levels of the record's path, else of its alternate path.
    std::vector<double> asShotWhiteBalance() override;
    // Source 10: the SR2 private black levels when there are four; source 11 and others: the record's.
    std::vector<double> blackLevelOffset() override;
    bool applyVendorLensDistortionCorrection() override;
    bool lensCorrectionAvailable() override;
    uint32_t lensCorrectionVersion() override;

    // The radial correction of lens kinds 4 and 5, none for other kinds or when correction is off.
    std::optional<sonyRadialCorrection_s> radialCorrection();
    // Kinds 4 and 5: a table-model filter of the radial correction (none without points); other kinds
    // the inherited filter; none when correction is off.
    std::shared_ptr<CImageFilter> createLensCorrectionFilter() override;

protected:
    ~CRawImageSonyARWBase() override = default;
    CSonyARWImageParser* arwParser() { return dynamic_cast<CSonyARWImageParser*>(parser()); }
};

class CRawImageSonyR1 : public CRawImagePluginBase {
public:
    explicit CRawImageSonyR1(CImageParser* parser) : CRawImagePluginBase(parser) {}
    std::vector<double> asShotWhiteBalance() override;
    double whiteLevel() override;
    std::vector<double> blackLevelOffset() override;

protected:
    ~CRawImageSonyR1() override = default;
};

class CRawImageSonySRFBase : public CRawImagePluginBase {
public:
    explicit CRawImageSonySRFBase(CImageParser* parser) : CRawImagePluginBase(parser) {}
    // A record without unpacker settings throws; setting 10 names the SRF decoder, which this build does not
    // have yet, so no unpacker is made.
    void createUnpacker() override;

protected:
    ~CRawImageSonySRFBase() override = default;
};

// Registers the parsers and the raw-image classes of the family, and the recognisers of its records.
void installSonyFamily();
