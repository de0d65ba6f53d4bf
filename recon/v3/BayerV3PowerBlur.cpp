// Chroma blur: an edge-stopping mean over the half-size RGB image in the square-root working space. A pixel
// takes the mean of itself and the neighbours whose colour lies within a noise-dependent threshold; the
// high-frequency weights widen the window and raise the threshold where there is fine detail. The kernel
// runs along every row, then every column, and squares its results back to linear samples; the optional
// 3 x 3 pre-pass runs before it.
//
// Thresholds and distances are 64-bit: the colour-noise term saturates at 2^32 - 1 instead of wrapping, and
// three times a large threshold does not overflow.

#include <algorithm>
#include <cstring>

#include "platform/simd/Simd.h"
#include "recon/v3/BayerV3Context.h"

namespace {

inline int64_t weightStep(uint32_t a) { return std::min<int64_t>(128, (int64_t(a) + 128) >> 8); }

inline int64_t threshold(const bayerV3Context_s* c, int64_t w, const uint16_t* guide) {
    const int64_t tw = w * c->chromaBlurEdgeSlope + c->chromaBlurEdgeLevel;
    uint64_t sum = 0;
    for (uint32_t k = 0; k < 3; ++k) {
        const uint64_t n = c->chromaBlurNoiseTables[k][guide[k]];
        sum += n * n;
    }
    const uint64_t product = std::min<uint64_t>(sum * c->chromaBlurNoiseMultiplier, 0xFFFFFFFFu);
    return std::max(tw, int64_t(product >> c->chromaBlurNoiseShift));
}

// Per-channel distances of q from the centre p, for the full (three-channel) and the detail test.
struct distance_s {
    int64_t full, detail;
};

inline distance_s distance(const uint16_t* p, const uint16_t* q) {
    const int64_t dR = (int64_t(p[0]) + 2 - q[0]) >> 2;
    const int64_t dG = (int64_t(p[1]) + 1 - q[1]) >> 1;
    const int64_t dB = (int64_t(p[2]) + 2 - q[2]) >> 2;
    return {dR * dR + dG * dG + dB * dB, (dR + dB) * (dR + dB) + dG * dG};
}

struct accumulator_s {
    uint64_t sum[3];
    uint32_t count;
    explicit accumulator_s(const uint16_t* p) : sum{p[0], p[1], p[2]}, count(1) {}
    void add(const uint16_t* q) {
        for (int k = 0; k < 3; ++k) sum[k] += q[k];
        ++count;
    }
    uint32_t mean(const int32_t* reciprocals, int k) const {
        return uint32_t((sum[k] * uint64_t(uint32_t(reciprocals[count])) + 32768) >> 16);
    }
};

// One line of n pixels: samples (three per pixel) `stride` samples apart, weights `weightStride` apart.
struct line_s {
    uint16_t* pixels;
    int64_t stride;
    const uint16_t* weights;
    int64_t weightStride;
    uint64_t n;
};

void blurLine(const bayerV3Context_s* c, const bayerV3Workspace_s* w, const line_s& line, bool squareBack) {
    const uint64_t n = line.n;
    if (n == 0) return;
    uint16_t* copy = w->chromaBlurLines[0];
    uint16_t* guide = w->chromaBlurLines[1];
    for (uint64_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) copy[3 * i + k] = line.pixels[int64_t(i) * line.stride + k];
    auto p = [&](int64_t i) { return copy + 3 * std::clamp<int64_t>(i, 0, int64_t(n) - 1); };
    for (uint64_t i = 0; i < n; ++i) {
        const int64_t x = int64_t(i);
        for (int k = 0; k < 3; ++k)
            guide[3 * i + k] = uint16_t((uint32_t(p(x - 2)[k]) + 4u * p(x - 1)[k] + 6u * p(x)[k] + 4u * p(x + 1)[k] +
                                         p(x + 2)[k] + 8u) >> 4);
    }
    auto weight = [&](int64_t i) { return uint32_t(line.weights[i * line.weightStride]); };
    const int64_t rmin = c->chromaBlurMinRadius, rmax = c->chromaBlurMaxRadius;
    for (int64_t x = 0; x < int64_t(n); ++x) {
        const int64_t ws = weightStep(weight(x));
        const int64_t r = ((ws * (rmax - rmin) + 64) >> 7) + rmin;
        const int64_t T = threshold(c, ws, guide + 3 * x);
        const int64_t lo = std::max<int64_t>(x - r, 0), hi = std::min<int64_t>(x + r, int64_t(n) - 1);
        const uint16_t* centre = copy + 3 * x;
        accumulator_s acc(centre);
        if (ws == 0) {
            for (int64_t j = lo; j <= hi; ++j)
                if (j != x && distance(centre, copy + 3 * j).full <= T) acc.add(copy + 3 * j);
        } else if (c->powerBlurEarlyOut) {
            for (int64_t step : {-1, 1}) {
                for (int64_t j = x + step; j >= lo && j <= hi; j += step) {
                    const distance_s d = distance(centre, copy + 3 * j);
                    if (d.full > 3 * T) break;
                    if (weight(j) >= 128 && d.detail <= T) acc.add(copy + 3 * j);
                }
            }
        } else {
            for (int64_t j = lo; j <= hi; ++j)
                if (j != x && weight(j) >= 128 && distance(centre, copy + 3 * j).detail <= T) acc.add(copy + 3 * j);
        }
        uint16_t* out = line.pixels + x * line.stride;
        for (int k = 0; k < 3; ++k) {
            uint32_t v;
            if (c->chromaBlurFillIsolated && x > 0 && x + 1 < int64_t(n) && acc.count == 1)
                v = (uint32_t(copy[3 * (x - 1) + k]) + copy[3 * (x + 1) + k] + 1) >> 1;
            else
                v = acc.mean(c->chromaBlurReciprocals, k);
            out[k] = uint16_t(squareBack ? (v * v + 32768u) >> 16 : v);
        }
    }
}

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/v3/BayerV3PowerBlurVector.inc"
#include "platform/simd/ForEachTarget.h"

void bayerV3PowerBlurKernelSIMD(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    TELMORA_SIMD_CHOOSE(c->target, kernelLanes)(c, w);
}

void bayerV3PowerBlurKernel(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    const uint64_t W = w->chromaBlurStageWidth, H = w->chromaBlurStageHeight;
    const int64_t imageStride = int64_t(w->chromaBlurStageRowBytes / sizeof(uint16_t));
    const int64_t weightStride = int64_t(w->chromaBlurStageWeightsRowBytes / sizeof(uint16_t));
    for (uint64_t y = 0; y < H; ++y)
        blurLine(c, w,
                 {planeAt(w->chromaBlurStageOutput, w->chromaBlurStageRowBytes, y, 0), 3,
                  planeAt(w->chromaBlurStageWeights, w->chromaBlurStageWeightsRowBytes, y, 0), 1, W},
                 false);
    for (uint64_t x = 0; x < W; ++x)
        blurLine(c, w, {w->chromaBlurStageOutput + 3 * x, imageStride, w->chromaBlurStageWeights + x, weightStride, H},
                 true);
}

void bayerV3PowerBlurPrePass(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    const uint64_t W = w->chromaBlurStageWidth, H = w->chromaBlurStageHeight;
    if (W < 3 || H < 3) return;
    uint16_t* previous = w->chromaBlurLines[0];
    uint16_t* current = w->chromaBlurLines[1];
    uint16_t* guide = w->chromaBlurLines[2];
    const size_t rowBytes = size_t(3 * W) * sizeof(uint16_t);
    auto row = [&](uint64_t y) { return planeAt(w->chromaBlurStageOutput, w->chromaBlurStageRowBytes, y, 0); };
    auto weights = [&](uint64_t y) { return planeAt(w->chromaBlurStageWeights, w->chromaBlurStageWeightsRowBytes, y, 0); };
    std::memcpy(previous, row(0), rowBytes);
    for (uint64_t y = 1; y + 1 < H; ++y) {
        std::memcpy(current, row(y), rowBytes);
        const uint16_t* next = row(y + 1);
        const uint16_t* rows[3] = {previous, current, next};
        const uint16_t* a[3] = {weights(y - 1), weights(y), weights(y + 1)};
        uint16_t* out = row(y);
        for (uint64_t x = 1; x + 1 < W; ++x) {
            static constexpr uint32_t kGuide[3] = {1, 2, 1};
            for (int k = 0; k < 3; ++k) {
                uint32_t sum = 8;
                for (int dy = 0; dy < 3; ++dy)
                    for (int dx = 0; dx < 3; ++dx) sum += kGuide[dy] * kGuide[dx] * rows[dy][3 * (x + dx - 1) + k];
                guide[k] = uint16_t(sum >> 4);
            }
            const int64_t ws = weightStep(a[1][x]);
            const int64_t T = threshold(c, ws, guide);
            const uint16_t* centre = current + 3 * x;
            accumulator_s acc(centre);
            static constexpr int kOrder[8][2] = {{0, -1}, {0, 0}, {0, 1}, {1, -1}, {1, 1}, {2, -1}, {2, 0}, {2, 1}};
            for (const auto& o : kOrder) {
                const uint16_t* q = rows[o[0]] + 3 * (int64_t(x) + o[1]);
                const distance_s d = distance(centre, q);
                if ((ws == 0 && d.full <= T) || (ws > 0 && a[o[0]][int64_t(x) + o[1]] >= 128 && d.detail <= T))
                    acc.add(q);
            }
            for (int k = 0; k < 3; ++k) {
                if (c->chromaBlurPrePassFillIsolated && acc.count <= 3)
                    out[3 * x + k] = uint16_t((uint32_t(previous[3 * x + k]) + current[3 * (x - 1) + k] +
                                               current[3 * (x + 1) + k] + next[3 * x + k] + 2) >> 2);
                else
                    out[3 * x + k] = uint16_t(acc.mean(c->chromaBlurReciprocals, k));
            }
        }
        std::swap(previous, current);
    }
}

void bayerV3PowerBlur(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    const uint64_t W = w->chromaBlurStageWidth, H = w->chromaBlurStageHeight;
    if (W == 0 || H == 0) return;
    const uint16_t* table = c->chromaBlurSqrtTable;
    for (uint64_t y = 0; y < H; ++y) {
        const uint16_t* in = planeAt(w->chromaBlurStageInput, w->chromaBlurStageRowBytes, y, 0);
        uint16_t* out = planeAt(w->chromaBlurStageOutput, w->chromaBlurStageRowBytes, y, 0);
        for (uint64_t i = 0; i < 3 * W; ++i) out[i] = table[in[i]];
    }
    c->chromaBlurFirstPass(c, w);
    if (c->chromaBlurSecondPass) c->chromaBlurSecondPass(c, w);
}
