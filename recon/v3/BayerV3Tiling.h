#pragma once
// The geometry of one V3 call: the stage margins, the tile grid, and the rescale of scaled mode.

#include <cstdint>

#include "recon/v3/BayerV3Context.h"

// What the margins depend on besides the stage flags.
struct bayerV3MarginInputs_s {
    uint32_t stageFlags = 0;
    bool scaled = false;
    // The area lies fewer than 2 samples from the source edge above, below, left, right of it.
    bool nearTop = false, nearBottom = false, nearLeft = false, nearRight = false;
    bool redBlueHack = false;
    bool directionDespeckle = false;
    uint64_t chromaBlurRadius = 0;  // the larger whole radius of the chroma blur, half-size pixels
    bool powerBlurThreePass = false;
    uint64_t caMargin = 0;
};

// Fills the four margins of every stage (0 for stages that do not run) and the buffer margins.
void bayerV3ComputeMargins(const bayerV3MarginInputs_s& inputs, bayerV3StageEntry_s stages[kV3StageCount],
                           bayerV3Margins_s* buffer);

// The smallest stage rectangle side the stages work on; no tile of an area at least this large is smaller.
constexpr uint64_t kV3SmallestTileSide = 6;

// The tile size for an area of width x height (both at least 1) on `processors` processors, about
// nominalWidth x nominalHeight: width a multiple of 64, height even. The grid's last tile row and column
// are empty or at least kV3SmallestTileSide wide, unless one tile spans the area.
void bayerV3ComputeTiling(uint64_t width, uint64_t height, uint32_t processors, uint64_t nominalWidth,
                          uint64_t nominalHeight, uint64_t* tileWidth, uint64_t* tileHeight);

// Whether the scaled area (scaledWidth x scaledHeight) resamples into a block of blockWidth x blockHeight:
// four scaled pixels across to three, two rows down to three.
bool bayerV3RescaleSupported(uint64_t blockWidth, uint64_t blockHeight, uint64_t scaledWidth, uint64_t scaledHeight);
// Resamples the scaled buffer into the block (both RGB16).
void bayerV3Rescale(const uint16_t* scaled, uint64_t scaledRowBytes, uint64_t scaledWidth, uint64_t scaledHeight,
                    uint16_t* block, uint64_t blockRowBytes, uint64_t blockWidth, uint64_t blockHeight);
