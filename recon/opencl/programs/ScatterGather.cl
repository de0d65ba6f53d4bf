// Split of a 16-bit RGB tile into a full-size luminance plane and a half-size RGB plane, and the way back.
// Luminance: W x C with the float weights in Q24, rounded. Half-size RGB: the rounded mean of each 2 x 2 block
// (columns and rows past the tile repeat its last ones), over the whole half-size plane, whose size is
// floor(n / 2) rounded up to a multiple of 8. Gather: the 9-3-3-1 interpolation of the half-size RGB scaled to
// the pixel's luminance; where the interpolated colour's luminance lies within half a level of the pixel's the
// colour is taken as it is, so flat colours come back unchanged (the difference fades in up to one level). The weights of the gather are 1 / iW, made in
// integers from iW in Q24.

#pragma OPENCL FP_CONTRACT OFF

typedef struct {
    long q[3];
} weights;

long limitTo16(long v) { return v < 0 ? 0 : v > 65535 ? 65535 : v; }

int halfPlaneSize(int n) { return (n / 2 + 7) / 8 * 8; }

int halfPlaneWidth(int w, int hrgbRow) { return min(halfPlaneSize(w), hrgbRow / 3); }

weights scatterWeights(float wr, float wg, float wb) {
    weights r;
    r.q[0] = convert_long_rte(clamp(wr, 0.0f, 4.0f) * 16777216.0f);
    r.q[1] = convert_long_rte(clamp(wg, 0.0f, 4.0f) * 16777216.0f);
    r.q[2] = convert_long_rte(clamp(wb, 0.0f, 4.0f) * 16777216.0f);
    return r;
}

long reciprocalWeight(float iw) {
    const long q = convert_long_rte(clamp(iw, 0.25f, 1048576.0f) * 16777216.0f);
    return ((1L << 48) + q / 2) / q;
}

weights gatherWeights(float iwr, float iwg, float iwb) {
    weights r;
    r.q[0] = reciprocalWeight(iwr);
    r.q[1] = reciprocalWeight(iwg);
    r.q[2] = reciprocalWeight(iwb);
    return r;
}

ushort luminanceOf(global const ushort* p, const weights* w) {
    const long s = w->q[0] * p[0] + w->q[1] * p[1] + w->q[2] * p[2];
    return (ushort)limitTo16((s + (1L << 23)) >> 24);
}

// The cell of full-size pixels (2 hx .. 2 hx + 1, 2 hy .. 2 hy + 1): their luminance and half-size pixel
// (hx, hy); the last cell of a row (column) also fills the half-size columns (rows) past the tile.
void scatterCell(global const ushort* rgb, global ushort* lum, global ushort* hrgb, int w, int h, int rgbRow,
                 int lumRow, int hrgbRow, const weights* wt, int hx, int hy) {
    const int x0 = 2 * hx, y0 = 2 * hy;
    if (x0 >= w || y0 >= h) return;
    for (int y = y0; y < min(y0 + 2, h); ++y)
        for (int x = x0; x < min(x0 + 2, w); ++x)
            lum[(long)y * lumRow + x] = luminanceOf(rgb + (long)y * rgbRow + 3 * x, wt);
    const int hw = halfPlaneWidth(w, hrgbRow), hh = halfPlaneSize(h);
    const int xEnd = x0 + 2 >= w ? hw : hx + 1, yEnd = y0 + 2 >= h ? hh : hy + 1;
    for (int j = hy; j < yEnd && j < hh; ++j) {
        const int r0 = min(2 * j, h - 1), r1 = min(2 * j + 1, h - 1);
        for (int i = hx; i < xEnd && i < hw; ++i) {
            const int c0 = 3 * min(2 * i, w - 1), c1 = 3 * min(2 * i + 1, w - 1);
            global const ushort* a = rgb + (long)r0 * rgbRow;
            global const ushort* b = rgb + (long)r1 * rgbRow;
            for (int k = 0; k < 3; ++k)
                hrgb[(long)j * hrgbRow + 3 * i + k] = (ushort)((a[c0 + k] + a[c1 + k] + b[c0 + k] + b[c1 + k] + 2) >> 2);
        }
    }
}

// c x c cells (2c x 2c full-size pixels) per work-item.
void scatterBlock(global const ushort* rgb, global ushort* lum, global ushort* hrgb, int w, int h, int rgbRow,
                  int lumRow, int hrgbRow, float wr, float wg, float wb, int c) {
    const int gx = get_global_id(0), gy = get_global_id(1);
    if (2 * c * gx >= w || 2 * c * gy >= h) return;
    const weights wt = scatterWeights(wr, wg, wb);
    for (int by = 0; by < c; ++by)
        for (int bx = 0; bx < c; ++bx)
            scatterCell(rgb, lum, hrgb, w, h, rgbRow, lumRow, hrgbRow, &wt, c * gx + bx, c * gy + by);
}

