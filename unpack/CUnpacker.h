#pragma once
// Base of the decoders of stored sensor data. A decoder is made over a stream, the offset of its data,
// the sensor size and the active rectangle, then given its data size and byte order. unpaddedSensorData()
// seeks to the data, allocates one buffer and calls the decoder's unpack(), which writes rows of
// width x samplesPerPixel 16-bit samples at unpackedPixels() (rows unpackedRowStride() samples apart).
// sensorData() then moves the active area into the padded layout: kPadding mirrored samples around it.
//
// A new compression plugs in by deriving from CUnpacker (or CDNGUnpackerBase), checking its parameters
// in checkParameters() and decoding in unpack(); decodedSize() enlarges the buffer where the format
// decodes whole tiles past the image's edges.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/CStream.h"
#include "core/SafeInt.h"
#include "unpack/CSensorData.h"
#include "unpack/UnpackGeometry.h"

class CUnpacker : public std::enable_shared_from_this<CUnpacker> {
public:
    // Mirrored samples around the active area in the padded layout (rows and columns on each side).
    static constexpr uint32_t kPadding = 16;

    CUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize, geomRect_t activeRect);
    virtual ~CUnpacker();
    CUnpacker(const CUnpacker&) = delete;
    CUnpacker& operator=(const CUnpacker&) = delete;

    // Byte count of the stored data: clamped to the stream's bytes after the offset, or, with clamping
    // switched off, a count running past them throws.
    virtual void setDataSize(safeuint32 size);
    safeuint32 dataSize() const { return mDataSize; }
    void setClampingAllowed(bool allowed) { mClampingAllowed = allowed; }
    bool clampingAllowed() const { return mClampingAllowed; }

    // 1 little-endian, 2 big-endian; other values throw.
    void setByteOrder(uint32_t order);
    uint32_t byteOrder() const { return mByteOrder; }

    // Samples per pixel of the output and of the stored data (1..4, else throws).
    void setSamplesPerPixel(uint32_t count);
    void setUnpackedSamplesPerPixel(uint32_t count);
    uint32_t samplesPerPixel() const { return mSamplesPerPixel; }
    uint32_t unpackedSamplesPerPixel() const { return mUnpackedSamplesPerPixel; }

    // Exclusive upper limit of the margin search (default 65535) and its switch (default off): when on,
    // padding finds the largest sample below the limit outside the active area (marginMaximum()).
    void setMaximumLimit(uint16_t limit) { mMaximumLimit = limit; }
    uint16_t maximumLimit() const { return mMaximumLimit; }
    void setMarginScan(bool on) { mMarginScan = on; }
    bool marginScan() const { return mMarginScan; }
    uint16_t marginMaximum() const { return mMarginMaximum; }

    // Linearization curve applied to the decoded samples (empty: none).
    virtual void setLinearizationTable(std::vector<uint16_t> table) { mLinearizationTable = std::move(table); }
    const std::vector<uint16_t>& linearizationTable() const { return mLinearizationTable; }
    // Fills table[0 .. 2^bits) for the stored curve: entry i = i << shift, the first min(curve size,
    // capacity) entries the curve values << shift, the rest up to 2^bits the last written entry. bits above
    // 16, or 2^bits above capacity, throw.
    void buildLinearizationLookup(uint16_t* table, uint32_t capacity, uint32_t bits, uint32_t shift) const;

    void setAuxiliarySizes(std::pair<uint32_t, uint32_t> first, std::pair<uint32_t, uint32_t> second);

    // The whole decoded image before padding; made once and kept. Decoding errors throw.
    virtual std::shared_ptr<CSensorData> unpaddedSensorData();
    // The active area in the padded layout with mirrored margins; made once and kept (the unpadded image is
    // released). Throws when decoding gave nothing, the active area leaves the sensor or auxiliary sizes
    // are set.
    std::shared_ptr<CSensorData> sensorData();
    // Bytes from one padded row to the next, known before decoding.
    uint32_t paddedRowBytes() const;

    // Access to the kept samples' storage: false when any of it was discarded.
    bool beginSensorDataAccess();
    void endSensorDataAccess();

    const CStreamRef& stream() const { return mStream; }
    uint32_t dataOffset() const { return mDataOffset; }
    unpackSize_s sensorSize() const { return mSensorSize; }
    geomRect_t activeRect() const { return mActiveRect; }

protected:
    // The decode step: the stream stands at the data offset; write the samples at unpackedPixels().
    virtual void unpack() = 0;
    // Checks the parameters against each other and against the data before the buffer is allocated.
    virtual void checkParameters() {}
    // Size of the decoded area (at least the sensor size); the buffer holds it, the sensor data show the
    // sensor size.
    virtual unpackSize_s decodedSize() const { return mSensorSize; }

    uint16_t* unpackedPixels() const { return mUnpackedPixels; }
    size_t unpackedRowStride() const { return mUnpackedRowStride; }
    // Samples writable at unpackedPixels().
    size_t unpackedCapacity() const { return mUnpackedCapacity; }
    // Applies the linearization curve to the decoded sensor area (nothing without a curve).
    void linearizeUnpacked();
    void storeDataSize(safeuint32 size) { mDataSize = size; }
    // The stored bytes [offset, offset + count) relative to the stream start; throws when they are short.
    std::vector<uint8_t> readBytes(uint32_t offset, uint32_t count) const;

private:
    CStreamRef mStream;
    uint32_t mDataOffset;
    unpackSize_s mSensorSize;
    geomRect_t mActiveRect;
    safeuint32 mDataSize = 0u;
    bool mClampingAllowed = true;
    uint32_t mByteOrder = kStreamBigEndian;
    uint32_t mSamplesPerPixel = 1;
    uint32_t mUnpackedSamplesPerPixel = 1;
    uint16_t mMaximumLimit = 65535;
    bool mMarginScan = false;
    uint16_t mMarginMaximum = 0;
    std::vector<uint16_t> mLinearizationTable;
    std::pair<uint32_t, uint32_t> mAuxiliary[2] = {{0, 0}, {0, 0}};

    uint16_t* mUnpackedPixels = nullptr;
    size_t mUnpackedRowStride = 0;
    size_t mUnpackedCapacity = 0;
    std::shared_ptr<CSensorData> mUnpadded;
    std::shared_ptr<CSensorData> mPadded;
};

using CUnpackerRef = std::shared_ptr<CUnpacker>;

// The unpacker of a pixel buffer: its sensor data are given, nothing is decoded; the data size only
// stored.
class CPixelBufferUnpacker : public CUnpacker {
public:
    CPixelBufferUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize, geomRect_t activeRect,
                         std::shared_ptr<CSensorData> sensorData);
    void setDataSize(safeuint32 size) override;
    // The given sensor data (possibly empty; the padded data then throw).
    std::shared_ptr<CSensorData> unpaddedSensorData() override { return mGiven; }

protected:
    void unpack() override;
    void checkParameters() override;
    unpackSize_s decodedSize() const override;

private:
    std::shared_ptr<CSensorData> mGiven;
};
