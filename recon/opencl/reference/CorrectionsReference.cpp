/*
 * Corrects a Bayer plane one photosite at a time: speckles, black and gain, uneven greens, stuck
 * pixels, clipped highlights and colour fringes. The plane functions walk the samples, and the
 * decisions that need neighbours read the input plane and write to the output. A corrected sample
 * therefore does not influence its neighbours, provided in and out do not overlap. Integer steps
 * widen to 64 bits and add half before shifting to round; the aberration step works in float. No
 * state is kept between calls.
 */
#include "recon/opencl/reference/CorrectionsReference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

using i64 = int64_t;

inline int position(int32_t x, int32_t y) { return ((y & 1) << 1) | (x & 1); }
inline i64 at(const uint16_t* in, int32_t w, int32_t x, int32_t y) { return in[size_t(y) * size_t(w) + size_t(x)]; }
inline uint16_t clamp16(i64 v) { return uint16_t(std::clamp<i64>(v, 0, 65535)); }

}  // namespace

uint16_t referenceDespecklePixel(const uint16_t* in, int32_t w, int32_t h, int32_t x, int32_t y,
                                 const despeckleThresholds_s& t) {
    const i64 c = at(in, w, x, y);
    if (x < 2 || y < 2 || x >= w - 2 || y >= h - 2) return uint16_t(c);
    const i64 N = at(in, w, x - 2, y - 2) + at(in, w, x, y - 2) + at(in, w, x + 2, y - 2) + at(in, w, x - 2, y) +
                  at(in, w, x + 2, y) + at(in, w, x - 2, y + 2) + at(in, w, x, y + 2) + at(in, w, x + 2, y + 2);
    // Same as leaving when the rounded mean exceeds t.high: with high 100, a sum of 803 gives mean
    // 100 and goes on, 804 gives 101 and returns the sample untouched.
    if (N >= 8 * i64(t.high) + 4) return uint16_t(c);
    const i64 m = (N + 4) >> 3;
    i64 v = (c >= m - t.twiceDark && c <= m + t.twiceDark) ? c : m;
    // Above black the correction fades back towards the sample, with weight (m - black) * recip in
    // 16.16. With black 100, m 150, recip 655 and c 300 replaced by 150, the weight is 32750,
    // about a half, and v becomes 225. A kept sample has c equal to v and does not move.
    if (m > t.black) v += ((c - v) * (m - t.black) * std::clamp<i64>(t.recip, 0, 65536) + 32768) >> 16;
    return clamp16(std::max<i64>(v, t.low));
}

uint16_t referenceSubtractPremulValue(uint16_t v, int32_t black, int32_t gain) {
    // The signed difference makes a value at or under black give 0 instead of wrapping. With black
    // 100 and gain 6144, which is 1.5, 1100 becomes 1500.
    const i64 d = i64(v) - black;
    if (d <= 0) return 0;
    return clamp16((d * gain + 2048) >> 12);
}

void referenceBlackDespeckle(const uint16_t* in, uint16_t* out, int32_t w, int32_t h,
                             const despeckleThresholds_s& t) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) out[size_t(y) * size_t(w) + size_t(x)] = referenceDespecklePixel(in, w, h, x, y, t);
}

void referenceBlackSubtractAndPremultiply(const uint16_t* in, uint16_t* out, int32_t w, int32_t h,
                                          const int32_t black[4], const int32_t gain[4]) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            const int p = position(x, y);
            out[i] = referenceSubtractPremulValue(in[i], black[p], gain[p]);
        }
}

// Despeckle comes first because its thresholds apply to levels that still contain black. The
// result equals referenceBlackDespeckle followed by referenceBlackSubtractAndPremultiply, without
// a plane in between.
void referenceBlackDespeckleSubtractPremul(const uint16_t* in, uint16_t* out, int32_t w, int32_t h,
                                           const despeckleThresholds_s& t, const int32_t black[4],
                                           const int32_t gain[4]) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int p = position(x, y);
            out[size_t(y) * size_t(w) + size_t(x)] =
                referenceSubtractPremulValue(referenceDespecklePixel(in, w, h, x, y, t), black[p], gain[p]);
        }
}

