// Kernel group "NR": the building blocks of the noise reduction before process version 8.
//
// Coordinates: d is the destination pixel centre (index + 0.5), y up; offsets are in destination
// pixels. Luminance works on Yp = signed_sqrt(Y); both signed_sqrt and signed_sqr keep the sign.
// Half-size images share the origin: half-size pixel centre q lies at full-size position 2q - 0.5.
// Zero-length vectors normalise to zero.

constant float nr_diamond[24] = {0.0f,  2.0f, -1.0f, 1.0f,  0.0f, 1.0f,  1.0f,  1.0f, -2.0f, 0.0f,  -1.0f, 0.0f,
                                 1.0f,  0.0f, 2.0f,  0.0f, -1.0f, -1.0f, 0.0f, -1.0f, 1.0f, -1.0f, 0.0f,  -2.0f};
// The diamond in early-out order: the four direct neighbours first.
constant int nr_early_order[12] = {2, 5, 6, 9, 0, 1, 3, 4, 7, 8, 10, 11};

constant float nr_high = 0.00390625f;

float signed_sqrt(float x)
{
    return x < 0.0f ? -sqrt(-x) : sqrt(x);
}

float signed_sqr(float x)
{
    return x * abs(x);
}

vec4 signed_sqrt_vec4(vec4 v)
{
    return vec4(signed_sqrt(v.x), signed_sqrt(v.y), signed_sqrt(v.z), signed_sqrt(v.w));
}

vec4 signed_sqr_vec4(vec4 v)
{
    return vec4(signed_sqr(v.x), signed_sqr(v.y), signed_sqr(v.z), signed_sqr(v.w));
}

float signed_zero_prevent(float x)
{
    return x == 0.0f ? 0.0001f : x;
}

// Clamp whose NaN answer is lo.
float nr_clamp(float v, float lo, float hi)
{
    return v > lo ? (v < hi ? v : hi) : lo;
}

vec4 nr_px(sampler s, vec2 p)
{
    return sample(s, samplerTransform(s, p));
}

float nr_at(sampler s, vec2 p)
{
    return sample(s, samplerTransform(s, p)).r;
}

vec2 nr_unit(vec2 v)
{
    float l = length(v);
    return l > 0.0f ? v / l : vec2(0.0f, 0.0f);
}

float nr_luma(vec3 c)
{
    return 0.299f * c.x + 0.587f * c.y + 0.114f * c.z;
}

float nr_range(vec3 c)
{
    return max(max(c.x, c.y), c.z) - min(min(c.x, c.y), c.z);
}

// The nine half-size values around the half-size pixel under d: h[(j + 1) * 3 + i + 1] = h(i, j).
void nr_half9(sampler h, vec2 d, vec4* v)
{
    vec2 q = floor(d * 0.5f) + vec2(0.5f, 0.5f);
    for (int j = -1; j <= 1; j++)
        for (int i = -1; i <= 1; i++) v[(j + 1) * 3 + i + 1] = nr_px(h, q + vec2((float)i, (float)j));
}

// The phase upsampler U on the red channel.
float nr_upsample(sampler h, vec2 d)
{
    vec4 v[9];
    nr_half9(h, d, v);
    vec2 f = floor(d);
    vec2 m = f - 2.0f * floor(f * 0.5f);
    float ph = floor(m.x + 2.0f * m.y + 0.5f);
    float c = v[4].x, n = v[7].x, s = v[1].x, w = v[3].x, e = v[5].x;
    float ne = v[8].x, nw = v[6].x, se = v[2].x, sw = v[0].x;
    if (ph < 0.5f) return (nw + ne + sw + se) * 0.015625f + (n + w + e + s) * 0.09375f + c * 0.5625f;
    if (ph < 1.5f) return (n + ne + s + se) * 0.0625f + (c + e) * 0.375f;
    if (ph < 2.5f) return (nw + ne + w + e) * 0.0625f + (n + c) * 0.375f;
    return (n + ne + c + e) * 0.25f;
}

// The 9-3-3-1 upsampler B on all four channels.
vec4 nr_upsample9331(sampler h, vec2 d)
{
    vec2 q = floor(d * 0.5f) + vec2(0.5f, 0.5f);
    vec2 v = floor(2.0f * (d - 2.0f * q) + vec2(0.5f, 0.5f));
    return 0.5625f * nr_px(h, q) + 0.1875f * (nr_px(h, q + vec2(0.0f, v.y)) + nr_px(h, q + vec2(v.x, 0.0f))) +
           0.0625f * nr_px(h, q + v);
}

// The 5x5 neighbourhood w[(j + 2) * 5 + i + 2] = R at p + (i, j).
void nr_window5(sampler s, vec2 p, float* w)
{
    sampleRectR(s, samplerTransform(s, p - vec2(2.0f, 2.0f)), 5, 5, w);
}

// The 7x7 neighbourhood w[(j + 3) * 7 + i + 3] = R at p + (i, j).
void nr_window7(sampler s, vec2 p, float* w)
{
    sampleRectR(s, samplerTransform(s, p - vec2(3.0f, 3.0f)), 7, 7, w);
}

// The binomial sums of a 5x5 window by offset class, weighted by f1 (centre, direct, diagonal, axis at
// distance 2) and f2 (the eight at (1, 2), the four corners).
float nr_classes5(float* w, vec4 f1, vec4 f2)
{
    float direct = w[1 * 5 + 2] + w[3 * 5 + 2] + w[2 * 5 + 1] + w[2 * 5 + 3];
    float diag = w[1 * 5 + 1] + w[1 * 5 + 3] + w[3 * 5 + 1] + w[3 * 5 + 3];
    float axis2 = w[0 * 5 + 2] + w[4 * 5 + 2] + w[2 * 5 + 0] + w[2 * 5 + 4];
    float knight = w[0 * 5 + 1] + w[0 * 5 + 3] + w[4 * 5 + 1] + w[4 * 5 + 3] + w[1 * 5 + 0] + w[3 * 5 + 0] + w[1 * 5 + 4] +
                   w[3 * 5 + 4];
    float corner = w[0] + w[4] + w[20] + w[24];
    return f1.x * w[12] + f1.y * direct + f1.z * diag + f1.w * axis2 + f2.x * knight + f2.y * corner;
}

// ---------------------------------------------------------------------------------------------------
// Luminance extraction

