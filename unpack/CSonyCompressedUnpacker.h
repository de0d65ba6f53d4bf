#pragma once
// Sony's compressed ARW sensor data (layout type 2), decoded from the public descriptions of the format
// (the "cRAW" notes of ExifTool's Sony tag documentation and L. Clévy's raw-format notes). Every row holds
// width bytes; each 16 bytes, read as one 128-bit little-endian number, code 16 samples of one colour:
// bits 0-10 the block's largest value, 11-21 its smallest, 22-25 and 26-29 the positions of the two, then
// fourteen 7-bit deltas over the smallest for the other positions, scaled up by the first shift (0..4)
// for which 128 << shift exceeds the block's range. (Where the two positions coincide, the fifteenth delta
// would lie past the block; it reads as 0.) A pair of blocks covers 32 columns: the first the even
// columns, the second the odd ones. Decoded 11-bit values map through the tone curve: index 2 * value of a
// 4096-entry table, shifted right by 2.
//
// The tone curve: segment i (0..4) starts at knot k[i] (k[0] = 0, k[i] = breakpoint[i-1] / 4) and rises
// with slope 2^i up to the next knot (the last up to 4095). A curve offset gives the table's value at its
// knot (the value the segments below reach when they agree); with no offsets the segments join.

#include <array>
#include <cstdint>
#include <vector>

#include "unpack/CUnpacker.h"

class CSonyCompressedUnpacker : public CUnpacker {
public:
    CSonyCompressedUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize, geomRect_t activeRect);

    // Four values each (fewer or more throw when decoding).
    void setCurveBreakpoints(std::vector<uint16_t> values) { mBreakpoints = std::move(values); }
    void setCurveOffsets(std::vector<uint16_t> values) { mOffsets = std::move(values); }
    const std::vector<uint16_t>& curveBreakpoints() const { return mBreakpoints; }
    const std::vector<uint16_t>& curveOffsets() const { return mOffsets; }

    // The 4096-entry curve of the breakpoints and offsets (offsets may be empty); breakpoints that are not
    // four ascending values throw.
    static std::vector<uint16_t> toneCurve(const std::vector<uint16_t>& breakpoints,
                                           const std::vector<uint16_t>& offsets);

protected:
    // Fewer bytes than width x height throw, and so do curve tags of another size.
    void checkParameters() override;
    void unpack() override;

private:
    std::vector<uint16_t> mBreakpoints;
    std::vector<uint16_t> mOffsets;
    std::vector<uint16_t> mCurve;
};

// Decodes rows of width bytes into out (rows stride samples apart) through curve; columns past the last
// whole 32-column group keep 0 (they carry no samples). bytes must hold width x height bytes.
void decodeSonyCompressed(const uint8_t* bytes, size_t size, const std::vector<uint16_t>& curve, uint32_t width,
                          uint32_t height, uint16_t* out, size_t stride);
