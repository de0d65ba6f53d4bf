/*
 * Turns a mosaic that repeats over two columns and four rows into full colour and resamples the
 * result. The steps take planes and return new ones, and the caller chains them: a direction and a
 * gradient plane steer the green estimate, then green and its local range guide red, blue and the
 * colour clean-up. Directions are shares from 0 to 4096, where 0 picks the horizontal estimate and
 * 4096 the vertical one. Reads beyond a plane fold back by whole periods of the mosaic, so that
 * they meet the same colour.
 */
#include "recon/opencl/reference/EXRCMOSReference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

using i64 = int64_t;

// Folds by the two-column period, which keeps the parity and so the colour: -1 reads column 1, and
// with w 10, columns 10 and 12 read 8. The clamp matters at width 1, where the period does not
// fit.
int32_t foldColumn(int32_t x, int32_t w) {
    if (x < 0) x = x & 1;
    else if (x >= w) x -= 2 * ((x - w) / 2 + 1);
    return std::clamp(x, 0, w - 1);
}

// Folds by the four-row period: -1 reads row 3, and with h 8, row 9 reads 5. With fewer than four
// rows the clamp still gives a valid row, though not always one of the same colour.
int32_t foldRow(int32_t y, int32_t h) {
    if (y < 0) y = y & 3;
    else if (y >= h) y -= 4 * ((y - h) / 4 + 1);
    return std::clamp(y, 0, h - 1);
}

i64 at1(const exrPlane& p, int32_t w, int32_t h, int32_t x, int32_t y) {
    return p[size_t(foldRow(y, h)) * size_t(w) + size_t(foldColumn(x, w))];
}
i64 at3(const exrPlane& p, int32_t w, int32_t h, int32_t x, int32_t y, int c) {
    return p[(size_t(foldRow(y, h)) * size_t(w) + size_t(foldColumn(x, w))) * 3 + size_t(c)];
}

i64 rootOf(i64 v) {
    i64 r = i64(std::sqrt(double(v)));
    while (r > 0 && r * r > v) --r;
    while ((r + 1) * (r + 1) <= v) ++r;
    return r;
}

// Rows come in pairs of equal layout, (0, 1) and (2, 3). The near row is one step outside the
// pair, the far row two steps away on the other side, and the partner is the pair's other row. For
// row 0 these are -1, 2 and 1; for row 1 they are 2, -1 and 0.
int32_t nearRow(int32_t y) { return (y & 1) ? 1 : -1; }
int32_t farRow(int32_t y) { return (y & 1) ? -2 : 2; }
int32_t partnerRow(int32_t y) { return (y & 1) ? -1 : 1; }

// Gives the vertical share: strong horizontal differences push it towards 4096, equal ones give
// 2048. With eh 300, ev 0 and n 100 it is 3855. n damps weak differences and must be positive, or
// two zero differences would divide by zero.
i64 directionShare(i64 eh, i64 ev, i64 n) {
    const i64 a = (eh + n) * (eh + n), b = (ev + n) * (ev + n);
    return (4096 * a + (a + b) / 2) / (a + b);
}

// convert_int_sat_rte of clamp(v, lo, hi) times a power of two.
i64 fixedOf(float v, float lo, float hi, float scale) {
    // fmax and fmin return the number when the other argument is NaN, so a NaN setting becomes lo.
    // Clamping before scaling keeps the conversion in range.
    return i64(std::nearbyint(std::fmin(std::fmax(v, lo), hi) * scale));
}

uint16_t to16(i64 v) { return uint16_t(std::clamp<i64>(v, 0, 65535)); }

template <typename F>
exrPlane perPixel(int32_t w, int32_t h, int32_t spp, F f) {
    exrPlane out(size_t(w) * size_t(h) * size_t(spp));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) f(x, y, &out[(size_t(y) * size_t(w) + size_t(x)) * size_t(spp)]);
    return out;
}

// The weights 1 2 1, 2 4 2, 1 2 1 add up to 16. Colours are not told apart, so p must hold one
// kind of value throughout, as the green and direction planes do.
i64 mean121(const exrPlane& p, int32_t w, int32_t h, int32_t x, int32_t y) {
    i64 s = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) s += (2 - std::abs(dx)) * (2 - std::abs(dy)) * at1(p, w, h, x + dx, y + dy);
    return (s + 8) >> 4;
}

}  // namespace

