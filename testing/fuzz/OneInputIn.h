#pragma once
// A deterministic share of the inputs for the fuzz targets whose costliest path would otherwise take
// most of their time: the fuzzer keeps mutating the inputs it has, so a path chosen by one of the input's
// bits would run for most of them once an input that takes it is kept. A hash of all the bytes picks
// one input in n (a power of two), whatever the corpus holds.
#include <cstddef>
#include <cstdint>

namespace fuzz_share {

// A hash of all the bytes (FNV-1a, its halves folded).
inline uint32_t inputHash(const uint8_t* data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h ^ (h >> 16);
}

inline bool oneInputIn(uint32_t n, const uint8_t* data, size_t size) { return (inputHash(data, size) & (n - 1)) == 0; }

}  // namespace fuzz_share
