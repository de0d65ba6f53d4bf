// Directions and gradients from a vector field, and details smoothed along the directions. A direction is
// a unit vector with 64 = one pixel, x in the low byte and y in the high byte (two's complement); integer
// arithmetic throughout; reads outside a plane take its nearest pixel. The _4D forms handle 4 x 4 pixels
// per work-item, the others one.

#pragma OPENCL FP_CONTRACT OFF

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

inline void directionPixel(global const short* vf, global ushort* dir, global ushort* grad, int i) {
    int2 v = convert_int2(vload2(i, vf));
    long n = (long)v.x * v.x + (long)v.y * v.y;
    grad[i] = (ushort)min(roundedRoot((ulong)(49 * n), 25), 65535L);
    if (n == 0) {
        dir[i] = 0;
        return;
    }
    int dx = unitComponent(v.x, n, 4096), dy = unitComponent(v.y, n, 4096);
    dir[i] = (ushort)((dx & 255) | ((dy & 255) << 8));
}

kernel void VectorFieldToDirectionsAndGradients_4D(global const short* vf, global ushort* dir, global ushort* grad,
                                                   int w, int h) {
    int x0 = get_global_id(0) * 4, y0 = get_global_id(1) * 4;
    if (x0 >= w || y0 >= h) return;
    for (int y = y0; y < min(y0 + 4, h); ++y)
        for (int x = x0; x < min(x0 + 4, w); ++x) directionPixel(vf, dir, grad, y * w + x);
}

kernel void VectorFieldToDirectionsAndGradients_1_4D(global const short* vf, global ushort* dir, global ushort* grad,
                                                     int w, int h) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= h) return;
    directionPixel(vf, dir, grad, y * w + x);
}

inline int detailAt(global const short* p, int r, int w, int h, int x, int y) {
    return p[clamp(y, 0, h - 1) * r + clamp(x, 0, w - 1)];
}

// Bilinear read at (x + dx / 64, y + dy / 64), scaled by 4096.
inline long detailBilinear(global const short* p, int r, int w, int h, int x, int y, int dx, int dy) {
    int ix = x + (dx >> 6), iy = y + (dy >> 6), fx = dx & 63, fy = dy & 63;
    return (long)detailAt(p, r, w, h, ix, iy) * ((64 - fx) * (64 - fy)) +
           (long)detailAt(p, r, w, h, ix + 1, iy) * (fx * (64 - fy)) +
           (long)detailAt(p, r, w, h, ix, iy + 1) * ((64 - fx) * fy) +
           (long)detailAt(p, r, w, h, ix + 1, iy + 1) * (fx * fy);
}

// (1 + k) / 2 of the detail and (1 - k) / 4 of each of its two neighbours one pixel along the direction,
// k = keep / 4096.
inline void smoothPixel(global const short* detail, global const ushort* dir, global short* out, int w, int h,
                        int r, int keep, int x, int y) {
    int i = y * r + x;
    ushort d = dir[i];
    int dx = (char)(d & 255), dy = (char)(d >> 8);
    long k = clamp(keep, 0, 4096);
    long sides = detailBilinear(detail, r, w, h, x, y, dx, dy) + detailBilinear(detail, r, w, h, x, y, -dx, -dy);
    long v = (2 * (long)detail[i] * (4096 + k) * 4096 + sides * (4096 - k) + (1L << 25)) >> 26;
    out[i] = (short)clamp(v, -32768L, 32767L);
}

kernel void SmoothDetailsAlongDirections_4D(global const short* detail, global const ushort* dir, global short* out,
                                            int w, int h, int r, int keep) {
    int x0 = get_global_id(0) * 4, y0 = get_global_id(1) * 4;
    if (x0 >= w || y0 >= h) return;
    for (int y = y0; y < min(y0 + 4, h); ++y)
        for (int x = x0; x < min(x0 + 4, w); ++x) smoothPixel(detail, dir, out, w, h, r, keep, x, y);
}

kernel void SmoothDetailsAlongDirections_1_4D(global const short* detail, global const ushort* dir, global short* out,
                                              int w, int h, int r, int keep) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= h) return;
    smoothPixel(detail, dir, out, w, h, r, keep, x, y);
}
