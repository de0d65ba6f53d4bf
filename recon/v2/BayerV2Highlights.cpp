// Stages on the linear mosaic after linearisation: highlight recovery (clipped channels rebuilt from the
// unclipped ones, fully clipped areas faded to white) and stuck-pixel elimination (isolated hot and dead
// photosites replaced by their neighbours' mean). Both read the rectangle as it was before the stage.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "recon/v2/BayerV2Context.h"

namespace {

using i64 = int64_t;

// A copy of the rectangle in the scratch plane, read while the plane is rewritten.
v2PlaneView_s snapshot(const bayerV2InPlaceRect_s& r) {
    for (uint64_t y = 0; y < r.rows; ++y)
        std::memcpy(v2Row(r.scratch, r.scratchRowBytes, i64(y)), v2Row(r.plane, r.rowBytes, i64(y)), size_t(r.width) * 2);
    return {r.scratch, r.scratchRowBytes};
}

// Weighted mean of u and v with weight w of 8192 on v; truncating division as the fixed point has it.
i64 blend(i64 u, i64 v, i64 w) { return ((8192 - w) * u + w * v + 4096) / 8192; }
i64 ramp(i64 v, i64 lo, i64 hi) {
    if (v <= lo) return 0;
    if (v >= hi) return 8192;
    return ((v - lo) * 8192) / (hi - lo);
}

}  // namespace

int32_t bayerV2RecoverHighlightPixel(int32_t r, int32_t g, int32_t b, int32_t cR, int32_t cG, int32_t cB, int which) {
    // Wide arithmetic: the same results as 32 bits wherever those do not overflow.
    const i64 r1 = std::min(r, cR), g1 = std::min(g, cG), b1 = std::min(b, cB);
    const i64 M = std::max({r1, g1, b1});
    if (r >= cR && g >= cG && b >= cB) return int32_t(M);
    const i64 tR = (819 * i64(cR)) / 1024, tG = (819 * i64(cG)) / 1024, tB = (819 * i64(cB)) / 1024;
    const i64 hRB = (i64(cR) + cB) / 2, tRB = (tR + tB) / 2;
    auto rebuilt = [&](i64 a, i64 own) { return std::max(blend(a, M, ramp(a, tRB, hRB)), own); };
    const i64 g2 = blend(g1, rebuilt((r1 + b1) / 2, g1), ramp(g1, tG, cG));
    i64 r2 = r1, b2 = b1;
    if (cB < cR)
        b2 = blend(b1, rebuilt((r1 + cB) / 2, b1), ramp(b1, tB, cB));
    else
        r2 = blend(r1, rebuilt((b1 + cR) / 2, r1), ramp(r1, tR, cR));
    const i64 m3 = std::min({r2, g2, b2});
    const i64 w = ramp(m3, cG, std::min(cR, cB));
    const i64 avg = (r2 + g2 + b2) / 3;
    const i64 channel = which == 0 ? r2 : which == 1 ? g2 : b2;
    return int32_t(std::clamp<i64>(blend(channel, avg, w), INT32_MIN, INT32_MAX));
}

void bayerV2HighlightRecovery(const bayerV2Context_s* c, bayerV2Workspace_s* w) {
    const bayerV2InPlaceRect_s& rect = w->highlight;
    if (c->cfaPhase < 0 || c->cfaPhase > 3 || rect.width < 6 || rect.rows < 3) return;
    const v2PlaneView_s n = snapshot(rect);
    const bayerV2HighlightParams_s& p = c->highlight;
    const i64 W = i64(rect.width), H = i64(rect.rows);
    for (i64 y = 1; y < H - 1; ++y) {
        uint16_t* out = v2Row(rect.plane, rect.rowBytes, y);
        for (i64 x = 2; x < W - 2; ++x) {
            const int own = v2SiteColour(c->cfaPhase, y, x);
            i64 rgb[3];
            rgb[own] = n(y, x);
            const i64 rowPair = (i64(n(y, x - 1)) + n(y, x + 1) + 1) >> 1;
            const i64 columnPair = (i64(n(y - 1, x)) + n(y + 1, x) + 1) >> 1;
            if (own == 1) {
                rgb[v2SiteColour(c->cfaPhase, y, x + 1)] = rowPair;
                rgb[v2SiteColour(c->cfaPhase, y + 1, x)] = columnPair;
            } else {
                rgb[1] = (i64(n(y, x - 1)) + n(y, x + 1) + n(y - 1, x) + n(y + 1, x) + 2) >> 2;
                rgb[2 - own] = (i64(n(y - 1, x - 1)) + n(y - 1, x + 1) + n(y + 1, x - 1) + n(y + 1, x + 1) + 2) >> 2;
            }
            if (rgb[0] > p.thresholds[0] || rgb[1] > p.thresholds[1] || rgb[2] > p.thresholds[2]) {
                const int32_t v = bayerV2RecoverHighlightPixel(int32_t(rgb[0]), int32_t(rgb[1]), int32_t(rgb[2]),
                                                               p.clipLevels[0], p.clipLevels[1], p.clipLevels[2], own);
                out[x] = uint16_t(std::clamp<int32_t>(v, 0, 65535));
            }
        }
    }
}

