#pragma once
// The raw-image class of PEF files of Pentax, Ricoh and Samsung bodies: the decoder by compression with
// the maker's Huffman table, the white balance and black levels of the maker note, the sensor maximum,
// the expanded-dynamic-range exposure and the expression variables of the records.

#include <vector>

#include "makers/pentax/CPentaxPEFImageParser.h"
#include "rawimage/CRawImagePluginBase.h"

class CRawImagePentaxBase : public CRawImagePluginBase {
public:
    explicit CRawImagePentaxBase(CImageParser* parser) : CRawImagePluginBase(parser) {}

    // "activeRectAvailableAsTag", "hasExtendedDynamicRangeAdjustment", "extendedDynamicRangeAdjustment",
    // "dngBaselineExposureTag", "pentaxShakeReduction"; other names go to the plug-in base.
    bk::Ref<bk::Object> valueForKey(const bk::String* name) override;
    std::vector<double> asShotWhiteBalance() override;
    uint16_t sensorMaximum() override;
    double dngBaselineExposureAdjustment() override;
    std::vector<double> blackLevelOffset() override;
    // Compression 65535: the Huffman decoder; 32773: packed 12-bit; 1: 16-bit samples; others throw.
    void createUnpacker() override;

    // With black-level source 10 or 15 the maker note's four levels (their mean, rounded down, below method
    // 2); otherwise four times fallback.
    virtual std::vector<double> channelLevels(double fallback);

protected:
    ~CRawImagePentaxBase() override = default;
    CPentaxPEFImageParser* pefParser() { return dynamic_cast<CPentaxPEFImageParser*>(parser()); }
};

void installPentaxFamily();
