// Full-resolution green: green photosites keep their samples; at red and blue photosites an edge-directed
// estimate from the surrounding greens, the photosite's own sample and the half-size colour image.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/simd/Simd.h"
#include "recon/v2/BayerV2Context.h"

#define TELMORA_SIMD_TARGET_FILE "recon/v2/BayerV2GreenVector.inc"
#include "platform/simd/ForEachTarget.h"

namespace {

using i64 = int64_t;

inline i64 sq(i64 v) { return v * v; }
inline i64 half3(i64 x) { return (3 * x + 1) >> 1; }

// Four values in ascending order.
inline void sort4(i64 s[4]) {
    auto order = [](i64& a, i64& b) {
        const i64 lo = std::min(a, b), hi = std::max(a, b);
        a = lo, b = hi;
    };
    order(s[0], s[1]);
    order(s[2], s[3]);
    order(s[0], s[2]);
    order(s[1], s[3]);
    order(s[1], s[2]);
}

// The local green and chroma estimates a photosite's green is scaled from.
struct estimates_s {
    i64 GX, CX;
};

// Step 7: the green from the local ratio, d the fifth of GX - CX; the quotient exact.
inline i64 ratioOffset(const estimates_s& e) { return ((e.GX - e.CX) * 13107 + 32768) >> 16; }
inline int32_t greenFromRatio(i64 x, const estimates_s& e) {
    const i64 d = ratioOffset(e), A = e.CX + d;
    const i64 result = A <= 0 ? x + d : (((A >> 1) + e.GX * 16384) / A * (x + d) + 4096) >> 14;
    return int32_t(std::clamp<i64>(result, 0, 65535));
}

// Steps 1 to 6 of one red or blue photosite X.
[[gnu::always_inline]] inline estimates_s decide(const uint16_t* X, uint32_t rowSamples, uint32_t gEst, uint32_t cEst,
                                                 uint64_t t2u) {
    const i64 rs = rowSamples;
    auto m = [X, rs](i64 dy, i64 dx) -> i64 { return X[dy * rs + dx]; };
    const i64 x = m(0, 0), t2 = i64(t2u);
    const i64 GA = m(-1, 0), GB = m(1, 0), GL = m(0, -1), GR = m(0, 1);
    const i64 N2 = m(-2, 0), S2 = m(2, 0), W2 = m(0, -2), E2 = m(0, 2);

    // 1. Energies and averages.
    const i64 EH = sq(GA - m(-1, -2)) + sq(m(-1, 2) - GA) + sq(GR - GL) + sq(GB - m(1, -2)) + sq(m(1, 2) - GB);
    const i64 EV = sq(m(-2, -1) - GL) + sq(GL - m(2, -1)) + sq(GA - GB) + sq(m(-2, 1) - GR) + sq(GR - m(2, 1));
    const i64 maxE = std::max(EH, EV), minE = std::min(EH, EV);
    const i64 GV = (GA + GB + 1) >> 1, GH = (GL + GR + 1) >> 1, G4 = (GH + GV + 1) >> 1;

    int mode = 0;
    i64 RV = 0, RH = 0, GX3 = 0;
    bool toDirection = false;  // straight to step 6

    // 2. Residual test.
    if (sq((GA + GB) - (GL + GR)) > (sq(G4) >> 2)) {
        const i64 D = i64(gEst) - i64(cEst), P = x + D;
        RV = sq(((m(-1, -2) + m(1, -2) + 1) >> 1) - (W2 + D)) + sq(((m(-1, 2) + m(1, 2) + 1) >> 1) - (E2 + D)) +
             sq(GV - P);
        RH = sq(((m(-2, -1) + m(-2, 1) + 1) >> 1) - (N2 + D)) + sq(((m(2, -1) + m(2, 1) + 1) >> 1) - (S2 + D)) +
             sq(GH - P);
        const float hiR = float(std::max(RH, RV)), loR = float(std::min(RH, RV));
        if (maxE < 10 * minE && hiR * float(minE) > loR * float(maxE)) {
            const i64 aH = std::abs(GH - ((m(-2, -1) + m(-2, 1) + m(2, -1) + m(2, 1) + 2) >> 2));
            const i64 aV = std::abs(GV - ((m(-1, -2) + m(-1, 2) + m(1, -2) + m(1, 2) + 2) >> 2));
            mode = std::max(aH, aV) <= (3 * G4) >> 2 ? 1 : 2;
        }
    }

    // 3. One of the four nearest greens an outlier.
    if (mode == 0 || mode == 2) {
        i64 s[4] = {GA, GB, GL, GR};
        sort4(s);
        if (2 * s[0] > s[1] && s[3] > 2 * s[2]) {
            GX3 = ((s[0] + s[1] + s[2]) * 1365 + 2048) >> 12;
            mode = 3;
        } else if (2 * s[0] < s[1] && 2 * s[2] > s[3]) {
            GX3 = ((s[1] + s[2] + s[3]) * 1365 + 2048) >> 12;
            mode = 3;
        }
    }

    // 4. Ramps.
    if (mode == 1 || mode == 3) {
        const i64 cL = GL + m(-2, -1) + m(2, -1), cC = GA + GB, cR = GR + m(-2, 1) + m(2, 1);
        const i64 rT = GA + m(-1, -2) + m(-1, 2), rM = GL + GR, rB = GB + m(1, -2) + m(1, 2);
        if (half3(cL) < half3(cC) && half3(half3(cC)) < cR) mode = 4;
        else if (half3(half3(cC)) < cL && half3(cR) < half3(cC)) mode = 5;
        else if (half3(rT) < half3(rM) && half3(half3(rM)) < rB) mode = 6;
        else if (half3(half3(rM)) < rT && half3(rB) < half3(rM)) mode = 7;
        else if (mode == 1) toDirection = true;
    }

    i64 CX = 0, GX = 0;
    bool flat = false;
    // 5. Diagonal and flat tests.
    if (!toDirection) {
        const i64 ED1 = sq(GL - m(-1, -2)) + sq(GA - m(-2, -1)) + sq(GR - GA) + sq(GB - GL) + sq(m(1, 2) - GR) +
                        sq(m(2, 1) - GB);
        const i64 ED2 = sq(GB - m(2, -1)) + sq(GA - GL) + sq(m(-2, 1) - GA) + sq(m(-1, 2) - GR) + sq(GL - m(1, -2)) +
                        sq(GR - GB);
        const i64 D1 = ((ED1 + 2048) >> 12) * 6827, D2 = ((ED2 + 2048) >> 12) * 6827;
        const i64 Dmin = std::min(D1, D2);
        bool flatTest = false;
        if (Dmin >= minE) {
            flatTest = mode == 0;
        } else if (Dmin >= ((6 * t2 + 2048) >> 12) * 6827) {
            mode = D2 >= D1 ? 9 : 8;
        } else {
            mode = 0;
            flatTest = true;
        }
        if (flatTest && maxE < 5 * t2) {
            CX = ((((N2 + S2 + W2 + E2 + 2) >> 2) + 3 * x + 2) >> 2);
            GX = G4;
            flat = true;
        }
    }

    // 6. Direction and local estimates.
    if (!flat) {
        const i64 Ev = mode == 1 ? RV : EV, Eh = mode == 1 ? RH : EH;
        const bool vertical = Ev < Eh;
        CX = ((((vertical ? N2 + S2 : W2 + E2) + 1) >> 1) + 3 * x + 2) >> 2;
        GX = mode == 3 ? GX3 : vertical ? GV : GH;
        if (mode == 8 || mode == 9) {
            const i64 d1 = mode == 8 ? m(2, -2) : m(2, 2), d2 = mode == 8 ? m(-2, 2) : m(-2, -2);
            auto outlier = [x](i64 v) { return 2 * v < x || v > 2 * x; };
            if (outlier(d2)) CX = outlier(d1) ? x : (3 * x + 2 + d1) >> 2;
            else if (outlier(d1)) CX = (3 * x + 2 + d2) >> 2;
            else CX = (d1 + 2 * x + d2 + 2) >> 2;
            GX = std::abs(GA - GB) < std::abs(GR - GL) ? GV : GH;
        }
    }

    return {GX, CX};
}

// Photosites of a row whose green comes from the vector quotient, gathered before it runs.
constexpr int kBatch = 64;
static_assert(kBatch % 8 == 0, "whole vectors at every target");
struct batch_s {
    int n = 0;
    int32_t GX[kBatch], A[kBatch], quotient[kBatch];
    int32_t x[kBatch], d[kBatch];
    uint16_t* out[kBatch];
};

// Step 7 of the gathered photosites, the quotients from the vector form (padded to whole vectors).
void finishBatch(batch_s& b) {
    const int padded = (b.n + 7) / 8 * 8;
    for (int k = b.n; k < padded; ++k) b.GX[k] = 0, b.A[k] = 1;
    TELMORA_SIMD_CHOOSE(simd::activeTarget(), ratioQuotients)(b.GX, b.A, b.quotient, padded);
    for (int k = 0; k < b.n; ++k) {
        const i64 result = (i64(b.quotient[k]) * (i64(b.x[k]) + b.d[k]) + 4096) >> 14;
        *b.out[k] = uint16_t(std::clamp<i64>(result, 0, 65535));
    }
    b.n = 0;
}

// The stage over the rectangle; `vector` takes step 7's quotients from the vector reciprocal.
template <bool kVector>
void reconstructGreen(const bayerV2Context_s* ctx, bayerV2Workspace_s* ws) {
    const bayerV2GreenRect_s& r = ws->green;
    const i64 W = i64(r.width), H = i64(r.rows);
    const int32_t phase = ctx->cfaPhase;
    const bool known = phase >= 0 && phase <= 3;
    const uint16_t* thresholds = ctx->greenThresholdTable;
    const uint32_t rowSamples = uint32_t(r.mosaicRowBytes / 2);
    auto copyEdgeColumns = [&](i64 y) {
        if (W < 6) return;
        uint16_t* o = v2Row(r.target, r.targetRowBytes, y);
        o[0] = o[1] = o[2];
        o[W - 1] = o[W - 2] = o[W - 3];
    };
    batch_s batch;
    for (i64 y = 2; y < H - 2; y += 2) {
        for (i64 dy = 0; dy < 2; ++dy) {
            const uint16_t* in = v2Row(r.mosaic, r.mosaicRowBytes, y + dy);
            uint16_t* out = v2Row(r.target, r.targetRowBytes, y + dy);
            if (!known) continue;
            const i64 i = y / 2, iFar = dy == 0 ? i - 1 : i + 1;
            const uint16_t* P = v2Row(r.halfSize, r.halfSizeRowBytes, i);
            const uint16_t* F = v2Row(r.halfSize, r.halfSizeRowBytes, iFar);
            const int colours[2] = {v2SiteColour(phase, dy, 0), v2SiteColour(phase, dy, 1)};
            for (i64 x = 2; x < W - 2; ++x) {
                const int colour = colours[x & 1];
                if (colour == 1) {
                    out[x] = in[x];
                    continue;
                }
                const i64 j = 3 * (x / 2), jFar = (x & 1) == 0 ? j - 3 : j + 3;
                auto estimate = [&](int ch) {
                    return (9 * i64(P[j + ch]) + 3 * i64(F[j + ch]) + 3 * i64(P[jFar + ch]) + F[jFar + ch] + 8) >> 4;
                };
                const uint32_t gEst = uint32_t(estimate(1)), cEst = uint32_t(estimate(colour));
                const uint64_t t = thresholds[gEst];
                const estimates_s e = decide(in + x, rowSamples, gEst, cEst, t * t);
                if constexpr (kVector) {
                    const i64 d = ratioOffset(e), A = e.CX + d;
                    if (A > 0) {
                        const int k = batch.n++;
                        batch.GX[k] = int32_t(e.GX), batch.A[k] = int32_t(A), batch.x[k] = in[x];
                        batch.d[k] = int32_t(d), batch.out[k] = out + x;
                        if (batch.n == kBatch) finishBatch(batch);
                        continue;
                    }
                }
                out[x] = uint16_t(greenFromRatio(in[x], e));
            }
        }
        if constexpr (kVector) finishBatch(batch);
        copyEdgeColumns(y);
        copyEdgeColumns(y + 1);
    }
    if (H < 6) return;
    const size_t bytes = size_t(W) * 2;
    std::memcpy(v2Row(r.target, r.targetRowBytes, 0), v2Row(r.target, r.targetRowBytes, 2), bytes);
    std::memcpy(v2Row(r.target, r.targetRowBytes, 1), v2Row(r.target, r.targetRowBytes, 2), bytes);
    std::memcpy(v2Row(r.target, r.targetRowBytes, H - 2), v2Row(r.target, r.targetRowBytes, H - 3), bytes);
    std::memcpy(v2Row(r.target, r.targetRowBytes, H - 1), v2Row(r.target, r.targetRowBytes, H - 3), bytes);
}

}  // namespace

int32_t bayerV2ReconstructGreenPixel(const uint16_t* X, uint32_t rowSamples, uint32_t gEst, uint32_t cEst,
                                     uint64_t t2) {
    return greenFromRatio(X[0], decide(X, rowSamples, gEst, cEst, t2));
}

void bayerV2ReconstructGreen(const bayerV2Context_s* c, bayerV2Workspace_s* w) { reconstructGreen<false>(c, w); }
void bayerV2ReconstructGreenSSE2(const bayerV2Context_s* c, bayerV2Workspace_s* w) { reconstructGreen<true>(c, w); }
