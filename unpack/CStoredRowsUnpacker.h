#pragma once
// Base of the decoders whose stored rows have sizes known in advance (packed and unpacked layouts). A
// layout describes its rows as runs: rows stored one after another at a fixed pitch, each filling a column
// range of one output row. The base checks every run against the bytes that exist before anything is
// allocated, reads the runs in batches and decodes the rows of a batch in parallel.

#include <cstdint>
#include <vector>

#include "unpack/CUnpacker.h"

class CStoredRowsUnpacker : public CUnpacker {
public:
    using CUnpacker::CUnpacker;

protected:
    // Stored rows s = 0 .. rows-1 at offset + s * pitch (stream offsets) fill columns [firstColumn,
    // firstColumn + columns) of output row firstRow + s * rowStep; each takes rowBytes bytes. The last
    // row must end at or before limit.
    struct storedRowRun_s {
        uint64_t offset = 0;
        uint64_t pitch = 0;
        uint64_t rowBytes = 0;
        uint64_t limit = 0;
        uint32_t rows = 0;
        uint32_t firstRow = 0;
        uint32_t rowStep = 1;
        uint32_t firstColumn = 0;
        uint32_t columns = 0;
    };

    // The runs of the whole image.
    virtual std::vector<storedRowRun_s> storedRowRuns() const = 0;
    // Decodes one stored row of columns samples from its rowBytes bytes. scratch is the calling worker's
    // own buffer, free for the layout's use.
    virtual void decodeRow(const uint8_t* bytes, uint16_t* out, uint32_t columns,
                           std::vector<uint8_t>& scratch) const = 0;
    // After all rows are decoded: the linearization curve.
    virtual void finishUnpack() { linearizeUnpacked(); }
    // Whether decodeRow may read its row from the very place it writes (16-bit containers): rows that fill
    // whole output rows are then read straight into the output.
    virtual bool decodesInPlace() const { return false; }
    // Samples per pixel the layout writes (decodeRow writes columns times as many).
    virtual uint32_t outputSamplesPerPixel() const { return 1; }

    void checkParameters() override;
    void unpack() override;

    // The end of the stored data (data offset plus data size), the limit of runs in the main block.
    uint64_t dataEnd() const { return uint64_t(dataOffset()) + dataSize().value(); }
    // Runs of one block: rows of rowBytes bytes followed by skip bytes, in fields interlaced fields (even
    // rows first; the second field starts gap bytes after the first one's last row ends).
    std::vector<storedRowRun_s> fieldRuns(uint64_t offset, uint64_t limit, uint64_t rowBytes, uint32_t skip,
                                          uint32_t fields, uint64_t gap, uint32_t firstColumn,
                                          uint32_t columns) const;
    // Rows stored whole at the data offset or, with a second block (offset not 0), in two halves: the left
    // width / 2 samples at the data offset, the rest in rows of their own at the second block, which ends
    // with the stream. rowBytes gives the bytes of a row of so many samples.
    std::vector<storedRowRun_s> blockRuns(uint32_t secondBlock, uint64_t (*rowBytes)(uint32_t columns), uint32_t skip,
                                          uint32_t fields) const;

private:
    std::vector<storedRowRun_s> mRuns;
};
