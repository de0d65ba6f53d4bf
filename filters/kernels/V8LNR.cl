// Kernel group "V8LNR": the luminance noise reduction of process version 8, a five-level pyramid with
// direction-aware smoothing and sharpening of the details.
//
// Coordinates: d is the destination pixel centre; an offset (dx, dy) is in destination pixels, y up.
// sel(x, a, b) is a where x < 0, else b. Zero-length vectors normalise to zero.

float lnr_at(sampler s, vec2 p)
{
    return sample(s, samplerTransform(s, p)).r;
}

vec4 lnr_px(sampler s, vec2 p)
{
    return sample(s, samplerTransform(s, p));
}

float lnr_sel(float x, float a, float b)
{
    return x < 0.0f ? a : b;
}

vec2 lnr_sel2(float x, vec2 a, vec2 b)
{
    return x < 0.0f ? a : b;
}

vec2 lnr_unit(vec2 v)
{
    float l = length(v);
    return l > 0.0f ? v / l : vec2(0.0f, 0.0f);
}

// Clamp whose NaN answer is lo.
float lnr_clamp(float v, float lo, float hi)
{
    return v > lo ? (v < hi ? v : hi) : lo;
}

// The 5x5 neighbourhood w[(j + 2) * 5 + i + 2] = S(i, j) around p.
void lnr_window5(sampler s, vec2 p, float* w)
{
    sampleRectR(s, samplerTransform(s, p - vec2(2.0f, 2.0f)), 5, 5, w);
}

float lnr_robust(float a, float c, float b)
{
    float sg = a - b > 0.0f ? 1.0f : (a - b < 0.0f ? -1.0f : 0.0f);
    return sg * (abs(a - c) + abs(c - b));
}

// Direction derivative: (fx, fy) across an edge.
vec2 lnr_gradient(float* w)
{
    float c = w[12];
    float d2 = w[4 * 5 + 1] - w[0 * 5 + 3];
    float d3 = w[4 * 5 + 2] - w[0 * 5 + 2];
    float d4 = w[4 * 5 + 3] - w[0 * 5 + 1];
    float d6 = w[3 * 5 + 0] - w[1 * 5 + 4];
    float d10 = w[3 * 5 + 4] - w[1 * 5 + 0];
    float d11 = w[2 * 5 + 0] - w[2 * 5 + 4];
    float d7 = lnr_robust(w[3 * 5 + 1], c, w[1 * 5 + 3]);
    float d8 = lnr_robust(w[3 * 5 + 2], c, w[1 * 5 + 2]);
    float d9 = lnr_robust(w[3 * 5 + 3], c, w[1 * 5 + 1]);
    float d12 = lnr_robust(w[2 * 5 + 1], c, w[2 * 5 + 3]);
    float fx = -0.54470f * d12 - 0.17643f * (d7 - d9) - 0.04445f * d11 - 0.01801f * (d6 - d10) - 0.00900f * (d2 - d4);
    float fy = 0.54470f * d8 + 0.17643f * (d7 + d9) + 0.04445f * d3 + 0.01801f * (d2 + d4) + 0.00900f * (d6 + d10);
    return vec2(fx, fy);
}

// Expansion of a half-resolution input at d: the coarse sample at even pixels, the half-way values at
// odd ones.
float lnr_expand(sampler hsy, vec2 d)
{
    vec2 p = floor(d * 0.5f) + vec2(0.5f, 0.5f);
    float s[16];
    sampleRectR(hsy, samplerTransform(hsy, p - vec2(1.0f, 1.0f)), 4, 4, s);
    vec2 f = fract(d * 0.5f) - vec2(0.5f, 0.5f);
    if (f.y < 0.0f) {
        if (f.x < 0.0f) return s[5];
        return 0.54271f * (s[5] + s[6]) - 0.04271f * (s[4] + s[7]);
    }
    if (f.x < 0.0f) return 0.54271f * (s[5] + s[9]) - 0.04271f * (s[1] + s[13]);
    return 0.29453f * (s[5] + s[6] + s[9] + s[10]) -
           0.02318f * (s[1] + s[2] + s[4] + s[7] + s[8] + s[11] + s[13] + s[14]) +
           0.00182f * (s[0] + s[3] + s[12] + s[15]);
}

