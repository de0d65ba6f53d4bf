#pragma once
// The V3 engine's per-call context, the per-worker workspace and the stage functions. The driver fills the
// context once per call; the tile worker fills the workspace once per tile and runs the stages whose bits
// are set. Exposed for the engine's tests.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/ParallelFor.h"
#include "platform/simd/Simd.h"
#include "rawimage/ReconstructionRecordV3.h"
#include "tiles/CInterpolator.h"

// One bit per stage, in pipeline order.
enum : uint32_t {
    kV3StageBlackDespeckle = 0x1,
    kV3StageGreenSplit = 0x2,
    kV3StageLinearize = 0x4,
    kV3StageHighlightRecovery = 0x8,
    kV3StageStuckPixelElimination = 0x10,
    kV3StageChromaticAberration = 0x20,
    kV3StageHighFrequency = 0x40,
    kV3StageHalfSize = 0x80,
    kV3StageChromaBlur = 0x100,
    kV3StageGreen = 0x200,
    kV3StageDirections = 0x400,
    kV3StageSharpen = 0x800,
    kV3StageRGB = 0x1000,
    kV3StageChromaScale = 0x2000,
    kV3StageSmoothDirections = 0x4000,
    kV3StageOutput = 0x8000,
};
constexpr uint32_t kV3StageCount = 16;
// The position of a stage bit in the pipeline.
constexpr uint32_t bayerV3StageIndex(uint32_t bit) { return uint32_t(__builtin_ctz(bit)); }

struct bayerV3Context_s;
struct bayerV3Workspace_s;
struct bayerV3TableCache_s;
struct bayerV3ToneTableEntry_s;
struct bayerV3CallTables_s;

using bayerV3StageFunction = void (*)(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);

// What the sharpening passes share besides the kernel (built by the stage for each filter run).
struct bayerV3SharpenParameters_s {
    uint32_t edgeGain, edgeShift;
    const uint16_t* thresholdTable;
    const uint16_t* limitTable;
    uint64_t rowBytes;
    const uint16_t* blurCursor;      // the blur row of the column pass's output row
    const uint16_t* maskBlurCursor;  // the blur row of the edge-mask row pass's source row
    uint16_t* maskRow;
};
// Row pass: a ring row from a source row. Column pass: an output row from the nine ring rows (ring slot
// k at ring + k x ringRowBytes) with nine weights; the output row holds the plane's value before.
using bayerV3SharpenRowPass = void (*)(uint16_t* ringRow, const uint16_t* source, uint64_t width,
                                       const uint16_t* kernel, bayerV3SharpenParameters_s* parameters);
using bayerV3SharpenColumnPass = void (*)(const uint16_t* ring, uint64_t width, uint64_t ringRowBytes,
                                          uint16_t* output, const uint16_t* weights,
                                          bayerV3SharpenParameters_s* parameters);

// How far beyond the tile a stage works: rows above and below, columns left and right (all even).
struct bayerV3Margins_s {
    uint64_t top, bottom, left, right;
};

struct bayerV3StageEntry_s {
    bayerV3StageFunction function;
    bayerV3Margins_s margins;
};

