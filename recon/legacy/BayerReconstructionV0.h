#pragma once
// The engine of reconstruction method 0 for Bayer sensors: the whole raw region of a block at once,
// stage after stage (mosaic corrections, half-size chroma, green by direction, optional sharpening, red
// and blue by colour differences), then one of four writers into the block. It works on its own copy of
// the region, so blocks of one image may run at once over the same samples, which stay unchanged.

#include <cstdint>

#include "rawimage/LegacyReconstructionRecords.h"
#include "tiles/CInterpolator.h"

// 1 on success; 0 for a descriptor or record it cannot render (nothing is written then) or missing
// memory.
[[nodiscard]] int32_t bayerReconstructionV0(const imageBlockDescriptor_s* descriptor,
                                            const reconstructionDataV0_s* record);
// The same as an interpolator engine routine (the record passed untyped).
int32_t bayerReconstructionV0Engine(imageBlockDescriptor_s* descriptor, void* record);

