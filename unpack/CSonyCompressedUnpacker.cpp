#include "unpack/CSonyCompressedUnpacker.h"

#include <algorithm>
#include <cstring>

#include "core/CTelmoraException.h"

namespace {

constexpr uint32_t kCurveSize = 4096;
constexpr uint32_t kBlockBytes = 16;
constexpr uint32_t kGroupColumns = 32;

struct block128_s {
    uint64_t low, high;
    // Bits past the block read as 0: a block whose two positions coincide has a fifteenth delta there.
    uint32_t bits(uint32_t at, uint32_t count) const {
        if (at >= 128) return 0;
        uint64_t v = at >= 64 ? high >> (at - 64) : (low >> at) | (at ? high << (64 - at) : 0);
        return uint32_t(v & ((uint64_t(1) << count) - 1));
    }
};

// Sixteen values of one block, in column order.
void decodeBlock(const uint8_t* p, uint16_t values[16]) {
    block128_s b;
    std::memcpy(&b.low, p, 8);
    std::memcpy(&b.high, p + 8, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    b.low = __builtin_bswap64(b.low);
    b.high = __builtin_bswap64(b.high);
#endif
    const uint32_t largest = b.bits(0, 11), smallest = b.bits(11, 11);
    const uint32_t largestAt = b.bits(22, 4), smallestAt = b.bits(26, 4);
    uint32_t shift = 0;
    while (shift < 4 && (0x80u << shift) <= largest - std::min(largest, smallest)) ++shift;
    uint32_t bit = 30;
    for (uint32_t i = 0; i < 16; ++i) {
        if (i == largestAt) {
            values[i] = uint16_t(largest);
        } else if (i == smallestAt) {
            values[i] = uint16_t(smallest);
        } else {
            const uint32_t v = (b.bits(bit, 7) << shift) + smallest;
            values[i] = uint16_t(std::min<uint32_t>(v, 0x7FF));
            bit += 7;
        }
    }
}

}  // namespace

CSonyCompressedUnpacker::CSonyCompressedUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize,
                                                 geomRect_t activeRect)
    : CUnpacker(std::move(stream), dataOffset, sensorSize, activeRect) {}

std::vector<uint16_t> CSonyCompressedUnpacker::toneCurve(const std::vector<uint16_t>& breakpoints,
                                                         const std::vector<uint16_t>& offsets) {
    if (breakpoints.size() != 4 || (!offsets.empty() && offsets.size() != 4)) throwTelmoraException();
    uint32_t knots[6] = {0, 0, 0, 0, 0, kCurveSize - 1};
    for (int i = 0; i < 4; ++i) {
        knots[i + 1] = std::min<uint32_t>(breakpoints[size_t(i)] >> 2, kCurveSize - 1);
        if (knots[i + 1] < knots[i]) throwTelmoraException();
    }
    std::vector<uint16_t> curve(kCurveSize);
    uint32_t value = 0;
    for (uint32_t i = 0; i < 5; ++i) {
        if (i > 0 && !offsets.empty()) value = offsets[i - 1];
        curve[knots[i]] = uint16_t(std::min<uint32_t>(value, 0xFFFF));
        for (uint32_t j = knots[i] + 1; j <= knots[i + 1]; ++j) {
            value += 1u << i;
            curve[j] = uint16_t(std::min<uint32_t>(value, 0xFFFF));
        }
    }
    return curve;
}

void CSonyCompressedUnpacker::checkParameters() {
    mCurve = toneCurve(mBreakpoints, mOffsets);
    const unpackSize_s size = sensorSize();
    if (uint64_t(dataSize().value()) < uint64_t(size.width) * size.height) throwTelmoraException();
}

void CSonyCompressedUnpacker::unpack() {
    const unpackSize_s size = sensorSize();
    const std::vector<uint8_t> bytes = readBytes(dataOffset(), size.width * size.height);
    decodeSonyCompressed(bytes.data(), bytes.size(), mCurve, size.width, size.height, unpackedPixels(),
                         unpackedRowStride());
}

void decodeSonyCompressed(const uint8_t* bytes, size_t size, const std::vector<uint16_t>& curve, uint32_t width,
                          uint32_t height, uint16_t* out, size_t stride) {
    if (curve.size() != kCurveSize || uint64_t(size) < uint64_t(width) * height) throwTelmoraException();
    const uint32_t groups = width / kGroupColumns;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = bytes + size_t(y) * width;
        uint16_t* line = out + size_t(y) * stride;
        std::fill(line + size_t(groups) * kGroupColumns, line + width, uint16_t(0));
        uint16_t values[16];
        for (uint32_t g = 0; g < groups; ++g) {
            for (uint32_t half = 0; half < 2; ++half) {
                decodeBlock(row + (size_t(g) * 2 + half) * kBlockBytes, values);
                uint16_t* at = line + size_t(g) * kGroupColumns + half;
                for (uint32_t i = 0; i < 16; ++i) at[2 * i] = uint16_t(curve[size_t(values[i]) << 1] >> 2);
            }
        }
    }
}
