// Kernel group "DM": demosaic of Bayer and X-Trans mosaics and the despeckle passes that may run before
// Bayer demosaic.
//
// Frame of the demosaic kernels (source, blacks, range, phase, size, crop, ...):
// - The output pixel at destination d reads the mosaic around p = d + crop origin. A neighbour outside
//   the image is folded back inside with the mosaic's period (2), so it keeps its colour.
// - fract((p + phase) / 2) places p in the 2x2 cell: (0, 0) red, (1, 0) the green of the red row,
//   (0, 1) the green of the blue row, (1, 1) blue. blacks holds their blacks in that order.
// - Every sample is read less the black of its own site, so the two greens may have different blacks.
//   The finished colour is clamped at 0, scaled by range, clamped at 1 (NaN reads 0) and multiplied by
//   the crop's coverage of the pixel; alpha is 1.
// - Windows: w[(dy + r) * (2r + 1) + dx + r] holds the sample at offset (dx, dy); y points up (north).
//
// Noise mixer: mean m and variance q of nine (green sites) or twelve (red and blue sites) greens, in
// units of the white range; near 1 where q exceeds what noise explains, near 0 in flat or dark areas.

float dm_foldBy(float v, float s, float period)
{
    if (v < 0.0f) return mod(v, period);
    if (v > s) return s - mod(s - v, period);
    return v;
}

// The (2r + 1)^2 samples around p, neighbours outside the image folded back with the period.
void dm_readWindow(sampler src, vec2 p, vec2 size, int r, float period, float* w)
{
    int n = 2 * r + 1;
    float fr = (float)r;
    if (p.x > fr && p.y > fr && p.x < size.x - fr && p.y < size.y - fr) {
        sampleRectR(src, samplerTransform(src, p - vec2(fr, fr)), n, n, w);
    } else {
        for (int dy = -r; dy <= r; dy++)
            for (int dx = -r; dx <= r; dx++) {
                vec2 q = vec2(dm_foldBy(p.x + (float)dx, size.x, period), dm_foldBy(p.y + (float)dy, size.y, period));
                w[(dy + r) * n + dx + r] = sample(src, samplerTransform(src, q)).r;
            }
    }
}

vec2 dm_cell(vec2 p, vec2 phase)
{
    vec2 f = fract((p + phase) * 0.5f);
    return vec2(f.x > 0.5f ? 1.0f : 0.0f, f.y > 0.5f ? 1.0f : 0.0f);
}

float dm_black(vec4 blacks, int x, int y)
{
    if (y == 0) return x == 0 ? blacks.x : blacks.y;
    return x == 0 ? blacks.z : blacks.w;
}

// The (2r + 1)^2 samples around p, each less its own site's black.
void dm_window(sampler src, vec2 p, vec2 size, vec2 cell, vec4 blacks, int r, float* w)
{
    int cx = (int)cell.x;
    int cy = (int)cell.y;
    float b[4];
    b[0] = dm_black(blacks, cx, cy);
    b[1] = dm_black(blacks, 1 - cx, cy);
    b[2] = dm_black(blacks, cx, 1 - cy);
    b[3] = dm_black(blacks, 1 - cx, 1 - cy);
    int n = 2 * r + 1;
    dm_readWindow(src, p, size, r, 2.0f, w);
    for (int dy = -r; dy <= r; dy++)
        for (int dx = -r; dx <= r; dx++) w[(dy + r) * n + dx + r] -= b[(dx & 1) + 2 * (dy & 1)];
}

float dm_unit(float v)
{
    return v > 0.0f ? min(v, 1.0f) : 0.0f;
}

vec4 dm_finish(vec3 c, float range, vec2 d, vec4 crop)
{
    vec3 v = vec3(dm_unit(max(0.0f, c.x) * range), dm_unit(max(0.0f, c.y) * range), dm_unit(max(0.0f, c.z) * range));
    float cover = clamp(d.x + 0.5f, 0.0f, 1.0f) * clamp(crop.z - d.x + 0.5f, 0.0f, 1.0f) *
                  clamp(d.y + 0.5f, 0.0f, 1.0f) * clamp(crop.w - d.y + 0.5f, 0.0f, 1.0f);
    return vec4(v * cover, 1.0f);
}

float dm_var3(float a, float b, float c)
{
    float m = (a + b + c) / 3.0f;
    return ((a - m) * (a - m) + (b - m) * (b - m) + (c - m) * (c - m)) / 3.0f;
}

float dm_var4(float a, float b, float c, float d)
{
    float m = 0.25f * (a + b + c + d);
    return 0.25f * ((a - m) * (a - m) + (b - m) * (b - m) + (c - m) * (c - m) + (d - m) * (d - m));
}

// Mixer statistics (m, q) of the greens around the centre of a window of radius r, times range.
vec2 dm_greenStats(float* w, int r, bool green, float range)
{
    int n = 2 * r + 1;
    int c = r * n + r;
    float g[12];
    int k;
    if (green) {
        g[0] = w[c];
        g[1] = w[c + 2 * n];
        g[2] = w[c - 2 * n];
        g[3] = w[c + 2];
        g[4] = w[c - 2];
        g[5] = w[c + n + 1];
        g[6] = w[c + n - 1];
        g[7] = w[c - n + 1];
        g[8] = w[c - n - 1];
        k = 9;
    } else {
        g[0] = w[c + 1];
        g[1] = w[c - 1];
        g[2] = w[c + n];
        g[3] = w[c - n];
        g[4] = w[c + 2 * n + 1];
        g[5] = w[c + 2 * n - 1];
        g[6] = w[c - 2 * n + 1];
        g[7] = w[c - 2 * n - 1];
        g[8] = w[c + n + 2];
        g[9] = w[c + n - 2];
        g[10] = w[c - n + 2];
        g[11] = w[c - n - 2];
        k = 12;
    }
    float m = 0.0f;
    for (int i = 0; i < k; i++) m += g[i];
    m /= (float)k;
    float q = 0.0f;
    for (int i = 0; i < k; i++) q += (g[i] - m) * (g[i] - m);
    q /= (float)k;
    return vec2(m * range, q * range * range);
}

// deBayerRN: e = (4 n / 100)^2 m / 0.15 with n the representative noise in percent.
float dm_mixerRN(vec2 st, float noise)
{
    float e = (0.04f * noise) * (0.04f * noise) * max(st.x, 0.0f) / 0.15f;
    return clamp(st.y / (e + 0.000001f), 0.0f, 1.0f) * clamp((st.x - 0.002f) * 200.0f, 0.0f, 1.0f);
}

// Version 8 and 9: e = 16 (a^2 + (m / 0.18) s^2) with noise = (n, a, s).
float dm_mixerV8(vec2 st, vec3 noise, float exposure)
{
    float e = 16.0f * (noise.y * noise.y + max(st.x, 0.0f) / 0.18f * noise.z * noise.z);
    return clamp(st.y / (e + 0.000001f), 0.0f, 1.0f) * clamp((st.x * exposure - 0.002f) * 200.0f, 0.0f, 1.0f);
}

