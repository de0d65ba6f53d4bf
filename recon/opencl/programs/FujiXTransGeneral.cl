// X-Trans mosaic corrections on the padded sub-tile. Its 6x6 pattern starts at (0, 0) with the rows
// G G R G G B / G G B G G R / B R G R B G / G G B G G R / G G R G G B / R B G B R G.

#pragma OPENCL FP_CONTRACT OFF

constant uchar kColours[36] = {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                               1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};

// A coordinate past an edge moves back by whole periods, so that a read keeps its site's colour.
int wrapIndex(int v, int n) {
    if (v < 0) v += 6 * ((5 - v) / 6);
    if (v >= n) v -= 6 * ((v - n) / 6 + 1);
    return clamp(v, 0, n - 1);
}

int colourAt(int x, int y) { return kColours[(y % 6) * 6 + x % 6]; }

int sampleAt(const global ushort* p, int w, int h, int x, int y) {
    return p[wrapIndex(y, h) * w + wrapIndex(x, w)];
}


int phaseOf(int x, int y) { return (y % 6) * 6 + x % 6; }

// A read that skips the wrap when the caller knows the whole window lies on the plane.
int readAt(const global ushort* p, int w, int h, int x, int y, bool inside) {
    return inside ? p[y * w + x] : sampleAt(p, w, h, x, y);
}

bool insideBy(int w, int h, int x, int y, int r) { return x >= r && y >= r && x + r < w && y + r < h; }

// Bit (dy + 1) * 3 + dx + 1 is set where the 3x3 neighbour (dx, dy) of a site of pattern position p has
// colour c: kColourMask3[c][p].
constant ushort kColourMask3[3][36] = {
    {66, 33, 16, 12, 258, 133, 264, 132, 322, 129, 96, 16, 97, 16, 40, 16, 268, 130,
     12, 258, 133, 66, 33, 16, 129, 96, 16, 264, 132, 322, 16, 268, 130, 97, 16, 40},
    {433, 220, 362, 433, 220, 362, 118, 283, 173, 118, 283, 173, 398, 227, 341, 398, 227, 341,
     433, 220, 362, 433, 220, 362, 118, 283, 173, 118, 283, 173, 398, 227, 341, 398, 227, 341},
    {12, 258, 133, 66, 33, 16, 129, 96, 16, 264, 132, 322, 16, 268, 130, 97, 16, 40,
     66, 33, 16, 12, 258, 133, 264, 132, 322, 129, 96, 16, 97, 16, 40, 16, 268, 130}};

// Bit (dy + 2) * 5 + dx + 2 is set where the 5x5 neighbour (dx, dy), the centre left out, of a site of
// pattern position p has the site's colour.
constant uint kSameColourRing5[36] = {
    19310157, 10176822, 10486308, 19310157, 10176822, 10486308, 14230962, 23382729, 4751370, 14230962, 23382729,
    4751370, 2622978, 8437800, 29197179, 2622978, 8437800, 29197179, 19310157, 10176822, 10486308, 19310157,
    10176822, 10486308, 14230962, 23382729, 4751370, 14230962, 23382729, 4751370, 2622978, 8437800, 29197179,
    2622978, 8437800, 29197179};

#define FOR_BLOCK(bw, bh)                                                        \
    const int x0 = (int)get_global_id(0) * (bw), y0 = (int)get_global_id(1) * (bh); \
    for (int y = y0; y < min(y0 + (bh), h); ++y)                                 \
        for (int x = x0; x < min(x0 + (bw), w); ++x)

ushort blackGain(int v, int black, int gain) {
    if (gain <= 0) return 0;
    const long d = max((long)v - (long)black, 0L);
    return (ushort)min((d * gain + 2048) >> 12, 65535L);
}

kernel void fujiXTransBlackSubtractAndPremultiply(const global ushort* in, global ushort* out, int w, int h,
                                                  int16 black0, int16 black1, int4 black2, int16 gain0, int16 gain1,
                                                  int4 gain2) {
    int K[36], G[36];
    vstore16(black0, 0, K);
    vstore16(black1, 0, K + 16);
    vstore4(black2, 0, K + 32);
    vstore16(gain0, 0, G);
    vstore16(gain1, 0, G + 16);
    vstore4(gain2, 0, G + 32);
    FOR_BLOCK(6, 6) {
        const int i = (y % 6) * 6 + x % 6;
        out[y * w + x] = blackGain(in[y * w + x], K[i], G[i]);
    }
}

// The same-colour sites of the 5x5 around (x, y), the centre left out: smallest, largest and rounded mean.
void sameColourRing(const global ushort* in, int w, int h, int x, int y, int* mn, int* mx, int* mean) {
    const uint ring = kSameColourRing5[phaseOf(x, y)];
    const bool inside = insideBy(w, h, x, y, 2);
    int lo = 65535, hi = 0, sum = 0, n = 0;
    for (int k = 0; k < 25; ++k) {
        if (!(ring & (1u << k))) continue;
        const int v = readAt(in, w, h, x + k % 5 - 2, y + k / 5 - 2, inside);
        lo = min(lo, v);
        hi = max(hi, v);
        sum += v;
        ++n;
    }
    *mn = lo;
    *mx = hi;
    *mean = (sum + n / 2) / n;
}

ushort stuckPixel(const global ushort* in, int w, int h, int x, int y, int hot, int dead, int notice) {
    const int c = in[y * w + x];
    int mn, mx, m;
    sameColourRing(in, w, h, x, y, &mn, &mx, &m);
    if (hot > 0 && c > mx && (long)(c - mx) * 4096 > (long)hot * (mx + 64)) return (ushort)m;
    if (dead > 0 && c < mn && (long)(mn - c) * 4096 > (long)dead * (mn + 64) && (long)c * 4096 < (long)notice * mn)
        return (ushort)m;
    return (ushort)c;
}

