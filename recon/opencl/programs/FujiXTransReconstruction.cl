// X-Trans reconstruction on the padded sub-tile (pattern as in FujiXTransGeneral): directions, green
// along them, then red and blue from colour differences, with a range-limited defringe.

#pragma OPENCL FP_CONTRACT OFF

// The per-site helpers go into their kernels, so that their loops unroll over the work-item's block.
#define INLINE __attribute__((always_inline))

constant uchar kColours[36] = {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                               1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};

// A coordinate past an edge moves back by whole periods, so that a read keeps its site's colour.
INLINE int wrapIndex(int v, int n) {
    if (v < 0) v += 6 * ((5 - v) / 6);
    if (v >= n) v -= 6 * ((v - n) / 6 + 1);
    return clamp(v, 0, n - 1);
}

int colourAt(int x, int y) { return kColours[(y % 6) * 6 + x % 6]; }

INLINE int sampleAt(const global ushort* p, int w, int h, int x, int y) {
    return p[wrapIndex(y, h) * w + wrapIndex(x, w)];
}

// A read that skips the wrap when the caller knows the whole window lies on the plane.
INLINE int readAt(const global ushort* p, int w, int h, int x, int y, bool inside) {
    return inside ? p[y * w + x] : sampleAt(p, w, h, x, y);
}

bool insideBy(int w, int h, int x, int y, int r) { return x >= r && y >= r && x + r < w && y + r < h; }

// Bit (dy + 1) * 3 + dx + 1 is set where the 3x3 neighbour (dx, dy) of a site of pattern position p has
// colour c: kColourMask3[c][p].
constant ushort kColourMask3[3][36] = {
    {66, 33, 16, 12, 258, 133, 264, 132, 322, 129, 96, 16, 97, 16, 40, 16, 268, 130,
     12, 258, 133, 66, 33, 16, 129, 96, 16, 264, 132, 322, 16, 268, 130, 97, 16, 40},
    {433, 220, 362, 433, 220, 362, 118, 283, 173, 118, 283, 173, 398, 227, 341, 398, 227, 341,
     433, 220, 362, 433, 220, 362, 118, 283, 173, 118, 283, 173, 398, 227, 341, 398, 227, 341},
    {12, 258, 133, 66, 33, 16, 129, 96, 16, 264, 132, 322, 16, 268, 130, 97, 16, 40,
     66, 33, 16, 12, 258, 133, 264, 132, 322, 129, 96, 16, 97, 16, 40, 16, 268, 130}};

// The sites of the work-item's bw x bh block at (x0, y0), unrolled: (bx, by) in the block.
#define BLOCK_SITES(bw, bh)                                 \
    _Pragma("unroll") for (int by = 0; by < (bh); ++by)     \
        _Pragma("unroll") for (int bx = 0; bx < (bw); ++bx) \
            if (x0 + bx < w && y0 + by < h)

// Greens repeat every three sites: a site is green where its row and its column are both, or neither,
// the third of their three. A block starting on a multiple of three thus has its greens at fixed places.
INLINE bool green3(int x, int y) { return ((x % 3 + 3) % 3 == 2) == ((y % 3 + 3) % 3 == 2); }

// Bit (dy + 1) * 3 + dx + 1 set where the neighbour (dx, dy) of a site at (x, y) mod 3 is green (as
// kColourMask3[1]).
INLINE int greenMask3(int x, int y) {
    int m = 0;
#pragma unroll
    for (int dy = -1; dy <= 1; ++dy)
#pragma unroll
        for (int dx = -1; dx <= 1; ++dx)
            if (green3(x + dx, y + dy)) m |= 1 << ((dy + 1) * 3 + dx + 1);
    return m;
}

#define FOR_BLOCK(bw, bh)                                                        \
    const int x0 = (int)get_global_id(0) * (bw), y0 = (int)get_global_id(1) * (bh); \
    for (int y = y0; y < min(y0 + (bh), h); ++y)                                 \
        for (int x = x0; x < min(x0 + (bw), w); ++x)

