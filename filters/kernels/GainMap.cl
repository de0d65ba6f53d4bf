// Kernel group "GainMap": per-position gains. The map arrives as an image placed over the input.

// The gain where the position lies on the pitch grid: rows repeat by pitch.x along y, columns by
// pitch.y along x, counted from origin.
kernel vec4 GainMapWithPitch(__sample img, __sample map, vec2 pitch, vec2 origin) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 a = destCoord() - origin;
    if (mod(a.x, pitch.y) < 1.0f && mod(a.y, pitch.x) < 1.0f)
        return img * map;
    return img;
}

kernel vec4 GainMap(__sample img, __sample map) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return img * map;
}

// Radial gain 1 + k0 r^2 + k1 r^4 + k2 r^6 + k3 r^8 + k4 r^10 about params.xy, with r^2 = |p|^2 params.w
// and k4 = params.z.
kernel vec4 GainMapParametric(__sample inp, vec4 params, vec4 k) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 p = destCoord() - xy(params);
    float r2 = dot(p, p) * params.w;
    float r4 = r2 * r2;
    float g = 1.0f + k.x * r2 + k.y * r4 + k.z * r2 * r4 + k.w * r4 * r4 + params.z * r4 * r4 * r2;
    return vec4(rgb(inp) * g, inp.a);
}

// Radial gains from a one-pixel-high table: t = |d - parms.xy| parms.z + parms.w; red, green and blue
// take the table's second component at (t, 0.5); alpha stays.
kernel vec4 vignetteCorrectionTable(sampler img, sampler vmap, vec4 parms) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    vec4 c = sample(img, d);
    float t = length(d - xy(parms)) * parms.z + parms.w;
    float g = sample(vmap, vec2(t, 0.5f)).y;
    return vec4(rgb(c) * g, c.a);
}
