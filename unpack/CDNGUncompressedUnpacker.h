#pragma once
// DNG Compression 1: samples of 8 or 16 bits (16 in the data's byte order), or packed most significant
// bit first at other depths (1..16). Packed rows start on a byte boundary; data exactly as long as an
// unbroken bit stream are read as one.

#include <array>

#include "unpack/CDNGUnpackerBase.h"

class CDNGUncompressedUnpacker : public CDNGUnpackerBase {
public:
    using CDNGUnpackerBase::CDNGUnpackerBase;
    void setBitsPerSample(uint32_t bits);
    uint32_t bitsPerSample() const { return mBits; }

protected:
    void checkParameters() override;
    void unpack() override;

private:
    uint32_t mBits = 16;
    bool mRowAligned = true;
};

// LinearRaw Compression 1, delivered with samplesPerPixel (3) samples per pixel; the black levels are kept
// for the raw image.
class CDNGUncompressedLinearizedUnpacker : public CDNGUncompressedUnpacker {
public:
    CDNGUncompressedLinearizedUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize,
                                       geomRect_t activeRect, std::array<double, 4> blackLevels);
    const std::array<double, 4>& blackLevels() const { return mBlackLevels; }

private:
    std::array<double, 4> mBlackLevels;
};
