#pragma once
// The records the stages of the version-2 engine share: the read-only call context (stage functions and
// margins, fixed-point parameters, tables), the per-worker workspace with one rectangle record per stage,
// and the stage functions themselves. Exposed for tests; the engine entry is bayerReconstructionV2.

#include <atomic>
#include <cstdint>

#include "platform/simd/Simd.h"
#include "rawimage/ReconstructionRecordV2.h"

struct bayerV2Context_s;
struct bayerV2Workspace_s;
struct bayerV2TableCache_s;
struct bayerV2ToneTableNode_s;
struct bayerV2CallTables_s;

using bayerV2StageFunction = void (*)(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);

// One bit per stage, in pipeline order; the stage index i has the bit 1 << i.
enum bayerV2StageFlags : uint32_t {
    kV2StageBlackDespeckle = 0x1,
    kV2StageGreenSplit = 0x2,
    kV2StageLinearize = 0x4,
    kV2StageHighlightRecovery = 0x8,
    kV2StageStuckPixelElimination = 0x10,
    kV2StageChromaticAberration = 0x20,
    kV2StageHighFrequency = 0x40,
    kV2StageHalfSize = 0x80,
    kV2StageChromaBlur = 0x100,
    kV2StageGreen = 0x200,
    kV2StageNoiseReduction = 0x400,
    kV2StageSharpen = 0x800,
    kV2StageRGB = 0x1000,
    kV2StageOutput = 0x2000,
};

enum bayerV2Stage_e : uint32_t {
    kV2BlackDespeckle,
    kV2GreenSplit,
    kV2Linearize,
    kV2HighlightRecovery,
    kV2StuckPixelElimination,
    kV2ChromaticAberration,
    kV2HighFrequency,
    kV2HalfSize,
    kV2ChromaBlur,
    kV2Green,
    kV2NoiseReduction,
    kV2Sharpen,
    kV2RGB,
    kV2Output,
    kV2StageCount
};

// A stage's function and how many photosites beyond the tile its result must reach on each side.
struct bayerV2StageEntry_s {
    bayerV2StageFunction function;
    uint64_t marginTop, marginBottom, marginLeft, marginRight;
};

struct bayerV2DespeckleParams_s {
    int32_t sumLimit;    // 8 hi + 4
    int32_t fadeStart;   // lo
    int32_t liftLevel;   // B2
    int32_t fadeScale;   // 65536 / (hi - lo)
    int32_t deviation;   // L
    uint32_t liftEnabled;
    uint32_t greenColumn, greenRow;  // the green that shares its row with blue
    int64_t blacks[4];               // red, green in the blue row, green in the red row, blue
    int64_t gains[4];                // 2048 = 1.0
};

struct bayerV2GreenSplitParams_s {
    int64_t limit;              // K, 65536 = the whole local green level
    const int16_t* ramps[3];    // red, first-row green, blue (per-channel form)
    int32_t clipLevels[4];      // per site
};

struct bayerV2DetailParams_s {
    const uint16_t* sqrtTable;
    const uint16_t* sigmaTable;  // green
    const uint32_t* reciprocalTable;
    int64_t floor;  // F = 2 t^2
    uint32_t floorShift, floorRound, floorScale;
    uint8_t greenOnMainDiagonal;
};

struct bayerV2RGBParams_s {
    const uint16_t* sqrtTable;
    int32_t knee;       // 1..65535
    int32_t kneeScale;  // 65536 / knee
};

struct bayerV2OutputParams_s {
    int32_t coefficients[12];  // m0..m8 (4096 = 1.0), o0..o2
    uint8_t wideCoefficients;
    const uint16_t* toneTable;
    int32_t shadowThreshold;  // T; 0: no shadow desaturation
    const uint16_t* shadowWeightTable;
    const uint32_t* reciprocalTable;
    const uint8_t* reciprocalShiftTable;
};

struct bayerV2HighlightParams_s {
    int32_t clipLevels[3];  // red, green, blue, linear
    int32_t thresholds[3];  // about 80 % of them
};

struct bayerV2StuckPixelParams_s {
    const uint16_t* sqrtTable;
    const uint16_t* noiseTables[4];  // per site: the width table of its colour
};

struct bayerV2AberrationParams_s {
    uint32_t aberrationEnabled;
    float powers[2];  // red, blue
    float scales[2];
    uint32_t vignetteEnabled;
    float vignettePower, vignetteAmount;
    int64_t fullSize[2];  // width, height of the whole picture
};

