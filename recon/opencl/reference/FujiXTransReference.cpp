/*
 * Takes an X-Trans mosaic on the CPU from raw samples to an interleaved RGB plane, one stage per
 * function. The stages share no state: they read finished planes and write new ones, so the caller
 * sets the order. Early stages correct the mosaic; directions, miniGreen and gradient then steer
 * greenReconstruction, whose full green plane feeds the range, direction and smoothing stages. Red
 * and blue are rebuilt last, as differences from green. Mosaic neighbours are read through view_s,
 * which keeps the colour pattern in step at the edges.
 */
#include "recon/opencl/reference/FujiXTransReference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "recon/opencl/DemosaicSequence.h"

namespace xtransref {

namespace {

// Coordinates past an edge move by whole periods, so reads keep their site's colour.
int wrap(int v, int n) {
    while (v < 0) v += 6;
    while (v >= n) v -= 6;
    // For n of at least 6 the loops already end in 0..n - 1: with n = 12, -1 becomes 5 and 12
    // becomes 6. The clamp matters only for a smaller n.
    return std::clamp(v, 0, n - 1);
}

// Holds a reference, so the plane must outlive the view. Colour depends on position alone, so a
// view of a full green plane still tells which mosaic sites were green.
struct view_s {
    const plane& p;
    int w, h;
    int operator()(int x, int y) const { return p[size_t(wrap(y, h)) * size_t(w) + size_t(wrap(x, w))]; }
    int colour(int x, int y) const { return kXTransSubTileColours[(wrap(y, h) % 6) * 6 + wrap(x, w) % 6]; }
};

// Results are narrowed to 16 bits without a clamp, so f has to return 0..65535. Writing to a fresh
// plane lets f see unmodified neighbours whatever the order of sites.
template <typename F>
plane perPixel(int w, int h, F f) {
    plane out(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out[size_t(y) * size_t(w) + size_t(x)] = uint16_t(f(x, y));
    return out;
}

int roundedMean(int sum, int n) { return sum >= 0 ? (sum + n / 2) / n : -((-sum + n / 2) / n); }

// The weight is Q14, with 16384 as one: 1000 at 24576 gives 1500.
int weighted(int v, int32_t weight) {
    return int(std::clamp<int64_t>((int64_t(v) * weight + 8192) >> 14, 0, 65535));
}

// Green between the nearest greens (one or two sites away) on either side along (sx, sy).
int lineGreen(const view_s& m, int x, int y, int sx, int sy) {
    // Each side is weighted by the other's distance, so the nearer green counts for more: 100 one
    // site before and 130 two sites after give (200 + 130 + 1) / 3 = 110.
    const int a = m.colour(x - sx, y - sy) == 1 ? 1 : 2, b = m.colour(x + sx, y + sy) == 1 ? 1 : 2;
    return (m(x - a * sx, y - a * sy) * b + m(x + b * sx, y + b * sy) * a + (a + b) / 2) / (a + b);
}

}  // namespace

plane blackSubtractAndPremultiply(const plane& in, int w, int h, const int32_t black[36], const int32_t gain[36]) {
    return perPixel(w, h, [&](int x, int y) {
        const int i = (y % 6) * 6 + x % 6;
        // The gain is Q12: 1000 with black 200 and gain 6144 gives 800 * 1.5 = 1200. A gain of
        // zero or less blanks the site.
        if (gain[i] <= 0) return int64_t(0);
        const int64_t d = std::max<int64_t>(int64_t(in[size_t(y) * w + x]) - black[i], 0);
        return std::min<int64_t>((d * gain[i] + 2048) >> 12, 65535);
    });
}

plane stuckPixelElimination(const plane& in, int w, int h, int32_t hot, int32_t dead, int32_t notice) {
    const view_s v{in, w, h};
    return perPixel(w, h, [&](int x, int y) {
        const int c = v(x, y), colour = v.colour(x, y);
        int lo = 65535, hi = 0, sum = 0, n = 0;
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx)
                if ((dx || dy) && v.colour(x + dx, y + dy) == colour) {
                    const int s = v(x + dx, y + dy);
                    lo = std::min(lo, s);
                    hi = std::max(hi, s);
                    sum += s;
                    ++n;
                }
        const int mean = (sum + n / 2) / n;
        // A hot site must exceed its highest like-coloured neighbour by more than hot / 4096 of hi
        // + 64; the 64 keeps the limit from vanishing in the dark. With hot = 2048 and hi = 136
        // the excess has to pass 100. Zero for hot or dead turns that test off.
        if (hot > 0 && c > hi && int64_t(c - hi) * 4096 > int64_t(hot) * (hi + 64)) return mean;
        if (dead > 0 && c < lo && int64_t(lo - c) * 4096 > int64_t(dead) * (lo + 64) &&
            int64_t(c) * 4096 < int64_t(notice) * lo)
            return mean;
        return c;
    });
}

plane greenDespeckle(const plane& in, int w, int h, int32_t noise) {
    const view_s v{in, w, h};
    return perPixel(w, h, [&](int x, int y) {
        const int g = v(x, y);
        if (v.colour(x, y) != 1) return g;
        int lo = 65535, hi = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if ((dx || dy) && v.colour(x + dx, y + dy) == 1) {
                    lo = std::min(lo, v(x + dx, y + dy));
                    hi = std::max(hi, v(x + dx, y + dy));
                }
        // An outlier is cut back to the nearer end of its neighbours' span: with hi = 400 and
        // noise = 50, 460 becomes 400 while 440 stays.
        if (int64_t(g) > int64_t(hi) + noise) return hi;
        if (int64_t(g) < int64_t(lo) - noise) return lo;
        return g;
    });
}

plane highlightRecovery(const plane& in, int w, int h, const int32_t maxima[3], int32_t maxValue) {
    const view_s v{in, w, h};
    return perPixel(w, h, [&](int x, int y) {
        // Caps each sample at its colour's maximum. maxValue must not be negative, as std::clamp
        // needs ordered bounds.
        return std::min(v(x, y), std::clamp(maxima[v.colour(x, y)], 0, maxValue));
    });
}

// Sites of the wanted colour are kept and the others take the mean of that colour in their 3 x 3
// window. red must not point at in, which is read again for blue after red is stored.
void redBluePlanar(const plane& in, int w, int h, plane* red, plane* blue) {
    const view_s v{in, w, h};
    auto plan = [&](int c) {
        return perPixel(w, h, [&](int x, int y) {
            if (v.colour(x, y) == c) return v(x, y);
            int sum = 0, n = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (v.colour(x + dx, y + dy) == c) sum += v(x + dx, y + dy), ++n;
            return (sum + n / 2) / n;
        });
    };
    *red = plan(0);
    *blue = plan(2);
}

plane chromaticAberration(const plane& in, const plane& red, const plane& blue, int w, int h, int32_t row,
                          int32_t col, int32_t centreX, int32_t centreY, int32_t points, float inverseDistance,
                          const float lateral[16], const float redTable[16], const float blueTable[16]) {
    auto at = [](const float* t, float f) {
        const int i = int(f), i1 = std::min(i + 1, 15);
        return t[i] + (t[i1] - t[i]) * (f - float(i));
    };
    auto bilinear = [&](const plane& p, int x, int y, float dx, float dy) {
        // floor keeps the fractions in 0..1 for negative shifts: -0.25 splits into -1 and 0.75.
        // Edges can clamp instead of wrapping because these planes hold their colour at every
        // site, with no pattern to keep.
        const float wx = std::floor(dx), wy = std::floor(dy), fx = dx - wx, fy = dy - wy;
        const int ix = std::clamp(x + int(wx), 0, w - 1), iy = std::clamp(y + int(wy), 0, h - 1);
        const int ix1 = std::clamp(x + int(wx) + 1, 0, w - 1), iy1 = std::clamp(y + int(wy) + 1, 0, h - 1);
        auto s = [&](int xx, int yy) { return float(p[size_t(yy) * w + xx]); };
        const float top = s(ix, iy) * (1.0f - fx) + s(ix1, iy) * fx;
        const float bottom = s(ix, iy1) * (1.0f - fx) + s(ix1, iy1) * fx;
        return std::clamp(int(top * (1.0f - fy) + bottom * fy + 0.5f), 0, 65535);
    };
    const view_s v{in, w, h};
    return perPixel(w, h, [&](int x, int y) {
        const int c = v.colour(x, y);
        if (c == 1) return v(x, y);
        const float X = float(col + x - centreX), Y = float(row + y - centreY);
        // The radius becomes a table position: with 16 points, half the full distance gives 7.5,
        // midway between entries 7 and 8. fmax also turns a NaN into 0 before it is used as an
        // index.
        const float f = std::fmin(std::fmax(std::sqrt(X * X + Y * Y) * inverseDistance * float(points - 1), 0.0f), 15.0f);
        const float s = at(lateral, f) + at(c == 0 ? redTable : blueTable, f);
        const float dx = std::fmin(std::fmax(X * s, -4.0f), 4.0f), dy = std::fmin(std::fmax(Y * s, -4.0f), 4.0f);
        return bilinear(c == 0 ? red : blue, x, y, dx, dy);
    });
}

plane directions(const plane& in, int w, int h, float noiseFactor, int32_t blackBlue, int32_t blackGreen,
                 int32_t blackRed, int32_t redGain, int32_t blueGain, int32_t highFrequency) {
    const int32_t noise = int32_t(std::nearbyint(std::fmin(std::fmax(noiseFactor, 0.0f), 1024.0f) * 4096.0f));
    const int32_t black[3] = {blackRed, blackGreen, blackBlue}, gain[3] = {redGain, 4096, blueGain};
    const view_s v{in, w, h};
    return perPixel(w, h, [&](int x, int y) {
        int64_t across = 0, down = 0;
        // The 6 x 6 window spans one whole period of the pattern, so the number of green pairs
        // summed is the same at every site.
        for (int j = -3; j <= 2; ++j)
            for (int i = -3; i <= 2; ++i) {
                if (v.colour(x + i, y + j) != 1) continue;
                if (v.colour(x + i + 1, y + j) == 1) across += std::abs(v(x + i, y + j) - v(x + i + 1, y + j));
                if (v.colour(x + i, y + j + 1) == 1) down += std::abs(v(x + i, y + j) - v(x + i, y + j + 1));
            }
        int64_t level = 0;
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i) {
                const int c = v.colour(x + i, y + j);
                level += (std::max<int64_t>(int64_t(v(x + i, y + j)) - black[c], 0) * gain[c]) >> 12;
            }
        level /= 9;
        // The margin grows with brightness: noiseFactor 0.5 and a level of 6400 give 0.5 * (64 +
        // 100) = 82, or 41 with highFrequency.
        int64_t threshold = (int64_t(noise) * (64 + (level >> 6))) >> 12;
        if (highFrequency) threshold >>= 1;
        return across + threshold < down ? 1 : down + threshold < across ? 2 : 0;
    });
}