void bayerV2StuckPixelElimination(const bayerV2Context_s* c, bayerV2Workspace_s* w) {
    const bayerV2InPlaceRect_s& rect = w->stuckPixels;
    if (c->cfaPhase < 0 || c->cfaPhase > 3 || rect.width < 5 || rect.rows < 5) return;
    const v2PlaneView_s n = snapshot(rect);
    const bayerV2StuckPixelParams_s& p = c->stuckPixels;
    const uint16_t* Q = p.sqrtTable;
    const i64 W = i64(rect.width), H = i64(rect.rows);
    const i64 greenParity = c->cfaPhase <= 1 ? 0 : 1;
    static const int kGreen[8][2] = {{-2, 0}, {-1, -1}, {-1, 1}, {0, -2}, {0, 2}, {1, -1}, {1, 1}, {2, 0}};
    static const int kOther[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};
    for (i64 y = 2; y < H - 2; ++y) {
        uint16_t* out = v2Row(rect.plane, rect.rowBytes, y);
        for (i64 x = 2; x < W - 2; ++x) {
            const i64 c0 = n(y, x);
            const bool green = ((x + y) & 1) == greenParity;
            const int(*around)[2] = green ? kGreen : kOther;
            i64 sum = 0, hi = 0, lo = 65535;
            for (int k = 0; k < 8; ++k) {
                const i64 v = n(y + around[k][0], x + around[k][1]);
                sum += v, hi = std::max(hi, v), lo = std::min(lo, v);
            }
            i64 m = (sum + 4) >> 3;
            if (2 * c0 > 3 * m) {
                const i64 range = hi - lo;
                if (!(11 * range < 4 * (c0 - m))) continue;
                const i64 k = 21 * range >= c0 - m ? 4 : 2;
                bool replace;
                if (green) {
                    const i64 q1 = i64(n(y - 2, x - 1)) + n(y - 2, x + 1) + n(y + 2, x - 1) + n(y + 2, x + 1);
                    const i64 q2 = i64(n(y - 1, x - 2)) + n(y - 1, x + 2) + n(y + 1, x - 2) + n(y + 1, x + 2);
                    const i64 t1 = q1 + 2 < 8 ? -1 : k * ((i64(n(y, x - 1)) + n(y, x + 1) + 1) >> 1) - 5 * ((q1 + 2) >> 2);
                    const i64 t2 = q2 + 2 < 8 ? -1 : k * ((i64(n(y - 1, x)) + n(y + 1, x) + 1) >> 1) - 5 * ((q2 + 2) >> 2);
                    replace = t1 < 0 && t2 < 0;
                } else {
                    const i64 sides = i64(n(y - 1, x)) + n(y + 1, x) + n(y, x - 1) + n(y, x + 1);
                    const i64 greens = i64(n(y - 2, x - 1)) + n(y - 2, x + 1) + n(y + 2, x - 1) + n(y + 2, x + 1) +
                                       n(y - 1, x - 2) + n(y - 1, x + 2) + n(y + 1, x - 2) + n(y + 1, x + 2);
                    replace = k * ((sides + 2) >> 2) - 5 * ((greens + 4) >> 3) < 0;
                }
                if (replace) out[x] = uint16_t(m);
            } else if (2 * i64(Q[c0]) < Q[m]) {
                // One neighbour outweighing the other seven together is left out of the mean.
                if (hi > sum - hi) m = ((sum - hi) * 585 + 2048) >> 12;
                const i64 q = Q[lo];
                const uint16_t* width = p.noiseTables[((y & 1) << 1) | (x & 1)];
                if (width && i64(Q[c0]) < q - 4 * i64(width[q])) out[x] = uint16_t(m);
            }
        }
    }
}

