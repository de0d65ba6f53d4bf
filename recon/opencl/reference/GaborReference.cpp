/*
 * Derives an edge field from a luminance plane and smooths planes along it. referenceGaborGradient
 * gives the gradient at a site, and referenceGaborFilters turns it into smoothed luminance, a
 * magnitude and a vector along the edge. That vector field can be smoothed along itself or packed
 * into directions, which steer the smoothing of a detail plane. Lengths and unit vectors in the
 * integer paths rest on gaborRoundedRoot for exact rounding, while the vector smoothing blends in
 * floating point. Reads past an edge repeat the border sample.
 */
#include "recon/opencl/reference/GaborReference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// The 5 x 5 Gabor weights in Q14, from the centre outwards.
constexpr int32_t kGaborA = 8924, kGaborB = 2891, kGaborC = 728, kGaborD = 295, kGaborE = 147;

template <typename T>
int32_t at(const T* p, int32_t w, int32_t h, int32_t x, int32_t y) {
    return p[size_t(std::clamp(y, 0, h - 1)) * size_t(w) + size_t(std::clamp(x, 0, w - 1))];
}

// Q15 to whole numbers, halves away from zero.
int32_t halfLevels(int32_t f) { return f >= 0 ? (f + 16384) >> 15 : -((16384 - f) >> 15); }

// v / d rounded half away from zero (d > 0).
int32_t roundedQuotient(int32_t v, int32_t d) { return v >= 0 ? (v + d / 2) / d : -((d / 2 - v) / d); }

// round(scale component / |(cx, cy)|) with n = cx^2 + cy^2 > 0 and scale a square (scale2 = scale^2).
int32_t unitComponent(int32_t c, int64_t n, int64_t scale2) {
    // The root takes the square, so the sign is put back afterwards. (3, 4) at scale 256 gives
    // 153.6 and 204.8, rounded to 154 and 205.
    const int32_t k = int32_t(gaborRoundedRoot(uint64_t(scale2 * int64_t(c) * c), uint64_t(n)));
    return c < 0 ? -k : k;
}

// Bilinear read at (x + dx / q, y + dy / q), q = 1 << bits; the result is scaled by q^2.
template <typename T>
int64_t bilinear(const T* p, int32_t w, int32_t h, int32_t x, int32_t y, int32_t dx, int32_t dy, int bits) {
    const int32_t q = 1 << bits;
    // The shift rounds down and the mask keeps the remainder positive: dx = -64 with q = 256 reads
    // from column x - 1 with fx = 192, which is x - 0.25.
    const int32_t ix = x + (dx >> bits), iy = y + (dy >> bits), fx = dx & (q - 1), fy = dy & (q - 1);
    return int64_t(at(p, w, h, ix, iy)) * ((q - fx) * (q - fy)) + int64_t(at(p, w, h, ix + 1, iy)) * (fx * (q - fy)) +
           int64_t(at(p, w, h, ix, iy + 1)) * ((q - fx) * fy) + int64_t(at(p, w, h, ix + 1, iy + 1)) * (fx * fy);
}

int64_t squaredLength(int32_t x, int32_t y) { return int64_t(x) * x + int64_t(y) * y; }

// Nearest, ties to even, saturated; not a number gives 0 (the device's saturating conversion).
int16_t saturatedShort(float v) {
    if (std::isnan(v)) return 0;
    return int16_t(std::clamp(std::nearbyint(v), -32768.0f, 32767.0f));
}

// round(1.4 |v|), at most 65535.
uint16_t gradientOf(int64_t n) { return uint16_t(std::min<int64_t>(gaborRoundedRoot(uint64_t(49 * n), 25), 65535)); }

// The luminance smoothed along the edge, by a share that grows with the gradient (gx, gy).
uint16_t smoothedAt(const uint16_t* Y, int32_t w, int32_t h, int32_t x, int32_t y, int32_t gx, int32_t gy) {
    const int32_t c = at(Y, w, h, x, y);
    const int64_t n = squaredLength(gx, gy);
    if (n == 0) return uint16_t(c);
    // w1 is about twice |gx| + |gy|, capped at 4096, and the share is its square in Q12: a sum of
    // 1024 gives a quarter of the blur, 2048 or more gives all of it, and up to 22 gives none.
    const int32_t w1 = int32_t(std::min<int64_t>(int64_t(std::abs(gx) + std::abs(gy)) * 131072 / 65535, 4096));
    const int32_t share = (w1 * w1 + 2048) >> 12;
    if (share == 0) return uint16_t(c);
    const int32_t ux = unitComponent(gx, n, 65536), uy = unitComponent(gy, n, 65536);
    // (-uy, ux) is the gradient turned a quarter, so both side samples lie one pixel away along
    // the edge. The centre counts twice and each side once, a total weight of 2^18; the share's 12
    // bits make up the 2^30 divided out next.
    const int64_t blur = (int64_t(c) << 17) + bilinear(Y, w, h, x, y, -uy, ux, 8) + bilinear(Y, w, h, x, y, uy, -ux, 8);
    const int64_t v = ((int64_t(c) << 30) + (blur - (int64_t(c) << 18)) * share + (int64_t(1) << 29)) >> 30;
    return uint16_t(std::clamp<int64_t>(v, 0, 65535));
}

}  // namespace