// ---- green split ----

namespace {

i64 splitRamp(i64 v, i64 factor) {
    const i64 m = (v * (factor < 0 ? -factor : factor) + 8192) >> 14;
    return factor < 0 ? -m : m;
}

// Moves g towards e by half their difference, after limiting that difference to the share K of
// their mean. With g 1000, e 1040 and K 1311 the limit is 20, so g becomes 1010. A negative K
// gives limit 0 and leaves g alone.
i64 equalise(i64 g, i64 e, i64 K) {
    const i64 lim = std::max<i64>(((((g + e + 1) >> 1) * K) + 32768) >> 16, 0);
    const i64 m = std::min(g >= e ? g - e : e - g, lim);
    return g >= e ? (2 * g + 1 - m) >> 1 : (2 * g + 1 + m) >> 1;
}

}  // namespace

void referenceGreenSplit(const uint16_t* in, uint16_t* out, int32_t w, int32_t h, const int32_t clip[4],
                         const int32_t split[4], int32_t splitAmount) {
    auto n = [&](int32_t x, int32_t y) { return at(in, w, x, y); };
    // Copying the whole plane first keeps red and blue, and with an odd width or height also the
    // last column or row, which belongs to no complete 2 x 2 cell.
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i) out[i] = in[i];
    for (int32_t y = 0; y + 1 < h; y += 2)
        for (int32_t x = 0; x + 1 < w; x += 2) {
            const i64 r = n(x, y), g1 = n(x + 1, y), g2 = n(x, y + 1), b = n(x + 1, y + 1);
            const bool firstRow = y == 0, lastRow = y + 2 >= h, firstColumn = x == 0, lastColumn = x + 2 >= w;
            // Each green's estimate: the mean of its diagonal greens of the other row kind.
            i64 e1, e2;
            if (firstRow && lastColumn) e1 = n(x, y + 1);
            else if (firstRow) e1 = (n(x, y + 1) + n(x + 2, y + 1) + 1) >> 1;
            else if (lastColumn) e1 = (n(x, y + 1) + n(x, y - 1) + 1) >> 1;
            else e1 = (n(x, y + 1) + n(x + 2, y + 1) + n(x, y - 1) + n(x + 2, y - 1) + 2) >> 2;
            if (lastRow && firstColumn) e2 = n(x + 1, y);
            else if (lastRow) e2 = (n(x - 1, y) + n(x + 1, y) + 1) >> 1;
            else if (firstColumn) e2 = (n(x + 1, y) + n(x + 1, y + 2) + 1) >> 1;
            else e2 = (n(x - 1, y) + n(x + 1, y) + n(x - 1, y + 2) + n(x + 1, y + 2) + 2) >> 2;
            i64 o1, o2;
            // With the four samples below clipping, half the summed ramps is taken from one green
            // and added to the other: ramps of 12, 3 and -2 move them by 7 in opposite directions.
            // A clipped sample would give a misleading ramp, so such a cell draws its greens
            // towards their neighbours instead.
            if (r < clip[0] && g1 < clip[1] && g2 < clip[2] && b < clip[3]) {
                const i64 d = (splitRamp(g1, split[1]) + splitRamp(r, split[0]) + splitRamp(b, split[3]) + 1) >> 1;
                o1 = g1 - d, o2 = g2 + d;
            } else {
                o1 = equalise(g1, e1, splitAmount), o2 = equalise(g2, e2, splitAmount);
            }
            out[size_t(y) * size_t(w) + size_t(x) + 1] = clamp16(o1);
            out[size_t(y + 1) * size_t(w) + size_t(x)] = clamp16(o2);
        }
}

// ---- stuck pixels and general despeckle ----

