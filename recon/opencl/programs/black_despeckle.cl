// Black despeckle of the raw mosaic: in dark areas (the eight same-colour neighbours' mean below `high`) a
// photosite further than twiceDark from that mean is pulled to it, fading back toward the photosite's own
// value as the mean rises from `black` to `high`; no dark result lies below `low`. The combined forms
// subtract the black level and apply the gain of the photosite's position afterwards. Integer arithmetic.

#pragma OPENCL FP_CONTRACT OFF

ushort despeckleValue(int c, int N, int high, int black, int twiceDark, int recip, int low) {
    if ((long)N >= 8L * high + 4) return (ushort)c;
    const int m = (N + 4) >> 3;
    long v = (c >= m - twiceDark && c <= m + twiceDark) ? c : m;
    if (m > black) v += ((c - v) * (long)(m - black) * (long)clamp(recip, 0, 65536) + 32768) >> 16;
    v = max(v, (long)low);
    return (ushort)clamp(v, 0L, 65535L);
}

ushort despecklePixel(__global const ushort* in, int w, int h, int x, int y, int high, int black, int twiceDark,
                      int recip, int low) {
    const int c = in[y * w + x];
    if (x < 2 || y < 2 || x >= w - 2 || y >= h - 2) return (ushort)c;
    __global const ushort* up = in + (y - 2) * w + x;
    __global const ushort* mid = in + y * w + x;
    __global const ushort* down = in + (y + 2) * w + x;
    const int N = up[-2] + up[0] + up[2] + mid[-2] + mid[2] + down[-2] + down[0] + down[2];
    return despeckleValue(c, N, high, black, twiceDark, recip, low);
}

ushort subtractPremul(ushort v, int black, int gain) {
    const long d = (long)v - black;
    if (d <= 0) return 0;
    return (ushort)clamp((d * gain + 2048) >> 12, 0L, 65535L);
}

// One photosite per work-item; each work-group first copies the 5 rows around its row into `tile`
// (get_local_size(0) + 4 columns each).
__kernel void blackDespeckle(__global const ushort* in, __global ushort* out, int w, int h, int high, int black,
                             int twiceDark, int recip, int low, __local ushort* tile) {
    const int lw = (int)get_local_size(0);
    const int lx = (int)get_local_id(0);
    const int x = (int)get_global_id(0);
    const int y = (int)get_global_id(1);
    const int x0 = (int)get_group_id(0) * lw - 2;
    const int tw = lw + 4;
    for (int i = lx; i < 5 * tw; i += lw) {
        const int gx = x0 + i % tw;
        const int gy = y - 2 + i / tw;
        tile[i] = (gx >= 0 && gx < w && gy >= 0 && gy < h) ? in[gy * w + gx] : 0;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (x >= w || y >= h) return;
    __local const ushort* mid = tile + 2 * tw + lx + 2;
    const int c = mid[0];
    if (x < 2 || y < 2 || x >= w - 2 || y >= h - 2) {
        out[y * w + x] = (ushort)c;
        return;
    }
    const int N = mid[-2 * tw - 2] + mid[-2 * tw] + mid[-2 * tw + 2] + mid[-2] + mid[2] + mid[2 * tw - 2] +
                  mid[2 * tw] + mid[2 * tw + 2];
    out[y * w + x] = despeckleValue(c, N, high, black, twiceDark, recip, low);
}

// Not launched; kept so that the program offers every kernel of its registration.
__kernel void blackDespeckleFL(__global const ushort* in, __global ushort* out, int w, int h, int high, int black,
                               int twiceDark, int recip, int low, __local ushort* tile) {}

// 4 x 2 photosites per work-item.
__kernel void blackDespeckleQ8(__global const ushort* in, __global ushort* out, int w, int h, int high, int black,
                               int twiceDark, int recip, int low) {
    const int x0 = (int)get_global_id(0) * 4;
    const int y0 = (int)get_global_id(1) * 2;
    for (int y = y0; y < y0 + 2 && y < h; ++y)
        for (int x = x0; x < x0 + 4 && x < w; ++x)
            out[y * w + x] = despecklePixel(in, w, h, x, y, high, black, twiceDark, recip, low);
}

// Not launched; kept so that the program offers every kernel of its registration.
__kernel void blackDespeckleSubtractPremul_1(__global const ushort* in, __global ushort* out, int w, int h, int high,
                                             int black, int twiceDark, int recip, int low, int4 blackCell,
                                             int4 gainCell) {}

__kernel void blackDespeckleSubtractPremul_1FL(__global const ushort* in, __global ushort* out, int w, int h,
                                               int high, int black, int twiceDark, int recip, int low,
                                               int4 blackCell, int4 gainCell) {}

// 4 x 2 photosites per work-item; blackCell and gainCell hold the two rows of four positions.
__kernel void blackDespeckleSubtractPremulQ8(__global const ushort* in, __global ushort* out, int w, int h, int high,
                                             int black, int twiceDark, int recip, int low, int8 blackCell,
                                             int8 gainCell) {
    const int x0 = (int)get_global_id(0) * 4;
    const int y0 = (int)get_global_id(1) * 2;
    const int cellBlack[8] = {blackCell.s0, blackCell.s1, blackCell.s2, blackCell.s3,
                              blackCell.s4, blackCell.s5, blackCell.s6, blackCell.s7};
    const int cellGain[8] = {gainCell.s0, gainCell.s1, gainCell.s2, gainCell.s3,
                             gainCell.s4, gainCell.s5, gainCell.s6, gainCell.s7};
    for (int y = y0; y < y0 + 2 && y < h; ++y)
        for (int x = x0; x < x0 + 4 && x < w; ++x) {
            const int k = ((y & 1) << 2) | (x & 3);
            out[y * w + x] = subtractPremul(despecklePixel(in, w, h, x, y, high, black, twiceDark, recip, low),
                                            cellBlack[k], cellGain[k]);
        }
}
