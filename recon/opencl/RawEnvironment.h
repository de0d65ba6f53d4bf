#pragma once
// The demosaic environment of one image: an OpenCL context with the programs and kernels of one sensor
// kind, copies of the image's record and noise variables, and the host buffers of the current sub-tile.
// processRAWSubTile demosaics one rectangle of the sensor into the environment's product buffer.

#include <cstdint>

#include "rawimage/ReconstructionRecords.h"
#include "recon/opencl/NoiseTables.h"
#include "recon/opencl/NoiseVariables.h"
#include "recon/opencl/OpenCLBitmaps.h"
#include "recon/opencl/OpenCLSupport.h"

// Host buffers of a sub-tile: 20 for EXR CMOS, 19 otherwise.
constexpr int32_t kRawMaxProducts = 20;

struct openCLRawEnvironment_s {
    int32_t initialized;
    int32_t showTiming;
    int32_t clMaxInternalTileHeight;  // the padded rectangle of the current sub-tile
    int32_t clMaxInternalTileWidth;
    int32_t clTileBorder;
    int32_t row;  // first sensor row and column of the padded rectangle
    int32_t col;
    _tableVars T;
    _noiseVars N;
    noiseTableParams_s V;
    reconstructionDataV4_s dataV4;
    bool outputHalf;
    _noiseTables* nt;  // owned by the caller
    openCLContext_s C;
    int32_t nProducts;
    int32_t product;  // index of the final product buffer
    uint16_t* mems[kRawMaxProducts];
    int32_t lastAllocateBuffersWidth;
    int32_t lastAllocateBuffersHeight;
    int32_t lastAllocateBuffersShow;
    char GPUDeviceName[256];
    IRect destinationTileRect;  // EXR CMOS only
};

// Sensor kinds by bitmapType: 9..26 X-Trans, 27..30 EXR CMOS, anything else Bayer.
enum rawSensorKind : int32_t { kBayerSensor = 0, kXTransSensor = 1, kEXRCMOSSensor = 2 };
rawSensorKind sensorKindOfBitmapType(int32_t bitmapType);

// Flag word: bit 0 GPU device, bit 8 auto-vectorizer, bit 9 timing lines. noiseTables stays the caller's
// and must outlive the environment's use.
bool initRawEnvironment(openCLRawEnvironment_s* env, const reconstructionDataV4_s& record, uint32_t flags,
                        const char* kernelDirectory, _noiseTables* noiseTables);
bool setUpOpenCLEnvironment(openCLContext_s* ctx, uint32_t flags, char* deviceName, const char* kernelDirectory,
                            int32_t bitmapType);
// Loads one program under the next program id.
bool compileOpenCLProgram(openCLContext_s* ctx, const char* programName, bool useAutoVectorizer);
void releaseRawEnvironment(openCLRawEnvironment_s* env);
// Frees the sub-tile host buffers mems and nulls them.
void freeRawHostBuffers(openCLRawEnvironment_s* env);

// Demosaics target (sensor coordinates) of sourceBitmap, the whole sensor (1 sample of 2 bytes per pixel),
// with border columns and rows around it; the padded rectangle goes to processedRect and the result to
// env->mems[env->product], processedRect's size, interleaved RGB16. False, with a line, on any failure.
bool processRAWSubTile(openCLRawEnvironment_s* env, const openCLBitmap_s* sourceBitmap, IRect target,
                       IRect* processedRect, int32_t hostBufferSelection, int32_t border);

// The padded rectangle of target: aligned to the colour-filter pattern of bitmapType, sized to whole
// launch blocks (16, or 48 for X-Trans) and grown by border.
IRect paddedSubTileRect(int32_t bitmapType, IRect target, int32_t border);
// Host buffer specifications and memory for a padded sub-tile of width x height; selection >= 0 names one
// further buffer, a negative selection is a bit mask. Reuses the buffers of the previous call with the same
// three values.
bool allocateBuffers(int32_t width, int32_t height, openCLRawEnvironment_s* env, int32_t hostBufferSelection);
// Declares and allocates the device pool of a sub-tile; destinationRect only for EXR CMOS.
bool allocateOpenCLBuffers(openCLContext_s* ctx, const reconstructionDataV4_s& record, void* inputHost,
                           uint64_t inputRowSamples, void* outputHost, uint64_t outputRowSamples,
                           const IRect* destinationRect);
// Takes one pool buffer per noise table (tag 0) into tableVars and writes the table into it.
bool uploadNoiseTables(openCLContext_s* ctx, const _noiseTables* noiseTables, _tableVars* tableVars);
// The padded bitmap of a sub-tile: the part of padded (sensor coordinates) on the sensor copied, the rest
// filled with whole pattern periods repeated outwards. Allocated here (freeBitmap); false, with the sensor
// kind's lines, when it cannot be allocated or target does not lie on the sensor.
bool extractAndPad(const openCLBitmap_s* source, IRect target, IRect padded, int32_t bitmapType,
                   openCLBitmap_s* out);
