// The stages on the raw mosaic before any interpolation: black despeckle, linearisation of the single- and
// dual-photodiode layouts (with the highlight extension from the second photodiodes) and highlight
// recovery on the lattice.

#include <algorithm>
#include <cstring>

#include "recon/superccd/SuperCCDV2Context.h"
#include "recon/superccd/SuperCCDV2Planes.h"
#include "recon/v2/BayerV2Context.h"

using namespace superccd;

void superCCDV2BlackDespeckle(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageBlackDespeckle];
    const planeView_s in = inputOf(v), out{v.destination.base, v.destination.rowBytes};
    if (v.source.base != v.destination.base) copyRegion(in, out, v.width, v.height);
    const int64_t W = int64_t(v.width), H = int64_t(v.height);
    if (H <= 8 || W <= 8) return;
    const superCCDV2DespeckleParams_s& p = c->despeckle;
    const int64_t first = int64_t(p.despeckleFirstColumn);
    for (int64_t y = 4; y <= H - 5; ++y) {
        const bool lattice = (y & 1) == 0;
        const auto& nb = lattice ? kDiamond : kGrid;
        for (int64_t x = ((y - 4) & 1) ? (first ^ 1) : first; x < W - 4; x += 2) {
            int64_t sum = 0, lo = 65535, hi = 0;
            for (const auto& o : nb) {
                const int64_t s = in.at(y + o[0], x + o[1]);
                sum += s;
                lo = std::min(lo, s);
                hi = std::max(hi, s);
            }
            const int64_t m = (sum + 4) >> 3, u = in.at(y, x);
            int64_t value;
            if (lattice && u < 66) {
                value = (u == 0 || 5 * lo > hi) ? m : u;
            } else if (sum < p.despeckleLimit) {
                value = (u > m + p.despeckleTolerance || u < m - p.despeckleTolerance) ? m : u;
                if (m > p.despeckleLow)
                    value += ((u - value) * ((m - p.despeckleLow) * int64_t(p.despeckleRamp)) + 32768) >> 16;
            } else {
                value = u;
            }
            const int64_t level = p.blackExtendLevel;
            if (value < level) value = std::max<int64_t>(level - ((level + 1 - value) >> 1), 0);
            out.put(y, x, value);
        }
    }
}

void superCCDV2Linearize(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageLinearize];
    const planeView_s in{v.source.base, v.source.rowBytes}, out{v.destination.base, v.destination.rowBytes};
    for (uint64_t y = 0; y < v.height; ++y) {
        const uint16_t* const* tables = c->linearize + 4 * (y & 3);
        for (uint64_t x = 0; x < v.width; ++x) out.put(int64_t(y), int64_t(x), tables[x & 3][in.at(int64_t(y), int64_t(x))]);
    }
}

void superCCDV2LinearizeSR(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageLinearizeSR];
    const planeView_s in = inputOf(v), out{v.destination.base, v.destination.rowBytes};
    const int64_t W = int64_t(v.width), H = int64_t(v.height);
    const superCCDV2LinearizeSRParams_s& p = c->linearizeSR;
    uint8_t* bits = v.extendedHighlightBits.base;
    const uint64_t words = (v.width + 31) / 32;
    for (int64_t y = 0; bits && y < H; ++y) std::memset(bits + uint64_t(y) * v.extendedHighlightBits.rowBytes, 0, words * 4);
    if (v.source.base != v.destination.base) copyRegion(in, out, v.width, v.height);
    if (H < 5) return;
    const bool type6 = c->bitmapType == 6;
    for (int64_t y = 2; y <= H - 3; ++y) {
        const int64_t x0 = (y & 1) ? 3 : 4;
        const uint8_t c1 = kSuperCCDLayoutMapSR[4 * (y & 3) + (x0 & 3)];
        const uint8_t c2 = c1 == 1 ? 1 : uint8_t(c1 ^ 2);
        uint8_t* bitRow = bits ? bits + uint64_t(y) * v.extendedHighlightBits.rowBytes : nullptr;
        uint32_t pair = 0;
        for (int64_t q = x0; q + 1 <= W - 2; q += 2, ++pair) {
            const uint32_t colour = (pair & 1) ? c2 : c1;
            const int64_t pv = in.at(y, q), s = in.at(y, q + 1);
            out.put(y, q + 1, p.tables[2 * colour + 1][s]);
            if (pv <= p.extendThreshold) {
                out.put(y, q, p.tables[2 * colour][pv]);
                continue;
            }
            int64_t s2 = s;
            if (type6)
                s2 = (y & 1) ? (in.at(y, q - 1) + in.at(y, q + 1) + 1) >> 1
                             : (9 * s + in.at(y, q - 3) + 3 * (in.at(y - 2, q - 1) + in.at(y + 2, q - 1)) + 8) >> 4;
            const int64_t d = 16 * s2 - pv;
            int64_t value = p.tables[2 * colour][pv];
            if (d > 0) {
                const int64_t weight =
                    p.extendFullWeight ? 16384
                                       : std::min<int64_t>(((pv - p.extendThreshold) * int64_t(p.extendRamp) + 1024) >> 11, 16384);
                const int64_t e = pv + ((d * weight + 8192) >> 14);
                value = e < 65536 ? p.tables[2 * colour][e]
                                  : std::clamp<int64_t>(((e - p.linearizeBlack[colour]) * p.linearizeScale[colour] + 4096) >> 13,
                                                        0, 32767);
            }
            out.put(y, q, value);
            if (bitRow) setBit(bitRow, uint64_t(q));
        }
    }
}