struct bayerV3Context_s {
    uint8_t useSIMD;
    simd::Target target;  // of the vector forms, when useSIMD
    uint64_t tileWidth, tileHeight;
    uint64_t bufferMarginTop, bufferMarginBottom, bufferMarginLeft, bufferMarginRight;
    // The mosaic. Tiles read only its even part: sourceWidth and sourceHeight rounded down to even.
    uint64_t sourceWidth, sourceHeight;
    const uint16_t* sourceBase;
    uint64_t sourceRowBytes;
    // The reconstructed area, parity column and row included.
    uint64_t outputWidth, outputHeight;
    // The block's first pixel (area pixel (outputColumnParity, outputRowParity)); the parity column and
    // row are reconstructed but never addressed.
    uint16_t* outputBase;
    uint64_t outputRowBytes;
    uint64_t outputColumn, outputRow;  // mosaic position of area pixel (0, 0), both even
    uint64_t outputColumnParity, outputRowParity;
    const reconstructionDataV3_s* record;  // the call's adjusted copy
    uint32_t outputBitsPerSample;
    const imageSubBlock_s* tileList;
    uint32_t tileListCount;
    uint32_t cfaPhase;  // 0 GBRG, 1 GRBG, 2 BGGR, 3 RGGB
    uint32_t stageFlags;
    bayerV3StageEntry_s stages[kV3StageCount];  // by pipeline position
    bayerV3StageFunction directionDespeckle;    // after the direction map, when set
    uint64_t caMargin;
    bayerV3TableCache_s* tableCache;
    bayerV3ToneTableEntry_s* toneTableEntry;
    bayerV3CallTables_s* callTables;
    // Tiles that could not run (no workspace, or a check failed): the call then fails.
    mutable std::atomic<uint32_t> failedTiles;

    // Black despeckle. Levels are limited to +-2^24, so the stage's products fit 64 bits.
    int32_t despeckleDarkLevel;
    int64_t despeckleSumLimit;
    int32_t despeckleFadeLevel;
    int32_t despeckleExtendLevel;
    int32_t despeckleFadeSlope;  // Q16
    int32_t despeckleNoiseLimit;
    uint32_t despeckleExtendColumnPhase, despeckleExtendRowPhase;
    int32_t despeckleExtendBlacks[4];  // slots R, Gb, Gr, B
    int32_t despeckleExtendGains[4];   // Q11
    bayerV3StageFunction despeckleInner;
    // Green split.
    int32_t greenSplitStrength;  // Q16 share of the local level
    const int16_t* greenSplitRampTables[3];
    int32_t greenSplitThresholds[4];  // by CFA position
    // Linearization, by CFA position.
    const uint16_t* linearizeTables[4];
    // Highlight recovery: clip levels and thresholds of red, green and blue, all within 0..65535.
    int32_t highlightClip[3];
    int32_t highlightThreshold[3];
    // Stuck pixels.
    const uint16_t* speSqrtTable;
    const uint16_t* speNoiseTables[4];  // by CFA position
    int32_t speDeadFactor, speHotFactor, speNeighbourFactor;  // Q12
    int32_t speRobustThreshold;
    const uint16_t* speGreenNoiseTable;
    // Chromatic aberration and vignette.
    int32_t caEnabled;
    float caRedPower, caBluePower, caRedScale, caBlueScale;
    int32_t vignetteEnabled;
    float vignettePower, vignetteAmount;
    int64_t caFullWidth, caFullHeight;
    float caKnotRadii[4];
    float caRedKnotValues[4], caBlueKnotValues[4];  // lattice steps
    float caRedKnotSlopes[4], caBlueKnotSlopes[4];
    float caDisplacementLimit;  // lattice steps; the knot form's displacements stay within it
    uint8_t caSiteColours[4];
    // High-frequency map. The floor and the products are 64-bit so extreme noise or contrast cannot wrap.
    const uint32_t* hfReciprocalTable;
    const uint16_t* hfGreenNoiseTable;
    const uint16_t* hfSqrtTable;
    uint64_t hfNoiseFloor;
    int32_t hfFloorShift, hfFloorRounding, hfFloorMultiplier;
    uint8_t hfGreenFirst;  // the greens of a cell are its top-left and bottom-right sites
    // Chroma blur.
    const uint16_t* chromaBlurSqrtTable;
    const uint16_t* chromaBlurNoiseTables[3];
    uint32_t chromaBlurNoiseMultiplier;
    uint32_t chromaBlurNoiseShift;
    int64_t chromaBlurEdgeLevel;
    int64_t chromaBlurEdgeSlope;
    int32_t chromaBlurMinRadius, chromaBlurMaxRadius;
    int32_t chromaBlurFillIsolated;
    int32_t chromaBlurPrePassFillIsolated;
    int32_t powerBlurEarlyOut;
    const int32_t* chromaBlurReciprocals;
    bayerV3StageFunction chromaBlurFirstPass;
    bayerV3StageFunction chromaBlurSecondPass;
    // Green reconstruction.
    const uint16_t* greenThresholdTable;
    // Direction map.
    int32_t directionEdgeThreshold, largeNoiseThreshold, directionCornerThreshold;  // 0..607
    const int32_t* directionNoiseTable;
    uint8_t preserveCorners;
    uint8_t directionHack;
    // Sharpening.
    const uint16_t* sqrtTable;
    const uint16_t* sharpenThresholdTable;
    uint32_t sharpenEdgeGain, sharpenEdgeShift;
    uint8_t sharpenWithoutEdgeMask;
    const uint16_t* sharpenLimitTable;
    uint16_t sharpenKernel[18];
    uint16_t sharpenEdgeMaskKernel[18];
    bayerV3SharpenRowPass sharpenRowPass, sharpenEdgeMaskRowPass;
    bayerV3SharpenColumnPass sharpenBlurColumnPass, sharpenColumnPass, sharpenEdgeMaskColumnPass;
    // Colour reconstruction.
    const uint16_t* rgbSqrtTable;
    int32_t rgbDetailKnee;
    int32_t rgbDetailKneeInverse;
    uint32_t rgbRedBlueHack;
    // Chroma scaling.
    int32_t chromaScaleMethod;
    int32_t chromaScaleHard;
    int32_t chromaScaleLow[3], chromaScaleHigh[3];  // red, green, blue
    int32_t chromaScaleShift[3], chromaScaleSlope[3];
    int32_t chromaScaleDetailGain, chromaScaleDetailLimit;
    const uint32_t* chromaScaleReciprocalTable;
    const uint8_t* chromaScaleShiftTable;
    const uint16_t* chromaScaleSqrtTable;
    bayerV3StageFunction chromaScaleRowKernel;
    // Direction smoothing.
    int32_t improveContrastFactor, improveContrastFactorIntermediate;
    int32_t smoothingFactor;
    uint8_t smoothDirectionHack;
    // Output conversion.
    int32_t outputColorMatrix[9];  // input-major, 12 fractional bits
    int32_t outputColorOffsets[3];
    const uint16_t* outputToneTable;
    int32_t outputColorMatrixWide;
    int32_t shadowDesaturateLimit;
    const uint16_t* shadowDesaturateTable;
    float hueMagnetMRStrength;
    uint8_t hueMagnetMREnabled;
};

