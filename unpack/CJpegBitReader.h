#pragma once
// Reader of JPEG entropy-coded data, most significant bit first, with 0xFF00 unstuffing. A marker or the
// end of the bytes feeds zero bits; `overran` tells whether any of those were consumed, which a decoder
// checks at the end of each row so that truncated data never passes as samples.

#include <cstddef>
#include <cstdint>
#include <cstring>

class CJpegBitReader {
public:
    CJpegBitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // Keeps at least 57 bits in the cache.
    inline void fill() {
        if (bits_ > 56) return;
        if (pos_ + 8 <= size_ && !atMarker_) {
            uint64_t v;
            std::memcpy(&v, data_ + pos_, 8);
            v = __builtin_bswap64(v);
            // No 0xFF byte among the eight: take whole bytes at once.
            const uint64_t inv = ~v;
            if (((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull) == 0) {
                const int n = (64 - bits_) >> 3;
                const uint64_t top = (n == 8) ? v : (v & ~((uint64_t(1) << (64 - 8 * n)) - 1));
                cache_ |= top >> bits_;
                bits_ += 8 * n;
                pos_ += size_t(n);
                return;
            }
        }
        while (bits_ <= 56) {
            uint32_t byte = 0;
            if (!atMarker_ && pos_ < size_) {
                byte = data_[pos_];
                if (byte == 0xFF) {
                    if (pos_ + 1 < size_ && data_[pos_ + 1] == 0x00) {
                        pos_ += 2;
                    } else {
                        atMarker_ = true;  // a marker (or the data's end) stops the bits
                        byte = 0;
                        zeroBits_ += 8;
                    }
                } else {
                    ++pos_;
                }
            } else {
                zeroBits_ += 8;
            }
            cache_ |= uint64_t(byte) << (56 - bits_);
            bits_ += 8;
        }
    }

    inline uint32_t peek(int n) const { return uint32_t(cache_ >> (64 - n)); }
    inline void skip(int n) {
        cache_ <<= n;
        bits_ -= n;
    }
    inline uint32_t get(int n) {
        if (n == 0) return 0;
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }
    int bitsInCache() const { return bits_; }

    // True when bits fed after a marker or the end of the data were consumed.
    bool overran() const { return zeroBits_ > uint64_t(bits_ < 0 ? 0 : bits_); }

    // Drops the cached bits and reads the restart marker RSTn expected at the byte position; throws when
    // it is not there.
    bool takeRestartMarker(int n) {
        // Bytes taken into the cache but not consumed were real data; position back to the first of them.
        if (bits_ < 0 || zeroBits_ / 8 > uint64_t(bits_ / 8)) return false;
        size_t realCachedBytes = size_t(bits_ / 8) - size_t(zeroBits_ / 8);
        size_t p = pos_;
        // Walk back over the unconsumed real bytes (accounting for stuffed zero bytes).
        while (realCachedBytes > 0) {
            --p;
            if (p > 0 && data_[p] == 0x00 && data_[p - 1] == 0xFF) --p;
            --realCachedBytes;
        }
        // Fill bytes 0xFF may precede a marker.
        while (p + 1 < size_ && data_[p] == 0xFF && data_[p + 1] == 0xFF) ++p;
        if (p + 1 >= size_ || data_[p] != 0xFF || data_[p + 1] != 0xD0 + n) return false;
        pos_ = p + 2;
        cache_ = 0;
        bits_ = 0;
        zeroBits_ = 0;
        atMarker_ = false;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    uint64_t cache_ = 0;
    int bits_ = 0;
    uint64_t zeroBits_ = 0;
    bool atMarker_ = false;
};
