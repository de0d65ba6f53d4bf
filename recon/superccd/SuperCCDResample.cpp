// The 7:5 reduction of 16-bit RGB (vertical pass first, then one horizontal pass per destination row,
// each rounded and held in 16 bits) and the 8-bit area average.

#include "recon/superccd/SuperCCDResample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/CObject.h"
#include "core/ParallelFor.h"
#include "platform/simd/Simd.h"


#define TELMORA_SIMD_TARGET_FILE "recon/superccd/SuperCCDResampleVector.inc"
#include "platform/simd/ForEachTarget.h"

namespace {

// Q14 taps of the five phases by window position t (0..10) from the period's first sample.
constexpr int32_t kTaps[5][11] = {
    {-880, 3255, 11634, 3255, -880, 0, 0, 0, 0, 0, 0},
    {0, -270, 0, 9729, 7749, -758, -66, 0, 0, 0, 0},
    {0, 0, 0, -1002, 5488, 11123, 1354, -579, 0, 0, 0},
    {0, 0, 0, 0, -579, 1354, 11123, 5488, -1002, 0, 0},
    {0, 0, 0, 0, 0, -66, -758, 7749, 9729, 0, -270},
};
constexpr uint32_t kFirstTap[5] = {0, 1, 3, 4, 5};
constexpr uint32_t kLastTap[5] = {4, 6, 7, 8, 10};

inline uint16_t held16(int64_t v) { return uint16_t(std::clamp<int64_t>(v, 0, 65535)); }

uint64_t alignedBytes(uint64_t bytes) { return (bytes + 15) & ~uint64_t(15); }

// Scratch of one band: the accumulator row of 32-bit sums, 16-byte aligned.
struct bandScratch_s {
    void* block = nullptr;
    int32_t* accumulator = nullptr;
    explicit bandScratch_s(uint64_t columns) {
        block = checkedMalloc(size_t(alignedBytes(columns * 3 * sizeof(int32_t)) + 16));
        if (!block) return;
        accumulator = reinterpret_cast<int32_t*>((reinterpret_cast<uintptr_t>(block) + 15) & ~uintptr_t(15));
    }
    ~bandScratch_s() { checkedFree(block); }
    bandScratch_s(const bandScratch_s&) = delete;
    bandScratch_s& operator=(const bandScratch_s&) = delete;
};

// The horizontal pass, group by group of five destination pixels: the eleven window samples of the group
// rounded into 16 bits, then the taps of each phase.
using roundGroupFunction = uint64_t (*)(uint16_t* group, const int32_t* a, uint64_t count);
using accumulateRowFunction = uint64_t (*)(int32_t* acc, const uint16_t* row, uint64_t n, int32_t tap);

// With roundGroup, the groups are rounded a vector at a time.
void horizontalPass(uint8_t* destination, const int32_t* accumulator, uint64_t dstW, roundGroupFunction roundGroup) {
    const uint64_t columns = uint64_t(std::floor(double(dstW) * 7.0 / 5.0)) + 5;
    alignas(16) uint16_t group[40];
    for (uint64_t x0 = 0; x0 < dstW; x0 += 5) {
        const uint64_t first = (x0 / 5) * 7;
        const uint64_t count = std::min<uint64_t>(11, columns - first) * 3;
        const int32_t* a = accumulator + first * 3;
        uint64_t i = 0;
        if (roundGroup) i = roundGroup(group, a, count);
        for (; i < count; ++i) group[i] = held16((int64_t(a[i]) + 8192) >> 14);
        const uint64_t pixels = std::min<uint64_t>(5, dstW - x0);
        for (uint64_t k = 0; k < pixels; ++k)
            for (uint32_t c = 0; c < 3; ++c) {
                int64_t sum = 8192;
                for (uint32_t t = kFirstTap[k]; t <= kLastTap[k]; ++t) sum += int64_t(kTaps[k][t]) * group[t * 3 + c];
                const uint16_t v = held16(sum >> 14);
                std::memcpy(destination + ((x0 + k) * 3 + c) * 2, &v, 2);
            }
    }
}

const uint16_t* windowRow(const uint8_t* origin, uint64_t rowBytes, uint64_t sourceRows, uint64_t row) {
    return reinterpret_cast<const uint16_t*>(origin + std::min(row, sourceRows - 1) * rowBytes);
}

uint16_t sampleAt(const uint16_t* row, uint64_t i) {
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(row) + i * 2, 2);
    return v;
}

