#pragma once
// Samsung SRW files: a TIFF with the raw data in "IFD0:SUBIFD1" and a maker note whose offsets count from
// its start. The maker note's key array (tag 40992, 11 numbers) offsets the stored white point (40993) and
// black levels (41000); the parser keeps the white point as stored and with the key removed, and the black
// levels with the key removed. The raw image chooses its decoder from the record or the parser.

#include <cstdint>
#include <string>
#include <vector>

#include "core/CData.h"
#include "parsing/CTIFFImageParser.h"
#include "rawimage/CRawImagePluginBase.h"

class CSamsungSRWImageParser : public CTIFFImageParser {
public:
    CSamsungSRWImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                           bk::MutableDictionary* properties, bk::Data* xmp);
    ~CSamsungSRWImageParser() override;

    // A parser (autoreleased) when the make contains "SAMSUNG"; else null.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    std::vector<std::string> cameraKeyParts() override;
    // Little-endian for compression 32769.
    uint64_t rawDataByteOrder() override;
    uint32_t rawDataOffset() override;
    uint32_t rawDataLength() override;
    uint64_t rawSize() override;
    uint32_t whiteLevel() override;
    uint32_t compression() override;
    // 32769: 16-bit samples; 32770: packed 12-bit; others: none.
    std::shared_ptr<CUnpacker> createUnpacker(uint64_t sensorSize, const packedRect_s& activeRect) override;
    std::shared_ptr<CEmbeddedThumbnail> embeddedThumbnail(uint64_t requestedMaximumSize) override;
    bool locateMakerNote(const tiffEntry_s& entry) override;
    // White point and black levels without an 11-value key throw.
    void handleMakerNoteTag(const std::string& path, const tiffEntry_s& entry) override;

    static constexpr const char* kRawPath = "IFD0:SUBIFD1";
    std::vector<uint32_t> keyArray;
};

class CRawImageSamsungSRWBase : public CRawImagePluginBase {
public:
    explicit CRawImageSamsungSRWBase(CImageParser* parser) : CRawImagePluginBase(parser) {}
    std::vector<double> asShotWhiteBalance() override;
    // Source 10: the maker note's four black levels; otherwise zeros.
    std::vector<double> blackLevelOffset() override;
    // Record settings [4, bits] and [5, fields, skip bytes], else the parser's decoder; none throws.
    void createUnpacker() override;

protected:
    ~CRawImageSamsungSRWBase() override = default;
};

void installSamsungFamily();
