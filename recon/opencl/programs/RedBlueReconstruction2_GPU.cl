// Red and blue on the reconstructed green (colour differences: along the row or column at green
// photosites, along the flatter diagonal at red and blue ones), the one-pass demosaic (green and red/blue of
// a cell in one work-item, with the green of AdaptiveNormalization2_GPU.cl under the host's parameters) and
// the final monochrome-noise step of the moire path (the full-resolution luminance under the blurred
// half-size chroma). Integer arithmetic throughout; outputHalf writes half floats of v / 65535.

#pragma OPENCL FP_CONTRACT OFF

// The diagonal decision of red and blue at blue and red photosites (noise floor, equal-blend ratio in 1/1024).
#define STANDARD_DIAGONAL_FLOOR 143
#define STANDARD_EQUAL_RATIO 865
#define UNIT_WEIGHT 4095

typedef struct {
    int useHorizontal, useVertical, laplace, noise, laplaceWeight, clampSlack, clampOn, equalRatio, floorRed,
        floorBlue;
} greenParams;

// A mosaic sample; coordinates outside the plane fold back onto the nearest photosite of the same colour.
long sampleAt(global const ushort* m, int w, int h, int y, int x) {
    y = clamp(y, y & 1, h - 2 + (y & 1));
    x = clamp(x, x & 1, w - 2 + (x & 1));
    return m[(size_t)y * (size_t)w + (size_t)x];
}

