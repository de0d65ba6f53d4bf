// General despeckle of the linear mosaic. A photosite of an enabled colour, in an area whose signal-to-noise
// ratio (the neighbours' square-root-domain level over their noise width) is below the threshold, that lies
// more than one scaled noise width s above its brightest or below its darkest same-colour neighbour (in the
// square-root domain) moves to a target: that neighbour ("despeckle") or the neighbours' mean ("despeckle2").
// With the early out, a photosite within earlyOutFactor s of the neighbours' level is left at once. Taper 1
// moves it only by the share of its excess over s (all of it from one s on); a move of at most
// closeThreshold is not made. Factors in Q12; integer arithmetic.

#pragma OPENCL FP_CONTRACT OFF

ushort despecklePixel(__global const ushort* in, __global const ushort* noiseWidth0,
                      __global const ushort* noiseWidth1, __global const ushort* noiseWidth2,
                      __global const ushort* noiseWidth3, __global const ushort* perceptual, int w, int h, int x,
                      int y, int noiseFactor, int signalToNoiseThreshold, int doEarlyOut, int earlyOutFactor,
                      int doRed, int doGreen, int doBlue, int taperMethod, int closeThreshold, int method) {
    __global const ushort* n = in + y * w + x;
    const long c = n[0];
    if (x < 2 || y < 2 || x >= w - 2 || y >= h - 2) return (ushort)c;
    const int p = ((y & 1) << 1) | (x & 1);
    if (!(p == 0 ? doRed : p == 3 ? doBlue : doGreen)) return (ushort)c;
    long around[8];
    if (p == 1 || p == 2) {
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
    const long m = (sum + 4) >> 3;
    __global const ushort* W = p == 0 ? noiseWidth0 : p == 1 ? noiseWidth1 : p == 2 ? noiseWidth2 : noiseWidth3;
    const long P = perceptual[c], Pm = perceptual[m];
    const long sigma = W[Pm];
    if (!(Pm * 4096 < (long)signalToNoiseThreshold * sigma)) return (ushort)c;
    const long s = (sigma * noiseFactor + 2048) >> 12;
    const long distance = P >= Pm ? P - Pm : Pm - P;
    if (doEarlyOut && distance * 4096 <= (long)earlyOutFactor * s) return (ushort)c;
    const long above = P - (perceptual[hi] + s), below = (perceptual[lo] - s) - P;
    long excess, target;
    if (above > 0) excess = above, target = method ? m : hi;
    else if (below > 0) excess = below, target = method ? m : lo;
    else return (ushort)c;
    const long move = target - c;
    if ((move >= 0 ? move : -move) <= closeThreshold) return (ushort)c;
    if (taperMethod == 1) {
        const long weight = s > 0 ? min(excess * 4096 / s, 4096L) : 4096;
        return (ushort)clamp(c + ((move * weight + 2048) >> 12), 0L, 65535L);
    }
    return (ushort)target;
}

#define DESPECKLE_KERNEL(name, method)                                                                            \
    __kernel void name(__global const ushort* in, __global ushort* out, __global const ushort* redNoise,          \
                       __global const ushort* greenNoise, __global const ushort* greenNoise2,                     \
                       __global const ushort* blueNoise, __global const ushort* perceptual, int w, int h,          \
                       int noiseFactor, int signalToNoiseThreshold, int doEarlyOut, int earlyOutFactor, int doRed, \
                       int doGreen, int doBlue, int taperMethod, int closeThreshold) {                            \
        const int x0 = (int)get_global_id(0) * 2;                                                                 \
        const int y0 = (int)get_global_id(1) * 2;                                                                 \
        for (int y = y0; y < y0 + 2 && y < h; ++y)                                                                \
            for (int x = x0; x < x0 + 2 && x < w; ++x)                                                            \
                out[y * w + x] = despecklePixel(in, redNoise, greenNoise, greenNoise2, blueNoise, perceptual, w,  \
                                                h, x, y, noiseFactor, signalToNoiseThreshold, doEarlyOut,         \
                                                earlyOutFactor, doRed, doGreen, doBlue, taperMethod,              \
                                                closeThreshold, method);                                          \
    }

// One 2 x 2 cell per work-item in both.
DESPECKLE_KERNEL(despeckle, 0)
DESPECKLE_KERNEL(despeckle2, 1)
