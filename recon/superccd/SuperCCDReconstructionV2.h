#pragma once
// The version-2 engine of Super CCD sensors (methods 2 and 2.1): one block of the re-laid 45-degree mosaic,
// cut into tiles reconstructed in parallel through a fixed pipeline of fixed-point stages, resampled into
// the block when the record asks for a scale.

#include <cstdint>

#include "rawimage/ReconstructionRecordV2.h"
#include "tiles/CInterpolator.h"

struct superCCDV2Context_s;
struct superCCDV2Workspace_s;

// 1 when the block was written, 0 when it was refused (nothing written) or a resource was missing. The
// final stages are not in this build yet: every call answers 0 and writes nothing.
int32_t superCCDReconstructionV2(const imageBlockDescriptor_s* descriptor, const reconstructionDataV2_s* params);

// Tests: the engine's frame run up to and including lastStage (superCCDV2Stage_e), each tile's workspace
// handed to the callback after its stages. Answers as the engine: 1, or 0 for each refusal and failure.
// A lastStage past the pipeline does the call's set-up only (checks, tables, stage records, tiles).
using superCCDV2TileCallback = void (*)(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace,
                                        void* user);
int32_t superCCDReconstructionV2Stages(const imageBlockDescriptor_s* descriptor, const reconstructionDataV2_s* params,
                                       uint32_t lastStage, superCCDV2TileCallback callback, void* user);
