#pragma once
// Helpers of the unpacker tests.

#include <cstdint>
#include <random>
#include <vector>

#include "core/CTelmoraException.h"
#include "testing/Expect.h"


// Samples below 2^bits: a smooth ramp with noise, or plain noise, deterministic per seed.
inline std::vector<uint16_t> makeSamples(size_t count, uint32_t bits, uint32_t seed, bool noise = false) {
    std::mt19937 rng(seed);
    std::vector<uint16_t> v(count);
    const uint32_t mask = (1u << bits) - 1;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t r = rng();
        v[i] = uint16_t((noise ? r : (uint32_t(i * 7 / 3) + (r & 15))) & mask);
    }
    return v;
}
