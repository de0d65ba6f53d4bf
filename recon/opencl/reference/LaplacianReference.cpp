/*
 * Computes one pyramid level's reduction and expansion in integer arithmetic. A fine plane is
 * reduced to a coarse one, the coarse plane is expanded back to fine size, and the difference
 * between the two is the detail. The whole-plane functions run the expansion through
 * forEachFinePixel and hand each expanded value u to a per-pixel function, which adds detail back
 * or sharpens under Q12 amounts and a gradient mask. Expansion must use the same coarse plane and
 * weights that made the details, or the sum no longer restores the fine plane. The gather form
 * also turns the sharpened luminance into RGB.
 */
#include "recon/opencl/reference/LaplacianReference.h"

#include <algorithm>
#include <cstdlib>

#include "recon/opencl/reference/NRChromaReference.h"

namespace {

// Drops a Q12 factor, rounding halves upward: 2048 gives 1 but -2048 gives 0. Negative products
// rely on the arithmetic right shift.
int32_t rs12(int32_t v) { return (v + 2048) >> 12; }
int32_t unit(int32_t q) { return std::clamp(q, 0, 4096); }
// Plus or minus 4.0 in Q12. With this limit the largest product below, 65535 * (4096 + 16384), is
// about 1.34e9 and fits int32_t.
int32_t amount(int32_t q) { return std::clamp(q, -16384, 16384); }
int32_t level(int32_t v) { return std::clamp(v, 0, 65535); }
int32_t maskValue(uint16_t m) { return std::min<int32_t>(m, 4096); }

// The limit of 1024 keeps the 25-tap sum within int32_t: 25 * 1024 * 65535 is about 1.68e9.
// Negative weights become 0, so a mean stays within the range of its samples.
pyramidWeights_t limited(const pyramidWeights_t& w) {
    pyramidWeights_t p;
    for (size_t k = 0; k < p.size(); ++k) p[k] = std::clamp(w[k], 0, 1024);
    return p;
}

// The denominator is 0 only when the weights in use are all 0; the centre sample then passes
// through instead of a division by zero. Adding den / 2 rounds to nearest because sum is not
// negative.
int32_t mean(int32_t sum, int32_t den, int32_t centre) { return den > 0 ? (sum + den / 2) / den : centre; }

// Coordinates outside the plane take the nearest edge sample. The plane needs at least one row and
// one column, since std::clamp requires its lower bound not to exceed the upper.
int32_t at(const pyramidLevel_s& p, int32_t x, int32_t y) {
    return p.data[size_t(std::clamp(y, 0, p.height - 1)) * size_t(p.width) + size_t(std::clamp(x, 0, p.width - 1))];
}

// Every fine pixel of the output, with the expanded coarse value: OP(index, u).
template <typename Op>
void forEachFinePixel(const pyramidLevel_s& coarse, int32_t fw, int32_t fh, const pyramidWeights_t& w, Op op) {
    for (int32_t y = 0; y < fh; ++y)
        for (int32_t x = 0; x < fw; ++x)
            op(size_t(y) * size_t(fw) + size_t(x), referencePyramidExpandPixel(coarse, x, y, w));
}

// A luminance plane of fw x fh: value(index, u) at every pixel.
template <typename Value>
std::vector<uint16_t> levelOf(const pyramidLevel_s& coarse, int32_t fw, int32_t fh, const pyramidWeights_t& w,
                              Value value) {
    std::vector<uint16_t> out(size_t(fw) * size_t(fh));
    // The cast does not wrap because the functions passed in as value end in level(), which limits
    // them to 0..65535.
    forEachFinePixel(coarse, fw, fh, w, [&](size_t o, int32_t u) { out[o] = uint16_t(value(o, u)); });
    return out;
}

}  // namespace