// Overshoot limiter with (lo, hi, limit) = roparms.rgb.
float lnr_limited(float x, vec4 ro)
{
    float sg = x < 0.0f ? -1.0f : 1.0f;
    return mix(x, sg * ro.z, smoothstep(ro.x, ro.y, abs(x)));
}

// Out-mask with (amount, attenuation) = omparms.rg.
float lnr_outmasked(float x, vec4 om)
{
    return x * max(0.0f, om.x * (1.0f - abs(x) * om.y));
}

// Weighted 3x3 sum at spacing 1.2 around q: centre, axial and diagonal weights.
float lnr_footprint(sampler s, vec2 q, float wc, float wa, float wd)
{
    float a = lnr_at(s, q + vec2(1.2f, 0.0f)) + lnr_at(s, q - vec2(1.2f, 0.0f)) + lnr_at(s, q + vec2(0.0f, 1.2f)) +
              lnr_at(s, q - vec2(0.0f, 1.2f));
    float g = lnr_at(s, q + vec2(1.2f, 1.2f)) + lnr_at(s, q + vec2(-1.2f, 1.2f)) + lnr_at(s, q + vec2(1.2f, -1.2f)) +
              lnr_at(s, q + vec2(-1.2f, -1.2f));
    return wc * lnr_at(s, q) + wa * a + wd * g;
}

// Threshold model (a + b Y + c Y^2) with its lower end and factor; a model at or below 0 counts as a
// tiny positive threshold.
vec2 lnr_mask_terms(vec4 model, float y)
{
    float th = max(model.x + model.y * y + model.z * y * y, 1e-10f);
    return vec2(0.625f * th, 1.333333f / th);
}

// The neighbour of the 3x3 neighbourhood with the largest curvature (a), centre first.
vec4 lnr_winner(sampler src, vec2 d, float* wb, float* wa)
{
    vec4 n[9];
    int k = 0;
    for (int j = 1; j >= -1; j--)
        for (int i = -1; i <= 1; i++) n[k++] = lnr_px(src, d + vec2((float)i, (float)j));
    vec4 win = n[4];
    for (int i = 0; i < 9; i++) {
        if (i == 4) continue;
        if (n[i].w - max(0.5f, win.w) >= 0.0f) win = n[i];
    }
    *wb = 0.25f * n[4].z + 0.125f * (n[1].z + n[3].z + n[5].z + n[7].z) + 0.0625f * (n[0].z + n[2].z + n[6].z + n[8].z);
    *wa = 0.25f * n[4].w + 0.125f * (n[1].w + n[3].w + n[5].w + n[7].w) + 0.0625f * (n[0].w + n[2].w + n[6].w + n[8].w);
    return win;
}

kernel vec4 extractY(__sample src, vec4 factors) __attribute__((outputFormat(kFLFormatRGh)))
{
    return vec4(dot(rgb(src), rgb(factors)), 0.0f, 0.0f, 1.0f);
}

// (Y, vector field, 1): across the edge where the variation along it exceeds thresh |G|, else along it.
// The probe steps along the edge are held within the three-pixel region.
kernel vec4 gaborToYAndVF(sampler src, float thresh) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    float w[25];
    lnr_window5(src, d, w);
    float c = w[12];
    vec2 across = lnr_gradient(w);
    vec2 along = vec2(-across.y, across.x);
    float mag = length(across);
    vec2 s1 = clamp(along, -1.5f, 1.5f);
    vec2 s2 = clamp(along * 2.0f, -3.0f, 3.0f);
    float dAlong = max(max(abs(lnr_at(src, d + s1) - c), abs(lnr_at(src, d - s1) - c)),
                       max(abs(lnr_at(src, d + s2) - c), abs(lnr_at(src, d - s2) - c)));
    vec2 field = lnr_sel2(thresh * mag - dAlong, across, along);
    return vec4(c, field.x, field.y, 1.0f);
}

