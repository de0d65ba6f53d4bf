// The version-1 Super CCD engine: the checks, the Q12 colour matrix and the transform's ramps, the writer,
// the process's square-root table, the per-call level and tone tables, the tiles on the parallel-for and
// the resampling of the intermediate image when the record scales.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "core/CObject.h"
#include "core/CTelmoraException.h"
#include "platform/sys/System.h"
#include "recon/legacy/LegacyChecks.h"
#include "recon/superccd/SuperCCDReconstructionV1.h"
#include "recon/superccd/SuperCCDResample.h"

struct superCCDV1TableCache_s {
    std::atomic<const uint16_t*> sqrtTable;
    uint16_t sqrtStorage[65536];
};

namespace {

constexpr uint64_t kTileWidth = 512, kTileHeight = 256;
// Radii below this give Gaussians of no number.
constexpr float kSmallestRadius = 0x1p-100f;

std::mutex gCacheMutex;
std::atomic<superCCDV1TableCache_s*> gCache{nullptr};

bool isLayoutCode(uint32_t code) { return code == kSuperCCDV1CodeRHBH || code == kSuperCCDV1CodeHBHR; }

// Every float the engine or a stage turns into fixed point is finite and within 2^20.
bool recordUsable(const superCCDV1Parameters_s& r) {
    const float scalars[] = {r.SPEThreshold, r.sharpenRadius, r.sharpenIntensity, r.sharpenSlope0, r.sharpenSlope1,
                             r.chromaBlurRadius, r.boostTransitionPoint, r.boostTransitionWidth,
                             r.boostLuminanceAmount, r.shadowDesaturatePoint, r.shadowDesaturateWidth,
                             r.shadowDesaturateAmount, r.gamma, r.xScale, r.yScale, r.fujiHigh,
                             r.normalizeOffsetFraction, r.verticalCorrelationThreshold,
                             r.horizontalCorrelationThreshold, r.diagonalCorrelationThreshold,
                             r.greenDespeckleThreshold, r.verticalEdgeThreshold, r.verticalFlatnessThreshold,
                             r.otrc.s0, r.otrc.y1, r.otrc.s1, r.otrc.y2, r.otrc.s2, r.otrc.y3, r.otrc.s3, r.otrc.s4};
    for (float v : scalars)
        if (!legacy::finite(v)) return false;
    for (int i = 0; i < 3; ++i) {
        const float values[] = {r.factors[i], r.RVector[i], r.GVector[i], r.BVector[i], r.bias[i],
                                r.blacks[i], r.clipLevels[i], r.hilitefactors[i]};
        for (float v : values)
            if (!legacy::finite(v)) return false;
        if (r.blacks[i] < 0 || r.factors[i] < 0 || r.hilitefactors[i] < 0) return false;
    }
    if (!(r.gamma > 0)) return false;
    if ((r.chromaBlurEnabled & 0xFF) && !(r.chromaBlurRadius >= 2 * kSmallestRadius)) return false;
    return !((r.sharpenEdgesEnabled & 0xFF) && !(r.sharpenRadius >= kSmallestRadius));
}

// Buffers, depth 8 or 16, sensor rows that hold the active width, and a block inside the active area.
bool blockUsable(const imageBlockDescriptor_s& d, bool scaled) {
    if (!d.rawBase || !d.pixels || (d.bitsPerComponent != 8 && d.bitsPerComponent != 16)) return false;
    const int64_t W = d.activeWidth, H = d.activeHeight;
    if (W <= 0 || H <= 0 || W > INT32_MAX || H > INT32_MAX || d.rawRowBytes < uint64_t(W) * 2) return false;
    if (d.width <= 0 || d.height <= 0 || d.x < 0 || d.y < 0 || d.x >= W || d.y >= H) return false;
    if (d.rowBytes / (d.bitsPerComponent == 16 ? 6 : 3) < uint64_t(d.width)) return false;
    if (!scaled) return d.width <= W - d.x && d.height <= H - d.y;
    return W - 2 * d.x > 0 && H - 2 * d.y > 0;
}

// The first sensor row (or column) of each tile along one axis sits on the layout's period: for the two
// codes every tile's first position must be in phase with the layout (rows and columns both multiples of 4,
// or both 2 more), else the layout stages could not run there.
bool tilesOnPeriod(uint64_t origin, uint64_t size, uint64_t tile, uint64_t margin, uint64_t& phase) {
    bool first = true;
    for (uint64_t start = 0; start < size; start += tile) {
        const uint64_t s = origin + start;
        const uint64_t p = (s < margin ? 0 : s - margin) & 3;
        if (first) phase = p, first = false;
        else if (p != phase) return false;
    }
    return true;
}

// int32 of round(v), held.
int32_t held32(double v) {
    if (!(v == v)) return 0;
    return int32_t(std::clamp(std::round(v), double(INT32_MIN), double(INT32_MAX)));
}

// A Q12 coefficient: lroundf(v x 65535) >> 4, held so that four times it fits 32 bits.
int32_t q12(float v) {
    const float product = v * 65535.0f;
    const double held = std::clamp(double(product), -8589934592.0, 8589934592.0);
    return int32_t(std::clamp<int64_t>(int64_t(std::llround(held)) >> 4, -(int64_t(1) << 29) + 1, (int64_t(1) << 29) - 1));
}

uint16_t toneQ(float v) {
    const float q = v * 65535.0f + 0.5f;
    return !(q > 0) ? 0 : q >= 65535.0f ? 65535 : uint16_t(q);
}

// The level table of a black and a factor: 0 below the black, then roundf(f x k) while within 65535.
void buildLevelTable(uint16_t* table, int64_t black, float f) {
    if (black >= 65536) {
        std::fill_n(table, 65536, uint16_t(0));
        return;
    }
    std::fill_n(table, black, uint16_t(0));
    int64_t k = 0;
    for (; black + k < 65536 && f * float(k) <= 65535.0f; ++k) table[black + k] = uint16_t(std::roundf(f * float(k)));
    std::fill(table + black + k, table + 65536, uint16_t(65535));
}

void buildLevelTables(const float blacks[3], const float factors[3], uint16_t (*storage)[65536],
                      const uint16_t* tables[3]) {
    for (int c = 0; c < 3; ++c) {
        if (tables[c]) continue;
        const int64_t b = int64_t(std::roundf(blacks[c]));
        buildLevelTable(storage[c], b, factors[c]);
        for (int j = c; j < 3; ++j)
            if (int64_t(std::roundf(blacks[j])) == b && factors[j] == factors[c]) tables[j] = storage[c];
    }
}

void buildToneTables(const superCCDV1Parameters_s& r, bool eightBit, bool transform, superCCDV1Tables_s& t) {
    const float p = 1.0f / r.gamma;
    const bool boost = (r.boostEnabled & 0xFF) != 0;
    for (uint32_t i = 0; i < 65536; ++i) {
        const float x = float(double(i) / 65535.0);
        const float c = evaluateOTRC(&r.otrc, x);
        uint16_t tone = toneQ(std::pow(boost ? c : x, p));
        if (transform) {
            t.curveStorage[i] = toneQ(c);
            t.gammaStorage[i] = toneQ(std::pow(x, p));
        }
        if (eightBit) tone = uint16_t((uint32_t(tone) * 255 + 32768) >> 16);
        t.toneStorage[i] = tone;
    }
}

struct callResources_s {
    void* intermediate = nullptr;
    superCCDV1Tables_s* tables = nullptr;
    ~callResources_s() {
        checkedFree(intermediate);
        checkedFree(tables);
    }
};

int32_t reconstruct(const imageBlockDescriptor_s* descriptor, const superCCDV1Parameters_s* params,
                    superCCDV1TileCallback observer, void* user) {
    if (!descriptor || !params) return 0;
    const imageBlockDescriptor_s& d = *descriptor;
    const superCCDV1Parameters_s& r = *params;
    const bool scaled = !(r.xScale == 1.0f && r.yScale == 1.0f);
    if (!recordUsable(r) || !blockUsable(d, scaled)) return 0;
    const bool eightBit = d.bitsPerComponent == 8;
    const bool layout = isLayoutCode(r.pattern);
    const bool high = r.pattern == kSuperCCDV1CodeRHBH && r.fujiHigh > 0;
    const float m = std::max({r.factors[0], r.factors[1], r.factors[2]});
    if (high && !(m > 0)) return 0;

    superCCDV1Context_s c{};
    std::atomic<int32_t> failed{0};
    c.failed = &failed;
    c.observer = observer;
    c.observerUser = user;
    c.useSSE2 = sys::cpuFeatures().sse2;
    c.tileWidth = kTileWidth;
    c.tileHeight = kTileHeight;
    c.tileMarginLeft = layout ? (high ? 24 : 20) : 0;
    c.tileMarginRight = c.tileMarginTop = c.tileMarginBottom = layout ? 20 : 0;
    c.sensorWidth = uint64_t(d.activeWidth);
    c.sensorHeight = uint64_t(d.activeHeight);
    c.sensorBase = d.rawBase;
    c.sensorRowBytes = d.rawRowBytes;
    c.originX = uint64_t(d.x);
    c.originY = uint64_t(d.y);
    c.params = params;
    c.bitsPerComponent = d.bitsPerComponent;
    c.pattern = r.pattern;
    c.highMode = high;
    c.outputWidth = scaled ? c.sensorWidth - 2 * c.originX : uint64_t(d.width);
    c.outputHeight = scaled ? c.sensorHeight - 2 * c.originY : uint64_t(d.height);
    const uint64_t tiles = ((c.outputWidth + kTileWidth - 1) / kTileWidth) * ((c.outputHeight + kTileHeight - 1) / kTileHeight);
    if (tiles > uint64_t(INT32_MAX)) return 0;
    if (layout) {
        uint64_t rowPhase = 0, columnPhase = 0;
        if (!tilesOnPeriod(c.originY, c.outputHeight, kTileHeight, c.tileMarginTop, rowPhase) ||
            !tilesOnPeriod(c.originX, c.outputWidth, kTileWidth, c.tileMarginLeft, columnPhase) ||
            rowPhase != columnPhase || (rowPhase & 1))
            return 0;
    }
    if (scaled) {
        const uint64_t Wi = c.outputWidth, Hi = c.outputHeight;
        const uint64_t bw = uint64_t(d.width), bh = uint64_t(d.height);
        if (bw > Wi || bh > Hi) return 0;
        if (!eightBit) {
            const superCCDResampleWindow_s w = superCCDResampleWindow(Wi, Hi, bw, bh);
            if (w.row < 0 || w.column < 0 || uint64_t(w.column) + w.columns > Wi) return 0;
        }
    }

    // Matrix, offsets and ramps.
    superCCDV1Transform_s& tr = c.transformRecord;
    c.transform = &tr;
    const float s = high ? 1.0f / ((1.0f / m) * kSuperCCDV1HighScale) : 1.0f;
    const float* vectors[3] = {r.RVector, r.GVector, r.BVector};
    float colorMatrix[3][4] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) colorMatrix[i][j] = vectors[i][j];
    bayerV1SetTransformParams(&tr.pixel, colorMatrix, r.bias, (r.boostEnabled & 0xFF) != 0, uint32_t(r.boostKind),
                              r.boostTransitionPoint, r.boostTransitionWidth, r.boostLuminanceAmount,
                              r.shadowDesaturatePoint, r.shadowDesaturateWidth, r.shadowDesaturateAmount);
    // A zero width gives no ramp (its slope is taken as 0).
    if (r.shadowDesaturateWidth == 0) tr.pixel.shadowSlope = 0;
    if (r.boostTransitionWidth == 0) tr.pixel.boostSlope = 0;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            tr.matrix[3 * j + i] = q12(high ? vectors[i][j] * s : vectors[i][j]);
            tr.pixel.matrix[3 * j + i] = 4 * tr.matrix[3 * j + i];
        }
        tr.bias[i] = held32(double(r.bias[i] * 65535.0f));
        tr.pixel.bias[i] = tr.bias[i];
    }
    tr.shadowPoint = tr.pixel.shadowCentre, tr.shadowSlope = tr.pixel.shadowSlope, tr.shadowAmount = tr.pixel.shadowWeight;
    tr.boostPoint = tr.pixel.boostCentre, tr.boostSlope = tr.pixel.boostSlope, tr.boostLuminance = tr.pixel.boostWeight;
    tr.transformNeeded = tr.pixel.needsTransform;
    tr.writer = superCCDV1ChooseWriter(tr.transformNeeded != 0, (r.chromaBlurEnabled & 0xFF) != 0, d.bitsPerComponent);
    if (!tr.writer) return 0;

    c.blacks[0] = r.blacks[0], c.blacks[1] = r.blacks[1], c.blacks[2] = r.blacks[2];
    for (int i = 0; i < 3; ++i) {
        c.factors[i] = r.factors[i];
        c.hilitefactors[i] = r.hilitefactors[i];
        if (high) {
            c.blacks[i] *= kSuperCCDV1HighScale;
            c.factors[i] *= 1.0f / m;
            c.hilitefactors[i] *= 1.0f / m;
        }
    }
    c.highScale = s;

    callResources_s call;
    uint64_t intermediateRowBytes = 0;
    if (scaled) {
        intermediateRowBytes = (c.outputWidth * (eightBit ? 3 : 6) + 15) & ~uint64_t(15);
        uint64_t bytes;
        if (__builtin_mul_overflow(intermediateRowBytes, c.outputHeight, &bytes) || bytes > SIZE_MAX - 16) return 0;
        call.intermediate = checkedMalloc(size_t(bytes + 16));
        if (!call.intermediate) return 0;
        c.outputBase = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(call.intermediate) + 15) & ~uintptr_t(15));
        c.outputRowBytes = intermediateRowBytes;
    } else {
        c.outputBase = d.pixels;
        c.outputRowBytes = d.rowBytes;
    }

    superCCDV1TableCache_s* cache = superCCDV1InitTableCache();
    if (!cache) return 0;
    if (r.sharpenEdgesEnabled & 0xFF) {
        if (!cache->sqrtTable.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(gCacheMutex);
            if (!cache->sqrtTable.load(std::memory_order_relaxed)) {
                for (uint32_t i = 0; i < 65536; ++i)
                    cache->sqrtStorage[i] = uint16_t(std::round(std::sqrt(double(i) / 65535.0) * 65535.0));
                cache->sqrtTable.store(cache->sqrtStorage, std::memory_order_release);
            }
        }
        c.sqrtTable = cache->sqrtTable.load(std::memory_order_acquire);
    }

    call.tables = static_cast<superCCDV1Tables_s*>(checkedCalloc(1, sizeof(superCCDV1Tables_s)));
    if (!call.tables) return 0;
    superCCDV1Tables_s& t = *call.tables;
    if (layout) {
        buildLevelTables(c.blacks, c.factors, t.levelStorage, t.levelTable);
        if (high) buildLevelTables(c.blacks, c.hilitefactors, t.levelStorage + 3, t.highLevelTable);
    }
    buildToneTables(r, eightBit, tr.transformNeeded != 0, t);
    tr.toneTable = tr.pixel.outputTable = t.toneStorage;
    if (tr.transformNeeded) {
        tr.curveTable = tr.pixel.toneTable = t.curveStorage;
        tr.gammaTable = tr.pixel.gammaTable = t.gammaStorage;
    }
    c.tables = &t;

    // parallelFor throws when it cannot allocate its tasks.
    const bool ran = callAtBoundary(
        [&] {
            parallelFor(superCCDV1ReconstructTile, int32_t(tiles), &c, superCCDV1CreateTileContext,
                        superCCDV1DestroyTileContext);
            return true;
        },
        false);
    if (!ran || failed.load()) return 0;
    if (scaled) {
        const int32_t ok = eightBit ? superCCDResample8(c.outputWidth, c.outputHeight, c.outputBase, intermediateRowBytes,
                                                        uint64_t(d.width), uint64_t(d.height), d.pixels, d.rowBytes)
                                    : superCCDResample16(c.outputWidth, c.outputHeight,
                                                         reinterpret_cast<const uint16_t*>(c.outputBase),
                                                         intermediateRowBytes, uint64_t(d.width), uint64_t(d.height),
                                                         reinterpret_cast<uint16_t*>(d.pixels), d.rowBytes);
        if (!ok) return 0;
    }
    return 1;
}

}  // namespace

