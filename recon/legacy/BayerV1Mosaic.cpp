// Mosaic clean-up of the method-1 engine, in place on a tile's linearised mosaic: highlight recovery,
// mosaic smoothing, stuck-pixel elimination and mosaic noise reduction. Each stage reads the mosaic as it
// was before it from a copy (highlight recovery also the replaced left neighbours of its own row).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "recon/legacy/BayerV1Stages.h"

namespace {

using i64 = int64_t;

// Keeps the mosaic as it is now in the stages' copy.
void saveMosaic(bayerV1TileContext_s* t) {
    for (uint64_t y = 0; y < t->areaRows; ++y)
        std::memcpy(planeRowV1(t->original, y), planeRowV1(t->mosaic, y), t->areaColumns * 2);
}

float smoothstep(float x) { return x <= 0.0f ? 0.0f : x > 1.0f ? 1.0f : (3.0f - 2.0f * x) * x * x; }

// The weight table and the three ramps of the call, built once under the call tables' lock.
void buildHighlightTables(const bayerV1Context_s& c) {
    bayerV1CallTables_s& tables = *c.callTables;
    std::lock_guard<std::mutex> guard(tables.lock);
    if (tables.hrWeights.load(std::memory_order_acquire)) return;
    const bayerV1HighlightParams_s& h = c.stages.highlight;
    float* W = tables.hrStorage[0];
    float* Rr = tables.hrStorage[1];
    float* Rg = tables.hrStorage[2];
    float* Rb = tables.hrStorage[3];
    const bool mode0 = c.stages.hrMode == 0;
    const float s = mode0 ? 1.0f / (0.25f * h.clipGreen) : 4.0f / h.clipGreen;
    for (uint32_t i = 0; i < 65536; ++i) {
        const float x = s * float(i);
        W[i] = x > 1.0f ? 1.0f : mode0 ? (3.0f - 2.0f * x) * x * x : x;
    }
    if (mode0) {
        for (uint32_t i = 0; i < 65536; ++i) {
            const float v = float(i);
            Rr[i] = smoothstep((v - 0.9f * h.clipRed) / (0.1f * h.clipRed));
            Rg[i] = smoothstep((v - 0.8f * h.clipGreen) / (0.2f * h.clipGreen));
            Rb[i] = smoothstep((v - 0.9f * h.clipBlue) / (0.1f * h.clipBlue));
        }
    } else {
        auto linear = [](float v, float clip) {
            const float low = 0.8f * clip;
            return v <= low ? 0.0f : v >= clip ? 1.0f : (v - low) / (clip - low);
        };
        for (uint32_t i = 0; i < 65536; ++i) {
            Rr[i] = 0.0f;
            Rg[i] = linear(float(i), h.clipGreen);
            Rb[i] = linear(float(i), h.clipBlue);
        }
    }
    tables.hrRampRed = Rr;
    tables.hrRampGreen = Rg;
    tables.hrRampBlue = Rb;
    tables.hrBuilds.fetch_add(1);
    tables.hrWeights.store(W, std::memory_order_release);
}

}  // namespace

void bayerV1HighlightRecovery(bayerV1TileContext_s* t) {
    const bayerV1Context_s& c = *t->context;
    const bayerV1StageParams_s& s = c.stages;
    const i64 nc = i64(t->areaColumns), nr = i64(t->areaRows);
    const i64* threshold = s.hrThreshold;
    auto above = [&](i64 y, i64 x) { return i64(planeRowV1(t->mosaic, uint64_t(y))[x]) > threshold[t->colour[y & 1][x & 1]]; };
    bool any = false;
    for (i64 r = 1; r < nr - 2 && !any; r += 2)
        for (i64 x = 2; x < nc - 2 && !any; x += 2)
            any = above(r, x) || above(r, x + 1) || above(r + 1, x) || above(r + 1, x + 1);
    if (!any) return;

    bayerV1CallTables_s& tables = *c.callTables;
    if (!tables.hrWeights.load(std::memory_order_acquire)) buildHighlightTables(c);
    const float* W = tables.hrWeights.load(std::memory_order_acquire);
    bayerV1HighlightParams_s block = s.highlight;
    block.rampRed = tables.hrRampRed;
    block.rampGreen = tables.hrRampGreen;
    block.rampBlue = tables.hrRampBlue;
    const float* ramps[3] = {block.rampRed, block.rampGreen, block.rampBlue};

    saveMosaic(t);
    for (i64 r = 1; r < nr - 2; r += 2) {
        for (i64 y = r; y <= r + 1; ++y) {
            uint16_t* row = planeRowV1(t->mosaic, uint64_t(y));
            const uint16_t* was = planeRowV1(t->original, uint64_t(y));
            const uint16_t* up = planeRowV1(t->original, uint64_t(y - 1));
            const uint16_t* down = planeRowV1(t->original, uint64_t(y + 1));
            const uint8_t* colours = t->colour[y & 1];
            const bool redRow = colours[0] == 0 || colours[1] == 0;
            for (i64 x = 2; x < nc - 2; x += 2) {
                for (i64 i = 0; i < 2; ++i) {
                    const i64 xi = x + i;
                    const int32_t v = was[xi];
                    const int colour = colours[xi & 1];
                    if (v <= threshold[colour]) continue;
                    // The left neighbour of a pair's first site has had its own replacement; its partner not.
                    const int32_t left = i == 0 ? row[xi - 1] : was[xi - 1];
                    const int32_t right = was[xi + 1];
                    const int32_t u = up[xi], d = down[xi];
                    int32_t A, G, B;
                    if (colour == 1) {
                        G = v;
                        const int32_t across = (left + right + 1) >> 1, along = (u + d + 1) >> 1;
                        A = redRow ? across : along;
                        B = redRow ? along : across;
                    } else {
                        G = (left + u + right + d + 2) >> 2;
                        const int32_t diagonal = (up[xi - 1] + up[xi + 1] + down[xi - 1] + down[xi + 1] + 2) >> 2;
                        A = colour == 0 ? v : diagonal;
                        B = colour == 0 ? diagonal : v;
                    }
                    row[xi] = uint16_t(bayerV1HighlightSiteEstimate(int32_t(s.hrMode), A, G, B, v, colour,
                                                                    c.intToFloat, W, ramps[colour], &block));
                }
            }
        }
    }
}

