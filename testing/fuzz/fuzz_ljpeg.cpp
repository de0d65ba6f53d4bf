// Fuzz target of the lossless JPEG decoder and its unpackers: headers, Huffman tables, entropy-coded data,
// restart markers, slices and Canon's YCbCr raws. The last input byte selects the early-DNG category-16
// form (bit 0) and the road (bits 1-2): the decoder alone, the sliced unpacker, the restart unpacker or the
// sRAW unpacker. For the unpackers the byte before it chooses the slices: its low nibble their count,
// the high nibble the first slices' width in eighths of the row. Only CTelmoraException may leave.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/CStream.h"
#include "core/CTelmoraException.h"
#include "unpack/CLosslessJpegDecoder.h"
#include "unpack/CLosslessJpegUnpacker.h"

namespace {

constexpr size_t kMaxSamples = size_t(1) << 22;

void readAll(CUnpacker& u) {
    auto samples = u.unpaddedSensorData();
    uint32_t sum = 0;
    const size_t perRow = size_t(samples->width()) * u.samplesPerPixel();
    for (uint32_t y = 0; y < samples->height(); ++y)
        for (size_t x = 0; x < perRow; ++x) sum += samples->row(y)[x];
    volatile uint32_t sink = sum;
    (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t flags = data[size - 1];
    const uint32_t road = (flags >> 1) & 3;
    try {
        if (road == 0) {
            CLosslessJpegDecoder decoder(data, size - 1);
            decoder.setBitsAfterCategory16(flags & 1);
            // Keep the output buffer small: headers may promise up to 65535 x 65535 x 4 samples.
            const size_t samples = decoder.rowSamples() * decoder.height();
            if (samples > kMaxSamples) return 0;
            std::vector<uint16_t> out(samples);
            decoder.decode(out.data(), out.size(), decoder.rowSamples());
            return 0;
        }
        const size_t length = size - 2;
        const uint8_t sliceByte = data[size - 2];
        // The sensor the JPEG's header promises (the unpackers check it against the frame).
        CLosslessJpegDecoder header(data, length);
        const uint32_t rowSamples = uint32_t(header.rowSamples()), height = uint32_t(header.height());
        if (size_t(rowSamples) * height > kMaxSamples || rowSamples == 0 || height == 0) return 0;
        auto stream = CStream::createForMemory(data, uint32_t(length));
        if (road == 3) {
            // Three samples per pixel: the width in pixels is the row's samples / 3, rounded down.
            const uint32_t width = rowSamples / 3 ? rowSamples / 3 : 1;
            auto u = std::make_shared<CLosslessJpegSRawUnpacker>(
                stream, 0u, unpackSize_s{width, height}, makeGeomRect(0, 0, int32_t(width), int32_t(height)),
                std::array<uint32_t, 3>{uint32_t(1024 + sliceByte), 1024u, uint32_t(2048 - sliceByte)}, flags & 8,
                uint32_t(flags >> 4));
            u->setClampingAllowed(false);
            u->setDataSize(uint32_t(length));
            u->setSamplesPerPixel(3);
            readAll(*u);
            return 0;
        }
        const uint32_t width = rowSamples;
        std::vector<uint32_t> slices;
        const uint32_t count = sliceByte & 15, first = (width * (sliceByte >> 4)) / 8;
        for (uint32_t i = 0; i + 1 < count; ++i) slices.push_back(first);
        if (count) slices.push_back(width > first * (count - 1) ? width - first * (count - 1) : (flags & 8 ? 1 : 0));
        std::shared_ptr<CLosslessJpegUnpacker> u;
        const geomRect_t rect = makeGeomRect(0, 0, int32_t(width), int32_t(height));
        if (road == 1)
            u = std::make_shared<CLosslessJpegUnpacker>(stream, 0u, unpackSize_s{width, height}, rect);
        else
            u = std::make_shared<CLosslessJpegRestartUnpacker>(stream, 0u, unpackSize_s{width, height}, rect);
        u->setClampingAllowed(false);
        u->setDataSize(uint32_t(length));
        u->setSlices(slices);
        readAll(*u);
    } catch (CTelmoraException* e) {
        delete e;
    }
    return 0;
}
