// The tile worker: per-worker workspaces with their plane layout, the place of each tile, its stage
// rectangles, and the run of the stages.
//
// Every plane region carries guard bands: two rows above and below, and 32 bytes left and right of every
// row, so vector forms may read a few samples past a rectangle without leaving the region.

#include <algorithm>
#include <cstring>
#include <new>

#include "core/CObject.h"
#include "recon/v3/BayerReconstructionV3.h"
#include "recon/v3/BayerV3Context.h"
#include "recon/v3/BayerV3Tiling.h"

namespace {

constexpr uint64_t kGuardBytes = 32;
constexpr uint64_t kGuardRows = 2;
constexpr uint8_t kGuardMark = 0xA5;
constexpr uint64_t kRegionAlignment = 64;

// Divides rather than masks, so the unit need not be a power of two.
uint64_t roundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }
// The payload is padded to 16 bytes before the two side bands are added: 200 bytes become 208, and
// the row takes 272. Row starts therefore keep the same 16-byte alignment from one row to the
// next.
uint64_t guardedRowBytes(uint64_t bytesPerRow) { return roundUp(bytesPerRow, 16) + 2 * kGuardBytes; }

// Plans the regions of one workspace block: first the offsets, then the pointers.
struct regionPlan_s {
    // Counted from the block's start to the region's upper guard rows, not to its first sample;
    // regionOrigin adds the guards.
    uint64_t offset;
    uint64_t rowBytes;
    uint64_t rows;
    uint64_t usedBytes;
    // False for regions that stages use as one flat stretch of memory, guard bands included; those
    // are left out of the guard check.
    bool checked;
};

// Lays regions one after another without touching memory, so that a single allocation can hold the
// whole workspace. Callers keep the index that add returns and turn it into a pointer once the
// block exists.
class CRegionLayout {
public:
    // A region of `rows` rows of `usedBytes`, with guard bands; answers its index.
    uint32_t add(uint64_t usedBytes, uint64_t rows, bool checked) {
        regionPlan_s r{mBytes, guardedRowBytes(usedBytes), rows, usedBytes, checked};
        // Two guard rows above and two below are counted in, and the next region starts on a
        // multiple of 64 bytes from the block's start.
        mBytes = roundUp(mBytes + r.rowBytes * (rows + 2 * kGuardRows), kRegionAlignment);
        mRegions[mCount] = r;
        return mCount++;
    }
    uint64_t bytes() const { return mBytes; }
    const regionPlan_s& region(uint32_t i) const { return mRegions[i]; }
    uint32_t count() const { return mCount; }

private:
    // Must have room for each region bayerV3CreateWorkspace can add, which is nine when
    // sharpening, directions and high frequency all run. add does not test the bound, so a new
    // region may need a larger kV3MaxGuardedRegions.
    regionPlan_s mRegions[kV3MaxGuardedRegions]{};
    uint32_t mCount = 0;
    uint64_t mBytes = 0;
};

template <typename T>
T* regionOrigin(uint8_t* block, const regionPlan_s& r) {
    // Skips the upper guard rows and the left guard bytes, so row 0, column 0 of the plane is the
    // first usable sample and small negative offsets still fall inside the region.
    return reinterpret_cast<T*>(block + r.offset + kGuardRows * r.rowBytes + kGuardBytes);
}

// Drops the last row or column of an odd source, so that work covers whole 2 x 2 CFA cells only.
uint64_t evenPart(uint64_t v) { return v & ~uint64_t(1); }

// The position inside the tile's plane of a stage rectangle's origin, for a plane of u16 samples.
uint16_t* at(uint16_t* plane, uint64_t rowBytes, const bayerV3Rect_s& r) {
    return planeAt(plane, rowBytes, r.row, r.column);
}
const uint16_t* at(const uint16_t* plane, uint64_t rowBytes, const bayerV3Rect_s& r) {
    return planeAt(plane, rowBytes, r.row, r.column);
}
// The same origin in a half-size image of three samples per pixel.
uint16_t* atHalf(uint16_t* image, uint64_t rowBytes, const bayerV3Rect_s& r) {
    // Half-size pixels are three interleaved samples: a rectangle at row 10, column 20 starts at
    // half row 5, sample 30. The column is halved before the multiplication so that the result
    // lands on a pixel's first sample.
    return planeAt(image, rowBytes, r.row / 2, 3 * (r.column / 2));
}

}  // namespace

// Untyped form for the worker pool, whose context pointer must be the call's bayerV3Context_s. The
// pointer it returns is the one bayerV3ReconstructTile later acquires.
void* bayerV3CreatePooledWorkspace(void* context) {
    return bayerV3CreateWorkspace(static_cast<const bayerV3Context_s*>(context));
}

void bayerV3DestroyPooledWorkspace(void* context, void* workspace) {
    bayerV3DestroyWorkspace(static_cast<const bayerV3Context_s*>(context), static_cast<bayerV3Workspace_s*>(workspace));
}

