// The luminance pyramid of the noise reduction: reduce, expand into details, and the ways of adding the
// details back (through the gradient mask, with overdrive, sharpened, and sharpened straight into RGB).
// Luminance planes are ushort, details short (fine minus the expanded coarser plane), the gradient mask
// ushort in Q12 (4096 = an edge; larger values count as 4096), amounts Q12. Rows are the planes' widths,
// except where a row argument is given. Reads past a plane take its nearest pixel.

#pragma OPENCL FP_CONTRACT OFF

#define PYRAMID_WEIGHTS int w0, int w1, int w2, int w3, int w4, int w5
#define PYRAMID_WEIGHT_VALUES w0, w1, w2, w3, w4, w5

typedef struct {
    int w[6];
} pyramidWeights;

pyramidWeights pyr_weights(PYRAMID_WEIGHTS)
{
    pyramidWeights p;
    p.w[0] = clamp(w0, 0, 1024);
    p.w[1] = clamp(w1, 0, 1024);
    p.w[2] = clamp(w2, 0, 1024);
    p.w[3] = clamp(w3, 0, 1024);
    p.w[4] = clamp(w4, 0, 1024);
    p.w[5] = clamp(w5, 0, 1024);
    return p;
}

int pyr_rs12(int v) { return (v + 2048) >> 12; }
int pyr_unit(int q) { return clamp(q, 0, 4096); }
int pyr_amount(int q) { return clamp(q, -16384, 16384); }
int pyr_level(int v) { return clamp(v, 0, 65535); }
int pyr_mask(global const ushort* mask, size_t i) { return min((int)mask[i], 4096); }

// The rounded quotient of a weighted sum of samples by the weights' total; no weight: the centre.
int pyr_mean(int sum, int den, int centre)
{
    if (den == 256) return (sum + 128) >> 8;
    if (den == 64) return (sum + 32) >> 6;
    return den > 0 ? (sum + den / 2) / den : centre;
}

// The 5 x 5 binomial mean of the fine plane around fine pixel (2i, 2j).
int pyr_reducePixel(global const ushort* fine, int fw, int fh, int i, int j, pyramidWeights p)
{
    int sum = 0;
    for (int b = -2; b <= 2; ++b) {
        const int y = clamp(2 * j + b, 0, fh - 1);
        global const ushort* row = fine + (size_t)y * (size_t)fw;
        const int ab = abs(b);
        for (int a = -2; a <= 2; ++a) {
            const int x = clamp(2 * i + a, 0, fw - 1);
            const int aa = abs(a);
            const int hi = max(aa, ab), lo = min(aa, ab);
            // (0,0) 0, (1,0) 1, (1,1) 2, (2,0) 3, (2,1) 4, (2,2) 5
            const int k = hi == 0 ? 0 : hi == 1 ? 1 + lo : 3 + lo;
            sum += p.w[k] * (int)row[x];
        }
    }
    const int den = p.w[0] + 4 * (p.w[1] + p.w[2] + p.w[3] + p.w[5]) + 8 * p.w[4];
    const int centre = fine[(size_t)clamp(2 * j, 0, fh - 1) * (size_t)fw + (size_t)clamp(2 * i, 0, fw - 1)];
    return pyr_mean(sum, den, centre);
}

int pyr_coarseAt(global const ushort* coarse, int cw, int ch, int i, int j)
{
    return coarse[(size_t)clamp(j, 0, ch - 1) * (size_t)cw + (size_t)clamp(i, 0, cw - 1)];
}