// ---- despeckle

// The eight same-colour samples at distance 2, as (dx, dy) pairs.
constant float kRing2[16] = {-2.0f, -2.0f, 0.0f, -2.0f, 2.0f, -2.0f, -2.0f, 0.0f, 2.0f, 0.0f, -2.0f, 2.0f, 0.0f, 2.0f, 2.0f, 2.0f};

// despeckle: the sample limited to the range of its eight same-colour samples at distance 2, widened by
// that range, by the amount; pixels within 2 of the edge pass unchanged.
kernel vec4 despeckle(sampler src, vec2 size, float amount) __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 p = destCoord();
    float s = sample(src, samplerTransform(src, p)).r;
    if (p.x < 2.0f || p.y < 2.0f || p.x > size.x - 2.0f || p.y > size.y - 2.0f) return vec4(s, 0.0f, 0.0f, 1.0f);
    float lo = sample(src, samplerTransform(src, p + vec2(kRing2[0], kRing2[1]))).r;
    float hi = lo;
    for (int k = 1; k < 8; k++) {
        float v = sample(src, samplerTransform(src, p + vec2(kRing2[2 * k], kRing2[2 * k + 1]))).r;
        lo = min(lo, v);
        hi = max(hi, v);
    }
    float r = hi - lo;
    float v = mix(s, min(hi + r, s), amount);
    v = mix(v, max(lo - r, v), amount);
    return vec4(v, 0.0f, 0.0f, 1.0f);
}

#define D5(dx, dy) w[((dy) + 2) * 5 + (dx) + 2]

// Whether the cardinal neighbour (nx, ny) of a green site is hot (sign 1) or cold (sign -1) against
// the other samples of its colour: the opposite neighbour and the four at (+-2, +-1) (N, S) or
// (+-1, +-2) (E, W).
bool dm_outlierAtGreen(float* w, int nx, int ny, float sign, float drangeN, float rangeMin)
{
    float lo = D5(-nx, -ny);
    float hi = lo;
    for (int j = 0; j < 4; j++) {
        int a = j < 2 ? -1 : 1;
        int b = (j & 1) == 0 ? -2 : 2;
        float u = ny != 0 ? D5(b, a) : D5(a, b);
        lo = min(lo, u);
        hi = max(hi, u);
    }
    float margin = drangeN * max(hi - lo, rangeMin);
    float v = D5(nx, ny);
    return sign > 0.0f ? v > hi + margin : v < lo - margin;
}

// despeckleV8: a sample above hi2 (below lo2) of its eight same-colour samples at distance 2 is pulled
// to that bound unless one of its four cardinal neighbours is hot (cold) as well against the other
// samples of the neighbour's colour; then by `prevention` only. Neighbours are folded at the edges.
// A neighbour's margin is drangeN times its reference range, rangeMin being the floor of that range,
// so that a neighbour well above a flat surround counts as hot. An amount of 0 (or less) leaves the
// mosaic unchanged.
kernel vec4 despeckleV8(sampler src, vec2 size, vec2 phase, float amount, float prevention) __attribute__((outputFormat(kFLFormatRh)))
{
    vec2 p = destCoord();
    float s = sample(src, samplerTransform(src, p)).r;
    if (!(amount > 0.0f)) return vec4(s, 0.0f, 0.0f, 1.0f);
    float w[25];
    dm_window(src, p, size, vec2(0.0f, 0.0f), vec4(0.0f, 0.0f, 0.0f, 0.0f), 2, w);
    float drange = 1.8f / amount;
    float drangeN = 0.4f * amount;
    float rangeMin = 0.005f;
    float lo = D5((int)kRing2[0], (int)kRing2[1]);
    float hi = lo;
    for (int k = 1; k < 8; k++) {
        float v = D5((int)kRing2[2 * k], (int)kRing2[2 * k + 1]);
        lo = min(lo, v);
        hi = max(hi, v);
    }
    float spread = hi > lo ? drange * (hi - lo) : 0.0f;
    float hi2 = hi + spread;
    float lo2 = lo - spread;
    vec2 cell = dm_cell(p, phase);
    bool hotN = false;
    bool coldN = false;
    if (cell.x != cell.y) {
        for (int k = 0; k < 4; k++) {
            int nx = k < 2 ? 0 : (k == 2 ? 1 : -1);
            int ny = k < 2 ? (k == 0 ? 1 : -1) : 0;
            hotN = hotN || dm_outlierAtGreen(w, nx, ny, 1.0f, drangeN, rangeMin);
            coldN = coldN || dm_outlierAtGreen(w, nx, ny, -1.0f, drangeN, rangeMin);
        }
    } else {
        // The four greens around a red or blue site share one reference: the eight greens at
        // (+-1, +-2) and (+-2, +-1).
        float rlo = D5(1, 2);
        float rhi = rlo;
        for (int j = 0; j < 8; j++) {
            int a = j < 4 ? ((j & 1) == 0 ? -1 : 1) : ((j & 1) == 0 ? -2 : 2);
            int b = j < 4 ? (j < 2 ? -2 : 2) : (j < 6 ? -1 : 1);
            rlo = min(rlo, D5(a, b));
            rhi = max(rhi, D5(a, b));
        }
        float margin = drangeN * max(rhi - rlo, rangeMin);
        float nmax = max(max(D5(1, 0), D5(-1, 0)), max(D5(0, 1), D5(0, -1)));
        float nmin = min(min(D5(1, 0), D5(-1, 0)), min(D5(0, 1), D5(0, -1)));
        hotN = nmax > rhi + margin;
        coldN = nmin < rlo - margin;
    }
    float hot = s > hi2 && !hotN ? 1.0f : prevention;
    float cold = s < lo2 && !coldN ? 1.0f : prevention;
    float v = mix(s, min(hi2, s), hot);
    v = mix(v, max(lo2, v), cold);
    return vec4(v, 0.0f, 0.0f, 1.0f);
}

#undef D5

// ---- bilinear draft

#define W3(dx, dy) w[((dy) + 1) * 3 + (dx) + 1]

// Missing colours from the nearest samples of that colour in the 3x3 neighbourhood.
vec3 dm_bilinear(float* w, vec2 cell)
{
    float s = W3(0, 0);
    float h = 0.5f * (W3(-1, 0) + W3(1, 0));
    float v = 0.5f * (W3(0, -1) + W3(0, 1));
    float card = 0.5f * (h + v);
    float diag = 0.25f * (W3(-1, -1) + W3(1, -1) + W3(-1, 1) + W3(1, 1));
    if (cell.x != cell.y) return cell.x > 0.5f ? vec3(h, s, v) : vec3(v, s, h);
    return cell.x < 0.5f ? vec3(s, card, diag) : vec3(diag, card, s);
}

