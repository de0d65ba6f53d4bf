#include "recon/opencl/reference/ReconstructionReference.h"

#include <algorithm>
#include <cstdlib>

namespace {

using i64 = int64_t;

// A plane whose coordinates outside fold back onto the nearest photosite of the same colour.
struct folded_s {
    const uint16_t* p;
    int32_t w, h;
    static int32_t fold(int32_t v, int32_t n) { return v < 0 ? (v & 1) : v >= n ? n - 2 + (v & 1) : v; }
    i64 operator()(int32_t y, int32_t x) const { return p[size_t(fold(y, h)) * size_t(w) + size_t(fold(x, w))]; }
};

i64 clampTo(i64 v, i64 lo, i64 hi) { return std::clamp(v, lo, hi); }

struct directions_s {
    i64 GH, GV, EH, EV;
};

directions_s directions(const folded_s& m, int32_t y, int32_t x, i64 laplaceWeight, bool laplace, bool clampOn,
                        i64 slack, i64 core) {
    const i64 X = m(y, x), GW = m(y, x - 1), GE = m(y, x + 1), GN = m(y - 1, x), GS = m(y + 1, x);
    const i64 lapH = 2 * X - m(y, x - 2) - m(y, x + 2), lapV = 2 * X - m(y - 2, x) - m(y + 2, x);
    i64 gh = 2 * (GW + GE), gv = 2 * (GN + GS);
    if (laplace) {
        const i64 ch = (lapH * laplaceWeight + 2048) >> 12, cv = (lapV * laplaceWeight + 2048) >> 12;
        if (std::abs(ch) > 4 * core) gh += ch;
        if (std::abs(cv) > 4 * core) gv += cv;
    }
    gh = (gh + 2) >> 2;
    gv = (gv + 2) >> 2;
    if (clampOn) {
        gh = clampTo(gh, std::min(GW, GE) - slack, std::max(GW, GE) + slack);
        gv = clampTo(gv, std::min(GN, GS) - slack, std::max(GN, GS) + slack);
    }
    return {gh, gv, std::abs(GW - GE) + std::abs(lapH), std::abs(GN - GS) + std::abs(lapV)};
}

i64 adaptiveGreenAt(const folded_s& m, int32_t y, int32_t x, const reconstructionTables_s& t, int32_t noiseFactor,
                    const reconstructionGreenParams_s& p) {
    if (((x + y) & 1) == 1) return m(y, x);
    i64 n = (y & 1) == 0 ? p.floorRed : p.floorBlue;
    const directions_s d = directions(m, y, x, clampTo(p.laplaceWeight, -8192, 8192), p.laplace, p.clampOn,
                                      clampTo(p.clampSlack, 0, 65535), clampTo(n, 0, 65535));
    if (p.noise) n += (i64(t.greenNoise[t.perceptual[m(y, x)]]) * noiseFactor + 8192) >> 14;
    n = clampTo(n, -(i64(1) << 20), i64(1) << 20);
    i64 g;
    if (!p.useVertical) {
        g = d.GH;
    } else if (!p.useHorizontal) {
        g = d.GV;
    } else if (std::min(d.EH, d.EV) * 1024 >= i64(p.equalRatio) * std::max(d.EH, d.EV)) {
        g = (d.GH + d.GV + 1) >> 1;
    } else {
        const i64 wH = (d.EV + n) * (d.EV + n), wV = (d.EH + n) * (d.EH + n);
        g = wH + wV == 0 ? (d.GH + d.GV + 1) >> 1 : (d.GH * wH + d.GV * wV + (wH + wV) / 2) / (wH + wV);
    }
    return clampTo(g, 0, 65535);
}

// Green around a cell: rows -1..2 and columns -1..2, index [dy + 1][dx + 1].
struct greenWindow_s {
    i64 g[4][4];
    i64 operator()(int dy, int dx) const { return g[dy + 1][dx + 1]; }
};

i64 withDetail(i64 chroma, i64 green, i64 greenMean, i64 floor) {
    const i64 detail = green - greenMean;
    return clampTo(std::abs(detail) <= floor ? chroma : chroma + detail, 0, 65535);
}

i64 diagonalChroma(const folded_s& m, int32_t y0, int32_t x0, const greenWindow_s& G, int cy, int cx, i64 floor,
                   i64 equalRatio) {
    const i64 gc = G(cy, cx);
    const i64 ca1 = m(y0 + cy - 1, x0 + cx - 1), ca2 = m(y0 + cy + 1, x0 + cx + 1);
    const i64 cb1 = m(y0 + cy - 1, x0 + cx + 1), cb2 = m(y0 + cy + 1, x0 + cx - 1);
    const i64 ga = G(cy - 1, cx - 1) + G(cy + 1, cx + 1), gb = G(cy - 1, cx + 1) + G(cy + 1, cx - 1);
    const i64 e1 = std::abs(ca1 - ca2) + std::abs(2 * gc - ga), e2 = std::abs(cb1 - cb2) + std::abs(2 * gc - gb);
    floor = clampTo(floor, -(i64(1) << 20), i64(1) << 20);
    const i64 w1 = (e2 + floor) * (e2 + floor), w2 = (e1 + floor) * (e1 + floor);
    i64 cm, gm;
    if (std::min(e1, e2) * 1024 >= equalRatio * std::max(e1, e2) || w1 + w2 == 0) {
        cm = (ca1 + ca2 + cb1 + cb2 + 2) >> 2;
        gm = (ga + gb + 2) >> 2;
    } else {
        const i64 den = 2 * (w1 + w2);
        cm = ((ca1 + ca2) * w1 + (cb1 + cb2) * w2 + den / 2) / den;
        gm = (ga * w1 + gb * w2 + den / 2) / den;
    }
    return withDetail(cm, gc, gm, floor);
}

i64 pairChroma(const folded_s& m, int32_t y0, int32_t x0, const greenWindow_s& G, int gy, int gx, int dy1, int dx1,
               int dy2, int dx2, i64 floor) {
    const i64 cm = (m(y0 + dy1, x0 + dx1) + m(y0 + dy2, x0 + dx2) + 1) >> 1;
    const i64 gm = (G(dy1, dx1) + G(dy2, dx2) + 1) >> 1;
    return withDetail(cm, G(gy, gx), gm, clampTo(floor, -(i64(1) << 20), i64(1) << 20));
}

uint16_t outputSample(i64 v, int32_t weight, bool outputHalf) {
    const i64 s = clampTo((v * weight + 2047) / kUnitColourWeight, 0, 65535);
    return outputHalf ? referenceHalfOfLevel(uint32_t(s)) : uint16_t(s);
}

// Red, green and blue of the cell at (y0, x0) written to the interleaved plane.
void redBlueCell(const folded_s& m, int32_t y0, int32_t x0, const greenWindow_s& G, i64 floor, i64 equalRatio,
                 const int32_t weights[3], bool outputHalf, uint16_t* out) {
    i64 rgb[2][2][3];
    rgb[0][0][0] = m(y0, x0);
    rgb[0][0][1] = G(0, 0);
    rgb[0][0][2] = diagonalChroma(m, y0, x0, G, 0, 0, floor, equalRatio);
    rgb[0][1][0] = pairChroma(m, y0, x0, G, 0, 1, 0, 0, 0, 2, floor);
    rgb[0][1][1] = G(0, 1);
    rgb[0][1][2] = pairChroma(m, y0, x0, G, 0, 1, -1, 1, 1, 1, floor);
    rgb[1][0][0] = pairChroma(m, y0, x0, G, 1, 0, 0, 0, 2, 0, floor);
    rgb[1][0][1] = G(1, 0);
    rgb[1][0][2] = pairChroma(m, y0, x0, G, 1, 0, 1, -1, 1, 1, floor);
    rgb[1][1][0] = diagonalChroma(m, y0, x0, G, 1, 1, floor, equalRatio);
    rgb[1][1][1] = G(1, 1);
    rgb[1][1][2] = m(y0 + 1, x0 + 1);
    for (int dy = 0; dy < 2 && y0 + dy < m.h; ++dy)
        for (int dx = 0; dx < 2 && x0 + dx < m.w; ++dx)
            for (int c = 0; c < 3; ++c)
                out[(size_t(y0 + dy) * size_t(m.w) + size_t(x0 + dx)) * 3 + c] =
                    outputSample(rgb[dy][dx][c], weights[c], outputHalf);
}

}  // namespace

