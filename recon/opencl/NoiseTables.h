#pragma once
// The noise-table environment and the computation of an image's thirteen noise tables, partly on the
// device ("table_calc") and partly on the host.

#include <cstdint>

#include "recon/opencl/NoiseTableLayout.h"
#include "recon/opencl/NoiseVariables.h"
#include "recon/opencl/OpenCLSupport.h"

// Owned by the caller of computeNoiseTables, who frees the tables with releaseNoiseTables.
struct _noiseTables {
    void* tables[kNoiseTableCount];
    int32_t redSN1, redSN2, greenSN1, greenSN2, blueSN1, blueSN2;
    int32_t redMaxNoise, greenMaxNoise, blueMaxNoise;
    _noiseVars N;
    noiseTableParams_s V;
};

// The device side of the tables.
struct _tableVars {
    _OpenCLSharedBuffer* redNoisePerceptualBuffer;
    _OpenCLSharedBuffer* redNoiseBuffer;
    _OpenCLSharedBuffer* greenNoisePerceptualBuffer;
    _OpenCLSharedBuffer* greenNoiseBuffer;
    _OpenCLSharedBuffer* greenNoisePlainBuffer;
    _OpenCLSharedBuffer* blueNoisePerceptualBuffer;
    _OpenCLSharedBuffer* blueNoiseBuffer;
    _OpenCLSharedBuffer* perceptualBuffer;
    _OpenCLSharedBuffer* reciprocalBuffer;
    _OpenCLSharedBuffer* reciprocal2Buffer;
    _OpenCLSharedBuffer* boostBuffer;
    _OpenCLSharedBuffer* highFrequencyBuffer;
    _OpenCLSharedBuffer* FujiEXRResampleBuffer;
    int32_t redSN1, redSN2, greenSN1, greenSN2, blueSN1, blueSN2;
    int32_t redMaxNoise, greenMaxNoise, blueMaxNoise;
    int32_t* reciprocal2Table;
    uint16_t* boostTable;
    float* highFrequencyTable;
};

// The member of t that holds the device buffer of table index (0..12).
_OpenCLSharedBuffer** tableBuffer(_tableVars& t, int index);

struct openCLNoiseEnvironment_s {
    int32_t initialized;
    bool ForRAWFilter;
    int32_t showTiming;
    _tableVars T;
    _noiseVars N;
    openCLContext_s C;
    void* mems[kNoiseTableCount];
    char GPUDeviceName[256];
};

// Kernel ids of "table_calc".
enum noiseKernelID : int32_t {
    kTableCalcKernel = 0,
    kTableCalcQ16Kernel = 1,
    kTableCalcFilterKernel = 2,
    kTableCalcFilterQ16Kernel = 3,
    kRecipTableKernel = 4,
    kRecipTableQ16Kernel = 5,
    kNoiseKernelCount = 6,
};

// Flag word: bit 0 GPU device, bit 8 auto-vectorizer, bit 9 timing lines.
bool setUpNoiseOpenCLEnvironment(openCLContext_s* ctx, uint32_t flags, char* deviceName, const char* kernelDirectory);
bool initNoiseEnvironment(openCLNoiseEnvironment_s* env, const reconstructionDataV4_s& record, uint32_t flags,
                          const char* kernelDirectory);
void releaseNoiseEnvironment(openCLNoiseEnvironment_s* env);

// Refuses (a line, false, nothing held) non-finite or non-positive factors, non-finite noise variables and a
// black level at or above its colour's clip level. The 65th pool entry still throws, after the tables made
// so far are freed.
bool computeNoiseTables(openCLNoiseEnvironment_s* env, bool boostIsIdentity, _noiseTables* out,
                        const reconstructionDataV4_s& record, const noiseReductionParams_s& params);
void releaseNoiseTables(_noiseTables* tables);

// The first i with i > P[i] x ratio (products in float, compared in double); 65535 when none.
int32_t signalToNoiseThreshold(const uint16_t* perceptualNoise, float ratio);
