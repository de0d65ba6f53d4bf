// Fuzz target of the Nikon compressed-data decoder. The first seven bytes choose the width and height
// (little-endian u16 each, capped), the depth and byte order (byte 4: bit 0 14 bits, bit 1 big-endian) and
// where the compression data end (bytes 5-6, the length of the compression data that follow); the rest is
// the bit stream. Only CTelmoraException may leave the decoder, and every decoded sample is read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/CStream.h"
#include "core/CTelmoraException.h"
#include "unpack/CNikonCompressedUnpacker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7) return 0;
    const uint32_t width = (uint32_t(data[0]) | uint32_t(data[1]) << 8) % 1200 + 1;
    const uint32_t height = (uint32_t(data[2]) | uint32_t(data[3]) << 8) % 64 + 1;
    const uint8_t flags = data[4];
    const size_t metaLength = std::min<size_t>(uint32_t(data[5]) | uint32_t(data[6]) << 8, size - 7);
    const uint32_t dataOffset = uint32_t(7 + metaLength);
    try {
        auto stream = CStream::createForMemory(data, uint32_t(size));
        auto u = std::make_shared<CNikonCompressedUnpacker>(stream, dataOffset, unpackSize_s{width, height},
                                                            makeGeomRect(0, 0, int32_t(width), int32_t(height)),
                                                            flags & 1 ? 14 : 12, 7);
        u->setDataSize(uint32_t(size - dataOffset));
        u->setByteOrder(flags & 2 ? kStreamBigEndian : kStreamLittleEndian);
        auto samples = u->unpaddedSensorData();
        uint32_t sum = 0;
        for (uint32_t y = 0; y < samples->height(); ++y)
            for (uint32_t x = 0; x < samples->width(); ++x) sum += samples->row(y)[x];
        volatile uint32_t sink = sum;
        (void)sink;
    } catch (CTelmoraException* e) {
        delete e;
    }
    return 0;
}