kernel vec4 extractY(__sample src, vec4 factors) __attribute__((outputFormat(kFLFormatRGh)))
{
    vec4 s = src * factors;
    float y = s.x + s.y + s.z;
    return vec4(signed_sqrt(y), y, 0.0f, 1.0f);
}

kernel vec4 extractYOpponentColor(__sample src, vec4 nf, vec4 lf, vec4 nv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec4 s = src * nf;
    float red = signed_sqrt(s.x), green = signed_sqrt(s.y), blue = signed_sqrt(s.z);
    float maxc = max(max(red, green), blue);
    float minc = min(min(red, green), blue);
    float sat = (maxc - minc) / signed_zero_prevent(maxc);
    float satBlend = smoothstep(0.0f, 1.0f, nr_clamp((sat - 0.5f) * 10.0f, 0.0f, 1.0f));
    float spectralBlue = 1.0f - nr_clamp((s.z - 2.5f * s.y) / signed_zero_prevent(s.z * 0.285714f), 0.0f, 1.0f);
    float redZone = nr_clamp((s.x - nv.x) * nv.y, 0.0f, 1.0f) * nr_clamp(red * 256.0f, 0.0f, 1.0f);
    float greenZone = nr_clamp((s.y - nv.z) * nv.w, 0.0f, 1.0f) * nr_clamp(green * 256.0f, 0.0f, 1.0f);
    float redBlend = satBlend * redZone * spectralBlue;
    float greenBlend = satBlend * greenZone;
    vec3 l = rgb(lf);
    float interpolant;
    vec3 f;
    if (blue == maxc) {
        interpolant = (1.0f - redBlend) * 0.5f;
        f = l + redBlend * (vec3(1.0f, 0.2f, 0.0f) - l);
    } else {
        interpolant = 0.5f * (greenBlend + 1.0f);
        f = l + greenBlend * (vec3(0.0f, 1.0f, 0.0f) - l);
    }
    float ay = dot(rgb(s), f);
    float y = dot(rgb(s), l);
    return vec4(signed_sqrt(ay), ay, y, interpolant);
}

// ---------------------------------------------------------------------------------------------------
// Pyramid

kernel vec4 reduce(sampler src) __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 c = 2.0f * floor(destCoord()) + vec2(0.5f, 0.5f);
    float w[25];
    nr_window5(src, c, w);
    float r = nr_classes5(w, vec4(0.140625f, 0.09375f, 0.0625f, 0.0234375f), vec4(0.015625f, 0.00390625f, 0.0f, 0.0f));
    return vec4(r, 0.0f, 0.0f, 1.0f);
}

kernel vec4 expandAndMakeDetails(sampler src, sampler hsy) __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 d = destCoord();
    return vec4(nr_at(src, d) - nr_upsample(hsy, d), 0.0f, 0.0f, 1.0f);
}

// ---------------------------------------------------------------------------------------------------
// Gabor gradient filters

// D(i, j) = N(i, j) - N(-i, -j) over a window of half-width r (w holds (2r + 1)^2 values).
float nr_D(float* w, int r, int i, int j)
{
    int n = 2 * r + 1;
    return w[(j + r) * n + i + r] - w[(r - j) * n + r - i];
}

vec2 nr_gabor5(float* w, int r)
{
    float fx = 0.54470f * nr_D(w, r, 1, 0) + 0.17643f * (nr_D(w, r, 1, 1) - nr_D(w, r, -1, 1)) + 0.04445f * nr_D(w, r, 2, 0) +
               0.01801f * (nr_D(w, r, 2, 1) - nr_D(w, r, -2, 1)) + 0.00900f * (nr_D(w, r, 1, 2) - nr_D(w, r, -1, 2));
    float fy = 0.54470f * nr_D(w, r, 0, 1) + 0.17643f * (nr_D(w, r, -1, 1) + nr_D(w, r, 1, 1)) + 0.04445f * nr_D(w, r, 0, 2) +
               0.01801f * (nr_D(w, r, -1, 2) + nr_D(w, r, 1, 2)) + 0.00900f * (nr_D(w, r, -2, 1) + nr_D(w, r, 2, 1));
    return vec2(fx, fy);
}

vec2 nr_gabor7(float* w)
{
    float fx = 0.54229f * nr_D(w, 3, 1, 0) + 0.17565f * (nr_D(w, 3, 1, 1) - nr_D(w, 3, -1, 1)) + 0.04426f * nr_D(w, 3, 2, 0) +
               0.01793f * (nr_D(w, 3, 2, 1) - nr_D(w, 3, -2, 1)) + 0.00896f * (nr_D(w, 3, 1, 2) - nr_D(w, 3, -1, 2)) +
               0.00198f * (nr_D(w, 3, 2, 2) - nr_D(w, 3, -2, 2)) + 0.00158f * nr_D(w, 3, 3, 0) +
               0.00087f * (nr_D(w, 3, 3, 1) - nr_D(w, 3, -3, 1)) + 0.00029f * (nr_D(w, 3, 1, 3) - nr_D(w, 3, -1, 3));
    float fy = 0.54229f * nr_D(w, 3, 0, 1) + 0.17565f * (nr_D(w, 3, -1, 1) + nr_D(w, 3, 1, 1)) + 0.04426f * nr_D(w, 3, 0, 2) +
               0.01793f * (nr_D(w, 3, -1, 2) + nr_D(w, 3, 1, 2)) + 0.00896f * (nr_D(w, 3, -2, 1) + nr_D(w, 3, 2, 1)) +
               0.00198f * (nr_D(w, 3, -2, 2) + nr_D(w, 3, 2, 2)) + 0.00158f * nr_D(w, 3, 0, 3) +
               0.00087f * (nr_D(w, 3, -1, 3) + nr_D(w, 3, 1, 3)) + 0.00029f * (nr_D(w, 3, -3, 1) + nr_D(w, 3, 3, 1));
    return vec2(fx, fy);
}

