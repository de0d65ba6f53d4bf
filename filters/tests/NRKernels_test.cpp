// The "NR" kernels against double-precision references written from their formulas, on random inputs
// with negatives (and high-frequency measures on both sides of 1/256 for the chroma blurs).

#include <algorithm>
#include <cmath>
#include <functional>

#include "filters/RAWKernels.h"
#include "filters/tests/V8KernelTestUtil.h"

namespace {

using v8test::Plane;
using v8test::Px;
using v8test::vec;

FLKernel* K(const char* name) { return NRKernels::kernelWithName(name); }

constexpr double kHigh = 0.00390625;

double ssqrt(double x) { return x < 0 ? -std::sqrt(-x) : std::sqrt(x); }
double ssqr(double x) { return x * std::fabs(x); }
double zeroPrevent(double x) { return x == 0 ? 0.0001 : x; }
double clamp01(double x) { return std::min(std::max(x, 0.0), 1.0); }
double clampTo(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }
double mixd(double a, double b, double t) { return a + (b - a) * t; }
double luma(const Px& c) { return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]; }

struct V2 {
    double x, y;
};
V2 operator+(V2 a, V2 b) { return {a.x + b.x, a.y + b.y}; }
V2 operator-(V2 a, V2 b) { return {a.x - b.x, a.y - b.y}; }
V2 operator*(double s, V2 a) { return {s * a.x, s * a.y}; }
double dot(V2 a, V2 b) { return a.x * b.x + a.y * b.y; }
double len(V2 a) { return std::sqrt(dot(a, a)); }
V2 unit(V2 a) {
    const double l = len(a);
    return l > 0 ? (1 / l) * a : V2{0, 0};
}

// The phase upsampler U on R.
double U(const Plane& h, double x, double y) {
    const double qx = std::floor(x / 2) + 0.5, qy = std::floor(y / 2) + 0.5;
    auto H = [&](int i, int j) { return h.r(qx + i, qy + j); };
    const int mx = int(std::floor(x)) & 1, my = int(std::floor(y)) & 1;
    switch (mx + 2 * my) {
        case 0:
            return (H(-1, 1) + H(1, 1) + H(-1, -1) + H(1, -1)) * 0.015625 + (H(0, 1) + H(-1, 0) + H(1, 0) + H(0, -1)) * 0.09375 +
                   H(0, 0) * 0.5625;
        case 1: return (H(0, 1) + H(1, 1) + H(0, -1) + H(1, -1)) * 0.0625 + (H(0, 0) + H(1, 0)) * 0.375;
        case 2: return (H(-1, 1) + H(1, 1) + H(-1, 0) + H(1, 0)) * 0.0625 + (H(0, 1) + H(0, 0)) * 0.375;
        default: return (H(0, 1) + H(1, 1) + H(0, 0) + H(1, 0)) * 0.25;
    }
}

// The 9-3-3-1 upsampler B on all channels.
Px B(const Plane& h, double x, double y) {
    const double qx = std::floor(x / 2) + 0.5, qy = std::floor(y / 2) + 0.5;
    const double vx = std::floor(2 * (x - 2 * qx) + 0.5), vy = std::floor(2 * (y - 2 * qy) + 0.5);
    const Px a = h.at(qx, qy), b = h.at(qx, qy + vy), c = h.at(qx + vx, qy), d = h.at(qx + vx, qy + vy);
    Px r;
    for (int k = 0; k < 4; ++k) r[k] = 0.5625 * a[k] + 0.1875 * (b[k] + c[k]) + 0.0625 * d[k];
    return r;
}

// The class sums of a 5 x 5 neighbourhood of R weighted (centre, direct, diagonal, axis 2, knight, corner).
double classes5(const Plane& p, double x, double y, const double w[6]) {
    double s = 0;
    for (int j = -2; j <= 2; ++j)
        for (int i = -2; i <= 2; ++i) {
            const int ai = std::abs(i), aj = std::abs(j);
            int k;
            if (ai + aj == 0) k = 0;
            else if (ai + aj == 1) k = 1;
            else if (ai == 1 && aj == 1) k = 2;
            else if ((ai == 2 && aj == 0) || (ai == 0 && aj == 2)) k = 3;
            else if (ai + aj == 3) k = 4;
            else k = 5;
            s += w[k] * p.r(x + i, y + j);
        }
    return s;
}

const double kBinomial[6] = {0.140625, 0.09375, 0.0625, 0.0234375, 0.015625, 0.00390625};

V2 gabor5(const Plane& p, double x, double y) {
    auto D = [&](int i, int j) { return p.r(x + i, y + j) - p.r(x - i, y - j); };
    return {0.54470 * D(1, 0) + 0.17643 * (D(1, 1) - D(-1, 1)) + 0.04445 * D(2, 0) + 0.01801 * (D(2, 1) - D(-2, 1)) +
                0.00900 * (D(1, 2) - D(-1, 2)),
            0.54470 * D(0, 1) + 0.17643 * (D(-1, 1) + D(1, 1)) + 0.04445 * D(0, 2) + 0.01801 * (D(-1, 2) + D(1, 2)) +
                0.00900 * (D(-2, 1) + D(2, 1))};
}

V2 gabor7(const Plane& p, double x, double y) {
    auto D = [&](int i, int j) { return p.r(x + i, y + j) - p.r(x - i, y - j); };
    return {0.54229 * D(1, 0) + 0.17565 * (D(1, 1) - D(-1, 1)) + 0.04426 * D(2, 0) + 0.01793 * (D(2, 1) - D(-2, 1)) +
                0.00896 * (D(1, 2) - D(-1, 2)) + 0.00198 * (D(2, 2) - D(-2, 2)) + 0.00158 * D(3, 0) +
                0.00087 * (D(3, 1) - D(-3, 1)) + 0.00029 * (D(1, 3) - D(-1, 3)),
            0.54229 * D(0, 1) + 0.17565 * (D(-1, 1) + D(1, 1)) + 0.04426 * D(0, 2) + 0.01793 * (D(-1, 2) + D(1, 2)) +
                0.00896 * (D(-2, 1) + D(2, 1)) + 0.00198 * (D(-2, 2) + D(2, 2)) + 0.00158 * D(0, 3) +
                0.00087 * (D(-1, 3) + D(1, 3)) + 0.00029 * (D(-3, 1) + D(3, 1))};
}