// The coarser plane expanded to fine pixel (x, y): coarse pixel i sits on fine pixel 2i, so even positions
// weigh offsets -1, 0, 1 by 1, 6, 1 and odd ones offsets 0, 1 by 4, 4 per axis.
int pyr_expandPixel(global const ushort* coarse, int cw, int ch, int x, int y, pyramidWeights p)
{
    const int i = x >> 1, j = y >> 1;
#define C(a, b) pyr_coarseAt(coarse, cw, ch, i + (a), j + (b))
    int sum, den;
    if ((x & 1) == 0 && (y & 1) == 0) {
        sum = p.w[0] * C(0, 0) + p.w[3] * (C(-1, 0) + C(1, 0) + C(0, -1) + C(0, 1)) +
              p.w[5] * (C(-1, -1) + C(1, -1) + C(-1, 1) + C(1, 1));
        den = p.w[0] + 4 * p.w[3] + 4 * p.w[5];
    } else if ((y & 1) == 0) {
        sum = p.w[1] * (C(0, 0) + C(1, 0)) + p.w[4] * (C(0, -1) + C(1, -1) + C(0, 1) + C(1, 1));
        den = 2 * p.w[1] + 4 * p.w[4];
    } else if ((x & 1) == 0) {
        sum = p.w[1] * (C(0, 0) + C(0, 1)) + p.w[4] * (C(-1, 0) + C(-1, 1) + C(1, 0) + C(1, 1));
        den = 2 * p.w[1] + 4 * p.w[4];
    } else {
        sum = p.w[2] * (C(0, 0) + C(1, 0) + C(0, 1) + C(1, 1));
        den = 4 * p.w[2];
    }
    const int centre = C(0, 0);
#undef C
    return pyr_mean(sum, den, centre);
}

// The coarse pixels [i0, i1) x [j0, j1) of work-item (gx, gy) covering n x m of them; the last work-items of
// the range also take whatever the plane has beyond it.
bool pyr_span(int g, int n, int items, int size, int* s0, int* s1)
{
    *s0 = g * n;
    *s1 = g == items - 1 ? size : min(*s0 + n, size);
    return g < items && *s0 < *s1;
}

// The fine pixels of coarse pixel i: 2i and 2i + 1; the last coarse pixel also takes the rest of the plane.
void pyr_fineSpan(int i, int cw, int fw, int* x0, int* x1)
{
    *x0 = 2 * i;
    *x1 = i == cw - 1 ? fw : min(2 * i + 2, fw);
}

// ---------------------------------------------------------------------------------------------------
// Reduce: one coarse plane pixel from the 5 x 5 fine pixels around twice its position.

bool pyr_binomial(pyramidWeights p)
{
    return p.w[0] == 36 && p.w[1] == 24 && p.w[2] == 16 && p.w[3] == 6 && p.w[4] == 4 && p.w[5] == 1;
}

// The vertical 1 4 6 4 1 sum of fine column x (limited to the plane) over the five rows r.
int pyr_columnSum(global const ushort* const* r, int x, int fw)
{
    const int c = clamp(x, 0, fw - 1);
    return (int)r[0][c] + 4 * (int)r[1][c] + 6 * (int)r[2][c] + 4 * (int)r[3][c] + (int)r[4][c];
}

// With the binomial weights the mean is the product of two 1 4 6 4 1 passes (the same integers); a row of
// coarse pixels then shares its column sums.
void pyr_reduceBlock(global const ushort* fine, global ushort* coarse, int fw, int fh, int cw, int ch,
                     pyramidWeights p, int n, int m)
{
    const int gx = get_global_id(0), gy = get_global_id(1);
    const int itemsX = (fw + 2 * n - 1) / (2 * n), itemsY = (fh + 2 * m - 1) / (2 * m);
    int i0, i1, j0, j1;
    if (!pyr_span(gx, n, itemsX, cw, &i0, &i1) || !pyr_span(gy, m, itemsY, ch, &j0, &j1)) return;
    const bool binomial = pyr_binomial(p);
    for (int j = j0; j < j1; ++j) {
        global ushort* out = coarse + (size_t)j * (size_t)cw;
        if (!binomial) {
            for (int i = i0; i < i1; ++i) out[i] = (ushort)pyr_reducePixel(fine, fw, fh, i, j, p);
            continue;
        }
        global const ushort* r[5];
        for (int b = 0; b < 5; ++b) r[b] = fine + (size_t)clamp(2 * j + b - 2, 0, fh - 1) * (size_t)fw;
        int a = pyr_columnSum(r, 2 * i0 - 2, fw), b = pyr_columnSum(r, 2 * i0 - 1, fw);
        int c = pyr_columnSum(r, 2 * i0, fw);
        for (int i = i0; i < i1; ++i) {
            const int d = pyr_columnSum(r, 2 * i + 1, fw), e = pyr_columnSum(r, 2 * i + 2, fw);
            out[i] = (ushort)((a + 4 * b + 6 * c + 4 * d + e + 128) >> 8);
            a = c;
            b = d;
            c = e;
        }
    }
}

