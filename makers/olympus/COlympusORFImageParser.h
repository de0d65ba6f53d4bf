#pragma once
// Parsers of Olympus ORF files: TIFF structures with the magic "RO" (0x4F52) or "SR" (0x5352). The base
// reads the "OLYMPUS" and "OLYMP" maker notes and their camera-settings and image-processing sub-IFDs
// (camera type, previews, white-balance and black levels, crop and image area, packing code, second-image
// flag, lens distortion coefficients); the "RO" parser also chooses the decoder by the packing code.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CData.h"
#include "parsing/CTIFFImageParser.h"

class CImageFilter;

class COlympusORFImageParser : public CTIFFImageParser {
public:
    COlympusORFImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                           bk::MutableDictionary* properties, bk::Data* xmp);
    ~COlympusORFImageParser() override;

    // Record 25 only identifies files: no parser.
    static CImageParser* create(const std::shared_ptr<CStream>&, CData*, uint64_t*, bool, bk::MutableDictionary*,
                                bk::Data*) {
        return nullptr;
    }

    // "orf", "olympus", the camera type.
    std::vector<std::string> cameraKeyParts() override;
    uint32_t rawDataOffset() override;
    uint32_t rawDataLength() override;
    uint64_t rawSize() override;
    uint32_t whiteLevel() override;
    packedRect_s defaultCrop() override;
    // The image area in unit coordinates of the preview chosen for size 5000; the zero rectangle without a
    // preview or an image area.
    previewRect_s previewRect() override;
    bool hasSecondaryImage() override;
    std::shared_ptr<CEmbeddedThumbnail> embeddedThumbnail(uint64_t requestedMaximumSize) override;
    bool locateMakerNote(const tiffEntry_s& entry) override;
    void handleMakerNoteTag(const std::string& path, const tiffEntry_s& entry) override;

    virtual bool hasLensCorrection() { return hasDistortionCoefficients(); }
    virtual bool hasDistortionCoefficients() { return distortionFlag && !distortionCoefficients.empty(); }
    // The radial model of the four coefficients; empty without them (or with another count).
    virtual std::shared_ptr<CImageFilter> createLensCorrectionFilter();
    virtual void readMakerNoteString(const std::string& path, const tiffEntry_s& entry);
    virtual void handleCameraSettingsTag(const std::string& path, const tiffEntry_s& entry);
    virtual void handleImageProcessingRecord(const std::string& path, const tiffEntry_s& entry);

    bool distortionFlag = false;
    std::vector<double> distortionCoefficients;
    uint32_t cropLeft = 0, cropTop = 0, cropWidth = 0, cropHeight = 0;
    uint32_t fullWidth = 0, fullHeight = 0;
    uint32_t areaLeft = 0, areaTop = 0, areaWidth = 0, areaHeight = 0;
    uint32_t thumbnailOffset = 0, thumbnailLength = 0;
    bool previewValid = false;
    uint32_t previewOffset = 0, previewLength = 0;
    std::string cameraType;
    TTagPathMap<uint16_t> secondImageValues;
    uint32_t packingCode = 0;

    static constexpr const char* kMakerNotePath = "IFD0:EXIF:MAKERNOTE";

private:
    // Reads the sub-IFD at the entry's value, each entry through handler; the position is restored.
    void readSubIFD(const std::string& path, const tiffEntry_s& entry,
                    void (COlympusORFImageParser::*handler)(const std::string&, const tiffEntry_s&));
};

class COlympusORFORImageParser : public COlympusORFImageParser {
public:
    using COlympusORFImageParser::COlympusORFImageParser;
    // A parser when the header is "II" 52 4F or "MM" 4F 52, else null.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);
    uint16_t tiffMagic() override { return 0x4F52; }
    // By the packing code: 1 16-bit containers, 2 the E-300 layout, 3 the E-410 coding, 16 word-swapped
    // packed 12-bit; none for other codes.
    std::shared_ptr<CUnpacker> createUnpacker(uint64_t sensorSize, const packedRect_s& activeRect) override;
};

class COlympusORFSRImageParser : public COlympusORFImageParser {
public:
    using COlympusORFImageParser::COlympusORFImageParser;
    // A parser when the header is "II" 53 52 or "MM" 52 53, else null.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);
    uint16_t tiffMagic() override { return 0x5352; }
};

// Registers the parsers and raw-image classes of the family and the recognisers of its records.
void installOlympusFamily();
