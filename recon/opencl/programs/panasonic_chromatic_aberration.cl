// Lateral chromatic aberration of the linear mosaic: red and blue photosites are resampled at a radially
// scaled position, centre + d (1 + s(|d|)), where s is the piecewise-linear scale of the colour's eight
// points (radius, scale in units of one, slope of the segment ending there), starting from 0 at radius 0
// and held past the last increasing radius. The source position stays within 8 photosites of the
// photosite; bilinear in the colour's own grid, rounded. Green passes through.

#pragma OPENCL FP_CONTRACT OFF

#define MAX_SHIFT 8.0f

float scaleAt(float r, float8 radius, float8 scale, float8 slope) {
    const float rad[8] = {radius.s0, radius.s1, radius.s2, radius.s3, radius.s4, radius.s5, radius.s6, radius.s7};
    const float sc[8] = {scale.s0, scale.s1, scale.s2, scale.s3, scale.s4, scale.s5, scale.s6, scale.s7};
    const float sl[8] = {slope.s0, slope.s1, slope.s2, slope.s3, slope.s4, slope.s5, slope.s6, slope.s7};
    float lastRadius = 0.0f, lastScale = 0.0f;
    for (int i = 0; i < 8; ++i) {
        if (!(rad[i] > lastRadius)) break;
        if (r < rad[i]) return lastScale + (r - lastRadius) * sl[i];
        lastRadius = rad[i];
        lastScale = sc[i];
    }
    return lastScale;
}

ushort aberrationPixel(__global const ushort* in, int w, int h, int x, int y, float8 radius, float8 scale,
                       float8 slope, float2 centre, int co, int ro) {
    const float dx = (float)x - centre.x, dy = (float)y - centre.y;
    const float s = 1.0f + scaleAt(sqrt(dx * dx + dy * dy), radius, scale, slope);
    const float X = clamp(centre.x + dx * s, (float)x - MAX_SHIFT, (float)x + MAX_SHIFT);
    const float Y = clamp(centre.y + dy * s, (float)y - MAX_SHIFT, (float)y + MAX_SHIFT);
    const float u = (X - (float)co) * 0.5f, v = (Y - (float)ro) * 0.5f;
    const float fu0 = floor(u), fv0 = floor(v);
    const float fu = u - fu0, fv = v - fv0;
    const int px = co + 2 * (int)fu0, py = ro + 2 * (int)fv0;
    const int xm = co + 2 * ((w - 1 - co) / 2), ym = ro + 2 * ((h - 1 - ro) / 2);  // the colour's last column, row
    const int col = clamp(px, co, xm), row = clamp(py, ro, ym);
    __global const ushort* n = in + row * w + col;
    const float p = n[0];
    const bool inX = px >= 0 && px < xm, inY = py >= 0 && py < ym;
    const float top = inX ? p + fu * ((float)n[2] - p) : p;
    float value = top;
    if (inY) {
        const float q = n[2 * w];
        const float bottom = inX ? q + fu * ((float)n[2 * w + 2] - q) : q;
        value = top + fv * (bottom - top);
    }
    return (ushort)clamp(round(value), 0.0f, 65535.0f);
}

// 4 x 4 photosites per work-item.
__kernel void panasonicChromaticAberration(__global const ushort* in, __global ushort* out, int w, int h,
                                           float8 redRadius, float8 redScale, float8 redSlope, float8 blueRadius,
                                           float8 blueScale, float8 blueSlope, float2 centre) {
    const int x0 = (int)get_global_id(0) * 4;
    const int y0 = (int)get_global_id(1) * 4;
    for (int y = y0; y < y0 + 4 && y < h; ++y)
        for (int x = x0; x < x0 + 4 && x < w; ++x) {
            const int p = ((y & 1) << 1) | (x & 1);
            ushort v = in[y * w + x];
            if (w < 2 || h < 2) {
                // too small for a colour grid
            } else if (p == 0) v = aberrationPixel(in, w, h, x, y, redRadius, redScale, redSlope, centre, 0, 0);
            else if (p == 3) v = aberrationPixel(in, w, h, x, y, blueRadius, blueScale, blueSlope, centre, 1, 1);
            out[y * w + x] = v;
        }
}
