// The chroma blur of the half-size image: an edge-stopping mean in the square-root domain whose window
// follows the detail plane and whose closeness limit is the larger of an edge threshold and a multiple of
// the local noise; a horizontal and a vertical pass, with an optional 3 x 3 pass before them.

#include <algorithm>
#include <cstring>

#include "platform/simd/Simd.h"
#include "recon/v2/BayerV2Context.h"

namespace {

using i64 = int64_t;
using u64 = uint64_t;

// One line of pixels (three channels each) with a stride in samples.
struct line_s {
    uint16_t* base;
    i64 stride;  // samples between pixels
    uint16_t* at(i64 i, int ch) const { return base + i * stride + ch; }
};

struct pixel_s {
    i64 v[3];
};

// The detail value h (0..128) of a raw detail value.
inline i64 detailLevel(uint16_t d) { return (i64(d) + 128) >> 8; }

// The noise part of the threshold at smoothed levels m.
inline i64 noiseThreshold(const bayerV2ChromaBlurParams_s& p, const i64 m[3]) {
    u64 sum = 0;
    for (int ch = 0; ch < 3; ++ch) {
        const u64 s = p.sigma[ch][m[ch]];
        sum += s * s;
    }
    return i64((sum * p.noiseScale) >> p.noiseShift);
}

inline i64 threshold(const bayerV2ChromaBlurParams_s& p, i64 h, const i64 m[3]) {
    return std::max(h * p.edgeSlope + p.edgeFloor, noiseThreshold(p, m));
}

// The distance of a candidate n from the centre c: two terms with detail, three without.
inline i64 distance(const i64 c[3], const uint16_t* n, bool detailed) {
    const i64 r = (c[0] + 2 - n[0]) >> 2, g = (c[1] + 1 - n[1]) >> 1, b = (c[2] + 2 - n[2]) >> 2;
    return detailed ? (r + b) * (r + b) + g * g : r * r + g * g + b * b;
}

inline uint16_t mean(i64 sum, i64 count, const uint32_t* reciprocals) {
    return uint16_t(std::min<u64>((u64(sum) * reciprocals[count] + 32768) >> 16, 65535));
}

// The vector pre-pass's distance: the detail form's two terms held at 32767 before squaring.
inline i64 heldDistance(const i64 c[3], const i64 n[3], bool detailed) {
    const i64 r = (c[0] + 2 - n[0]) >> 2, g = (c[1] + 1 - n[1]) >> 1, b = (c[2] + 2 - n[2]) >> 2;
    if (!detailed) return r * r + g * g + b * b;
    const i64 a = std::min<i64>(r + b, 32767), e = std::min<i64>(g, 32767);
    return a * a + e * e;
}

// A pre-pass result: the mean of the four direct neighbours v(dy, dx, channel) when the pixel found at
// most one like it and the isolated mean is on, else the mean of the accepted.
template <class Value>
inline void prePassStore(const bayerV2ChromaBlurParams_s& p, uint16_t* out, const i64 sum[3], i64 count,
                         const Value& v) {
    for (int ch = 0; ch < 3; ++ch) {
        if (p.prePassIsolatedMean && count <= 2)
            out[ch] = uint16_t((v(-1, 0, ch) + v(1, 0, ch) + v(0, -1, ch) + v(0, 1, ch) + 2) >> 2);
        else
            out[ch] = mean(sum[ch], count, p.reciprocalTable);
    }
}

// The smoothed line at x (the noise lookup's levels); s reads a channel with the ends repeated, blueAt the
// blue channel with positions 2 and 3 exchanged.
template <class Sample, class Blue>
inline void smoothedAt(const Sample& s, const Blue& blueAt, i64 x, bool exchange, i64 m[3]) {
    for (int ch = 0; ch < 3; ++ch)
        m[ch] = (s(x - 2, ch) + 4 * s(x - 1, ch) + 6 * s(x, ch) + 4 * s(x + 1, ch) + s(x + 2, ch) + 8) >> 4;
    if (exchange && x >= 1 && x <= 5)
        m[2] = (blueAt(x - 2) + 4 * blueAt(x - 1) + 6 * blueAt(x) + 4 * blueAt(x + 1) + blueAt(x + 2) + 8) >> 4;
}

// A pixel's result: the isolated mean of its neighbours, or the mean of the accepted; squared back in the
// vertical pass.
template <class Sample>
inline void storeResult(const bayerV2ChromaBlurParams_s& p, const line_s& out, const Sample& s, i64 x, i64 n,
                        const i64 sum[3], i64 count, bool squareBack) {
    for (int ch = 0; ch < 3; ++ch) {
        i64 v;
        if (p.isolatedMean && x > 0 && x < n - 1 && count == 1)
            v = (s(x - 1, ch) + s(x + 1, ch) + 1) >> 1;
        else
            v = mean(sum[ch], count, p.reciprocalTable);
        if (squareBack) v = (v * v + 32768) >> 16;
        *out.at(x, ch) = uint16_t(v);
    }
}

// One line: S the copy, D its detail values (stride in samples), out the line itself.
void blurLine(const bayerV2ChromaBlurParams_s& p, const line_s& out, uint16_t* S, const uint16_t* D, i64 detailStride,
              i64 n, bool squareBack) {
    for (i64 i = 0; i < n; ++i)
        for (int ch = 0; ch < 3; ++ch) S[3 * i + ch] = *out.at(i, ch);
    auto s = [&](i64 i, int ch) { return i64(S[3 * std::clamp<i64>(i, 0, n - 1) + ch]); };
    const bool exchange = p.exchangedBlueSmoothing && n >= 8;
    auto blueAt = [&](i64 i) {
        const i64 j = std::clamp<i64>(i, 0, n - 1);
        return i64(S[3 * (j == 2 ? 3 : j == 3 ? 2 : j) + 2]);
    };
    for (i64 x = 0; x < n; ++x) {
        i64 m[3];
        smoothedAt(s, blueAt, x, exchange, m);
        const i64 h = detailLevel(D[x * detailStride]);
        const i64 r = ((h * (i64(p.radiusDetail) - i64(p.radiusFlat)) + 64) >> 7) + i64(p.radiusFlat);
        const i64 T = threshold(p, h, m);
        const uint16_t* cp = S + 3 * x;
        const i64 c[3] = {cp[0], cp[1], cp[2]};
        i64 sum[3] = {c[0], c[1], c[2]}, count = 1;
        const i64 from = std::max<i64>(0, x - r), to = std::min<i64>(n - 1, x + r);
        for (i64 k = from; k <= to; ++k) {
            if (k == x) continue;
            if (h > 0 && D[k * detailStride] < 128) continue;
            const uint16_t* q = S + 3 * k;
            if (distance(c, q, h > 0) > T) continue;
            sum[0] += q[0], sum[1] += q[1], sum[2] += q[2];
            ++count;
        }
        storeResult(p, out, s, x, n, sum, count, squareBack);
    }
}

// Room on each side of the vector kernels' planar lines: reads within 8 cells of a centre stay inside.
constexpr int kPad = 8;

// Planar copies of a line's three channels with kPad zero samples on each side, and its detail values
// likewise after the first channel's copy (returned).
uint16_t* planarLine(const line_s& out, uint16_t* const lines[3], const uint16_t* D, i64 detailStride, i64 n,
                     uint16_t* P[3]) {
    for (int ch = 0; ch < 3; ++ch) {
        P[ch] = lines[ch] + kPad;
        for (i64 i = 0; i < n; ++i) P[ch][i] = *out.at(i, ch);
        for (int k = 1; k <= kPad; ++k) P[ch][-k] = P[ch][n - 1 + k] = 0;
    }
    uint16_t* PD = P[0] + n + 2 * kPad;
    for (i64 i = 0; i < n; ++i) PD[i] = D[i * detailStride];
    for (int k = 1; k <= kPad; ++k) PD[-k] = PD[n - 1 + k] = 0;
    return PD;
}

// The smoothed levels at x of a line's planar copies (the portable line's arithmetic).
inline void planarSmoothed(uint16_t* const P[3], i64 n, bool exchange, i64 x, i64 m[3]) {
    if (x >= 2 && x + 2 < n && !(exchange && x <= 5)) {
        for (int ch = 0; ch < 3; ++ch) {
            const uint16_t* q = P[ch] + x;
            m[ch] = (i64(q[-2]) + 4 * i64(q[-1]) + 6 * i64(q[0]) + 4 * i64(q[1]) + i64(q[2]) + 8) >> 4;
        }
        return;
    }
    auto s = [&](i64 i, int ch) { return i64(P[ch][std::clamp<i64>(i, 0, n - 1)]); };
    auto blueAt = [&](i64 i) {
        const i64 j = std::clamp<i64>(i, 0, n - 1);
        return i64(P[2][j == 2 ? 3 : j == 3 ? 2 : j]);
    };
    smoothedAt(s, blueAt, x, exchange, m);
}

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/v2/BayerV2ChromaBlurVector.inc"
#include "platform/simd/ForEachTarget.h"

void bayerV2PowerBlurKernelSSE2Small(const bayerV2Context_s* c, bayerV2Workspace_s* w) {
    TELMORA_SIMD_CHOOSE(c->target, kernelLanes)(c, w, 1, true);
}
void bayerV2PowerBlurKernelSSE2(const bayerV2Context_s* c, bayerV2Workspace_s* w) {
    TELMORA_SIMD_CHOOSE(c->target, kernelLanes)(c, w, 2, false);
}

void bayerV2PowerBlur(const bayerV2Context_s* c, bayerV2Workspace_s* w) {
    const bayerV2ChromaBlurRect_s& r = w->chromaBlur;
    if (r.width == 0 || r.rows == 0) return;
    const uint16_t* Q = c->chromaBlur.sqrtTable;
    for (uint64_t y = 0; y < r.rows; ++y) {
        const uint16_t* in = v2Row(r.source, r.rowBytes, i64(y));
        uint16_t* out = v2Row(r.target, r.rowBytes, i64(y));
        for (uint64_t i = 0; i < 3 * r.width; ++i) out[i] = Q[in[i]];
    }
    if (c->chromaBlur.firstPass) c->chromaBlur.firstPass(c, w);
    if (c->chromaBlur.secondPass) c->chromaBlur.secondPass(c, w);
}

void bayerV2PowerBlurKernel(const bayerV2Context_s* c, bayerV2Workspace_s* w) {
    const bayerV2ChromaBlurRect_s& r = w->chromaBlur;
    const bayerV2ChromaBlurParams_s& p = c->chromaBlur;
    const i64 W = i64(r.width), H = i64(r.rows);
    if (W == 0 || H == 0) return;
    const i64 rowSamples = i64(r.rowBytes / 2), detailSamples = i64(r.detailRowBytes / 2);
    for (i64 y = 0; y < H; ++y)
        blurLine(p, {v2Row(r.target, r.rowBytes, y), 3}, r.lines[0], v2Row(r.detail, r.detailRowBytes, y), 1, W, false);
    for (i64 x = 0; x < W; ++x)
        blurLine(p, {r.target + 3 * x, rowSamples}, r.lines[0], r.detail + x, detailSamples, H, true);
}

void bayerV2PowerBlurPrePass(const bayerV2Context_s* c, bayerV2Workspace_s* w) {
    const bayerV2ChromaBlurRect_s& r = w->chromaBlur;
    const bayerV2ChromaBlurParams_s& p = c->chromaBlur;
    const i64 W = i64(r.width), H = i64(r.rows);
    if (W < 3 || H < 3) return;
    uint16_t* above = r.lines[0];
    uint16_t* current = r.lines[1];
    std::memcpy(above, r.target, size_t(W) * 6);
    static const int kAround[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};
    static const int kWeights[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
    for (i64 y = 1; y < H - 1; ++y) {
        uint16_t* row = v2Row(r.target, r.rowBytes, y);
        std::memcpy(current, row, size_t(W) * 6);
        const uint16_t* rows[3] = {above, current, v2Row(r.target, r.rowBytes, y + 1)};
        const uint16_t* details[3] = {v2Row(r.detail, r.detailRowBytes, y - 1), v2Row(r.detail, r.detailRowBytes, y),
                                      v2Row(r.detail, r.detailRowBytes, y + 1)};
        for (i64 x = 1; x < W - 1; ++x) {
            i64 m[3];
            for (int ch = 0; ch < 3; ++ch) {
                i64 s = 8;
                for (int dy = 0; dy < 3; ++dy)
                    for (int dx = 0; dx < 3; ++dx) s += kWeights[dy][dx] * rows[dy][3 * (x + dx - 1) + ch];
                m[ch] = s >> 4;
            }
            const i64 h = detailLevel(details[1][x]);
            const i64 T = threshold(p, h, m);
            const uint16_t* cp = current + 3 * x;
            const i64 cv[3] = {cp[0], cp[1], cp[2]};
            i64 sum[3] = {cv[0], cv[1], cv[2]}, count = 1;
            for (const auto& o : kAround) {
                if (h > 0 && details[1 + o[0]][x + o[1]] < 128) continue;
                const uint16_t* q = rows[1 + o[0]] + 3 * (x + o[1]);
                if (distance(cv, q, h > 0) > T) continue;
                sum[0] += q[0], sum[1] += q[1], sum[2] += q[2];
                ++count;
            }
            prePassStore(p, row + 3 * x, sum, count, [&](int dy, int dx, int ch) {
                return i64(rows[1 + dy][3 * (x + dx) + ch]);
            });
        }
        std::swap(above, current);
    }
}

void bayerV2PowerBlurPrePassSSE2(const bayerV2Context_s* c, bayerV2Workspace_s* w) {
    TELMORA_SIMD_CHOOSE(c->target, prePassLanes)(c, w);
}
