// 5 x 5 Gabor filters on a luminance plane (vector field, smoothed luminance, gradients), the gradient
// mask and the fine-grain noise. Integer arithmetic throughout; reads outside a plane take its nearest
// pixel. The _4D forms handle 4 x 4 pixels per work-item, the others one.

#pragma OPENCL FP_CONTRACT OFF

#define GABOR_A 8924
#define GABOR_B 2891
#define GABOR_C 728
#define GABOR_D 295
#define GABOR_E 147

inline int lumAt(global const ushort* p, int w, int h, int x, int y) {
    return p[clamp(y, 0, h - 1) * w + clamp(x, 0, w - 1)];
}

inline int detailAt(global const short* p, int w, int h, int x, int y) {
    return p[clamp(y, 0, h - 1) * w + clamp(x, 0, w - 1)];
}

// round(sqrt(num / den)), exactly.
inline long roundedRoot(ulong num, ulong den) {
    long k = (long)(sqrt((float)num / (float)den) + 0.5f);
    while (k > 0 && den * (ulong)(2 * k - 1) * (ulong)(2 * k - 1) > 4 * num) --k;
    while (den * (ulong)(2 * k + 1) * (ulong)(2 * k + 1) <= 4 * num) ++k;
    return k;
}

inline int unitComponent(int c, long n, long scale2) {
    int k = (int)roundedRoot((ulong)(scale2 * (long)c * c), (ulong)n);
    return c < 0 ? -k : k;
}

inline int halfLevels(int f) { return f >= 0 ? (f + 16384) >> 15 : -((16384 - f) >> 15); }

// n: the 5 x 5 luminance around the pixel, n[2][2] at the pixel.

// Bilinear read at (dx / 256, dy / 256) from the pixel (|dx|, |dy| <= 256), scaled by 65536 (the weights
// sum to 65536, so the result fits 32 bits).
inline uint lumBilinear(int n[5][5], int dx, int dy) {
    int ix = 2 + (dx >> 8), iy = 2 + (dy >> 8), fx = dx & 255, fy = dy & 255;
    return (uint)n[iy][ix] * (uint)((256 - fx) * (256 - fy)) + (uint)n[iy][ix + 1] * (uint)(fx * (256 - fy)) +
           (uint)n[iy + 1][ix] * (uint)((256 - fx) * fy) + (uint)n[iy + 1][ix + 1] * (uint)(fx * fy);
}

// The gradient across the edge, in half levels.
inline int2 gaborGradient(int n[5][5]) {
#define N(i, j) n[(j) + 2][(i) + 2]
#define D(i, j) (N(i, j) - N(-(i), -(j)))
    int fx = GABOR_A * D(1, 0) + GABOR_B * (D(1, 1) - D(-1, 1)) + GABOR_C * D(2, 0) + GABOR_D * (D(2, 1) - D(-2, 1)) +
             GABOR_E * (D(1, 2) - D(-1, 2));
    int fy = GABOR_A * D(0, 1) + GABOR_B * (D(-1, 1) + D(1, 1)) + GABOR_C * D(0, 2) + GABOR_D * (D(-1, 2) + D(1, 2)) +
             GABOR_E * (D(-2, 1) + D(2, 1));
#undef D
#undef N
    return (int2)(halfLevels(fx), halfLevels(fy));
}

inline long squaredLength(int2 v) { return (long)v.x * v.x + (long)v.y * v.y; }

// round(1.4 |v|), at most 65535.
inline ushort gradientOf(long n) { return (ushort)min(roundedRoot((ulong)(49 * n), 25), 65535L); }

// The luminance smoothed along the edge, by a share that grows with the gradient g.
inline ushort smoothedAt(int n[5][5], int2 g) {
    int c = n[2][2];
    long m = squaredLength(g);
    if (m == 0) return (ushort)c;
    int w1 = (int)min((long)(abs(g.x) + abs(g.y)) * 131072 / 65535, 4096L);
    int share = (w1 * w1 + 2048) >> 12;
    if (share == 0) return (ushort)c;
    int ux = unitComponent(g.x, m, 65536), uy = unitComponent(g.y, m, 65536);
    long blur = ((long)c << 17) + (long)lumBilinear(n, -uy, ux) + (long)lumBilinear(n, uy, -ux);
    long v = (((long)c << 30) + (blur - ((long)c << 18)) * share + (1L << 29)) >> 30;
    return (ushort)clamp(v, 0L, 65535L);
}

// What one kernel writes at index i: the smoothed luminance, the gradients, the vector field along the edge.
inline void gaborPixel(int n[5][5], global ushort* Y1, global ushort* grad, global short* vf, int i) {
    int2 g = gaborGradient(n);
    if (Y1) Y1[i] = smoothedAt(n, g);
    if (grad) grad[i] = gradientOf(squaredLength(g));
    if (vf) vstore2((short2)((short)-g.y, (short)g.x), i, vf);
}

