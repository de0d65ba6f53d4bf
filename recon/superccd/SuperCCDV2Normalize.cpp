// The green plane: every red and blue photosite turned into the green it would have had by the local
// green-to-colour ratio of the half-size image (a mosaic fallback where that colour is 0), green
// photosites copied, holes 0, the border rows and columns repeated from inside.

#include <algorithm>
#include <cstring>

#include "recon/superccd/SuperCCDV2Context.h"
#include "recon/superccd/SuperCCDV2Planes.h"

using namespace superccd;

namespace {

struct cells_s {
    const superCCDV2Plane_s& plane;
    uint32_t k;
    // Channel ch of the cell centred on the green photosite at (gy, gx).
    int64_t at(int64_t gy, int64_t gx, uint32_t ch) const {
        const int64_t i = (gy - 1) / 2, j = (gx + int64_t(k) - 1) / 2;
        uint16_t v;
        std::memcpy(&v, plane.base + uint64_t(i) * plane.rowBytes + uint64_t(j) * 6 + ch * 2, 2);
        return v;
    }
    // The rounded mean of channel ch over the four cells around the colour photosite at (y, x).
    int64_t around(int64_t y, int64_t x, uint32_t ch) const {
        return (at(y - 1, x - 1, ch) + at(y - 1, x + 1, ch) + at(y + 1, x - 1, ch) + at(y + 1, x + 1, ch) + 2) >> 2;
    }
};

// The mosaic fallback's local green (the diagonal neighbours) and colour (the sites two rows and columns away).
void fallback(const planeView_s& M, int64_t y, int64_t x, int64_t& Gd, int64_t& Cn) {
    Gd = (M.at(y - 1, x - 1) + M.at(y - 1, x + 1) + M.at(y + 1, x - 1) + M.at(y + 1, x + 1) + 2) >> 2;
    Cn = (M.at(y - 2, x - 2) + M.at(y - 2, x + 2) + M.at(y + 2, x - 2) + M.at(y + 2, x + 2) + 2) >> 2;
}

int64_t greenEquivalent(int64_t m, int64_t Cm, int64_t G, int64_t f, int64_t Gd, int64_t Cn) {
    int64_t value;
    if (Cm != 0) {
        value = int64_t(uint32_t(uint32_t(G) * uint32_t(m)) / uint32_t(Cm));
    } else {
        const int64_t Cl = (3 * m + Cn + 2) >> 2;
        const int64_t D = Gd - Cl;
        if (f == 65536) {
            value = m + D;
        } else {
            const int64_t d = (D * f + 32768) >> 16;
            value = m + d;
            if (Cl + d > 0) {
                const int64_t r = ((Cl + d) / 2 + Gd * 16384) / (Cl + d);
                value = (r * (m + d) + 4096) >> 14;
            }
        }
        value = std::max<int64_t>(value, 0);
    }
    return std::min<int64_t>(value, 65535);
}

// Regions too small for the pass: every position 0.
bool tooSmall(const planeView_s& N, int64_t W, int64_t H) {
    if (W >= 6 && H >= 6) return false;
    for (int64_t y = 0; y < H; ++y) std::memset(N.row(y), 0, size_t(std::max<int64_t>(W, 0)) * 2);
    return true;
}

// Border columns of a written row, then the border rows.
void repeatBorders(const planeView_s& N, int64_t W, int64_t H, int64_t lastRow) {
    if (W < 4 || H < 4) return;
    for (int64_t y = 2; y <= lastRow; ++y) {
        const int64_t left = N.at(y, 2), right = N.at(y, W - 3);
        N.put(y, 0, left);
        N.put(y, 1, left);
        N.put(y, W - 2, right);
        N.put(y, W - 1, right);
    }
    for (int64_t y : {H - 2, H - 1}) std::memcpy(N.row(y), N.row(H - 3), size_t(W) * 2);
    for (int64_t y : {int64_t(0), int64_t(1)}) std::memcpy(N.row(y), N.row(2), size_t(W) * 2);
}

}  // namespace

