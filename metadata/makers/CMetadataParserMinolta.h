#pragma once
// Konica Minolta metadata: the TIFF inside an MRW container (or a plain TIFF/Exif file) and the Minolta
// maker note, a plain IFD with offsets from the TIFF base: the camera-settings record (orientation and
// AF point), the preview, the flash compensation and the lens identity, named from the lens list.

#include <cstdint>
#include <string>

#include "metadata/CMetadataParserExif.h"

class CMetadataParserMinolta : public CMetadataParserExif {
public:
    static constexpr int32_t kAFFrameWidth = 3008, kAFFrameHeight = 2000;

    // Autoreleased, or null when it cannot be made.
    static CMetadataParser* create(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp);
    using CMetadataParserExif::CMetadataParserExif;

    std::shared_ptr<CEmbeddedThumbnail> embeddedImage(uint64_t requestedSize) override;
    // Only the low byte of the marker is looked at.
    bool isJPEGStartMarker(uint16_t marker) override { return (marker & 0xFF) == 0xD8; }
    const char* makerDictionaryKey() override { return "{MakerMinolta}"; }
    void finishProperties() override;
    bool parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t length, int64_t baseOffset,
                           bool bigEndian, bool fromPrivateData) override;
    // 48 or 140 inside an MRW container (where "MM" stands), else 0.
    uint64_t tiffHeaderOffset() override;

    // The orientation word of the record at offset + at, when the record holds least bytes.
    void handleOrientationWord(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian, uint32_t least,
                               uint32_t at);
    void handleCameraSettings(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    void handleLensID(const metadataIFDEntry_s& e, bool bigEndian);
    // The nine AF points of the model's layout, the focused one from pointValue (1-based, 0: none).
    void minoltaAFPoints(uint32_t pointValue);
};

// Point index of the nine-point layout of the three models that have one: centre measured from the AF
// frame's centre (y upward), size; false for other models or indexes.
bool minoltaAFPoint(const std::string& model, uint32_t index, metadataAFArea_s* area, int32_t* frameWidth,
                    int32_t* frameHeight);
// The lens list's name for a Minolta lens identity, or null.
bk::Ref<bk::String> minoltaLensName(CMetadataParserExif* parser, uint32_t lensID);
