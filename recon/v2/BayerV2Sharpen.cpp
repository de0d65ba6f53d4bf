// Edge sharpening of the green plane in the square-root domain: a separable 9-tap Gaussian blur through a
// ring of nine filtered rows, the detail amplified through a soft limit and weighted by an edge measure
// above the local noise (per pixel, or smoothed into a mask), then squared back.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "recon/v2/BayerV2Context.h"

namespace {

using i64 = int64_t;
using u64 = uint64_t;

struct passParams_s {
    const bayerV2SharpenParams_s* p;
    uint64_t width;
    const uint16_t* blur;      // the blurred plane
    const uint16_t* blurRows;  // the row passes' cursor into it
    uint64_t rowBytes;
    uint16_t* edgeRow;
    uint16_t* sums;  // one row of the vector column passes' sums
};

using rowPass = void (*)(uint16_t* ringRow, const uint16_t* source, const uint16_t* kernel, passParams_s& q);
using columnPass = void (*)(uint16_t* const slots[9], uint16_t* destination, const uint16_t* kernel, int64_t row,
                            passParams_s& q);

// Step 4: the row filtered with the edge samples repeated.
void filterRow(uint16_t* out, const uint16_t* in, uint64_t width, const uint16_t* kernel) {
    const i64 W = i64(width);
    for (i64 x = 0; x < W; ++x) {
        u64 sum = 0;
        for (int k = -4; k <= 4; ++k) sum += u64(kernel[std::abs(k)]) * in[std::clamp<i64>(x + k, 0, W - 1)];
        out[x] = uint16_t(std::min<u64>(sum >> 16, 65535));
    }
}

// Step 6: one pixel of the vertical filter; the weights of the nine slots in slot order.
inline uint16_t filterColumn(uint16_t* const slots[9], const uint16_t* weights, uint64_t x) {
    u64 sum = 0;
    for (int k = 0; k < 9; ++k) sum += u64(weights[k]) * slots[k][x];
    return uint16_t(std::min<u64>(sum >> 16, 65535));
}

inline uint16_t edgeMeasure(const bayerV2SharpenParams_s& p, i64 s, i64 b) {
    const i64 n = p.noiseTable[b];
    const u64 over = u64(std::max<i64>(std::abs(s - b) - n, 0));
    return uint16_t(std::min<u64>((over * p.edgeGain) >> p.edgeShift, 65535));
}

// Steps 8 and 9: the sharpened value, squared back.
inline uint16_t sharpened(const bayerV2SharpenParams_s& p, i64 s, i64 b, i64 w) {
    const i64 d = s - b;
    const i64 delta = (i64(p.limitTable[std::abs(d)]) * w) >> 16;
    const i64 v = std::clamp<i64>(d >= 0 ? s + delta : s - delta, 0, 65535);
    return uint16_t((v * v + 32768) >> 16);
}

void bayerV2SharpenFilterPass1(uint16_t* ring, const uint16_t* src, const uint16_t* kernel, passParams_s& q) {
    filterRow(ring, src, q.width, kernel);
}

using rowFilter = void (*)(uint16_t* out, const uint16_t* in, uint64_t width, const uint16_t* kernel);

// Pass 2 by a row filter: the edge measure of the row against the blurred row, then filtered.
void edgeRowFiltered(rowFilter filter, uint16_t* ring, const uint16_t* src, const uint16_t* kernel, passParams_s& q) {
    for (uint64_t x = 0; x < q.width; ++x) q.edgeRow[x] = edgeMeasure(*q.p, src[x], q.blurRows[x]);
    q.blurRows = v2Row(q.blurRows, q.rowBytes, 1);
    filter(ring, q.edgeRow, q.width, kernel);
}

void bayerV2SharpenFilterPass2(uint16_t* ring, const uint16_t* src, const uint16_t* kernel, passParams_s& q) {
    edgeRowFiltered(filterRow, ring, src, kernel, q);
}

void bayerV2SharpenFilterPass3(uint16_t* const slots[9], uint16_t* dst, const uint16_t* kernel, int64_t, passParams_s& q) {
    for (uint64_t x = 0; x < q.width; ++x) dst[x] = filterColumn(slots, kernel, x);
}

void bayerV2SharpenFilterPass4(uint16_t* const slots[9], uint16_t* dst, const uint16_t* kernel, int64_t, passParams_s& q) {
    for (uint64_t x = 0; x < q.width; ++x) {
        const i64 b = filterColumn(slots, kernel, x), s = dst[x];
        dst[x] = sharpened(*q.p, s, b, edgeMeasure(*q.p, s, b));
    }
}

void bayerV2SharpenFilterPass5(uint16_t* const slots[9], uint16_t* dst, const uint16_t* kernel, int64_t row, passParams_s& q) {
    const uint16_t* blur = v2Row(q.blur, q.rowBytes, row);
    for (uint64_t x = 0; x < q.width; ++x) dst[x] = sharpened(*q.p, dst[x], blur[x], filterColumn(slots, kernel, x));
}

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/v2/BayerV2SharpenVector.inc"
#include "platform/simd/ForEachTarget.h"

namespace {

// The passes of one kernel: the vector forms where the processor has them and the kernel's taps keep the
// 32-bit sums exact.
struct passes_s {
    rowPass rows1, rows2;
    columnPass columns3, columns4, columns5;
};

passes_s passesFor(bool vector, simd::Target target, const uint16_t* kernel) {
    uint32_t sum = kernel[0];
    for (int k = 1; k <= 4; ++k) sum += 2u * kernel[k];
    if (vector && sum <= 65537)
        return {TELMORA_SIMD_CHOOSE(target, pass1), TELMORA_SIMD_CHOOSE(target, pass2), TELMORA_SIMD_CHOOSE(target, pass3),
                TELMORA_SIMD_CHOOSE(target, pass4), TELMORA_SIMD_CHOOSE(target, pass5)};
    return {bayerV2SharpenFilterPass1, bayerV2SharpenFilterPass2, bayerV2SharpenFilterPass3, bayerV2SharpenFilterPass4,
            bayerV2SharpenFilterPass5};
}

// Step 5: a separable run over the rectangle; source and destination may be one plane.
void separableRun(const uint16_t* source, uint64_t rows, uint64_t rowBytes, uint16_t* destination, uint16_t* ring,
                  const uint16_t* kernel, rowPass horizontal, columnPass vertical, passParams_s& q) {
    uint16_t* slots[9];
    for (int k = 0; k < 9; ++k) slots[k] = v2Row(ring, rowBytes, k);
    const i64 R = i64(rows);
    horizontal(slots[4], source, kernel, q);
    for (int k = 0; k < 4; ++k) std::copy(slots[4], slots[4] + q.width, slots[k]);
    for (i64 r = 1; r < R + 4; ++r) {
        uint16_t* slot = slots[(r + 4) % 9];
        if (r < R)
            horizontal(slot, v2Row(source, rowBytes, r), kernel, q);
        else
            std::copy(slots[(r + 3) % 9], slots[(r + 3) % 9] + q.width, slot);
        if (r >= 4) vertical(slots, v2Row(destination, rowBytes, r - 4), kernel + (9 - r % 9) % 9, r - 4, q);
    }
}

}  // namespace

void bayerV2GaussianKernel(float out[5], float sigma) {
    const float inv = 1.0f / sigma;
    const double a = double(inv) * 0.39894228;
    auto g = [&](float t) {
        const float u = t * inv;
        return float(std::exp((double(u) * -0.5) * double(u)) * a);
    };
    const float third = 0.33333334f;
    out[0] = float((double(g(0.0f)) + 2.0 * double(g(third))) / 3.0);
    for (int k = 1; k <= 4; ++k) {
        const float fk = float(k);
        out[k] = (g(fk + third) + (g(fk) + g(fk - third))) / 3.0f;
    }
    float sum = out[0];
    for (int k = 1; k <= 4; ++k) sum += 2.0f * out[k];
    const float scale = 1.0f / sum;
    for (int k = 0; k < 5; ++k) out[k] *= scale;
}

void bayerV2SharpenEdges(const bayerV2Context_s* c, bayerV2Workspace_s* w) { bayerV2SharpenRect(c->sharpen, w->sharpen); }

void bayerV2SharpenRect(const bayerV2SharpenParams_s& p, const bayerV2SharpenRect_s& r) {
    if (r.width == 0 || r.rows == 0) return;
    for (uint64_t y = 0; y < r.rows; ++y) {
        const uint16_t* in = v2Row(r.source, r.rowBytes, i64(y));
        uint16_t* out = v2Row(r.target, r.rowBytes, i64(y));
        for (uint64_t x = 0; x < r.width; ++x) out[x] = p.sqrtTable[in[x]];
    }
    passParams_s q{&p, r.width, r.blur, r.blur, r.rowBytes, r.edgeRow, r.sums};
    const passes_s blur = passesFor(p.vector, p.target, p.kernel);
    if (p.noMask) {
        separableRun(r.target, r.rows, r.rowBytes, r.target, r.ring, p.kernel, blur.rows1, blur.columns4, q);
        return;
    }
    const passes_s mask = passesFor(p.vector, p.target, p.maskKernel);
    separableRun(r.target, r.rows, r.rowBytes, r.blur, r.ring, p.kernel, blur.rows1, blur.columns3, q);
    separableRun(r.target, r.rows, r.rowBytes, r.target, r.ring, p.maskKernel, mask.rows2, mask.columns5, q);
}
