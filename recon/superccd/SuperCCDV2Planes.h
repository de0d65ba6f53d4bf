#pragma once
// Access to the stage planes of the version-2 Super CCD engine: 16-bit samples by row and column of a
// stage's region, region copies, in-place inputs read from a copy, and the extended-highlight bits.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "recon/superccd/SuperCCDV2Context.h"

namespace superccd {

// The eight nearest sites of the same colour on the lattice: diamond neighbours of red and blue sites,
// grid neighbours of green ones.
constexpr int kDiamond[8][2] = {{-4, 0}, {-2, -2}, {-2, 2}, {0, -4}, {0, 4}, {2, -2}, {2, 2}, {4, 0}};
constexpr int kGrid[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};

struct planeView_s {
    uint8_t* base;
    uint64_t rowBytes;
    int64_t at(int64_t y, int64_t x) const {
        uint16_t v;
        std::memcpy(&v, base + y * int64_t(rowBytes) + 2 * x, 2);
        return v;
    }
    void put(int64_t y, int64_t x, int64_t value) const {
        const uint16_t v = uint16_t(std::clamp<int64_t>(value, 0, 65535));
        std::memcpy(base + y * int64_t(rowBytes) + 2 * x, &v, 2);
    }
    uint8_t* row(int64_t y) const { return base + y * int64_t(rowBytes); }
};

inline void copyRegion(const planeView_s& from, const planeView_s& to, uint64_t width, uint64_t height) {
    if (from.base == to.base) return;
    for (uint64_t y = 0; y < height; ++y) std::memmove(to.row(int64_t(y)), from.row(int64_t(y)), width * 2);
}

// The stage's input; an in-place stage reads a copy of its region in the scratch rows, so that every read
// sees the values from before the stage.
inline planeView_s inputOf(const superCCDV2StageView_s& v) {
    const planeView_s in{v.source.base, v.source.rowBytes};
    if (v.source.base != v.destination.base) return in;
    const uint64_t pitch = (v.width * 2 + 15) & ~uint64_t(15);
    const planeView_s copy{v.scratch, pitch};
    if (pitch * v.height > v.scratchBytes) return in;
    copyRegion(in, copy, v.width, v.height);
    return copy;
}

inline void setBit(uint8_t* row, uint64_t x) {
    uint32_t word;
    std::memcpy(&word, row + 4 * (x / 32), 4);
    word |= uint32_t(1) << (x % 32);
    std::memcpy(row + 4 * (x / 32), &word, 4);
}
inline bool bitAt(const uint8_t* row, uint64_t x) {
    uint32_t word;
    std::memcpy(&word, row + 4 * (x / 32), 4);
    return (word >> (x % 32)) & 1;
}

}  // namespace superccd
