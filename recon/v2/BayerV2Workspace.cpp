// Workspaces and the tile worker of the version-2 engine: one block of memory per worker holding every
// buffer of the largest tile, the buffer geometry of each tile, every stage's rectangle, and the stages in
// pipeline order.

#include <algorithm>
#include <cstring>
#include <new>

#include "core/CObject.h"
#include "core/ParallelFor.h"
#include "recon/v2/BayerV2Context.h"

namespace {

using i64 = int64_t;

constexpr uint64_t kHeadroom = 64;

std::atomic<bool> gFailWorkspaces{false};

uint64_t roundUp2(uint64_t v) { return (v + 1) & ~uint64_t(1); }
uint64_t rowBytes16(uint64_t bytes) { return (bytes + 15) & ~uint64_t(15); }

bool addTo(uint64_t& total, uint64_t bytes) { return !__builtin_add_overflow(total, bytes, &total); }

// The buffer's size along one axis for the largest tile.
uint64_t capacity(uint64_t tile, uint64_t before, uint64_t after, uint64_t image) {
    if (tile == 0) return image;
    return std::min(roundUp2(tile + before + after), image);
}

// Rows (or columns) of the buffer: the tile's margin before it, where the buffer starts, its size.
void placeAxis(bool single, uint64_t start, uint64_t size, uint64_t margin, uint64_t marginAfter, uint64_t image,
               uint64_t& tileMargin, uint64_t& bufferStart, uint64_t& bufferSize) {
    if (single) {
        tileMargin = start;
        bufferStart = 0;
        bufferSize = image;
        return;
    }
    if (start >= margin) {
        tileMargin = margin;
        bufferStart = start - margin;
    } else {
        tileMargin = start;
        bufferStart = 0;
    }
    // Whole cells: the image's size and the buffer's start are even.
    bufferSize = std::min(roundUp2(tileMargin + size + marginAfter), image - bufferStart);
}

struct trims_s {
    i64 top, bottom, left, right;
};

// How far a stage's rectangle lies inside the buffer on each side; every trim even.
trims_s trimsFor(const bayerV2Workspace_s* w, const bayerV2StageEntry_s& s) {
    auto trim = [](uint64_t have, uint64_t need) { return have > need ? i64(have - need) & ~i64(1) : 0; };
    return {trim(w->tileMarginTop, s.marginTop), trim(w->tileMarginBottom, s.marginBottom),
            trim(w->tileMarginLeft, s.marginLeft), trim(w->tileMarginRight, s.marginRight)};
}

uint16_t* at(uint16_t* base, uint64_t rowBytes, i64 y, i64 x, i64 bytesPerX) {
    return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(base) + y * i64(rowBytes) + x * bytesPerX);
}
const uint16_t* at(const uint16_t* base, uint64_t rowBytes, i64 y, i64 x, i64 bytesPerX) {
    return reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(base) + y * i64(rowBytes) + x * bytesPerX);
}

}  // namespace

void setBayerV2WorkspaceFailureForTesting(bool fail) { gFailWorkspaces = fail; }

