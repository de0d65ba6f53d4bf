#pragma once
// Olympus packing code 3 (E-410 and most later bodies): 12-bit samples coded one by one with an adaptive
// code, most significant bit first, starting 7 bytes after the data offset. Each row restarts the coding
// state; the even and the odd columns keep their own state (a magnitude m, a running mean a, a count c of
// small magnitudes).
//
// One sample: k = 2 + z for z = 2 when c < 3 else 0, then k grows while (m & 0xFFFF) >> (k + z) is not 0.
// Three bits follow: bit 2 is the sign, bits 1-0 the low part. Then a unary code: up to 12 zero bits
// ended by a one bit, whose zero count is h; at 12 zeros (no one bit) h is the next 16 - k bits shifted
// right by 1. The magnitude m = h << k | the next k bits; the difference d = (m, negated bitwise when
// the sign is set) + a; then a = (3 d + a) >> 5 and c = 0 when m > 16, else c + 1. The sample is the
// prediction plus 4 d + low part, which must lie in 0..4095.
//
// The prediction uses the samples of the same colour two columns left (w), two rows up (n) and both (nw):
// 0 in the top-left 2 x 2 corner, w in the first two rows, n in the first two columns; elsewhere, when nw
// lies strictly between w and n, w + n - nw if either differs from nw by more than 32, else (w + n) / 2;
// otherwise w when |w - nw| > |n - nw|, else n. Layout facts checked against dcraw's output on files coded by
// the test writer.

#include "unpack/CUnpacker.h"

class COlympusE410Unpacker : public CUnpacker {
public:
    using CUnpacker::CUnpacker;

    // Bytes before the coded samples.
    static constexpr uint32_t kHeaderBytes = 7;

protected:
    // Data that end before the last sample, or a sample outside 12 bits, throw.
    void unpack() override;
};

// Decodes width x height samples from the coded bytes (the header already skipped) into out, rows stride
// samples apart.
void decodeOlympusE410(const uint8_t* bytes, size_t size, uint32_t width, uint32_t height, uint16_t* out,
                       size_t stride);