kernel void reduce(global const ushort* fine, global ushort* coarse, int fw, int fh, int cw, int ch,
                   PYRAMID_WEIGHTS)
{
    pyr_reduceBlock(fine, coarse, fw, fh, cw, ch, pyr_weights(PYRAMID_WEIGHT_VALUES), 4, 1);
}

kernel void reduce_1(global const ushort* fine, global ushort* coarse, int fw, int fh, int cw, int ch,
                     PYRAMID_WEIGHTS)
{
    pyr_reduceBlock(fine, coarse, fw, fh, cw, ch, pyr_weights(PYRAMID_WEIGHT_VALUES), 1, 1);
}

// ---------------------------------------------------------------------------------------------------
// The expanding kernels: a work-item takes n x n coarse pixels (the range is the coarse plane) and writes
// their fine pixels. OP(x, y, o, u) computes the output at fine pixel (x, y), index o, from u, the expanded
// coarse value there.

// The four fine pixels of coarse pixel (i, j) from its 3 x 3 neighbourhood: u[0] at (2i, 2j), u[1] at
// (2i + 1, 2j), u[2] at (2i, 2j + 1), u[3] at (2i + 1, 2j + 1); the same values as pyr_expandPixel.
void pyr_expandQuad(global const ushort* coarse, int cw, int ch, int i, int j, pyramidWeights p, int* u)
{
    const int xa = clamp(i - 1, 0, cw - 1), xb = clamp(i, 0, cw - 1), xc = clamp(i + 1, 0, cw - 1);
    global const ushort* ra = coarse + (size_t)clamp(j - 1, 0, ch - 1) * (size_t)cw;
    global const ushort* rb = coarse + (size_t)clamp(j, 0, ch - 1) * (size_t)cw;
    global const ushort* rc = coarse + (size_t)clamp(j + 1, 0, ch - 1) * (size_t)cw;
    const int c00 = ra[xa], c10 = ra[xb], c20 = ra[xc];
    const int c01 = rb[xa], c11 = rb[xb], c21 = rb[xc];
    const int c02 = rc[xa], c12 = rc[xb], c22 = rc[xc];
    const int even = p.w[0] + 4 * p.w[3] + 4 * p.w[5], side = 2 * p.w[1] + 4 * p.w[4], odd = 4 * p.w[2];
    u[0] = pyr_mean(p.w[0] * c11 + p.w[3] * (c01 + c21 + c10 + c12) + p.w[5] * (c00 + c20 + c02 + c22), even, c11);
    u[1] = pyr_mean(p.w[1] * (c11 + c21) + p.w[4] * (c10 + c20 + c12 + c22), side, c11);
    u[2] = pyr_mean(p.w[1] * (c11 + c12) + p.w[4] * (c01 + c02 + c21 + c22), side, c11);
    u[3] = pyr_mean(p.w[2] * (c11 + c21 + c12 + c22), odd, c11);
}

