// High-frequency plane at half size: per 2x2 cell the squared diagonal contrast of its two greens (each
// green against the mean of its four diagonal neighbours) against the noise of the cell's green level, as
// the V2 engine's detail plane, the noise normaliser read from the high-frequency table (32768 over the
// noise term, by linear level): 0 for noise, 32768 for clear detail.

#pragma OPENCL FP_CONTRACT OFF

long sampleAt(global const ushort* m, int w, int h, int y, int x) {
    y = clamp(y, y & 1, h - 2 + (y & 1));
    x = clamp(x, x & 1, w - 2 + (x & 1));
    return m[(size_t)y * (size_t)w + (size_t)x];
}

long diagonalContrast(global const ushort* m, int w, int h, int y, int x) {
    return ((sampleAt(m, w, h, y - 1, x - 1) + sampleAt(m, w, h, y - 1, x + 1) + sampleAt(m, w, h, y + 1, x - 1) +
             sampleAt(m, w, h, y + 1, x + 1) + 2) >>
            2) -
           sampleAt(m, w, h, y, x);
}

ushort detailOfCell(global const ushort* m, global const float* table, int w, int h, int i, int j) {
    const int y = 2 * i, x = 2 * j;
    const long La = diagonalContrast(m, w, h, y, x + 1), Lb = diagonalContrast(m, w, h, y + 1, x);
    const long D = La * La + Lb * Lb;
    const float t = table[(sampleAt(m, w, h, y, x + 1) + sampleAt(m, w, h, y + 1, x) + 1) >> 1];
    if ((as_uint(t) & 0x7F800000u) == 0x7F800000u) return D == 0 ? 0 : 32768;  // no noise floor
    const float q = (float)D * t;
    if (q >= 196608.0f) return 32768;
    const int v = ((int)q - 65534) >> 2;
    return (ushort)(v < 0 ? 0 : v > 32768 ? 32768 : v);
}

kernel void highFrequency(global const ushort* mosaic, global ushort* hf, global const float* hfTable, int width,
                          int height, int hfWidth) {
    const int j = (int)get_global_id(0), i = (int)get_global_id(1);
    if (width < 2 || height < 2 || j >= width / 2 || i >= height / 2 || j >= hfWidth) return;
    hf[(size_t)i * hfWidth + j] = detailOfCell(mosaic, hfTable, width, height, i, j);
}

kernel void highFrequencyQ4(global const ushort* mosaic, global ushort* hf, global const float* hfTable, int width,
                            int height, int hfWidth) {
    const int j0 = (int)get_global_id(0) * 2, i0 = (int)get_global_id(1) * 2;
    if (width < 2 || height < 2) return;
    for (int i = i0; i < min(i0 + 2, height / 2); ++i)
        for (int j = j0; j < min(j0 + 2, min(width / 2, hfWidth)); ++j)
            hf[(size_t)i * hfWidth + j] = detailOfCell(mosaic, hfTable, width, height, i, j);
}
