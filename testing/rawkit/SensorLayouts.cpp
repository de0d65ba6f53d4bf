#include "testing/rawkit/SensorLayouts.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace telmora::rawkit {

std::vector<uint16_t> photoMosaic(uint32_t width, uint32_t height, uint32_t bits, uint32_t seed) {
    std::mt19937 rng(seed);
    const double top = double((1u << bits) - 1);
    std::normal_distribution<double> noise(0.0, top / 700);
    std::vector<uint16_t> s(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const double light = 0.3 + 0.25 * std::sin(x * 0.0031) * std::cos(y * 0.0043);
            const double v = top / 32 + top * light * (((x ^ y) & 1) ? 1.0 : 0.6) + noise(rng);
            s[size_t(y) * width + x] = uint16_t(std::clamp(v, 0.0, top));
        }
    return s;
}

void CBitWriter::put(uint32_t value, uint32_t bits) {
    for (uint32_t i = 0; i < bits; ++i) {
        const uint32_t bit = mMostSignificantFirst ? (value >> (bits - 1 - i)) & 1 : (value >> i) & 1;
        if (mBitsInLast == 8) {
            mBytes.push_back(0);
            mBitsInLast = 0;
        }
        const uint32_t position = mMostSignificantFirst ? 7 - mBitsInLast : mBitsInLast;
        mBytes.back() = uint8_t(mBytes.back() | bit << position);
        ++mBitsInLast;
    }
}

void CBitWriter::alignToByte() { mBitsInLast = 8; }

std::vector<uint32_t> storedRowOrder(uint32_t height, uint32_t fields) {
    std::vector<uint32_t> rows;
    for (uint32_t start = 0; start < (fields == 2 ? 2u : 1u); ++start)
        for (uint32_t y = start; y < height; y += fields == 2 ? 2 : 1) rows.push_back(y);
    return rows;
}

namespace {

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// One row of `count` samples from `first`, each of `bits` bits; padded puts a 0xEE byte after every ten
// and fills the last group up with zero samples.
std::vector<uint8_t> packedRow(const uint16_t* first, uint32_t count, uint32_t bits, bool msbFirst, bool padded) {
    CBitWriter w(msbFirst);
    const uint32_t slots = padded ? (count + 9) / 10 * 10 : count;
    for (uint32_t x = 0; x < slots; ++x) {
        w.put(x < count ? first[x] : 0, bits);
        if (padded && x % 10 == 9) {
            w.alignToByte();
            w.putByte(0xEE);
        }
    }
    return w.bytes();
}

}  // namespace

std::vector<uint8_t> packPacked12(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                  const packed12Options_s& o) {
    std::vector<uint8_t> out;
    for (uint32_t y : storedRowOrder(height, o.fields)) {
        std::vector<uint8_t> row = packedRow(samples.data() + size_t(y) * width, width, 12, true, o.paddedGroups);
        if (o.wordSwapped) {
            row.resize((row.size() + 3) / 4 * 4, 0);
            for (size_t i = 0; i < row.size(); i += 4) std::reverse(row.begin() + long(i), row.begin() + long(i) + 4);
        }
        append(out, row);
        out.insert(out.end(), o.skipBytes, 0xEE);
    }
    return out;
}

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> packPacked12Swapped(const std::vector<uint16_t>& samples,
                                                                          uint32_t width, uint32_t height,
                                                                          const swapped12Options_s& o) {
    const uint32_t left = o.twoBlocks ? width / 2 : width;
    std::pair<std::vector<uint8_t>, std::vector<uint8_t>> blocks;
    for (uint32_t y : storedRowOrder(height, o.fields)) {
        const uint16_t* row = samples.data() + size_t(y) * width;
        append(blocks.first, packedRow(row, left, 12, false, false));
        blocks.first.insert(blocks.first.end(), o.skipBytes, 0xEE);
        if (!o.twoBlocks) continue;
        append(blocks.second, packedRow(row + left, width - left, 12, false, false));
        blocks.second.insert(blocks.second.end(), o.skipBytes, 0xEE);
    }
    return blocks;
}

std::vector<uint8_t> packPacked14(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height) {
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < height; ++y) append(out, packedRow(samples.data() + size_t(y) * width, width, 14, true, false));
    return out;
}

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> packContainers16(const std::vector<uint16_t>& samples,
                                                                       uint32_t width, uint32_t height,
                                                                       ByteOrder order, uint32_t significantBits,
                                                                       bool twoBlocks) {
    const uint32_t left = twoBlocks ? width / 2 : width;
    std::pair<std::vector<uint8_t>, std::vector<uint8_t>> blocks;
    uint32_t noise = 0x9E37;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            noise = noise * 1103515245u + 12345u;
            uint32_t v = samples[size_t(y) * width + x];
            if (significantBits < 16) v = (v & ((1u << significantBits) - 1)) | ((noise >> 16) << significantBits);
            const uint8_t hi = uint8_t(v >> 8), lo = uint8_t(v);
            std::vector<uint8_t>& to = x < left ? blocks.first : blocks.second;
            to.push_back(order == ByteOrder::big ? hi : lo);
            to.push_back(order == ByteOrder::big ? lo : hi);
        }
    return blocks;
}

