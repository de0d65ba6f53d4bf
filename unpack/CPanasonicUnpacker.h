#pragma once
// Panasonic's compressed 12-bit sensor data (RW2 raw format 1 ... 4, compression 34316). The data are
// read in blocks of 0x4000 bytes. Each block is turned first: its stored bytes [0x1FF8, 0x4000) come
// before its bytes [0, 0x1FF8). The turned block is a bit store of 0x20000 bits read by a counter that
// starts at 0 and counts down modulo 0x20000 by the width of each read; a read of n bits takes the 16-bit
// little-endian window at byte (counter >> 3) XOR 0x3FF0 of the turned block, shifted right by
// counter & 7, its low n bits. When the counter is back at 0 the next block is loaded. In effect every
// 16 bytes form a 128-bit little-endian number read from its top bit down.
//
// Each row is coded in groups of 14 samples, the even and the odd columns with their own prediction.
// Before samples 2, 5, 8 and 11 of a group a 2-bit code s gives the shift 4 >> (3 - s) of the next three
// samples. The first non-zero 8-bit value of a column's group starts it: the sample is that value << 4
// plus the next 4 bits (the samples 12 and 13 start even from a zero value). After that each sample is
// an 8-bit step j: zero repeats the sample; otherwise the sample loses 0x80 << shift (keeping only its
// low shift bits when that goes below 0 or the shift is 4) and gains j << shift. Samples above 4098 are
// corrupt. The public description of the grouping: "Raw: why?" by Franksson, dpreview forums, 2011
// (post 40154581); the block turning was confirmed on files of the test writer against dcraw.

#include "unpack/CUnpacker.h"

class CPanasonicUnpacker : public CUnpacker {
public:
    using CUnpacker::CUnpacker;

    static constexpr uint32_t kBlockBytes = 0x4000;
    // Stored bytes of a block that come after the turn.
    static constexpr uint32_t kBlockSplit = 0x1FF8;

protected:
    // A block that is needed but not wholly stored, or a corrupt sample, throws.
    void unpack() override;
};

// Decodes width x height samples from the stored blocks into out (rows stride samples apart).
void decodePanasonic12(const uint8_t* bytes, size_t size, uint32_t width, uint32_t height, uint16_t* out,
                       size_t stride);
