// The half-size colour image: one red, green and blue value per 2 x 2 cell of the mosaic, each colour the
// mean of its pair corrected by the ratio of the cell's green to the green along the local gradient, in
// proportion to the colour contrast; border cells from the photosites that lie inside the region.

#include <algorithm>
#include <cstring>

#include "recon/superccd/SuperCCDV2Context.h"
#include "recon/superccd/SuperCCDV2Planes.h"

using namespace superccd;

namespace {

inline int64_t mean2(int64_t a, int64_t b) { return (a + b + 1) >> 1; }
inline int64_t w31(int64_t a, int64_t b) { return (3 * a + b + 2) >> 2; }

inline void putCell(const superCCDV2Plane_s& plane, uint64_t i, uint64_t j, int64_t r, int64_t g, int64_t b) {
    const uint16_t v[3] = {uint16_t(std::clamp<int64_t>(r, 0, 65535)), uint16_t(std::clamp<int64_t>(g, 0, 65535)),
                           uint16_t(std::clamp<int64_t>(b, 0, 65535))};
    std::memcpy(plane.base + i * plane.rowBytes + j * 6, v, 6);
}

// The blend of a mean toward its estimate by the weight w (0..65535), floor division by 65536.
inline int64_t toward(int64_t from, int64_t to, int64_t w) { return from + (((to - from) * w + 32768) >> 16); }

}  // namespace

