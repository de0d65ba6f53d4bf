#pragma once
// Kodak DCR files: a TIFF with the raw data in "IFD0:SUBIFD1" and the camera's values in a private IFD of
// IFD0 (tag 33424): the colour temperature or the as-shot levels, and the linearization curve. The decoder
// follows the raw IFD's compression: Kodak's difference coding (65000), lossless JPEG (7) or 8-bit
// samples through the curve (0 or 1).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CData.h"
#include "parsing/CTIFFImageParser.h"
#include "rawimage/CRawImagePluginBase.h"

class CKodakDCRImageParser : public CTIFFImageParser {
public:
    static constexpr uint32_t kLongestCurve = 10000;

    CKodakDCRImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly, bk::MutableDictionary* properties,
                         bk::Data* xmp);
    ~CKodakDCRImageParser() override;

    // A parser (autoreleased) when the make contains "Kodak"; else null.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    std::vector<std::string> cameraKeyParts() override;
    // IFD0's exposure time where it has one.
    double exposureTime(const std::string& key, bool deriveFromShutter) override;
    std::pair<double, double> asShotWhiteXY() override;
    uint32_t rawDataOffset() override;
    uint32_t rawDataLength() override;
    uint64_t rawSize() override;
    // The curve's last value, else the raw IFD's depth, else 65535.
    uint32_t whiteLevel() override;
    uint32_t compression() override;
    std::shared_ptr<CUnpacker> createUnpacker(uint64_t sensorSize, const packedRect_s& activeRect) override;
    void handleTag(const std::string& path, const tiffEntry_s& entry) override;
    void handleMakerNoteTag(const std::string& path, const tiffEntry_s& entry) override;

    static constexpr const char* kRawPath = "IFD0:SUBIFD1";

    double whiteX = 0, whiteY = 0;
    std::vector<uint16_t> curve;
};

// The Kodak families' base; it adds nothing.
class CRawImageKodakBase : public CRawImagePluginBase {
public:
    explicit CRawImageKodakBase(CImageParser* parser) : CRawImagePluginBase(parser) {}

protected:
    ~CRawImageKodakBase() override = default;
};

class CRawImageKodakDCSProSLRn : public CRawImageKodakBase {
public:
    explicit CRawImageKodakDCSProSLRn(CImageParser* parser) : CRawImageKodakBase(parser) {}
    // The exposure index of IFD0 where it is not 0.
    uint32_t isoSpeed() override;
    std::vector<double> asShotWhiteBalance() override;
    uint16_t sensorMaximum() override;

protected:
    ~CRawImageKodakDCSProSLRn() override = default;
};

void installKodakFamily();
