// The chroma blur of the half-size image: an edge-stopping mean in the square-root domain whose window
// follows the detail plane and whose closeness limit is the larger of an edge threshold and a multiple of
// the local noise; a horizontal and a vertical pass, with an optional 3 x 3 pass before them.

#include <algorithm>
#include <cstring>

#include "platform/simd/Simd.h"
#if TELMORA_SIMD_X86
#include <emmintrin.h>
#endif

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

#if TELMORA_SIMD_X86
// Candidates in groups of eight: group j holds the offsets -4j-4..-4j-1 and 4j+1..4j+4.
constexpr int kPad = 8;

// a^2 + b^2 of four pairs of 32-bit terms, each held within signed 16 bits (a term of 32768 counts as 32767).
inline __m128i heldSquares(__m128i a, __m128i b) {
    const __m128i packed = _mm_packs_epi32(a, b);  // a0..a3 b0..b3
    const __m128i pairs = _mm_unpacklo_epi16(packed, _mm_srli_si128(packed, 8));
    return _mm_madd_epi16(pairs, pairs);
}

// r^2 + g^2 + b^2 exactly: r and b lie within -16384..16384, g up to 32768 (whose square the held one
// misses by 65535).
inline __m128i exactThreeTerms(__m128i r, __m128i g, __m128i b) {
    const __m128i sum = _mm_add_epi32(heldSquares(r, b), heldSquares(g, _mm_setzero_si128()));
    return _mm_add_epi32(sum, _mm_and_si128(_mm_cmpeq_epi32(g, _mm_set1_epi32(32768)), _mm_set1_epi32(65535)));
}

// The three-channel distances of the eight candidates of group j around x from the centre c, in two
// vectors of four 32-bit values (unsigned; up to 2^31). With `capped` each term of the detail form is held
// at 32767 before squaring.
inline void groupDistances(const uint16_t* const P[3], i64 x, int j, const i64 c[3], bool detailed, bool capped,
                           __m128i d[2]) {
    const int left = int(x) - 4 * j - 4, right = int(x) + 4 * j + 1;
    __m128i t[3][2];
    const int32_t bias[3] = {2, 1, 2};
    const int shift[3] = {2, 1, 2};
    for (int ch = 0; ch < 3; ++ch) {
        const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(P[ch] + left));
        const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(P[ch] + right));
        const __m128i zero = _mm_setzero_si128(), centre = _mm_set1_epi32(int32_t(c[ch]) + bias[ch]);
        t[ch][0] = _mm_srai_epi32(_mm_sub_epi32(centre, _mm_unpacklo_epi16(lo, zero)), shift[ch]);
        t[ch][1] = _mm_srai_epi32(_mm_sub_epi32(centre, _mm_unpacklo_epi16(hi, zero)), shift[ch]);
    }
    const __m128i limit = _mm_set1_epi32(32768), correction = _mm_set1_epi32(65535);
    for (int h = 0; h < 2; ++h) {
        if (!detailed) {
            d[h] = exactThreeTerms(t[0][h], t[1][h], t[2][h]);
            continue;
        }
        const __m128i a = _mm_add_epi32(t[0][h], t[2][h]), b = t[1][h];
        __m128i sum = heldSquares(a, b);
        if (!capped) {
            sum = _mm_add_epi32(sum, _mm_and_si128(_mm_cmpeq_epi32(a, limit), correction));
            sum = _mm_add_epi32(sum, _mm_and_si128(_mm_cmpeq_epi32(b, limit), correction));
        }
        d[h] = sum;
    }
}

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

// The lanes of group j within radius r (offsets -4j-4..-4j-1, then 4j+1..4j+4).
inline int radiusLanes(i64 r, int j) {
    const i64 reach = r - 4 * j;  // lanes per side within the radius
    if (reach >= 4) return 0xFF;
    const int side = (1 << reach) - 1;
    return (side << (4 - reach)) | (side << 4);
}

