// EXR CMOS mosaic corrections. The sub-tile's padding starts every plane on the first row of the 2 x 4
// cell: rows 4k and 4k + 1 read B G B G, rows 4k + 2 and 4k + 3 read G R G R. Reads outside the plane fold
// back by whole periods (two columns, four rows), so a folded read lands on a site of the same colour.
// Each work-item covers two columns of four rows.

#pragma OPENCL FP_CONTRACT OFF

// The per-site helpers go into their kernels, so that their loops unroll over the work-item's block.
#define INLINE __attribute__((always_inline))

INLINE int foldColumn(int x, int w) {
    if (x < 0) x = x & 1;
    else if (x >= w) x -= 2 * ((x - w) / 2 + 1);
    return clamp(x, 0, w - 1);
}

INLINE int foldRow(int y, int h) {
    if (y < 0) y = y & 3;
    else if (y >= h) y -= 4 * ((y - h) / 4 + 1);
    return clamp(y, 0, h - 1);
}

// floor(sqrt(v)) for v >= 0: a float start, corrected exactly.
INLINE int rootOf(int v) {
    int r = (int)sqrt((float)v);
    while (r > 0 && r * r > v) --r;
    while ((r + 1) * (r + 1) <= v) ++r;
    return r;
}

INLINE int foldedAt(global const ushort* p, int w, int h, int x, int y) { return p[foldRow(y, h) * w + foldColumn(x, w)]; }

// Reads within reach of a block that lies at least three pixels inside the plane (`inside`) need no fold.
#define sampleAt(p, w, h, x, y) (inside ? (int)(p)[(y) * (w) + (x)] : foldedAt(p, w, h, x, y))

// Green sites: odd columns of the blue rows, even columns of the red rows.
INLINE int isGreenSite(int x, int y) { return ((x ^ (y >> 1)) & 1); }

// The vertical neighbours of another colour: one row away on one side, two on the other.
INLINE int nearRow(int y) { return (y & 1) ? 1 : -1; }
INLINE int farRow(int y) { return (y & 1) ? -2 : 2; }

#define EXR_CELL_LOOP(...)                                                                   \
    const int x0 = (int)get_global_id(0) * 2, y0 = (int)get_global_id(1) * 4;                \
    if (x0 >= 3 && x0 + 5 <= width && y0 >= 3 && y0 + 7 <= height) {                        \
        const int inside = 1;                                                                \
        _Pragma("unroll") for (int y = y0; y < y0 + 4; ++y)                                  \
            _Pragma("unroll") for (int x = x0; x < x0 + 2; ++x) { __VA_ARGS__; }             \
    } else {                                                                                 \
        const int inside = 0;                                                                \
        for (int y = y0; y < y0 + 4 && y < height; ++y)                                      \
            for (int x = x0; x < x0 + 2 && x < width; ++x) { __VA_ARGS__; }                  \
    }

// max(v - black, 0) times the gain in Q12, rounded, limited to 65535; black and gain by cell position.
kernel void fujiEXRCMOSBlackSubtractAndPremultiply(global const ushort* input, global ushort* output, int width,
                                                   int height, int8 black, int8 gain) {
    int b[8], g[8];
    vstore8(black, 0, b);
    vstore8(gain, 0, g);
    EXR_CELL_LOOP({
        const int p = ((y & 3) << 1) | (x & 1);
        const long v = max(input[y * width + x] - b[p], 0);
        output[y * width + x] = (ushort)clamp((v * g[p] + 2048) >> 12, 0L, 65535L);
    })
}

// Green despeckle. A green site's neighbours of its colour: its row partner, the two diagonal greens on the
// far side of the pair and the greens two columns away. A green above their maximum or below their minimum
// by more than t = noiseFactor (isqrt(m) + 16) / 8 (m their mean, t at least 0) is a speckle: method 0 limits it to that
// band, any other method replaces it by the neighbours' mean along the direction (0 along the row, 4096
// down the column).
INLINE int despeckleGreen(global const ushort* in, global const ushort* directions, int w, int h, int x, int y,
                   int noiseFactor, int method, int inside) {
    const int c = in[y * w + x];
    if (!isGreenSite(x, y)) return c;
    const int partnerRow = (y & 1) ? -1 : 1;
    const int p = sampleAt(in, w, h, x, y + partnerRow);
    const int d1 = sampleAt(in, w, h, x - 1, y - partnerRow), d2 = sampleAt(in, w, h, x + 1, y - partnerRow);
    const int l = sampleAt(in, w, h, x - 2, y), r = sampleAt(in, w, h, x + 2, y);
    const int lo = min(min(min(p, d1), min(d2, l)), r), hi = max(max(max(p, d1), max(d2, l)), r);
    const int m = (p + d1 + d2 + l + r + 2) / 5;
    const long t = max(((long)noiseFactor * (rootOf(m) + 16)) >> 3, 0L);
    const long top = (long)hi + t, bottom = (long)lo - t;
    if (c <= top && c >= bottom) return c;
    if (method == 0) return (int)clamp((long)c, bottom, top);
    const long along = (l + r + 1) >> 1, across = (2 * p + d1 + d2 + 2) >> 2;
    const long d = clamp((int)directions[y * w + x], 0, 4096);
    return (int)(((4096 - d) * along + d * across + 2048) >> 12);
}

