#pragma once
// The raw-image class of Panasonic and Leica RAW, RW2 and RWL cameras: the decoder by the record's
// "unpackerSetup", the "redGreenBlue" white balance, the OB black levels plus the record's adjustment, the
// even active origin below method 3, and the lens data (distortion filter, chromatic-aberration record).

#include <memory>

#include "makers/panasonic/CLeicaPanasonicRAWImageParser.h"
#include "rawimage/CRawImagePluginBase.h"

struct reconstructionDataV3_s;

class CRawImageLeicaPanasonicBase : public CRawImagePluginBase {
public:
    explicit CRawImageLeicaPanasonicBase(CImageParser* parser) : CRawImagePluginBase(parser) {}

    // "leicaCropRect" and "cropRectFromTag": the sensor borders' rectangle; other names to the base.
    bk::Ref<bk::Object> valueForKey(const bk::String* name) override;
    uint32_t isoSpeed() override;
    bool supportsVendorLensCACorrection() override;
    bool supportsVendorLensDistortionCorrection() override;
    geomRect_t activeRect() override;
    std::vector<double> asShotWhiteBalance() override;
    // From method 4 on the OB levels of IFD0 plus the adjustment; otherwise the adjustment alone.
    std::vector<double> blackLevelOffset() override;
    bk::Ref<bk::MutableDictionary> reconstructionParameterDictionary(uint32_t level) override;
    bool lensCorrectionAvailable() override;
    std::shared_ptr<CImageFilter> createLensCorrectionFilter() override;
    // The parser's decoder, else the record's "unpackerSetup": 1 compressed 12-bit, 2 little-endian 16-bit
    // shifted by 4, 3 the same with dead sites repaired; 13 (the 14-bit layout) and other values make
    // none. An empty setup throws.
    void createUnpacker() override;

    virtual double blackLevelOffsetAdjustment();

    // Copies the file's chromatic-aberration record into the V3 record's fields unless the client turned
    // the vendor correction off.
    void writeChromaticAberration(reconstructionDataV3_s& record);

protected:
    ~CRawImageLeicaPanasonicBase() override = default;
    CLeicaPanasonicRAWImageParser* panasonicParser() {
        return dynamic_cast<CLeicaPanasonicRAWImageParser*>(parser());
    }
};
