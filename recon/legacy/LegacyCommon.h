#pragma once
// Helpers of the method-0 and method-1 engines: samples stored at any alignment, a checked buffer, float
// to integer conversion that holds its ends, the black-subtraction table of a colour, the square-root
// table, and the 4:3 / 2:3 aspect resampling with linear taps.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/CObject.h"

namespace legacy {

// Stores and loads one sample at any alignment (output rows need not be aligned for 16-bit samples).
template <typename T>
inline void put(uint8_t* p, size_t index, uint32_t v) {
    const T sample = T(v);
    std::memcpy(p + index * sizeof(T), &sample, sizeof(T));
}
template <typename T>
inline uint32_t get(const uint8_t* p, size_t index) {
    T sample;
    std::memcpy(&sample, p + index * sizeof(T), sizeof(T));
    return sample;
}

// A checkedMalloc buffer freed on every way out.
struct buffer_s {
    void* p = nullptr;
    explicit buffer_s(uint64_t bytes) : p(bytes > SIZE_MAX ? nullptr : checkedMalloc(size_t(bytes))) {}
    ~buffer_s() { checkedFree(p); }
    buffer_s(const buffer_s&) = delete;
    buffer_s& operator=(const buffer_s&) = delete;
};

// round(v), half away from zero, held at lo..hi; not a number gives 0 (or lo when 0 is outside).
inline int64_t roundHeld(double v, int64_t lo, int64_t hi) {
    if (!(v == v)) return std::clamp<int64_t>(0, lo, hi);
    v = std::round(v);
    if (v <= double(lo)) return lo;
    if (v >= double(hi)) return hi;
    return int64_t(v);
}
inline int32_t roundToInt32(double v) {
    return int32_t(roundHeld(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The black-subtraction and scaling table of one colour: 0 below the black level (truncated, at least 0),
// then roundf(factor x k) while that stays within 65535, then 65535. The factor is 0 or more.
inline void buildLinearTable(uint16_t* table, float black, float factor) {
    const int64_t b = std::clamp<int64_t>(int64_t(std::trunc(std::max(black, 0.0f))), 0, 65536);
    std::fill(table, table + b, uint16_t(0));
    int64_t k = 0;
    for (; b + k < 65536 && factor * float(k) <= 65535.0f; ++k) table[b + k] = uint16_t(std::roundf(factor * float(k)));
    std::fill(table + std::min<int64_t>(b + k, 65536), table + 65536, uint16_t(65535));
}

// The tables of colours 0..cmax in storage; colours whose truncated black level and factor are equal
// point at one table.
inline void buildLinearTables(const float blacks[3], const float factors[3], int cmax, uint16_t (*storage)[65536],
                              const uint16_t* tables[3]) {
    auto black = [&](int c) { return std::trunc(std::max(blacks[c], 0.0f)); };
    for (int c = 0; c < 3; ++c) tables[c] = nullptr;
    for (int c = 0; c <= cmax; ++c) {
        if (tables[c]) continue;
        buildLinearTable(storage[c], blacks[c], factors[c]);
        for (int d = c; d <= cmax; ++d)
            if (black(d) == black(c) && factors[d] == factors[c]) tables[d] = storage[c];
    }
}

// 65536 entries: round(sqrt(i / 65535) x 65535), built once per process.
const uint16_t* squareRootTable();

// Four input pixels of a row give three ((3a + b + 2) / 4, (b + c + 1) / 2, (c + 3d + 2) / 4), two input
// rows three (the middle one their rounded mean).
template <typename T>
void resampleAspectLinear(const uint8_t* src, uint64_t srcRowBytes, int64_t columns, int64_t rows, uint8_t* dst,
                          uint64_t dstRowBytes) {
    const size_t outSamples = size_t(columns / 4 * 3) * 3;
    auto resampleRow = [&](const uint8_t* in, uint8_t* out) {
        for (int64_t k = 0; k < columns / 4; ++k)
            for (int ch = 0; ch < 3; ++ch) {
                const size_t i = size_t(4 * k) * 3 + ch, o = size_t(3 * k) * 3 + ch;
                const uint32_t p0 = get<T>(in, i), p1 = get<T>(in, i + 3), p2 = get<T>(in, i + 6), p3 = get<T>(in, i + 9);
                put<T>(out, o, (3 * p0 + p1 + 2) >> 2);
                put<T>(out, o + 3, (p1 + p2 + 1) >> 1);
                put<T>(out, o + 6, (p2 + 3 * p3 + 2) >> 2);
            }
    };
    for (int64_t k = 0; k < rows / 2; ++k) {
        uint8_t* a = dst + uint64_t(3 * k) * dstRowBytes;
        uint8_t* m = dst + uint64_t(3 * k + 1) * dstRowBytes;
        uint8_t* b = dst + uint64_t(3 * k + 2) * dstRowBytes;
        resampleRow(src + uint64_t(2 * k) * srcRowBytes, a);
        resampleRow(src + uint64_t(2 * k + 1) * srcRowBytes, b);
        for (size_t i = 0; i < outSamples; ++i) put<T>(m, i, (get<T>(a, i) + get<T>(b, i) + 1) >> 1);
    }
}

}  // namespace legacy