// The vector kernel's line: planar copies with eight samples of room on each side, the candidates of
// groups 0..groups-1 tested eight at once; everything else as the portable line.
void blurLineSSE2(const bayerV2ChromaBlurParams_s& p, const line_s& out, uint16_t* const lines[3], const uint16_t* D,
                  i64 detailStride, i64 n, bool squareBack, int groups, bool capped) {
    uint16_t* P[3];
    uint16_t* PD = planarLine(out, lines, D, detailStride, n, P);
    auto s = [&](i64 i, int ch) { return i64(P[ch][std::clamp<i64>(i, 0, n - 1)]); };
    const bool exchange = p.exchangedBlueSmoothing && n >= 8;
    const __m128i sign = _mm_set1_epi32(int32_t(0x80000000u)), flip = _mm_set1_epi16(int16_t(0x8000));
    const __m128i laneBits = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128), ones = _mm_set1_epi16(1);
    for (i64 x = 0; x < n; ++x) {
        i64 m[3];
        planarSmoothed(P, n, exchange, x, m);
        const i64 h = detailLevel(PD[x]);
        const i64 r = ((h * (i64(p.radiusDetail) - i64(p.radiusFlat)) + 64) >> 7) + i64(p.radiusFlat);
        const i64 T = threshold(p, h, m);
        const i64 c[3] = {P[0][x], P[1][x], P[2][x]};
        i64 sum[3] = {c[0], c[1], c[2]}, count = 1;
        if (T >= 0 && r > 0) {
            const __m128i limit = _mm_xor_si128(_mm_set1_epi32(int32_t(uint32_t(std::min<i64>(T, 4294967295)))), sign);
            __m128i sums[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
            int accepted = 0;
            for (int j = 0; j < groups && 4 * j < r; ++j) {
                __m128i d[2];
                groupDistances(P, x, j, c, h > 0, capped, d);
                // Accepted where d <= T, compared without sign.
                const int reject = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(_mm_xor_si128(d[0], sign), limit))) |
                                   (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(_mm_xor_si128(d[1], sign), limit))) << 4);
                // Lanes within the radius, inside the line and, for a detailed centre, detailed.
                int allowed = radiusLanes(r, j);
                const i64 left = x - 4 * j - 4, right = x + 4 * j + 1;
                if (left < 0 || right + 3 >= n)
                    for (int lane = 0; lane < 8; ++lane) {
                        const i64 k = lane < 4 ? left + lane : right + lane - 4;
                        if (k < 0 || k >= n) allowed &= ~(1 << lane);
                    }
                if (h > 0) {
                    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(PD + left));
                    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(PD + right));
                    const __m128i flat = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_unpacklo_epi64(lo, hi), _mm_set1_epi16(127)),
                                                         _mm_setzero_si128());
                    allowed &= ~_mm_movemask_epi8(_mm_packs_epi16(flat, flat)) & 0xFF;
                }
                const int accept = allowed & ~reject;
                if (!accept) continue;
                accepted += __builtin_popcount(unsigned(accept));
                // The accepted lanes' samples, less 32768 each, added in pairs.
                const __m128i lanes = _mm_cmpeq_epi16(_mm_and_si128(_mm_set1_epi16(int16_t(accept)), laneBits), laneBits);
                for (int ch = 0; ch < 3; ++ch) {
                    const __m128i v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(P[ch] + left)),
                                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(P[ch] + right)));
                    sums[ch] = _mm_add_epi32(sums[ch], _mm_madd_epi16(_mm_and_si128(_mm_xor_si128(v, flip), lanes), ones));
                }
            }
            if (accepted) {
                for (int ch = 0; ch < 3; ++ch) {
                    alignas(16) int32_t q[4];
                    _mm_store_si128(reinterpret_cast<__m128i*>(q), sums[ch]);
                    sum[ch] += i64(q[0]) + q[1] + q[2] + q[3] + 32768 * i64(accepted);
                }
                count += accepted;
            }
        }
        storeResult(p, out, s, x, n, sum, count, squareBack);
    }
}

