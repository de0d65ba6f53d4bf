// The first stages of a tile, on raw values: black despeckle, the two green-split forms and the
// linearisation through the per-site tables.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "recon/v2/BayerV2Context.h"

namespace {

using i64 = int64_t;

// Read access to a rectangle's source: the source itself, or the scratch copy of it when the stage works
// in place.
using view_s = v2PlaneView_s;

void copyRect(const uint16_t* from, uint64_t fromRowBytes, uint16_t* to, uint64_t toRowBytes, uint64_t width,
              uint64_t rows) {
    if (from == to && fromRowBytes == toRowBytes) return;
    for (uint64_t y = 0; y < rows; ++y)
        std::memmove(v2Row(to, toRowBytes, i64(y)), v2Row(from, fromRowBytes, i64(y)), size_t(width) * 2);
}

// The source as the stage must read it: a copy in the scratch plane when source and target are one.
view_s sourceOf(const bayerV2MosaicRect_s& r) {
    if (r.source != r.target) return {r.source, r.sourceRowBytes};
    copyRect(r.source, r.sourceRowBytes, r.scratch, r.scratchRowBytes, r.width, r.rows);
    return {r.scratch, r.scratchRowBytes};
}

// ---- black despeckle ----

// Pass 1 over the rectangle from n into out (every photosite written).
void despecklePass1(const bayerV2DespeckleParams_s& p, const view_s& n, uint16_t* out, uint64_t outRowBytes,
                    i64 W, i64 H) {
    for (i64 y = 0; y < H; ++y) {
        uint16_t* o = v2Row(out, outRowBytes, y);
        const bool edgeRow = y < 2 || y >= H - 2;
        for (i64 x = 0; x < W; ++x) {
            const i64 c = n(y, x);
            if (edgeRow || x < 2 || x >= W - 2) {
                o[x] = uint16_t(c);
                continue;
            }
            const i64 N = i64(n(y - 2, x - 2)) + n(y - 2, x) + n(y - 2, x + 2) + n(y, x - 2) + n(y, x + 2) +
                          n(y + 2, x - 2) + n(y + 2, x) + n(y + 2, x + 2);
            if (N >= p.sumLimit) {
                o[x] = uint16_t(c);
                continue;
            }
            const i64 m = (N + 4) >> 3;
            i64 v = (c >= m - p.deviation && c <= m + p.deviation) ? c : m;
            if (m > p.fadeStart) v += ((c - v) * (m - p.fadeStart) * p.fadeScale + 32768) >> 16;
            o[x] = uint16_t(std::clamp<i64>(v, 0, 65535));
        }
    }
}

// Pass 2: dark, nearly neutral photosites lifted halfway toward B2; p is pass 1's result.
void despeckleLift(const bayerV2DespeckleParams_s& d, const view_s& p, uint16_t* out, uint64_t outRowBytes, i64 W,
                   i64 H) {
    const i64 B2 = d.liftLevel;
    for (i64 y = 0; y < H; ++y) {
        uint16_t* o = v2Row(out, outRowBytes, y);
        for (i64 x = 0; x < W; ++x) {
            const i64 c = p(y, x);
            o[x] = uint16_t(c);
            if (y < 2 || y >= H - 2 || x < 2 || x >= W - 2 || c >= B2) continue;
            const i64 C0 = (4 * c + 2 * (i64(p(y, x - 2)) + p(y - 2, x) + p(y, x + 2) + p(y + 2, x)) + p(y - 2, x - 2) +
                            p(y - 2, x + 2) + p(y + 2, x - 2) + p(y + 2, x + 2) + 8) >> 4;
            const i64 Ch = (2 * (i64(p(y, x - 1)) + p(y, x + 1)) + p(y - 2, x - 1) + p(y - 2, x + 1) + p(y + 2, x - 1) +
                            p(y + 2, x + 1) + 4) >> 3;
            const i64 Cv = (2 * (i64(p(y - 1, x)) + p(y + 1, x)) + p(y - 1, x - 2) + p(y - 1, x + 2) + p(y + 1, x - 2) +
                            p(y + 1, x + 2) + 4) >> 3;
            const i64 Cd = (i64(p(y - 1, x - 1)) + p(y - 1, x + 1) + p(y + 1, x - 1) + p(y + 1, x + 1) + 2) >> 2;
            // Each slot (red, green in the blue row, green in the red row, blue) takes the estimate made
            // from the photosites of its own colour.
            const i64 t = ((x + d.greenColumn) & 1) + 2 * ((y + d.greenRow) & 1);
            i64 e[4];
            switch (t) {
                case 0: e[0] = Cv, e[1] = C0, e[2] = Cd, e[3] = Ch; break;  // green in the blue row
                case 1: e[0] = Cd, e[1] = Ch, e[2] = Cv, e[3] = C0; break;  // blue
                case 2: e[0] = C0, e[1] = Cv, e[2] = Ch, e[3] = Cd; break;  // red
                default: e[0] = Ch, e[1] = Cd, e[2] = C0, e[3] = Cv; break;  // green in the red row
            }
            for (int k = 0; k < 4; ++k) e[k] = ((e[k] - d.blacks[k]) * d.gains[k] + 2048) >> 12;
            const i64 Gm = (e[1] + e[2] + 1) >> 1;
            const i64 hi = std::max({e[0], Gm, e[3]}), lo = std::min({e[0], Gm, e[3]});
            if (hi - lo < (e[0] + e[1] + e[2] + e[3] + 2) >> 4)
                o[x] = uint16_t(std::clamp<i64>(B2 - ((B2 + 1 - c) >> 1), 0, 65535));
        }
    }
}

// ---- green split ----

// g moved toward its estimate e by half their difference, by at most half the limit.
inline i64 equalise(i64 g, i64 e, i64 K) {
    const i64 lim = ((((g + e + 1) >> 1) * K) + 32768) >> 16;
    const i64 m = std::min(std::abs(g - e), lim);
    return g >= e ? (2 * g + 1 - m) >> 1 : (2 * g + 1 + m) >> 1;
}

// The two greens of cell (y, x) with their estimates from the diagonal greens of the other kind.
struct cellGreens_s {
    i64 y1, x1, y2, x2;  // positions of g1 and g2
    i64 e1, e2;
};

cellGreens_s greensOf(const view_s& n, int32_t phase, i64 y, i64 x, i64 W, i64 H) {
    const bool firstRow = y == 0, lastRow = y + 2 == H, firstColumn = x == 0, lastColumn = x + 2 == W;
    cellGreens_s c;
    if (phase == 0 || phase == 1) {
        c.y1 = y, c.x1 = x, c.y2 = y + 1, c.x2 = x + 1;
        if (firstRow && firstColumn) c.e1 = n(y + 1, x + 1);
        else if (firstRow) c.e1 = (i64(n(y + 1, x + 1)) + n(y + 1, x - 1) + 1) >> 1;
        else if (firstColumn) c.e1 = (i64(n(y + 1, x + 1)) + n(y - 1, x + 1) + 1) >> 1;
        else c.e1 = (i64(n(y + 1, x - 1)) + n(y - 1, x - 1) + n(y + 1, x + 1) + n(y - 1, x + 1) + 2) >> 2;
        if (lastRow && lastColumn) c.e2 = n(y, x);
        else if (lastRow) c.e2 = (i64(n(y, x)) + n(y, x + 2) + 1) >> 1;
        else if (lastColumn) c.e2 = (i64(n(y, x)) + n(y + 2, x) + 1) >> 1;
        else c.e2 = (i64(n(y, x)) + n(y, x + 2) + n(y + 2, x) + n(y + 2, x + 2) + 2) >> 2;
    } else {
        c.y1 = y, c.x1 = x + 1, c.y2 = y + 1, c.x2 = x;
        if (firstRow && lastColumn) c.e1 = n(y + 1, x);
        else if (firstRow) c.e1 = (i64(n(y + 1, x)) + n(y + 1, x + 2) + 1) >> 1;
        else if (lastColumn) c.e1 = (i64(n(y + 1, x)) + n(y - 1, x) + 1) >> 1;
        else c.e1 = (i64(n(y + 1, x)) + n(y + 1, x + 2) + n(y - 1, x) + n(y - 1, x + 2) + 2) >> 2;
        if (lastRow && firstColumn) c.e2 = n(y, x + 1);
        else if (lastRow) c.e2 = (i64(n(y, x - 1)) + n(y, x + 1) + 1) >> 1;
        else if (firstColumn) c.e2 = (i64(n(y, x + 1)) + n(y + 2, x + 1) + 1) >> 1;
        else c.e2 = (i64(n(y, x - 1)) + n(y, x + 1) + n(y + 2, x - 1) + n(y + 2, x + 1) + 2) >> 2;
    }
    return c;
}

// Both forms: red and blue pass through; perCell decides the cell's two new greens.
template <typename PerCell>
void greenSplit(const bayerV2Context_s* ctx, const bayerV2MosaicRect_s& r, PerCell perCell) {
    const view_s n = sourceOf(r);
    const i64 W = i64(r.width), H = i64(r.rows);
    if (n.base != r.scratch) copyRect(n.base, n.rowBytes, r.target, r.targetRowBytes, r.width, r.rows);
    if (ctx->cfaPhase < 0 || ctx->cfaPhase > 3) return;
    for (i64 y = 0; y + 1 < H; y += 2)
        for (i64 x = 0; x + 1 < W; x += 2) {
            const cellGreens_s c = greensOf(n, ctx->cfaPhase, y, x, W, H);
            i64 g1 = n(c.y1, c.x1), g2 = n(c.y2, c.x2);
            perCell(n, y, x, c, g1, g2);
            v2Row(r.target, r.targetRowBytes, c.y1)[c.x1] = uint16_t(g1);
            v2Row(r.target, r.targetRowBytes, c.y2)[c.x2] = uint16_t(g2);
        }
}

}  // namespace