// Green lies at odd columns in rows 0 and 1 of the period and at even columns in rows 2 and 3. The
// other sites are blue in the first pair of rows and red in the second.
bool exrIsGreenSite(int32_t x, int32_t y) { return ((x ^ (y >> 1)) & 1) != 0; }

exrPlane referenceEXRBlackSubtractAndPremultiply(const exrPlane& in, int32_t w, int32_t h,
                                                 const std::array<int32_t, 8>& black,
                                                 const std::array<int32_t, 8>& gain) {
    return perPixel(w, h, 1, [&](int32_t x, int32_t y, uint16_t* o) {
        const int p = ((y & 3) << 1) | (x & 1);
        const i64 v = std::max<i64>(at1(in, w, h, x, y) - black[size_t(p)], 0);
        *o = to16((v * gain[size_t(p)] + 2048) >> 12);
    });
}

// Compares a green sample with its five nearest greens: the partner row's, two diagonals on the
// opposite side and two in its own row. Red and blue sites are copied.
exrPlane referenceEXRGreenDespeckle(const exrPlane& in, const exrPlane& directions, int32_t w, int32_t h,
                                    int32_t noiseFactor, int32_t method) {
    return perPixel(w, h, 1, [&](int32_t x, int32_t y, uint16_t* o) {
        const i64 c = at1(in, w, h, x, y);
        *o = uint16_t(c);
        if (!exrIsGreenSite(x, y)) return;
        const int32_t pr = partnerRow(y);
        const i64 p = at1(in, w, h, x, y + pr), d1 = at1(in, w, h, x - 1, y - pr), d2 = at1(in, w, h, x + 1, y - pr);
        const i64 l = at1(in, w, h, x - 2, y), r = at1(in, w, h, x + 2, y);
        const i64 lo = std::min({p, d1, d2, l, r}), hi = std::max({p, d1, d2, l, r});
        const i64 m = (p + d1 + d2 + l + r + 2) / 5;
        // The tolerance follows the square root of the mean, as photon noise does, and the added
        // 16 keeps some of it in the shadows. noiseFactor 4 and mean 1600 give 4 * 56 / 8 = 28.
        const i64 t = std::max<i64>((i64(noiseFactor) * (rootOf(m) + 16)) >> 3, 0);
        const i64 top = hi + t, bottom = lo - t;
        if (c <= top && c >= bottom) return;
        if (method == 0) {
            *o = to16(std::clamp(c, bottom, top));
            return;
        }
        const i64 along = (l + r + 1) >> 1, across = (2 * p + d1 + d2 + 2) >> 2;
        const i64 d = std::clamp<i64>(at1(directions, w, h, x, y), 0, 4096);
        *o = to16(((4096 - d) * along + d * across + 2048) >> 12);
    });
}

exrPlane referenceEXRHighlightRecovery(const exrPlane& in, int32_t w, int32_t h, const highlightArgs_s& a) {
    return perPixel(w, h, 1, [&](int32_t x, int32_t y, uint16_t* o) {
        auto n = [&](int32_t dx, int32_t dy) { return at1(in, w, h, x + dx, y + dy); };
        const i64 c = n(0, 0);
        *o = uint16_t(c);
        if (y < 2 || y >= h - 2 || x < 1 || x >= w - 1) return;
        const int32_t nr = nearRow(y), fr = farRow(y);
        const bool blueRow = (y & 2) == 0;
        i64 rgb[3];
        if (exrIsGreenSite(x, y)) {
            rgb[1] = c;
            rgb[blueRow ? 2 : 0] = (n(-1, 0) + n(1, 0) + 1) >> 1;
            rgb[blueRow ? 0 : 2] = (n(0, nr) + n(0, fr) + 1) >> 1;
        } else {
            const int own = blueRow ? 2 : 0;
            rgb[own] = c;
            rgb[1] = (n(-1, 0) + n(1, 0) + n(0, nr) + n(0, fr) + 2) >> 2;
            rgb[2 - own] = (n(-1, nr) + n(1, nr) + n(-1, fr) + n(1, fr) + 2) >> 2;
        }
        if (rgb[0] <= a.red8 && rgb[1] <= a.green8 && rgb[2] <= a.blue8) return;
        const int which = exrIsGreenSite(x, y) ? 1 : blueRow ? 2 : 0;
        *o = uint16_t(std::clamp<i64>(
            referenceRecoverHighlight(int32_t(rgb[0]), int32_t(rgb[1]), int32_t(rgb[2]), a, which), 0, a.maxValue));
    });
}

