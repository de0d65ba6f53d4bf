#include "unpack/CDNGUncompressedUnpacker.h"

#include <algorithm>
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
    // Row-aligned data are read in blocks of rows through a small buffer; an unbroken bit stream at once.
    const uint32_t blockRows =
        mRowAligned ? uint32_t(std::clamp<size_t>((size_t(1) << 20) / std::max<size_t>(rowBytes, 1), 1, s.height)) : s.height;
    std::vector<uint8_t> data;
    uint64_t cache = 0;
    int cached = 0;
    const uint8_t* q = nullptr;
    for (uint32_t y0 = 0; y0 < s.height; y0 += blockRows) {
        const uint32_t rows = std::min(blockRows, s.height - y0);
        const size_t total = mRowAligned ? rowBytes * rows : (rowSamples * s.height * mBits + 7) / 8;
        data = readBytes(uint32_t(dataOffset() + (mRowAligned ? size_t(y0) * rowBytes : 0)), uint32_t(total));
        const uint8_t* p = data.data();
        const uint8_t* end = p + data.size();
        for (uint32_t y = y0; y < y0 + rows; ++y) {
            const size_t r = mRowAligned ? y - y0 : y;
            uint16_t* row = out + size_t(y) * stride;
            if (mBits == 8) {
                const uint8_t* src = p + r * rowSamples;
                for (size_t x = 0, o = 0; x < rowSamples; x += stored, o += spp)
                    for (uint32_t c = 0; c < spp; ++c) row[o + c] = src[x + c];
                continue;
            }
            if (mBits == 16) {
                const uint8_t* src = p + r * rowSamples * 2;
                for (size_t x = 0, o = 0; x < rowSamples; x += stored, o += spp)
                    for (uint32_t c = 0; c < spp; ++c) {
                        const uint8_t* b = src + (x + c) * 2;
                        row[o + c] = swap16 ? uint16_t((b[0] << 8) | b[1]) : uint16_t(b[0] | (b[1] << 8));
                    }
                continue;
            }
            // Most significant bit first through a bit cache; rows restart on their byte boundary unless
            // the data are one unbroken bit stream.
            if (mRowAligned || y == 0) {
                q = p + (mRowAligned ? r * rowBytes : 0);
                cache = 0;
                cached = 0;
            }
            const uint32_t mask = (1u << mBits) - 1;
            const int bits = int(mBits);
            if (stored == 1 && spp == 1) {
                size_t x = 0;
                // Whole 64-bit loads while 8 bytes remain; each refill serves at least three samples.
                while (x < rowSamples && end - q >= 8) {
                    uint64_t v;
                    std::memcpy(&v, q, 8);
                    v = __builtin_bswap64(v);
                    const int take = (63 - cached) >> 3;
                    cache = (cache << (take * 8)) | (v >> (64 - take * 8));
                    q += take;
                    cached += take * 8;
                    while (cached >= bits && x < rowSamples) {
                        cached -= bits;
                        row[x++] = uint16_t((cache >> cached) & mask);
                    }
                }
                for (; x < rowSamples; ++x) {
                    while (cached < bits) {
                        cache = (cache << 8) | (q < end ? *q++ : 0u);
                        cached += 8;
                    }
                    cached -= bits;
                    row[x] = uint16_t((cache >> cached) & mask);
                }
                continue;
            }
            for (size_t x = 0, o = 0; x < rowSamples; x += stored, o += spp) {
                for (uint32_t c = 0; c < stored; ++c) {
                    if (cached < int(mBits)) {
                        if (end - q >= 8) {
                            uint64_t v;
                            std::memcpy(&v, q, 8);
                            v = __builtin_bswap64(v);
                            const int take = (63 - cached) >> 3;
                            cache = (cache << (take * 8)) | (v >> (64 - take * 8));
                            q += take;
                            cached += take * 8;
                        } else {
                            while (cached < int(mBits)) {
                                cache = (cache << 8) | (q < end ? *q++ : 0u);
                                cached += 8;
                            }
                        }
                    }
                    cached -= int(mBits);
                    const uint16_t v = uint16_t((cache >> cached) & mask);
                    if (c < spp) row[o + c] = v;
                }
            }
        }
        if (!mRowAligned) break;
    }
    linearizeUnpacked();
}

CDNGUncompressedLinearizedUnpacker::CDNGUncompressedLinearizedUnpacker(CStreamRef stream, uint32_t dataOffset,
                                                                       unpackSize_s sensorSize, geomRect_t activeRect,
                                                                       std::array<double, 4> blackLevels)
    : CDNGUncompressedUnpacker(std::move(stream), dataOffset, sensorSize, activeRect), mBlackLevels(blackLevels) {}
