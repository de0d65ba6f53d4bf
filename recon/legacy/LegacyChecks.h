#pragma once
// The checks the method-0 and method-1 engines make before any work: the fields their records share and
// the block a descriptor asks for.

#include <cmath>
#include <cstdint>

#include "tiles/CInterpolator.h"

namespace legacy {

// Record floats beyond this magnitude would take the fixed-point products out of 64 bits.
constexpr float kLargestValue = 1048576.0f;

inline bool finite(float v) { return std::isfinite(v) && std::fabs(v) <= kLargestValue; }

inline bool isBayerCode(uint32_t pattern) {
    return pattern == 0x94949494u || pattern == 0x49494949u || pattern == 0x61616161u || pattern == 0x16161616u;
}

// Finite settings, colours whose clip lies above their black (with a range for highlight recovery),
// factors of 0 or more, gamma above 0, a gradient factor of 0 or more and a Bayer code. Radii are the
// engines' own.
template <typename R>
bool sharedFieldsUsable(const R& r) {
    const float scalars[] = {r.SPENoiseFactor, r.NRRadius, r.NRNoiseFactor, r.sharpenRadius, r.sharpenIntensity,
                             r.sharpenEdgeIntensity, r.sharpenThreshold, r.chromaBlurRadius, r.gradientFactor,
                             r.redCorrectionGain, r.blueCorrectionGain, r.gamma, r.xScale, r.yScale,
                             r.otrc.s0, r.otrc.y1, r.otrc.s1, r.otrc.y2, r.otrc.s2, r.otrc.y3, r.otrc.s3, r.otrc.s4};
    for (float v : scalars)
        if (!finite(v)) return false;
    for (int i = 0; i < 3; ++i) {
        if (!finite(r.factors[i]) || !finite(r.bias[i]) || !finite(r.blacks[i]) || !finite(r.clipLevels[i])) return false;
        for (int j = 0; j < 3; ++j)
            if (!finite(r.colorMatrix[i][j])) return false;
        if (r.factors[i] < 0 || !(r.clipLevels[i] > r.blacks[i])) return false;
        // Highlight recovery divides by the clip levels in linear units.
        if (r.HREnabled && !((r.clipLevels[i] - r.blacks[i]) * r.factors[i] >= 1.0f)) return false;
    }
    return r.gamma > 0 && r.gradientFactor >= 0 && isBayerCode(r.pattern);
}

// The image the writers fill: the block itself at unit scale, else the centred crop of the region that
// aspect resampling turns into the block (4:3 columns, 2:3 rows).
struct blockTarget_s {
    bool scaled;
    int64_t columns, rows;
};

// Buffers, depth 8 or 16, a region of at least 6 x 4 with rows that hold it, output rows that hold the
// block, and a block inside the region (scaled: a crop whose sizes resample into the block).
inline bool checkBlock(const imageBlockDescriptor_s& d, bool scaled, blockTarget_s& t) {
    if (!d.rawBase || !d.pixels) return false;
    if (d.bitsPerComponent != 8 && d.bitsPerComponent != 16) return false;
    const int64_t W = d.activeWidth, H = d.activeHeight;
    if (W < 6 || H < 4 || d.rawRowBytes < uint64_t(W) * 2) return false;
    if (d.width <= 0 || d.height <= 0 || d.x < 0 || d.y < 0 || d.x >= W || d.y >= H) return false;
    const uint64_t bytesPerPixel = d.bitsPerComponent == 16 ? 6 : 3;
    if (d.rowBytes / bytesPerPixel < uint64_t(d.width)) return false;
    t.scaled = scaled;
    if (!scaled) {
        t.columns = d.width;
        t.rows = d.height;
        return d.width <= W - d.x && d.height <= H - d.y;
    }
    t.columns = W - 2 * d.x;
    t.rows = H - 2 * d.y;
    return t.columns > 0 && t.rows > 0 && d.width % 3 == 0 && d.height % 3 == 0 && t.columns % 4 == 0 &&
           t.rows % 2 == 0 && 3 * t.columns == 4 * d.width && 3 * t.rows == 2 * d.height;
}

}  // namespace legacy
