#pragma once
// The driver's conversion of the record into the optional stages' context fields (fixed point, tables,
// forms). Each runs once per call, before the tiles, with the stage's flag set.

#include <cstdint>

#include "recon/v3/BayerV3Context.h"
#include "recon/v3/BayerV3Tables.h"

// The chroma blur's whole radii are limited to this many half-size pixels (window counts stay far below the
// 16,384-entry reciprocal table, and margins stay modest).
constexpr int32_t kV3ChromaBlurRadiusLimit = 256;
// The knot form's allowance: its displacements stay within this many photosites (below 128 lattice steps).
constexpr uint64_t kV3KnotMarginLimit = 252;
constexpr uint64_t kV3RadialMargin = 1000;

// What the noise-table calls give the stages besides the tables.
struct bayerV3NoiseFacts_s {
    uint32_t kneeLow[3] = {65535, 65535, 65535};
    uint32_t kneeHigh[3] = {65535, 65535, 65535};
    uint32_t maxNoise[3] = {32767, 32767, 32767};
};

// Round half away from zero, saturated to 32 bits.
int32_t bayerV3Rounded32(double v);

void bayerV3SetUpDespeckle(bayerV3Context_s& c, const reconstructionDataV3_s& r, const uint32_t colourOf[4]);
void bayerV3SetUpHighlights(bayerV3Context_s& c, const reconstructionDataV3_s& r, const uint32_t colourOf[4]);
void bayerV3SetUpStuckPixels(bayerV3Context_s& c, const reconstructionDataV3_s& r, const bayerV3CallTables_s& t,
                             const uint32_t colourOf[4], const uint16_t* sqrtTable);
// Whether the aberration stage can run (a positive full size); fills its fields and caMargin.
bool bayerV3AberrationRuns(const reconstructionDataV3_s& r);
void bayerV3SetUpAberration(bayerV3Context_s& c, const reconstructionDataV3_s& r, const uint32_t colourOf[4]);
// The knot model's largest displacement in photosites at its knots and the image corner.
double bayerV3KnotReach(const reconstructionDataV3_s& r);
// The chroma blur's whole radii (rmin, rmax) as the record gives them, limited.
void bayerV3ChromaBlurRadii(const reconstructionDataV3_s& r, int32_t* rmin, int32_t* rmax);
void bayerV3SetUpChromaBlur(bayerV3Context_s& c, const reconstructionDataV3_s& r, const bayerV3CallTables_s& t,
                            const bayerV3TableCache_s& cache, const bayerV3NoiseFacts_s& noise);
// The noise multiplier M and shift k of the chroma blur for a noise factor and the three reference spreads.
void bayerV3ChromaBlurNoiseScale(float noiseFactor, const uint32_t reference[3], uint32_t* multiplier,
                                 uint32_t* shift);
void bayerV3SetUpDirections(bayerV3Context_s& c, const reconstructionDataV3_s& r, const bayerV3CallTables_s& t);
void bayerV3SetUpSharpen(bayerV3Context_s& c, const reconstructionDataV3_s& r, bayerV3CallTables_s& t,
                         const uint16_t* sqrtTable);
void bayerV3SetUpChromaScale(bayerV3Context_s& c, const reconstructionDataV3_s& r, const bayerV3TableCache_s& cache,
                             const bayerV3NoiseFacts_s& noise);
void bayerV3SetUpSmoothing(bayerV3Context_s& c, const reconstructionDataV3_s& r);