// (smoothed Y, high-pass, 0.7 |G|, 1).
kernel vec4 gaborToSYAndG(sampler src, float smoothAmt, vec4 f1, vec4 f2) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    float w[25];
    lnr_window5(src, d, w);
    vec2 f = lnr_gradient(w);
    float mag = sqrt(f.x * f.x + f.y * f.y);
    float tmp = min((abs(f.x) + abs(f.y)) * 16.0f, 1.0f);
    tmp = tmp * tmp;
    f = f / max(mag, 0.000001f);
    float y = w[12];
    float ya = lnr_at(src, d + vec2(-f.y, f.x));
    float yb = lnr_at(src, d - vec2(-f.y, f.x));
    float blur = 0.5f * y + 0.25f * (ya + yb);
    float sy = mix(y, blur, tmp * smoothAmt);
    float axial1 = w[2 * 5 + 1] + w[2 * 5 + 3] + w[1 * 5 + 2] + w[3 * 5 + 2];
    float diag = w[1 * 5 + 1] + w[1 * 5 + 3] + w[3 * 5 + 1] + w[3 * 5 + 3];
    float axial2 = w[2 * 5 + 0] + w[2 * 5 + 4] + w[0 * 5 + 2] + w[4 * 5 + 2];
    float knight = w[0 * 5 + 1] + w[0 * 5 + 3] + w[4 * 5 + 1] + w[4 * 5 + 3] + w[1 * 5 + 0] + w[3 * 5 + 0] + w[1 * 5 + 4] +
                   w[3 * 5 + 4];
    float corner = w[0] + w[4] + w[20] + w[24];
    float b = f1.x * y + f1.y * axial1 + f1.z * diag + f1.w * axial2 + f2.x * knight + f2.y * corner;
    return vec4(sy, lnr_clamp(b, -0.015f, 0.015f), 0.7f * mag, 1.0f);
}

kernel vec4 gaborToVF(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    float w[25];
    lnr_window5(src, destCoord(), w);
    vec2 f = lnr_gradient(w);
    return vec4(0.0f, -f.y, f.x, 1.0f);
}

kernel vec4 reduce(sampler src) __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 q = destCoord() * 2.0f - vec2(0.5f, 0.5f);
    return vec4(lnr_footprint(src, q, 0.140625f, 0.1171875f, 0.09765625f), 0.0f, 0.0f, 1.0f);
}

kernel vec4 expandAndMakeD(sampler src, sampler hsy) __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 d = destCoord();
    return vec4(lnr_at(src, d) - lnr_expand(hsy, d), 0.0f, 0.0f, 1.0f);
}

kernel vec4 annealG(sampler src, sampler ysrc, vec4 threshmodel) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    vec2 t = lnr_mask_terms(threshmodel, lnr_at(ysrc, d));
    float b = lnr_px(src, d + vec2(0.5f, 0.5f)).z + lnr_px(src, d + vec2(-0.5f, 0.5f)).z +
              lnr_px(src, d + vec2(0.5f, -0.5f)).z + lnr_px(src, d + vec2(-0.5f, -0.5f)).z;
    vec4 c = lnr_px(src, d);
    c.z = lnr_clamp((b * b - t.x) * t.y, 0.0f, 1.0f);
    return c;
}

kernel vec4 annealGAndC(sampler src, sampler ysrc, vec4 threshmodel, float cfactor) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    vec2 t = lnr_mask_terms(threshmodel, lnr_at(ysrc, d));
    float g, c;
    vec4 win = lnr_winner(src, d, &g, &c);
    g = lnr_clamp((g * g - t.x) * t.y, 0.0f, 1.0f);
    c = lnr_clamp(c * cfactor, 0.0f, 1.0f);
    return vec4(win.x, win.y, max(g, c), win.w);
}

