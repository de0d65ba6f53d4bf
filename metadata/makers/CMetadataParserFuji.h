#pragma once
// Fujifilm metadata: RAF containers (the TIFF/Exif block lies 12 bytes into the embedded JPEG) and
// Fujifilm Exif files, with the "FUJIFILM" maker note (always little-endian, offsets from the note's
// start): lens data, focus mode, picture-style settings into "{PictureStyle}", the container's JPEG as a
// preview, and the AF information from the focus pixel and the fixed AF grids of some older models.

#include <cstdint>
#include <string>

#include "metadata/CMetadataParserExif.h"

class CMetadataParserFuji : public CMetadataParserExif {
public:
    // Autoreleased, or null when it cannot be made.
    static CMetadataParser* create(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp);
    using CMetadataParserExif::CMetadataParserExif;

    std::shared_ptr<CEmbeddedThumbnail> embeddedImage(uint64_t requestedSize) override;
    const char* makerDictionaryKey() override { return "{MakerFuji}"; }
    bool parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t length, int64_t baseOffset,
                           bool bigEndian, bool fromPrivateData) override;
    void addPictureStyle() override;
    // The RAF JPEG's offset + 12 in a RAF container, else 0; CTelmoraException when the offset cannot be read.
    uint64_t tiffHeaderOffset() override;
    void addAFInfo() override;

    void handleFocusMode(const std::string& path, const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                         int64_t baseOffset, bool bigEndian);
    void handleAFValues(const metadataIFDEntry_s& e, bool bigEndian);

    uint32_t rafJpegOffset() const { return mRafJpegOffset; }
    uint32_t rafJpegLength() const { return mRafJpegLength; }

private:
    uint32_t mRafJpegOffset = 0;
    uint32_t mRafJpegLength = 0;
};

// The name of a picture mode, or null.
const char* fujiPictureModeName(int64_t code);
// Grid point index of the model's AF layout (centre from the frame's centre, y upward; size) and the AF
// frame; false for models without a grid or past its points.
bool fujiAFPoint(const std::string& model, uint32_t index, metadataAFArea_s* area, int32_t* frameWidth,
                 int32_t* frameHeight);
