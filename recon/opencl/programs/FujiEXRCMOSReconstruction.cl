// EXR CMOS reconstruction: directions, green along them, green range and smoothing, then red and blue as
// colour differences to green, defringe and colour smoothing. Planes start on the first row of the 2 x 4
// cell (rows 4k, 4k + 1: B G B G; rows 4k + 2, 4k + 3: G R G R); reads outside a plane fold back by whole
// periods (two columns, four rows). Directions are the share, 0..4096, of the estimate taken down the
// column: 0 interpolates along the row, 4096 along the column. Integer arithmetic throughout.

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

INLINE int foldedAt1(global const ushort* p, int w, int h, int x, int y) { return p[foldRow(y, h) * w + foldColumn(x, w)]; }
INLINE int foldedAt3(global const ushort* p, int w, int h, int x, int y, int c) {
    return p[(foldRow(y, h) * w + foldColumn(x, w)) * 3 + c];
}

// Reads within reach of a block that lies at least three pixels inside the plane (`inside`) need no fold.
#define at1(p, w, h, x, y) (inside ? (int)(p)[(y) * (w) + (x)] : foldedAt1(p, w, h, x, y))
#define at3(p, w, h, x, y, c) (inside ? (int)(p)[((y) * (w) + (x)) * 3 + (c)] : foldedAt3(p, w, h, x, y, c))

INLINE int rootOf(int v) {
    int r = (int)sqrt((float)v);
    while (r > 0 && r * r > v) --r;
    while ((r + 1) * (r + 1) <= v) ++r;
    return r;
}

INLINE int isGreenSite(int x, int y) { return ((x ^ (y >> 1)) & 1); }
INLINE int nearRow(int y) { return (y & 1) ? 1 : -1; }
INLINE int farRow(int y) { return (y & 1) ? -2 : 2; }
INLINE int partnerRow(int y) { return (y & 1) ? -1 : 1; }

// The share of the column estimate from the two directions' gradients and a floor n:
// 4096 (eh + n)^2 / ((eh + n)^2 + (ev + n)^2), rounded.
INLINE int directionShare(long eh, long ev, long n) {
    const long a = (eh + n) * (eh + n), b = (ev + n) * (ev + n);
    return (int)((4096 * a + (a + b) / 2) / (a + b));
}

#define EXR_BLOCK_LOOP(bw, bh, ...)                                                          \
    const int x0 = (int)get_global_id(0) * (bw), y0 = (int)get_global_id(1) * (bh);         \
    if (x0 >= 3 && x0 + (bw) + 3 <= width && y0 >= 3 && y0 + (bh) + 3 <= height) {          \
        const int inside = 1;                                                                \
        _Pragma("unroll") for (int y = y0; y < y0 + (bh); ++y)                               \
            _Pragma("unroll") for (int x = x0; x < x0 + (bw); ++x) { __VA_ARGS__; }          \
    } else {                                                                                 \
        const int inside = 0;                                                                \
        for (int y = y0; y < y0 + (bh) && y < height; ++y)                                   \
            for (int x = x0; x < x0 + (bw) && x < width; ++x) { __VA_ARGS__; }               \
    }

// The sites of the work-item's bw x bh block at (x0, y0) on the plane, unrolled: (bx, by) in the block.
#define BLOCK_SITES(bw, bh)                                 \
    _Pragma("unroll") for (int by = 0; by < (bh); ++by)     \
        _Pragma("unroll") for (int bx = 0; bx < (bw); ++bx) \
            if (x0 + bx < width && y0 + by < height)

// ---- directions of the raw mosaic ----

// The level of a raw site: less its black, red and blue brought to green's scale.
INLINE long rawLevel(global const ushort* in, int w, int h, int x, int y, int redBlueBlack, int greenBlack,
              int redBlueGain, int inside) {
    const long v = at1(in, w, h, x, y);
    if (inside ? isGreenSite(x, y) : isGreenSite(foldColumn(x, w), foldRow(y, h))) return max(v - greenBlack, 0L);
    return min((max(v - redBlueBlack, 0L) * redBlueGain + 2048) >> 12, 65535L);
}

