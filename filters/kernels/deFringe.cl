// Kernel source "deFringe" of the defringe filter: lateral and axial fringe removal along the gradient
// direction.
//
// Designed here:
// - havg and lavg (lateral): the sample at k (0 < |k| <= w) weighs its flag times the mean of the flags
//   from it to the far end of its side times the mean of the flags from the centre to it, so samples
//   inside a run of their own kind, away from the transition, count most; the centre weighs its flag.
// - Notch detectors: the centre sum weighs the flags at 0, +-1, +-2, +-3 by 0.3125, 0.234375, 0.09375,
//   0.015625 (sum 1); each side sum weighs the other kind's flags at 4, 3 and 5, 2, 1 steps out by
//   0.3125, 0.234375, 0.09375, 0.03125, divided by their sum.
// - Red-dominated: red above 1.5 times the larger of green and blue. Saturation: (max - min) / max.

float df_luma(vec3 c)
{
    return 0.299f * c.x + 0.587f * c.y + 0.114f * c.z;
}

vec3 df_keepLuma(vec3 c, vec3 s)
{
    float ys = df_luma(s);
    float k = ys / df_luma(c);
    if (!(ys >= 0.000001f) || !(k > 0.0f && k < 8.0f)) return s;
    return c * k;
}

float df_saturation(vec3 c)
{
    float hi = max(c.x, max(c.y, c.z));
    float lo = min(c.x, min(c.y, c.z));
    return hi > 0.0f ? (hi - lo) / hi : 0.0f;
}

vec2 df_direction(vec4 v)
{
    return vec2(floor(v.x * 2.0f - 1.0f + 0.5f), floor(v.y * 2.0f - 1.0f + 0.5f));
}

// The reach w = floor(width + 0.5) (at most limit; NaN and negative widths reach nothing) and the
// direction at p; false where nothing is to be done (no reach, no direction).
bool df_setup(sampler dirs, vec2 p, float width, float limit, int* w, vec2* dir)
{
    float wf = width >= 0.0f ? floor(width + 0.5f) : 0.0f;
    *w = (int)min(wf, limit);
    *dir = df_direction(sample(dirs, samplerTransform(dirs, p)));
    return *w >= 1 && (dir->x != 0.0f || dir->y != 0.0f);
}

// Weighted sum of the flags f[5 + k] at the offsets of one notch lobe (side 0 = the centre lobe).
float df_lobe(float* f, int side)
{
    if (side == 0)
        return 0.3125f * f[5] + 0.234375f * (f[4] + f[6]) + 0.09375f * (f[3] + f[7]) + 0.015625f * (f[2] + f[8]);
    int c = 5 + 4 * side;
    float s = 0.3125f * f[c] + 0.234375f * (f[c - side] + (side > 0 ? f[10] : f[0])) + 0.09375f * f[c - 2 * side] +
              0.03125f * f[c - 3 * side];
    return s / 0.90625f;
}

