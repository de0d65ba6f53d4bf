#pragma once
// Test-side encoder of lossless JPEG (T.81 process 14, SOF3) written independently of the decoder under
// test: any predictor 1-7, 1-4 interleaved components, 2-16 bits, point transform, restart intervals of
// whole rows, one optimal Huffman table per component or one shared table. Two maker forms: Canon's
// subsampled luma (three components, the first sampled 2x1 or 2x2; rows of MCUs, each its luma units and
// then Cb and Cr; a luma unit predicted from the luma unit before it, chroma from the MCU before, the
// first MCU of a row from the row above) and predictor 8 (one component, each row coded in pairs: two
// codes, then their two differences; even and odd samples predicted from the sample two before, both
// starting at 0x8000 in every row; one byte after the frame header, the bits in 32-bit little-endian
// words without stuffing, category 16 with 16 bits).

#include <cstdint>
#include <vector>

namespace telmora::ljpeg {

struct EncodeOptions {
    uint32_t width = 0;       // samples per line of each component
    uint32_t height = 0;
    uint32_t components = 1;  // 1..4, interleaved in the sample rows
    uint32_t precision = 16;  // 2..16
    uint32_t predictor = 1;   // 1..7, or 8 (pairs)
    uint32_t lumaUnits = 1;   // 2 (2x1) or 4 (2x2): samples are rows of width / 2 MCUs of lumaUnits + 2 units
    uint32_t pointTransform = 0;
    uint32_t restartRows = 0;     // rows per restart interval, 0 = none
    bool tablePerComponent = true;
    bool bitsAfterCategory16 = false;  // the early-DNG form: 16 zero bits after category 16
};

// samples: height rows of width x components values below 2^precision (the low pointTransform bits are
// dropped).
std::vector<uint8_t> encodeLosslessJpeg(const std::vector<uint16_t>& samples, const EncodeOptions& options);

// The samples of a width x height image in the order of vertical slices (each slice's rows top to bottom,
// slices left to right), as a sliced raw stores them in its JPEG. The widths must add up to width.
std::vector<uint16_t> slicedSamples(const std::vector<uint16_t>& image, uint32_t width, uint32_t height,
                                    const std::vector<uint32_t>& sliceWidths);

// Code lengths (counts per length 1..16, and symbols in code order) of a length-limited Huffman code for
// the given frequencies of the symbols 0..16.
void huffmanCode(const std::vector<uint64_t>& frequencies, uint8_t counts[16], std::vector<uint8_t>& symbols);

}  // namespace telmora::ljpeg
