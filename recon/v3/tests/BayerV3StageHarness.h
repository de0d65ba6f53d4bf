#pragma once
// Planes and a context for running single V3 stages in the tests.

#include <cstdint>
#include <vector>

#include "recon/v3/BayerV3Context.h"
#include "recon/v3/BayerV3Setup.h"
#include "recon/v3/BayerV3Tables.h"

namespace v3test {

// A u16 plane of width x height samples per pixel-row (channels samples per pixel), rows packed.
struct plane_s {
    uint64_t width = 0, height = 0, channels = 1;
    std::vector<uint16_t> v;
    plane_s() = default;
    plane_s(uint64_t w, uint64_t h, uint16_t fill = 0, uint64_t ch = 1)
        : width(w), height(h), channels(ch), v(size_t(w * h * ch), fill) {}
    uint64_t rowBytes() const { return width * channels * 2; }
    uint16_t* data() { return v.data(); }
    uint16_t& at(uint64_t x, uint64_t y, uint64_t ch = 0) { return v[size_t((y * width + x) * channels + ch)]; }
    uint16_t at(uint64_t x, uint64_t y, uint64_t ch = 0) const { return v[size_t((y * width + x) * channels + ch)]; }
};

// The colour of site (x, y) in a phase.
inline uint32_t colourAt(uint32_t phase, uint64_t x, uint64_t y) {
    return bayerV3PositionColour(phase, uint32_t(2 * (y & 1) + (x & 1)));
}

// The constant tables, built.
inline bayerV3TableCache_s* constantTables() {
    bayerV3TableCache_s* cache = bayerV3TableCache();
    if (cache) bayerV3EnsureCacheTables(cache, false);
    return cache;
}

// The stuck-pixel stage as the driver sets it up from a record, with the tables given, run on a copy of
// the plane.
inline plane_s runStuckPixelStage(const plane_s& input, const reconstructionDataV3_s& r,
                                  const bayerV3CallTables_s& tables) {
    bayerV3Context_s c{};
    c.cfaPhase = r.bitmapType;
    uint32_t colourOf[4];
    for (uint32_t k = 0; k < 4; ++k) colourOf[k] = bayerV3PositionColour(r.bitmapType, k);
    bayerV3SetUpStuckPixels(c, r, tables, colourOf, constantTables()->sqrtTable.load());
    plane_s p = input, scratch(input.width, 5);
    bayerV3Workspace_s w{};
    w.speStageWidth = p.width, w.speStageHeight = p.height;
    w.speStagePlane = p.data(), w.speStagePlaneRowBytes = p.rowBytes();
    w.speScratch = scratch.data(), w.planeRowBytes = scratch.rowBytes();
    c.stages[bayerV3StageIndex(kV3StageStuckPixelElimination)].function(&c, &w);
    return p;
}

}  // namespace v3test
