// Corrections on the linear mosaic: stuck photosites replaced by the mean of their same-colour
// neighbours unless the other colours explain them, and the radial lateral chromatic aberration and
// vignetting corrections.

#include <algorithm>
#include <cmath>

#include "recon/superccd/SuperCCDV2Context.h"
#include "recon/superccd/SuperCCDV2Planes.h"

using namespace superccd;

namespace {

constexpr int kO[4][2] = {{-2, 0}, {0, -2}, {0, 2}, {2, 0}};
constexpr int kX[12][2] = {{-3, -1}, {-3, 1}, {-1, -3}, {-1, -1}, {-1, 1}, {-1, 3},
                           {1, -3},  {1, -1}, {1, 1},   {1, 3},   {3, -1}, {3, 1}};
constexpr int kD1[2][2] = {{-1, -1}, {1, 1}};
constexpr int kS1[4][2] = {{-3, 1}, {-1, 3}, {1, -3}, {3, -1}};
constexpr int kD2[2][2] = {{-1, 1}, {1, -1}};
constexpr int kS2[4][2] = {{-1, -3}, {-3, -1}, {3, 1}, {1, 3}};

struct range_s {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    template <size_t N>
    range_s& over(const planeView_s& in, int64_t y, int64_t x, const int (&o)[N][2]) {
        for (const auto& d : o) {
            const int64_t v = in.at(y + d[0], x + d[1]);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        return *this;
    }
};

}  // namespace

void superCCDV2StuckPixelElimination(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageStuckPixels];
    const planeView_s in = inputOf(v), out{v.destination.base, v.destination.rowBytes};
    if (v.source.base != v.destination.base) copyRegion(in, out, v.width, v.height);
    const int64_t W = int64_t(v.width), H = int64_t(v.height);
    if (W < 9 || H < 9) return;
    const superCCDV2StuckPixelParams_s& p = c->stuck;
    const uint16_t* Q = p.sqrtTable;
    auto noise = [&](int64_t y, int64_t x, int64_t level) -> int64_t {
        const uint8_t k = superCCDClass(p.map, uint64_t(y), uint64_t(x));
        return k < 6 && p.noise[k] ? p.noise[k][level] : -1;
    };
    for (int64_t y = 4; y <= H - 5; ++y)
        for (int64_t x = 4; x <= W - 5; ++x) {
            const uint8_t k = superCCDClass(p.map, uint64_t(y), uint64_t(x));
            if (k == kSuperCCDHole) continue;
            const bool green = k == 1 || k == 4;
            int64_t sum = 0, lo = INT64_MAX, hi = INT64_MIN;
            for (const auto& o : green ? kGrid : kDiamond) {
                const int64_t s = in.at(y + o[0], x + o[1]);
                sum += s;
                lo = std::min(lo, s);
                hi = std::max(hi, s);
            }
            const int64_t m = (sum + 4) >> 3, u = in.at(y, x);
            bool replace = false;
            if (3 * m < 2 * u) {
                if (11 * (hi - lo) < 4 * (u - m)) {
                    auto veto = [&](int64_t a, int64_t b) { return u < 4 * a && 3 * b < a; };
                    if (green) {
                        const int64_t d2 = range_s{}.over(in, y, x, kD2).hi, s2 = range_s{}.over(in, y, x, kS2).lo;
                        const int64_t d1 = range_s{}.over(in, y, x, kD1).hi, s1 = range_s{}.over(in, y, x, kS1).lo;
                        replace = !(veto(d2, s2) || veto(d1, s1));
                    } else {
                        const range_s X = range_s{}.over(in, y, x, kX), O = range_s{}.over(in, y, x, kO);
                        replace = !(veto(X.hi, X.lo) || veto(O.hi, O.lo));
                    }
                }
            } else {
                const int64_t s = Q[u], nMin = noise(y, x, Q[lo]);
                if (nMin >= 0 && 2 * s < Q[m] && s < int64_t(Q[lo]) - 4 * nMin) {
                    range_s A, B;
                    int64_t tA, tB;
                    if (green) {
                        A.over(in, y, x, kD1).over(in, y, x, kS1);
                        B.over(in, y, x, kD2).over(in, y, x, kS2);
                        tA = noise(y + 1, x + 1, Q[A.lo]);
                        tB = noise(y + 1, x + 3, Q[B.lo]);
                    } else {
                        A.over(in, y, x, kO);
                        B.over(in, y, x, kX);
                        tA = noise(y + 2, x, Q[A.lo]);
                        tB = noise(y + 1, x + 1, Q[B.lo]);
                    }
                    replace = tA >= 0 && tB >= 0 && int64_t(Q[A.hi]) - Q[A.lo] < 4 * tA &&
                              int64_t(Q[B.hi]) - Q[B.lo] < 4 * tB;
                }
            }
            if (replace) out.put(y, x, m);
        }
}