kernel void RGB16ScatterToYAndHalfSizeRGB(global const ushort* rgb, global ushort* lum, global ushort* hrgb, int w,
                                          int h, int rgbRow, int lumRow, int hrgbRow, float wr, float wg, float wb) {
    scatterBlock(rgb, lum, hrgb, w, h, rgbRow, lumRow, hrgbRow, wr, wg, wb, 2);
}

kernel void RGB16ScatterToYAndHalfSizeRGB_1(global const ushort* rgb, global ushort* lum, global ushort* hrgb, int w,
                                            int h, int rgbRow, int lumRow, int hrgbRow, float wr, float wg,
                                            float wb) {
    scatterBlock(rgb, lum, hrgb, w, h, rgbRow, lumRow, hrgbRow, wr, wg, wb, 1);
}

void gatherPixel(global const ushort* lum, global const ushort* hrgb, global ushort* rgb, int w, int h, int lumRow,
                 int hrgbRow, int rgbRow, const weights* wt, int x, int y) {
    if (x >= w || y >= h) return;
    const int hw = halfPlaneWidth(w, hrgbRow), hh = halfPlaneSize(h);
    long s16[3] = {0, 0, 0};
    if (hw > 0 && hh > 0) {
        const int i = min(x >> 1, hw - 1), j = min(y >> 1, hh - 1);
        const int i2 = clamp((x & 1) ? (x >> 1) + 1 : (x >> 1) - 1, 0, hw - 1);
        const int j2 = clamp((y & 1) ? (y >> 1) + 1 : (y >> 1) - 1, 0, hh - 1);
        global const ushort* a = hrgb + (long)j * hrgbRow + 3 * i;
        global const ushort* b = hrgb + (long)j * hrgbRow + 3 * i2;
        global const ushort* c = hrgb + (long)j2 * hrgbRow + 3 * i;
        global const ushort* d = hrgb + (long)j2 * hrgbRow + 3 * i2;
        for (int k = 0; k < 3; ++k) s16[k] = 9 * a[k] + 3 * (b[k] + c[k]) + d[k];
    }
    const long yv = lum[(long)y * lumRow + x];
    global ushort* out = rgb + (long)y * rgbRow + 3 * x;
    // The interpolated colour's luminance in 1/4096 of a level.
    const long l = (wt->q[0] * s16[0] + wt->q[1] * s16[1] + wt->q[2] * s16[2] + (1L << 15)) >> 16;
    if (l <= 0) {
        const long sum = wt->q[0] + wt->q[1] + wt->q[2];
        const ushort grey = (ushort)limitTo16(((yv << 24) + sum / 2) / sum);
        out[0] = out[1] = out[2] = grey;
        return;
    }
    // Within half a level of y the chroma's own luminance stands for y's unrounded value; the difference fades
    // out between half a level and one.
    const long d = l - (yv << 12), ad = d < 0 ? -d : d;
    const long target = ad <= 2048 ? l : ad < 4096 ? (yv << 12) + (d < 0 ? ad - 4096 : 4096 - ad) : yv << 12;
    for (int k = 0; k < 3; ++k) out[k] = (ushort)limitTo16((s16[k] * target + 8 * l) / (16 * l));
}

// n x n pixels per work-item.
void gatherBlock(global const ushort* lum, global const ushort* hrgb, global ushort* rgb, int w, int h, int lumRow,
                 int hrgbRow, int rgbRow, float iwr, float iwg, float iwb, int n) {
    const int gx = get_global_id(0), gy = get_global_id(1);
    if (n * gx >= w || n * gy >= h) return;
    const weights wt = gatherWeights(iwr, iwg, iwb);
    for (int dy = 0; dy < n; ++dy)
        for (int dx = 0; dx < n; ++dx)
            gatherPixel(lum, hrgb, rgb, w, h, lumRow, hrgbRow, rgbRow, &wt, n * gx + dx, n * gy + dy);
}

kernel void YAndHalfSizeRGBGatherToRGB16(global const ushort* lum, global const ushort* hrgb, global ushort* rgb,
                                         int w, int h, int lumRow, int hrgbRow, int rgbRow, float iwr, float iwg,
                                         float iwb) {
    gatherBlock(lum, hrgb, rgb, w, h, lumRow, hrgbRow, rgbRow, iwr, iwg, iwb, 4);
}

kernel void YAndHalfSizeRGBGatherToRGB_1(global const ushort* lum, global const ushort* hrgb, global ushort* rgb,
                                         int w, int h, int lumRow, int hrgbRow, int rgbRow, float iwr, float iwg,
                                         float iwb) {
    gatherBlock(lum, hrgb, rgb, w, h, lumRow, hrgbRow, rgbRow, iwr, iwg, iwb, 2);
}
