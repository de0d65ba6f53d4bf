#pragma once
// Canon maker notes of the TIFF-based raw files (CR2, Canon TIF) and of DNG private data into the host's
// dictionaries: {MakerCanon}, the Exif and ExifAux values the maker note knows (ISO, exposure program,
// focus mode, lens, serial and image number, flash compensation, firmware), AF points, picture styles and
// the lens name. The maker note is a plain IFD at the note's start; an 8-byte footer (a TIFF byte-order
// mark and the note's original offset) relocates its value offsets.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "metadata/CMetadataParserExif.h"

class CMetadataParserCanon : public CMetadataParserExif {
public:
    static bool probeHeader(const uint8_t* bytes, size_t length);
    // The first 12 bytes at the stream's position (which is kept).
    static bool canParse(const CStreamRef& stream);
    // Autoreleased, or null when it cannot be made.
    static CMetadataParser* create(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp);

    using CMetadataParserExif::CMetadataParserExif;

    const char* makerDictionaryKey() override;
    void finishProperties() override;
    bool parseMakerNoteIFD(const std::string& path, uint32_t makerNoteOffset, uint32_t length, int64_t baseOffset,
                           bool bigEndian, bool fromPrivateData) override;
    void addPictureStyle() override;

    // Maker tag 0x0010 as stored in {MakerCanon}, -1 without.
    int32_t uniqueModelID();
    // Whether the model stores AF y coordinates upwards (they are negated).
    bool flipsAFYAxis();

    // Tag handlers (the table's thunks call them for Canon parsers only).
    void handleCameraSettings(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e, int64_t base, bool big);
    void handleShotInfo(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e, int64_t base, bool big);
    void handleSerialNumber(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e, int64_t base, bool big);
    void handleCameraInfo(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e, int64_t base, bool big);
    void handleFileInfo(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e, int64_t base, bool big);
    void handleCustomFunctions(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e, int64_t base, bool big);
    void handleProcessingInfo(const metadataTagDescriptor_s& d, const metadataIFDEntry_s& e, int64_t base, bool big);
    void handleAFInfo(const metadataIFDEntry_s& e, int64_t base, bool big);
    void handleAFInfo2(const metadataIFDEntry_s& e, int64_t base, bool big);
    void handleAFPointInfo45(const metadataIFDEntry_s& e, int64_t base, bool big);

    // The rectangle of a point of the 45-point map ("A01".."E07") and the map's frame, for the models that
    // have its geometry.
    static bool afPointRect45(int32_t modelId, const char* pointName, metadataAFArea_s& rect, int32_t frame[2]);

    // The lens name of the identifier among the lens dictionary's candidates, else a text made of the
    // file's lens text or focal range (possibly empty).
    bk::Ref<bk::String> lensNameForLensID(uint16_t lensId, const bk::String* lensText, double focalLength,
                                          double minFocal, double maxFocal, double maxAperture);

protected:
    // The ExifAux focus mode (0 manual, 1 single or automatic, 2 continuous).
    void setFocusMode(int32_t mode);
};

// Canon's EV codes: sign and magnitude in 1/32 stop, with 12 and 20 meaning a third and two thirds; the
// banded form takes 10..12 and 20..22 for the thirds.
double decodeCanonEV(int32_t code);
double decodeCanonEVBanded(int32_t code);
// The names of the normalized picture-style codes and of the camera-settings shooting modes, or null.
const char* canonPictureStyleName(uint32_t code);
const char* canonShootingModeName(int32_t mode);
bool isMonochromeShootingMode(int32_t mode);
// The 45-point map: 45 entries of 12 characters ("A01 = 1 04  ", ...).
extern const char* const kCanonAFPointMap;

// Where the lens dictionary comes from: the support database unless a test sets its own (an empty
// function restores the database).
using CanonLensDictionaryLookup = std::function<bk::Ref<bk::Dictionary>(const char* key)>;
void setCanonLensDictionaryLookup(CanonLensDictionaryLookup lookup);
