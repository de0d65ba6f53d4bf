#pragma once
// The OpenCL engine's entry: one call demosaics every sub-block of a descriptor on the device and copies
// each result into its block, building and releasing its environments around the work. Also the
// directory of the program files and the small decisions the driver makes from its record.

#include <cstdint>

#include "recon/opencl/NoiseVariables.h"
#include "recon/opencl/OpenCLBitmaps.h"

struct imageBlockDescriptor_s;
struct openCLNoiseEnvironment_s;
struct openCLRawEnvironment_s;
struct openCLNREnvironment_s;
struct _noiseTables;

// The record of method V4 and later: the reconstruction data, its noise-reduction parameters right after.
struct reconstructionRecordV4_s {
    reconstructionDataV4_s data;
    noiseReductionParams_s noiseReduction;
};

// 0 when every sub-block was written; 2 (with a line, nothing made) when the samples are not 16 bits.
// Any other failure throws CTelmoraException after everything made so far is released: no sub-blocks,
// a sub-block of non-positive size, outside the sensor region or with rows too short for its width, a
// level above 4, a record whose factors or levels the noise tables refuse, a device step that fails.
int32_t openCLReconstructionV4(imageBlockDescriptor_s* descriptor, const reconstructionRecordV4_s* record,
                               uint32_t level);

// Zeroed, initialised environments from checkedMalloc (checkedFree after their release); null when the
// set-up fails. timing: 0 off, 1 or 2 on.
openCLNoiseEnvironment_s* createNoiseEnvironment(const reconstructionDataV4_s& record, bool useGPU,
                                                 bool useAutoVectorizer, int32_t timing, const char* kernelDirectory);
openCLRawEnvironment_s* createRawEnvironment(const reconstructionDataV4_s& record, bool useGPU,
                                             bool useAutoVectorizer, int32_t timing, const char* kernelDirectory,
                                             _noiseTables* noiseTables);
openCLNREnvironment_s* createNREnvironment(const noiseReductionParams_s& params, bool useGPU, bool useAutoVectorizer,
                                           int32_t timing, const char* kernelDirectory, _noiseTables* noiseTables);

// The bundle's Resources folder, found once per process; empty when there is no bundle.
const char* openCLKernelDirectory();
// Tests: a directory used instead of the bundle's (null: the bundle's again).
void setOpenCLKernelDirectoryForTesting(const char* directory);

// The decisions of one call, exposed for tests.
// 1 or 2 for exactly "1" or "2", else 0 (null too).
int32_t openCLTimingSetting(const char* value);
// Whether the noise-reduction stage runs: never at level 3, else when any of its switches or amounts is set.
bool openCLNoiseReductionWanted(const noiseReductionParams_s& params, uint32_t level);
// The demosaic margin of a sub-block: 32 when a wide stage is on, else 16.
int32_t openCLSubTileMargin(const reconstructionRecordV4_s& record);
// The rectangle handed to the sub-tile step for a target (sensor coordinates) and margin, and for Fuji
// EXR CMOS records the destination rectangle (output coordinates) that the environment keeps.
IRect openCLDemosaicRect(const reconstructionDataV4_s& record, IRect target, int32_t margin, IRect* destination);

// The sub-tile step the driver calls; tests put a recording one in its place (null: the built-in).
using openCLSubTileStep = bool (*)(openCLRawEnvironment_s* environment, const openCLBitmap_s* source, IRect target,
                                   IRect* processed, int32_t hostBufferSelection, int32_t border);
void setOpenCLSubTileStepForTesting(openCLSubTileStep step);
