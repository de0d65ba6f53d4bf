#pragma once
// Parser of Fujifilm RAF files: a big-endian container that begins with "FUJIFILM" and holds an embedded
// JPEG (whose Exif block carries the TIFF metadata and the "FUJIFILM" maker note), a directory of small
// records (sensor and active size, white-balance levels) and one or two raw blocks. A raw block is bare
// sensor data or a TIFF structure whose private sub-IFD (tag 0xF000) gives the strips, the CFA code, black
// levels, white balance and the lens-correction tables.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/CData.h"
#include "parsing/CTIFFImageParser.h"
#include "rawimage/ReconstructionRecords.h"

class CImageFilter;

// The distortion table of a raw block (entry 0xF00B).
struct fujiDistortionTable_s {
    bool hasEffect = false;
    uint32_t maxDistance = 0;
    std::vector<double> lengthRatio;
    std::vector<double> factor;
};

// The chromatic-aberration table (entry 0xF00F).
struct fujiCATable_s {
    bool hasEffect = false;
    uint32_t maxDistance = 0;
    std::vector<double> CA_LR, CA_red, CA_blu;
};

// The vignetting table (entry 0xF010): pairs as read.
struct fujiVignettingTable_s {
    uint32_t maxDistance = 0;
    std::vector<std::pair<double, double>> pairs;
};

class CFujiRAFImageParser : public CTIFFImageParser {
public:
    CFujiRAFImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly, bk::MutableDictionary* properties,
                        bk::Data* xmp);
    ~CFujiRAFImageParser() override;

    // A parser when the header (or the stream's first bytes) begins with "FUJIFILM", else null.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    // "raf", "fuji", the model without white space.
    std::vector<std::string> cameraKeyParts() override;
    void parse() override;
    uint32_t rawDataOffset() override;
    uint32_t rawDataLength() override;
    uint64_t rawSize() override;
    packedRect_s activeArea() override;
    uint32_t cfaPatternCode() override;
    std::shared_ptr<CEmbeddedThumbnail> embeddedThumbnail(uint64_t requestedMaximumSize) override;
    void handleTag(const std::string& path, const tiffEntry_s& entry) override;
    bool locateMakerNote(const tiffEntry_s& entry) override;
    void handleMakerNoteTag(const std::string& path, const tiffEntry_s& entry) override;

    virtual uint64_t secondRawDataOffset() { return mBlocks[1].rawOffset; }
    virtual uint64_t secondRawDataLength() { return mBlocks[1].rawLength; }
    virtual bool hasExtendedRawData() { return secondRawDataOffset() != 0; }
    virtual uint16_t automaticDynamicRange() { return mAutomaticDynamicRange; }
    virtual bool hasLensCorrection() { return hasLensCorrectionTables(); }
    virtual bool hasLensCorrectionTables() { return mBlocks[0].distortion.hasEffect; }
    // A Fujifilm lens-correction filter over the default crop's size (the height doubled for the second),
    // or empty when the distortion table has no effect.
    virtual std::shared_ptr<CImageFilter> distortionCorrection();
    virtual std::shared_ptr<CImageFilter> distortionCorrectionDoubledHeight();
    // The engine records of block 0's tables; CTelmoraException for more than 16 points.
    virtual fujiCAParameters_s fujiCAParameters();
    virtual fujiLensParameters_s fujiLensParameters();
    // True when some value exceeds 0.0001 in magnitude and every value is finite.
    virtual bool tableHasEffect(const std::vector<double>& values);

    uint32_t jpegOffset() const { return mJpegOffset; }
    uint32_t jpegLength() const { return mJpegLength; }
    uint32_t sensorWidth() const { return mSensorWidth; }
    uint32_t sensorHeight() const { return mSensorHeight; }
    uint32_t activeWidth() const { return mActiveWidth; }
    uint32_t activeHeight() const { return mActiveHeight; }
    uint32_t blockCFACode(uint32_t block) const { return mBlocks[block & 1].cfaCode; }
    const fujiDistortionTable_s& distortionTable(uint32_t block) const { return mBlocks[block & 1].distortion; }
    const fujiCATable_s& caTable(uint32_t block) const { return mBlocks[block & 1].ca; }
    const fujiVignettingTable_s& vignettingTable(uint32_t block) const { return mBlocks[block & 1].vignetting; }

    static constexpr const char* kWBLevelsKey = "RAF:WB_GRGBLevels";
    // Directory counts outside 1..kMaxRecords are skipped.
    static constexpr int32_t kMaxRecords = 200;

private:
    struct block_s {
        uint64_t rawOffset = 0, rawLength = 0;
        uint32_t cfaCode = 0xFFFFFFFFu;
        fujiDistortionTable_s distortion;
        fujiCATable_s ca;
        fujiVignettingTable_s vignetting;
    };
    void readDirectory(uint32_t offset);
    void readBlock(uint32_t offset, uint32_t length);
    void handleFujiEntry(const std::string& path, const tiffEntry_s& entry);
    // maxDistance and the K runs of N values of an SRATIONAL table entry; false for another form.
    bool readTable(const tiffEntry_s& entry, uint32_t runs, uint32_t& maxDistance,
                   std::vector<std::vector<double>>& values);
    std::shared_ptr<CImageFilter> lensFilter(bool doubledHeight);
    block_s& current() { return mBlocks[mCurrentBlock & 1]; }

    uint32_t mJpegOffset = 0, mJpegLength = 0;
    uint32_t mSensorWidth = 0, mSensorHeight = 0, mActiveWidth = 0, mActiveHeight = 0;
    uint32_t mCurrentBlock = 0;
    block_s mBlocks[2];
    uint16_t mAutomaticDynamicRange = 0;
};

// Registers the parser and raw-image classes of the family and the recogniser of its record.
void installFujiFamily();
