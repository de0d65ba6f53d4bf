// Stuck-pixel elimination of the linear mosaic. A hot photosite (far above its eight same-colour
// neighbours, by more than hotNoiseFactor noise widths in the square-root domain, with no support in the
// other colours around it) and a dead one (below deadNoticeability times its neighbours' level and more
// than deadNoiseFactor noise widths below the darkest neighbour, in the square-root domain) become their
// neighbours' mean. Factors in Q12; the noise tables are the perceptual noise widths of the four
// positions' colours, indexed by the square-root-domain level round(sqrt(65535 v)).

#pragma OPENCL FP_CONTRACT OFF

// floor(sqrt(v)) for v below 2^32.
uint isqrt32(uint v) {
    if (v == 0) return 0;
    ulong s = (ulong)sqrt((float)v);
    if (s == 0) s = 1;
    s = (s + v / s) >> 1;
    while (s * s > v) --s;
    while ((s + 1) * (s + 1) <= v) ++s;
    return (uint)s;
}

// round(sqrt(65535 v)).
long rootLevel(uint v) {
    const uint x = v * 65535u;
    const uint s = isqrt32(x);
    return s + (x - s * s > s ? 1 : 0);
}

ushort stuckPixel(__global const ushort* in, __global const ushort* noiseWidth0,
                  __global const ushort* noiseWidth1, __global const ushort* noiseWidth2,
                  __global const ushort* noiseWidth3, int w, int h, int x, int y, int hotNoiseFactor,
                  int deadNoiseFactor, int deadNoticeability) {
    __global const ushort* n = in + y * w + x;
    const long c = n[0];
    if (x < 2 || y < 2 || x >= w - 2 || y >= h - 2) return (ushort)c;
    const int p = ((y & 1) << 1) | (x & 1);
    const bool green = p == 1 || p == 2;
    long around[8];
    if (green) {
        around[0] = n[-2 * w], around[1] = n[-w - 1], around[2] = n[-w + 1], around[3] = n[-2];
        around[4] = n[2], around[5] = n[w - 1], around[6] = n[w + 1], around[7] = n[2 * w];
    } else {
        around[0] = n[-2 * w - 2], around[1] = n[-2 * w], around[2] = n[-2 * w + 2], around[3] = n[-2];
        around[4] = n[2], around[5] = n[2 * w - 2], around[6] = n[2 * w], around[7] = n[2 * w + 2];
    }
    long sum = 0, hi = 0, lo = 65535;
    for (int k = 0; k < 8; ++k) {
        sum += around[k];
        hi = max(hi, around[k]);
        lo = min(lo, around[k]);
    }
    long m = (sum + 4) >> 3;
    __global const ushort* W = p == 0 ? noiseWidth0 : p == 1 ? noiseWidth1 : p == 2 ? noiseWidth2 : noiseWidth3;
    const long Qc = rootLevel((uint)c);
    if (2 * c > 3 * m) {
        const long range = hi - lo;
        if (!(11 * range < 4 * (c - m))) return (ushort)c;
        const long Qm = rootLevel((uint)m);
        if (Qc * 4096 <= Qm * 4096 + (long)hotNoiseFactor * W[Qm]) return (ushort)c;
        const long k = 21 * range >= c - m ? 4 : 2;
        bool replace;
        if (green) {
            const long q1 = (long)n[-2 * w - 1] + n[-2 * w + 1] + n[2 * w - 1] + n[2 * w + 1];
            const long q2 = (long)n[-w - 2] + n[-w + 2] + n[w - 2] + n[w + 2];
            const long t1 = q1 + 2 < 8 ? -1 : k * (((long)n[-1] + n[1] + 1) >> 1) - 5 * ((q1 + 2) >> 2);
            const long t2 = q2 + 2 < 8 ? -1 : k * (((long)n[-w] + n[w] + 1) >> 1) - 5 * ((q2 + 2) >> 2);
            replace = t1 < 0 && t2 < 0;
        } else {
            const long sides = (long)n[-w] + n[w] + n[-1] + n[1];
            const long greens = (long)n[-2 * w - 1] + n[-2 * w + 1] + n[2 * w - 1] + n[2 * w + 1] + n[-w - 2] +
                                n[-w + 2] + n[w - 2] + n[w + 2];
            replace = k * ((sides + 2) >> 2) - 5 * ((greens + 4) >> 3) < 0;
        }
        return (ushort)(replace ? m : c);
    }
    if (!(Qc * 4096 < (long)deadNoticeability * rootLevel((uint)m))) return (ushort)c;
    // One neighbour outweighing the other seven together is left out of the mean.
    if (hi > sum - hi) m = ((sum - hi) * 585 + 2048) >> 12;
    const long q = rootLevel((uint)lo);
    return (ushort)(Qc * 4096 < q * 4096 - (long)deadNoiseFactor * W[q] ? m : c);
}

// bw x bh photosites from (x0, y0).
void stuckPixelBlock(__global const ushort* in, __global ushort* out, __global const ushort* redNoise,
                     __global const ushort* greenNoise, __global const ushort* greenNoise2,
                     __global const ushort* blueNoise, int w, int h, int x0, int y0, int bw, int bh,
                     int hotNoiseFactor, int deadNoiseFactor, int deadNoticeability) {
    for (int y = y0; y < y0 + bh && y < h; ++y)
        for (int x = x0; x < x0 + bw && x < w; ++x)
            out[y * w + x] = stuckPixel(in, redNoise, greenNoise, greenNoise2, blueNoise, w, h, x, y,
                                        hotNoiseFactor, deadNoiseFactor, deadNoticeability);
}

// 8 x 2 photosites per work-item.
__kernel void stuckPixelElimination(__global const ushort* in, __global ushort* out,
                                    __global const ushort* redNoise, __global const ushort* greenNoise,
                                    __global const ushort* greenNoise2, __global const ushort* blueNoise, int w,
                                    int h, int hotNoiseFactor, int deadNoiseFactor, int deadNoticeability) {
    stuckPixelBlock(in, out, redNoise, greenNoise, greenNoise2, blueNoise, w, h, (int)get_global_id(0) * 8,
                    (int)get_global_id(1) * 2, 8, 2, hotNoiseFactor, deadNoiseFactor, deadNoticeability);
}

// One 2 x 2 cell per work-item.
__kernel void stuckPixelGPU(__global const ushort* in, __global ushort* out, __global const ushort* redNoise,
                            __global const ushort* greenNoise, __global const ushort* greenNoise2,
                            __global const ushort* blueNoise, int w, int h, int hotNoiseFactor, int deadNoiseFactor,
                            int deadNoticeability) {
    stuckPixelBlock(in, out, redNoise, greenNoise, greenNoise2, blueNoise, w, h, (int)get_global_id(0) * 2,
                    (int)get_global_id(1) * 2, 2, 2, hotNoiseFactor, deadNoiseFactor, deadNoticeability);
}