V2 vfAt(const Plane& p, V2 c) {
    const Px v = p.at(c.x, c.y);
    return {v[1], v[2]};
}
V2 rgAt(const Plane& p, V2 c) {
    const Px v = p.at(c.x, c.y);
    return {v[0], v[1]};
}

Px px4(double r, double g, double b, double a) { return Px{r, g, b, a}; }

// Per-pixel factors of the opponent gathers.
std::array<double, 3> opponentFactors(const double lf[3], double alpha) {
    std::array<double, 3> f;
    const double target0[3] = {1, 0.2, 0}, target1[3] = {0, 1, 0};
    for (int k = 0; k < 3; ++k)
        f[size_t(k)] = alpha < 0.5 ? lf[k] + (0.5 - alpha) * 2 * (target0[k] - lf[k]) : lf[k] + (alpha - 0.5) * 2 * (target1[k] - lf[k]);
    return f;
}

Px gather(const Px& k, const double kalvo[3], const double crop[4], double x, double y, double y0,
          const std::array<double, 3>& f) {
    const double yc = zeroPrevent(k[0] * f[0] + k[1] * f[1] + k[2] * f[2]);
    const double w = clamp01(x + 0.5) * clamp01(y + 0.5) * clamp01(crop[2] - x + 0.5) * clamp01(crop[3] - y + 0.5);
    Px r;
    for (int c = 0; c < 3; ++c) r[size_t(c)] = clampTo(k[size_t(c)] * kalvo[c] * (y0 / yc), -65504, 65504) * w;
    r[3] = w;
    return r;
}

class NRKernels : public filtertest::FilterTest {
protected:
    // Full-size inputs with negatives, a half-size one, a direction field with unit directions.
    Plane src = v8test::randomPlane(48, 48, 5, {-0.1, -0.1, -0.1, 0}, {1.1, 1.1, 1.1, 1});
    Plane src2 = v8test::randomPlane(48, 48, 6, {-0.1, -0.1, -0.1, 0}, {1.1, 1.1, 1.1, 1});
    Plane src3 = v8test::randomPlane(48, 48, 7, {-0.1, -0.1, -0.1, 0}, {1.1, 1.1, 1.1, 1});
    Plane half = v8test::randomPlane(24, 24, 8, {-0.1, -0.1, -0.1, 0}, {1.1, 1.1, 1.1, 1});
    Plane dir = directions(48, 48, 9);
    Plane halfDir = directions(24, 24, 10);
    FLImageRef si = src.image(), si2 = src2.image(), si3 = src3.image(), hi = half.image(), di = dir.image(),
               hdi = halfDir.image();
    const FLRect bounds = FLRect::make(14, 14, 16, 16);
    const FLRect halfBounds = FLRect::make(6, 6, 10, 10);

    static Plane directions(int w, int h, uint32_t seed) {
        Plane p = v8test::randomPlane(w, h, seed, {-1, -1, 0, 0}, {1, 1, 0.2, 1});
        for (Px& v : p.px) {
            const double l = std::hypot(v[0], v[1]);
            v[0] = float(v[0] / l), v[1] = float(v[1] / l);
        }
        return p;
    }
};

TEST_F(NRKernels, LuminanceExtraction) {
    auto nf = vec({1.1, 0.9, 1.2, 1});
    v8test::expectKernel(K("extractY"), {si.get(), nf.get()}, bounds, 2, [&](double x, double y) {
        const Px s = src.at(x, y);
        const double Y = s[0] * 1.1 + s[1] * 0.9 + s[2] * 1.2;
        return px4(ssqrt(Y), Y, 0, 1);
    });
    const double nfv[3] = {1.1, 0.9, 1.2}, lf[3] = {0.3, 0.6, 0.1}, nv[4] = {0.2, 5, 0.3, 4};
    auto lfv = vec({0.3, 0.6, 0.1}), nvv = vec({0.2, 5, 0.3, 4});
    v8test::expectKernel(K("extractYOpponentColor"), {si.get(), nf.get(), lfv.get(), nvv.get()}, bounds, 4,
                         [&](double x, double y) {
                             const Px p = src.at(x, y);
                             double s[3];
                             for (int k = 0; k < 3; ++k) s[k] = p[size_t(k)] * nfv[k];
                             const double red = ssqrt(s[0]), green = ssqrt(s[1]), blue = ssqrt(s[2]);
                             const double maxc = std::max({red, green, blue}), minc = std::min({red, green, blue});
                             const double sat = (maxc - minc) / zeroPrevent(maxc);
                             const double t = clamp01((sat - 0.5) * 10), satBlend = t * t * (3 - 2 * t);
                             const double spectralBlue = 1 - clamp01((s[2] - 2.5 * s[1]) / zeroPrevent(s[2] * 0.285714));
                             const double redZone = clamp01((s[0] - nv[0]) * nv[1]) * clamp01(red * 256);
                             const double greenZone = clamp01((s[1] - nv[2]) * nv[3]) * clamp01(green * 256);
                             const double redBlend = satBlend * redZone * spectralBlue, greenBlend = satBlend * greenZone;
                             double interp, f[3];
                             const double toRed[3] = {1, 0.2, 0}, toGreen[3] = {0, 1, 0};
                             const bool blueBranch = blue == maxc;
                             interp = blueBranch ? (1 - redBlend) * 0.5 : 0.5 * (greenBlend + 1);
                             for (int k = 0; k < 3; ++k)
                                 f[k] = blueBranch ? lf[k] + redBlend * (toRed[k] - lf[k]) : lf[k] + greenBlend * (toGreen[k] - lf[k]);
                             const double aY = s[0] * f[0] + s[1] * f[1] + s[2] * f[2];
                             const double Y = s[0] * lf[0] + s[1] * lf[1] + s[2] * lf[2];
                             return px4(ssqrt(aY), aY, Y, interp);
                         });
}

