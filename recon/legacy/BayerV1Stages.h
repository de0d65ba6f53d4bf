#pragma once
// Inside the method-1 engine: the call context and its tables, the tile context of a worker with its
// planes, the stages in the order the tile worker runs them, and the kernels they call. Exposed for tests
// and the benchmark; the engine entry is bayerReconstructionV1.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/ParallelFor.h"
#include "recon/legacy/BayerReconstructionV1.h"

// Tiles of 256 x 128 output pixels with a border of up to 16 samples: working areas of at most 288 x 160.
constexpr uint64_t kBayerV1TileColumns = 256, kBayerV1TileRows = 128, kBayerV1Border = 16;
constexpr uint64_t kBayerV1PlaneRowBytes = 576, kBayerV1PlaneRows = 160;
constexpr uint64_t kBayerV1PlaneBytes = kBayerV1PlaneRowBytes * kBayerV1PlaneRows;  // 92,160
constexpr uint64_t kBayerV1HalfRGBRowBytes = 864, kBayerV1HalfRows = 80;
constexpr uint64_t kBayerV1HalfPlaneRowBytes = 288, kBayerV1FlagRowBytes = 288;

// The gains of the sharpening kernels as mantissa and shift, the threshold, and the cursors of the second
// pass of two-pass sharpening (advanced one row per call by the kernels that use them).
struct bayerV1SharpenParams_s {
    uint32_t m0, s0;  // intensity
    uint32_t m1, s1;  // edge intensity
    int32_t t;        // threshold in 16-bit units
    uint64_t rowBytes;
    const uint16_t* columnCursor;
    const uint16_t* rowCursor;
    uint16_t* maskRow;
};

// What the highlight estimate reads besides its samples (modes other than 0).
struct bayerV1HighlightParams_s {
    float clipRed, clipGreen, clipBlue, clipMean;
    float greenLow, blueLow, meanLow, inverseRange;  // 0.8 of the clips; 1 / (mean - 0.8 mean)
    const float* rampBlue;
    const float* rampGreen;
    const float* rampRed;
};

// The stages' settings, converted from the record once per call.
struct bayerV1StageParams_s {
    uint32_t hrMode;
    bayerV1HighlightParams_s highlight;  // ramps set when the tables exist
    int64_t hrThreshold[3];
    int64_t smoothGreen, smoothAxis;  // floor(amount x 8192 + 0.5), with 0.7071067 at red and blue
    int64_t speFactor;                // round(factor x 1024)
    float nrWeight[9];                // by row offset -8, -6, ... 8
    float nrNoiseFactor;
    bool nrAllSites;
    uint32_t blurTaps;  // taps of the half-size blur (3..9), 0 when it is a copy
    uint32_t blurTap[5];
    float gradientScale;  // gradientFactor / 65536
    int64_t gain[3];      // round(gain x 65535) of red (0) and blue (2)
    uint32_t voteRule;    // 0 own flag, 1 majority of nine, 2 own flag unless seven of eight disagree
    bayerV1SharpenParams_s sharpen;
    bool twoPassSharpening;
};

// The tables of one call. The highlight tables are built by the first tile that needs them.
struct bayerV1CallTables_s {
    std::mutex lock;
    std::atomic<const float*> hrWeights{nullptr};  // published last
    const float* hrRampRed = nullptr;
    const float* hrRampGreen = nullptr;
    const float* hrRampBlue = nullptr;
    std::atomic<uint32_t> hrBuilds{0};
    const uint16_t* linearTable[3] = {nullptr, nullptr, nullptr};
    uint16_t outputStorage[65536];
    uint16_t toneStorage[65536];
    uint16_t gammaStorage[65536];
    uint16_t linearStorage[3][65536];
    float hrStorage[4][65536];
};

struct bayerV1Context_s {
    uint8_t hasSSE2;
    uint64_t rawWidth, rawHeight;
    const uint16_t* rawBase;
    uint64_t rawRowBytes;
    // The image the tiles write: the block, or the intermediate image of aspect resampling.
    uint64_t outWidth, outHeight;
    uint8_t* outBuffer;
    uint64_t outRowBytes;
    uint64_t originX, originY;
    const reconstructionDataV1_s* record;
    uint32_t bitsPerSample;
    uint32_t cfaPattern;  // the record's code with the two nibbles of every byte exchanged
    const bayerV1TransformParams_s* transform;
    bayerV1TransformParams_s transformParams;
    float factors[3];
    const float* intToFloat;
    const uint16_t* sqrtTable;
    bayerV1CallTables_s* callTables;
    bayerV1StageParams_s stages;
    uint64_t scratchBytes;
    std::atomic<bool> failed{false};  // a tile found no tile context
};

