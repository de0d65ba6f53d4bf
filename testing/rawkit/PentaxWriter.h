#pragma once
// Test-side writers of PEF files (the raw data in IFD0, the "AOC" or "PENTAX " maker note with the model
// number, white-balance and black levels and the Huffman table of tag 544) and the Pentax Huffman coder.

#include <cstdint>
#include <string>
#include <vector>

#include "testing/rawkit/TiffWriter.h"

namespace telmora::rawkit {

namespace pentax {
constexpr uint16_t PreviewLength = 3, PreviewOffset = 4, ModelID = 5, ShakeReduction = 92,
                   DynamicRangeExpansion = 105, BlackPoint = 512, WhitePoint = 513, HuffmanTable = 544;
}

// The code of tag 544: symbol s (a difference length) has lengths[s] bits; codes are given out in
// canonical order (by length, then symbol).
struct pentaxCode_s {
    std::vector<uint8_t> lengths = {2, 3, 3, 3, 3, 3, 4, 5, 6, 7, 8, 9, 9};
};
// The bytes of tag 544: a u16 whose value gives the symbol count ((h + 12) & 15), 12 bytes, the 12-bit
// left-aligned codes and the lengths, in the file's byte order.
std::vector<uint8_t> pentaxHuffmanRecord(const pentaxCode_s& code, ByteOrder order);
// Codes samples (below 2^bits) row by row: the first two of a row against the vertical predictor of their
// column for rows of that parity, the others against the sample two to the left.
std::vector<uint8_t> encodePentaxHuffman(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                         const pentaxCode_s& code);

struct pefFile_s {
    ByteOrder order = ByteOrder::big;
    std::string make = "PENTAX Corporation";
    std::string model = "PENTAX K10D";
    uint32_t modelID = 0x12C1E;
    uint32_t width = 0, height = 0;
    uint32_t bitsPerSample = 12;
    uint16_t compression = 65535;
    std::vector<uint8_t> rawData;
    bool aocHeader = true;  // "AOC" (offsets absolute), else "PENTAX " (offsets from the note)
    IfdPtr makerNote = CIfd::create();  // the model number is added
    IfdPtr ifd0Extra = CIfd::create();
};

std::vector<uint8_t> writePef(const pefFile_s& f);

}  // namespace telmora::rawkit
