#include "unpack/CPacked12Unpacker.h"

#include "unpack/PackedSamples.h"

namespace {

constexpr uint32_t kGroupSamples = 10;
constexpr uint32_t kGroupBytes = 16;

// Bytes of the packed samples of a row before word padding; padded rows take whole groups.
uint64_t logicalRowBytes(uint32_t columns, bool padded) {
    if (!padded) return packedRowBytes(columns, 12);
    return (uint64_t(columns) + kGroupSamples - 1) / kGroupSamples * kGroupBytes;
}

}  // namespace

void CPacked12Unpacker::setFieldCount(uint32_t count) {
    if (count == 1 || count == 2) mFields = count;
}

uint64_t CPacked12Unpacker::storedRowBytes(uint32_t columns) const {
    const uint64_t bytes = logicalRowBytes(columns, mPadded);
    return mWordSwapped ? (bytes + 3) / 4 * 4 : bytes;
}

std::vector<CStoredRowsUnpacker::storedRowRun_s> CPacked12Unpacker::storedRowRuns() const {
    const uint32_t width = sensorSize().width;
    return fieldRuns(dataOffset(), dataEnd(), storedRowBytes(width), mSkipBytes, mFields, 0, 0, width);
}

void CPacked12Unpacker::decodeRow(const uint8_t* bytes, uint16_t* out, uint32_t columns,
                                  std::vector<uint8_t>& scratch) const {
    if (mWordSwapped && !mPadded) {
        // Whole groups of eight samples straight from the words; the rest through the reversed bytes.
        const uint32_t whole = columns / 8 * 8;
        unpack12MostSignificantFirstInWords(bytes, out, whole);
        if (whole == columns) return;
        bytes += size_t(whole) / 8 * 12;
        out += whole;
        columns -= whole;
    }
    if (mWordSwapped) {
        const size_t n = size_t(storedRowBytes(columns));
        scratch.resize(n);
        for (size_t i = 0; i < n; i += 4) {
            scratch[i] = bytes[i + 3];
            scratch[i + 1] = bytes[i + 2];
            scratch[i + 2] = bytes[i + 1];
            scratch[i + 3] = bytes[i];
        }
        bytes = scratch.data();
    }
    if (!mPadded) {
        unpack12MostSignificantFirst(bytes, out, columns);
        return;
    }
    uint32_t x = 0;
    for (; x + kGroupSamples <= columns; x += kGroupSamples, bytes += kGroupBytes)
        unpack12MostSignificantFirst(bytes, out + x, kGroupSamples);
    unpack12MostSignificantFirst(bytes, out + x, columns - x);
}
