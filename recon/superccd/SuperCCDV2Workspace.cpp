// The per-thread workspace of the version-2 Super CCD engine (every plane in one allocation), the
// placement of a tile with its margins in the active area, the view each stage is given, and the tile
// routine that runs the stages in order.

#include <algorithm>
#include <cstring>

#include "core/CObject.h"
#include "core/ParallelFor.h"
#include "recon/superccd/SuperCCDV2Context.h"

namespace {

uint64_t round16(uint64_t v) { return (v + 15) & ~uint64_t(15); }

constexpr uint64_t kHeadRoom = 2048;

// True when a + b fits and writes the sum.
bool addTo(uint64_t& total, uint64_t v) {
    if (v > UINT64_MAX - total) return false;
    total += v;
    return true;
}

}  // namespace

void* superCCDV2CreateWorkspace(void* userContext) {
    const auto* c = static_cast<const superCCDV2Context_s*>(userContext);
    void* memory = checkedCalloc(1, sizeof(superCCDV2Workspace_s));
    if (!memory) return nullptr;
    auto* w = static_cast<superCCDV2Workspace_s*>(memory);
    w->sensorWidth = c->sensorWidth;
    w->sensorHeight = c->sensorHeight;
    w->sensorRowBytes = c->sensorRowBytes;
    w->sensorBase = c->sensorBase;
    w->outputWidth = c->outputWidth;
    w->outputHeight = c->outputHeight;
    w->outputRowBytes = c->outputRowBytes;
    w->outputBase = c->outputBase;
    const uint64_t width = c->tileWidth ? std::min(c->tileWidth + c->tileMarginLeft + c->tileMarginRight, c->sensorWidth)
                                        : c->sensorWidth;
    const uint64_t height = c->tileHeight
                                ? std::min(c->tileHeight + c->tileMarginTop + c->tileMarginBottom, c->sensorHeight)
                                : c->sensorHeight;
    w->capacityWidth = width;
    w->capacityHeight = height;
    w->planePitch = round16(2 * width);
    const uint64_t halfW = width / 2 + 1, halfH = height / 2 + 1;
    w->halfPitch = round16(6 * halfW);
    w->mapPitch = round16(halfW);
    w->directionPitch = round16(halfW);
    w->highFrequencyPitch = round16(4 * halfW);
    w->bitRowBytes = round16(((width + 31) / 32) * 4 + 8);
    const uint64_t plane = w->planePitch * height;
    uint64_t bytes = kHeadRoom + 16;
    const uint64_t planes = bytes;
    bool fits = addTo(bytes, 4 * plane);
    const uint64_t half = bytes;
    fits = fits && addTo(bytes, w->halfPitch * halfH);
    const uint64_t blurred = bytes;
    if (c->stageFlags & kSuperCCDStageChromaBlur) fits = fits && addTo(bytes, w->halfPitch * halfH);
    const uint64_t fringe = bytes;
    fits = fits && addTo(bytes, w->mapPitch * halfH);
    const uint64_t direction = bytes;
    fits = fits && addTo(bytes, w->directionPitch * height);
    const uint64_t highFrequency = bytes;
    fits = fits && addTo(bytes, w->highFrequencyPitch * halfH);
    const uint64_t bits = bytes;
    if (c->stageFlags & kSuperCCDStageLinearizeSR) fits = fits && addTo(bytes, w->bitRowBytes * height);
    const bool sharpen = (c->stageFlags & kSuperCCDStageSharpen) != 0;
    const bool noise = (c->stageFlags & kSuperCCDStageNoiseReduction) != 0;
    const uint64_t finalGreen = bytes;
    if (sharpen) fits = fits && addTo(bytes, plane) && addTo(bytes, 11 * w->planePitch);
    const uint64_t accumulator = bytes;
    if (noise) fits = fits && addTo(bytes, round16(superCCDV2NoiseReductionBytes(width, height)));
    void* scratch = fits && bytes <= SIZE_MAX ? checkedMalloc(size_t(bytes)) : nullptr;
    if (!scratch) {
        checkedFree(w);
        return nullptr;
    }
    uint8_t* base = static_cast<uint8_t*>(scratch);
    // Every page is touched once now.
    for (uint64_t i = 0; i < bytes; i += 4096) base[i] = 0;
    uint8_t* start = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) + 15) & ~uintptr_t(15));
    w->scratch = scratch;
    uint8_t* P = start + (planes - 16);
    w->mosaic = P;
    w->redPlane = P + plane;
    w->alternatePlane = P + 2 * plane;
    w->finalGreenPlane = P + 2 * plane;
    w->greenPlane = P + 2 * plane;
    w->bluePlane = P + 3 * plane;
    w->scratchRows = w->redPlane;
    w->scratchRowsBytes = plane;
    w->halfSizeRGB = start + (half - 16);
    w->blurredHalfSizeRGB = (c->stageFlags & kSuperCCDStageChromaBlur) ? start + (blurred - 16) : w->halfSizeRGB;
    w->fringeMap = start + (fringe - 16);
    w->directionMap = start + (direction - 16);
    w->highFrequencyMap = start + (highFrequency - 16);
    w->extendedHighlightBits = (c->stageFlags & kSuperCCDStageLinearizeSR) ? start + (bits - 16) : nullptr;
    if (sharpen) {
        w->finalGreenPlane = start + (finalGreen - 16);
        w->sharpenRing = w->finalGreenPlane + plane;
    }
    if (noise) w->noiseAccumulator = reinterpret_cast<uint32_t*>(start + (accumulator - 16));
    return w;
}

