#pragma once
// The version-1 engine of Super CCD sensors (methods 0 and 1): one block of the re-laid 45-degree mosaic,
// cut into 512 x 256 tiles reconstructed in parallel (levels, highlight merge and recovery, spikes, chroma
// image, green, sharpening, red and blue), converted through the colour matrix and tone tables, and
// resampled into the block when the record asks for a scale.

#include <atomic>
#include <cstdint>

#include "core/ParallelFor.h"
#include "recon/legacy/BayerReconstructionV1.h"
#include "recon/superccd/SuperCCDV1Parameters.h"
#include "tiles/CInterpolator.h"

struct superCCDV1Context_s;
struct superCCDV1TileContext_s;
struct superCCDV1Transform_s;

constexpr uint32_t kSuperCCDV1CodeRHBH = 0x77CE77ECu;  // R H B H / H G H G / B H R H / H G H G
constexpr uint32_t kSuperCCDV1CodeHBHR = 0xDDB3DD3Bu;  // H B H R / G H G H / H R H B / G H G H
// The high mode's photodiode scale, exactly 42346 / 65536 in single precision.
constexpr float kSuperCCDV1HighScale = 0.6461487f;

// Tests: each tile's context before its output stage.
using superCCDV1TileCallback = void (*)(const superCCDV1Context_s* context, const superCCDV1TileContext_s* tile,
                                        void* user);
// Writes one tile: plane position (x + marginLeft, y + marginTop) becomes output pixel (x, y).
using superCCDV1Writer = void (*)(const superCCDV1TileContext_s* tile, uint64_t width, uint64_t height,
                                  uint8_t* output, uint64_t outputRowBytes, uint64_t marginLeft, uint64_t marginTop,
                                  const superCCDV1Transform_s* transform);

// The output transform. matrix is Q12 (entry 3j + i: weight of input j in output i); the per-pixel routine
// is the method-1 engine's, whose Q14 matrix is this one times 4 (the same sums). Table lookups hold their
// index at 0..65535, which reads what the tone table's zero prefix and held tail would.
struct superCCDV1Transform_s {
    int32_t matrix[9];
    int32_t bias[3];
    const uint16_t* toneTable;   // tone curve with gamma (8-bit values for 8-bit output)
    const uint16_t* curveTable;  // tone curve alone; with transformNeeded
    const uint16_t* gammaTable;  // gamma alone; with transformNeeded
    int32_t boostPoint, boostSlope, boostLuminance;
    int32_t shadowPoint, shadowSlope, shadowAmount;
    uint8_t transformNeeded;
    superCCDV1Writer writer;
    bayerV1TransformParams_s pixel;  // the same transform for bayerV1TransformPixel16 / 8
};

// The per-call tables: tone (65536), curve and gamma, and six level tables (three from the factors, three
// from the hilite factors); two colours may share one table.
struct superCCDV1Tables_s {
    const uint16_t* levelTable[3];
    const uint16_t* highLevelTable[3];
    uint16_t levelStorage[6][65536];
    uint16_t toneStorage[65536];
    uint16_t curveStorage[65536];
    uint16_t gammaStorage[65536];
};

// Process-wide: the square-root table, built on the first call that sharpens.
struct superCCDV1TableCache_s;

struct superCCDV1Context_s {
    uint8_t useSSE2;
    uint64_t tileWidth, tileMarginLeft, tileMarginRight;
    uint64_t tileHeight, tileMarginTop, tileMarginBottom;
    uint64_t sensorWidth, sensorHeight;
    const uint16_t* sensorBase;
    uint64_t sensorRowBytes;
    uint64_t outputWidth, outputHeight;
    uint8_t* outputBase;
    uint64_t outputRowBytes;
    uint64_t originX, originY;
    const superCCDV1Parameters_s* params;
    uint32_t bitsPerComponent, pattern;
    const superCCDV1Transform_s* transform;
    superCCDV1Transform_s transformRecord;
    const uint16_t* sqrtTable;  // set when the record sharpens
    const superCCDV1Tables_s* tables;
    // Settings of the stages, made once per call.
    bool highMode;
    float blacks[3], factors[3], hilitefactors[3];  // high mode: blacks scaled, factors divided by the largest
    float highScale;                                // s: m / 0.6461487 in high mode, else 1
    // Set by a tile whose context could not be made; the call then answers 0.
    std::atomic<int32_t>* failed;
    superCCDV1TileCallback observer;  // tests
    void* observerUser;
};

