// Direction smoothing: the three finished planes smoothed along the orientation of the direction map,
// sharpened across it, blurred in flat areas and blended with the unsmoothed values. Every output reads the
// planes as they were before the stage (a window of five row copies per plane).
//
// Products are 64-bit and results are kept to 0..65535, whatever the smoothing and contrast amounts.

#include <algorithm>
#include <cstring>

#include "recon/v3/BayerV3Context.h"

namespace {

// Rows r - 2 .. r + 2 of one plane as they were before the stage.
struct window_s {
    const uint16_t* row[5];
    int64_t at(int dy, int64_t x) const { return row[dy + 2][x]; }
};

inline int64_t pairAt(const window_s& p, int64_t x, int dy, int dx) { return p.at(dy, x + dx) + p.at(-dy, x - dx); }

// The along (S) and across (T) values of orientation k at column x.
void orientedValues(const window_s& p, int64_t x, uint32_t k, bool lowContrast, int64_t& S, int64_t& T) {
    const int64_t P = p.at(0, x);
    if (lowContrast && (k & 1) == 0) {
        // Five-tap lines along the step (a, b) as (dy, dx).
        auto line = [&](int a, int b) {
            return (pairAt(p, x, 2 * a, 2 * b) + 4 * pairAt(p, x, a, b) + 6 * P + 8) >> 4;
        };
        static constexpr int kSteps[4][2][2] = {{{0, 1}, {1, 0}}, {{1, 1}, {1, -1}}, {{1, 0}, {0, 1}}, {{1, -1}, {1, 1}}};
        S = line(kSteps[k / 2][0][0], kSteps[k / 2][0][1]);
        T = line(kSteps[k / 2][1][0], kSteps[k / 2][1][1]);
        return;
    }
    if (lowContrast) {
        // Pairs A, D, N, E of S and of T, as (dy, dx) of one sample of each pair.
        static constexpr int kPairs[4][2][4][2] = {
            {{{0, 1}, {1, 1}, {1, 2}, {0, 2}}, {{1, 0}, {1, -1}, {2, -1}, {2, 0}}},
            {{{1, 0}, {1, 1}, {2, 1}, {2, 0}}, {{0, 1}, {1, -1}, {1, -2}, {0, 2}}},
            {{{1, 0}, {1, -1}, {2, -1}, {2, 0}}, {{0, 1}, {1, 1}, {1, 2}, {0, 2}}},
            {{{0, 1}, {1, -1}, {1, -2}, {0, 2}}, {{1, 0}, {1, 1}, {2, 1}, {2, 0}}},
        };
        auto F = [&](const int (&q)[4][2]) {
            return (6144 * P + 2389 * pairAt(p, x, q[0][0], q[0][1]) + 1707 * pairAt(p, x, q[1][0], q[1][1]) +
                    597 * pairAt(p, x, q[2][0], q[2][1]) + 427 * pairAt(p, x, q[3][0], q[3][1]) + 8192) >> 14;
        };
        S = F(kPairs[k / 2][0]);
        T = F(kPairs[k / 2][1]);
        return;
    }
    const int64_t horizontal = pairAt(p, x, 0, 1), vertical = pairAt(p, x, 1, 0);
    const int64_t mainDiagonal = pairAt(p, x, 1, 1), antiDiagonal = pairAt(p, x, 1, -1);
    switch (k) {
        case 0: S = (horizontal + 2 * P + 2) >> 2, T = (vertical + 2 * P + 2) >> 2; return;
        case 2: S = (mainDiagonal + 2 * P + 2) >> 2, T = (antiDiagonal + 2 * P + 2) >> 2; return;
        case 4: S = (vertical + 2 * P + 2) >> 2, T = (horizontal + 2 * P + 2) >> 2; return;
        case 6: S = (antiDiagonal + 2 * P + 2) >> 2, T = (mainDiagonal + 2 * P + 2) >> 2; return;
        case 1:
            S = (4096 * P + 1195 * horizontal + 853 * mainDiagonal + 4096) >> 13;
            T = (4096 * P + 1195 * vertical + 853 * antiDiagonal + 4096) >> 13;
            return;
        case 3:
            S = (4096 * P + 1195 * vertical + 853 * mainDiagonal + 4096) >> 13;
            T = (4096 * P + 1195 * horizontal + 853 * antiDiagonal + 4096) >> 13;
            return;
        case 5:
            S = (4096 * P + 1195 * vertical + 853 * antiDiagonal + 4096) >> 13;
            T = (4096 * P + 1195 * horizontal + 853 * mainDiagonal + 4096) >> 13;
            return;
        default:
            S = (1024 * P + 341 * horizontal + 171 * antiDiagonal + 1024) >> 11;
            T = (1024 * P + 341 * vertical + 171 * mainDiagonal + 1024) >> 11;
            return;
    }
}

int64_t binomial3(const window_s& p, int64_t x) {
    static constexpr int64_t kW[3] = {1, 2, 1};
    int64_t sum = 8;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) sum += kW[dy + 1] * kW[dx + 1] * p.at(dy, x + dx);
    return sum >> 4;
}