TEST_F(NRKernels, PyramidAndUpsamplers) {
    v8test::expectKernel(K("reduce"), {si.get()}, halfBounds, 1, [&](double x, double y) {
        return px4(classes5(src, 2 * std::floor(x) + 0.5, 2 * std::floor(y) + 0.5, kBinomial), 0, 0, 1);
    });
    v8test::expectKernel(K("expandAndMakeDetails"), {si.get(), hi.get()}, bounds, 1,
                         [&](double x, double y) { return px4(src.r(x, y) - U(half, x, y), 0, 0, 1); });
    v8test::expectKernel(K("expandHalfSizeRGB"), {hi.get()}, bounds, 4, [&](double x, double y) { return B(half, x, y); });
    v8test::expectKernel(K("mergeHalfSizeCurvature"), {di.get(), hdi.get()}, bounds, 4, [&](double x, double y) {
        const Px f = dir.at(x, y), ci = B(halfDir, x, y);
        const V2 di = unit({ci[0], ci[1]});
        const double cp = std::min(2 * ci[3], 1.0);
        const V2 d = cp < f[3] ? V2{f[0], f[1]} : di;
        return px4(d.x, d.y, f[2], std::max(cp, f[3]));
    });
}

TEST_F(NRKernels, GaborFilters) {
    const double t = 0.2;
    const double f1[4] = {1 - 4 * t - 0.140625, t - 0.09375, -0.0625, -0.0234375};
    const double w[6] = {f1[0], f1[1], f1[2], f1[3], -0.015625, -0.00390625};
    auto a1 = vec({f1[0], f1[1], f1[2], f1[3]}), a2 = vec({-0.015625, -0.00390625, 0, 0});
    auto smooth = bk::Number::create(0.7);
    v8test::expectKernel(K("gaborFiltersToSmoothedLuminanceAndGradient"), {si.get(), smooth.get(), a1.get(), a2.get()},
                         bounds, 4, [&](double x, double y) {
                             const V2 f = gabor5(src, x, y);
                             const double mag = len(f);
                             const double wt = std::pow(std::min(16 * (std::fabs(f.x) + std::fabs(f.y)), 1.0), 2);
                             const V2 u = (1 / std::max(mag, 0.000001)) * f;
                             const V2 along{-u.y, u.x};
                             const double Y = src.at(x, y)[1], Ya = src.at(x + along.x, y + along.y)[1],
                                          Yb = src.at(x - along.x, y - along.y)[1];
                             const double blur = mixd(Y, 0.5 * Y + 0.25 * (Ya + Yb), wt * 0.7);
                             return px4(ssqrt(blur), clampTo(classes5(src, x, y, w), -0.015, 0.015), 0.7 * mag, 1);
                         });
    v8test::expectKernel(K("FineGrainNoise2"), {si.get(), a1.get(), a2.get()}, bounds, 1, [&](double x, double y) {
        return px4(clampTo(classes5(src, x, y, w), -0.015, 0.015), 0, 0, 1);
    });
    v8test::expectKernel(K("gaborFiltersToVectorField"), {si.get()}, bounds, 4, [&](double x, double y) {
        const V2 f = gabor7(src, x, y);
        return px4(0, -f.y, f.x, 1);
    });
    // Small values keep the probes along the edge inside their reach (larger ones are held there).
    Plane small = src;
    for (Px& p : small.px) p[0] = float(p[0] * 0.3);
    FLImageRef smi = small.image();
    auto thresh = bk::Number::create(1.5);
    v8test::expectKernel(K("gaborFiltersToLuminanceAndVectorField"), {smi.get(), thresh.get()}, bounds, 4,
                         [&](double x, double y) {
                             const V2 f = gabor7(small, x, y);
                             const V2 along{-f.y, f.x};
                             const V2 probe{clampTo(along.x, -1.5, 1.5), clampTo(along.y, -1.5, 1.5)};
                             const double c0 = small.r(x, y);
                             double dAlong = 0;
                             for (double k : {1.0, -1.0, 2.0, -2.0})
                                 dAlong = std::max(dAlong, std::fabs(small.r(x + k * probe.x, y + k * probe.y) - c0));
                             const V2 chosen = 1.5 * len(f) < dAlong ? f : along;
                             return px4(c0, chosen.x, chosen.y, 1);
                         });
}

TEST_F(NRKernels, VectorFieldsAndCurvature) {
    v8test::expectKernel(K("smoothVectorFieldAlongVectors"), {si.get()}, bounds, 4, [&](double x, double y) {
        const V2 c{x, y};
        const V2 w4 = vfAt(src, c);
        V2 e4 = unit(w4);
        const V2 e3 = unit(vfAt(src, c - e4)), e5 = unit(vfAt(src, c + e4));
        e4 = unit(e3 + 2 * e4 + e5);
        const V2 w2 = vfAt(src, c - 2 * e4), w3 = vfAt(src, c - e4), w5 = vfAt(src, c + e4), w6 = vfAt(src, c + 2 * e4);
        V2 w0 = w4 + 0.5 * (w3 + w5);
        const V2 k1 = unit(w5 + w6), k2 = unit(w2 + w3);
        if (dot(k1, k2) < 0.1) w0 = dot(k1 - k2, e4) < 0 ? 0.5 * (w2 + w3) : 0.5 * (w5 + w6);
        w0 = (len(w4) / std::max(len(w0), 0.001)) * w0;
        if (dot(w0, w4) < 0) w0 = -1.0 * w0;
        const V2 n = unit(w0), np{-n.y, n.x};
        const V2 va = vfAt(src, c - np), vb = vfAt(src, c + np);
        if (len(unit(va) + unit(vb)) < 0.8) w0 = std::max(len(va), len(vb)) * n;
        return px4(0, w0.x, w0.y, 1);
    });
    v8test::expectKernel(K("vectorFieldToDirectionsAndGradients"), {si.get()}, bounds, 4, [&](double x, double y) {
        const V2 v = vfAt(src, {x, y}), u = unit(v);
        return px4(u.x, u.y, 0.7 * len(v), 1);
    });
    for (double thresh : {0.0, 2.0}) {
        auto th = bk::Number::create(thresh);
        v8test::expectKernel(K("directionsToCurvature"), {di.get(), th.get()}, bounds, 4, [&](double x, double y) {
            const V2 c{x, y};
            const Px c0 = dir.at(x, y);
            V2 s9{c0[0], c0[1]};
            s9 = unit(0.5 * s9 + 0.25 * (rgAt(dir, c - s9) + rgAt(dir, c + s9)));
            s9 = unit(0.375 * s9 + 0.25 * (rgAt(dir, c - s9) + rgAt(dir, c + s9)) +
                      0.0625 * (rgAt(dir, c - 2 * s9) + rgAt(dir, c + 2 * s9)));
            double m0 = 0, m3 = 0;
            for (int k = 1; k <= 8; ++k) {
                const Px a = dir.at(x - k * s9.x, y - k * s9.y), b = dir.at(x + k * s9.x, y + k * s9.y);
                const double da = std::max(a[0] * s9.x + a[1] * s9.y, 0.0), db = std::max(b[0] * s9.x + b[1] * s9.y, 0.0);
                m0 += std::pow(std::min(da, db), 8);
                const double ua = std::max((a[0] * a[2] * s9.x + a[1] * a[2] * s9.y) * c0[2], 0.0);
                const double ub = std::max((b[0] * b[2] * s9.x + b[1] * b[2] * s9.y) * c0[2], 0.0);
                m3 += std::min(ua, ub);
            }
            m0 /= 8, m3 *= 50;
            const double curvature = m3 < thresh ? 0 : clamp01(m0);
            return px4(mixd(c0[0], s9.x, curvature), mixd(c0[1], s9.y, curvature), c0[2], curvature);
        }, 1.0, thresh ? "above threshold" : "no threshold");
    }
}

