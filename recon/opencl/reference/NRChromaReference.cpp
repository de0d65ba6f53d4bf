/*
 * Splits RGB into a full-size luminance plane and a half-size RGB plane, and joins them again
 * after the two were processed separately. Scatter weights are Q24; the gather takes inverse
 * weights and turns them back into Q24, so both sides measure luminance on the same scale. The
 * gather interpolates the half-size RGB and scales it until its luminance matches y. The power
 * blur averages similar RGB pixels, optionally replacing isolated specks, and the noise step adds
 * scaled noise to a luminance plane.
 */
#include "recon/opencl/reference/NRChromaReference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Rounding matters only below 0.5, since larger floats times 2^24 are already whole numbers.
int64_t fixedOf(float v, float lo, float hi) {
    // The kernels' convert_long_rte of the limited value times 2^24 (exact in float).
    return std::llrint(double(std::clamp(v, lo, hi) * 16777216.0f));
}

uint16_t limit16(int64_t v) { return uint16_t(std::clamp<int64_t>(v, 0, 65535)); }

// The 12 neighbours with |dx| + |dy| <= 2, centre left out.
const int32_t kDiamond[12][2] = {{0, -2}, {-1, -1}, {0, -1}, {1, -1}, {-2, 0}, {-1, 0},
                                 {1, 0},  {2, 0},   {-1, 1}, {0, 1},  {1, 1},  {0, 2}};

}  // namespace

// Half the size, rounded up to a multiple of 8: 100 gives 56. Sizes 0 and 1 give 0, and 33 gives
// 16, which does not cover column 32, so readers must limit their index.
int32_t nrHalfPlaneSize(int32_t fullSize) { return (fullSize / 2 + 7) / 8 * 8; }

nrLuminanceWeights_s nrScatterWeights(const float w[3]) {
    nrLuminanceWeights_s r{};
    for (int k = 0; k < 3; ++k) r.q[k] = fixedOf(w[k], 0.0f, 4.0f);
    return r;
}

nrLuminanceWeights_s nrGatherWeights(const float iw[3]) {
    nrLuminanceWeights_s r{};
    for (int k = 0; k < 3; ++k) {
        // The lower limit keeps q away from zero. The quotient 2^48 / q is 1 / iw in Q24, from 4.0
        // down to 16 units, so the weights' sum is positive too: iw = 2 gives 2^23, or 0.5.
        const int64_t q = fixedOf(iw[k], 0.25f, 1048576.0f);
        r.q[k] = ((int64_t(1) << 48) + q / 2) / q;
    }
    return r;
}

uint16_t nrLuminance(const uint16_t rgb[3], const nrLuminanceWeights_s& w) {
    const int64_t s = w.q[0] * rgb[0] + w.q[1] * rgb[1] + w.q[2] * rgb[2];
    return limit16((s + (int64_t(1) << 23)) >> 24);
}

void nrGatherPixel(uint16_t y, const int64_t s16[3], const nrLuminanceWeights_s& w, uint16_t out[3]) {
    // Luminance of the interpolated chroma in 1/4096 of a level.
    const int64_t lum = (w.q[0] * s16[0] + w.q[1] * s16[1] + w.q[2] * s16[2] + (int64_t(1) << 15)) >> 16;
    // Black chroma has no ratio to scale, so the pixel becomes the grey whose weighted luminance
    // is y.
    if (lum <= 0) {
        const int64_t sum = w.q[0] + w.q[1] + w.q[2];
        const uint16_t grey = limit16(((int64_t(y) << 24) + sum / 2) / sum);
        out[0] = out[1] = out[2] = grey;
        return;
    }
    // Within half a level of y the chroma's own luminance stands for y's unrounded value; the difference fades
    // out between half a level and one.
    const int64_t d = lum - (int64_t(y) << 12), ad = std::abs(d);
    // At a difference of 0.75 level (d = 3072) the target is y plus 1024, a quarter level, so
    // there is no jump at either threshold.
    const int64_t target = ad <= 2048 ? lum : ad < 4096 ? (int64_t(y) << 12) + (d < 0 ? ad - 4096 : 4096 - ad)
                                                        : int64_t(y) << 12;
    // s16 is in sixteenths, hence 16 * lum. Chroma (100, 200, 50) of luminance 137.5 with y = 275
    // becomes (200, 400, 100).
    for (int k = 0; k < 3; ++k) out[k] = limit16((s16[k] * target + 8 * lum) / (16 * lum));
}

void nrHalfSizeSum16(const uint16_t* hrgb, int32_t hw, int32_t hh, int32_t hrgbRow, int32_t x, int32_t y,
                     int64_t s16[3]) {
    // Weights 9:3:3:1 favour the nearest sample; the second is on the side where the fine pixel
    // lies: x = 4 uses 2 and 1, x = 5 uses 2 and 3. hw and hh must be at least 1.
    const int32_t i = std::min(x >> 1, hw - 1), j = std::min(y >> 1, hh - 1);
    const int32_t i2 = std::clamp((x & 1) ? (x >> 1) + 1 : (x >> 1) - 1, 0, hw - 1);
    const int32_t j2 = std::clamp((y & 1) ? (y >> 1) + 1 : (y >> 1) - 1, 0, hh - 1);
    const uint16_t* a = hrgb + int64_t(j) * hrgbRow + 3 * i;
    const uint16_t* b = hrgb + int64_t(j) * hrgbRow + 3 * i2;
    const uint16_t* c = hrgb + int64_t(j2) * hrgbRow + 3 * i;
    const uint16_t* d = hrgb + int64_t(j2) * hrgbRow + 3 * i2;
    for (int k = 0; k < 3; ++k) s16[k] = 9 * a[k] + 3 * (b[k] + c[k]) + d[k];
}