plane miniGreen(const plane& in, int w, int h) {
    const view_s v{in, w, h};
    return perPixel(w, h, [&](int x, int y) {
        if (v.colour(x, y) == 1) return v(x, y);
        int sum = 0, n = 0;
        for (auto [dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}})
            if (v.colour(x + dx, y + dy) == 1) sum += v(x + dx, y + dy), ++n;
        return (sum + n / 2) / n;
    });
}

plane gradient(const plane& g, int w, int h) {
    const view_s v{g, w, h};
    return perPixel(w, h, [&](int x, int y) {
        const int across = std::abs(v(x + 1, y) - v(x - 1, y)), down = std::abs(v(x, y + 1) - v(x, y - 1));
        // 32768 means no preference and larger values a smoother row. Halving fits the signed
        // range -65535..65535 into 16 bits around that centre.
        return std::clamp(32768 + ((down - across) >> 1), 0, 65535);
    });
}

plane greenReconstruction(const plane& mosaic, const plane& dir, const plane& grad, int w, int h) {
    const view_s m{mosaic, w, h};
    return perPixel(w, h, [&](int x, int y) {
        if (m.colour(x, y) == 1) return m(x, y);
        const int across = lineGreen(m, x, y, 1, 0), down = lineGreen(m, x, y, 0, 1);
        const size_t i = size_t(y) * w + x;
        int d = dir[i];
        // Without a firm direction the gradient decides, but only beyond 64 either side of its
        // centre; within that band the two estimates are averaged.
        if (d != 1 && d != 2) {
            const int t = int(grad[i]) - 32768;
            d = t > 64 ? 1 : t < -64 ? 2 : 0;
        }
        return d == 1 ? across : d == 2 ? down : (across + down + 1) >> 1;
    });
}