int64_t binomial5(const window_s& p, int64_t x) {
    static constexpr int64_t kB[5] = {1, 4, 6, 4, 1};
    int64_t sum = 128;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) sum += kB[dy + 2] * kB[dx + 2] * p.at(dy, x + dx);
    return sum >> 8;
}

// The stage's row set-up shared by both forms: five row copies per plane in the scratch rows 5 p .. 5 p + 4.
struct rows_s {
    const bayerV3Workspace_s* w;
    uint16_t* planes[3];
    uint16_t* slot(uint32_t plane, uint64_t y) const {
        return planeAt(w->smoothScratch, w->planeRowBytes, 5 * plane + y % 5, 0);
    }
    void load(uint64_t y) const {
        for (uint32_t k = 0; k < 3; ++k)
            std::memcpy(slot(k, y), planeAt(planes[k], w->smoothStagePlaneRowBytes, y, 0),
                        size_t(w->smoothStageWidth) * sizeof(uint16_t));
    }
    void windows(uint64_t r, window_s p[3]) const {
        for (uint32_t k = 0; k < 3; ++k)
            for (int i = 0; i < 5; ++i) p[k].row[i] = slot(k, r - 2 + uint64_t(i));
    }
    const uint8_t* map(uint64_t y) const { return w->smoothStageMap + y * w->smoothStageMapRowBytes; }
    uint16_t* out(uint32_t plane, uint64_t r) const { return planeAt(planes[plane], w->smoothStagePlaneRowBytes, r, 0); }
};

inline int64_t blended(int64_t P, int64_t Q, int64_t factor) {
    return std::clamp<int64_t>(P + (((Q - P) * factor + 8192) >> 14), 0, 65535);
}

// The results Q of the three planes at column x; false when the sample keeps its value.
bool sampleResults(const bayerV3Context_s* c, const window_s p[3], const uint8_t* above, const uint8_t* here,
                   const uint8_t* below, uint64_t x, int64_t Q[3]) {
    const uint8_t v = here[x];
    enum { kOriented, kFlat, kFullyFlat } kind;
    if (v == 8) {
        bool all = c->smoothDirectionHack != 0;
        for (int dx = -1; dx <= 1 && all; ++dx) all = above[x + dx] == 8 && here[x + dx] == 8 && below[x + dx] == 8;
        kind = all ? kFullyFlat : kFlat;
    } else {
        if ((v & 15) >= 8) return false;
        kind = kOriented;
    }
    const uint32_t k = v & 15;
    const bool lowContrast = c->smoothDirectionHack != 0 && (v & 0x10) != 0;
    const int64_t gain = (k & 1) ? c->improveContrastFactorIntermediate : c->improveContrastFactor;
    for (uint32_t plane = 0; plane < 3; ++plane) {
        if (kind == kFullyFlat) {
            Q[plane] = binomial5(p[plane], int64_t(x));
        } else if (kind == kFlat) {
            Q[plane] = binomial3(p[plane], int64_t(x));
        } else {
            int64_t S, T;
            orientedValues(p[plane], int64_t(x), k, lowContrast, S, T);
            Q[plane] = std::clamp<int64_t>(S + (((S - T) * gain + 2048) >> 12), 0, 65535);
        }
    }
    return true;
}

void smoothSample(const bayerV3Context_s* c, const rows_s& rows, const window_s p[3], uint64_t r, uint64_t x) {
    int64_t Q[3];
    if (!sampleResults(c, p, rows.map(r - 1), rows.map(r), rows.map(r + 1), x, Q)) return;
    for (uint32_t plane = 0; plane < 3; ++plane)
        rows.out(plane, r)[x] = uint16_t(blended(p[plane].at(0, int64_t(x)), Q[plane], c->smoothingFactor));
}

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/v3/BayerV3SmoothVector.inc"
#include "platform/simd/ForEachTarget.h"

void bayerV3SmoothDirectionsWide(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    const uint64_t width = w->smoothStageWidth, height = w->smoothStageHeight;
    if (width < 5 || height < 5) return;
    const rows_s rows{w, {w->smoothStageRed, w->smoothStageGreen, w->smoothStageBlue}};
    for (uint64_t y = 0; y < 5; ++y) rows.load(y);
    for (uint64_t r = 2; r + 2 < height; ++r) {
        if (r >= 3) rows.load(r + 2);
        window_s p[3];
        rows.windows(r, p);
        for (uint64_t x = 2; x + 2 < width; ++x) smoothSample(c, rows, p, r, x);
    }
}

void bayerV3SmoothDirectionsNarrow(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    TELMORA_SIMD_CHOOSE(c->target, smoothNarrow)(c, w);
}
