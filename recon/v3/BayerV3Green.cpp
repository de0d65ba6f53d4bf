// Green reconstruction: the full-resolution green plane of a tile from the mosaic, guided per red or blue
// site by its neighbourhood and the half-size image.
//
// The arithmetic is 32-bit two's complement; energies wrap modulo 2^32 at extreme contrast. It is written in
// unsigned words (u32) and read as signed (s32) where a comparison is signed, so the wrap is defined.
//
// The vector form (SSE2) decides four sites of a row at once in 32-bit lanes with the same wrapping sums and
// single-precision comparison, every branch of the decision evaluated and chosen by masks; the division of
// the ratio correction is exact in double precision.

#include <algorithm>
#include <cstring>

#include "platform/simd/Simd.h"
#if TELMORA_SIMD_X86
#include <emmintrin.h>
#endif

#include "recon/v3/BayerV3Context.h"
#include "platform/simd/Simd.h"
#if TELMORA_SIMD_X86
#include "platform/simd/LanesSSE2.h"
#endif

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

#if TELMORA_SIMD_X86

// The samples at even offsets of the eight from p, as four 32-bit lanes.
inline __m128i evenSamples(const uint16_t* p) {
    return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi32(0xFFFF));
}


// (a - b)^2 of values 0..65535, exact in 32 bits: |a - b| has 16 bits.
inline __m128i squared4(__m128i a, __m128i b) {
    const __m128i d = _mm_sub_epi32(a, b), m = _mm_srai_epi32(d, 31);
    const __m128i v = _mm_sub_epi32(_mm_xor_si128(d, m), m);
    return _mm_or_si128(_mm_mullo_epi16(v, v), _mm_slli_epi32(_mm_mulhi_epu16(v, v), 16));
}

inline __m128i select4(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
inline __m128i min4(__m128i a, __m128i b) { return select4(_mm_cmpgt_epi32(a, b), b, a); }
inline __m128i max4(__m128i a, __m128i b) { return select4(_mm_cmpgt_epi32(a, b), a, b); }
inline __m128i unsignedGreater4(__m128i a, __m128i b) {
    const __m128i sign = _mm_set1_epi32(INT32_MIN);
    return _mm_cmpgt_epi32(_mm_xor_si128(a, sign), _mm_xor_si128(b, sign));
}
inline __m128i normalisedDiagonal4(__m128i d) {
    return simd::sse2::multiplyLow32(_mm_srai_epi32(_mm_add_epi32(d, _mm_set1_epi32(2048)), 12), _mm_set1_epi32(6827));
}

// floor(n / d) of four lanes with 0 <= n < 2^31 and 0 < d < 2^31: double precision rounds no quotient up
// to the next integer at these sizes.
inline __m128i quotient4(__m128i n, __m128i d) {
    const __m128d lo = _mm_div_pd(_mm_cvtepi32_pd(n), _mm_cvtepi32_pd(d));
    const __m128d hi = _mm_div_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(n, _MM_SHUFFLE(1, 0, 3, 2))),
                                  _mm_cvtepi32_pd(_mm_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 3, 2))));
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
}