// One worker's tile: geometry, pattern and the planes in its scratch block. Plane coordinates are
// working-area coordinates; every plane row is kBayerV1PlaneRowBytes long.
struct bayerV1TileContext_s {
    const bayerV1Context_s* context;
    void* allocation;
    uint8_t* scratchAllocation;  // 16-byte aligned
    uint64_t xs, ys;             // raw position of the working area's first site
    uint32_t tilePattern;        // its pattern code (nibble-swapped form)
    uint8_t colour[2][2];        // colour of working-area site (y & 1, x & 1)
    uint64_t areaColumns, areaRows;
    uint64_t tileColumns, tileRows;
    uint8_t* tileOut;
    uint64_t tileOutRowBytes;
    uint64_t planeX0, planeY0;
    uint16_t* mosaic;
    uint16_t* original;  // the clean-up stages' copy of the mosaic as it was before them
    uint64_t halfColumns, halfRows;
    uint16_t* halfRGB;
    uint16_t* halfBlurred;
    uint16_t* halfRing;
    uint16_t* edgeMap;
    uint16_t* halfScratch;
    uint8_t* directionFlags;
    uint16_t* verticalGreen;  // the vertical estimates of green until the vote has chosen
    uint16_t* greenOut;
    uint16_t* sharpenScratch;
    uint16_t* red;
    uint16_t* green;
    uint16_t* blue;
    uint16_t* sharpenBlurred;
    uint16_t* sharpenMaskRow;
};

// The checked call: context, tables and the intermediate image of aspect resampling. context() is null
// when the descriptor or record is refused or memory is missing.
class CBayerV1Call {
public:
    CBayerV1Call(const imageBlockDescriptor_s* descriptor, const reconstructionDataV1_s* record);
    ~CBayerV1Call();
    CBayerV1Call(const CBayerV1Call&) = delete;
    CBayerV1Call& operator=(const CBayerV1Call&) = delete;

    bayerV1Context_s* context() { return mReady ? &mContext : nullptr; }
    // Resamples the intermediate image into the block (4:3 columns, 2:3 rows); nothing at unit scale.
    void finish();

private:
    bayerV1Context_s mContext{};
    std::unique_ptr<bayerV1CallTables_s> mTables;
    void* mIntermediate = nullptr;
    const imageBlockDescriptor_s* mDescriptor;
    bool mScaled = false;
    bool mReady = false;
};

// Plane rows.
inline uint16_t* planeRowV1(uint16_t* plane, uint64_t y) {
    return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(plane) + y * kBayerV1PlaneRowBytes);
}
inline const uint16_t* planeRowV1(const uint16_t* plane, uint64_t y) {
    return reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(plane) + y * kBayerV1PlaneRowBytes);
}

// ---- the worker ----
void* bayerV1CreateTileContext(void* context);
void bayerV1DestroyTileContext(void* context, void* tile);
void bayerV1ReconstructTile(parallelTask_s* task);
// Makes every later tile-context creation fail (true) or work again (false).
void setBayerV1TileContextsFailForTesting(bool fail);
// The pattern code of the site at raw (xs, ys) as row 0, column 0.
uint32_t bayerV1TilePattern(uint32_t cfaPattern, uint64_t xs, uint64_t ys);
// Geometry, pattern and plane pointers of tile i (tiles numbered down the columns); false past the last
// tile column.
bool bayerV1PlaceTile(bayerV1TileContext_s* t, uint32_t index);
// Every stage the record asks for, then the writer.
void bayerV1RunTile(bayerV1TileContext_s* t);

// ---- stages, in order ----
void bayerV1Linearize(bayerV1TileContext_s* t);
void bayerV1HighlightRecovery(bayerV1TileContext_s* t);
void bayerV1MosaicSmoothing(bayerV1TileContext_s* t);
void bayerV1StuckPixelElimination(bayerV1TileContext_s* t);
void bayerV1MosaicNoiseReduction(bayerV1TileContext_s* t);
void bayerV1HalfSizeImage(bayerV1TileContext_s* t, bool simd);
void bayerV1HalfSizeBlur(bayerV1TileContext_s* t, bool simd);
void bayerV1GradientMap(bayerV1TileContext_s* t, bool simd);
// Green in two steps: both estimates and the direction flag of every red and blue site (horizontal
// estimates in green, vertical ones in verticalGreen), then the vote between them and the frame.
void bayerV1GreenEstimates(bayerV1TileContext_s* t, bool simd);
void bayerV1GreenVote(bayerV1TileContext_s* t, bool simd);
void bayerV1GreenReconstruction(bayerV1TileContext_s* t, bool simd);
void bayerV1SharpenGreen(bayerV1TileContext_s* t, bool simd);
// Red and blue from colour differences; then the outermost rows and columns of both planes take their
// nearest computed sample, so the writers read no value that no stage made.
void bayerV1RedAndBlue(bayerV1TileContext_s* t, bool simd);

// ---- kernels ----
int32_t bayerV1HighlightSiteEstimate(int32_t mode, int32_t a, int32_t g, int32_t b, int32_t v, int32_t channel,
                                     const float* toFloat, const float* weights, const float* ramp,
                                     const bayerV1HighlightParams_s* block);
