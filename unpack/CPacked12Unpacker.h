#pragma once
// 12-bit samples packed most significant bit first, two in three bytes, rows starting on byte boundaries.
// Options (defaults: none of them):
// - skip bytes after every stored row;
// - two interlaced fields: the even rows are stored first, then the odd rows;
// - padded groups: one unused byte after every ten samples, so ten samples take 16 bytes (the uncompressed
//   layout that the public NEF notes of the libopenraw project describe: after each sample whose column
//   is 9 modulo 10, 8 bits are skipped); a row takes whole groups, the last one filled up, as the D100's
//   data length (height x 16 x ((width + 9) / 10)) says;
// - word-swapped: each row, padded to whole 32-bit words, is stored as little-endian words whose bits
//   are read from the most significant end, that is each group of four bytes in reverse order.
// The byte order of the data does not change the layout.

#include "unpack/CStoredRowsUnpacker.h"

class CPacked12Unpacker : public CStoredRowsUnpacker {
public:
    using CStoredRowsUnpacker::CStoredRowsUnpacker;

    void setSkipBytes(uint32_t count) { mSkipBytes = count; }
    // 1 or 2; other values leave the count as it was.
    void setFieldCount(uint32_t count);
    void setPaddedGroups(bool padded) { mPadded = padded; }
    void setWordSwapped(bool swapped) { mWordSwapped = swapped; }

    uint32_t skipBytes() const { return mSkipBytes; }
    uint32_t fieldCount() const { return mFields; }
    bool paddedGroups() const { return mPadded; }
    bool wordSwapped() const { return mWordSwapped; }

protected:
    std::vector<storedRowRun_s> storedRowRuns() const override;
    void decodeRow(const uint8_t* bytes, uint16_t* out, uint32_t columns, std::vector<uint8_t>& scratch) const override;
    // Bytes of a stored row of columns samples.
    uint64_t storedRowBytes(uint32_t columns) const;

private:
    uint32_t mSkipBytes = 0;
    uint32_t mFields = 1;
    bool mPadded = false;
    bool mWordSwapped = false;
};