#define PYR_EXPAND_LOOP(n, OP)                                                                    \
    const int gx = get_global_id(0), gy = get_global_id(1);                                       \
    int i0, i1, j0, j1;                                                                           \
    if (!pyr_span(gx, n, (cw + n - 1) / n, cw, &i0, &i1) ||                                       \
        !pyr_span(gy, n, (ch + n - 1) / n, ch, &j0, &j1))                                         \
        return;                                                                                   \
    for (int j = j0; j < j1; ++j) {                                                               \
        int y0, y1;                                                                               \
        pyr_fineSpan(j, ch, fh, &y0, &y1);                                                        \
        for (int i = i0; i < i1; ++i) {                                                           \
            int x0, x1, quad[4];                                                                  \
            pyr_fineSpan(i, cw, fw, &x0, &x1);                                                    \
            if (x0 >= x1 || y0 >= y1) continue;                                                   \
            pyr_expandQuad(coarse, cw, ch, i, j, p, quad);                                        \
            if (x1 == 2 * i + 2 && y1 == 2 * j + 2) {                                             \
                const size_t o = (size_t)(2 * j) * (size_t)fw + (size_t)(2 * i);                  \
                OP(2 * i, 2 * j, o, quad[0]);                                                     \
                OP(2 * i + 1, 2 * j, o + 1, quad[1]);                                             \
                OP(2 * i, 2 * j + 1, o + (size_t)fw, quad[2]);                                    \
                OP(2 * i + 1, 2 * j + 1, o + (size_t)fw + 1, quad[3]);                            \
                continue;                                                                         \
            }                                                                                     \
            for (int y = y0; y < y1; ++y)                                                         \
                for (int x = x0; x < x1; ++x) {                                                   \
                    const size_t o = (size_t)y * (size_t)fw + (size_t)x;                          \
                    const int u = x < 2 * i + 2 && y < 2 * j + 2                                  \
                                      ? quad[(x - 2 * i) + 2 * (y - 2 * j)]                       \
                                      : pyr_expandPixel(coarse, cw, ch, x, y, p);                 \
                    OP(x, y, o, u);                                                               \
                }                                                                                 \
        }                                                                                         \
    }

#define PYR_EXPAND(n, OP)                                          \
    const pyramidWeights p = pyr_weights(PYRAMID_WEIGHT_VALUES);   \
    PYR_EXPAND_LOOP(n, OP)

// Details: the fine plane less the expanded coarser plane.
#define MAKE_DETAILS(x, y, o, u) detail[o] = (short)clamp((int)fine[o] - u, -32768, 32767)

kernel void expandAndMakeDetails(global const ushort* coarse, global const ushort* fine, global short* detail,
                                 int cw, int ch, int fw, int fh, PYRAMID_WEIGHTS)
{
    PYR_EXPAND(1, MAKE_DETAILS)
}

kernel void expandAndMakeDetails_4(global const ushort* coarse, global const ushort* fine, global short* detail,
                                   int cw, int ch, int fw, int fh, PYRAMID_WEIGHTS)
{
    PYR_EXPAND(2, MAKE_DETAILS)
}

// Details (d mixed toward the smoothed details by t) weighed by the mask lifted toward 1, plus the contrast:
// f = m + (1 - m) (r + (1 - r)(1 - t)) with r = keepQ12; out = u + d (f + contrast).
int pyr_addThroughMask(int u, int d, int sd, int m, int r, int g, int t)
{
    const int dd = d + pyr_rs12((sd - d) * t);
    const int lift = r + pyr_rs12((4096 - r) * (4096 - t));
    const int f = m + pyr_rs12((4096 - m) * lift);
    return pyr_level(u + pyr_rs12(dd * (f + g)));
}

#define ADD_THROUGH_MASK(x, y, o, u) \
    out[o] = (ushort)pyr_addThroughMask(u, detail[o], smoothed[o], pyr_mask(mask, o), r, g, t)

kernel void expandAndAddDetailsThroughGradientMask(global const ushort* coarse, global const short* detail,
                                                   global const short* smoothed, global const ushort* mask,
                                                   global ushort* out, int cw, int ch, int fw, int fh,
                                                   PYRAMID_WEIGHTS, int keepQ12, int contrastQ12,
                                                   int interpolantQ12)
{
    const int r = pyr_unit(keepQ12), g = pyr_amount(contrastQ12), t = pyr_unit(interpolantQ12);
    PYR_EXPAND(1, ADD_THROUGH_MASK)
}

// Details softened away from edges and sharpened at them: with soften = keep x blend,
// out = u + d (1 - soften + m (soften + sharpen)).
int pyr_detailFactor(int m, int soften, int sharpen) { return 4096 - soften + pyr_rs12(m * (soften + sharpen)); }

#define ADD_THROUGH_MASK2(x, y, o, u) \
    out[o] = (ushort)pyr_level(u + pyr_rs12((int)detail[o] * pyr_detailFactor(pyr_mask(mask, o), soften, sharpen)))

