#pragma once
// 14-bit samples packed most significant bit first, four in seven bytes, rows starting on byte
// boundaries. The byte order of the data does not change the layout. Word-swapped: the packed bytes are
// stored as 32-bit words in reverse byte order, each row padded to whole words.

#include "unpack/CStoredRowsUnpacker.h"

class CPacked14Unpacker : public CStoredRowsUnpacker {
public:
    using CStoredRowsUnpacker::CStoredRowsUnpacker;

    void setWordSwapped(bool swapped) { mWordSwapped = swapped; }
    bool wordSwapped() const { return mWordSwapped; }

protected:
    std::vector<storedRowRun_s> storedRowRuns() const override;
    void decodeRow(const uint8_t* bytes, uint16_t* out, uint32_t columns, std::vector<uint8_t>& scratch) const override;

private:
    uint64_t storedRowBytes(uint32_t columns) const;
    bool mWordSwapped = false;
};