plane greenRange(const plane& green, int w, int h) {
    const view_s g{green, w, h};
    return perPixel(w, h, [&](int x, int y) {
        int lo = 65535, hi = 0;
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i) lo = std::min(lo, g(x + i, y + j)), hi = std::max(hi, g(x + i, y + j));
        return hi - lo;
    });
}

plane postGreenDirections(const plane& green, int w, int h) {
    const view_s g{green, w, h};
    return perPixel(w, h, [&](int x, int y) {
        int across = 0, down = 0;
        for (int k = -1; k <= 1; ++k) {
            across += std::abs(g(x + 1, y + k) - g(x - 1, y + k));
            down += std::abs(g(x + k, y + 1) - g(x + k, y - 1));
        }
        // Needs both a clear ratio and a clear gap: 300 against 500 gives 1, while 30 against 60
        // fails the gap and gives 0.
        if (4 * across < 3 * down && down - across > 64) return 1;
        if (4 * down < 3 * across && across - down > 64) return 2;
        return 0;
    });
}

plane directionProcessing(const plane& dir, int w, int h) {
    const view_s d{dir, w, h};
    return perPixel(w, h, [&](int x, int y) {
        int across = 0, down = 0;
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i) across += d(x + i, y + j) == 1, down += d(x + i, y + j) == 2;
        // The nine sites vote and a lead of three is needed: 5 to 2 wins, 5 to 3 gives 0.
        return across > down + 2 ? 1 : down > across + 2 ? 2 : 0;
    });
}

