#include "recon/opencl/reference/ReconstructionReference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "recon/v2/BayerV2Context.h"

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

// The moire path.

namespace {

constexpr int32_t kMaxBlurRadius = 8;

// round(sqrt(x)).
i64 roundedRoot(uint64_t x) {
    uint64_t s = uint64_t(std::sqrt(double(x)));
    while (s * s > x) --s;
    while ((s + 1) * (s + 1) <= x) ++s;
    return i64(x - s * s > s ? s + 1 : s);
}

// A level through the blur's square-root domain and back.
i64 roundTrip(i64 v) {
    const i64 s = roundedRoot(65535 * uint64_t(v));
    return (s * s + 32768) >> 16;
}

i64 modelWidth(const powerBlurModel_s& n, int c, i64 p) {
    const float x = float(p * p) * (1.0f / 65535.0f);
    const float r = x * n.ifactor[c] + n.black[c];
    const float v = n.dark2[c] + n.a[c] + n.b[c] * r + n.c[c] * r * r;
    const float ifac = n.ifactor[c] > 0.0f ? n.ifactor[c] : 1.0f;
    const float s = std::sqrt(v > 0.0f ? v : 0.0f) / ifac * 32767.5f;
    const float p2 = float(p * p);
    const float lo = p2 - s;
    const float w = std::sqrt(p2 + s) - std::sqrt(lo > 0.0f ? lo : 0.0f);
    return w < 65535.0f ? i64(std::nearbyint(w)) : 65535;
}

struct blur_s {
    const uint16_t* in;
    const uint16_t* hf;
    int32_t w, h;
    i64 edge, noiseFactor;
    int32_t iradius, maxradius, noAA;
    const powerBlurModel_s* model;
    const reconstructionTables_s& t;

    const uint16_t* px(int32_t y, int32_t x) const { return in + (size_t(y) * size_t(w) + size_t(x)) * 3; }
    i64 detail(int32_t y, int32_t x) const { return (i64(hf[size_t(y) * size_t(w) + size_t(x)]) + 128) >> 8; }
    i64 threshold(const i64 m[3], i64 det) const {
        i64 sum = 0;
        for (int c = 0; c < 3; ++c) {
            const i64 s = model ? modelWidth(*model, c, m[c]) : i64(t.noisePerceptual[c][m[c]]);
            sum += s * s;
        }
        return std::max((edge * det) >> 7, (sum * noiseFactor) >> 8);
    }
    static i64 distance(const i64 c[3], const uint16_t* n, bool detail) {
        const i64 r = (c[0] + 2 - n[0]) >> 2, g = (c[1] + 1 - n[1]) >> 1, b = (c[2] + 2 - n[2]) >> 2;
        return detail ? (r + b) * (r + b) + g * g : r * r + g * g + b * b;
    }
    // The rounded mean (halves up), from the reciprocal table in the table forms, then corrected.
    i64 mean(i64 sum, i64 count) const {
        i64 q = model ? (2 * sum + count) / (2 * count) : (sum * i64(t.reciprocal2[count]) + 32768) >> 16;
        q = std::max<i64>(q, 0);
        while (q > 0 && 2 * q * count > 2 * sum + count) --q;
        while (2 * (q + 1) * count <= 2 * sum + count) ++q;
        return q;
    }
};

}  // namespace

std::vector<uint16_t> referenceHalfSizeImage(const uint16_t* mosaic, int32_t width, int32_t height) {
    const int32_t hw = width / 2, hh = height / 2;
    std::vector<uint16_t> out(size_t(hw) * size_t(hh) * 3);
    auto ctx = std::make_unique<bayerV2Context_s>();
    auto ws = std::make_unique<bayerV2Workspace_s>();
    ctx->cfaPhase = 3;
    ws->halfSize.width = uint64_t(width);
    ws->halfSize.rows = uint64_t(height);
    ws->halfSize.mosaic = mosaic;
    ws->halfSize.mosaicRowBytes = uint64_t(width) * 2;
    ws->halfSize.target = out.data();
    ws->halfSize.targetRowBytes = uint64_t(hw) * 6;
    bayerV2HalfSizeImage(ctx.get(), ws.get());
    return out;
}

std::vector<uint16_t> referenceHighFrequency(const uint16_t* mosaic, int32_t width, int32_t height,
                                             const float* table) {
    const folded_s m{mosaic, width, height};
    const int32_t hw = width / 2, hh = height / 2;
    std::vector<uint16_t> out(size_t(hw) * size_t(hh));
    auto contrast = [&](int32_t y, int32_t x) {
        return ((m(y - 1, x - 1) + m(y - 1, x + 1) + m(y + 1, x - 1) + m(y + 1, x + 1) + 2) >> 2) - m(y, x);
    };
    for (int32_t i = 0; i < hh; ++i)
        for (int32_t j = 0; j < hw; ++j) {
            const int32_t y = 2 * i, x = 2 * j;
            const i64 La = contrast(y, x + 1), Lb = contrast(y + 1, x), D = La * La + Lb * Lb;
            const float t = table[(m(y, x + 1) + m(y + 1, x) + 1) >> 1];
            uint16_t v;
            if (!std::isfinite(t)) {
                v = D == 0 ? 0 : 32768;
            } else {
                const float q = float(D) * t;
                v = q >= 196608.0f ? 32768 : uint16_t(std::clamp<int32_t>((int32_t(q) - 65534) >> 2, 0, 32768));
            }
            out[size_t(i) * size_t(hw) + size_t(j)] = v;
        }
    return out;
}