void superCCDV2DestroyWorkspace(void*, void* workspace) {
    if (!workspace) return;
    auto* w = static_cast<superCCDV2Workspace_s*>(workspace);
    checkedFree(w->scratch);
    checkedFree(w);
}

namespace {

// Trim of one side: the rows or columns present beyond what the stage needs.
uint64_t trim(uint64_t present, uint64_t margin) {
    const int64_t d = int64_t(present) - int64_t(margin);
    return d > 0 ? uint64_t(d) : 0;
}

bool halfSizeStage(uint32_t s) { return s == kSCStageFringeCorrection || s == kSCStageChromaBlur; }

bool earlyStage(uint32_t s) { return s <= kSCStageStuckPixels; }

}  // namespace

bool superCCDV2PlaceTile(const superCCDV2Context_s* c, superCCDV2Workspace_s* w, uint64_t t) {
    const uint64_t tw = c->tileWidth ? c->tileWidth : c->outputWidth;
    const uint64_t th = c->tileHeight ? c->tileHeight : c->outputHeight;
    const uint64_t R = (c->outputHeight + th - 1) / th;
    const uint64_t column = t / R, row = t % R;
    const uint64_t x0 = column * tw, y0 = row * th;
    if (x0 >= c->outputWidth || y0 >= c->outputHeight) return false;
    w->tileIndex = t;
    w->tileWidth = std::min(tw, c->outputWidth - x0);
    w->tileHeight = std::min(th, c->outputHeight - y0);

    auto place = [&](uint64_t a, uint64_t margin, uint64_t after, uint64_t size, uint64_t extent, uint64_t& source,
                     uint64_t& before, uint64_t& plane, uint64_t& below) {
        if (!c->wholeBlock && a >= margin) {
            source = a - margin;
            before = margin;
        } else {
            source = 0;
            before = a;
        }
        plane = c->wholeBlock ? extent - source : std::min(before + size + after, extent - source);
        below = plane - size - before;
    };
    place(c->originY + y0, c->tileMarginTop, c->tileMarginBottom, w->tileHeight, c->sensorHeight, w->sourceRow,
          w->rowsAbove, w->planeHeight, w->rowsBelow);
    place(c->originX + x0, c->tileMarginLeft, c->tileMarginRight, w->tileWidth, c->sensorWidth, w->sourceColumn,
          w->columnsLeft, w->planeWidth, w->columnsRight);
    if (w->planeWidth > w->capacityWidth || w->planeHeight > w->capacityHeight) return false;
    w->tileX = w->columnsLeft;
    w->tileY = w->rowsAbove;
    w->regionSensorRowBytes = c->sensorRowBytes;
    w->regionSensor = reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(c->sensorBase) +
                                                        w->sourceRow * c->sensorRowBytes + 2 * w->sourceColumn);
    w->tileOutputRowBytes = c->outputRowBytes;
    w->tileOutput = c->outputBase + y0 * c->outputRowBytes + x0 * 3 * uint64_t(c->bitsPerComponent / 8);

    // The early stages' routing: the first reads the sensor data, each later one the plane written before.
    const bool aberration = (c->stageFlags & kSuperCCDStageChromaticAberration) != 0;
    uint8_t* early = aberration ? w->alternatePlane : w->mosaic;
    bool fromSensor = true;
    for (uint32_t s = 0; s < kSCStageCount; ++s) {
        superCCDV2StageView_s& v = w->views[s];
        const superCCDV2StageRecord_s& r = c->stages[s];
        if (halfSizeStage(s)) {
            v.trimTop = trim(w->rowsAbove, r.marginTop) / 2;
            v.trimBottom = trim(w->rowsBelow, r.marginBottom) / 2;
            v.trimLeft = trim(w->columnsLeft, r.marginLeft) / 2;
            v.trimRight = trim(w->columnsRight, r.marginRight) / 2;
            const uint64_t cw = w->planeWidth / 2, ch = w->planeHeight / 2;
            v.width = cw > v.trimLeft + v.trimRight ? cw - v.trimLeft - v.trimRight : 0;
            v.height = ch > v.trimTop + v.trimBottom ? ch - v.trimTop - v.trimBottom : 0;
            const uint64_t cy = v.trimTop, cx = v.trimLeft;
            v.halfSizeRGB = {w->halfSizeRGB + cy * w->halfPitch + cx * 6, w->halfPitch};
            v.blurredHalfSizeRGB = {w->blurredHalfSizeRGB + cy * w->halfPitch + cx * 6, w->halfPitch};
            v.fringeMap = {w->fringeMap + cy * w->mapPitch + cx, w->mapPitch};
            v.highFrequencyMap = {w->highFrequencyMap + cy * w->highFrequencyPitch + cx * 4, w->highFrequencyPitch};
            v.directionMap = {w->directionMap + 2 * cy * w->directionPitch + cx, w->directionPitch};
        } else {
            v.trimTop = trim(w->rowsAbove, r.marginTop);
            v.trimBottom = trim(w->rowsBelow, r.marginBottom);
            v.trimLeft = trim(w->columnsLeft, r.marginLeft);
            v.trimRight = trim(w->columnsRight, r.marginRight);
            v.width = w->planeWidth - v.trimLeft - v.trimRight;
            v.height = w->planeHeight - v.trimTop - v.trimBottom;
            const uint64_t y = v.trimTop, x = v.trimLeft;
            v.halfSizeRGB = {w->halfSizeRGB + (y / 2) * w->halfPitch + (x / 2) * 6, w->halfPitch};
            v.blurredHalfSizeRGB = {w->blurredHalfSizeRGB + (y / 2) * w->halfPitch + (x / 2) * 6, w->halfPitch};
            v.fringeMap = {w->fringeMap + (y / 2) * w->mapPitch + x / 2, w->mapPitch};
            v.highFrequencyMap = {w->highFrequencyMap + (y / 2) * w->highFrequencyPitch + (x / 2) * 4,
                                  w->highFrequencyPitch};
            v.directionMap = {w->directionMap + y * w->directionPitch + x / 2, w->directionPitch};
        }
        const uint64_t y = v.trimTop, x = v.trimLeft;
        auto full = [&](uint8_t* plane) { return superCCDV2Plane_s{plane + y * w->planePitch + 2 * x, w->planePitch}; };
        v.mosaic = full(w->mosaic);
        v.alternate = full(w->alternatePlane);
        v.greenPlane = full(w->greenPlane);
        v.extendedHighlightBits = {w->extendedHighlightBits ? w->extendedHighlightBits + y * w->bitRowBytes + x / 8
                                                            : nullptr,
                                   w->bitRowBytes};
        v.scratch = w->scratchRows;
        v.scratchBytes = w->scratchRowsBytes;
        v.activeRow = int64_t(w->sourceRow + y);
        v.activeColumn = int64_t(w->sourceColumn + x);
        const superCCDV2Plane_s sensor{
            const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(w->regionSensor)) + y * c->sensorRowBytes + 2 * x,
            c->sensorRowBytes};
        if (s == kSCStageChromaticAberration) {
            v.source = v.alternate;
            v.destination = v.mosaic;
        } else if (earlyStage(s)) {
            v.destination = full(early);
            v.source = fromSensor ? sensor : v.destination;
            if (r.routine && s <= c->lastStage) fromSensor = false;
        } else {
            v.source = v.mosaic;
            v.destination = v.mosaic;
        }
    }
    return true;
}

void superCCDV2ReconstructTile(parallelTask_s* task) {
    const auto* c = static_cast<const superCCDV2Context_s*>(task->userContext);
    auto* w = static_cast<superCCDV2Workspace_s*>(parallelForAcquireContext(task));
    if (!w) {
        c->failed->store(true);
        return;
    }
    if (superCCDV2PlaceTile(c, w, task->index)) {
        for (uint32_t s = 0; s <= c->lastStage && s < kSCStageCount; ++s)
            if (c->stages[s].routine) c->stages[s].routine(c, w);
        if (c->tileCallback) c->tileCallback(c, w, c->tileCallbackUser);
    }
    parallelForReleaseContext(task, w);
}
