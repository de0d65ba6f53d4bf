// Small filters of the version-1 Super CCD engine: the blend of near-clipped sites, the Gaussian half
// kernel, the median of five, the chroma image's row and column filters and the sharpening blur with its
// row and column kernels. Sums are formed in 64 bits and 16-bit results held at 65535.

#include <algorithm>
#include <cmath>

#include "recon/superccd/SuperCCDReconstructionV1.h"

namespace {

// Float code derives weights here and integer code applies them as Q16 sums, shifted down by 16
// without rounding. For sharpening, superCCDV1SeparableBlur() makes nine-tap coefficients, blurs
// rows into a ring of nine and has a column kernel push the destination away from the blur. The
// chroma filters have no driver here: their caller picks the size, scales the taps and keeps its
// own ring. Half kernels are stored centre first, row filters repeat the edge sample, and strides
// are in bytes.
inline uint16_t held16(uint64_t v) { return uint16_t(std::min<uint64_t>(v, 65535)); }

// With lo >= hi the ramp becomes a step, which also avoids dividing by zero. For lo 800 and hi
// 1000, x = 850 gives 0.25.
float ramp(float x, float lo, float hi) {
    if (lo >= hi) return x > lo ? 1.0f : 0.0f;
    if (x <= lo) return 0.0f;
    if (x >= hi) return 1.0f;
    return (1.0f / (hi - lo)) * (x - lo);
}

}  // namespace

int32_t superCCDV1BlendClipped(int32_t red, int32_t green, int32_t blue, int32_t channel, float clip0, float clip1,
                               float clip2) {
    const int32_t own = channel == 0 ? red : channel == 1 ? green : blue;
    // A clip at or below 0 leaves no range to blend over.
    if (!(clip0 > 0) || !(clip1 > 0) || !(clip2 > 0)) return own;
    const float r = float(red), g = float(green), b = float(blue);
    // Both differences must reach a quarter of clip1 for full weight: with clip1 = 8000, g - r =
    // 1000 gives 0.5 and 2000 gives 1.
    const float tR = std::clamp((g - r) * (4.0f / clip1), 0.0f, 1.0f);
    const float tB = std::clamp((g - b) * (4.0f / clip1), 0.0f, 1.0f);
    const float w = tR * tB;
    const float halfR = (r + clip2) / 2.0f;
    const float rR = ramp(r, 0.8f * clip2, clip2);
    const float r2 = rR * halfR + (1.0f - rR) * r;
    const float rG = ramp(g, 0.8f * clip1, clip1);
    // The divisor is 2 - 0.4w, so it stays between 1.6 and 2. At w = 0, m is the mean of red and
    // blue; at w = 1 it is (0.6r + g) / 1.6.
    const float m = (r * (1.0f - 0.4f * w) + g * w + b * (1.0f - w)) / ((1.0f - 0.4f * w) + w + (1.0f - w));
    const float g2 = rG * m + (1.0f - rG) * g;
    const float rB = ramp(b, 0.8f * clip2, clip2);
    const float b2 = rB * halfR + (1.0f - rB) * b;
    const float h = (clip0 + clip2) / 2.0f;
    const float c = ramp(std::min(halfR, (b + clip0) / 2.0f), 0.8f * h, h);
    const float mine = channel == 0 ? r2 : channel == 1 ? g2 : b2;
    const float result = ((r2 + g2 + b2) * 0.33333334f) * c + (1.0f - c) * mine + 0.5f;
    // The negated tests also catch NaN; casting a float outside int32_t would be undefined.
    if (!(result > float(INT32_MIN)) || !(result < float(INT32_MAX))) return own;
    return int32_t(result);
}

// Writes the centre and one side, (size + 1) / 2 taps up to 16. A tap averages the Gaussian at its
// position and a third to either side; the scaling makes the centre plus twice the others equal 1.
void superCCDV1GaussianKernel(int32_t size, float* taps, float sigma) {
    const int32_t half = (size + 1) / 2;
    const float inv = 1.0f / sigma;
    const float norm = 0.3989423f * inv;
    auto g = [&](float t) { return norm * std::exp(-0.5f * (t * inv) * (t * inv)); };
    const float third = 0.33333334f;
    float k[16] = {};
    const int32_t n = std::clamp(half, 1, 16);
    k[0] = (g(third) + g(third) + g(0.0f)) / 3.0f;
    for (int32_t j = 1; j < n; ++j) k[j] = (g(float(j) - third) + g(float(j)) + g(float(j) + third)) / 3.0f;
    float total = k[0];
    for (int32_t j = 1; j < n; ++j) total += 2.0f * k[j];
    if (size <= 0) return;
    for (int32_t j = 0; j < n; ++j) taps[j] = k[j] * (1.0f / total);
}

