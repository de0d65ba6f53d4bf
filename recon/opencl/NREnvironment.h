#pragma once
// The noise-reduction environment of one image: an OpenCL context with the eight noise-reduction programs
// and their 51 kernels, the parameters, copies of the noise variables, and the host buffers of the current
// tile's buffer plan. processSubTile noise-reduces one demosaiced RGB16 tile; computeNRTileRects plans how
// much of the source a target needs.

#include <cstdint>

#include "recon/opencl/NoiseTables.h"
#include "recon/opencl/NoiseVariables.h"
#include "recon/opencl/OpenCLBitmaps.h"
#include "recon/opencl/OpenCLSupport.h"
#include "recon/opencl/RawKernels.h"

static_assert(sizeof(noiseReductionParams_s) == 164, "the noise-reduction parameters follow the record at 164 bytes");

constexpr int32_t kNRProgramCount = 8;
constexpr int32_t kNRKernelCount = 51;
constexpr int32_t kNRSpecCount = 51;

struct openCLNREnvironment_s {
    int32_t initialized;
    int32_t showTiming;
    bool alwaysExtractAndPad;
    // Copies of the demosaic environment's fields, made by the driver; nothing here reads them.
    int32_t clMaxInternalTileHeight, clMaxInternalTileWidth, clTileBorder, row, col;
    noiseReductionParams_s params;
    openCLContext_s C;
    _noiseVars N;
    noiseTableParams_s V;
    _noiseTables* nt;  // owned by the caller
    uint16_t* mems[kNRSpecCount];
    int32_t lastAllocateBuffersWidth, lastAllocateBuffersHeight, lastAllocateBuffersShow;
};

// Buffer specification indices (also the pool tags of the sequence and the mems indices).
enum nrSpec : int32_t {
    kNRColorOut = 0,
    kNROriginalY = 1,
    kNRY = 2,
    kNRDetail = 3,
    kNRFineGrainNoise = 4,
    kNRSmoothedDetail = 5,
    kNRHalfY = 6,
    kNRHalfRGB = 7,
    kNRHalfSmoothedY = 8,
    kNRHalfDetail = 9,
    kNRHalfSmoothedDetail = 10,
    kNRHalfRGBNR = 11,
    kNRQuarterY = 12,
    kNRQuarterSmoothedY = 13,
    kNRQuarterDetail = 14,
    kNRQuarterSmoothedDetail = 15,
    kNREighthY = 16,
    kNRVectorField = 17,
    kNRSmoothedVectorField = 18,
    kNRDirections = 19,
    kNRGradients = 20,
    kNRSmoothedGradients = 21,
    kNRHalfVectorField = 22,
    kNRHalfSmoothedVectorField = 23,
    kNRHalfDirections = 24,
    kNRHalfGradients = 25,
    kNRHalfSmoothedGradients = 26,
    kNRQuarterVectorField = 27,
    kNRQuarterSmoothedVectorField = 28,
    kNRQuarterDirections = 29,
    kNRQuarterGradients = 30,
    kNRQuarterSmoothedGradients = 31,
    kNRNRY = 32,
    kNREdgeSharpenedY = 33,
    kNRAddedNoiseY = 34,
    kNRPowerBlur1 = 35,
};

// Kernel ids, in registration order.
enum nrKernelID : int32_t {
    kNRScatterQ16 = 0,
    kNRScatter1 = 1,
    kNRPowerBlur1Q4 = 2,
    kNRPowerBlur1Q1 = 3,
    kNRPowerBlur3Q16 = 4,
    kNRPowerBlur3Q1 = 5,
    kNRPowerBlur7Q4 = 6,
    kNRPowerBlur7Q1 = 7,
    kNRPowerBlur14Q4 = 8,
    kNRPowerBlur14Q1 = 9,
    kNRSmoothVectorField = 10,
    kNRGatherQ16 = 11,
    kNRGather1 = 12,
    kNRGaborVectorField4D = 13,
    kNRGaborVectorField1 = 14,
    kNRGaborSmoothed4D = 15,
    kNRGaborSmoothed1 = 16,
    kNRGaborSmoothedGradient4D = 17,
    kNRGaborSmoothedGradient1 = 18,
    kNRGaborSmoothedVectorField4D = 19,
    kNRGaborSmoothedVectorField1 = 20,
    kNRBlurGradient1 = 21,
    kNRBlurGradientQ16 = 22,
    kNRFineGrainNoiseKernel = 23,
    kNRDirectionsGradients4D = 24,
    kNRDirectionsGradients1 = 25,
    kNRSmoothDetails4D = 26,
    kNRSmoothDetails1 = 27,
    kNRReduce = 28,
    kNRReduce1 = 29,
    kNRExpandMakeDetails = 30,
    kNRExpandMakeDetails4 = 31,
    kNRExpandAddMask = 32,
    kNRExpandAddMask2 = 33,
    kNRExpandAddMask2_4 = 34,
    kNRExpandAddMask3 = 37,
    kNRExpandOverdrive = 38,
    kNRExpandOverdrive4 = 39,
    kNRExpandSharpen4 = 40,
    kNRExpandSharpen1 = 41,
    kNRSharpenDetailsGather4 = 42,
    kNRSharpenDetailsGather1 = 43,
    kNRSharpenGather4 = 44,
    kNRSharpenGather1 = 45,
    kNRAddNoise = 46,
};

