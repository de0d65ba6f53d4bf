#pragma once
// Kodak's difference coding of 12-bit samples. Every row is cut into blocks of at most 256 samples; a
// block of 2n samples starts with n bytes of bit lengths (low nibble: sample 2i, high nibble: 2i + 1).
// When every length is 12 or less the block holds, after the length bytes, differences to two
// predictors (even and odd samples, both 0 at the block's start) read as 16-bit big-endian words from
// their lowest bit up, padded so the block fills whole 32-bit units; otherwise the block, length bytes
// included, holds the samples packed twelve bytes to eight samples, as six 16-bit words in the data's
// byte order. Every decoded value passes the 4096-entry
// lookup of the linearization curve.
//
// The data must hold every block: a block that runs past the data size throws, so no sample is made from
// bytes that are not there. Rows of odd width (the coding works in pairs) throw before decoding.

#include <cstdint>

#include "unpack/CUnpacker.h"

class CKodakCompressedUnpacker : public CUnpacker {
public:
    using CUnpacker::CUnpacker;

    // The largest block: 128 length bytes and 384 bytes of twelve-bit differences.
    static constexpr uint32_t kLargestBlockBytes = 512;

protected:
    void checkParameters() override;
    void unpack() override;
};