#undef W3

kernel vec4 deBayerDraft(sampler src, vec4 blacks, float range, vec2 phase, vec2 size, vec4 crop) __attribute__((outputFormat(kFLFormatRGBA8)))
{
    vec2 d = destCoord();
    vec2 p = d + xy(crop);
    vec2 cell = dm_cell(p, phase);
    float w[9];
    dm_window(src, p, size, cell, blacks, 1, w);
    return dm_finish(dm_bilinear(w, cell), range, d, crop);
}

// ---- deBayerRN

#define W5(dx, dy) w[((dy) + 2) * 5 + (dx) + 2]

// The mean of a diagonal pair: the one along which the two four-sample green lines beside the site
// vary less (the sum of their variances); both on a tie.
float dm_diagonalPairRB(float* w)
{
    float alongNWSE = dm_var4(W5(-2, 1), W5(-1, 0), W5(0, -1), W5(1, -2)) + dm_var4(W5(-1, 2), W5(0, 1), W5(1, 0), W5(2, -1));
    float alongSWNE = dm_var4(W5(-2, -1), W5(-1, 0), W5(0, 1), W5(1, 2)) + dm_var4(W5(-1, -2), W5(0, -1), W5(1, 0), W5(2, 1));
    float nwse = 0.5f * (W5(-1, 1) + W5(1, -1));
    float swne = 0.5f * (W5(-1, -1) + W5(1, 1));
    return alongNWSE < alongSWNE ? nwse : (alongSWNE < alongNWSE ? swne : 0.5f * (nwse + swne));
}

// A red or blue value moved with the green detail.
float dm_withDetail(float value, float g, float g0)
{
    return value + (g - g0) * min(value / (max(g0, 0.0f) + 0.000001f), 1.0f);
}

vec3 dm_rn(float* w, vec2 cell, float range, float noise)
{
    bool green = cell.x != cell.y;
    float mixer = dm_mixerRN(dm_greenStats(w, 2, green, range), noise);
    float s = W5(0, 0);
    float h = 0.5f * (W5(-1, 0) + W5(1, 0));
    float v = 0.5f * (W5(0, -1) + W5(0, 1));
    if (!green) {
        float roughNS = min(dm_var3(W5(-1, 2), W5(-1, 0), W5(-1, -2)), dm_var3(W5(1, 2), W5(1, 0), W5(1, -2)));
        float roughWE = min(dm_var3(W5(-2, 1), W5(0, 1), W5(2, 1)), dm_var3(W5(-2, -1), W5(0, -1), W5(2, -1)));
        float chosen = roughNS < roughWE ? v : h;
        float g0 = 0.5f * (h + v);
        float g = mix(g0, chosen, mixer);
        float other = dm_withDetail(dm_diagonalPairRB(w), g, g0);
        return cell.x < 0.5f ? vec3(s, g, other) : vec3(other, g, s);
    }
    float ne = W5(1, 1);
    float sw = W5(-1, -1);
    float nw = W5(-1, 1);
    float se = W5(1, -1);
    float alongNESW = dm_var3(ne, s, sw);
    float alongNWSE = dm_var3(nw, s, se);
    float pairA = 0.5f * (ne + sw);
    float pairB = 0.5f * (nw + se);
    float dg = alongNESW < alongNWSE ? pairA : (alongNWSE < alongNESW ? pairB : 0.5f * (pairA + pairB));
    float g0 = 0.5f * (s + dg);
    float g = mix(g0, s, mixer);
    h = dm_withDetail(h, g, g0);
    v = dm_withDetail(v, g, g0);
    return cell.x > 0.5f ? vec3(h, g, v) : vec3(v, g, h);
}

#undef W5

vec4 dm_rnAt(sampler src, vec4 blacks, float range, vec2 phase, vec2 size, vec4 crop, float noise, vec2 d)
{
    vec2 p = d + xy(crop);
    vec2 cell = dm_cell(p, phase);
    float w[25];
    dm_window(src, p, size, cell, blacks, 2, w);
    return dm_finish(dm_rn(w, cell, range, noise), range, d, crop);
}

kernel vec4 deBayerRN8(sampler src, vec4 blacks, float range, vec2 phase, vec2 size, vec4 crop, float noise) __attribute__((outputFormat(kFLFormatRGBA8)))
{
    return dm_rnAt(src, blacks, range, phase, size, crop, noise, destCoord());
}

kernel vec4 deBayerRN(sampler src, vec4 blacks, float range, vec2 phase, vec2 size, vec4 crop, float noise) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return dm_rnAt(src, blacks, range, phase, size, crop, noise, destCoord());
}

// ---- X-Trans
//
// Frame: u = p + phase; the colour of a photosite is kXtColor[(floor(u.y) mod 6) * 6 + floor(u.x) mod 6]
// (0 red, 1 green, 2 blue; y up). The 6x6 table is one 3x3 rule set, u mod 3 giving the sub-phase
// i = x + 3y, with red and blue exchanged once for each axis in which u mod 6 is 3 or more. Sub-phase 2
// is the green with red above and below and blue west and east. Neighbours outside the image are folded
// back with period 6. Every sample is read less the black of its colour (blacks.x, blacks.y, blacks.w).
//
// Designed here (the rules fix only the forms):
// - Directional roughness: over the 5x5 window, the same-colour pairs one step apart along the direction
//   (green pairs, mostly) and the red or blue pairs two steps apart (a quarter weight), each pair's
//   squared difference (deXtrans) or relative difference |a - b| / (a + b) (deXtransSharpHF), averaged
//   over the pairs the sub-phase has. Order: horizontal, first diagonal (1, 1), vertical, second
//   diagonal (1, -1); the first minimum wins.
// - Green at red and blue sites along a direction: the nearest greens on both sides (distance a and b,
//   at most 3) interpolated linearly, (b x G(a) + a x G(-b)) / (a + b): a neighbour pair's mean, or the
//   2:1 mix of the nearest and the next green (linear in distance; a 3:1 mix bends ramps).
// - Alternative direction (both diagonals above 15 times (deXtrans), or above 2 times (sharp kernel),
//   the larger cardinal roughness): horizontal or vertical by whether the green second differences of
//   the rows above and below (columns beside) the site agree in sign.
// - Red and blue: the site's green plus a weighted mean of the colour differences v - G of the samples
//   of that colour in the 5x5 window, G of a sample being the mean of its green cardinal neighbours;
//   weights 1 / distance^2 over the roughness of the direction nearest the offset (knight moves take
//   the mean of their two directions), so differences come from along edges.
// - deXtransSharpHF: soft estimate = per colour, the samples of that colour in the 5x5 window weighted
//   187 (centre), 87 (cardinal), 40 (diagonal), 9 (distance 2), 4 (knight move), 0 (corners), divided
//   by the sum of the weights present (the normalising factor of the sub-phase). Sharp green at red
//   and blue sites: the best and second-best directional greens, the second weighted by half of
//   clamp(min / second - 0.2, 0, 1) (equal roughness gives 0.4), plus 0.1875 of the own colour's
//   second difference along the best direction where the own colour lies at equal distance on both
//   sides, 0.13 of it where it does not, and 0.2 of the difference between the sample and its soft
//   estimate times green / soft (the colour-difference transfer). Mixer greens: those within
//   distance^2 5 of the site, the site included (11 or 13 at green sites, 12 at red and blue ones).

