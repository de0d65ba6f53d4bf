#pragma once
// The version-2 Super CCD engine's records: the layouts, the stage flags, the call's context with one
// record per stage, the process-wide table cache, the call's tables and the per-thread workspace with the
// view of the working region that each stage is given.

#include <atomic>
#include <cstdint>

#include "rawimage/ReconstructionRecordV2.h"
#include "recon/v2/BayerV2Context.h"
#include "recon/v2/BayerV2Tables.h"

// Layout maps, row-major over the 4 x 4 phase. Classes: 0 red, 1 green, 2 blue, 3..5 the second
// photodiodes of red, green and blue, 6 a hole.
extern const uint8_t kSuperCCDLayoutMapHBHR[16];
extern const uint8_t kSuperCCDLayoutMapRHBH[16];
extern const uint8_t kSuperCCDLayoutMapSR[16];
constexpr uint8_t kSuperCCDHole = 6;

// The maps of a bitmapType for the stages that read the whole layout, the colour sites and the primaries.
const uint8_t* superCCDFullMap(int32_t bitmapType);
const uint8_t* superCCDColourMap(int32_t bitmapType);
const uint8_t* superCCDPrimaryMap(int32_t bitmapType);
inline uint8_t superCCDClass(const uint8_t* map, uint64_t row, uint64_t column) {
    return map[4 * (row & 3) + (column & 3)];
}

enum superCCDV2StageFlags : uint32_t {
    kSuperCCDStageBlackDespeckle = 0x1,
    kSuperCCDStageLinearizeSR = 0x2,
    kSuperCCDStageLinearize = 0x4,
    kSuperCCDStageHighlightRecovery = 0x8,
    kSuperCCDStageStuckPixelElimination = 0x10,
    kSuperCCDStageChromaticAberration = 0x20,
    kSuperCCDStageFringeDetection = 0x80,
    kSuperCCDStageFringeCorrection = 0x800,
    kSuperCCDStageChromaBlur = 0x1000,
    kSuperCCDStageGreenDespeckle = 0x4000,
    kSuperCCDStageDirectionGreenFill = 0x8000,
    kSuperCCDStageExtendedHighlights = 0x10000,
    kSuperCCDStageNoiseReduction = 0x20000,
    kSuperCCDStageSharpen = 0x40000,
};

// The stages in pipeline order.
enum superCCDV2Stage_e : uint32_t {
    kSCStageBlackDespeckle,
    kSCStageLinearizeSR,
    kSCStageLinearize,
    kSCStageHighlightRecovery,
    kSCStageStuckPixels,
    kSCStageChromaticAberration,
    kSCStageGradient,
    kSCStageFringeDetection,
    kSCStageNormalize,
    kSCStageDirections,
    kSCStageHighFrequency,
    kSCStageFringeCorrection,
    kSCStageChromaBlur,
    kSCStageCorrelation,
    kSCStageGreenDespeckle,
    kSCStageGreenFill,
    kSCStageExtendedHighlights,
    kSCStageNoiseReduction,
    kSCStageSharpen,
    kSCStageReconstructRGB,
    kSCStageOutput,
    kSCStageCount
};
// The flag that gates a stage; 0 for the stages that always run.
uint32_t superCCDV2StageFlag(uint32_t stage);

struct superCCDV2Context_s;
struct superCCDV2Workspace_s;
using superCCDV2StageRoutine = void (*)(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);

// Valid input a stage needs around the tile, in pixels of the mosaic.
struct superCCDV2StageRecord_s {
    superCCDV2StageRoutine routine;
    uint64_t marginTop, marginBottom, marginLeft, marginRight;
};

