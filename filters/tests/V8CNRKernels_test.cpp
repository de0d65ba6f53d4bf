// The "V8CNR" kernels against double-precision references written from their rules, on random inputs
// with negatives and with high-frequency measures on both sides of 1/256.

#include <algorithm>
#include <cmath>

#include "filters/RAWKernels.h"
#include "filters/tests/V8KernelTestUtil.h"

namespace {

using v8test::Plane;
using v8test::Px;
using v8test::vec;

FLKernel* K(const char* name) { return V8CNRKernels::kernelWithName(name); }

constexpr double kHigh = 0.00390625;
const double kOffsets[12][2] = {{0, 2},  {-1, 1}, {0, 1},   {1, 1},  {-2, 0},  {-1, 0},
                                {1, 0},  {2, 0},  {-1, -1}, {0, -1}, {1, -1}, {0, -2}};
const int kNearest[4] = {2, 5, 6, 9};

double luma(const Px& c) { return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]; }
double threshold(const double v2[4], const Px& c) {
    const double y = luma(c);
    return v2[0] + v2[1] * y + v2[2] * y * y;
}
bool admits(const Px& c, const Px& v, const double nf[3], double limit, bool moire) {
    if (moire) {
        if (!(v[3] > kHigh)) return false;
        const double q = (v[0] - c[0]) + (v[2] - c[2]), g = v[1] - c[1];
        return q * q / 4 + g * g < limit;
    }
    double s = 0;
    for (int k = 0; k < 3; ++k) s += ((v[k] - c[k]) * nf[k]) * ((v[k] - c[k]) * nf[k]);
    return s < limit;
}
Px mean(const Px& c, const Px nb[12], const double nf[3], double limit, bool moire, bool earlyOut, double* count = nullptr) {
    if (earlyOut) {
        int n4 = 0;
        for (int i : kNearest) n4 += admits(c, nb[i], nf, limit, moire);
        if (n4 == 0) {
            if (count) *count = 1;
            return c;
        }
    }
    Px s = c;
    double n = 1;
    for (int i = 0; i < 12; ++i)
        if (admits(c, nb[i], nf, limit, moire)) {
            for (int k = 0; k < 3; ++k) s[k] += nb[i][k];
            ++n;
        }
    for (int k = 0; k < 3; ++k) s[k] /= n;
    if (count) *count = n;
    return s;
}
Px mixp(const Px& a, const Px& b, double t) {
    Px r = a;
    for (int k = 0; k < 3; ++k) r[k] = a[k] + (b[k] - a[k]) * t;
    return r;
}
Px withAlpha(Px p, double a) {
    p[3] = a;
    return p;
}
double range3(const Px& c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); }

// The pass setup of a blur kernel at a pixel.
struct Site {
    Px c;
    Px nb[12];
    double nf[3];
    double t;
    Site(const Plane& p, double x, double y, const double v1[4], const double v2[4]) {
        c = p.at(x, y);
        for (int i = 0; i < 12; ++i) nb[i] = p.at(x + kOffsets[i][0] * v1[3], y + kOffsets[i][1] * v1[3]);
        for (int k = 0; k < 3; ++k) nf[k] = v1[k];
        t = threshold(v2, c);
    }
};

class V8CNRKernels : public filtertest::FilterTest {
protected:
    Plane src = v8test::randomPlane(48, 48, 21, {-0.1, -0.1, -0.1, 0}, {1.1, 1.1, 1.1, 0.02});
    FLImageRef si = src.image();
    const FLRect bounds = FLRect::make(16, 16, 14, 14);
    const double v2[4] = {0.05, 0.2, 0.1, 2.0};
};

TEST_F(V8CNRKernels, PowerBlurFamilies) {
    for (double s : {1.0, 3.0}) {
        const double v1[4] = {1.1, 1, 0.9, s};
        auto a1 = vec({v1[0], v1[1], v1[2], v1[3]}), a2 = vec({v2[0], v2[1], v2[2], v2[3]});
        auto tt = bk::Number::create(0.3);
        for (bool early : {false, true})
            for (int mode = 0; mode < 3; ++mode) {
                const std::string name = std::string(early ? "powerBlurEarlyOutL" : "powerBlurL") + (mode ? "HF" : "") +
                                         (mode == 2 ? "i" : "");
                v8test::expectKernel(K(name.c_str()), {si.get(), a1.get(), a2.get(), tt.get()}, bounds, 4,
                                     [&](double x, double y) {
                                         Site q(src, x, y, v1, v2);
                                         const Px base = mean(q.c, q.nb, q.nf, q.t, false, early);
                                         if (mode == 0) return withAlpha(base, 1);
                                         if (!(q.c[3] > kHigh)) return withAlpha(base, q.c[3]);
                                         const Px hf =
                                             mean(q.c, q.nb, q.nf, std::max(q.t, v2[3] * v2[3] * q.c[3]), true, early);
                                         return withAlpha(mode == 1 ? hf : mixp(base, hf, 0.3), q.c[3]);
                                     },
                                     1.0, name);
            }
    }
}