// 4 x 4 pixels from one 8 x 8 read of the plane.
inline void gaborBlock(global const ushort* Y, global ushort* Y1, global ushort* grad, global short* vf, int w,
                       int h) {
    int x0 = get_global_id(0) * 4, y0 = get_global_id(1) * 4;
    if (x0 >= w || y0 >= h) return;
    int win[8][8];
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) win[j][i] = lumAt(Y, w, h, x0 + i - 2, y0 + j - 2);
    for (int b = 0; b < min(4, h - y0); ++b)
        for (int a = 0; a < min(4, w - x0); ++a) {
            int n[5][5];
            for (int j = 0; j < 5; ++j)
                for (int i = 0; i < 5; ++i) n[j][i] = win[b + j][a + i];
            gaborPixel(n, Y1, grad, vf, (y0 + b) * w + x0 + a);
        }
}

inline void gaborOne(global const ushort* Y, global ushort* Y1, global ushort* grad, global short* vf, int w,
                     int h) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= h) return;
    int n[5][5];
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i) n[j][i] = lumAt(Y, w, h, x + i - 2, y + j - 2);
    gaborPixel(n, Y1, grad, vf, y * w + x);
}

kernel void GaborFiltersToVectorField_4D(global const ushort* Y, global short* vf, int w, int h) {
    gaborBlock(Y, 0, 0, vf, w, h);
}
kernel void GaborFiltersToVectorField_1_4D(global const ushort* Y, global short* vf, int w, int h) {
    gaborOne(Y, 0, 0, vf, w, h);
}
kernel void GaborFiltersToSmoothedLuminance_4D(global const ushort* Y, global ushort* Y1, int w, int h) {
    gaborBlock(Y, Y1, 0, 0, w, h);
}
kernel void GaborFiltersToSmoothedLuminance_1_4D(global const ushort* Y, global ushort* Y1, int w, int h) {
    gaborOne(Y, Y1, 0, 0, w, h);
}
kernel void GaborFiltersToSmoothedLuminanceAndGradient_4D(global const ushort* Y, global ushort* Y1,
                                                          global ushort* grad, int w, int h) {
    gaborBlock(Y, Y1, grad, 0, w, h);
}
kernel void GaborFiltersToSmoothedLuminanceAndGradient_1_4D(global const ushort* Y, global ushort* Y1,
                                                            global ushort* grad, int w, int h) {
    gaborOne(Y, Y1, grad, 0, w, h);
}
// vfWidth is the vector field's width, the same as the luminance's.
kernel void GaborFiltersToSmoothedLuminanceAndVectorField_4D(global const ushort* Y, global ushort* Y1,
                                                             global short* vf, int w, int h, int vfWidth) {
    gaborBlock(Y, Y1, 0, vf, w, h);
}
kernel void GaborFiltersToSmoothedLuminanceAndVectorField_1_4D(global const ushort* Y, global ushort* Y1,
                                                               global short* vf, int w, int h, int vfWidth) {
    gaborOne(Y, Y1, 0, vf, w, h);
}

// The gradient mask in Q12: the 1 2 1 blur of the gradients (four times their weighted mean) ramped from
// low by scale / 524288 per level.
inline ushort maskAt(global const ushort* g, int w, int h, int x, int y, int low, int scale) {
    int sum = 4 * lumAt(g, w, h, x, y) +
              2 * (lumAt(g, w, h, x - 1, y) + lumAt(g, w, h, x + 1, y) + lumAt(g, w, h, x, y - 1) +
                   lumAt(g, w, h, x, y + 1)) +
              (lumAt(g, w, h, x - 1, y - 1) + lumAt(g, w, h, x + 1, y - 1) + lumAt(g, w, h, x - 1, y + 1) +
               lumAt(g, w, h, x + 1, y + 1));
    long m = (((long)sum - 4 * (long)low) * scale + 256) >> 9;
    return (ushort)clamp(m, 0L, 4096L);
}

kernel void BlurGradient_1(global const ushort* grad, global ushort* mask, int w, int h, int low, int scale) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= h) return;
    mask[y * w + x] = maskAt(grad, w, h, x, y, low, scale);
}

kernel void BlurGradient_Q16(global const ushort* grad, global ushort* mask, int w, int h, int low, int scale) {
    int x0 = get_global_id(0) * 4, y0 = get_global_id(1) * 4;
    if (x0 >= w || y0 >= h) return;
    for (int y = y0; y < min(y0 + 4, h); ++y)
        for (int x = x0; x < min(x0 + 4, w); ++x) mask[y * w + x] = maskAt(grad, w, h, x, y, low, scale);
}

// The detail less the mean of its eight neighbours, within +-600 levels.
kernel void FineGrainNoise(global const short* detail, global short* noise, int w, int h) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= h) return;
    int ring = detailAt(detail, w, h, x - 1, y - 1) + detailAt(detail, w, h, x, y - 1) +
               detailAt(detail, w, h, x + 1, y - 1) + detailAt(detail, w, h, x - 1, y) +
               detailAt(detail, w, h, x + 1, y) + detailAt(detail, w, h, x - 1, y + 1) +
               detailAt(detail, w, h, x, y + 1) + detailAt(detail, w, h, x + 1, y + 1);
    noise[y * w + x] = (short)clamp((8 * detailAt(detail, w, h, x, y) - ring + 4) >> 3, -600, 600);
}
