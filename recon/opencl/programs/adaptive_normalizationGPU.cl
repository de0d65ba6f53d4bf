// Green of the moire path: the V2 engine's edge-directed green at red and blue photosites (energies of the
// two directions, residual and outlier tests, ramps and diagonals, then the green from the local ratio),
// guided by the colour the blurred half-size image gives at the photosite and a threshold from the green
// noise at that colour's green level. A two-photosite frame repeats the nearest computed values.

#pragma OPENCL FP_CONTRACT OFF

long sq(long v) { return v * v; }
long half3(long x) { return (3 * x + 1) >> 1; }
long absLong(long v) { return v < 0 ? -v : v; }

// round(sqrt(x)): a float estimate, then exact correction.
long roundedRoot(ulong x) {
    ulong s = (ulong)sqrt((float)x);
    while (s * s > x) --s;
    while ((s + 1) * (s + 1) <= x) ++s;
    return (long)(x - s * s > s ? s + 1 : s);
}

void order(long* a, long* b) {
    const long lo = min(*a, *b), hi = max(*a, *b);
    *a = lo;
    *b = hi;
}

long greenAt(global const ushort* X, int rs, long gEst, long cEst, long t2) {
#define M(dy, dx) ((long)X[(long)(dy) * rs + (dx)])
    const long x = M(0, 0);
    const long GA = M(-1, 0), GB = M(1, 0), GL = M(0, -1), GR = M(0, 1);
    const long N2 = M(-2, 0), S2 = M(2, 0), W2 = M(0, -2), E2 = M(0, 2);
    const long EH = sq(GA - M(-1, -2)) + sq(M(-1, 2) - GA) + sq(GR - GL) + sq(GB - M(1, -2)) + sq(M(1, 2) - GB);
    const long EV = sq(M(-2, -1) - GL) + sq(GL - M(2, -1)) + sq(GA - GB) + sq(M(-2, 1) - GR) + sq(GR - M(2, 1));
    const long maxE = max(EH, EV), minE = min(EH, EV);
    const long GV = (GA + GB + 1) >> 1, GH = (GL + GR + 1) >> 1, G4 = (GH + GV + 1) >> 1;
    int mode = 0;
    long RV = 0, RH = 0, GX3 = 0;
    bool toDirection = false;
    if (sq((GA + GB) - (GL + GR)) > (sq(G4) >> 2)) {
        const long D = gEst - cEst, P = x + D;
        RV = sq(((M(-1, -2) + M(1, -2) + 1) >> 1) - (W2 + D)) + sq(((M(-1, 2) + M(1, 2) + 1) >> 1) - (E2 + D)) +
             sq(GV - P);
        RH = sq(((M(-2, -1) + M(-2, 1) + 1) >> 1) - (N2 + D)) + sq(((M(2, -1) + M(2, 1) + 1) >> 1) - (S2 + D)) +
             sq(GH - P);
        const float hiR = (float)max(RH, RV), loR = (float)min(RH, RV);
        if (maxE < 10 * minE && hiR * (float)minE > loR * (float)maxE) {
            const long aH = absLong(GH - ((M(-2, -1) + M(-2, 1) + M(2, -1) + M(2, 1) + 2) >> 2));
            const long aV = absLong(GV - ((M(-1, -2) + M(-1, 2) + M(1, -2) + M(1, 2) + 2) >> 2));
            mode = max(aH, aV) <= (3 * G4) >> 2 ? 1 : 2;
        }
    }
    if (mode == 0 || mode == 2) {
        long s0 = GA, s1 = GB, s2 = GL, s3 = GR;
        order(&s0, &s1);
        order(&s2, &s3);
        order(&s0, &s2);
        order(&s1, &s3);
        order(&s1, &s2);
        if (2 * s0 > s1 && s3 > 2 * s2) {
            GX3 = ((s0 + s1 + s2) * 1365 + 2048) >> 12;
            mode = 3;
        } else if (2 * s0 < s1 && 2 * s2 > s3) {
            GX3 = ((s1 + s2 + s3) * 1365 + 2048) >> 12;
            mode = 3;
        }
    }
    if (mode == 1 || mode == 3) {
        const long cL = GL + M(-2, -1) + M(2, -1), cC = GA + GB, cR = GR + M(-2, 1) + M(2, 1);
        const long rT = GA + M(-1, -2) + M(-1, 2), rM = GL + GR, rB = GB + M(1, -2) + M(1, 2);
        if (half3(cL) < half3(cC) && half3(half3(cC)) < cR) mode = 4;
        else if (half3(half3(cC)) < cL && half3(cR) < half3(cC)) mode = 5;
        else if (half3(rT) < half3(rM) && half3(half3(rM)) < rB) mode = 6;
        else if (half3(half3(rM)) < rT && half3(rB) < half3(rM)) mode = 7;
        else if (mode == 1) toDirection = true;
    }
    long CX = 0, GX = 0;
    bool flat = false;
    if (!toDirection) {
        const long ED1 = sq(GL - M(-1, -2)) + sq(GA - M(-2, -1)) + sq(GR - GA) + sq(GB - GL) + sq(M(1, 2) - GR) +
                         sq(M(2, 1) - GB);
        const long ED2 = sq(GB - M(2, -1)) + sq(GA - GL) + sq(M(-2, 1) - GA) + sq(M(-1, 2) - GR) + sq(GL - M(1, -2)) +
                         sq(GR - GB);
        const long D1 = ((ED1 + 2048) >> 12) * 6827, D2 = ((ED2 + 2048) >> 12) * 6827;
        const long Dmin = min(D1, D2);
        bool flatTest = false;
        if (Dmin >= minE) {
            flatTest = mode == 0;
        } else if (Dmin >= ((6 * t2 + 2048) >> 12) * 6827) {
            mode = D2 >= D1 ? 9 : 8;
        } else {
            mode = 0;
            flatTest = true;
        }
        if (flatTest && maxE < 5 * t2) {
            CX = ((((N2 + S2 + W2 + E2 + 2) >> 2) + 3 * x + 2) >> 2);
            GX = G4;
            flat = true;
        }
    }
    if (!flat) {
        const long Ev = mode == 1 ? RV : EV, Eh = mode == 1 ? RH : EH;
        const bool vertical = Ev < Eh;
        CX = ((((vertical ? N2 + S2 : W2 + E2) + 1) >> 1) + 3 * x + 2) >> 2;
        GX = mode == 3 ? GX3 : vertical ? GV : GH;
        if (mode == 8 || mode == 9) {
            const long d1 = mode == 8 ? M(2, -2) : M(2, 2), d2 = mode == 8 ? M(-2, 2) : M(-2, -2);
            const bool out1 = 2 * d1 < x || d1 > 2 * x, out2 = 2 * d2 < x || d2 > 2 * x;
            if (out2) CX = out1 ? x : (3 * x + 2 + d1) >> 2;
            else if (out1) CX = (3 * x + 2 + d2) >> 2;
            else CX = (d1 + 2 * x + d2 + 2) >> 2;
            GX = absLong(GA - GB) < absLong(GR - GL) ? GV : GH;
        }
    }
#undef M
    const long d = ((GX - CX) * 13107 + 32768) >> 16;
    long result;
    if (CX + d <= 0) {
        result = x + d;
    } else {
        const long ratio = (((CX + d) >> 1) + GX * 16384) / (CX + d);
        result = (ratio * (x + d) + 4096) >> 14;
    }
    return result < 0 ? 0 : result > 65535 ? 65535 : result;
}

