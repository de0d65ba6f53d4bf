#pragma once
// Reader of a bit stream most significant bit first without byte stuffing. Past the data it feeds zero
// bits; `overran` tells whether any of those were consumed, which the decoders check so that truncated
// data never pass as samples.

#include <cstddef>
#include <cstdint>

class CMsbBitReader {
public:
    CMsbBitReader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    // The next n bits (1..32) without taking them.
    uint32_t peek(uint32_t n) {
        while (mBits <= 56) {
            mCache |= uint64_t(mPos < mSize ? mData[mPos] : 0) << (56 - mBits);
            ++mPos;
            mBits += 8;
        }
        return uint32_t(mCache >> (64 - n));
    }
    void skip(uint32_t n) {
        mCache <<= n;
        mBits -= int(n);
        mUsed += n;
    }
    uint32_t get(uint32_t n) {
        if (n == 0) return 0;
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }
    bool overran() const { return mUsed > uint64_t(mSize) * 8; }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
    uint64_t mCache = 0;
    int mBits = 0;
    uint64_t mUsed = 0;
};
