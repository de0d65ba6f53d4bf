#pragma once
// Canon's TIFF-based raw files: the shared part of the CR2 and TIF parsers (the model identifier, the
// sensor record, the file-information record, the slices of the lossless-JPEG raw data and the sRAW test)
// and the CR2 and TIF parsers, which add the maker values of each container. The parsers only collect;
// the raw images turn the values into levels, white balance and decoders.

#include <cstdint>
#include <string>
#include <vector>

#include "core/CData.h"
#include "parsing/CTIFFImageParser.h"

class CCanonRawImageParser : public CTIFFImageParser {
public:
    static constexpr const char* kMakerNotePath = "IFD0:EXIF:MAKERNOTE";

    CCanonRawImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly, bk::MutableDictionary* properties,
                         bk::Data* xmp);
    ~CCanonRawImageParser() override;

    bool hasSecondaryImage() override;
    void handleTag(const std::string& path, const tiffEntry_s& entry) override;
    bool locateMakerNote(const tiffEntry_s& entry) override;
    void handleMakerNoteTag(const std::string& path, const tiffEntry_s& entry) override;

    int32_t modelIdentifier() const { return mModelIdentifier; }
    const std::vector<uint32_t>& sliceWidths() const { return mSliceWidths; }
    // Whether the raw data are a YCbCr lossless JPEG (its frame has three components, the first not
    // sampled 1x1); decided from the first 256 bytes of the data once, never for thumbnail requests.
    bool isSRaw();
    bool sensorInfoValid() const { return mSensorInfoValid; }

protected:
    // The entry's value offset; CTelmoraException for one that is negative as a signed 32-bit value.
    static safeint32 valueOffset(const tiffEntry_s& entry);
    // The raw IFD: "IFD3", or "IFD4" when the environment asks for the second image of dual-pixel files.
    static std::string rawIFDPath();

    int32_t mModelIdentifier = -1;
    std::vector<uint32_t> mSliceWidths;
    bool mSensorInfoValid = false;
    uint16_t mSensorWidth = 0, mSensorHeight = 0;
    uint16_t mCropLeft = 0, mCropTop = 0, mCropRight = 0, mCropBottom = 0;
    TTagPathMap<uint16_t> mFileInfo;

private:
    bool mSRawTested = false;
    bool mIsSRaw = false;
};

class CCanonCR2ImageParser : public CCanonRawImageParser {
public:
    using CCanonRawImageParser::CCanonRawImageParser;

    // The recogniser: "CR", 2, 0 at bytes 8..11 of a little-endian TIFF header; a new autoreleased
    // parser, or null.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    std::vector<std::string> cameraKeyParts() override;
    bool canDecode() override { return true; }
    uint32_t isoSpeed(const std::string& key) override;
    uint32_t rawDataOffset() override;
    uint32_t rawDataLength() override;
    uint64_t rawSize() override;
    // The image area of the sensor record (canonImageArea); the whole sensor for sRAW data or without
    // a sensor record.
    packedRect_s activeArea() override;
    packedRect_s defaultCrop() override;
    previewRect_s previewRect() override;
    void handleMakerNoteTag(const std::string& path, const tiffEntry_s& entry) override;

    // The custom-function record of count words at the stream position; false where its layout breaks.
    virtual bool readCF2Record(const std::string& key, uint32_t count);
    // The aspect crop: left, top, width, height.
    virtual std::vector<int32_t> storedValuePair();
    virtual bool cf2Flag515() { return mFlag515; }
    // The multiple-exposure flag.
    virtual bool storedFlag() { return mMultipleExposure; }
    virtual bool cf2Flag259() { return mFlag259; }

    // major x 1000000 + minor x 1000 + patch.
    int32_t firmwareVersion() const { return mFirmwareVersion; }

private:
    bool mFlag515 = false;
    bool mFlag259 = false;
    int32_t mFirmwareVersion = 0;
    bool mMultipleExposure = false;
    int32_t mAspectLeft = 0, mAspectTop = 0, mAspectWidth = 0, mAspectHeight = 0;
};

class CCanonTIFImageParser : public CCanonRawImageParser {
public:
    using CCanonRawImageParser::CCanonRawImageParser;

    // The recogniser: BA B0 AC BB at bytes 8..11 of a big-endian TIFF header.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    std::vector<std::string> cameraKeyParts() override;
    uint32_t rawDataOffset() override;
    void handleMakerNoteTag(const std::string& path, const tiffEntry_s& entry) override;

private:
    uint64_t mRawDataOffset = 0;
};

// The image area that a sensor record's inclusive borders enclose, its origin moved to the next even
// column and row so that the colour pattern keeps its phase; false when the borders do not lie inside
// the sensor.
bool canonImageArea(uint32_t sensorWidth, uint32_t sensorHeight, uint32_t left, uint32_t top, uint32_t right,
                    uint32_t bottom, packedRect_s& area);
// The ISO of the CR2 shot-information words w1 and w2 (w2 above 448), in single precision.
uint32_t canonShotInfoISO(uint16_t w1, uint16_t w2);
// major x 1000000 + minor x 1000 + patch of the first run of "0123456789." in the text (0 without one).
int32_t canonFirmwareVersion(const std::string& text);
// The word of the colour-balance record that begins its black levels for the record's version (word 0)
// and length, or -1 when the version has none.
int32_t canonBlackLevelPosition(uint16_t version, size_t count);