// The vector kernel's line four centres a step: per pixel its radius, form and threshold first, then for
// each offset the four candidates' distances, tests and sums in 32-bit lanes. Lines of at least 16
// pixels (the reads of the last step stay inside the scratch lines).
void blurLineSSE2Wide(const bayerV2ChromaBlurParams_s& p, const line_s& out, uint16_t* const lines[3], const uint16_t* D,
                      i64 detailStride, i64 n, bool squareBack, int groups, bool capped) {
    uint16_t* P[3];
    uint16_t* PD = planarLine(out, lines, D, detailStride, n, P);
    // Per pixel (and three more past the end): the limit after the second channel's copy, the radius and
    // the detail form (all ones) after the third's.
    uint16_t* limits = P[1] + n + kPad;
    uint16_t* radii = P[2] + n + kPad;
    uint16_t* forms = radii + n + 4;
    auto s = [&](i64 i, int ch) { return i64(P[ch][std::clamp<i64>(i, 0, n - 1)]); };
    const bool exchange = p.exchangedBlueSmoothing && n >= 8;
    for (i64 x = 0; x < n + 4; ++x) {
        uint32_t T = 0;
        i64 r = 0, h = 0;
        if (x < n) {
            i64 m[3];
            planarSmoothed(P, n, exchange, x, m);
            h = detailLevel(PD[x]);
            r = ((h * (i64(p.radiusDetail) - i64(p.radiusFlat)) + 64) >> 7) + i64(p.radiusFlat);
            const i64 t = threshold(p, h, m);
            // A negative limit accepts nothing: no candidates.
            if (t < 0) r = 0;
            T = uint32_t(std::clamp<i64>(t, 0, 4294967295));
            r = std::min<i64>(r, 4 * groups);
        }
        std::memcpy(limits + 2 * x, &T, 4);
        radii[x] = uint16_t(r);
        forms[x] = h > 0 ? 0xFFFF : 0;
    }
    const __m128i sign = _mm_set1_epi32(int32_t(0x80000000u)), zero = _mm_setzero_si128();
    const __m128i bias[3] = {_mm_set1_epi32(2), _mm_set1_epi32(1), _mm_set1_epi32(2)};
    const __m128i limit32768 = _mm_set1_epi32(32768), correction = _mm_set1_epi32(65535), flatBelow = _mm_set1_epi32(128);
    auto load4 = [&](const uint16_t* q) {
        return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), zero);
    };
    for (i64 x0 = 0; x0 < n; x0 += 4) {
        const i64 reach = std::max({radii[x0], radii[x0 + 1], radii[x0 + 2], radii[x0 + 3]});
        i64 sum[4][3], count[4];
        for (int l = 0; l < 4; ++l) {
            for (int ch = 0; ch < 3; ++ch) sum[l][ch] = P[ch][x0 + l];
            count[l] = 1;
        }
        if (reach > 0) {
            const __m128i T = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(limits + 2 * x0)), sign);
            const __m128i R = load4(radii + x0);
            const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(forms + x0));
            const __m128i detailed = _mm_unpacklo_epi16(raw, raw);
            const __m128i position = _mm_add_epi32(_mm_set1_epi32(int32_t(x0)), _mm_setr_epi32(0, 1, 2, 3));
            __m128i centre[3], sums[3], counts = _mm_set1_epi32(1);
            for (int ch = 0; ch < 3; ++ch) {
                sums[ch] = load4(P[ch] + x0);
                centre[ch] = _mm_add_epi32(sums[ch], bias[ch]);
            }
            // Which distance forms the four centres need: 1 three-term, 2 detail, 3 both.
            const int formMask = _mm_movemask_ps(_mm_castsi128_ps(detailed));
            const int forms4 = formMask == 0 ? 1 : formMask == 15 ? 2 : 3;
            for (i64 o = 1; o <= reach; ++o) {
                const __m128i inRadius = _mm_cmpgt_epi32(R, _mm_set1_epi32(int32_t(o - 1)));
                for (const i64 off : {-o, o}) {
                    __m128i valid = inRadius;
                    if (x0 + off < 0 || x0 + 3 + off >= n) {
                        const __m128i k = _mm_add_epi32(position, _mm_set1_epi32(int32_t(off)));
                        valid = _mm_and_si128(valid, _mm_and_si128(_mm_cmpgt_epi32(k, _mm_set1_epi32(-1)),
                                                                   _mm_cmplt_epi32(k, _mm_set1_epi32(int32_t(n)))));
                    }
                    if (forms4 != 1)
                        valid = _mm_andnot_si128(_mm_and_si128(detailed, _mm_cmplt_epi32(load4(PD + x0 + off), flatBelow)), valid);
                    __m128i cand[3];
                    for (int ch = 0; ch < 3; ++ch) cand[ch] = load4(P[ch] + x0 + off);
                    const __m128i tr = _mm_srai_epi32(_mm_sub_epi32(centre[0], cand[0]), 2);
                    const __m128i tg = _mm_srai_epi32(_mm_sub_epi32(centre[1], cand[1]), 1);
                    const __m128i tb = _mm_srai_epi32(_mm_sub_epi32(centre[2], cand[2]), 2);
                    __m128i two = zero, three = zero;
                    if (forms4 & 2) {
                        const __m128i a = _mm_add_epi32(tr, tb);
                        two = heldSquares(a, tg);
                        if (!capped) {
                            two = _mm_add_epi32(two, _mm_and_si128(_mm_cmpeq_epi32(a, limit32768), correction));
                            two = _mm_add_epi32(two, _mm_and_si128(_mm_cmpeq_epi32(tg, limit32768), correction));
                        }
                    }
                    if (forms4 & 1) three = exactThreeTerms(tr, tg, tb);
                    const __m128i d = forms4 == 1 ? three
                                      : forms4 == 2 ? two
                                                    : _mm_or_si128(_mm_and_si128(detailed, two), _mm_andnot_si128(detailed, three));
                    const __m128i accept = _mm_andnot_si128(_mm_cmpgt_epi32(_mm_xor_si128(d, sign), T), valid);
                    for (int ch = 0; ch < 3; ++ch) sums[ch] = _mm_add_epi32(sums[ch], _mm_and_si128(accept, cand[ch]));
                    counts = _mm_sub_epi32(counts, accept);
                }
            }
            alignas(16) int32_t lanes[3][4], c[4];
            for (int ch = 0; ch < 3; ++ch) _mm_store_si128(reinterpret_cast<__m128i*>(lanes[ch]), sums[ch]);
            _mm_store_si128(reinterpret_cast<__m128i*>(c), counts);
            for (int l = 0; l < 4; ++l) {
                for (int ch = 0; ch < 3; ++ch) sum[l][ch] = lanes[ch][l];
                count[l] = c[l];
            }
        }
        for (int l = 0; l < 4 && x0 + l < n; ++l) storeResult(p, out, s, x0 + l, n, sum[l], count[l], squareBack);
    }
}

