#include "unpack/COlympusE410Unpacker.h"

#include <cstdlib>

#include "core/CTelmoraException.h"
#include "unpack/MsbBitReader.h"

namespace {

struct columnState_s {
    int32_t magnitude = 0;
    int32_t mean = 0;
    int32_t small = 0;
};

int32_t predict(const uint16_t* out, size_t stride, uint32_t x, uint32_t y) {
    const uint16_t* at = out + size_t(y) * stride + x;
    if (y < 2 && x < 2) return 0;
    if (y < 2) return at[-2];
    if (x < 2) return at[-ptrdiff_t(2 * stride)];
    const int32_t w = at[-2], n = at[-ptrdiff_t(2 * stride)], nw = at[-ptrdiff_t(2 * stride) - 2];
    if ((w < nw && nw < n) || (n < nw && nw < w)) {
        if (std::abs(w - nw) > 32 || std::abs(n - nw) > 32) return w + n - nw;
        return (w + n) >> 1;
    }
    return std::abs(w - nw) > std::abs(n - nw) ? w : n;
}

}  // namespace

void decodeOlympusE410(const uint8_t* bytes, size_t size, uint32_t width, uint32_t height, uint16_t* out,
                       size_t stride) {
    CMsbBitReader bits(bytes, size);
    for (uint32_t y = 0; y < height; ++y) {
        columnState_s state[2];
        for (uint32_t x = 0; x < width; ++x) {
            columnState_s& s = state[x & 1];
            const uint32_t z = s.small < 3 ? 2 : 0;
            uint32_t k = 2 + z;
            while (k + z < 32 && (uint32_t(s.magnitude) & 0xFFFF) >> (k + z)) ++k;
            const uint32_t head = bits.get(3);
            const int32_t low = int32_t(head & 3);
            const bool negative = head & 4;
            uint32_t zeros = 0;
            const uint32_t window = bits.peek(12);
            while (zeros < 12 && !(window & (0x800u >> zeros))) ++zeros;
            bits.skip(zeros < 12 ? zeros + 1 : 12);
            uint32_t high = zeros;
            if (zeros == 12) high = (k < 16 ? bits.get(16 - k) : 0) >> 1;
            s.magnitude = int32_t(high << k | bits.get(k));
            const int32_t difference = (negative ? ~s.magnitude : s.magnitude) + s.mean;
            s.mean = (difference * 3 + s.mean) >> 5;
            s.small = s.magnitude > 16 ? 0 : s.small + 1;
            if (bits.overran()) throwTelmoraException();
            const int32_t value = predict(out, stride, x, y) + (difference * 4 | low);
            if (value < 0 || value > 4095) throwTelmoraException();
            out[size_t(y) * stride + x] = uint16_t(value);
        }
    }
}

void COlympusE410Unpacker::unpack() {
    const unpackSize_s size = sensorSize();
    uint32_t count = dataSize().value();
    if (count <= kHeaderBytes) throwTelmoraException();
    const std::vector<uint8_t> bytes = readBytes(dataOffset(), count);
    decodeOlympusE410(bytes.data() + kHeaderBytes, bytes.size() - kHeaderBytes, size.width, size.height,
                      unpackedPixels(), unpackedRowStride());
}