std::vector<uint16_t> referencePerceptual(const std::vector<uint16_t>& half, const uint16_t* perceptualTable) {
    std::vector<uint16_t> out(half.size());
    for (size_t i = 0; i < half.size(); ++i) out[i] = perceptualTable[half[i]];
    return out;
}

std::vector<uint16_t> referencePowerBlur(powerBlurPass pass, const uint16_t* in, const uint16_t* hf, int32_t hw,
                                         int32_t hh, const powerBlurArguments_s& a, const powerBlurModel_s* model,
                                         const reconstructionTables_s& t) {
    const i64 nf = a.noiseFactor > 0.0f ? i64(std::nearbyint(std::min(a.noiseFactor, 65536.0f) * 256.0f)) : 0;
    const blur_s b{in, hf, hw, hh, a.highFrequencyThreshold, nf, std::clamp(a.iradius, 0, kMaxBlurRadius),
                   std::clamp(a.maxradius, 0, kMaxBlurRadius), a.noAntiAliasingFilter, model, t};
    std::vector<uint16_t> out(size_t(hw) * size_t(hh) * 3);
    for (int32_t y = 0; y < hh; ++y)
        for (int32_t x = 0; x < hw; ++x) {
            const uint16_t* centre = b.px(y, x);
            uint16_t* o = &out[(size_t(y) * size_t(hw) + size_t(x)) * 3];
            const i64 c0[3] = {centre[0], centre[1], centre[2]};
            i64 sum[3] = {c0[0], c0[1], c0[2]}, count = 1, m[3];
            const i64 det = b.detail(y, x);
            auto consider = [&](int32_t qy, int32_t qx) {
                if (det > 0 && hf[size_t(qy) * size_t(hw) + size_t(qx)] < 128) return;
                const uint16_t* n = b.px(qy, qx);
                if (blur_s::distance(c0, n, det > 0) > b.threshold(m, det)) return;
                for (int c = 0; c < 3; ++c) sum[c] += n[c];
                ++count;
            };
            if (pass == powerBlurPass::square) {
                if (y == 0 || x == 0 || y == hh - 1 || x == hw - 1) {
                    std::copy(centre, centre + 3, o);
                    continue;
                }
                for (int c = 0; c < 3; ++c) {
                    i64 s = 0;
                    for (int ky = -1; ky <= 1; ++ky)
                        for (int kx = -1; kx <= 1; ++kx) s += i64((2 - std::abs(ky)) * (2 - std::abs(kx))) * b.px(y + ky, x + kx)[c];
                    m[c] = (s + 8) >> 4;
                }
                for (int ky = -1; ky <= 1; ++ky)
                    for (int kx = -1; kx <= 1; ++kx)
                        if (ky || kx) consider(y + ky, x + kx);
                if (a.noAntiAliasingFilter && count <= 2) {
                    for (int c = 0; c < 3; ++c)
                        o[c] = uint16_t((i64(b.px(y - 1, x)[c]) + b.px(y + 1, x)[c] + b.px(y, x - 1)[c] + b.px(y, x + 1)[c] + 2) >> 2);
                    continue;
                }
                for (int c = 0; c < 3; ++c) o[c] = uint16_t(clampTo(b.mean(sum[c], count), 0, 65535));
                continue;
            }
            const bool horizontal = pass == powerBlurPass::horizontal;
            const int32_t n = horizontal ? hw : hh, pos = horizontal ? x : y;
            const i64 r = ((det * (b.maxradius - b.iradius) + 64) >> 7) + b.iradius;
            static const int taps[5] = {1, 4, 6, 4, 1};
            for (int c = 0; c < 3; ++c) {
                i64 s = 0;
                for (int k = -2; k <= 2; ++k) {
                    const int32_t q = std::clamp(pos + k, 0, n - 1);
                    s += taps[k + 2] * i64(horizontal ? b.px(y, q)[c] : b.px(q, x)[c]);
                }
                m[c] = (s + 8) >> 4;
            }
            for (i64 q = std::max<i64>(0, pos - r); q <= std::min<i64>(n - 1, pos + r); ++q)
                if (q != pos) consider(horizontal ? y : int32_t(q), horizontal ? int32_t(q) : x);
            for (int c = 0; c < 3; ++c) {
                const i64 v = b.mean(sum[c], count);
                o[c] = uint16_t(clampTo(horizontal ? v : (v * v + 32768) >> 16, 0, 65535));
            }
        }
    return out;
}

