#pragma once
// The engine of reconstruction method 1 for Bayer sensors: the block is cut into tiles of 256 x 128
// output pixels, each reconstructed on a worker from its own working area (the tile and a border of up to
// 16 samples), through mosaic clean-up, a half-size colour image, green by direction, optional sharpening
// and red and blue by colour differences, into one of twelve writers. Blocks of one image may run at once;
// the raw samples are only read.

#include <cstdint>

#include "rawimage/LegacyReconstructionRecords.h"
#include "tiles/CInterpolator.h"

struct bayerV1TileContext_s;
struct bayerV1TransformParams_s;

// Writes one tile: plane pixel (planeX0 + x, planeY0 + y) becomes output pixel (x, y).
using bayerV1Writer = void (*)(const bayerV1TileContext_s* tile, uint64_t columns, uint64_t rows, uint8_t* out,
                               uint64_t outRowBytes, uint64_t planeX0, uint64_t planeY0,
                               const bayerV1TransformParams_s* transform);

// The per-pixel output transform: colour matrix with offsets, shadow desaturation and the boost
// transition in fixed point, and the tables they end in. Table lookups clamp their index to 0..65535.
struct bayerV1TransformParams_s {
    int32_t matrix[9];  // entry 3j + i: weight of input j in output i, round(coefficient x 65535) >> 2
    int32_t bias[3];    // in 16-bit units
    const uint16_t* outputTable;  // 65536 entries: tone curve and gamma (0..255 for 8-bit output)
    const uint16_t* toneTable;    // 65536 entries: tone curve alone; with needsTransform
    const uint16_t* gammaTable;   // 65536 entries: gamma alone; with needsTransform
    int32_t boostCentre, boostSlope, boostWeight;
    int32_t shadowCentre, shadowSlope, shadowWeight;
    uint8_t needsTransform;  // shadow desaturation or boost is active
    bayerV1Writer writeRows;
};

// The fixed-point part of the transform (matrix, bias, boost, shadow ramps and needsTransform) from a
// record's fields; tables and writer are left as they are. Values beyond 32 bits are held at its ends.
void bayerV1SetTransformParams(bayerV1TransformParams_s* p, const float colorMatrix[3][4], const float bias[3],
                               bool boostEnabled, uint32_t boostKind, float boostPoint, float boostWidth,
                               float boostAmount, float shadowPoint, float shadowWidth, float shadowAmount);

// One pixel through the transform: three u16 (at any alignment) or three bytes.
void bayerV1TransformPixel16(uint32_t r, uint32_t g, uint32_t b, void* out, const bayerV1TransformParams_s* p);
void bayerV1TransformPixel8(uint32_t r, uint32_t g, uint32_t b, uint8_t* out, const bayerV1TransformParams_s* p);

// 1 on success; 0 for a descriptor or record it cannot render (then nothing is written), missing memory or
// a tile that could not run.
[[nodiscard]] int32_t bayerReconstructionV1(const imageBlockDescriptor_s* descriptor,
                                            const reconstructionDataV1_s* record);
// The same as an interpolator engine routine (the record passed untyped).
int32_t bayerReconstructionV1Engine(imageBlockDescriptor_s* descriptor, void* record);