void kernelSSE2(const bayerV2Context_s* c, bayerV2Workspace_s* w, int groups, bool capped) {
    const bayerV2ChromaBlurRect_s& r = w->chromaBlur;
    const bayerV2ChromaBlurParams_s& p = c->chromaBlur;
    const i64 W = i64(r.width), H = i64(r.rows);
    if (W == 0 || H == 0) return;
    const i64 rowSamples = i64(r.rowBytes / 2), detailSamples = i64(r.detailRowBytes / 2);
    auto line = [&](const line_s& out, const uint16_t* D, i64 detailStride, i64 n, bool squareBack) {
        (n >= 16 ? blurLineSSE2Wide : blurLineSSE2)(p, out, r.lines, D, detailStride, n, squareBack, groups, capped);
    };
    for (i64 y = 0; y < H; ++y) line({v2Row(r.target, r.rowBytes, y), 3}, v2Row(r.detail, r.detailRowBytes, y), 1, W, false);
    for (i64 x = 0; x < W; ++x) line({r.target + 3 * x, rowSamples}, r.detail + x, detailSamples, H, true);
}
#endif

}  // namespace

#if TELMORA_SIMD_X86
void bayerV2PowerBlurKernelSSE2Small(const bayerV2Context_s* c, bayerV2Workspace_s* w) { kernelSSE2(c, w, 1, true); }
void bayerV2PowerBlurKernelSSE2(const bayerV2Context_s* c, bayerV2Workspace_s* w) { kernelSSE2(c, w, 2, false); }
#else
void bayerV2PowerBlurKernelSSE2Small(const bayerV2Context_s* c, bayerV2Workspace_s* w) { bayerV2PowerBlurKernel(c, w); }
void bayerV2PowerBlurKernelSSE2(const bayerV2Context_s* c, bayerV2Workspace_s* w) { bayerV2PowerBlurKernel(c, w); }
#endif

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