constant int kXtColor[36] = {0, 2, 1, 2, 0, 1, 1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0,
                             2, 0, 1, 0, 2, 1, 1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2};

// The (2r + 1)^2 samples around p less their colour's black, and their colours.
void xt_window(sampler src, vec2 p, vec2 size, vec2 phase, vec4 blacks, int r, float* w, int* col)
{
    int n = 2 * r + 1;
    float fr = (float)r;
    dm_readWindow(src, p, size, r, 6.0f, w);
    float b[3];
    b[0] = blacks.x;
    b[1] = blacks.y;
    b[2] = blacks.w;
    // The colours of the window from the table position of its bottom-left corner.
    int x0 = (int)mod(floor(p.x + phase.x) - fr, 6.0f);
    int y0 = (int)mod(floor(p.y + phase.y) - fr, 6.0f);
    for (int dy = 0; dy < n; dy++)
        for (int dx = 0; dx < n; dx++) {
            int i = dy * n + dx;
            col[i] = kXtColor[((y0 + dy) % 6) * 6 + (x0 + dx) % 6];
            w[i] -= b[col[i]];
        }
}

#define XI(dx, dy) (((dy) + 3) * 7 + (dx) + 3)

// deXtransDraft: each missing colour from its samples in the 3x3 neighbourhood, cardinals weighted 1/2
// and diagonals 1/4, divided by the weights present (two samples of 1/2 and 1/4: by 0.75).
vec3 xt_draft(float* w, int* col)
{
    float sum[3] = {0.0f, 0.0f, 0.0f};
    float wt[3] = {0.0f, 0.0f, 0.0f};
    int own = col[XI(0, 0)];
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
            if (dx == 0 && dy == 0) continue;
            float k = dx == 0 || dy == 0 ? 0.5f : 0.25f;
            int c = col[XI(dx, dy)];
            sum[c] += k * w[XI(dx, dy)];
            wt[c] += k;
        }
    float v[3];
    for (int c = 0; c < 3; c++) v[c] = wt[c] > 0.0f ? sum[c] / wt[c] : 0.0f;
    v[own] = w[XI(0, 0)];
    return vec3(v[0], v[1], v[2]);
}

kernel vec4 deXtransDraft(sampler src, vec4 blacks, float range, vec2 phase, vec2 size, vec4 crop) __attribute__((outputFormat(kFLFormatRGBA8)))
{
    vec2 d = destCoord();
    vec2 p = d + xy(crop);
    float w[49];
    int col[49];
    xt_window(src, p, size, phase, blacks, 3, w, col);
    return dm_finish(xt_draft(w, col), range, d, crop);
}

// The four directions: horizontal, first diagonal, vertical, second diagonal.
constant int kXtDirX[4] = {1, 1, 0, 1};
constant int kXtDirY[4] = {0, 1, 1, -1};

// Roughness of the four directions over the 5x5 window: squared (relative = false) or relative
// differences of same-colour pairs along each.
void xt_roughness(float* w, int* col, bool relative, float* rough)
{
    for (int k = 0; k < 4; k++) {
        int ux = kXtDirX[k];
        int uy = kXtDirY[k];
        float sum = 0.0f;
        float n = 0.0f;
        for (int dy = -2; dy <= 2; dy++)
            for (int dx = -2; dx <= 2; dx++) {
                for (int s = 1; s <= 2; s++) {
                    int ex = dx + s * ux;
                    int ey = dy + s * uy;
                    if (ex < -2 || ex > 2 || ey < -2 || ey > 2) continue;
                    int c = col[XI(dx, dy)];
                    if (c != col[XI(ex, ey)] || (s == 2 && c == 1)) continue;
                    float a = w[XI(dx, dy)];
                    float b = w[XI(ex, ey)];
                    float k2 = s == 1 ? 1.0f : 0.25f;
                    float diff = relative ? abs(a - b) / (abs(a) + abs(b) + 0.000001f) * (s == 1 ? 1.0f : 0.5f)
                                          : (a - b) * (a - b) * k2;
                    sum += diff;
                    n += 1.0f;
                }
            }
        rough[k] = n > 0.0f ? sum / n : 1.0e30f;
    }
}

// The green along direction k at the centre of the window: the nearest greens on both sides
// interpolated linearly in distance.
float xt_greenAlong(float* w, int* col, int k)
{
    int ux = kXtDirX[k];
    int uy = kXtDirY[k];
    int a = 0;
    int b = 0;
    for (int t = 3; t >= 1; t--) {
        if (col[XI(t * ux, t * uy)] == 1) a = t;
        if (col[XI(-t * ux, -t * uy)] == 1) b = t;
    }
    if (a == 0 || b == 0) return -1.0f;
    return ((float)b * w[XI(a * ux, a * uy)] + (float)a * w[XI(-b * ux, -b * uy)]) / (float)(a + b);
}

// Horizontal (0) or vertical (2) by the sign agreement of the green second differences in the rows above
// and below (for horizontal) against the columns beside (for vertical).
int xt_alternative(float* w, int* col)
{
    float agreeH = 0.0f;
    float agreeV = 0.0f;
    for (int s = -1; s <= 1; s += 2) {
        for (int t = -1; t <= 1; t += 2) {
            // Three greens in a row at distance 1 are rare; second differences of greens two apart.
            if (col[XI(-2, s)] == 1 && col[XI(0, s)] == 1 && col[XI(2, s)] == 1 && col[XI(-2, t * 2)] == 1 &&
                col[XI(0, t * 2)] == 1 && col[XI(2, t * 2)] == 1) {
                float a = w[XI(-2, s)] + w[XI(2, s)] - 2.0f * w[XI(0, s)];
                float b = w[XI(-2, t * 2)] + w[XI(2, t * 2)] - 2.0f * w[XI(0, t * 2)];
                agreeH += a * b > 0.0f ? 1.0f : (a * b < 0.0f ? -1.0f : 0.0f);
            }
            if (col[XI(s, -2)] == 1 && col[XI(s, 0)] == 1 && col[XI(s, 2)] == 1 && col[XI(t * 2, -2)] == 1 &&
                col[XI(t * 2, 0)] == 1 && col[XI(t * 2, 2)] == 1) {
                float a = w[XI(s, -2)] + w[XI(s, 2)] - 2.0f * w[XI(s, 0)];
                float b = w[XI(t * 2, -2)] + w[XI(t * 2, 2)] - 2.0f * w[XI(t * 2, 0)];
                agreeV += a * b > 0.0f ? 1.0f : (a * b < 0.0f ? -1.0f : 0.0f);
            }
        }
    }
    return agreeV > agreeH ? 2 : 0;
}

