#pragma once
// The kernel sequences that turn one padded sub-tile into RGB16, and the pure computations of their
// by-value arguments.

#include <cstdint>

#include "recon/opencl/RawEnvironment.h"

// Runs the Bayer corrections and one reconstruction path on the sub-tile processRAWSubTile prepared; the
// result lies in the pool entry over the host product buffer once this returns true. False, with a line
// naming the step, when a step fails (the buffers reserved so far stay reserved).
bool openCLDemosaicTileProcBayer(openCLRawEnvironment_s* env);
// The X-Trans (bitmapType 9..26) and EXR CMOS (27..30) sequences, with the same contract; the EXR CMOS
// result is resampled into a buffer of destinationTileRect's size.
bool openCLDemosaicTileProcFujiXTrans(openCLRawEnvironment_s* env);
bool openCLDemosaicTileProcFujiEXRCMOS(openCLRawEnvironment_s* env);

// A blocking read of the whole buffer into host; true without doing anything for a null host.
bool readBackStepOutput(openCLContext_s* ctx, _OpenCLSharedBuffer* buffer, void* host);
// Makes what the device wrote into memory the host gave a pool entry visible to the host.
void synchroniseHostMemory(openCLContext_s* ctx, const _OpenCLSharedBuffer* buffer);
_OpenCLSharedBuffer* runStuckPixelElimination(openCLContext_s* ctx, _OpenCLSharedBuffer* input,
                                              const reconstructionDataV4_s& data, const _tableVars& tables, void* host,
                                              int32_t tag);
_OpenCLSharedBuffer* runHighlightRecovery(openCLContext_s* ctx, _OpenCLSharedBuffer* input,
                                          const reconstructionDataV4_s& data, void* host, int32_t tag);

// Black levels of the cell positions red, green of the red rows, green of the blue rows, blue, each
// clamped below at 0.
void bayerCellBlackLevels(const reconstructionDataV4_s& data, float black[4]);

struct despeckleArgs_s {
    int32_t high, black, twiceDark, recip, low;
};
despeckleArgs_s despeckleThresholds(const reconstructionDataV4_s& data);

struct greenSplitArgs_s {
    int32_t clip[4];
    int32_t split[4];
    int32_t splitAmount;
};
greenSplitArgs_s greenSplitArgs(const reconstructionDataV4_s& data);

// The black levels of the cell positions rounded, and the Q12 gains red, green, blue.
struct blackAndGain_s {
    int32_t a, b, c, d;
    int32_t gR, gG, gB;
};
blackAndGain_s blackAndGain(const reconstructionDataV4_s& data);

struct highlightLimits_s {
    int32_t redMax, greenMax, blueMax;
    int32_t r8, g8, b8;
};
highlightLimits_s highlightLimits(const reconstructionDataV4_s& data);

struct chromaticAberrationSlopes_s {
    float redRadius[8], redScale[8], redSlope[8];
    float blueRadius[8], blueScale[8], blueSlope[8];
};
chromaticAberrationSlopes_s chromaticAberrationArgs(const CAParameters_s& ca);

// round(x 2^n) in double precision from the float, as a signed 32-bit value.
int32_t fixedPoint(float x, int n);
// round(x 65535) >> 4: the colour weights of the final kernels.
int32_t diagonalWeight(float x);

// The Fuji step runners: each launches the X-Trans kernel of its pair, or the EXR CMOS one for bitmapType
// 27..30, into an output from the pool and reads it back into host (when not null). Null when the output
// cannot be had or the launch or the read-back fails.
_OpenCLSharedBuffer* runFujiDirections(openCLContext_s* ctx, _OpenCLSharedBuffer* input,
                                       const reconstructionDataV4_s& data, void* host);
_OpenCLSharedBuffer* runFujiBlackSubtractPremul(openCLContext_s* ctx, _OpenCLSharedBuffer* input,
                                                const reconstructionDataV4_s& data, void* host, int32_t tag);
_OpenCLSharedBuffer* runFujiGreenDespeckle(openCLContext_s* ctx, _OpenCLSharedBuffer* input,
                                           _OpenCLSharedBuffer* directions, const reconstructionDataV4_s& data,
                                           void* host);
_OpenCLSharedBuffer* runFujiGradient(openCLContext_s* ctx, _OpenCLSharedBuffer* input,
                                     const reconstructionDataV4_s& data, void* host, int32_t tag);
