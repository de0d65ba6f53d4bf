#include "unpack/CDNGLosslessJpegUnpacker.h"

#include <algorithm>
#include <cstring>

#include "unpack/CLosslessJpegDecoder.h"

void CDNGLosslessJpegUnpacker::decodeTile(const std::vector<uint8_t>& bytes, uint32_t x, uint32_t y) {
    CLosslessJpegDecoder decoder(bytes.data(), bytes.size());
    // Early DNG writers put 16 bits after category 16.
    decoder.setBitsAfterCategory16(dngVersion() != 0 && dngVersion() < 0x01010000);

    const uint32_t stored = storedSamplesPerPixel(), spp = samplesPerPixel();
    if (spp > stored) throwTelmoraException();
    const size_t tileRow = size_t(tileWidth()) * stored;
    const size_t jpegRow = decoder.rowSamples();
    const uint64_t jpegSamples = uint64_t(jpegRow) * decoder.height();
    const uint64_t tileSamples = uint64_t(tileRow) * tileLength();
    // The JPEG fills its tile, or at least the tile's rows inside the image (a last, shorter strip).
    const uint32_t height = sensorSize().height;
    const uint32_t rowsInImage = uint32_t(std::min<uint64_t>(tileLength(), height - std::min(y, height)));
    if (jpegSamples < uint64_t(tileRow) * rowsInImage) throwTelmoraException();
    const uint32_t rows = uint32_t(std::min<uint64_t>(tileLength(), jpegSamples / tileRow));

    if (jpegSamples >= tileSamples && jpegRow == tileRow && decoder.height() == tileLength() && stored == spp) {
        decoder.decode(tileOrigin(x, y), capacityFrom(x, y), unpackedRowStride());
        return;
    }
    // Other shapes: decode, then lay the samples into the tile's rows in order.
    std::vector<uint16_t> samples(static_cast<size_t>(jpegSamples));
    decoder.decode(samples.data(), samples.size(), jpegRow);
    for (uint32_t r = 0; r < rows; ++r) {
        const uint16_t* src = samples.data() + size_t(r) * tileRow;
        uint16_t* dst = tileOrigin(x, y) + size_t(r) * unpackedRowStride();
        if (stored == spp) {
            std::memcpy(dst, src, tileRow * 2);
        } else {
            for (uint32_t p = 0; p < tileWidth(); ++p)
                for (uint32_t c = 0; c < spp; ++c) dst[size_t(p) * spp + c] = src[size_t(p) * stored + c];
        }
    }
}

CDNGLosslessJpegLinearizedUnpacker::CDNGLosslessJpegLinearizedUnpacker(CStreamRef stream, uint32_t dataOffset,
                                                                       unpackSize_s sensorSize,
                                                                       unpackSize_s tileAlignedSize,
                                                                       geomRect_t activeRect,
                                                                       std::array<double, 4> blackLevels)
    : CDNGLosslessJpegUnpacker(std::move(stream), dataOffset, sensorSize, tileAlignedSize, activeRect),
      mBlackLevels(blackLevels) {}

CLjpgUnpacker::CLjpgUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s tileAlignedSize,
                             geomRect_t activeRect, std::string make, std::string model)
    : CDNGLosslessJpegUnpacker(std::move(stream), dataOffset, tileAlignedSize, tileAlignedSize, activeRect),
      mMake(std::move(make)),
      mModel(std::move(model)) {}