namespace {

// round(sqrt(65535 v)), exactly.
i64 rootLevel(i64 v) {
    // Builds the integer root bit by bit from the top, so s ends as the largest value whose square
    // does not exceed x. A remainder above s means the true root is past s + 0.5 and rounds up:
    // for v 1, s is 255, the remainder 510 and the result 256. Sample levels stay within 0 to
    // 65535, so the result can index the noise tables.
    const uint64_t x = uint64_t(v) * 65535u;
    uint64_t s = 0;
    for (uint64_t bit = uint64_t(1) << 31; bit; bit >>= 1)
        if ((s | bit) * (s | bit) <= x) s |= bit;
    return i64(s + (x - s * s > s ? 1 : 0));
}

// The eight same-colour neighbours of (x, y): for green the nearest eight greens, else the 5 x 5 ring.
struct neighbours_s {
    i64 sum = 0, hi = 0, lo = 65535;
};

// Has no edge handling. The offsets reach two samples, so callers must first return for positions
// within two of an edge.
neighbours_s neighboursOf(const uint16_t* in, int32_t w, int32_t x, int32_t y, bool green) {
    static const int kGreen[8][2] = {{0, -2}, {-1, -1}, {1, -1}, {-2, 0}, {2, 0}, {-1, 1}, {1, 1}, {0, 2}};
    static const int kOther[8][2] = {{-2, -2}, {0, -2}, {2, -2}, {-2, 0}, {2, 0}, {-2, 2}, {0, 2}, {2, 2}};
    neighbours_s r;
    for (const auto& d : green ? kGreen : kOther) {
        const i64 v = at(in, w, x + d[0], y + d[1]);
        r.sum += v, r.hi = std::max(r.hi, v), r.lo = std::min(r.lo, v);
    }
    return r;
}

uint16_t stuckPixel(const uint16_t* in, int32_t w, int32_t h, int32_t x, int32_t y,
                    const uint16_t* const noiseWidth[4], i64 hotFactor, i64 deadFactor, i64 noticeability) {
    auto n = [&](int32_t dx, int32_t dy) { return at(in, w, x + dx, y + dy); };
    const i64 c = n(0, 0);
    if (x < 2 || y < 2 || x >= w - 2 || y >= h - 2) return uint16_t(c);
    const int p = position(x, y);
    const bool green = p == 1 || p == 2;
    const neighbours_s a = neighboursOf(in, w, x, y, green);
    i64 m = (a.sum + 4) >> 3;
    const uint16_t* W = noiseWidth[p];
    const i64 Qc = rootLevel(c);
    if (2 * c > 3 * m) {
        const i64 range = a.hi - a.lo;
        // The neighbours must be flat compared with the spike, otherwise it may be part of an
        // edge: with c 1000 and m 120 their range has to be under 320.
        if (!(11 * range < 4 * (c - m))) return uint16_t(c);
        const i64 Qm = rootLevel(m);
        if (Qc * 4096 <= Qm * 4096 + hotFactor * W[Qm]) return uint16_t(c);
        // k sets how much brighter the nearest samples of other colours may be than those farther
        // out: under 1.25 times for k 4, under 2.5 times for k 2, used in very flat surroundings.
        // Light that also reaches the other colours suggests real detail, and the sample is kept.
        const i64 k = 21 * range >= c - m ? 4 : 2;
        bool replace;
        if (green) {
            const i64 q1 = n(-1, -2) + n(1, -2) + n(-1, 2) + n(1, 2);
            const i64 q2 = n(-2, -1) + n(2, -1) + n(-2, 1) + n(2, 1);
            // The side pair and the vertical pair have different colours, so they are compared
            // separately with farther samples of their own colour. A far mean under 2 passes
            // outright; in full black the formula would give 0, which is not negative, and the hot
            // pixel would stay.
            const i64 t1 = q1 + 2 < 8 ? -1 : k * ((n(-1, 0) + n(1, 0) + 1) >> 1) - 5 * ((q1 + 2) >> 2);
            const i64 t2 = q2 + 2 < 8 ? -1 : k * ((n(0, -1) + n(0, 1) + 1) >> 1) - 5 * ((q2 + 2) >> 2);
            replace = t1 < 0 && t2 < 0;
        } else {
            const i64 sides = n(0, -1) + n(0, 1) + n(-1, 0) + n(1, 0);
            const i64 greens = n(-1, -2) + n(1, -2) + n(-1, 2) + n(1, 2) + n(-2, -1) + n(2, -1) + n(-2, 1) + n(2, 1);
            replace = k * ((sides + 2) >> 2) - 5 * ((greens + 4) >> 3) < 0;
        }
        return uint16_t(replace ? m : c);
    }
    if (!(Qc * 4096 < noticeability * rootLevel(m))) return uint16_t(c);
    // A brightest neighbour above the sum of the other seven is itself an outlier, so the
    // replacement becomes the mean of those seven (585 / 4096 is about 1/7). Seven neighbours of
    // 10 and one of 900 give 10, where the plain mean gives 121.
    if (a.hi > a.sum - a.hi) m = ((a.sum - a.hi) * 585 + 2048) >> 12;
    const i64 q = rootLevel(a.lo);
    return uint16_t(Qc * 4096 < q * 4096 - deadFactor * W[q] ? m : c);
}

// Finds outliers in square-root levels, which index the noise table, but moves the sample in
// linear levels. A sample inside its neighbours' range, widened by the noise allowance s, is
// returned unchanged.
uint16_t generalDespecklePixel(const uint16_t* in, int32_t w, int32_t h, int32_t x, int32_t y,
                               const uint16_t* const noiseWidth[4], const uint16_t* perceptual,
                               const generalDespeckleArgs_s& g, int method) {
    const i64 c = at(in, w, x, y);
    if (x < 2 || y < 2 || x >= w - 2 || y >= h - 2) return uint16_t(c);
    const int p = position(x, y);
    if (!(p == 0 ? g.doRed : p == 3 ? g.doBlue : g.doGreen)) return uint16_t(c);
    const neighbours_s a = neighboursOf(in, w, x, y, p == 1 || p == 2);
    const i64 m = (a.sum + 4) >> 3;
    const i64 P = perceptual[c], Pm = perceptual[m];
    const i64 sigma = noiseWidth[p][Pm];
    if (!(Pm * 4096 < i64(g.signalToNoiseThreshold) * sigma)) return uint16_t(c);
    const i64 s = (sigma * g.noiseFactor + 2048) >> 12;
    if (g.doEarlyOut && std::abs(P - Pm) * 4096 <= i64(g.earlyOutFactor) * s) return uint16_t(c);
    const i64 above = P - (perceptual[a.hi] + s), below = (perceptual[a.lo] - s) - P;
    i64 excess, target;
    if (above > 0) excess = above, target = method ? m : a.hi;
    else if (below > 0) excess = below, target = method ? m : a.lo;
    else return uint16_t(c);
    const i64 move = target - c;
    if (std::abs(move) <= g.closeThreshold) return uint16_t(c);
    if (g.taperMethod == 1) {
        // The move grows with the overshoot and is complete at an excess of s, so the result does
        // not jump at the limit. An excess of 50 with s 200 gives weight 1024, a quarter, and a
        // move of -400 becomes -100.
        const i64 weight = s > 0 ? std::min<i64>(excess * 4096 / s, 4096) : 4096;
        return clamp16(c + ((move * weight + 2048) >> 12));
    }
    return uint16_t(target);
}

}  // namespace