// out[0] (centre) .. out[(n + 1) / 2 - 1] of the normalised n-tap kernel, n at most 15.
void bayerV1GaussianKernel(uint32_t n, float* out, float sigma);
// The kernel size (3..9) of the half-size blur for a sigma in half-size pixels.
uint32_t bayerV1ChromaBlurSize(float sigma);
// Rows of interleaved RGB16: n taps along the row (ends repeated), n of 3, 5, 7 or 9.
void bayerV1ChromaBlurRowPass(uint32_t n, uint16_t* dst, const uint16_t* src, uint64_t pixels, const uint32_t taps[5]);
void bayerV1ChromaBlurRowPassSIMD(uint32_t n, uint16_t* dst, const uint16_t* src, uint64_t pixels,
                                  const uint32_t taps[5]);
// dst[i] = sum over ring rows j of ring_j[i] x taps[j], for the 3 x pixels samples.
void bayerV1ChromaBlurColumnPass(uint32_t n, const uint16_t* ring, uint64_t pixels, uint64_t ringRowBytes,
                                 uint16_t* dst, const uint32_t taps[9]);
void bayerV1ChromaBlurColumnPassSIMD(uint32_t n, const uint16_t* ring, uint64_t pixels, uint64_t ringRowBytes,
                                     uint16_t* dst, const uint32_t taps[9]);
// Five-point smoothing of a u16 plane; a neighbour outside the plane counts as the centre.
void bayerV1SmoothKernel(int32_t columns, uint32_t rows, int32_t rowBytes, const uint16_t* src, uint16_t* dst);

// The sharpening blur: a row kernel fills one ring row from a source row, a column kernel makes one output
// row from the nine ring rows (taps rotated to the ring's slots).
using bayerV1RowKernel = void (*)(uint16_t* dst, const uint16_t* src, uint32_t columns, const uint16_t taps[5],
                                  bayerV1SharpenParams_s* p);
using bayerV1ColumnKernel = void (*)(const uint16_t* ring, int32_t columns, int32_t rowBytes, uint16_t* dst,
                                     const uint16_t taps[9], bayerV1SharpenParams_s* p);
// A 9-tap Gaussian of sigma over a plane (rows beyond the edges repeat the edge rows); dst may be src.
void bayerV1SeparableBlur(const uint16_t* src, uint64_t columns, uint64_t rows, uint64_t rowBytes, uint16_t* dst,
                          uint16_t* ring, bayerV1RowKernel rowKernel, bayerV1ColumnKernel columnKernel,
                          bayerV1SharpenParams_s* p, float sigma);
// Row kernels: the convolution (6 scalar, 4 vector); the mask of a row and its convolution (9, 1).
void bayerV1BlurKernel6(uint16_t* dst, const uint16_t* src, uint32_t columns, const uint16_t taps[5],
                        bayerV1SharpenParams_s* p);
void bayerV1BlurKernel4(uint16_t* dst, const uint16_t* src, uint32_t columns, const uint16_t taps[5],
                        bayerV1SharpenParams_s* p);
void bayerV1BlurKernel9(uint16_t* dst, const uint16_t* src, uint32_t columns, const uint16_t taps[5],
                        bayerV1SharpenParams_s* p);
void bayerV1BlurKernel1(uint16_t* dst, const uint16_t* src, uint32_t columns, const uint16_t taps[5],
                        bayerV1SharpenParams_s* p);
// Column kernels: convolution and one-pass sharpening (7, 2); convolution alone (8, 5); convolution of the
// mask and sharpening (10, 3).
void bayerV1BlurKernel7(const uint16_t* ring, int32_t columns, int32_t rowBytes, uint16_t* dst, const uint16_t taps[9],
                        bayerV1SharpenParams_s* p);
void bayerV1BlurKernel2(const uint16_t* ring, int32_t columns, int32_t rowBytes, uint16_t* dst, const uint16_t taps[9],
                        bayerV1SharpenParams_s* p);
void bayerV1BlurKernel8(const uint16_t* ring, int32_t columns, int32_t rowBytes, uint16_t* dst, const uint16_t taps[9],
                        bayerV1SharpenParams_s* p);
void bayerV1BlurKernel5(const uint16_t* ring, int32_t columns, int32_t rowBytes, uint16_t* dst, const uint16_t taps[9],
                        bayerV1SharpenParams_s* p);
void bayerV1BlurKernel10(const uint16_t* ring, int32_t columns, int32_t rowBytes, uint16_t* dst,
                         const uint16_t taps[9], bayerV1SharpenParams_s* p);
void bayerV1BlurKernel3(const uint16_t* ring, int32_t columns, int32_t rowBytes, uint16_t* dst, const uint16_t taps[9],
                        bayerV1SharpenParams_s* p);
// Mantissa (at most 65535 unless the shift ran out) and shift of a gain: m x 2^-s = max(0, gain).
void bayerV1GainMantissa(float gain, uint32_t& m, uint32_t& s);

// ---- writers (the table of the driver's choice) ----
// One of the twelve writers by transform, chroma-blur mode (-1 without chroma blur) and depth; null for a
// mode other than 0 and 1 or a depth other than 8 and 16.
bayerV1Writer bayerV1ChooseWriter(bool transform, int chromaMode, uint32_t bits);