// Plans the regions first, allocates them as one block, then sets the plane pointers into it.
// Several pointers share memory on purpose, so the order of the stages decides what a plane holds
// at a given moment. Returns null when either allocation fails, with nothing left allocated;
// otherwise bayerV3DestroyWorkspace must free the result.
bayerV3Workspace_s* bayerV3CreateWorkspace(const bayerV3Context_s* c) {
    void* header = checkedMalloc(sizeof(bayerV3Workspace_s));
    if (!header) return nullptr;
    auto* w = new (header) bayerV3Workspace_s();
    w->sourceWidth = c->sourceWidth;
    w->sourceHeight = c->sourceHeight;
    w->sourceRowBytes = c->sourceRowBytes;
    w->sourceBase = c->sourceBase;
    w->outputWidth = c->outputWidth;
    w->outputHeight = c->outputHeight;
    w->outputRowBytes = c->outputRowBytes;
    w->outputBase = c->outputBase;
    // The largest buffer any tile needs, within the even part of the source.
    const uint64_t width = std::min(c->tileWidth + c->bufferMarginLeft + c->bufferMarginRight, evenPart(c->sourceWidth));
    const uint64_t height =
        std::min(c->tileHeight + c->bufferMarginTop + c->bufferMarginBottom, evenPart(c->sourceHeight));
    // These are upper limits for the whole call. bayerV3SetUpTile refuses a tile whose buffer
    // would exceed them.
    w->planeWidth = width;
    w->planeHeight = height;
    w->halfWidth = width / 2;
    w->halfHeight = height / 2;

    const uint32_t f = c->stageFlags;
    auto on = [f](uint32_t bit) { return (f & bit) != 0; };
    const uint64_t planeBytes = 2 * width;
    const uint64_t halfImageBytes = 6 * w->halfWidth;
    const uint64_t halfImageRowBytes = guardedRowBytes(halfImageBytes);
    // Sized by the longer side of the half-size image, so one line buffer can take a row or a
    // column, and rounded up to 16 bytes.
    const uint64_t blurRowBytes = (6 * std::max(w->halfWidth, w->halfHeight) + 15) & ~uint64_t(15);
    // Scratch needs beyond one colour plane, counted from the red plane's origin.
    uint64_t scratchBytes = 0;
    if (on(kV3StageDirections))
        scratchBytes = std::max({scratchBytes, 640 * width + 8192, bayerV3DirectionScratchBytes(width, height)});
    // With the blur on, the unblurred half-size image and four line buffers lie one after another
    // in the red plane's memory, so both sizes are added.
    if (on(kV3StageChromaBlur)) scratchBytes = std::max(scratchBytes, halfImageRowBytes * w->halfHeight + 4 * blurRowBytes);
    const uint64_t planeRowBytes = guardedRowBytes(planeBytes);
    // The extra row makes up for the truncating division: 1000 bytes in rows of 272 give 3 + 1
    // rows, which is 1088 bytes. The plane still gets at least its full height.
    const uint64_t scratchRows = std::max(height, scratchBytes / planeRowBytes + 1);
    // These stages may write straight across row ends in the red plane, which would overwrite the
    // guard marks there, so the region is not checked when one of them runs.
    const bool scratchUsedWhole = on(kV3StageBlackDespeckle) || on(kV3StageHighlightRecovery) ||
                                  on(kV3StageStuckPixelElimination) || on(kV3StageDirections) ||
                                  on(kV3StageChromaBlur) || on(kV3StageSharpen);
    // The same holds for the mosaic plane, which these two stages take over as scratch memory.
    const bool mosaicUsedWhole = on(kV3StageChromaScale) || on(kV3StageSmoothDirections);

    CRegionLayout layout;
    // The smoothing keeps five rows of each plane in the mosaic plane.
    const uint64_t mosaicRows = on(kV3StageSmoothDirections) ? std::max<uint64_t>(height, 15) : height;
    const uint32_t mosaic = layout.add(planeBytes, mosaicRows, !mosaicUsedWhole);
    const uint32_t scratch = layout.add(planeBytes, scratchRows, !scratchUsedWhole);
    const uint32_t detailGreen = layout.add(planeBytes, height, true);
    const uint32_t blue = layout.add(planeBytes, height, true);
    // Without sharpening both greens are one region, so the green stage writes the final green
    // directly. Sharpening needs them apart, because it reads one plane and writes the other.
    uint32_t sharpenRows = 0, green = detailGreen;
    if (on(kV3StageSharpen)) {
        const bool softMask = c->record && c->record->sharpenEdgeMaskSoftness > 0.0f;
        // Ten rows hold the mask row and the ring for a soft edge mask; two rows are enough when
        // only the mask row lives here. The row count is tested again below to choose the layout.
        sharpenRows = layout.add(planeBytes, softMask ? 10 : 2, false);
        green = layout.add(planeBytes, height, true);
    }
    const uint32_t halfRegion = layout.add(halfImageBytes, w->halfHeight, true);
    uint32_t directions = 0, highFrequency = 0;
    // One byte per sample, unlike the 16-bit planes, so the map has its own row stride.
    if (on(kV3StageDirections)) directions = layout.add(width, height, true);
    if (on(kV3StageHighFrequency)) highFrequency = layout.add(2 * w->halfWidth, w->halfHeight, true);

    auto* block = static_cast<uint8_t*>(checkedCalloc(1, layout.bytes()));
    if (!block) {
        // The header was built with placement new, so its destructor has to be called by hand
        // before the memory goes back.
        w->~bayerV3Workspace_s();
        checkedFree(header);
        return nullptr;
    }
    // Makes the pages exist before the tiles run.
    for (uint64_t i = 0; i < layout.bytes(); i += 4096) block[i] = 0;
    w->allocation = block;

    w->mosaicRowBytes = layout.region(mosaic).rowBytes;
    w->mosaicPlane = regionOrigin<uint16_t>(block, layout.region(mosaic));
    w->planeRowBytes = planeRowBytes;
    w->redPlane = regionOrigin<uint16_t>(block, layout.region(scratch));
    w->detailGreenPlane = regionOrigin<uint16_t>(block, layout.region(detailGreen));
    w->greenPlane = regionOrigin<uint16_t>(block, layout.region(green));
    w->bluePlane = regionOrigin<uint16_t>(block, layout.region(blue));
    // These scratch pointers are the mosaic plane itself. A stage that writes through them
    // destroys the mosaic, so it must run after the last stage that reads it.
    w->stageScratch = w->smoothScratch = w->chromaScaleScratch = w->mosaicPlane;
    // Starts six rows further down, leaving the first scratch area six rows. The plane stride fits
    // here because the mosaic region has the same bytes per row.
    w->chromaScaleScratch2 = planeAt(w->mosaicPlane, w->planeRowBytes, 6, 0);
    // The red plane is lent out in turn until the RGB stage writes red samples into it. Whatever
    // one borrower leaves there is lost as soon as the next one writes.
    if (on(kV3StageBlackDespeckle)) w->despeckleScratch = w->redPlane;
    if (on(kV3StageGreenSplit)) w->greenSplitScratch = w->redPlane;
    if (on(kV3StageHighlightRecovery)) w->highlightScratch = w->redPlane;
    if (on(kV3StageStuckPixelElimination)) w->speScratch = w->redPlane;
    if (on(kV3StageDirections)) w->directionScratch = w->redPlane;
    if (on(kV3StageChromaticAberration)) {
        w->secondMosaicPlane = w->detailGreenPlane;  // free until the green stage writes it
        w->secondMosaicRowBytes = planeRowBytes;
    }
    if (on(kV3StageSharpen)) {
        uint16_t* rows = regionOrigin<uint16_t>(block, layout.region(sharpenRows));
        // With a soft mask the blur takes the red plane, the mask row is row 0 of the small region
        // and the ring starts at row 1. Otherwise the ring moves to the red plane and no blur area
        // is set.
        if (layout.region(sharpenRows).rows > 2) {
            w->sharpenBlurBase = w->redPlane;
            w->sharpenMaskRowBase = rows;
            w->sharpenRingBase = planeAt(rows, planeRowBytes, 1, 0);
        } else {
            w->sharpenRingBase = w->redPlane;
            w->sharpenMaskRowBase = rows;
        }
    }
    w->halfImageRowBytes = halfImageRowBytes;
    w->blurredHalfImage = regionOrigin<uint16_t>(block, layout.region(halfRegion));
    // Without the blur both names mean the same image, so later stages can read blurredHalfImage
    // in either case. With the blur, the half-size stage writes into the red plane and the blur
    // fills the separate region.
    w->halfImage = w->blurredHalfImage;
    if (on(kV3StageChromaBlur)) {
        w->halfImage = w->redPlane;
        auto* rows = reinterpret_cast<uint8_t*>(w->redPlane) + halfImageRowBytes * w->halfHeight;
        for (uint32_t k = 0; k < 4; ++k) w->powerBlurRows[k] = reinterpret_cast<uint16_t*>(rows + k * blurRowBytes);
    }
    if (on(kV3StageDirections)) {
        w->directionMapRowBytes = layout.region(directions).rowBytes;
        w->directionMap = regionOrigin<uint8_t>(block, layout.region(directions));
    }
    if (on(kV3StageHighFrequency)) {
        w->halfPlaneRowBytes = layout.region(highFrequency).rowBytes;
        w->highFrequencyMap = regionOrigin<uint16_t>(block, layout.region(highFrequency));
    }
    w->guardedRegionCount = 0;
    for (uint32_t i = 0; i < layout.count(); ++i) {
        const regionPlan_s& r = layout.region(i);
        // Only checked regions are recorded, so the guard functions need no knowledge of which
        // stages share memory.
        if (!r.checked) continue;
        w->guardedRegions[w->guardedRegionCount++] = {block + r.offset, r.rowBytes, r.rows, r.usedBytes};
    }
    // Has to come after the zero-filling, which would otherwise wipe the marks.
    bayerV3MarkGuardBands(w);
    return w;
}

