// The half-size colour image (one pixel per 2x2 cell, each colour moved bilinearly to the cell's centre)
// and the detail plane (how far the local green structure exceeds the noise).

#include <algorithm>

#include "recon/v2/BayerV2Context.h"

namespace {

using i64 = int64_t;
using mosaic_s = v2PlaneView_s;

// Row and column offsets of a colour's site in the cell, by phase: red, green 1, green 2, blue.
struct sites_s {
    int r[2], g1[2], g2[2], b[2];
};
const sites_s kSites[4] = {
    {{1, 0}, {0, 0}, {1, 1}, {0, 1}},  // G B / R G
    {{0, 1}, {0, 0}, {1, 1}, {1, 0}},  // G R / B G
    {{1, 1}, {0, 1}, {1, 0}, {0, 0}},  // B G / G R
    {{0, 0}, {0, 1}, {1, 0}, {1, 1}},  // R G / G B
};

struct halfSizeCell_s {
    const mosaic_s& m;
    i64 rows, i, j;
    // The row two away from a site's row toward the cell's centre side, mirrored at the rectangle's ends.
    i64 farRow(int dr) const {
        if (dr == 0) return 2 * i + 2 == rows ? 2 * i : 2 * i + 2;
        return i == 0 ? 1 : 2 * i - 1;
    }
    i64 farColumn(int dc) const { return dc == 0 ? 2 * j + 2 : 2 * j - 1; }
    // The 9, 3, 3, 1 weighted sum of a site and its far neighbours (16 times the value).
    i64 bilinearSum(const int* site) const {
        const i64 y = 2 * i + site[0], x = 2 * j + site[1], fy = farRow(site[0]), fx = farColumn(site[1]);
        return 9 * m(y, x) + 3 * m(fy, x) + 3 * m(y, fx) + m(fy, fx);
    }
    i64 interior(const int* site) const { return (bilinearSum(site) + 8) >> 4; }
    // First column: only a far row below and a far column to the right.
    i64 firstColumn(const int* site) const {
        const i64 y = 2 * i + site[0], x = site[1];
        const bool down = site[0] == 0, right = site[1] == 0;
        if (down && right) return interior(site);
        if (down) return (3 * m(y, x) + m(farRow(0), x) + 2) >> 2;
        if (right) return (3 * m(y, x) + m(y, farColumn(0)) + 2) >> 2;
        return m(y, x);
    }
    // Last column: a second-row site blends with the row above; a first-row site is taken as it is.
    i64 lastColumn(const int* site) const {
        const i64 y = 2 * i + site[0], x = 2 * j + site[1];
        if (site[0] == 0) return m(y, x);
        return (3 * m(y, x) + m(farRow(1), x) + 2) >> 2;
    }
};

}  // namespace

void bayerV2HalfSizeImage(const bayerV2Context_s* ctx, bayerV2Workspace_s* ws) {
    const bayerV2PlaneRect_s& r = ws->halfSize;
    if (ctx->cfaPhase < 0 || ctx->cfaPhase > 3) return;
    const sites_s& s = kSites[ctx->cfaPhase];
    const bool mainDiagonal = ctx->cfaPhase <= 1;
    const mosaic_s m{r.mosaic, r.mosaicRowBytes};
    const i64 cellsX = i64(r.width / 2), rows = i64(r.rows) & ~i64(1);
    for (i64 i = 0; 2 * i + 1 < rows; ++i) {
        uint16_t* out = v2Row(r.target, r.targetRowBytes, i);
        for (i64 j = 0; j < cellsX; ++j) {
            const halfSizeCell_s c{m, rows, i, j};
            i64 R, G, B;
            if (j == 0) {
                R = c.firstColumn(s.r);
                B = c.firstColumn(s.b);
                const i64 y = 2 * i, fy = c.farRow(0);
                if (mainDiagonal)
                    G = (((9 * m(y, 0) + 3 * m(y, 2) + 3 * m(fy, 0) + m(fy, 2) + 16 * m(y + 1, 1) + 8) >> 4) + 1) >> 1;
                else
                    G = (((3 * m(y, 1) + m(fy, 1) + 3 * m(y + 1, 0) + m(y + 1, 2) + 2) >> 2) + 1) >> 1;
            } else if (j == cellsX - 1) {
                R = c.lastColumn(s.r);
                B = c.lastColumn(s.b);
                G = (m(2 * i + s.g1[0], 2 * j + s.g1[1]) + m(2 * i + s.g2[0], 2 * j + s.g2[1]) + 1) >> 1;
            } else {
                R = c.interior(s.r);
                B = c.interior(s.b);
                G = (((c.bilinearSum(s.g1) + c.bilinearSum(s.g2) + 8) >> 4) + 1) >> 1;
            }
            out[3 * j] = uint16_t(R);
            out[3 * j + 1] = uint16_t(G);
            out[3 * j + 2] = uint16_t(B);
        }
    }
}

