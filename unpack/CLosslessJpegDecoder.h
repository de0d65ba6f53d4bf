#pragma once
// Decoder of one lossless JPEG image (ITU-T T.81 process 14, SOF3): predictors 1 to 7, 1 to 4 interleaved
// components sampled 1x1, 2 to 16 bits, point transform, restart intervals of whole rows. The headers are
// read and checked by the constructor; decode() writes the samples, rows of width x components values.
//
// Two maker forms are accepted when asked for:
// - subsampled luma (Canon's reduced-resolution raws): three components, the first sampled 2x1 or 2x2.
//   One row of the scan is one row of MCUs (width / 2 of them), each MCU its 2 or 4 luma units followed
//   by the two chroma units, so a row holds width / 2 x (units) samples. Luma units are predicted from the
//   luma unit decoded before them, the row's first one from the first one of the row above; chroma units
//   from the same unit of the MCU before, the row's first from the row above (predictor 1 only).
// - predictor 8 (Hasselblad's form, one component): each row is decoded in pairs, the two codes of a
//   pair first and then their two differences; the even and the odd samples of a row each add their
//   difference to the sample two before, both starting at 0x8000 at the start of every row. The coded
//   bits are read from 32-bit little-endian words (no byte stuffing), a difference of category 16 has
//   16 bits as well, and the frame header of the single component is followed by one byte.

#include <array>
#include <cstddef>
#include <cstdint>

#include "unpack/CHuffmanTable.h"

class CLosslessJpegDecoder {
public:
    enum : uint32_t {
        kAcceptSubsampledLuma = 1,
        kAcceptPairPredictor = 2,
    };

    // Reads the markers from SOI through SOS; throws for anything that is not a decodable lossless scan
    // (of the forms the flags accept).
    CLosslessJpegDecoder(const uint8_t* data, size_t size, uint32_t flags = 0);

    uint32_t width() const { return width_; }          // samples per line of each component (the frame's)
    uint32_t height() const { return height_; }
    uint32_t components() const { return components_; }
    uint32_t precision() const { return precision_; }
    uint32_t predictor() const { return predictor_; }
    uint32_t pointTransform() const { return pointTransform_; }
    uint32_t restartInterval() const { return restartInterval_; }
    // Luma units per MCU: 1, or 2 or 4 for subsampled luma.
    uint32_t lumaUnits() const { return lumaUnits_; }
    // Samples of one decoded row: MCUs x units per MCU.
    size_t rowSamples() const { return size_t(mcuColumns_) * units_; }

    // Some early DNG writers put 16 bits after the code of the difference category 16.
    void setBitsAfterCategory16(bool on) { bitsAfter16_ = on; }

    // Decodes every row: row r goes to out + r * stride, rowSamples() values. outSamples is the number of
    // samples writable at out. Truncated or corrupt data throws.
    void decode(uint16_t* out, size_t outSamples, size_t stride) const;

private:
    template <int Predictor, int Components>
    void decodeRows(uint16_t* out, size_t stride) const;
    template <int LumaUnits>
    void decodeSubsampledRows(uint16_t* out, size_t stride) const;
    void decodePairRows(uint16_t* out, size_t stride) const;

    const uint8_t* data_;
    size_t size_;
    size_t scanOffset_ = 0;
    uint32_t width_ = 0, height_ = 0, components_ = 0, precision_ = 0;
    uint32_t predictor_ = 0, pointTransform_ = 0, restartInterval_ = 0;
    uint32_t lumaUnits_ = 1, units_ = 0, mcuColumns_ = 0;
    bool bitsAfter16_ = false;
    std::array<CHuffmanTable, 4> tables_;
    std::array<const CHuffmanTable*, 4> componentTable_{};
    // The table of each unit of an MCU.
    std::array<const CHuffmanTable*, 6> unitTable_{};
};