TEST_F(NRKernels, GradientMasks) {
    auto lo = bk::Number::create(0.4), fa = bk::Number::create(1.7), ct = bk::Number::create(0.3),
         cf = bk::Number::create(2.5);
    v8test::expectKernel(K("blurGradient"), {si.get(), lo.get(), fa.get()}, bounds, 4, [&](double x, double y) {
        Px c = src.at(x, y);
        double b = 0;
        for (double dx : {-0.5, 0.5})
            for (double dy : {-0.5, 0.5}) b += src.at(x + dx, y + dy)[2];
        c[2] = clamp01((b - 0.4) * 1.7);
        return c;
    });
    v8test::expectKernel(K("blurGradientPlusCurvature"), {si.get(), lo.get(), fa.get(), ct.get(), cf.get()}, bounds, 4,
                         [&](double x, double y) {
                             Px q[9];
                             for (int j = 0; j < 3; ++j)
                                 for (int i = 0; i < 3; ++i) q[j * 3 + i] = src.at(x + i - 1, y + 1 - j);
                             Px ss = q[4];
                             for (int k : {0, 1, 2, 3, 5, 6, 7, 8})
                                 if (q[k][3] >= std::max(0.5, ss[3])) ss = q[k];
                             const double wt[9] = {0.0625, 0.125, 0.0625, 0.125, 0.25, 0.125, 0.0625, 0.125, 0.0625};
                             double g = 0, c = 0;
                             for (int k = 0; k < 9; ++k) {
                                 g += wt[k] * (q[k][2] - 0.4) * 1.7;
                                 c += wt[k] * (q[k][3] - 0.3) * 2.5;
                             }
                             return px4(ss[0], ss[1], std::max(clamp01(g), clamp01(c)), ss[3]);
                         });
}

TEST_F(NRKernels, DirectionalSmoothing) {
    auto sa = bk::Number::create(0.8), sb = bk::Number::create(0.1);
    v8test::expectKernel(K("smoothDetailsAlongDirections"), {si.get(), di.get(), sa.get(), sb.get()}, bounds, 4,
                         [&](double x, double y) {
                             const Px c = src.at(x, y), d = dir.at(x, y);
                             return px4(c[0] * 0.8 + (src.r(x + d[0], y + d[1]) + src.r(x - d[0], y - d[1])) * 0.1, c[1], c[2], 1);
                         });
    const double scale = 1.6, thresh = 0.3, smooth = 0.7, sharp = 0.9, pscale = 1.2, g = 0.02, k = 40, maxC = 0.5;
    auto parms = vec({scale, thresh, smooth, maxC}), sparms = vec({scale, thresh, smooth, sharp});
    auto p2 = vec({pscale, g, k}), p2b = vec({pscale, g, k, maxC});
    for (bool antiBloom : {false, true}) {
        const char* name = antiBloom ? "smoothDetailsAlongDirectionsAtScaleAntiBloom" : "smoothDetailsAlongDirectionsAtScale";
        v8test::expectKernel(K(name), {si.get(), di.get(), parms.get()}, bounds, 4, [&](double x, double y) {
            Px c = src.at(x, y);
            const Px d = dir.at(x, y);
            const double s2 = c[0], s1 = src.r(x + scale * d[0], y + scale * d[1]), s3 = src.r(x - scale * d[0], y - scale * d[1]);
            double amount = smooth;
            if (antiBloom) amount *= clamp01(3 * (maxC - (std::max({s1, s2, s3}) - std::min({s1, s2, s3}))));
            c[0] = d[3] < thresh ? s2 : mixd(s2, 0.5 * s2 + 0.25 * (s1 + s3), amount);
            return c;
        }, 1.0, name);
        name = antiBloom ? "smoothDetailsAlongDirectionsAtScaleWithSharpenAntiBloom"
                         : "smoothDetailsAlongDirectionsAtScaleWithSharpen";
        v8test::expectKernel(K(name), {si.get(), di.get(), sparms.get(), antiBloom ? p2b.get() : p2.get()}, bounds, 4,
                             [&](double x, double y) {
                                 Px c = src.at(x, y);
                                 const Px d = dir.at(x, y);
                                 const V2 o{scale * d[0], scale * d[1]}, q{pscale * d[1], -pscale * d[0]};
                                 auto S = [&](V2 off) { return src.r(x + off.x, y + off.y); };
                                 const double s2 = c[0], s1 = S(o), s3 = S(-1.0 * o), s4 = S(o - q), s5 = S(-1.0 * q),
                                              s6 = S(-1.0 * o - q), s7 = S(o + q), s8 = S(q), s9 = S(q - o);
                                 const double sm1 = 0.5 * s5 + 0.25 * (s4 + s6), sm3 = 0.5 * s8 + 0.25 * (s7 + s9);
                                 double sm2 = 0.5 * s2 + 0.25 * (s1 + s3);
                                 double hf = (0.5 * sm2 - 0.25 * (sm1 + sm3)) * d[3];
                                 hf = (hf < 0 ? -1 : 1) * std::min(std::fabs(hf), 0.005);
                                 const double del = std::max({sm1, sm2, sm3}) - std::min({sm1, sm2, sm3});
                                 hf *= clamp01(0.5 + (del - g) * k);
                                 sm2 += hf * sharp;
                                 double amount = smooth;
                                 if (antiBloom) amount *= clamp01(3 * (maxC - (std::max({s1, s2, s3}) - std::min({s1, s2, s3}))));
                                 c[0] = d[3] < thresh ? s2 : mixd(s2, sm2, amount);
                                 return c;
                             }, 1.0, name);
    }
}