void bayerV2BlackDespeckle(const bayerV2Context_s* ctx, bayerV2Workspace_s* ws) {
    const bayerV2MosaicRect_s& r = ws->despeckle;
    const i64 W = i64(r.width), H = i64(r.rows);
    const bayerV2DespeckleParams_s& p = ctx->despeckle;
    if (W < 5 || H < 5) {
        copyRect(r.source, r.sourceRowBytes, r.target, r.targetRowBytes, r.width, r.rows);
        return;
    }
    const view_s scratch{r.scratch, r.scratchRowBytes};
    if (r.source == r.target) {
        // In place: each pass reads a copy of what the one before left.
        copyRect(r.target, r.targetRowBytes, r.scratch, r.scratchRowBytes, r.width, r.rows);
        despecklePass1(p, scratch, r.target, r.targetRowBytes, W, H);
        if (!p.liftEnabled) return;
        copyRect(r.target, r.targetRowBytes, r.scratch, r.scratchRowBytes, r.width, r.rows);
        despeckleLift(p, scratch, r.target, r.targetRowBytes, W, H);
        return;
    }
    const view_s n{r.source, r.sourceRowBytes};
    if (!p.liftEnabled) {
        despecklePass1(p, n, r.target, r.targetRowBytes, W, H);
        return;
    }
    despecklePass1(p, n, r.scratch, r.scratchRowBytes, W, H);
    despeckleLift(p, scratch, r.target, r.targetRowBytes, W, H);
}

