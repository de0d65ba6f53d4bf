// Green split of the raw mosaic, one 2 x 2 cell (red, green, green, blue) per work-item. Below 90 % of the
// clip levels the first-row green moves down and the second-row green up by half the sum of the split
// ramps of the cell's first green, red and blue (Q14 factors, rounded away from zero); near clipping each
// green moves toward the mean of its four diagonal greens by half their difference, by at most
// splitAmount (16.16) of their mean. Red and blue pass through.

#pragma OPENCL FP_CONTRACT OFF

long splitRamp(long v, long factor) {
    const long m = (v * (factor < 0 ? -factor : factor) + 8192) >> 14;
    return factor < 0 ? -m : m;
}

long equalise(long g, long e, long K) {
    const long lim = max(((((g + e + 1) >> 1) * K) + 32768) >> 16, 0L);
    const long m = min(g >= e ? g - e : e - g, lim);
    return g >= e ? (2 * g + 1 - m) >> 1 : (2 * g + 1 + m) >> 1;
}

__kernel void greenSplitCorrection(__global const ushort* in, __global ushort* out, int w, int h, int4 clip,
                                   int4 split, int splitAmount) {
    const int x = (int)get_global_id(0) * 2;
    const int y = (int)get_global_id(1) * 2;
    if (x + 1 >= w || y + 1 >= h) {
        // A part cell at the edge passes through.
        for (int yy = y; yy < y + 2 && yy < h; ++yy)
            for (int xx = x; xx < x + 2 && xx < w; ++xx) out[yy * w + xx] = in[yy * w + xx];
        return;
    }
    __global const ushort* n = in + y * w + x;  // the cell's red
    const long r = n[0], g1 = n[1], g2 = n[w], b = n[w + 1];
    const bool firstRow = y == 0, lastRow = y + 2 >= h, firstColumn = x == 0, lastColumn = x + 2 >= w;
    long e1, e2;
    if (firstRow && lastColumn) e1 = n[w];
    else if (firstRow) e1 = (n[w] + n[w + 2] + 1) >> 1;
    else if (lastColumn) e1 = (n[w] + n[-w] + 1) >> 1;
    else e1 = (n[w] + n[w + 2] + n[-w] + n[-w + 2] + 2) >> 2;
    if (lastRow && firstColumn) e2 = n[1];
    else if (lastRow) e2 = (n[-1] + n[1] + 1) >> 1;
    else if (firstColumn) e2 = (n[1] + n[2 * w + 1] + 1) >> 1;
    else e2 = (n[-1] + n[1] + n[2 * w - 1] + n[2 * w + 1] + 2) >> 2;
    long o1, o2;
    if (r < clip.x && g1 < clip.y && g2 < clip.z && b < clip.w) {
        const long d = (splitRamp(g1, split.y) + splitRamp(r, split.x) + splitRamp(b, split.w) + 1) >> 1;
        o1 = g1 - d;
        o2 = g2 + d;
    } else {
        o1 = equalise(g1, e1, splitAmount);
        o2 = equalise(g2, e2, splitAmount);
    }
    __global ushort* o = out + y * w + x;
    o[0] = (ushort)r;
    o[1] = (ushort)clamp(o1, 0L, 65535L);
    o[w] = (ushort)clamp(o2, 0L, 65535L);
    o[w + 1] = (ushort)b;
}