void referenceStuckPixelElimination(const uint16_t* in, uint16_t* out, int32_t w, int32_t h,
                                    const uint16_t* const noiseWidth[4], int32_t hotNoiseFactor,
                                    int32_t deadNoiseFactor, int32_t deadNoticeability) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            out[size_t(y) * size_t(w) + size_t(x)] =
                stuckPixel(in, w, h, x, y, noiseWidth, hotNoiseFactor, deadNoiseFactor, deadNoticeability);
}

void referenceGeneralDespeckle(const uint16_t* in, uint16_t* out, int32_t w, int32_t h,
                               const uint16_t* const noiseWidth[4], const uint16_t* perceptual,
                               const generalDespeckleArgs_s& a, int method) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            out[size_t(y) * size_t(w) + size_t(x)] =
                generalDespecklePixel(in, w, h, x, y, noiseWidth, perceptual, a, method);
}

// ---- highlight recovery ----

namespace {

i64 blend(i64 u, i64 v, i64 w) { return ((8192 - w) * u + w * v + 4096) / 8192; }
// Safe for hi at or below lo without a separate check: whatever passes the first test is then
// above hi and returns 8192, so the division sees a positive span.
i64 ramp(i64 v, i64 lo, i64 hi) {
    if (v <= lo) return 0;
    if (v >= hi) return 8192;
    return ((v - lo) * 8192) / (hi - lo);
}

}  // namespace

