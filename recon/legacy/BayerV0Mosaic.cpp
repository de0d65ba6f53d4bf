// Mosaic corrections of the method-0 engine, in place on the region's samples: linearisation, highlight
// recovery, stuck pixels and the noise reduction of the red sites; and the Gaussian taps of the engine.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "recon/legacy/BayerV0Stages.h"
#include "recon/legacy/LegacyCommon.h"

namespace {

uint16_t* rowOf(const bayerV0Context_s* c, uint64_t y) { return planeRow(c->rawBase, c->rawRowBytes, y); }

float smooth(float u) { return u > 1.0f ? 1.0f : (3.0f - 2.0f * u) * u * u; }

}  // namespace

int32_t bayerV0Linearize(bayerV0Context_s* c, const float blacks[3], const float factors[3]) {
    // The tables live where the later stages' buffers go.
    auto* tables = reinterpret_cast<uint16_t(*)[65536]>(c->scratchAllocation);
    const uint16_t* table[3];
    const int cmax = std::max({c->colour[0][0], c->colour[0][1], c->colour[1][0], c->colour[1][1]});
    legacy::buildLinearTables(blacks, factors, cmax, tables, table);
    for (uint64_t y = 0; y < c->rawHeight; ++y) {
        uint16_t* row = rowOf(c, y);
        const uint16_t* t0 = table[c->colour[y & 1][0]];
        const uint16_t* t1 = table[c->colour[y & 1][1]];
        uint64_t x = 0;
        for (; x + 1 < c->rawWidth; x += 2) {
            row[x] = t0[row[x]];
            row[x + 1] = t1[row[x + 1]];
        }
        if (x < c->rawWidth) row[x] = t0[row[x]];
    }
    return 1;
}

int32_t bayerV0HighlightRecovery(bayerV0Context_s* c, const float L[3]) {
    const int64_t W = int64_t(c->rawWidth), H = int64_t(c->rawHeight);
    const int64_t threshold[3] = {int64_t(std::round(0.9f * L[0])), int64_t(std::round(0.8f * L[1])),
                                  int64_t(std::round(0.9f * L[2]))};
    auto above = [&](int64_t y, int64_t x) { return int64_t(rowOf(c, y)[x]) > threshold[c->colour[y & 1][x & 1]]; };
    bool any = false;
    for (int64_t y = 1; y < H - 2 && !any; y += 2)
        for (int64_t x = 2; x < W - 2 && !any; x += 2)
            any = above(y, x) || above(y, x + 1) || above(y + 1, x) || above(y + 1, x + 1);
    if (!any) return 1;

    float* zeros = c->hrWeights - 65536;
    std::fill(zeros, zeros + 65536, 0.0f);
    const float invWeight = 1.0f / (0.25f * L[1]);
    for (int d = 0; d < 65536; ++d) c->hrWeights[d] = smooth(float(d) * invWeight);
    const float lowR = 0.9f * L[0], lowB = 0.9f * L[2], lowG = 0.8f * L[1];
    const float invR = 1.0f / (0.100000024f * L[0]), invB = 1.0f / (0.100000024f * L[2]);
    const float invG = 1.0f / (0.19999999f * L[1]);
    for (int v = 0; v < 65536; ++v) {
        c->hrRampRed[v] = smooth((float(v) - lowR) * invR);
        c->hrRampBlue[v] = smooth((float(v) - lowB) * invB);
        c->hrRampGreen[v] = smooth((float(v) - lowG) * invG);
    }
    const float* ramps[3] = {c->hrRampRed, c->hrRampGreen, c->hrRampBlue};

    // The original of the row above and of the row in work.
    uint16_t* prior = c->hrLines;
    uint16_t* saved = c->hrLines + W;
    std::memcpy(prior, rowOf(c, 0), size_t(W) * 2);
    for (int64_t y = 1; y < H - 2; y += 2) {
        for (int64_t yy = y; yy <= y + 1; ++yy) {
            uint16_t* row = rowOf(c, yy);
            const uint16_t* below = rowOf(c, yy + 1);
            std::memcpy(saved, row, size_t(W) * 2);
            const uint8_t* colours = c->colour[yy & 1];
            for (int64_t x = 2; x < W - 2; x += 2) {
                int64_t result[2];
                for (int64_t i = 0; i < 2; ++i) {
                    const int64_t xi = x + i;
                    const int64_t v = saved[xi];
                    const int colour = colours[xi & 1];
                    result[i] = v;
                    if (v <= threshold[colour]) continue;
                    // The left neighbour of a pair's first site was already replaced; its partner not.
                    const int64_t left = i == 0 ? row[xi - 1] : saved[xi - 1];
                    const int64_t right = saved[xi + 1];
                    const int64_t up = prior[xi], down = below[xi];
                    int64_t R, G, B;
                    if (colour == 1) {
                        G = v;
                        const int64_t rowPair = (left + right + 1) >> 1, columnPair = (up + down + 1) >> 1;
                        const bool redInRow = colours[(xi + 1) & 1] == 0;
                        R = redInRow ? rowPair : columnPair;
                        B = redInRow ? columnPair : rowPair;
                    } else {
                        G = (left + right + up + down + 2) >> 2;
                        const int64_t diagonal = (prior[xi - 1] + prior[xi + 1] + below[xi - 1] + below[xi + 1] + 2) >> 2;
                        R = colour == 0 ? v : diagonal;
                        B = colour == 0 ? diagonal : v;
                    }
                    const float q = c->hrWeights[G - R] * c->hrWeights[G - B];
                    const float wR = 1.0f - 0.4f * q, wB = 1.0f - q;
                    const float E = (q * float(G) + wR * float(R) + wB * float(B)) / (q + wR + wB);
                    result[i] = int64_t((E - float(v)) * ramps[colour][v] + float(v) + 0.5f);
                }
                row[x] = uint16_t(result[0]);
                row[x + 1] = uint16_t(result[1]);
            }
            std::swap(prior, saved);
        }
    }
    return 1;
}

