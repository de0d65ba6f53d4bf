#pragma once
// Sony maker notes (ARW, SR2, SRF and Sony Exif) into the host dictionaries: {MakerSony}, the ExifAux
// flash compensation, lens identity, a lens name composed from the lens specification (replaced by the
// lens database's name at the end), image stabilization, and the scene and colour modes of {PictureStyle}.

#include <cstdint>
#include <string>

#include "metadata/CMetadataParserExif.h"

class CMetadataParserSony : public CMetadataParserExif {
public:
    // Autoreleased, or null when it cannot be made.
    static CMetadataParser* create(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp);
    using CMetadataParserExif::CMetadataParserExif;

    void addImageStabilization() override;
    const char* makerDictionaryKey() override;
    void finishProperties() override;
    bool parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t length, int64_t baseOffset,
                           bool bigEndian, bool fromPrivateData) override;
    void addPictureStyle() override;
    // False for the DSLR-A100, whose SubIFDs are not images.
    bool readsSubIFDs() override;

    void handleLensID(const metadataIFDEntry_s& e, bool bigEndian);
    void handleLensSpec(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
};

// The lens name of an 8-byte lens specification ("Sony DT 18-70mm F3.5-5.6 SAM").
std::string sonyLensSpecName(const uint8_t spec[8]);
// The texts of the scene and colour modes; a value without one gives its number.
std::string sonySceneModeText(int64_t value);
std::string sonyColorModeText(int64_t value);