TEST_F(NRKernels, RecombinationAndFineGrain) {
    auto od = bk::Number::create(0.35);
    v8test::expectKernel(K("expandAndAddDetailsWithOverdrive"), {hi.get(), si.get(), od.get()}, bounds, 1,
                         [&](double x, double y) { return px4(U(half, x, y) + src.r(x, y) * 1.35, 0, 0, 1); });
    const double r = 0.3, g = 0.2, b = 0.6;
    auto parms = vec({r, g, b, 0});
    v8test::expectKernel(K("expandAndAddDetailsThroughGradientMask"), {hi.get(), si.get(), si2.get(), si3.get(), parms.get()},
                         bounds, 1, [&](double x, double y) {
                             const double s = U(half, x, y), m = src3.at(x, y)[2];
                             const double d = mixd(src.r(x, y), src2.r(x, y), b);
                             const double f = mixd(m, 1, r + (1 - r) * (1 - b));
                             return px4(s + d * (f + g), 0, 0, 1);
                         });
    v8test::expectKernel(K("expandAndAddDetailsThroughGradientMask3"), {hi.get(), si.get(), si2.get(), si3.get(), parms.get()},
                         bounds, 4, [&](double x, double y) {
                             const double s = U(half, x, y), m = src3.at(x, y)[2];
                             const double d = mixd(src.r(x, y), src2.r(x, y), 1 - b);
                             const double xx = mixd(m, 1, 1 - r * b);
                             const double f = mixd(m + g * m, xx, b);
                             return px4(s + d * f, 0, m, 1);
                         });
    auto soften = bk::Number::create(0.4), sharpen = bk::Number::create(0.8);
    v8test::expectKernel(K("expandAndAddDetailsThroughGradientMask2"), {si3.get(), hi.get(), si.get(), soften.get(), sharpen.get()},
                         bounds, 1, [&](double x, double y) {
                             const double m = src3.at(x, y)[2];
                             return px4(U(half, x, y) + src.r(x, y) * (1 - 0.4 + m * (0.4 + 0.8)), 0, 0, 1);
                         });
    v8test::expectKernel(K("compositeThroughGradientMask"), {si.get(), si2.get(), si3.get()}, bounds, 1,
                         [&](double x, double y) { return px4(mixd(src.r(x, y), src2.r(x, y), src3.at(x, y)[2]), 0, 0, 1); });
    v8test::expectKernel(K("expandAndSharpenThroughGradientMask"), {hi.get(), si.get(), sharpen.get()}, bounds, 1,
                         [&](double x, double y) {
                             const Px f = src.at(x, y);
                             return px4(f[0] + (f[0] - U(half, x, y)) * f[2] * 0.8, 0, 0, 1);
                         });
    Plane fine = v8test::randomPlane(48, 48, 11, -0.02, 0.02);
    FLImageRef fi = fine.image();
    v8test::expectKernel(K("FineGrainNoise"), {fi.get()}, bounds, 1, [&](double x, double y) {
        double s = 0;
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i)
                if (i || j) s += fine.r(x + i, y + j);
        return px4(clampTo(fine.r(x, y) - s / 8, -0.009155, 0.009155), 0, 0, 1);
    }, 0.01);
    auto amount = bk::Number::create(0.6);
    v8test::expectKernel(K("AddNoise"), {si.get(), fi.get(), amount.get()}, bounds, 1,
                         [&](double x, double y) { return px4(src.r(x, y) + fine.r(x, y) * 0.6, 0, 0, 1); });
}

