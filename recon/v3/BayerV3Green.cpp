// Green reconstruction: the full-resolution green plane of a tile from the mosaic, guided per red or blue
// site by its neighbourhood and the half-size image.
//
// The arithmetic is 32-bit two's complement; energies wrap modulo 2^32 at extreme contrast. It is written in
// unsigned words (u32) and read as signed (s32) where a comparison is signed, so the wrap is defined.
//
// The vector form (on the vector layer) decides a vector of sites of a row at once in 32-bit lanes with the same wrapping sums and
// single-precision comparison, every branch of the decision evaluated and chosen by masks; the division of
// the ratio correction is exact in double precision.

#include <algorithm>
#include <cstring>

#include "platform/simd/Simd.h"
#include "recon/v3/BayerV3Context.h"

namespace {

inline int32_t s32(uint32_t v) { return int32_t(v); }
inline uint32_t u32(int32_t v) { return uint32_t(v); }
inline uint32_t squared(int32_t a, int32_t b) {
    const uint32_t d = u32(a - b);
    return d * d;
}
inline uint32_t ramp(uint32_t x) { return (3 * x + 1) >> 1; }
// D' = ((D + 2048) >> 12) x 6827, shifted as a signed word.
inline int32_t normalisedDiagonal(uint32_t d) { return s32(u32(s32(d + 2048) >> 12) * 6827u); }

// flatBranch, when given, tells whether the flat check chose G4.
inline uint16_t greenPixel(const uint16_t* site, int32_t stride, uint32_t greenEstimate, uint32_t colourEstimate,
                           uint32_t threshold, bool* flatBranch = nullptr) {
    const uint16_t* up2 = site - 2 * stride;
    const uint16_t* up1 = site - stride;
    const uint16_t* down1 = site + stride;
    const uint16_t* down2 = site + 2 * stride;
    const int32_t N = up1[0], S = down1[0], W = site[-1], E = site[1];
    const int32_t X = site[0];
    const int32_t gUL = up1[-2], gUR = up1[2], gDL = down1[-2], gDR = down1[2];  // rows +-1, columns +-2
    const int32_t gTL = up2[-1], gTR = up2[1], gBL = down2[-1], gBR = down2[1];  // rows +-2, columns +-1
    const int32_t xL = site[-2], xR = site[2], xU = up2[0], xD = down2[0];

    const int32_t GV = (N + S + 1) >> 1;
    const int32_t GH = (W + E + 1) >> 1;
    const int32_t G4 = (GV + GH + 1) >> 1;
    const uint32_t H = squared(N, gUL) + squared(gUR, N) + squared(E, W) + squared(S, gDL) + squared(gDR, S);
    const uint32_t V = squared(gTL, W) + squared(W, gBL) + squared(N, S) + squared(gTR, E) + squared(E, gBR);
    const uint32_t anti = squared(gBL, S) + squared(gDL, W) + squared(W, N) + squared(S, E) + squared(N, gTR) +
                          squared(E, gUR);
    const uint32_t main = squared(gTL, N) + squared(gUL, W) + squared(N, E) + squared(W, S) + squared(S, gBR) +
                          squared(E, gDR);
    const int32_t dAnti = normalisedDiagonal(anti);
    const int32_t dMain = normalisedDiagonal(main);
    const int32_t minD = std::min(dAnti, dMain);
    const bool hSmaller = s32(H - V) < 0;
    const int32_t minHV = s32(hSmaller ? H : V);
    const int32_t maxHV = s32(hSmaller ? V : H);
    const int32_t d = s32(greenEstimate - colourEstimate);
    const int32_t T = s32(threshold);

    int code = 0;
    uint32_t mV = V, mH = H;
    int32_t M = 0;
    bool skipToInterpolants = false;  // code 1 without a ramp goes straight to the interpolants

    // 1. Colour model.
    const uint32_t cross = squared(N + S, W + E);
    if (cross > (u32(G4) * u32(G4)) >> 2) {
        const uint32_t Ev = squared((gUL + gDL + 1) >> 1, xL + d) + squared(GV, X + d) +
                            squared((gUR + gDR + 1) >> 1, xR + d);
        const uint32_t Eh = squared((gTL + gTR + 1) >> 1, xU + d) + squared(GH, X + d) +
                            squared((gBL + gBR + 1) >> 1, xD + d);
        const bool evSmaller = s32(Ev - Eh) < 0;
        const int32_t minE = s32(evSmaller ? Ev : Eh);
        const int32_t maxE = s32(evSmaller ? Eh : Ev);
        if (maxHV < s32(10u * u32(minHV)) && float(maxE) * float(minHV) > float(minE) * float(maxHV)) {
            const int32_t m1 = std::abs(GH - ((gTL + gTR + gBL + gBR + 2) >> 2));
            const int32_t m2 = std::abs(GV - ((gUL + gUR + gDL + gDR + 2) >> 2));
            if (std::max(m1, m2) <= (3 * G4) >> 2) {
                code = 1;
                mV = Ev, mH = Eh;
            } else {
                code = 2;
            }
        }
    }
    // 2. Outlier among the four nearest greens.
    if (code == 0 || code == 2) {
        // The four nearest greens in order: a <= b <= cc <= e.
        const int32_t lowNS = std::min(N, S), highNS = std::max(N, S);
        const int32_t lowWE = std::min(W, E), highWE = std::max(W, E);
        const int32_t a = std::min(lowNS, lowWE), e = std::max(highNS, highWE);
        const int32_t inner1 = std::max(lowNS, lowWE), inner2 = std::min(highNS, highWE);
        const int32_t b = std::min(inner1, inner2), cc = std::max(inner1, inner2);
        if (b < 2 * a && e > 2 * cc) {
            M = ((a + b + cc) * 1365 + 2048) >> 12;
            code = 3;
        } else if (2 * a < b && e < 2 * cc) {
            M = ((b + cc + e) * 1365 + 2048) >> 12;
            code = 3;
        }
    }
    // 3. Ramps, for the colour-model and outlier codes.
    if (code == 1 || code == 3) {
        const uint32_t L = u32(W + gTL + gBL), R = u32(E + gTR + gBR);
        const uint32_t U = u32(N + gUL + gUR), B = u32(S + gDL + gDR);
        const uint32_t SV = ramp(u32(N + S)), SH = ramp(u32(W + E));
        int rampCode = 0;
        if (ramp(L) < SV && ramp(SV) < R) rampCode = 4;
        else if (ramp(SV) < L && ramp(R) < SV) rampCode = 5;
        else if (ramp(U) < SH && ramp(SH) < B) rampCode = 6;
        else if (ramp(SH) < U && ramp(B) < SH) rampCode = 7;
        if (rampCode) {
            code = rampCode;
            mV = V, mH = H;
        } else if (code == 1) {
            skipToInterpolants = true;
        }
    }

    int32_t Gi = 0, Cs = 0;
    bool flat = false;
    // 4. Diagonals and the flat check.
    if (!skipToInterpolants) {
        bool flatCheck = false;
        if (minD < minHV) {
            const int32_t limit = s32(u32(s32(6u * threshold + 2048u) >> 12) * 6827u);
            if (minD < limit) {
                code = 0;
                flatCheck = true;
            } else {
                code = dAnti >= dMain ? 9 : 8;
            }
        } else if (code == 0) {
            flatCheck = true;
        }
        if (flatCheck && s32(u32(maxHV) - 5u * u32(T)) < 0) {
            Gi = G4;
            Cs = ((((xU + xD + xL + xR + 2) >> 2)) + 3 * X + 2) >> 2;
            flat = true;
        }
    }
    // 5. Interpolants.
    if (!flat) {
        const bool vertical = s32(mV) < s32(mH);
        Cs = vertical ? ((((xU + xD + 1) >> 1) + 3 * X + 2) >> 2) : ((((xL + xR + 1) >> 1) + 3 * X + 2) >> 2);
        if (code == 3) {
            Gi = M;
        } else if (code == 8 || code == 9) {
            Gi = std::abs(N - S) < std::abs(E - W) ? GV : GH;
            const int32_t P = code == 8 ? down2[-2] : down2[2];
            const int32_t Q = code == 8 ? up2[2] : up2[-2];
            const uint32_t ux = u32(X);
            const bool rejectP = 2 * u32(P) < ux || u32(P) > 2 * ux;
            const bool rejectQ = 2 * u32(Q) < ux || u32(Q) > 2 * ux;
            if (!rejectP && !rejectQ) Cs = (P + 2 * X + Q + 2) >> 2;
            else if (rejectP && !rejectQ) Cs = (3 * X + Q + 2) >> 2;
            else if (!rejectP) Cs = (3 * X + P + 2) >> 2;
            else Cs = X;
        } else {
            Gi = vertical ? GV : GH;
        }
    }
    if (flatBranch) *flatBranch = flat;
    // 6. Ratio correction.
    const int32_t delta = s32(u32(Gi - Cs) * 13107u + 32768u) >> 16;
    const int32_t base = Cs + delta;
    int32_t result;
    if (base <= 0) {
        result = X + delta;
    } else {
        const int32_t q = ((base >> 1) + Gi * 16384) / base;
        result = s32(u32(X + delta) * u32(q) + 8192u) >> 14;
    }
    return uint16_t(std::clamp(result, 0, 65535));
}

}  // namespace