kernel vec4 gaborFiltersToSmoothedLuminanceAndGradient(sampler src, float smoothAmt, vec4 f1, vec4 f2) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    float w[25];
    nr_window5(src, d, w);
    vec2 f = nr_gabor5(w, 2);
    float mag = sqrt(f.x * f.x + f.y * f.y);
    float wt = min(16.0f * (abs(f.x) + abs(f.y)), 1.0f);
    wt = wt * wt;
    vec2 u = f / max(mag, 0.000001f);
    vec2 along = vec2(-u.y, u.x);
    float y = nr_px(src, d).y;
    float ya = nr_px(src, d + along).y;
    float yb = nr_px(src, d - along).y;
    float dirblur = mix(y, 0.5f * y + 0.25f * (ya + yb), wt * smoothAmt);
    float b = clamp(nr_classes5(w, f1, f2), -0.015f, 0.015f);
    return vec4(signed_sqrt(dirblur), b, 0.7f * mag, 1.0f);
}

kernel vec4 gaborFiltersToVectorField(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    float w[49];
    nr_window7(src, destCoord(), w);
    vec2 f = nr_gabor7(w);
    return vec4(0.0f, -f.y, f.x, 1.0f);
}

kernel vec4 gaborFiltersToLuminanceAndVectorField(sampler src, float thresh) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    float w[49];
    nr_window7(src, d, w);
    vec2 f = nr_gabor7(w);
    vec2 along = vec2(-f.y, f.x);
    // The probes stay within the kernel's three-pixel reach.
    vec2 probe = clamp(along, -1.5f, 1.5f);
    float c0 = w[24];
    float dAlong = max(max(abs(nr_at(src, d + probe) - c0), abs(nr_at(src, d - probe) - c0)),
                       max(abs(nr_at(src, d + 2.0f * probe) - c0), abs(nr_at(src, d - 2.0f * probe) - c0)));
    float mag = sqrt(f.x * f.x + f.y * f.y);
    vec2 chosen = thresh * mag < dAlong ? f : along;
    return vec4(c0, chosen.x, chosen.y, 1.0f);
}

// ---------------------------------------------------------------------------------------------------
// Vector field and directions

vec2 nr_vf(sampler s, vec2 p)
{
    return gb(nr_px(s, p));
}

kernel vec4 smoothVectorFieldAlongVectors(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 c = destCoord();
    vec2 w4 = nr_vf(src, c);
    vec2 e4 = nr_unit(w4);
    vec2 e3 = nr_unit(nr_vf(src, c - e4));
    vec2 e5 = nr_unit(nr_vf(src, c + e4));
    e4 = nr_unit(e3 + 2.0f * e4 + e5);
    vec2 w2 = nr_vf(src, c - 2.0f * e4);
    vec2 w3 = nr_vf(src, c - e4);
    vec2 w5 = nr_vf(src, c + e4);
    vec2 w6 = nr_vf(src, c + 2.0f * e4);
    vec2 w0 = w4 + 0.5f * (w3 + w5);
    vec2 k1 = nr_unit(w5 + w6);
    vec2 k2 = nr_unit(w2 + w3);
    if (dot(k1, k2) < 0.1f) w0 = dot(k1 - k2, e4) < 0.0f ? 0.5f * (w2 + w3) : 0.5f * (w5 + w6);
    w0 = w0 * (length(w4) / max(length(w0), 0.001f));
    if (dot(w0, w4) < 0.0f) w0 = -w0;
    vec2 n = nr_unit(w0);
    vec2 np = vec2(-n.y, n.x);
    vec2 va = nr_vf(src, c - np);
    vec2 vb = nr_vf(src, c + np);
    if (length(nr_unit(va) + nr_unit(vb)) < 0.8f) w0 = max(length(va), length(vb)) * n;
    return vec4(0.0f, w0.x, w0.y, 1.0f);
}

kernel vec4 vectorFieldToDirectionsAndGradients(__sample src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 v = gb(src);
    vec2 u = nr_unit(v);
    return vec4(u.x, u.y, 0.7f * length(v), 1.0f);
}

kernel vec4 directionsToCurvature(sampler dir, float thresh) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 c = destCoord();
    vec4 c0 = nr_px(dir, c);
    vec2 s9 = rg(c0);
    s9 = nr_unit(0.5f * s9 + 0.25f * (rg(nr_px(dir, c - s9)) + rg(nr_px(dir, c + s9))));
    s9 = nr_unit(0.375f * s9 + 0.25f * (rg(nr_px(dir, c - s9)) + rg(nr_px(dir, c + s9))) +
                 0.0625f * (rg(nr_px(dir, c - 2.0f * s9)) + rg(nr_px(dir, c + 2.0f * s9))));
    vec2 w0 = s9 * c0.z;
    float method0 = 0.0f;
    float method3 = 0.0f;
    for (int k = 1; k <= 8; k++) {
        vec4 a = nr_px(dir, c - (float)k * s9);
        vec4 b = nr_px(dir, c + (float)k * s9);
        float e = min(max(dot(rg(a), s9), 0.0f), max(dot(rg(b), s9), 0.0f));
        float e2 = e * e;
        float e4 = e2 * e2;
        method0 += e4 * e4;
        method3 += min(max(dot(rg(a) * a.z, w0), 0.0f), max(dot(rg(b) * b.z, w0), 0.0f));
    }
    method0 = method0 * 0.125f;
    method3 = 50.0f * method3;
    float curvature = method3 < thresh ? 0.0f : nr_clamp(method0, 0.0f, 1.0f);
    vec2 m = mix(rg(c0), s9, curvature);
    return vec4(m.x, m.y, c0.z, curvature);
}

kernel vec4 mergeHalfSizeCurvature(sampler f, sampler h) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    vec4 fv = nr_px(f, d);
    vec4 ci = nr_upsample9331(h, d);
    vec2 di = nr_unit(rg(ci));
    float cp = min(2.0f * ci.w, 1.0f);
    vec2 dd = cp < fv.w ? rg(fv) : di;
    return vec4(dd.x, dd.y, fv.z, max(cp, fv.w));
}

// ---------------------------------------------------------------------------------------------------
// Gradient masks

kernel vec4 blurGradient(sampler src, float lothresh, float factor)
    __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    vec4 c = nr_px(src, d);
    float b = nr_px(src, d + vec2(-0.5f, -0.5f)).z + nr_px(src, d + vec2(0.5f, -0.5f)).z +
              nr_px(src, d + vec2(-0.5f, 0.5f)).z + nr_px(src, d + vec2(0.5f, 0.5f)).z;
    c.z = nr_clamp((b - lothresh) * factor, 0.0f, 1.0f);
    return c;
}

