#pragma once
// Samsung maker notes (SRW and Samsung Exif): a plain IFD whose offsets count from the note's start, with
// the lens type (ExifAux LensID and, through the lens database, LensModel) and a thumbnail IFD that
// offers one more JPEG preview.

#include <cstdint>
#include <string>

#include "metadata/CMetadataParserExif.h"

class CMetadataParserSamsung : public CMetadataParserExif {
public:
    // Autoreleased, or null when it cannot be made.
    static CMetadataParser* create(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp);
    using CMetadataParserExif::CMetadataParserExif;

    std::shared_ptr<CEmbeddedThumbnail> embeddedImage(uint64_t requestedSize) override;
    // Always true: a note without a readable IFD still counts as read.
    bool parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t length, int64_t baseOffset,
                           bool bigEndian, bool fromPrivateData) override;

    void handleThumbnailIFD(const std::string& path, const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    void handleLensType(const metadataIFDEntry_s& e, bool bigEndian);
};