// Row gradient: the other colour one column away on both sides, the own colour two away; column gradient:
// the own colour two rows away on both sides (the other colour), the row partner one row away, doubled.
// The floor is noiseScale x isqrt(level) x noiseFactor (Q8) >> 18, at least 1.
INLINE int directionAt(global const ushort* in, int w, int h, int x, int y, long nf, int noiseScale, int redBlueBlack,
                int greenBlack, int redBlueGain, int inside) {
#define L(dx, dy) rawLevel(in, w, h, x + (dx), y + (dy), redBlueBlack, greenBlack, redBlueGain, inside)
    const long c = L(0, 0);
    const long eh = abs(L(-1, 0) - L(1, 0)) + abs(L(-2, 0) - L(2, 0));
    const long ev = abs(L(0, -2) - L(0, 2)) + 2 * abs(c - L(0, partnerRow(y)));
#undef L
    const long n = max(((long)clamp(noiseScale, 0, 65535) * rootOf((int)c) * nf) >> 18, 1L);
    return directionShare(eh, ev, n);
}

kernel void fujiEXRCMOSDirections2(global const ushort* input, global ushort* output, int width, int height,
                                   float noiseFactor, int noiseScale, int redBlueBlack, int greenBlack,
                                   int redBlueGain) {
    const long nf = convert_int_sat_rte(clamp(noiseFactor, 0.0f, 16.0f) * 256.0f);
    const int bx = (int)get_global_id(0) * 2, by = (int)get_global_id(1) * 4;
    if (bx >= 3 && bx + 5 <= width && by >= 3 && by + 7 <= height) {
        // Inside the plane the block's levels, two pixels around it, are made once.
        long L[8][6];
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 6; ++i) {
                const int xx = bx - 2 + i, yy = by - 2 + j;
                const long v = input[yy * width + xx];
                L[j][i] = isGreenSite(xx, yy) ? max(v - greenBlack, 0L)
                                              : min((max(v - redBlueBlack, 0L) * redBlueGain + 2048) >> 12, 65535L);
            }
        for (int j = 2; j < 6; ++j)
            for (int i = 2; i < 4; ++i) {
                const long c = L[j][i];
                const long eh = abs(L[j][i - 1] - L[j][i + 1]) + abs(L[j][i - 2] - L[j][i + 2]);
                const long ev = abs(L[j - 2][i] - L[j + 2][i]) + 2 * abs(c - L[j + partnerRow(by + j - 2)][i]);
                const long n = max(((long)clamp(noiseScale, 0, 65535) * rootOf((int)c) * nf) >> 18, 1L);
                output[(by + j - 2) * width + bx + i - 2] = (ushort)directionShare(eh, ev, n);
            }
        return;
    }
    EXR_BLOCK_LOOP(2, 4, {
        output[y * width + x] = (ushort)directionAt(input, width, height, x, y, nf, noiseScale, redBlueBlack,
                                                    greenBlack, redBlueGain, inside);
    })
}

// ---- the corrected mosaic's row curvature ----

// At red and blue sites (2c - c(x - 2) - c(x + 2)) / 4 (arithmetic shift) + 32768, limited to 0..65535; green
// sites 32768.
kernel void fujiEXRCMOSGradient(global const ushort* input, global ushort* output, int width, int height) {
    EXR_BLOCK_LOOP(2, 4, {
        int v = 32768;
        if (!isGreenSite(x, y)) {
            const int c = input[y * width + x];
            v = clamp(((2 * c - at1(input, width, height, x - 2, y) - at1(input, width, height, x + 2, y)) >> 2) +
                          32768,
                      0, 65535);
        }
        output[y * width + x] = (ushort)v;
    })
}

// ---- green ----