extern const char* const kNRProgramNames[kNRProgramCount];
extern const rawKernelInfo_s kNRKernels[kNRKernelCount];

// Flag word: bit 0 GPU device, bit 8 auto-vectorizer, bit 9 timing lines. deviceName: 256 bytes of the
// caller. The parameters are copied with non-finite amounts, thresholds and widths taken as 0.
bool initNREnvironment(openCLNREnvironment_s* env, const noiseReductionParams_s& params, uint32_t flags,
                       char* deviceName, const char* kernelDirectory, _noiseTables* noiseTables,
                       bool alwaysExtractAndPad);
bool setUpNROpenCLEnvironment(openCLContext_s* ctx, uint32_t flags, char* deviceName, const char* kernelDirectory);
bool compileNROpenCLProgram(openCLContext_s* ctx, const char* name, bool useAutoVectorizer);
void releaseNREnvironment(openCLNREnvironment_s* env);

// Noise-reduces rect (source coordinates) of source, interleaved RGB16. The result lies in
// env->mems[kNRColorOut] when show is 0: processed in place (outRect starts at 0, 0 and the target lies at
// rect within the tile) or extracted (the target at row rect.minrow - P.minrow and column *columnOffset of
// the tile P, *rowMargin rows above its bottom). show: the buffer specification wanted in host memory,
// 0..50, negative for none. False, with lines, on any failure.
bool processSubTile(openCLNREnvironment_s* env, const openCLBitmap_s* source, IRect rect, IRect* outRect,
                    int32_t* columnOffset, int32_t* rowMargin, int32_t show);

// Copies the part K (source coordinates, inside the source) of the padded rectangle P into padded (P's
// size) and fills the rest by repeating the edge pixels of K outwards, columns first, then whole rows.
void extractAndPadNR(const openCLBitmap_s* source, IRect P, IRect K, openCLBitmap_s* padded);

// The plan of the kernel sequence backwards from a target: the rectangle each buffer specification is
// needed at (unset ones at -1000000) and the source rectangle of the tile. unsetMet tells whether a step
// met a rectangle nothing had set.
struct nrTilePlan_s {
    IRect specs[kNRSpecCount];
    IRect tile;
    bool unsetMet;
};
nrTilePlan_s planNRTile(const openCLNREnvironment_s* env, IRect rect);
IRect computeNRTileRects(const openCLNREnvironment_s* env, IRect rect);
IRect alignIRect(IRect rect, int32_t columnStep, int32_t rowStep, int32_t mode, int32_t border);
IRect unionIRectsChecked(IRect a, IRect b);
constexpr int32_t kUnsetIRectCoordinate = -1000000;
constexpr IRect kUnsetIRect{kUnsetIRectCoordinate, kUnsetIRectCoordinate, kUnsetIRectCoordinate,
                            kUnsetIRectCoordinate};
bool isUnsetIRect(IRect r);

void recordNRTaskTime(openCLContext_s* ctx, int32_t id, const char* name, double start, double end);

// The plane sizes of a w x h tile into ctx->sizes and the 51 buffer specifications into ctx->specs.
void setNRBufferSpecs(openCLContext_s* ctx, int32_t w, int32_t h);
// The pool counts of a parameter set: full, half, quarter and eighth-size planes and vector-field triples.
struct nrPoolCounts_s {
    int32_t full, half, quarter, eighth, vector;
};
nrPoolCounts_s nrPoolCounts(const noiseReductionParams_s& params);

// Derived values of the parameters.
float lnrDetailAmount(const noiseReductionParams_s& params);
float lnrBlendAmount(const noiseReductionParams_s& params);
bool nrUseVectorKernels(const openCLContext_s* ctx);

// The noise-reduction sequence on the tile processSubTile prepared (the context's input buffer 1); the
// result in the pool entry of tag 0. False, with "openCLNoiseReductionTileProc: unable to run ..." naming
// the step, when a step fails.
bool openCLNoiseReductionTileProc(openCLNREnvironment_s* env);

// The by-value arguments of the gradient-mask blur: low and scale. A width of 0 gives high = low + 1.
struct nrBlurGradientArgs_s {
    int32_t low, high, scale;
};
nrBlurGradientArgs_s nrBlurGradientArgs(float threshold, float width);
// The same ramp on the gradients' 1 2 1 mean instead of four times it (the full level of the directional
// branch): low and high four times over.
nrBlurGradientArgs_s nrBlurGradientMeanArgs(float threshold, float width);
// The four vector-field smoothing weights of a smoothing width.
void nrVectorSmoothingWeights(float width, float w[4]);
// lrintf(x * 4096).
int32_t nrQ12(float x);