void* bayerV2CreateWorkspace(void* contextPointer) {
    if (gFailWorkspaces) return nullptr;
    const auto* c = static_cast<const bayerV2Context_s*>(contextPointer);
    const uint64_t bw = capacity(c->tileWidth, c->marginLeft, c->marginRight, c->imageWidth);
    const uint64_t bh = capacity(c->tileHeight, c->marginTop, c->marginBottom, c->imageHeight);
    const uint64_t P = rowBytes16(2 * bw);
    const uint64_t halfW = bw / 2, halfH = bh / 2;
    const uint64_t hsRowBytes = rowBytes16(6 * halfW);
    const uint32_t flags = c->stageFlags;
    const bool detail = (flags & kV2StageHighFrequency) != 0;
    const bool blurred = (flags & kV2StageChromaBlur) != 0;
    const bool aberration = (flags & kV2StageChromaticAberration) != 0;
    const bool sharpen = (flags & kV2StageSharpen) != 0;
    const bool mask = sharpen && !c->sharpen.noMask;
    const bool noiseReduction = (flags & kV2StageNoiseReduction) != 0;
    const uint64_t detailRowBytes = rowBytes16(bw & ~uint64_t(1));
    // Room for 8 samples before and after a line of one channel (the vector kernels read them).
    const uint64_t lineSamples = blurred ? rowBytes16(6 * std::max(halfW, halfH) + 64) / 2 : 0;

    uint64_t planeSize, halfSize, detailSize = 0, photosites;
    if (__builtin_mul_overflow(P, bh, &planeSize) || __builtin_mul_overflow(hsRowBytes, halfH, &halfSize) ||
        __builtin_mul_overflow(bw, bh, &photosites))
        return nullptr;
    if (detail && __builtin_mul_overflow(detailRowBytes, halfH, &detailSize)) return nullptr;
    // Planes: mosaic, scratch and later red, green, blue; the half-size image(s) and the detail plane; then
    // what the optional stages need.
    enum { kMosaic, kScratch, kGreen, kBlue, kHalf, kUnblurred, kDetail, kAberration, kSharpened, kRing, kBlur,
           kEdgeRow, kSums, kLines, kAccumulator, kLimits, kAreas };
    const uint64_t sizes[kAreas] = {planeSize, planeSize, planeSize, planeSize, halfSize,
                                    blurred ? halfSize : 0, detailSize, aberration ? planeSize : 0,
                                    sharpen ? planeSize : 0, sharpen ? 9 * P : 0, mask ? planeSize : 0,
                                    mask ? P : 0, sharpen ? P : 0, 3 * lineSamples * 2, noiseReduction ? 4 * photosites : 0,
                                    noiseReduction ? 4 * photosites : 0};
    uint64_t total = kHeadroom;
    uint64_t offsets[kAreas];
    for (int k = 0; k < kAreas; ++k) {
        offsets[k] = total;
        if (!addTo(total, sizes[k])) return nullptr;
    }
    if (!addTo(total, 16) || total > SIZE_MAX) return nullptr;

    auto* w = static_cast<bayerV2Workspace_s*>(checkedCalloc(1, sizeof(bayerV2Workspace_s)));
    if (!w) return nullptr;
    auto* block = static_cast<uint8_t*>(checkedMalloc(size_t(total)));
    if (!block) {
        checkedFree(w);
        return nullptr;
    }
    // Pages exist before the tiles run.
    for (uint64_t i = 0; i < total; i += 4096) block[i] = 0;
    uint8_t* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block) + 15) & ~uintptr_t(15));
    w->block = block;
    w->imageWidth = c->imageWidth;
    w->imageHeight = c->imageHeight;
    w->rawRowBytes = c->rawRowBytes;
    w->rawBase = c->rawBase;
    w->regionWidth = c->regionWidth;
    w->regionHeight = c->regionHeight;
    w->outputRowBytes = c->outputRowBytes;
    w->outputBase = c->outputBase;
    w->capacityWidth = bw;
    w->capacityHeight = bh;
    w->planeRowBytes = P;
    w->halfSizeRowBytes = hsRowBytes;
    w->detailRowBytes = detailRowBytes;
    auto area = [&](int k) { return sizes[k] ? reinterpret_cast<uint16_t*>(base + offsets[k]) : nullptr; };
    w->mosaicPlane = area(kMosaic);
    w->scratchPlane = w->planeR = area(kScratch);
    w->planeG = area(kGreen);
    w->reconstructedGreen = sharpen ? area(kSharpened) : w->planeG;
    w->planeB = area(kBlue);
    w->halfSizeImage = area(kHalf);
    w->halfSizeUnblurred = blurred ? area(kUnblurred) : w->halfSizeImage;
    w->detailPlane = area(kDetail);
    w->aberrationPlane = area(kAberration);
    w->sharpenRing = area(kRing);
    w->sharpenBlur = area(kBlur);
    w->sharpenEdgeRow = area(kEdgeRow);
    w->sharpenSums = area(kSums);
    w->chromaBlurLines = area(kLines);
    w->chromaBlurLineSamples = lineSamples;
    w->noiseReductionAccumulator = reinterpret_cast<uint32_t*>(area(kAccumulator));
    w->noiseReductionLimits = reinterpret_cast<uint32_t*>(area(kLimits));
    return w;
}

void bayerV2DestroyWorkspace(void*, void* workspace) {
    auto* w = static_cast<bayerV2Workspace_s*>(workspace);
    if (!w) return;
    checkedFree(w->block);
    checkedFree(w);
}

