#pragma once
// Maker lossless JPEG: the data at the offset are one lossless JPEG of the whole sensor. Its samples, row
// after row, fill the image in vertical slices: the first slice's rows top to bottom, then the next
// slice's, left to right (Canon's CR2 layout; without slices one slice spans the image). The slice widths
// must add up to the sensor width and the JPEG must hold exactly the sensor's samples.
//
// CLosslessJpegRestartUnpacker: the same over JPEGs with restart intervals (the decoder resets the
// predictors at each marker). CHasselbladUnpacker: JPEGs of predictor 8 (CLosslessJpegDecoder.h).
// CLosslessJpegSRawUnpacker: Canon's reduced-resolution raws, three samples per pixel.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "unpack/CUnpacker.h"

class CLosslessJpegDecoder;

class CLosslessJpegUnpacker : public CUnpacker {
public:
    using CUnpacker::CUnpacker;

    void setSlices(std::vector<uint32_t> widths) { mSlices = std::move(widths); }
    const std::vector<uint32_t>& slices() const { return mSlices; }

protected:
    void checkParameters() override;
    void unpack() override;
    // The decoder flags of the family's form.
    virtual uint32_t decoderFlags() const { return 0; }
    // The slice widths in samples (the given ones, or one slice of the image's row).
    std::vector<uint32_t> sliceWidths(uint32_t rowSamples) const;
    // Decodes the whole JPEG into samples (its rows in order).
    static std::vector<uint16_t> decodeWhole(const CLosslessJpegDecoder& decoder);

private:
    std::vector<uint32_t> mSlices;
};

class CLosslessJpegRestartUnpacker : public CLosslessJpegUnpacker {
public:
    using CLosslessJpegUnpacker::CLosslessJpegUnpacker;
};

class CHasselbladUnpacker : public CLosslessJpegUnpacker {
public:
    using CLosslessJpegUnpacker::CLosslessJpegUnpacker;

    // An object the decoded data depend on (a calibration header), kept as long as the unpacker.
    void setRetainedObject(std::shared_ptr<const void> object) { mRetained = std::move(object); }

protected:
    uint32_t decoderFlags() const override;

private:
    std::shared_ptr<const void> mRetained;
};

// The luma and chroma of the JPEG (2x1 or 2x2 luma units per MCU, chroma offset by 16384) become three
// camera samples per pixel: chroma is given to every pixel (the MCU's own at its first column, the mean of
// the neighbours at the others, and for 2x2 the mean of the rows above and below in the odd rows), then
// converted and scaled by the multipliers (1024 = 1.0), as dcraw 9.28 converts Canon's sRAW:
// - the integer form (flag set): Cb and Cr times 4 plus the hue, then
//   R = Y + ((50 Cb + 22929 Cr) >> 14), G = Y + ((-5640 Cb - 11751 Cr) >> 14), B = Y + ((29040 Cb - 101 Cr) >> 14);
//   the hue is 4 x (luma units) with value 0, 2 x (luma units - 1) otherwise;
// - the older form (flag clear): Y less 512 when value is not 0, then R = Y + Cr, B = Y + Cb,
//   G = Y + ((-778 Cb - 2048 Cr) >> 12).
// Results are clipped to 0..65535.
class CLosslessJpegSRawUnpacker : public CLosslessJpegUnpacker {
public:
    CLosslessJpegSRawUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize, geomRect_t activeRect,
                              std::array<uint32_t, 3> multipliers, bool integerForm, uint32_t value);

protected:
    void checkParameters() override;
    void unpack() override;
    uint32_t decoderFlags() const override;

private:
    std::array<uint32_t, 3> mMultipliers;
    bool mIntegerForm;
    uint32_t mValue;
};