_OpenCLSharedBuffer* runFujiGreenReconstruction(openCLContext_s* ctx, _OpenCLSharedBuffer* mosaic,
                                                _OpenCLSharedBuffer* directions, _OpenCLSharedBuffer* gradient,
                                                const reconstructionDataV4_s& data, void* host);
_OpenCLSharedBuffer* runFujiGreenRange(openCLContext_s* ctx, _OpenCLSharedBuffer* green,
                                       const reconstructionDataV4_s& data, void* host);
_OpenCLSharedBuffer* runFujiDirectionsPostGreenReconstruction(openCLContext_s* ctx, _OpenCLSharedBuffer* green,
                                                              const reconstructionDataV4_s& data, void* host);
_OpenCLSharedBuffer* runFujiDirectionProcessing(openCLContext_s* ctx, _OpenCLSharedBuffer* directions,
                                                const reconstructionDataV4_s& data, void* host, int32_t tag);
_OpenCLSharedBuffer* runFujiGreenSmoothing(openCLContext_s* ctx, _OpenCLSharedBuffer* green,
                                           _OpenCLSharedBuffer* range, _OpenCLSharedBuffer* directions,
                                           const reconstructionDataV4_s& data, void* host);
// Three samples per pixel; the product (tag 18 X-Trans, 19 EXR CMOS) lies over the caller's memory. The
// X-Trans product is not read back.
_OpenCLSharedBuffer* runFujiRedBlueReconstructionRGB(openCLContext_s* ctx, _OpenCLSharedBuffer* mosaic,
                                                     _OpenCLSharedBuffer* green, _OpenCLSharedBuffer* range,
                                                     _OpenCLSharedBuffer* directions,
                                                     const reconstructionDataV4_s& data, void* host, int32_t tag);
bool runFujiRedBlueReconstruction(openCLContext_s* ctx, _OpenCLSharedBuffer* mosaic, _OpenCLSharedBuffer* green,
                                  _OpenCLSharedBuffer* range, _OpenCLSharedBuffer* directions,
                                  _OpenCLSharedBuffer* output, const reconstructionDataV4_s& data);
_OpenCLSharedBuffer* runFujiDefringe(openCLContext_s* ctx, _OpenCLSharedBuffer* rgb, _OpenCLSharedBuffer* directions,
                                     _OpenCLSharedBuffer* range, const reconstructionDataV4_s& data, void* host,
                                     int32_t tag);

// The colours of the padded X-Trans sub-tile by (row mod 6) * 6 + column mod 6: 0 red, 1 green, 2 blue.
extern const uint8_t kXTransSubTileColours[36];
// The EXR CMOS cell, 2 rows of 4: B G B G / G R G R.
extern const uint8_t kEXRCMOSSubTileColours[8];

// The integer by-value arguments of the directions kernels after the noise factor: 6 for X-Trans, 4 for
// EXR CMOS.
struct fujiDirectionArgs_s {
    int32_t values[6];
    int32_t count;
};
fujiDirectionArgs_s fujiDirectionArgs(const reconstructionDataV4_s& data);

// Black and Q12 gain of every site of the layout's pattern (36 X-Trans, 8 EXR CMOS), black levels clamped
// below at 0.
struct fujiBlackAndGain_s {
    int32_t black[36], gain[36];
    int32_t count;
};
fujiBlackAndGain_s fujiBlackAndGain(const reconstructionDataV4_s& data);

// The X-Trans aberration tables: the record's points (at most 16), continued along the last segment when
// there are at least two; points is the count the kernel receives (1..16).
struct fujiCATables_s {
    float lateral[16], red[16], blue[16];
    int32_t points;
    float inverseDistance;  // 0 for a distance that is not positive
};
fujiCATables_s fujiCATables(const fujiCAParameters_s& ca);

// The EXR CMOS resample's ratio table and scale limit; points is the count used (1..16). A table whose
// interpolation points coincide gives no lens correction: ratios 1, enable 0, limit 1.
struct fujiResampleTables_s {
    float ratio[16];
    float scaleLimit;
    int32_t points;
    int32_t enable;
};
fujiResampleTables_s fujiResampleTables(const fujiLensParameters_s& lens);

// 1 / scale for the resample; a scale that is not positive, or whose inverse is not finite, reads as 1.
float fujiInverseResampleScale(float scale);

struct fujiSmoothingArgs_s {
    int32_t threshold, sharpening, corner, adjuster;
};
fujiSmoothingArgs_s fujiSmoothingArgs(const reconstructionDataV4_s& data);