namespace {

void highlightRecovery(const superCCDV2Context_s* c, superCCDV2Workspace_s* w, const uint8_t* map) {
    const superCCDV2StageView_s& v = w->views[kSCStageHighlightRecovery];
    const planeView_s in = inputOf(v), out{v.destination.base, v.destination.rowBytes};
    if (v.source.base != v.destination.base) copyRegion(in, out, v.width, v.height);
    const int64_t W = int64_t(v.width), H = int64_t(v.height);
    const superCCDV2HighlightParams_s& p = c->highlight;
    const int32_t threshold[3] = {p.tR, p.tG, p.tB};
    for (int64_t r = 2; r < H - 6; r += 4)
        for (int64_t y = r; y < r + 4; ++y)
            for (int64_t x = 4; x <= W - 5; ++x) {
                const uint8_t k = map[4 * (y & 3) + (x & 3)];
                if (k > 2) continue;
                int64_t rgb[3];
                rgb[k] = in.at(y, x);
                if (k == 1) {
                    const uint8_t main = map[4 * ((y - 1) & 3) + ((x - 1) & 3)];
                    const int64_t a = (in.at(y - 1, x - 1) + in.at(y + 1, x + 1) + 1) >> 1;
                    const int64_t b = (in.at(y - 1, x + 1) + in.at(y + 1, x - 1) + 1) >> 1;
                    rgb[main == 0 ? 0 : 2] = a;
                    rgb[main == 0 ? 2 : 0] = b;
                } else {
                    rgb[1] = (in.at(y - 1, x - 1) + in.at(y - 1, x + 1) + in.at(y + 1, x - 1) + in.at(y + 1, x + 1) + 2) >> 2;
                    rgb[2 - k] = (in.at(y - 2, x) + in.at(y + 2, x) + in.at(y, x - 2) + in.at(y, x + 2) + 2) >> 2;
                }
                if (rgb[0] <= threshold[0] && rgb[1] <= threshold[1] && rgb[2] <= threshold[2]) continue;
                out.put(y, x, superCCDV2RecoverHighlightPixel(int32_t(rgb[0]), int32_t(rgb[1]), int32_t(rgb[2]), p.cR,
                                                               p.cG, p.cB, k));
            }
}

}  // namespace

void superCCDV2HighlightRecovery4(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) {
    highlightRecovery(c, w, kSuperCCDLayoutMapHBHR);
}

void superCCDV2HighlightRecovery(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) {
    highlightRecovery(c, w, kSuperCCDLayoutMapRHBH);
}

int32_t superCCDV2RecoverHighlightPixel(int32_t r, int32_t g, int32_t b, int32_t cR, int32_t cG, int32_t cB, int channel) {
    return bayerV2RecoverHighlightPixel(r, g, b, cR, cG, cB, channel);
}