// With the vector forms (null: portable), the rows accumulate and round a vector at a time.
int32_t resampleBand(uint64_t columns, uint64_t sourceRows, const uint8_t* origin, uint64_t srcRowBytes, uint64_t dstW,
                     uint64_t dstRows, uint8_t* destination, uint64_t dstRowBytes, accumulateRowFunction accumulateRow,
                     roundGroupFunction roundGroup) {
    bandScratch_s scratch(columns);
    if (!scratch.block) return 0;
    const uint64_t n = columns * 3;
    int32_t* acc = scratch.accumulator;
    for (uint64_t d = 0; d < dstRows; ++d) {
        const uint64_t p = d / 5, k = d % 5;
        std::memset(acc, 0, n * sizeof(int32_t));
        for (uint32_t t = kFirstTap[k]; t <= kLastTap[k]; ++t) {
            const int32_t tap = kTaps[k][t];
            if (tap == 0) continue;
            const uint16_t* row = windowRow(origin, srcRowBytes, sourceRows, 7 * p + t);
            uint64_t i = 0;
            if (accumulateRow) i = accumulateRow(acc, row, n, tap);
            for (; i < n; ++i) acc[i] += tap * int32_t(sampleAt(row, i));
        }
        uint8_t* out = destination + d * dstRowBytes;
        horizontalPass(out, acc, dstW, roundGroup);
    }
    return 1;
}

}  // namespace

superCCDResampleWindow_s superCCDResampleWindow(uint64_t srcW, uint64_t srcH, uint64_t dstW, uint64_t dstH) {
    superCCDResampleWindow_s w;
    w.columns = uint64_t(std::floor(double(dstW) * 7.0 / 5.0)) + 5;
    w.row = int64_t(std::floor((double(srcH) - double(dstH) * 7.0 / 5.0) * 0.5)) - 2;
    w.column = int64_t(std::floor((double(srcW) - double(dstW) * 7.0 / 5.0) * 0.5)) - 2;
    return w;
}

void superCCDResampleRows16(uint8_t* destination, const int32_t* accumulator, uint64_t dstW) {
    horizontalPass(destination, accumulator, dstW, nullptr);
}

void superCCDResampleRowsSSE16(uint8_t* destination, const int32_t* accumulator, uint64_t dstW) {
    horizontalPass(destination, accumulator, dstW, TELMORA_SIMD_CHOOSE(simd::activeTarget(), roundGroup));
}

int32_t superCCDResampleScalar16(uint64_t columns, uint64_t sourceRows, const uint8_t* origin, uint64_t srcRowBytes,
                                 uint64_t dstW, uint64_t dstRows, uint8_t* destination, uint64_t dstRowBytes) {
    return resampleBand(columns, sourceRows, origin, srcRowBytes, dstW, dstRows, destination, dstRowBytes, nullptr,
                        nullptr);
}

int32_t superCCDResampleSSE16(uint64_t columns, uint64_t sourceRows, const uint8_t* origin, uint64_t srcRowBytes,
                              uint64_t dstW, uint64_t dstRows, uint8_t* destination, uint64_t dstRowBytes) {
    if ((reinterpret_cast<uintptr_t>(origin) & 15) != 0 || (srcRowBytes & 15) != 0)
        return superCCDResampleScalar16(columns, sourceRows, origin, srcRowBytes, dstW, dstRows, destination,
                                        dstRowBytes);
    const simd::Target target = simd::activeTarget();
    return resampleBand(columns, sourceRows, origin, srcRowBytes, dstW, dstRows, destination, dstRowBytes,
                        TELMORA_SIMD_CHOOSE(target, accumulateRow), TELMORA_SIMD_CHOOSE(target, roundGroup));
}