int64_t gaborRoundedRoot(uint64_t num, uint64_t den) {
    // The floating estimate can miss near a half, so whole-number tests settle it: k stands when
    // den (2k - 1)^2 <= 4 num < den (2k + 1)^2. Halves go up: 9 / 4 has root 1.5 and gives 2. den
    // must be above zero, and the products must fit 64 bits.
    int64_t k = int64_t(std::sqrt(double(num) / double(den)) + 0.5);
    auto sq = [](int64_t m) { return uint64_t(m) * uint64_t(m); };
    while (k > 0 && den * sq(2 * k - 1) > 4 * num) --k;
    while (den * sq(2 * k + 1) <= 4 * num) ++k;
    return k;
}

void referenceGaborGradient(const uint16_t* Y, int32_t w, int32_t h, int32_t x, int32_t y, int32_t& gx,
                            int32_t& gy) {
    auto N = [&](int32_t i, int32_t j) { return at(Y, w, h, x + i, y + j); };
    // Differences of opposite samples cancel a constant level. The weights on them add up to 16318
    // per axis, so with 16-bit input the sums fit int32_t and the halved results int16_t. A rise
    // of 100 per column gives gx = 108.
    auto D = [&](int32_t i, int32_t j) { return N(i, j) - N(-i, -j); };
    const int32_t fx = kGaborA * D(1, 0) + kGaborB * (D(1, 1) - D(-1, 1)) + kGaborC * D(2, 0) +
                       kGaborD * (D(2, 1) - D(-2, 1)) + kGaborE * (D(1, 2) - D(-1, 2));
    const int32_t fy = kGaborA * D(0, 1) + kGaborB * (D(-1, 1) + D(1, 1)) + kGaborC * D(0, 2) +
                       kGaborD * (D(-1, 2) + D(1, 2)) + kGaborE * (D(-2, 1) + D(2, 1));
    gx = halfLevels(fx);
    gy = halfLevels(fy);
}

gaborOutputs_s referenceGaborFilters(const std::vector<uint16_t>& Y, int32_t w, int32_t h, bool smoothed,
                                     bool gradients, bool vectorField) {
    gaborOutputs_s o;
    const size_t n = size_t(w) * size_t(h);
    if (smoothed) o.smoothed.resize(n);
    if (gradients) o.gradients.resize(n);
    if (vectorField) o.vectorField.resize(2 * n);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int32_t gx = 0, gy = 0;
            referenceGaborGradient(Y.data(), w, h, x, y, gx, gy);
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            if (smoothed) o.smoothed[i] = smoothedAt(Y.data(), w, h, x, y, gx, gy);
            if (gradients) o.gradients[i] = gradientOf(squaredLength(gx, gy));
            if (vectorField) {
                // The gradient turned a quarter, so it points along the edge: brightness rising to
                // the right gives (0, gx).
                o.vectorField[2 * i] = int16_t(-gy);
                o.vectorField[2 * i + 1] = int16_t(gx);
            }
        }
    return o;
}

std::vector<uint16_t> referenceBlurGradient(const std::vector<uint16_t>& g, int32_t w, int32_t h, int32_t low,
                                            int32_t scale) {
    std::vector<uint16_t> out(g.size());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            auto G = [&](int32_t i, int32_t j) { return at(g.data(), w, h, x + i, y + j); };
            const int32_t sum = 4 * G(0, 0) + 2 * (G(-1, 0) + G(1, 0) + G(0, -1) + G(0, 1)) +
                                (G(-1, -1) + G(1, -1) + G(-1, 1) + G(1, 1));
            // sum is 16 times the weighted mean, so low counts in quarters: a mean of 200, low 400
            // and scale 64 give (3200 - 1600) * 64 / 512 = 200.
            const int64_t m = ((int64_t(sum) - 4 * int64_t(low)) * scale + 256) >> 9;
            out[size_t(y) * size_t(w) + size_t(x)] = uint16_t(std::clamp<int64_t>(m, 0, 4096));
        }
    return out;
}

std::vector<int16_t> referenceFineGrainNoise(const std::vector<int16_t>& d, int32_t w, int32_t h) {
    std::vector<int16_t> out(d.size());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            auto D = [&](int32_t i, int32_t j) { return at(d.data(), w, h, x + i, y + j); };
            const int32_t ring = D(-1, -1) + D(0, -1) + D(1, -1) + D(-1, 0) + D(1, 0) + D(-1, 1) + D(0, 1) + D(1, 1);
            // The centre less the mean of its eight neighbours, rounded, so a flat area gives 0.
            out[size_t(y) * size_t(w) + size_t(x)] = int16_t(std::clamp((8 * D(0, 0) - ring + 4) >> 3, -600, 600));
        }
    return out;
}