kernel void expandAndAddDetailsThroughGradientMask2(global const ushort* coarse, global const short* detail,
                                                    global const ushort* mask, global ushort* out, int cw, int ch,
                                                    int fw, int fh, PYRAMID_WEIGHTS, int keepQ12, int sharpenQ12,
                                                    int blendQ12)
{
    const int soften = pyr_rs12(pyr_unit(keepQ12) * pyr_unit(blendQ12)), sharpen = pyr_amount(sharpenQ12);
    PYR_EXPAND(1, ADD_THROUGH_MASK2)
}

kernel void expandAndAddDetailsThroughGradientMask2_4(global const ushort* coarse, global const short* detail,
                                                      global const ushort* mask, global ushort* out, int cw,
                                                      int ch, int fw, int fh, PYRAMID_WEIGHTS, int keepQ12,
                                                      int sharpenQ12, int blendQ12)
{
    const int soften = pyr_rs12(pyr_unit(keepQ12) * pyr_unit(blendQ12)), sharpen = pyr_amount(sharpenQ12);
    PYR_EXPAND(2, ADD_THROUGH_MASK2)
}

// Registered, not launched.
kernel void expandAndSharpenDetailsThroughGradientMask(global const ushort* coarse, global const ushort* lum,
                                                       global const ushort* mask, global ushort* out, int cw,
                                                       int ch, int fw, int fh, PYRAMID_WEIGHTS, int sharpenQ12,
                                                       int blendQ12) {}
kernel void expandAndSharpenDetailsThroughGradientMask_4(global const ushort* coarse, global const ushort* lum,
                                                         global const ushort* mask, global ushort* out, int cw,
                                                         int ch, int fw, int fh, PYRAMID_WEIGHTS, int sharpenQ12,
                                                         int blendQ12) {}

// The third form: d = mix(detail, smoothed, 1 - b); x = mix(m, 1, 1 - r b); f = mix(m (1 + sharpen), x, b);
// out = u + d f, with r = addQ12 and b = interpolantQ12.
int pyr_addThroughMask3(int u, int d, int sd, int m, int r, int g, int b)
{
    const int dd = d + pyr_rs12((sd - d) * (4096 - b));
    const int x = m + pyr_rs12((4096 - m) * (4096 - pyr_rs12(r * b)));
    const int a = m + pyr_rs12(g * m);
    const int f = a + pyr_rs12((x - a) * b);
    return pyr_level(u + pyr_rs12(dd * f));
}

#define ADD_THROUGH_MASK3(x, y, o, u) \
    out[o] = (ushort)pyr_addThroughMask3(u, detail[o], smoothed[o], pyr_mask(mask, o), r, g, b)

kernel void expandAndAddDetailsThroughGradientMask3(global const ushort* coarse, global const short* detail,
                                                    global const short* smoothed, global const ushort* mask,
                                                    global ushort* out, int cw, int ch, int fw, int fh,
                                                    PYRAMID_WEIGHTS, int addQ12, int sharpenQ12,
                                                    int interpolantQ12)
{
    const int r = pyr_unit(addQ12), g = pyr_amount(sharpenQ12), b = pyr_unit(interpolantQ12);
    PYR_EXPAND(1, ADD_THROUGH_MASK3)
}

// out = u + d (1 + contrast).
#define ADD_WITH_OVERDRIVE(x, y, o, u) out[o] = (ushort)pyr_level(u + pyr_rs12((int)detail[o] * (4096 + k)))

kernel void expandAndAddDetailsWithOverdrive(global const ushort* coarse, global const short* detail,
                                             global ushort* out, int cw, int ch, int fw, int fh, PYRAMID_WEIGHTS,
                                             int contrastQ12)
{
    const int k = pyr_amount(contrastQ12);
    PYR_EXPAND(1, ADD_WITH_OVERDRIVE)
}

kernel void expandAndAddDetailsWithOverdrive_4(global const ushort* coarse, global const short* detail,
                                               global ushort* out, int cw, int ch, int fw, int fh, PYRAMID_WEIGHTS,
                                               int contrastQ12)
{
    const int k = pyr_amount(contrastQ12);
    PYR_EXPAND(2, ADD_WITH_OVERDRIVE)
}

// Sharpening at edges: out = f + (f - u) m sharpen.
int pyr_sharpen(int f, int u, int m, int sharpen) { return pyr_level(f + pyr_rs12((f - u) * pyr_rs12(m * sharpen))); }