struct bayerV2ChromaBlurParams_s {
    const uint16_t* sqrtTable;
    const uint16_t* sigma[3];  // red, green, blue
    uint32_t noiseScale, noiseShift;  // F, k
    int64_t edgeFloor, edgeSlope;
    uint32_t radiusFlat, radiusDetail;
    uint32_t isolatedMean, prePassIsolatedMean, exchangedBlueSmoothing;
    const uint32_t* reciprocalTable;
    bayerV2StageFunction firstPass, secondPass;
};

struct bayerV2NoiseReductionParams_s {
    const uint16_t* sqrtTable;
    const uint32_t* limitTables[3];  // green, red, blue
    uint32_t redBlue;
    uint32_t redSite;  // row parity x 2 + column parity; blue at redSite ^ 3
    int32_t reciprocals[50];
};

struct bayerV2SharpenParams_s {
    const uint16_t* sqrtTable;
    const uint16_t* noiseTable;
    const uint16_t* limitTable;
    uint32_t edgeGain, edgeShift;
    uint8_t noMask;
    uint8_t vector;        // the vector passes
    simd::Target target;  // of the vector passes
    uint16_t kernel[18], maskKernel[18];
};

// Filled by the driver before the tiles run; read by every worker at once and written by none.
struct bayerV2Context_s {
    uint8_t hasSSE2;
    simd::Target target;  // of the vector forms, when hasSSE2
    uint8_t singleTile;
    uint64_t tileWidth, tileHeight;  // 0 and 0: one tile
    uint64_t marginTop, marginBottom, marginLeft, marginRight;
    uint64_t imageWidth, imageHeight;
    const uint16_t* rawBase;
    uint64_t rawRowBytes;
    uint64_t regionWidth, regionHeight;
    uint8_t* outputBase;
    uint64_t outputRowBytes;
    uint64_t originX, originY;
    const reconstructionDataV2_s* record;
    uint32_t bitsPerSample;
    int32_t cfaPhase;  // 0 G B / R G, 1 G R / B G, 2 B G / G R, 3 R G / G B
    uint32_t stageFlags;
    bayerV2StageEntry_s stages[kV2StageCount];
    bayerV2DespeckleParams_s despeckle;
    bayerV2GreenSplitParams_s greenSplit;
    const uint16_t* linearizationTables[4];  // per site
    bayerV2HighlightParams_s highlight;
    bayerV2StuckPixelParams_s stuckPixels;
    bayerV2AberrationParams_s aberration;
    bayerV2DetailParams_s detail;
    bayerV2ChromaBlurParams_s chromaBlur;
    const uint16_t* greenThresholdTable;
    bayerV2NoiseReductionParams_s noiseReduction;
    bayerV2SharpenParams_s sharpen;
    bayerV2RGBParams_s rgb;
    bayerV2OutputParams_s output;
    const bayerV2TableCache_s* tableCache;
    bayerV2ToneTableNode_s* toneTableNode;
    bayerV2CallTables_s* callTables;
    std::atomic<bool>* tileFailed;  // set by a tile that got no workspace
};

// Rectangle records: sizes in photosites (even), addresses at the rectangle's first photosite.
struct bayerV2MosaicRect_s {
    uint64_t width, rows;
    const uint16_t* source;
    uint64_t sourceRowBytes;
    uint16_t* target;
    uint64_t targetRowBytes;
    uint16_t* scratch;  // a plane the stage may use while it works in place
    uint64_t scratchRowBytes;
};

struct bayerV2PlaneRect_s {
    uint64_t width, rows;
    const uint16_t* mosaic;
    uint64_t mosaicRowBytes;
    uint16_t* target;  // half-size pixels or detail values of the rectangle's first cell
    uint64_t targetRowBytes;
};

// In place: the plane is both source and target.
struct bayerV2InPlaceRect_s {
    uint64_t width, rows;
    uint16_t* plane;
    uint64_t rowBytes;
    uint16_t* scratch;  // a copy of the rectangle before the stage
    uint64_t scratchRowBytes;
};

struct bayerV2AberrationRect_s {
    uint64_t width, rows;
    const uint16_t* source;
    uint64_t sourceRowBytes;
    uint16_t* target;
    uint64_t targetRowBytes;
    int64_t sensorRow, sensorColumn;
};

// Sizes in half-size pixels.
struct bayerV2ChromaBlurRect_s {
    uint64_t width, rows;
    const uint16_t* source;
    uint16_t* target;
    uint64_t rowBytes;
    const uint16_t* detail;
    uint64_t detailRowBytes;
    uint16_t* lines[3];
};

struct bayerV2NoiseReductionRect_s {
    uint64_t width, rows;
    uint16_t* green;
    uint64_t greenRowBytes;
    uint64_t bufferWidth, bufferRows;
    uint16_t* mosaic;  // the buffer's first photosite
    uint64_t mosaicRowBytes;
    uint16_t* greenScratch;  // the rectangle in a plane of the green plane's row distance
    uint16_t* scratch;       // one plane
    uint32_t* accumulator;  // one entry per buffer photosite
    uint32_t* limits;       // one entry per buffer photosite
};

