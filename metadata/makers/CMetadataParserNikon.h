#pragma once
// Nikon maker notes (NEF, NRW and Nikon Exif) into the host dictionaries: the {MakerNikon} values, the
// Exif and ExifAux values the maker note knows better (ISO, flash compensation, serial and image number,
// lens identity and name, focus distance, stabilization, focus mode), picture control and AF points.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "metadata/CMetadataParserExif.h"

class CMetadataParserNikon : public CMetadataParserExif {
public:
    // Autoreleased, or null when it cannot be made.
    static CMetadataParser* create(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp);
    using CMetadataParserExif::CMetadataParserExif;

    std::shared_ptr<CEmbeddedThumbnail> embeddedImage(uint64_t requestedSize) override;
    void addImageStabilization() override;
    const char* makerDictionaryKey() override;
    void finishProperties() override;
    bool parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t length, int64_t baseOffset,
                           bool bigEndian, bool fromPrivateData) override;
    void addLensInfo() override;
    void addPictureStyle() override;
    bool autoFocusArea(int32_t* originX, int32_t* originY, float* width, float* height) override;

    // Tag handlers of the Nikon tables.
    void handleISOSetting(const metadataIFDEntry_s& e, bool bigEndian);
    void handleISOInfo(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    void handleThumbnailIFD(const std::string& path, const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    void handleFlashCompensation(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e, int64_t baseOffset,
                                 bool bigEndian);
    void handleFlashInfo(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e, int64_t baseOffset,
                         bool bigEndian);
    void handleLensRange(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    void handleCaptureData(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    void handleAFInfo(const metadataIFDEntry_s& e, bool bigEndian);
    void handleAFInfo2(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);
    void handlePictureControlName(const metadataIFDEntry_s& e, int64_t baseOffset, bool bigEndian);

    // The lens record of tag 0x98 (Nikon lens data): focus distance, lens identity and name.
    void addLensData(uint8_t* bytes, uint32_t count, uint32_t shutterCount, uint64_t serial, uint8_t lensType);

    // The TIFF Model of the host {TIFF} dictionary (empty when absent).
    std::string tiffModel();

private:
    void applyPictureControl();
};

// The version of a Nikon lens record (its first four bytes as decimal digits), deciphering bytes 4.. in
// place for versions from 201; 0 for records of fewer than 12 bytes and for enciphered ones without a
// shutter count.
uint32_t decipherNikonLensData(uint8_t* bytes, uint32_t count, uint32_t shutterCount, uint64_t serial);

// Nikon setting tables: key, display text and value; lookups compare the text upper-cased without spaces
// and replace it by the display text. kNikonSettingNotFound when no row matches.
struct nikonSettingRow_s {
    const char* key;
    const char* text;
    int32_t value;
};
constexpr int32_t kNikonSettingNotFound = 32767;
enum class NikonSettingTable { stabilization, sharpening, toneCompensation, saturation, pictureControl };
int32_t lookupSettingText(NikonSettingTable table, std::string& text);
// The normalized level of a contrast or saturation adjustment of -3..3 for a picture control.
int32_t contrastLevel(int32_t pictureControl, int32_t adjustment);
int32_t saturationLevel(int32_t pictureControl, int32_t adjustment);

// AF geometry: an area and the frame it is measured in.
struct nikonAFGeometry_s {
    metadataAFArea_s area{};
    int32_t frameWidth = 0;
    int32_t frameHeight = 0;
};
// AF info (tag 136): the point at a position index for the model (null model allowed).
bool afPointRect(const char* model, uint32_t index, nikonAFGeometry_s& out);
// AF info 2 (tag 183): the point of the name table of the model at index, looked up in the text of the
// model and the AF-area mode name.
bool afPointRectFromName(const std::string& model, const std::string& modelAndMode, uint32_t index,
                         nikonAFGeometry_s& out);
// The point-name table of a model: 12-character entries "C06 = 0 01  " (name, byte of the points-used
// field, hexadecimal mask).
const char* afPointLayout(const std::string& model);
// The 3-character name of entry index of the model's table, or empty past its end.
std::string afPointName(const std::string& model, uint32_t index);

// The lens database lookups of the makers: the name of a lens identity, or null.
bk::Ref<bk::String> nikonLensName(CMetadataParserExif* parser, uint64_t lensID);
bk::Ref<bk::String> olympusLensName(CMetadataParserExif* parser, uint32_t lensKey);
bk::Ref<bk::String> pentaxLensName(CMetadataParserExif* parser, int32_t lensID);
bk::Ref<bk::String> samsungLensName(CMetadataParserExif* parser, uint16_t lensType);
bk::Ref<bk::String> sonyLensName(CMetadataParserExif* parser, int64_t lensID);

// Where the lens dictionaries come from: the support database unless a test sets its own (an empty
// function restores the database).
using LensDictionaryLookup = std::function<bk::Ref<bk::Dictionary>(const char* key)>;
void setLensDictionaryLookup(LensDictionaryLookup lookup);
