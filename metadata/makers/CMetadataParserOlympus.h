#pragma once
// Olympus files (ORF in its three TIFF variants, and Olympus Exif) with their "OLYMPUS" and "OLYMP" maker
// notes: the Equipment, CameraSettings and FocusInfo sub-IFDs into "{MakerOlympus}", ExifAux (serial
// numbers, lens, flash compensation, focus mode and distance, stabilisation), "{LensInfo}",
// "{PictureStyle}", the AF information and the maker-note previews.

#include <cstdint>
#include <string>
#include <vector>

#include "metadata/CMetadataParserExif.h"

class CMetadataParserOlympus : public CMetadataParserExif {
public:
    // Autoreleased, or null when it cannot be made.
    static CMetadataParser* create(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp);
    using CMetadataParserExif::CMetadataParserExif;

    std::shared_ptr<CEmbeddedThumbnail> embeddedImage(uint64_t requestedSize) override;
    int32_t pictureStyleColorSpace() override;
    const char* makerDictionaryKey() override { return "{MakerOlympus}"; }
    bool acceptsTIFFMagic(uint16_t magic) override { return magic == 42 || magic == 0x4F52 || magic == 0x5352; }
    void finishProperties() override;
    bool parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t length, int64_t baseOffset,
                           bool bigEndian, bool fromPrivateData) override;
    void addPictureStyle() override;

    void handleJPEGThumbnail(const std::string& path, const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    void handleFocusModeFlag(const std::string& path, const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                             int64_t baseOffset, bool bigEndian);
    void handleSubIFD(const std::string& path, const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian,
                      const char* name, const metadataTagDescriptor_s* table);
    void handleLensType(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    void handleMaxAperture(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e, bool bigEndian);
    void handleFocusMode(const std::string& path, const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                         int64_t baseOffset, bool bigEndian);
    void handleFocusProcess(const std::string& path, const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                            int64_t baseOffset, bool bigEndian);
    void handleAFAreas(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    void handlePictureSetting(const std::string& path, const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e,
                              int64_t baseOffset, bool bigEndian);
    void handleFocusDistance(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e, int64_t baseOffset,
                             bool bigEndian);
    void handleAFPoint(const metadataIFDEntry_s& e, bool bigEndian);
    void handleStabilization(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);

private:
    void applyPictureSettings();
    void mergePictureSetting(const char* key);
};

// The camera number of a model ("E-520" 520, "E-3" 3, "XZ-1" 10001, "E-M5" 0).
int32_t olympusCameraNumber(const std::string& model);
// The AF point of index for a camera number: its area and frame; false past the camera's points.
bool olympusAFPointRect(int32_t cameraNumber, uint32_t index, metadataAFArea_s& area, int32_t& frameWidth,
                        int32_t& frameHeight);