void superCCDV2InterpolateByGradient(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageGradient];
    const planeView_s M{v.mosaic.base, v.mosaic.rowBytes};
    const int64_t W = int64_t(v.width), H = int64_t(v.height);
    const int64_t CW = W / 2, CH = H / 2;
    const int64_t k = c->gradient.k;
    const uint16_t* root = c->gradient.sqrtTable;
    if (CW < 3 || CH < 3) {
        for (int64_t i = 0; i < CH; ++i)
            for (int64_t j = 0; j < CW; ++j) putCell(v.halfSizeRGB, uint64_t(i), uint64_t(j), 0, 0, 0);
        return;
    }
    for (int64_t i = 0; i < CH; ++i)
        for (int64_t j = 0; j < CW; ++j) {
            const int64_t cy = 2 * i + 1, cx = 2 * j + 1 - k;
            auto P = [&](int64_t dy, int64_t dx) { return M.at(cy + dy, cx + dx); };
            const int64_t cv = P(0, 0);
            const bool border = i == 0 || j == 0 || i == CH - 1 || j == CW - 1;
            int64_t main, anti, green;
            if (!border) {
                auto g = [&](int r, int s) { return M.at(cy - 2 + 2 * r, cx - 2 + 2 * s); };
                const int64_t gx = (g(0, 2) + 2 * g(1, 2) + g(2, 2)) - (g(0, 0) + 2 * g(1, 0) + g(2, 0));
                const int64_t gy = (g(2, 0) + 2 * g(2, 1) + g(2, 2)) - (g(0, 0) + 2 * g(0, 1) + g(0, 2));
                const int64_t gx2 = (gx * 848 + 1024) >> 11, gy2 = (gy * 848 + 1024) >> 11;
                const uint32_t n = uint32_t(gx2 + gy > 0) + 2 * uint32_t(gx < gy2) + 4 * uint32_t(gy2 + gx < 0) +
                                   8 * uint32_t(gy < gx2);
                const uint32_t d = (0xFA1144AFu >> (2 * n)) & 3;
                int64_t gref;
                switch (d) {
                    case 0: gref = (g(1, 0) + 2 * cv + g(1, 2) + 2) >> 2; break;
                    case 2: gref = (g(0, 1) + 2 * cv + g(2, 1) + 2) >> 2; break;
                    case 3: gref = (g(0, 0) + 2 * cv + g(2, 2) + 2) >> 2; break;
                    default: gref = (g(0, 2) + 2 * cv + g(2, 0) + 2) >> 2; break;
                }
                const int64_t NW = P(-1, -1), NE = P(-1, 1), SW = P(1, -1), SE = P(1, 1);
                const int64_t Mm = mean2(NW, SE), Ma = mean2(NE, SW);
                int64_t Xm = Mm, Xa = Ma;
                if (gref != 0) {
                    const auto ratio = [&](int64_t m) {
                        return std::min<int64_t>(int64_t(uint32_t(uint32_t(m) * uint32_t(cv)) / uint32_t(gref)), 65535);
                    };
                    if (d == 0 || d == 2 || d == 3) Xm = ratio(Mm);
                    if (d == 0 || d == 2 || d == 1) Xa = ratio(Ma);
                }
                const int64_t e1 = (NE - SW + 2) >> 2, e2 = (NW - SE + 2) >> 2;
                const int64_t q = e1 * e1 + e2 * e2;
                const int64_t weight = root[std::min<int64_t>(q >> 8, 65535)];
                const int64_t Gs = (2732 * cv + 341 * (g(0, 1) + g(2, 1) + g(1, 0) + g(1, 2)) + 2048) >> 12;
                green = toward(Gs, cv, weight);
                main = toward(Mm, Xm, weight);
                anti = toward(Ma, Xa, weight);
            } else {
                const int64_t N = i == 0 ? cv : P(-2, 0), S = i == CH - 1 ? cv : P(2, 0);
                const int64_t Wg = j == 0 ? cv : P(0, -2), E = j == CW - 1 ? cv : P(0, 2);
                green = (2732 * cv + 341 * (N + S + Wg + E) + 2048) >> 12;
                const bool top = i == 0, bottom = i == CH - 1, first = j == 0, last = j == CW - 1;
                auto NW = [&] { return P(-1, -1); };
                auto NE = [&] { return P(-1, 1); };
                auto SW = [&] { return P(1, -1); };
                auto SE = [&] { return P(1, 1); };
                if (k == 0) {
                    if (top && !last) main = mean2(NW(), SE()), anti = mean2(NE(), SW());
                    else if (top) main = NW(), anti = SW();
                    else if (first && !bottom) main = mean2(NW(), SE()), anti = mean2(NE(), SW());
                    else if (last && !bottom && i <= CH - 3) main = w31(NW(), P(3, -1)), anti = w31(SW(), P(-3, -1));
                    else if (last && !bottom) main = w31(NW(), P(1, -3)), anti = w31(SW(), P(-3, -1));
                    else if (j == 0) main = w31(NW(), P(-1, 3)), anti = w31(NE(), P(-3, -1));
                    else if (last) main = NW(), anti = mean2(P(-1, -3), P(-3, -1));
                    else if (j % 2 == 0 && j < CW - 2) main = w31(NW(), P(-1, 3)), anti = w31(NE(), P(-1, -3));
                    else if (j == CW - 2) main = w31(NW(), P(-3, 1)), anti = w31(NE(), P(-1, -3));
                    else main = mean2(NW(), P(-1, 3)), anti = w31(NE(), P(-1, -3));
                } else {
                    if (top && first) main = w31(SE(), P(-1, 3)), anti = w31(NE(), P(3, 1));
                    else if (top) main = mean2(NW(), SE()), anti = mean2(NE(), SW());
                    else if (first && !bottom && i <= CH - 3) main = w31(SE(), P(-3, 1)), anti = w31(NE(), P(3, 1));
                    else if (first && !bottom) main = w31(SE(), P(-3, 1)), anti = NE();
                    else if (last && !bottom) main = mean2(NW(), SE()), anti = mean2(NE(), SW());
                    else if (first) main = mean2(P(-3, 1), P(-1, 3)), anti = NE();
                    else if (last) main = w31(NW(), P(-3, 1)), anti = w31(NE(), P(-1, -3));
                    else if (j == 1) main = w31(NW(), P(-1, 3)), anti = w31(NE(), P(-3, -1));
                    else main = w31(NW(), P(-1, 3)), anti = w31(NE(), P(-1, -3));
                }
            }
            const bool mainIsRed = ((i + j) & 1) == 0;
            putCell(v.halfSizeRGB, uint64_t(i), uint64_t(j), mainIsRed ? main : anti, green, mainIsRed ? anti : main);
        }
}