// Accepts null. The planes are parts of one allocation and go with it; it is freed before the
// header because the header holds the only pointer to it.
void bayerV3DestroyWorkspace(const bayerV3Context_s*, bayerV3Workspace_s* workspace) {
    if (!workspace) return;
    checkedFree(workspace->allocation);
    workspace->~bayerV3Workspace_s();
    checkedFree(workspace);
}

namespace {

// Calls fn(pointer, bytes) for every guard band of a region.
template <typename Fn>
void forEachGuard(const bayerV3GuardedRegion_s& r, Fn&& fn) {
    fn(r.start, kGuardRows * r.rowBytes);
    for (uint64_t y = 0; y < r.rows; ++y) {
        uint8_t* row = r.start + (kGuardRows + y) * r.rowBytes;
        fn(row, kGuardBytes);
        // The right band includes the padding to 16 bytes, so a write just one byte past the
        // payload hits it. With 200 used bytes in a row of 272, it is 40 bytes long.
        fn(row + kGuardBytes + r.usedBytes, r.rowBytes - kGuardBytes - r.usedBytes);
    }
    fn(r.start + (kGuardRows + r.rows) * r.rowBytes, kGuardRows * r.rowBytes);
}

}  // namespace

// Done once, when the workspace is made. The marks are not renewed between tiles, so a damaged
// band keeps failing in later checks of the same workspace.
void bayerV3MarkGuardBands(bayerV3Workspace_s* w) {
    for (uint32_t i = 0; i < w->guardedRegionCount; ++i)
        forEachGuard(w->guardedRegions[i], [](uint8_t* p, uint64_t n) { std::memset(p, kGuardMark, n); });
}