void bayerV2DetailNormaliser(int64_t N, uint32_t& shift, uint32_t& rounding, uint32_t& scale,
                             const uint32_t* reciprocalTable) {
    uint32_t k = 0;
    while ((N >> k) > 4095) ++k;
    shift = k;
    rounding = k == 0 ? 0 : uint32_t(1) << (k - 1);
    scale = uint32_t((uint64_t(reciprocalTable[(N + rounding) >> k]) + 1024) >> 11);
}

void bayerV2HighFrequencyDetail(const bayerV2Context_s* ctx, bayerV2Workspace_s* ws) {
    const bayerV2PlaneRect_s& r = ws->detail;
    const bayerV2DetailParams_s& p = ctx->detail;
    const mosaic_s m{r.mosaic, r.mosaicRowBytes};
    const i64 W = i64(r.width), H = i64(r.rows);
    const i64 cellRows = H / 2, cellColumns = W / 2;
    for (i64 i = 0; i < cellRows; ++i) std::fill_n(v2Row(r.target, r.targetRowBytes, i), cellColumns, uint16_t(0));
    if (H < 7 || W < 7) return;
    // The normaliser changes only when N leaves the range of the last one.
    int64_t lastN = -1;
    uint32_t k = 0, rounding = 0, scale = 0;
    for (i64 i = 1; 2 * i < H - 4; ++i) {
        uint16_t* out = v2Row(r.target, r.targetRowBytes, i);
        for (i64 j = 1; 2 * j < W - 4; ++j) {
            const i64 y = 2 * i, x = 2 * j;
            i64 ay = y, ax = x, by = y + 1, bx = x + 1;
            if (!p.greenOnMainDiagonal) ax = x + 1, bx = x;
            auto laplace = [&](i64 gy, i64 gx) {
                return ((m(gy - 1, gx - 1) + m(gy - 1, gx + 1) + m(gy + 1, gx - 1) + m(gy + 1, gx + 1) + 2) >> 2) - m(gy, gx);
            };
            const i64 La = laplace(ay, ax), Lb = laplace(by, bx);
            const i64 D = La * La + Lb * Lb;
            const i64 s = p.sigmaTable[p.sqrtTable[(m(ay, ax) + m(by, bx) + 1) >> 1]];
            const i64 N = 18 * s * s;
            uint32_t kk, rr, ss;
            if (N > p.floor) {
                if (N != lastN) {
                    bayerV2DetailNormaliser(N, k, rounding, scale, p.reciprocalTable);
                    lastN = N;
                }
                kk = k, rr = rounding, ss = scale;
            } else {
                kk = p.floorShift, rr = p.floorRound, ss = p.floorScale;
            }
            const i64 q = ((((D + rr) >> kk) * i64(ss)) + 32) >> 6;
            out[j] = uint16_t(std::clamp<i64>((q - 65534) >> 2, 0, 32768));
        }
    }
}
