#pragma once
// Epson maker notes: "EPSON", then the IFD at 8 from the note's start with offsets from the TIFF base:
// the software release and a JPEG thumbnail.

#include <string>

#include "metadata/CMetadataParserExif.h"

class CMetadataParserEpson : public CMetadataParserExif {
public:
    // Autoreleased, or null when it cannot be made.
    static CMetadataParser* create(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp);
    using CMetadataParserExif::CMetadataParserExif;

    std::shared_ptr<CEmbeddedThumbnail> embeddedImage(uint64_t requestedSize) override;
    bool isJPEGStartMarker(uint16_t marker) override { return (marker & 0xFF) == 0xD8; }
    const char* makerDictionaryKey() override { return "{MakerEpson}"; }
    // True for any readable note; its IFD is read only after the "EPSON" header.
    bool parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t length, int64_t baseOffset,
                           bool bigEndian, bool fromPrivateData) override;
};