// Notices writes into the bands, not reads; vector forms may therefore read there without being
// reported.
bool bayerV3GuardBandsIntact(const bayerV3Workspace_s* w) {
    bool intact = true;
    for (uint32_t i = 0; i < w->guardedRegionCount; ++i) {
        forEachGuard(w->guardedRegions[i], [&intact](const uint8_t* p, uint64_t n) {
            for (uint64_t k = 0; k < n; ++k) intact = intact && p[k] == kGuardMark;
        });
    }
    return intact;
}

// Turns a task index into a grid position, a buffer within the source, a destination and one
// rectangle per stage, then points each running stage at its planes. Rectangles are relative to
// the buffer, not to the source. Returns false when the tile cannot be computed, and then no stage
// may run, since the fields are only partly set.
bool bayerV3SetUpTile(const bayerV3Context_s* c, bayerV3Workspace_s* w, uint32_t index) {
    const uint64_t W = c->outputWidth, H = c->outputHeight;
    const uint64_t columns = (W + c->tileWidth - 1) / c->tileWidth;
    const uint64_t rows = (H + c->tileHeight - 1) / c->tileHeight;
    uint64_t column, row;
    const imageSubBlock_s* entry = nullptr;
    if (!c->tileList) {
        // Tasks without a list run down the columns: with 3 rows, index 4 is column 1, row 1. List
        // entries count along the rows instead, so with 4 columns entry index 6 is row 1, column
        // 2.
        column = index / rows;
        row = index % rows;
        if (column >= columns) return false;
    } else {
        if (index >= c->tileListCount) return false;
        entry = &c->tileList[index];
        row = entry->index / columns;
        column = entry->index % columns;
        if (row >= rows) return false;
    }
    const uint64_t x0 = column * c->tileWidth, y0 = row * c->tileHeight;
    // Tiles in the last column or row take what is left: an area 1000 wide with tiles of 384 ends
    // in one of 232.
    const uint64_t tileWidth = std::min(c->tileWidth, W - x0);
    const uint64_t tileHeight = std::min(c->tileHeight, H - y0);
    // An odd tile is computed one sample wider (or taller); the extra sample is never written.
    const uint64_t computeWidth = tileWidth + (tileWidth & 1);
    const uint64_t computeHeight = tileHeight + (tileHeight & 1);
    const uint64_t sourceWidth = evenPart(c->sourceWidth), sourceHeight = evenPart(c->sourceHeight);

    const uint64_t sourceRow = c->outputRow + y0;
    // Near the source's top the margin shrinks to the rows that exist. With a margin of 12, a tile
    // at source row 100 gets a buffer from row 88 and tileTop 12; one at row 4 gets row 0 and
    // tileTop 4. Either way bufferSourceRow + tileTop equals sourceRow.
    if (sourceRow >= c->bufferMarginTop) {
        w->bufferSourceRow = sourceRow - c->bufferMarginTop;
        w->tileTop = c->bufferMarginTop;
    } else {
        w->bufferSourceRow = 0;
        w->tileTop = sourceRow;
    }
    w->bufferHeight = std::min(w->tileTop + computeHeight + c->bufferMarginBottom, sourceHeight - w->bufferSourceRow);
    // What remains below the tile, possibly less than the full margin. The value is unsigned, so
    // the computed tile must end inside the even part of the source.
    w->tileBottom = w->bufferHeight - w->tileTop - computeHeight;
    const uint64_t sourceColumn = c->outputColumn + x0;
    if (sourceColumn >= c->bufferMarginLeft) {
        w->bufferSourceColumn = sourceColumn - c->bufferMarginLeft;
        w->tileLeft = c->bufferMarginLeft;
    } else {
        w->bufferSourceColumn = 0;
        w->tileLeft = sourceColumn;
    }
    w->bufferWidth = std::min(w->tileLeft + computeWidth + c->bufferMarginRight, sourceWidth - w->bufferSourceColumn);
    w->tileRight = w->bufferWidth - w->tileLeft - computeWidth;
    // The planes were sized when the workspace was made; a larger buffer would run past them.
    if (w->bufferWidth > w->planeWidth || w->bufferHeight > w->planeHeight) return false;
    w->bufferSource = planeAt(c->sourceBase, c->sourceRowBytes, w->bufferSourceRow, w->bufferSourceColumn);

    // The parity row and column (first grid row and column only) are computed, never written.
    const uint64_t skipRow = row == 0 ? c->outputRowParity : 0;
    const uint64_t skipColumn = column == 0 ? c->outputColumnParity : 0;
    w->tileRow = w->tileTop + skipRow;
    w->tileColumn = w->tileLeft + skipColumn;
    w->tileOutputWidth = tileWidth - skipColumn;
    w->tileOutputHeight = tileHeight - skipRow;
    if (!entry) {
        // Output coordinates do not count the parity column. With parity 1 and tiles 256 wide, the
        // first tile writes 255 columns from X = 0 and the second starts at X = 256 - 1 = 255.
        const uint64_t X = x0 + skipColumn - c->outputColumnParity;
        const uint64_t Y = y0 + skipRow - c->outputRowParity;
        w->tileDestinationRowBytes = c->outputRowBytes;
        w->tileDestination = planeAt(c->outputBase, c->outputRowBytes, Y, 3 * X);
    } else {
        // The driver accepted only entries of exactly the tile's written size.
        if (uint64_t(entry->width) != w->tileOutputWidth || uint64_t(entry->height) != w->tileOutputHeight)
            return false;
        w->tileDestinationRowBytes = entry->rowBytes;
        w->tileDestination = reinterpret_cast<uint16_t*>(entry->pixels);
    }

    // Stage rectangles.
    for (uint32_t i = 0; i < kV3StageCount; ++i) {
        if (!(c->stageFlags & (1u << i))) {
            w->stageRects[i] = {0, 0, 0, 0};
            continue;
        }
        const bayerV3Margins_s& m = c->stages[i].margins;
        bayerV3Rect_s& r = w->stageRects[i];
        // A margin is cut to what the buffer holds on that side: tileTop 12 with margin 4 gives
        // row 8, while tileTop 4 with margin 6 gives row 0.
        r.row = w->tileTop - std::min(w->tileTop, m.top);
        r.column = w->tileLeft - std::min(w->tileLeft, m.left);
        // Leaves out the rows below the stage's own margin. A buffer of 280 rows with 12 above and
        // below the tile and margins of 4 gives 280 - 8 - 8 = 264, the tile's 256 plus 4 on each
        // side.
        r.height = w->bufferHeight - r.row - (w->tileBottom - std::min(w->tileBottom, m.bottom));
        r.width = w->bufferWidth - r.column - (w->tileRight - std::min(w->tileRight, m.right));
        // The output works on the tile alone; every other stage on at least a small frame around it.
        if (i != bayerV3StageIndex(kV3StageOutput) &&
            (r.width < kV3SmallestTileSide || r.height < kV3SmallestTileSide))
            return false;
    }
    auto rect = [w](uint32_t bit) -> const bayerV3Rect_s& { return w->stageRects[bayerV3StageIndex(bit)]; };
    const uint32_t f = c->stageFlags;
    auto on = [f](uint32_t bit) { return (f & bit) != 0; };

    // The mosaic chain: the first stage reads the source, later ones what the one before wrote. With the
    // chromatic-aberration stage the early stages write the second plane and that stage the mosaic plane.
    uint16_t* target = on(kV3StageChromaticAberration) ? w->secondMosaicPlane : w->mosaicPlane;
    const uint64_t targetRowBytes = on(kV3StageChromaticAberration) ? w->secondMosaicRowBytes : w->mosaicRowBytes;
    w->currentInput = w->bufferSource;
    w->currentInputRowBytes = c->sourceRowBytes;
    w->currentOutput = target;
    w->currentOutputRowBytes = targetRowBytes;
    if (on(kV3StageBlackDespeckle)) {
        const bayerV3Rect_s& r = rect(kV3StageBlackDespeckle);
        w->despeckleStageWidth = r.width;
        w->despeckleStageHeight = r.height;
        w->despeckleStageInput = at(w->currentInput, w->currentInputRowBytes, r);
        w->despeckleStageInputRowBytes = w->currentInputRowBytes;
        w->despeckleStageOutput = at(target, targetRowBytes, r);
        w->despeckleStageOutputRowBytes = targetRowBytes;
        // From the first stage that runs, input and output are the same plane, so the following
        // stages of the chain work in place. Only that first stage reads the caller's source.
        w->currentInput = target;
        w->currentInputRowBytes = targetRowBytes;
    }
    if (on(kV3StageGreenSplit)) {
        const bayerV3Rect_s& r = rect(kV3StageGreenSplit);
        w->greenSplitStageWidth = r.width;
        w->greenSplitStageHeight = r.height;
        w->greenSplitStageInput = at(w->currentInput, w->currentInputRowBytes, r);
        w->greenSplitStageInputRowBytes = w->currentInputRowBytes;
        w->greenSplitStageOutput = at(target, targetRowBytes, r);
        w->greenSplitStageOutputRowBytes = targetRowBytes;
        w->currentInput = target;
        w->currentInputRowBytes = targetRowBytes;
    }
    {
        // Set up without a test, since linearizing is part of each call. When neither earlier
        // stage runs, it is the one that reads the source.
        const bayerV3Rect_s& r = rect(kV3StageLinearize);
        w->linearizeStageWidth = r.width;
        w->linearizeStageHeight = r.height;
        w->linearizeStageInput = at(w->currentInput, w->currentInputRowBytes, r);
        w->linearizeStageInputRowBytes = w->currentInputRowBytes;
        w->linearizeStageOutput = at(target, targetRowBytes, r);
        w->linearizeStageOutputRowBytes = targetRowBytes;
        w->currentInput = target;
        w->currentInputRowBytes = targetRowBytes;
    }
    if (on(kV3StageHighlightRecovery)) {
        const bayerV3Rect_s& r = rect(kV3StageHighlightRecovery);
        w->highlightStageWidth = r.width;
        w->highlightStageHeight = r.height;
        // Highlight recovery and stuck pixel elimination get a single plane and change it in
        // place, before the aberration stage moves the data on.
        w->highlightStagePlane = at(target, targetRowBytes, r);
        w->highlightStagePlaneRowBytes = targetRowBytes;
    }
    if (on(kV3StageStuckPixelElimination)) {
        const bayerV3Rect_s& r = rect(kV3StageStuckPixelElimination);
        w->speStageWidth = r.width;
        w->speStageHeight = r.height;
        w->speStagePlane = at(target, targetRowBytes, r);
        w->speStagePlaneRowBytes = targetRowBytes;
    }
    if (on(kV3StageChromaticAberration)) {
        const bayerV3Rect_s& r = rect(kV3StageChromaticAberration);
        w->caStageWidth = r.width;
        w->caStageHeight = r.height;
        w->caStageInput = at(target, targetRowBytes, r);
        w->caStageInputRowBytes = targetRowBytes;
        w->caStageOutput = at(w->mosaicPlane, w->mosaicRowBytes, r);
        w->caStageOutputRowBytes = w->mosaicRowBytes;
        // Position in the source rather than in the buffer, so it does not depend on where the
        // tile's buffer begins.
        w->caStageTop = w->bufferSourceRow + r.row;
        w->caStageLeft = w->bufferSourceColumn + r.column;
    }
    if (on(kV3StageHighFrequency)) {
        const bayerV3Rect_s& r = rect(kV3StageHighFrequency);
        w->hfStageWidth = r.width;
        w->hfStageHeight = r.height;
        w->hfStageMosaic = at(w->mosaicPlane, w->mosaicRowBytes, r);
        w->hfStageMosaicRowBytes = w->mosaicRowBytes;
        w->hfStageMap = planeAt(w->highFrequencyMap, w->halfPlaneRowBytes, r.row / 2, r.column / 2);
        w->hfStageMapRowBytes = w->halfPlaneRowBytes;
    }
    {
        const bayerV3Rect_s& r = rect(kV3StageHalfSize);
        w->halfStageWidth = r.width;
        w->halfStageHeight = r.height;
        w->halfStageMosaic = at(w->mosaicPlane, w->mosaicRowBytes, r);
        w->halfStageMosaicRowBytes = w->mosaicRowBytes;
        // Writes halfImage, which is the blur's input when the blur runs and the final half-size
        // image when it does not.
        w->halfStageImage = atHalf(w->halfImage, w->halfImageRowBytes, r);
        w->halfStageImageRowBytes = w->halfImageRowBytes;
    }
    if (on(kV3StageChromaBlur)) {
        // In half-size pixels, and never beyond the half-size image: the first half row and column of the
        // blur's own margin would otherwise hold another tile's data.
        const bayerV3Rect_s& r = rect(kV3StageChromaBlur);
        const bayerV3Rect_s& half = rect(kV3StageHalfSize);
        // On the top and left the blur's margin is 2 samples larger than that of the half-size
        // stage, so the overlap of both rectangles is taken before halving.
        const uint64_t row = std::max(r.row, half.row) / 2, column = std::max(r.column, half.column) / 2;
        const uint64_t bottom = std::min(r.row + r.height, half.row + half.height) / 2;
        const uint64_t right = std::min(r.column + r.width, half.column + half.width) / 2;
        w->chromaBlurStageWidth = right - column;
        w->chromaBlurStageHeight = bottom - row;
        w->chromaBlurStageInput = planeAt(w->halfImage, w->halfImageRowBytes, row, 3 * column);
        w->chromaBlurStageOutput = planeAt(w->blurredHalfImage, w->halfImageRowBytes, row, 3 * column);
        w->chromaBlurStageRowBytes = w->halfImageRowBytes;
        w->chromaBlurStageWeights = planeAt(w->highFrequencyMap, w->halfPlaneRowBytes, row, column);
        w->chromaBlurStageWeightsRowBytes = w->halfPlaneRowBytes;
        // The blur gets three of the four line buffers laid out behind the half-size image.
        for (uint32_t k = 0; k < 3; ++k) w->chromaBlurLines[k] = w->powerBlurRows[k];
    }
    {
        const bayerV3Rect_s& r = rect(kV3StageGreen);
        w->greenStageWidth = r.width;
        w->greenStageHeight = r.height;
        w->greenStageMosaic = at(w->mosaicPlane, w->mosaicRowBytes, r);
        w->greenStageMosaicRowBytes = w->mosaicRowBytes;
        // Reads the blurred image, so the chroma blur, when it runs, has to be finished before the
        // green stage.
        w->greenStageHalfImage = atHalf(w->blurredHalfImage, w->halfImageRowBytes, r);
        w->greenStageHalfImageRowBytes = w->halfImageRowBytes;
        w->greenStageGreen = at(w->greenPlane, w->planeRowBytes, r);
        w->greenStageGreenRowBytes = w->planeRowBytes;
    }
    if (on(kV3StageDirections)) {
        const bayerV3Rect_s& r = rect(kV3StageDirections);
        w->directionStageWidth = r.width;
        w->directionStageHeight = r.height;
        w->directionStageGreen = at(w->greenPlane, w->planeRowBytes, r);
        w->directionStageGreenRowBytes = w->planeRowBytes;
        // The map has one byte per sample, so the offset is plain bytes without scaling the
        // column.
        w->directionStageMap = w->directionMap + r.row * w->directionMapRowBytes + r.column;
        w->directionStageMapRowBytes = w->directionMapRowBytes;
    }
    if (on(kV3StageSharpen)) {
        const bayerV3Rect_s& r = rect(kV3StageSharpen);
        w->sharpenStageWidth = r.width;
        w->sharpenStageHeight = r.height;
        // Reads the interpolated green and writes the detail green, leaving the first intact for
        // the RGB stage, which takes both.
        w->sharpenStageInput = at(w->greenPlane, w->planeRowBytes, r);
        w->sharpenStagePlane = at(w->detailGreenPlane, w->planeRowBytes, r);
        w->sharpenStageRowBytes = w->planeRowBytes;
        w->sharpenStageRing = w->sharpenRingBase;
        w->sharpenStageBlur = w->sharpenBlurBase;
        w->sharpenStageMaskRow = w->sharpenMaskRowBase;
    }
    {
        const bayerV3Rect_s& r = rect(kV3StageRGB);
        w->rgbStageWidth = r.width;
        w->rgbStageHeight = r.height;
        w->rgbStageMosaic = at(w->mosaicPlane, w->mosaicRowBytes, r);
        w->rgbStageMosaicRowBytes = w->mosaicRowBytes;
        w->rgbStageGreen = at(w->greenPlane, w->planeRowBytes, r);
        w->rgbStageFinalGreen = at(w->detailGreenPlane, w->planeRowBytes, r);
        // From this stage on the red plane holds red samples, so its use as scratch memory must be
        // over.
        w->rgbStageRed = at(w->redPlane, w->planeRowBytes, r);
        w->rgbStageBlue = at(w->bluePlane, w->planeRowBytes, r);
        w->rgbStagePlaneRowBytes = w->planeRowBytes;
        w->rgbStageHalfImage = atHalf(w->blurredHalfImage, w->halfImageRowBytes, r);
        w->rgbStageHalfImageRowBytes = w->halfImageRowBytes;
        w->rgbStageMap = nullptr;
        w->rgbStageMapRowBytes = 0;
        // The map is handed over only when the red and blue interpolation asks for it and the
        // direction stage gave the workspace one; otherwise the stage sees null.
        if (c->rgbRedBlueHack && w->directionMap) {
            w->rgbStageMap = w->directionMap + r.row * w->directionMapRowBytes + r.column;
            w->rgbStageMapRowBytes = w->directionMapRowBytes;
        }
    }
    if (on(kV3StageChromaScale)) {
        const bayerV3Rect_s& r = rect(kV3StageChromaScale);
        w->chromaScaleStageWidth = r.width;
        w->chromaScaleStageHeight = r.height;
        // Source coordinates of the rectangle's corner, while the plane pointers beside them are
        // relative to the tile's buffer.
        w->chromaScaleStageColumn = w->bufferSourceColumn + r.column;
        w->chromaScaleStageRow = w->bufferSourceRow + r.row;
        w->chromaScaleStageRed = at(w->redPlane, w->planeRowBytes, r);
        w->chromaScaleStageGreen = at(w->detailGreenPlane, w->planeRowBytes, r);
        w->chromaScaleStageBlue = at(w->bluePlane, w->planeRowBytes, r);
        w->chromaScaleStagePlaneRowBytes = w->planeRowBytes;
        w->chromaScaleStageHalfImage = atHalf(w->blurredHalfImage, w->halfImageRowBytes, r);
        w->chromaScaleStageHalfImageRowBytes = w->halfImageRowBytes;
        w->chromaScaleStageRowFlags = nullptr;
    }
    if (on(kV3StageSmoothDirections)) {
        const bayerV3Rect_s& r = rect(kV3StageSmoothDirections);
        w->smoothStageWidth = r.width;
        w->smoothStageHeight = r.height;
        w->smoothStageRed = at(w->redPlane, w->planeRowBytes, r);
        w->smoothStageGreen = at(w->detailGreenPlane, w->planeRowBytes, r);
        w->smoothStageBlue = at(w->bluePlane, w->planeRowBytes, r);
        w->smoothStagePlaneRowBytes = w->planeRowBytes;
        // The smoothing depends on the direction map, which exists only when the direction stage
        // is enabled as well.
        w->smoothStageMap = w->directionMap + r.row * w->directionMapRowBytes + r.column;
        w->smoothStageMapRowBytes = w->directionMapRowBytes;
    }
    // The size is what gets written, without the parity row and column and without the extra
    // sample of an odd tile. The planes are passed from their origin, with the tile's position
    // given separately.
    w->outputStageWidth = w->tileOutputWidth;
    w->outputStageHeight = w->tileOutputHeight;
    w->outputStageColumn = w->tileColumn;
    w->outputStageRow = w->tileRow;
    w->outputStageDestination = w->tileDestination;
    w->outputStageDestinationRowBytes = w->tileDestinationRowBytes;
    w->outputStageRed = w->redPlane;
    w->outputStageGreen = w->detailGreenPlane;
    w->outputStageBlue = w->bluePlane;
    w->outputStagePlaneRowBytes = w->planeRowBytes;
    return true;
}

