#pragma once
// Canon's CRW compression. The image is one sequence of samples in raster order, coded in blocks of 64:
// the block's first code (from the first table of the set) gives the bit count of the first sample's
// difference, the others (from the second table) a run of zeros in the high nibble and a bit count in the
// low nibble; 0 after the first code ends the block, 0xFF skips one sample. Differences carry JPEG's sign
// rule. The first difference of each block is added to the one of the block before; every sample is its
// column parity's predecessor in the row plus its difference, and both predecessors are 512 at the start
// of every row. The bits are read most significant first, 0xFF followed by a stuffed 0x00.
//
// With low bits present, the data start with two bits per sample (four samples per byte, the first in the
// lowest bits) that extend the coded 10-bit values to 12 bits. The coded data follow 514 bytes after the
// data start or after the low bits.
//
// The scheme and the three table sets (code lengths in JPEG's DHT form: 16 counts, then the values) are
// as published in Dave Coffin's Canon decompressor notes (decompress.c, and dcraw 9.28 in Debian 12).

#include <cstdint>

#include "unpack/CUnpacker.h"

struct canonCompressedTableSet_s {
    const uint8_t* first;   // 16 counts, then 13 values
    const uint8_t* second;  // 16 counts, then 164 values
};

// Table set 0, 1 or 2; other numbers throw.
canonCompressedTableSet_s canonCompressedTableSet(uint32_t set);

class CCanonCompressedUnpacker : public CUnpacker {
public:
    static constexpr uint32_t kBlockSamples = 64;
    // Coded data begin this many bytes after the data start (or after the low bits).
    static constexpr uint32_t kCodedDataSkip = 514;

    using CUnpacker::CUnpacker;

    // The table set, 0..2 (checked when decoding).
    void setDecoderTable(uint32_t table) { mTable = table; }
    uint32_t decoderTable() const { return mTable; }
    void setLowBitsPresent(bool present) { mLowBits = present; }
    bool lowBitsPresent() const { return mLowBits; }

protected:
    void checkParameters() override;
    void unpack() override;

private:
    uint32_t mTable = 0;
    bool mLowBits = true;
};