kernel vec4 blurGradientPlusCurvature(sampler src, float lothresh, float factor, float cthresh, float cfactor)
    __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    vec4 q[9];  // row by row from the top left
    for (int j = 0; j < 3; j++)
        for (int i = 0; i < 3; i++) q[j * 3 + i] = nr_px(src, d + vec2((float)(i - 1), (float)(1 - j)));
    vec4 ss = q[4];
    for (int k = 0; k < 9; k++)
        if (k != 4 && q[k].w >= max(0.5f, ss.w)) ss = q[k];
    float wts[9] = {0.0625f, 0.125f, 0.0625f, 0.125f, 0.25f, 0.125f, 0.0625f, 0.125f, 0.0625f};
    float g = 0.0f;
    float cc = 0.0f;
    for (int k = 0; k < 9; k++) {
        g += wts[k] * ((q[k].z - lothresh) * factor);
        cc += wts[k] * ((q[k].w - cthresh) * cfactor);
    }
    g = nr_clamp(g, 0.0f, 1.0f);
    cc = nr_clamp(cc, 0.0f, 1.0f);
    return vec4(ss.x, ss.y, max(g, cc), ss.w);
}

// ---------------------------------------------------------------------------------------------------
// Directional smoothing

kernel vec4 smoothDetailsAlongDirections(sampler src, sampler dir, float sa, float sb) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 p = destCoord();
    vec4 c = nr_px(src, p);
    vec2 u = rg(nr_px(dir, p));
    return vec4(c.x * sa + (nr_at(src, p + u) + nr_at(src, p - u)) * sb, c.y, c.z, 1.0f);
}

// Spread of the three samples along the direction: the anti-bloom weight.
float nr_antibloom(float maxContrast, float s1, float s2, float s3)
{
    float spread = max(max(s1, s2), s3) - min(min(s1, s2), s3);
    return nr_clamp(3.0f * (maxContrast - spread), 0.0f, 1.0f);
}

vec4 nr_smoothAtScale(sampler src, sampler dir, vec4 parms, bool antiBloom)
{
    vec2 p = destCoord();
    vec4 c = nr_px(src, p);
    vec4 g = nr_px(dir, p);
    vec2 o = parms.x * rg(g);
    float s2 = c.x;
    float s1 = nr_at(src, p + o);
    float s3 = nr_at(src, p - o);
    float amount = parms.z;
    if (antiBloom) amount = amount * nr_antibloom(parms.w, s1, s2, s3);
    float blur = mix(s2, 0.5f * s2 + 0.25f * (s1 + s3), amount);
    c.x = g.w < parms.y ? s2 : blur;
    return c;
}

kernel vec4 smoothDetailsAlongDirectionsAtScale(sampler src, sampler dir, vec4 parms) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return nr_smoothAtScale(src, dir, parms, false);
}

kernel vec4 smoothDetailsAlongDirectionsAtScaleAntiBloom(sampler src, sampler dir, vec4 parms) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return nr_smoothAtScale(src, dir, parms, true);
}

vec4 nr_smoothSharpen(sampler src, sampler dir, vec4 parms, vec4 parms2, bool antiBloom)
{
    vec2 p = destCoord();
    vec4 c = nr_px(src, p);
    vec4 g = nr_px(dir, p);
    vec2 dd = rg(g);
    vec2 o = parms.x * dd;
    vec2 q = parms2.x * vec2(dd.y, -dd.x);
    float s2 = c.x;
    float s1 = nr_at(src, p + o);
    float s3 = nr_at(src, p - o);
    float s4 = nr_at(src, p + o - q);
    float s5 = nr_at(src, p - q);
    float s6 = nr_at(src, p - o - q);
    float s7 = nr_at(src, p + o + q);
    float s8 = nr_at(src, p + q);
    float s9 = nr_at(src, p - o + q);
    float sm1 = 0.5f * s5 + 0.25f * (s4 + s6);
    float sm2 = 0.5f * s2 + 0.25f * (s1 + s3);
    float sm3 = 0.5f * s8 + 0.25f * (s7 + s9);
    float hf = (0.5f * sm2 - 0.25f * (sm1 + sm3)) * g.w;
    hf = (hf < 0.0f ? -1.0f : 1.0f) * min(abs(hf), 0.005f);
    float del = max(max(sm1, sm2), sm3) - min(min(sm1, sm2), sm3);
    hf = hf * nr_clamp(0.5f + (del - parms2.y) * parms2.z, 0.0f, 1.0f);
    sm2 = sm2 + hf * parms.w;
    float amount = parms.z;
    if (antiBloom) amount = amount * nr_antibloom(parms2.w, s1, s2, s3);
    c.x = g.w < parms.y ? s2 : mix(s2, sm2, amount);
    return c;
}

kernel vec4 smoothDetailsAlongDirectionsAtScaleWithSharpen(sampler src, sampler dir, vec4 parms, vec3 parms2) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return nr_smoothSharpen(src, dir, parms, vec4(parms2, 0.0f), false);
}

kernel vec4 smoothDetailsAlongDirectionsAtScaleWithSharpenAntiBloom(sampler src, sampler dir, vec4 parms, vec4 parms2) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return nr_smoothSharpen(src, dir, parms, parms2, true);
}

// ---------------------------------------------------------------------------------------------------
// Recombination through gradient masks

kernel vec4 expandAndAddDetailsWithOverdrive(sampler hsy, sampler diff, float overdrive) __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 d = destCoord();
    return vec4(nr_upsample(hsy, d) + nr_at(diff, d) * (1.0f + overdrive), 0.0f, 0.0f, 1.0f);
}

kernel vec4 expandAndAddDetailsThroughGradientMask(sampler hsy, sampler diff, sampler sdiff, sampler grad, vec4 parms)
    __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 d = destCoord();
    float s = nr_upsample(hsy, d);
    float m = nr_px(grad, d).z;
    float dd = mix(nr_at(diff, d), nr_at(sdiff, d), parms.z);
    float f = mix(m, 1.0f, parms.x + (1.0f - parms.x) * (1.0f - parms.z));
    return vec4(s + dd * (f + parms.y), 0.0f, 0.0f, 1.0f);
}

