// Kernel group "LC": lens distortion, lateral chromatic aberration and vignetting. Radial tables arrive
// as one-pixel-high maps whose pixel i holds the value at normalised radius i / (n - 1).

// One read of the image at p, held inside its extent: beyond the edges the edge pixels repeat.
vec4 readInside(sampler img, vec2 p)
{
    vec4 e = samplerExtent(img);
    return sample(img, clamp(p, xy(e) + 0.5f, xy(e) + zw(e) - 0.5f));
}

// Bicubic Catmull-Rom sample at p (sixteen pixels, each read once), held inside the extent: what the
// image clamped to its extent gives.
vec4 bicubic(sampler img, vec2 p)
{
    return sampleBicubic(img, p);
}

// The map's pixels lo and lo + 1 (read at their centres) mixed by the fraction of r' = min(r, 0.99999) m.
vec4 radialMapValue(sampler map, float r, float m)
{
    float rr = min(r, 0.99999f) * m;
    float lo = floor(rr);
    vec4 a = sample(map, vec2(lo + 0.5f, 0.5f));
    vec4 b = sample(map, vec2(lo + 1.5f, 0.5f));
    return mix(a, b, rr - lo);
}

// parms: centre x, centre y, radius scale s, map scale m.
kernel vec4 radialLens(sampler image, sampler map, vec4 parms) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 c = xy(parms);
    vec2 p = destCoord() - c;
    float scale = radialMapValue(map, length(p) * parms.z, parms.w).x;
    return bicubic(image, c + p * scale);
}

kernel vec4 radialLensDraft(sampler image, sampler map, vec4 parms) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 c = xy(parms);
    vec2 p = destCoord() - c;
    float rr = min(length(p) * parms.z, 1.0f) * parms.w;
    float scale = sample(map, vec2(rr + 0.5f, 0.5f)).x;
    return readInside(image, c + p * scale);
}

// Red from the first table, blue from the second; green and alpha stay in place.
kernel vec4 radialLensRB(sampler image, sampler map, vec4 parms) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 c = xy(parms);
    vec2 p = destCoord() - c;
    vec4 scales = radialMapValue(map, length(p) * parms.z, parms.w);
    vec4 here = readInside(image, destCoord());
    vec4 red = readInside(image, c + p * scales.x);
    vec4 blue = readInside(image, c + p * scales.y);
    return vec4(red.r, here.g, blue.b, here.a);
}

// The source position of the radial and tangential model about c, normalised by m.
vec2 dngLensSource(vec4 kr, vec2 kt, vec2 c, float m)
{
    vec2 d = (destCoord() - c) / m;
    float r2 = d.x * d.x + d.y * d.y;
    float f = kr.x + kr.y * r2 + kr.z * r2 * r2 + kr.w * r2 * r2 * r2;
    float tx = kt.x * 2.0f * d.x * d.y + kt.y * (r2 + 2.0f * d.x * d.x);
    float ty = kt.y * 2.0f * d.x * d.y + kt.x * (r2 + 2.0f * d.y * d.y);
    return c + m * vec2(f * d.x + tx, f * d.y + ty);
}

kernel vec4 dngLens(sampler image, vec4 kr, vec2 kt, vec2 c, float m) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return bicubic(image, dngLensSource(kr, kt, c, m));
}

kernel vec4 dngLensDraft(sampler image, vec4 kr, vec2 kt, vec2 c, float m) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return readInside(image, dngLensSource(kr, kt, c, m));
}

// The source position of the four-segment radius curve: parms = centre x, centre y, radius scale q,
// amount; breaks x, y, z end the first three segments; coeffs are (c3, c2, c1, c0).
vec2 simpleLensSource(vec4 parms, vec4 breaks, vec4 coeffs1, vec4 coeffs2, vec4 coeffs3, vec4 coeffs4)
{
    vec2 c = xy(parms);
    vec2 p = destCoord() - c;
    float r = length(p) * parms.z;
    if (r < 0.001f)
        return c + p;
    vec4 powers = vec4(r * r * r, r * r, r, 1.0f);
    float R;
    if (r < breaks.x)
        R = dot(coeffs1, powers);
    else if (r < breaks.y)
        R = dot(coeffs2, powers);
    else if (r < breaks.z)
        R = dot(coeffs3, powers);
    else
        R = dot(coeffs4, powers);
    R = r + parms.w * (R - r);
    return c + p * (R / r);
}

kernel vec4 simpleLens(sampler image, vec4 parms, vec4 breaks, vec4 coeffs1, vec4 coeffs2, vec4 coeffs3, vec4 coeffs4) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return bicubic(image, simpleLensSource(parms, breaks, coeffs1, coeffs2, coeffs3, coeffs4));
}

kernel vec4 simpleLensDraft(sampler image, vec4 parms, vec4 breaks, vec4 coeffs1, vec4 coeffs2, vec4 coeffs3, vec4 coeffs4) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return readInside(image, simpleLensSource(parms, breaks, coeffs1, coeffs2, coeffs3, coeffs4));
}

// parms: centre x, centre y, radius scale, amount. The gain is the map's second component.
kernel vec4 lensCorrect_vig(sampler image, sampler vmap, vec4 parms) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    float g = sample(vmap, vec2(0.5f + length(d - xy(parms)) * parms.z, 0.5f)).y;
    vec4 px = sample(image, d);
    return vec4(rgb(px) * (1.0f + parms.w * (g - 1.0f)), px.a);
}

vec4 unpremultiplied(vec4 p)
{
    if (p.a > 0.0f)
        return vec4(rgb(p) / p.a, p.a);
    return p;
}

// The map holds normalised source positions (red x, red y, blue x, blue y); parms: centre x, centre y,
// half width, half height.
kernel vec4 lensCorrect_lca(sampler image, sampler rb_map, float amount, vec4 parms) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    vec4 e = sample(rb_map, d);
    vec2 pr = d + amount * (xy(e) * zw(parms) + xy(parms) - d);
    vec2 pb = d + amount * (zw(e) * zw(parms) + xy(parms) - d);
    vec4 here = unpremultiplied(readInside(image, d));
    vec4 red = unpremultiplied(readInside(image, pr));
    vec4 blue = unpremultiplied(readInside(image, pb));
    return vec4(vec3(red.r, here.g, blue.b) * here.a, here.a);
}

// The map holds normalised source positions (x, y, x, y).
kernel vec4 lensCorrect_dist(sampler image, sampler map, float amount, vec4 parms) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 d = destCoord();
    vec4 e = sample(map, d);
    return readInside(image, d + amount * (xy(e) * zw(parms) + xy(parms) - d));
}
