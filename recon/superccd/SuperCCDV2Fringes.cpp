// Colour fringes: cells whose two same-colour photosites differ by more than the noise allows in bright
// areas are marked on the mosaic, and each marked cell of the half-size image takes a colour from its
// 5 x 5 neighbourhood (the group it is close to, else the majority, else the mean).

#include <algorithm>
#include <cstring>

#include "recon/superccd/SuperCCDV2Context.h"
#include "recon/superccd/SuperCCDV2Planes.h"

using namespace superccd;

void superCCDV2DetectFringes(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageFringeDetection];
    const planeView_s M{v.mosaic.base, v.mosaic.rowBytes};
    const superCCDV2FringeParams_s& p = c->fringe;
    const uint16_t* Q = p.sqrtTable;
    const int64_t CW = int64_t(v.width) / 2, CH = int64_t(v.height) / 2, k = p.k;
    for (int64_t i = 1; i < CH - 1; ++i)
        for (int64_t j = 1; j < CW - 1; ++j) {
            const int64_t cy = 2 * i + 1, cx = 2 * j + 1 - k;
            const int64_t NW = Q[M.at(cy - 1, cx - 1)], SE = Q[M.at(cy + 1, cx + 1)];
            const int64_t NE = Q[M.at(cy - 1, cx + 1)], SW = Q[M.at(cy + 1, cx - 1)];
            const int64_t green = Q[M.at(cy, cx)];
            const int64_t mMain = (NW + SE + 1) >> 1, mAnti = (NE + SW + 1) >> 1;
            const bool mainRed = ((i + j) & 1) == 0;
            const int64_t red = mainRed ? mMain : mAnti, blue = mainRed ? mAnti : mMain;
            const int64_t Y = 1225 * red + 2404 * green + 467 * blue + 2048, L = Y >> 12;
            auto excess = [&](int64_t a, int64_t b, int64_t m, bool isRed) {
                return std::abs(a - b) - ((int64_t(p.noise[isRed ? 0 : 2][m]) * p.nf + 2048) >> 12);
            };
            int64_t e = std::max(excess(NW, SE, mMain, mainRed), excess(NE, SW, mAnti, !mainRed));
            if (Y <= 33554431) e = (e * std::max<int64_t>(L - 4096, 0)) >> 12;
            v.fringeMap.base[uint64_t(i) * v.fringeMap.rowBytes + uint64_t(j)] = e >= ((L * p.t1) >> 16) ? 1 : 0;
        }
}

void superCCDV2CorrectFringes(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageFringeCorrection];
    const superCCDV2FringeParams_s& p = c->fringe;
    const uint16_t* Q = p.sqrtTable;
    const int64_t W = int64_t(v.width), H = int64_t(v.height);
    if (W < 5 || H < 5) return;
    // The window reads the values from before the pass: a copy of the region.
    const uint64_t pitch = (uint64_t(W) * 6 + 15) & ~uint64_t(15);
    if (pitch * uint64_t(H) > v.scratchBytes) return;
    for (int64_t y = 0; y < H; ++y)
        std::memcpy(v.scratch + uint64_t(y) * pitch, v.halfSizeRGB.base + uint64_t(y) * v.halfSizeRGB.rowBytes, size_t(W) * 6);
    auto before = [&](int64_t y, int64_t x, int ch) {
        uint16_t s;
        std::memcpy(&s, v.scratch + uint64_t(y) * pitch + uint64_t(x) * 6 + uint64_t(ch) * 2, 2);
        return int64_t(s);
    };
    for (int64_t r = 2; r < H - 2; ++r)
        for (int64_t x = 2; x < W - 2; ++x) {
            if (v.fringeMap.base[uint64_t(r) * v.fringeMap.rowBytes + uint64_t(x)] == 0) continue;
            int64_t lo[3] = {65535, 65535, 65535}, hi[3] = {0, 0, 0};
            for (int64_t dy = -2; dy <= 2; ++dy)
                for (int64_t dx = -2; dx <= 2; ++dx)
                    for (int ch = 0; ch < 3; ++ch) {
                        lo[ch] = std::min(lo[ch], before(r + dy, x + dx, ch));
                        hi[ch] = std::max(hi[ch], before(r + dy, x + dx, ch));
                    }
            int chosen = 0;
            for (int ch = 1; ch < 3; ++ch)
                if (hi[ch] - lo[ch] > hi[chosen] - lo[chosen]) chosen = ch;
            if (hi[chosen] == lo[chosen]) continue;
            const int64_t split = (hi[chosen] + lo[chosen] + 1) >> 1;
            int64_t sumLo[3] = {}, sumHi[3] = {}, nlo = 0, nhi = 0;
            for (int64_t dy = -2; dy <= 2; ++dy)
                for (int64_t dx = -2; dx <= 2; ++dx) {
                    const bool low = before(r + dy, x + dx, chosen) < split;
                    (low ? nlo : nhi) += 1;
                    for (int ch = 0; ch < 3; ++ch) (low ? sumLo : sumHi)[ch] += before(r + dy, x + dx, ch);
                }
            int64_t meanLo[3], meanHi[3], meanAll[3], cell[3];
            uint64_t dLo = 0, dHi = 0, noise = 0;
            bool muchBrighter = false;
            for (int ch = 0; ch < 3; ++ch) {
                meanLo[ch] = (sumLo[ch] * p.reciprocal[nlo]) >> 15;
                meanHi[ch] = (sumHi[ch] * p.reciprocal[nhi]) >> 15;
                meanAll[ch] = ((sumLo[ch] + sumHi[ch]) * 1311) >> 15;
                cell[ch] = before(r, x, ch);
                const int64_t pc = Q[cell[ch]], pl = Q[std::clamp<int64_t>(meanLo[ch], 0, 65535)],
                              ph = Q[std::clamp<int64_t>(meanHi[ch], 0, 65535)];
                dLo += uint64_t(((pc - pl) >> 1) * ((pc - pl) >> 1));
                dHi += uint64_t(((pc - ph) >> 1) * ((pc - ph) >> 1));
                const int64_t nn = (int64_t(p.rootNoise[ch] ? p.rootNoise[ch][pc] : 0) * p.nf + 2048) >> 12;
                noise += uint64_t(nn * nn);
                muchBrighter |= 3 * pl < ph;
            }
            const int64_t* take = nlo >= 17 ? meanLo : nhi >= 17 ? meanHi : meanAll;
            if (p.method == 2) {
                if (muchBrighter && nlo != 1) take = meanLo;
                else if (9 * dLo < dHi) take = meanLo;
                else if (9 * dHi < dLo) take = meanHi;
            } else {
                if (nlo != 1 && dLo < noise) take = meanLo;
                else if (nhi != 1 && dHi < noise) take = meanHi;
            }
            uint16_t out[3];
            for (int ch = 0; ch < 3; ++ch) out[ch] = uint16_t(std::clamp<int64_t>(take[ch], 0, 65535));
            std::memcpy(v.halfSizeRGB.base + uint64_t(r) * v.halfSizeRGB.rowBytes + uint64_t(x) * 6, out, 6);
        }
}
