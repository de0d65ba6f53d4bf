#pragma once
// Olympus packing code 2 (E-300 and E-500 era): 12-bit samples in groups of ten, each group 16 bytes:
// five 3-byte pairs and one unused byte. A pair's three bytes b0 b1 b2 hold the left sample in
// b0 | (b1 & 0x0F) << 8 and the right one in b2 << 4 | b1 >> 4. A row's last group may be partial (then
// without its unused byte); rows start on byte boundaries. Layout facts checked against dcraw's output on
// files of this layout made by the test writer.

#include "unpack/CStoredRowsUnpacker.h"

class COlympusE300Unpacker : public CStoredRowsUnpacker {
public:
    using CStoredRowsUnpacker::CStoredRowsUnpacker;

    // Bytes of a stored row of columns samples (columns even).
    static uint64_t rowBytes(uint32_t columns);

protected:
    // An odd sensor width has no whole pairs in its rows: it throws.
    void checkParameters() override;
    std::vector<storedRowRun_s> storedRowRuns() const override;
    void decodeRow(const uint8_t* bytes, uint16_t* out, uint32_t columns, std::vector<uint8_t>& scratch) const override;
};
