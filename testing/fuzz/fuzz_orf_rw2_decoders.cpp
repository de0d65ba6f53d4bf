// Fuzz target of the Olympus and Panasonic decoders. The first five bytes choose the width and height
// (little-endian u16 each, capped) and the decoder (byte 4 modulo 3: the E-410 coding, the Panasonic
// compressed blocks, the E-300 groups); the rest is the data. Only CTelmoraException may leave a decoder,
// and every sample is read.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/CStream.h"
#include "core/CTelmoraException.h"
#include "unpack/COlympusE300Unpacker.h"
#include "unpack/COlympusE410Unpacker.h"
#include "unpack/CPanasonicUnpacker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    uint32_t width = (uint32_t(data[0]) | uint32_t(data[1]) << 8) % 1200 + 1;
    const uint32_t height = (uint32_t(data[2]) | uint32_t(data[3]) << 8) % 64 + 1;
    const uint32_t kind = data[4] % 3;
    if (kind == 2) width += width & 1;
    try {
        auto stream = CStream::createForMemory(data, uint32_t(size));
        const geomRect_t rect = makeGeomRect(0, 0, int32_t(width), int32_t(height));
        const unpackSize_s sensor{width, height};
        std::shared_ptr<CUnpacker> u;
        if (kind == 0) u = std::make_shared<COlympusE410Unpacker>(stream, 5, sensor, rect);
        if (kind == 1) u = std::make_shared<CPanasonicUnpacker>(stream, 5, sensor, rect);
        if (kind == 2) u = std::make_shared<COlympusE300Unpacker>(stream, 5, sensor, rect);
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
