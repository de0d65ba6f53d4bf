// Kernels of the method-1 engine: Gaussian taps, the highlight estimate of one site, the half-size blur's
// row and column passes, five-point smoothing, and the separable 9-tap blur with its sharpening kernels.
// Vector forms give the portable results.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "recon/legacy/BayerV1Stages.h"
#include "recon/legacy/LegacyCommon.h"
#include "recon/legacy/LegacySIMD.h"

namespace {

using i64 = int64_t;
using u64 = uint64_t;
namespace vx = legacy::simd;

u64 heldSum(u64 sum) { return std::min<u64>(sum >> 16, 65535); }

// clamp(((|d| x m1) >> s1) - t, 0, 65535): the edge mask of a detail magnitude.
i64 edgeMask(i64 a, const bayerV1SharpenParams_s& p) {
    return std::clamp<i64>(i64((u64(a) * p.m1) >> (p.s1 & 0xFF)) - p.t, 0, 65535);
}

// The sharpened square-root value c by its detail d and mask, squared back.
uint16_t sharpenedSample(i64 c, i64 d, i64 mask, const bayerV1SharpenParams_s& p) {
    const u64 a = u64(d < 0 ? -d : d);
    const u64 e = (((a * p.m0) >> (p.s0 & 0xFF)) * u64(mask)) >> 16;
    const i64 v = d >= 0 ? std::min<i64>(c + i64(std::min<u64>(e, 65535)), 65535)
                         : std::max<i64>(c - i64(std::min<u64>(e, 65535)), 0);
    return uint16_t((v * v) >> 16);
}

// Row convolution with the five one-sided taps, ends repeated.
uint16_t rowSum(const uint16_t* src, i64 columns, i64 x, const uint16_t taps[5]) {
    u64 sum = 0;
    for (int j = -4; j <= 4; ++j) sum += u64(taps[std::abs(j)]) * src[std::clamp<i64>(x + j, 0, columns - 1)];
    return uint16_t(heldSum(sum));
}

void convolveRow(uint16_t* dst, const uint16_t* src, i64 columns, const uint16_t taps[5]) {
    for (i64 x = 0; x < columns; ++x) dst[x] = rowSum(src, columns, x, taps);
}

void convolveRowSIMD(uint16_t* dst, const uint16_t* src, i64 columns, const uint16_t taps[5]) {
    if (columns < 16) return convolveRow(dst, src, columns, taps);
    __m128i tap[9];
    for (int k = 0; k < 9; ++k) tap[k] = _mm_set1_epi16(int16_t(taps[std::abs(k - 4)]));
    for (i64 x = 0; x < 4; ++x) dst[x] = rowSum(src, columns, x, taps);
    i64 x = 4;
    for (; x + 8 + 4 <= columns; x += 8) {
        __m128i v[9];
        for (int k = 0; k < 9; ++k) v[k] = vx::load8(src + x + k - 4);
        vx::store8(dst + x, vx::weightedSum<9>(v, tap));
    }
    for (; x < columns; ++x) dst[x] = rowSum(src, columns, x, taps);
}

// The column sum of the nine ring rows for sample x.
uint16_t columnSum(const uint16_t* ring, i64 rowSamples, i64 x, const uint16_t taps[9]) {
    u64 sum = 0;
    for (int j = 0; j < 9; ++j) sum += u64(taps[j]) * ring[j * rowSamples + x];
    return uint16_t(heldSum(sum));
}

__m128i columnSum8(const uint16_t* ring, i64 rowSamples, i64 x, const __m128i tap[9]) {
    __m128i v[9];
    for (int j = 0; j < 9; ++j) v[j] = vx::load8(ring + j * rowSamples + x);
    return vx::weightedSum<9>(v, tap);
}

// The vector forms need 16-bit gains and a threshold within 2^24.
bool sharpenFitsVectors(const bayerV1SharpenParams_s& p) {
    return p.m0 <= 65535 && p.m1 <= 65535 && p.s0 <= 31 && p.s1 <= 31 && p.t >= -(1 << 24) && p.t <= (1 << 24);
}

// ((|d| x m) >> s) for eight lanes of |d| as two vectors of four u32.
inline void scaledMagnitude(__m128i a, uint32_t m, uint32_t s, __m128i& lo, __m128i& hi) {
    vx::multiply16(a, _mm_set1_epi16(int16_t(uint16_t(m))), lo, hi);
    const __m128i count = _mm_cvtsi32_si128(int(s));
    lo = _mm_srl_epi32(lo, count);
    hi = _mm_srl_epi32(hi, count);
}

inline __m128i edgeMask8(__m128i a, const bayerV1SharpenParams_s& p) {
    __m128i lo, hi;
    scaledMagnitude(a, p.m1, p.s1, lo, hi);
    const __m128i t = _mm_set1_epi32(p.t);
    // Beyond 2^30 the mask is at its limit whatever the threshold.
    lo = _mm_sub_epi32(vx::holdU32(lo, 1 << 30), t);
    hi = _mm_sub_epi32(vx::holdU32(hi, 1 << 30), t);
    return vx::packHeld(lo, hi);
}

// The sharpened and squared values of eight lanes: c against the blurred b, with the mask.
inline __m128i sharpened8(__m128i c, __m128i b, __m128i mask, const bayerV1SharpenParams_s& p) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i above = _mm_subs_epu16(c, b), below = _mm_subs_epu16(b, c);
    const __m128i a = _mm_or_si128(above, below);
    __m128i ylo, yhi;
    scaledMagnitude(a, p.m0, p.s0, ylo, yhi);
    // e = (y x mask) >> 16 with y split into 16-bit halves, held at 65535.
    const __m128i yHigh = vx::packHeld(_mm_srli_epi32(ylo, 16), _mm_srli_epi32(yhi, 16));
    const __m128i low16 = _mm_set1_epi32(0xFFFF);
    const __m128i yLow = vx::packHeld(_mm_and_si128(ylo, low16), _mm_and_si128(yhi, low16));
    __m128i plo, phi;
    vx::multiply16(yHigh, mask, plo, phi);
    const __m128i part = _mm_mulhi_epu16(yLow, mask);
    plo = _mm_add_epi32(plo, vx::low32(part));
    phi = _mm_add_epi32(phi, vx::high32(part));
    const __m128i e = vx::packHeld(vx::holdU32(plo, 65535), vx::holdU32(phi, 65535));
    const __m128i negative = _mm_cmpeq_epi16(above, zero);
    const __m128i v = vx::select(negative, _mm_subs_epu16(c, e), _mm_adds_epu16(c, e));
    return _mm_mulhi_epu16(v, v);
}

}  // namespace