struct superCCDV1TileContext_s {
    const superCCDV1Context_s* context;
    uint64_t sensorWidth, sensorHeight, sensorRowBytes;
    const uint16_t* sensorBase;
    uint64_t outputWidth, outputHeight, outputRowBytes;
    uint8_t* outputBase;
    void* scratch;
    uint32_t pattern;       // the code turned to the tile's first position
    uint64_t capacityWidth, capacityHeight;
    uint64_t tileWidth, tileHeight;  // the current tile's source size
    uint64_t mosaicPitch;            // bytes
    uint16_t* mosaic;
    uint64_t tileOutputWidth, tileOutputHeight, tileOutputRowBytes;
    uint8_t* tileOutput;
    uint64_t marginLeft, marginTop;
    uint64_t maskPitch;  // bytes of one row of highMask
    uint32_t* highMask;
    uint64_t halfWidth, halfHeight, halfPitch;  // halfPitch in bytes, three u16 a cell
    uint16_t* chromaPlane;
    uint16_t* chromaOutput;
    uint16_t* chromaRing;  // nine half-size rows
    uint64_t planePitch;   // bytes of the full-size planes
    uint64_t bytePitch;
    uint16_t* greenFirstPass;
    uint8_t* directionMap;
    uint16_t* copyPlane;  // the unchanged input of the in-place stages
    uint16_t* finalGreen;
    uint16_t* sharpenRows;  // nine rows of planePitch bytes
    uint16_t *redPlane, *greenPlane, *bluePlane;
};

// 1 when the block was written; 0 when it was refused (nothing written) or a resource was missing.
int32_t superCCDReconstructionV1(const imageBlockDescriptor_s* descriptor, const superCCDV1Parameters_s* params);

// Tests: the engine with each tile's context handed to the callback before the output stage.
int32_t superCCDReconstructionV1Observed(const imageBlockDescriptor_s* descriptor,
                                         const superCCDV1Parameters_s* params, superCCDV1TileCallback callback,
                                         void* user);
// The process's table cache, made on first use (null when its memory is missing; a later call retries).
superCCDV1TableCache_s* superCCDV1InitTableCache();
// Tests: the process's square-root table, null until a sharpening call built it.
const uint16_t* superCCDV1SquareRootTableIfBuilt();

// parallelFor callbacks.
void* superCCDV1CreateTileContext(void* context);
void superCCDV1DestroyTileContext(void* context, void* tileContext);

// The per-pixel transform and the writers (writers 1-8 by transform, chroma and depth).
void superCCDV1TransformPixel16(uint32_t r, uint32_t g, uint32_t b, void* out, const superCCDV1Transform_s* t);
void superCCDV1TransformPixel8(uint32_t r, uint32_t g, uint32_t b, uint8_t* out, const superCCDV1Transform_s* t);
#define TELMORA_SCCD1_WRITER_DECLARATION(number)                                                               \
    void superCCDV1WriteOutput##number(const superCCDV1TileContext_s* tile, uint64_t width, uint64_t height,        \
                                       uint8_t* output, uint64_t outputRowBytes, uint64_t marginLeft,             \
                                       uint64_t marginTop, const superCCDV1Transform_s* transform);
