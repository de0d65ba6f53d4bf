// Green of the corrected mosaic (red at even rows and columns, blue at odd ones) by adaptive
// normalisation: at a red or blue photosite the horizontal and vertical estimates (the mean of the two
// greens plus a quarter of the own colour's second difference) are blended with weights that fall with the
// square of the other direction's gradient plus the local noise. Integer arithmetic throughout.

#pragma OPENCL FP_CONTRACT OFF

typedef struct {
    int useHorizontal, useVertical, laplace, noise, laplaceWeight, clampSlack, clampOn, equalRatio, floorRed,
        floorBlue;
} greenParams;

// The fixed parameters of the standard path (the one-pass demosaic receives the same values).
constant greenParams kStandardGreen = {1, 1, 1, 1, 4096, 0, 1, 865, 149, 145};

// A mosaic sample; coordinates outside the plane fold back onto the nearest photosite of the same colour.
long sampleAt(global const ushort* m, int w, int h, int y, int x) {
    y = clamp(y, y & 1, h - 2 + (y & 1));
    x = clamp(x, x & 1, w - 2 + (x & 1));
    return m[(size_t)y * (size_t)w + (size_t)x];
}

long clampLong(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

// Signed, unlike the built-in abs.
long absLong(long v) { return v < 0 ? -v : v; }

// The two directional estimates and gradients at a red or blue photosite. A correction that moves the
// estimate by no more than core is left out (on smooth gradients it would only add the samples' rounding).
void directions(global const ushort* m, int w, int h, int y, int x, int laplaceWeight, int laplace, int clampOn,
                long slack, long core, long* GH, long* GV, long* EH, long* EV) {
    const long X = sampleAt(m, w, h, y, x);
    const long GW = sampleAt(m, w, h, y, x - 1), GE = sampleAt(m, w, h, y, x + 1);
    const long GN = sampleAt(m, w, h, y - 1, x), GS = sampleAt(m, w, h, y + 1, x);
    const long lapH = 2 * X - sampleAt(m, w, h, y, x - 2) - sampleAt(m, w, h, y, x + 2);
    const long lapV = 2 * X - sampleAt(m, w, h, y - 2, x) - sampleAt(m, w, h, y + 2, x);
    long gh = 2 * (GW + GE), gv = 2 * (GN + GS);
    if (laplace) {
        const long ch = (lapH * laplaceWeight + 2048) >> 12, cv = (lapV * laplaceWeight + 2048) >> 12;
        if (absLong(ch) > 4 * core) gh += ch;
        if (absLong(cv) > 4 * core) gv += cv;
    }
    gh = (gh + 2) >> 2;
    gv = (gv + 2) >> 2;
    if (clampOn) {
        gh = clampLong(gh, min(GW, GE) - slack, max(GW, GE) + slack);
        gv = clampLong(gv, min(GN, GS) - slack, max(GN, GS) + slack);
    }
    *GH = gh;
    *GV = gv;
    *EH = absLong(GW - GE) + absLong(lapH);
    *EV = absLong(GN - GS) + absLong(lapV);
}

// Green at any photosite: a green photosite keeps its sample.
long adaptiveGreen(global const ushort* m, int w, int h, int y, int x, global const ushort* greenNoise,
                   global const ushort* perceptual, int noiseFactor, greenParams p) {
    if (((x + y) & 1) == 1) return sampleAt(m, w, h, y, x);
    // Parameters limited so that no product leaves 64 bits.
    long GH, GV, EH, EV;
    long n = (y & 1) == 0 ? p.floorRed : p.floorBlue;
    directions(m, w, h, y, x, (int)clampLong(p.laplaceWeight, -8192, 8192), p.laplace, p.clampOn,
               clampLong(p.clampSlack, 0, 65535), clampLong(n, 0, 65535), &GH, &GV, &EH, &EV);
    if (p.noise) n += ((long)greenNoise[perceptual[sampleAt(m, w, h, y, x)]] * noiseFactor + 8192) >> 14;
    n = clampLong(n, -(1L << 20), 1L << 20);
    long g;
    if (!p.useVertical) {
        g = GH;
    } else if (!p.useHorizontal) {
        g = GV;
    } else if (min(EH, EV) * 1024 >= (long)p.equalRatio * max(EH, EV)) {
        g = (GH + GV + 1) >> 1;
    } else {
        const long wH = (EV + n) * (EV + n), wV = (EH + n) * (EH + n);
        g = wH + wV == 0 ? (GH + GV + 1) >> 1 : (GH * wH + GV * wV + (wH + wV) / 2) / (wH + wV);
    }
    return clampLong(g, 0, 65535);
}

// Green by one direction: the smaller gradient wins unless the two differ by no more than the noise.
long simpleGreen(global const ushort* m, int w, int h, int y, int x, global const ushort* greenNoise,
                 global const ushort* perceptual, int noiseFactor, int method) {
    if (((x + y) & 1) == 1) return sampleAt(m, w, h, y, x);
    long GH, GV, EH, EV;
    directions(m, w, h, y, x, 4096, 1, 1, 0, 0, &GH, &GV, &EH, &EV);
    if (method == 0) {
        EH = absLong(sampleAt(m, w, h, y, x - 1) - sampleAt(m, w, h, y, x + 1));
        EV = absLong(sampleAt(m, w, h, y - 1, x) - sampleAt(m, w, h, y + 1, x));
    }
    const long n = ((long)greenNoise[perceptual[sampleAt(m, w, h, y, x)]] * noiseFactor + 8192) >> 14;
    const long g = absLong(EH - EV) <= n ? (GH + GV + 1) >> 1 : EH < EV ? GH : GV;
    return clampLong(g, 0, 65535);
}

kernel void adaptiveNormalization_GPU(global const ushort* mosaic, global ushort* green, global const ushort* greenNoise,
                                      global const ushort* perceptual, int width, int height, int noiseFactor) {
    const int x0 = (int)get_global_id(0) * 8, y0 = (int)get_global_id(1) * 2;
    if (width < 2 || height < 2 || x0 >= width || y0 >= height) return;
    for (int y = y0; y < min(y0 + 2, height); ++y)
        for (int x = x0; x < min(x0 + 8, width); ++x)
            green[(size_t)y * width + x] =
                (ushort)adaptiveGreen(mosaic, width, height, y, x, greenNoise, perceptual, noiseFactor, kStandardGreen);
}

kernel void adaptiveNormalization_GPU_1(global const ushort* mosaic, global ushort* green,
                                        global const ushort* greenNoise, global const ushort* perceptual, int width,
                                        int height, int noiseFactor) {
    const int x0 = (int)get_global_id(0) * 2, y = (int)get_global_id(1);
    if (width < 2 || height < 2 || x0 >= width || y >= height) return;
    for (int x = x0; x < min(x0 + 2, width); ++x)
        green[(size_t)y * width + x] =
            (ushort)adaptiveGreen(mosaic, width, height, y, x, greenNoise, perceptual, noiseFactor, kStandardGreen);
}

kernel void adaptiveNormalizationSimple(global const ushort* mosaic, global ushort* green,
                                        global const ushort* greenNoise, global const ushort* perceptual, int width,
                                        int height, int noiseFactor, int directionFindingMethod) {
    const int x0 = (int)get_global_id(0) * 2, y = (int)get_global_id(1);
    if (width < 2 || height < 2 || x0 >= width || y >= height) return;
    for (int x = x0; x < min(x0 + 2, width); ++x)
        green[(size_t)y * width + x] = (ushort)simpleGreen(mosaic, width, height, y, x, greenNoise, perceptual,
                                                           noiseFactor, directionFindingMethod);
}