kernel vec4 expandAndAddDetailsThroughGradientMask2(sampler grad, sampler hsy, sampler diff, float soften, float sharpen)
    __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 d = destCoord();
    float m = nr_px(grad, d).z;
    return vec4(nr_upsample(hsy, d) + nr_at(diff, d) * (1.0f - soften + m * (soften + sharpen)), 0.0f, 0.0f, 1.0f);
}

kernel vec4 expandAndAddDetailsThroughGradientMask3(sampler hsy, sampler diff, sampler sdiff, sampler grad, vec4 parms)
    __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    float s = nr_upsample(hsy, d);
    float m = nr_px(grad, d).z;
    float dd = mix(nr_at(diff, d), nr_at(sdiff, d), 1.0f - parms.z);
    float x = mix(m, 1.0f, 1.0f - parms.x * parms.z);
    float f = mix(m + parms.y * m, x, parms.z);
    return vec4(s + dd * f, 0.0f, m, 1.0f);
}

kernel vec4 compositeThroughGradientMask(sampler soft, sampler full, sampler grad) __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 d = destCoord();
    return vec4(mix(nr_at(soft, d), nr_at(full, d), nr_px(grad, d).z), 0.0f, 0.0f, 1.0f);
}

kernel vec4 expandAndSharpenThroughGradientMask(sampler hsy, sampler full, float amount) __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 d = destCoord();
    vec4 f = nr_px(full, d);
    return vec4(f.x + (f.x - nr_upsample(hsy, d)) * f.z * amount, 0.0f, 0.0f, 1.0f);
}

// ---------------------------------------------------------------------------------------------------
// Fine grain

kernel vec4 FineGrainNoise(sampler src) __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 d = destCoord();
    float sum = 0.0f;
    for (int j = -1; j <= 1; j++)
        for (int i = -1; i <= 1; i++)
            if (i != 0 || j != 0) sum += nr_at(src, d + vec2((float)i, (float)j));
    return vec4(clamp(nr_at(src, d) - sum * 0.125f, -0.009155f, 0.009155f), 0.0f, 0.0f, 1.0f);
}

kernel vec4 FineGrainNoise2(sampler src, vec4 f1, vec4 f2) __attribute__((outputFormat(kFLFormatRh)))
{
    float w[25];
    nr_window5(src, destCoord(), w);
    return vec4(clamp(nr_classes5(w, f1, f2), -0.015f, 0.015f), 0.0f, 0.0f, 1.0f);
}

kernel vec4 AddNoise(sampler src, sampler noise, float factor) __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 d = destCoord();
    return vec4(nr_at(src, d) + nr_at(noise, d) * factor, 0.0f, 0.0f, 1.0f);
}

// ---------------------------------------------------------------------------------------------------
// Gathers back to RGB

// Factors of the opponent forms from the interpolant of the opponent luminance.
vec3 nr_opponentFactors(vec3 lf, float alpha)
{
    if (alpha < 0.5f) return lf + (0.5f - alpha) * 2.0f * (vec3(1.0f, 0.2f, 0.0f) - lf);
    return lf + (alpha - 0.5f) * 2.0f * (vec3(0.0f, 1.0f, 0.0f) - lf);
}

// (k.rgb kalvo Y0 / Yc, 1) faded out beyond the crop's bounds; held within the half-float range.
vec4 nr_gather(vec3 k, vec4 kalvo, vec4 crop, float y0, vec3 factors)
{
    vec2 p = destCoord();
    float yc = signed_zero_prevent(dot(k, factors));
    vec3 c = k * rgb(kalvo) * (y0 / yc);
    c = vec3(nr_clamp(c.x, -65504.0f, 65504.0f), nr_clamp(c.y, -65504.0f, 65504.0f), nr_clamp(c.z, -65504.0f, 65504.0f));
    float w = clamp(p.x + 0.5f, 0.0f, 1.0f) * clamp(p.y + 0.5f, 0.0f, 1.0f) * clamp(crop.z - p.x + 0.5f, 0.0f, 1.0f) *
              clamp(crop.w - p.y + 0.5f, 0.0f, 1.0f);
    return vec4(c, 1.0f) * w;
}

kernel vec4 YAndRGBGather(sampler src, sampler cnr, vec4 kalvoFactors, vec4 crop, vec3 lumFactors) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 c = destCoord() + xy(crop);
    return nr_gather(rgb(nr_px(cnr, c)), kalvoFactors, crop, signed_sqr(nr_at(src, c)), lumFactors);
}

kernel vec4 YAndRGBGatherOpponentColor(sampler src, sampler cnr, sampler oy, vec4 kalvoFactors, vec4 crop, vec3 lf)
    __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 c = destCoord() + xy(crop);
    return nr_gather(rgb(nr_px(cnr, c)), kalvoFactors, crop, signed_sqr(nr_at(src, c)),
                     nr_opponentFactors(lf, nr_px(oy, c).w));
}

float nr_sharpenY(sampler src, sampler hsy, vec2 c, float sharpen, float fl)
{
    vec4 g = nr_px(src, c);
    float s = nr_upsample(hsy, c);
    float d0 = mix(g.y, g.x - s, g.z);
    float frac = fl + g.z * (sharpen - fl);
    return signed_sqr(g.x + d0 * frac);
}

float nr_sharpenDetailsY(sampler src, sampler hsy, vec2 c, float sharpen, float soften, float fl)
{
    vec4 g = nr_px(src, c);
    float s = nr_upsample(hsy, c);
    float frac = 1.0f - soften + g.z * (soften + sharpen);
    return signed_sqr(s + (g.x - s) * frac + g.y * fl * (1.0f - g.z));
}

kernel vec4 expandAndSharpenThroughGradientMaskGather(sampler src, sampler hsy, sampler cnr, float sharpen, float fl,
                                                      vec4 kalvoFactors, vec4 crop, vec3 lumFactors)
    __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 c = destCoord() + xy(crop);
    return nr_gather(rgb(nr_px(cnr, c)), kalvoFactors, crop, nr_sharpenY(src, hsy, c, sharpen, fl), lumFactors);
}

kernel vec4 expandAndSharpenThroughGradientMaskGatherOpponentColor(sampler src, sampler hsy, sampler cnr, sampler oy,
                                                                   float sharpen, float fl, vec4 kalvoFactors, vec4 crop,
                                                                   vec3 lf) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 c = destCoord() + xy(crop);
    return nr_gather(rgb(nr_px(cnr, c)), kalvoFactors, crop, nr_sharpenY(src, hsy, c, sharpen, fl),
                     nr_opponentFactors(lf, nr_px(oy, c).w));
}

