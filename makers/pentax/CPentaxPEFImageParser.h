#pragma once
// Parser of PEF files (Pentax, and the Pentax-type files of Ricoh and Samsung bodies): a plain TIFF with the
// raw data in IFD0 and the camera's data in the "AOC" or "PENTAX " maker note: model number, white-balance
// and black levels, the expanded-dynamic-range flag, the shake-reduction byte, a preview and the Huffman
// table of compressed sensor data.

#include <cstdint>
#include <string>
#include <vector>

#include "core/CData.h"
#include "parsing/CTIFFImageParser.h"

class CPentaxPEFImageParser : public CTIFFImageParser {
public:
    CPentaxPEFImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly, bk::MutableDictionary* properties,
                          bk::Data* xmp);
    ~CPentaxPEFImageParser() override;

    // A parser (autoreleased) when the maker note's signature is "AOC" or "PENTAX" and the make contains
    // "PENTAX", "RICOH" or "SAMSUNG"; else null.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    std::vector<std::string> cameraKeyParts() override;
    uint32_t rawDataOffset() override;
    uint32_t rawDataLength() override;
    uint64_t rawSize() override;
    uint32_t whiteLevel() override;
    uint32_t compression() override;
    std::shared_ptr<CEmbeddedThumbnail> embeddedThumbnail(uint64_t requestedMaximumSize) override;
    bool locateMakerNote(const tiffEntry_s& entry) override;
    void handleMakerNoteTag(const std::string& path, const tiffEntry_s& entry) override;

    virtual bool makerDoubleForPath(const std::string& key, double& out) { return makerDoubles.get(key, out); }
    // The Huffman table as a DHT body (empty without tag 544).
    virtual std::vector<uint8_t> makerBytes() { return huffmanTable; }
    virtual uint8_t makerValue() { return shakeReduction; }

    // The DHT body of the maker's table: n 12-bit left-aligned codes and their bit lengths. Lengths outside
    // 1..16, and codes that do not give every symbol a place, throw.
    static std::vector<uint8_t> huffmanTableFromCodes(const std::vector<uint16_t>& codes,
                                                      const std::vector<uint8_t>& lengths);

    uint32_t modelID = 0;
    uint32_t previewOffset = 0;
    uint32_t previewLength = 0;
    TTagPathMap<double> makerDoubles;
    std::vector<uint8_t> huffmanTable;
    uint8_t shakeReduction = 0;

private:
    void readHuffmanTable(const tiffEntry_s& entry);
};
