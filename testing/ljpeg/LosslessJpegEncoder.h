#pragma once
// Test-side encoder of lossless JPEG (T.81 process 14, SOF3) written independently of the decoder under
// test: any predictor 1-7, 1-4 interleaved components, 2-16 bits, point transform, restart intervals of
// whole rows, one optimal Huffman table per component or one shared table.

#include <cstdint>
#include <vector>

namespace telmora::ljpeg {

struct EncodeOptions {
    uint32_t width = 0;       // samples per line of each component
    uint32_t height = 0;
    uint32_t components = 1;  // 1..4, interleaved in the sample rows
    uint32_t precision = 16;  // 2..16
    uint32_t predictor = 1;   // 1..7
    uint32_t pointTransform = 0;
    uint32_t restartRows = 0;     // rows per restart interval, 0 = none
    bool tablePerComponent = true;
    bool bitsAfterCategory16 = false;  // the early-DNG form: 16 zero bits after category 16
};

// samples: height rows of width x components values below 2^precision (the low pointTransform bits are
// dropped).
std::vector<uint8_t> encodeLosslessJpeg(const std::vector<uint16_t>& samples, const EncodeOptions& options);

// Code lengths (counts per length 1..16, and symbols in code order) of a length-limited Huffman code for
// the given frequencies of the symbols 0..16.
void huffmanCode(const std::vector<uint64_t>& frequencies, uint8_t counts[16], std::vector<uint8_t>& symbols);

}  // namespace telmora::ljpeg
