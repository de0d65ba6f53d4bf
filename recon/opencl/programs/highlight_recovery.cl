// Highlight recovery of the linear mosaic: where the red, green or blue estimate at a photosite passes its
// threshold (about 80 % of the colour's maximum), clipped channels are rebuilt from the unclipped ones and
// fully clipped areas fade to neutral white. Fixed point: weights of 8192, divisions truncating.

#pragma OPENCL FP_CONTRACT OFF

long blend(long u, long v, long w) { return ((8192 - w) * u + w * v + 4096) / 8192; }

long ramp(long v, long lo, long hi) {
    if (v <= lo) return 0;
    if (v >= hi) return 8192;
    return ((v - lo) * 8192) / (hi - lo);
}

long rebuilt(long a, long own, long M, long redBlue8, long redBlueMax) {
    return max(blend(a, M, ramp(a, redBlue8, redBlueMax)), own);
}

// The new value of channel `which` (0 red, 1 green, 2 blue) from the estimates r, g, b.
long recoverHighlight(long r, long g, long b, int4 maxima, int4 eights, int redBlueMax, int redBlue8, int which) {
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

// Rows 1 to h - 2 and columns 2 to w - 3 are examined; the rest is copied.
ushort highlightPixel(__global const ushort* in, int w, int h, int x, int y, ushort red8, ushort green8,
                      ushort blue8, ushort maxValue, int4 maxima, int4 eights, int redBlueMax, int redBlue8) {
    __global const ushort* n = in + y * w + x;
    const int c = n[0];
    if (y < 1 || y >= h - 1 || x < 2 || x >= w - 2) return (ushort)c;
    const int p = ((y & 1) << 1) | (x & 1);
    const int rowPair = (n[-1] + n[1] + 1) >> 1;
    const int columnPair = (n[-w] + n[w] + 1) >> 1;
    int rgb[3];
    if (p == 1 || p == 2) {
        rgb[1] = c;
        rgb[p == 1 ? 0 : 2] = rowPair;
        rgb[p == 1 ? 2 : 0] = columnPair;
    } else {
        const int own = p == 0 ? 0 : 2;
        rgb[own] = c;
        rgb[1] = (n[-1] + n[1] + n[-w] + n[w] + 2) >> 2;
        rgb[2 - own] = (n[-w - 1] + n[-w + 1] + n[w - 1] + n[w + 1] + 2) >> 2;
    }
    if (rgb[0] <= red8 && rgb[1] <= green8 && rgb[2] <= blue8) return (ushort)c;
    const int which = p == 0 ? 0 : p == 3 ? 2 : 1;
    const long v = recoverHighlight(rgb[0], rgb[1], rgb[2], maxima, eights, redBlueMax, redBlue8, which);
    return (ushort)clamp(v, 0L, (long)maxValue);
}

// bw x bh photosites from (x0, y0).
void highlightBlock(__global const ushort* in, __global ushort* out, int w, int h, int x0, int y0, int bw, int bh,
                    ushort red8, ushort green8, ushort blue8, ushort maxValue, int4 maxima, int4 eights,
                    int redBlueMax, int redBlue8) {
    for (int y = y0; y < y0 + bh && y < h; ++y)
        for (int x = x0; x < x0 + bw && x < w; ++x)
            out[y * w + x] = highlightPixel(in, w, h, x, y, red8, green8, blue8, maxValue, maxima, eights,
                                            redBlueMax, redBlue8);
}

// 16 x 2 photosites per work-item.
__kernel void highlightRecovery(__global const ushort* in, __global ushort* out, int w, int h, ushort red8,
                                ushort green8, ushort blue8, ushort maxValue, int4 maxima, int4 eights,
                                int redBlueMax, int redBlue8) {
    highlightBlock(in, out, w, h, (int)get_global_id(0) * 16, (int)get_global_id(1) * 2, 16, 2, red8, green8,
                   blue8, maxValue, maxima, eights, redBlueMax, redBlue8);
}

// One 2 x 2 cell per work-item.
__kernel void highlightRecovery_1(__global const ushort* in, __global ushort* out, int w, int h, ushort red8,
                                  ushort green8, ushort blue8, ushort maxValue, int4 maxima, int4 eights,
                                  int redBlueMax, int redBlue8) {
    highlightBlock(in, out, w, h, (int)get_global_id(0) * 2, (int)get_global_id(1) * 2, 2, 2, red8, green8,
                   blue8, maxValue, maxima, eights, redBlueMax, redBlue8);
}