// The dropped value has three others at or above it, so the answer is the second smallest of the
// four left. For 5, 1, 4, 2, 3 the pairs become (1, 5) and (2, 4); 1 gives way to e = 3, and
// min(3, 4) returns 3.
int32_t superCCDV1Median5(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
    // Order the pairs (a, b) and (c, d), drop the smaller of their minima, then the median of the rest.
    if (a > b) std::swap(a, b);
    if (c > d) std::swap(c, d);
    if (a < c) {
        a = e;
        if (a > b) std::swap(a, b);
    } else {
        c = e;
        if (c > d) std::swap(c, d);
    }
    // Now a <= b and c <= d; the median is the smaller of b, d and the larger of a, c.
    return a < c ? std::min(b, c) : std::min(a, d);
}

// Adds mirrored taps until the sum reaches about 0.9. Radius 2 means sigma 1: the sums are 0.399,
// 0.883 and 0.991, so k = 2 and the size is 5.
int32_t superCCDV1ChromaKernelSize(float radius) {
    const float sigma = radius * 0.5f;
    const float a = 1.0f / sigma;
    auto tap = [&](int k) { return std::exp(-0.5f * (float(k) * a) * (float(k) * a)) * a * 0.3989423f; };
    float sum = tap(0);
    int32_t k = 0;
    // At most four taps a side: the filters hold nine.
    while (k < 4 && (1.0f - sum) * 10.0f >= 1.0f) {
        ++k;
        sum += 2.0f * tap(k);
    }
    return std::max(3, 2 * k + 1);
}

// Source and destination must differ, since later cells still read the unfiltered neighbours. An
// unsupported size leaves the destination unwritten.
void superCCDV1GaussianRow(int32_t size, uint16_t* destination, const uint16_t* source, uint64_t count,
                           const uint32_t* halfTaps) {
    if ((size != 3 && size != 5 && size != 7 && size != 9) || count == 0) return;
    const int64_t h = (size - 1) / 2, last = int64_t(count) - 1;
    for (int64_t x = 0; x <= last; ++x)
        for (int c = 0; c < 3; ++c) {
            uint64_t sum = 0;
            for (int64_t k = -h; k <= h; ++k)
                sum += uint64_t(halfTaps[k < 0 ? -k : k]) * source[3 * std::clamp<int64_t>(x + k, 0, last) + c];
            destination[3 * x + c] = held16(sum >> 16);
        }
}

// Taps follow the rows in memory, so a caller with a ring has to rotate them. The low 16 bits of a
// tap count: 65536 would act as 0.
void superCCDV1GaussianColumn(int32_t size, const uint16_t* firstRow, uint64_t count, uint64_t strideBytes,
                              uint16_t* destination, const uint32_t* taps) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(firstRow);
    for (uint64_t i = 0; i < 3 * count; ++i) {
        uint64_t sum = 0;
        for (int32_t r = 0; r < size; ++r)
            sum += uint64_t(taps[r] & 0xFFFF) * reinterpret_cast<const uint16_t*>(base + uint64_t(r) * strideBytes)[i];
        destination[i] = held16(sum >> 16);
    }
}

void superCCDV1SharpenCoefficients(float sigma, uint16_t q[5]) {
    float k[5];
    superCCDV1GaussianKernel(9, k, sigma);
    // A very narrow kernel rounds its centre to 65536, which held16() keeps from wrapping to 0.
    for (int i = 0; i < 5; ++i) q[i] = held16(uint64_t(std::max(0.0, std::round(double(k[i]) * 65536.0))));
}

void superCCDV1BlurKernel3(uint16_t* ringRow, const uint16_t* source, uint64_t width, const uint16_t* q) {
    const int64_t last = int64_t(width) - 1;
    for (int64_t x = 0; x <= last; ++x) {
        uint64_t sum = 0;
        for (int64_t k = -4; k <= 4; ++k) sum += uint64_t(q[k < 0 ? -k : k]) * source[std::clamp<int64_t>(x + k, 0, last)];
        ringRow[x] = held16(sum >> 16);
    }
}