// Direction codes: 0 none, 1 along the row, 2 along the column.
kernel void fujiXTransDirections(const global ushort* in, global ushort* out, int w, int h, float noiseFactor,
                                 int blackBlue, int blackGreen, int blackRed, int redGain, int blueGain,
                                 int highFrequency) {
    const int noise = convert_int_rte(clamp(noiseFactor, 0.0f, 1024.0f) * 4096.0f);
    const int x0 = (int)get_global_id(0) * 3, y0 = (int)get_global_id(1) * 3;
    if (x0 >= w || y0 >= h) return;
    // The block's window is read once: v[r][c] is the sample at (x0 - 3 + c, y0 - 3 + r).
    int v[9][9];
    const bool inside = x0 >= 3 && y0 >= 3 && x0 + 5 < w && y0 + 5 < h;
    for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 9; ++c) v[r][c] = readAt(in, w, h, x0 - 3 + c, y0 - 3 + r, inside);
    // The block starts on a multiple of three, so the window's greens lie at fixed places: a site is green
    // where its row and its column are both, or neither, the third of their three. Adjacent greens pair up
    // across from columns 0, 3, 6 of rows not the third, down from rows 0, 3, 6 of columns not the third.
    int across[8][3], down[3][8];
#pragma unroll
    for (int r = 0; r < 8; ++r)
#pragma unroll
        for (int k = 0; k < 3; ++k) {
            across[r][k] = r % 3 == 2 ? 0 : abs(v[r][3 * k] - v[r][3 * k + 1]);
            down[k][r] = r % 3 == 2 ? 0 : abs(v[3 * k][r] - v[3 * k + 1][r]);
        }
    // The white-balanced levels of the 5 x 5 around the block. Which half of the period the block starts in,
    // across (px) and down (py), decides between red and blue at the places that are not green: with X3, Y3
    // the half of a site and x3, y3 its place mod 3, a site is red where X3 ^ Y3 ^ y3 is 0 (y3 of 0 or 1),
    // or where X3 ^ Y3 ^ x3 is 1 (y3 of 2).
    const int px = (x0 / 3) & 1, py = (y0 / 3) & 1;
    long level5[5][5];
#pragma unroll
    for (int r = 0; r < 5; ++r)
#pragma unroll
        for (int c = 0; c < 5; ++c) {
            const int R = r + 2, C = c + 2, x3 = C % 3, y3 = R % 3;
            const int halves = px ^ py ^ ((C / 3 + 1) & 1) ^ ((R / 3 + 1) & 1);
            const bool green = (x3 == 2) == (y3 == 2);
            const bool red = y3 != 2 ? ((halves ^ y3) & 1) == 0 : ((halves ^ x3) & 1) == 1;
            const int black = green ? blackGreen : red ? blackRed : blackBlue;
            const int gain = green ? 4096 : red ? redGain : blueGain;
            level5[r][c] = (max((long)v[R][C] - black, 0L) * gain) >> 12;
        }
#pragma unroll
    for (int by = 0; by < 3; ++by)
#pragma unroll
        for (int bx = 0; bx < 3; ++bx) {
            const int x = x0 + bx, y = y0 + by;
            if (x >= w || y >= h) continue;
            // Differences of adjacent greens over one whole pattern period around the site (rows and
            // columns by - 3 .. by + 2 of the site): eight pairs across, eight down.
            long a = 0, d = 0, level = 0;
#pragma unroll
            for (int r = 0; r < 6; ++r)
#pragma unroll
                for (int k = 0; k < 3; ++k) {
                    if (3 * k >= bx && 3 * k < bx + 6) a += across[by + r][k];
                    if (3 * k >= by && 3 * k < by + 6) d += down[k][bx + r];
                }
#pragma unroll
            for (int j = 0; j < 3; ++j)
#pragma unroll
                for (int i = 0; i < 3; ++i) level += level5[by + j][bx + i];
            level /= 9;
            // The threshold grows with the white-balanced level of the 3x3.
            long threshold = ((long)noise * (64 + (level >> 6))) >> 12;
            if (highFrequency) threshold >>= 1;
            out[y * w + x] = a + threshold < d ? 1 : d + threshold < a ? 2 : 0;
        }
}

// The work-item's block of bw x bh of plane p with r more on every side, into v (v[j][i] at (x0 - r + i,
// y0 - r + j)), at most 8 x 8.
INLINE void readWindow(const global ushort* p, int w, int h, int x0, int y0, int bw, int bh, int r, int v[8][8]) {
    const bool inside = x0 >= r && y0 >= r && x0 + bw - 1 + r < w && y0 + bh - 1 + r < h;
    for (int j = 0; j < bh + 2 * r; ++j)
        for (int i = 0; i < bw + 2 * r; ++i) v[j][i] = readAt(p, w, h, x0 - r + i, y0 - r + j, inside);
}

