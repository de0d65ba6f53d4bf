// Kernel source "fringeDirections" of the defringe filter: the tone boost, gradient directions and
// magnitudes, the lateral displacement of the red and blue edges against green, its correction, and the
// direction images thickened over discs.
//
// A directions image holds the quantised unit step (dx, dy), components -1, 0 or 1, as
// ((dx + 1) / 2, (dy + 1) / 2) and the gradient magnitude ^ 2.2 of green in the third component.

vec2 fd_direction(vec4 v)
{
    return vec2(floor(v.x * 2.0f - 1.0f + 0.5f), floor(v.y * 2.0f - 1.0f + 0.5f));
}

// 1.125 - 0.140625 / (c + 0.125) on unpremultiplied colour: 0 stays 0, 1 stays 1. Negative values read
// as 0 (at -0.125 the curve has its pole).
kernel vec4 boostAndGamma(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec4 c = sample(src, samplerTransform(src, destCoord()));
    float a = c.w;
    vec3 u = a > 0.0f ? rgb(c) / a : vec3(0.0f, 0.0f, 0.0f);
    u = max(u, vec3(0.0f, 0.0f, 0.0f));
    vec3 b = vec3(1.125f, 1.125f, 1.125f) - vec3(0.140625f, 0.140625f, 0.140625f) / (u + vec3(0.125f, 0.125f, 0.125f));
    return vec4(b * a, a);
}

// Weights of the mirror-image pairs of the 7x7 derivative filter by distance: pairs at squared
// distance 1, 2, 4, 5, 8, 9, 10, 13 and 18 from the centre.
float fd_pairWeight(int r2)
{
    if (r2 == 1) return 0.54229f;
    if (r2 == 2) return 0.17565f;
    if (r2 == 4) return 0.04426f;
    if (r2 == 5) return 0.01793f;
    if (r2 == 8) return 0.00896f;
    if (r2 == 9) return 0.00198f;
    if (r2 == 10) return 0.00158f;
    if (r2 == 13) return 0.00087f;
    return 0.00029f;
}

// The derivatives in x and y of channels 0, 1 and 2 of src at p.
void fd_derivatives(sampler src, vec2 p, vec3* fx, vec3* fy)
{
    vec3 gx = vec3(0.0f, 0.0f, 0.0f);
    vec3 gy = vec3(0.0f, 0.0f, 0.0f);
    for (int a = 1; a <= 3; a++)
        for (int b = -3; b <= 3; b++) {
            float w = fd_pairWeight(a * a + b * b);
            vec2 ox = vec2((float)a, (float)b);
            vec2 oy = vec2((float)b, (float)a);
            gx += (rgb(sample(src, samplerTransform(src, p + ox))) - rgb(sample(src, samplerTransform(src, p - ox)))) * w;
            gy += (rgb(sample(src, samplerTransform(src, p + oy))) - rgb(sample(src, samplerTransform(src, p - oy)))) * w;
        }
    *fx = gx;
    *fy = gy;
}

// Green's gradient direction (the nearest of the eight unit steps; none where green is flat) and
// |f|^2.2.
kernel vec4 fringeDirections1_7(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec3 fx;
    vec3 fy;
    fd_derivatives(src, destCoord(), &fx, &fy);
    float m = sqrt(fx.y * fx.y + fy.y * fy.y);
    if (!(m > 0.0f)) return vec4(0.5f, 0.5f, 0.0f, 1.0f);
    return vec4((floor(fx.y / m + 0.5f) + 1.0f) * 0.5f, (floor(fy.y / m + 0.5f) + 1.0f) * 0.5f, pow(m, 2.2f), 1.0f);
}

// The gradient magnitudes ^ 2.2 of red and blue.
kernel vec4 fringeDirections2_7(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec3 fx;
    vec3 fy;
    fd_derivatives(src, destCoord(), &fx, &fy);
    return vec4(pow(sqrt(fx.x * fx.x + fy.x * fy.x), 2.2f), pow(sqrt(fx.z * fx.z + fy.z * fy.z), 2.2f), 0.0f, 1.0f);
}

bool fd_peak(float* v, int i)
{
    return v[i] >= v[i - 1] && v[i] >= v[i + 1];
}

// Sub-pixel centre of the edge whose peak is at index i of the profile: the magnitude-weighted mean of
// the offsets -4..4 around it, each side ending at its first local minimum.
float fd_centre(float* v, int i, int n)
{
    float s = v[i] * (float)i;
    float w = v[i];
    for (int side = -1; side <= 1; side += 2) {
        for (int k = 1; k <= 4; k++) {
            int j = i + side * k;
            if (j < 0 || j >= n) break;
            s += v[j] * (float)j;
            w += v[j];
            int next = j + side;
            if (next < 0 || next >= n || v[next] > v[j]) break;
        }
    }
    if (w == 0.0f) w = 0.0001f;
    return s / w;
}

// The nearest peak of a profile at the offsets 0, +1, -1, +2, -2 around index c; -1 when none.
int fd_nearestPeak(float* v, int c)
{
    if (fd_peak(v, c)) return c;
    for (int k = 1; k <= 2; k++) {
        if (fd_peak(v, c + k)) return c + k;
        if (fd_peak(v, c - k)) return c - k;
    }
    return -1;
}