struct superCCDV2DespeckleParams_s {
    int32_t despeckleLimit, despeckleLow, blackExtendLevel, despeckleRamp, despeckleTolerance;
    uint64_t despeckleFirstColumn;
};
struct superCCDV2LinearizeSRParams_s {
    const uint16_t* tables[6];  // class 2c + s
    int32_t linearizeBlack[3], linearizeScale[3];
    int32_t extendThreshold, extendRamp;
    bool extendFullWeight;  // the clip level is not above the threshold: the second photodiode counts fully
};
struct superCCDV2HighlightParams_s {
    int32_t tR, tG, tB, cR, cG, cB;
};
struct superCCDV2StuckPixelParams_s {
    const uint16_t* sqrtTable;
    const uint8_t* map;
    const uint16_t* noise[6];  // by class
};
struct superCCDV2AberrationParams_s {
    uint32_t CACorrectionEnabled;
    float redPower, bluePower, redScale, blueScale;
    uint32_t vignetteCorrectionEnabled;
    float vignettePower, vignetteAmount;
    int64_t fullWidth, fullHeight;
    const uint8_t* map;
    uint32_t primaryOffset, secondOffset, parity;
};
struct superCCDV2GradientParams_s {
    const uint16_t* sqrtTable;
    uint32_t k;  // 1 for bitmapType 4: cells one column to the left
};
struct superCCDV2FringeParams_s {
    int32_t nf, t1;
    const uint16_t* sqrtTable;
    const uint16_t* noise[3];      // red, green, blue levels
    const uint16_t* rootNoise[3];  // square-root-domain widths
    int32_t method;
    int32_t reciprocal[25];
    uint32_t k;
};
struct superCCDV2NormalizeParams_s {
    int32_t f;
    uint32_t firstChannel, c0;
    int32_t cellStep;
};
struct superCCDV2DirectionParams_s {
    float lowThreshold;
    int32_t nf;
    const uint16_t* noise[3];
    const uint16_t* sqrtTable;
    const uint8_t* map;
    const float* reciprocalFloat;
    bool layout4;
};
struct superCCDV2HighFrequencyParams_s {
    const uint32_t* reciprocal;
    const uint16_t* greenNoise;
    const uint16_t* sqrtTable;
    int32_t nf;
    uint64_t V0;
    uint32_t s0;
    uint64_t r0, R0;
    uint32_t k;
};

struct superCCDV2PowerBlurParams_s {
    const uint16_t* sqrtTable;
    const uint16_t* noise[3];
    uint64_t noiseScale;   // F
    uint32_t noiseShift;   // k
    int64_t edgeFloor, edgeSlope;  // E1, E2
    uint32_t radius, radius2;
    uint32_t noAAFilter, prePassNoAAFilter;
    const uint32_t* divisionTable;
    int64_t gradientLimit;  // INT64_MAX: no limit
    uint32_t directionMask;
    uint32_t layout4;
    uint32_t threePass;
    superCCDV2StageRoutine lineKernel;  // null: the portable kernel
};
struct superCCDV2CorrelationParams_s {
    uint64_t firstColumn;
    uint32_t classMask, secondClass;
    int64_t verticalThreshold, horizontalTolerance, diagonalTolerance;
};
struct superCCDV2GreenParams_s {
    const uint16_t* sqrtTable;
    int64_t despeckleTolerance;
    uint32_t fillPhase;
    int32_t smoothingType;
};
struct superCCDV2NoiseReductionParams_s {
    const uint16_t* sqrtTable;
    const int32_t* thresholds;
    int32_t reciprocals[50];
};
struct superCCDV2ColourParams_s {
    const uint16_t* sqrtTable;
    int32_t layout4;
    int64_t detailLimitLevel, detailLimitReciprocal;
};
struct superCCDV2OutputParams_s {
    int64_t m[3][3];
    int64_t offset[3];
    bool diagonal;
    bool wide;  // a coefficient outside the signed 16-bit range
    bool chroma;
    const uint16_t* toneTable;
    const uint32_t* reciprocal;
    const uint8_t* shift;
    const uint16_t* sqrtTable;
    int64_t lo[2], hi[2];  // red, green: linear levels
    int64_t ramp[2], rampShift[2];
    int64_t detailFactor, detailLimit;
    int32_t layout4;
};

constexpr uint32_t kSuperCCDFloatReciprocals = 131072;

// Process-wide, created once and never freed: the tables of the version-2 Bayer engine's rules in an
// instance of their own (reciprocals, square roots, the division table, the tone-table list) and the float
// reciprocals of the direction classification.
struct superCCDV2TableCache_s {
    bayerV2TableCache_s shared;
    std::atomic<const float*> reciprocalFloatTable{nullptr};
    std::atomic<uint32_t> reciprocalFloatBuilds{0};
    float reciprocalFloatStorage[kSuperCCDFloatReciprocals];
};
superCCDV2TableCache_s* superCCDV2InitTableCache();

// The tables of one call in one block.
struct superCCDV2Tables_s {
    const uint16_t* toneTable;
    uint16_t* linearizeTables[16];
    uint32_t linearizeCount;
    uint16_t* noiseTable[3];
    uint16_t* rootNoiseTable[3];
    uint16_t* speNoiseTable[3];
    uint16_t* sharpenNoiseTable;
    uint16_t* sharpenLimitTable;
    int32_t* noiseReductionThresholds;
    void* block;
};