// Green at every site: its own at green sites, the rounded mean of the green side neighbours elsewhere;
// (bx, by) is the site in a window with one more on every side, and its place mod 3.
INLINE ushort miniGreen(const int v[8][8], int bx, int by) {
    const int g = greenMask3(bx, by);
    if (g & 16) return (ushort)v[by + 1][bx + 1];
    // Bits 1, 3, 5, 7: the sites above, left, right and below.
    const int dx[4] = {0, -1, 1, 0}, dy[4] = {-1, 0, 0, 1};
    int sum = 0, n = 0;
#pragma unroll
    for (int k = 0; k < 4; ++k)
        if (g & (2 << (2 * k))) {
            sum += v[by + 1 + dy[k]][bx + 1 + dx[k]];
            ++n;
        }
    return (ushort)((sum + n / 2) / n);
}

kernel void fujiMiniGreenReconstruction(const global ushort* in, global ushort* out, int w, int h) {
    const int x0 = (int)get_global_id(0) * 3, y0 = (int)get_global_id(1) * 3;
    if (x0 >= w || y0 >= h) return;
    int v[8][8];
    readWindow(in, w, h, x0, y0, 3, 3, 1, v);
    BLOCK_SITES(3, 3) out[(y0 + by) * w + x0 + bx] = miniGreen(v, bx, by);
}

// 32768 + (|vertical difference| - |horizontal difference|) / 2 of the mini green, at (bx, by) of a window
// with one more on every side.
INLINE ushort greenGradient(const int v[8][8], int bx, int by) {
    const int across = abs(v[by + 1][bx + 2] - v[by + 1][bx]);
    const int down = abs(v[by + 2][bx + 1] - v[by][bx + 1]);
    return (ushort)clamp(32768 + ((down - across) >> 1), 0, 65535);
}

kernel void fujiXTransGradient(const global ushort* in, global ushort* out, int w, int h) {
    const int x0 = (int)get_global_id(0) * 3, y0 = (int)get_global_id(1) * 3;
    if (x0 >= w || y0 >= h) return;
    int v[8][8];
    readWindow(in, w, h, x0, y0, 3, 3, 1, v);
    BLOCK_SITES(3, 3) out[(y0 + by) * w + x0 + bx] = greenGradient(v, bx, by);
}

// Green interpolated between the nearest greens (at most two sites away) on either side of the site (bx,
// by) of a window with two more on every side, along (sx, sy); before and after say whether the green is
// the next site.
INLINE int lineGreen(const int v[8][8], int bx, int by, int sx, int sy, bool before, bool after) {
    const int a = before ? 1 : 2, b = after ? 1 : 2;
    const int ga = v[by + 2 - a * sy][bx + 2 - a * sx], gb = v[by + 2 + b * sy][bx + 2 + b * sx];
    return (ga * b + gb * a + (a + b) / 2) / (a + b);
}

INLINE ushort reconstructGreen(const int v[8][8], int bx, int by, int d, int gradient) {
    const int g = greenMask3(bx, by);
    if (g & 16) return (ushort)v[by + 2][bx + 2];
    const int across = lineGreen(v, bx, by, 1, 0, g & 8, g & 32), down = lineGreen(v, bx, by, 0, 1, g & 2, g & 128);
    if (d != 1 && d != 2) {
        // Undecided: the mini green's gradient decides when it is clear.
        const int t = gradient - 32768;
        d = t > 64 ? 1 : t < -64 ? 2 : 0;
    }
    if (d == 1) return (ushort)across;
    if (d == 2) return (ushort)down;
    return (ushort)((across + down + 1) >> 1);
}

kernel void fujiXTransGreenReconstruction(const global ushort* mosaic, const global ushort* directions,
                                          const global ushort* gradient, global ushort* out, int w, int h) {
    const int x0 = (int)get_global_id(0) * 3, y0 = (int)get_global_id(1) * 3;
    if (x0 >= w || y0 >= h) return;
    int v[8][8];
    readWindow(mosaic, w, h, x0, y0, 3, 3, 2, v);
    BLOCK_SITES(3, 3) {
        const int i = (y0 + by) * w + x0 + bx;
        out[i] = reconstructGreen(v, bx, by, directions[i], gradient[i]);
    }
}