// Displacements of the red and blue edges against the green edge, in steps of the direction, limited to
// +-4 steps, and the green magnitude at the pixel. Profiles reach 12 steps out: the green peak lies
// within 5 of the pixel, the red and blue peaks within 2 of it, and every centre reads 4 further.
kernel vec4 fringeDisplacementLimited(sampler dirs, sampler rb, float width, float threshold) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 p = destCoord();
    vec4 here = sample(dirs, samplerTransform(dirs, p));
    vec2 dir = fd_direction(here);
    float gm = here.z;
    if (!(gm >= threshold) || (dir.x == 0.0f && dir.y == 0.0f)) return vec4(0.0f, 0.0f, gm, 1.0f);
    float g[25];
    float r[25];
    float b[25];
    for (int k = -12; k <= 12; k++) {
        vec2 q = p + dir * (float)k;
        g[k + 12] = sample(dirs, samplerTransform(dirs, q)).z;
        vec4 c = sample(rb, samplerTransform(rb, q));
        r[k + 12] = c.x;
        b[k + 12] = c.y;
    }
    // The green peak: offsets 0, -1, +1, ..., -5, +5, each scored by magnitude / (|k| + 1), later ones
    // winning ties.
    int peak = -100;
    float best = 0.0f;
    if (fd_peak(g, 12)) {
        peak = 0;
        best = g[12];
    }
    for (int k = 1; k <= 5; k++)
        for (int s = -1; s <= 1; s += 2) {
            int i = 12 + s * k;
            float score = g[i] / (float)(k + 1);
            if (fd_peak(g, i) && width >= (float)k - 0.5f && (peak == -100 || score >= best)) {
                peak = s * k;
                best = score;
            }
        }
    if (peak == -100) return vec4(0.0f, 0.0f, gm, 1.0f);
    float gc = fd_centre(g, 12 + peak, 25);
    int rp = fd_nearestPeak(r, 12 + peak);
    int bp = fd_nearestPeak(b, 12 + peak);
    float dr = rp < 0 ? 0.0f : clamp(fd_centre(r, rp, 25) - gc, -4.0f, 4.0f);
    float db = bp < 0 ? 0.0f : clamp(fd_centre(b, bp, 25) - gc, -4.0f, 4.0f);
    return vec4(dr, db, gm, 1.0f);
}

float fd_median9(float* v)
{
    for (int i = 0; i < 5; i++)
        for (int j = i + 1; j < 9; j++)
            if (v[j] < v[i]) {
                float t = v[i];
                v[i] = v[j];
                v[j] = t;
            }
    return v[4];
}

// 3x3 median of each displacement; the magnitude passes.
kernel vec4 filterDisplacements(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 p = destCoord();
    float x[9];
    float y[9];
    for (int i = 0; i < 9; i++) {
        vec4 c = sample(src, samplerTransform(src, p + vec2((float)(i % 3 - 1), (float)(i / 3 - 1))));
        x[i] = c.x;
        y[i] = c.y;
    }
    vec4 here = sample(src, samplerTransform(src, p));
    return vec4(fd_median9(x), fd_median9(y), here.z, 1.0f);
}

float fd_luma(vec3 c)
{
    return 0.299f * c.x + 0.587f * c.y + 0.114f * c.z;
}

// c scaled to the BT.601 luma of s; s itself where the scale would be 8 or more (or not positive) or s
// is darker than 1e-6.
vec3 fd_keepLuma(vec3 c, vec3 s)
{
    float ys = fd_luma(s);
    float yc = fd_luma(c);
    float k = ys / yc;
    if (!(ys >= 0.000001f) || !(k > 0.0f && k < 8.0f)) return s;
    return c * k;
}

// Red and blue taken from along the direction by their displacements, green unchanged, luma kept.
kernel vec4 displace(sampler src, sampler edges, sampler dirs, sampler disp) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 p = destCoord();
    vec4 s = sample(src, samplerTransform(src, p));
    vec2 dir = fd_direction(sample(dirs, samplerTransform(dirs, p)));
    vec4 d = sample(disp, samplerTransform(disp, p));
    float red = sample(src, samplerTransform(src, p + dir * d.x)).x;
    float blue = sample(src, samplerTransform(src, p + dir * d.y)).z;
    return vec4(fd_keepLuma(vec3(red, s.y, blue), rgb(s)), s.w);
}

// The sample of largest magnitude (third component) over the disc x^2 + y^2 <= r2, later samples
// winning ties.
vec4 fd_thicken(sampler src, int r2)
{
    vec2 p = destCoord();
    int r = (int)floor(sqrt((float)r2));
    vec4 best = sample(src, samplerTransform(src, p));
    bool first = true;
    for (int y = -r; y <= r; y++)
        for (int x = -r; x <= r; x++) {
            if (x * x + y * y > r2) continue;
            vec4 v = sample(src, samplerTransform(src, p + vec2((float)x, (float)y)));
            if (first || v.z >= best.z) best = v;
            first = false;
        }
    return best;
}

kernel vec4 thickenDirections01(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return fd_thicken(src, 0);
}

kernel vec4 thickenDirections02(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return fd_thicken(src, 1);
}

kernel vec4 thickenDirections03(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return fd_thicken(src, 2);
}

kernel vec4 thickenDirections04(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return fd_thicken(src, 4);
}

kernel vec4 thickenDirections05(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return fd_thicken(src, 5);
}

kernel vec4 thickenDirections06(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return fd_thicken(src, 8);
}

kernel vec4 thickenDirections07(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return fd_thicken(src, 9);
}

kernel vec4 thickenDirections08(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return fd_thicken(src, 10);
}

kernel vec4 thickenDirections09(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return fd_thicken(src, 13);
}

kernel vec4 thickenDirections10(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return fd_thicken(src, 16);
}

kernel vec4 thickenDirections11(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return fd_thicken(src, 17);
}

kernel vec4 thickenDirections12(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return fd_thicken(src, 18);
}

kernel vec4 thickenDirections13(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return fd_thicken(src, 20);
}

kernel vec4 thickenDirections14(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return fd_thicken(src, 25);
}