std::vector<uint8_t> packShifted16(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < size_t(width) * height; ++i) {
        const uint16_t v = uint16_t((samples[i] & 0x0FFF) << 4 | (i * 7) % 16);
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    }
    return out;
}

std::vector<uint8_t> packTwoFields12(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                     uint32_t gap) {
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < height; y += 2) append(out, packedRow(samples.data() + size_t(y) * width, width, 12, true, false));
    out.insert(out.end(), gap, 0xEE);
    for (uint32_t y = 1; y < height; y += 2) append(out, packedRow(samples.data() + size_t(y) * width, width, 12, true, false));
    return out;
}

namespace {

// The bit length of |d|: the length nibble that carries the difference d.
uint32_t lengthOf(int32_t d) {
    uint32_t a = uint32_t(d < 0 ? -d : d), n = 0;
    while (a) ++n, a >>= 1;
    return n;
}

// The packed form of eight values: the high nibbles of the first two spread over bytes 0, 4, 8 and 2, 6,
// 10; the other six as a low nibble and a byte each.
void putGroup(std::vector<uint8_t>& out, const uint16_t* s) {
    const uint8_t b[12] = {
        uint8_t((s[0] >> 8) << 4 | s[2] >> 8), uint8_t(s[2]),        uint8_t((s[1] >> 8) << 4 | s[3] >> 8),
        uint8_t(s[3]),                         uint8_t((s[0] >> 4 & 15) << 4 | s[4] >> 8), uint8_t(s[4]),
        uint8_t((s[1] >> 4 & 15) << 4 | s[5] >> 8), uint8_t(s[5]),   uint8_t((s[0] & 15) << 4 | s[6] >> 8),
        uint8_t(s[6]),                         uint8_t((s[1] & 15) << 4 | s[7] >> 8), uint8_t(s[7])};
    out.insert(out.end(), b, b + 12);
}

}  // namespace

std::vector<uint8_t> encodeKodakDifferences(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                            const std::vector<uint32_t>& packedBlocks, ByteOrder order) {
    std::vector<uint8_t> out;
    uint32_t blockIndex = 0;
    for (uint32_t y = 0; y < height; ++y) {
        const uint16_t* row = samples.data() + size_t(y) * width;
        for (uint32_t c = 0; c < width; ++blockIndex) {
            const uint32_t n = width - c >= 256 ? 128 : (width - c) / 2;
            if (n == 0) throw std::invalid_argument("rawkit: Kodak rows have even widths");
            const uint16_t* s = row + c;
            const size_t start = out.size();
            if (std::count(packedBlocks.begin(), packedBlocks.end(), blockIndex)) {
                const uint32_t padded = (n + 3) & ~3u;
                std::vector<uint16_t> values(s, s + 2 * n);
                values.resize(2 * size_t(padded), 0);
                for (uint32_t g = 0; g < padded / 4; ++g) putGroup(out, values.data() + 8 * g);
                if (order == ByteOrder::little)
                    for (size_t i = start; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
                bool marked = false;
                for (uint32_t i = 0; i < n; ++i) marked |= (out[start + i] & 15) >= 13 || (out[start + i] >> 4) >= 13;
                if (!marked) throw std::invalid_argument("rawkit: a packed Kodak block needs a length nibble of 13");
            } else {
                int32_t predictor[2] = {0, 0};
                std::vector<uint32_t> lengths(2 * n);
                std::vector<int32_t> differences(2 * n);
                uint32_t sum = 0;
                for (uint32_t i = 0; i < 2 * n; ++i) {
                    differences[i] = int32_t(s[i]) - predictor[i & 1];
                    predictor[i & 1] = s[i];
                    lengths[i] = lengthOf(differences[i]);
                    sum += lengths[i];
                }
                for (uint32_t i = 0; i < n; ++i) out.push_back(uint8_t(lengths[2 * i] | lengths[2 * i + 1] << 4));
                const size_t further = size_t((sum + 8 * n + 31) / 32) * 4 - n;
                // 16-bit words, first byte high, filled from their low bit.
                std::vector<uint8_t> words;
                uint32_t word = 0, used = 0;
                auto putBit = [&](uint32_t bit) {
                    word |= bit << used;
                    if (++used == 16) {
                        words.push_back(uint8_t(word >> 8));
                        words.push_back(uint8_t(word));
                        word = used = 0;
                    }
                };
                for (uint32_t i = 0; i < 2 * n; ++i) {
                    const int32_t d = differences[i];
                    const uint32_t L = lengths[i];
                    const uint32_t v = d >= 0 ? uint32_t(d) : uint32_t(d + int32_t((1u << L) - 1));
                    for (uint32_t b = 0; b < L; ++b) putBit(v >> b & 1);
                }
                if (used) {
                    words.push_back(uint8_t(word >> 8));
                    words.push_back(uint8_t(word));
                    // The decoder reads the word's low byte first; past the block it reads zero.
                    if (words.size() > further && uint8_t(word) != 0)
                        throw std::invalid_argument("rawkit: Kodak block bits run past the block");
                }
                words.resize(further, 0);
                append(out, words);
            }
            c += 2 * n;
        }
    }
    return out;
}

}  // namespace telmora::rawkit