void* superCCDResampleBand16(void* argument) {
    auto* b = static_cast<superCCDResampleBand_s*>(argument);
    b->result = superCCDResampleScalar16(b->columns, b->sourceRows, b->origin, b->sourceRowBytes, b->destinationWidth,
                                         b->destinationRows, b->destination, b->destinationRowBytes);
    return nullptr;
}

void* superCCDResampleBandSSE16(void* argument) {
    auto* b = static_cast<superCCDResampleBand_s*>(argument);
    b->result = superCCDResampleSSE16(b->columns, b->sourceRows, b->origin, b->sourceRowBytes, b->destinationWidth,
                                      b->destinationRows, b->destination, b->destinationRowBytes);
    return nullptr;
}

int32_t superCCDResample16(uint64_t srcW, uint64_t srcH, const uint16_t* source, uint64_t srcRowBytes, uint64_t dstW,
                           uint64_t dstH, uint16_t* destination, uint64_t dstRowBytes) {
    if (!source || !destination || srcW == 0 || srcH == 0 || dstW == 0 || dstH == 0) return 0;
    if (srcW > (uint64_t(1) << 32) || srcH > (uint64_t(1) << 32) || dstW > srcW || dstH > srcH) return 0;
    if (srcRowBytes < srcW * 6 || dstRowBytes < dstW * 6) return 0;
    const superCCDResampleWindow_s w = superCCDResampleWindow(srcW, srcH, dstW, dstH);
    // The window must lie in the source: its origin, its columns and at least its first row.
    if (w.row < 0 || w.column < 0 || uint64_t(w.column) + w.columns > srcW || uint64_t(w.row) >= srcH) return 0;
    const uint8_t* origin = reinterpret_cast<const uint8_t*>(source) + uint64_t(w.row) * srcRowBytes +
                            uint64_t(w.column) * 6;
    uint8_t* out = reinterpret_cast<uint8_t*>(destination);
    // Rows from the window origin to the source's last row; later window rows repeat the last one.
    const uint64_t rows = srcH - uint64_t(w.row);
    const bool vector = simd::vectorFormsActive();
    auto body = vector ? superCCDResampleBandSSE16 : superCCDResampleBand16;

    const uint64_t cpus = availableCPUCount();
    const bool inPlace = static_cast<const void*>(source) == static_cast<const void*>(destination);
    if (inPlace || cpus < 2 || dstH < 5 * cpus) {
        superCCDResampleBand_s band{};
        band = {w.columns, rows, origin, srcRowBytes, dstW, dstH, out, dstRowBytes, {}, 0};
        body(&band);
        return band.result;
    }
    const uint64_t k = dstH / (5 * cpus);
    superCCDResampleBand_s bands[32];
    std::memset(static_cast<void*>(bands), 0, sizeof(bands));
    bool started[32] = {};
    for (uint64_t i = 0; i < cpus; ++i) {
        superCCDResampleBand_s& b = bands[i];
        const bool last = i + 1 == cpus;
        b.columns = w.columns;
        b.sourceRows = last ? rows - 7 * k * i : std::min(7 * k + 5, rows - 7 * k * i);
        b.origin = origin + 7 * k * i * srcRowBytes;
        b.sourceRowBytes = srcRowBytes;
        b.destinationWidth = dstW;
        b.destinationRows = last ? dstH - 5 * k * i : 5 * k;
        b.destination = out + 5 * k * i * dstRowBytes;
        b.destinationRowBytes = dstRowBytes;
    }
    // A band whose thread cannot be started runs on the calling thread.
    for (uint64_t i = 0; i + 1 < cpus; ++i) {
        started[i] = createWorkerThread(&bands[i].thread, body, &bands[i]) == 0;
        if (!started[i]) body(&bands[i]);
    }
    body(&bands[cpus - 1]);
    int32_t result = 1;
    for (uint64_t i = 0; i < cpus; ++i) {
        if (started[i]) pthread_join(bands[i].thread, nullptr);
        result &= bands[i].result;
    }
    return result;
}