void bayerV1MosaicSmoothing(bayerV1TileContext_s* t) {
    const bayerV1StageParams_s& s = t->context->stages;
    const i64 nc = i64(t->areaColumns), nr = i64(t->areaRows);
    saveMosaic(t);
    for (i64 y = 2; y <= nr - 3; ++y) {
        const uint16_t* m = planeRowV1(t->original, uint64_t(y));
        const uint16_t* u1 = planeRowV1(t->original, uint64_t(y - 1));
        const uint16_t* d1 = planeRowV1(t->original, uint64_t(y + 1));
        const uint16_t* u2 = planeRowV1(t->original, uint64_t(y - 2));
        const uint16_t* d2 = planeRowV1(t->original, uint64_t(y + 2));
        uint16_t* out = planeRowV1(t->mosaic, uint64_t(y));
        for (i64 x = 2; x <= nc - 3; ++x) {
            const i64 v = m[x];
            i64 mean, k;
            if (t->colour[y & 1][x & 1] == 1) {
                mean = (i64(u1[x - 1]) + u1[x + 1] + d1[x - 1] + d1[x + 1] + 2) >> 2;
                k = s.smoothGreen;
            } else {
                mean = (i64(u2[x]) + d2[x] + m[x - 2] + m[x + 2] + 2) >> 2;
                k = s.smoothAxis;
            }
            // An amount outside 0..1 would leave the sample range: the result is held at its ends.
            out[x] = uint16_t(std::clamp<i64>(v + (((mean - v) * k + 4096) >> 13), 0, 65535));
        }
    }
}

void bayerV1StuckPixelElimination(bayerV1TileContext_s* t) {
    const i64 k = t->context->stages.speFactor;
    const i64 nc = i64(t->areaColumns), nr = i64(t->areaRows);
    const i64 s = i64(kBayerV1PlaneRowBytes / 2);
    saveMosaic(t);
    for (i64 y = 2; y <= nr - 3; ++y) {
        const uint16_t* row = planeRowV1(t->original, uint64_t(y));
        uint16_t* out = planeRowV1(t->mosaic, uint64_t(y));
        for (i64 x = 2; x <= nc - 3; ++x) {
            const uint16_t* q = row + x;
            int32_t n[8];
            if (t->colour[y & 1][x & 1] == 1) {
                n[0] = q[-s - 1], n[1] = q[-s + 1], n[2] = q[s - 1], n[3] = q[s + 1];
                n[4] = q[-2 * s], n[5] = q[2 * s], n[6] = q[-2], n[7] = q[2];
            } else {
                n[0] = q[-2 * s], n[1] = q[2 * s], n[2] = q[-2], n[3] = q[2];
                n[4] = q[-2 * s - 2], n[5] = q[-2 * s + 2], n[6] = q[2 * s - 2], n[7] = q[2 * s + 2];
            }
            const i64 lo = *std::min_element(n, n + 8), hi = *std::max_element(n, n + 8);
            const i64 v = q[0];
            const i64 tolerance = ((hi - lo) * k + 512) >> 10;
            if (v - hi > tolerance || lo - v > tolerance) out[x] = uint16_t((hi + lo + 1) >> 1);
        }
    }
}

void bayerV1MosaicNoiseReduction(bayerV1TileContext_s* t) {
    const bayerV1StageParams_s& s = t->context->stages;
    const i64 nc = i64(t->areaColumns), nr = i64(t->areaRows);
    saveMosaic(t);
    for (int cls = 0; cls < 4; ++cls) {
        const i64 cy = cls >> 1, cx = cls & 1;
        if (!s.nrAllSites && t->colour[cy][cx] != 0) continue;
        for (i64 y = 8 + ((cy - 8) & 1); y < nr - 8; y += 2) {
            uint16_t* out = planeRowV1(t->mosaic, uint64_t(y));
            const uint16_t* centre = planeRowV1(t->original, uint64_t(y));
            for (i64 x = 8 + ((cx - 8) & 1); x < nc - 8; x += 2) {
                const float v = centre[x];
                float num = 0.0f, den = 0.0f;
                for (int dy = -8; dy <= 8; dy += 2) {
                    const uint16_t* row = planeRowV1(t->original, uint64_t(y + dy));
                    const float w = s.nrWeight[(dy + 8) / 2];
                    for (int dx = -8; dx <= 8; dx += 2) {
                        const float u = row[x + dx];
                        const float q = std::clamp(1.0f - std::fabs(u - v) * s.nrNoiseFactor, 0.0f, 1.0f);
                        const float wq = w * q;
                        num += wq * u;
                        den += wq;
                    }
                }
                out[x] = uint16_t(std::clamp(std::trunc(num / std::max(den, 0.001f)), 0.0f, 65535.0f));
            }
        }
    }
}
