#pragma once
// Kodak files keep Exif tags in IFD0: its table adds the exposure index (as the ISO) and the Exif tags.

#include "metadata/CMetadataParserExif.h"

class CMetadataParserKodak : public CMetadataParserExif {
public:
    // Autoreleased, or null when it cannot be made.
    static CMetadataParser* create(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp);
    using CMetadataParserExif::CMetadataParserExif;

    bool isAccepted() override { return true; }
    const metadataTagDescriptor_s* ifd0Table() override;
    bool isIFD0Table(const metadataTagDescriptor_s* table) override;
    const char* makerDictionaryKey() override { return "{MakerKodak}"; }
};
