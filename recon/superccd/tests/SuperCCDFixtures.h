#pragma once
// Fixtures of the Super CCD engine tests: the processor count, the portable code and a failing allocation
// for a scope, and random 16-bit RGB images.

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "platform/simd/Simd.h"
#include "core/CObject.h"
#include "core/ParallelFor.h"
#include "platform/sys/System.h"

namespace superccd_test {

// The processor count seen by the engines for a scope.
class CScopedCPUCount {
public:
    explicit CScopedCPUCount(long count) {
        sCount = count;
        mPrevious = parallelSettings().cpuCountQuery;
        parallelSettings().cpuCountQuery = [] { return sCount; };
    }
    ~CScopedCPUCount() { parallelSettings().cpuCountQuery = mPrevious; }
    CScopedCPUCount(const CScopedCPUCount&) = delete;
    CScopedCPUCount& operator=(const CScopedCPUCount&) = delete;

private:
    static inline long sCount = 1;
    long (*mPrevious)() = nullptr;
};

class CScopedPortableCode : public simd::CScopedTarget {
public:
    CScopedPortableCode() : simd::CScopedTarget(simd::Target::portable) {}
};

// The nth checked allocation of the scope fails.
class CScopedFailingAllocation {
public:
    explicit CScopedFailingAllocation(int64_t n) { failCheckedAllocationForTesting(n); }
    ~CScopedFailingAllocation() { failCheckedAllocationForTesting(0); }
};

// Interleaved 16-bit RGB with a row stride in bytes and an optional byte offset of its first pixel.
struct rgb16_s {
    uint64_t width = 0, height = 0, rowBytes = 0, offset = 0;
    std::vector<uint8_t> bytes;
    rgb16_s() = default;
    rgb16_s(uint64_t w, uint64_t h, uint64_t extraRowBytes = 0, uint64_t firstOffset = 0)
        : width(w), height(h), rowBytes(w * 6 + extraRowBytes), offset(firstOffset),
          bytes(size_t(rowBytes * h + firstOffset + 32), 0) {}
    // The first pixel, 16-byte aligned plus the offset.
    uint8_t* base() {
        const uintptr_t a = (reinterpret_cast<uintptr_t>(bytes.data()) + 15) & ~uintptr_t(15);
        return reinterpret_cast<uint8_t*>(a) + offset;
    }
    uint16_t* pixels() { return reinterpret_cast<uint16_t*>(base()); }
    uint16_t get(uint64_t x, uint64_t y, int c) {
        uint16_t v;
        std::memcpy(&v, base() + y * rowBytes + (x * 3 + c) * 2, 2);
        return v;
    }
    void set(uint64_t x, uint64_t y, int c, uint16_t v) { std::memcpy(base() + y * rowBytes + (x * 3 + c) * 2, &v, 2); }
    void fill(uint16_t v) {
        for (uint64_t y = 0; y < height; ++y)
            for (uint64_t x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c) set(x, y, c, v);
    }
    void randomise(uint32_t seed) {
        std::mt19937 g(seed);
        for (uint64_t y = 0; y < height; ++y)
            for (uint64_t x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c) set(x, y, c, uint16_t(g()));
    }
    // The pixel bytes of every row (padding left out).
    std::vector<uint8_t> rows() {
        std::vector<uint8_t> v;
        for (uint64_t y = 0; y < height; ++y) v.insert(v.end(), base() + y * rowBytes, base() + y * rowBytes + width * 6);
        return v;
    }
};

}  // namespace superccd_test
