// Black subtraction and white-balance gain of the raw mosaic: max(v - black, 0) times the Q12 gain of the
// photosite's position, rounded, limited to 16 bits.

#pragma OPENCL FP_CONTRACT OFF

ushort subtractPremul(ushort v, int black, int gain) {
    const long d = (long)v - black;
    if (d <= 0) return 0;
    return (ushort)clamp((d * gain + 2048) >> 12, 0L, 65535L);
}

// One 2 x 2 cell per work-item; black and gain by position (red, green, green, blue).
__kernel void blackSubtractAndPremultiply(__global const ushort* in, __global ushort* out, int w, int h, int4 black,
                                          int4 gain) {
    const int x = (int)get_global_id(0) * 2;
    const int y = (int)get_global_id(1) * 2;
    if (x >= w || y >= h) return;
    const int i = y * w + x;
    out[i] = subtractPremul(in[i], black.x, gain.x);
    if (x + 1 < w) out[i + 1] = subtractPremul(in[i + 1], black.y, gain.y);
    if (y + 1 >= h) return;
    out[i + w] = subtractPremul(in[i + w], black.z, gain.z);
    if (x + 1 < w) out[i + w + 1] = subtractPremul(in[i + w + 1], black.w, gain.w);
}

// 8 x 8 photosites per work-item; the Even arguments serve the even rows, the Odd ones the odd rows.
__kernel void blackSubtractAndPremultiplyQ8(__global const ushort* in, __global ushort* out, int w, int h,
                                            int8 blackEven, int8 blackOdd, int8 gainEven, int8 gainOdd) {
    const int x0 = (int)get_global_id(0) * 8;
    const int y0 = (int)get_global_id(1) * 8;
    const int rowBlack[16] = {blackEven.s0, blackEven.s1, blackEven.s2, blackEven.s3, blackEven.s4, blackEven.s5,
                              blackEven.s6, blackEven.s7, blackOdd.s0,  blackOdd.s1,  blackOdd.s2,  blackOdd.s3,
                              blackOdd.s4,  blackOdd.s5,  blackOdd.s6,  blackOdd.s7};
    const int rowGain[16] = {gainEven.s0, gainEven.s1, gainEven.s2, gainEven.s3, gainEven.s4, gainEven.s5,
                             gainEven.s6, gainEven.s7, gainOdd.s0,  gainOdd.s1,  gainOdd.s2,  gainOdd.s3,
                             gainOdd.s4,  gainOdd.s5,  gainOdd.s6,  gainOdd.s7};
    for (int y = y0; y < y0 + 8 && y < h; ++y)
        for (int x = x0; x < x0 + 8 && x < w; ++x) {
            const int k = ((y & 1) << 3) | (x & 7);
            out[y * w + x] = subtractPremul(in[y * w + x], rowBlack[k], rowGain[k]);
        }
}