void bayerV1GaussianKernel(uint32_t n, float* out, float sigma) {
    const uint32_t m = std::min<uint32_t>((n + 1) / 2, 8);
    const float s = 1.0f / sigma;
    const double c = double(s) * 0.39894228;
    auto G = [&](float x) {
        const float a = x * s;
        return float(std::exp(-0.5 * double(a) * double(a)) * c);
    };
    const float third = 0.33333334f;
    float k[8];
    k[0] = (2.0f * G(third) + G(0.0f)) / 3.0f;
    float inner = 0.0f;
    for (uint32_t i = 1; i < m; ++i) {
        const float x = float(i);
        k[i] = (G(x + third) + (G(x) + G(x - third))) / 3.0f;
        inner += k[i];
    }
    const float reciprocal = 1.0f / (k[0] + 2.0f * inner);
    for (uint32_t i = 0; i < m; ++i) out[i] = k[i] * reciprocal;
}

uint32_t bayerV1ChromaBlurSize(float sigma) {
    const double sd = sigma;
    auto G = [&](double x) { return std::exp(-x * x / (2.0 * sd * sd)) / (sd * std::sqrt(2.0 * M_PI)); };
    uint32_t n = 1;
    float sum = float(G(0));
    // Beyond nine taps the size is held at nine.
    for (uint32_t i = 1; !((1.0f - sum) * 10.0f < 1.0f) && n < 9; ++i) {
        sum = float(double(sum) + 2.0 * G(double(i)));
        n += 2;
    }
    return std::clamp<uint32_t>(n, 3, 9);
}