// The direction of least roughness, or the alternative where both diagonals exceed `factor` times the
// larger cardinal roughness.
int xt_direction(float* w, int* col, float* rough, float factor)
{
    if (min(rough[1], rough[3]) > factor * max(rough[0], rough[2])) return xt_alternative(w, col);
    int best = 0;
    for (int k = 1; k < 4; k++)
        if (rough[k] < rough[best]) best = k;
    return best;
}

// The green of the red or blue photosite at (dx, dy): the mean of its green cardinal neighbours.
float xt_greenNear(float* w, int* col, int dx, int dy)
{
    float s = 0.0f;
    float n = 0.0f;
    if (col[XI(dx + 1, dy)] == 1) { s += w[XI(dx + 1, dy)]; n += 1.0f; }
    if (col[XI(dx - 1, dy)] == 1) { s += w[XI(dx - 1, dy)]; n += 1.0f; }
    if (col[XI(dx, dy + 1)] == 1) { s += w[XI(dx, dy + 1)]; n += 1.0f; }
    if (col[XI(dx, dy - 1)] == 1) { s += w[XI(dx, dy - 1)]; n += 1.0f; }
    return n > 0.0f ? s / n : w[XI(dx, dy)];
}

// Roughness of the direction nearest the offset (knight moves: the mean of their two).
float xt_roughTowards(float* rough, int dx, int dy)
{
    if (dy == 0) return rough[0];
    if (dx == 0) return rough[2];
    int ax = abs(dx);
    int ay = abs(dy);
    float diag = dx * dy > 0 ? rough[1] : rough[3];
    if (ax == ay) return diag;
    return 0.5f * (diag + (ax > ay ? rough[0] : rough[2]));
}

// Colour c at the centre from the site's green g and the colour differences of the samples of c in the
// 5x5 window.
float xt_colorByDifference(float* w, int* col, float* rough, float g, int c)
{
    float sum = 0.0f;
    float wt = 0.0f;
    float floorRough = 0.000001f + 0.001f * (rough[0] + rough[1] + rough[2] + rough[3]);
    for (int dy = -2; dy <= 2; dy++)
        for (int dx = -2; dx <= 2; dx++) {
            if (col[XI(dx, dy)] != c || (dx == 0 && dy == 0)) continue;
            float k = 1.0f / ((float)(dx * dx + dy * dy) * (xt_roughTowards(rough, dx, dy) + floorRough));
            sum += k * (w[XI(dx, dy)] - xt_greenNear(w, col, dx, dy));
            wt += k;
        }
    return g + (wt > 0.0f ? sum / wt : 0.0f);
}

vec3 xt_directional(float* w, int* col, float* rough, int dir)
{
    int own = col[XI(0, 0)];
    float g = own == 1 ? w[XI(0, 0)] : xt_greenAlong(w, col, dir);
    float v[3];
    v[1] = g;
    v[0] = own == 0 ? w[XI(0, 0)] : xt_colorByDifference(w, col, rough, g, 0);
    v[2] = own == 2 ? w[XI(0, 0)] : xt_colorByDifference(w, col, rough, g, 2);
    return vec3(v[0], v[1], v[2]);
}

vec4 xt_directionalAt(sampler src, vec4 blacks, float range, vec2 phase, vec2 size, vec4 crop, vec2 d)
{
    vec2 p = d + xy(crop);
    float w[49];
    int col[49];
    xt_window(src, p, size, phase, blacks, 3, w, col);
    float rough[4];
    xt_roughness(w, col, false, rough);
    return dm_finish(xt_directional(w, col, rough, xt_direction(w, col, rough, 15.0f)), range, d, crop);
}

kernel vec4 deXtrans8(sampler src, vec4 blacks, float range, vec2 phase, vec2 size, vec4 crop) __attribute__((outputFormat(kFLFormatRGBA8)))
{
    return xt_directionalAt(src, blacks, range, phase, size, crop, destCoord());
}

kernel vec4 deXtrans(sampler src, vec4 blacks, float range, vec2 phase, vec2 size, vec4 crop) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return xt_directionalAt(src, blacks, range, phase, size, crop, destCoord());
}

// The 5x5 soft estimate around (ox, oy) of the window (|ox|, |oy| at most 1).
constant float kXtSoft[9] = {187.0f, 87.0f, 9.0f, 87.0f, 40.0f, 4.0f, 9.0f, 4.0f, 0.0f};

vec3 xt_soft(float* w, int* col, int ox, int oy)
{
    float sum[3] = {0.0f, 0.0f, 0.0f};
    float wt[3] = {0.0f, 0.0f, 0.0f};
    for (int dy = -2; dy <= 2; dy++)
        for (int dx = -2; dx <= 2; dx++) {
            float k = kXtSoft[abs(dy) * 3 + abs(dx)];
            int i = XI(ox + dx, oy + dy);
            sum[col[i]] += k * w[i];
            wt[col[i]] += k;
        }
    return vec3(sum[0] / wt[0], sum[1] / wt[1], sum[2] / wt[2]);
}

// Mixer statistics of the greens within distance^2 5 of the site, the site included, times range.
vec2 xt_greenStats(float* w, int* col, float range)
{
    float s = 0.0f;
    float s2 = 0.0f;
    float n = 0.0f;
    for (int dy = -2; dy <= 2; dy++)
        for (int dx = -2; dx <= 2; dx++) {
            if (dx * dx + dy * dy > 5 || col[XI(dx, dy)] != 1) continue;
            float v = w[XI(dx, dy)];
            s += v;
            s2 += v * v;
            n += 1.0f;
        }
    float m = s / n;
    return vec2(m * range, max(s2 / n - m * m, 0.0f) * range * range);
}

// The own colour's second difference along direction k: its samples at equal distance on both sides
// (weight 0.1875), or the nearest on each side when they are not at equal distance (weight 0.13).
float xt_ownCorrection(float* w, int* col, int k)
{
    int ux = kXtDirX[k];
    int uy = kXtDirY[k];
    int own = col[XI(0, 0)];
    int a = 0;
    int b = 0;
    for (int t = 3; t >= 1; t--) {
        if (col[XI(t * ux, t * uy)] == own) a = t;
        if (col[XI(-t * ux, -t * uy)] == own) b = t;
    }
    if (a == 0 || b == 0) return 0.0f;
    float far = ((float)b * w[XI(a * ux, a * uy)] + (float)a * w[XI(-b * ux, -b * uy)]) / (float)(a + b);
    return (a == b ? 0.1875f : 0.13f) * (w[XI(0, 0)] - far);
}

