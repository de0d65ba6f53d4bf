// Per-pixel interpolation directions (judged on the green plane over 5 x 5 windows, then on the nearest
// red and blue photosites where that is not clear) and the high-frequency map of detail level and pair
// ratio energy per 2 x 2 cell.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "recon/superccd/SuperCCDV2Context.h"
#include "recon/superccd/SuperCCDV2Planes.h"

using namespace superccd;

namespace {

struct energies_s {
    float v = 0, h = 0, rising = 0, falling = 0;  // Ev, Eh, E/ (pairs (r, c), (r - 1, c + 1)), E\ .
};

// The ratio of two energies; equal energies, both 0 included, read as 1.
float ratio(float a, float b) {
    if (a == b) return 1.0f;
    return b > 0.0f ? a / b : INFINITY;
}

// The winning code and the best ratio of a set of energies; false when best stays below the threshold.
bool judge(const energies_s& e, float threshold, uint8_t& code, float& best) {
    float r1, r2;
    uint8_t s1, s2;
    if (e.v >= e.h) r1 = ratio(e.v, e.h), s1 = 0;
    else r1 = ratio(e.h, e.v), s1 = 2;
    if (e.falling >= e.rising) r2 = ratio(e.falling, e.rising), s2 = 1;
    else r2 = ratio(e.rising, e.falling), s2 = 3;
    code = r2 > r1 ? s2 : s1;
    best = std::max(r1, r2);
    return best >= threshold;
}

struct sample_s {
    int dy, dx;
};

// Sample sets of the second judgement by pixel class: first (colour s), second (the other colour).
struct sampleSet_s {
    int count;
    sample_s s[8];
    float wv, wh, wFalling, wRising;
};
const sampleSet_s kSets[4][2] = {
    {{8, {{-3, -3}, {-3, 1}, {-1, -1}, {-1, 3}, {1, -3}, {1, 1}, {3, -1}, {3, 3}}, 1, 1, 1.6f, 2},
     {8, {{-3, -1}, {-3, 3}, {-1, -3}, {-1, 1}, {1, -1}, {1, 3}, {3, -3}, {3, 1}}, 1, 1, 2, 1.6f}},
    {{6, {{-2, -3}, {-2, 1}, {0, -1}, {0, 3}, {2, -3}, {2, 1}}, 1.5f, 1, 1, 1},
     {6, {{-2, -1}, {-2, 3}, {0, -3}, {0, 1}, {2, -1}, {2, 3}}, 1.5f, 1, 1, 1}},
    {{6, {{-3, -2}, {-3, 2}, {-1, 0}, {1, -2}, {1, 2}, {3, 0}}, 1, 1.5f, 1, 1},
     {6, {{-3, 0}, {-1, -2}, {-1, 2}, {1, 0}, {3, -2}, {3, 2}}, 1, 1.5f, 1, 1}},
    {{5, {{0, 0}, {-2, -2}, {-2, 2}, {2, -2}, {2, 2}}, 1, 1, 1, 1}, {4, {{-2, 0}, {0, -2}, {0, 2}, {2, 0}}, 1, 1, 1, 1}},
};

int64_t setMean(int64_t S, int n) {
    switch (n) {
        case 8: return (S + 4) >> 3;
        case 6: return (S * 683 + 2048) >> 12;
        case 5: return (S * 819 + 2048) >> 12;
        default: return (S + 2) >> 2;
    }
}

// The first judgement's window for one 4 x 4 phase: its main photosites in raster order, each with the
// partners of its pairs inside the window (vertical, horizontal, rising, falling, in that order).
struct windowSite_s {
    int dy, dx;
    int pairs;
    int pdy[4], pdx[4], energy[4];
};
struct windowPlan_s {
    int count;
    windowSite_s sites[25];
};

void planWindows(const uint8_t* map, windowPlan_s plans[16]) {
    auto main = [&](int y, int x) { return superCCDClass(map, uint64_t(y & 3), uint64_t(x & 3)) <= 2; };
    for (int py = 0; py < 4; ++py)
        for (int px = 0; px < 4; ++px) {
            windowPlan_s& plan = plans[4 * py + px];
            plan.count = 0;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    if (!main(py + dy, px + dx)) continue;
                    windowSite_s& site = plan.sites[plan.count++];
                    site.dy = dy, site.dx = dx, site.pairs = 0;
                    const int partner[4][2] = {{dy + 2, dx}, {dy, dx + 2}, {dy - 1, dx + 1}, {dy + 1, dx + 1}};
                    for (int k = 0; k < 4; ++k) {
                        const int ry = partner[k][0], rx = partner[k][1];
                        if (ry < -2 || ry > 2 || rx > 2 || !main(py + ry, px + rx)) continue;
                        site.pdy[site.pairs] = ry, site.pdx[site.pairs] = rx, site.energy[site.pairs] = k;
                        ++site.pairs;
                    }
                }
        }
}