uint16_t referenceHalfOfLevel(uint32_t v) {
    if (v == 0) return 0;
    int e = 0;
    while ((uint64_t(v) << -e) < 65535) --e;
    auto nearest = [](uint64_t num) { return num / 65535 + (2 * (num % 65535) > 65535 ? 1 : 0); };
    if (e < -14) return uint16_t(nearest(uint64_t(v) << 24));
    uint64_t q = nearest(uint64_t(v) << (10 - e));
    if (q == 2048) q = 1024, ++e;
    return uint16_t(((e + 15) << 10) | int(q - 1024));
}

std::vector<uint16_t> referenceAdaptiveGreen(const uint16_t* mosaic, int32_t width, int32_t height,
                                             const reconstructionTables_s& t, int32_t noiseFactor,
                                             const reconstructionGreenParams_s& p) {
    const folded_s m{mosaic, width, height};
    std::vector<uint16_t> out(size_t(width) * size_t(height));
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            out[size_t(y) * size_t(width) + size_t(x)] = uint16_t(adaptiveGreenAt(m, y, x, t, noiseFactor, p));
    return out;
}

std::vector<uint16_t> referenceSimpleGreen(const uint16_t* mosaic, int32_t width, int32_t height,
                                           const reconstructionTables_s& t, int32_t noiseFactor, int32_t method) {
    const folded_s m{mosaic, width, height};
    std::vector<uint16_t> out(size_t(width) * size_t(height));
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            i64 g = m(y, x);
            if (((x + y) & 1) == 0) {
                directions_s d = directions(m, y, x, 4096, true, true, 0, 0);
                if (method == 0) {
                    d.EH = std::abs(m(y, x - 1) - m(y, x + 1));
                    d.EV = std::abs(m(y - 1, x) - m(y + 1, x));
                }
                const i64 n = (i64(t.greenNoise[t.perceptual[m(y, x)]]) * noiseFactor + 8192) >> 14;
                g = clampTo(std::abs(d.EH - d.EV) <= n ? (d.GH + d.GV + 1) >> 1 : d.EH < d.EV ? d.GH : d.GV, 0, 65535);
            }
            out[size_t(y) * size_t(width) + size_t(x)] = uint16_t(g);
        }
    return out;
}