void bayerV3RunStages(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    // The bit position of a stage is also its place in the run, so renumbering the flags changes
    // the order of execution. Enabled stages without a function are skipped.
    for (uint32_t i = 0; i < kV3StageCount; ++i) {
        if (!(c->stageFlags & (1u << i)) || !c->stages[i].function) continue;
        c->stages[i].function(c, w);
        // The map's despeckle has no flag of its own; it follows the direction stage at once, so
        // later stages see the cleaned map.
        if ((1u << i) == kV3StageDirections && c->directionDespeckle) c->directionDespeckle(c, w);
    }
}

// Handles one tile from start to end. A failure is only counted in the shared atomic counter, and
// the other tiles go on, so the count has to be read after the run to learn whether the image is
// complete.
void bayerV3ReconstructTile(parallelTask_s* task) {
    const auto* c = static_cast<const bayerV3Context_s*>(task->userContext);
    auto* w = static_cast<bayerV3Workspace_s*>(parallelForAcquireContext(task));
    if (!w) {
        c->failedTiles.fetch_add(1);
        return;
    }
    if (bayerV3SetUpTile(c, w, task->index)) {
        bayerV3RunStages(c, w);
        // The check comes after the stages, so a tile counted here may already have written its
        // output.
        if (bayerV3Settings().checkGuardBands && !bayerV3GuardBandsIntact(w)) c->failedTiles.fetch_add(1);
    } else {
        c->failedTiles.fetch_add(1);
    }
    // Reached after success and failure alike, so an acquired workspace goes back to the pool for
    // another tile.
    parallelForReleaseContext(task, w);
}
