#pragma once
// Hasselblad files: IFD0's private block (tag 46279) gives the orientation, ISO, exposure, aperture, focal
// length and capture date where the Exif IFD has none.

#include "metadata/CMetadataParserExif.h"

class CMetadataParserHasselblad : public CMetadataParserExif {
public:
    // Autoreleased, or null when it cannot be made.
    static CMetadataParser* create(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp);
    using CMetadataParserExif::CMetadataParserExif;

    bool isAccepted() override { return CMetadataParserExif::isAccepted() || mPrivateBlockSeen; }
    const metadataTagDescriptor_s* ifd0Table() override;
    bool isIFD0Table(const metadataTagDescriptor_s* table) override;
    const char* makerDictionaryKey() override { return "{MakerHasselblad}"; }

    void handlePrivateBlock(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);

private:
    bool mPrivateBlockSeen = false;
};