long clampLong(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

// Signed, unlike the built-in abs.
long absLong(long v) { return v < 0 ? -v : v; }

// The two directional estimates and gradients at a red or blue photosite. A correction that moves the
// estimate by no more than core is left out (on smooth gradients it would only add the samples' rounding).
void directions(global const ushort* m, int w, int h, int y, int x, int laplaceWeight, int laplace, int clampOn,
                long slack, long core, long* GH, long* GV, long* EH, long* EV) {
    const long X = sampleAt(m, w, h, y, x);
    const long GW = sampleAt(m, w, h, y, x - 1), GE = sampleAt(m, w, h, y, x + 1);
    const long GN = sampleAt(m, w, h, y - 1, x), GS = sampleAt(m, w, h, y + 1, x);
    const long lapH = 2 * X - sampleAt(m, w, h, y, x - 2) - sampleAt(m, w, h, y, x + 2);
    const long lapV = 2 * X - sampleAt(m, w, h, y - 2, x) - sampleAt(m, w, h, y + 2, x);
    long gh = 2 * (GW + GE), gv = 2 * (GN + GS);
    if (laplace) {
        const long ch = (lapH * laplaceWeight + 2048) >> 12, cv = (lapV * laplaceWeight + 2048) >> 12;
        if (absLong(ch) > 4 * core) gh += ch;
        if (absLong(cv) > 4 * core) gv += cv;
    }
    gh = (gh + 2) >> 2;
    gv = (gv + 2) >> 2;
    if (clampOn) {
        gh = clampLong(gh, min(GW, GE) - slack, max(GW, GE) + slack);
        gv = clampLong(gv, min(GN, GS) - slack, max(GN, GS) + slack);
    }
    *GH = gh;
    *GV = gv;
    *EH = absLong(GW - GE) + absLong(lapH);
    *EV = absLong(GN - GS) + absLong(lapV);
}

// Green at any photosite: a green photosite keeps its sample.
long adaptiveGreen(global const ushort* m, int w, int h, int y, int x, global const ushort* greenNoise,
                   global const ushort* perceptual, int noiseFactor, greenParams p) {
    if (((x + y) & 1) == 1) return sampleAt(m, w, h, y, x);
    // Parameters limited so that no product leaves 64 bits.
    long GH, GV, EH, EV;
    long n = (y & 1) == 0 ? p.floorRed : p.floorBlue;
    directions(m, w, h, y, x, (int)clampLong(p.laplaceWeight, -8192, 8192), p.laplace, p.clampOn,
               clampLong(p.clampSlack, 0, 65535), clampLong(n, 0, 65535), &GH, &GV, &EH, &EV);
    if (p.noise) n += ((long)greenNoise[perceptual[sampleAt(m, w, h, y, x)]] * noiseFactor + 8192) >> 14;
    n = clampLong(n, -(1L << 20), 1L << 20);
    long g;
    if (!p.useVertical) {
        g = GH;
    } else if (!p.useHorizontal) {
        g = GV;
    } else if (min(EH, EV) * 1024 >= (long)p.equalRatio * max(EH, EV)) {
        g = (GH + GV + 1) >> 1;
    } else {
        const long wH = (EV + n) * (EV + n), wV = (EH + n) * (EH + n);
        g = wH + wV == 0 ? (GH + GV + 1) >> 1 : (GH * wH + GV * wV + (wH + wV) / 2) / (wH + wV);
    }
    return clampLong(g, 0, 65535);
}

// The half float nearest to v / 65535 (v in 0..65535), ties impossible (65535 is odd).
ushort halfOfLevel(uint v) {
    if (v == 0) return 0;
    int e = 0;
    while (((ulong)v << (-e)) < 65535UL) --e;
    if (e < -14) {
        const ulong num = (ulong)v << 24;
        ulong q = num / 65535UL;
        if (2 * (num % 65535UL) > 65535UL) ++q;
        return (ushort)q;
    }
    const ulong num = (ulong)v << (10 - e);
    ulong q = num / 65535UL;
    if (2 * (num % 65535UL) > 65535UL) ++q;
    if (q == 2048) {
        q = 1024;
        ++e;
    }
    return (ushort)(((e + 15) << 10) | (int)(q - 1024));
}

// One output sample: the level scaled by its weight (4095 is unit gain), as 16 bits or a half float.
ushort outputSample(long v, int weight, uchar outputHalf) {
    const long s = clampLong((v * weight + 2047) / UNIT_WEIGHT, 0, 65535);
    return outputHalf ? halfOfLevel((uint)s) : (ushort)s;
}

// Green around a cell: rows -1..2 and columns -1..2 of the cell at (y0, x0), index [dy + 1][dx + 1].
typedef struct {
    long g[4][4];
} greenWindow;

long windowGreen(const greenWindow* W, int dy, int dx) { return W->g[dy + 1][dx + 1]; }

// Green detail no larger than the floor is not added: on smooth gradients the colour follows its own
// samples, whose rounding the green's would otherwise double.
long withDetail(long chroma, long green, long greenMean, long floor) {
    const long detail = green - greenMean;
    return clampLong(absLong(detail) <= floor ? chroma : chroma + detail, 0, 65535);
}

// The other chroma colour at a red (centre 0, 0) or blue (1, 1) photosite from its four diagonal
// neighbours: the flatter diagonal weighs more.
long diagonalChroma(global const ushort* m, int w, int h, int y0, int x0, const greenWindow* W, int cy, int cx,
                    long floor, long equalRatio) {
    const int a1y = cy - 1, a1x = cx - 1, a2y = cy + 1, a2x = cx + 1;  // main diagonal
    const int b1y = cy - 1, b1x = cx + 1, b2y = cy + 1, b2x = cx - 1;  // other diagonal
    const long gc = windowGreen(W, cy, cx);
    const long ca1 = sampleAt(m, w, h, y0 + a1y, x0 + a1x), ca2 = sampleAt(m, w, h, y0 + a2y, x0 + a2x);
    const long cb1 = sampleAt(m, w, h, y0 + b1y, x0 + b1x), cb2 = sampleAt(m, w, h, y0 + b2y, x0 + b2x);
    const long ga = windowGreen(W, a1y, a1x) + windowGreen(W, a2y, a2x);
    const long gb = windowGreen(W, b1y, b1x) + windowGreen(W, b2y, b2x);
    const long e1 = absLong(ca1 - ca2) + absLong(2 * gc - ga), e2 = absLong(cb1 - cb2) + absLong(2 * gc - gb);
    floor = clampLong(floor, -(1L << 20), 1L << 20);
    const long w1 = (e2 + floor) * (e2 + floor), w2 = (e1 + floor) * (e1 + floor);
    long cm, gm;
    if (min(e1, e2) * 1024 >= equalRatio * max(e1, e2) || w1 + w2 == 0) {
        cm = (ca1 + ca2 + cb1 + cb2 + 2) >> 2;
        gm = (ga + gb + 2) >> 2;
    } else {
        const long den = 2 * (w1 + w2);
        cm = ((ca1 + ca2) * w1 + (cb1 + cb2) * w2 + den / 2) / den;
        gm = (ga * w1 + gb * w2 + den / 2) / den;
    }
    return withDetail(cm, gc, gm, floor);
}

// The chroma colour at a green photosite from the two neighbours (dy1, dx1) and (dy2, dx2).
long pairChroma(global const ushort* m, int w, int h, int y0, int x0, const greenWindow* W, int gy, int gx, int dy1,
                int dx1, int dy2, int dx2, long floor) {
    const long cm = (sampleAt(m, w, h, y0 + dy1, x0 + dx1) + sampleAt(m, w, h, y0 + dy2, x0 + dx2) + 1) >> 1;
    const long gm = (windowGreen(W, dy1, dx1) + windowGreen(W, dy2, dx2) + 1) >> 1;
    return withDetail(cm, windowGreen(W, gy, gx), gm, clampLong(floor, -(1L << 20), 1L << 20));
}

// Red, green and blue of the four photosites of the cell at (y0, x0), [row][column][colour].
void redBlueCell(global const ushort* m, int w, int h, int y0, int x0, const greenWindow* W, long floor,
                 long equalRatio, long rgb[2][2][3]) {
    rgb[0][0][0] = sampleAt(m, w, h, y0, x0);
    rgb[0][0][1] = windowGreen(W, 0, 0);
    rgb[0][0][2] = diagonalChroma(m, w, h, y0, x0, W, 0, 0, floor, equalRatio);
    rgb[0][1][0] = pairChroma(m, w, h, y0, x0, W, 0, 1, 0, 0, 0, 2, floor);
    rgb[0][1][1] = windowGreen(W, 0, 1);
    rgb[0][1][2] = pairChroma(m, w, h, y0, x0, W, 0, 1, -1, 1, 1, 1, floor);
    rgb[1][0][0] = pairChroma(m, w, h, y0, x0, W, 1, 0, 0, 0, 2, 0, floor);
    rgb[1][0][1] = windowGreen(W, 1, 0);
    rgb[1][0][2] = pairChroma(m, w, h, y0, x0, W, 1, 0, 1, -1, 1, 1, floor);
    rgb[1][1][0] = diagonalChroma(m, w, h, y0, x0, W, 1, 1, floor, equalRatio);
    rgb[1][1][1] = windowGreen(W, 1, 1);
    rgb[1][1][2] = sampleAt(m, w, h, y0 + 1, x0 + 1);
}

// The green window read from a green plane (same folding as the mosaic).
void readGreenWindow(global const ushort* green, int w, int h, int y0, int x0, greenWindow* W) {
    for (int dy = -1; dy <= 2; ++dy)
        for (int dx = -1; dx <= 2; ++dx) W->g[dy + 1][dx + 1] = sampleAt(green, w, h, y0 + dy, x0 + dx);
}

void writeCell(global ushort* out, int w, int h, int y0, int x0, long rgb[2][2][3], int wR, int wG, int wB,
               uchar outputHalf) {
    for (int dy = 0; dy < 2 && y0 + dy < h; ++dy)
        for (int dx = 0; dx < 2 && x0 + dx < w; ++dx) {
            global ushort* o = out + ((size_t)(y0 + dy) * w + (size_t)(x0 + dx)) * 3;
            o[0] = outputSample(rgb[dy][dx][0], wR, outputHalf);
            o[1] = outputSample(rgb[dy][dx][1], wG, outputHalf);
            o[2] = outputSample(rgb[dy][dx][2], wB, outputHalf);
        }
}

// One cell of red and blue on the green plane, written with the weights.
void redBlueOnGreen(global const ushort* mosaic, global const ushort* green, global ushort* rgb, int width, int height,
                    int weightR, int weightG, int weightB, uchar outputHalf) {
    const int x0 = (int)get_global_id(0) * 2, y0 = (int)get_global_id(1) * 2;
    if (width < 2 || height < 2 || x0 >= width || y0 >= height) return;
    greenWindow W;
    readGreenWindow(green, width, height, y0, x0, &W);
    long cell[2][2][3];
    redBlueCell(mosaic, width, height, y0, x0, &W, STANDARD_DIAGONAL_FLOOR, STANDARD_EQUAL_RATIO, cell);
    writeCell(rgb, width, height, y0, x0, cell, weightR, weightG, weightB, outputHalf);
}

kernel void redBlueReconstruction_RGB(global const ushort* mosaic, global const ushort* green, global ushort* rgb,
                                      global const ushort* greenNoisePerceptual, global const ushort* perceptual,
                                      int width, int height, int weightR, int weightG, int weightB, uchar outputHalf) {
    redBlueOnGreen(mosaic, green, rgb, width, height, weightR, weightG, weightB, outputHalf);
}

kernel void redBlueReconstruction_RGB_moire(global const ushort* mosaic, global const ushort* green, global ushort* rgb,
                                            global const ushort* greenNoisePerceptual, global const ushort* perceptual,
                                            int width, int height) {
    redBlueOnGreen(mosaic, green, rgb, width, height, UNIT_WEIGHT, UNIT_WEIGHT, UNIT_WEIGHT, 0);
}

kernel void redBlueReconstruction_RGB_FL(global const ushort* mosaic, global const ushort* green, global ushort* rgb,
                                         global const ushort* greenNoisePerceptual, global const ushort* perceptual,
                                         int width, int height, int weightR, int weightG, int weightB,
                                         uchar outputHalf) {}

// a1..a4: horizontal estimate, vertical estimate, second-difference correction, noise term on (1) or off;
// a5: strength of the correction (4096 = 1); a6: how far (linear units) the estimate may leave the range of
// its two greens; a7: that limit on (1); c0: the equal-blend ratio (1/1024) of the direction gradients and of
// the diagonal gradients; c1, c3: the gradient noise floors at red and blue photosites; c2: the floor of the
// diagonal decision of red and blue.
kernel void demosaic(global const ushort* mosaic, global ushort* rgb, global const ushort* greenNoise,
                     global const ushort* perceptual, int width, int height, int noiseFactor, int a1, int a2, int a3,
                     int a4, int a5, int a6, int a7, int weightR, int weightG, int weightB, uchar outputHalf, int c0,
                     int c1, int c2, int c3) {
    const int x0 = (int)get_global_id(0) * 2, y0 = (int)get_global_id(1) * 2;
    if (width < 2 || height < 2 || x0 >= width || y0 >= height) return;
    const greenParams p = {a1, a2, a3, a4, a5, a6, a7, c0, c1, c3};
    greenWindow W;
    for (int dy = -1; dy <= 2; ++dy)
        for (int dx = -1; dx <= 2; ++dx) {
            // Green of a folded position is the green of the photosite it folds onto.
            int y = y0 + dy, x = x0 + dx;
            y = y < 0 ? (y & 1) : y >= height ? height - 2 + (y & 1) : y;
            x = x < 0 ? (x & 1) : x >= width ? width - 2 + (x & 1) : x;
            W.g[dy + 1][dx + 1] = adaptiveGreen(mosaic, width, height, y, x, greenNoise, perceptual, noiseFactor, p);
        }
    long cell[2][2][3];
    redBlueCell(mosaic, width, height, y0, x0, &W, c2, c0, cell);
    writeCell(rgb, width, height, y0, x0, cell, weightR, weightG, weightB, outputHalf);
}

// round(sqrt(x)): a float estimate, then exact correction.
long roundedRoot(ulong x) {
    ulong s = (ulong)sqrt((float)x);
    while (s * s > x) --s;
    while ((s + 1) * (s + 1) <= x) ++s;
    return (long)(x - s * s > s ? s + 1 : s);
}

// A level through the blur's square-root domain and back.
long roundTrip(long v) {
    const long s = roundedRoot(65535UL * (ulong)v);
    return (s * s + 32768) >> 16;
}

// The pixel's luminance R + 2G + B kept, its chroma (red and blue against green) taken from the blurred
// half-size image, moved bilinearly to the pixel. The blurred colour is corrected by what the square-root
// round trip does to the pixel's own levels, so that flat fields come through unchanged.
void monochromePixel(global const ushort* in, global const ushort* blurred, global ushort* out, int w, int h, int rs,
                     int blurredRowSamples, int y, int x, int wR, int wG, int wB, uchar outputHalf) {
    const int hh = h / 2 > 0 ? h / 2 : 1, hw = w / 2 > 0 ? w / 2 : 1;
    const int i = min(y >> 1, hh - 1), j = min(x >> 1, hw - 1);
    const int iFar = (int)clampLong((y & 1) ? i + 1 : i - 1, 0, hh - 1);
    const int jFar = (int)clampLong((x & 1) ? j + 1 : j - 1, 0, hw - 1);
    long b[3];
    for (int c = 0; c < 3; ++c)
        b[c] = (9 * (long)blurred[(size_t)i * blurredRowSamples + 3 * j + c] +
                3 * (long)blurred[(size_t)iFar * blurredRowSamples + 3 * j + c] +
                3 * (long)blurred[(size_t)i * blurredRowSamples + 3 * jFar + c] +
                blurred[(size_t)iFar * blurredRowSamples + 3 * jFar + c] + 8) >>
               4;
    global const ushort* p = in + (size_t)y * rs + 3 * (size_t)x;
    for (int c = 0; c < 3; ++c) b[c] += p[c] - roundTrip(p[c]);
    const long cR = b[0] - b[1], cB = b[2] - b[1];
    const long g = ((long)p[0] + 2 * (long)p[1] + p[2] - cR - cB + 2) >> 2;
    global ushort* o = out + ((size_t)y * w + x) * 3;
    o[0] = outputSample(clampLong(g + cR, 0, 65535), wR, outputHalf);
    o[1] = outputSample(clampLong(g, 0, 65535), wG, outputHalf);
    o[2] = outputSample(clampLong(g + cB, 0, 65535), wB, outputHalf);
}

kernel void monochromeNoise(global const ushort* rgbIn, global const ushort* blurred, global ushort* rgb, int width,
                            int height, int rowSamples, int blurredRowSamples, int weightR, int weightG, int weightB,
                            uchar outputHalf) {
    const int x0 = (int)get_global_id(0) * 4, y0 = (int)get_global_id(1) * 4;
    for (int y = y0; y < min(y0 + 4, height); ++y)
        for (int x = x0; x < min(x0 + 4, width); ++x)
            monochromePixel(rgbIn, blurred, rgb, width, height, rowSamples, blurredRowSamples, y, x, weightR, weightG,
                            weightB, outputHalf);
}
