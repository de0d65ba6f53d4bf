// Edge-preserving chroma blur of the half-size RGB plane over the diamond of 12 neighbours at offsets (0, ±2),
// (±1, ±1), (±1, 0), (0, ±1), (±2, 0) times the scale 1, 3, 7 or 14: each pixel becomes the rounded mean of
// itself and the neighbours whose squared RGB distance is below 16 x threshold (reads past the plane take its
// edge). The second pass may despeckle: a pixel with at most countThreshold pixels in its mean, whose four
// direct neighbours (at distance 1 with averageCloseIn, else at the scale) have a mean of luminance at most
// luminanceThreshold and which stands out from that mean in red or blue by differenceQ6 / 64 times its green
// difference, becomes that mean. Integer arithmetic throughout.

#pragma OPENCL FP_CONTRACT OFF

constant int kDiamond[12][2] = {{0, -2}, {-1, -1}, {0, -1}, {1, -1}, {-2, 0}, {-1, 0},
                                {1, 0},  {2, 0},   {-1, 1}, {0, 1},  {1, 1},  {0, 2}};

global const ushort* pixelAt(global const ushort* in, int w, int h, int row, int x, int y) {
    return in + (long)clamp(y, 0, h - 1) * row + 3 * clamp(x, 0, w - 1);
}

void blurPixel(global const ushort* in, global ushort* out, int w, int h, int row, int scale, int threshold,
               int despeckle, int countThreshold, int luminanceThreshold, int differenceQ6, int averageCloseIn,
               int x, int y) {
    if (x >= w || y >= h) return;
    global const ushort* c = in + (long)y * row + 3 * x;
    const long limit = 16 * (long)threshold;
    long sum[3] = {c[0], c[1], c[2]};
    int count = 1;
    for (int n = 0; n < 12; ++n) {
        global const ushort* v = pixelAt(in, w, h, row, x + kDiamond[n][0] * scale, y + kDiamond[n][1] * scale);
        long e = 0;
        for (int k = 0; k < 3; ++k) e += (long)(v[k] - c[k]) * (v[k] - c[k]);
        if (e < limit) {
            for (int k = 0; k < 3; ++k) sum[k] += v[k];
            ++count;
        }
    }
    global ushort* o = out + (long)y * row + 3 * x;
    for (int k = 0; k < 3; ++k) o[k] = (ushort)((sum[k] + count / 2) / count);
    if (!despeckle) return;
    const int a = averageCloseIn ? 1 : scale;
    global const ushort* n0 = pixelAt(in, w, h, row, x, y - a);
    global const ushort* n1 = pixelAt(in, w, h, row, x - a, y);
    global const ushort* n2 = pixelAt(in, w, h, row, x + a, y);
    global const ushort* n3 = pixelAt(in, w, h, row, x, y + a);
    int av[3];
    for (int k = 0; k < 3; ++k) av[k] = (n0[k] + n1[k] + n2[k] + n3[k] + 2) >> 2;
    const int lum = (1225 * av[0] + 2404 * av[1] + 467 * av[2] + 2048) >> 12;
    const long dr = c[0] - av[0], dg = c[1] - av[1], db = c[2] - av[2];
    const long dgAbs = dg < 0 ? -dg : dg;
    if (count <= countThreshold && lum <= luminanceThreshold && 64 * max(dr, db) >= dgAbs * differenceQ6)
        for (int k = 0; k < 3; ++k) o[k] = (ushort)av[k];
}

#define BLUR_FORMS(scale, NX, NY, blockName, pixelName)                                                        \
    kernel void blockName(global const ushort* in, global ushort* out, int w, int h, int row, int threshold) {  \
        const int gx = get_global_id(0), gy = get_global_id(1);                                                 \
        if (NX * gx >= w || NY * gy >= h) return;                                                               \
        for (int dy = 0; dy < NY; ++dy)                                                                         \
            for (int dx = 0; dx < NX; ++dx)                                                                     \
                blurPixel(in, out, w, h, row, scale, threshold, 0, 0, 0, 0, 0, NX * gx + dx, NY * gy + dy);     \
    }                                                                                                           \
    kernel void pixelName(global const ushort* in, global ushort* out, int w, int h, int row, int threshold) {  \
        const int x = get_global_id(0), y = get_global_id(1);                                                   \
        blurPixel(in, out, w, h, row, scale, threshold, 0, 0, 0, 0, 0, x, y);                                   \
    }

BLUR_FORMS(1, 2, 2, PowerBlur_Diamond_1_Q4, PowerBlur_Diamond_1_Q1)
BLUR_FORMS(7, 4, 1, PowerBlur_Diamond_7_Q4, PowerBlur_Diamond_7_Q1)
BLUR_FORMS(14, 4, 1, PowerBlur_Diamond_14_Q4, PowerBlur_Diamond_14_Q1)

// 16 x 1 pixels per work-item.
kernel void PowerBlur_Diamond_3_Q16(global const ushort* in, global ushort* out, int w, int h, int row,
                                    int threshold, int despeckle, int countThreshold, int luminanceThreshold,
                                    int differenceQ6, int averageCloseIn) {
    const int gx = get_global_id(0), y = get_global_id(1);
    if (16 * gx >= w || y >= h) return;
    for (int dx = 0; dx < 16; ++dx)
        blurPixel(in, out, w, h, row, 3, threshold, despeckle, countThreshold, luminanceThreshold, differenceQ6,
                  averageCloseIn, 16 * gx + dx, y);
}

kernel void PowerBlur_Diamond_3_Q1(global const ushort* in, global ushort* out, int w, int h, int row,
                                   int threshold, int despeckle, int countThreshold, int luminanceThreshold,
                                   int differenceQ6, int averageCloseIn) {
    blurPixel(in, out, w, h, row, 3, threshold, despeckle, countThreshold, luminanceThreshold, differenceQ6,
              averageCloseIn, get_global_id(0), get_global_id(1));
}