kernel vec4 deFringeNlimited(sampler src, sampler mask, sampler dirs, sampler corrected, float width) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 p = destCoord();
    vec4 s = sample(src, samplerTransform(src, p));
    int w;
    vec2 dir;
    if (!df_setup(dirs, p, width, 5.0f, &w, &dir)) return s;
    float m = sample(mask, samplerTransform(mask, p)).y;
    vec3 c[11];
    for (int k = -5; k <= 5; k++) c[k + 5] = rgb(sample(corrected, samplerTransform(corrected, p + dir * (float)k)));
    float lo = 1.0e30f;
    float hi = -1.0e30f;
    for (int k = -w; k <= w; k++) {
        lo = min(lo, c[k + 5].y);
        hi = max(hi, c[k + 5].y);
    }
    float thr = sqrt(max(lo, 0.0001f) * max(hi, 0.0001f));
    float h[11];
    float l[11];
    for (int i = 0; i < 11; i++) {
        h[i] = c[i].y > thr ? 1.0f : 0.0f;
        l[i] = 1.0f - h[i];
    }
    vec3 hs = c[5] * h[5];
    vec3 ls = c[5] * l[5];
    float hw = h[5];
    float lw = l[5];
    for (int k = 1; k <= w; k++)
        for (int side = -1; side <= 1; side += 2) {
            float outH = 0.0f;
            float outL = 0.0f;
            for (int j = k; j <= w; j++) {
                outH += h[5 + side * j];
                outL += l[5 + side * j];
            }
            float inH = 0.0f;
            float inL = 0.0f;
            for (int j = 0; j <= k; j++) {
                inH += h[5 + side * j];
                inL += l[5 + side * j];
            }
            float kh = h[5 + side * k] * outH / (float)(w - k + 1) * inH / (float)(k + 1);
            float kl = l[5 + side * k] * outL / (float)(w - k + 1) * inL / (float)(k + 1);
            hs += c[5 + side * k] * kh;
            ls += c[5 + side * k] * kl;
            hw += kh;
            lw += kl;
        }
    if (!(hw > 0.0f) || !(lw > 0.0f)) return s;
    vec3 havg = hs / hw;
    vec3 lavg = ls / lw;
    float contrast = hi / max(lo, 0.00001f);
    float jsum = 0.0f;
    for (int k = 1; k <= w; k++) jsum += h[5 - k] - h[5 + k];
    float frac = clamp((contrast - 3.0f) * 0.5f, 0.0f, 1.0f) * clamp(abs(jsum) / ((float)w * 0.5f), 0.0f, 1.0f) * m;
    float n1 = clamp((df_lobe(h, 0) * df_lobe(l, -1) * df_lobe(l, 1) - 0.05f) * 3.0f, 0.0f, 1.0f) * m;
    float n2 = clamp((df_lobe(l, 0) * df_lobe(h, -1) * df_lobe(h, 1) - 0.05f) * 3.0f, 0.0f, 1.0f) * m;
    float g = c[5].y;
    vec3 cn = lavg + (havg - lavg) * ((g - lo) / max(hi - lo, 0.000001f));
    bool redHigh = havg.x > 1.5f * max(havg.y, havg.z);
    if (!redHigh && h[5] > 0.0f) {
        float a = n1 * clamp((g - 0.3f) * 10.0f + 0.5f, 0.0f, 1.0f) * clamp((0.5f - df_saturation(havg)) * 5.0f + 0.5f, 0.0f, 1.0f);
        float y = df_luma(cn);
        cn = mix(cn, vec3(y, y, y), a);
        frac = max(frac, a);
    }
    if ((lavg.x < 2.0f * lavg.y || lavg.x < 2.0f * lavg.z) && (lavg.y < 2.0f * lavg.x || lavg.y < 2.0f * lavg.z)) {
        float a = n2 * clamp((0.5f - df_saturation(lavg)) * 5.0f + 0.5f, 0.0f, 1.0f);
        float y = df_luma(cn);
        cn = mix(cn, vec3(y, y, y), a);
        frac = max(frac, a);
    }
    vec3 r = rgb(s) + (cn - rgb(s)) * frac;
    return vec4(df_keepLuma(r, rgb(s)), s.w);
}

// Axial fringes: up to 13 samples per side; the averages come from the far edge of the window only.
kernel vec4 deFringeAxial(sampler src, sampler mask, sampler dirs, float width) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 p = destCoord();
    vec4 s = sample(src, samplerTransform(src, p));
    int w;
    vec2 dir;
    if (!df_setup(dirs, p, width, 13.0f, &w, &dir)) return s;
    float m = sample(mask, samplerTransform(mask, p)).y;
    vec3 c[27];
    for (int k = -w; k <= w; k++) c[k + 13] = rgb(sample(src, samplerTransform(src, p + dir * (float)k)));
    float lo = 1.0e30f;
    float hi = -1.0e30f;
    for (int k = -w; k <= w; k++) {
        lo = min(lo, c[k + 13].y);
        hi = max(hi, c[k + 13].y);
    }
    float thr = pow(max(lo, 0.0001f) * max(hi, 0.0001f) * max(hi, 0.0001f), 1.0f / 3.0f);
    vec3 hs = vec3(0.0f, 0.0f, 0.0f);
    vec3 ls = vec3(0.0f, 0.0f, 0.0f);
    float hw = 0.0f;
    float lw = 0.0f;
    float jsum = 0.0f;
    float fw = width;
    for (int k = 0; k <= w; k++) {
        bool counts = k == 0 ? fw < 2.5f : ((float)k - 0.5f < fw && fw < min((float)k + 2.5f, 13.5f));
        for (int side = -1; side <= 1; side += 2) {
            if (k == 0 && side > 0) break;
            vec3 v = c[13 + side * k];
            bool high = v.y > thr;
            if (k > 0) jsum += high ? -(float)side : 0.0f;
            if (!counts) continue;
            if (high) {
                hs += v;
                hw += 1.0f;
            } else {
                ls += v;
                lw += 1.0f;
            }
        }
    }
    if (!(hw > 0.0f) || !(lw > 0.0f)) return s;
    vec3 havg = hs / hw;
    vec3 lavg = ls / lw;
    float contrast = hi / max(lo, 0.00001f);
    float bc = clamp((contrast - 6.0f) * 0.5f + 0.5f, 0.0f, 1.0f) * clamp((hi - 0.7f) * 5.0f + 0.5f, 0.0f, 1.0f);
    float frac = max(clamp((contrast - 3.0f) * 0.5f, 0.0f, 1.0f) * abs(jsum) / (float)w, bc) * m;
    float g = c[13].y;
    vec3 cn = df_keepLuma(lavg + (havg - lavg) * ((g - lo) / max(hi - lo, 0.000001f)), rgb(s));
    return vec4(rgb(s) + (cn - rgb(s)) * (frac * bc), s.w);
}