void referenceVectorFieldToDirectionsAndGradients(const std::vector<int16_t>& vf, int32_t w, int32_t h,
                                                  std::vector<uint16_t>& directions,
                                                  std::vector<uint16_t>& gradients) {
    const size_t n = size_t(w) * size_t(h);
    directions.assign(n, 0);
    gradients.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const int32_t vx = vf[2 * i], vy = vf[2 * i + 1];
        const int64_t m = squaredLength(vx, vy);
        gradients[i] = gradientOf(m);
        if (m == 0) continue;
        // Scale 64 keeps each component within -64..64, so it fits a signed byte. (3, 4) gives 38
        // and 51, packed as 38 + 51 * 256 = 13094. A zero vector keeps direction 0.
        const int32_t dx = unitComponent(vx, m, 4096), dy = unitComponent(vy, m, 4096);
        directions[i] = uint16_t((dx & 255) | ((dy & 255) << 8));
    }
}

std::vector<int16_t> referenceSmoothDetailsAlongDirections(const std::vector<int16_t>& detail,
                                                           const std::vector<uint16_t>& directions, int32_t w,
                                                           int32_t h, int32_t keep) {
    std::vector<int16_t> out(detail.size());
    const int64_t k = std::clamp(keep, 0, 4096);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            const int32_t dx = int8_t(directions[i] & 255), dy = int8_t(directions[i] >> 8);
            const int64_t sides = bilinear(detail.data(), w, h, x, y, dx, dy, 6) +
                                  bilinear(detail.data(), w, h, x, y, -dx, -dy, 6);
            // The weights total 2^26: keep = 4096 returns the sample unchanged, and keep = 0 takes
            // half the centre and a quarter of each side.
            const int64_t v = (2 * int64_t(detail[i]) * (4096 + k) * 4096 + sides * (4096 - k) + (int64_t(1) << 25)) >> 26;
            out[i] = int16_t(std::clamp<int64_t>(v, -32768, 32767));
        }
    return out;
}

std::vector<int16_t> referenceSmoothVectorFieldAlongVectors(const std::vector<int16_t>& vf, int32_t w, int32_t h,
                                                            const float weights[4], int32_t flag, float limit) {
    std::vector<int16_t> out(vf.size());
    auto V = [&](int32_t x, int32_t y, int32_t& vx, int32_t& vy) {
        const size_t i = size_t(std::clamp(y, 0, h - 1)) * size_t(w) + size_t(std::clamp(x, 0, w - 1));
        vx = vf[2 * i];
        vy = vf[2 * i + 1];
    };
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            int32_t cx = 0, cy = 0;
            V(x, y, cx, cy);
            const int64_t n = squaredLength(cx, cy);
            if (n == 0) {
                out[2 * i] = out[2 * i + 1] = 0;
                continue;
            }
            const int32_t ex = unitComponent(cx, n, 65536), ey = unitComponent(cy, n, 65536);
            float px = 0, py = 0, qx = 0, qy = 0;  // the sides ahead of and behind the vector
            for (int32_t k = 1; k <= 3; ++k) {
                // Steps go to the nearest sample: for (3, 4), with unit vector (154, 205), the
                // second step is (1, 2).
                const int32_t ox = roundedQuotient(k * ex, 256), oy = roundedQuotient(k * ey, 256);
                int32_t ax = 0, ay = 0, bx = 0, by = 0;
                V(x + ox, y + oy, ax, ay);
                V(x - ox, y - oy, bx, by);
                // A vector and its opposite describe the same edge, so each neighbour is turned to
                // the centre's side first; otherwise they would cancel in the sums.
                if (int64_t(ax) * cx + int64_t(ay) * cy < 0) ax = -ax, ay = -ay;
                if (int64_t(bx) * cx + int64_t(by) * cy < 0) bx = -bx, by = -by;
                px += weights[k] * float(ax);
                py += weights[k] * float(ay);
                qx += weights[k] * float(bx);
                qy += weights[k] * float(by);
            }
            const float fx = float(cx), fy = float(cy), lc = std::sqrt(float(n));
            float rx = weights[0] * fx + px + qx, ry = weights[0] * fy + py + qy;
            if (flag) {
                const float lp = std::sqrt(px * px + py * py), lq = std::sqrt(qx * qx + qy * qy);
                // When the sides differ by more than the angle whose cosine is limit, only the
                // side closer to the centre's direction is used, doubled to stand in for both.
                // Testing the lengths first avoids a division by zero.
                if (lp > 0 && lq > 0 && px * qx + py * qy < limit * lp * lq) {
                    const bool behind = (px / lp - qx / lq) * fx + (py / lp - qy / lq) * fy < 0;
                    rx = weights[0] * fx + 2 * (behind ? qx : px);
                    ry = weights[0] * fy + 2 * (behind ? qy : py);
                }
            }
            // Rescales to the centre's length, so that smoothing turns the vector without
            // shrinking it; the 0.001 floor avoids dividing by zero when the sum cancels.
            const float f = lc / std::max(std::sqrt(rx * rx + ry * ry), 0.001f);
            rx *= f;
            ry *= f;
            if (rx * fx + ry * fy < 0) rx = -rx, ry = -ry;
            out[2 * i] = saturatedShort(rx);
            out[2 * i + 1] = saturatedShort(ry);
        }
    return out;
}
