#pragma once
// The reconstruction engines the interpolator dispatches to, and the table through which the dispatch
// calls them, so tests can put recording engines in their place.

#include <cstdint>

#include "rawimage/LegacyReconstructionRecords.h"
#include "rawimage/ReconstructionRecordV2.h"
#include "rawimage/ReconstructionRecordV3.h"
#include "rawimage/ReconstructionRecords.h"
#include "recon/opencl/RawEnvironment.h"
#include "recon/opencl/ReconstructionV4.h"
#include "tiles/CInterpolator.h"

struct superCCDV1Parameters_s;

// The Super CCD engines: write the pixels of the descriptor's block; non-zero on success. The V1 record
// is the Super CCD raw image's own.
int32_t superCCDReconstructionV1(const imageBlockDescriptor_s* descriptor, const superCCDV1Parameters_s* record);
int32_t superCCDReconstructionV2(const imageBlockDescriptor_s* descriptor, const reconstructionDataV2_s* record);

// What the dispatch calls. The block engines answer 1 on success and 0 on failure; the device engine 0
// on success; the half-size engine 1 on success.
struct reconstructionEngines_s {
    CInterpolator::EngineRoutine v0;
    CInterpolator::EngineRoutine v1;
    CInterpolator::EngineRoutine v2;
    CInterpolator::EngineRoutine v3;
    int32_t (*openCLV4)(imageBlockDescriptor_s* descriptor, const reconstructionRecordV4_s* record, uint32_t level);
    int32_t (*halfSize)(const sourceDescription_s* descriptor, const legacyParameterRecord_s* record);
    int32_t (*superCCDV1)(const imageBlockDescriptor_s* descriptor, const superCCDV1Parameters_s* record);
    int32_t (*superCCDV2)(const imageBlockDescriptor_s* descriptor, const reconstructionDataV2_s* record);
};

// The table in force: the built-in engines unless a test replaced entries.
reconstructionEngines_s& reconstructionEngines();
// Puts the built-in engines back.
void resetReconstructionEnginesForTesting();
