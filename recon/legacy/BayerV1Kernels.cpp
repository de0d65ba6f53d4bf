// Kernels of the method-1 engine: Gaussian taps, the highlight estimate of one site, the half-size blur's
// row and column passes, five-point smoothing, and the separable 9-tap blur with its sharpening kernels.
// Vector forms give the portable results.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "recon/legacy/BayerV1Stages.h"
#include "recon/legacy/LegacyCommon.h"

namespace {

using i64 = int64_t;
using u64 = uint64_t;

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

// The column sum of the nine ring rows for sample x.
uint16_t columnSum(const uint16_t* ring, i64 rowSamples, i64 x, const uint16_t taps[9]) {
    u64 sum = 0;
    for (int j = 0; j < 9; ++j) sum += u64(taps[j]) * ring[j * rowSamples + x];
    return uint16_t(heldSum(sum));
}

// The vector forms need 16-bit gains and a threshold within 2^24.
bool sharpenFitsVectors(const bayerV1SharpenParams_s& p) {
    return p.m0 <= 65535 && p.m1 <= 65535 && p.s0 <= 31 && p.s1 <= 31 && p.t >= -(1 << 24) && p.t <= (1 << 24);
}

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/legacy/BayerV1KernelsVector.inc"
#include "platform/simd/ForEachTarget.h"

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
    TELMORA_SIMD_CHOOSE(simd::activeTarget(), chromaBlurRowPass)(n, dst, src, pixels, taps);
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
    TELMORA_SIMD_CHOOSE(simd::activeTarget(), chromaBlurColumnPass)(n, ring, pixels, ringRowBytes, dst, taps);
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
                        bayerV1SharpenParams_s* p) {
    TELMORA_SIMD_CHOOSE(simd::activeTarget(), blurKernel4)(dst, src, columns, taps, p);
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
    TELMORA_SIMD_CHOOSE(simd::activeTarget(), blurKernel1)(dst, src, columns, taps, p);
}

// ---- column kernels ----

void bayerV1BlurKernel8(const uint16_t* ring, int32_t columns, int32_t rowBytes, uint16_t* dst, const uint16_t taps[9],
                        bayerV1SharpenParams_s*) {
    for (i64 x = 0; x < columns; ++x) dst[x] = columnSum(ring, rowBytes / 2, x, taps);
}

void bayerV1BlurKernel5(const uint16_t* ring, int32_t columns, int32_t rowBytes, uint16_t* dst, const uint16_t taps[9],
                        bayerV1SharpenParams_s* p) {
    TELMORA_SIMD_CHOOSE(simd::activeTarget(), blurKernel5)(ring, columns, rowBytes, dst, taps, p);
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
    TELMORA_SIMD_CHOOSE(simd::activeTarget(), blurKernel2)(ring, columns, rowBytes, dst, taps, p);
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
    TELMORA_SIMD_CHOOSE(simd::activeTarget(), blurKernel3)(ring, columns, rowBytes, dst, taps, p);
}
