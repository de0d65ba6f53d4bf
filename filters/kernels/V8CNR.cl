// Kernel group "V8CNR": the chroma noise reduction of process version 8.
//
// The power blurs average the centre c with the neighbours of a twelve-point set (spacing s = v1.w)
// that differ from it by less than a threshold t = a + b Y + c Y^2 ((a, b, c) = v2.xyz, Y the BT.601
// luma of c):
// - base rule: |(v - c) nf|^2 < t with nf = v1.xyz;
// - moire rule (where c.a > 1/256, the high-frequency measure): ((dR + dB)^2) / 4 + dG^2 < max(t, mA^2 c.a)
//   with mA = v2.w, and the neighbour's own alpha above 1/256.
// "HF" forms use the moire rule where it applies and keep c.a; "HFi" forms blend the base result and the
// moire result by their t argument. Plain forms write alpha 1.

constant float cnr_offsets[24] = {0.0f,  2.0f, -1.0f, 1.0f,  0.0f, 1.0f,  1.0f,  1.0f, -2.0f, 0.0f,  -1.0f, 0.0f,
                                  1.0f,  0.0f, 2.0f,  0.0f, -1.0f, -1.0f, 0.0f, -1.0f, 1.0f, -1.0f, 0.0f,  -2.0f};
// The four nearest neighbours among them.
constant int cnr_nearest[4] = {2, 5, 6, 9};

float cnr_luma(vec3 c)
{
    return 0.299f * c.x + 0.587f * c.y + 0.114f * c.z;
}

float cnr_threshold(vec4 v2, vec3 c)
{
    float y = cnr_luma(c);
    return v2.x + v2.y * y + v2.z * y * y;
}

vec4 cnr_px(sampler s, vec2 p)
{
    return sample(s, samplerTransform(s, p));
}

void cnr_neighbours(sampler src, vec2 d, float s, vec4* nb)
{
    for (int i = 0; i < 12; i++) nb[i] = cnr_px(src, d + vec2(cnr_offsets[2 * i], cnr_offsets[2 * i + 1]) * s);
}

bool cnr_admits(vec4 c, vec4 v, vec3 nf, float limit, bool moire)
{
    vec3 dv = rgb(v) - rgb(c);
    if (moire) {
        if (!(v.w > 0.00390625f)) return false;
        float q = dv.x + dv.z;
        return q * q * 0.25f + dv.y * dv.y < limit;
    }
    vec3 w = dv * nf;
    return dot(w, w) < limit;
}

// Mean RGB of c and the admitted neighbours; count includes the centre. With earlyOut, c alone when none
// of the four nearest neighbours is admitted.
vec3 cnr_mean(vec4 c, vec4* nb, vec3 nf, float limit, bool moire, bool earlyOut, float* count)
{
    if (earlyOut) {
        float n4 = 1.0f;
        for (int i = 0; i < 4; i++)
            if (cnr_admits(c, nb[cnr_nearest[i]], nf, limit, moire)) n4 += 1.0f;
        if (n4 <= 1.5f) {
            *count = 1.0f;
            return rgb(c);
        }
    }
    vec3 sum = rgb(c);
    float n = 1.0f;
    for (int i = 0; i < 12; i++)
        if (cnr_admits(c, nb[i], nf, limit, moire)) {
            sum += rgb(nb[i]);
            n += 1.0f;
        }
    *count = n;
    return sum / n;
}

bool cnr_high(vec4 c)
{
    return c.w > 0.00390625f;
}