// Green sites: the sample (copyRaw) or (3c + partner + 2) / 4. Red and blue sites: the row estimate (mean of
// the two greens beside it plus the row curvature, kept within those two greens) and the column estimate
// (2 near + far) / 3 of the greens one and two rows away, blended by the direction.
INLINE int greenAt(global const ushort* m, global const ushort* directions, global const ushort* gradient, int w, int h,
            int x, int y, int copyRaw, int inside) {
    const int c = m[y * w + x];
    if (isGreenSite(x, y)) return copyRaw ? c : (3 * c + at1(m, w, h, x, y + partnerRow(y)) + 2) >> 2;
    const int gl = at1(m, w, h, x - 1, y), gr = at1(m, w, h, x + 1, y);
    const int curvature = gradient[y * w + x] - 32768;
    const long gh = clamp(((gl + gr + 1) >> 1) + curvature, min(gl, gr), max(gl, gr));
    const long gv = (2 * at1(m, w, h, x, y + nearRow(y)) + at1(m, w, h, x, y + farRow(y)) + 1) / 3;
    const long d = clamp((int)directions[y * w + x], 0, 4096);
    return (int)(((4096 - d) * gh + d * gv + 2048) >> 12);
}

kernel void fujiEXRCMOSGreenReconstruction(global const ushort* mosaic, global const ushort* directions,
                                           global const ushort* gradient, global ushort* output, int width,
                                           int height, int copyRaw) {
    EXR_BLOCK_LOOP(2, 4, {
        output[y * width + x] = (ushort)clamp(greenAt(mosaic, directions, gradient, width, height, x, y, copyRaw, inside),
                                              0, 65535);
    })
}

// The green range: the largest less the smallest green of the 3 x 3 window.
kernel void minmaxGEXRCMOS2(global const ushort* green, global ushort* output, int width, int height) {
    const int x0 = (int)get_global_id(0) * 2, y0 = (int)get_global_id(1) * 4;
    if (x0 >= width || y0 >= height) return;
    // The block's window, one more on every side, is read once; across each row first, then down.
    const int inside = x0 >= 1 && y0 >= 1 && x0 + 3 <= width && y0 + 5 <= height;
    int lo[6][2], hi[6][2];
#pragma unroll
    for (int j = 0; j < 6; ++j) {
        int v[4];
#pragma unroll
        for (int i = 0; i < 4; ++i) v[i] = at1(green, width, height, x0 - 1 + i, y0 - 1 + j);
#pragma unroll
        for (int i = 0; i < 2; ++i) {
            lo[j][i] = min(min(v[i], v[i + 1]), v[i + 2]);
            hi[j][i] = max(max(v[i], v[i + 1]), v[i + 2]);
        }
    }
    BLOCK_SITES(2, 4) {
        const int x = x0 + bx, y = y0 + by;
        const int l = min(min(lo[by][bx], lo[by + 1][bx]), lo[by + 2][bx]);
        const int u = max(max(hi[by][bx], hi[by + 1][bx]), hi[by + 2][bx]);
        output[y * width + x] = (ushort)(u - l);
    }
}

// Directions of the full green plane: per axis 2 |first difference| + |second difference|, floor
// 16 + g / 128.
kernel void fujiEXRCMOSDirectionsPostGreenReconstruction(global const ushort* green, global ushort* output,
                                                         int width, int height) {
    EXR_BLOCK_LOOP(2, 4, {
        const long g = green[y * width + x];
        const long l = at1(green, width, height, x - 1, y), r = at1(green, width, height, x + 1, y);
        const long u = at1(green, width, height, x, y - 1), d = at1(green, width, height, x, y + 1);
        const long eh = 2 * abs(l - r) + abs(2 * g - l - r), ev = 2 * abs(u - d) + abs(2 * g - u - d);
        output[y * width + x] = (ushort)directionShare(eh, ev, 16 + (g >> 7));
    })
}