// A stage's rectangle in buffer coordinates.
struct bayerV3Rect_s {
    uint64_t row, column, width, height;
};

// One plane region of a workspace and its guard bands (rows above and below, bytes left and right of each
// row), for the guard check.
struct bayerV3GuardedRegion_s {
    uint8_t* start;  // first byte of the top guard rows
    uint64_t rowBytes;
    uint64_t rows;  // plane rows, guard rows not counted
    uint64_t usedBytes;  // bytes of a row between the side guards
};
constexpr uint32_t kV3MaxGuardedRegions = 12;

struct bayerV3Workspace_s {
    uint64_t sourceWidth, sourceHeight, sourceRowBytes;
    const uint16_t* sourceBase;
    uint64_t tileTop, tileBottom, tileLeft, tileRight;
    uint64_t bufferSourceRow, bufferSourceColumn;
    const uint16_t* bufferSource;
    uint64_t outputWidth, outputHeight, outputRowBytes;
    uint16_t* outputBase;
    void* allocation;
    uint64_t planeWidth, planeHeight;    // the largest buffer, which the planes hold
    uint64_t bufferWidth, bufferHeight;  // this tile's buffer
    uint64_t mosaicRowBytes;
    uint16_t* mosaicPlane;
    uint64_t tileOutputWidth, tileOutputHeight;
    uint64_t tileDestinationRowBytes;
    uint16_t* tileDestination;
    uint64_t tileColumn, tileRow;  // buffer position of the first written pixel
    uint64_t secondMosaicRowBytes;
    uint16_t* secondMosaicPlane;
    uint16_t* despeckleScratch;
    uint16_t* greenSplitScratch;
    uint16_t* highlightScratch;
    uint16_t* speScratch;
    uint16_t* directionScratch;
    uint16_t* chromaScaleScratch;
    uint16_t* chromaScaleScratch2;
    uint16_t* smoothScratch;
    uint16_t* stageScratch;
    uint64_t halfWidth, halfHeight, halfImageRowBytes;
    uint16_t* halfImage;
    uint16_t* blurredHalfImage;
    uint64_t halfPlaneRowBytes;
    uint16_t* highFrequencyMap;  // its own region, present with kV3StageHighFrequency
    uint16_t* powerBlurRows[4];
    uint64_t directionMapRowBytes;
    uint8_t* directionMap;
    uint64_t planeRowBytes;
    uint16_t* redPlane;
    uint16_t* greenPlane;
    uint16_t* bluePlane;
    uint16_t* detailGreenPlane;
    uint16_t* sharpenRingBase;
    uint16_t* sharpenBlurBase;
    uint16_t* sharpenMaskRowBase;
    uint64_t currentInputRowBytes;
    const uint16_t* currentInput;
    uint64_t currentOutputRowBytes;
    uint16_t* currentOutput;
    bayerV3GuardedRegion_s guardedRegions[kV3MaxGuardedRegions];
    uint32_t guardedRegionCount;