uint16_t bayerV3ReconstructGreenPixel(const uint16_t* site, int32_t stride, uint32_t greenEstimate,
                                      uint32_t colourEstimate, uint32_t threshold) {
    return greenPixel(site, stride, greenEstimate, colourEstimate, threshold);
}

uint16_t bayerV3ReconstructGreenPixelForTesting(const uint16_t* site, int32_t stride, uint32_t greenEstimate,
                                                uint32_t colourEstimate, uint32_t threshold, bool* flatBranch) {
    return greenPixel(site, stride, greenEstimate, colourEstimate, threshold, flatBranch);
}

namespace {

// The estimates of the red or blue site at column col of a row and its threshold T.
struct siteEstimates_s {
    uint32_t green, colour, threshold;
};

struct greenRow_s {
    const uint16_t* mosaic;
    const uint16_t* half;
    const uint16_t* halfNear;
    uint32_t channel;  // the sites' colour in the half image: red 0, blue 2
};

inline siteEstimates_s estimates(const bayerV3Context_s* c, const greenRow_s& r, uint64_t col) {
    const uint64_t j = col >> 1;
    const uint64_t jNear = (col & 1) ? j + 1 : j - 1;
    auto estimate = [&](uint32_t k) {
        return (9u * r.half[3 * j + k] + 3u * r.halfNear[3 * j + k] + 3u * r.half[3 * jNear + k] +
                r.halfNear[3 * jNear + k] + 8u) >> 4;
    };
    const uint32_t g = estimate(1);
    const uint32_t t = c->greenThresholdTable[g];
    return {g, estimate(r.channel), t * t};
}

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/v3/BayerV3GreenVector.inc"
#include "platform/simd/ForEachTarget.h"

namespace {

template <bool Vector>
void reconstructGreen(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    const uint64_t width = w->greenStageWidth;
    const uint64_t height = w->greenStageHeight;
    if (width < 5 || height < 5) return;
    const int32_t stride = int32_t(w->greenStageMosaicRowBytes / sizeof(uint16_t));
    const uint64_t halfStride = w->greenStageHalfImageRowBytes / sizeof(uint16_t);
    // Greens of the first row of a cell at even columns in phases 0 and 1, of its second row at odd ones.
    const uint64_t firstRowGreen = c->cfaPhase <= 1 ? 0 : 1;
    auto row = [&](uint64_t y) { return planeAt(w->greenStageGreen, w->greenStageGreenRowBytes, y, 0); };

    for (uint64_t y = 2; y + 2 < height; y += 2) {
        for (uint64_t r = y; r <= y + 1; ++r) {
            const uint16_t* mosaic = planeAt(w->greenStageMosaic, w->greenStageMosaicRowBytes, r, 0);
            uint16_t* out = row(r);
            const uint64_t greenColumn = (r & 1) == 0 ? firstRowGreen : 1 - firstRowGreen;
            const uint64_t i = r >> 1;
            const uint64_t iNear = (r & 1) ? i + 1 : i - 1;
            // The site's colour channel in the half image: red 0, blue 2.
            const greenRow_s g{mosaic, w->greenStageHalfImage + i * halfStride,
                               w->greenStageHalfImage + iNear * halfStride,
                               bayerV3PositionColour(c->cfaPhase, uint32_t(2 * (r & 1) + (1 - greenColumn)))};
            // Sites before `done` are written by the vector form: groups whose reads stay in the row.
            uint64_t done = 0;
            if (Vector)
                done = TELMORA_SIMD_CHOOSE(c->target, greenSitesOfRow)(c, g, stride, out, 3 - greenColumn, width);
            for (uint64_t x = 2; x + 2 < width; x += 2) {
                for (uint64_t col = x; col <= x + 1; ++col) {
                    if ((col & 1) == greenColumn) {
                        out[col] = mosaic[col];
                        continue;
                    }
                    if (col < done) continue;
                    const siteEstimates_s e = estimates(c, g, col);
                    out[col] = greenPixel(mosaic + col, stride, e.green, e.colour, e.threshold);
                }
            }
            out[0] = out[1] = out[2];
            out[width - 2] = out[width - 1] = out[width - 3];
        }
    }
    const size_t rowBytes = size_t(width) * sizeof(uint16_t);
    std::memcpy(row(1), row(2), rowBytes);
    std::memcpy(row(0), row(2), rowBytes);
    std::memcpy(row(height - 2), row(height - 3), rowBytes);
    std::memcpy(row(height - 1), row(height - 3), rowBytes);
}

}  // namespace

void bayerV3ReconstructGreen(const bayerV3Context_s* context, bayerV3Workspace_s* workspace) {
    reconstructGreen<false>(context, workspace);
}

void bayerV3ReconstructGreenSSE2(const bayerV3Context_s* context, bayerV3Workspace_s* workspace) {
    reconstructGreen<true>(context, workspace);
}
