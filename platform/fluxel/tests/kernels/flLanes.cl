// Kernels whose lane forms exercise the generator: conditions on pixel values, returns, breaks and
// continues under them, out-parameters, uniform branches and loops.

float ll_steps(float v, float limit)
{
    if (v < 0.0f) {
        if (v < -limit) return -2.0f;
        return -1.0f;
    } else if (v > limit) {
        return 2.0f;
    }
    if (v != v) return 3.0f;
    return 0.0f;
}

// Count of the taps at or below t before the first above 2t, and the sum of those counted.
int ll_count(sampler s, vec2 p, float t, float* sum)
{
    int n = 0;
    *sum = 0.0f;
    for (int i = -3; i <= 3; i++) {
        float v = sample(s, p + vec2((float)i, 0.0f)).r;
        if (v > 2.0f * t) break;
        if (v > t) continue;
        n++;
        *sum += v;
    }
    return n;
}

void ll_minmax(float a, float b, float* lo, float* hi)
{
    if (a < b) {
        *lo = a;
        *hi = b;
        return;
    }
    *lo = b;
    *hi = a;
}

kernel vec4 branches(__sample s, float limit)
{
    float a = ll_steps(s.r, limit);
    float b = s.g > 0.5f ? s.g * 2.0f : (s.g < 0.0f ? -s.g : 0.25f);
    vec2 u = s.b >= 0.0f && s.a < 1.0f ? vec2(s.b, s.a) : vec2(1.0f, -1.0f);
    if (limit > 1.0f) a = a * 3.0f;
    else a = a + 0.5f;
    return vec4(a, b, u.x, u.y);
}

kernel vec4 loops(sampler src, float t)
{
    vec2 d = destCoord();
    float sum;
    int n = ll_count(src, d, t, &sum);
    float lo, hi;
    ll_minmax(sample(src, d).g, sample(src, d).b, &lo, &hi);
    float w = 0.0f;
    int k = 0;
    while (w < t && k < 6) {
        w += abs(sample(src, d + vec2(0.0f, (float)k)).a) + 0.125f;
        k++;
    }
    return vec4((float)n + sum, lo, hi, w + (float)k);
}

kernel vec4 windows(sampler src, float t)
{
    vec2 d = destCoord();
    float w[9];
    float total = 0.0f;
    if (sample(src, d).r > t) {
        sampleRectR(src, d - vec2(1.0f, 1.0f), 3, 3, w);
        for (int i = 0; i < 9; i++) total += w[i];
    } else {
        total = -1.0f;
        for (int i = 0; i < 9; i++) w[i] = (float)i;
    }
    int idx = (int)floor(clamp(sample(src, d).g * 4.0f, 0.0f, 3.0f));
    bool odd = (idx & 1) == 1;
    float f = odd ? w[4] : w[0];
    return vec4(total, f, (float)idx, odd ? 1.0f : 0.0f);
}

typedef struct {
    vec2 at;
    float weight;
} ll_tap;

constant float ll_table[6] = {0.5f, -1.0f, 2.0f, 0.25f, 8.0f, -3.0f};

// v held within [lo, hi]; NaN gives lo.
float ll_hold(float v, float lo, float hi)
{
    return v > lo ? (v < hi ? v : hi) : lo;
}

// The tap of w (of n) nearest to v, and a histogram of the pixel's class in h.
ll_tap ll_nearest(float* w, int n, float v, float* h)
{
    ll_tap t;
    t.at = vec2(0.0f, 0.0f);
    t.weight = -1.0f;
    for (int i = 0; i < n; i++) {
        float d = abs(w[i] - v);
        if (t.weight < 0.0f || d < t.weight) {
            t.weight = d;
            t.at = vec2((float)i, w[i]);
        }
    }
    int k = (int)ll_hold(floor(v * 3.0f), 0.0f, 3.0f);
    h[k] += 1.0f;
    h[k + 1] += 0.5f;
    return t;
}

kernel vec4 tables(sampler src, float t)
{
    vec2 d = destCoord();
    float w[9];
    sampleRectR(src, d - vec2(1.0f, 1.0f), 3, 3, w);
    float h[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    ll_tap tap = ll_nearest(w, 9, sample(src, d).g * t, h);
    int i = (int)ll_hold(tap.at.x, 0.0f, 8.0f);
    int j = (int)ll_hold(abs(w[i]) * 4.0f, 0.0f, 5.0f);
    return vec4(tap.weight + h[2], w[i] * ll_table[j], h[0] + h[1] * 2.0f + h[3] * 4.0f + h[4] * 8.0f, tap.at.y);
}

// A uniform condition keeps a table index in range inside a loop that also continues per pixel: the
// lanes must not read the table where the scalar form skips.
kernel vec4 guarded(sampler src, float t)
{
    vec2 d = destCoord();
    vec4 p = sample(src, d);
    float w[3];
    w[0] = p.r;
    w[1] = p.g;
    w[2] = p.b;
    float sum = 0.0f;
    for (int i = -2; i <= 4; i++) {
        if (i < 0 || i > 2) continue;
        if (w[i] > t) continue;
        sum += w[i];
    }
    return vec4(sum, 0.0f, 0.0f, 1.0f);
}
