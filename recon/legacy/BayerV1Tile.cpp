// The tile worker of the method-1 engine: tile contexts and their scratch plan, the geometry of a tile's
// working area, linearisation, and the stages in order into the writer.

#include <algorithm>
#include <atomic>

#include "core/CObject.h"
#include "recon/legacy/BayerV1Stages.h"

namespace {

std::atomic<bool> gTileContextsFail{false};

}  // namespace

void setBayerV1TileContextsFailForTesting(bool fail) { gTileContextsFail = fail; }

void* bayerV1CreateTileContext(void* context) {
    const auto* c = static_cast<const bayerV1Context_s*>(context);
    if (gTileContextsFail.load()) return nullptr;
    auto* t = static_cast<bayerV1TileContext_s*>(checkedCalloc(1, sizeof(bayerV1TileContext_s)));
    if (!t) return nullptr;
    t->context = c;
    t->allocation = checkedMalloc(size_t(c->scratchBytes) + 16);
    if (!t->allocation) {
        checkedFree(t);
        return nullptr;
    }
    uint8_t* a = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(t->allocation) + 15) & ~uintptr_t(15));
    t->scratchAllocation = a;
    // Commit the pages before the work starts.
    for (uint64_t at = 0; at < c->scratchBytes; at += 4096) a[at] = 0;

    // Planes whose lifetimes do not overlap share the four plane regions Q0..Q3.
    const reconstructionDataV1_s& r = *c->record;
    uint8_t* q0 = a;
    uint8_t* q1 = a + kBayerV1PlaneBytes;
    uint8_t* q2 = a + 2 * kBayerV1PlaneBytes;
    uint8_t* q3 = a + 3 * kBayerV1PlaneBytes;
    auto u16 = [](uint8_t* p) { return reinterpret_cast<uint16_t*>(p); };
    const bool sharpen = r.sharpenEdgesEnabled != 0, twoPass = sharpen && c->stages.twoPassSharpening;
    t->mosaic = u16(q0);
    t->original = u16(q1);
    t->halfRGB = u16(q1);
    t->directionFlags = q1;
    t->red = u16(q1);
    t->edgeMap = u16(q1 + 46080);
    t->halfScratch = u16(q1 + 69120);
    t->halfRing = u16(q1 + 69120);
    t->greenOut = u16(q2);
    t->blue = u16(q3);
    t->verticalGreen = sharpen ? u16(q2) : u16(q3);
    if (!sharpen) {
        t->green = t->greenOut;
    } else if (!twoPass) {
        t->sharpenScratch = u16(q1);
        t->green = u16(q3 + 1152);
    } else {
        t->sharpenBlurred = u16(q1);
        t->sharpenMaskRow = u16(q3);
        t->sharpenScratch = u16(q3 + 576);
        t->green = u16(q3 + 5760);
    }
    const uint64_t planesEnd = 4 * kBayerV1PlaneBytes + (sharpen ? (twoPass ? 5760 : 1152) : 0);
    t->halfBlurred = r.chromaBlurEnabled ? u16(a + planesEnd) : nullptr;
    return t;
}

void bayerV1DestroyTileContext(void*, void* tile) {
    auto* t = static_cast<bayerV1TileContext_s*>(tile);
    if (!t) return;
    checkedFree(t->allocation);
    checkedFree(t);
}

uint32_t bayerV1TilePattern(uint32_t cfaPattern, uint64_t xs, uint64_t ys) {
    uint32_t p = cfaPattern;
    const uint32_t shift = uint32_t(4 * (ys & 6));
    if (shift) p = (p >> shift) | (p << (32 - shift));
    if (ys & 1) p = ((p & 0x0F0F0F0Fu) << 4) | ((p >> 4) & 0x0F0F0F0Fu);
    if (xs & 1) p = ((p & 0x33333333u) << 2) | ((p >> 2) & 0x33333333u);
    return p;
}