struct bayerV2SharpenRect_s {
    uint64_t width, rows;
    const uint16_t* source;
    uint16_t* target;
    uint64_t rowBytes;
    uint16_t* ring;  // nine rows
    uint16_t* blur;  // rows of the rectangle, with the edge mask
    uint16_t* edgeRow;
    uint16_t* sums;  // one row
};

struct bayerV2GreenRect_s {
    uint64_t width, rows;
    const uint16_t* mosaic;
    uint64_t mosaicRowBytes;
    uint16_t* target;
    uint64_t targetRowBytes;
    const uint16_t* halfSize;
    uint64_t halfSizeRowBytes;
};

// The stage writes its rectangle shrunk by two photosites on every side (and fills that frame).
struct bayerV2RGBRect_s {
    uint64_t width, rows;
    uint16_t* mosaic;  // rewritten with square-root pairs
    uint64_t mosaicRowBytes;
    uint16_t* red;
    const uint16_t* greenSource;  // reconstructed green
    uint16_t* blue;
    const uint16_t* green;  // final green
    uint64_t planeRowBytes;
    const uint16_t* halfSize;
    uint64_t halfSizeRowBytes;
};

struct bayerV2OutputRect_s {
    uint64_t width, rows;  // the tile
    uint64_t x, y;         // its place in the planes (even)
    uint8_t* output;
    uint64_t outputRowBytes;
    uint64_t bufferWidth, bufferHeight;
    const uint16_t* planeR;
    const uint16_t* planeG;
    const uint16_t* planeB;
    uint64_t planeRowBytes;
    const uint16_t* halfSize;
    uint64_t halfSizeRowBytes;
    const uint8_t* rowFlags;  // null: every row
};

struct bayerV2Workspace_s {
    uint64_t imageWidth, imageHeight, rawRowBytes;
    const uint16_t* rawBase;
    uint64_t tileMarginTop, tileMarginBottom, tileMarginLeft, tileMarginRight;
    uint64_t bufferRawRow, bufferRawColumn;
    const uint16_t* bufferRaw;
    uint64_t regionWidth, regionHeight, outputRowBytes;
    uint8_t* outputBase;
    void* block;
    uint64_t capacityWidth, capacityHeight;  // the largest buffer the block holds
    uint64_t bufferWidth, bufferHeight;
    uint64_t planeRowBytes;
    uint16_t* mosaicPlane;
    uint16_t* scratchPlane;  // the early stages' copies; later planeR
    uint64_t tileRectWidth, tileRectHeight;
    uint8_t* tileOutput;
    uint64_t halfWidth, halfHeight, halfSizeRowBytes;
    uint16_t* halfSizeUnblurred;
    uint16_t* halfSizeImage;
    uint64_t detailRowBytes;
    uint16_t* detailPlane;
    uint16_t* planeG;
    uint16_t* planeR;
    uint16_t* reconstructedGreen;
    uint16_t* planeB;
    uint16_t* aberrationPlane;
    uint16_t* chromaBlurLines;
    uint64_t chromaBlurLineSamples;
    uint32_t* noiseReductionAccumulator;
    uint32_t* noiseReductionLimits;
    uint16_t* sharpenRing;
    uint16_t* sharpenBlur;
    uint16_t* sharpenEdgeRow;
    uint16_t* sharpenSums;
    bayerV2MosaicRect_s despeckle, greenSplit, linearize;
    bayerV2InPlaceRect_s highlight, stuckPixels;
    bayerV2AberrationRect_s aberration;
    bayerV2PlaneRect_s detail, halfSize;
    bayerV2ChromaBlurRect_s chromaBlur;
    bayerV2GreenRect_s green;
    bayerV2NoiseReductionRect_s noiseReduction;
    bayerV2SharpenRect_s sharpen;
    bayerV2RGBRect_s rgb;
    bayerV2OutputRect_s output;
};

// Sample access of a u16 plane by row bytes.
inline uint16_t* v2Row(uint16_t* plane, uint64_t rowBytes, int64_t y) {
    return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(plane) + y * int64_t(rowBytes));
}
inline const uint16_t* v2Row(const uint16_t* plane, uint64_t rowBytes, int64_t y) {
    return reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(plane) + y * int64_t(rowBytes));
}

// Read access to a plane of u16 samples by row and column.
struct v2PlaneView_s {
    const uint16_t* base;
    uint64_t rowBytes;
    int64_t operator()(int64_t y, int64_t x) const { return v2Row(base, rowBytes, y)[x]; }
};