    bayerV3Rect_s stageRects[kV3StageCount];

    // Black despeckle.
    uint64_t despeckleStageWidth, despeckleStageHeight;
    const uint16_t* despeckleStageInput;
    uint64_t despeckleStageInputRowBytes;
    uint16_t* despeckleStageOutput;
    uint64_t despeckleStageOutputRowBytes;
    // Green split.
    uint64_t greenSplitStageWidth, greenSplitStageHeight;
    const uint16_t* greenSplitStageInput;
    uint64_t greenSplitStageInputRowBytes;
    uint16_t* greenSplitStageOutput;
    uint64_t greenSplitStageOutputRowBytes;
    // Linearization.
    uint64_t linearizeStageWidth, linearizeStageHeight;
    const uint16_t* linearizeStageInput;
    uint64_t linearizeStageInputRowBytes;
    uint16_t* linearizeStageOutput;
    uint64_t linearizeStageOutputRowBytes;
    // Highlight recovery and stuck pixels, in place.
    uint64_t highlightStageWidth, highlightStageHeight;
    uint16_t* highlightStagePlane;
    uint64_t highlightStagePlaneRowBytes;
    uint64_t speStageWidth, speStageHeight;
    uint16_t* speStagePlane;
    uint64_t speStagePlaneRowBytes;
    // Chromatic aberration and vignette.
    uint64_t caStageWidth, caStageHeight;
    const uint16_t* caStageInput;
    uint64_t caStageInputRowBytes;
    uint16_t* caStageOutput;
    uint64_t caStageOutputRowBytes;
    uint64_t caStageTop, caStageLeft;  // mosaic row and column of the origin
    // High-frequency map.
    uint64_t hfStageWidth, hfStageHeight;
    const uint16_t* hfStageMosaic;
    uint64_t hfStageMosaicRowBytes;
    uint16_t* hfStageMap;
    uint64_t hfStageMapRowBytes;
    // Half-size image.
    uint64_t halfStageWidth, halfStageHeight;
    const uint16_t* halfStageMosaic;
    uint64_t halfStageMosaicRowBytes;
    uint16_t* halfStageImage;
    uint64_t halfStageImageRowBytes;
    // Chroma blur, in half-size pixels.
    uint64_t chromaBlurStageWidth, chromaBlurStageHeight;
    const uint16_t* chromaBlurStageInput;
    uint16_t* chromaBlurStageOutput;
    uint64_t chromaBlurStageRowBytes;
    const uint16_t* chromaBlurStageWeights;
    uint64_t chromaBlurStageWeightsRowBytes;
    uint16_t* chromaBlurLines[3];
    // Green reconstruction.
    uint64_t greenStageWidth, greenStageHeight;
    const uint16_t* greenStageMosaic;
    uint64_t greenStageMosaicRowBytes;
    const uint16_t* greenStageHalfImage;
    uint64_t greenStageHalfImageRowBytes;
    uint16_t* greenStageGreen;
    uint64_t greenStageGreenRowBytes;
    // Direction map.
    uint64_t directionStageWidth, directionStageHeight;
    const uint16_t* directionStageGreen;
    uint64_t directionStageGreenRowBytes;
    uint8_t* directionStageMap;
    uint64_t directionStageMapRowBytes;
    // Sharpening.
    uint64_t sharpenStageWidth, sharpenStageHeight;
    const uint16_t* sharpenStageInput;
    uint16_t* sharpenStagePlane;
    uint64_t sharpenStageRowBytes;
    uint16_t* sharpenStageRing;
    uint16_t* sharpenStageBlur;
    uint16_t* sharpenStageMaskRow;
    // Colour reconstruction.
    uint64_t rgbStageWidth, rgbStageHeight;
    uint16_t* rgbStageMosaic;  // rewritten into square-root values
    uint64_t rgbStageMosaicRowBytes;
    const uint16_t* rgbStageGreen;
    const uint16_t* rgbStageFinalGreen;
    uint16_t* rgbStageRed;
    uint16_t* rgbStageBlue;
    uint64_t rgbStagePlaneRowBytes;
    const uint16_t* rgbStageHalfImage;
    uint64_t rgbStageHalfImageRowBytes;
    const uint8_t* rgbStageMap;
    uint64_t rgbStageMapRowBytes;
    // Chroma scaling.
    uint64_t chromaScaleStageWidth, chromaScaleStageHeight;
    uint64_t chromaScaleStageColumn, chromaScaleStageRow;  // mosaic position of the origin
    uint16_t* chromaScaleStageRed;
    uint16_t* chromaScaleStageGreen;
    uint16_t* chromaScaleStageBlue;
    uint64_t chromaScaleStagePlaneRowBytes;
    const uint16_t* chromaScaleStageHalfImage;  // the half-size pixel holding the origin
    uint64_t chromaScaleStageHalfImageRowBytes;
    const uint16_t* chromaScaleStageRowFlags;
    // Direction smoothing.
    uint64_t smoothStageWidth, smoothStageHeight;
    uint16_t* smoothStageRed;
    uint16_t* smoothStageGreen;
    uint16_t* smoothStageBlue;
    uint64_t smoothStagePlaneRowBytes;
    const uint8_t* smoothStageMap;
    uint64_t smoothStageMapRowBytes;
    // Output conversion.
    uint64_t outputStageWidth, outputStageHeight;
    uint64_t outputStageColumn, outputStageRow;
    uint16_t* outputStageDestination;
    uint64_t outputStageDestinationRowBytes;
    uint16_t* outputStageRed;
    uint16_t* outputStageGreen;
    uint16_t* outputStageBlue;
    uint64_t outputStagePlaneRowBytes;
};

