#pragma once
// Leaf MOS files (and the Mamiya DM22 and DM40 backs built on Leaf's): a TIFF whose IFD0 holds the sensor
// data and, in tag 34310, a tree of "PKTS" records (a 52-byte head with the name and the data size, then
// a short text value or nested records). The parser reads the back type, the planes, the neutrals, the
// two rotations, the mosaic, the ISO and the JPEG preview from the tree.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CData.h"
#include "parsing/CTIFFImageParser.h"
#include "rawimage/CRawImagePluginBase.h"

class CLeafMOSImageParser : public CTIFFImageParser {
public:
    static constexpr uint32_t kRecordHeadBytes = 52;
    // Records nested deeper than this are not walked.
    static constexpr uint32_t kMaxTreeDepth = 16;
    static constexpr const char* kNeutralsKey = "NeutObj_neutrals";
    static constexpr const char* kIsoKey = "CameraObj_ISO_speed";

    CLeafMOSImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly, bk::MutableDictionary* properties,
                        bk::Data* xmp);
    ~CLeafMOSImageParser() override;

    // A parser (autoreleased) for a TIFF whose IFD0 holds tag 34310; else null.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    void parse() override;
    // Compression 99 in any IFD throws.
    void handleTag(const std::string& path, const tiffEntry_s& entry) override;
    double exposureTime(const std::string& key, bool deriveFromShutter) override;
    // "Mamiya" for backs 32 and 35, else "Leaf".
    std::string make() override;
    std::string model() override;
    uint32_t rawDataOffset() override;
    uint32_t rawDataLength() override;
    uint64_t rawSize() override;
    uint32_t compression() override;
    packedRect_s defaultCrop() override;
    std::shared_ptr<CEmbeddedThumbnail> embeddedThumbnail(uint64_t requestedMaximumSize) override;
    std::vector<std::string> cameraKeyParts() override;

    virtual uint32_t backNumber() { return mBackNumber; }
    // For compression 7 the restart-interval decoder of the raw data; else none.
    virtual std::shared_ptr<CUnpacker> createLosslessJPEGUnpacker();

    // The back's name of the parser (empty for numbers it does not know), and the shorter table of the
    // host's TIFF Model (null outside 1..20).
    static std::string backName(uint32_t number);
    static const char* hostModelName(uint32_t number);

    uint16_t orientation = 0;
    uint64_t previewOffset = 0, previewLength = 0;
    bool mosaicKnown = false;
    uint8_t mosaic[4] = {};
    int32_t rawRotation = 0, rotationAngle = 0;

private:
    enum Key { kBackType, kPlanes, kNeutrals, kRawRotation, kRotationAngle, kMosaic, kPreview, kIso, kKeyCount };
    void walkTree(uint64_t start, uint64_t length, uint32_t depth);
    bool walkDone();
    void deriveCFAAndOrientation();

    uint32_t mBackNumber = 0;
    bool mSeen[kKeyCount] = {};
};

class CRawImageLeafBase : public CRawImagePluginBase {
public:
    explicit CRawImageLeafBase(CImageParser* parser) : CRawImagePluginBase(parser) {}
    // The inherited decoder, else 16-bit samples (compression 1) or lossless JPEG with restarts (7).
    void createUnpacker() override;
    uint32_t isoSpeed() override;
    // Camera multipliers from the stored neutrals.
    std::vector<double> asShotWhiteBalance() override;

protected:
    ~CRawImageLeafBase() override = default;
};

class CRawImageMamiyaDM22 : public CRawImageLeafBase {
public:
    using CRawImageLeafBase::CRawImageLeafBase;

protected:
    ~CRawImageMamiyaDM22() override = default;
};

class CRawImageMamiyaDM40 : public CRawImageLeafBase {
public:
    using CRawImageLeafBase::CRawImageLeafBase;

protected:
    ~CRawImageMamiyaDM40() override = default;
};

void installLeafFamily();
