// The colour views of the noise reduction's intermediate images: every kernel of the group against a
// double-precision reference of its colour rule on random inputs with negatives, one table.

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "filters/RAWKernels.h"
#include "filters/tests/V8KernelTestUtil.h"

namespace {

using v8test::Plane;
using v8test::Px;
using v8test::vec;

const double kTwoPi = 6.283185307179586;

double frac(double v) { return v - std::floor(v); }
double hue(double x, double y, double n) { return n * frac(std::atan2(y, x) / kTwoPi); }

Px wheel6(double h) {
    const double s = std::floor(h), f = h - s;
    switch (int(s - 6 * std::floor(s / 6))) {
        case 0: return {1, f, 0, 0};
        case 1: return {1 - f, 1, 0, 0};
        case 2: return {0, 1, f, 0};
        case 3: return {0, 1 - f, 1, 0};
        case 4: return {f, 0, 1, 0};
        default: return {1, 0, 1 - f, 0};
    }
}

Px wheel4(double h) {
    const double s = std::floor(h), f = h - s;
    switch (int(s - 4 * std::floor(s / 4))) {
        case 0: return {1, 1 - f, 0, 0};
        case 1: return {1 - f, 0, f, 0};
        case 2: return {0, f, 1 - f, 0};
        default: return {f, 1, 0, 0};
    }
}

Px heat(double a) {
    const double x = std::clamp(4 * a, 0.0, 3.999999), s = std::floor(x), f = x - s;
    if (s < 1) return {f, 0, 0, 0};
    if (s < 2) return {1, 0.5 * f, 0, 0};
    if (s < 3) return {1, 0.5 + 0.5 * f, 0, 0};
    return {1, 1, f, 0};
}

const double kModel[3] = {0.01, 0.02, 0.03};
double tg(double y, double g) {
    const double th = kModel[0] + kModel[1] * y + kModel[2] * y * y;
    return th > 0 ? (g * g - 0.625 * th) * 1.333333 / th : 0;
}
double strength(const Px& p) { return std::clamp(0.04 * std::hypot(p[0], p[1]), 0.0, 1.0); }
Px grey(double v) { return {v, v, v, 0}; }
Px times(Px c, double k) {
    for (int i = 0; i < 3; ++i) c[i] *= k;
    return c;
}

class V8ViewKernels : public filtertest::FilterTest {};

TEST_F(V8ViewKernels, EveryViewFollowsItsColourRule) {
    // Channels in [-30, 30] so that directions, gradient lengths and heat sectors all vary.
    const Plane src = v8test::randomPlane(24, 24, 7, {-30, -30, -2, -0.3}, {30, 30, 2, 1.3});
    const Plane ys = v8test::randomPlane(24, 24, 8, -0.5, 1.5);
    FLImageRef si = src.image(), yi = ys.image();
    auto inv = vec({0.5, 2, 1.5, 1}), model = vec({kModel[0], kModel[1], kModel[2], 0});
    auto factor = bk::Number::create(0.3), scale = bk::Number::create(4.0);
    const FLRect bounds{0, 0, 24, 24};
    using Rule = std::function<Px(const Px& p, const Px& y)>;
    struct case_s {
        const char* name;
        int extra;  // 0: none, 1: factor, 2: scale, 3: the second image and the model
        Rule colour;
    } cases[] = {
        {"viewY", 0, [](const Px& p, const Px&) { return grey(p[0]); }},
        {"viewD", 1, [](const Px& p, const Px&) { return grey(std::clamp(p[0] * 0.3 + 0.04, 0.0, 1.0)); }},
        {"viewG", 2, [](const Px& p, const Px&) { return grey(p[2] * 4); }},
        {"viewHF", 0, [](const Px& p, const Px&) { return grey(p[3]); }},
        {"viewVF", 0, [](const Px& p, const Px&) { return times(wheel6(hue(p[1], p[2], 6)), 3 * std::hypot(p[1], p[2])); }},
        {"viewGDIR360", 0, [](const Px& p, const Px&) { return times(wheel6(hue(p[0], p[1], 6)), strength(p) * p[2]); }},
        {"viewGDIR180", 0, [](const Px& p, const Px&) { return times(wheel4(hue(p[0], p[1], 4)), 0.04 * p[2]); }},
        {"viewTG", 3, [](const Px& p, const Px& y) { return grey(tg(y[0], p[2])); }},
        {"viewTGDIR360", 3,
         [](const Px& p, const Px& y) { return times(wheel6(hue(p[0], p[1], 6)), strength(p) * tg(y[0], p[2])); }},
        {"viewTGDIR180", 3,
         [](const Px& p, const Px& y) { return times(wheel4(hue(p[0], p[1], 4)), strength(p) * tg(y[0], p[2])); }},
        {"viewDIR360", 0, [](const Px& p, const Px&) { return times(wheel6(hue(p[0], p[1], 6)), 0.04); }},
        {"viewDIR180", 0, [](const Px& p, const Px&) { return times(wheel4(hue(p[0], p[1], 4)), 0.04); }},
        {"viewC", 0, [](const Px& p, const Px&) { return times(heat(p[3]), 0.04); }},
        {"viewRGB", 0, [](const Px& p, const Px&) { return Px{p[0], p[1], p[2], 0}; }},
    };
    const double inverse[4] = {0.5, 2, 1.5, 1};
    for (const case_s& c : cases) {
        std::vector<const bk::Object*> args{si.get()};
        if (c.extra == 1) args.push_back(factor.get());
        if (c.extra == 2) args.push_back(scale.get());
        if (c.extra == 3) args.insert(args.end(), {yi.get(), model.get()});
        args.push_back(inv.get());
        v8test::expectKernel(V8VIEWKernels::kernelWithName(c.name), args, bounds, 4,
                             [&](double x, double y) {
                                 Px out = c.colour(src.at(x, y), ys.at(x, y));
                                 out[3] = 1;
                                 for (int k = 0; k < 4; ++k) out[k] *= inverse[k];
                                 return out;
                             },
                             60.0, c.name);
    }
}

}  // namespace
