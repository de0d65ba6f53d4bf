#include "unpack/CPentaxK10DUnpacker.h"

#include <array>

#include "core/CTelmoraException.h"
#include "unpack/MsbBitReader.h"

namespace {

constexpr int kLookupBits = 16;

// Indexed by the next 16 bits: code length << 8 | symbol, 0 where no code starts.
std::vector<uint16_t> lookupOf(const std::vector<uint8_t>& table) {
    if (table.size() < 17) throwTelmoraException();
    size_t symbols = 0;
    for (int i = 0; i < 16; ++i) symbols += table[size_t(i)];
    if (table.size() < 16 + symbols) throwTelmoraException();
    std::vector<uint16_t> lookup(size_t(1) << kLookupBits, 0);
    uint32_t code = 0;
    size_t next = 16;
    for (uint32_t length = 1; length <= 16; ++length) {
        for (uint32_t k = 0; k < table[length - 1]; ++k) {
            if (code >= (1u << length)) throwTelmoraException();  // the lengths overfill the code space
            const uint32_t span = 1u << (kLookupBits - length);
            const uint16_t entry = uint16_t(length << 8 | table[next++]);
            for (uint32_t i = 0; i < span; ++i) lookup[(code << (kLookupBits - length)) + i] = entry;
            ++code;
        }
        code <<= 1;
    }
    return lookup;
}

}  // namespace

CPentaxK10DUnpacker::CPentaxK10DUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize,
                                         geomRect_t activeRect)
    : CUnpacker(std::move(stream), dataOffset, sensorSize, activeRect) {}

void CPentaxK10DUnpacker::checkParameters() {
    if (mBits < 1 || mBits > 16) throwTelmoraException();
    lookupOf(mTable);
}

void CPentaxK10DUnpacker::unpack() {
    const std::vector<uint8_t> bytes = readBytes(dataOffset(), dataSize().value());
    const unpackSize_s size = sensorSize();
    decodePentaxHuffman(bytes.data(), bytes.size(), mTable, mBits, size.width, size.height, unpackedPixels(),
                        unpackedRowStride());
}

void decodePentaxHuffman(const uint8_t* bytes, size_t size, const std::vector<uint8_t>& table, uint32_t bits,
                         uint32_t width, uint32_t height, uint16_t* out, size_t stride) {
    const std::vector<uint16_t> lookup = lookupOf(table);
    // Every sample takes at least one bit.
    if (uint64_t(size) * 8 < uint64_t(width) * height) throwTelmoraException();
    CMsbBitReader reader(bytes, size);
    int32_t vertical[2][2] = {{0, 0}, {0, 0}};
    const int32_t limit = int32_t(1u << bits);
    for (uint32_t y = 0; y < height; ++y) {
        int32_t horizontal[2] = {0, 0};
        uint16_t* row = out + size_t(y) * stride;
        for (uint32_t x = 0; x < width; ++x) {
            const uint16_t entry = lookup[reader.peek(kLookupBits)];
            if (entry == 0) throwTelmoraException();
            reader.skip(entry >> 8);
            const uint32_t length = entry & 0xFF;
            if (length > 16) throwTelmoraException();
            int32_t difference = length == 16 ? -32768 : int32_t(reader.get(length));
            if (length && length < 16 && (difference & (1 << (length - 1))) == 0) difference -= (1 << length) - 1;
            int32_t value;
            if (x < 2)
                value = horizontal[x] = vertical[y & 1][x] += difference;
            else
                value = horizontal[x & 1] += difference;
            if (value < 0 || value >= limit) throwTelmoraException();
            row[x] = uint16_t(value);
        }
        if (reader.overran()) throwTelmoraException();
    }
}