void superCCDV2Normalize(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageNormalize];
    const planeView_s M{v.mosaic.base, v.mosaic.rowBytes}, N{v.greenPlane.base, v.greenPlane.rowBytes};
    const int64_t W = int64_t(v.width), H = int64_t(v.height);
    const superCCDV2NormalizeParams_s& p = c->normalize;
    if (tooSmall(N, W, H)) return;
    const cells_s cells{v.halfSizeRGB, c->gradient.k};
    const int64_t c0 = p.c0, c1 = p.c0 ^ 1;
    int64_t lastRow = 1;
    for (int64_t y = 2; y < H - 2; y += 2) {
        N.put(y, c0 - 1, 0);
        for (int64_t x = c0; x < W - 2; x += 2) {
            const uint32_t ch = p.firstChannel ^ uint32_t(2 * ((((y - 2) >> 1) + ((x - c0) >> 1)) & 1));
            const int64_t Cm = cells.around(y, x, ch), G = cells.around(y, x, 1);
            int64_t Gd = 0, Cn = 0;
            if (Cm == 0) fallback(M, y, x, Gd, Cn);
            N.put(y, x, greenEquivalent(M.at(y, x), Cm, G, p.f, Gd, Cn));
            N.put(y, x + 1, 0);
        }
        N.put(y + 1, c1 - 1, 0);
        for (int64_t x = c1; x < W - 2; x += 2) {
            N.put(y + 1, x, M.at(y + 1, x));
            N.put(y + 1, x + 1, 0);
        }
        lastRow = y + 1;
    }
    repeatBorders(N, W, H, lastRow);
}

void superCCDV2NormalizeSR(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageNormalize];
    const planeView_s M{v.mosaic.base, v.mosaic.rowBytes}, N{v.greenPlane.base, v.greenPlane.rowBytes};
    const int64_t W = int64_t(v.width), H = int64_t(v.height);
    const superCCDV2NormalizeParams_s& p = c->normalize;
    if (tooSmall(N, W, H)) return;
    const cells_s cells{v.halfSizeRGB, 0};
    auto Mc = [&](int64_t y, int64_t x) { return M.at(y, std::min(x, W - 1)); };
    int64_t lastRow = 1;
    for (int64_t y = 2; y < H - 2; y += 2) {
        for (int64_t x = 2; x < W - 2; x += 2) {
            const uint32_t ch = p.firstChannel ^ uint32_t(2 * ((((y - 2) >> 1) + ((x - 2) >> 1)) & 1));
            int64_t Cm = cells.around(y, x, ch), G = cells.around(y, x, 1);
            int64_t Gd = 0, Cn = 0;
            if (Cm == 0) fallback(M, y, x, Gd, Cn);
            N.put(y, x, greenEquivalent(M.at(y, x), Cm, G, p.f, Gd, Cn));
            // The second photodiode to its right: the cells above and below.
            Cm = (cells.at(y - 1, x + 1, ch) + cells.at(y + 1, x + 1, ch) + 1) >> 1;
            G = (cells.at(y - 1, x + 1, 1) + cells.at(y + 1, x + 1, 1) + 1) >> 1;
            if (Cm == 0) {
                Gd = (M.at(y - 1, x) + M.at(y + 1, x) + Mc(y - 1, x + 2) + Mc(y + 1, x + 2) + 2) >> 2;
                Cn = (M.at(y - 2, x - 1) + M.at(y + 2, x - 1) + Mc(y - 2, x + 3) + Mc(y + 2, x + 3) + 2) >> 2;
            }
            N.put(y, x + 1, greenEquivalent(M.at(y, x + 1), Cm, G, p.f, Gd, Cn));
            const int64_t g2 = M.at(y + 1, x);
            N.put(y + 1, x, g2 != 0 ? g2 : (M.at(y + 1, x - 1) + M.at(y + 1, x + 1) + 1) >> 1);
            N.put(y + 1, x + 1, M.at(y + 1, x + 1));
        }
        lastRow = y + 1;
    }
    repeatBorders(N, W, H, lastRow);
}