TEST_F(V8CNRKernels, EarlyOutWithANeutralSecondThreshold) {
    const double v1[4] = {1.1, 1, 0.9, 1};
    // Near-neutral pixels so that the neutral choice happens.
    Plane grey = src;
    for (Px& p : grey.px) p[1] = p[0] + 0.1 * (p[1] - p[0]), p[2] = p[0] + 0.1 * (p[2] - p[0]);
    FLImageRef gi = grey.image();
    auto a1 = vec({v1[0], v1[1], v1[2], v1[3]}), a2 = vec({0.002, 0.01, 0, 2.0});
    const double w2[4] = {0.002, 0.01, 0, 2.0};
    auto p = vec({5.0, 0.15, 0.4, 0});
    for (int mode = 0; mode < 3; ++mode) {
        const std::string name = std::string("powerBlurEarlyOut2L") + (mode ? "HF" : "") + (mode == 2 ? "i" : "");
        v8test::expectKernel(K(name.c_str()), {gi.get(), a1.get(), a2.get(), p.get()}, bounds, 4,
                             [&](double x, double y) {
                                 Site q(grey, x, y, v1, w2);
                                 const double t1 = q.t;
                                 double t2 = t1 * 5.0;
                                 if (mode) t2 *= t2;
                                 const bool high = mode && q.c[3] > kHigh;
                                 Px moire = q.c;
                                 if (high) moire = mean(q.c, q.nb, q.nf, std::max(t2, 4.0 * q.c[3]), true, false);
                                 Px c1, c2;
                                 if (mode == 1 && high) {
                                     c1 = moire, c2 = q.c;
                                 } else {
                                     c1 = mean(q.c, q.nb, q.nf, t1, false, false);
                                     c2 = mean(q.c, q.nb, q.nf, t2, false, false);
                                 }
                                 const double av = (q.c[0] + q.c[1] + q.c[2]) * 0.33333;
                                 bool neutral = range3(q.c) < 0.15 * av && range3(c2) < range3(c1);
                                 if (mode && !(q.c[3] >= kHigh)) neutral = false;
                                 Px r = neutral ? c2 : c1;
                                 if (mode == 2 && high) r = mixp(r, moire, 0.4);
                                 int n4 = 0;
                                 for (int i : kNearest) n4 += admits(q.c, q.nb[i], q.nf, t1, false);
                                 if (n4 == 0) r = q.c;
                                 return withAlpha(r, mode ? q.c[3] : 1.0);
                             },
                             1.0, name);
    }
}

double sq(double v) { return std::sqrt(std::max(v, 0.0)); }
double ratio(double a, double b) {
    const double q = a / std::max(b, 1e-6);
    return std::max(q, 1 / q);
}