TELMORA_SCCD1_WRITER_DECLARATION(1)
TELMORA_SCCD1_WRITER_DECLARATION(2)
TELMORA_SCCD1_WRITER_DECLARATION(3)
TELMORA_SCCD1_WRITER_DECLARATION(4)
TELMORA_SCCD1_WRITER_DECLARATION(5)
TELMORA_SCCD1_WRITER_DECLARATION(6)
TELMORA_SCCD1_WRITER_DECLARATION(7)
TELMORA_SCCD1_WRITER_DECLARATION(8)
#undef TELMORA_SCCD1_WRITER_DECLARATION
superCCDV1Writer superCCDV1ChooseWriter(bool transformNeeded, bool chromaBlur, uint32_t bitsPerComponent);
// The Q12 matrix M of 16-bit inputs, unclamped.
void superCCDV1Matrix(const superCCDV1Transform_s* t, int64_t r, int64_t g, int64_t b, int64_t out[3]);

// Helpers of the stages.
int32_t superCCDV1BlendClipped(int32_t red, int32_t green, int32_t blue, int32_t channel, float clip0, float clip1,
                               float clip2);
void superCCDV1GaussianKernel(int32_t size, float* taps, float sigma);
int32_t superCCDV1Median5(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e);
// The chroma blur's kernel size for a radius: 3 to 9.
int32_t superCCDV1ChromaKernelSize(float radius);
void superCCDV1GaussianRow(int32_t size, uint16_t* destination, const uint16_t* source, uint64_t count,
                           const uint32_t* halfTaps);
void superCCDV1GaussianColumn(int32_t size, const uint16_t* firstRow, uint64_t count, uint64_t strideBytes,
                              uint16_t* destination, const uint32_t* taps);

struct superCCDV1SharpenParameters_s {
    uint32_t gain, shift, slope0, slope1;
};
using superCCDV1RowKernel = void (*)(uint16_t* ringRow, const uint16_t* source, uint64_t width, const uint16_t* q);
using superCCDV1ColumnKernel = void (*)(const uint16_t* ring, uint64_t width, uint64_t stride, uint16_t* destination,
                                        const uint16_t* coefficients, const superCCDV1SharpenParameters_s* p);
void superCCDV1BlurKernel3(uint16_t* ringRow, const uint16_t* source, uint64_t width, const uint16_t* q);
void superCCDV1BlurKernel4(const uint16_t* ring, uint64_t width, uint64_t stride, uint16_t* destination,
                           const uint16_t* coefficients, const superCCDV1SharpenParameters_s* p);
void superCCDV1BlurKernel6(const uint16_t* ring, uint64_t width, uint64_t stride, uint16_t* destination,
                           const uint16_t* coefficients, const superCCDV1SharpenParameters_s* p);
// The sharpening kernel's five half coefficients for a sigma (centre held at 65535).
void superCCDV1SharpenCoefficients(float sigma, uint16_t q[5]);
void superCCDV1SeparableBlur(const uint16_t* source, uint64_t width, uint64_t height, uint64_t stride,
                             uint16_t* destination, uint16_t* ring, superCCDV1RowKernel rowKernel,
                             superCCDV1ColumnKernel columnKernel, const superCCDV1SharpenParameters_s* p,
                             float sigma);
// The sharpening amount of an intensity: gain and shift.
superCCDV1SharpenParameters_s superCCDV1SharpenAmount(float intensity, float slope0, float slope1, bool highMode);

// The tile's stages (each on the tile context's planes).
void superCCDV1ReconstructTile(parallelTask_s* task);
int32_t superCCDV1ReconstructRedBlue(superCCDV1TileContext_s* t);
// Single stages on a tile context whose tileWidth, tileHeight and pattern are set (tests).
void superCCDV1HighlightMerge(const superCCDV1Context_s* c, superCCDV1TileContext_s* t);
void superCCDV1SpikeRemoval(const superCCDV1Context_s* c, superCCDV1TileContext_s* t);
void superCCDV1GreenFirstPass(const superCCDV1Context_s* c, superCCDV1TileContext_s* t);
void superCCDV1FillHoles(superCCDV1TileContext_s* t, bool voting);
void superCCDV1ChromaImage(const superCCDV1Context_s* c, superCCDV1TileContext_s* t);