int32_t referencePyramidReducePixel(const pyramidLevel_s& fine, int32_t i, int32_t j, const pyramidWeights_t& weights) {
    const pyramidWeights_t w = limited(weights);
    int32_t sum = 0;
    for (int32_t b = -2; b <= 2; ++b)
        for (int32_t a = -2; a <= 2; ++a) {
            // Picks the weight by distance from the centre, whatever the sign or axis: w[0]
            // centre, w[1] (1,0), w[2] (1,1), w[3] (2,0), w[4] (2,1), w[5] (2,2). Offset (-2, 1)
            // has hi = 2 and lo = 1, so it takes w[4].
            const int32_t hi = std::max(std::abs(a), std::abs(b)), lo = std::min(std::abs(a), std::abs(b));
            sum += w[size_t(hi == 0 ? 0 : hi == 1 ? 1 + lo : 3 + lo)] * at(fine, 2 * i + a, 2 * j + b);
        }
    // The factors count how often each weight occurs in the 5 x 5 window: 1 + 4 * 4 + 8 = 25.
    // Weights 36, 24, 16, 6, 4, 1 give a denominator of 256.
    return mean(sum, w[0] + 4 * (w[1] + w[2] + w[3] + w[5]) + 8 * w[4], at(fine, 2 * i, 2 * j));
}

int32_t referencePyramidExpandPixel(const pyramidLevel_s& coarse, int32_t x, int32_t y, const pyramidWeights_t& weights) {
    const pyramidWeights_t w = limited(weights);
    // Coarse sample (i, j) lies on fine pixel (2i, 2j), so the parity of x and y decides which
    // taps of the 5 x 5 window meet a coarse sample. Each case divides by the sum of its own taps;
    // with 36, 24, 16, 6, 4, 1 every case comes to 64.
    const int32_t i = x >> 1, j = y >> 1;
    auto C = [&](int32_t a, int32_t b) { return at(coarse, i + a, j + b); };
    const bool oddX = x & 1, oddY = y & 1;
    if (!oddX && !oddY)
        return mean(w[0] * C(0, 0) + w[3] * (C(-1, 0) + C(1, 0) + C(0, -1) + C(0, 1)) +
                        w[5] * (C(-1, -1) + C(1, -1) + C(-1, 1) + C(1, 1)),
                    w[0] + 4 * w[3] + 4 * w[5], C(0, 0));
    // Between two horizontal neighbours: these are one fine pixel away (w[1]), and the samples in
    // the rows above and below are at offset (1, 2), hence w[4].
    if (!oddY)
        return mean(w[1] * (C(0, 0) + C(1, 0)) + w[4] * (C(0, -1) + C(1, -1) + C(0, 1) + C(1, 1)), 2 * w[1] + 4 * w[4],
                    C(0, 0));
    if (!oddX)
        return mean(w[1] * (C(0, 0) + C(0, 1)) + w[4] * (C(-1, 0) + C(-1, 1) + C(1, 0) + C(1, 1)), 2 * w[1] + 4 * w[4],
                    C(0, 0));
    // At the middle of four coarse samples only the diagonal weight w[2] applies. If it is 0 the
    // result is C(0, 0), not an average.
    return mean(w[2] * (C(0, 0) + C(1, 0) + C(0, 1) + C(1, 1)), 4 * w[2], C(0, 0));
}

// t moves the detail from d to sd and, at the same time, the gain in flat areas from 1 to r; a
// full mask holds the gain at 1, and g is added everywhere. With u = 1000, d = 100, sd = 20, m =
// 0, keep 2048, contrast 0 and interpolant 4096: dd = 20, f = 2048, result 1010.
int32_t referenceAddThroughMask(int32_t u, int32_t d, int32_t sd, int32_t m, int32_t keepQ12, int32_t contrastQ12,
                                int32_t interpolantQ12) {
    const int32_t r = unit(keepQ12), g = amount(contrastQ12), t = unit(interpolantQ12);
    m = std::min(m, 4096);
    const int32_t dd = d + rs12((sd - d) * t);
    const int32_t lift = r + rs12((4096 - r) * (4096 - t));
    const int32_t f = m + rs12((4096 - m) * lift);
    return level(u + rs12(dd * (f + g)));
}

