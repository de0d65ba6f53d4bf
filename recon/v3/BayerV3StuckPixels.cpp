// Stuck-pixel elimination: isolated hot and dead photosites take a mean of their same-colour neighbours. A
// bright outlier whose adjacent photosites of the other colours are bright too is image detail and stays; a
// dark one is replaced only when it lies further below its darkest neighbour than the noise explains.
//
// Every decision reads the plane as it was when the stage began (a window of row copies), so the order in
// which photosites are visited does not matter.

#include <algorithm>
#include <cstring>

#include "recon/v3/BayerV3Context.h"

namespace {

// The rows y - 2 .. y + 2 around a photosite as they were before the stage.
struct window_s {
    const uint16_t* r[5];
    int32_t at(int dy, int64_t x) const { return r[dy + 2][x]; }
};

struct neighbours_s {
    int32_t sum, largest, smallest;
};

neighbours_s sameColour(const window_s& w, int64_t x, bool green) {
    int32_t v[8];
    if (green) {
        const int32_t g[8] = {w.at(-1, x - 1), w.at(-1, x + 1), w.at(1, x - 1), w.at(1, x + 1),
                              w.at(0, x - 2),  w.at(0, x + 2),  w.at(-2, x),    w.at(2, x)};
        std::copy(g, g + 8, v);
    } else {
        const int32_t s[8] = {w.at(-2, x - 2), w.at(-2, x), w.at(-2, x + 2), w.at(0, x - 2),
                              w.at(0, x + 2),  w.at(2, x - 2), w.at(2, x),   w.at(2, x + 2)};
        std::copy(s, s + 8, v);
    }
    neighbours_s n{0, v[0], v[0]};
    for (int32_t value : v) {
        n.sum += value;
        n.largest = std::max(n.largest, value);
        n.smallest = std::min(n.smallest, value);
    }
    return n;
}

// The four samples of the other colour two rows above and below (rows) or columns left and right
// (columns) of a green site's horizontal or vertical neighbours, and their rounded mean.
struct quad_s {
    int32_t sum;
    int32_t mean() const { return (sum + 2) >> 2; }
    bool tooDark() const { return sum + 2 < 8; }
};

quad_s besideHorizontal(const window_s& w, int64_t x) {
    return {w.at(-2, x - 1) + w.at(-2, x + 1) + w.at(2, x - 1) + w.at(2, x + 1)};
}
quad_s besideVertical(const window_s& w, int64_t x) {
    return {w.at(-1, x - 2) + w.at(-1, x + 2) + w.at(1, x - 2) + w.at(1, x + 2)};
}

// The eight greens around a red or blue site at (+-2, +-1) and (+-1, +-2), rounded mean.
int32_t outerGreens(const window_s& w, int64_t x) {
    return (w.at(-2, x - 1) + w.at(-2, x + 1) + w.at(2, x - 1) + w.at(2, x + 1) + w.at(-1, x - 2) + w.at(-1, x + 2) +
            w.at(1, x - 2) + w.at(1, x + 2) + 4) >> 3;
}

inline int64_t scaledNoise(int32_t noise, int32_t factor) { return (int64_t(noise) * factor) >> 12; }
inline int64_t scaledNoiseRounded(int32_t noise, int32_t factor) { return (int64_t(noise) * factor + 2048) >> 12; }

// The new value of photosite (y, x) at CFA position k.
template <bool Robust>
int32_t decide(const bayerV3Context_s* c, const window_s& w, int64_t x, uint32_t k, bool green) {
    const uint16_t* Q = c->speSqrtTable;
    const uint16_t* N = c->speNoiseTables[k];
    const int32_t centre = w.at(0, x);
    const neighbours_s n = sameColour(w, x, green);
    const int32_t m = (n.sum + 4) >> 3;
    const int32_t m7 = int32_t((int64_t(n.sum - n.largest) * 585 + 2048) >> 12);
    const int32_t a = Robust ? m7 : m;
    if (2 * centre > 3 * a) {
        // Hot candidate.
        if constexpr (Robust) {
            if (m7 > c->speRobustThreshold) return centre;
            if (int64_t(Q[centre]) - Q[m7] <= scaledNoise(N[Q[m7]], c->speHotFactor)) return centre;
            if (green) {
                // The noise of the position left and right of the site serves both tests.
                const uint16_t* side = c->speNoiseTables[k ^ 1];
                const quad_s qh = besideHorizontal(w, x), qv = besideVertical(w, x);
                const int32_t h = std::min(w.at(0, x - 1), w.at(0, x + 1));
                const int32_t v = std::min(w.at(-1, x), w.at(1, x));
                const int64_t t1 = qh.tooDark() ? -1
                                                : int64_t(Q[h]) - Q[qh.mean()] -
                                                      scaledNoise(side[Q[qh.mean()]], c->speNeighbourFactor);
                const int64_t t2 = qv.tooDark() ? -1
                                                : int64_t(Q[v]) - Q[qv.mean()] -
                                                      scaledNoise(side[Q[qv.mean()]], c->speNeighbourFactor);
                return (t1 < 0 && t2 < 0) ? m7 : centre;
            }
            const int32_t adjacent[4] = {w.at(-1, x), w.at(1, x), w.at(0, x - 1), w.at(0, x + 1)};
            const int32_t largest = *std::max_element(adjacent, adjacent + 4);
            const int32_t g3 = int32_t(
                (int64_t(adjacent[0] + adjacent[1] + adjacent[2] + adjacent[3] - largest) * 1365 + 2048) >> 12);
            const int32_t G8 = outerGreens(w, x);
            const int64_t t = int64_t(Q[g3]) - Q[G8] - scaledNoise(c->speGreenNoiseTable[Q[G8]], c->speNeighbourFactor);
            return t < 0 ? m7 : centre;
        } else {
            const int32_t spread = n.largest - n.smallest;
            if (11 * spread >= 4 * (centre - m)) return centre;
            const int32_t k2 = 21 * spread >= centre - m ? 4 : 2;
            if (green) {
                const quad_s qh = besideHorizontal(w, x), qv = besideVertical(w, x);
                const int32_t h = (w.at(0, x - 1) + w.at(0, x + 1) + 1) >> 1;
                const int32_t v = (w.at(-1, x) + w.at(1, x) + 1) >> 1;
                const int32_t t1 = qh.tooDark() ? -1 : k2 * h - 5 * qh.mean();
                const int32_t t2 = qv.tooDark() ? -1 : k2 * v - 5 * qv.mean();
                return (t1 < 0 && t2 < 0) ? m : centre;
            }
            const int32_t g = (w.at(-1, x) + w.at(1, x) + w.at(0, x - 1) + w.at(0, x + 1) + 2) >> 2;
            return k2 * g - 5 * outerGreens(w, x) < 0 ? m : centre;
        }
    }
    if (4 * centre <= a) {
        // Dead candidate.
        if (2 * int32_t(Q[centre]) >= Q[a]) return centre;
        const int64_t floor = int64_t(Q[n.smallest]) - scaledNoiseRounded(N[Q[n.smallest]], c->speDeadFactor);
        if (Q[centre] >= floor) return centre;
        if (Robust) return m7;
        return n.largest > n.sum - n.largest ? m7 : m;
    }
    return centre;
}

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/v3/BayerV3StuckPixelsVector.inc"
#include "platform/simd/ForEachTarget.h"

namespace {

using candidateGroupsFunction = uint64_t (*)(const bayerV3Context_s* c, const window_s& win, uint16_t* out, uint64_t x,
                                             uint64_t width, uint64_t y, uint64_t greenColumn);

// With groups, the candidate test a vector of columns at a time.
template <bool Robust>
void eliminate(const bayerV3Context_s* c, bayerV3Workspace_s* w, candidateGroupsFunction groups) {
    const uint64_t width = w->speStageWidth, height = w->speStageHeight;
    if (width < 5 || height < 5) return;
    uint16_t* plane = w->speStagePlane;
    const uint64_t rowBytes = w->speStagePlaneRowBytes;
    auto slot = [&](uint64_t y) { return planeAt(w->speScratch, w->planeRowBytes, y % 5, 0); };
    const size_t copyBytes = size_t(width) * sizeof(uint16_t);
    auto load = [&](uint64_t y) { std::memcpy(slot(y), planeAt(plane, rowBytes, y, 0), copyBytes); };
    for (uint64_t y = 0; y < 5; ++y) load(y);
    // Greens at even columns of even rows in phases 0 and 1, at odd columns of even rows otherwise.
    const uint64_t evenRowGreen = c->cfaPhase <= 1 ? 0 : 1;
    for (uint64_t y = 2; y + 2 < height; ++y) {
        if (y >= 3) load(y + 2);
        window_s win;
        for (int k = 0; k < 5; ++k) win.r[k] = slot(y - 2 + uint64_t(k));
        uint16_t* out = planeAt(plane, rowBytes, y, 0);
        const uint64_t greenColumn = (y & 1) ? 1 - evenRowGreen : evenRowGreen;
        uint64_t x = 2;
        if (groups) x = groups(c, win, out, x, width, y, greenColumn);
        for (; x + 2 < width; ++x) {
            const uint32_t k = uint32_t(2 * (y & 1) + (x & 1));
            out[x] = uint16_t(decide<Robust>(c, win, int64_t(x), k, (x & 1) == greenColumn));
        }
    }
}

}  // namespace

void bayerV3StuckPixelElimination1(const bayerV3Context_s* context, bayerV3Workspace_s* workspace) {
    eliminate<false>(context, workspace, nullptr);
}

void bayerV3StuckPixelElimination2(const bayerV3Context_s* context, bayerV3Workspace_s* workspace) {
    eliminate<true>(context, workspace, nullptr);
}

void bayerV3StuckPixelElimination3(const bayerV3Context_s* context, bayerV3Workspace_s* workspace) {
    eliminate<true>(context, workspace, TELMORA_SIMD_CHOOSE(context->target, robustGroups));
}

void bayerV3StuckPixelElimination4(const bayerV3Context_s* context, bayerV3Workspace_s* workspace) {
    eliminate<false>(context, workspace, TELMORA_SIMD_CHOOSE(context->target, plainGroups));
}