TEST_F(V8CNRKernels, Despeckle) {
    const double v1[4] = {1, 1, 1, 3};
    const double s1[4] = {0, 1, 0.3, 1.2}, s2[4] = {1, 0.5, 1.1, 0.9}, s3[4] = {6, 1, 1.05, 0.5}, s4[4] = {0.9, 0.35, 0, 0};
    auto a1 = vec({1, 1, 1, 3}), a2 = vec({v2[0], v2[1], v2[2], v2[3]});
    auto b1 = vec({s1[0], s1[1], s1[2], s1[3]}), b2 = vec({s2[0], s2[1], s2[2], s2[3]}), b3 = vec({s3[0], s3[1], s3[2], s3[3]}),
         b4 = vec({s4[0], s4[1], s4[2], s4[3]});
    for (int mode = 0; mode < 3; ++mode) {
        const std::string name = std::string("powerBlurDespeckleL") + (mode ? "HF" : "") + (mode == 2 ? "i" : "");
        v8test::expectKernel(
            K(name.c_str()), {si.get(), a1.get(), a2.get(), b1.get(), b2.get(), b3.get(), b4.get()}, bounds, 4,
            [&](double x, double y) {
                Site q(src, x, y, v1, v2);
                Px av4{0, 0, 0, 0};
                for (int i : kNearest)
                    for (int k = 0; k < 3; ++k) av4[k] += 0.25 * q.nb[i][k];
                double n;
                const Px base = mean(q.c, q.nb, q.nf, q.t, false, false, &n);
                double lo = 1e30, hi = -1e30;
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i) {
                        const double yy = luma(src.at(x + i, y + j));
                        lo = std::min(lo, yy), hi = std::max(hi, yy);
                    }
                const double lcon = sq(hi) - sq(lo), ya = luma(av4), yc = luma(q.c);
                double sp = 0;
                if (s1[1] != 0 && ya <= s1[2] && yc >= ya * s1[3]) sp = 1;
                const double rr = ratio(q.c[0], av4[0]), rg = ratio(q.c[1], av4[1]), rb = ratio(q.c[2], av4[2]);
                const double mx = std::max({av4[0], av4[1], av4[2]}), mn = std::min({av4[0], av4[1], av4[2]});
                if (s2[0] != 0 && sq(mx) - sq(mn) <= s2[1] * sq(mx) && std::max(rr, rb) >= rg * s2[2] && lcon <= s2[3] &&
                    n <= s3[0] && ya >= s1[2])
                    sp = 1;
                if (s3[1] != 0 && rr >= std::max(rg, rb) * s3[2] && av4[2] >= std::max(av4[0], av4[1]) * s3[3] &&
                    lcon <= s4[0])
                    sp = 1;
                const Px plain = mixp(base, av4, sp);
                if (mode == 0) return withAlpha(plain, 1);
                if (!(q.c[3] > kHigh)) return withAlpha(q.t == 0 ? q.c : plain, q.c[3]);
                double sat = 0;
                for (int i : kNearest) {
                    const Px& v = q.nb[i];
                    const double m1 = std::max({v[0], v[1], v[2]}), m0 = std::min({v[0], v[1], v[2]});
                    sat = std::max(sat, m1 > 0 ? (m1 - m0) / m1 : 0.0);
                }
                Px hf = sat < 0.5 ? mean(q.c, q.nb, q.nf, q.t * 10, false, false)
                                  : mean(q.c, q.nb, q.nf, std::max(q.t, v2[3] * v2[3] * q.c[3]), true, false);
                hf = mixp(hf, av4, sp);
                return withAlpha(mode == 1 ? hf : mixp(plain, hf, s4[1]), q.c[3]);
            },
            1.0, name);
    }
}

TEST_F(V8CNRKernels, ExtractionAndHighFrequency) {
    const double nv[3] = {0.8, 1, 1.3};
    auto n = vec({nv[0], nv[1], nv[2], 1});
    for (double gs : {1.0, -1.0})
        for (double factor : {200.0, 5000.0}) {
            auto p = vec({factor, gs, 0, 0});
            const FLRect half = FLRect::make(8, 8, 8, 8);
            v8test::expectKernel(K("extractHRGB"), {si.get(), n.get(), p.get()}, half, 4, [&](double x, double y) {
                const Px c = src.at(2 * x, 2 * y);
                return Px{c[0] * nv[0], c[1] * nv[1], c[2] * nv[2], 1};
            });
            v8test::expectKernel(K("extractHRGBHF"), {si.get(), n.get(), p.get()}, half, 4, [&](double x, double y) {
                auto at = [&](double dx, double dy) {
                    Px c = src.at(2 * x + dx * gs, 2 * y + dy * gs);
                    for (int k = 0; k < 3; ++k) c[k] *= nv[k];
                    return c;
                };
                const Px c = at(0, 0);
                const double ko[8][2] = {{-1.5, -1.5}, {0.5, -1.5}, {-0.5, -0.5}, {1.5, -0.5},
                                         {-1.5, 0.5},  {0.5, 0.5},  {-0.5, 1.5},  {1.5, 1.5}};
                Px k[8];
                for (int i = 0; i < 8; ++i) k[i] = at(ko[i][0], ko[i][1]);
                const double d1 = 0.25 * (k[6][1] + k[7][1] + k[2][1] + k[3][1]) - k[5][1];
                const double d2 = 0.25 * (k[4][1] + k[5][1] + k[0][1] + k[1][1]) - k[2][1];
                double sat = 0, m[3] = {0, 0, 0}, var[3] = {0, 0, 0};
                for (const Px& v : k) {
                    const double m1 = std::max({v[0], v[1], v[2]}), m0 = std::min({v[0], v[1], v[2]});
                    sat = std::max(sat, m1 > 0 ? (m1 - m0) / m1 : 0.0);
                    for (int j = 0; j < 3; ++j) m[j] += v[j] / 8;
                }
                for (const Px& v : k)
                    for (int j = 0; j < 3; ++j) var[j] += (v[j] - m[j]) * (v[j] - m[j]) / 8;
                double a = std::clamp((d1 * d1 + d2 * d2) * (sat < 0.5 ? 3 * factor : factor), 0.0, 1.0);
                if (1000 * std::sqrt(var[0] * var[0] + var[1] * var[1] + var[2] * var[2]) > 0.1 && !(a > 0.1)) a = 0;
                return Px{c[0], c[1], c[2], a};
            });
            auto f = bk::Number::create(factor), g = bk::Number::create(gs);
            v8test::expectKernel(K("highFrequencyIntoAlpha"), {si.get(), n.get(), f.get(), g.get()}, bounds, 4,
                                 [&](double x, double y) {
                                     const Px c = src.at(x, y);
                                     const double gm = 0.25 * (src.at(x + gs, y + gs)[1] + src.at(x - gs, y + gs)[1] +
                                                               src.at(x + gs, y - gs)[1] + src.at(x - gs, y - gs)[1]);
                                     const double d = gm - c[1];
                                     return Px{c[0], c[1], c[2], std::clamp(2 * d * d * factor, 0.0, 1.0)};
                                 });
        }
}