// Largest less smallest green of the 3x3 around each site.
kernel void minmaxGXTrans(const global ushort* green, global ushort* out, int w, int h) {
    const int x0 = (int)get_global_id(0) * 3, y0 = (int)get_global_id(1) * 3;
    if (x0 >= w || y0 >= h) return;
    int v[8][8];
    readWindow(green, w, h, x0, y0, 3, 3, 1, v);
    // Down each column of the window first, then across.
    int lo[3][5], hi[3][5];
#pragma unroll
    for (int by = 0; by < 3; ++by)
#pragma unroll
        for (int i = 0; i < 5; ++i) {
            lo[by][i] = min(min(v[by][i], v[by + 1][i]), v[by + 2][i]);
            hi[by][i] = max(max(v[by][i], v[by + 1][i]), v[by + 2][i]);
        }
    BLOCK_SITES(3, 3) {
        const int l = min(min(lo[by][bx], lo[by][bx + 1]), lo[by][bx + 2]);
        const int u = max(max(hi[by][bx], hi[by][bx + 1]), hi[by][bx + 2]);
        out[(y0 + by) * w + x0 + bx] = (ushort)(u - l);
    }
}

INLINE ushort greenDirection(const int v[8][8], int bx, int by) {
    int across = 0, down = 0;
#pragma unroll
    for (int k = 0; k < 3; ++k) {
        across += abs(v[by + k][bx + 2] - v[by + k][bx]);
        down += abs(v[by + 2][bx + k] - v[by][bx + k]);
    }
    if (4 * across < 3 * down && down - across > 64) return 1;
    if (4 * down < 3 * across && across - down > 64) return 2;
    return 0;
}

kernel void fujiXTransDirectionsPostGreenReconstruction(const global ushort* green, global ushort* out, int w, int h) {
    const int x0 = (int)get_global_id(0) * 4, y0 = (int)get_global_id(1) * 4;
    if (x0 >= w || y0 >= h) return;
    int v[8][8];
    readWindow(green, w, h, x0, y0, 4, 4, 1, v);
    BLOCK_SITES(4, 4) out[(y0 + by) * w + x0 + bx] = greenDirection(v, bx, by);
}

// The direction that leads the other by more than two votes in the 3x3, else none.
INLINE ushort majorityDirection(const global ushort* d, int w, int h, int x, int y) {
    int across = 0, down = 0;
#define VOTE(v)          \
    {                    \
        const int v_ = (v); \
        across += v_ == 1; \
        down += v_ == 2;   \
    }
    if (insideBy(w, h, x, y, 1)) {
        const global ushort* p = d + (y - 1) * w + x - 1;
#pragma unroll
        for (int j = 0; j < 3; ++j, p += w)
#pragma unroll
            for (int i = 0; i < 3; ++i) VOTE(p[i])
    } else {
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i) VOTE(sampleAt(d, w, h, x + i, y + j))
    }
#undef VOTE
    return across > down + 2 ? 1 : down > across + 2 ? 2 : 0;
}

kernel void fujiXTransDirectionProcessing(const global ushort* in, global ushort* out, int w, int h) {
    FOR_BLOCK(1, 1) out[y * w + x] = majorityDirection(in, w, h, x, y);
}

INLINE ushort smoothGreen(const global ushort* g, const global ushort* range, const global ushort* dir, int w, int h, int x,
                   int y, int threshold, int sharpening, int adjuster) {
    const int v = g[y * w + x];
    if (colourAt(x, y) == 1) return (ushort)v;
    const int n[4] = {sampleAt(g, w, h, x - 1, y), sampleAt(g, w, h, x + 1, y), sampleAt(g, w, h, x, y - 1),
                      sampleAt(g, w, h, x, y + 1)};
    const int m = (n[0] + n[1] + n[2] + n[3] + 2) >> 2;
    long out = v;
    if ((int)range[y * w + x] <= threshold) {
        out = v + (((long)(m - v) * adjuster) >> 12);
    } else if (dir[y * w + x] == 1 || dir[y * w + x] == 2) {
        const int lo = min(min(n[0], n[1]), min(n[2], n[3])), hi = max(max(n[0], n[1]), max(n[2], n[3]));
        out = clamp(v + (((long)(v - m) * sharpening) >> 12), (long)lo, (long)hi);
    }
    return (ushort)clamp(out, 0L, 65535L);
}

kernel void fujiXTransGreenSmoothing(const global ushort* green, const global ushort* range,
                                     const global ushort* directions, global ushort* out, int w, int h, int threshold,
                                     int sharpening, int corner, int adjuster) {
    FOR_BLOCK(4, 4)
    out[y * w + x] = smoothGreen(green, range, directions, w, h, x, y, threshold, sharpening, adjuster);
}