kernel vec4 annealC(sampler src, float cfactor) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    float g, c;
    vec4 win = lnr_winner(src, d, &g, &c);
    c = lnr_clamp(c * cfactor, 0.0f, 1.0f);
    return vec4(win.x, win.y, max(lnr_px(src, d).z, c), win.w);
}

kernel vec4 expandPlusDThruG(sampler hsy, sampler diff, sampler sdiff, sampler grad, vec4 parms, vec4 roparms, vec4 omparms) __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 d = destCoord();
    float s = lnr_expand(hsy, d);
    float du = mix(lnr_at(diff, d), lnr_at(sdiff, d), parms.z);
    float shd = lnr_limited(du, roparms);
    float dc = lnr_outmasked(du, omparms);
    float m = lnr_px(grad, d).z;
    float mu = mix(1.0f, m, parms.w);
    float md = mix(dc, du, mu);
    return vec4(lnr_clamp(s + md + shd * parms.y, 0.0f, 1.0f), 0.0f, 0.0f, 1.0f);
}

kernel vec4 expandPlusDThruG2(sampler hsy, sampler diff, sampler grad, vec4 parms, vec4 roparms, vec4 omparms) __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 d = destCoord();
    float s = lnr_expand(hsy, d);
    float dd = lnr_at(diff, d);
    float shd = lnr_limited(dd, roparms);
    float saf = parms.y * lnr_clamp(parms.z / s - parms.w, 0.0f, 1.0f);
    if (dd < 0.0f) shd = shd * (1.0f - saf);
    float dc = lnr_outmasked(dd, omparms);
    float m = lnr_px(grad, d).z;
    float md = mix(dc, dd, m);
    return vec4(s + md + m * shd * parms.x * (1.0f + saf), 0.0f, 0.0f, 1.0f);
}

kernel vec4 expandPlusDThruG3(sampler hsy, sampler diff, sampler sdiff, sampler grad, vec4 parms, vec4 roparms, vec4 omparms) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    float s = lnr_expand(hsy, d);
    float du = mix(lnr_at(diff, d), lnr_at(sdiff, d), 1.0f - parms.z);
    float shd = lnr_limited(du, roparms);
    float dc = lnr_outmasked(du, omparms);
    float saf = parms.w * lnr_clamp(parms.x / s - roparms.w, 0.0f, 1.0f);
    if (du < 0.0f) shd = shd * (1.0f - saf);
    float m = lnr_px(grad, d).z;
    float mu = mix(1.0f, m, 1.0f - parms.z);
    float md = mix(dc, du, mu);
    return vec4(s + md + mu * shd * parms.y * (1.0f + saf), 0.0f, mu, 1.0f);
}

kernel vec4 expandPlusDWithOverdrive(sampler hsy, sampler diff, float overdrive) __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 d = destCoord();
    return vec4(lnr_clamp(lnr_expand(hsy, d) + lnr_at(diff, d) * (1.0f + overdrive), 0.0f, 1.0f), 0.0f, 0.0f, 1.0f);
}

kernel vec4 FGN(sampler src) __attribute__((outputFormat(kFLFormatRh)))
{
    float b = lnr_footprint(src, destCoord(), 0.859375f, -0.1171875f, -0.09765625f);
    return vec4(lnr_clamp(b, -0.015f, 0.015f), 0.0f, 0.0f, 1.0f);
}

kernel vec4 addFGN(sampler src, sampler noise, sampler grad, float factor) __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 d = destCoord();
    return vec4(lnr_at(src, d) + lnr_at(noise, d) * factor * (1.0f - lnr_px(grad, d).z), 0.0f, 0.0f, 1.0f);
}