bool bayerV2PlaceTile(const bayerV2Context_s* c, bayerV2Workspace_s* w, uint32_t index) {
    const uint64_t tw = c->tileWidth ? c->tileWidth : c->regionWidth;
    const uint64_t th = c->tileHeight ? c->tileHeight : c->regionHeight;
    const uint64_t rowsCount = (c->regionHeight + th - 1) / th, colsCount = (c->regionWidth + tw - 1) / tw;
    const uint64_t column = index / rowsCount, row = index % rowsCount;
    if (column >= colsCount) return false;
    const uint64_t x = column * tw, y = row * th;
    w->tileRectWidth = std::min(tw, c->regionWidth - x);
    w->tileRectHeight = std::min(th, c->regionHeight - y);
    const bool single = c->singleTile != 0;
    placeAxis(single, c->originY + y, w->tileRectHeight, c->marginTop, c->marginBottom, c->imageHeight,
              w->tileMarginTop, w->bufferRawRow, w->bufferHeight);
    placeAxis(single, c->originX + x, w->tileRectWidth, c->marginLeft, c->marginRight, c->imageWidth,
              w->tileMarginLeft, w->bufferRawColumn, w->bufferWidth);
    w->tileMarginBottom = w->bufferHeight - w->tileMarginTop - w->tileRectHeight;
    w->tileMarginRight = w->bufferWidth - w->tileMarginLeft - w->tileRectWidth;
    w->bufferRaw = at(c->rawBase, c->rawRowBytes, i64(w->bufferRawRow), i64(w->bufferRawColumn), 2);
    w->tileOutput = c->outputBase + y * c->outputRowBytes + 6 * x;
    w->halfWidth = w->bufferWidth / 2;
    w->halfHeight = w->bufferHeight / 2;

    const uint64_t P = w->planeRowBytes, HS = w->halfSizeRowBytes;
    auto rect = [&](const bayerV2StageEntry_s& s, uint64_t& width, uint64_t& rows) {
        const trims_s t = trimsFor(w, s);
        width = w->bufferWidth - uint64_t(t.left + t.right);
        rows = w->bufferHeight - uint64_t(t.top + t.bottom);
        return t;
    };
    auto plane = [&](uint16_t* base, const trims_s& t) { return at(base, P, t.top, t.left, 2); };
    auto halfPixel = [&](uint16_t* base, const trims_s& t) { return at(base, HS, t.top / 2, t.left / 2, 6); };

    // The first of the early stages reads the sensor image; the others work in the mosaic plane, or, with
    // aberration correction, in the second plane, which that stage then resamples into the mosaic plane.
    const bool aberration = (c->stageFlags & kV2StageChromaticAberration) != 0;
    uint16_t* earlyPlane = aberration ? w->aberrationPlane : w->mosaicPlane;
    const uint16_t* source = w->bufferRaw;
    uint64_t sourceRowBytes = c->rawRowBytes;
    auto early = [&](bayerV2MosaicRect_s& r, const bayerV2StageEntry_s& s) {
        const trims_s t = rect(s, r.width, r.rows);
        r.source = at(source, sourceRowBytes, t.top, t.left, 2);
        r.sourceRowBytes = sourceRowBytes;
        r.target = plane(earlyPlane, t);
        r.targetRowBytes = P;
        r.scratch = plane(w->scratchPlane, t);
        r.scratchRowBytes = P;
        source = earlyPlane;
        sourceRowBytes = P;
    };
    if (c->stageFlags & kV2StageBlackDespeckle) early(w->despeckle, c->stages[kV2BlackDespeckle]);
    if (c->stageFlags & kV2StageGreenSplit) early(w->greenSplit, c->stages[kV2GreenSplit]);
    early(w->linearize, c->stages[kV2Linearize]);
    auto inPlace = [&](bayerV2InPlaceRect_s& r, const bayerV2StageEntry_s& s) {
        const trims_s t = rect(s, r.width, r.rows);
        r.plane = plane(earlyPlane, t);
        r.rowBytes = P;
        r.scratch = plane(w->scratchPlane, t);
        r.scratchRowBytes = P;
    };
    if (c->stageFlags & kV2StageHighlightRecovery) inPlace(w->highlight, c->stages[kV2HighlightRecovery]);
    if (c->stageFlags & kV2StageStuckPixelElimination) inPlace(w->stuckPixels, c->stages[kV2StuckPixelElimination]);
    if (aberration) {
        bayerV2AberrationRect_s& r = w->aberration;
        const trims_s t = rect(c->stages[kV2ChromaticAberration], r.width, r.rows);
        r.source = plane(w->aberrationPlane, t);
        r.sourceRowBytes = P;
        r.target = plane(w->mosaicPlane, t);
        r.targetRowBytes = P;
        r.sensorRow = i64(w->bufferRawRow) + t.top;
        r.sensorColumn = i64(w->bufferRawColumn) + t.left;
    }

    if (c->stageFlags & kV2StageHighFrequency) {
        bayerV2PlaneRect_s& r = w->detail;
        const trims_s t = rect(c->stages[kV2HighFrequency], r.width, r.rows);
        r.mosaic = plane(w->mosaicPlane, t);
        r.mosaicRowBytes = P;
        r.target = at(w->detailPlane, w->detailRowBytes, t.top / 2, t.left / 2, 2);
        r.targetRowBytes = w->detailRowBytes;
    }
    {
        bayerV2PlaneRect_s& r = w->halfSize;
        const trims_s t = rect(c->stages[kV2HalfSize], r.width, r.rows);
        r.mosaic = plane(w->mosaicPlane, t);
        r.mosaicRowBytes = P;
        r.target = halfPixel(w->halfSizeUnblurred, t);
        r.targetRowBytes = HS;
    }
    if (c->stageFlags & kV2StageChromaBlur) {
        // Halved trims, never outside what the half-size and detail stages wrote.
        bayerV2ChromaBlurRect_s& r = w->chromaBlur;
        trims_s t = trimsFor(w, c->stages[kV2ChromaBlur]);
        const trims_s h = trimsFor(w, c->stages[kV2HalfSize]);
        t = {std::max(t.top, h.top), std::max(t.bottom, h.bottom), std::max(t.left, h.left), std::max(t.right, h.right)};
        r.width = w->halfWidth - uint64_t(t.left / 2 + t.right / 2);
        r.rows = w->halfHeight - uint64_t(t.top / 2 + t.bottom / 2);
        r.source = halfPixel(w->halfSizeUnblurred, t);
        r.target = halfPixel(w->halfSizeImage, t);
        r.rowBytes = HS;
        r.detail = at(w->detailPlane, w->detailRowBytes, t.top / 2, t.left / 2, 2);
        r.detailRowBytes = w->detailRowBytes;
        for (int k = 0; k < 3; ++k) r.lines[k] = w->chromaBlurLines + k * w->chromaBlurLineSamples;
    }
    {
        bayerV2GreenRect_s& r = w->green;
        const trims_s t = rect(c->stages[kV2Green], r.width, r.rows);
        r.mosaic = plane(w->mosaicPlane, t);
        r.mosaicRowBytes = P;
        r.target = plane(w->reconstructedGreen, t);
        r.targetRowBytes = P;
        r.halfSize = halfPixel(w->halfSizeImage, t);
        r.halfSizeRowBytes = HS;
    }
    if (c->stageFlags & kV2StageNoiseReduction) {
        bayerV2NoiseReductionRect_s& r = w->noiseReduction;
        const trims_s t = rect(c->stages[kV2NoiseReduction], r.width, r.rows);
        r.green = plane(w->reconstructedGreen, t);
        r.greenRowBytes = P;
        r.bufferWidth = w->bufferWidth;
        r.bufferRows = w->bufferHeight;
        r.mosaic = w->mosaicPlane;
        r.mosaicRowBytes = P;
        r.greenScratch = plane(w->scratchPlane, t);
        r.scratch = w->scratchPlane;
        r.accumulator = w->noiseReductionAccumulator;
        r.limits = w->noiseReductionLimits;
    }
    if (c->stageFlags & kV2StageSharpen) {
        bayerV2SharpenRect_s& r = w->sharpen;
        const trims_s t = rect(c->stages[kV2Sharpen], r.width, r.rows);
        r.source = plane(w->reconstructedGreen, t);
        r.target = plane(w->planeG, t);
        r.rowBytes = P;
        r.ring = w->sharpenRing;
        r.blur = w->sharpenBlur;
        r.edgeRow = w->sharpenEdgeRow;
        r.sums = w->sharpenSums;
    }
    {
        bayerV2RGBRect_s& r = w->rgb;
        const trims_s t = rect(c->stages[kV2RGB], r.width, r.rows);
        r.mosaic = plane(w->mosaicPlane, t);
        r.mosaicRowBytes = P;
        r.red = plane(w->planeR, t);
        r.greenSource = plane(w->reconstructedGreen, t);
        r.blue = plane(w->planeB, t);
        r.green = plane(w->planeG, t);
        r.planeRowBytes = P;
        r.halfSize = halfPixel(w->halfSizeImage, t);
        r.halfSizeRowBytes = HS;
    }
    bayerV2OutputRect_s& o = w->output;
    o.width = w->tileRectWidth;
    o.rows = w->tileRectHeight;
    o.x = w->tileMarginLeft;
    o.y = w->tileMarginTop;
    o.output = w->tileOutput;
    o.outputRowBytes = c->outputRowBytes;
    o.bufferWidth = w->bufferWidth;
    o.bufferHeight = w->bufferHeight;
    o.planeR = w->planeR;
    o.planeG = w->planeG;
    o.planeB = w->planeB;
    o.planeRowBytes = P;
    o.halfSize = w->halfSizeImage;
    o.halfSizeRowBytes = HS;
    o.rowFlags = nullptr;
    return true;
}

void bayerV2ReconstructTile(parallelTask_s* task) {
    const auto* c = static_cast<const bayerV2Context_s*>(task->userContext);
    auto* w = static_cast<bayerV2Workspace_s*>(parallelForAcquireContext(task));
    if (!w) {
        c->tileFailed->store(true, std::memory_order_relaxed);
        return;
    }
    if (bayerV2PlaceTile(c, w, task->index)) {
        for (uint32_t s = 0; s < kV2StageCount; ++s)
            if (((c->stageFlags >> s) & 1) && c->stages[s].function) c->stages[s].function(c, w);
    }
    parallelForReleaseContext(task, w);
}