std::vector<uint16_t> referenceMoireGreen(const uint16_t* mosaic, const uint16_t* blurred, int32_t width,
                                          int32_t height, const uint16_t* greenNoise, int32_t noiseFactor) {
    std::vector<uint16_t> out(mosaic, mosaic + size_t(width) * size_t(height));
    if (width < 6 || height < 6) return out;
    const int32_t hw = width / 2;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int32_t yc = std::clamp(y, 2, height - 3), xc = std::clamp(x, 2, width - 3);
            const size_t k = size_t(yc) * size_t(width) + size_t(xc);
            uint16_t g = mosaic[k];
            if (((xc + yc) & 1) == 0) {
                const int32_t i = yc >> 1, iFar = (yc & 1) ? i + 1 : i - 1, j = xc >> 1, jFar = (xc & 1) ? j + 1 : j - 1;
                auto estimate = [&](int ch) {
                    auto P = [&](int32_t r, int32_t c) { return i64(blurred[(size_t(r) * size_t(hw) + size_t(c)) * 3 + ch]); };
                    return (9 * P(i, j) + 3 * P(iFar, j) + 3 * P(i, jFar) + P(iFar, jFar) + 8) >> 4;
                };
                const i64 gEst = estimate(1), cEst = estimate((yc & 1) ? 2 : 0);
                const i64 level = roundedRoot(65535 * uint64_t(gEst));
                const i64 t = clampTo((i64(greenNoise[level]) * noiseFactor + 8192) >> 14, 0, 65535);
                g = uint16_t(bayerV2ReconstructGreenPixel(mosaic + k, uint32_t(width), uint32_t(gEst), uint32_t(cEst),
                                                          uint64_t(t * t)));
            }
            out[size_t(y) * size_t(width) + size_t(x)] = g;
        }
    return out;
}

std::vector<uint16_t> referenceMonochromeNoise(const uint16_t* rgb, const uint16_t* blurred, int32_t width,
                                               int32_t height, const int32_t weights[3], bool outputHalf) {
    std::vector<uint16_t> out(size_t(width) * size_t(height) * 3);
    const int32_t hh = std::max(height / 2, 1), hw = std::max(width / 2, 1);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int32_t i = std::min(y >> 1, hh - 1), j = std::min(x >> 1, hw - 1);
            const int32_t iFar = std::clamp((y & 1) ? i + 1 : i - 1, 0, hh - 1);
            const int32_t jFar = std::clamp((x & 1) ? j + 1 : j - 1, 0, hw - 1);
            i64 b[3];
            for (int c = 0; c < 3; ++c) {
                auto P = [&](int32_t r, int32_t col) { return i64(blurred[(size_t(r) * size_t(hw) + size_t(col)) * 3 + c]); };
                b[c] = (9 * P(i, j) + 3 * P(iFar, j) + 3 * P(i, jFar) + P(iFar, jFar) + 8) >> 4;
            }
            const uint16_t* p = rgb + (size_t(y) * size_t(width) + size_t(x)) * 3;
            for (int c = 0; c < 3; ++c) b[c] += p[c] - roundTrip(p[c]);
            const i64 cR = b[0] - b[1], cB = b[2] - b[1];
            const i64 g = (i64(p[0]) + 2 * i64(p[1]) + p[2] - cR - cB + 2) >> 2;
            uint16_t* o = &out[(size_t(y) * size_t(width) + size_t(x)) * 3];
            o[0] = outputSample(clampTo(g + cR, 0, 65535), weights[0], outputHalf);
            o[1] = outputSample(clampTo(g, 0, 65535), weights[1], outputHalf);
            o[2] = outputSample(clampTo(g + cB, 0, 65535), weights[2], outputHalf);
        }
    return out;
}

std::vector<uint16_t> referenceMoirePath(const uint16_t* mosaic, int32_t width, int32_t height,
                                         const reconstructionTables_s& t, const powerBlurArguments_s& a,
                                         const powerBlurModel_s* model, int32_t noiseFactor, const int32_t weights[3],
                                         bool outputHalf) {
    const int32_t hw = width / 2, hh = height / 2;
    const std::vector<uint16_t> H = referenceHalfSizeImage(mosaic, width, height);
    const std::vector<uint16_t> HF = referenceHighFrequency(mosaic, width, height, t.highFrequency);
    const std::vector<uint16_t> P = referencePerceptual(H, t.perceptual);
    const std::vector<uint16_t> P3 = referencePowerBlur(powerBlurPass::square, P.data(), HF.data(), hw, hh, a, model, t);
    const std::vector<uint16_t> PH =
        referencePowerBlur(powerBlurPass::horizontal, P3.data(), HF.data(), hw, hh, a, model, t);
    const std::vector<uint16_t> PV = referencePowerBlur(powerBlurPass::vertical, PH.data(), HF.data(), hw, hh, a, model, t);
    const std::vector<uint16_t> G = referenceMoireGreen(mosaic, PV.data(), width, height, t.greenNoise, noiseFactor);
    const int32_t unit[3] = {kUnitColourWeight, kUnitColourWeight, kUnitColourWeight};
    const std::vector<uint16_t> RB = referenceRedBlue(mosaic, G.data(), width, height, unit, false);
    return referenceMonochromeNoise(RB.data(), PV.data(), width, height, weights, outputHalf);
}