TEST_F(NRKernels, GathersBackToRGB) {
    // The chroma input stays positive so that its luminance is far from 0; the crop is offset so that
    // the inputs are read away from the output pixel.
    const Plane src2 = v8test::randomPlane(48, 48, 12, {0.05, 0.05, 0.05, 1}, {1.1, 1.1, 1.1, 1});
    FLImageRef si2 = src2.image();
    const double crop[4] = {2, 3, 12, 11}, kalvo[3] = {1.2, 0.8, 1.1}, lum[3] = {0.25, 0.6, 0.15};
    auto cv = vec({crop[0], crop[1], crop[2], crop[3]}), kv = vec({kalvo[0], kalvo[1], kalvo[2], 1}),
         lv = vec({lum[0], lum[1], lum[2]});
    const FLRect area = FLRect::make(-2, -2, 16, 15);  // the crop's own rectangle and a border around it
    const std::array<double, 3> plain{lum[0], lum[1], lum[2]};
    auto at = [&](double x, double y) { return std::pair<double, double>{x + crop[0], y + crop[1]}; };
    v8test::expectKernel(K("YAndRGBGather"), {si.get(), si2.get(), kv.get(), cv.get(), lv.get()}, area, 4,
                         [&](double x, double y) {
                             auto [cx, cy] = at(x, y);
                             return gather(src2.at(cx, cy), kalvo, crop, x, y, ssqr(src.r(cx, cy)), plain);
                         }, 100);
    v8test::expectKernel(K("YAndRGBGatherOpponentColor"), {si.get(), si2.get(), si3.get(), kv.get(), cv.get(), lv.get()},
                         area, 4, [&](double x, double y) {
                             auto [cx, cy] = at(x, y);
                             return gather(src2.at(cx, cy), kalvo, crop, x, y, ssqr(src.r(cx, cy)),
                                           opponentFactors(lum, src3.at(cx, cy)[3]));
                         }, 100);
    const double sharpen = 0.8, soften = 0.3, fl = 0.4;
    auto shv = bk::Number::create(sharpen), sov = bk::Number::create(soften), flv = bk::Number::create(fl);
    auto sharpY = [&](double cx, double cy) {
        const Px g = src.at(cx, cy);
        const double s = U(half, cx, cy);
        const double d0 = mixd(g[1], g[0] - s, g[2]);
        return ssqr(g[0] + d0 * (fl + g[2] * (sharpen - fl)));
    };
    auto detailY = [&](double cx, double cy) {
        const Px g = src.at(cx, cy);
        const double s = U(half, cx, cy);
        return ssqr(s + (g[0] - s) * (1 - soften + g[2] * (soften + sharpen)) + g[1] * fl * (1 - g[2]));
    };
    for (bool opponent : {false, true}) {
        auto factors = [&](double cx, double cy) { return opponent ? opponentFactors(lum, src3.at(cx, cy)[3]) : plain; };
        std::vector<const bk::Object*> a1{si.get(), hi.get(), si2.get()}, a2{si.get(), hi.get(), si2.get()};
        if (opponent) a1.push_back(si3.get()), a2.push_back(si3.get());
        a1.insert(a1.end(), {shv.get(), flv.get(), kv.get(), cv.get(), lv.get()});
        a2.insert(a2.end(), {shv.get(), sov.get(), flv.get(), kv.get(), cv.get(), lv.get()});
        const std::string suffix = opponent ? "OpponentColor" : "";
        v8test::expectKernel(K(("expandAndSharpenThroughGradientMaskGather" + suffix).c_str()), a1, area, 4,
                             [&](double x, double y) {
                                 auto [cx, cy] = at(x, y);
                                 return gather(src2.at(cx, cy), kalvo, crop, x, y, sharpY(cx, cy), factors(cx, cy));
                             }, 100, suffix);
        v8test::expectKernel(K(("expandAndSharpenDetailsThroughGradientMaskGather" + suffix).c_str()), a2, area, 4,
                             [&](double x, double y) {
                                 auto [cx, cy] = at(x, y);
                                 return gather(src2.at(cx, cy), kalvo, crop, x, y, detailY(cx, cy), factors(cx, cy));
                             }, 100, suffix);
    }
}

// ---------------------------------------------------------------------------------------------------
// Chroma

const double kDiamond[12][2] = {{0, 2},  {-1, 1}, {0, 1},   {1, 1},  {-2, 0},  {-1, 0},
                                {1, 0},  {2, 0},  {-1, -1}, {0, -1}, {1, -1}, {0, -2}};
const int kDirect[4] = {2, 5, 6, 9};

bool close(const Px& c, const Px& v, double t) {
    double e = 0;
    for (int k = 0; k < 3; ++k) e += (v[size_t(k)] - c[size_t(k)]) * (v[size_t(k)] - c[size_t(k)]);
    return e < t;
}
bool closeHF(const Px& c, const Px& v, double lt) {
    if (!(v[3] > kHigh)) return false;
    const double dr = v[0] - c[0], dg = v[1] - c[1], db = v[2] - c[2];
    return (dr + db) * (dr + db) / 4 + dg * dg < lt;
}

// A power-blur site: the centre and its diamond at spacing s.
struct Site {
    Px c;
    Px nb[12];
    Site(const Plane& p, double x, double y, double s) {
        c = p.at(x, y);
        for (int i = 0; i < 12; ++i) nb[i] = p.at(x + kDiamond[i][0] * s, y + kDiamond[i][1] * s);
    }
    // The sum over the centre and accepted neighbours; ct: its weight over the centre and the four
    // direct neighbours.
    Px sum(double t, bool hf, bool ones, double* ct = nullptr) const {
        Px s = ones ? Px{c[0], c[1], c[2], 1} : c;
        auto add = [&](const Px& v) {
            if (!(hf ? closeHF(c, v, t) : close(c, v, t))) return;
            for (int k = 0; k < 3; ++k) s[size_t(k)] += v[size_t(k)];
            s[3] += ones ? 1 : v[3];
        };
        for (int i : kDirect) add(nb[i]);
        if (ct) *ct = s[3];
        for (int i = 0; i < 12; ++i)
            if (std::find(std::begin(kDirect), std::end(kDirect), i) == std::end(kDirect)) add(nb[i]);
        return s;
    }
    Px direct() const {
        Px a{0, 0, 0, 0};
        for (int i : kDirect)
            for (int k = 0; k < 4; ++k) a[size_t(k)] += nb[i][size_t(k)] / 4;
        return a;
    }
};

Px meanOf(const Px& s, double alpha) { return Px{s[0] / s[3], s[1] / s[3], s[2] / s[3], alpha}; }
double range3(const Px& c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); }
Px neutralChoice(const Px& c, const Px& c1, const Px& c2, double neutral) {
    const double av = 0.33333 * (c[0] + c[1] + c[2]);
    return range3(c) < av * neutral && range3(c2) < range3(c1) ? c2 : c1;
}
bool speck(const Px& c, const Px& av, double ct, const double p2[3], bool glint) {
    const double alum = luma(av);
    const double dr = c[0] - av[0], dg = c[1] - av[1], db = c[2] - av[2];
    bool s = alum <= p2[1] && std::max(dr, db) >= std::fabs(dg) * p2[2];
    if (glint) s = s || luma(c) >= 3 * alum;
    return ct <= p2[0] && s;
}

class NRChromaKernels : public NRKernels {
protected:
    // Half-size chroma: small colour differences so that the thresholds split the neighbours, alpha
    // (the high-frequency measure) on both sides of 1/256.
    Plane hc = chroma(32, 32, 21);
    FLImageRef hci = hc.image();
    const FLRect chromaBounds = FLRect::make(10, 10, 12, 12);

