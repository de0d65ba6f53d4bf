#pragma once
// Pentax maker notes, and those of the Samsung Techwin and Ricoh bodies that share their format (also
// inside DNG private data): {MakerPentax} and ExifAux with the model and serial numbers, the lens identity
// and name, the focus mode, image stabilization and maximum aperture, the picture settings of
// {PictureStyle}, and AF points whose geometry is built in per model number.

#include <cstdint>
#include <string>

#include "metadata/CMetadataParserExif.h"

class CMetadataParserPentax : public CMetadataParserExif {
public:
    // Autoreleased, or null when it cannot be made.
    static CMetadataParser* create(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp);
    using CMetadataParserExif::CMetadataParserExif;

    std::shared_ptr<CEmbeddedThumbnail> embeddedImage(uint64_t requestedSize) override;
    int32_t pictureStyleColorSpace() override;
    void addImageStabilization() override;
    const char* makerDictionaryKey() override;
    void finishProperties() override;
    bool parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t length, int64_t baseOffset,
                           bool bigEndian, bool fromPrivateData) override;
    bool parseDNGPrivateData(const std::string& path, uint32_t offset, int64_t baseOffset, bool bigEndian) override;
    void addPictureStyle() override;

    void handleModelID(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e, bool bigEndian);
    void handleCameraInfo(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e, int64_t baseOffset,
                          bool bigEndian);
    void handleLensInfo(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    void handleLensType(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    void handleAFPointSelected(const metadataIFDEntry_s& e, bool bigEndian);
    void handleAFPointsInFocus(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    void handleCameraSettings(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    void handleAFInfo(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    void handlePictureSetting(const std::string& path, const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                              int64_t baseOffset, bool bigEndian);

    // Stores the areas of the model's points with the masks; empty masks leave earlier points.
    void setPentaxAFPoints(uint16_t selected, uint16_t focused);

    uint32_t modelID = 0xFFFFFFFF;
};

// The area of AF point index of a model and the frame it is measured in; false where the model has none.
bool pentaxAFPointRect(uint32_t modelID, uint32_t index, metadataAFArea_s& area, int32_t& frameWidth,
                       int32_t& frameHeight);
// The picture mode's name, or null.
const char* pentaxPictureModeName(int64_t value);
// Stored picture-setting levels 0..8 as -2, 0, 2, -1, 1, -3, 3, -4, 4; others unchanged.
int64_t pentaxSettingLevel(int64_t value);