void putCode(const superCCDV2Plane_s& map, int64_t y, int64_t x, uint8_t code) {
    uint8_t& b = map.base[uint64_t(y) * map.rowBytes + uint64_t(x) / 2];
    b = (x & 1) ? uint8_t((b & 0x0F) | (code << 4)) : uint8_t((b & 0xF0) | code);
}

}  // namespace

void superCCDV2ClassifyDirections(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageDirections];
    const planeView_s M{v.mosaic.base, v.mosaic.rowBytes}, G{v.greenPlane.base, v.greenPlane.rowBytes};
    const int64_t W = int64_t(v.width), H = int64_t(v.height);
    const superCCDV2DirectionParams_s& p = c->direction;
    const float* T = p.reciprocalFloat;
    const uint16_t* Q = p.sqrtTable;
    for (int64_t y = 0; y < H; ++y) std::memset(v.directionMap.base + uint64_t(y) * v.directionMap.rowBytes, 0x44, size_t((W + 1) / 2));
    windowPlan_s plans[16];
    planWindows(p.map, plans);
    auto d = [&](int64_t a, int64_t b) { return float(b - a) * T[a + b]; };
    auto gate = [&](const uint16_t* noise, int64_t mean, int64_t contrast) {
        return contrast >= ((int64_t(noise[Q[mean]]) * p.nf + 32768) >> 16);
    };
    for (int64_t y = 3; y <= H - 4; ++y)
        for (int64_t x = 3; x <= W - 4; ++x) {
            // First judgement: the main photosites of the 5 x 5 window on the green plane.
            int64_t S = 0, lo = INT64_MAX, hi = INT64_MIN;
            float energy[4] = {0, 0, 0, 0};
            const windowPlan_s& plan = plans[4 * (y & 3) + (x & 3)];
            const int64_t n = plan.count;
            for (int i = 0; i < plan.count; ++i) {
                const windowSite_s& site = plan.sites[i];
                const int64_t g = G.at(y + site.dy, x + site.dx);
                S += g;
                lo = std::min(lo, g);
                hi = std::max(hi, g);
                for (int k = 0; k < site.pairs; ++k) {
                    const float dd = d(g, G.at(y + site.pdy[k], x + site.pdx[k]));
                    energy[site.energy[k]] += dd * dd;
                }
            }
            energies_s e;
            e.v = energy[0], e.h = energy[1], e.rising = energy[2], e.falling = energy[3];
            const int64_t mean = n == 13 ? (S * 315 + ((S * 315) >> 12) + 2048) >> 12
                                         : (S * 341 + ((S * 341) >> 10) + 2389) >> 12;
            uint8_t code;
            float best;
            if (gate(p.noise[1], std::clamp<int64_t>(mean, 0, 65535), hi - lo) && judge(e, p.lowThreshold, code, best)) {
                putCode(v.directionMap, y, x, code);
                continue;
            }
            // Second judgement: the nearest photosites of each colour on the mosaic.
            const bool odd = (y & 1) != 0;
            const bool oddColumn = ((p.layout4 ? x + 1 : x) & 1) != 0;
            const int cls = !odd ? (oddColumn ? 1 : 3) : (oddColumn ? 0 : 2);
            const int s = int(((y >> 1) ^ ((p.layout4 ? x + 1 : x) >> 1)) & 1);
            uint8_t result = 4;
            bool firstCode = false;
            float firstBest = 0;
            for (int set = 0; set < 2; ++set) {
                const sampleSet_s& ss = kSets[cls][set];
                const uint16_t* noise = p.noise[(set == 0 ? s : 1 - s) ? 2 : 0];
                int64_t sum = 0, mn = INT64_MAX, mx = INT64_MIN, value[8];
                for (int i = 0; i < ss.count; ++i) {
                    value[i] = M.at(y + ss.s[i].dy, x + ss.s[i].dx);
                    sum += value[i];
                    mn = std::min(mn, value[i]);
                    mx = std::max(mx, value[i]);
                }
                if (!gate(noise, std::clamp<int64_t>(setMean(sum, ss.count), 0, 65535), mx - mn)) continue;
                energies_s se;
                for (int a = 0; a < ss.count; ++a)
                    for (int b = a + 1; b < ss.count; ++b) {
                        const int dy = ss.s[b].dy - ss.s[a].dy, dx = ss.s[b].dx - ss.s[a].dx;
                        float* energy = nullptr;
                        if (dx == 0) energy = &se.v;
                        else if (dy == 0) energy = &se.h;
                        else if (dy == -dx) energy = &se.rising;
                        else if (dy == dx) energy = &se.falling;
                        if (!energy) continue;
                        bool between = false;
                        for (int m = 0; m < ss.count && !between; ++m) {
                            if (m == a || m == b) continue;
                            const int my = ss.s[m].dy - ss.s[a].dy, mxo = ss.s[m].dx - ss.s[a].dx;
                            // On the segment strictly between a and b.
                            if (my * dx != mxo * dy) continue;
                            const int t = dx != 0 ? mxo * (dx > 0 ? 1 : -1) : my * (dy > 0 ? 1 : -1);
                            const int len = dx != 0 ? std::abs(dx) : std::abs(dy);
                            between = t > 0 && t < len;
                        }
                        if (between) continue;
                        const float dd = d(value[a], value[b]);
                        *energy += dd * dd;
                    }
                se.v *= ss.wv;
                se.h *= ss.wh;
                se.falling *= ss.wFalling;
                se.rising *= ss.wRising;
                uint8_t sc;
                float sb;
                if (!judge(se, p.lowThreshold, sc, sb)) continue;
                if (set == 0) {
                    result = sc;
                    firstCode = true;
                    firstBest = sb;
                } else if (!(firstCode && firstBest > sb)) {
                    result = sc;
                }
            }
            putCode(v.directionMap, y, x, result);
        }
}