    static Plane chroma(int w, int h, uint32_t seed) {
        Plane p = v8test::randomPlane(w, h, seed, {0.2, 0.2, 0.2, 0}, {0.35, 0.35, 0.35, 0.008});
        return p;
    }
};

TEST_F(NRChromaKernels, HalfSizeExtractionAndHighFrequency) {
    auto nf = vec({1.1, 0.9, 1.2, 1});
    const double nfv[3] = {1.1, 0.9, 1.2};
    v8test::expectKernel(K("extractHalfSizeRGB"), {si.get(), nf.get()}, halfBounds, 4, [&](double x, double y) {
        const Px s = src.at(std::floor(2 * x + 0.5), std::floor(2 * y + 0.5));
        return px4(ssqrt(s[0] * nfv[0]), ssqrt(s[1] * nfv[1]), ssqrt(s[2] * nfv[2]), 1);
    });
    auto params = vec({0.01, 0.009, 1 / 0.018, 0});
    v8test::expectKernel(K("extractHalfSizeRGBHF"), {si.get(), nf.get(), params.get()}, halfBounds, 4,
                         [&](double x, double y) {
                             const Px s = src.at(std::floor(2 * x + 0.5), std::floor(2 * y + 0.5));
                             const double cx = 2 * std::floor(x) + 0.5, cy = 2 * std::floor(y) + 0.5;
                             auto G = [&](double i, double j) { return src.at(cx + i, cy + j)[1] * nfv[1]; };
                             const double a0 = G(0, 0), a1 = G(1, 1);
                             const double d1 = (G(0, 0) + G(0, 2) + G(2, 0) + G(2, 2)) / 4 - a1;
                             const double d2 = (G(-1, -1) + G(1, -1) + G(-1, 1) + G(1, 1)) / 4 - a0;
                             const double sg = s[1] * nfv[1];
                             const double m = 0.03 * (d1 * d1 + d2 * d2) / std::max(sg * sg, 0.00184 * 0.00184);
                             return px4(ssqrt(s[0] * nfv[0]), ssqrt(sg), ssqrt(s[2] * nfv[2]),
                                        clamp01((m - 0.009) / 0.018 + 0.5));
                         });
    auto hparams = vec({0.002, 0.01, 50, 0});
    v8test::expectKernel(K("highFrequencyIntoAlpha"), {si.get(), hparams.get(), nf.get()}, bounds, 4,
                         [&](double x, double y) {
                             const Px s0 = src.at(x, y);
                             double d1 = -s0[1];
                             for (double i : {-1.0, 1.0})
                                 for (double j : {-1.0, 1.0}) d1 += src.at(x + i, y + j)[1] / 4;
                             const double noise = std::max(0.00184, 5 * 0.002);
                             const double m = 2 * d1 * d1 / (2 * noise * noise);
                             return px4(s0[0], s0[1], s0[2], clamp01((m - 0.01) * 50 + 0.5));
                         });
    v8test::expectKernel(K("multiplyByNeutralFactors"), {si.get(), nf.get()}, bounds, 4, [&](double x, double y) {
        const Px s = src.at(x, y);
        return px4(s[0] * 1.1, s[1] * 0.9, s[2] * 1.2, s[3]);
    });
    v8test::expectKernel(K("perceptualToLinear"), {si.get()}, bounds, 4, [&](double x, double y) {
        const Px s = src.at(x, y);
        return px4(ssqr(s[0]), ssqr(s[1]), ssqr(s[2]), ssqr(s[3]));
    });
}

TEST_F(NRChromaKernels, PowerBlurFamily) {
    const double thr = 0.06, moire = 0.9, neutral = 0.4, tscale = 1.6;
    const double p2[3] = {4, 0.3, 1.5};
    const double t = thr * thr;
    for (double s : {1.0, 2.5}) {
        auto p = vec({thr, s, moire, 0}), pe2 = vec({thr, s, tscale, neutral}), m2 = vec({moire, 0, 0, 0});
        auto pd = vec({p2[0], p2[1], p2[2]});
        const std::string at = " at scale " + std::to_string(s);
        auto site = [&](double x, double y) { return Site(hc, x, y, s); };
        v8test::expectKernel(K("powerBlur"), {hci.get(), p.get()}, chromaBounds, 4, [&](double x, double y) {
            return meanOf(site(x, y).sum(t, false, false), 1);
        }, 1.0, at);
        v8test::expectKernel(K("powerBlurEarlyOut"), {hci.get(), p.get()}, chromaBounds, 4, [&](double x, double y) {
            const Site q = site(x, y);
            double ct;
            const Px sum = q.sum(t, false, false, &ct);
            return ct <= 1.5 ? q.c : meanOf(sum, 1);
        }, 1.0, at);
        const double t2 = (t * tscale) * (t * tscale);
        v8test::expectKernel(K("powerBlurEarlyOut2"), {hci.get(), pe2.get()}, chromaBounds, 4, [&](double x, double y) {
            const Site q = site(x, y);
            double ct;
            const Px c1 = meanOf(q.sum(t, false, false, &ct), 1), c2 = meanOf(q.sum(t2, false, false), 1);
            return ct <= 1.5 ? q.c : neutralChoice(q.c, c1, c2, neutral);
        }, 1.0, at);
        v8test::expectKernel(K("powerBlurDespeckle"), {hci.get(), p.get(), pd.get()}, chromaBounds, 4,
                             [&](double x, double y) {
                                 const Site q = site(x, y);
                                 const Px sum = q.sum(t, false, false), av = q.direct();
                                 return speck(q.c, av, sum[3], p2, false) ? av : meanOf(sum, 1);
                             }, 1.0, at);
        auto sumHF = [&](const Site& q, double* ct = nullptr) {
            const bool high = q.c[3] > kHigh;
            return q.sum(high ? std::max(t, moire * moire * q.c[3]) : t, high, true, ct);
        };
        v8test::expectKernel(K("powerBlurHF"), {hci.get(), p.get()}, chromaBounds, 4, [&](double x, double y) {
            const Site q = site(x, y);
            return meanOf(sumHF(q), q.c[3]);
        }, 1.0, at);
        v8test::expectKernel(K("powerBlurEarlyOutHF"), {hci.get(), p.get()}, chromaBounds, 4, [&](double x, double y) {
            const Site q = site(x, y);
            double ct;
            const Px sum = sumHF(q, &ct);
            return ct <= 1.5 ? q.c : meanOf(sum, q.c[3]);
        }, 1.0, at);
        v8test::expectKernel(K("powerBlurEarlyOut2HF"), {hci.get(), pe2.get(), m2.get()}, chromaBounds, 4,
                             [&](double x, double y) {
                                 const Site q = site(x, y);
                                 double ct;
                                 Px c1, c2;
                                 if (q.c[3] > kHigh) {
                                     c1 = meanOf(q.sum(std::max(t2, moire * moire * q.c[3]), true, true, &ct), q.c[3]);
                                     c2 = q.c;
                                 } else {
                                     c1 = meanOf(q.sum(t, false, true, &ct), q.c[3]);
                                     c2 = meanOf(q.sum(t2, false, true), q.c[3]);
                                 }
                                 if (ct <= 1.5) return q.c;
                                 Px r = q.c[3] < kHigh ? c1 : neutralChoice(q.c, c1, c2, neutral);
                                 r[3] = q.c[3];
                                 return r;
                             }, 1.0, at);
        v8test::expectKernel(K("powerBlurDespeckleHF"), {hci.get(), p.get(), pd.get()}, chromaBounds, 4,
                             [&](double x, double y) {
                                 const Site q = site(x, y);
                                 const Px sum = sumHF(q);
                                 Px av = q.direct();
                                 av[3] = q.c[3];
                                 return speck(q.c, av, sum[3], p2, true) ? av : meanOf(sum, q.c[3]);
                             }, 1.0, at);
    }
    // A zero threshold leaves a centre without high frequency as it is.
    auto zero = vec({0, 1, moire, 0}), pd = vec({p2[0], p2[1], p2[2]});
    v8test::expectKernel(K("powerBlurDespeckleHF"), {hci.get(), zero.get(), pd.get()}, chromaBounds, 4,
                         [&](double x, double y) {
                             const Site q(hc, x, y, 1);
                             if (!(q.c[3] > kHigh)) return q.c;
                             const Px sum = q.sum(moire * moire * q.c[3], true, true);
                             Px av = q.direct();
                             av[3] = q.c[3];
                             return speck(q.c, av, sum[3], p2, true) ? av : meanOf(sum, q.c[3]);
                         }, 1.0, "zero threshold");
}

