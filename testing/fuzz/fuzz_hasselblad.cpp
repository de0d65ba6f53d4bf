// Fuzzes the Hasselblad "SourceInfo" block: the input (after a first byte choosing the byte order) is
// parsed; a block that parses has its crop, orientation and date asked for and, when its sensor is at most
// 1 MP, stitches a sensor of that size filled from the input. Only CTelmoraException may leave the code.
#include <cstddef>
#include <cstdint>

#include "core/CObject.h"
#include "core/CStream.h"
#include "makers/hasselblad/CHasselbladSourceInfo.h"
#include "testing/fuzz/MakerFuzz.h"
#include "unpack/CSensorStorage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const bool big = data[0] & 1;
    CScopedAutoreleasePool pool;
    CStreamRef stream = CStream::createForMemory(data + 1, safeuint32(uint64_t(size - 1)));
    stream->setByteOrder(big ? kStreamBigEndian : kStreamLittleEndian);
    CHasselbladSourceInfo* info = createHasselbladSourceInfo(stream);
    if (!info) return 0;
    maker_fuzz::guarded([&] { info->defaultCrop(); });
    volatile uint32_t sink = info->orientation() + uint32_t(info->captureDate().size());
    (void)sink;
    const uint32_t w = pairLow(info->sensorSize()), h = pairHigh(info->sensorSize());
    if (uint64_t(w) * h == 0 || uint64_t(w) * h > (1u << 20)) return 0;
    auto storage = allocateSensorStorage(size_t(w) * h * 2);
    CSensorData sensor(storage, 0u, h, w, w);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) sensor.row(y)[x] = uint16_t(data[(size_t(y) * w + x) % size] << 4);
    info->applyStitching(sensor);
    return 0;
}