// Sample (row, column) of a u16 plane given by its origin and row bytes.
inline uint16_t* planeAt(uint16_t* origin, uint64_t rowBytes, uint64_t row, uint64_t column) {
    return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(origin) + row * rowBytes) + column;
}
inline const uint16_t* planeAt(const uint16_t* origin, uint64_t rowBytes, uint64_t row, uint64_t column) {
    return reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(origin) + row * rowBytes) + column;
}

// The CFA colour (0 red, 1 green, 2 blue) of position k = 2 (row mod 2) + (column mod 2) in a phase.
uint32_t bayerV3PositionColour(uint32_t cfaPhase, uint32_t position);
// The phase of a pattern code; false for a code that is none of the four Bayer codes.
bool bayerV3PhaseFromPattern(uint32_t pattern, uint32_t* phase);
// The CFA positions of red, green and blue by bitmapType 0..3 (false above 3).
bool bayerV3ColourPositions(uint32_t bitmapType, uint32_t positions[3]);

// Workspaces: the pool callbacks of the tile run.
bayerV3Workspace_s* bayerV3CreateWorkspace(const bayerV3Context_s* context);
void bayerV3DestroyWorkspace(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
// The same in the form parallelFor takes them.
void* bayerV3CreatePooledWorkspace(void* context);
void bayerV3DestroyPooledWorkspace(void* context, void* workspace);
// The work function: one tile per task index.
void bayerV3ReconstructTile(parallelTask_s* task);
// Places tile `index` (a grid index, or a tile-list entry) in the workspace and sets up every enabled
// stage's rectangle and planes; false when the tile cannot be placed.
bool bayerV3SetUpTile(const bayerV3Context_s* context, bayerV3Workspace_s* workspace, uint32_t index);
// Runs the enabled stages on a set-up workspace.
void bayerV3RunStages(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
// Fills every guard band with its marker, and tells whether they all still hold it.
void bayerV3MarkGuardBands(bayerV3Workspace_s* workspace);
bool bayerV3GuardBandsIntact(const bayerV3Workspace_s* workspace);

// Stages (one source per stage group). Each works inside the rectangle the worker gave it.
void bayerV3GreenSplitDNG(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3GreenSplit(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3Linearize(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3HighFrequencyDetail(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3HalfSizeImage(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3BlackDespeckle(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
// The vector form (SSE2); the portable one where the build has no SSE2.
void bayerV3BlackDespeckleSIMD(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3BlackDespeckleExtended(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3HighlightRecovery(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3StuckPixelElimination1(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3StuckPixelElimination2(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
// The vector forms (SSE2) of the robust (3) and plain (4) kinds; the portable ones where the build has no SSE2.
void bayerV3StuckPixelElimination3(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3StuckPixelElimination4(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3CorrectChromaticAberrationAndVignette(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3CorrectPanasonicChromaticAberration(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
// The vector form (SSE2): divides by max(r, 1), so it equals the portable form wherever no photosite lies
// strictly between 0 and 1 from the centre (always so for an even image size); the portable one where the
// build has no SSE2.
void bayerV3CorrectPanasonicChromaticAberrationSIMD(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3PowerBlur(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3PowerBlurKernel(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
// The kernel's vector form at the context's target: the same image.
void bayerV3PowerBlurKernelSIMD(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3PowerBlurPrePass(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3ReconstructGreen(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
// The vector form, the same plane (the driver keeps the portable one, which is as fast); the portable one
// where the build has no SSE2.
void bayerV3ReconstructGreenSSE2(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3ComputeDirections(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
// The vector form (SSE2) of the cell values, the same map; the driver keeps the portable form (the vector
// form measured no faster: the decisions, which both forms make one sample at a time, dominate).
void bayerV3ComputeDirectionsSIMD(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3DespeckleDirections(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3SharpenEdges(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3ReconstructRGB(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
// The vector form (SSE2), the same planes; the portable one where the build has no SSE2.
void bayerV3ReconstructRGBSIMD(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3ChromaScale(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3ChromaScaleRows(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
// The vector row kernel (SSE2), the same planes; the portable one where the build has no SSE2.
void bayerV3ChromaScaleRowsSIMD(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3SmoothDirectionsWide(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
// The vector form (SSE2), the same planes, for contrast and smoothing factors within 0..65535; the wide one
// where the build has no SSE2.
void bayerV3SmoothDirectionsNarrow(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3ConvertOutput1(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3ConvertOutput2(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
// The vector forms of the general and diagonal conversion (SSE2), for 16-bit coefficients and offsets
// within +-2^30; the portable forms where the build has no SSE2.
void bayerV3ConvertOutput3(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);
void bayerV3ConvertOutput4(const bayerV3Context_s* context, bayerV3Workspace_s* workspace);

// The green of one red or blue site: site points at its sample in the mosaic, stride is the mosaic row
// stride in samples, threshold is T = t x t.
uint16_t bayerV3ReconstructGreenPixel(const uint16_t* site, int32_t stride, uint32_t greenEstimate,
                                      uint32_t colourEstimate, uint32_t threshold);
// The same, telling whether the site took the flat branch (tests).
uint16_t bayerV3ReconstructGreenPixelForTesting(const uint16_t* site, int32_t stride, uint32_t greenEstimate,
                                                uint32_t colourEstimate, uint32_t threshold, bool* flatBranch);

// The high-frequency normaliser of a noise reference n: shift, rounding and multiplier.
void bayerV3HighFrequencyNormaliser(uint64_t n, const uint32_t* reciprocalTable, int32_t* shift,
                                    int32_t* rounding, int32_t* multiplier);

// The new value of a photosite's own channel (0 red, 1 green, 2 blue) near or above the clip levels, from
// its red, green and blue values (own value and neighbour estimates).
int32_t bayerV3RecoverHighlightPixel(int32_t red, int32_t green, int32_t blue, int32_t clipRed, int32_t clipGreen,
                                     int32_t clipBlue, uint32_t channel);

// The knot model's displacement in lattice steps at radius r (photosites) for knot radii, values and slopes.
float bayerV3KnotDisplacement(float r, const float radii[4], const float values[4], const float slopes[4]);

// The scratch the direction map and its despeckle need for a rectangle of width x height, in bytes.
uint64_t bayerV3DirectionScratchBytes(uint64_t width, uint64_t height);

// Sharpening: the five kernel weights of a sigma (the nine taps sum to 1), and one separable filter run over
// a rectangle through a nine-row ring, in place when source and destination are the same plane.
void bayerV3GaussianKernel(float result[5], float sigma);
void bayerV3SeparableFilterTile(const uint16_t* source, uint64_t width, uint64_t height, uint64_t rowBytes,
                                uint16_t* destination, uint16_t* ring, const uint16_t* kernel,
                                bayerV3SharpenRowPass rowPass, bayerV3SharpenColumnPass columnPass,
                                bayerV3SharpenParameters_s* parameters);
void bayerV3SharpenFilterPass1(uint16_t* ringRow, const uint16_t* source, uint64_t width, const uint16_t* kernel,
                               bayerV3SharpenParameters_s* parameters);
void bayerV3SharpenFilterPass2(uint16_t* ringRow, const uint16_t* source, uint64_t width, const uint16_t* kernel,
                               bayerV3SharpenParameters_s* parameters);
void bayerV3SharpenFilterPass3(const uint16_t* ring, uint64_t width, uint64_t ringRowBytes, uint16_t* output,
                               const uint16_t* weights, bayerV3SharpenParameters_s* parameters);
void bayerV3SharpenFilterPass4(const uint16_t* ring, uint64_t width, uint64_t ringRowBytes, uint16_t* output,
                               const uint16_t* weights, bayerV3SharpenParameters_s* parameters);
void bayerV3SharpenFilterPass5(const uint16_t* ring, uint64_t width, uint64_t ringRowBytes, uint16_t* output,
                               const uint16_t* weights, bayerV3SharpenParameters_s* parameters);
// The vector forms of the five passes at a target, for kernels whose nine weights total at most 65537.
struct bayerV3SharpenPasses_s {
    bayerV3SharpenRowPass row, edgeMaskRow;
    bayerV3SharpenColumnPass blurColumn, column, edgeMaskColumn;
};
bayerV3SharpenPasses_s bayerV3SharpenVectorPasses(simd::Target target);

// Chroma scaling's table division: about x x 4096 / n, rounded; n is limited to the table (0..65999).
int64_t bayerV3ChromaScaleDivide(int64_t x, int64_t n, const uint32_t* reciprocalTable, const uint8_t* shiftTable);