plane greenSmoothing(const plane& green, const plane& range, const plane& dir, int w, int h, int32_t threshold,
                     int32_t sharpening, int32_t adjuster) {
    const view_s g{green, w, h};
    return perPixel(w, h, [&](int x, int y) {
        const int v = g(x, y);
        if (g.colour(x, y) == 1) return int64_t(v);
        const int n[4] = {g(x - 1, y), g(x + 1, y), g(x, y - 1), g(x, y + 1)};
        const int m = (n[0] + n[1] + n[2] + n[3] + 2) >> 2;
        const size_t i = size_t(y) * w + x;
        int64_t out = v;
        // Flat sites move towards the mean of their four neighbours: 100 with a mean of 140 and
        // adjuster 2048 gives 120. Busy sites with a direction move away from it, held within the
        // neighbours' span against overshoot; the rest stay as they are.
        if (int(range[i]) <= threshold) {
            out = v + ((int64_t(m - v) * adjuster) >> 12);
        } else if (dir[i] == 1 || dir[i] == 2) {
            const auto [lo, hi] = std::minmax({n[0], n[1], n[2], n[3]});
            out = std::clamp<int64_t>(v + ((int64_t(v - m) * sharpening) >> 12), lo, hi);
        }
        return std::clamp<int64_t>(out, 0, 65535);
    });
}

plane redBlueReconstruction(const plane& mosaic, const plane& green, int w, int h, int32_t defringe,
                            const int32_t weights[3], int32_t rangeLimit) {
    const view_s m{mosaic, w, h}, g{green, w, h};
    auto channel = [&](int x, int y, int c) {
        if (m.colour(x, y) == c) return m(x, y);
        int sum = 0, n = 0, lo = 65535, hi = 0;
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i)
                if (m.colour(x + i, y + j) == c) {
                    const int s = m(x + i, y + j);
                    sum += s - g(x + i, y + j);
                    lo = std::min(lo, s);
                    hi = std::max(hi, s);
                    ++n;
                }
        // Carries over the mean difference from green, not the colour itself: reds of 300 and 340
        // on greens of 200 and 220 lie 110 above on average, so a green of 210 gives 320.
        int v = std::clamp(g(x, y) + roundedMean(sum, n), 0, 65535);
        if (rangeLimit) v = std::clamp(v, lo, hi);
        return v;
    };
    plane out(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int rgb[3] = {channel(x, y, 0), g(x, y), channel(x, y, 2)};
            // With defringe set the weights are left out here, because the defringe stage applies
            // them and they would otherwise count twice.
            for (int k = 0; k < 3; ++k)
                out[(size_t(y) * w + x) * 3 + k] = uint16_t(defringe ? rgb[k] : weighted(rgb[k], weights[k]));
        }
    return out;
}

plane defringe(const plane& rgb, const plane& range, int w, int h, int32_t threshold, const int32_t weights[3]) {
    auto at = [&](int x, int y, int k) { return int(rgb[(size_t(wrap(y, h)) * w + wrap(x, w)) * 3 + k]); };
    plane out(rgb.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int g = at(x, y, 1);
            int c[2] = {at(x, y, 0), at(x, y, 2)};
            if (int(range[size_t(y) * w + x]) >= threshold)
                for (int k = 0; k < 2; ++k) {
                    int lo = 65535, hi = -65535;
                    for (auto [dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
                        const int d = at(x + dx, y + dy, 2 * k) - at(x + dx, y + dy, 1);
                        lo = std::min(lo, d);
                        hi = std::max(hi, d);
                    }
                    // The difference from green is held within that of the four neighbours: red
                    // 800 on green 500, with neighbours 50 to 120 above their greens, becomes 620.
                    c[k] = std::clamp(g + std::clamp(c[k] - g, lo, hi), 0, 65535);
                }
            uint16_t* o = &out[(size_t(y) * w + x) * 3];
            o[0] = uint16_t(weighted(c[0], weights[0]));
            o[1] = uint16_t(weighted(g, weights[1]));
            o[2] = uint16_t(weighted(c[1], weights[2]));
        }
    return out;
}

}  // namespace xtransref