bool bayerV1PlaceTile(bayerV1TileContext_s* t, uint32_t index) {
    const bayerV1Context_s& c = *t->context;
    const uint64_t tileRowCount = (c.outHeight + 127) >> 7;
    const uint64_t column = index / tileRowCount, row = index % tileRowCount;
    if (column >= (c.outWidth + 255) >> 8) return false;
    const uint64_t top = row * kBayerV1TileRows, left = column * kBayerV1TileColumns;
    t->tileRows = std::min(kBayerV1TileRows, c.outHeight - top);
    t->tileColumns = std::min(kBayerV1TileColumns, c.outWidth - left);
    // The border reaches 16 samples beyond the tile where the raw region has them.
    auto extent = [](uint64_t origin, uint64_t start, uint64_t size, uint64_t limit, uint64_t& first, uint64_t& plane,
                     uint64_t& count) {
        if (origin + start >= kBayerV1Border) {
            first = origin + start - kBayerV1Border;
            plane = kBayerV1Border;
        } else {
            first = 0;
            plane = origin + start;
        }
        count = std::min(plane + size + kBayerV1Border, limit - first);
    };
    extent(c.originY, top, t->tileRows, c.rawHeight, t->ys, t->planeY0, t->areaRows);
    extent(c.originX, left, t->tileColumns, c.rawWidth, t->xs, t->planeX0, t->areaColumns);
    t->tilePattern = bayerV1TilePattern(c.cfaPattern, t->xs, t->ys);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) t->colour[y][x] = uint8_t((t->tilePattern >> (4 * (y ^ 1) + 2 * x)) & 3);
    t->tileOut = c.outBuffer + top * c.outRowBytes + column * 768 * (c.bitsPerSample / 8);
    t->tileOutRowBytes = c.outRowBytes;
    t->halfColumns = t->areaColumns / 2;
    t->halfRows = t->areaRows / 2;
    return true;
}

void bayerV1Linearize(bayerV1TileContext_s* t) {
    const bayerV1Context_s& c = *t->context;
    const uint16_t* const* tables = c.callTables->linearTable;
    for (uint64_t y = 0; y < t->areaRows; ++y) {
        const uint16_t* raw = reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(c.rawBase) +
                                                                (t->ys + y) * c.rawRowBytes) + t->xs;
        uint16_t* m = planeRowV1(t->mosaic, y);
        const uint16_t* t0 = tables[t->colour[y & 1][0]];
        const uint16_t* t1 = tables[t->colour[y & 1][1]];
        uint64_t x = 0;
        for (; x + 1 < t->areaColumns; x += 2) {
            m[x] = t0[raw[x]];
            m[x + 1] = t1[raw[x + 1]];
        }
        if (x < t->areaColumns) m[x] = t0[raw[x]];
    }
}

void bayerV1RunTile(bayerV1TileContext_s* t) {
    const bayerV1Context_s& c = *t->context;
    const reconstructionDataV1_s& r = *c.record;
    const bool simd = c.hasSSE2 != 0;
    bayerV1Linearize(t);
    if (r.HREnabled) bayerV1HighlightRecovery(t);
    if (r.mosaicSmoothingEnabled) bayerV1MosaicSmoothing(t);
    if (r.SPEEnabled) bayerV1StuckPixelElimination(t);
    if (r.NREnabled) bayerV1MosaicNoiseReduction(t);
    if (r.chromaBlurEnabled) {
        bayerV1HalfSizeImage(t, simd);
        bayerV1HalfSizeBlur(t, simd);
    }
    bayerV1GradientMap(t, simd);
    bayerV1GreenReconstruction(t, simd);
    if (r.sharpenEdgesEnabled) bayerV1SharpenGreen(t, simd);
    bayerV1RedAndBlue(t, simd);
    c.transform->writeRows(t, t->tileColumns, t->tileRows, t->tileOut, t->tileOutRowBytes, t->planeX0, t->planeY0,
                           c.transform);
}

void bayerV1ReconstructTile(parallelTask_s* task) {
    auto* c = static_cast<bayerV1Context_s*>(task->userContext);
    if (c->failed.load(std::memory_order_relaxed)) return;
    auto* t = static_cast<bayerV1TileContext_s*>(parallelForAcquireContext(task));
    if (!t) {
        // No scratch memory for this tile: the call fails.
        c->failed.store(true);
        return;
    }
    t->context = c;
    if (bayerV1PlaceTile(t, task->index)) bayerV1RunTile(t);
    parallelForReleaseContext(task, t);
}