kernel void fujiEXRCMOSGreenDespeckle2(global const ushort* input, global const ushort* directions,
                                       global ushort* output, int width, int height, int noiseFactor, int method) {
    EXR_CELL_LOOP({
        output[y * width + x] = (ushort)clamp(despeckleGreen(input, directions, width, height, x, y, noiseFactor,
                                                             method, inside), 0, 65535);
    })
}

// Highlight recovery as on the Bayer mosaic, with the EXR CMOS neighbours: at a green site the other colour
// of its row from the two row neighbours and the third colour from the vertical neighbours one and two rows
// away; at a red or blue site green from those four and the third colour from the four diagonal sites
// beside them. Rows 2 to h - 3 and columns 1 to w - 2 are examined; the rest is copied.
INLINE long blend(long u, long v, long w) { return ((8192 - w) * u + w * v + 4096) / 8192; }

INLINE long ramp(long v, long lo, long hi) {
    if (v <= lo) return 0;
    if (v >= hi) return 8192;
    return ((v - lo) * 8192) / (hi - lo);
}

INLINE long rebuilt(long a, long own, long M, long redBlue8, long redBlueMax) {
    return max(blend(a, M, ramp(a, redBlue8, redBlueMax)), own);
}

INLINE long recoverHighlight(long r, long g, long b, int4 maxima, int4 eights, int redBlueMax, int redBlue8, int which) {
    const long cR = maxima.x, cG = maxima.y, cB = maxima.z;
    const long r1 = min(r, cR), g1 = min(g, cG), b1 = min(b, cB);
    const long M = max(max(r1, g1), b1);
    if (r >= cR && g >= cG && b >= cB) return M;
    const long g2 = blend(g1, rebuilt((r1 + b1) / 2, g1, M, redBlue8, redBlueMax), ramp(g1, eights.y, cG));
    long r2 = r1, b2 = b1;
    if (cB < cR)
        b2 = blend(b1, rebuilt((r1 + cB) / 2, b1, M, redBlue8, redBlueMax), ramp(b1, eights.z, cB));
    else
        r2 = blend(r1, rebuilt((b1 + cR) / 2, r1, M, redBlue8, redBlueMax), ramp(r1, eights.x, cR));
    const long m3 = min(min(r2, g2), b2);
    const long w = ramp(m3, cG, min(cR, cB));
    const long avg = (r2 + g2 + b2) / 3;
    return blend(which == 0 ? r2 : which == 1 ? g2 : b2, avg, w);
}

INLINE ushort highlightPixel(global const ushort* in, int w, int h, int x, int y, ushort red8, ushort green8,
                      ushort blue8, ushort maxValue, int4 maxima, int4 eights, int redBlueMax, int redBlue8) {
    global const ushort* n = in + y * w + x;
    const int c = n[0];
    if (y < 2 || y >= h - 2 || x < 1 || x >= w - 1) return (ushort)c;
    const int nr = nearRow(y) * w, fr = farRow(y) * w;
    const int blueRow = (y & 2) == 0;
    int rgb[3];
    if (isGreenSite(x, y)) {
        rgb[1] = c;
        rgb[blueRow ? 2 : 0] = (n[-1] + n[1] + 1) >> 1;
        rgb[blueRow ? 0 : 2] = (n[nr] + n[fr] + 1) >> 1;
    } else {
        const int own = blueRow ? 2 : 0;
        rgb[own] = c;
        rgb[1] = (n[-1] + n[1] + n[nr] + n[fr] + 2) >> 2;
        rgb[2 - own] = (n[nr - 1] + n[nr + 1] + n[fr - 1] + n[fr + 1] + 2) >> 2;
    }
    if (rgb[0] <= red8 && rgb[1] <= green8 && rgb[2] <= blue8) return (ushort)c;
    const int which = isGreenSite(x, y) ? 1 : blueRow ? 2 : 0;
    const long v = recoverHighlight(rgb[0], rgb[1], rgb[2], maxima, eights, redBlueMax, redBlue8, which);
    return (ushort)clamp(v, 0L, (long)maxValue);
}

kernel void highlightRecovery_FujiEXRCMOS(global const ushort* input, global ushort* output, int width, int height,
                                          ushort red8, ushort green8, ushort blue8, ushort maxValue, int4 maxima,
                                          int4 thresholds, int redBlueMax, int redBlue8) {
    EXR_CELL_LOOP({
        output[y * width + x] = highlightPixel(input, width, height, x, y, red8, green8, blue8, maxValue, maxima,
                                               thresholds, redBlueMax, redBlue8);
    })
}

// Not launched by the EXR CMOS sequence.
kernel void fujiEXRCMOSCACorrection(global ushort* out) {}
kernel void fujiEXRCMOSMakeRedBluePlanar2(global ushort* out) {}
