#include "unpack/CKodakCompressedUnpacker.h"

#include <algorithm>
#include <vector>

namespace {

constexpr uint32_t kBlockPairs = 128;

// Bits of a block's difference bytes: 16-bit words, first byte high, each used from its lowest bit up.
// Bytes past the block read as 0.
class CDifferenceBits {
public:
    CDifferenceBits(const uint8_t* bytes, size_t size) : mBytes(bytes), mSize(size) {}

    uint32_t take(uint32_t count) {
        while (mCached < count) {
            const uint32_t high = mAt < mSize ? mBytes[mAt] : 0;
            const uint32_t low = mAt + 1 < mSize ? mBytes[mAt + 1] : 0;
            mAt += 2;
            mCache |= uint64_t(high << 8 | low) << mCached;
            mCached += 16;
        }
        const uint32_t value = uint32_t(mCache & ((uint64_t(1) << count) - 1));
        mCache >>= count;
        mCached -= count;
        return value;
    }

private:
    const uint8_t* mBytes;
    size_t mSize;
    size_t mAt = 0;
    uint64_t mCache = 0;
    uint32_t mCached = 0;
};

// Eight samples from twelve packed bytes, six 16-bit words in the data's byte order: the low twelve bits
// of the words are samples 2..7, their high nibbles samples 0 (words 0, 2, 4) and 1 (words 1, 3, 5).
void unpackGroup(const uint8_t* b, uint16_t* s, bool littleEndian) {
    uint16_t w[6];
    for (int k = 0; k < 6; ++k)
        w[k] = littleEndian ? uint16_t(b[2 * k] | b[2 * k + 1] << 8) : uint16_t(b[2 * k] << 8 | b[2 * k + 1]);
    s[0] = uint16_t((w[0] >> 12) << 8 | (w[2] >> 12) << 4 | w[4] >> 12);
    s[1] = uint16_t((w[1] >> 12) << 8 | (w[3] >> 12) << 4 | w[5] >> 12);
    for (int k = 0; k < 6; ++k) s[2 + k] = uint16_t(w[k] & 0x0FFF);
}

}  // namespace

void CKodakCompressedUnpacker::checkParameters() {
    if (samplesPerPixel() != 1 || sensorSize().width % 2 != 0) throwTelmoraException();
}

void CKodakCompressedUnpacker::unpack() {
    const unpackSize_s size = sensorSize();
    const auto& st = stream();
    if (!st) throwTelmoraException();
    const uint32_t available = dataSize().value();
    std::vector<uint8_t> data(available);
    if (available && st->readAt(data.data(), safeint32(dataOffset()), available, data.data(), available).value() != available)
        throwTelmoraException();

    uint16_t lookup[4096];
    buildLinearizationLookup(lookup, 4096, 12, 0);
    const bool littleEndian = byteOrder() == kStreamLittleEndian;

    size_t at = 0;
    uint8_t lengths[2 * kBlockPairs];
    uint16_t packed[2 * kBlockPairs + 8];
    for (uint32_t y = 0; y < size.height; ++y) {
        uint16_t* row = unpackedPixels() + size_t(y) * unpackedRowStride();
        for (uint32_t c = 0; c < size.width;) {
            const uint32_t n = size.width - c >= 2 * kBlockPairs ? kBlockPairs : (size.width - c) / 2;
            if (n > available - at) throwTelmoraException();
            const uint8_t* block = data.data() + at;
            uint32_t sum = 0;
            bool packedBlock = false;
            for (uint32_t i = 0; i < n; ++i) {
                lengths[2 * i] = block[i] & 0x0F;
                lengths[2 * i + 1] = block[i] >> 4;
            }
            for (uint32_t i = 0; i < 2 * n; ++i) {
                sum += lengths[i];
                packedBlock |= lengths[i] >= 13;
            }
            uint16_t* out = row + c;
            if (!packedBlock) {
                const size_t further = size_t((sum + 8 * n + 31) / 32) * 4 - n;
                if (further > available - at - n) throwTelmoraException();
                CDifferenceBits bits(block + n, further);
                int32_t predictor[2] = {0, 0};
                for (uint32_t i = 0; i < 2 * n; ++i) {
                    const uint32_t length = lengths[i];
                    int32_t d = int32_t(bits.take(length));
                    if (length && !(d >> (length - 1) & 1)) d -= int32_t((1u << length) - 1);
                    predictor[i & 1] += d;
                    out[i] = lookup[predictor[i & 1] & 4095];
                }
                at += n + further;
            } else {
                const size_t bytes = size_t(3) * ((n + 3) & ~3u);
                if (bytes > available - at) throwTelmoraException();
                for (size_t g = 0; g * 8 < 2 * n; ++g) unpackGroup(block + 12 * g, packed + 8 * g, littleEndian);
                for (uint32_t i = 0; i < 2 * n; ++i) out[i] = lookup[packed[i] & 4095];
                at += bytes;
            }
            c += 2 * n;
        }
    }
}