nrScatterResult_s referenceNRScatter(const uint16_t* rgb, int32_t w, int32_t h, const float weights[3]) {
    nrScatterResult_s r;
    const nrLuminanceWeights_s q = nrScatterWeights(weights);
    r.y.resize(size_t(w) * size_t(h));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) r.y[size_t(y) * w + x] = nrLuminance(rgb + (size_t(y) * w + x) * 3, q);
    const int32_t hw = nrHalfPlaneSize(w), hh = nrHalfPlaneSize(h);
    r.hrgb.resize(size_t(hw) * size_t(hh) * 3);
    for (int32_t j = 0; j < hh; ++j)
        for (int32_t i = 0; i < hw; ++i) {
            // The padded half plane can reach past the image, where the last column and row
            // repeat: for w = 20, hw is 16 and columns 10..15 all copy column 19.
            const int32_t x0 = std::min(2 * i, w - 1), x1 = std::min(2 * i + 1, w - 1);
            const int32_t y0 = std::min(2 * j, h - 1), y1 = std::min(2 * j + 1, h - 1);
            for (int k = 0; k < 3; ++k) {
                const int32_t s = rgb[(size_t(y0) * w + x0) * 3 + k] + rgb[(size_t(y0) * w + x1) * 3 + k] +
                                  rgb[(size_t(y1) * w + x0) * 3 + k] + rgb[(size_t(y1) * w + x1) * 3 + k];
                r.hrgb[(size_t(j) * hw + i) * 3 + k] = uint16_t((s + 2) >> 2);
            }
        }
    return r;
}

std::vector<uint16_t> referenceNRGather(const uint16_t* y, const uint16_t* hrgb, int32_t w, int32_t h,
                                        const float iweights[3]) {
    const nrLuminanceWeights_s q = nrGatherWeights(iweights);
    const int32_t hw = nrHalfPlaneSize(w), hh = nrHalfPlaneSize(h);
    std::vector<uint16_t> out(size_t(w) * size_t(h) * 3);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t x = 0; x < w; ++x) {
            int64_t s16[3] = {0, 0, 0};
            // Without half-size samples the zero sums make nrGatherPixel return grey.
            if (hw > 0 && hh > 0) nrHalfSizeSum16(hrgb, hw, hh, 3 * hw, x, r, s16);
            nrGatherPixel(y[size_t(r) * w + x], s16, q, &out[(size_t(r) * w + x) * 3]);
        }
    return out;
}

std::vector<uint16_t> referenceNRPowerBlur(const uint16_t* in, int32_t w, int32_t h, int32_t scale,
                                           int32_t threshold, const nrDespeckle_s* despeckle) {
    std::vector<uint16_t> out(size_t(w) * size_t(h) * 3);
    auto at = [&](int32_t x, int32_t y) {
        return in + (size_t(std::clamp(y, 0, h - 1)) * w + size_t(std::clamp(x, 0, w - 1))) * 3;
    };
    // Compared with a squared distance over three channels: threshold 100 accepts a difference of
    // 39 in one channel (1521 < 1600) but not 40. Threshold 0 accepts nothing and copies the
    // input.
    const int64_t limit = 16 * int64_t(threshold);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint16_t* c = at(x, y);
            int64_t sum[3] = {c[0], c[1], c[2]};
            int32_t count = 1;
            for (const auto& o : kDiamond) {
                const uint16_t* v = at(x + o[0] * scale, y + o[1] * scale);
                int64_t e = 0;
                for (int k = 0; k < 3; ++k) e += int64_t(v[k] - c[k]) * (v[k] - c[k]);
                if (e < limit) {
                    for (int k = 0; k < 3; ++k) sum[k] += v[k];
                    ++count;
                }
            }
            uint16_t* o = &out[(size_t(y) * w + x) * 3];
            for (int k = 0; k < 3; ++k) o[k] = uint16_t((sum[k] + count / 2) / count);
            if (!despeckle || !despeckle->enabled) continue;
            const int32_t a = despeckle->averageCloseIn ? 1 : scale;
            const uint16_t* n[4] = {at(x, y - a), at(x - a, y), at(x + a, y), at(x, y + a)};
            int32_t av[3];
            for (int k = 0; k < 3; ++k) av[k] = (n[0][k] + n[1][k] + n[2][k] + n[3][k] + 2) >> 2;
            const int32_t lum = (1225 * av[0] + 2404 * av[1] + 467 * av[2] + 2048) >> 12;
            const int64_t dr = c[0] - av[0], dg = c[1] - av[1], db = c[2] - av[2];
            // The count includes the centre, so 1 means no similar neighbour. Red or blue must
            // exceed the average by |dg| * differenceQ6 / 64: at 128, dr = 50 with dg = 20 passes
            // (3200 >= 2560).
            if (count <= despeckle->countThreshold && lum <= despeckle->luminanceThreshold &&
                64 * std::max(dr, db) >= std::abs(dg) * despeckle->differenceQ6)
                for (int k = 0; k < 3; ++k) o[k] = uint16_t(av[k]);
        }
    return out;
}

std::vector<uint16_t> referenceNRAddNoise(const uint16_t* y, const int16_t* noise, int32_t w, int32_t h,
                                          int32_t amountQ12) {
    std::vector<uint16_t> out(size_t(w) * size_t(h));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = limit16(y[i] + ((int64_t(noise[i]) * amountQ12 + 2048) >> 12));
    return out;
}