void superCCDV2CorrectChromaticAberrationAndVignette(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageChromaticAberration];
    const planeView_s in{v.source.base, v.source.rowBytes}, out{v.destination.base, v.destination.rowBytes};
    const superCCDV2AberrationParams_s& p = c->aberration;
    const int64_t W = int64_t(v.width), H = int64_t(v.height);
    const double cx = double(p.fullWidth) * 0.5 - double(v.activeColumn);
    const double cy = double(p.fullHeight) * 0.5 - double(v.activeRow);
    const double h = 1.0 / (double(p.fullWidth) * 0.5);
    for (int64_t y = 0; y < H; ++y)
        for (int64_t x = 0; x < W; ++x) {
            const double dx = double(x) - cx, dy = double(y) - cy;
            const float r = float(std::sqrt(dx * dx + dy * dy) * h);
            const uint8_t k = superCCDClass(p.map, uint64_t(y), uint64_t(x));
            int64_t value = in.at(y, x);
            if (p.CACorrectionEnabled && (k == 0 || k == 2 || k == 3 || k == 5)) {
                const bool red = k == 0 || k == 3;
                const float kk = float(double(float(std::pow(double(r), double(red ? p.redPower : p.bluePower)))) *
                                       double(red ? p.redScale : p.blueScale) * h);
                const double sy = dy * (1.0 + kk) + cy, sx = dx * (1.0 + kk) + cx;
                const double o = (k >= 3) ? p.secondOffset : p.primaryOffset;
                const double Y = sy / 2.0, X = (sx - o) / 2.0;
                const double fY = std::floor(Y), fX = std::floor(X);
                if (std::fabs(fY) < 1e9 && std::fabs(fX) < 1e9) {
                    const int64_t Rb = 2 * int64_t(fY), Cb = int64_t(o) + 2 * int64_t(fX);
                    const float fy = float(Y - fY), fx = float(X - fX);
                    const uint32_t q = uint32_t(2 * (((int64_t(fX) + int64_t(fY)) % 2 + 2) % 2));
                    const bool caseA = red ? q == p.parity : q != p.parity;
                    int64_t corner[4][2];
                    float t, wt;
                    if (caseA && fx <= fy) {
                        const int64_t cc[4][2] = {{Rb + 2, Cb - 2}, {Rb, Cb}, {Rb + 4, Cb}, {Rb + 2, Cb + 2}};
                        std::copy(&cc[0][0], &cc[0][0] + 8, &corner[0][0]);
                        t = (fy + fx) / 2.0f;
                        wt = 1.0f + (fx - fy) / 2.0f;
                    } else if (caseA) {
                        const int64_t cc[4][2] = {{Rb, Cb}, {Rb - 2, Cb + 2}, {Rb + 2, Cb + 2}, {Rb, Cb + 4}};
                        std::copy(&cc[0][0], &cc[0][0] + 8, &corner[0][0]);
                        t = (fy + fx) / 2.0f;
                        wt = (fx - fy) / 2.0f;
                    } else if (fy < 1.0f - fx) {
                        const int64_t cc[4][2] = {{Rb, Cb + 2}, {Rb - 2, Cb}, {Rb + 2, Cb}, {Rb, Cb - 2}};
                        std::copy(&cc[0][0], &cc[0][0] + 8, &corner[0][0]);
                        t = 0.5f + (fy - fx) / 2.0f;
                        wt = 0.5f - (fx + fy) / 2.0f;
                    } else {
                        const int64_t cc[4][2] = {{Rb + 2, Cb + 4}, {Rb, Cb + 2}, {Rb + 4, Cb + 2}, {Rb + 2, Cb}};
                        std::copy(&cc[0][0], &cc[0][0] + 8, &corner[0][0]);
                        t = 0.5f + (fy - fx) / 2.0f;
                        wt = 1.5f - (fx + fy) / 2.0f;
                    }
                    bool inside = true;
                    for (const auto& cc : corner) inside &= cc[0] >= 0 && cc[0] < H && cc[1] >= 0 && cc[1] < W;
                    if (inside) {
                        const float a = float(in.at(corner[0][0], corner[0][1])), b = float(in.at(corner[1][0], corner[1][1]));
                        const float cv = float(in.at(corner[2][0], corner[2][1])), d = float(in.at(corner[3][0], corner[3][1]));
                        const float e1 = a + (cv - a) * t, e2 = b + (d - b) * t;
                        value = int64_t(std::roundf(e1 + (e2 - e1) * wt));
                    }
                }
            }
            if (p.vignetteCorrectionEnabled) {
                const float gain = float(std::pow(double(r), double(p.vignettePower))) * p.vignetteAmount;
                const double g = std::round((double(gain) + 1.0) * double(value));
                value = g == g ? int64_t(std::clamp(g, 0.0, 65535.0)) : 0;
            }
            out.put(y, x, value);
        }
}