kernel vec4 deXtransSharpHF(sampler src, vec4 blacks, float range, vec2 phase, vec2 size, vec4 crop, vec3 noise, float exposure, vec3 factors)
{
    vec2 d = destCoord();
    vec2 p = d + xy(crop);
    float w[49];
    int col[49];
    xt_window(src, p, size, phase, blacks, 3, w, col);
    int own = col[XI(0, 0)];
    float s = w[XI(0, 0)];
    float rough[4];
    xt_roughness(w, col, true, rough);
    rough[1] *= 0.7071067811865475f;
    rough[3] *= 0.7071067811865475f;
    float mixer = dm_mixerV8(xt_greenStats(w, col, range), noise, exposure);
    bool hf = min(rough[1], rough[3]) > 2.0f * max(rough[0], rough[2]);
    int best = xt_direction(w, col, rough, 2.0f);
    vec3 soft = xt_soft(w, col, 0, 0);

    float g = s;
    if (own != 1) {
        int second = -1;
        for (int k = 0; k < 4; k++)
            if (k != best && (second < 0 || rough[k] < rough[second])) second = k;
        float gb = xt_greenAlong(w, col, best) + xt_ownCorrection(w, col, best);
        float gs = xt_greenAlong(w, col, second) + xt_ownCorrection(w, col, second);
        float f = hf ? 0.0f : 0.5f * clamp(rough[best] / (rough[second] + 0.000001f) - 0.2f, 0.0f, 1.0f);
        g = mix(gb, gs, f);
        float ownSoft = own == 0 ? soft.x : soft.z;
        g += 0.2f * (s - ownSoft) * soft.y / (abs(ownSoft) + 0.000001f);
    }
    float gm = mix(soft.y, g, mixer);
    vec3 sharp = vec3(own == 0 ? s : xt_colorByDifference(w, col, rough, g, 0), g,
                      own == 2 ? s : xt_colorByDifference(w, col, rough, g, 2));
    vec3 mixed = mix(soft, sharp, mixer);
    mixed.y = gm;
    if (hf) return dm_finish(mixed, range, d, crop);

    // Red and blue from the soft estimates of the site and its four neighbours plus 0.75 of the green
    // Laplacian, blended toward the mixed estimate by how alike the two cardinal roughness values are.
    vec3 around = soft + xt_soft(w, col, 1, 0) + xt_soft(w, col, -1, 0) + xt_soft(w, col, 0, 1) + xt_soft(w, col, 0, -1);
    around *= 0.2f;
    float lap = 0.75f * (gm - around.y);
    float toMixed = min(1.0f, 2.0f * min(rough[0], rough[2]) / (max(rough[0], rough[2]) + 0.000001f));
    vec3 c = vec3(mix(around.x + lap, mixed.x, toMixed), gm, mix(around.z + lap, mixed.z, toMixed));
    if (own == 0) c.x = mixed.x;
    if (own == 2) c.z = mixed.z;

    // Near-neutral: red and blue back toward the mixed estimate.
    vec3 wb = mixed * factors;
    float mean = (wb.x + wb.y + wb.z) / 3.0f;
    float variance = ((wb.x - mean) * (wb.x - mean) + (wb.y - mean) * (wb.y - mean) + (wb.z - mean) * (wb.z - mean)) / 3.0f;
    if (variance < 0.00001f) {
        float back = min(1.0f, 0.01f * abs(g - soft.y) / (variance + 0.0000000001f));
        c.x = mix(c.x, mixed.x, back);
        c.z = mix(c.z, mixed.z, back);
    }
    return dm_finish(c, range, d, crop);
}

#undef XI

// ---- deBayerV8 and deBayerV9 (window radius 3)
//
// Soft estimate c: means of the nearest samples of each missing colour, the own sample 0.75 : 0.25 with
// its same-colour ring. Sharp estimate cs: directional green at red and blue sites, colour-difference
// transfer for red and blue, with transfer t = 0.5 - dd per colour.
//
// Designed here:
// - Gradients Gg and Cg: least-squares slopes over the 7x7 window, per colour over that colour's sites
//   (which lie symmetrically about the centre): (sum dx v / sum dx^2, sum dy v / sum dy^2).
// - The rows above and below in the horizontal cost are the green second differences
//   |G(-2, +-1) + G(2, +-1) - 2 G(0, +-1)| (the three greens of each row), their mean; the vertical cost
//   takes the columns x = +-1 alike.
// - The green of a diagonal neighbour (for the colour differences at red and blue sites) is the mean of
//   its four cardinal greens.
// - The YCbCr pass (version 8): both estimates are white-balanced and turned into YCbCr; the sharp one
//   keeps its luma, and each of its chroma components is limited by the soft one's (minmod: the one of
//   smaller magnitude when both have the same sign, else 0), which removes colour overshoot and false
//   colour the soft estimate does not show; then back to RGB without the factors.

#define W7(dx, dy) w[((dy) + 3) * 7 + (dx) + 3]

// Sums of dx v and dy v over the four parity classes of the offsets (k = (dx odd) + 2 (dy odd)); red
// is the class of the site's cell position, blue the opposite one, green the other two.
constant float kClassDx2[4] = {24.0f, 60.0f, 32.0f, 80.0f};  // sum of dx^2 over the class
constant float kClassDy2[4] = {24.0f, 32.0f, 60.0f, 80.0f};