// Green at (y, x), which lies two photosites or more inside the plane.
ushort moireGreen(global const ushort* m, global const ushort* blurred, global const ushort* greenNoise, int w,
                  int blurredRowSamples, int noiseFactor, int y, int x) {
    if (((x + y) & 1) == 1) return m[(size_t)y * w + x];
    const int i = y >> 1, iFar = (y & 1) ? i + 1 : i - 1, j = 3 * (x >> 1), jFar = (x & 1) ? j + 3 : j - 3;
    global const ushort* P = blurred + (size_t)i * blurredRowSamples;
    global const ushort* F = blurred + (size_t)iFar * blurredRowSamples;
    const int colour = (y & 1) ? 2 : 0;
    const long gEst = (9 * (long)P[j + 1] + 3 * (long)F[j + 1] + 3 * (long)P[jFar + 1] + F[jFar + 1] + 8) >> 4;
    const long cEst =
        (9 * (long)P[j + colour] + 3 * (long)F[j + colour] + 3 * (long)P[jFar + colour] + F[jFar + colour] + 8) >> 4;
    long t = ((long)greenNoise[roundedRoot(65535UL * (ulong)gEst)] * noiseFactor + 8192) >> 14;
    t = t < 0 ? 0 : t > 65535 ? 65535 : t;
    return (ushort)greenAt(m + (size_t)y * w + x, w, gEst, cEst, t * t);
}

kernel void adaptiveNormalization(global const ushort* mosaic, global const ushort* blurred, global ushort* green,
                                  global const ushort* greenNoise, int width, int height, int blurredRowSamples,
                                  int noiseFactor) {
    const int x0 = (int)get_global_id(0) * 2, y = (int)get_global_id(1);
    if (x0 >= width || y >= height) return;
    for (int x = x0; x < min(x0 + 2, width); ++x) {
        if (width < 6 || height < 6) {
            green[(size_t)y * width + x] = mosaic[(size_t)y * width + x];
            continue;
        }
        const int yc = y < 2 ? 2 : y > height - 3 ? height - 3 : y, xc = x < 2 ? 2 : x > width - 3 ? width - 3 : x;
        green[(size_t)y * width + x] =
            moireGreen(mosaic, blurred, greenNoise, width, blurredRowSamples, noiseFactor, yc, xc);
    }
}
