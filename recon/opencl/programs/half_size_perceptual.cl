// The half-size image in the square-root domain: each sample v becomes round(sqrt(65535 v)), the
// perceptual level of the noise tables.

#pragma OPENCL FP_CONTRACT OFF

// round(sqrt(x)): a float estimate, then exact correction.
uint roundedRoot(ulong x) {
    ulong s = (ulong)sqrt((float)x);
    while (s * s > x) --s;
    while ((s + 1) * (s + 1) <= x) ++s;
    return (uint)(x - s * s > s ? s + 1 : s);
}

void perceptualPixel(global const ushort* in, global ushort* out, int rowSamples, int y, int x) {
    const size_t k = (size_t)y * (size_t)rowSamples + 3 * (size_t)x;
    for (int c = 0; c < 3; ++c) out[k + c] = (ushort)roundedRoot(65535UL * in[k + c]);
}

kernel void halfSizePerceptual(global const ushort* halfImage, global ushort* perceptual, int width, int height,
                               int rowSamples) {
    const int x = (int)get_global_id(0), y = (int)get_global_id(1);
    if (x >= width || y >= height) return;
    perceptualPixel(halfImage, perceptual, rowSamples, y, x);
}

kernel void halfSizePerceptualQ4(global const ushort* halfImage, global ushort* perceptual, int width, int height,
                                 int rowSamples) {
    const int x0 = (int)get_global_id(0) * 4, y0 = (int)get_global_id(1) * 4;
    for (int y = y0; y < min(y0 + 4, height); ++y)
        for (int x = x0; x < min(x0 + 4, width); ++x) perceptualPixel(halfImage, perceptual, rowSamples, y, x);
}
