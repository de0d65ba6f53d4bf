#include "unpack/CDNGUncompressedUnpacker.h"

#include <cstring>

void CDNGUncompressedUnpacker::setBitsPerSample(uint32_t bits) {
    if (bits < 1 || bits > 16) throwTelmoraException();
    mBits = bits;
}

void CDNGUncompressedUnpacker::checkParameters() {
    const unpackSize_s s = sensorSize();
    const uint32_t stored = storedSamplesPerPixel();
    if (samplesPerPixel() > stored) throwTelmoraException();
    const uint64_t rowSamples = uint64_t(s.width) * stored;
    const uint64_t alignedRow = (rowSamples * mBits + 7) / 8;
    const uint64_t aligned = alignedRow * s.height;
    const uint64_t unbroken = (rowSamples * s.height * mBits + 7) / 8;
    const uint64_t have = dataSize().value();
    if (have >= aligned)
        mRowAligned = true;
    else if (have >= unbroken)
        mRowAligned = false;
    else
        throwTelmoraException();  // the data end before the image does
}

void CDNGUncompressedUnpacker::unpack() {
    const unpackSize_s s = sensorSize();
    const uint32_t stored = storedSamplesPerPixel(), spp = samplesPerPixel();
    const size_t rowSamples = size_t(s.width) * stored;
    const size_t stride = unpackedRowStride();
    uint16_t* out = unpackedPixels();
    const bool swap16 = byteOrder() == kStreamBigEndian;

    if (mBits == 16 && stored == spp && stride == rowSamples) {
        // Straight into the buffer, then into host order.
        const size_t bytes = rowSamples * 2 * s.height;
        const auto& st = stream();
        CScopedStreamPosition position(st, safeint32(dataOffset()), kStreamSeekSet);
        st->readExactly(out, safeuint32(uint64_t(bytes)), out, safeuint32(uint64_t(unpackedCapacity() * 2)));
        if (swap16) {
            const size_t n = rowSamples * s.height;
            for (size_t i = 0; i < n; ++i) out[i] = __builtin_bswap16(out[i]);
        }
        linearizeUnpacked();
        return;
    }

    const size_t rowBytes = (rowSamples * mBits + 7) / 8;
    const size_t total = mRowAligned ? rowBytes * s.height : (rowSamples * s.height * mBits + 7) / 8;
    const std::vector<uint8_t> data = readBytes(dataOffset(), uint32_t(total));
    const uint8_t* p = data.data();
    uint64_t bitPos = 0;
    for (uint32_t y = 0; y < s.height; ++y) {
        uint16_t* row = out + size_t(y) * stride;
        if (mBits == 8) {
            const uint8_t* src = p + size_t(y) * rowSamples;
            for (size_t x = 0, o = 0; x < rowSamples; x += stored, o += spp)
                for (uint32_t c = 0; c < spp; ++c) row[o + c] = src[x + c];
        } else if (mBits == 16) {
            const uint8_t* src = p + size_t(y) * rowSamples * 2;
            for (size_t x = 0, o = 0; x < rowSamples; x += stored, o += spp)
                for (uint32_t c = 0; c < spp; ++c) {
                    const uint8_t* b = src + (x + c) * 2;
                    row[o + c] = swap16 ? uint16_t((b[0] << 8) | b[1]) : uint16_t(b[0] | (b[1] << 8));
                }
        } else {
            if (mRowAligned) bitPos = uint64_t(y) * rowBytes * 8;
            for (size_t x = 0; x < rowSamples; ++x) {
                // At most 16 bits spread over 3 bytes; the bytes read lie inside data by the size check.
                const size_t byte = size_t(bitPos >> 3);
                const uint32_t shift = uint32_t(bitPos & 7);
                uint32_t w = uint32_t(p[byte]) << 16;
                if (byte + 1 < total) w |= uint32_t(p[byte + 1]) << 8;
                if (byte + 2 < total) w |= p[byte + 2];
                const uint16_t v = uint16_t((w >> (24 - shift - mBits)) & ((1u << mBits) - 1));
                bitPos += mBits;
                const size_t pixel = x / stored, c = x % stored;
                if (c < spp) row[pixel * spp + c] = v;
            }
        }
    }
    linearizeUnpacked();
}

CDNGUncompressedLinearizedUnpacker::CDNGUncompressedLinearizedUnpacker(CStreamRef stream, uint32_t dataOffset,
                                                                       unpackSize_s sensorSize, geomRect_t activeRect,
                                                                       std::array<double, 4> blackLevels)
    : CDNGUncompressedUnpacker(std::move(stream), dataOffset, sensorSize, activeRect), mBlackLevels(blackLevels) {}
