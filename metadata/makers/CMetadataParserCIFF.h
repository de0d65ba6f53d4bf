#pragma once
// Canon CRW (CIFF) metadata into the host's dictionaries: TIFF make, model and date, the Exif exposure
// values, {CIFF}, AF points, picture-style values and the lens name, and the embedded JPEG previews. It
// shares the Canon maker-note parser's picture styles and lens naming.

#include <cstdint>
#include <memory>
#include <string>

#include "metadata/makers/CMetadataParserCanon.h"

class CReadSession;

class CMetadataParserCIFF : public CMetadataParserCanon {
public:
    // Files from 1 MiB to 15 MiB are read.
    static constexpr uint32_t kSmallestFile = 1048576, kLargestFile = 15728640;
    // Heaps deeper than this are not read, and at most kMaxHeaps heaps are read in a parse.
    static constexpr uint32_t kMaxDepth = 9, kMaxHeaps = 1024;

    static bool probeHeader(const uint8_t* bytes, size_t length);
    static bool canParse(const CStreamRef& stream);
    // Autoreleased, or null when it cannot be made.
    static CMetadataParser* create(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp);

    using CMetadataParserCanon::CMetadataParserCanon;

    void parse() override;
    bool isAccepted() override { return mFileRead; }
    const char* makerDictionaryKey() override;
    void finishProperties() override;
    std::shared_ptr<CEmbeddedThumbnail> embeddedImage(uint64_t requestedSize) override;

    // Values at absolute stream positions in the byte order given; 0 on a short read, CTelmoraException for
    // positions outside 0..0xFFFFFFFF.
    uint32_t readU32At(uint64_t position, bool bigEndian);
    uint16_t readU16At(uint64_t position, bool bigEndian);
    int16_t readS16At(uint64_t position, bool bigEndian);
    float readFloatAt(uint64_t position, bool bigEndian);
    uint8_t readU8At(uint64_t position, bool bigEndian);

    // The three AF points of the older bodies: all three areas, and the focused or selected mask.
    enum class ThreePointKind { focused, selected };
    void setThreePointAFAreas(ThreePointKind kind, uint32_t mask);

    // Record handlers (entry: the 10 bytes as stored).
    struct ciffRecord_s {
        uint16_t tag;
        bool inEntry;
        uint32_t offsetField, sizeField;
        uint64_t position;  // the data position (0 for a value stored in the entry)
        bool bigEndian;
    };
    void handleJPEG(const ciffRecord_s& r, const char* kind);
    void handleMakeModel(const ciffRecord_s& r);
    void handleFirmware(const ciffRecord_s& r);
    void handleFocalLength(const ciffRecord_s& r, const uint8_t* entry);
    void handleModelIdentifier(const ciffRecord_s& r);
    void handleSerialNumber(const ciffRecord_s& r);
    void handleDate(const ciffRecord_s& r);
    void handleImageInfo(const ciffRecord_s& r);
    void handleMeasuredEV(const ciffRecord_s& r);
    void handleShotInfo(const ciffRecord_s& r);
    void handleCameraSettings(const ciffRecord_s& r);
    void handleAFInfo(const ciffRecord_s& r);

    uint32_t uniqueModelField() const { return mUniqueModel; }

private:
    void walkHeap(uint64_t start, uint64_t length, bool bigEndian, uint32_t depth);

    uint32_t mUniqueModel = 0xFFFFFFFF;
    uint32_t mSerial = 0;
    uint16_t mFocalUnits = 0;
    uint16_t mAFPointCode = 0;
    uint32_t mHeapsRead = 0;
    bool mFileRead = false;
};

// The entry points of the CRW image parser: the CIFF metadata of the file into properties; exceptions end
// the parse and are dropped.
void parseCIFFMetadataFromReadSession(CReadSession* session, bk::MutableDictionary* properties, bk::Data* xmp);
void parseCIFFMetadataFromPath(const std::string& path, bk::MutableDictionary* properties, bk::Data* xmp);

// The exposure time in seconds of a Canon shot code: the nearest of the shutter table's codes (the earlier
// on a tie), 30 s below -160 and 1/4000 s above 384 (single-precision values).
float canonExposureTimeForCode(int32_t code);