void dm_gradients7(float* w, int cx, int cy, float* gx, float* gy)
{
    float sx[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float sy[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int dy = -3; dy <= 3; dy++)
        for (int dx = -3; dx <= 3; dx++) {
            int k = (dx & 1) + 2 * (dy & 1);
            float v = W7(dx, dy);
            sx[k] += (float)dx * v;
            sy[k] += (float)dy * v;
        }
    int red = (cx & 1) + 2 * (cy & 1);
    int blue = 3 - red;
    int ga = red == 0 || red == 3 ? 1 : 0;
    int gb = 3 - ga;
    gx[0] = sx[red] / kClassDx2[red];
    gy[0] = sy[red] / kClassDy2[red];
    gx[2] = sx[blue] / kClassDx2[blue];
    gy[2] = sy[blue] / kClassDy2[blue];
    gx[1] = (sx[ga] + sx[gb]) / (kClassDx2[ga] + kClassDx2[gb]);
    gy[1] = (sy[ga] + sy[gb]) / (kClassDy2[ga] + kClassDy2[gb]);
}

// t = 0.5 - dd; dd only where the colour's gradient opposes the green one (normalised dot below -0.95).
float dm_transfer(float gx, float gy, float kx, float ky, float mixer, float range)
{
    float gl = sqrt(gx * gx + gy * gy);
    float kl = sqrt(kx * kx + ky * ky);
    if (!(gl > 0.0f) || !(kl > 0.0f)) return 0.5f;
    float d = gx * kx + gy * ky;
    if (!(d / (gl * kl) < -0.95f)) return 0.5f;
    float a = mixer * 0.75f * 10000.0f * range * abs(d) * abs((gx / gl) * (gy / gl));
    return 0.5f - min(0.5f, a * a);
}

vec3 dm_softV8(float* w, vec2 cell)
{
    float s = W7(0, 0);
    float h = 0.5f * (W7(-1, 0) + W7(1, 0));
    float v = 0.5f * (W7(0, -1) + W7(0, 1));
    float diag = 0.25f * (W7(-1, -1) + W7(1, -1) + W7(-1, 1) + W7(1, 1));
    if (cell.x != cell.y) {
        float g = 0.75f * s + 0.25f * diag;
        return cell.x > 0.5f ? vec3(h, g, v) : vec3(v, g, h);
    }
    float own = 0.75f * s + 0.0625f * (W7(-2, 0) + W7(2, 0) + W7(0, -2) + W7(0, 2));
    float card = 0.5f * (h + v);
    return cell.x < 0.5f ? vec3(own, card, diag) : vec3(diag, card, own);
}

// Green at a red or blue site: the horizontal or the vertical pair plus t/4 of the own colour's second
// difference, by the lower directional cost (the mean of both on a tie).
float dm_sharpGreenRB(float* w, float t)
{
    float s = W7(0, 0);
    float e = W7(1, 0);
    float wv = W7(-1, 0);
    float n = W7(0, 1);
    float so = W7(0, -1);
    float lapH = 2.0f * s - W7(-2, 0) - W7(2, 0);
    float lapV = 2.0f * s - W7(0, -2) - W7(0, 2);
    float gH = 0.5f * (e + wv) + 0.25f * t * lapH;
    float gV = 0.5f * (n + so) + 0.25f * t * lapV;
    float baseH = abs(e - wv) + abs(lapH) +
                  0.5f * (abs(W7(-2, 1) + W7(2, 1) - 2.0f * n) + abs(W7(-2, -1) + W7(2, -1) - 2.0f * so));
    float baseV = abs(n - so) + abs(lapV) +
                  0.5f * (abs(W7(1, -2) + W7(1, 2) - 2.0f * e) + abs(W7(-1, -2) + W7(-1, 2) - 2.0f * wv));
    float fade = 1.0f - min(1.0f, 4000.0f * (baseH + baseV) * abs(e + wv - n - so));
    float ne = W7(1, 1);
    float nw = W7(-1, 1);
    float se = W7(1, -1);
    float sw = W7(-1, -1);
    float costH = baseH + 0.5f * (abs(ne - nw) + abs(se - sw)) * fade;
    float costV = baseV + 0.5f * (abs(ne - se) + abs(nw - sw)) * fade;
    return costH < costV ? gH : (costV < costH ? gV : 0.5f * (gH + gV));
}

// The green at the non-green neighbour (ox, oy) of a green site: half its horizontal or vertical green
// pair plus t/4 of the matching second difference, whichever has the lower |difference| + |Laplacian|.
float dm_neighbourGreen(float* w, int ox, int oy, float t)
{
    float c = W7(ox, oy);
    float lapH = 2.0f * c - W7(ox - 2, oy) - W7(ox + 2, oy);
    float lapV = 2.0f * c - W7(ox, oy - 2) - W7(ox, oy + 2);
    float scoreH = abs(W7(ox - 1, oy) - W7(ox + 1, oy)) + abs(lapH);
    float scoreV = abs(W7(ox, oy - 1) - W7(ox, oy + 1)) + abs(lapV);
    float gH = 0.5f * (W7(ox - 1, oy) + W7(ox + 1, oy)) + 0.25f * t * lapH;
    float gV = 0.5f * (W7(ox, oy - 1) + W7(ox, oy + 1)) + 0.25f * t * lapV;
    return scoreH < scoreV ? gH : (scoreV < scoreH ? gV : 0.5f * (gH + gV));
}

// Red or blue at a green site from its two neighbours along one axis.
float dm_colorAtGreen(float* w, bool horizontal, float t)
{
    int ox = horizontal ? 1 : 0;
    int oy = horizontal ? 0 : 1;
    float a = W7(ox, oy) - t * dm_neighbourGreen(w, ox, oy, t);
    float b = W7(-ox, -oy) - t * dm_neighbourGreen(w, -ox, -oy, t);
    return t * W7(0, 0) + 0.5f * (a + b);
}

// The opposite colour at a red or blue site: t times the site's green plus the mean of the middle two
// of the four diagonal colour differences.
float dm_oppositeAtRB(float* w, float g, float t)
{
    float d[4];
    for (int k = 0; k < 4; k++) {
        int dx = (k & 1) == 0 ? -1 : 1;
        int dy = k < 2 ? -1 : 1;
        float gd = 0.25f * (W7(dx - 1, dy) + W7(dx + 1, dy) + W7(dx, dy - 1) + W7(dx, dy + 1));
        d[k] = W7(dx, dy) - t * gd;
    }
    float lo = min(min(d[0], d[1]), min(d[2], d[3]));
    float hi = max(max(d[0], d[1]), max(d[2], d[3]));
    return t * g + 0.5f * (d[0] + d[1] + d[2] + d[3] - lo - hi);
}

vec3 dm_sharpV8(float* w, vec2 cell, float tR, float tB)
{
    float s = W7(0, 0);
    if (cell.x != cell.y) {
        bool redAcross = cell.x > 0.5f;
        return vec3(dm_colorAtGreen(w, redAcross, tR), s, dm_colorAtGreen(w, !redAcross, tB));
    }
    bool red = cell.x < 0.5f;
    float g = dm_sharpGreenRB(w, red ? tR : tB);
    float o = dm_oppositeAtRB(w, g, red ? tB : tR);
    return red ? vec3(s, g, o) : vec3(o, g, s);
}

vec3 dm_ycc(vec3 c)
{
    return vec3(0.299f * c.x + 0.587f * c.y + 0.114f * c.z, -0.168736f * c.x - 0.331264f * c.y + 0.5f * c.z,
                0.5f * c.x - 0.418688f * c.y - 0.081312f * c.z);
}

vec3 dm_fromYcc(vec3 y)
{
    return vec3(y.x + 1.4f * y.z, y.x - 0.344136f * y.y - 0.714136f * y.z, y.x + 1.772f * y.y);
}

float dm_minmod(float a, float b)
{
    if (!(a * b > 0.0f)) return 0.0f;
    return abs(a) < abs(b) ? a : b;
}

// The version 8 and 9 estimates at destination d: soft, sharp, the mixer and the site's cell; w
// receives the site's window.
typedef struct {
    vec3 soft;
    vec3 sharp;
    float mixer;
    vec2 cell;
} dm_v8parts;

dm_v8parts dm_v8(sampler src, vec4 blacks, float range, vec2 phase, vec2 size, vec4 crop, vec3 noise, float exposure,
                 vec2 d, float* w)
{
    dm_v8parts o;
    vec2 p = d + xy(crop);
    vec2 cell = dm_cell(p, phase);
    dm_window(src, p, size, cell, blacks, 3, w);
    bool green = cell.x != cell.y;
    o.cell = cell;
    o.mixer = dm_mixerV8(dm_greenStats(w, 3, green, range), noise, exposure);
    float gx[3];
    float gy[3];
    dm_gradients7(w, (int)cell.x, (int)cell.y, gx, gy);
    float tR = dm_transfer(gx[1], gy[1], gx[0], gy[0], o.mixer, range);
    float tB = dm_transfer(gx[1], gy[1], gx[2], gy[2], o.mixer, range);
    o.soft = dm_softV8(w, cell);
    o.sharp = dm_sharpV8(w, cell, tR, tB);
    return o;
}

kernel vec4 deBayerV8(sampler src, vec4 blacks, float range, vec2 phase, vec2 size, vec4 crop, vec3 noise, float exposure, vec3 factors) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    float w[49];
    dm_v8parts e = dm_v8(src, blacks, range, phase, size, crop, noise, exposure, d, w);
    vec3 a = dm_ycc(e.sharp * factors);
    vec3 b = dm_ycc(e.soft * factors);
    vec3 sharp = dm_fromYcc(vec3(a.x, dm_minmod(a.y, b.y), dm_minmod(a.z, b.z))) / factors;
    return dm_finish(mix(e.soft, sharp, e.mixer), range, d, crop);
}

