#pragma once
// Decoder of one lossless JPEG image (ITU-T T.81 process 14, SOF3): predictors 1 to 7, 1 to 4 interleaved
// components sampled 1x1, 2 to 16 bits, point transform, restart intervals of whole rows. The headers are
// read and checked by the constructor; decode() writes the samples, rows of width x components values.

#include <array>
#include <cstddef>
#include <cstdint>

#include "unpack/CHuffmanTable.h"

class CLosslessJpegDecoder {
public:
    // Reads the markers from SOI through SOS; throws for anything that is not a decodable lossless scan.
    CLosslessJpegDecoder(const uint8_t* data, size_t size);

    uint32_t width() const { return width_; }          // samples per line of each component
    uint32_t height() const { return height_; }
    uint32_t components() const { return components_; }
    uint32_t precision() const { return precision_; }
    uint32_t predictor() const { return predictor_; }
    uint32_t pointTransform() const { return pointTransform_; }
    uint32_t restartInterval() const { return restartInterval_; }
    size_t rowSamples() const { return size_t(width_) * components_; }

    // Some early DNG writers put 16 bits after the code of the difference category 16.
    void setBitsAfterCategory16(bool on) { bitsAfter16_ = on; }

    // Decodes every row: row r goes to out + r * stride, rowSamples() values. outSamples is the number of
    // samples writable at out. Truncated or corrupt data throws.
    void decode(uint16_t* out, size_t outSamples, size_t stride) const;

private:
    template <int Predictor, int Components>
    void decodeRows(uint16_t* out, size_t stride) const;

    const uint8_t* data_;
    size_t size_;
    size_t scanOffset_ = 0;
    uint32_t width_ = 0, height_ = 0, components_ = 0, precision_ = 0;
    uint32_t predictor_ = 0, pointTransform_ = 0, restartInterval_ = 0;
    bool bitsAfter16_ = false;
    std::array<CHuffmanTable, 4> tables_;
    std::array<const CHuffmanTable*, 4> componentTable_{};
};
