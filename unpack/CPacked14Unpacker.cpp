#include "unpack/CPacked14Unpacker.h"

#include "unpack/PackedSamples.h"

std::vector<CStoredRowsUnpacker::storedRowRun_s> CPacked14Unpacker::storedRowRuns() const {
    const uint32_t width = sensorSize().width;
    return fieldRuns(dataOffset(), dataEnd(), storedRowBytes(width), 0, 1, 0, 0, width);
}

uint64_t CPacked14Unpacker::storedRowBytes(uint32_t columns) const {
    const uint64_t bytes = packedRowBytes(columns, 14);
    return mWordSwapped ? (bytes + 3) / 4 * 4 : bytes;
}

void CPacked14Unpacker::decodeRow(const uint8_t* bytes, uint16_t* out, uint32_t columns,
                                  std::vector<uint8_t>& scratch) const {
    if (mWordSwapped) {
        const size_t n = size_t(storedRowBytes(columns));
        scratch.resize(n);
        for (size_t i = 0; i < n; i += 4)
            for (size_t k = 0; k < 4; ++k) scratch[i + k] = bytes[i + 3 - k];
        bytes = scratch.data();
    }
    unpack14MostSignificantFirst(bytes, out, columns);
}
