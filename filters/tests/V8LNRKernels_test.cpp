// The "V8LNR" kernels against double-precision references written from their formulas, on random
// inputs with negatives.

#include <algorithm>
#include <cmath>

#include "filters/RAWKernels.h"
#include "filters/tests/V8KernelTestUtil.h"
#include "platform/vec/VecConvert.h"

namespace {

using v8test::Plane;
using v8test::Px;
using v8test::vec;

// Pair of doubles for offsets, gradients and directions. The members default to zero, so V2{} is
// the zero vector that unit returns for a zero-length input.
struct V2 {
    double x = 0, y = 0;
};
V2 operator+(V2 a, V2 b) { return {a.x + b.x, a.y + b.y}; }
V2 operator-(V2 a, V2 b) { return {a.x - b.x, a.y - b.y}; }
V2 operator*(V2 a, double s) { return {a.x * s, a.y * s}; }
double dot(V2 a, V2 b) { return a.x * b.x + a.y * b.y; }
double len(V2 a) { return std::sqrt(dot(a, a)); }
// A zero vector stays zero instead of becoming NaN, so offsets and dot products built from it
// vanish. The references rely on this wherever a direction may be missing.
V2 unit(V2 a) {
    const double l = len(a);
    return l > 0 ? a * (1 / l) : V2{};
}
// A NaN fails v > lo and comes out as lo. Infinities clamp to the matching end, which the
// quotients 0.05 / s further down need when s is zero.
double clampd(double v, double lo, double hi) { return v > lo ? (v < hi ? v : hi) : lo; }
// Cubic step from 0 at e0 to 1 at e1, flat at both ends; e0 and e1 must differ. smooth(0.1, 0.5,
// 0.3) has t = 0.5 and gives 0.5.
double smooth(double e0, double e1, double x) {
    const double t = clampd((x - e0) / (e1 - e0), 0, 1);
    return t * t * (3 - 2 * t);
}
// t is not clamped, so a mask outside 0..1 extrapolates. The direction plane's blue goes down to
// -0.2, and the reconstruction tests feed it in as t.
double mixd(double a, double b, double t) { return a + (b - a) * t; }

// Must stay above the test fixture, which has the same name as the kernel group: below it,
// V8LNRKernels:: would find the fixture. A null result is caught by the first assertion of
// expectKernel.
FLKernel* K(const char* name) { return V8LNRKernels::kernelWithName(name); }

// Pixels 10 to 21 on each axis. The longest walk in the references that use it, eight unit steps
// in DIRToC, reaches from 2.5 to 29.5 and so stays inside the 32x32 planes, clear of their
// transparent surroundings.
const FLRect kBounds = FLRect::make(10, 10, 12, 12);

// S(i, j) of the 5x5 neighbourhood and the direction derivative.
V2 gradient(const Plane& p, double x, double y) {
    // At a pixel centre, whole-pixel offsets land on other centres, so the bilinear sampler
    // returns single pixels. Positive j is up.
    auto S = [&](int i, int j) { return p.r(x + i, y + j); };
    const double c = S(0, 0);
    // Signed difference whose size is the path from a through the centre c to b. With c between
    // them it equals a - b; for a = 0.6, b = 0.2 and c = 1.0 it grows to 0.4 + 0.8 = 1.2. Equal
    // ends give 0 whatever c is.
    auto robust = [&](double a, double b) { return (a - b > 0 ? 1 : a - b < 0 ? -1 : 0) * (std::fabs(a - c) + std::fabs(c - b)); };
    const double d2 = S(-1, 2) - S(1, -2), d3 = S(0, 2) - S(0, -2), d4 = S(1, 2) - S(-1, -2);
    const double d6 = S(-2, 1) - S(2, -1), d10 = S(2, 1) - S(-2, -1), d11 = S(-2, 0) - S(2, 0);
    const double d7 = robust(S(-1, 1), S(1, -1)), d8 = robust(S(0, 1), S(0, -1)), d9 = robust(S(1, 1), S(-1, -1));
    const double d12 = robust(S(-1, 0), S(1, 0));
    // Positive x means values rise to the right, positive y that they rise upwards. The weights
    // are not normalised: a ramp rising by 1 per pixel in x gives about 2.15, so thresholds on the
    // length of this vector are in that unit.
    return {-0.54470 * d12 - 0.17643 * (d7 - d9) - 0.04445 * d11 - 0.01801 * (d6 - d10) - 0.00900 * (d2 - d4),
            0.54470 * d8 + 0.17643 * (d7 + d9) + 0.04445 * d3 + 0.01801 * (d2 + d4) + 0.00900 * (d6 + d10)};
}

double expand(const Plane& h, double x, double y) {
    // Centre of the coarse pixel that covers the fine position. s(5) is that pixel; i % 4 steps to
    // the right and i / 4 upwards, so s(6) is its right and s(9) its upper neighbour.
    const double px = std::floor(x * 0.5) + 0.5, py = std::floor(y * 0.5) + 0.5;
    auto s = [&](int i) { return h.r(px + (i % 4) - 1, py + (i / 4) - 1); };
    // The sign tells which half of the coarse pixel the fine centre lies in: x = 10.5 gives 5.25
    // and fx = -0.25, x = 11.5 gives 5.75 and fx = 0.25.
    const double fx = x * 0.5 - std::floor(x * 0.5) - 0.5, fy = y * 0.5 - std::floor(y * 0.5) - 0.5;
    const double p0 = s(5), p1 = 0.54271 * (s(5) + s(6)) - 0.04271 * (s(4) + s(7));
    const double p2 = 0.54271 * (s(5) + s(9)) - 0.04271 * (s(1) + s(13));
    const double p3 = 0.29453 * (s(5) + s(6) + s(9) + s(10)) -
                      0.02318 * (s(1) + s(2) + s(4) + s(7) + s(8) + s(11) + s(13) + s(14)) +
                      0.00182 * (s(0) + s(3) + s(12) + s(15));
    // Even columns and rows copy the coarse pixel, one odd coordinate interpolates halfway along
    // that axis, and two odd ones use all 16 samples. This matches reduce, which centres coarse
    // pixel i on fine pixel 2i.
    return fy < 0 ? (fx < 0 ? p0 : p1) : (fx < 0 ? p2 : p3);
}

// Keeps x up to |x| = ro[0], then fades to the fixed size ro[2] with the sign of x, reached at
// ro[1]. With {0.1, 0.5, 0.3}, 0.05 stays 0.05 and -0.8 becomes -0.3.
double limited(double x, const double ro[3]) {
    const double sg = x < 0 ? -1 : 1;
    return mixd(x, sg * ro[2], smooth(ro[0], ro[1], std::fabs(x)));
}

// The gain falls linearly with |x| and stops at zero, so large details vanish rather than change
// sign. With {0.6, 0.8}, 0.5 becomes 0.5 * 0.6 * 0.6 = 0.18, and from |x| = 1.25 on the result is
// 0.
double outmasked(double x, const double om[2]) { return x * std::max(0.0, om[0] * (1 - std::fabs(x) * om[1])); }

// Nine taps that cover 5x5 pixels: from a pixel centre, an offset of 1.2 blends the pixel one step
// away (0.8) with the one two steps away (0.2). The weights sum to wc + 4 * wa + 4 * wd.
double footprint(const Plane& p, double x, double y, double wc, double wa, double wd) {
    const double s = 1.2;
    return wc * p.r(x, y) + wa * (p.r(x + s, y) + p.r(x - s, y) + p.r(x, y + s) + p.r(x, y - s)) +
           wd * (p.r(x + s, y + s) + p.r(x - s, y + s) + p.r(x + s, y - s) + p.r(x - s, y - s));
}

// Images with negatives: luminance-like planes, a half-resolution one, masks and direction images.
struct Inputs {
    Plane y = v8test::randomPlane(32, 32, 1, -0.5, 1.5);
    Plane y2 = v8test::randomPlane(32, 32, 2, -0.5, 1.5);
    Plane half = v8test::randomPlane(16, 16, 3, -0.5, 1.5);
    // Red and green serve as a direction, blue as a magnitude or mask and alpha as a curvature.
    // Blue and alpha dip below 0 and alpha exceeds 1, so the clamps in the kernels are exercised.
    Plane dir = v8test::randomPlane(32, 32, 4, {-1, -1, -0.2, -0.2}, {1, 1, 1, 1.2});
    // Members are initialised in declaration order, so these must stay below the planes they are
    // made from.
    FLImageRef yi = y.image(), y2i = y2.image(), hi = half.image(), di = dir.image();
};

class V8LNRKernels : public filtertest::FilterTest {
protected:
    Inputs in;
};

TEST_F(V8LNRKernels, ExtractYAndVFToGDIR) {
    auto f = vec({0.3, 0.6, 0.1, 1});
    // Two channels are compared, so green is held to 0 while the blue and alpha of the reference
    // go unchecked.
    v8test::expectKernel(K("extractY"), {in.di.get(), f.get()}, kBounds, 2, [&](double x, double y) {
        const Px p = in.dir.at(x, y);
        return Px{0.3 * p[0] + 0.6 * p[1] + 0.1 * p[2], 0, 0, 1};
    });
    // The vector comes in through green and blue, and leaves as a unit direction in red and green
    // with 0.7 times its length in blue: (0.6, 0.8) gives (0.6, 0.8, 0.7).
    v8test::expectKernel(K("VFToGDIR"), {in.di.get()}, kBounds, 4, [&](double x, double y) {
        const Px p = in.dir.at(x, y);
        const V2 v{p[1], p[2]}, u = unit(v);
        return Px{u.x, u.y, 0.7 * len(v), 1};
    });
}

TEST_F(V8LNRKernels, Gabors) {
    // Two thresholds, so that the choice between the two directions can go either way on the same
    // data.
    for (double thresh : {0.5, 3.0})
        v8test::expectKernel(K("gaborToYAndVF"), {in.yi.get(), bk::Number::create(thresh).get()}, kBounds, 4,
                             [&](double x, double y) {
                                 const double c = in.y.r(x, y);
                                 // The gradient points across an edge; turned by 90 degrees it
                                 // points along it.
                                 const V2 across = gradient(in.y, x, y), along{-across.y, across.x};
                                 const V2 s1{clampd(along.x, -1.5, 1.5), clampd(along.y, -1.5, 1.5)};
                                 const V2 s2{clampd(2 * along.x, -3, 3), clampd(2 * along.y, -3, 3)};
                                 auto dev = [&](V2 o) { return std::fabs(in.y.r(x + o.x, y + o.y) - c); };
                                 const double dAlong = std::max({dev(s1), dev(s1 * -1), dev(s2), dev(s2 * -1)});
                                 // The along direction is kept unless the image changes too much
                                 // along it. With |across| = 1 and dAlong = 1.2, a threshold of
                                 // 0.5 picks across and 3.0 picks along; a tie picks along.
                                 const V2 f = thresh * len(across) - dAlong < 0 ? across : along;
                                 return Px{c, f.x, f.y, 1};
                             });
    // The 5x5 weights sum to zero: 0.859375 - 0.375 - 0.25 - 0.09375 - 0.125 - 0.015625. Flat
    // areas and linear ramps therefore give no high-pass.
    const double f1[4] = {0.859375, -0.09375, -0.0625, -0.0234375}, f2[2] = {-0.015625, -0.00390625};
    auto v1 = vec({f1[0], f1[1], f1[2], f1[3]}), v2 = vec({f2[0], f2[1], 0, 0});
    // A smooth ramp keeps the high-pass inside its clamp.
    Plane ramp = in.y;
    // The linear part cancels in the symmetric filter. The noise spans 0.008, and the absolute
    // weights sum to 1.71875, so the high-pass stays within 0.004 * 1.71875 = 0.0069, below the
    // limit of 0.015. The unscaled plane covers the clamped case.
    for (int i = 0; i < ramp.w * ramp.h; ++i) ramp.px[i][0] = 0.2 + 0.001 * (i % 32) + 0.0005 * (i / 32) + 0.004 * in.y.px[i][0];
    for (const Plane* src : {&in.y, &ramp}) {
        FLImageRef img = src->image();
        v8test::expectKernel(K("gaborToSYAndG"), {img.get(), bk::Number::create(0.8).get(), v1.get(), v2.get()}, kBounds, 4,
                             [&](double x, double y) {
                                 const Plane& p = *src;
                                 const V2 g = gradient(p, x, y);
                                 const double mag = len(g);
                                 // Blend weight of the blur, which grows with the square of the
                                 // gradient and saturates at 1. A component sum of 1/32 gives 0.5,
                                 // squared 0.25, and with the strength of 0.8 a blend of 0.2.
                                 double tmp = std::min((std::fabs(g.x) + std::fabs(g.y)) * 16, 1.0);
                                 tmp *= tmp;
                                 // The floor differs from unit: a gradient shorter than 1e-6 gives
                                 // a shorter vector, which pulls the blur taps towards the centre.
                                 const V2 u = g * (1 / std::max(mag, 1e-6));
                                 const double c = p.r(x, y);
                                 // The taps lie at right angles to the gradient, so the blur
                                 // follows an edge and does not soften it.
                                 const double blur = 0.5 * c + 0.25 * (p.r(x - u.y, y + u.x) + p.r(x + u.y, y - u.x));
                                 auto S = [&](int i, int j) { return p.r(x + i, y + j); };
                                 const double b = f1[0] * c + f1[1] * (S(1, 0) + S(-1, 0) + S(0, 1) + S(0, -1)) +
                                                  f1[2] * (S(1, 1) + S(-1, 1) + S(1, -1) + S(-1, -1)) +
                                                  f1[3] * (S(2, 0) + S(-2, 0) + S(0, 2) + S(0, -2)) +
                                                  f2[0] * (S(1, 2) + S(-1, 2) + S(1, -2) + S(-1, -2) + S(2, 1) + S(-2, 1) +
                                                           S(2, -1) + S(-2, -1)) +
                                                  f2[1] * (S(2, 2) + S(-2, 2) + S(2, -2) + S(-2, -2));
                                 return Px{mixd(c, blur, tmp * 0.8), clampd(b, -0.015, 0.015), 0.7 * mag, 1};
                             });
    }
    v8test::expectKernel(K("gaborToVF"), {in.yi.get()}, kBounds, 4, [&](double x, double y) {
        const V2 g = gradient(in.y, x, y);
        return Px{0, -g.y, g.x, 1};
    });
}

TEST_F(V8LNRKernels, ReduceExpandAndFineGrain) {
    // The weights sum to 1, which preserves brightness. 2 * x - 0.5 maps the coarse centre 4.5 to
    // 8.5, the centre of fine pixel 8.
    v8test::expectKernel(K("reduce"), {in.yi.get()}, FLRect::make(4, 4, 8, 8), 1, [&](double x, double y) {
        return Px{footprint(in.y, 2 * x - 0.5, 2 * y - 0.5, 0.140625, 0.1171875, 0.09765625)};
    });
    // These weights are the centre pixel minus the reduce footprint, 1 - 0.140625 = 0.859375 with
    // the others negated, so they sum to 0.
    v8test::expectKernel(K("FGN"), {in.yi.get()}, kBounds, 1, [&](double x, double y) {
        return Px{clampd(footprint(in.y, x, y, 0.859375, -0.1171875, -0.09765625), -0.015, 0.015)};
    });
    v8test::expectKernel(K("expandAndMakeD"), {in.yi.get(), in.hi.get()}, kBounds, 1,
                         [&](double x, double y) { return Px{in.y.r(x, y) - expand(in.half, x, y)}; });
    for (double od : {0.0, 0.7})
        v8test::expectKernel(K("expandPlusDWithOverdrive"), {in.hi.get(), in.yi.get(), bk::Number::create(od).get()},
                             kBounds, 1, [&](double x, double y) {
                                 return Px{clampd(expand(in.half, x, y) + in.y.r(x, y) * (1 + od), 0, 1)};
                             });
    auto factor = bk::Number::create(0.6);
    // The blue mask holds the grain back: 1 removes it, 0 adds the full 0.6 share, and a negative
    // mask adds more than that.
    v8test::expectKernel(K("addFGN"), {in.yi.get(), in.y2i.get(), in.di.get(), factor.get()}, kBounds, 1,
                         [&](double x, double y) {
                             return Px{in.y.r(x, y) + in.y2.r(x, y) * 0.6 * (1 - in.dir.at(x, y)[2])};
                         });
}

// th, lo and factor of the masks.
std::array<double, 2> maskTerms(const double m[3], double y) {
    // The floor keeps the reciprocal below finite when the model gives zero or less.
    const double th = std::max(m[0] + m[1] * y + m[2] * y * y, 1e-10);
    // Offset and slope of a linear ramp: a value equal to th gives (1 - 0.625) * 1.333333 = 0.5,
    // 0.625 * th gives 0 and 1.375 * th gives 1.
    return {0.625 * th, 1.333333 / th};
}

TEST_F(V8LNRKernels, Anneals) {
    const double m[3] = {0.05, 0.1, 0.2};
    auto model = vec({m[0], m[1], m[2], 0});
    v8test::expectKernel(K("annealG"), {in.di.get(), in.yi.get(), model.get()}, kBounds, 4, [&](double x, double y) {
        const auto t = maskTerms(m, in.y.r(x, y));
        // Each tap sits on a pixel corner and averages four pixels. The sum is not divided by
        // four, so a flat blue of 0.1 gives b = 0.4, and it is b squared that meets the threshold.
        const double b = in.dir.at(x + 0.5, y + 0.5)[2] + in.dir.at(x - 0.5, y + 0.5)[2] + in.dir.at(x + 0.5, y - 0.5)[2] +
                         in.dir.at(x - 0.5, y - 0.5)[2];
        Px c = in.dir.at(x, y);
        c[2] = clampd((b * b - t[0]) * t[1], 0, 1);
        return c;
    });
    // Shared by annealGAndC and annealC: returns the pixel with the strongest alpha in the 3x3
    // neighbourhood, and the smoothed blue and alpha through g and c.
    auto winner = [&](double x, double y, double& g, double& c) {
        Px n[9];
        int k = 0;
        for (int j = 1; j >= -1; --j)
            for (int i = -1; i <= 1; ++i) n[k++] = in.dir.at(x + i, y + j);
        Px w = n[4];
        // A neighbour needs an alpha of at least 0.5 and at least that of the current winner. On a
        // tie the later one wins, so the scan order matters; if no neighbour qualifies, the centre
        // stays.
        for (int i : {0, 1, 2, 3, 5, 6, 7, 8})
            if (n[i][3] - std::max(0.5, w[3]) >= 0) w = n[i];
        // The weights sum to 1, unlike the corner taps of annealG, which sum to 4.
        auto weigh = [&](int ch) {
            return 0.25 * n[4][ch] + 0.125 * (n[1][ch] + n[3][ch] + n[5][ch] + n[7][ch]) +
                   0.0625 * (n[0][ch] + n[2][ch] + n[6][ch] + n[8][ch]);
        };
        g = weigh(2), c = weigh(3);
        return w;
    };
    auto cf = bk::Number::create(7.0);
    v8test::expectKernel(K("annealGAndC"), {in.di.get(), in.yi.get(), model.get(), cf.get()}, kBounds, 4,
                         [&](double x, double y) {
                             double g, c;
                             const Px w = winner(x, y, g, c);
                             const auto t = maskTerms(m, in.y.r(x, y));
                             g = clampd((g * g - t[0]) * t[1], 0, 1);
                             c = clampd(c * 7, 0, 1);
                             return Px{w[0], w[1], std::max(g, c), w[3]};
                         });
    v8test::expectKernel(K("annealC"), {in.di.get(), cf.get()}, kBounds, 4, [&](double x, double y) {
        double g, c;
        const Px w = winner(x, y, g, c);
        // Blue is taken unsmoothed from the centre and not put through the threshold again; the g
        // from winner is not used here.
        return Px{w[0], w[1], std::max(in.dir.at(x, y)[2], clampd(c * 7, 0, 1)), w[3]};
    });
    // A threshold model of zero gives a finite mask.
    auto zero = vec({0, 0, 0, 0});
    v8test::expectKernel(K("annealG"), {in.di.get(), in.yi.get(), zero.get()}, kBounds, 3, [&](double x, double y) {
        const double b = in.dir.at(x + 0.5, y + 0.5)[2] + in.dir.at(x - 0.5, y + 0.5)[2] + in.dir.at(x + 0.5, y - 0.5)[2] +
                         in.dir.at(x - 0.5, y - 0.5)[2];
        Px c = in.dir.at(x, y);
        // With a zero model th is 1e-10 and the ramp ends at b * b = 1.375e-10, so the mask is
        // practically a step. The reference leaves out that narrow ramp.
        c[2] = b * b > 0.625e-10 ? 1.0 : 0.0;
        return c;
    });
}

TEST_F(V8LNRKernels, Reconstructions) {
    const double ro[3] = {0.1, 0.5, 0.3}, om[2] = {0.6, 0.8};
    auto rov = vec({ro[0], ro[1], ro[2], 1.0 / 7}), omv = vec({om[0], om[1], 0, 0});
    // pb selects the detail plane and pa the influence of the mask. {0, 0} uses the first plane
    // with the mask ignored, {1, 1} the second plane with the mask in full, and the remaining pair
    // mixes both.
    for (auto [pb, pa] : {std::pair{0.4, 0.7}, {0.0, 0.0}, {1.0, 1.0}}) {
        auto parms = vec({0, 0.3, pb, pa});
        v8test::expectKernel(K("expandPlusDThruG"),
                             {in.hi.get(), in.yi.get(), in.y2i.get(), in.di.get(), parms.get(), rov.get(), omv.get()},
                             kBounds, 1, [&](double x, double y) {
                                 const double s = expand(in.half, x, y);
                                 const double du = mixd(in.y.r(x, y), in.y2.r(x, y), pb);
                                 const double m = in.dir.at(x, y)[2], mu = mixd(1, m, pa);
                                 const double md = mixd(outmasked(du, om), du, mu);
                                 return Px{clampd(s + md + limited(du, ro) * 0.3, 0, 1)};
                             });
    }
    auto parms2 = vec({0.4, 0.8, 0.05, 1.0 / 7});
    v8test::expectKernel(K("expandPlusDThruG2"),
                         {in.hi.get(), in.yi.get(), in.di.get(), parms2.get(), rov.get(), omv.get()}, kBounds, 1,
                         [&](double x, double y) {
                             const double s = expand(in.half, x, y), d = in.y.r(x, y);
                             double shd = limited(d, ro);
                             // Rises as the base s gets dark: zero from s = 0.35 up, full at s =
                             // 0.04375 and below. s = 0.1 gives 0.8 * (0.5 - 0.143) = 0.286. A
                             // negative s makes the quotient negative and gives 0.
                             const double saf = 0.8 * clampd(0.05 / s - 1.0 / 7, 0, 1);
                             if (d < 0) shd *= 1 - saf;
                             const double m = in.dir.at(x, y)[2];
                             // The final 1 + saf applies to both signs, so negative details end up
                             // scaled by (1 - saf) * (1 + saf). Unlike expandPlusDThruG, the sum
                             // is not clamped to 0..1.
                             return Px{s + mixd(outmasked(d, om), d, m) + m * shd * 0.4 * (1 + saf)};
                         });
    auto parms3 = vec({0.05, 0.3, 0.4, 0.8});
    v8test::expectKernel(K("expandPlusDThruG3"),
                         {in.hi.get(), in.yi.get(), in.y2i.get(), in.di.get(), parms3.get(), rov.get(), omv.get()},
                         kBounds, 4, [&](double x, double y) {
                             const double s = expand(in.half, x, y);
                             // The share of the second plane is one minus the parameter, here 0.6,
                             // and the same 0.6 sets the influence of the mask below.
                             const double du = mixd(in.y.r(x, y), in.y2.r(x, y), 1 - 0.4);
                             double shd = limited(du, ro);
                             const double saf = 0.8 * clampd(0.05 / s - 1.0 / 7, 0, 1);
                             if (du < 0) shd *= 1 - saf;
                             const double m = in.dir.at(x, y)[2], mu = mixd(1, m, 1 - 0.4);
                             const double md = mixd(outmasked(du, om), du, mu);
                             return Px{s + md + mu * shd * 0.3 * (1 + saf), 0, mu, 1};
                         });
}

TEST_F(V8LNRKernels, Gather) {
    Plane cnr = v8test::randomPlane(32, 32, 7, {-0.2, -0.2, -0.2, 0}, {1.2, 1.2, 1.2, 1});
    // This pixel lies inside kBounds, so the branch for zero luminance is reached.
    cnr.px[static_cast<size_t>(15 * 32 + 15)] = {0, 0, 0, 1};  // zero luminance
    FLImageRef ci = cnr.image();
    auto inv = vec({0.8, 1, 1.25, 1}), lf = vec({0.3, 0.6, 0.1});
    v8test::expectKernel(
        K("YAndRGBGather"), {in.yi.get(), in.y2i.get(), ci.get(), inv.get(), lf.get()}, kBounds, 4,
        [&](double x, double y) {
            const Px k = cnr.at(x, y);
            const double kk[3] = {k[0] * 0.8, k[1], k[2] * 1.25};
            const double m = std::max({kk[0], kk[1], kk[2]});
            // Moves from the first luminance to the second as the brightest scaled channel goes
            // from 0.9 to 1.0.
            const double y0 = mixd(in.y.r(x, y), in.y2.r(x, y), smooth(0.9, 1.0, m));
            // Luminance comes from the unscaled channels, while the output uses the scaled ones.
            // Replacing zero avoids 0 / 0 at the black pixel, which then stays black.
            double yc = 0.3 * k[0] + 0.6 * k[1] + 0.1 * k[2];
            if (yc == 0) yc = 0.0001;
            Px o{0, 0, 0, 1};
            // A luminance near zero, possible because the channels may be negative, makes the
            // ratio huge; 65504 is the largest finite half-float.
            for (int i = 0; i < 3; ++i) o[i] = clampd(kk[i] * y0 / yc, -65504, 65504);
            return o;
        },
        1.0, "gather");
}

// Reads a vector from green and blue, the channels gaborToYAndVF and gaborToVF write.
V2 field(const Plane& p, V2 q) {
    const Px v = p.at(q.x, q.y);
    return {v[1], v[2]};
}

TEST_F(V8LNRKernels, VectorFieldAndCurvature) {
    v8test::expectKernel(K("smoothVF"), {in.di.get()}, kBounds, 4, [&](double x, double y) {
        const V2 c{x, y}, fc = field(in.dir, c);
        V2 u = unit(fc);
        // Neighbours count by direction only, since each is normalised first. The right side still
        // uses the old u for its offsets.
        u = unit(unit(field(in.dir, c - u)) + u * 2 + unit(field(in.dir, c + u)));
        const V2 fm2 = field(in.dir, c - u * 2), fm1 = field(in.dir, c - u), fp1 = field(in.dir, c + u),
                 fp2 = field(in.dir, c + u * 2);
        V2 w = fc + (fm1 + fp1) * 0.5;
        const V2 k1 = unit(fp1 + fp2), k2 = unit(fm2 + fm1);
        // When the two sides disagree (cosine under 0.1), averaging would cancel them, so only the
        // side that agrees better with u is used. A side without direction has a dot product of 0
        // and also leads here.
        if (dot(k1, k2) < 0.1) w = (dot(k1 - k2, u) < 0 ? fm2 + fm1 : fp1 + fp2) * 0.5;
        // Averaging changes the length, so that of the centre is restored; the 0.001 floor avoids
        // dividing by zero. The next step flips the result if it points away from the centre
        // vector.
        w = w * (len(fc) / std::max(len(w), 0.001));
        if (dot(w, fc) < 0) w = w * -1;
        const V2 nd = unit(w), np{-nd.y, nd.x};
        const V2 fa = field(in.dir, c - np), fb = field(in.dir, c + np);
        // The unit vectors on either side sum to less than 0.8 when they are more than about 133
        // degrees apart. The direction is then kept, but the length comes from the stronger
        // neighbour.
        if (len(unit(fa) + unit(fb)) < 0.8) w = nd * std::max(len(fa), len(fb));
        return Px{0, w.x, w.y, 1};
    });
    for (double thr : {0.0, 2.0}) {
        auto params = vec({thr, 0.5, 0.5, 0});
        v8test::expectKernel(K("DIRToC"), {in.di.get(), in.yi.get(), params.get()}, kBounds, 4, [&](double x, double y) {
            const V2 c{x, y};
            auto dirAt = [&](V2 q) { return V2{in.dir.at(q.x, q.y)[0], in.dir.at(q.x, q.y)[1]}; };
            const Px cv = in.dir.at(x, y);
            V2 u{cv[0], cv[1]};
            // The first pass steps by the raw direction, the second by the normalised one, and
            // both use weights that sum to 1.
            u = unit(u * 0.5 + (dirAt(c - u) + dirAt(c + u)) * 0.25);
            u = unit(u * 0.375 + (dirAt(c - u) + dirAt(c + u)) * 0.25 + (dirAt(c - u * 2) + dirAt(c + u * 2)) * 0.0625);
            const V2 w0 = u * cv[2];
            double unitSum = 0, scaled = 0;
            for (int k = 1; k <= 8; ++k) {
                const Px a = in.dir.at(x - k * u.x, y - k * u.y), b = in.dir.at(x + k * u.x, y + k * u.y);
                const V2 ua{a[0], a[1]}, ub{b[0], b[1]};
                // The weaker side counts, so a line must continue both ways. The eighth power
                // favours close alignment: 0.9 contributes 0.43, and opposed directions contribute
                // 0.
                unitSum += std::pow(std::max(std::min(dot(ua, u), dot(ub, u)), 0.0), 8);
                scaled += std::max(std::min(dot(ua * a[2], w0), dot(ub * b[2], w0)), 0.0);
            }
            const double yy = in.y.r(x, y);
            const double th = thr + 0.5 * yy + 0.5 * yy * yy;
            // The magnitude-weighted sum only opens the gate; the value is the mean of the eight
            // alignment terms. The directions are not unit length, so the mean can exceed 1 and
            // needs the clamp.
            const double curvature = clampd(50 * scaled - th < 0 ? 0 : 0.125 * unitSum, 0, 1);
            return Px{mixd(cv[0], u.x, curvature), mixd(cv[1], u.y, curvature), cv[2], curvature};
        });
    }
    Plane h = v8test::randomPlane(16, 16, 9, {-1, -1, 0, 0}, {1, 1, 1, 1});
    FLImageRef hi = h.image();
    v8test::expectKernel(K("mergeHC"), {in.di.get(), hi.get()}, kBounds, 4, [&](double x, double y) {
        // Fine centre 10.5 maps to 5.5, a coarse pixel centre, and 11.5 maps to 6.0, halfway
        // between two.
        const Px hv = h.at(x * 0.5 + 0.25, y * 0.5 + 0.25), fv = in.dir.at(x, y);
        const V2 hd = unit({hv[0], hv[1]});
        const double hc = std::min(2 * hv[3], 1.0);
        // The coarse direction wins ties. Its alpha is doubled and capped at 1 before the
        // comparison.
        const bool f = hc - fv[3] < 0;
        return Px{f ? fv[0] : hd.x, f ? fv[1] : hd.y, fv[2], std::max(hc, fv[3])};
    });
}

TEST_F(V8LNRKernels, DirectionalSmoothing) {
    auto sa = bk::Number::create(0.5), sb = bk::Number::create(0.25);
    v8test::expectKernel(K("smoothD"), {in.yi.get(), in.di.get(), sa.get(), sb.get()}, kBounds, 4, [&](double x, double y) {
        const Px c = in.y.at(x, y), d = in.dir.at(x, y);
        return Px{0.5 * c[0] + 0.25 * (in.y.r(x + d[0], y + d[1]) + in.y.r(x - d[0], y - d[1])), c[1], c[2], 1};
    });
    // Details in a small range so that the sharpening limit and the contrast gate both act.
    Plane d = v8test::randomPlane(48, 48, 11, {-0.01, -1, -1, -1}, {0.01, 1, 1, 1});
    Plane g = v8test::randomPlane(48, 48, 12, {-1, -1, 0, 0}, {1, 1, 1, 1});
    FLImageRef di = d.image(), gi = g.image();
    // Offsets reach 8 pixels along and 4 across on each axis, so samples lie between 6.5 and 41.5,
    // inside the 48x48 planes.
    const FLRect bounds = FLRect::make(18, 18, 12, 12);
    for (bool antiBloom : {false, true})
        for (double step : {1.0, 8.0}) {
            const double parms[4] = {step, 0.3, 0.7, 0.4}, parms2[4] = {step / 2, 0.002, 300, 0.01};
            auto pv = vec({parms[0], parms[1], parms[2], parms[3]});
            auto p2 = antiBloom ? vec({parms2[0], parms2[1], parms2[2], parms2[3]}) : vec({parms2[0], parms2[1], parms2[2]});
            v8test::expectKernel(
                K(antiBloom ? "smoothDSharpenAntiBloom" : "smoothDSharpen"), {di.get(), gi.get(), pv.get(), p2.get()}, bounds,
                4,
                [&](double x, double y) {
                    Px c = d.at(x, y);
                    const Px gv = g.at(x, y);
                    const V2 off = V2{gv[0], gv[1]} * parms[0], perp = V2{gv[1], -gv[0]} * parms2[0];
                    auto blur = [&](V2 p) {
                        return 0.5 * d.r(p.x, p.y) + 0.25 * (d.r(p.x + off.x, p.y + off.y) + d.r(p.x - off.x, p.y - off.y));
                    };
                    const V2 q{x, y};
                    const double sm2 = blur(q), sm1 = blur(q - perp), sm3 = blur(q + perp);
                    // Second difference across the direction, taken from three blurred lines and
                    // scaled by alpha.
                    double hf = (0.5 * sm2 - 0.25 * (sm1 + sm3)) * gv[3];
                    hf = (hf < 0 ? -1 : 1) * std::min(std::fabs(hf), 0.005);
                    const double del = std::max({sm1, sm2, sm3}) - std::min({sm1, sm2, sm3});
                    // Contrast gate around 0.002: a spread of 0.002 gives 0.5, below about 0.00033
                    // it closes and above about 0.0037 it is fully open.
                    hf *= clampd(0.5 + (del - parms2[1]) * parms2[2], 0, 1);
                    const double s2 = sm2 + hf * parms[3];
                    double blend = parms[2];
                    if (antiBloom) {
                        const double a = d.r(x + off.x, y + off.y), b = d.r(x - off.x, y - off.y);
                        const double spread = std::max({c[0], a, b}) - std::min({c[0], a, b});
                        // The blend fades out as the spread along the direction nears 0.01. With
                        // these values it is at most 0.7 * 0.03 = 0.021.
                        blend = parms[2] * clampd(3 * (parms2[3] - spread), 0, 1);
                    }
                    c[0] = gv[3] - parms[1] < 0 ? c[0] : mixd(c[0], s2, blend);
                    return c;
                },
                0.01, antiBloom ? "anti-bloom" : "plain");
        }
}

// Edge cases of the kernel group.
TEST_F(V8LNRKernels, FlatImagesAndIdentities) {
    // Equal limits make every channel the constant 0.37.
    Plane flat = v8test::randomPlane(32, 32, 1, 0.37, 0.37);
    FLImageRef fi = flat.image();
    auto f1 = vec({0.859375, -0.09375, -0.0625, -0.0234375}), f2 = vec({-0.015625, -0.00390625, 0, 0});
    auto one = bk::Number::create(1.0);
    // Zero derivative, unchanged luminance, zero high-pass.
    v8test::expectKernel(K("gaborToSYAndG"), {fi.get(), one.get(), f1.get(), f2.get()}, kBounds, 4,
                         [](double, double) { return Px{0.37, 0, 0, 1}; });
    v8test::expectKernel(K("FGN"), {fi.get()}, kBounds, 1, [](double, double) { return Px{0}; });
    Plane halfFlat = v8test::randomPlane(16, 16, 1, 0.37, 0.37);
    FLImageRef hf = halfFlat.image();
    v8test::expectKernel(K("reduce"), {fi.get()}, FLRect::make(4, 4, 8, 8), 1, [](double, double) { return Px{0.37}; });
    // The reference goes through expand instead of assuming 0, because the 16-sample weights sum
    // to 0.99996 and leave about 1.5e-5 at odd positions.
    v8test::expectKernel(K("expandAndMakeD"), {fi.get(), hf.get()}, kBounds, 1,
                         [&](double x, double y) { return Px{0.37 - expand(halfFlat, x, y)}; });
    // A flat vector field of zero stays zero (no NaN from normalising it).
    Plane zero = v8test::randomPlane(32, 32, 1, 0, 0);
    FLImageRef zi = zero.image();
    v8test::expectKernel(K("smoothVF"), {zi.get()}, kBounds, 4, [](double, double) { return Px{0, 0, 0, 1}; });
    v8test::expectKernel(K("VFToGDIR"), {zi.get()}, kBounds, 4, [](double, double) { return Px{0, 0, 0, 1}; });
    // Making the detail and adding it back with overdrive 0 gives the finer level again.
    FLImageRef dd = K("expandAndMakeD")->applyWithExtent(kBounds.insetBy(-4, -4), nullptr, {in.yi.get(), in.hi.get()},
                                                         nullptr, nullptr);
    auto zeroOd = bk::Number::create(0.0);
    v8test::expectKernel(K("expandPlusDWithOverdrive"), {in.hi.get(), dd.get(), zeroOd.get()}, kBounds, 1,
                         [&](double x, double y) {
                             const double e = expand(in.half, x, y);
                             // The detail image holds half-floats, so the reference rounds its
                             // detail the same way. Near 1.2 that rounding can reach about 0.0005,
                             // far above the tolerance for a small sum such as 0.01.
                             const double stored = vecHalfToFloat(vecFloatToHalf(static_cast<float>(in.y.r(x, y) - e)));
                             return Px{clampd(e + stored, 0, 1)};
                         });
}

}  // namespace