void bayerV2CorrectChromaticAberrationAndVignette(const bayerV2Context_s* c, bayerV2Workspace_s* w) {
    const bayerV2AberrationRect_s& rect = w->aberration;
    const bayerV2AberrationParams_s& p = c->aberration;
    if (rect.width < 2 || rect.rows < 2 || p.fullSize[0] <= 0 || p.fullSize[1] <= 0) return;
    const v2PlaneView_s n{rect.source, rect.sourceRowBytes};
    const i64 W = i64(rect.width), H = i64(rect.rows);
    const float cx = float(p.fullSize[0]) / 2.0f - float(rect.sensorColumn);
    const float cy = float(p.fullSize[1]) / 2.0f - float(rect.sensorRow);
    const double N = 1.0 / (double(p.fullSize[0]) / 2.0);
    // Red and blue offsets in the cell by phase; phase -1 as phase 3.
    static const int kRed[4][2] = {{1, 0}, {0, 1}, {1, 1}, {0, 0}}, kBlue[4][2] = {{0, 1}, {1, 0}, {0, 0}, {1, 1}};
    const int phase = c->cfaPhase >= 0 && c->cfaPhase <= 3 ? c->cfaPhase : 3;
    // A position in a colour's own grid, held where its cell index stays well inside 64 bits.
    auto gridIndex = [](double v, i64 last, i64& index, float& fraction) {
        const float f = float(v);
        const float held = std::isnan(f) ? -1.0f : std::clamp(f, -1.0f, float(last) + 1.0f);
        const float fl = std::floor(held);
        index = i64(fl);
        fraction = held - fl;
    };
    for (i64 y = 0; y < H; ++y) {
        uint16_t* out = v2Row(rect.target, rect.targetRowBytes, y);
        for (i64 x = 0; x < W; ++x) {
            const double dx = double(x) - double(cx), dy = double(y) - double(cy);
            const float rn = float(std::sqrt(dx * dx + dy * dy) * N);
            double v = n(y, x);
            const int colour = v2SiteColour(phase, y, x);
            if (p.aberrationEnabled && colour != 1) {
                const int k = colour == 0 ? 0 : 1;
                const int ro = colour == 0 ? kRed[phase][0] : kBlue[phase][0];
                const int co = colour == 0 ? kRed[phase][1] : kBlue[phase][1];
                const double P = float(std::pow(double(rn), double(p.powers[k])));
                double s = 1.0 + P * double(p.scales[k]) * N;
                // An infinite power times a zero scale moves nothing.
                if (std::isnan(s)) s = 1.0;
                const double X = double(cx) + dx * s, Y = double(cy) + dy * s;
                i64 iu, iw;
                float fu, fw;
                gridIndex((X - co) / 2.0, W / 2, iu, fu);
                gridIndex((Y - ro) / 2.0, H / 2, iw, fw);
                const i64 px = co + 2 * iu, py = ro + 2 * iw;
                const i64 xm = co + W - 2, ym = ro + H - 2;
                const i64 col = px < 0 ? co : px > xm ? xm : px;
                const i64 row = py < 0 ? ro : py > ym ? ym : py;
                const bool across = px >= 0 && px < xm, down = py >= 0 && py < ym;
                auto along = [&](i64 r) {
                    const float a = float(n(r, col));
                    return across ? a + fu * (float(n(r, col + 2)) - a) : a;
                };
                const float top = along(row);
                const float value = down ? top + fw * (along(row + 2) - top) : top;
                v = double(std::round(value));
            }
            if (p.vignetteEnabled) {
                float gain = float(std::pow(double(rn), double(p.vignettePower))) * p.vignetteAmount;
                if (std::isnan(gain)) gain = 0.0f;
                const double g = std::round((1.0 + double(gain)) * v);
                if (!std::isnan(g)) v = g;
            }
            out[x] = uint16_t(std::clamp(v, 0.0, 65535.0));
        }
    }
}
