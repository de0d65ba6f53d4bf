#pragma once
// Nikon's compressed sensor data (Compression 34713: lossless, lossy type 1 and lossy type 2), decoded
// from the public descriptions of the format: L. Clévy, "NEF: Nikon Electronic File file format"
// (lclevy.free.fr/nef/), and ExifTool's Nikon tag notes (NEFCompression, NEFLinearizationTable).
//
// The data are one bit stream, most significant bit first, without byte stuffing. Every sample is a code of
// one of six fixed code tables (12 or 14 bits; lossy or lossless; lossy type 2 changes to its second table
// at the split row), whose symbol holds a difference length (low four bits) and, in the second lossy
// tables, how many low difference bits are not stored (high four bits). The difference updates the
// predictor of the sample's colour in its row, the same-colour sample two to the left; the first two
// samples of a row update the vertical predictor of their column for rows of that parity instead. The
// predictor, clamped to 0..0x3FFF, indexes the curve, whose value is the sample.
//
// The compression data (maker-note tag 0x96 or 0x8C), in the data's byte order: two version bytes (0x46:
// lossless, 0x44: lossy; a second byte of 0x20 marks type 2), four 16-bit vertical predictors, the number
// of curve points and the points. Type 1 stores the curve's first entries; type 2 stores points spread
// evenly over 2^bits, joined by straight lines, and its split row at byte 562. Entries the file does not
// give stay the identity.

#include <cstdint>
#include <vector>

#include "unpack/CUnpacker.h"

struct nikonCompressionData_s {
    uint8_t version0 = 0;
    uint8_t version1 = 0;
    uint16_t verticalPredictors[2][2] = {};
    // The row from which the second table of lossy type 2 decodes (0: none).
    uint32_t splitRow = 0;
    bool lossless = false;
    // Index of the first code table (0..5): 12-bit lossy, its second table, 12-bit lossless, then 14 bits.
    uint32_t table = 0;
    // Indexed by the clamped predictor (0x4000 entries, and one more for the last type-2 point).
    std::vector<uint16_t> curve;
};

// Reads the compression data from bytes (all that exist from its start, at most kNikonCompressionDataMax).
// Throws CTelmoraException for another version, bits other than 12 and 14, a curve of more points than
// the depth allows, and a curve or split row past the bytes.
constexpr uint32_t kNikonCompressionDataMax = 12 + 2 * 0x4001;
nikonCompressionData_s readNikonCompressionData(const uint8_t* bytes, size_t size, bool bigEndian, uint32_t bits);

class CNikonCompressedUnpacker : public CUnpacker {
public:
    CNikonCompressedUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize, geomRect_t activeRect,
                             uint32_t bitsPerSample, int64_t compressionDataOffset);

    uint32_t bitsPerSample() const { return mBits; }
    int64_t compressionDataOffset() const { return mCompressionDataOffset; }
    // The compression data as read (after the parameters were checked).
    const nikonCompressionData_s& compressionData() const { return mData; }

protected:
    // Reads and checks the compression data; a split row past the height throws.
    void checkParameters() override;
    // Truncated data throw.
    void unpack() override;

private:
    uint32_t mBits;
    int64_t mCompressionDataOffset;
    nikonCompressionData_s mData;
};

// Decodes the bit stream of a compressed image into out (rows stride samples apart) with the given
// compression data; throws when the stream ends before the last sample. For tests and the fuzz target.
void decodeNikonCompressed(const uint8_t* bytes, size_t size, const nikonCompressionData_s& data, uint32_t width,
                           uint32_t height, uint16_t* out, size_t stride);
