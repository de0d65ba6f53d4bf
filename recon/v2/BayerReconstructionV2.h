#pragma once
// The engine of reconstruction methods 2 and 2.1 for Bayer sensors: the block's region of the sensor image
// cut into tiles reconstructed in parallel, each through the stages its record turns on (mosaic
// corrections, half-size colour, edge-directed green, red and blue by colour differences, output matrix and
// tone table), in 16-bit fixed point; a pixel aspect of 4:3 across or 2:3 down ends with a resampling into
// the block.

#include <cstdint>

#include "rawimage/ReconstructionRecordV2.h"
#include "tiles/CInterpolator.h"

// 1 when the block was written; 0 for a descriptor or record the engine does not render, an invalid ISO
// table or missing memory (nothing is written then, or the block is incomplete when a tile failed).
[[nodiscard]] uint64_t bayerReconstructionV2(const imageBlockDescriptor_s* descriptor,
                                             const reconstructionDataV2_s* record);
// The same as an interpolator engine routine (the record passed untyped).
int32_t bayerReconstructionV2Engine(imageBlockDescriptor_s* descriptor, void* record);

// Every call as one tile whose buffer holds the whole sensor image.
void setBayerV2SingleTileForTesting(bool single);