// Plain, HF (mode 1) and HFi (mode 2) forms of the plain and early-out blurs.
vec4 cnr_blur(sampler src, vec4 v1, vec4 v2, float t, int mode, bool earlyOut)
{
    vec2 d = destCoord();
    vec4 c = cnr_px(src, d);
    vec4 nb[12];
    cnr_neighbours(src, d, v1.w, nb);
    vec3 nf = rgb(v1);
    float th = cnr_threshold(v2, rgb(c));
    float n;
    vec3 base = cnr_mean(c, nb, nf, th, false, earlyOut, &n);
    if (mode == 0) return vec4(base, 1.0f);
    if (!cnr_high(c)) return vec4(base, c.w);
    vec3 hf = cnr_mean(c, nb, nf, max(th, v2.w * v2.w * c.w), true, earlyOut, &n);
    if (mode == 1) return vec4(hf, c.w);
    return vec4(mix(base, hf, t), c.w);
}

float cnr_range(vec3 c)
{
    return max(max(c.x, c.y), c.z) - min(min(c.x, c.y), c.z);
}

// Early-out blur with a neutral second threshold: p = (factor, neutral range, t, 0).
vec4 cnr_blur2(sampler src, vec4 v1, vec4 v2, vec4 p, int mode)
{
    vec2 d = destCoord();
    vec4 c = cnr_px(src, d);
    vec4 nb[12];
    cnr_neighbours(src, d, v1.w, nb);
    vec3 nf = rgb(v1);
    float t1 = cnr_threshold(v2, rgb(c));
    float t2 = t1 * p.x;
    if (mode != 0) t2 = t2 * t2;
    float n;
    vec3 c1, c2;
    vec3 moire = rgb(c);
    bool high = mode != 0 && cnr_high(c);
    if (high) moire = cnr_mean(c, nb, nf, max(t2, v2.w * v2.w * c.w), true, false, &n);
    if (mode == 1 && high) {
        c1 = moire;
        c2 = rgb(c);
    } else {
        c1 = cnr_mean(c, nb, nf, t1, false, false, &n);
        c2 = cnr_mean(c, nb, nf, t2, false, false, &n);
    }
    float av = (c.x + c.y + c.z) * 0.33333f;
    bool neutral = cnr_range(rgb(c)) < p.y * av && cnr_range(c2) < cnr_range(c1);
    if (mode != 0 && !(c.w >= 0.00390625f)) neutral = false;
    vec3 r = neutral ? c2 : c1;
    if (mode == 2 && high) r = mix(r, moire, p.z);
    float n4 = 1.0f;
    for (int i = 0; i < 4; i++)
        if (cnr_admits(c, nb[cnr_nearest[i]], nf, t1, false)) n4 += 1.0f;
    if (n4 <= 1.5f) r = rgb(c);
    return vec4(r, mode == 0 ? 1.0f : c.w);
}

float cnr_ratio(float a, float b)
{
    float q = a / max(b, 0.000001f);
    return max(q, 1.0f / q);
}

float cnr_sqrt(float v)
{
    return sqrt(max(v, 0.0f));
}

// How much of a speckle the centre is (0 or 1) by the enabled suppressors; av4 is the mean of the four
// nearest neighbours, count the admitted blur neighbours with the centre.
float cnr_speckle(sampler src, vec2 d, vec4 c, vec3 av4, float count, vec4 s1, vec4 s2, vec4 s3, vec4 s4)
{
    float lo = 1e30f, hi = -1e30f;
    for (int j = -1; j <= 1; j++)
        for (int i = -1; i <= 1; i++) {
            float y = cnr_luma(rgb(cnr_px(src, d + vec2((float)i, (float)j))));
            lo = min(lo, y);
            hi = max(hi, y);
        }
    float lcon = cnr_sqrt(hi) - cnr_sqrt(lo);
    float ya = cnr_luma(av4);
    float yc = cnr_luma(rgb(c));
    float speckle = 0.0f;
    if (s1.y != 0.0f && ya <= s1.z && yc >= ya * s1.w) speckle = 1.0f;
    float rr = cnr_ratio(c.x, av4.x), rg = cnr_ratio(c.y, av4.y), rb = cnr_ratio(c.z, av4.z);
    if (s2.x != 0.0f) {
        float mx = max(max(av4.x, av4.y), av4.z), mn = min(min(av4.x, av4.y), av4.z);
        bool unsaturated = cnr_sqrt(mx) - cnr_sqrt(mn) <= s2.y * cnr_sqrt(mx);
        bool pop = max(rr, rb) >= rg * s2.z;
        if (unsaturated && pop && lcon <= s2.w && count <= s3.x && ya >= s1.z) speckle = 1.0f;
    }
    if (s3.y != 0.0f) {
        bool red = rr >= max(rg, rb) * s3.z;
        bool blue = av4.z >= max(av4.x, av4.y) * s3.w;
        if (red && blue && lcon <= s4.x) speckle = 1.0f;
    }
    return speckle;
}

