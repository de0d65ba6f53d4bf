// Kernel source "fringeEdges" of the defringe filter: edge strength per channel and the edge mask
// thickened along the gradient direction.

// Per channel over the 3x3 neighbourhood (negative values as 0): range^2 / max(binomial mean, 1e-6).
kernel vec4 fringeEdges(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 p = destCoord();
    vec3 lo = vec3(1.0e30f, 1.0e30f, 1.0e30f);
    vec3 hi = vec3(0.0f, 0.0f, 0.0f);
    vec3 sum = vec3(0.0f, 0.0f, 0.0f);
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
            vec3 c = max(rgb(sample(src, samplerTransform(src, p + vec2((float)dx, (float)dy)))), vec3(0.0f, 0.0f, 0.0f));
            lo = min(lo, c);
            hi = max(hi, c);
            float k = (dx == 0 ? 2.0f : 1.0f) * (dy == 0 ? 2.0f : 1.0f);
            sum += c * k;
        }
    vec3 r = hi - lo;
    vec3 avg = max(sum / 16.0f, vec3(0.000001f, 0.000001f, 0.000001f));
    return vec4(r * r / avg, 1.0f);
}

// The largest edge value over the pixel and +-k steps along its direction (k + 0.5 <= width, k <= 9);
// edge = clamp((middle + smallest channel - 0.0625) x 16, 0, 1).
kernel vec4 fringeEdgeThicken(sampler edges, sampler dirs, float width) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 p = destCoord();
    vec4 dv = sample(dirs, samplerTransform(dirs, p));
    vec2 dir = vec2(floor(dv.x * 2.0f - 1.0f + 0.5f), floor(dv.y * 2.0f - 1.0f + 0.5f));
    vec3 m = rgb(sample(edges, samplerTransform(edges, p)));
    for (int k = 1; k <= 9; k++) {
        if (!((float)k + 0.5f <= width)) break;
        m = max(m, rgb(sample(edges, samplerTransform(edges, p + dir * (float)k))));
        m = max(m, rgb(sample(edges, samplerTransform(edges, p - dir * (float)k))));
    }
    float smallest = min(m.x, min(m.y, m.z));
    float largest = max(m.x, max(m.y, m.z));
    float middle = m.x + m.y + m.z - smallest - largest;
    float e = clamp((middle + smallest - 0.0625f) * 16.0f, 0.0f, 1.0f);
    return vec4(e, e, e, 1.0f);
}
