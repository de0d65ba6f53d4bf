#pragma once
// Parser of Panasonic and Leica raw files (RAW, RW2, RWL): TIFF structures with the magic 0x55 whose IFD0
// holds the maker's own tags: sensor geometry, levels, white balance, the raw data offset, the
// checksummed distortion and chromatic-aberration records, and an embedded JPEG whose Exif block is read
// as a second TIFF structure under "EmbeddedThumbnail:".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CData.h"
#include "makers/frame/MakerValues.h"
#include "parsing/CTIFFImageParser.h"

class CImageFilter;

class CLeicaPanasonicRAWImageParser : public CTIFFImageParser {
public:
    CLeicaPanasonicRAWImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                  bk::MutableDictionary* properties, bk::Data* xmp);
    ~CLeicaPanasonicRAWImageParser() override;

    // A parser (autoreleased) when the first four bytes are "II" 55 00 or "MM" 00 55 (read from header
    // when given, else from the stream), else null.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    // "raw" (format version below 0x30000) or "rw2"/"rwl", then "panasonic" or "leica", then the model.
    std::vector<std::string> cameraKeyParts() override;
    uint32_t rawDataOffset() override;
    uint32_t rawDataLength() override;
    uint64_t rawSize() override;
    packedRect_s activeArea() override;
    packedRect_s defaultCrop() override;
    uint32_t cfaPatternCode() override;
    bool hasSecondaryImage() override;
    std::shared_ptr<CEmbeddedThumbnail> embeddedThumbnail(uint64_t requestedMaximumSize) override;
    uint16_t tiffMagic() override { return 0x55; }
    void handleTag(const std::string& path, const tiffEntry_s& entry) override;
    bool locateMakerNote(const tiffEntry_s& entry) override;
    void handleMakerNoteTag(const std::string& path, const tiffEntry_s& entry) override;

    virtual bool hasLensCorrection() { return hasDistortionRecord(); }
    virtual bool hasDistortionRecord() { return distortionValid; }
    // The distortion filter of the record, sized for the default crop's width; empty without a record.
    virtual std::shared_ptr<CImageFilter> createLensCorrectionFilter();
    virtual void chromaticAberrationRecord(chromaticAberrationRecord_s& out) { out = caRecord; }

    uint32_t distortionDCPix() const { return dcPix; }
    double distortionG0() const { return g0; }
    double distortionG2() const { return g2; }
    double distortionG4() const { return g4; }
    double distortionG6() const { return g6; }

    // The record check sum: s = (s * 73 + byte) mod 65519 over count bytes step apart.
    static uint16_t recordCheckSum(const uint8_t* bytes, size_t count, size_t step);
    // Whether a 32-byte distortion record, respectively a 64-byte chromatic-aberration record, passes its
    // four check sums and its format test (words in the file's byte order).
    static bool distortionRecordValid(const uint8_t* bytes, const uint16_t* words);
    static bool chromaticAberrationRecordValid(const uint8_t* bytes, const uint16_t* words);

    uint32_t formatVersion = 0;
    uint16_t sensorWidth = 0, sensorHeight = 0;
    uint16_t topBorder = 0, leftBorder = 0, bottomBorder = 0, rightBorder = 0;
    uint32_t jpegOffset = 0, jpegLength = 0;
    TTagPathMap<uint32_t> rawOffsets;
    TTagPathMap<uint16_t> tag45Values;
    uint32_t cfaValue = 1;
    TTagPathMap<uint16_t> makerTag73Values;
    uint16_t cropTop = 0, cropLeft = 0, cropBottom = 0, cropRight = 0;
    bool cropPresent = false;
    bool distortionValid = false;
    uint16_t dcPix = 0;
    double g0 = 0, g2 = 0, g4 = 0, g6 = 0;
    // The 16 words of the valid distortion record (its other terms, for reports).
    std::vector<uint16_t> distortionWords;
    chromaticAberrationRecord_s caRecord;

    static constexpr const char* kWhiteBalanceKey = "redGreenBlue";

private:
    void readEmbeddedJPEG(const tiffEntry_s& entry);
    void readLensRecord(const tiffEntry_s& entry);
};

// Registers the parser and the raw-image class of the family, and the recognisers of its records.
void installPanasonicFamily();