// The 1 2 1 x 1 2 1 mean of the directions, rounded.
kernel void fujiEXRCMOSDirectionProcessing(global const ushort* directions, global ushort* output, int width,
                                           int height) {
    const int x0 = (int)get_global_id(0) * 2, y0 = (int)get_global_id(1) * 4;
    if (x0 >= width || y0 >= height) return;
    // The block's window, one more on every side, is read once; rows are summed 1 2 1 first.
    const int inside = x0 >= 1 && y0 >= 1 && x0 + 3 <= width && y0 + 5 <= height;
    int v[6][4], across[6][2];
#pragma unroll
    for (int j = 0; j < 6; ++j) {
#pragma unroll
        for (int i = 0; i < 4; ++i) v[j][i] = at1(directions, width, height, x0 - 1 + i, y0 - 1 + j);
#pragma unroll
        for (int i = 0; i < 2; ++i) across[j][i] = v[j][i] + 2 * v[j][i + 1] + v[j][i + 2];
    }
    BLOCK_SITES(2, 4) {
        const int x = x0 + bx, y = y0 + by;
        const int s = across[by][bx] + 2 * across[by + 1][bx] + across[by + 2][bx];
        output[y * width + x] = (ushort)((s + 8) >> 4);
    }
}

// Green smoothing. s is the 1 2 1 mean along the direction (row and column means blended by the share), or
// the 3 x 3 1 2 1 mean where the directions are undecided (4096 - |2d - 4096| above cornerThreshold, Q12).
// Where the green range is below threshold the green moves toward s by adjuster (Q12); elsewhere it moves
// away from s by sharpening (Q12). Limited to 0..65535.
// G holds the green of the site (G[1][1]) and its eight neighbours; r and d are the site's range and
// direction.
INLINE int smoothGreen(const int G[3][6], int bx, int r, int dv, int threshold, int sharpening, int cornerThreshold,
                       int adjuster) {
    const long g = G[1][bx + 1];
    const long d = clamp(dv, 0, 4096);
    long s;
    if (4096 - (long)abs(2 * d - 4096) > cornerThreshold) {
        long t = 0;
#pragma unroll
        for (int dy = -1; dy <= 1; ++dy)
#pragma unroll
            for (int dx = -1; dx <= 1; ++dx) t += (2 - abs(dx)) * (2 - abs(dy)) * G[1 + dy][bx + 1 + dx];
        s = (t + 8) >> 4;
    } else {
        const long sh = (G[1][bx] + 2 * g + G[1][bx + 2] + 2) >> 2;
        const long sv = (G[0][bx + 1] + 2 * g + G[2][bx + 1] + 2) >> 2;
        s = ((4096 - d) * sh + d * sv + 2048) >> 12;
    }
    const long v = r < threshold ? g + (((s - g) * adjuster + 2048) >> 12) : g + (((g - s) * sharpening + 2048) >> 12);
    return (int)clamp(v, 0L, 65535L);
}

// 4 x 4 pixels per work-item; the block's green, one more on every side, is read once.
kernel void fujiEXRCMOSGreenSmoothing(global const ushort* green, global const ushort* range,
                                      global const ushort* directions, global ushort* output, int width, int height,
                                      int threshold, int sharpening, int cornerThreshold, int adjuster) {
    const int x0 = (int)get_global_id(0) * 4, y0 = (int)get_global_id(1) * 4;
    if (x0 >= width || y0 >= height) return;
    const int inside = x0 >= 1 && y0 >= 1 && x0 + 5 <= width && y0 + 5 <= height;
    int W[6][6];
#pragma unroll
    for (int j = 0; j < 6; ++j)
#pragma unroll
        for (int i = 0; i < 6; ++i) W[j][i] = at1(green, width, height, x0 - 1 + i, y0 - 1 + j);
    BLOCK_SITES(4, 4) {
        const int x = x0 + bx, y = y0 + by;
        const int G[3][6] = {{W[by][0], W[by][1], W[by][2], W[by][3], W[by][4], W[by][5]},
                             {W[by + 1][0], W[by + 1][1], W[by + 1][2], W[by + 1][3], W[by + 1][4], W[by + 1][5]},
                             {W[by + 2][0], W[by + 2][1], W[by + 2][2], W[by + 2][3], W[by + 2][4], W[by + 2][5]}};
        output[y * width + x] = (ushort)smoothGreen(G, bx, range[y * width + x], directions[y * width + x],
                                                    threshold, sharpening, cornerThreshold, adjuster);
    }
}

