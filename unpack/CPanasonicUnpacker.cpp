#include "unpack/CPanasonicUnpacker.h"

#include <cstring>

#include "core/CTelmoraException.h"

namespace {

class CPanasonicBits {
public:
    CPanasonicBits(const uint8_t* bytes, size_t size) : mBytes(bytes), mSize(size) {}

    uint32_t get(uint32_t n) {
        if (mCounter == 0) load();
        mCounter = (mCounter - n) & 0x1FFFF;
        const uint32_t at = (mCounter >> 3) ^ 0x3FF0;
        const uint32_t window = uint32_t(mBlock[at]) | uint32_t(mBlock[at + 1]) << 8;
        return (window >> (mCounter & 7)) & ((1u << n) - 1);
    }

private:
    void load() {
        constexpr uint32_t block = CPanasonicUnpacker::kBlockBytes, split = CPanasonicUnpacker::kBlockSplit;
        if (mNext > mSize || mSize - mNext < block) throwTelmoraException();  // a truncated block
        const uint8_t* p = mBytes + mNext;
        std::memcpy(mBlock + (block - split), p, split);
        std::memcpy(mBlock, p + split, block - split);
        mNext += block;
    }

    const uint8_t* mBytes;
    size_t mSize;
    size_t mNext = 0;
    uint32_t mCounter = 0;
    // Two bytes past the block: the window of the last byte reads one of them.
    uint8_t mBlock[CPanasonicUnpacker::kBlockBytes + 2] = {};
};

constexpr uint32_t kGroup = 14;
constexpr int32_t kCorrupt = 4098;

}  // namespace

void decodePanasonic12(const uint8_t* bytes, size_t size, uint32_t width, uint32_t height, uint16_t* out,
                       size_t stride) {
    CPanasonicBits bits(bytes, size);
    int32_t shift = 0;
    for (uint32_t y = 0; y < height; ++y) {
        uint16_t* row = out + size_t(y) * stride;
        int32_t prediction[2] = {0, 0}, started[2] = {0, 0};
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t i = x % kGroup, c = i & 1;
            if (i == 0) prediction[0] = prediction[1] = started[0] = started[1] = 0;
            if (i % 3 == 2) shift = 4 >> (3 - bits.get(2));
            if (started[c]) {
                if (const int32_t step = int32_t(bits.get(8))) {
                    prediction[c] -= 0x80 << shift;
                    if (prediction[c] < 0 || shift == 4) prediction[c] &= (1 << shift) - 1;
                    prediction[c] += step << shift;
                }
            } else if ((started[c] = int32_t(bits.get(8))) != 0 || i > 11) {
                prediction[c] = started[c] << 4 | int32_t(bits.get(4));
            }
            if (prediction[c] > kCorrupt) throwTelmoraException();
            row[x] = uint16_t(prediction[c]);
        }
    }
}

void CPanasonicUnpacker::unpack() {
    const unpackSize_s size = sensorSize();
    const std::vector<uint8_t> bytes = readBytes(dataOffset(), dataSize().value());
    decodePanasonic12(bytes.data(), bytes.size(), size.width, size.height, unpackedPixels(), unpackedRowStride());
}