// Rebuilds green from red and blue, then blue if its maximum is below red's, otherwise red, and
// finally fades bright pixels towards grey. With green clipped at 4000, red 6000, blue 5000,
// eights[1] below 4000 and redBlue8 at least 5500, green becomes 5500, above its own maximum.
int32_t referenceRecoverHighlight(int32_t r, int32_t g, int32_t b, const highlightArgs_s& a, int which) {
    const i64 cR = a.maxima[0], cG = a.maxima[1], cB = a.maxima[2];
    const i64 r1 = std::min<i64>(r, cR), g1 = std::min<i64>(g, cG), b1 = std::min<i64>(b, cB);
    const i64 M = std::max({r1, g1, b1});
    if (r >= cR && g >= cG && b >= cB) return int32_t(M);
    auto rebuilt = [&](i64 v, i64 own) { return std::max(blend(v, M, ramp(v, a.redBlue8, a.redBlueMax)), own); };
    const i64 g2 = blend(g1, rebuilt((r1 + b1) / 2, g1), ramp(g1, a.eights[1], cG));
    i64 r2 = r1, b2 = b1;
    if (cB < cR) b2 = blend(b1, rebuilt((r1 + cB) / 2, b1), ramp(b1, a.eights[2], cB));
    else r2 = blend(r1, rebuilt((b1 + cR) / 2, r1), ramp(r1, a.eights[0], cR));
    const i64 w = ramp(std::min({r2, g2, b2}), cG, std::min(cR, cB));
    const i64 avg = (r2 + g2 + b2) / 3;
    return int32_t(std::clamp<i64>(blend(which == 0 ? r2 : which == 1 ? g2 : b2, avg, w), INT32_MIN, INT32_MAX));
}

void referenceHighlightRecovery(const uint16_t* in, uint16_t* out, int32_t w, int32_t h, const highlightArgs_s& a) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            auto n = [&](int32_t dx, int32_t dy) { return at(in, w, x + dx, y + dy); };
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            out[i] = in[i];
            if (y < 1 || y >= h - 1 || x < 2 || x >= w - 2) continue;
            const int p = position(x, y);
            i64 rgb[3];
            if (p == 1 || p == 2) {
                // Green: its row holds red (position 1) or blue (position 2), its column the other.
                rgb[1] = n(0, 0);
                rgb[p == 1 ? 0 : 2] = (n(-1, 0) + n(1, 0) + 1) >> 1;
                rgb[p == 1 ? 2 : 0] = (n(0, -1) + n(0, 1) + 1) >> 1;
            } else {
                const int own = p == 0 ? 0 : 2;
                rgb[own] = n(0, 0);
                rgb[1] = (n(-1, 0) + n(1, 0) + n(0, -1) + n(0, 1) + 2) >> 2;
                rgb[2 - own] = (n(-1, -1) + n(1, -1) + n(-1, 1) + n(1, 1) + 2) >> 2;
            }
            if (rgb[0] <= a.red8 && rgb[1] <= a.green8 && rgb[2] <= a.blue8) continue;
            const int which = p == 0 ? 0 : p == 3 ? 2 : 1;
            const i64 v = referenceRecoverHighlight(int32_t(rgb[0]), int32_t(rgb[1]), int32_t(rgb[2]), a, which);
            out[i] = uint16_t(std::clamp<i64>(v, 0, a.maxValue));
        }
}