// The despeckle form of the half-scale pass; t of the HFi form is s4.y.
vec4 cnr_despeckle(sampler src, vec4 v1, vec4 v2, vec4 s1, vec4 s2, vec4 s3, vec4 s4, int mode)
{
    vec2 d = destCoord();
    vec4 c = cnr_px(src, d);
    vec4 nb[12];
    cnr_neighbours(src, d, v1.w, nb);
    vec3 nf = rgb(v1);
    float th = cnr_threshold(v2, rgb(c));
    vec3 av4 = 0.25f * (rgb(nb[2]) + rgb(nb[5]) + rgb(nb[6]) + rgb(nb[9]));
    float n;
    vec3 base = cnr_mean(c, nb, nf, th, false, false, &n);
    float sp = cnr_speckle(src, d, c, av4, n, s1, s2, s3, s4);
    vec3 plain = mix(base, av4, sp);
    if (mode == 0) return vec4(plain, 1.0f);
    if (!cnr_high(c)) return vec4(th == 0.0f ? rgb(c) : plain, c.w);
    float sat = 0.0f;
    for (int i = 0; i < 4; i++) {
        vec3 v = rgb(nb[cnr_nearest[i]]);
        float mx = max(max(v.x, v.y), v.z);
        float mn = min(min(v.x, v.y), v.z);
        sat = max(sat, mx > 0.0f ? (mx - mn) / mx : 0.0f);
    }
    vec3 hf;
    if (sat < 0.5f)
        hf = cnr_mean(c, nb, nf, th * 10.0f, false, false, &n);
    else
        hf = cnr_mean(c, nb, nf, max(th, v2.w * v2.w * c.w), true, false, &n);
    hf = mix(hf, av4, sp);
    if (mode == 1) return vec4(hf, c.w);
    return vec4(mix(plain, hf, s4.y), c.w);
}

kernel vec4 powerBlurL(sampler src, vec4 v1, vec4 v2, float t) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return cnr_blur(src, v1, v2, t, 0, false);
}

kernel vec4 powerBlurLHF(sampler src, vec4 v1, vec4 v2, float t) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return cnr_blur(src, v1, v2, t, 1, false);
}

kernel vec4 powerBlurLHFi(sampler src, vec4 v1, vec4 v2, float t) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return cnr_blur(src, v1, v2, t, 2, false);
}

kernel vec4 powerBlurEarlyOutL(sampler src, vec4 v1, vec4 v2, float t) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return cnr_blur(src, v1, v2, t, 0, true);
}

kernel vec4 powerBlurEarlyOutLHF(sampler src, vec4 v1, vec4 v2, float t) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return cnr_blur(src, v1, v2, t, 1, true);
}

kernel vec4 powerBlurEarlyOutLHFi(sampler src, vec4 v1, vec4 v2, float t) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return cnr_blur(src, v1, v2, t, 2, true);
}

kernel vec4 powerBlurEarlyOut2L(sampler src, vec4 v1, vec4 v2, vec4 p) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return cnr_blur2(src, v1, v2, p, 0);
}

