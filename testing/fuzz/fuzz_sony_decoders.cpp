// Fuzz target of the Sony decoders. The first five bytes choose the width and height (little-endian u16
// each, capped) and the decoder (byte 4: bit 0 the compressed layout, else the A100 column coding; bit 1 a
// data size of 0 for the A100 decoder); for the compressed layout eight more bytes are the curve's
// breakpoints. The rest is the data. Only CTelmoraException may leave a decoder, and every sample is read.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/CStream.h"
#include "core/CTelmoraException.h"
#include "unpack/CSonyA100Unpacker.h"
#include "unpack/CSonyCompressedUnpacker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 13) return 0;
    const uint32_t width = (uint32_t(data[0]) | uint32_t(data[1]) << 8) % 1200 + 1;
    const uint32_t height = (uint32_t(data[2]) | uint32_t(data[3]) << 8) % 64 + 1;
    const uint8_t flags = data[4];
    try {
        auto stream = CStream::createForMemory(data, uint32_t(size));
        const geomRect_t rect = makeGeomRect(0, 0, int32_t(width), int32_t(height));
        std::shared_ptr<CUnpacker> u;
        uint32_t offset = 5;
        if (flags & 1) {
            std::vector<uint16_t> breakpoints;
            for (int i = 0; i < 4; ++i) breakpoints.push_back(uint16_t(data[5 + 2 * i] | data[6 + 2 * i] << 8));
            offset = 13;
            auto c = std::make_shared<CSonyCompressedUnpacker>(stream, offset, unpackSize_s{width, height}, rect);
            c->setCurveBreakpoints(breakpoints);
            u = c;
        } else {
            u = std::make_shared<CSonyA100Unpacker>(stream, offset, unpackSize_s{width, height}, rect);
        }
        u->setDataSize(flags & 2 && !(flags & 1) ? 0u : uint32_t(size - offset));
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
