#include "unpack/CSonyA100Unpacker.h"

#include <array>

#include "core/CTelmoraException.h"
#include "unpack/MsbBitReader.h"

namespace {

constexpr int kLongestCode = 15;

// (code length, difference length) in the order the codes are given out: every entry takes the next
// codes of its length, so the codes grow along the list.
constexpr uint8_t kCodeOrder[18][2] = {{15, 17}, {15, 16}, {14, 15}, {13, 14}, {12, 13}, {11, 12},
                                       {10, 11}, {9, 10},  {8, 9},   {7, 8},   {6, 7},   {5, 6},
                                       {4, 5},   {3, 4},   {3, 3},   {3, 0},   {2, 2},   {2, 1}};

struct tables_s {
    std::array<sonyA100Code_s, 18> codes{};
    // Indexed by the next 15 bits: code length << 8 | difference length.
    std::array<uint16_t, 1u << kLongestCode> lookup{};
};

const tables_s& tables() {
    static const tables_s made = [] {
        tables_s t;
        uint32_t next = 0;  // in 15-bit units
        for (const auto& [length, symbol] : kCodeOrder) {
            const uint32_t span = 1u << (kLongestCode - length);
            t.codes[symbol] = sonyA100Code_s{length, uint16_t(next >> (kLongestCode - length))};
            for (uint32_t i = 0; i < span; ++i) t.lookup[next + i] = uint16_t(length << 8 | symbol);
            next += span;
        }
        return t;
    }();
    return made;
}

}  // namespace

const sonyA100Code_s* sonyA100Codes() { return tables().codes.data(); }

CSonyA100Unpacker::CSonyA100Unpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize,
                                     geomRect_t activeRect)
    : CUnpacker(std::move(stream), dataOffset, sensorSize, activeRect) {}

void CSonyA100Unpacker::unpack() {
    uint32_t count = dataSize().value();
    if (count == 0) {
        const uint32_t size = stream()->size().value();
        if (dataOffset() > size) throwTelmoraException();
        count = size - dataOffset();
    }
    const std::vector<uint8_t> bytes = readBytes(dataOffset(), count);
    const unpackSize_s size = sensorSize();
    decodeSonyA100(bytes.data(), bytes.size(), size.width, size.height, unpackedPixels(), unpackedRowStride());
}

void decodeSonyA100(const uint8_t* bytes, size_t size, uint32_t width, uint32_t height, uint16_t* out,
                    size_t stride) {
    const tables_s& t = tables();
    const uint32_t coded = height + CSonyA100Unpacker::kExtraRows;
    // Every sample takes at least two bits.
    if (uint64_t(size) * 4 < uint64_t(width) * coded) throwTelmoraException();
    CMsbBitReader bits(bytes, size);
    int32_t sum = 0;
    for (uint32_t column = width; column-- > 0;) {
        for (uint32_t parity = 0; parity < 2; ++parity) {
            for (uint32_t row = parity; row < coded; row += 2) {
                const uint16_t entry = t.lookup[bits.peek(kLongestCode)];
                bits.skip(entry >> 8);
                const uint32_t length = entry & 0xFF;
                if (length > 16) throwTelmoraException();
                int32_t difference = int32_t(bits.get(length));
                if (length && (difference & (1 << (length - 1))) == 0) difference -= (1 << length) - 1;
                sum += difference;
                if (sum < 0 || sum > 0xFFF) throwTelmoraException();
                if (row < height) out[size_t(row) * stride + column] = uint16_t(sum);
            }
            if (bits.overran()) throwTelmoraException();
        }
    }
}