ushort weighted(int v, int weight) { return (ushort)clamp(((long)v * weight + 8192) >> 14, 0L, 65535L); }

// Red (c 0) or blue (c 2) at the site (bx, by) of the block whose mosaic and green, with one more on every
// side, are in m and g (m[r][c] at (x0 - 1 + c, y0 - 1 + r)): the site's own sample, or green plus the
// mean colour difference of the colour's sites in the 3x3, limited to their range when asked.
INLINE int colourDifference(const int m[8][8], const int g[8][8], int bx, int by, int phase, int c, int limit) {
    const int mask = kColourMask3[c][phase];
    if (mask & 16) return m[by + 1][bx + 1];
    int sum = 0, n = 0, lo = 65535, hi = 0;
#pragma unroll
    for (int k = 0; k < 9; ++k) {
        if (!(mask & (1 << k))) continue;
        const int r = by + k / 3, col = bx + k % 3;
        const int v = m[r][col];
        sum += v - g[r][col];
        lo = min(lo, v);
        hi = max(hi, v);
        ++n;
    }
    const int d = sum >= 0 ? (sum + n / 2) / n : -((-sum + n / 2) / n);
    int v = clamp(g[by + 1][bx + 1] + d, 0, 65535);
    if (limit) v = clamp(v, lo, hi);
    return v;
}

kernel void fujiXTransRedBlueReconstruction(const global ushort* mosaic, const global ushort* green,
                                            const global ushort* range, const global ushort* directions,
                                            global ushort* out, int w, int h, int reserved0, int reserved1,
                                            int gradientThreshold, float blend, int defringe, int R, int G, int B,
                                            int rangeLimit) {
    const int x0 = (int)get_global_id(0) * 6, y0 = (int)get_global_id(1) * 6;
    if (x0 >= w || y0 >= h) return;
    // The block's mosaic and green are read once.
    int m[8][8], g[8][8];
    const bool inside = x0 >= 1 && y0 >= 1 && x0 + 6 < w && y0 + 6 < h;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            m[r][c] = readAt(mosaic, w, h, x0 - 1 + c, y0 - 1 + r, inside);
            g[r][c] = readAt(green, w, h, x0 - 1 + c, y0 - 1 + r, inside);
        }
    // The block starts a pattern period, so each site's place in it is fixed.
#pragma unroll
    for (int by = 0; by < 6; ++by)
#pragma unroll
        for (int bx = 0; bx < 6; ++bx) {
            const int x = x0 + bx, y = y0 + by, phase = by * 6 + bx;
            if (x >= w || y >= h) continue;
            const int r = colourDifference(m, g, bx, by, phase, 0, rangeLimit);
            const int b = colourDifference(m, g, bx, by, phase, 2, rangeLimit);
            const int gv = g[by + 1][bx + 1];
            global ushort* p = out + 3 * (y * w + x);
            // With the defringe to follow, the weights are left to it.
            p[0] = defringe ? (ushort)r : weighted(r, R);
            p[1] = defringe ? (ushort)gv : weighted(gv, G);
            p[2] = defringe ? (ushort)b : weighted(b, B);
        }
}

// Where the green range reaches the threshold, red and blue keep a colour difference within that of their
// four side neighbours; then the weights.
kernel void defringeXTrans(const global ushort* rgb, const global ushort* directions, const global ushort* range,
                           global ushort* out, int w, int h, int defringe, int R, int G, int B) {
    FOR_BLOCK(1, 1) {
        const global ushort* p = rgb + 3 * (y * w + x);
        const int g = p[1];
        int c[2] = {p[0], p[2]};
        if ((int)range[y * w + x] >= defringe) {
            const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
            for (int k = 0; k < 2; ++k) {
                int lo = 65535, hi = -65535;
                for (int s = 0; s < 4; ++s) {
                    const global ushort* q = rgb + 3 * (wrapIndex(y + dy[s], h) * w + wrapIndex(x + dx[s], w));
                    const int d = (int)q[2 * k] - (int)q[1];
                    lo = min(lo, d);
                    hi = max(hi, d);
                }
                c[k] = clamp(g + clamp(c[k] - g, lo, hi), 0, 65535);
            }
        }
        global ushort* o = out + 3 * (y * w + x);
        o[0] = weighted(c[0], R);
        o[1] = weighted(g, G);
        o[2] = weighted(c[1], B);
    }
}
