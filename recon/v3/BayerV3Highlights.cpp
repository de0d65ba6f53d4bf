// Highlight recovery: photosites near or above the clip level of their colour are rebuilt from the other two
// colours around them, and fully clipped areas fade to neutral. Clip levels and results lie within
// 0..65535, so a highlight never wraps to a dark value.

#include <algorithm>
#include <cstring>

#include "recon/v3/BayerV3Context.h"

namespace {

// A Q13 weight: 0 at lo, 8192 at hi.
inline int32_t ramp(int32_t v, int32_t lo, int32_t hi) {
    if (v <= lo) return 0;
    if (v >= hi) return 8192;
    return int32_t((int64_t(v - lo) * 8192) / (hi - lo));
}

inline int32_t blend(int32_t a, int32_t b, int32_t w) {
    return int32_t((int64_t(8192 - w) * a + int64_t(w) * b + 4096) / 8192);
}

inline int32_t threshold(int32_t clip) { return int32_t((int64_t(clip) * 819) / 1024); }

}  // namespace

int32_t bayerV3RecoverHighlightPixel(int32_t r, int32_t g, int32_t b, int32_t Cr, int32_t Cg, int32_t Cb,
                                     uint32_t channel) {
    const int32_t tr = threshold(Cr), tg = threshold(Cg), tb = threshold(Cb);
    const int32_t rc = std::min(r, Cr), gc = std::min(g, Cg), bc = std::min(b, Cb);
    const int32_t M = std::max({rc, gc, bc});
    if (r >= Cr && g >= Cg && b >= Cb) return M;
    const int32_t lo = (tr + tb) / 2, hi = (Cr + Cb) / 2;
    const int32_t mg = (rc + bc) / 2;
    const int32_t eg = blend(mg, M, ramp(mg, lo, hi));
    const int32_t g1 = blend(gc, std::max(eg, gc), ramp(gc, tg, Cg));
    int32_t r1 = rc, b1 = bc;
    if (Cb < Cr) {
        const int32_t m = (rc + Cb) / 2;
        const int32_t e = blend(m, M, ramp(m, lo, hi));
        b1 = blend(bc, std::max(e, bc), ramp(bc, tb, Cb));
    } else {
        const int32_t m = (bc + Cr) / 2;
        const int32_t e = blend(m, M, ramp(m, lo, hi));
        r1 = blend(rc, std::max(e, rc), ramp(rc, tr, Cr));
    }
    const int32_t n = std::min({r1, g1, b1});
    const int32_t w = ramp(n, Cg, std::min(Cr, Cb));
    const int32_t a = (r1 + g1 + b1) / 3;
    const int32_t own = channel == 0 ? r1 : channel == 1 ? g1 : b1;
    return std::clamp(blend(own, a, w), 0, 65535);
}

void bayerV3HighlightRecovery(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    const uint64_t width = w->highlightStageWidth, height = w->highlightStageHeight;
    if (width < 5 || height < 4) return;
    uint16_t* plane = w->highlightStagePlane;
    const uint64_t rowBytes = w->highlightStagePlaneRowBytes;
    // Copies of the plane as it was: the row above the pair and the pair itself.
    uint16_t* copies[3];
    for (uint32_t k = 0; k < 3; ++k) copies[k] = planeAt(w->highlightScratch, w->planeRowBytes, k, 0);
    const size_t copyBytes = size_t(width) * sizeof(uint16_t);
    std::memcpy(copies[0], planeAt(plane, rowBytes, 0, 0), copyBytes);
    const int32_t* clip = c->highlightClip;
    const int32_t* limit = c->highlightThreshold;
    for (uint64_t y = 1; y + 2 < height; y += 2) {
        // copies[0] holds row y - 1; the pair's rows are copied before either is written.
        std::memcpy(copies[1], planeAt(plane, rowBytes, y, 0), copyBytes);
        std::memcpy(copies[2], planeAt(plane, rowBytes, y + 1, 0), copyBytes);
        const uint16_t* below = planeAt(plane, rowBytes, y + 2, 0);
        for (uint64_t row = y; row <= y + 1; ++row) {
            const uint16_t* up = copies[row - y];
            const uint16_t* mid = copies[row - y + 1];
            const uint16_t* down = row == y ? copies[2] : below;
            uint16_t* out = planeAt(plane, rowBytes, row, 0);
            for (uint64_t x = 2; x + 2 < width; ++x) {
                const uint32_t own = bayerV3PositionColour(c->cfaPhase, uint32_t(2 * (row & 1) + (x & 1)));
                int32_t v[3];
                v[own] = mid[x];
                if (own == 1) {
                    const uint32_t side = bayerV3PositionColour(c->cfaPhase, uint32_t(2 * (row & 1) + ((x + 1) & 1)));
                    v[side] = (int32_t(mid[x - 1]) + mid[x + 1] + 1) >> 1;
                    v[2 - side] = (int32_t(up[x]) + down[x] + 1) >> 1;
                } else {
                    v[1] = (int32_t(up[x]) + down[x] + mid[x - 1] + mid[x + 1] + 2) >> 2;
                    v[2 - own] = (int32_t(up[x - 1]) + up[x + 1] + down[x - 1] + down[x + 1] + 2) >> 2;
                }
                if (v[0] > limit[0] || v[1] > limit[1] || v[2] > limit[2])
                    out[x] = uint16_t(bayerV3RecoverHighlightPixel(v[0], v[1], v[2], clip[0], clip[1], clip[2], own));
            }
        }
        std::swap(copies[0], copies[2]);  // row y + 1 as it was: the row above the next pair
    }
}
