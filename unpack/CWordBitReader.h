#pragma once
// Bits read from 32-bit words (little- or big-endian), the top bit of each word first, with no byte
// stuffing or markers. Bits past the data read as 0 and mark the reader as overrun.

#include <cstddef>
#include <cstdint>

class CWordBitReader {
public:
    CWordBitReader(const uint8_t* data, size_t size, bool littleEndian = true)
        : data_(data), size_(size), little_(littleEndian) {}
    uint32_t peek16() {
        need(16);
        return uint32_t(cache_ >> (bits_ - 16)) & 0xFFFF;
    }
    void skip(int n) {
        need(n);
        bits_ -= n;
        used_ += uint64_t(n);
    }
    // n of 0..16 bits.
    uint32_t get(int n) {
        if (n == 0) return 0;
        need(n);
        const uint32_t v = uint32_t(cache_ >> (bits_ - n)) & ((1u << n) - 1);
        skip(n);
        return v;
    }
    bool overran() const { return used_ > uint64_t(size_) * 8; }

private:
    void need(int n) {
        while (bits_ < n) {
            uint32_t word = 0;
            for (int i = 0; i < 4; ++i) {
                const uint32_t byte = pos_ + size_t(i) < size_ ? data_[pos_ + size_t(i)] : 0;
                word |= byte << (little_ ? 8 * i : 24 - 8 * i);
            }
            pos_ += 4;
            cache_ = (cache_ << 32) | word;
            bits_ += 32;
        }
    }
    const uint8_t* data_;
    size_t size_;
    bool little_;
    size_t pos_ = 0;
    uint64_t cache_ = 0;
    int bits_ = 0;
    uint64_t used_ = 0;
};