kernel void fujiStuckPixelElimination(const global ushort* in, global ushort* out, const global ushort* redNoise,
                                      const global ushort* greenNoise, const global ushort* greenNoise2,
                                      const global ushort* blueNoise, int w, int h, int hotNoiseFactor,
                                      int deadNoiseFactor, int deadNoticeability) {
    FOR_BLOCK(6, 6) out[y * w + x] = stuckPixel(in, w, h, x, y, hotNoiseFactor, deadNoiseFactor, deadNoticeability);
}

ushort greenDespeckle(const global ushort* in, int w, int h, int x, int y, int noise) {
    const int g = in[y * w + x];
    const int mask = kColourMask3[1][phaseOf(x, y)];
    if (!(mask & 16)) return (ushort)g;
    const bool inside = insideBy(w, h, x, y, 1);
    int lo = 65535, hi = 0;
    for (int k = 0; k < 9; ++k) {
        if (k == 4 || !(mask & (1 << k))) continue;
        const int v = readAt(in, w, h, x + k % 3 - 1, y + k / 3 - 1, inside);
        lo = min(lo, v);
        hi = max(hi, v);
    }
    if ((long)g > (long)hi + noise) return (ushort)hi;
    if ((long)g < (long)lo - noise) return (ushort)lo;
    return (ushort)g;
}

kernel void fujiXTransGreenDespeckle(const global ushort* in, global ushort* out, int w, int h, int noise) {
    FOR_BLOCK(3, 3) out[y * w + x] = greenDespeckle(in, w, h, x, y, noise);
}

kernel void highlightRecovery_FujiXTrans(const global ushort* in, global ushort* out, int w, int h, ushort red8,
                                         ushort green8, ushort blue8, ushort maxValue, int4 maxima, int4 eights,
                                         int redBlueMax, int redBlue8) {
    int M[4];
    vstore4(maxima, 0, M);
    FOR_BLOCK(6, 6) {
        const int limit = clamp(M[colourAt(x, y)], 0, (int)maxValue);
        out[y * w + x] = (ushort)min((int)in[y * w + x], limit);
    }
}

// The rounded mean of the sites of colour c in the 3x3 around (x, y) (every 3x3 holds each colour).
int meanOfColour(const global ushort* in, int w, int h, int x, int y, int c) {
    const int mask = kColourMask3[c][phaseOf(x, y)];
    const bool inside = insideBy(w, h, x, y, 1);
    int sum = 0, n = 0;
    for (int k = 0; k < 9; ++k)
        if (mask & (1 << k)) {
            sum += readAt(in, w, h, x + k % 3 - 1, y + k / 3 - 1, inside);
            ++n;
        }
    return (sum + n / 2) / n;
}

kernel void fujiXTransMakeRedBluePlanar2(const global ushort* in, const global ushort* directions, global ushort* red,
                                         global ushort* blue, int w, int h, int validity) {
    FOR_BLOCK(6, 6) {
        const int c = colourAt(x, y);
        const int v = in[y * w + x];
        red[y * w + x] = (ushort)(c == 0 ? v : meanOfColour(in, w, h, x, y, 0));
        blue[y * w + x] = (ushort)(c == 2 ? v : meanOfColour(in, w, h, x, y, 2));
    }
}

// Bilinear read of a plane at (x + dx, y + dy), rounded; the whole and the fractional part of the shift are
// taken apart so the result does not depend on where the sub-tile starts. Reads keep to the plane.
ushort bilinear(const global ushort* p, int w, int h, int x, int y, float dx, float dy) {
    const float wx = floor(dx), wy = floor(dy);
    const float fx = dx - wx, fy = dy - wy;
    const int ix = clamp(x + (int)wx, 0, w - 1), iy = clamp(y + (int)wy, 0, h - 1);
    const int ix1 = clamp(x + (int)wx + 1, 0, w - 1), iy1 = clamp(y + (int)wy + 1, 0, h - 1);
    const float top = (float)p[iy * w + ix] * (1.0f - fx) + (float)p[iy * w + ix1] * fx;
    const float bottom = (float)p[iy1 * w + ix] * (1.0f - fx) + (float)p[iy1 * w + ix1] * fx;
    return (ushort)clamp((int)(top * (1.0f - fy) + bottom * fy + 0.5f), 0, 65535);
}

float tableAt(const float* t, float f) {
    const int i = (int)f, i1 = min(i + 1, 15);
    return t[i] + (t[i1] - t[i]) * (f - (float)i);
}

kernel void fujiXTransCACorrection(const global ushort* in, const global ushort* red, const global ushort* blue,
                                   global ushort* out, int w, int h, int row, int col, int centreX, int centreY,
                                   int points, float inverseDistance, float16 lateral, float16 redTable,
                                   float16 blueTable) {
    float L[16], T[2][16];
    vstore16(lateral, 0, L);
    vstore16(redTable, 0, T[0]);
    vstore16(blueTable, 0, T[1]);
    FOR_BLOCK(6, 6) {
        const int c = colourAt(x, y);
        if (c == 1) {
            out[y * w + x] = in[y * w + x];
            continue;
        }
        const float X = (float)(col + x - centreX), Y = (float)(row + y - centreY);
        const float f = clamp(sqrt(X * X + Y * Y) * inverseDistance * (float)(points - 1), 0.0f, 15.0f);
        const float s = tableAt(L, f) + tableAt(T[c / 2], f);
        const float dx = clamp(X * s, -4.0f, 4.0f), dy = clamp(Y * s, -4.0f, 4.0f);
        out[y * w + x] = bilinear(c == 0 ? red : blue, w, h, x, y, dx, dy);
    }
}