namespace {

// On entry the destination must hold the unblurred row. coefficients[s] belongs to ring slot s,
// not to a distance from the centre.
template <bool curve>
void columnKernel(const uint16_t* ring, uint64_t width, uint64_t stride, uint16_t* destination,
                  const uint16_t* coefficients, const superCCDV1SharpenParameters_s* p) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(ring);
    for (uint64_t x = 0; x < width; ++x) {
        uint64_t sum = 0;
        for (int s = 0; s < 9; ++s)
            sum += uint64_t(coefficients[s]) * reinterpret_cast<const uint16_t*>(base + uint64_t(s) * stride)[x];
        const int64_t b = int64_t(held16(sum >> 16));
        const int64_t o = destination[x];
        const int64_t d = o - b;
        const int64_t m = int64_t((uint64_t(d < 0 ? -d : d) * p->gain) >> std::min<uint32_t>(p->shift, 63));
        int64_t offset = m;
        if constexpr (curve) {
            // Past 65536 the curve is read at 65536.
            const int64_t m2 = std::min<int64_t>(2 * m, 65536);
            // Two Q12 lines, one from (0, 0) with slope0 and one ending at (65536, 65536) with
            // slope1; the lower one counts. With slopes 2.0 and 0.5, m = 8192 doubles to 16384,
            // the lines give 32768 and 40960, and the offset is 16384.
            const int64_t t = std::min<int64_t>(65536 - (((65536 - m2) * int64_t(p->slope1) + 2048) >> 12),
                                                (m2 * int64_t(p->slope0) + 2048) >> 12);
            offset = (t + 1) >> 1;
        }
        const int64_t v = std::clamp<int64_t>(d < 0 ? o - offset : o + offset, 0, 65535);
        // Samples arrive from sharpen() in the scale of sqrtTable, so the result is squared: 32768
        // becomes 16384.
        destination[x] = uint16_t((v * v) >> 16);
    }
}

}  // namespace

void superCCDV1BlurKernel4(const uint16_t* ring, uint64_t width, uint64_t stride, uint16_t* destination,
                           const uint16_t* coefficients, const superCCDV1SharpenParameters_s* p) {
    columnKernel<true>(ring, width, stride, destination, coefficients, p);
}

void superCCDV1BlurKernel6(const uint16_t* ring, uint64_t width, uint64_t stride, uint16_t* destination,
                           const uint16_t* coefficients, const superCCDV1SharpenParameters_s* p) {
    columnKernel<false>(ring, width, stride, destination, coefficients, p);
}

// May run in place: before row y is overwritten, the source rows up to y + 4 are already blurred
// into the ring.
void superCCDV1SeparableBlur(const uint16_t* source, uint64_t width, uint64_t height, uint64_t stride,
                             uint16_t* destination, uint16_t* ring, superCCDV1RowKernel rowKernel,
                             superCCDV1ColumnKernel columnKernel, const superCCDV1SharpenParameters_s* p,
                             float sigma) {
    if (width == 0 || height == 0) return;
    uint16_t q[5];
    superCCDV1SharpenCoefficients(sigma, q);
    auto row = [&](const void* base, int64_t r) {
        return reinterpret_cast<uint16_t*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(base)) + uint64_t(r) * stride);
    };
    // Source row k (held to the plane) lives in slot (k + 4) mod 9; output row y reads rows y - 4 .. y + 4.
    const int64_t H = int64_t(height);
    auto slotOf = [](int64_t k) { return int(((k + 4) % 9 + 9) % 9); };
    rowKernel(row(ring, slotOf(0)), row(source, 0), width, q);
    for (int64_t k = -4; k < 0; ++k) std::copy_n(row(ring, slotOf(0)), width, row(ring, slotOf(k)));
    int64_t filled = 0;  // the highest virtual row in the ring
    for (int64_t y = 0; y < H; ++y) {
        while (filled < y + 4) {
            ++filled;
            if (filled < H)
                rowKernel(row(ring, slotOf(filled)), row(source, filled), width, q);
            else
                std::copy_n(row(ring, slotOf(filled - 1)), width, row(ring, slotOf(filled)));
        }
        uint16_t c[9];
        for (int s = 0; s < 9; ++s) {
            // Turns slot s into its distance from row y. For y = 1 the centre is slot 5, and slot
            // 0, now holding row 5, gets k = 4.
            int k = ((s - slotOf(y)) % 9 + 9) % 9;
            if (k > 4) k -= 9;
            c[s] = q[k < 0 ? -k : k];
        }
        if (source != destination) std::copy_n(row(source, y), width, row(destination, y));
        columnKernel(ring, width, stride, row(destination, y), c, p);
    }
}

// Expresses intensity as gain / 2^shift, halving the gain towards 16 bits. Intensity 3.0 starts at
// 196608 and halves twice: gain 49152, shift 14. Outside high mode the slopes stay 0, and
// superCCDV1BlurKernel6() doesn't read them.
superCCDV1SharpenParameters_s superCCDV1SharpenAmount(float intensity, float slope0, float slope1, bool highMode) {
    superCCDV1SharpenParameters_s p{};
    float a = std::max(0.0f, intensity) * 65536.0f;
    uint32_t shift = 16;
    while (std::roundf(a) > 65535.0f && shift > 0) {
        a *= 0.5f;
        --shift;
    }
    p.gain = uint32_t(std::min(std::roundf(a), 4294967295.0f));
    p.shift = shift;
    if (highMode) {
        p.slope0 = uint32_t(std::clamp(std::round(double(slope0) * 4096.0), 0.0, 4294967295.0));
        p.slope1 = uint32_t(std::clamp(std::round(double(slope1) * 4096.0), 0.0, 4294967295.0));
    }
    return p;
}
