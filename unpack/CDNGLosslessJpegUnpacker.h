#pragma once
// DNG Compression 7: one lossless JPEG per tile (or one for a stripped image). The JPEG's rows of
// width x components samples fill the tile's rows of tileWidth x samples-per-pixel samples in order.

#include <array>
#include <string>

#include "unpack/CDNGUnpackerBase.h"

class CDNGLosslessJpegUnpacker : public CDNGTiledUnpacker {
public:
    using CDNGTiledUnpacker::CDNGTiledUnpacker;

protected:
    void decodeTile(const std::vector<uint8_t>& bytes, uint32_t x, uint32_t y) override;
    void finishTiles() override { linearizeUnpacked(); }
    // Each sample's code takes at least one bit.
    uint64_t maximumSamplesPerByte() const override { return 8; }
};

// LinearRaw Compression 7, delivered with samplesPerPixel (3) samples per pixel.
class CDNGLosslessJpegLinearizedUnpacker : public CDNGLosslessJpegUnpacker {
public:
    CDNGLosslessJpegLinearizedUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize,
                                       unpackSize_s tileAlignedSize, geomRect_t activeRect,
                                       std::array<double, 4> blackLevels);
    const std::array<double, 4>& blackLevels() const { return mBlackLevels; }

private:
    std::array<double, 4> mBlackLevels;
};

// Compression 7 outside DNG: the data at the offset are one lossless JPEG of the whole image. The make and
// model select maker flavours; none is known yet, so every camera gets the plain decoding.
class CLjpgUnpacker : public CDNGLosslessJpegUnpacker {
public:
    CLjpgUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s tileAlignedSize, geomRect_t activeRect,
                  std::string make, std::string model);

private:
    std::string mMake, mModel;
};