// The greens of the four sites at columns col, col + 2, col + 4, col + 6 of a row: every step of the site
// decision evaluated for all four, the lane's own outcome chosen by masks.
void greenSites4(const uint16_t* site, int64_t stride, const siteEstimates_s* e, uint32_t* out) {
    const uint16_t* up2 = site - 2 * stride;
    const uint16_t* up1 = site - stride;
    const uint16_t* down1 = site + stride;
    const uint16_t* down2 = site + 2 * stride;
    const __m128i N = evenSamples(up1), S = evenSamples(down1), W = evenSamples(site - 1), E = evenSamples(site + 1);
    const __m128i X = evenSamples(site);
    const __m128i gUL = evenSamples(up1 - 2), gUR = evenSamples(up1 + 2);
    const __m128i gDL = evenSamples(down1 - 2), gDR = evenSamples(down1 + 2);
    const __m128i gTL = evenSamples(up2 - 1), gTR = evenSamples(up2 + 1);
    const __m128i gBL = evenSamples(down2 - 1), gBR = evenSamples(down2 + 1);
    const __m128i xL = evenSamples(site - 2), xR = evenSamples(site + 2), xU = evenSamples(up2), xD = evenSamples(down2);
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi32(1), two = _mm_set1_epi32(2);
    auto add = [](__m128i a, __m128i b) { return _mm_add_epi32(a, b); };
    auto halfSum = [&](__m128i a, __m128i b) { return _mm_srai_epi32(add(add(a, b), one), 1); };
    auto quarterSum = [&](__m128i a, __m128i b, __m128i c, __m128i d) {
        return _mm_srai_epi32(add(add(add(a, b), add(c, d)), two), 2);
    };
    auto square = [](__m128i a, __m128i b) {
        const __m128i d = _mm_sub_epi32(a, b);
        return simd::sse2::multiplyLow32(d, d);
    };
    auto absolute = [](__m128i v) {
        const __m128i m = _mm_srai_epi32(v, 31);
        return _mm_sub_epi32(_mm_xor_si128(v, m), m);
    };
    auto negative = [&](__m128i v) { return _mm_cmplt_epi32(v, zero); };

    const __m128i GV = halfSum(N, S), GH = halfSum(W, E), G4 = halfSum(GV, GH);
    const __m128i H = add(add(add(squared4(N, gUL), squared4(gUR, N)), add(squared4(E, W), squared4(S, gDL))),
                          squared4(gDR, S));
    const __m128i V = add(add(add(squared4(gTL, W), squared4(W, gBL)), add(squared4(N, S), squared4(gTR, E))),
                          squared4(E, gBR));
    const __m128i anti = add(add(add(squared4(gBL, S), squared4(gDL, W)), add(squared4(W, N), squared4(S, E))),
                             add(squared4(N, gTR), squared4(E, gUR)));
    const __m128i main = add(add(add(squared4(gTL, N), squared4(gUL, W)), add(squared4(N, E), squared4(W, S))),
                             add(squared4(S, gBR), squared4(E, gDR)));
    const __m128i dAnti = normalisedDiagonal4(anti), dMain = normalisedDiagonal4(main);
    const __m128i minD = min4(dAnti, dMain);
    const __m128i hSmaller = negative(_mm_sub_epi32(H, V));
    const __m128i minHV = select4(hSmaller, H, V), maxHV = select4(hSmaller, V, H);
    const __m128i T = _mm_set_epi32(int32_t(e[3].threshold), int32_t(e[2].threshold), int32_t(e[1].threshold),
                                    int32_t(e[0].threshold));
    const __m128i d = _mm_set_epi32(int32_t(e[3].green - e[3].colour), int32_t(e[2].green - e[2].colour),
                                    int32_t(e[1].green - e[1].colour), int32_t(e[0].green - e[0].colour));

    // 1. Colour model: code 1 (metrics Ev, Eh) or 2.
    const __m128i crossDifference = _mm_sub_epi32(add(N, S), add(W, E));
    const __m128i model = unsignedGreater4(simd::sse2::multiplyLow32(crossDifference, crossDifference),
                                           _mm_srli_epi32(simd::sse2::multiplyLow32(G4, G4), 2));
    const __m128i Xd = add(X, d);
    const __m128i Ev = add(add(square(halfSum(gUL, gDL), add(xL, d)), square(GV, Xd)), square(halfSum(gUR, gDR), add(xR, d)));
    const __m128i Eh = add(add(square(halfSum(gTL, gTR), add(xU, d)), square(GH, Xd)), square(halfSum(gBL, gBR), add(xD, d)));
    const __m128i evSmaller = negative(_mm_sub_epi32(Ev, Eh));
    const __m128i minE = select4(evSmaller, Ev, Eh), maxE = select4(evSmaller, Eh, Ev);
    const __m128i tenMin = add(_mm_slli_epi32(minHV, 3), _mm_slli_epi32(minHV, 1));
    const __m128 left = _mm_mul_ps(_mm_cvtepi32_ps(maxE), _mm_cvtepi32_ps(minHV));
    const __m128 right = _mm_mul_ps(_mm_cvtepi32_ps(minE), _mm_cvtepi32_ps(maxHV));
    const __m128i agrees = _mm_and_si128(_mm_and_si128(model, _mm_cmplt_epi32(maxHV, tenMin)),
                                         _mm_castps_si128(_mm_cmpgt_ps(left, right)));
    const __m128i m1 = absolute(_mm_sub_epi32(GH, quarterSum(gTL, gTR, gBL, gBR)));
    const __m128i m2 = absolute(_mm_sub_epi32(GV, quarterSum(gUL, gUR, gDL, gDR)));
    const __m128i G34 = _mm_srai_epi32(add(add(G4, G4), G4), 2);
    const __m128i code1 = _mm_andnot_si128(_mm_cmpgt_epi32(max4(m1, m2), G34), agrees);
    const __m128i code2 = _mm_andnot_si128(code1, agrees);

    // 2. Outlier among the four nearest greens (codes 0 and 2): code 3 with the mean M of the other three.
    const __m128i lowNS = min4(N, S), highNS = max4(N, S), lowWE = min4(W, E), highWE = max4(W, E);
    const __m128i a = min4(lowNS, lowWE), ee = max4(highNS, highWE);
    const __m128i inner1 = max4(lowNS, lowWE), inner2 = min4(highNS, highWE);
    const __m128i b = min4(inner1, inner2), cc = max4(inner1, inner2);
    const __m128i a2 = add(a, a), cc2 = add(cc, cc);
    const __m128i low = _mm_and_si128(_mm_cmplt_epi32(b, a2), _mm_cmpgt_epi32(ee, cc2));
    const __m128i high = _mm_and_si128(_mm_cmplt_epi32(a2, b), _mm_cmplt_epi32(ee, cc2));
    const __m128i code3 = _mm_andnot_si128(code1, _mm_or_si128(low, high));
    const __m128i kept = select4(low, add(add(a, b), cc), add(add(b, cc), ee));
    const __m128i M = _mm_srai_epi32(add(simd::sse2::multiplyLow32(kept, _mm_set1_epi32(1365)), _mm_set1_epi32(2048)), 12);

    // 3. Ramps (codes 1 and 3): any ramp gives codes 4 to 7 with metrics (V, H); code 1 without one goes
    // straight to the interpolants.
    auto ramp = [&](__m128i v) { return _mm_srli_epi32(add(add(add(v, v), v), one), 1); };
    const __m128i L = add(add(W, gTL), gBL), R = add(add(E, gTR), gBR);
    const __m128i U = add(add(N, gUL), gUR), B = add(add(S, gDL), gDR);
    const __m128i SV = ramp(add(N, S)), SH = ramp(add(W, E));
    auto below = [](__m128i x, __m128i y) { return _mm_cmplt_epi32(x, y); };  // small values: signed is unsigned
    const __m128i anyRamp =
        _mm_or_si128(_mm_or_si128(_mm_and_si128(below(ramp(L), SV), below(ramp(SV), R)),
                                  _mm_and_si128(below(ramp(SV), L), below(ramp(R), SV))),
                     _mm_or_si128(_mm_and_si128(below(ramp(U), SH), below(ramp(SH), B)),
                                  _mm_and_si128(below(ramp(SH), U), below(ramp(B), SH))));
    const __m128i skip = _mm_andnot_si128(anyRamp, code1);
    const __m128i outlierMean = _mm_andnot_si128(anyRamp, code3);
    const __m128i nonZero = _mm_or_si128(_mm_or_si128(code1, code2), code3);

    // 4. Diagonals and the flat check.
    const __m128i limit = simd::sse2::multiplyLow32(
        _mm_srai_epi32(add(simd::sse2::multiplyLow32(T, _mm_set1_epi32(6)), _mm_set1_epi32(2048)), 12), _mm_set1_epi32(6827));
    const __m128i diagonalTest = _mm_andnot_si128(skip, _mm_cmplt_epi32(minD, minHV));
    const __m128i toZero = _mm_and_si128(diagonalTest, _mm_cmplt_epi32(minD, limit));
    const __m128i diagonal = _mm_andnot_si128(toZero, diagonalTest);
    const __m128i flatCheck = _mm_or_si128(toZero, _mm_andnot_si128(_mm_or_si128(nonZero, diagonalTest), _mm_cmpeq_epi32(skip, zero)));
    const __m128i flat = _mm_and_si128(flatCheck, negative(_mm_sub_epi32(maxHV, add(_mm_slli_epi32(T, 2), T))));

    // 5. Interpolants.
    const __m128i vertical = _mm_cmplt_epi32(select4(skip, Ev, V), select4(skip, Eh, H));
    const __m128i X3 = add(add(X, X), X);
    auto blend = [&](__m128i reference) { return _mm_srai_epi32(add(add(reference, X3), two), 2); };
    const __m128i csFlat = blend(quarterSum(xU, xD, xL, xR));
    const __m128i csAxis = blend(select4(vertical, halfSum(xU, xD), halfSum(xL, xR)));
    // Code 9 (D'anti >= D'main) takes the pair (+2, +2), (-2, -2), code 8 the pair (+2, -2), (-2, +2); a
    // sample of the pair off the site by more than a factor of two is left out.
    const __m128i code8 = _mm_cmplt_epi32(dAnti, dMain);
    const __m128i P = select4(code8, evenSamples(down2 - 2), evenSamples(down2 + 2));
    const __m128i Q = select4(code8, evenSamples(up2 + 2), evenSamples(up2 - 2));
    auto rejected = [&](__m128i v) { return _mm_or_si128(_mm_cmplt_epi32(add(v, v), X), _mm_cmpgt_epi32(v, add(X, X))); };
    const __m128i rejectP = rejected(P), rejectQ = rejected(Q);
    const __m128i csBoth = _mm_srai_epi32(add(add(P, Q), add(add(X, X), two)), 2);
    const __m128i csP = _mm_srai_epi32(add(X3, add(P, two)), 2), csQ = _mm_srai_epi32(add(X3, add(Q, two)), 2);
    const __m128i csDiagonal = select4(rejectP, select4(rejectQ, X, csQ), select4(rejectQ, csP, csBoth));
    const __m128i giDiagonal =
        select4(_mm_cmplt_epi32(absolute(_mm_sub_epi32(N, S)), absolute(_mm_sub_epi32(E, W))), GV, GH);
    const __m128i useMean = _mm_andnot_si128(diagonalTest, outlierMean);
    const __m128i Cs = select4(flat, csFlat, select4(diagonal, csDiagonal, csAxis));
    const __m128i Gi = select4(flat, G4, select4(diagonal, giDiagonal, select4(useMean, M, select4(vertical, GV, GH))));

    // 6. Ratio correction.
    const __m128i delta =
        _mm_srai_epi32(add(simd::sse2::multiplyLow32(_mm_sub_epi32(Gi, Cs), _mm_set1_epi32(13107)), _mm_set1_epi32(32768)), 16);
    const __m128i base = add(Cs, delta);
    const __m128i positive = _mm_cmpgt_epi32(base, zero);
    const __m128i divisor = select4(positive, base, one);
    const __m128i q = quotient4(add(_mm_srai_epi32(divisor, 1), _mm_slli_epi32(Gi, 14)), divisor);
    const __m128i Xdelta = add(X, delta);
    const __m128i scaled = _mm_srai_epi32(add(simd::sse2::multiplyLow32(Xdelta, q), _mm_set1_epi32(8192)), 14);
    const __m128i result = min4(max4(select4(positive, scaled, Xdelta), zero), _mm_set1_epi32(65535));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), result);
}

#endif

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
            // Sites before `done` are written by the vector form: groups of four whose reads stay in the row.
            uint64_t done = 0;
#if TELMORA_SIMD_X86
            if (Vector) {
                uint64_t col = 3 - greenColumn;  // the first site at column 2 or later
                for (; col + 9 < width; col += 8) {
                    siteEstimates_s e[4];
                    for (uint64_t k = 0; k < 4; ++k) e[k] = estimates(c, g, col + 2 * k);
                    alignas(16) uint32_t v[4];
                    greenSites4(mosaic + col, stride, e, v);
                    for (uint64_t k = 0; k < 4; ++k) out[col + 2 * k] = uint16_t(v[k]);
                }
                done = col;
            }
#endif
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