#if TELMORA_SIMD_X86
// The pre-pass four pixels a step: planar copies of the rows above, at and below (saved before the pass
// reaches them), the eight neighbours' distances, tests and sums in 32-bit lanes; the detail form's terms
// held at 32767. The last pixels of a row that fill no group go one at a time.
void bayerV2PowerBlurPrePassSSE2(const bayerV2Context_s* c, bayerV2Workspace_s* w) {
    const bayerV2ChromaBlurRect_s& r = w->chromaBlur;
    const bayerV2ChromaBlurParams_s& p = c->chromaBlur;
    const i64 W = i64(r.width), H = i64(r.rows);
    if (W < 3 || H < 3) return;
    // Three planar rows of three channels each, W samples a plane, in the three scratch lines.
    uint16_t* slots[3];
    for (int k = 0; k < 3; ++k) slots[k] = r.lines[k];
    auto toPlanar = [&](uint16_t* slot, i64 y) {
        const uint16_t* in = v2Row(r.target, r.rowBytes, y);
        for (i64 x = 0; x < W; ++x)
            for (int ch = 0; ch < 3; ++ch) slot[ch * W + x] = in[3 * x + ch];
    };
    toPlanar(slots[0], 0);
    toPlanar(slots[1], 1);
    static const int kAround[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};
    const __m128i bias[3] = {_mm_set1_epi32(2), _mm_set1_epi32(1), _mm_set1_epi32(2)};
    const __m128i flatBelow = _mm_set1_epi32(128);
    for (i64 y = 1; y < H - 1; ++y) {
        toPlanar(slots[2], y + 1);
        uint16_t* row = v2Row(r.target, r.rowBytes, y);
        const uint16_t* details[3] = {v2Row(r.detail, r.detailRowBytes, y - 1), v2Row(r.detail, r.detailRowBytes, y),
                                      v2Row(r.detail, r.detailRowBytes, y + 1)};
        auto v = [&](int dy, i64 x, int ch) { return i64(slots[1 + dy][ch * W + x]); };
        // T and h of pixel x.
        auto limitAt = [&](i64 x, i64& h) {
            i64 m[3];
            for (int ch = 0; ch < 3; ++ch)
                m[ch] = (v(-1, x - 1, ch) + 2 * v(-1, x, ch) + v(-1, x + 1, ch) + 2 * v(0, x - 1, ch) + 4 * v(0, x, ch) +
                         2 * v(0, x + 1, ch) + v(1, x - 1, ch) + 2 * v(1, x, ch) + v(1, x + 1, ch) + 8) >> 4;
            h = detailLevel(details[1][x]);
            return threshold(p, h, m);
        };
        auto store = [&](i64 x, const i64 sum[3], i64 count) {
            prePassStore(p, row + 3 * x, sum, count, [&](int dy, int dx, int ch) { return v(dy, x + dx, ch); });
        };
        i64 x = 1;
        for (; x + 4 <= W - 1; x += 4) {
            auto load4 = [](const uint16_t* q) {
                return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), _mm_setzero_si128());
            };
            // The 3 x 3 neighbourhoods of the four pixels, (dy + 1) * 3 + dx + 1, and their smoothed levels.
            __m128i N[9][3];
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    for (int ch = 0; ch < 3; ++ch) N[(dy + 1) * 3 + dx + 1][ch] = load4(slots[1 + dy] + ch * W + x + dx);
            alignas(16) int32_t smoothed[3][4], levels[4];
            for (int ch = 0; ch < 3; ++ch) {
                const __m128i corners = _mm_add_epi32(_mm_add_epi32(N[0][ch], N[2][ch]), _mm_add_epi32(N[6][ch], N[8][ch]));
                const __m128i edges = _mm_add_epi32(_mm_add_epi32(N[1][ch], N[3][ch]), _mm_add_epi32(N[5][ch], N[7][ch]));
                const __m128i sum = _mm_add_epi32(_mm_add_epi32(corners, _mm_slli_epi32(edges, 1)),
                                                  _mm_add_epi32(_mm_slli_epi32(N[4][ch], 2), _mm_set1_epi32(8)));
                _mm_store_si128(reinterpret_cast<__m128i*>(smoothed[ch]), _mm_srli_epi32(sum, 4));
            }
            _mm_store_si128(reinterpret_cast<__m128i*>(levels),
                            _mm_srli_epi32(_mm_add_epi32(load4(details[1] + x), _mm_set1_epi32(128)), 8));
            alignas(16) int32_t limits[4], detailed[4];
            for (int l = 0; l < 4; ++l) {
                const i64 m[3] = {smoothed[0][l], smoothed[1][l], smoothed[2][l]};
                limits[l] = int32_t(std::clamp<i64>(threshold(p, levels[l], m), -1, 2147483647));
                detailed[l] = levels[l] > 0 ? -1 : 0;
            }
            const __m128i T = _mm_load_si128(reinterpret_cast<const __m128i*>(limits));
            const __m128i isDetailed = _mm_load_si128(reinterpret_cast<const __m128i*>(detailed));
            __m128i centre[3], sums[3], count = _mm_set1_epi32(1);
            for (int ch = 0; ch < 3; ++ch) {
                sums[ch] = N[4][ch];
                centre[ch] = _mm_add_epi32(sums[ch], bias[ch]);
            }
            for (const auto& o : kAround) {
                const __m128i* n = N[(o[0] + 1) * 3 + o[1] + 1];
                const __m128i tr = _mm_srai_epi32(_mm_sub_epi32(centre[0], n[0]), 2);
                const __m128i tg = _mm_srai_epi32(_mm_sub_epi32(centre[1], n[1]), 1);
                const __m128i tb = _mm_srai_epi32(_mm_sub_epi32(centre[2], n[2]), 2);
                const __m128i twoTerms = heldSquares(_mm_add_epi32(tr, tb), tg);
                const __m128i threeTerms = exactThreeTerms(tr, tg, tb);
                const __m128i d = _mm_or_si128(_mm_and_si128(isDetailed, twoTerms), _mm_andnot_si128(isDetailed, threeTerms));
                const __m128i flat = _mm_cmplt_epi32(load4(details[1 + o[0]] + x + o[1]), flatBelow);
                const __m128i reject = _mm_or_si128(_mm_cmpgt_epi32(d, T), _mm_and_si128(isDetailed, flat));
                for (int ch = 0; ch < 3; ++ch) sums[ch] = _mm_add_epi32(sums[ch], _mm_andnot_si128(reject, n[ch]));
                count = _mm_sub_epi32(count, _mm_andnot_si128(reject, _mm_set1_epi32(-1)));
            }
            alignas(16) int32_t s[3][4], counts[4];
            for (int ch = 0; ch < 3; ++ch) _mm_store_si128(reinterpret_cast<__m128i*>(s[ch]), sums[ch]);
            _mm_store_si128(reinterpret_cast<__m128i*>(counts), count);
            for (int l = 0; l < 4; ++l) {
                const i64 sum[3] = {s[0][l], s[1][l], s[2][l]};
                store(x + l, sum, counts[l]);
            }
        }
        for (; x < W - 1; ++x) {
            i64 h;
            const i64 T = limitAt(x, h);
            const i64 cv[3] = {v(0, x, 0), v(0, x, 1), v(0, x, 2)};
            i64 sum[3] = {cv[0], cv[1], cv[2]}, count = 1;
            for (const auto& o : kAround) {
                if (h > 0 && details[1 + o[0]][x + o[1]] < 128) continue;
                const i64 q[3] = {v(o[0], x + o[1], 0), v(o[0], x + o[1], 1), v(o[0], x + o[1], 2)};
                if (heldDistance(cv, q, h > 0) > T) continue;
                for (int ch = 0; ch < 3; ++ch) sum[ch] += q[ch];
                ++count;
            }
            store(x, sum, count);
        }
        std::rotate(slots, slots + 1, slots + 3);
    }
}
#else
void bayerV2PowerBlurPrePassSSE2(const bayerV2Context_s* c, bayerV2Workspace_s* w) { bayerV2PowerBlurPrePass(c, w); }
#endif