TEST_F(V8CNRKernels, FullSizeBlurExpansionAndNeutralFactors) {
    const double v1[4] = {1.1, 1, 0.9, 0}, nv[4] = {0.8, 1, 1.3, 1};
    auto a1 = vec({v1[0], v1[1], v1[2], v1[3]}), a2 = vec({v2[0], v2[1], v2[2], v2[3]}), n = vec({nv[0], nv[1], nv[2], 1});
    for (bool hf : {false, true})
        v8test::expectKernel(K(hf ? "powerBlurLFSHF" : "powerBlurLFS"), {si.get(), a1.get(), a2.get(), n.get()}, bounds, 4,
                             [&](double x, double y) {
                                 const double cx = std::floor(x / 2) * 2 + 1, cy = std::floor(y / 2) * 2 + 1;
                                 const double bx = std::floor((x - cx) * 4 + 0.5), by = std::floor((y - cy) * 4 + 0.5);
                                 auto at = [&](double px, double py) {
                                     Px c = src.at(px, py);
                                     for (int k = 0; k < 4; ++k) c[k] *= nv[k];
                                     return c;
                                 };
                                 auto cross = [&](double qx, double qy) {
                                     const Px c = at(qx, qy);
                                     const Px nb[4] = {at(qx + bx, qy), at(qx - bx, qy), at(qx, qy + by), at(qx, qy - by)};
                                     const double t = threshold(v2, c);
                                     const bool high = hf && c[3] > kHigh;
                                     const double limit = high ? std::max(t, v1[1] * v1[1] * v2[3] * v2[3] * c[3]) : t;
                                     Px s = c;
                                     double cnt = 1;
                                     for (const Px& v : nb)
                                         if (admits(c, v, v1, limit, high)) {
                                             for (int k = 0; k < 3; ++k) s[k] += v[k];
                                             ++cnt;
                                         }
                                     for (int k = 0; k < 3; ++k) s[k] /= cnt;
                                     return s;
                                 };
                                 const Px a = cross(cx, cy), b = cross(cx, cy + by), c = cross(cx + bx, cy),
                                          d = cross(cx + bx, cy + by);
                                 Px r{0, 0, 0, 1};
                                 for (int k = 0; k < 3; ++k) r[k] = 0.5625 * a[k] + 0.1875 * (b[k] + c[k]) + 0.0625 * d[k];
                                 return r;
                             });
    v8test::expectKernel(K("expandHRGB"), {si.get()}, FLRect::make(20, 20, 40, 40), 4, [&](double x, double y) {
        const double qx = std::floor(x / 2) + 0.5, qy = std::floor(y / 2) + 0.5;
        const double sx = x / 2 - std::floor(x / 2) - 0.5 < 0 ? -1 : 1, sy = y / 2 - std::floor(y / 2) - 0.5 < 0 ? -1 : 1;
        Px r{};
        const Px a = src.at(qx, qy), b = src.at(qx + sx, qy), c = src.at(qx, qy + sy), d = src.at(qx + sx, qy + sy);
        for (int k = 0; k < 4; ++k) r[k] = 0.5625 * a[k] + 0.1875 * (b[k] + c[k]) + 0.0625 * d[k];
        return r;
    });
    v8test::expectKernel(K("multiplyByNeutralFactors"), {si.get(), n.get()}, bounds, 4, [&](double x, double y) {
        Px c = src.at(x, y);
        for (int k = 0; k < 4; ++k) c[k] *= nv[k];
        return c;
    });
}

}  // namespace