kernel vec4 expandAndSharpenDetailsThroughGradientMaskGather(sampler src, sampler hsy, sampler cnr, float sharpen,
                                                             float soften, float fl, vec4 kalvoFactors, vec4 crop,
                                                             vec3 lumFactors) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 c = destCoord() + xy(crop);
    return nr_gather(rgb(nr_px(cnr, c)), kalvoFactors, crop, nr_sharpenDetailsY(src, hsy, c, sharpen, soften, fl),
                     lumFactors);
}

kernel vec4 expandAndSharpenDetailsThroughGradientMaskGatherOpponentColor(sampler src, sampler hsy, sampler cnr,
                                                                          sampler oy, float sharpen, float soften,
                                                                          float fl, vec4 kalvoFactors, vec4 crop,
                                                                          vec3 lf) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 c = destCoord() + xy(crop);
    return nr_gather(rgb(nr_px(cnr, c)), kalvoFactors, crop, nr_sharpenDetailsY(src, hsy, c, sharpen, soften, fl),
                     nr_opponentFactors(lf, nr_px(oy, c).w));
}

// ---------------------------------------------------------------------------------------------------
// Half-size RGB and the high-frequency measure

kernel vec4 extractHalfSizeRGB(sampler src, vec4 nf) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec4 s = nr_px(src, floor(2.0f * destCoord() + vec2(0.5f, 0.5f))) * nf;
    return vec4(signed_sqrt(s.x), signed_sqrt(s.y), signed_sqrt(s.z), 1.0f);
}

// m / (hi - lo) through the band parameters, clamped to [0, 1]; NaN reads 0.
float nr_band(float m, vec4 params)
{
    return nr_clamp((m - params.y) * params.z + 0.5f, 0.0f, 1.0f);
}

kernel vec4 extractHalfSizeRGBHF(sampler src, vec4 nf, vec4 params) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 p = destCoord();
    vec4 s = nr_px(src, floor(2.0f * p + vec2(0.5f, 0.5f))) * nf;
    vec2 c = 2.0f * floor(p) + vec2(0.5f, 0.5f);
    float a0 = nr_px(src, c).y * nf.y;
    float a1 = nr_px(src, c + vec2(1.0f, 1.0f)).y * nf.y;
    float d1 = 0.25f * (a0 + nr_px(src, c + vec2(0.0f, 2.0f)).y * nf.y + nr_px(src, c + vec2(2.0f, 0.0f)).y * nf.y +
                        nr_px(src, c + vec2(2.0f, 2.0f)).y * nf.y) - a1;
    float d2 = 0.25f * (nr_px(src, c + vec2(-1.0f, -1.0f)).y * nf.y + nr_px(src, c + vec2(1.0f, -1.0f)).y * nf.y +
                        nr_px(src, c + vec2(-1.0f, 1.0f)).y * nf.y + a1) - a0;
    // The divisor keeps the floor of highFrequencyIntoAlpha's noise.
    float m = 0.03f * (d1 * d1 + d2 * d2) / max(s.y * s.y, 0.00184f * 0.00184f);
    return vec4(signed_sqrt(s.x), signed_sqrt(s.y), signed_sqrt(s.z), nr_band(m, params));
}

kernel vec4 highFrequencyIntoAlpha(sampler src, vec4 params, vec4 nf) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    vec4 s0 = nr_px(src, d);
    float d1 = 0.25f * (nr_px(src, d + vec2(-1.0f, -1.0f)).y + nr_px(src, d + vec2(1.0f, -1.0f)).y +
                        nr_px(src, d + vec2(-1.0f, 1.0f)).y + nr_px(src, d + vec2(1.0f, 1.0f)).y) - s0.y;
    float noise = max(0.00184f, 5.0f * params.x);
    float m = 2.0f * d1 * d1 / (2.0f * noise * noise);
    return vec4(s0.x, s0.y, s0.z, nr_band(m, params));
}

kernel vec4 multiplyByNeutralFactors(__sample s, vec4 nf) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return s * nf;
}

kernel vec4 perceptualToLinear(__sample s) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return signed_sqr_vec4(s);
}

// ---------------------------------------------------------------------------------------------------
// The power-blur family: edge-preserving means over the diamond of twelve at spacing s.

bool nr_close(vec4 c, vec4 v, float t)
{
    vec3 e = rgb(v) - rgb(c);
    return dot(e, e) < t;
}

bool nr_closeHF(vec4 c, vec4 v, float lt)
{
    if (!(v.w > nr_high)) return false;
    vec3 e = rgb(v) - rgb(c);
    float q = e.x + e.z;
    return q * q * 0.25f + e.y * e.y < lt;
}

void nr_diamondAt(sampler src, vec2 d, float s, vec4* nb)
{
    for (int i = 0; i < 12; i++) {
        int k = nr_early_order[i];
        nb[i] = nr_px(src, d + vec2(nr_diamond[2 * k], nr_diamond[2 * k + 1]) * s);
    }
}

// Sums in early-out order (the four direct neighbours are nb[0 .. 3]). hf: high-frequency closeness
// against t; ones: accepted neighbours add (v.rgb, 1). ct receives the sum's weight after the direct
// neighbours.
vec4 nr_sum(vec4 c, vec4* nb, float t, bool hf, bool ones, float* ct)
{
    vec4 sum = ones ? vec4(rgb(c), 1.0f) : c;
    for (int i = 0; i < 12; i++) {
        if (i == 4) *ct = sum.w;
        bool ok = hf ? nr_closeHF(c, nb[i], t) : nr_close(c, nb[i], t);
        if (ok) sum += ones ? vec4(rgb(nb[i]), 1.0f) : nb[i];
    }
    return sum;
}

// The centre under the destination and its diamond at spacing s.
vec4 nr_site(sampler src, float s, vec4* nb)
{
    vec2 d = destCoord();
    nr_diamondAt(src, d, s, nb);
    return nr_px(src, d);
}

vec3 nr_mean(vec4 sum, vec4 c)
{
    return sum.w > 0.0f ? rgb(sum) / sum.w : rgb(c);
}

vec4 nr_directMean(vec4* nb)
{
    return 0.25f * (nb[0] + nb[1] + nb[2] + nb[3]);
}

