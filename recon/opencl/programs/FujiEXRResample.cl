// EXR CMOS resampling of the sub-tile's RGB16 result into the destination tile. Output pixel (x, y) of the
// tile is pixel (firstColumn + x, firstRow + y) of the output grid and reads the sensor at column
// X horizontalStep and row 2 Y verticalStep (the output grid starts at the crop's first column and row),
// optionally moved radially about the lens centre (given from the grid's origin); the sub-tile holds sensor
// column columnOffset and row rowOffset at its first pixel. The position is taken in Q16 and rounded to 1/16 pixel: the nearest pixel
// and the phase (0..15, 8 on the pixel) choose a 5 x 5 kernel of the bank (weights summing to 16384) over
// the pixels from two before to two after it, clamped to the tile. Then the colour weights R, G, B (Q14).

#pragma OPENCL FP_CONTRACT OFF

// The lens table's radial scale at normalised radius rho: lengthRatio holds the points' radii, ratio their
// scales; linear between points, held beyond the first and the last.
// The segment is found by comparisons over the table's lanes (no private copy of the table).
__attribute__((always_inline)) float radialRatio(float rho, float16 lengthRatio, float16 ratio, int n) {
    const float l[16] = {lengthRatio.s0, lengthRatio.s1, lengthRatio.s2, lengthRatio.s3, lengthRatio.s4,
                         lengthRatio.s5, lengthRatio.s6, lengthRatio.s7, lengthRatio.s8, lengthRatio.s9,
                         lengthRatio.sa, lengthRatio.sb, lengthRatio.sc, lengthRatio.sd, lengthRatio.se,
                         lengthRatio.sf};
    const float r[16] = {ratio.s0, ratio.s1, ratio.s2, ratio.s3, ratio.s4, ratio.s5, ratio.s6, ratio.s7,
                         ratio.s8, ratio.s9, ratio.sa, ratio.sb, ratio.sc, ratio.sd, ratio.se, ratio.sf};
    if (rho <= l[0]) return r[0];
    // The first point at or beyond rho, i + 1, and its segment's ends; past the last point, its ratio.
    float l0 = 0.0f, l1 = 0.0f, r0 = 0.0f, r1 = 0.0f, last = r[0];
    bool found = false;
#pragma unroll
    for (int i = 0; i < 15; ++i) {
        const bool here = !found && i + 1 < n && rho <= l[i + 1];
        l0 = here ? l[i] : l0;
        l1 = here ? l[i + 1] : l1;
        r0 = here ? r[i] : r0;
        r1 = here ? r[i + 1] : r1;
        found = found || here;
        last = i + 1 < n ? r[i + 1] : last;
    }
    if (!found) return last;
    const float span = l1 - l0;
    if (!(span > 0.0f)) return r1;
    return r0 + (rho - l0) / span * (r1 - r0);
}

// Pixel and phase of a Q16 position.
void tapsOf(long q16, int* first, int* phase) {
    const long s16 = (q16 + 2048) >> 12;
    const long n0 = (s16 + 8) >> 4;
    *phase = (int)(s16 - 16 * n0 + 8);
    *first = (int)clamp(n0 - 2, -(long)INT_MAX / 2, (long)INT_MAX / 2);
}

kernel void FujiEXRCMOSResample2(global const ushort* rgb, global ushort* output, global const short* bank,
                                 int width, int height, int rowSamples, int outWidth, int outHeight,
                                 int outRowSamples, int R, int G, int B, float horizontalStep, float verticalStep,
                                 int columnOffset, int rowOffset, int firstColumn, int firstRow, int lensCorrection,
                                 float centreX, float centreY, float maxDistance, int numberOfPoints,
                                 float16 lengthRatio, float16 ratio, float scaleLimit) {
    const int x = (int)get_global_id(0), y = (int)get_global_id(1);
    if (x >= outWidth || y >= outHeight || width < 1 || height < 1) return;
    const long stepX = convert_int_sat_rte(clamp(horizontalStep, 0.0f, 64.0f) * 65536.0f);
    const long stepY = convert_int_sat_rte(clamp(verticalStep, 0.0f, 32.0f) * 131072.0f);
    // Positions beyond 2^24 pixels are held there, so that no product below overflows.
    long gx = clamp(((long)firstColumn + x) * stepX, -(1L << 40), 1L << 40);
    long gy = clamp(((long)firstRow + y) * stepY, -(1L << 40), 1L << 40);
    if (lensCorrection && maxDistance > 0.0f && scaleLimit > 0.0f) {
        const long cx = convert_long_sat_rte(centreX * 65536.0f), cy = convert_long_sat_rte(centreY * 65536.0f);
        const float dx = (float)(gx - cx) / 65536.0f, dy = (float)(gy - cy) / 65536.0f;
        const float rho = sqrt(dx * dx + dy * dy) / maxDistance;
        const float k = radialRatio(rho, lengthRatio, ratio, clamp(numberOfPoints, 1, 16)) / scaleLimit;
        const long k16 = convert_int_sat_rte(clamp(k, 0.0f, 4.0f) * 65536.0f);
        gx = cx + (((gx - cx) * k16) >> 16);
        gy = cy + (((gy - cy) * k16) >> 16);
    }
    int x0, px, y0, py;
    tapsOf(gx - (long)columnOffset * 65536, &x0, &px);
    tapsOf(gy - (long)rowOffset * 65536, &y0, &py);
    global const short* k = bank + (py * 16 + px) * 25;
    long s0 = 0, s1 = 0, s2 = 0;
    if (x0 >= 0 && x0 + 5 <= width && y0 >= 0 && y0 + 5 <= height) {
        // All 25 taps inside the tile: no clamping.
        for (int ty = 0; ty < 5; ++ty) {
            global const ushort* p = rgb + (long)(y0 + ty) * rowSamples + x0 * 3;
            for (int tx = 0; tx < 5; ++tx, p += 3) {
                const int wt = k[ty * 5 + tx];
                s0 += wt * (int)p[0];
                s1 += wt * (int)p[1];
                s2 += wt * (int)p[2];
            }
        }
    } else
    for (int ty = 0; ty < 5; ++ty) {
        global const ushort* row = rgb + (long)clamp(y0 + ty, 0, height - 1) * rowSamples;
        for (int tx = 0; tx < 5; ++tx) {
            global const ushort* p = row + clamp(x0 + tx, 0, width - 1) * 3;
            const long wt = k[ty * 5 + tx];
            s0 += wt * p[0];
            s1 += wt * p[1];
            s2 += wt * p[2];
        }
    }
    global ushort* o = output + (long)y * outRowSamples + x * 3;
    o[0] = (ushort)clamp((clamp((s0 + 8192) >> 14, 0L, 65535L) * R + 8192) >> 14, 0L, 65535L);
    o[1] = (ushort)clamp((clamp((s1 + 8192) >> 14, 0L, 65535L) * G + 8192) >> 14, 0L, 65535L);
    o[2] = (ushort)clamp((clamp((s2 + 8192) >> 14, 0L, 65535L) * B + 8192) >> 14, 0L, 65535L);
}

// Not launched by the EXR CMOS sequence.
kernel void FujiEXRCMOSResample(global ushort* out) {}
