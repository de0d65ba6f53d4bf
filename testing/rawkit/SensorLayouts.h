#pragma once
// Test-side writers of the stored sensor layouts the maker decoders read, each written from the layout's
// description with a plain bit writer. samples hold width x height values row by row.

#include <cstdint>
#include <utility>
#include <vector>

#include "testing/rawkit/TiffWriter.h"

namespace telmora::rawkit {

// A bit stream in bytes: most significant bit first (each value's high bit first, bytes filled from their
// high bit), or least significant bit first (each value's low bit first, bytes filled from their low bit).
class CBitWriter {
public:
    explicit CBitWriter(bool mostSignificantFirst) : mMostSignificantFirst(mostSignificantFirst) {}
    void put(uint32_t value, uint32_t bits);
    // Zero bits up to the next byte boundary.
    void alignToByte();
    void putByte(uint8_t b) { put(b, 8); }
    std::vector<uint8_t>& bytes() { return mBytes; }

private:
    bool mMostSignificantFirst;
    std::vector<uint8_t> mBytes;
    uint32_t mBitsInLast = 8;
};

// A photograph-like RGGB mosaic below 2^bits for benchmarks: smooth light above a black level with sensor
// noise, the green sites brighter than red and blue; the same seed gives the same samples.
std::vector<uint16_t> photoMosaic(uint32_t width, uint32_t height, uint32_t bits, uint32_t seed = 7);

// Rows in stored order: with two fields the even rows, then the odd rows.
std::vector<uint32_t> storedRowOrder(uint32_t height, uint32_t fields);

struct packed12Options_s {
    uint32_t skipBytes = 0;   // after every stored row (filled with 0xEE)
    uint32_t fields = 1;      // 1, or 2 interlaced fields
    bool paddedGroups = false;  // a byte (0xEE) after every ten samples, rows of whole groups
    bool wordSwapped = false;   // rows padded to 32-bit words, each word's four bytes reversed
};
// 12-bit samples most significant bit first, rows on byte boundaries.
std::vector<uint8_t> packPacked12(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                  const packed12Options_s& options = {});

struct swapped12Options_s {
    uint32_t skipBytes = 0;
    uint32_t fields = 1;
    bool twoBlocks = false;  // the left width / 2 samples of each row in the first block, the rest in the second
};
// 12-bit samples least significant bit first; the second block is empty unless twoBlocks.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> packPacked12Swapped(const std::vector<uint16_t>& samples,
                                                                          uint32_t width, uint32_t height,
                                                                          const swapped12Options_s& options = {});

// 14-bit samples most significant bit first, rows on byte boundaries.
std::vector<uint8_t> packPacked14(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height);

// 16-bit containers in the given byte order, each holding sample | (highBits << significantBits) where
// highBits runs through a pattern of noise; with twoBlocks the rows' halves as for the swapped layout.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> packContainers16(const std::vector<uint16_t>& samples,
                                                                       uint32_t width, uint32_t height,
                                                                       ByteOrder order, uint32_t significantBits = 16,
                                                                       bool twoBlocks = false);

// Little-endian 16-bit containers holding sample << 4 with noise in the low four bits.
std::vector<uint8_t> packShifted16(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height);

// 12-bit samples most significant bit first in two fields: the even rows, gap bytes (0xEE), the odd rows.
std::vector<uint8_t> packTwoFields12(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                     uint32_t gap);

// Kodak's difference coding of 12-bit values (before the decoder's lookup). Blocks whose index (counted
// over the whole image) is in packedBlocks are stored packed, as 16-bit words in the given byte order; each
// must hold a length nibble of 13 or more in its first n bytes (a sample of 0xD00 or more first in the
// block does). Throws std::invalid_argument for a block the coding cannot hold.
std::vector<uint8_t> encodeKodakDifferences(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                            const std::vector<uint32_t>& packedBlocks = {},
                                            ByteOrder order = ByteOrder::big);

}  // namespace telmora::rawkit