struct superCCDV2Context_s {
    uint8_t useSSE2;
    uint8_t wholeBlock;
    uint64_t tileWidth, tileHeight;
    uint64_t tileMarginTop, tileMarginBottom, tileMarginLeft, tileMarginRight;
    uint64_t sensorWidth, sensorHeight;
    const uint16_t* sensorBase;
    uint64_t sensorRowBytes;
    uint64_t outputWidth, outputHeight;
    uint8_t* outputBase;
    uint64_t outputRowBytes;
    uint64_t originX, originY;
    const reconstructionDataV2_s* params;
    int32_t bitsPerComponent;
    int32_t bitmapType;
    uint32_t stageFlags;
    superCCDV2StageRecord_s stages[kSCStageCount];
    superCCDV2DespeckleParams_s despeckle;
    superCCDV2LinearizeSRParams_s linearizeSR;
    const uint16_t* linearize[16];  // by 4 x 4 phase
    superCCDV2HighlightParams_s highlight;
    superCCDV2StuckPixelParams_s stuck;
    superCCDV2AberrationParams_s aberration;
    superCCDV2GradientParams_s gradient;
    superCCDV2FringeParams_s fringe;
    superCCDV2NormalizeParams_s normalize;
    superCCDV2DirectionParams_s direction;
    superCCDV2HighFrequencyParams_s highFrequency;
    superCCDV2PowerBlurParams_s powerBlur;
    superCCDV2CorrelationParams_s correlation;
    superCCDV2GreenParams_s green;
    superCCDV2NoiseReductionParams_s noiseReduction;
    bayerV2SharpenParams_s sharpen;  // the rule the version-2 Bayer engine runs
    superCCDV2ColourParams_s colour;
    superCCDV2OutputParams_s output;
    // Signal-to-noise levels of red and green, for the final stages.
    uint32_t redMin, redMax, greenMin, greenMax;
    superCCDV2TableCache_s* tableCache;
    bayerV2ToneTableNode_s* toneTableEntry;
    superCCDV2Tables_s* tables;
    // Set by a tile that could not get its workspace.
    std::atomic<bool>* failed;
    // Tests: the last stage to run and the callback that receives each tile's workspace.
    uint32_t lastStage;
    void (*tileCallback)(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace, void* user);
    void* tileCallbackUser;
};

// A buffer of the working region entered at a stage region's first element.
struct superCCDV2Plane_s {
    uint8_t* base;
    uint64_t rowBytes;
};

// What one stage is given of the current tile: its region, every buffer entered at the region's first
// element, and its trims in the working region.
struct superCCDV2StageView_s {
    uint64_t width, height;
    uint64_t trimTop, trimBottom, trimLeft, trimRight;
    superCCDV2Plane_s source, destination;  // the early stages' input and output
    superCCDV2Plane_s mosaic, alternate, halfSizeRGB, blurredHalfSizeRGB, fringeMap, greenPlane, directionMap,
        highFrequencyMap, extendedHighlightBits;
    uint8_t* scratch;  // rows of the in-place stages
    uint64_t scratchBytes;
    int64_t activeRow, activeColumn;  // the region's first pixel in the active area
};

struct superCCDV2Workspace_s {
    uint64_t sensorWidth, sensorHeight, sensorRowBytes;
    const uint16_t* sensorBase;
    uint64_t rowsAbove, rowsBelow, columnsLeft, columnsRight;
    uint64_t sourceRow, sourceColumn, regionSensorRowBytes;
    const uint16_t* regionSensor;
    uint64_t outputWidth, outputHeight, outputRowBytes;
    uint8_t* outputBase;
    void* scratch;
    uint64_t capacityWidth, capacityHeight;  // the largest working region the planes hold
    uint64_t planeWidth, planeHeight, planePitch;
    uint8_t* mosaic;
    uint64_t tileWidth, tileHeight, tileOutputRowBytes;
    uint8_t* tileOutput;
    uint64_t tileX, tileY;  // the tile's place in the working region
    uint64_t tileIndex;
    uint8_t* alternatePlane;
    uint8_t* redPlane;
    uint8_t* greenPlane;
    uint8_t* finalGreenPlane;
    uint8_t* bluePlane;
    uint64_t bitRowBytes;
    uint8_t* extendedHighlightBits;
    uint8_t* scratchRows;  // in the storage of redPlane
    uint64_t scratchRowsBytes;
    uint64_t halfPitch, mapPitch, directionPitch, highFrequencyPitch;
    uint8_t* halfSizeRGB;
    uint8_t* blurredHalfSizeRGB;
    uint8_t* fringeMap;
    uint8_t* directionMap;
    uint8_t* highFrequencyMap;
    uint32_t* noiseAccumulator;  // superCCDV2NoiseReductionBytes of the largest region, with noise reduction
    uint8_t* sharpenRing;        // nine rows and two more, with sharpening
    superCCDV2StageView_s views[kSCStageCount];
};