// The gain runs linearly with the mask from 1 - soften at m = 0 to 1 + sharpen at m = 4096. Keep
// 2048, blend 4096 and sharpen 1024 give 2048 (half the detail) and 5120 (1.25 times).
int32_t referenceAddThroughMask2(int32_t u, int32_t d, int32_t m, int32_t keepQ12, int32_t sharpenQ12,
                                 int32_t blendQ12) {
    const int32_t soften = rs12(unit(keepQ12) * unit(blendQ12)), sharpen = amount(sharpenQ12);
    m = std::min(m, 4096);
    return level(u + rs12(d * (4096 - soften + rs12(m * (soften + sharpen)))));
}

// Here the interpolant runs the other way from referenceAddThroughMask: b = 4096 uses the plain
// detail d, b = 0 the smoothed sd. The gain goes with it, from m * (1 + g) at b = 0 to m + (1 -
// m)(1 - r) at b = 4096, where sharpening no longer has an effect.
int32_t referenceAddThroughMask3(int32_t u, int32_t d, int32_t sd, int32_t m, int32_t addQ12, int32_t sharpenQ12,
                                 int32_t interpolantQ12) {
    const int32_t r = unit(addQ12), g = amount(sharpenQ12), b = unit(interpolantQ12);
    m = std::min(m, 4096);
    const int32_t dd = d + rs12((sd - d) * (4096 - b));
    const int32_t x = m + rs12((4096 - m) * (4096 - rs12(r * b)));
    const int32_t a = m + rs12(g * m);
    const int32_t f = a + rs12((x - a) * b);
    return level(u + rs12(dd * f));
}

// An amount of 0 adds the detail unchanged, and -4096 cancels it and leaves u.
int32_t referenceAddWithOverdrive(int32_t u, int32_t d, int32_t contrastQ12) {
    return level(u + rs12(d * (4096 + amount(contrastQ12))));
}

// A zero mask returns lum untouched. With lum = 1000, u = 900, m = 2048 and sharpen 4096 the
// factor is 2048, which adds 50 for 1050.
int32_t referenceSharpenThroughMask(int32_t lum, int32_t u, int32_t m, int32_t sharpenQ12) {
    return level(lum + rs12((lum - u) * rs12(std::min(m, 4096) * amount(sharpenQ12))));
}

// Unlike the plain form this starts from u, so where the mask is low, blend pulls the result
// towards the expanded plane; blend 4096 with m = 0 yields u itself. With blend 0 it equals
// referenceSharpenThroughMask exactly.
int32_t referenceSharpenDetailsThroughMask(int32_t lum, int32_t u, int32_t m, int32_t sharpenQ12, int32_t blendQ12) {
    const int32_t blend = unit(blendQ12);
    m = std::min(m, 4096);
    return level(u + rs12((lum - u) * (4096 - blend + rs12(m * (blend + amount(sharpenQ12))))));
}

std::vector<uint16_t> referencePyramidReduce(const pyramidLevel_s& fine, int32_t cw, int32_t ch,
                                             const pyramidWeights_t& w) {
    std::vector<uint16_t> out(size_t(cw) * size_t(ch));
    for (int32_t j = 0; j < ch; ++j)
        for (int32_t i = 0; i < cw; ++i)
            out[size_t(j) * size_t(cw) + size_t(i)] = uint16_t(referencePyramidReducePixel(fine, i, j, w));
    return out;
}

std::vector<int16_t> referenceExpandAndMakeDetails(const pyramidLevel_s& coarse, const pyramidLevel_s& fine,
                                                   const pyramidWeights_t& w) {
    std::vector<int16_t> out(size_t(fine.width) * size_t(fine.height));
    forEachFinePixel(coarse, fine.width, fine.height, w, [&](size_t o, int32_t u) {
        // The difference spans -65535..65535, so it is limited to int16_t: 60000 over u = 1000
        // stores 32767, and adding it back then falls short of the fine value.
        out[o] = int16_t(std::clamp(int32_t(fine.data[o]) - u, -32768, 32767));
    });
    return out;
}