int32_t bayerV1HighlightSiteEstimate(int32_t mode, int32_t a, int32_t g, int32_t b, int32_t v, int32_t channel,
                                     const float* toFloat, const float* weights, const float* ramp,
                                     const bayerV1HighlightParams_s* block) {
    const float fa = toFloat[a], fg = toFloat[g], fb = toFloat[b], fv = toFloat[v];
    float est;
    if (g > a && g > b) {
        const float w = weights[g - a] * weights[g - b];
        const float wr = 1.0f - 0.4f * w, wb = 1.0f - w;
        est = (fb * wb + (fg * w + fa * wr)) / ((wr + w) + wb);
    } else {
        est = (fa + fb) * 0.5f;
    }
    float result;
    if (mode == 0) {
        result = (est - fv) * ramp[v] + (fv + 0.5f);
    } else {
        const float hA = (fa + block->clipBlue) * 0.5f, hB = (fb + block->clipRed) * 0.5f;
        const float low = std::min(hA, hB);
        const float ra = block->rampBlue[a], rg = block->rampGreen[g], rb = block->rampBlue[b];
        const float a2 = ra * hA + (1.0f - ra) * fa;
        const float g2 = est * rg + fg * (1.0f - rg);
        const float b2 = hA * rb + (1.0f - rb) * fb;
        const float q = block->meanLow >= low ? 0.0f
                        : low >= block->clipMean ? 1.0f
                                                 : (low - block->meanLow) * block->inverseRange;
        const float s = channel == 0 ? a2 : channel == 1 ? g2 : b2;
        result = ((a2 + g2) + b2) * 0.33333334f * q + (1.0f - q) * s + 0.5f;
    }
    // The site holds a 16-bit sample.
    return int32_t(std::clamp(std::trunc(result), 0.0f, 65535.0f));
}

void bayerV1ChromaBlurRowPass(uint32_t n, uint16_t* dst, const uint16_t* src, uint64_t pixels, const uint32_t taps[5]) {
    if (n != 3 && n != 5 && n != 7 && n != 9) return;
    const i64 h = (n - 1) / 2, P = i64(pixels);
    for (i64 x = 0; x < P; ++x)
        for (int ch = 0; ch < 3; ++ch) {
            u64 sum = 0;
            for (i64 j = -h; j <= h; ++j) sum += u64(taps[std::abs(j)]) * src[3 * std::clamp<i64>(x + j, 0, P - 1) + ch];
            dst[3 * x + ch] = uint16_t(heldSum(sum));
        }
}

void bayerV1ChromaBlurRowPassSIMD(uint32_t n, uint16_t* dst, const uint16_t* src, uint64_t pixels,
                                  const uint32_t taps[5]) {
    const i64 h = (n - 1) / 2, P = i64(pixels);
    if ((n != 3 && n != 5 && n != 7 && n != 9) || P < 8 || P < 2 * h + 4 || taps[0] > 65535)
        return bayerV1ChromaBlurRowPass(n, dst, src, pixels, taps);
    // The pixels whose taps all fall inside the row, eight samples at a time; the rest as the portable form.
    __m128i tap[9];
    for (i64 j = -h; j <= h; ++j) tap[j + h] = _mm_set1_epi16(int16_t(uint16_t(taps[std::abs(j)])));
    const i64 first = 3 * h, end = 3 * (P - h);
    i64 s = first;
    for (; s + 8 <= end; s += 8) {
        __m128i v[9];
        for (i64 j = -h; j <= h; ++j) v[j + h] = vx::load8(src + s + 3 * j);
        __m128i r;
        switch (n) {
            case 3: r = vx::weightedSum<3>(v, tap); break;
            case 5: r = vx::weightedSum<5>(v, tap); break;
            case 7: r = vx::weightedSum<7>(v, tap); break;
            default: r = vx::weightedSum<9>(v, tap); break;
        }
        vx::store8(dst + s, r);
    }
    auto scalarSample = [&](i64 i) {
        const i64 x = i / 3, ch = i % 3;
        u64 sum = 0;
        for (i64 j = -h; j <= h; ++j) sum += u64(taps[std::abs(j)]) * src[3 * std::clamp<i64>(x + j, 0, P - 1) + ch];
        dst[i] = uint16_t(heldSum(sum));
    };
    for (i64 i = 0; i < first; ++i) scalarSample(i);
    for (i64 i = s; i < 3 * P; ++i) scalarSample(i);
}