#define SHARPEN(x, y, o, u) out[o] = (ushort)pyr_sharpen(lum[o], u, pyr_mask(mask, o), sharpen)

kernel void expandAndSharpenThroughGradientMask_4(global const ushort* coarse, global const ushort* lum,
                                                  global const ushort* mask, global ushort* out, int cw, int ch,
                                                  int fw, int fh, PYRAMID_WEIGHTS, int sharpenQ12)
{
    const int sharpen = pyr_amount(sharpenQ12);
    PYR_EXPAND(2, SHARPEN)
}

kernel void expandAndSharpenThroughGradientMask_1(global const ushort* coarse, global const ushort* lum,
                                                  global const ushort* mask, global ushort* out, int cw, int ch,
                                                  int fw, int fh, PYRAMID_WEIGHTS, int sharpenQ12)
{
    const int sharpen = pyr_amount(sharpenQ12);
    PYR_EXPAND(1, SHARPEN)
}

// ---------------------------------------------------------------------------------------------------
// Sharpened straight into RGB: the luminance of kernels 41 and 35 gathered with the half-size RGB as
// ScatterGather.cl's gather does (the chroma plane has the coarse plane's size; lum and mask rows lumRow).

typedef struct {
    long q[3];
} gatherWeights;

// 1 / iW in Q24 from iW limited to 0.25..2^20, taken exactly into fixed point first.
long pyr_gatherWeight(float iw)
{
    const long q = convert_long_rte(fmin(fmax(iw, 0.25f), 1048576.0f) * 16777216.0f);
    return ((1L << 48) + q / 2) / q;
}

gatherWeights pyr_gatherWeights(float iwr, float iwg, float iwb)
{
    gatherWeights g;
    g.q[0] = pyr_gatherWeight(iwr);
    g.q[1] = pyr_gatherWeight(iwg);
    g.q[2] = pyr_gatherWeight(iwb);
    return g;
}

ushort pyr_limit16(long v) { return (ushort)clamp(v, 0L, 65535L); }

// The colour of the 9-3-3-1 interpolated half-size RGB (s16, 16 times it) scaled to luminance y; a black
// chroma gives grey.
void pyr_gatherPixel(int y, const long* s16, gatherWeights g, global ushort* out)
{
    const long lum = (g.q[0] * s16[0] + g.q[1] * s16[1] + g.q[2] * s16[2] + (1L << 15)) >> 16;
    if (lum <= 0) {
        const long sum = g.q[0] + g.q[1] + g.q[2];
        const ushort grey = pyr_limit16((((long)y << 24) + sum / 2) / sum);
        out[0] = out[1] = out[2] = grey;
        return;
    }
    // Within half a level of y the chroma's own luminance stands for y's unrounded value; the difference
    // fades out between half a level and one.
    const long d = lum - ((long)y << 12), ad = d < 0 ? -d : d;
    const long target = ad <= 2048 ? lum : ad < 4096 ? ((long)y << 12) + (d < 0 ? ad - 4096 : 4096 - ad) : (long)y << 12;
    for (int k = 0; k < 3; ++k) out[k] = pyr_limit16((s16[k] * target + 8 * lum) / (16 * lum));
}

void pyr_halfSizeSum16(global const ushort* hrgb, int hw, int hh, int hrgbRow, int x, int y, long* s16)
{
    const int i = min(x >> 1, hw - 1), j = min(y >> 1, hh - 1);
    const int i2 = clamp((x & 1) ? (x >> 1) + 1 : (x >> 1) - 1, 0, hw - 1);
    const int j2 = clamp((y & 1) ? (y >> 1) + 1 : (y >> 1) - 1, 0, hh - 1);
    global const ushort* a = hrgb + (long)j * hrgbRow + 3 * i;
    global const ushort* b = hrgb + (long)j * hrgbRow + 3 * i2;
    global const ushort* c = hrgb + (long)j2 * hrgbRow + 3 * i;
    global const ushort* d = hrgb + (long)j2 * hrgbRow + 3 * i2;
    for (int k = 0; k < 3; ++k) s16[k] = 9 * (long)a[k] + 3 * ((long)b[k] + (long)c[k]) + (long)d[k];
}