// ---- red and blue ----

// Colour c (0 red, 2 blue) at (x, y): the colour differences to green of the nearest sites of the colour,
// weighted 2 in their column or 1 and 1 in the columns beside, and 4096 in their row or 4096 - far and far in
// the rows one and two away (8192 in all), added to green. dumbOnly interpolates the samples themselves,
// greenOnly returns green. Where the green range exceeds gradientThreshold the result stays within the
// samples used, widened by rangeLimit (a negative limit counts as 0).
// M and Gw hold the mosaic and the green of rows y - 2 - j .. y + 5 - j and columns x - 1 - i .. x + 2 - i
// (four per row): the window of the work-item's block, (j, i) the pixel's place in it; only the parities of
// x and y and bit 1 of y are read.
INLINE int redBlueAt(const int* M, const int* Gw, int j, int i, int x, int y, int c, int g, int rangeValue, int far,
              int gradientThreshold, int rangeLimit, int dumbOnly, int greenOnly) {
    if (greenOnly) return g;
    const int column = c == 2 ? 0 : 1;
    const int ownRows = (c == 2) == ((y & 2) == 0);
    // The own column counts twice and the own rows once: each site is read once.
    const int ownColumn = (x & 1) == column;
    const int dx[2] = {ownColumn ? 0 : -1, 1};
    const int dy[2] = {ownRows ? 0 : nearRow(y), farRow(y)};
    const int wy[2] = {ownRows ? 4096 : 4096 - far, far};
    const int columns = ownColumn ? 1 : 2, rows = ownRows ? 1 : 2, columnWeight = ownColumn ? 2 : 1;
    int sum = 0, lo = 65535, hi = 0;
#pragma unroll
    for (int b = 0; b < 2; ++b)
#pragma unroll
        for (int a = 0; a < 2; ++a) {
            if (b >= rows || a >= columns) continue;
            const int o = (j + dy[b]) * 4 + i + dx[a];
            const int v = M[o];
            sum += columnWeight * wy[b] * (dumbOnly ? v : v - Gw[o]);
            if (wy[b] != 0) {
                lo = min(lo, v);
                hi = max(hi, v);
            }
        }
    int v = dumbOnly ? (sum + 4096) >> 13 : g + ((sum + 4096) >> 13);
    if (rangeValue > gradientThreshold)
        return (int)clamp(clamp((long)v, (long)lo - max(rangeLimit, 0), (long)hi + max(rangeLimit, 0)), 0L, 65535L);
    return clamp(v, 0, 65535);
}

// R, G, B are taken by the resampler, which applies the colour weights once at the end.
kernel void fujiEXRCMOSRedBlueReconstruction(global const ushort* mosaic, global const ushort* green,
                                             global const ushort* range, global const ushort* directions,
                                             global ushort* output, int width, int height, int unused0, int unused1,
                                             int gradientThreshold, float chromaShare, int R, int G, int B,
                                             int rangeLimit, int dumbOnly, int greenOnly) {
    const int far = convert_int_sat_rte(clamp(chromaShare, 0.0f, 1.0f) * 4096.0f);
    const int x0 = (int)get_global_id(0) * 2, y0 = (int)get_global_id(1) * 4;
    if (x0 >= width || y0 >= height) return;
    const int inside = x0 >= 3 && x0 + 5 <= width && y0 >= 3 && y0 + 7 <= height;
    int M[32], Gw[32];
#pragma unroll
    for (int j = 0; j < 8; ++j)
#pragma unroll
        for (int i = 0; i < 4; ++i) {
            M[j * 4 + i] = at1(mosaic, width, height, x0 - 1 + i, y0 - 2 + j);
            Gw[j * 4 + i] = at1(green, width, height, x0 - 1 + i, y0 - 2 + j);
        }
    // x0 is even and y0 a multiple of four: the block's place gives each site's parities.
    BLOCK_SITES(2, 4) {
        const int x = x0 + bx, y = y0 + by;
        const int j = by + 2, i = bx + 1, g = Gw[j * 4 + i], r = range[y * width + x];
        global ushort* o = output + (y * width + x) * 3;
        o[0] = (ushort)redBlueAt(M, Gw, j, i, bx, by, 0, g, r, far, gradientThreshold, rangeLimit, dumbOnly,
                                 greenOnly);
        o[1] = (ushort)g;
        o[2] = (ushort)redBlueAt(M, Gw, j, i, bx, by, 2, g, r, far, gradientThreshold, rangeLimit, dumbOnly,
                                 greenOnly);
    }
}

