#pragma once
// The kernel sequences that turn one padded sub-tile into RGB16, and the pure computations of their
// by-value arguments.

#include <cstdint>

#include "recon/opencl/RawEnvironment.h"

// Runs the Bayer corrections and one reconstruction path on the sub-tile processRAWSubTile prepared; the
// result lies in the pool entry over the host product buffer once this returns true. False, with a line
// naming the step, when a step fails (the buffers reserved so far stay reserved).
bool openCLDemosaicTileProcBayer(openCLRawEnvironment_s* env);
// The X-Trans and EXR CMOS sequences are not built yet: one line and false.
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