kernel vec4 powerBlurEarlyOut2LHF(sampler src, vec4 v1, vec4 v2, vec4 p) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return cnr_blur2(src, v1, v2, p, 1);
}

kernel vec4 powerBlurEarlyOut2LHFi(sampler src, vec4 v1, vec4 v2, vec4 p) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return cnr_blur2(src, v1, v2, p, 2);
}

kernel vec4 powerBlurDespeckleL(sampler src, vec4 v1, vec4 v2, vec4 s1, vec4 s2, vec4 s3, vec4 s4) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return cnr_despeckle(src, v1, v2, s1, s2, s3, s4, 0);
}

kernel vec4 powerBlurDespeckleLHF(sampler src, vec4 v1, vec4 v2, vec4 s1, vec4 s2, vec4 s3, vec4 s4) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return cnr_despeckle(src, v1, v2, s1, s2, s3, s4, 1);
}

kernel vec4 powerBlurDespeckleLHFi(sampler src, vec4 v1, vec4 v2, vec4 s1, vec4 s2, vec4 s3, vec4 s4) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return cnr_despeckle(src, v1, v2, s1, s2, s3, s4, 2);
}

// One sample at the shared corner of each 2x2 block, times nv.
kernel vec4 extractHRGB(sampler src, vec4 nv, vec4 p) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec4 c = cnr_px(src, destCoord() * 2.0f);
    return vec4(rgb(c) * rgb(nv), 1.0f);
}

float cnr_saturation(vec3 v)
{
    float mx = max(max(v.x, v.y), v.z);
    float mn = min(min(v.x, v.y), v.z);
    return mx > 0.0f ? (mx - mn) / mx : 0.0f;
}

// The same with the high-frequency measure of the greens around the corner in alpha; p = (factor, gs).
kernel vec4 extractHRGBHF(sampler src, vec4 nv, vec4 p) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 q = destCoord() * 2.0f;
    vec3 n = rgb(nv);
    vec3 c = rgb(cnr_px(src, q)) * n;
    vec3 k[8];
    k[0] = rgb(cnr_px(src, q + vec2(-1.5f, -1.5f) * p.y)) * n;
    k[1] = rgb(cnr_px(src, q + vec2(0.5f, -1.5f) * p.y)) * n;
    k[2] = rgb(cnr_px(src, q + vec2(-0.5f, -0.5f) * p.y)) * n;
    k[3] = rgb(cnr_px(src, q + vec2(1.5f, -0.5f) * p.y)) * n;
    k[4] = rgb(cnr_px(src, q + vec2(-1.5f, 0.5f) * p.y)) * n;
    k[5] = rgb(cnr_px(src, q + vec2(0.5f, 0.5f) * p.y)) * n;
    k[6] = rgb(cnr_px(src, q + vec2(-0.5f, 1.5f) * p.y)) * n;
    k[7] = rgb(cnr_px(src, q + vec2(1.5f, 1.5f) * p.y)) * n;
    float d1 = 0.25f * (k[6].y + k[7].y + k[2].y + k[3].y) - k[5].y;
    float d2 = 0.25f * (k[4].y + k[5].y + k[0].y + k[1].y) - k[2].y;
    float sat = 0.0f;
    vec3 mean = vec3(0.0f, 0.0f, 0.0f);
    for (int i = 0; i < 8; i++) {
        sat = max(sat, cnr_saturation(k[i]));
        mean += k[i];
    }
    mean = mean * 0.125f;
    vec3 var = vec3(0.0f, 0.0f, 0.0f);
    for (int i = 0; i < 8; i++) var += (k[i] - mean) * (k[i] - mean);
    var = var * 0.125f;
    float factor = sat < 0.5f ? 3.0f * p.x : p.x;
    float a = clamp((d1 * d1 + d2 * d2) * factor, 0.0f, 1.0f);
    if (!(a == a)) a = 0.0f;
    if (1000.0f * length(var) > 0.1f && !(a > 0.1f)) a = 0.0f;
    return vec4(c, a);
}

