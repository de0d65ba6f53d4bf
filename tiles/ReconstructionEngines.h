#pragma once
// The reconstruction engines the interpolator dispatches to, the contracts of those not in the build yet
// (UnbuiltEngines.cpp answers "not built" for each), and the table through which the dispatch calls them,
// so tests can put recording engines in their place.

#include <cstdint>

#include "rawimage/LegacyReconstructionRecords.h"
#include "rawimage/ReconstructionRecordV2.h"
#include "rawimage/ReconstructionRecordV3.h"
#include "rawimage/ReconstructionRecords.h"
#include "tiles/CInterpolator.h"

struct _noiseTables;
struct superCCDV1Parameters_s;

// The device engine of methods 5 and 6: writes every sub-block of the descriptor at the processing level.
// 0 on success, non-zero otherwise (2 when the bits per component are not 16).
int32_t openCLReconstructionV4(imageBlockDescriptor_s* descriptor, const reconstructionDataV4_s* record,
                               uint32_t level);
// The Super CCD engines: write the pixels of the descriptor's block; non-zero on success. The V1 record
// is the Super CCD raw image's own.
int32_t superCCDReconstructionV1(const imageBlockDescriptor_s* descriptor, const superCCDV1Parameters_s* record);
int32_t superCCDReconstructionV2(const imageBlockDescriptor_s* descriptor, const reconstructionDataV2_s* record);

// The device demosaic of the chain's tiles: an environment made over a V4 record and its noise tables,
// one tile at a time, its output in the environment's bitmaps (outputHalf: half floats).
struct openCLRawEnvironment_s {
    bool initialized;
    bool outputHalf;
    void* state;
};
bool initRawEnvironment(openCLRawEnvironment_s* environment, const reconstructionDataV4_s& record, uint32_t flags,
                        const char* resourcePath, _noiseTables* tables);
void releaseRawEnvironment(openCLRawEnvironment_s* environment);

// What the dispatch calls. The block engines answer 1 on success and 0 on failure; the device engine 0
// on success; the half-size engine 1 on success.
struct reconstructionEngines_s {
    CInterpolator::EngineRoutine v0;
    CInterpolator::EngineRoutine v1;
    CInterpolator::EngineRoutine v2;
    CInterpolator::EngineRoutine v3;
    int32_t (*openCLV4)(imageBlockDescriptor_s* descriptor, const reconstructionDataV4_s* record, uint32_t level);
    int32_t (*halfSize)(const sourceDescription_s* descriptor, const legacyParameterRecord_s* record);
    int32_t (*superCCDV1)(const imageBlockDescriptor_s* descriptor, const superCCDV1Parameters_s* record);
    int32_t (*superCCDV2)(const imageBlockDescriptor_s* descriptor, const reconstructionDataV2_s* record);
};

// The table in force: the built-in engines unless a test replaced entries.
reconstructionEngines_s& reconstructionEngines();
// Puts the built-in engines back.
void resetReconstructionEnginesForTesting();