void pyr_gatherAt(global const ushort* hrgb, int cw, int ch, int hrgbRow, global ushort* rgb, int rgbRow, int x,
                  int y, int lum, gatherWeights g)
{
    long s16[3];
    pyr_halfSizeSum16(hrgb, cw, ch, hrgbRow, x, y, s16);
    pyr_gatherPixel(lum, s16, g, rgb + (long)y * rgbRow + 3 * (long)x);
}

// The sharpen-details luminance: u + (lum - u)(1 - blend + m (blend + sharpen)).
#define SHARPEN_DETAILS_GATHER(x, y, o, u)                                                              \
    {                                                                                                   \
        const long l = (long)(y) * lumRow + (x);                                                        \
        const int f = lum[l];                                                                           \
        const int v = pyr_level(u + pyr_rs12((f - u) * pyr_detailFactor(pyr_mask(mask, l), blend, sharpen))); \
        pyr_gatherAt(hrgb, cw, ch, hrgbRow, rgb, rgbRow, x, y, v, g);                                   \
    }

#define SHARPEN_DETAILS_GATHER_BODY(n)                                               \
    {                                                                                \
        const int sharpen = pyr_amount(sharpenQ12), blend = pyr_unit(blendQ12);      \
        const gatherWeights g = pyr_gatherWeights(iwr, iwg, iwb);                    \
        PYR_EXPAND(n, SHARPEN_DETAILS_GATHER)                                        \
    }

#define SHARPEN_GATHER(x, y, o, u)                                                                      \
    {                                                                                                   \
        const long l = (long)(y) * lumRow + (x);                                                        \
        const int v = pyr_sharpen(lum[l], u, pyr_mask(mask, l), sharpen);                               \
        pyr_gatherAt(hrgb, cw, ch, hrgbRow, rgb, rgbRow, x, y, v, g);                                   \
    }

#define SHARPEN_GATHER_BODY(n)                                                       \
    {                                                                                \
        const int sharpen = pyr_amount(sharpenQ12);                                  \
        const gatherWeights g = pyr_gatherWeights(iwr, iwg, iwb);                    \
        PYR_EXPAND(n, SHARPEN_GATHER)                                                \
    }

kernel void expandAndSharpenDetailsThroughGradientMaskGather_4(
    global const ushort* coarse, global const ushort* lum, global const ushort* mask, global const ushort* hrgb,
    global ushort* rgb, int cw, int ch, int fw, int fh, int lumRow, int hrgbRow, int rgbRow, PYRAMID_WEIGHTS,
    int sharpenQ12, int blendQ12, float iwr, float iwg, float iwb)
SHARPEN_DETAILS_GATHER_BODY(2)

kernel void expandAndSharpenDetailsThroughGradientMaskGather(
    global const ushort* coarse, global const ushort* lum, global const ushort* mask, global const ushort* hrgb,
    global ushort* rgb, int cw, int ch, int fw, int fh, int lumRow, int hrgbRow, int rgbRow, PYRAMID_WEIGHTS,
    int sharpenQ12, int blendQ12, float iwr, float iwg, float iwb)
SHARPEN_DETAILS_GATHER_BODY(1)

kernel void expandAndSharpenThroughGradientMaskGather_4(
    global const ushort* coarse, global const ushort* lum, global const ushort* mask, global const ushort* hrgb,
    global ushort* rgb, int cw, int ch, int fw, int fh, int lumRow, int hrgbRow, int rgbRow, PYRAMID_WEIGHTS,
    int sharpenQ12, float iwr, float iwg, float iwb)
SHARPEN_GATHER_BODY(2)

kernel void expandAndSharpenThroughGradientMaskGather_1(
    global const ushort* coarse, global const ushort* lum, global const ushort* mask, global const ushort* hrgb,
    global ushort* rgb, int cw, int ch, int fw, int fh, int lumRow, int hrgbRow, int rgbRow, PYRAMID_WEIGHTS,
    int sharpenQ12, float iwr, float iwg, float iwb)
SHARPEN_GATHER_BODY(1)