void bayerV2GreenSplitDNG(const bayerV2Context_s* ctx, bayerV2Workspace_s* ws) {
    const i64 K = ctx->greenSplit.limit;
    greenSplit(ctx, ws->greenSplit, [K](const view_s&, i64, i64, const cellGreens_s& c, i64& g1, i64& g2) {
        const i64 a = g1, b = g2;
        g1 = equalise(a, c.e1, K);
        g2 = equalise(b, c.e2, K);
    });
}

void bayerV2GreenSplit(const bayerV2Context_s* ctx, bayerV2Workspace_s* ws) {
    const bayerV2GreenSplitParams_s& p = ctx->greenSplit;
    const int32_t phase = ctx->cfaPhase;
    greenSplit(ctx, ws->greenSplit, [&](const view_s& n, i64 y, i64 x, const cellGreens_s& c, i64& g1, i64& g2) {
        bool belowClip = true;
        i64 red = 0, blue = 0;
        for (int s = 0; s < 4; ++s) {
            const i64 v = n(y + (s >> 1), x + (s & 1));
            if (v >= p.clipLevels[s]) belowClip = false;
            const int colour = v2SiteColour(phase, s >> 1, s & 1);
            if (colour == 0) red = v;
            else if (colour == 2) blue = v;
        }
        const i64 a = g1, b = g2;
        if (!belowClip) {
            g1 = equalise(a, c.e1, p.limit);
            g2 = equalise(b, c.e2, p.limit);
            return;
        }
        const i64 d = (i64(p.ramps[1][a]) + p.ramps[0][red] + p.ramps[2][blue] + 1) >> 1;
        g1 = std::clamp<i64>(a - d, 0, 65535);
        g2 = std::clamp<i64>(b + d, 0, 65535);
    });
}

void bayerV2Linearize(const bayerV2Context_s* ctx, bayerV2Workspace_s* ws) {
    const bayerV2MosaicRect_s& r = ws->linearize;
    const uint16_t* const* t = ctx->linearizationTables;
    if (!t[0] || !t[1] || !t[2] || !t[3]) return;
    for (uint64_t y = 0; y < r.rows; ++y) {
        const uint16_t* s = v2Row(r.source, r.sourceRowBytes, i64(y));
        uint16_t* o = v2Row(r.target, r.targetRowBytes, i64(y));
        const uint16_t* even = t[(y & 1) << 1];
        const uint16_t* odd = t[((y & 1) << 1) | 1];
        uint64_t x = 0;
        for (; x + 1 < r.width; x += 2) {
            o[x] = even[s[x]];
            o[x + 1] = odd[s[x + 1]];
        }
        if (x < r.width) o[x] = even[s[x]];
    }
}