kernel vec4 powerBlur(sampler src, vec4 params) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec4 nb[12];
    vec4 c = nr_site(src, params.y, nb);
    float ct;
    vec4 sum = nr_sum(c, nb, params.x * params.x, false, false, &ct);
    return vec4(nr_mean(sum, c), 1.0f);
}

kernel vec4 powerBlurEarlyOut(sampler src, vec4 params) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec4 nb[12];
    vec4 c = nr_site(src, params.y, nb);
    float ct;
    vec4 sum = nr_sum(c, nb, params.x * params.x, false, false, &ct);
    if (ct <= 1.5f) return c;
    return vec4(nr_mean(sum, c), 1.0f);
}

// Two thresholds: the second mean wins where the centre and it are nearly neutral.
vec3 nr_neutralChoice(vec4 c, vec3 c1, vec3 c2, float neutral)
{
    float av = 0.33333f * (c.x + c.y + c.z);
    return nr_range(rgb(c)) < av * neutral && nr_range(c2) < nr_range(c1) ? c2 : c1;
}

kernel vec4 powerBlurEarlyOut2(sampler src, vec4 params) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec4 nb[12];
    vec4 c = nr_site(src, params.y, nb);
    float t1 = params.x * params.x;
    float t2 = t1 * params.z;
    t2 = t2 * t2;
    float ct, ct2;
    vec4 sum1 = nr_sum(c, nb, t1, false, false, &ct);
    vec4 sum2 = nr_sum(c, nb, t2, false, false, &ct2);
    if (ct <= 1.5f) return c;
    return vec4(nr_neutralChoice(c, nr_mean(sum1, c), nr_mean(sum2, c), params.w), 1.0f);
}

// A speck (few close neighbours, dark surround, red or blue standing out) or, with glint, a bright
// centre over a dark surround: the mean of the direct neighbours replaces it.
bool nr_isSpeck(vec4 c, vec4 av, float ct, vec3 p2, bool glint)
{
    float alum = nr_luma(rgb(av));
    vec3 dd = rgb(c) - rgb(av);
    bool speck = alum <= p2.y && max(dd.x, dd.z) >= abs(dd.y) * p2.z;
    if (glint) speck = speck || nr_luma(rgb(c)) >= 3.0f * alum;
    return ct <= p2.x && speck;
}

kernel vec4 powerBlurDespeckle(sampler src, vec4 params, vec3 params2) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec4 nb[12];
    vec4 c = nr_site(src, params.y, nb);
    float ct;
    vec4 sum = nr_sum(c, nb, params.x * params.x, false, false, &ct);
    vec4 av = nr_directMean(nb);
    if (nr_isSpeck(c, av, sum.w, params2, false)) return av;
    return vec4(nr_mean(sum, c), 1.0f);
}

// The sum of an HF member: high-frequency closeness for a high-frequency centre, else plain.
vec4 nr_sumHF(vec4 c, vec4* nb, float t, float moire, float* ct)
{
    bool high = c.w > nr_high;
    float lt = high ? max(t, moire * moire * c.w) : t;
    return nr_sum(c, nb, lt, high, true, ct);
}

kernel vec4 powerBlurHF(sampler src, vec4 params) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec4 nb[12];
    vec4 c = nr_site(src, params.y, nb);
    float ct;
    vec4 sum = nr_sumHF(c, nb, params.x * params.x, params.z, &ct);
    return vec4(rgb(sum) / sum.w, c.w);
}

kernel vec4 powerBlurEarlyOutHF(sampler src, vec4 params) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec4 nb[12];
    vec4 c = nr_site(src, params.y, nb);
    float ct;
    vec4 sum = nr_sumHF(c, nb, params.x * params.x, params.z, &ct);
    if (ct <= 1.5f) return c;
    return vec4(rgb(sum) / sum.w, c.w);
}

kernel vec4 powerBlurEarlyOut2HF(sampler src, vec4 params, vec4 params2) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec4 nb[12];
    vec4 c = nr_site(src, params.y, nb);
    float t1 = params.x * params.x;
    float t2 = t1 * params.z;
    t2 = t2 * t2;
    float ct, ct2;
    vec3 c1, c2;
    if (c.w > nr_high) {
        vec4 sum1 = nr_sum(c, nb, max(t2, params2.x * params2.x * c.w), true, true, &ct);
        c1 = rgb(sum1) / sum1.w;
        c2 = rgb(c);
    } else {
        vec4 sum1 = nr_sum(c, nb, t1, false, true, &ct);
        vec4 sum2 = nr_sum(c, nb, t2, false, true, &ct2);
        c1 = rgb(sum1) / sum1.w;
        c2 = rgb(sum2) / sum2.w;
    }
    if (ct <= 1.5f) return c;
    vec3 colour = c.w < nr_high ? c1 : nr_neutralChoice(c, c1, c2, params.w);
    return vec4(colour, c.w);
}

kernel vec4 powerBlurDespeckleHF(sampler src, vec4 params, vec3 params2) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    vec4 c = nr_px(src, d);
    float t = params.x * params.x;
    if (!(c.w > nr_high) && t == 0.0f) return c;
    vec4 nb[12];
    nr_diamondAt(src, d, params.y, nb);
    float ct;
    vec4 sum = nr_sumHF(c, nb, t, params.z, &ct);
    vec4 av = nr_directMean(nb);
    av.w = c.w;
    if (nr_isSpeck(c, av, sum.w, params2, true)) return av;
    return vec4(rgb(sum) / sum.w, c.w);
}

// Full-size members: twelve 2x2 block means around the block that holds d, four five-point blurs on
// the half-size grid and the 9-3-3-1 interpolation between them, squared back to linear.
vec4 nr_blockMean(sampler src, vec2 p, vec4 nf)
{
    return signed_sqrt_vec4(nr_px(src, p) * nf);
}

vec3 nr_fivePoint(vec4 c, vec4 a, vec4 b, vec4 e, vec4 f, float t, bool hfForm, float moire)
{
    bool high = hfForm && c.w > nr_high;
    float lt = high ? max(t, moire * moire * c.w) : t;
    vec4 sum = hfForm ? vec4(rgb(c), 1.0f) : c;
    vec4 n[4] = {a, b, e, f};
    for (int i = 0; i < 4; i++) {
        bool ok = high ? nr_closeHF(c, n[i], lt) : nr_close(c, n[i], lt);
        if (ok) sum += high ? vec4(rgb(n[i]), 1.0f) : n[i];
    }
    return nr_mean(sum, c);
}