exrPlane referenceEXRDirections(const exrPlane& raw, int32_t w, int32_t h, const exrDirectionArgs_s& a) {
    const i64 nf = fixedOf(a.noiseFactor, 0.0f, 16.0f, 256.0f);
    auto level = [&](int32_t x, int32_t y) {
        const i64 v = at1(raw, w, h, x, y);
        // The colour is judged at the folded position, so it belongs to the sample at1 returned,
        // even where the clamp in a tiny plane changes it.
        if (exrIsGreenSite(foldColumn(x, w), foldRow(y, h))) return std::max<i64>(v - a.greenBlack, 0);
        return std::min<i64>((std::max<i64>(v - a.redBlueBlack, 0) * a.redBlueGain + 2048) >> 12, 65535);
    };
    return perPixel(w, h, 1, [&](int32_t x, int32_t y, uint16_t* o) {
        const i64 c = level(x, y);
        // Both sums compare like colours over equal total distances: two plus four columns, and
        // four rows plus twice one row. A grey ramp of 10 per step in both directions gives 60 and
        // 60, hence an even share.
        const i64 eh = std::abs(level(x - 1, y) - level(x + 1, y)) + std::abs(level(x - 2, y) - level(x + 2, y));
        const i64 ev = std::abs(level(x, y - 2) - level(x, y + 2)) + 2 * std::abs(c - level(x, y + partnerRow(y)));
        const i64 n = std::max<i64>((i64(std::clamp(a.noiseScale, 0, 65535)) * rootOf(c) * nf) >> 18, 1);
        *o = uint16_t(directionShare(eh, ev, n));
    });
}

// Stores a quarter of the horizontal second difference of red or blue, offset by 32768 so that
// negative values fit 16 bits. A sample of 1000 between two of 900 gives 32818. Green sites hold
// 32768, meaning zero, and referenceEXRGreen takes the offset off again.
exrPlane referenceEXRGradient(const exrPlane& m, int32_t w, int32_t h) {
    return perPixel(w, h, 1, [&](int32_t x, int32_t y, uint16_t* o) {
        *o = 32768;
        if (!exrIsGreenSite(x, y))
            *o = to16(((2 * at1(m, w, h, x, y) - at1(m, w, h, x - 2, y) - at1(m, w, h, x + 2, y)) >> 2) + 32768);
    });
}

exrPlane referenceEXRGreen(const exrPlane& m, const exrPlane& directions, const exrPlane& gradient, int32_t w,
                           int32_t h, int32_t copyRaw) {
    return perPixel(w, h, 1, [&](int32_t x, int32_t y, uint16_t* o) {
        const i64 c = at1(m, w, h, x, y);
        if (exrIsGreenSite(x, y)) {
            *o = to16(copyRaw ? c : (3 * c + at1(m, w, h, x, y + partnerRow(y)) + 2) >> 2);
            return;
        }
        const i64 gl = at1(m, w, h, x - 1, y), gr = at1(m, w, h, x + 1, y);
        const i64 curvature = at1(gradient, w, h, x, y) - 32768;
        // The curvature of the site's own colour corrects the mean of the side greens, but may not
        // leave their range: with greens of 100 and 120 and a curvature of 30, 140 is cut to 120.
        const i64 gh = std::clamp(((gl + gr + 1) >> 1) + curvature, std::min(gl, gr), std::max(gl, gr));
        // Linear interpolation: the near row is one step away and the far row two, so they weigh 2
        // and 1.
        const i64 gv = (2 * at1(m, w, h, x, y + nearRow(y)) + at1(m, w, h, x, y + farRow(y)) + 1) / 3;
        const i64 d = std::clamp<i64>(at1(directions, w, h, x, y), 0, 4096);
        *o = to16(((4096 - d) * gh + d * gv + 2048) >> 12);
    });
}

