#pragma once
// Previews inside a raw file: JPEG previews handed to the host by offset and length, and uncompressed
// 8-bit RGB strip previews read into a pixel buffer.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/CStream.h"
#include "parsing/ParserTypes.h"
#include "platform/basekit/Values.h"
#include "platform/sorvex/Sorvex.h"
#include "unpack/UnpackGeometry.h"

class CImageBlockSet;

class CEmbeddedThumbnail {
public:
    CEmbeddedThumbnail(uint64_t packedSize, uint32_t orientation) : mSize(packedSize), mOrientation(orientation) {}
    virtual ~CEmbeddedThumbnail() = default;

    virtual uint64_t dataOffset() = 0;
    virtual uint64_t dataLength() = 0;
    // "{offset, length}" (autoreleased) for JPEG previews, null otherwise.
    virtual bk::String* rangeDescription();
    // Reads the preview's pixels (width x height x 3 bytes) into destination; JPEG previews throw.
    virtual void readPixels(const CStreamRef& stream, uint8_t* destination);
    // A set (autoreleased) of one 8-bit RGB block of the preview's size filled by readPixels; the request
    // rectangle and size are the host's.
    virtual CImageBlockSet* createImage(const CStreamRef& stream, SXImageProviderRef provider,
                                        const geomRect_t& rect, const geomSize_t& size);

    uint64_t packedSize() const { return mSize; }
    uint32_t width() const { return pairLow(mSize); }
    uint32_t height() const { return pairHigh(mSize); }
    uint32_t orientation() const { return mOrientation; }
    void setOrientation(uint32_t orientation) { mOrientation = orientation; }

private:
    uint64_t mSize;
    uint32_t mOrientation;
};

class CEmbeddedJPEGThumbnail : public CEmbeddedThumbnail {
public:
    CEmbeddedJPEGThumbnail(uint64_t packedSize, uint32_t orientation, uint64_t offset, uint64_t length)
        : CEmbeddedThumbnail(packedSize, orientation), jpegOffset(offset), jpegLength(length) {}

    uint64_t dataOffset() override { return jpegOffset; }
    uint64_t dataLength() override { return jpegLength; }
    bk::String* rangeDescription() override;

    uint64_t jpegOffset;
    uint64_t jpegLength;
};

class CEmbeddedTIFFThumbnail : public CEmbeddedThumbnail {
public:
    CEmbeddedTIFFThumbnail(uint64_t packedSize, uint32_t orientation, std::vector<uint32_t> offsets,
                           std::vector<uint32_t> byteCounts)
        : CEmbeddedThumbnail(packedSize, orientation),
          stripOffsetList(std::move(offsets)),
          stripByteCountList(std::move(byteCounts)) {}

    uint64_t dataOffset() override;
    uint64_t dataLength() override;
    void readPixels(const CStreamRef& stream, uint8_t* destination) override;
    // Whether the strips hold at least the width x height x 3 bytes of the image: strips that cannot
    // fill it are no preview.
    bool fillsImage();

    virtual size_t stripCount() { return stripOffsetList.size(); }
    virtual uint32_t stripOffset(size_t index) { return index < stripOffsetList.size() ? stripOffsetList[index] : 0; }
    virtual uint32_t stripByteCount(size_t index) {
        return index < stripByteCountList.size() ? stripByteCountList[index] : 0;
    }

    std::vector<uint32_t> stripOffsetList;
    std::vector<uint32_t> stripByteCountList;
};