superCCDV1TableCache_s* superCCDV1InitTableCache() {
    superCCDV1TableCache_s* cache = gCache.load(std::memory_order_acquire);
    if (cache) return cache;
    std::lock_guard<std::mutex> lock(gCacheMutex);
    cache = gCache.load(std::memory_order_relaxed);
    if (cache) return cache;
    // A failed allocation leaves the cache absent; a later call tries again.
    void* memory = checkedCalloc(1, sizeof(superCCDV1TableCache_s));
    if (!memory) return nullptr;
    cache = new (memory) superCCDV1TableCache_s();
    gCache.store(cache, std::memory_order_release);
    return cache;
}

const uint16_t* superCCDV1SquareRootTableIfBuilt() {
    superCCDV1TableCache_s* cache = gCache.load(std::memory_order_acquire);
    return cache ? cache->sqrtTable.load(std::memory_order_acquire) : nullptr;
}

int32_t superCCDReconstructionV1(const imageBlockDescriptor_s* descriptor, const superCCDV1Parameters_s* params) {
    return reconstruct(descriptor, params, nullptr, nullptr);
}

int32_t superCCDReconstructionV1Observed(const imageBlockDescriptor_s* descriptor,
                                         const superCCDV1Parameters_s* params, superCCDV1TileCallback callback,
                                         void* user) {
    return reconstruct(descriptor, params, callback, user);
}