// Defringe: where the green range is 1024 or more, each of red and blue keeps its difference to green within
// the differences of the eight neighbours.
kernel void defringeEXRCMOS(global const ushort* rgb, global const ushort* directions, global const ushort* range,
                            global ushort* output, int width, int height) {
    EXR_BLOCK_LOOP(1, 1, {
        const int i = (y * width + x) * 3;
        const int g = rgb[i + 1];
        output[i + 1] = (ushort)g;
        for (int c = 0; c <= 2; c += 2) {
            int v = rgb[i + c];
            if (range[y * width + x] >= 1024) {
                int lo = 65535, hi = -65535;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (dx == 0 && dy == 0) continue;
                        const int e = at3(rgb, width, height, x + dx, y + dy, c) -
                                      at3(rgb, width, height, x + dx, y + dy, 1);
                        lo = min(lo, e);
                        hi = max(hi, e);
                    }
                v = clamp(g + clamp(v - g, lo, hi), 0, 65535);
            }
            output[i + c] = (ushort)v;
        }
    })
}

// Colour smoothing where the green range is below 4096: each of red and blue takes the 1 2 1 x 1 2 1 mean m
// of its differences to green, keeping the share `sharpness` (0..1, Q12) of its own difference's departure
// from m. Elsewhere the pixel is copied.
kernel void smoothEXRCMOS(global const ushort* rgb, global const ushort* directions, global const ushort* range,
                          global ushort* output, int width, int height, float sharpness) {
    const int keep = convert_int_sat_rte(clamp(sharpness, 0.0f, 1.0f) * 4096.0f);
    // Sums of 16 differences of 16-bit samples and their products with keep (at most 4096) stay within int.
    EXR_BLOCK_LOOP(1, 1, {
        const int i = (y * width + x) * 3;
        const int g = rgb[i + 1];
        output[i + 1] = (ushort)g;
        int v[2] = {rgb[i], rgb[i + 2]};
        // Computed everywhere and kept where the range asks for it (no branch in the work-group).
        int s[2] = {0, 0};
_Pragma("unroll")
        for (int dy = -1; dy <= 1; ++dy)
_Pragma("unroll")
            for (int dx = -1; dx <= 1; ++dx) {
                const int wt = (2 - abs(dx)) * (2 - abs(dy)), n = at3(rgb, width, height, x + dx, y + dy, 1);
                s[0] += wt * (at3(rgb, width, height, x + dx, y + dy, 0) - n);
                s[1] += wt * (at3(rgb, width, height, x + dx, y + dy, 2) - n);
            }
        const bool smooth = range[y * width + x] < 4096;
_Pragma("unroll")
        for (int c = 0; c < 2; ++c) {
            const int m = (s[c] + 8) >> 4;
            const int smoothed = clamp(g + m + ((((v[c] - g) - m) * keep + 2048) >> 12), 0, 65535);
            v[c] = smooth ? smoothed : v[c];
        }
        output[i] = (ushort)v[0];
        output[i + 2] = (ushort)v[1];
    })
}

// Not launched by the EXR CMOS sequence.
kernel void minmaxGEXRCMOS(global ushort* out) {}
