#pragma once
// Panasonic and Leica raw files (RAW, RW2, RWL) and their maker notes: the maker's own IFD0 (ISO, the
// embedded JPEG whose Exif block is read as a nested TIFF), the "Panasonic" and "LEICA" maker notes
// (serial, lens, stabilisation, scene mode, AF point) into "{MakerPanasonic}", ExifAux and
// "{PictureStyle}".

#include <cstdint>
#include <string>

#include "metadata/CMetadataParserExif.h"

class CMetadataParserPanasonic : public CMetadataParserExif {
public:
    // Autoreleased, or null when it cannot be made.
    static CMetadataParser* create(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp);
    using CMetadataParserExif::CMetadataParserExif;

    std::shared_ptr<CEmbeddedThumbnail> embeddedImage(uint64_t requestedSize) override;
    const metadataTagDescriptor_s* ifd0Table() override;
    bool isIFD0Table(const metadataTagDescriptor_s* table) override;
    // ImageStabilization 2 and 4 become 1, 3 becomes 0; anything else is removed.
    void addImageStabilization() override;
    const char* makerDictionaryKey() override { return "{MakerPanasonic}"; }
    bool acceptsTIFFMagic(uint16_t magic) override { return magic == 42 || magic == 0x55; }
    bool parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t length, int64_t baseOffset,
                           bool bigEndian, bool fromPrivateData) override;
    void addPictureStyle() override;
    // The AF point of "_AutoFocus" (fractions of the image) as one area a twentieth of the Exif size.
    void addAFInfo() override;

    void handleEmbeddedJPEG(const std::string& path, const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);

    uint32_t previewOffset = 0;
    uint32_t previewLength = 0;
};

// The scene-mode name of a value, or null.
const char* panasonicSceneName(int64_t value);
