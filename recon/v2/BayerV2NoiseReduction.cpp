// Noise reduction of the reconstructed green plane and, optionally, of the red and blue photosites of the
// mosaic: each pixel becomes the mean (square-root domain) of itself and of the pixels of its 7 x 7
// neighbourhood whose 5 x 5 patch is within the limit of the local noise level.

#include <algorithm>
#include <vector>

#include "recon/v2/BayerV2Context.h"

namespace {

using i64 = int64_t;
using u64 = uint64_t;

constexpr uint32_t kCountUnit = 1u << 24;

}  // namespace

void bayerV2NoiseReductionCore(const bayerV2Context_s* c, uint32_t* acc, const uint16_t* s, uint64_t width,
                               uint64_t rows, uint64_t sourceRowSamples, uint16_t* target, uint64_t targetRowSamples,
                               const uint32_t* table, uint32_t* limits) {
    const i64 W = i64(width), H = i64(rows), S = i64(sourceRowSamples);
    if (W == 0 || H == 0) return;
    auto at = [&](i64 y, i64 x) { return i64(s[y * S + x]); };
    for (i64 y = 0; y < H; ++y)
        for (i64 x = 0; x < W; ++x) acc[y * W + x] = uint32_t(at(y, x)) + kCountUnit;
    if (W >= 5 && H >= 5) {
        // The limit of each pixel that can have neighbours: the table at the 3 x 3 binomial mean.
        for (i64 y = 2; y < H - 2; ++y)
            for (i64 x = 2; x < W - 2; ++x) {
                const i64 m = (at(y - 1, x - 1) + at(y - 1, x + 1) + at(y + 1, x - 1) + at(y + 1, x + 1) +
                               2 * (at(y - 1, x) + at(y, x - 1) + at(y, x + 1) + at(y + 1, x)) + 4 * at(y, x) + 8) >> 4;
                limits[y * W + x] = table[m];
            }
        // Per offset: each rounded squared difference once, in a ring of five rows; column sums of five
        // slid down the rows, row sums of five columns slid along.
        std::vector<uint32_t> columns(size_t(W), 0), ring(size_t(5 * W), 0), scratchRow(size_t(W), 0);
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx) {
                if (dy == 0 && dx == 0) continue;
                const i64 y0 = 2 + std::max(0, -dy), y1 = H - 2 - std::max(0, dy);
                const i64 x0 = 2 + std::max(0, -dx), x1 = W - 2 - std::max(0, dx);
                if (y0 >= y1 || x0 >= x1) continue;
                const i64 xa = x0 - 2, xb = x1 + 2;
                auto termRow = [&](i64 y, uint32_t* out) {
                    const uint16_t* a = s + y * S;
                    const uint16_t* b = s + (y + dy) * S + dx;
                    for (i64 x = xa; x < xb; ++x) {
                        const i64 d = i64(a[x]) - i64(b[x]);
                        out[x] = uint32_t((d * d + 16) >> 5);
                    }
                };
                std::fill(columns.begin() + xa, columns.begin() + xb, 0u);
                for (i64 y = y0 - 2; y <= y0 + 2; ++y) {
                    uint32_t* slot = ring.data() + (y % 5) * W;
                    termRow(y, slot);
                    for (i64 x = xa; x < xb; ++x) columns[size_t(x)] += slot[x];
                }
                std::vector<uint32_t>& fresh = scratchRow;
                for (i64 y = y0; y < y1; ++y) {
                    if (y > y0) {
                        uint32_t* slot = ring.data() + ((y + 2) % 5) * W;  // held row y - 3
                        termRow(y + 2, fresh.data());
                        for (i64 x = xa; x < xb; ++x) {
                            columns[size_t(x)] += fresh[size_t(x)] - slot[x];
                            slot[x] = fresh[size_t(x)];
                        }
                    }
                    uint32_t dist = 0;
                    for (i64 x = x0 - 2; x < x0 + 3; ++x) dist += columns[size_t(x)];
                    const uint32_t* limit = limits + y * W;
                    uint32_t* a = acc + y * W;
                    const uint16_t* partner = s + (y + dy) * S + dx;
                    for (i64 x = x0; x < x1; ++x) {
                        if (x > x0) dist += columns[size_t(x + 2)] - columns[size_t(x - 3)];
                        if (dist < limit[x]) a[x] += uint32_t(partner[x]) + kCountUnit;
                    }
                }
            }
    }
    const int32_t* reciprocals = c->noiseReduction.reciprocals;
    for (i64 y = 0; y < H; ++y)
        for (i64 x = 0; x < W; ++x) {
            const uint32_t a = acc[y * W + x];
            const u64 v = (u64(a & (kCountUnit - 1)) * u64(reciprocals[a >> 24]) + 8192) >> 14;
            // A rounded reciprocal may carry the mean a little past full scale.
            target[y * i64(targetRowSamples) + x] = uint16_t(std::min<u64>((v * v + 32768) >> 16, 65535));
        }
}

void bayerV2NoiseReduction(const bayerV2Context_s* c, bayerV2Workspace_s* w) {
    const bayerV2NoiseReductionRect_s& r = w->noiseReduction;
    const bayerV2NoiseReductionParams_s& p = c->noiseReduction;
    const uint16_t* Q = p.sqrtTable;
    const uint64_t greenSamples = r.greenRowBytes / 2;
    for (uint64_t y = 0; y < r.rows; ++y)
        for (uint64_t x = 0; x < r.width; ++x) r.greenScratch[y * greenSamples + x] = Q[r.green[y * greenSamples + x]];
    bayerV2NoiseReductionCore(c, r.accumulator, r.greenScratch, r.width, r.rows, greenSamples, r.green, greenSamples,
                              p.limitTables[0], r.limits);
    if (!p.redBlue || c->cfaPhase < 0 || c->cfaPhase > 3) return;
    const uint64_t W = r.bufferWidth / 2, H = r.bufferRows / 2, mosaicSamples = r.mosaicRowBytes / 2;
    uint16_t* sub = r.scratch;
    uint16_t* filtered = r.scratch + H * W;
    for (int k = 0; k < 2; ++k) {
        const uint32_t site = k == 0 ? p.redSite : p.redSite ^ 3;
        const uint64_t dy = site >> 1, dx = site & 1;
        for (uint64_t i = 0; i < H; ++i)
            for (uint64_t j = 0; j < W; ++j) sub[i * W + j] = Q[r.mosaic[(2 * i + dy) * mosaicSamples + 2 * j + dx]];
        bayerV2NoiseReductionCore(c, r.accumulator, sub, W, H, W, filtered, W, p.limitTables[1 + k], r.limits);
        for (uint64_t i = 0; i < H; ++i)
            for (uint64_t j = 0; j < W; ++j) r.mosaic[(2 * i + dy) * mosaicSamples + 2 * j + dx] = filtered[i * W + j];
    }
}