vec4 nr_powerBlurFS(sampler src, float thresh, vec4 nf, bool hfForm, float moire)
{
    vec2 p = destCoord();
    vec2 cen = 2.0f * floor(p * 0.5f) + vec2(1.0f, 1.0f);
    vec2 b = floor(4.0f * (p - cen) + vec2(0.5f, 0.5f));
    float bx = b.x, by = b.y;
    vec4 n1 = nr_blockMean(src, cen + vec2(0.0f, 2.0f * by), nf);
    vec4 n2 = nr_blockMean(src, cen + vec2(bx, 2.0f * by), nf);
    vec4 n3 = nr_blockMean(src, cen + vec2(-bx, by), nf);
    vec4 n4 = nr_blockMean(src, cen + vec2(0.0f, by), nf);
    vec4 n5 = nr_blockMean(src, cen + vec2(bx, by), nf);
    vec4 n6 = nr_blockMean(src, cen + vec2(2.0f * bx, by), nf);
    vec4 n7 = nr_blockMean(src, cen + vec2(-bx, 0.0f), nf);
    vec4 n8 = nr_blockMean(src, cen, nf);
    vec4 n9 = nr_blockMean(src, cen + vec2(bx, 0.0f), nf);
    vec4 n10 = nr_blockMean(src, cen + vec2(2.0f * bx, 0.0f), nf);
    vec4 n11 = nr_blockMean(src, cen + vec2(0.0f, -by), nf);
    vec4 n12 = nr_blockMean(src, cen + vec2(bx, -by), nf);
    float t = thresh * thresh;
    vec3 pb1 = nr_fivePoint(n8, n4, n7, n9, n11, t, hfForm, moire);
    vec3 pb2 = nr_fivePoint(n4, n1, n3, n5, n8, t, hfForm, moire);
    vec3 pb3 = nr_fivePoint(n9, n5, n8, n10, n12, t, hfForm, moire);
    vec3 pb4 = nr_fivePoint(n5, n2, n4, n6, n9, t, hfForm, moire);
    vec3 colour = 0.5625f * pb1 + 0.1875f * (pb2 + pb3) + 0.0625f * pb4;
    return vec4(signed_sqr(colour.x), signed_sqr(colour.y), signed_sqr(colour.z), 1.0f);
}

kernel vec4 powerBlurFS(sampler src, float thresh, vec4 nf) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return nr_powerBlurFS(src, thresh, nf, false, 0.0f);
}

kernel vec4 powerBlurFSHF(sampler src, float thresh, vec4 nf, vec4 moire) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return nr_powerBlurFS(src, thresh, nf, true, moire.x);
}

kernel vec4 expandHalfSizeRGB(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return nr_upsample9331(src, destCoord());
}

kernel vec4 powerBlurY(sampler src, float threshold) __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 d = destCoord();
    float c = nr_at(src, d);
    float t = threshold * threshold;
    float sum = c;
    float count = 1.0f;
    for (int i = 0; i < 12; i++) {
        float v = nr_at(src, d + vec2(nr_diamond[2 * i], nr_diamond[2 * i + 1]));
        if ((v - c) * (v - c) < t) {
            sum += v;
            count += 1.0f;
        }
    }
    return vec4(sum / count, 0.0f, 0.0f, 1.0f);
}

// ---------------------------------------------------------------------------------------------------
// Boost curves: piecewise cubics k.x x^3 + k.y x^2 + k.z x + k.w, a line below 0 and a line above the
// last break that continues the last cubic.

float nr_cubic(vec4 k, float x)
{
    return ((k.x * x + k.y) * x + k.z) * x + k.w;
}

float nr_continue(vec4 k, float x, float at)
{
    float slope = (3.0f * k.x * at + 2.0f * k.y) * at + k.z;
    return nr_cubic(k, at) + (x - at) * slope;
}

float nr_boost(float x, vec4 breaks, vec4 c1, vec4 c2, vec4 c3, vec4 c4, float slopeBelow)
{
    if (x < 0.0f) return slopeBelow * x;
    if (x < breaks.x) return nr_cubic(c1, x);
    if (x < breaks.y) return nr_cubic(c2, x);
    if (x < breaks.z) return nr_cubic(c3, x);
    if (x < breaks.w) return nr_cubic(c4, x);
    return nr_continue(c4, x, 1.0f);
}

kernel vec4 boost(__sample s, vec4 breaks, vec4 c1, vec4 c2, vec4 c3, vec4 c4, float slopeBelow1)
    __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return vec4(nr_boost(s.x, breaks, c1, c2, c3, c4, slopeBelow1), nr_boost(s.y, breaks, c1, c2, c3, c4, slopeBelow1),
                nr_boost(s.z, breaks, c1, c2, c3, c4, slopeBelow1), s.w);
}

float nr_unboost(float x, vec4 b1, float b2, vec4 c1, vec4 c2, vec4 c3, vec4 c4, vec4 c5, vec4 c6, float slopeBelow)
{
    if (x < 0.0f) return slopeBelow * x;
    if (x < b1.x) return nr_cubic(c1, x);
    if (x < b1.y) return nr_cubic(c2, x);
    if (x < b1.z) return nr_cubic(c3, x);
    if (x < b1.w) return nr_cubic(c4, x);
    if (x < b2) return nr_cubic(c5, x);
    if (x < 1.0f) return nr_cubic(c6, x);
    return nr_continue(c6, x, 1.0f);
}

kernel vec4 inverseBoost(__sample s, vec4 breaks1, float breaks2, vec4 c1, vec4 c2, vec4 c3, vec4 c4, vec4 c5, vec4 c6,
                         float slopeBelow1) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return vec4(nr_unboost(s.x, breaks1, breaks2, c1, c2, c3, c4, c5, c6, slopeBelow1),
                nr_unboost(s.y, breaks1, breaks2, c1, c2, c3, c4, c5, c6, slopeBelow1),
                nr_unboost(s.z, breaks1, breaks2, c1, c2, c3, c4, c5, c6, slopeBelow1), s.w);
}
