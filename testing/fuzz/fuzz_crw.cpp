// Fuzz target of the CRW compression decoder. The first five bytes choose the width (a multiple of 8)
// and height (little-endian u16 each, capped), the table set (bits 0-1 of byte 4, 3 is refused) and
// whether low bits come first (bit 2); the rest is the data. Only CTelmoraException may leave the
// decoder, and every decoded sample is read.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/CStream.h"
#include "core/CTelmoraException.h"
#include "unpack/CCanonCompressedUnpacker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint32_t width = ((uint32_t(data[0]) | uint32_t(data[1]) << 8) % 128 + 1) * 8;
    const uint32_t height = (uint32_t(data[2]) | uint32_t(data[3]) << 8) % 64 + 1;
    const uint8_t flags = data[4];
    try {
        auto stream = CStream::createForMemory(data, uint32_t(size));
        auto u = std::make_shared<CCanonCompressedUnpacker>(stream, 5u, unpackSize_s{width, height},
                                                            makeGeomRect(0, 0, int32_t(width), int32_t(height)));
        u->setDecoderTable(flags & 3);
        u->setLowBitsPresent(flags & 4);
        u->setDataSize(uint32_t(size - 5));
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
