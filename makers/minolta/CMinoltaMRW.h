#pragma once
// Konica Minolta MRW files: a block list (sensor geometry "PRD", white balance "WBG", and "TTW", a whole
// TIFF structure with Exif and maker note whose offsets count from the block's data) followed by 12-bit
// packed sensor data. The TIFF block is walked by the TIFF parser with the stream's base moved to it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CData.h"
#include "parsing/CTIFFImageParser.h"
#include "rawimage/CRawImagePluginBase.h"

class CMinoltaMRWImageParser : public CTIFFImageParser {
public:
    // Limits of the PRD sensor size.
    static constexpr uint32_t kLeastSensorSide = 1001, kLargestSensorSide = 9999;
    static constexpr const char* kWhiteBalanceKey = "MinoltaSegmentWBG";

    CMinoltaMRWImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                           bk::MutableDictionary* properties, bk::Data* xmp);
    ~CMinoltaMRWImageParser() override;

    // A parser (autoreleased) when the header starts with the MRW signature; else null.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    std::vector<std::string> cameraKeyParts() override;
    void parse() override;
    uint32_t rawDataOffset() override;
    uint64_t rawSize() override;
    uint32_t whiteLevel() override;
    std::shared_ptr<CEmbeddedThumbnail> embeddedThumbnail(uint64_t requestedMaximumSize) override;
    // Only the low byte of the marker is looked at.
    bool isJPEGStartMarker(uint16_t marker) override;
    void handleTag(const std::string& path, const tiffEntry_s& entry) override;
    void handleMakerNoteTag(const std::string& path, const tiffEntry_s& entry) override;

    // The PRD block.
    uint64_t prdVersion = 0;
    uint16_t sensorWidth = 0, sensorHeight = 0, imageWidth = 0, imageHeight = 0;
    uint8_t dataSize = 0, pixelSize = 0, storageMethod = 0;
    uint64_t mRawDataOffset = 0;
    // The maker note's JPEG preview.
    uint32_t previewOffset = 0, previewLength = 0, previewOrientation = 0;

private:
    void readGeometry();
    void readWhiteBalance();
};

class CRawImageMinoltaBase : public CRawImagePluginBase {
public:
    explicit CRawImageMinoltaBase(CImageParser* parser) : CRawImagePluginBase(parser) {}
    // The WBG levels, arranged by the record's order code.
    std::vector<double> asShotWhiteBalance() override;
    // The inherited decoder, else 12-bit packed samples.
    void createUnpacker() override;

protected:
    ~CRawImageMinoltaBase() override = default;
};

void installMinoltaFamily();