std::vector<uint16_t> referenceExpandAndAddDetailsThroughGradientMask(const pyramidLevel_s& coarse,
                                                                      const pyramidDetail_s& detail,
                                                                      const int16_t* smoothed, const uint16_t* mask,
                                                                      const pyramidWeights_t& w, int32_t keepQ12,
                                                                      int32_t contrastQ12, int32_t interpolantQ12) {
    // smoothed and mask are read with the detail's index, so both must have the detail's size and
    // no padding between rows.
    return levelOf(coarse, detail.width, detail.height, w, [&](size_t o, int32_t u) {
        return referenceAddThroughMask(u, detail.data[o], smoothed[o], maskValue(mask[o]), keepQ12, contrastQ12,
                                       interpolantQ12);
    });
}

std::vector<uint16_t> referenceExpandAndAddDetailsThroughGradientMask2(const pyramidLevel_s& coarse,
                                                                       const pyramidDetail_s& detail,
                                                                       const uint16_t* mask, const pyramidWeights_t& w,
                                                                       int32_t keepQ12, int32_t sharpenQ12,
                                                                       int32_t blendQ12) {
    return levelOf(coarse, detail.width, detail.height, w, [&](size_t o, int32_t u) {
        return referenceAddThroughMask2(u, detail.data[o], maskValue(mask[o]), keepQ12, sharpenQ12, blendQ12);
    });
}

std::vector<uint16_t> referenceExpandAndAddDetailsThroughGradientMask3(const pyramidLevel_s& coarse,
                                                                       const pyramidDetail_s& detail,
                                                                       const int16_t* smoothed, const uint16_t* mask,
                                                                       const pyramidWeights_t& w, int32_t addQ12,
                                                                       int32_t sharpenQ12, int32_t interpolantQ12) {
    return levelOf(coarse, detail.width, detail.height, w, [&](size_t o, int32_t u) {
        return referenceAddThroughMask3(u, detail.data[o], smoothed[o], maskValue(mask[o]), addQ12, sharpenQ12,
                                        interpolantQ12);
    });
}

std::vector<uint16_t> referenceExpandAndAddDetailsWithOverdrive(const pyramidLevel_s& coarse,
                                                                const pyramidDetail_s& detail,
                                                                const pyramidWeights_t& w, int32_t contrastQ12) {
    return levelOf(coarse, detail.width, detail.height, w, [&](size_t o, int32_t u) {
        return referenceAddWithOverdrive(u, detail.data[o], contrastQ12);
    });
}

std::vector<uint16_t> referenceExpandAndSharpenThroughGradientMask(const pyramidLevel_s& coarse,
                                                                   const pyramidLevel_s& lum, const uint16_t* mask,
                                                                   const pyramidWeights_t& w, int32_t sharpenQ12) {
    return levelOf(coarse, lum.width, lum.height, w, [&](size_t o, int32_t u) {
        return referenceSharpenThroughMask(lum.data[o], u, maskValue(mask[o]), sharpenQ12);
    });
}

std::vector<uint16_t> referenceExpandAndSharpenThroughGradientMaskGather(const pyramidLevel_s& coarse,
                                                                         const pyramidLevel_s& lum,
                                                                         const uint16_t* mask, const uint16_t* hrgb,
                                                                         const pyramidWeights_t& w, int32_t sharpenQ12,
                                                                         bool detailsForm, int32_t blendQ12,
                                                                         const float iweights[3]) {
    const nrLuminanceWeights_s q = nrGatherWeights(iweights);
    std::vector<uint16_t> out(size_t(lum.width) * size_t(lum.height) * 3);
    forEachFinePixel(coarse, lum.width, lum.height, w, [&](size_t o, int32_t u) {
        const int32_t m = maskValue(mask[o]);
        // blendQ12 counts only in the details form.
        const int32_t y = !detailsForm ? referenceSharpenThroughMask(lum.data[o], u, m, sharpenQ12)
                                       : referenceSharpenDetailsThroughMask(lum.data[o], u, m, sharpenQ12, blendQ12);
        int64_t s16[3];
        // Recovers x and y from the running index. The chroma is read with the coarse plane's
        // size, so hrgb must match it.
        nrHalfSizeSum16(hrgb, coarse.width, coarse.height, 3 * coarse.width, int32_t(o % size_t(lum.width)),
                        int32_t(o / size_t(lum.width)), s16);
        nrGatherPixel(uint16_t(y), s16, q, &out[o * 3]);
    });
    return out;
}
