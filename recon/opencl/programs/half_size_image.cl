// Half-size colour image of the corrected mosaic (red at even rows and columns): one RGB pixel per 2x2 cell,
// each colour moved bilinearly to the cell's centre with weights 9, 3, 3, 1 over its sample and the nearest
// same-colour samples; the first and last cell columns and the last cell row use only what lies inside
// (the V2 engine's half-size image for this layout). Integer arithmetic.

#pragma OPENCL FP_CONTRACT OFF

long at(global const ushort* m, int w, int y, int x) { return m[(size_t)y * (size_t)w + (size_t)x]; }

void halfSizeCell(global const ushort* m, global ushort* out, int w, int h, int rowSamples, int i, int j) {
    const int rows = h & ~1, cells = w / 2, y = 2 * i, x = 2 * j;
    const int below = y + 2 == rows ? y : y + 2, above = i == 0 ? 1 : y - 1;  // far rows of the two cell rows
    long R, G, B;
    if (j == 0) {
        R = (9 * at(m, w, y, 0) + 3 * at(m, w, below, 0) + 3 * at(m, w, y, 2) + at(m, w, below, 2) + 8) >> 4;
        B = at(m, w, y + 1, 1);
        G = (((3 * at(m, w, y, 1) + at(m, w, below, 1) + 3 * at(m, w, y + 1, 0) + at(m, w, y + 1, 2) + 2) >> 2) + 1) >>
            1;
    } else if (j == cells - 1) {
        R = at(m, w, y, x);
        B = (3 * at(m, w, y + 1, x + 1) + at(m, w, above, x + 1) + 2) >> 2;
        G = (at(m, w, y, x + 1) + at(m, w, y + 1, x) + 1) >> 1;
    } else {
        R = (9 * at(m, w, y, x) + 3 * at(m, w, below, x) + 3 * at(m, w, y, x + 2) + at(m, w, below, x + 2) + 8) >> 4;
        B = (9 * at(m, w, y + 1, x + 1) + 3 * at(m, w, above, x + 1) + 3 * at(m, w, y + 1, x - 1) +
             at(m, w, above, x - 1) + 8) >>
            4;
        const long g1 = 9 * at(m, w, y, x + 1) + 3 * at(m, w, below, x + 1) + 3 * at(m, w, y, x - 1) +
                        at(m, w, below, x - 1);
        const long g2 = 9 * at(m, w, y + 1, x) + 3 * at(m, w, above, x) + 3 * at(m, w, y + 1, x + 2) +
                        at(m, w, above, x + 2);
        G = (((g1 + g2 + 8) >> 4) + 1) >> 1;
    }
    global ushort* o = out + (size_t)i * (size_t)rowSamples + 3 * (size_t)j;
    o[0] = (ushort)R;
    o[1] = (ushort)G;
    o[2] = (ushort)B;
}

kernel void halfSizeImage(global const ushort* mosaic, global ushort* halfImage, int width, int height,
                          int halfRowSamples) {
    const int j = (int)get_global_id(0), i = (int)get_global_id(1);
    if (width < 4 || height < 2 || j >= width / 2 || i >= height / 2) return;
    halfSizeCell(mosaic, halfImage, width, height, halfRowSamples, i, j);
}

kernel void halfSizeImage_1(global const ushort* mosaic, global ushort* halfImage, int width, int height,
                            int halfRowSamples) {
    const int j = (int)get_global_id(0), i = (int)get_global_id(1);
    if (width < 4 || height < 2 || j >= width / 2 || i >= height / 2) return;
    halfSizeCell(mosaic, halfImage, width, height, halfRowSamples, i, j);
}