// ---- chromatic aberration ----

namespace {

// Piecewise linear from (0, 0); slope[i] belongs to the segment ending at radius[i]. The first
// radius that does not increase ends the table, and past the last point its scale holds. With
// radii 100 and 200, scales 0.01 and 0.03 and second slope 0.0002, r 150 gives 0.02.
float scaleAt(float r, const float radius[8], const float scale[8], const float slope[8]) {
    float lastRadius = 0.0f, lastScale = 0.0f;
    for (int i = 0; i < 8; ++i) {
        if (!(radius[i] > lastRadius)) break;
        if (r < radius[i]) return lastScale + (r - lastRadius) * slope[i];
        lastRadius = radius[i];
        lastScale = scale[i];
    }
    return lastScale;
}

uint16_t aberrationPixel(const uint16_t* in, int32_t w, int32_t h, int32_t x, int32_t y, const float radius[8],
                         const float scale[8], const float slope[8], const float centre[2], int co, int ro) {
    constexpr float kMaxShift = 8.0f;
    const float dx = float(x) - centre[0], dy = float(y) - centre[1];
    float s = scaleAt(std::sqrt(dx * dx + dy * dy), radius, scale, slope);
    if (!std::isfinite(s)) s = 0.0f;
    s += 1.0f;
    // Limits the shift to 8 samples on either axis. NaN passes through clamp, so the finite test
    // must follow, before the conversion to integers.
    float X = std::clamp(centre[0] + dx * s, float(x) - kMaxShift, float(x) + kMaxShift);
    float Y = std::clamp(centre[1] + dy * s, float(y) - kMaxShift, float(y) + kMaxShift);
    if (!std::isfinite(X) || !std::isfinite(Y)) X = float(x), Y = float(y);
    // u and v count samples of one colour, which lie two apart starting at (co, ro). For red, X 11
    // gives u 5.5: px is 10 and fu a half, so columns 10 and 12 are averaged.
    const float u = (X - float(co)) * 0.5f, v = (Y - float(ro)) * 0.5f;
    const float fu0 = std::floor(u), fv0 = std::floor(v);
    const float fu = u - fu0, fv = v - fv0;
    const int32_t px = co + 2 * int32_t(fu0), py = ro + 2 * int32_t(fv0);
    const int32_t xm = co + 2 * ((w - 1 - co) / 2), ym = ro + 2 * ((h - 1 - ro) / 2);
    const int32_t col = std::clamp(px, int32_t(co), xm), row = std::clamp(py, int32_t(ro), ym);
    auto n = [&](int32_t dx2, int32_t dy2) { return float(at(in, w, col + dx2, row + dy2)); };
    const float p = n(0, 0);
    const bool inX = px >= 0 && px < xm, inY = py >= 0 && py < ym;
    const float top = inX ? p + fu * (n(2, 0) - p) : p;
    float value = top;
    if (inY) {
        const float q = n(0, 2);
        const float bottom = inX ? q + fu * (n(2, 2) - q) : q;
        value = top + fv * (bottom - top);
    }
    return uint16_t(std::clamp(std::round(value), 0.0f, 65535.0f));
}

}  // namespace

void referenceChromaticAberration(const uint16_t* in, uint16_t* out, int32_t w, int32_t h,
                                  const chromaticAberrationArgs_s& a) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            const int p = position(x, y);
            out[i] = in[i];
            // Blue starts at (1, 1), which a plane of one row or one column does not contain.
            if (w < 2 || h < 2) continue;
            if (p == 0) out[i] = aberrationPixel(in, w, h, x, y, a.redRadius, a.redScale, a.redSlope, a.centre, 0, 0);
            if (p == 3)
                out[i] = aberrationPixel(in, w, h, x, y, a.blueRadius, a.blueScale, a.blueSlope, a.centre, 1, 1);
        }
}