// deBayerV9: the version 8 estimates without the YCbCr pass, then two detectors.
// - High frequency: over the own colour's samples at distance 2, D = the larger relative difference
//   (|a - b| / (a + b)) of the two diagonal pairs, C = the sum of those of the two cardinal pairs; on
//   any linear ramp D = C (the pairs are symmetric about the site). Where D > 1.05 C the pixel
//   moves toward the de-mazed soft estimate (greens at green sites half the sample, half their diagonal
//   mean) desaturated by 0.675 (chroma times 0.675 around the white-balanced BT.601 luma), by
//   min(1, 0.1875 x mixer x D / C).
// - Fringe: over the own colour's eight samples at distance 2, the point Laplacian is how far the site
//   stands above all of them (or below all of them), the line Laplacian the largest second difference
//   of the four lines through the site. Along an edge or a line some neighbour is as bright as the
//   site, so mainly isolated detail answers. x = 11.25 mixer^2 point^2 / line in units of the white
//   range, weight smoothstep(smoothstep(x)); the pixel moves toward the neutral colour of its green
//   (the white-balanced channels equal).

float dm_rel(float a, float b)
{
    return abs(a - b) / (max(a + b, 0.0f) + 0.000001f);
}

// D / C over the greens: at green sites the diagonal pairs at (+-1, +-1) against half the cardinal
// pairs at distance 2; at red and blue sites the pairs of cardinal greens one diagonal step apart
// against the cardinal pairs. Each difference is relative to the pair's sum.
float dm_hfRatioGreen(float* w, vec2 cell)
{
    float dd;
    float dc;
    if (cell.x != cell.y) {
        dd = max(dm_rel(W7(1, 1), W7(-1, -1)), dm_rel(W7(-1, 1), W7(1, -1)));
        dc = 0.5f * (dm_rel(W7(2, 0), W7(-2, 0)) + dm_rel(W7(0, 2), W7(0, -2)));
    } else {
        float n = W7(0, 1);
        float so = W7(0, -1);
        float ea = W7(1, 0);
        float we = W7(-1, 0);
        dd = max(dm_rel(n, we) + dm_rel(ea, so), dm_rel(n, ea) + dm_rel(we, so));
        dc = dm_rel(ea, we) + dm_rel(n, so);
    }
    return dd / (dc + 0.000001f);
}

// D / C over the site's own colour at distance 2: the larger diagonal pair against the sum of the two
// cardinal pairs, each relative to the pair's sum.
float dm_hfRatioOwn(float* w)
{
    float dd = max(dm_rel(W7(2, 2), W7(-2, -2)), dm_rel(W7(-2, 2), W7(2, -2)));
    float dc = dm_rel(W7(2, 0), W7(-2, 0)) + dm_rel(W7(0, 2), W7(0, -2));
    return dd / (dc + 0.000001f);
}

kernel vec4 deBayerV9(sampler src, vec4 blacks, float range, vec2 phase, vec2 size, vec4 crop, vec3 noise, float exposure, vec3 factors) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    float w[49];
    dm_v8parts e = dm_v8(src, blacks, range, phase, size, crop, noise, exposure, d, w);
    vec2 cell = e.cell;
    vec3 c = mix(e.soft, e.sharp, e.mixer);

    float ratio = min(dm_hfRatioGreen(w, cell), dm_hfRatioOwn(w));
    if (ratio > 1.05f) {
        vec3 soft = e.soft;
        if (cell.x != cell.y) soft.y = 0.5f * W7(0, 0) + 0.125f * (W7(-1, -1) + W7(1, -1) + W7(-1, 1) + W7(1, 1));
        vec3 wb = soft * factors;
        float y = 0.299f * wb.x + 0.587f * wb.y + 0.114f * wb.z;
        vec3 desat = (vec3(y, y, y) + (wb - vec3(y, y, y)) * 0.675f) / factors;
        c = mix(c, desat, min(1.0f, 0.1875f * e.mixer * ratio));
    }

    float s = W7(0, 0);
    float ringLo = W7((int)kRing2[0], (int)kRing2[1]);
    float ringHi = ringLo;
    float line = 0.0f;
    for (int k = 1; k < 8; k++) {
        float v = W7((int)kRing2[2 * k], (int)kRing2[2 * k + 1]);
        ringLo = min(ringLo, v);
        ringHi = max(ringHi, v);
    }
    for (int k = 0; k < 4; k++) {
        int dx = (int)kRing2[2 * k];
        int dy = (int)kRing2[2 * k + 1];
        line = max(line, abs(s - 0.5f * (W7(dx, dy) + W7(-dx, -dy))));
    }
    float point = max(max(s - ringHi, ringLo - s), 0.0f) * range;
    line *= range;
    if (point > 0.0f) {
        float x = 11.25f * e.mixer * e.mixer * point * point / line;
        float fringe = smoothstep(0.0f, 1.0f, smoothstep(0.0f, 1.0f, x));
        float g = c.y * factors.y;
        c = mix(c, vec3(g / factors.x, c.y, g / factors.z), fringe);
    }
    return dm_finish(c, range, d, crop);
}

#undef W7