int32_t bayerV0StuckPixelElimination(bayerV0Context_s* c, float f) {
    const int64_t W = int64_t(c->rawWidth), H = int64_t(c->rawHeight);
    const int64_t s = int64_t(c->rawRowBytes / 2);
    for (int64_t y = 2; y <= H - 3; ++y) {
        uint16_t* p = rowOf(c, y);
        const uint8_t* colours = c->colour[y & 1];
        for (int64_t x = 2; x <= W - 3; ++x) {
            const uint16_t* q = p + x;
            int32_t n[8];
            if (colours[x & 1] == 1) {
                n[0] = q[-2 * s], n[1] = q[-s - 1], n[2] = q[-s + 1], n[3] = q[-2];
                n[4] = q[2], n[5] = q[s - 1], n[6] = q[s + 1], n[7] = q[2 * s];
            } else {
                n[0] = q[-2 * s - 2], n[1] = q[-2 * s], n[2] = q[-2 * s + 2], n[3] = q[-2];
                n[4] = q[2], n[5] = q[2 * s - 2], n[6] = q[2 * s], n[7] = q[2 * s + 2];
            }
            const int32_t lo = *std::min_element(n, n + 8), hi = *std::max_element(n, n + 8);
            const int32_t v = q[0];
            const float t = float(hi - lo) * f;
            const int32_t u = std::max(std::min(std::max(n[0], n[1]), std::max(n[2], n[3])),
                                       std::max({n[4], n[5], n[6], n[7]}));
            const int32_t w = std::min(std::max(std::min(n[0], n[1]), std::min(n[2], n[3])),
                                       std::max(std::min(n[4], n[5]), std::min(n[6], n[7])));
            if (float(v - hi) - t >= 0.0f) p[x] = uint16_t(std::min(u, w));
            else if (float(lo - v) - t > 0.0f) p[x] = uint16_t(std::max(u, w));
        }
    }
    return 1;
}

void bayerV0GaussianKernel(uint32_t n, float* out, float sigma) {
    const uint32_t count = (n + 1) / 2;
    const float scale = (1.0f / sigma) * 0.39894228f;
    auto G = [&](float t) {
        const float a = t / sigma;
        return float(double(scale) * std::exp(-0.5 * double(a) * double(a)));
    };
    const float third = 1.0f / 3.0f;
    out[0] = (G(0.0f) + 2.0f * G(third)) / 3.0f;
    float sum = 0.0f;
    for (uint32_t i = 1; i < count; ++i) {
        const float t = float(i);
        out[i] = (G(t - third) + G(t) + G(t + third)) / 3.0f;
        sum += out[i];
    }
    const float total = out[0] + 2.0f * sum;
    if (!std::isfinite(total) || !(total > 0.0f)) {
        // A sigma too small for single precision: the identity kernel.
        for (uint32_t i = 0; i < count; ++i) out[i] = i == 0 ? 1.0f : 0.0f;
        return;
    }
    for (uint32_t i = 0; i < count; ++i) out[i] /= total;
}

int32_t bayerV0NoiseReduction(bayerV0Context_s* c, float radius, float k) {
    const int64_t W = int64_t(c->rawWidth), H = int64_t(c->rawHeight);
    float g[5];
    bayerV0GaussianKernel(9, g, radius);
    float rowWeight[9];
    for (int i = 0; i < 9; ++i) {
        const float t = g[std::abs(i - 4)];
        rowWeight[i] = t * t;
    }
    // First red row and column.
    int64_t ry = 0, rx = 0;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            if (c->colour[y][x] == 0) ry = y, rx = x;
    const int64_t y0 = 8 + ((ry - 8) & 1), x0 = 8 + ((rx - 8) & 1);
    uint16_t* results = c->nrResults;
    uint64_t count = 0;
    for (int64_t y = y0; y < H - 8; y += 2) {
        for (int64_t x = x0; x < W - 8; x += 2) {
            const float v = rowOf(c, y)[x];
            float num = 0.0f, den = 0.0f;
            for (int dy = -8; dy <= 8; dy += 2) {
                const uint16_t* row = rowOf(c, y + dy);
                const float w = rowWeight[(dy + 8) / 2];
                for (int dx = -8; dx <= 8; dx += 2) {
                    const float u = row[x + dx];
                    const float q = std::clamp(1.0f - std::fabs(u - v) * k, 0.0f, 1.0f);
                    num += w * q * u;
                    den += w * q;
                }
            }
            results[count++] = uint16_t(std::trunc(num / std::max(den, 0.001f)));
        }
    }
    count = 0;
    for (int64_t y = y0; y < H - 8; y += 2)
        for (int64_t x = x0; x < W - 8; x += 2) rowOf(c, y)[x] = results[count++];
    return 1;
}