exrPlane referenceEXRGreenRange(const exrPlane& g, int32_t w, int32_t h) {
    return perPixel(w, h, 1, [&](int32_t x, int32_t y, uint16_t* o) {
        i64 lo = 65535, hi = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                lo = std::min(lo, at1(g, w, h, x + dx, y + dy));
                hi = std::max(hi, at1(g, w, h, x + dx, y + dy));
            }
        *o = uint16_t(hi - lo);
    });
}

// Needs green filled in at each site. The second difference catches thin lines whose two sides
// agree: with l and r 100 and g 200, the first term of eh is 0 and the second 200.
exrPlane referenceEXRGreenDirections(const exrPlane& gp, int32_t w, int32_t h) {
    return perPixel(w, h, 1, [&](int32_t x, int32_t y, uint16_t* o) {
        const i64 g = at1(gp, w, h, x, y);
        const i64 l = at1(gp, w, h, x - 1, y), r = at1(gp, w, h, x + 1, y);
        const i64 u = at1(gp, w, h, x, y - 1), d = at1(gp, w, h, x, y + 1);
        const i64 eh = 2 * std::abs(l - r) + std::abs(2 * g - l - r), ev = 2 * std::abs(u - d) + std::abs(2 * g - u - d);
        *o = uint16_t(directionShare(eh, ev, 16 + (g >> 7)));
    });
}

exrPlane referenceEXRDirectionProcessing(const exrPlane& directions, int32_t w, int32_t h) {
    return perPixel(w, h, 1, [&](int32_t x, int32_t y, uint16_t* o) { *o = uint16_t(mean121(directions, w, h, x, y)); });
}

exrPlane referenceEXRGreenSmoothing(const exrPlane& green, const exrPlane& range, const exrPlane& directions,
                                    int32_t w, int32_t h, const exrGreenSmoothingArgs_s& a) {
    return perPixel(w, h, 1, [&](int32_t x, int32_t y, uint16_t* o) {
        const i64 g = at1(green, w, h, x, y);
        const i64 d = std::clamp<i64>(at1(directions, w, h, x, y), 0, 4096);
        i64 s;
        // The left side is 4096 for an even share and 0 at either extreme. An undecided direction
        // is smoothed on both axes; a clear one mainly along itself, which spares the edge.
        if (4096 - std::abs(2 * d - 4096) > a.cornerThreshold) {
            s = mean121(green, w, h, x, y);
        } else {
            const i64 sh = (at1(green, w, h, x - 1, y) + 2 * g + at1(green, w, h, x + 1, y) + 2) >> 2;
            const i64 sv = (at1(green, w, h, x, y - 1) + 2 * g + at1(green, w, h, x, y + 1) + 2) >> 2;
            s = ((4096 - d) * sh + d * sv + 2048) >> 12;
        }
        // Low contrast moves g towards the smoothed value, high contrast away from it. With g
        // 1000, s 960 and sharpening 1024, a quarter, the result is 1010.
        const i64 v = at1(range, w, h, x, y) < a.threshold ? g + (((s - g) * a.adjuster + 2048) >> 12)
                                                           : g + (((g - s) * a.sharpening + 2048) >> 12);
        *o = to16(v);
    });
}

