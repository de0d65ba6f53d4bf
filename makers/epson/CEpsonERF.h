#pragma once
// Epson ERF files: a TIFF with the raw data in "IFD0:SUBIFD0" and an "EPSON" maker note holding the
// stored sensor rectangle, the crop size, black levels, a white-balance record and a preview. The R-D1
// raw image scales the maker note's red and blue levels by calibration factors.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CData.h"
#include "parsing/CTIFFImageParser.h"
#include "rawimage/CRawImagePluginBase.h"

class CEpsonERFImageParser : public CTIFFImageParser {
public:
    CEpsonERFImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly, bk::MutableDictionary* properties,
                         bk::Data* xmp);
    ~CEpsonERFImageParser() override;

    // A parser (autoreleased) when the make contains "SEIKO EPSON CORP."; else null.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    std::vector<std::string> cameraKeyParts() override;
    uint32_t rawDataOffset() override;
    uint32_t rawDataLength() override;
    uint64_t rawSize() override;
    // The stored rectangle as read.
    packedRect_s activeArea() override;
    // The crop centred in the stored rectangle's size (its origin is not added); throws when the crop is
    // larger.
    packedRect_s cropOrigin() override;
    std::shared_ptr<CEmbeddedThumbnail> embeddedThumbnail(uint64_t requestedMaximumSize) override;
    // The note starts with "EPSON", a zero and a 16-bit word; its IFD follows.
    bool locateMakerNote(const tiffEntry_s& entry) override;
    void handleMakerNoteTag(const std::string& path, const tiffEntry_s& entry) override;

    static constexpr const char* kRawPath = "IFD0:SUBIFD0";

    uint32_t cropWidth = 0, cropHeight = 0;
    uint32_t storedX = 0, storedY = 0, storedWidth = 0, storedHeight = 0;
    uint64_t previewOffset = 0;
    uint32_t previewLength = 0;
};

class CRawImageEpsonRD1Base : public CRawImagePluginBase {
public:
    explicit CRawImageEpsonRD1Base(CImageParser* parser) : CRawImagePluginBase(parser) {}
    geomRect_t activeRect() override;
    geomRect_t cropRect() override;
    // The maker note's levels (r, 256, b) times the factors of the light source and method version.
    std::vector<double> asShotWhiteBalance() override;
    // Source 10: the maker note's four levels (their rounded mean below method 2); otherwise 64 each.
    std::vector<double> blackLevelOffset() override;
    // The inherited decoder, else 12-bit packed samples in padded groups.
    void createUnpacker() override;

protected:
    ~CRawImageEpsonRD1Base() override = default;
};

// The colour of a site of a 2 x 2 CFA (1 green, 2 red, 3 blue) for position 0..3 (row-major) of the
// pattern codes of RGGB, GRBG, GBRG and BGGR; other codes and positions throw.
uint32_t cfaColorAtPosition(uint32_t patternCode, uint32_t position);

void installEpsonFamily();