std::vector<uint16_t> referenceRedBlue(const uint16_t* mosaic, const uint16_t* green, int32_t width, int32_t height,
                                       const int32_t weights[3], bool outputHalf) {
    const folded_s m{mosaic, width, height}, g{green, width, height};
    std::vector<uint16_t> out(size_t(width) * size_t(height) * 3);
    for (int32_t y0 = 0; y0 < height; y0 += 2)
        for (int32_t x0 = 0; x0 < width; x0 += 2) {
            greenWindow_s G;
            for (int dy = -1; dy <= 2; ++dy)
                for (int dx = -1; dx <= 2; ++dx) G.g[dy + 1][dx + 1] = g(y0 + dy, x0 + dx);
            redBlueCell(m, y0, x0, G, kStandardDiagonalFloor, kStandardGreenParams.equalRatio, weights, outputHalf,
                        out.data());
        }
    return out;
}

std::vector<uint16_t> referenceDemosaic(const uint16_t* mosaic, int32_t width, int32_t height,
                                        const reconstructionTables_s& t, int32_t noiseFactor,
                                        const demosaicArguments_s& a) {
    const folded_s m{mosaic, width, height};
    const reconstructionGreenParams_s p = {a.a[0], a.a[1], a.a[2], a.a[3], a.a[4],
                                           a.a[5], a.a[6], a.c[0], a.c[1], a.c[3]};
    std::vector<uint16_t> out(size_t(width) * size_t(height) * 3);
    for (int32_t y0 = 0; y0 < height; y0 += 2)
        for (int32_t x0 = 0; x0 < width; x0 += 2) {
            greenWindow_s G;
            for (int dy = -1; dy <= 2; ++dy)
                for (int dx = -1; dx <= 2; ++dx)
                    G.g[dy + 1][dx + 1] = adaptiveGreenAt(m, folded_s::fold(y0 + dy, height),
                                                          folded_s::fold(x0 + dx, width), t, noiseFactor, p);
            redBlueCell(m, y0, x0, G, a.c[2], a.c[0], a.weights, a.outputHalf != 0, out.data());
        }
    return out;
}
