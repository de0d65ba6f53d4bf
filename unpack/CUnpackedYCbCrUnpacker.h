#pragma once
// Reduced-size raws stored as YCbCr 4:2:2 rows: every pair of pixels is one data unit of TIFF 6.0's
// YCbCr layout with horizontal subsampling 2 (section 21): the two luma values, then Cb, then Cr, each
// component of the given bits (8: one byte). A row of odd width ends with a whole unit. The output holds
// three samples per pixel, Y, Cb and Cr, both pixels of a pair sharing the pair's chroma; the raw image
// sets three samples per pixel before decoding.

#include "unpack/CStoredRowsUnpacker.h"

class CUnpackedYCbCrUnpacker : public CStoredRowsUnpacker {
public:
    // Component bits other than 8 throw when decoding starts.
    CUnpackedYCbCrUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize, geomRect_t activeRect,
                           uint32_t componentBits);

    uint32_t componentBits() const { return mBits; }

protected:
    void checkParameters() override;
    std::vector<storedRowRun_s> storedRowRuns() const override;
    void decodeRow(const uint8_t* bytes, uint16_t* out, uint32_t columns, std::vector<uint8_t>& scratch) const override;
    uint32_t outputSamplesPerPixel() const override { return 3; }

private:
    uint32_t mBits;
};