exrPlane referenceEXRRedBlue(const exrPlane& m, const exrPlane& green, const exrPlane& range, int32_t w, int32_t h,
                             const exrRedBlueArgs_s& a) {
    const i64 far = fixedOf(a.chromaShare, 0.0f, 1.0f, 4096.0f);
    // Interpolates the difference to green, which usually varies less across edges than the colour
    // itself; dumbOnly averages the plain colour. At a site that carries the colour, both ways
    // return the sample itself.
    auto colour = [&](int32_t x, int32_t y, int c) -> i64 {
        const i64 g = at1(green, w, h, x, y);
        if (a.greenOnly) return g;
        const int32_t column = c == 2 ? 0 : 1;
        const bool ownRows = (c == 2) == ((y & 2) == 0);
        // On the colour's own column both entries name that column, so the four weights still add
        // up to 8192, matching the shift by 13.
        const int32_t xs[2] = {(x & 1) == column ? x : x - 1, (x & 1) == column ? x : x + 1};
        const int32_t ys[2] = {ownRows ? y : y + nearRow(y), ownRows ? y : y + farRow(y)};
        const i64 wy[2] = {ownRows ? 4096 : 4096 - far, ownRows ? 0 : far};
        i64 sum = 0, lo = 65535, hi = 0;
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i) {
                const i64 v = at1(m, w, h, xs[i], ys[j]);
                sum += wy[j] * (a.dumbOnly ? v : v - at1(green, w, h, xs[i], ys[j]));
                if (wy[j] != 0) {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
        i64 v = a.dumbOnly ? (sum + 4096) >> 13 : g + ((sum + 4096) >> 13);
        if (at1(range, w, h, x, y) > a.gradientThreshold) v = std::clamp(v, lo - std::max(a.rangeLimit, 0), hi + std::max(a.rangeLimit, 0));
        return std::clamp<i64>(v, 0, 65535);
    };
    return perPixel(w, h, 3, [&](int32_t x, int32_t y, uint16_t* o) {
        o[0] = uint16_t(colour(x, y, 0));
        o[1] = uint16_t(at1(green, w, h, x, y));
        o[2] = uint16_t(colour(x, y, 2));
    });
}

exrPlane referenceEXRDefringe(const exrPlane& rgb, const exrPlane& range, int32_t w, int32_t h) {
    return perPixel(w, h, 3, [&](int32_t x, int32_t y, uint16_t* o) {
        const i64 g = at3(rgb, w, h, x, y, 1);
        o[1] = uint16_t(g);
        for (int c = 0; c <= 2; c += 2) {
            i64 v = at3(rgb, w, h, x, y, c);
            if (at1(range, w, h, x, y) >= 1024) {
                i64 lo = 65535, hi = -65535;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        // The centre must stay out of the range, or the clamp below could not
                        // change anything.
                        if (dx == 0 && dy == 0) continue;
                        const i64 e = at3(rgb, w, h, x + dx, y + dy, c) - at3(rgb, w, h, x + dx, y + dy, 1);
                        lo = std::min(lo, e);
                        hi = std::max(hi, e);
                    }
                v = std::clamp<i64>(g + std::clamp(v - g, lo, hi), 0, 65535);
            }
            o[c] = uint16_t(v);
        }
    });
}

exrPlane referenceEXRColourSmoothing(const exrPlane& rgb, const exrPlane& range, int32_t w, int32_t h,
                                     float sharpness) {
    const i64 keep = fixedOf(sharpness, 0.0f, 1.0f, 4096.0f);
    return perPixel(w, h, 3, [&](int32_t x, int32_t y, uint16_t* o) {
        const i64 g = at3(rgb, w, h, x, y, 1);
        o[1] = uint16_t(g);
        for (int c = 0; c <= 2; c += 2) {
            i64 v = at3(rgb, w, h, x, y, c);
            if (at1(range, w, h, x, y) < 4096) {
                i64 s = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        s += (2 - std::abs(dx)) * (2 - std::abs(dy)) *
                             (at3(rgb, w, h, x + dx, y + dy, c) - at3(rgb, w, h, x + dx, y + dy, 1));
                const i64 m = (s + 8) >> 4;
                // keep gives back part of the smoothed-away colour detail. With g 1000, v 1100, m
                // 60 and keep 1024 the result is 1070; keep 4096 returns v unchanged.
                v = std::clamp<i64>(g + m + ((((v - g) - m) * keep + 2048) >> 12), 0, 65535);
            }
            o[c] = uint16_t(v);
        }
    });
}

