#pragma once
// The version-1 Super CCD part of the engines' test kit: mosaics of the two layout codes from a scene in
// linear light (raw = black + level / factor, two levels a raw unit), in high mode with the holes holding
// the second photodiode of the site on their left at 1/16 of the scene; a record the engine accepts with
// its optional stages off (unit Q12 diagonal, gamma 1); a tile context of a given size for single stages.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "recon/superccd/SuperCCDReconstructionV1.h"
#include "recon/superccd/tests/SuperCCDRecords.h"

namespace superccd_test {

constexpr float kV1Black = 512.0f, kV1Factor = 2.0f, kV1White = 16895.0f;

inline uint32_t v1Class(uint32_t code, uint64_t y, uint64_t x) { return (code >> (8 * (y & 3) + 2 * (x & 3))) & 3; }

// Scene values are linear levels / 32767; primaries clip at the white, second photodiodes do not.
inline superCCDMosaic_s mosaicV1(const telmora::engines::image_s& scene, uint32_t code, bool high) {
    superCCDMosaic_s m;
    m.width = scene.width;
    m.height = scene.height;
    m.bitmapType = 0;
    m.scene = scene;
    m.raw.assign(size_t(m.width) * m.height, 0);
    for (uint32_t y = 0; y < m.height; ++y)
        for (uint32_t x = 0; x < m.width; ++x) {
            uint32_t k = v1Class(code, y, x);
            double scale = 1.0;
            if (k == 3) {
                if (!high || x == 0) continue;
                k = v1Class(code, y, x - 1);
                scale = 1.0 / 16.0;
            }
            const double level = double(scene.at(x, y, k)) * 32767.0 * scale;
            const double raw = kV1Black + level / kV1Factor;
            m.raw[size_t(y) * m.width + x] =
                uint16_t(std::lround(std::clamp(raw, 0.0, scale < 1.0 ? 65535.0 : double(kV1White))));
        }
    return m;
}

inline superCCDV1Parameters_s v1Record(uint32_t code, bool high = false) {
    superCCDV1Parameters_s r;
    std::memset(&r, 0, sizeof r);
    r.pattern = code;
    for (int c = 0; c < 3; ++c) {
        r.factors[c] = r.hilitefactors[c] = kV1Factor;
        r.blacks[c] = kV1Black;
        r.clipLevels[c] = kV1White;
    }
    const float unit = 65536.0f / 65535.0f;
    r.RVector[0] = r.GVector[1] = r.BVector[2] = unit;
    r.gamma = 1.0f;
    r.otrc.disabled = true;
    r.xScale = r.yScale = 1.0f;
    r.fujiHigh = high ? 1.0f : 0.0f;
    r.normalizeOffsetFraction = 0.2f;
    r.sharpenSlope0 = 2.27f;
    r.sharpenSlope1 = 0.89f;
    return r;
}

// Every optional stage on with working values.
inline superCCDV1Parameters_s v1EveryStageRecord(uint32_t code, bool high = false) {
    superCCDV1Parameters_s r = v1Record(code, high);
    r.HREnabled = r.SPEEnabled = r.votingEnabled = r.sharpenEdgesEnabled = r.chromaBlurEnabled = 1;
    r.verticalCorrelationEnabled = 1;
    r.SPEThreshold = 0.5f;
    r.sharpenRadius = 1.0f;
    r.sharpenIntensity = 0.5f;
    r.chromaBlurRadius = 3.0f;
    r.verticalCorrelationThreshold = 0.01f;
    r.horizontalCorrelationThreshold = 0.05f;
    r.diagonalCorrelationThreshold = 0.05f;
    r.greenDespeckleThreshold = 0.25f;
    r.verticalEdgeThreshold = 0.02f;
    r.verticalFlatnessThreshold = 0.01f;
    return r;
}

// A context of one tile of W x H (no margins) over a record, and a tile context made from it.
struct v1Tile_s {
    superCCDV1Parameters_s record;
    superCCDV1Context_s context{};
    superCCDV1TileContext_s* tile = nullptr;
    v1Tile_s(const superCCDV1Parameters_s& r, uint64_t W, uint64_t H) : record(r) {
        context.tileWidth = W;
        context.tileHeight = H;
        context.sensorWidth = W;
        context.sensorHeight = H;
        context.params = &record;
        context.pattern = r.pattern;
        context.highMode = r.pattern == kSuperCCDV1CodeRHBH && r.fujiHigh > 0;
        const float m = std::max({r.factors[0], r.factors[1], r.factors[2]});
        context.highScale = context.highMode ? 1.0f / ((1.0f / m) * kSuperCCDV1HighScale) : 1.0f;
        tile = static_cast<superCCDV1TileContext_s*>(superCCDV1CreateTileContext(&context));
        tile->tileWidth = W;
        tile->tileHeight = H;
        tile->halfWidth = W / 2;
        tile->halfHeight = H / 2;
    }
    ~v1Tile_s() { superCCDV1DestroyTileContext(&context, tile); }
    v1Tile_s(const v1Tile_s&) = delete;
    v1Tile_s& operator=(const v1Tile_s&) = delete;
    uint16_t& at(uint16_t* plane, uint64_t y, uint64_t x) { return plane[y * (tile->planePitch / 2) + x]; }
    uint16_t& mosaic(uint64_t y, uint64_t x) { return tile->mosaic[y * (tile->mosaicPitch / 2) + x]; }
    void fill(uint16_t* plane, uint16_t v) {
        for (uint64_t y = 0; y < tile->tileHeight; ++y)
            for (uint64_t x = 0; x < tile->tileWidth; ++x) at(plane, y, x) = v;
    }
};

}  // namespace superccd_test