// The denoised colour: the chroma result rescaled to the denoised luminance; near-clipped colours keep
// their unfiltered luminance. The result is held within the half-float range.
kernel vec4 YAndRGBGather(sampler src, sampler osrc, sampler cnr, vec4 inverseKalvoFactors, vec3 lumfactors) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    float y0 = lnr_at(src, d);
    float yo = lnr_at(osrc, d);
    vec4 k = lnr_px(cnr, d);
    vec3 kk = rgb(k) * rgb(inverseKalvoFactors);
    float m = max(max(kk.x, kk.y), kk.z);
    y0 = mix(y0, yo, smoothstep(0.9f, 1.0f, m));
    float yc = dot(rgb(k), lumfactors);
    if (yc == 0.0f) yc = 0.0001f;
    vec3 o = kk * (y0 / yc);
    return vec4(lnr_clamp(o.x, -65504.0f, 65504.0f), lnr_clamp(o.y, -65504.0f, 65504.0f),
                lnr_clamp(o.z, -65504.0f, 65504.0f), 1.0f);
}

vec2 lnr_field(sampler s, vec2 p)
{
    return gb(lnr_px(s, p));
}

kernel vec4 smoothVF(sampler image) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    vec2 fc = lnr_field(image, d);
    vec2 u = lnr_unit(fc);
    u = lnr_unit(lnr_unit(lnr_field(image, d - u)) + 2.0f * u + lnr_unit(lnr_field(image, d + u)));
    vec2 fm2 = lnr_field(image, d - 2.0f * u);
    vec2 fm1 = lnr_field(image, d - u);
    vec2 fp1 = lnr_field(image, d + u);
    vec2 fp2 = lnr_field(image, d + 2.0f * u);
    vec2 w = fc + 0.5f * (fm1 + fp1);
    vec2 k1 = lnr_unit(fp1 + fp2);
    vec2 k2 = lnr_unit(fm2 + fm1);
    if (dot(k1, k2) < 0.1f) w = 0.5f * lnr_sel2(dot(k1 - k2, u), fm2 + fm1, fp1 + fp2);
    w = w * (length(fc) / max(length(w), 0.001f));
    if (dot(w, fc) < 0.0f) w = -w;
    vec2 nd = lnr_unit(w);
    vec2 np = vec2(-nd.y, nd.x);
    vec2 fa = lnr_field(image, d - np);
    vec2 fb = lnr_field(image, d + np);
    if (length(lnr_unit(fa) + lnr_unit(fb)) < 0.8f) w = max(length(fa), length(fb)) * nd;
    return vec4(0.0f, w.x, w.y, 1.0f);
}

kernel vec4 VFToGDIR(__sample image) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 v = gb(image);
    vec2 u = lnr_unit(v);
    return vec4(u.x, u.y, 0.7f * length(v), 1.0f);
}

kernel vec4 DIRToC(sampler dir, sampler ys, vec4 params) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    vec4 c = lnr_px(dir, d);
    vec2 u = rg(c);
    u = lnr_unit(0.5f * u + 0.25f * (rg(lnr_px(dir, d - u)) + rg(lnr_px(dir, d + u))));
    u = lnr_unit(0.375f * u + 0.25f * (rg(lnr_px(dir, d - u)) + rg(lnr_px(dir, d + u))) +
                 0.0625f * (rg(lnr_px(dir, d - 2.0f * u)) + rg(lnr_px(dir, d + 2.0f * u))));
    vec2 w0 = u * c.z;
    float unit = 0.0f;
    float scaled = 0.0f;
    for (int k = 1; k <= 8; k++) {
        vec4 a = lnr_px(dir, d - (float)k * u);
        vec4 b = lnr_px(dir, d + (float)k * u);
        float cu = max(min(dot(rg(a), u), dot(rg(b), u)), 0.0f);
        float c2 = cu * cu;
        float c4 = c2 * c2;
        unit += c4 * c4;
        scaled += max(min(dot(rg(a) * a.z, w0), dot(rg(b) * b.z, w0)), 0.0f);
    }
    unit = 0.125f * unit;
    scaled = 50.0f * scaled;
    float y = lnr_at(ys, d);
    float thresh = params.x + params.y * y + params.z * y * y;
    float curvature = lnr_clamp(lnr_sel(scaled - thresh, 0.0f, unit), 0.0f, 1.0f);
    vec2 m = mix(rg(c), u, curvature);
    return vec4(m.x, m.y, c.z, curvature);
}