void bayerV1ChromaBlurColumnPass(uint32_t n, const uint16_t* ring, uint64_t pixels, uint64_t ringRowBytes,
                                 uint16_t* dst, const uint32_t taps[9]) {
    const u64 rowSamples = ringRowBytes / 2;
    for (u64 i = 0; i < 3 * pixels; ++i) {
        u64 sum = 0;
        for (uint32_t j = 0; j < n; ++j) sum += u64(taps[j] & 0xFFFF) * ring[j * rowSamples + i];
        dst[i] = uint16_t(heldSum(sum));
    }
}

void bayerV1ChromaBlurColumnPassSIMD(uint32_t n, const uint16_t* ring, uint64_t pixels, uint64_t ringRowBytes,
                                     uint16_t* dst, const uint32_t taps[9]) {
    const u64 rowSamples = ringRowBytes / 2;
    __m128i tap[9];
    for (uint32_t j = 0; j < n; ++j) tap[j] = _mm_set1_epi16(int16_t(uint16_t(taps[j] & 0xFFFF)));
    u64 i = 0;
    for (; i + 8 <= 3 * pixels; i += 8) {
        __m128i v[9];
        for (uint32_t j = 0; j < n; ++j) v[j] = vx::load8(ring + j * rowSamples + i);
        __m128i r;
        switch (n) {
            case 3: r = vx::weightedSum<3>(v, tap); break;
            case 5: r = vx::weightedSum<5>(v, tap); break;
            case 7: r = vx::weightedSum<7>(v, tap); break;
            default: r = vx::weightedSum<9>(v, tap); break;
        }
        vx::store8(dst + i, r);
    }
    for (; i < 3 * pixels; ++i) {
        u64 sum = 0;
        for (uint32_t j = 0; j < n; ++j) sum += u64(taps[j] & 0xFFFF) * ring[j * rowSamples + i];
        dst[i] = uint16_t(heldSum(sum));
    }
}

void bayerV1SmoothKernel(int32_t columns, uint32_t rows, int32_t rowBytes, const uint16_t* src, uint16_t* dst) {
    const i64 W = columns, H = rows, s = rowBytes / 2;
    for (i64 y = 0; y < H; ++y) {
        const uint16_t* row = src + y * s;
        const uint16_t* up = y > 0 ? row - s : row;
        const uint16_t* down = y + 1 < H ? row + s : row;
        uint16_t* out = dst + y * s;
        for (i64 x = 0; x < W; ++x) {
            const i64 left = x > 0 ? row[x - 1] : row[x], right = x + 1 < W ? row[x + 1] : row[x];
            out[x] = uint16_t((4 * i64(row[x]) + up[x] + down[x] + left + right + 4) >> 3);
        }
    }
}

void bayerV1GainMantissa(float gain, uint32_t& m, uint32_t& s) {
    float x = std::max(0.0f, gain) * 65536.0f;
    s = 16;
    float r = std::round(x);
    while (r > 65535.0f && s > 0) {
        x = x / 2.0f;
        --s;
        r = std::round(x);
    }
    m = uint32_t(r);
}

