#pragma once
// The DNG unpackers: common DNG state, and the tile machinery of the compressed forms (tiles decoded in
// parallel; a stripped file is one tile of the sensor's size).

#include <array>
#include <vector>

#include "unpack/CUnpacker.h"

class CDNGUnpackerBase : public CUnpacker {
public:
    using CUnpacker::CUnpacker;

    // Four version bytes, the first highest (1.4.0.0 = 0x01040000).
    void setDNGVersion(uint32_t version) { mDNGVersion = version; }
    uint32_t dngVersion() const { return mDNGVersion; }
    // The file's SamplesPerPixel (1..4).
    void setFileSamplesPerPixel(uint32_t count);
    uint32_t fileSamplesPerPixel() const { return mFileSamplesPerPixel; }
    // 1: one sample per site (the first stored one); 2: two samples per site, interleaved (data stored with
    // at least two samples per pixel, as the wide SuperCCD layout); other values throw.
    void setLayoutMode(uint32_t mode);
    uint32_t layoutMode() const { return mLayoutMode; }

protected:
    // Samples per stored pixel: the file's count, or the unpacked count where the caller set that one.
    uint32_t storedSamplesPerPixel() const;

private:
    uint32_t mDNGVersion = 0;
    uint32_t mFileSamplesPerPixel = 0;
    uint32_t mLayoutMode = 1;
};

class CDNGTiledUnpacker : public CDNGUnpackerBase {
public:
    CDNGTiledUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize, unpackSize_s tileAlignedSize,
                      geomRect_t activeRect);

    // Tile width and length (pixels), and per tile its offset and byte count in the stream, row by row.
    void setTileLayout(uint32_t tileWidth, uint32_t tileLength, std::vector<uint32_t> offsets,
                       std::vector<uint32_t> byteCounts);
    uint32_t tileWidth() const { return mTileWidth; }
    uint32_t tileLength() const { return mTileLength; }
    unpackSize_s tileAlignedSize() const { return mTileAlignedSize; }

protected:
    void checkParameters() override;
    unpackSize_s decodedSize() const override;
    void unpack() override;
    void unpackTiles();

    // Decodes one tile's bytes into the buffer at (x, y) pixels, a tile of tileWidth x tileLength. Runs on
    // worker threads, concurrently with other tiles.
    virtual void decodeTile(const std::vector<uint8_t>& bytes, uint32_t x, uint32_t y) = 0;
    // After all tiles: corrections over the whole decoded area.
    virtual void finishTiles() {}
    // The most samples one byte of compressed data can hold, which bounds the image size by the data
    // before the buffer is allocated.
    virtual uint64_t maximumSamplesPerByte() const = 0;

    uint16_t* tileOrigin(uint32_t x, uint32_t y) const {
        return unpackedPixels() + size_t(y) * unpackedRowStride() + size_t(x) * samplesPerPixel();
    }
    // Samples writable from tileOrigin(x, y) on.
    size_t capacityFrom(uint32_t x, uint32_t y) const {
        return unpackedCapacity() - (size_t(y) * unpackedRowStride() + size_t(x) * samplesPerPixel());
    }

private:
    unpackSize_s mTileAlignedSize;
    uint32_t mTileWidth = 0;
    uint32_t mTileLength = 0;
    std::vector<uint32_t> mOffsets;
    std::vector<uint32_t> mByteCounts;
    uint32_t mTilesAcross = 0;
    uint32_t mTilesDown = 0;
};