namespace {

float radialRatio(float rho, const std::array<float, 16>& l, const std::array<float, 16>& r, int32_t n) {
    if (rho <= l[0]) return r[0];
    for (int32_t i = 0; i + 1 < n; ++i)
        if (rho <= l[size_t(i) + 1]) {
            const float span = l[size_t(i) + 1] - l[size_t(i)];
            if (!(span > 0.0f)) return r[size_t(i) + 1];
            return r[size_t(i)] + (rho - l[size_t(i)]) / span * (r[size_t(i) + 1] - r[size_t(i)]);
        }
    return r[size_t(n) - 1];
}

// Rounds a 16.16 position to sixteenths and finds the nearest sample n0; the phase runs from 0 to
// 15, with 8 exactly on a sample. Position 10.75 is 172 sixteenths: n0 is 11, the phase 4, and the
// five taps start at 9. The clamp leaves room to add tap numbers without overflow.
void tapsOf(i64 q16, int32_t* first, int32_t* phase) {
    const i64 s16 = (q16 + 2048) >> 12;
    const i64 n0 = (s16 + 8) >> 4;
    *phase = int32_t(s16 - 16 * n0 + 8);
    *first = int32_t(std::clamp<i64>(n0 - 2, -i64(INT32_MAX) / 2, i64(INT32_MAX) / 2));
}

}  // namespace

exrPlane referenceEXRResample(const exrPlane& rgb, int32_t w, int32_t h, int32_t rowSamples, const int16_t* bank,
                              int32_t outWidth, int32_t outHeight, const exrResampleArgs_s& a) {
    exrPlane out(size_t(outWidth) * size_t(outHeight) * 3);
    const i64 stepX = fixedOf(a.horizontalStep, 0.0f, 64.0f, 65536.0f);
    // The scale is twice the 16.16 unit, so a verticalStep of 0.5 advances one input row.
    const i64 stepY = fixedOf(a.verticalStep, 0.0f, 32.0f, 131072.0f);
    for (int32_t y = 0; y < outHeight; ++y)
        for (int32_t x = 0; x < outWidth; ++x) {
            constexpr i64 kFar = i64(1) << 40;
            // The limit of 2^40 keeps the later product with k16, at most 2^18, within 64 bits.
            i64 gx = std::clamp((i64(a.firstColumn) + x) * stepX, -kFar, kFar);
            i64 gy = std::clamp((i64(a.firstRow) + y) * stepY, -kFar, kFar);
            if (a.lensCorrection && a.maxDistance > 0.0f && a.scaleLimit > 0.0f) {
                const i64 cx = i64(std::nearbyint(a.centreX * 65536.0f)), cy = i64(std::nearbyint(a.centreY * 65536.0f));
                const float dx = float(gx - cx) / 65536.0f, dy = float(gy - cy) / 65536.0f;
                const float rho = std::sqrt(dx * dx + dy * dy) / a.maxDistance;
                const float k = radialRatio(rho, a.lengthRatio, a.ratio, std::clamp(a.numberOfPoints, 1, 16)) /
                                a.scaleLimit;
                const i64 k16 = fixedOf(k, 0.0f, 4.0f, 65536.0f);
                gx = cx + (((gx - cx) * k16) >> 16);
                gy = cy + (((gy - cy) * k16) >> 16);
            }
            int32_t x0, px, y0, py;
            tapsOf(gx - i64(a.columnOffset) * 65536, &x0, &px);
            tapsOf(gy - i64(a.rowOffset) * 65536, &y0, &py);
            const int16_t* k = bank + (py * 16 + px) * 25;
            i64 s[3] = {0, 0, 0};
            for (int ty = 0; ty < 5; ++ty) {
                // Taps beyond the plane repeat its edge pixel, so the kernel keeps its full weight
                // there.
                const size_t row = size_t(std::clamp(y0 + ty, 0, h - 1)) * size_t(rowSamples);
                for (int tx = 0; tx < 5; ++tx) {
                    const size_t p = row + size_t(std::clamp(x0 + tx, 0, w - 1)) * 3;
                    for (int c = 0; c < 3; ++c) s[c] += i64(k[ty * 5 + tx]) * rgb[p + size_t(c)];
                }
            }
            // Kernel sums are clamped to 16 bits before the Q14 channel weights apply, so filter
            // overshoot is not scaled along. A weight of 16384 leaves the channel unchanged.
            const int32_t weights[3] = {a.R, a.G, a.B};
            uint16_t* o = &out[(size_t(y) * size_t(outWidth) + size_t(x)) * 3];
            for (int c = 0; c < 3; ++c)
                o[c] = to16((std::clamp<i64>((s[c] + 8192) >> 14, 0, 65535) * weights[c] + 8192) >> 14);
        }
    return out;
}