// The colour (0 red, 1 green, 2 blue) of site (row & 1, column & 1) of a phase.
inline int v2SiteColour(int32_t phase, int64_t row, int64_t column) {
    static const uint8_t kColours[4][4] = {{1, 2, 0, 1}, {1, 0, 2, 1}, {2, 1, 1, 0}, {0, 1, 1, 2}};
    return kColours[phase & 3][((row & 1) << 1) | (column & 1)];
}

// ---- workspaces and tiles ----
void* bayerV2CreateWorkspace(void* context);
// Every workspace creation fails (as when memory is short).
void setBayerV2WorkspaceFailureForTesting(bool fail);
void bayerV2DestroyWorkspace(void* context, void* workspace);
// Steps of one tile before its stages: buffer geometry and every stage's rectangle. False for an index
// past the last tile column.
bool bayerV2PlaceTile(const bayerV2Context_s* context, bayerV2Workspace_s* workspace, uint32_t index);
struct parallelTask_s;
void bayerV2ReconstructTile(parallelTask_s* task);

// ---- mosaic corrections ----
void bayerV2BlackDespeckle(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
void bayerV2GreenSplitDNG(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
void bayerV2GreenSplit(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
void bayerV2Linearize(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);

// ---- highlights, stuck pixels, aberration and vignette ----
void bayerV2HighlightRecovery(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
int32_t bayerV2RecoverHighlightPixel(int32_t r, int32_t g, int32_t b, int32_t cR, int32_t cG, int32_t cB, int which);
void bayerV2StuckPixelElimination(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
void bayerV2CorrectChromaticAberrationAndVignette(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);

// ---- half size and detail ----
void bayerV2HighFrequencyDetail(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
void bayerV2HalfSizeImage(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
// The shift, rounding and scale that divide by N (N > 0).
void bayerV2DetailNormaliser(int64_t N, uint32_t& shift, uint32_t& rounding, uint32_t& scale,
                             const uint32_t* reciprocalTable);

// ---- chroma blur ----
void bayerV2PowerBlur(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
void bayerV2PowerBlurKernel(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
void bayerV2PowerBlurPrePass(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
// SSE2 form, four pixels a step (the detail form's terms held at 32767).
void bayerV2PowerBlurPrePassSSE2(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
// SSE2 kernels: radii up to 4 (the detail form's terms held at 32767) and 5 to 8 (exact).
void bayerV2PowerBlurKernelSSE2Small(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
void bayerV2PowerBlurKernelSSE2(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);

// ---- noise reduction and sharpening ----
void bayerV2NoiseReduction(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
// The patch filter of a W x H image in the square-root domain (row distances in samples).
void bayerV2NoiseReductionCore(const bayerV2Context_s* context, uint32_t* accumulator, const uint16_t* source,
                               uint64_t width, uint64_t rows, uint64_t sourceRowSamples, uint16_t* target,
                               uint64_t targetRowSamples, const uint32_t* limitTable, uint32_t* limits);
void bayerV2SharpenEdges(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
// The same over one rectangle and its buffers (also the Super CCD engine's sharpening).
void bayerV2SharpenRect(const bayerV2SharpenParams_s& params, const bayerV2SharpenRect_s& rect);
// The centre tap and the taps at distances 1 to 4 of a normalised Gaussian of sigma.
void bayerV2GaussianKernel(float out[5], float sigma);

// ---- green and RGB ----
void bayerV2ReconstructGreen(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
// The same with step 7's quotients from a refined single-precision reciprocal, four at a time.
void bayerV2ReconstructGreenSSE2(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
int32_t bayerV2ReconstructGreenPixel(const uint16_t* X, uint32_t rowSamples, uint32_t gEst, uint32_t cEst,
                                     uint64_t t2);
void bayerV2ReconstructRGB(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
// The same eight pixels a step.
void bayerV2ReconstructRGBSSE2(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);

// ---- output ----
void bayerV2ConvertOutput1(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
void bayerV2ConvertOutput2(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
void bayerV2ConvertOutput3(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
void bayerV2ConvertOutput4(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
// The SSE2 forms of 4 and 3.
void bayerV2ConvertOutput5(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
void bayerV2ConvertOutput6(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
// The SSE2 forms of 2 and 1.
void bayerV2ConvertOutput7(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
void bayerV2ConvertOutput8(const bayerV2Context_s* context, bayerV2Workspace_s* workspace);
// Steps 6 and 7 of one pixel: channels outside 0..65535 moved toward a grey pivot.
void bayerV2CompressTowardGrey(int64_t c[3]);
// The table form of round(4096 Lf / Lc).
uint32_t bayerV2LuminanceRatio(uint32_t Lf, uint32_t Lc, const uint32_t* reciprocalTable,
                               const uint8_t* reciprocalShiftTable);
