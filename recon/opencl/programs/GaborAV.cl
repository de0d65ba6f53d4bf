// A vector field smoothed along its own vectors: seven taps at 0, +-1, +-2, +-3 pixels along the unit
// vector (positions in integers, each tap turned to agree with the centre), weights w0 at the centre and
// w1..w3 on either side. With flag, sides that disagree (cosine of their sums below limit) give way to the
// side closer to the centre's direction, doubled. The result keeps the centre's length and sense.

#pragma OPENCL FP_CONTRACT OFF

// round(sqrt(num / den)), exactly.
inline long roundedRoot(ulong num, ulong den) {
    long k = (long)(sqrt((float)num / (float)den) + 0.5f);
    while (k > 0 && den * (ulong)(2 * k - 1) * (ulong)(2 * k - 1) > 4 * num) --k;
    while (den * (ulong)(2 * k + 1) * (ulong)(2 * k + 1) <= 4 * num) ++k;
    return k;
}

inline int unitComponent(int c, long n, long scale2) {
    int k = (int)roundedRoot((ulong)(scale2 * (long)c * c), (ulong)n);
    return c < 0 ? -k : k;
}

inline int roundedQuotient(int v, int d) { return v >= 0 ? (v + d / 2) / d : -((d / 2 - v) / d); }

inline int2 vectorAt(global const short* vf, int w, int h, int x, int y) {
    return convert_int2(vload2(clamp(y, 0, h - 1) * w + clamp(x, 0, w - 1), vf));
}

// The tap turned to agree with c.
inline float2 agreeing(int2 v, int2 c) {
    if ((long)v.x * c.x + (long)v.y * c.y < 0) v = -v;
    return convert_float2(v);
}

kernel void SmoothVectorFieldAlongVectors2(global const short* vf, global short* out, int w, int h, float w0,
                                           float w1, float w2, float w3, int flag, float limit) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= h) return;
    int i = y * w + x;
    int2 c = vectorAt(vf, w, h, x, y);
    long n = (long)c.x * c.x + (long)c.y * c.y;
    if (n == 0) {
        vstore2((short2)(0, 0), i, out);
        return;
    }
    int ex = unitComponent(c.x, n, 65536), ey = unitComponent(c.y, n, 65536);
    float weights[3] = {w1, w2, w3};
    float px = 0, py = 0, qx = 0, qy = 0;
    for (int k = 1; k <= 3; ++k) {
        int ox = roundedQuotient(k * ex, 256), oy = roundedQuotient(k * ey, 256);
        float2 a = agreeing(vectorAt(vf, w, h, x + ox, y + oy), c);
        float2 b = agreeing(vectorAt(vf, w, h, x - ox, y - oy), c);
        px += weights[k - 1] * a.x;
        py += weights[k - 1] * a.y;
        qx += weights[k - 1] * b.x;
        qy += weights[k - 1] * b.y;
    }
    float fx = (float)c.x, fy = (float)c.y, lc = sqrt((float)n);
    float rx = w0 * fx + px + qx, ry = w0 * fy + py + qy;
    if (flag) {
        float lp = sqrt(px * px + py * py), lq = sqrt(qx * qx + qy * qy);
        if (lp > 0 && lq > 0 && px * qx + py * qy < limit * lp * lq) {
            bool behind = (px / lp - qx / lq) * fx + (py / lp - qy / lq) * fy < 0;
            rx = w0 * fx + 2 * (behind ? qx : px);
            ry = w0 * fy + 2 * (behind ? qy : py);
        }
    }
    float f = lc / max(sqrt(rx * rx + ry * ry), 0.001f);
    rx *= f;
    ry *= f;
    if (rx * fx + ry * fy < 0) {
        rx = -rx;
        ry = -ry;
    }
    vstore2(convert_short2_sat_rte((float2)(rx, ry)), i, out);
}