void bayerV1SeparableBlur(const uint16_t* src, uint64_t columns, uint64_t rows, uint64_t rowBytes, uint16_t* dst,
                          uint16_t* ring, bayerV1RowKernel rowKernel, bayerV1ColumnKernel columnKernel,
                          bayerV1SharpenParams_s* p, float sigma) {
    if (columns == 0 || rows == 0) return;
    float k[5];
    bayerV1GaussianKernel(9, k, sigma);
    uint16_t w[5];
    // A tap that rounds to 65536 is held at 65535.
    for (int i = 0; i < 5; ++i) w[i] = uint16_t(legacy::roundHeld(double(k[i]) * 65536.0, 0, 65535));
    const u64 rowSamples = rowBytes / 2;
    const i64 R = i64(rows);
    // Virtual row v (-4 .. rows + 3) lives in ring slot (v + 4) mod 9 and holds the filtered row clamp(v).
    auto slot = [](i64 v) { return int((v + 4) % 9); };
    auto ringRow = [&](i64 v) { return ring + u64(slot(v)) * rowSamples; };
    rowKernel(ringRow(0), src, uint32_t(columns), w, p);
    for (i64 v = -4; v < 0; ++v) std::memcpy(ringRow(v), ringRow(0), columns * 2);
    i64 filled = 0;
    for (i64 y = 0; y < R; ++y) {
        while (filled < y + 4) {
            ++filled;
            if (filled < R) rowKernel(ringRow(filled), src + u64(filled) * rowSamples, uint32_t(columns), w, p);
            else std::memcpy(ringRow(filled), ringRow(R - 1), columns * 2);
        }
        uint16_t taps[9];
        for (int j = 0; j < 9; ++j) taps[slot(y - 4 + j)] = w[std::abs(j - 4)];
        columnKernel(ring, int32_t(columns), int32_t(rowBytes), dst + u64(y) * rowSamples, taps, p);
    }
}

// ---- row kernels ----

void bayerV1BlurKernel6(uint16_t* dst, const uint16_t* src, uint32_t columns, const uint16_t taps[5],
                        bayerV1SharpenParams_s*) {
    convolveRow(dst, src, columns, taps);
}

void bayerV1BlurKernel4(uint16_t* dst, const uint16_t* src, uint32_t columns, const uint16_t taps[5],
                        bayerV1SharpenParams_s*) {
    convolveRowSIMD(dst, src, columns, taps);
}

void bayerV1BlurKernel9(uint16_t* dst, const uint16_t* src, uint32_t columns, const uint16_t taps[5],
                        bayerV1SharpenParams_s* p) {
    for (uint32_t x = 0; x < columns; ++x) p->maskRow[x] = uint16_t(edgeMask(std::abs(i64(src[x]) - p->rowCursor[x]), *p));
    convolveRow(dst, p->maskRow, columns, taps);
    p->rowCursor += p->rowBytes / 2;
}

void bayerV1BlurKernel1(uint16_t* dst, const uint16_t* src, uint32_t columns, const uint16_t taps[5],
                        bayerV1SharpenParams_s* p) {
    if (!sharpenFitsVectors(*p)) return bayerV1BlurKernel9(dst, src, columns, taps, p);
    uint32_t x = 0;
    for (; x + 8 <= columns; x += 8) {
        const __m128i c = vx::load8(src + x), b = vx::load8(p->rowCursor + x);
        vx::store8(p->maskRow + x, edgeMask8(_mm_or_si128(_mm_subs_epu16(c, b), _mm_subs_epu16(b, c)), *p));
    }
    for (; x < columns; ++x) p->maskRow[x] = uint16_t(edgeMask(std::abs(i64(src[x]) - p->rowCursor[x]), *p));
    convolveRowSIMD(dst, p->maskRow, columns, taps);
    p->rowCursor += p->rowBytes / 2;
}

// ---- column kernels ----

void bayerV1BlurKernel8(const uint16_t* ring, int32_t columns, int32_t rowBytes, uint16_t* dst, const uint16_t taps[9],
                        bayerV1SharpenParams_s*) {
    for (i64 x = 0; x < columns; ++x) dst[x] = columnSum(ring, rowBytes / 2, x, taps);
}