kernel vec4 highFrequencyIntoAlpha(sampler src, vec4 nv, float factor, float gs) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    vec4 c = cnr_px(src, d);
    float g = 0.25f * (cnr_px(src, d + vec2(gs, gs)).y + cnr_px(src, d + vec2(-gs, gs)).y +
                       cnr_px(src, d + vec2(gs, -gs)).y + cnr_px(src, d + vec2(-gs, -gs)).y);
    float dd = g - c.y;
    float a = clamp(2.0f * dd * dd * factor, 0.0f, 1.0f);
    if (!(a == a)) a = 0.0f;
    return vec4(rgb(c), a);
}

// Thresholded mean of a cell centre and its four cross neighbours at spacing b.
vec3 cnr_cross(sampler src, vec2 q, vec2 b, vec4 v1, vec4 v2, vec4 nv, bool moire)
{
    vec4 c = cnr_px(src, q) * nv;
    vec4 nb[4];
    nb[0] = cnr_px(src, q + vec2(b.x, 0.0f)) * nv;
    nb[1] = cnr_px(src, q - vec2(b.x, 0.0f)) * nv;
    nb[2] = cnr_px(src, q + vec2(0.0f, b.y)) * nv;
    nb[3] = cnr_px(src, q - vec2(0.0f, b.y)) * nv;
    float th = cnr_threshold(v2, rgb(c));
    bool high = moire && cnr_high(c);
    float limit = high ? max(th, v1.y * v1.y * v2.w * v2.w * c.w) : th;
    vec3 sum = rgb(c);
    float n = 1.0f;
    for (int i = 0; i < 4; i++)
        if (cnr_admits(c, nb[i], rgb(v1), limit, high)) {
            sum += rgb(nb[i]);
            n += 1.0f;
        }
    return sum / n;
}

vec4 cnr_fullSize(sampler src, vec4 v1, vec4 v2, vec4 nv, bool moire)
{
    vec2 p = destCoord();
    vec2 cen = floor(p * 0.5f) * 2.0f + vec2(1.0f, 1.0f);
    vec2 b = floor((p - cen) * 4.0f + vec2(0.5f, 0.5f));
    vec3 r = 0.5625f * cnr_cross(src, cen, b, v1, v2, nv, moire) +
             0.1875f * cnr_cross(src, cen + vec2(0.0f, b.y), b, v1, v2, nv, moire) +
             0.1875f * cnr_cross(src, cen + vec2(b.x, 0.0f), b, v1, v2, nv, moire) +
             0.0625f * cnr_cross(src, cen + b, b, v1, v2, nv, moire);
    return vec4(r, 1.0f);
}

kernel vec4 powerBlurLFS(sampler src, vec4 v1, vec4 v2, vec4 nv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return cnr_fullSize(src, v1, v2, nv, false);
}

kernel vec4 powerBlurLFSHF(sampler src, vec4 v1, vec4 v2, vec4 nv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return cnr_fullSize(src, v1, v2, nv, true);
}

// Bilinear doubling: the nearest half-size pixel, its two side neighbours toward the output pixel and
// the diagonal one.
kernel vec4 expandHRGB(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    vec2 q = floor(d * 0.5f) + vec2(0.5f, 0.5f);
    vec2 f = fract(d * 0.5f) - vec2(0.5f, 0.5f);
    vec2 s = vec2(f.x < 0.0f ? -1.0f : 1.0f, f.y < 0.0f ? -1.0f : 1.0f);
    return 0.5625f * cnr_px(src, q) + 0.1875f * (cnr_px(src, q + vec2(s.x, 0.0f)) + cnr_px(src, q + vec2(0.0f, s.y))) +
           0.0625f * cnr_px(src, q + s);
}

kernel vec4 multiplyByNeutralFactors(__sample s, vec4 nv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return s * nv;
}