TEST_F(NRChromaKernels, FullSizePowerBlursAndLuminanceBlur) {
    // Full-size linear RGB with its high-frequency alpha.
    Plane full = v8test::randomPlane(48, 48, 31, {0.04, 0.04, 0.04, 0}, {0.12, 0.12, 0.12, 0.0001});
    FLImageRef fi = full.image();
    const double nfv[4] = {1.1, 0.9, 1.2, 1}, thr = 0.05, moire = 0.7;
    auto nf = vec({nfv[0], nfv[1], nfv[2], nfv[3]}), mv = vec({moire, 0, 0, 0});
    auto th = bk::Number::create(thr);
    for (bool hf : {false, true}) {
        auto reference = [&](double x, double y) {
            const double cx = 2 * std::floor(x / 2) + 1, cy = 2 * std::floor(y / 2) + 1;
            const double bx = std::floor(4 * (x - cx) + 0.5), by = std::floor(4 * (y - cy) + 0.5);
            auto N = [&](double i, double j) {
                Px v = full.at(cx + i, cy + j);
                for (int k = 0; k < 4; ++k) v[size_t(k)] = ssqrt(v[size_t(k)] * nfv[k]);
                return v;
            };
            const Px n1 = N(0, 2 * by), n2 = N(bx, 2 * by), n3 = N(-bx, by), n4 = N(0, by), n5 = N(bx, by),
                     n6 = N(2 * bx, by), n7 = N(-bx, 0), n8 = N(0, 0), n9 = N(bx, 0), n10 = N(2 * bx, 0), n11 = N(0, -by),
                     n12 = N(bx, -by);
            auto five = [&](const Px& c, std::initializer_list<Px> nb) {
                const bool high = hf && c[3] > kHigh;
                const double lt = high ? std::max(thr * thr, moire * moire * c[3]) : thr * thr;
                Px s = hf ? Px{c[0], c[1], c[2], 1} : c;
                for (const Px& v : nb)
                    if (high ? closeHF(c, v, lt) : close(c, v, lt)) {
                        for (int k = 0; k < 3; ++k) s[size_t(k)] += v[size_t(k)];
                        s[3] += high ? 1 : v[3];
                    }
                return meanOf(s, 1);
            };
            const Px pb1 = five(n8, {n4, n7, n9, n11}), pb2 = five(n4, {n1, n3, n5, n8}), pb3 = five(n9, {n5, n8, n10, n12}),
                     pb4 = five(n5, {n2, n4, n6, n9});
            Px r{};
            for (int k = 0; k < 3; ++k)
                r[size_t(k)] = ssqr(0.5625 * pb1[size_t(k)] + 0.1875 * (pb2[size_t(k)] + pb3[size_t(k)]) + 0.0625 * pb4[size_t(k)]);
            r[3] = 1;
            return r;
        };
        if (hf)
            v8test::expectKernel(K("powerBlurFSHF"), {fi.get(), th.get(), nf.get(), mv.get()}, bounds, 4, reference, 1.0, "HF");
        else
            v8test::expectKernel(K("powerBlurFS"), {fi.get(), th.get(), nf.get()}, bounds, 4, reference);
    }
    auto ty = bk::Number::create(0.3);
    v8test::expectKernel(K("powerBlurY"), {si.get(), ty.get()}, bounds, 1, [&](double x, double y) {
        const double c = src.r(x, y);
        double sum = c, n = 1;
        for (const auto& o : kDiamond) {
            const double v = src.r(x + o[0], y + o[1]);
            if ((v - c) * (v - c) < 0.09) sum += v, ++n;
        }
        return px4(sum / n, 0, 0, 1);
    });
}

}  // namespace