void bayerV1BlurKernel5(const uint16_t* ring, int32_t columns, int32_t rowBytes, uint16_t* dst, const uint16_t taps[9],
                        bayerV1SharpenParams_s*) {
    __m128i tap[9];
    for (int j = 0; j < 9; ++j) tap[j] = _mm_set1_epi16(int16_t(taps[j]));
    i64 x = 0;
    for (; x + 8 <= columns; x += 8) vx::store8(dst + x, columnSum8(ring, rowBytes / 2, x, tap));
    for (; x < columns; ++x) dst[x] = columnSum(ring, rowBytes / 2, x, taps);
}

void bayerV1BlurKernel7(const uint16_t* ring, int32_t columns, int32_t rowBytes, uint16_t* dst, const uint16_t taps[9],
                        bayerV1SharpenParams_s* p) {
    for (i64 x = 0; x < columns; ++x) {
        const i64 c = dst[x], d = c - columnSum(ring, rowBytes / 2, x, taps);
        dst[x] = sharpenedSample(c, d, edgeMask(std::abs(d), *p), *p);
    }
}

void bayerV1BlurKernel2(const uint16_t* ring, int32_t columns, int32_t rowBytes, uint16_t* dst, const uint16_t taps[9],
                        bayerV1SharpenParams_s* p) {
    if (!sharpenFitsVectors(*p)) return bayerV1BlurKernel7(ring, columns, rowBytes, dst, taps, p);
    __m128i tap[9];
    for (int j = 0; j < 9; ++j) tap[j] = _mm_set1_epi16(int16_t(taps[j]));
    i64 x = 0;
    for (; x + 8 <= columns; x += 8) {
        const __m128i c = vx::load8(dst + x), b = columnSum8(ring, rowBytes / 2, x, tap);
        const __m128i mask = edgeMask8(_mm_or_si128(_mm_subs_epu16(c, b), _mm_subs_epu16(b, c)), *p);
        vx::store8(dst + x, sharpened8(c, b, mask, *p));
    }
    for (; x < columns; ++x) {
        const i64 c = dst[x], d = c - columnSum(ring, rowBytes / 2, x, taps);
        dst[x] = sharpenedSample(c, d, edgeMask(std::abs(d), *p), *p);
    }
}

void bayerV1BlurKernel10(const uint16_t* ring, int32_t columns, int32_t rowBytes, uint16_t* dst,
                         const uint16_t taps[9], bayerV1SharpenParams_s* p) {
    for (i64 x = 0; x < columns; ++x) {
        const i64 c = dst[x], d = c - p->columnCursor[x];
        dst[x] = sharpenedSample(c, d, columnSum(ring, rowBytes / 2, x, taps), *p);
    }
    p->columnCursor += p->rowBytes / 2;
}

void bayerV1BlurKernel3(const uint16_t* ring, int32_t columns, int32_t rowBytes, uint16_t* dst, const uint16_t taps[9],
                        bayerV1SharpenParams_s* p) {
    if (!sharpenFitsVectors(*p)) return bayerV1BlurKernel10(ring, columns, rowBytes, dst, taps, p);
    __m128i tap[9];
    for (int j = 0; j < 9; ++j) tap[j] = _mm_set1_epi16(int16_t(taps[j]));
    i64 x = 0;
    for (; x + 8 <= columns; x += 8) {
        const __m128i c = vx::load8(dst + x), b = vx::load8(p->columnCursor + x);
        vx::store8(dst + x, sharpened8(c, b, columnSum8(ring, rowBytes / 2, x, tap), *p));
    }
    for (; x < columns; ++x) {
        const i64 c = dst[x], d = c - p->columnCursor[x];
        dst[x] = sharpenedSample(c, d, columnSum(ring, rowBytes / 2, x, taps), *p);
    }
    p->columnCursor += p->rowBytes / 2;
}
