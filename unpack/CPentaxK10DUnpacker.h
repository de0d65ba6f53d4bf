#pragma once
// Pentax's Huffman-coded sensor data (Compression 65535), decoded from the public descriptions of the
// format (ExifTool's Pentax notes on the PEF tags, L. Clévy's raw-format notes). The bits are read most
// significant first without byte stuffing. Every sample is a code of the maker's table whose symbol is
// the length of a difference, then that many difference bits (JPEG's signed form). The first two samples
// of a row add their difference to the vertical predictor of their column for rows of that parity, the
// others to the sample two to the left; every sample must fit the stored bit depth.
//
// The table is a JPEG DHT body: 16 counts of the code lengths 1..16, the symbols in code order, then 255.

#include <cstdint>
#include <vector>

#include "unpack/CUnpacker.h"

class CPentaxK10DUnpacker : public CUnpacker {
public:
    CPentaxK10DUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize, geomRect_t activeRect);

    void setHuffmanTable(std::vector<uint8_t> table) { mTable = std::move(table); }
    const std::vector<uint8_t>& huffmanTable() const { return mTable; }
    // 1..16; samples at or above 2^bits throw (12 unless set).
    void setBitsPerSample(uint32_t bits) { mBits = bits; }

protected:
    // A table whose counts and symbols disagree, or whose codes do not fit their lengths, throws.
    void checkParameters() override;
    // Data that end before the last sample, symbols above 16 and samples outside the depth throw.
    void unpack() override;

private:
    std::vector<uint8_t> mTable;
    uint32_t mBits = 12;
};

// The decoder over bytes; throws as the unpacker does.
void decodePentaxHuffman(const uint8_t* bytes, size_t size, const std::vector<uint8_t>& table, uint32_t bits,
                         uint32_t width, uint32_t height, uint16_t* out, size_t stride);