kernel vec4 mergeHC(sampler f, sampler h) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    vec4 hv = lnr_px(h, d * 0.5f + vec2(0.25f, 0.25f));
    vec4 fv = lnr_px(f, d);
    vec2 hd = lnr_unit(rg(hv));
    float hc = min(2.0f * hv.w, 1.0f);
    vec2 dd = lnr_sel2(hc - fv.w, rg(fv), hd);
    return vec4(dd.x, dd.y, fv.z, max(hc, fv.w));
}

kernel vec4 smoothD(sampler src, sampler dir, float sa, float sb) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    vec4 c = lnr_px(src, d);
    vec2 u = rg(lnr_px(dir, d));
    return vec4(sa * c.x + sb * (lnr_at(src, d + u) + lnr_at(src, d - u)), c.y, c.z, 1.0f);
}

float lnr_blur3(sampler src, vec2 p, vec2 off)
{
    return 0.5f * lnr_at(src, p) + 0.25f * (lnr_at(src, p + off) + lnr_at(src, p - off));
}

// One directional smoothing pass: three-tap blurs along the direction on the centre line and the lines
// one step across, the centre sharpened by their difference where the local contrast allows, blended in
// where the curvature reaches parms.g. parms2 = (step across, contrast floor, contrast gain, anti-bloom
// limit); the anti-bloom form lowers the blend where the centre line's own spread is large.
vec4 lnr_smoothDSharpen(sampler src, sampler dir, vec4 parms, vec4 parms2, bool antiBloom)
{
    vec2 d = destCoord();
    vec4 c = lnr_px(src, d);
    vec4 g = lnr_px(dir, d);
    vec2 off = rg(g) * parms.x;
    vec2 perp = vec2(g.y, -g.x) * parms2.x;
    float sm2 = lnr_blur3(src, d, off);
    float sm1 = lnr_blur3(src, d - perp, off);
    float sm3 = lnr_blur3(src, d + perp, off);
    float hf = (0.5f * sm2 - 0.25f * (sm1 + sm3)) * g.w;
    float sg = hf < 0.0f ? -1.0f : 1.0f;
    hf = sg * min(abs(hf), 0.005f);
    float del = max(max(sm1, sm2), sm3) - min(min(sm1, sm2), sm3);
    hf = hf * lnr_clamp(0.5f + (del - parms2.y) * parms2.z, 0.0f, 1.0f);
    sm2 = sm2 + hf * parms.w;
    float blend = parms.z;
    if (antiBloom) {
        float a = lnr_at(src, d + off);
        float b = lnr_at(src, d - off);
        float spread = max(max(c.x, a), b) - min(min(c.x, a), b);
        blend = parms.z * lnr_clamp(3.0f * (parms2.w - spread), 0.0f, 1.0f);
    }
    c.x = lnr_sel(g.w - parms.y, c.x, mix(c.x, sm2, blend));
    return c;
}

kernel vec4 smoothDSharpen(sampler src, sampler dir, vec4 parms, vec3 parms2) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return lnr_smoothDSharpen(src, dir, parms, vec4(parms2, 0.0f), false);
}

kernel vec4 smoothDSharpenAntiBloom(sampler src, sampler dir, vec4 parms, vec4 parms2) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return lnr_smoothDSharpen(src, dir, parms, parms2, true);
}