void superCCDResampleRows8(uint64_t srcW, const uint8_t* source, uint64_t dstW, uint8_t* destination) {
    const float ratio = float(srcW) / float(dstW), scale = float(dstW) / float(srcW);
    uint64_t si = 0;
    float remaining = 1.0f;
    auto pixel = [&](uint64_t i, uint32_t c) { return float(source[std::min(i, srcW - 1) * 3 + c]); };
    auto store = [&](uint64_t x, const float acc[3]) {
        for (uint32_t c = 0; c < 3; ++c)
            destination[x * 3 + c] = uint8_t(std::clamp(int32_t(std::roundf(acc[c] * scale)), 0, 255));
    };
    for (uint64_t x = 0; x + 1 < dstW; ++x) {
        float acc[3] = {0, 0, 0};
        float need = ratio;
        for (uint32_t c = 0; c < 3; ++c) acc[c] += remaining * pixel(si, c);
        need -= remaining;
        ++si;
        remaining = 1.0f;
        while (need >= 1.0f) {
            for (uint32_t c = 0; c < 3; ++c) acc[c] += pixel(si, c);
            ++si;
            need -= 1.0f;
        }
        if (need > 0.0f) {
            for (uint32_t c = 0; c < 3; ++c) acc[c] += need * pixel(si, c);
            remaining = 1.0f - need;
        }
        store(x, acc);
    }
    float acc[3] = {0, 0, 0};
    for (uint32_t c = 0; c < 3; ++c) acc[c] += remaining * pixel(si, c);
    for (uint64_t i = si + 1; i < srcW; ++i)
        for (uint32_t c = 0; c < 3; ++c) acc[c] += pixel(i, c);
    store(dstW - 1, acc);
}

int32_t superCCDResample8(uint64_t srcW, uint64_t srcH, const uint8_t* source, uint64_t srcRowBytes, uint64_t dstW,
                          uint64_t dstH, uint8_t* destination, uint64_t dstRowBytes) {
    if (!source || !destination || srcW == 0 || srcH == 0 || dstW == 0 || dstH == 0 || dstW > srcW) return 0;
    if (srcW > (uint64_t(1) << 32) || srcH > (uint64_t(1) << 32) || dstH > (uint64_t(1) << 32)) return 0;
    if (srcRowBytes < srcW * 3 || dstRowBytes < dstW * 3) return 0;
    float* acc = static_cast<float*>(checkedMalloc(size_t(dstW * 3 * sizeof(float))));
    uint8_t* row = acc ? static_cast<uint8_t*>(checkedMalloc(size_t(dstW * 3))) : nullptr;
    if (!row) {
        checkedFree(acc);
        return 0;
    }
    const float ratio = float(srcW) / float(dstW), scale = float(dstW) / float(srcW);
    const uint64_t n = dstW * 3;
    uint64_t next = 0;  // the next source row to resample
    auto advance = [&] {
        if (next < srcH) superCCDResampleRows8(srcW, source + next * srcRowBytes, dstW, row);
        ++next;
    };
    auto add = [&](float weight) {
        for (uint64_t i = 0; i < n; ++i) acc[i] += weight * float(row[i]);
    };
    auto store = [&](uint64_t y) {
        for (uint64_t i = 0; i < n; ++i)
            destination[y * dstRowBytes + i] = uint8_t(std::clamp(int32_t(std::roundf(acc[i] * scale)), 0, 255));
        std::fill(acc, acc + n, 0.0f);
    };
    std::fill(acc, acc + n, 0.0f);
    advance();
    float remaining = 1.0f;
    for (uint64_t y = 0; y + 1 < dstH; ++y) {
        float need = ratio;
        add(remaining);
        need -= remaining;
        advance();
        remaining = 1.0f;
        while (need >= 1.0f) {
            add(1.0f);
            advance();
            need -= 1.0f;
        }
        if (need > 0.0f) {
            add(need);
            remaining = 1.0f - need;
        }
        store(y);
    }
    add(remaining);
    while (next < srcH) {
        advance();
        add(1.0f);
    }
    store(dstH - 1);
    checkedFree(row);
    checkedFree(acc);
    return 1;
}