// Stage routines.
void superCCDV2BlackDespeckle(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2LinearizeSR(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2Linearize(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2HighlightRecovery4(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2HighlightRecovery(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
int32_t superCCDV2RecoverHighlightPixel(int32_t r, int32_t g, int32_t b, int32_t cR, int32_t cG, int32_t cB,
                                        int channel);
void superCCDV2StuckPixelElimination(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2CorrectChromaticAberrationAndVignette(const superCCDV2Context_s* context,
                                                     superCCDV2Workspace_s* workspace);
void superCCDV2InterpolateByGradient(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2DetectFringes(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2CorrectFringes(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2Normalize(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2NormalizeSR(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2ClassifyDirections(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2HighFrequencySignal(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2PowerBlur(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2InterpolateByCorrelationSR(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2InterpolateByCorrelation(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2GreenDespeckle(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2FillGreenFromDirections(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2SmoothExtendedHighlights(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
int32_t superCCDV2Median5(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e);
void superCCDV2NoiseReduction(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
// The noise reduction's buffer for a region: the accumulator (a word a pixel), each pixel's match limit
// (a word a pixel) and one row of 32-bit column sums.
inline uint64_t superCCDV2NoiseReductionBytes(uint64_t width, uint64_t height) {
    return 8 * width * height + 4 * width + 8;
}
void superCCDV2SharpenEdges(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDGaussianKernel(float taps[5], float sigma);
void superCCDV2ReconstructRGB(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2ReconstructRGBSSE2(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2PowerBlurPrePass(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2PowerBlurKernel(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
// The vector line kernels, the same values: the small one for radii up to 4, the other up to 8.
void superCCDV2PowerBlurKernelSSE2Small(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2PowerBlurKernelSSE2(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
// The output family: 1 chroma blur and a diagonal matrix, 2 chroma blur and a full one, 3 and 4 the same
// without chroma blur.
void superCCDV2ConvertOutput1(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2ConvertOutput2(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2ConvertOutput3(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2ConvertOutput4(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
// The SSE2 members, the same values: 5 without chroma blur and a full matrix (or a coefficient outside 16
// bits), 6 without chroma blur and a narrow diagonal one, 7 and 8 the same with chroma blur.
void superCCDV2ConvertOutput5(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2ConvertOutput6(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2ConvertOutput7(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);
void superCCDV2ConvertOutput8(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace);

// Frame routines.
void* superCCDV2CreateWorkspace(void* context);
void superCCDV2DestroyWorkspace(void* context, void* workspace);
struct parallelTask_s;
void superCCDV2ReconstructTile(parallelTask_s* task);
// Places tile t of the call in the workspace and fills every view (no stage runs). False past the last
// tile column.
bool superCCDV2PlaceTile(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace, uint64_t t);

// The engine's set-up from its checks to the tiles, for the frame and its tests.
struct superCCDV2Margins_s {
    uint64_t top, bottom, left, right;
};
// Stage margins by the record and flags (step by step backwards along the pipeline) and the tile margins.
void superCCDV2ComputeMargins(const reconstructionDataV2_s& params, uint32_t flags, superCCDV2StageRecord_s* stages,
                              superCCDV2Margins_s& tile);
uint32_t superCCDV2Flags(const reconstructionDataV2_s& params);
// Tile size and whole-block choice for a region of W x H and p processors.
struct superCCDV2Tiling_s {
    uint64_t tileWidth, tileHeight, columns, rows;
    bool wholeBlock;
};
superCCDV2Tiling_s superCCDV2ChooseTiles(uint64_t W, uint64_t H, uint64_t p, bool singleCPU, uint32_t flags,
                                         const superCCDV2Margins_s& tile);
// 0 when the record or the descriptor is refused.
bool superCCDV2Accepts(const struct imageBlockDescriptor_s* descriptor, const reconstructionDataV2_s* params);

// Noise tables of one channel (either table may be null); writes the two signal-to-noise levels (either
// pointer may be null) and answers the last.
uint32_t superCCDV2BuildNoiseTables(const reconstructionDataV2_s* params, uint16_t* levelTable, uint16_t* rootTable,
                                    uint32_t* minLevel, uint32_t* maxLevel, double floor, double a, double b,
                                    double scale, double black);
void superCCDV2BuildNoiseTable(uint32_t split, uint16_t* table, double floor, double a1, double b1, double a2,
                               double b2, double scale, double black);
// The linearisation tables of a record into storage (nullptr: count only); answers the count of distinct
// tables and fills the per-phase (single photodiode) or per-class (dual) pointers.
uint32_t superCCDV2LinearizeTables(const reconstructionDataV2_s& params, uint16_t* storage, const uint16_t* byPhase[16]);
