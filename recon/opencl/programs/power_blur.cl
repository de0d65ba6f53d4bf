// Chroma power blur of the half-size image in the square-root domain (the V2 engine's three-pass mode): a
// 3x3 pass, then a horizontal and a vertical pass. Each pixel becomes the mean of the neighbours whose
// colour lies within the threshold of its own: the larger of an edge threshold that grows with the
// pixel's detail value and the noise of its smoothed colour times the noise factor. The radius grows from
// iradius on flat ground to maxradius on detail, both limited to 8 so that the moire path stays within the
// driver's margin. The generic forms compute the noise from the noise model (float), the hand-vectorised
// forms read it from the perceptual noise tables; the vertical pass returns to linear values.

#pragma OPENCL FP_CONTRACT OFF

#define MAX_RADIUS 8

typedef struct {
    float ifactor[3], black[3], dark2[3], a[3], b[3], c[3];
} noiseModel;

typedef struct {
    long edge;         // edge threshold at full detail (h = 128)
    int iradius, maxradius, noAntiAliasingFilter;
    long noiseFactor;  // Q8
} blurParams;

long clampLong(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

blurParams paramsOf(int hfThreshold, int iradius, int maxradius, int noAntiAliasingFilter, float noiseFactor) {
    blurParams p;
    p.edge = hfThreshold;
    p.iradius = (int)clampLong(iradius, 0, MAX_RADIUS);
    p.maxradius = (int)clampLong(maxradius, 0, MAX_RADIUS);
    p.noAntiAliasingFilter = noAntiAliasingFilter;
    p.noiseFactor = noiseFactor > 0.0f ? convert_long_rte(fmin(noiseFactor, 65536.0f) * 256.0f) : 0;
    return p;
}

noiseModel modelOf(float4 ifactor4, float4 blacklevel4, float4 darknoise24, float4 coeffA4, float4 coeffB4,
                   float4 coeffC4) {
    noiseModel n;
    n.ifactor[0] = ifactor4.x, n.ifactor[1] = ifactor4.y, n.ifactor[2] = ifactor4.z;
    n.black[0] = blacklevel4.x, n.black[1] = blacklevel4.y, n.black[2] = blacklevel4.z;
    n.dark2[0] = darknoise24.x, n.dark2[1] = darknoise24.y, n.dark2[2] = darknoise24.z;
    n.a[0] = coeffA4.x, n.a[1] = coeffA4.y, n.a[2] = coeffA4.z;
    n.b[0] = coeffB4.x, n.b[1] = coeffB4.y, n.b[2] = coeffB4.z;
    n.c[0] = coeffC4.x, n.c[1] = coeffC4.y, n.c[2] = coeffC4.z;
    return n;
}

// The perceptual noise width of colour c at square-root-domain level p from the model (as tables 0, 2, 4).
long modelWidth(const noiseModel* n, int c, long p) {
    const float x = (float)(p * p) * (1.0f / 65535.0f);
    const float r = x * n->ifactor[c] + n->black[c];
    const float v = n->dark2[c] + n->a[c] + n->b[c] * r + n->c[c] * r * r;
    const float ifac = n->ifactor[c] > 0.0f ? n->ifactor[c] : 1.0f;
    const float s = sqrt(v > 0.0f ? v : 0.0f) / ifac * 32767.5f;
    const float p2 = (float)(p * p);
    const float lo = p2 - s;
    const float wdt = sqrt(p2 + s) - sqrt(lo > 0.0f ? lo : 0.0f);
    return wdt < 65535.0f ? convert_long_rte(wdt) : 65535;
}

// The noise part of the threshold at the smoothed colour m.
long noiseThreshold(const long m[3], global const ushort* const* tables, const noiseModel* model, long factor) {
    long sum = 0;
    for (int c = 0; c < 3; ++c) {
        const long s = tables ? (long)tables[c][m[c]] : modelWidth(model, c, m[c]);
        sum += s * s;
    }
    return (sum * factor) >> 8;
}

long detailOf(global const ushort* hf, int w, int y, int x) { return ((long)hf[(size_t)y * w + x] + 128) >> 8; }

// The distance of a candidate n from the centre c (the V2 engine's forms: with detail, red and blue together).
long distanceOf(const long c[3], global const ushort* n, bool detail) {
    const long r = (c[0] + 2 - n[0]) >> 2, g = (c[1] + 1 - n[1]) >> 1, b = (c[2] + 2 - n[2]) >> 2;
    return detail ? (r + b) * (r + b) + g * g : r * r + g * g + b * b;
}

// The mean of count values summing to sum, rounded (halves up): from the reciprocal table when given, then
// corrected, so that equal values keep their value.
long meanOf(global const int* reciprocal2, long sum, long count) {
    long q = reciprocal2 ? (sum * (long)reciprocal2[count] + 32768) >> 16 : (2 * sum + count) / (2 * count);
    if (q < 0) q = 0;
    while (q > 0 && 2 * q * count > 2 * sum + count) --q;
    while (2 * (q + 1) * count <= 2 * sum + count) ++q;
    return q;
}

// One pixel of a one-dimensional pass along (dx, dy).
void linePixel(global const ushort* in, global const ushort* hf, global ushort* out, int w, int h, int rs, int y,
               int x, int dx, int dy, bool toLinear, blurParams p, global const ushort* const* tables,
               const noiseModel* model, global const int* reciprocal2) {
    const int n = dx ? w : h, pos = dx ? x : y;
    const long det = detailOf(hf, w, y, x);
    const long r = ((det * (p.maxradius - p.iradius) + 64) >> 7) + p.iradius;
    long m[3];
    const int taps[5] = {1, 4, 6, 4, 1};
    for (int c = 0; c < 3; ++c) {
        long s = 0;
        for (int k = -2; k <= 2; ++k) {
            const int q = (int)clampLong(pos + k, 0, n - 1);
            s += taps[k + 2] * (long)in[(size_t)(dx ? y : q) * rs + 3 * (size_t)(dx ? q : x) + c];
        }
        m[c] = (s + 8) >> 4;
    }
    const long T = max((p.edge * det) >> 7, noiseThreshold(m, tables, model, p.noiseFactor));
    global const ushort* centre = in + (size_t)y * rs + 3 * (size_t)x;
    const long c0[3] = {centre[0], centre[1], centre[2]};
    long sum[3] = {c0[0], c0[1], c0[2]}, count = 1;
    for (long q = max(0L, pos - r); q <= min((long)n - 1, pos + r); ++q) {
        if (q == pos) continue;
        const int qy = dx ? y : (int)q, qx = dx ? (int)q : x;
        if (det > 0 && hf[(size_t)qy * w + qx] < 128) continue;
        global const ushort* cand = in + (size_t)qy * rs + 3 * (size_t)qx;
        if (distanceOf(c0, cand, det > 0) <= T) {
            for (int c = 0; c < 3; ++c) sum[c] += cand[c];
            ++count;
        }
    }
    global ushort* o = out + (size_t)y * rs + 3 * (size_t)x;
    for (int c = 0; c < 3; ++c) {
        const long v = meanOf(reciprocal2, sum[c], count);
        o[c] = (ushort)clampLong(toLinear ? (v * v + 32768) >> 16 : v, 0, 65535);
    }
}

// One pixel of the 3x3 pass; the outermost ring keeps its values.
void squarePixel(global const ushort* in, global const ushort* hf, global ushort* out, int w, int h, int rs, int y,
                 int x, blurParams p, global const ushort* const* tables, const noiseModel* model,
                 global const int* reciprocal2) {
    global const ushort* centre = in + (size_t)y * rs + 3 * (size_t)x;
    global ushort* o = out + (size_t)y * rs + 3 * (size_t)x;
    if (y == 0 || x == 0 || y == h - 1 || x == w - 1) {
        for (int c = 0; c < 3; ++c) o[c] = centre[c];
        return;
    }
    long m[3];
    for (int c = 0; c < 3; ++c) {
        long s = 0;
        for (int ky = -1; ky <= 1; ++ky)
            for (int kx = -1; kx <= 1; ++kx)
                s += (long)((2 - (ky < 0 ? -ky : ky)) * (2 - (kx < 0 ? -kx : kx))) *
                     in[(size_t)(y + ky) * rs + 3 * (size_t)(x + kx) + c];
        m[c] = (s + 8) >> 4;
    }
    const long det = detailOf(hf, w, y, x);
    const long T = max((p.edge * det) >> 7, noiseThreshold(m, tables, model, p.noiseFactor));
    const long c0[3] = {centre[0], centre[1], centre[2]};
    long sum[3] = {c0[0], c0[1], c0[2]}, count = 1;
    for (int ky = -1; ky <= 1; ++ky)
        for (int kx = -1; kx <= 1; ++kx) {
            if (ky == 0 && kx == 0) continue;
            if (det > 0 && hf[(size_t)(y + ky) * w + (x + kx)] < 128) continue;
            global const ushort* cand = in + (size_t)(y + ky) * rs + 3 * (size_t)(x + kx);
            if (distanceOf(c0, cand, det > 0) <= T) {
                for (int c = 0; c < 3; ++c) sum[c] += cand[c];
                ++count;
            }
        }
    if (p.noAntiAliasingFilter && count <= 2) {
        for (int c = 0; c < 3; ++c)
            o[c] = (ushort)(((long)in[(size_t)(y - 1) * rs + 3 * (size_t)x + c] +
                             in[(size_t)(y + 1) * rs + 3 * (size_t)x + c] +
                             in[(size_t)y * rs + 3 * (size_t)(x - 1) + c] +
                             in[(size_t)y * rs + 3 * (size_t)(x + 1) + c] + 2) >>
                            2);
        return;
    }
    for (int c = 0; c < 3; ++c) o[c] = (ushort)clampLong(meanOf(reciprocal2, sum[c], count), 0, 65535);
}

#define MODEL_ARGS                                                                                                 \
    float4 ifactor4, float4 blacklevel4, float4 darknoise24, float4 coeffA4, float4 coeffB4, float4 coeffC4
#define TABLE_ARGS                                                                                                 \
    global const ushort *redNoisePerceptual, global const ushort *greenNoisePerceptual,                           \
        global const ushort *blueNoisePerceptual, global const int *reciprocal2
#define BLUR_ARGS int hfThreshold, int iradius, int maxradius, int noAntiAliasingFilter, float noiseFactor

// A one-dimensional pass of a generic form at its work-item's pixel.
void modelLinePixel(global const ushort* in, global const ushort* hf, global ushort* out, int width, int height,
                    int rowSamples, bool horizontal, BLUR_ARGS, MODEL_ARGS) {
    const int x = (int)get_global_id(0), y = (int)get_global_id(1);
    if (x >= width || y >= height) return;
    const noiseModel model = modelOf(ifactor4, blacklevel4, darknoise24, coeffA4, coeffB4, coeffC4);
    linePixel(in, hf, out, width, height, rowSamples, y, x, horizontal, !horizontal, !horizontal,
              paramsOf(hfThreshold, iradius, maxradius, noAntiAliasingFilter, noiseFactor), 0, &model, 0);
}

kernel void PowerBlurHorizontal(global const ushort* in, global const ushort* hf, global ushort* out, int width,
                                int height, int rowSamples, BLUR_ARGS, MODEL_ARGS) {
    modelLinePixel(in, hf, out, width, height, rowSamples, true, hfThreshold, iradius, maxradius,
                   noAntiAliasingFilter, noiseFactor, ifactor4, blacklevel4, darknoise24, coeffA4, coeffB4, coeffC4);
}

kernel void PowerBlurHorizontalQ4(global const ushort* in, global const ushort* hf, global ushort* out, TABLE_ARGS,
                                  int width, int height, int rowSamples, BLUR_ARGS) {
    const int x = (int)get_global_id(0), y0 = (int)get_global_id(1) * 4;
    if (x >= width) return;
    global const ushort* tables[3] = {redNoisePerceptual, greenNoisePerceptual, blueNoisePerceptual};
    const blurParams p = paramsOf(hfThreshold, iradius, maxradius, noAntiAliasingFilter, noiseFactor);
    for (int y = y0; y < min(y0 + 4, height); ++y)
        linePixel(in, hf, out, width, height, rowSamples, y, x, 1, 0, false, p, tables, 0, reciprocal2);
}

kernel void PowerBlurVertical(global const ushort* in, global const ushort* hf, global ushort* out, int width,
                              int height, int rowSamples, BLUR_ARGS, MODEL_ARGS, local uchar* scratch) {
    modelLinePixel(in, hf, out, width, height, rowSamples, false, hfThreshold, iradius, maxradius,
                   noAntiAliasingFilter, noiseFactor, ifactor4, blacklevel4, darknoise24, coeffA4, coeffB4, coeffC4);
}

kernel void PowerBlurVerticalQ4(global const ushort* in, global const ushort* hf, global ushort* out, TABLE_ARGS,
                                int width, int height, int rowSamples, BLUR_ARGS) {
    const int x0 = (int)get_global_id(0) * 4, y = (int)get_global_id(1);
    if (y >= height) return;
    global const ushort* tables[3] = {redNoisePerceptual, greenNoisePerceptual, blueNoisePerceptual};
    const blurParams p = paramsOf(hfThreshold, iradius, maxradius, noAntiAliasingFilter, noiseFactor);
    for (int x = x0; x < min(x0 + 4, width); ++x)
        linePixel(in, hf, out, width, height, rowSamples, y, x, 0, 1, true, p, tables, 0, reciprocal2);
}

kernel void PowerBlur3X3(global const ushort* in, global const ushort* hf, global ushort* out, int width, int height,
                         int rowSamples, BLUR_ARGS, MODEL_ARGS) {
    const int x = (int)get_global_id(0), y = (int)get_global_id(1);
    if (x >= width || y >= height) return;
    const noiseModel model = modelOf(ifactor4, blacklevel4, darknoise24, coeffA4, coeffB4, coeffC4);
    squarePixel(in, hf, out, width, height, rowSamples, y, x,
                paramsOf(hfThreshold, iradius, maxradius, noAntiAliasingFilter, noiseFactor), 0, &model, 0);
}

kernel void PowerBlur3X3Q4(global const ushort* in, global const ushort* hf, global ushort* out, TABLE_ARGS,
                           int width, int height, int rowSamples, BLUR_ARGS) {
    const int x0 = (int)get_global_id(0) * 2, y0 = (int)get_global_id(1) * 2;
    global const ushort* tables[3] = {redNoisePerceptual, greenNoisePerceptual, blueNoisePerceptual};
    const blurParams p = paramsOf(hfThreshold, iradius, maxradius, noAntiAliasingFilter, noiseFactor);
    for (int y = y0; y < min(y0 + 2, height); ++y)
        for (int x = x0; x < min(x0 + 2, width); ++x)
            squarePixel(in, hf, out, width, height, rowSamples, y, x, p, tables, 0, reciprocal2);
}