void superCCDV2HighFrequencySignal(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageHighFrequency];
    const planeView_s M{v.mosaic.base, v.mosaic.rowBytes};
    const superCCDV2HighFrequencyParams_s& p = c->highFrequency;
    const int64_t CW = int64_t(v.width) / 2, CH = int64_t(v.height) / 2, k = p.k;
    for (int64_t i = 0; i < CH; ++i)
        for (int64_t j = 0; j < CW; ++j) {
            uint16_t cell[2] = {0, 0};
            if (i > 0 && j > 0 && i < CH - 1 && j < CW - 1) {
                const int64_t cy = 2 * i + 1, cx = 2 * j + 1 - k;
                auto P = [&](int64_t dy, int64_t dx) { return M.at(cy + dy, cx + dx); };
                const int64_t cv = P(0, 0), N = P(-2, 0), S = P(2, 0), Wv = P(0, -2), E = P(0, 2);
                const int64_t NW = P(-1, -1), NE = P(-1, 1), SW = P(1, -1), SE = P(1, 1);
                auto pairRatio = [](int64_t a, int64_t b) {
                    const int64_t lo = std::min(a, b), hi = std::max(a, b);
                    return lo >= 100 ? (16 * hi) / lo : 0;
                };
                const int64_t q = pairRatio(NE, SW), q2 = pairRatio(NW, SE);
                const int64_t energy = std::min<int64_t>(q * q + q2 * q2, 65535);
                const int64_t L = (cv + ((N + S + Wv + E + 2) >> 2) + 1) >> 1;
                // Held where 6 n^2 still fits 64 bits (a noise factor far beyond any camera's).
                const int64_t n = std::clamp<int64_t>((int64_t(p.greenNoise[p.sqrtTable[L]]) * p.nf + 2048) >> 12,
                                                      -(int64_t(1) << 30), int64_t(1) << 30);
                const uint64_t V = uint64_t(6 * n * n);
                uint64_t s = p.s0, r = p.r0, R = p.R0;
                if (V > p.V0) {
                    s = 0;
                    for (uint64_t t = V; t > 4095; t >>= 1) ++s;
                    r = s ? uint64_t(1) << (s - 1) : 0;
                    R = (uint64_t(p.reciprocal[std::min<uint64_t>((V + r) >> s, kV2ReciprocalEntries - 1)]) + 1024) >> 11;
                }
                const uint64_t Ed = uint64_t((cv - N) * (cv - N) + (cv - Wv) * (cv - Wv) + (cv - E) * (cv - E) +
                                             (cv - S) * (cv - S) + (NE - SW) * (NE - SW) + (NW - SE) * (NW - SE));
                const uint64_t a = ((Ed + r) >> s) * R;
                const int64_t b = int64_t((a + 32) >> 6);
                const int64_t detail = ((8 * b - 1048560) >> 5) + 16384;
                cell[0] = uint16_t(std::clamp<int64_t>(detail, 0, 32768));
                cell[1] = uint16_t(energy);
            }
            std::memcpy(v.highFrequencyMap.base + uint64_t(i) * v.highFrequencyMap.rowBytes + uint64_t(j) * 4, cell, 4);
        }
}
