// Direction smoothing: the three finished planes smoothed along the orientation of the direction map,
// sharpened across it, blurred in flat areas and blended with the unsmoothed values. Every output reads the
// planes as they were before the stage (a window of five row copies per plane).
//
// Products are 64-bit and results are kept to 0..65535, whatever the smoothing and contrast amounts.

#include <algorithm>
#include <cstring>

#include "recon/v3/BayerV3Context.h"
#include "platform/simd/Simd.h"
#if TELMORA_SIMD_X86
#include "platform/simd/LanesSSE2.h"
#endif

namespace {

// Rows r - 2 .. r + 2 of one plane as they were before the stage.
struct window_s {
    const uint16_t* row[5];
    int64_t at(int dy, int64_t x) const { return row[dy + 2][x]; }
};

inline int64_t pairAt(const window_s& p, int64_t x, int dy, int dx) { return p.at(dy, x + dx) + p.at(-dy, x - dx); }

// The along (S) and across (T) values of orientation k at column x.
void orientedValues(const window_s& p, int64_t x, uint32_t k, bool lowContrast, int64_t& S, int64_t& T) {
    const int64_t P = p.at(0, x);
    if (lowContrast && (k & 1) == 0) {
        // Five-tap lines along the step (a, b) as (dy, dx).
        auto line = [&](int a, int b) {
            return (pairAt(p, x, 2 * a, 2 * b) + 4 * pairAt(p, x, a, b) + 6 * P + 8) >> 4;
        };
        static constexpr int kSteps[4][2][2] = {{{0, 1}, {1, 0}}, {{1, 1}, {1, -1}}, {{1, 0}, {0, 1}}, {{1, -1}, {1, 1}}};
        S = line(kSteps[k / 2][0][0], kSteps[k / 2][0][1]);
        T = line(kSteps[k / 2][1][0], kSteps[k / 2][1][1]);
        return;
    }
    if (lowContrast) {
        // Pairs A, D, N, E of S and of T, as (dy, dx) of one sample of each pair.
        static constexpr int kPairs[4][2][4][2] = {
            {{{0, 1}, {1, 1}, {1, 2}, {0, 2}}, {{1, 0}, {1, -1}, {2, -1}, {2, 0}}},
            {{{1, 0}, {1, 1}, {2, 1}, {2, 0}}, {{0, 1}, {1, -1}, {1, -2}, {0, 2}}},
            {{{1, 0}, {1, -1}, {2, -1}, {2, 0}}, {{0, 1}, {1, 1}, {1, 2}, {0, 2}}},
            {{{0, 1}, {1, -1}, {1, -2}, {0, 2}}, {{1, 0}, {1, 1}, {2, 1}, {2, 0}}},
        };
        auto F = [&](const int (&q)[4][2]) {
            return (6144 * P + 2389 * pairAt(p, x, q[0][0], q[0][1]) + 1707 * pairAt(p, x, q[1][0], q[1][1]) +
                    597 * pairAt(p, x, q[2][0], q[2][1]) + 427 * pairAt(p, x, q[3][0], q[3][1]) + 8192) >> 14;
        };
        S = F(kPairs[k / 2][0]);
        T = F(kPairs[k / 2][1]);
        return;
    }
    const int64_t horizontal = pairAt(p, x, 0, 1), vertical = pairAt(p, x, 1, 0);
    const int64_t mainDiagonal = pairAt(p, x, 1, 1), antiDiagonal = pairAt(p, x, 1, -1);
    switch (k) {
        case 0: S = (horizontal + 2 * P + 2) >> 2, T = (vertical + 2 * P + 2) >> 2; return;
        case 2: S = (mainDiagonal + 2 * P + 2) >> 2, T = (antiDiagonal + 2 * P + 2) >> 2; return;
        case 4: S = (vertical + 2 * P + 2) >> 2, T = (horizontal + 2 * P + 2) >> 2; return;
        case 6: S = (antiDiagonal + 2 * P + 2) >> 2, T = (mainDiagonal + 2 * P + 2) >> 2; return;
        case 1:
            S = (4096 * P + 1195 * horizontal + 853 * mainDiagonal + 4096) >> 13;
            T = (4096 * P + 1195 * vertical + 853 * antiDiagonal + 4096) >> 13;
            return;
        case 3:
            S = (4096 * P + 1195 * vertical + 853 * mainDiagonal + 4096) >> 13;
            T = (4096 * P + 1195 * horizontal + 853 * antiDiagonal + 4096) >> 13;
            return;
        case 5:
            S = (4096 * P + 1195 * vertical + 853 * antiDiagonal + 4096) >> 13;
            T = (4096 * P + 1195 * horizontal + 853 * mainDiagonal + 4096) >> 13;
            return;
        default:
            S = (1024 * P + 341 * horizontal + 171 * antiDiagonal + 1024) >> 11;
            T = (1024 * P + 341 * vertical + 171 * mainDiagonal + 1024) >> 11;
            return;
    }
}

int64_t binomial3(const window_s& p, int64_t x) {
    static constexpr int64_t kW[3] = {1, 2, 1};
    int64_t sum = 8;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) sum += kW[dy + 1] * kW[dx + 1] * p.at(dy, x + dx);
    return sum >> 4;
}

int64_t binomial5(const window_s& p, int64_t x) {
    static constexpr int64_t kB[5] = {1, 4, 6, 4, 1};
    int64_t sum = 128;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) sum += kB[dy + 2] * kB[dx + 2] * p.at(dy, x + dx);
    return sum >> 8;
}

// The stage's row set-up shared by both forms: five row copies per plane in the scratch rows 5 p .. 5 p + 4.
struct rows_s {
    const bayerV3Workspace_s* w;
    uint16_t* planes[3];
    uint16_t* slot(uint32_t plane, uint64_t y) const {
        return planeAt(w->smoothScratch, w->planeRowBytes, 5 * plane + y % 5, 0);
    }
    void load(uint64_t y) const {
        for (uint32_t k = 0; k < 3; ++k)
            std::memcpy(slot(k, y), planeAt(planes[k], w->smoothStagePlaneRowBytes, y, 0),
                        size_t(w->smoothStageWidth) * sizeof(uint16_t));
    }
    void windows(uint64_t r, window_s p[3]) const {
        for (uint32_t k = 0; k < 3; ++k)
            for (int i = 0; i < 5; ++i) p[k].row[i] = slot(k, r - 2 + uint64_t(i));
    }
    const uint8_t* map(uint64_t y) const { return w->smoothStageMap + y * w->smoothStageMapRowBytes; }
    uint16_t* out(uint32_t plane, uint64_t r) const { return planeAt(planes[plane], w->smoothStagePlaneRowBytes, r, 0); }
};

inline int64_t blended(int64_t P, int64_t Q, int64_t factor) {
    return std::clamp<int64_t>(P + (((Q - P) * factor + 8192) >> 14), 0, 65535);
}

// The results Q of the three planes at column x; false when the sample keeps its value.
bool sampleResults(const bayerV3Context_s* c, const window_s p[3], const uint8_t* above, const uint8_t* here,
                   const uint8_t* below, uint64_t x, int64_t Q[3]) {
    const uint8_t v = here[x];
    enum { kOriented, kFlat, kFullyFlat } kind;
    if (v == 8) {
        bool all = c->smoothDirectionHack != 0;
        for (int dx = -1; dx <= 1 && all; ++dx) all = above[x + dx] == 8 && here[x + dx] == 8 && below[x + dx] == 8;
        kind = all ? kFullyFlat : kFlat;
    } else {
        if ((v & 15) >= 8) return false;
        kind = kOriented;
    }
    const uint32_t k = v & 15;
    const bool lowContrast = c->smoothDirectionHack != 0 && (v & 0x10) != 0;
    const int64_t gain = (k & 1) ? c->improveContrastFactorIntermediate : c->improveContrastFactor;
    for (uint32_t plane = 0; plane < 3; ++plane) {
        if (kind == kFullyFlat) {
            Q[plane] = binomial5(p[plane], int64_t(x));
        } else if (kind == kFlat) {
            Q[plane] = binomial3(p[plane], int64_t(x));
        } else {
            int64_t S, T;
            orientedValues(p[plane], int64_t(x), k, lowContrast, S, T);
            Q[plane] = std::clamp<int64_t>(S + (((S - T) * gain + 2048) >> 12), 0, 65535);
        }
    }
    return true;
}

void smoothSample(const bayerV3Context_s* c, const rows_s& rows, const window_s p[3], uint64_t r, uint64_t x) {
    int64_t Q[3];
    if (!sampleResults(c, p, rows.map(r - 1), rows.map(r), rows.map(r + 1), x, Q)) return;
    for (uint32_t plane = 0; plane < 3; ++plane)
        rows.out(plane, r)[x] = uint16_t(blended(p[plane].at(0, int64_t(x)), Q[plane], c->smoothingFactor));
}

#include "platform/simd/Simd.h"
#if TELMORA_SIMD_X86
// Eight 16-bit samples of a window row from column x + dx, as two halves of four 32-bit lanes.
struct lanes_s {
    __m128i low, high;
};
inline lanes_s lanesAt(const uint16_t* row, int64_t x) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
    return {_mm_unpacklo_epi16(v, _mm_setzero_si128()), _mm_unpackhi_epi16(v, _mm_setzero_si128())};
}
inline lanes_s operator+(lanes_s a, lanes_s b) { return {_mm_add_epi32(a.low, b.low), _mm_add_epi32(a.high, b.high)}; }
inline lanes_s shifted(lanes_s a, int n) { return {_mm_slli_epi32(a.low, n), _mm_slli_epi32(a.high, n)}; }

// 1 2 1 and 1 4 6 4 1 along a row at columns x .. x + 7.
inline lanes_s row3(const uint16_t* row, int64_t x) {
    return lanesAt(row, x - 1) + shifted(lanesAt(row, x), 1) + lanesAt(row, x + 1);
}
inline lanes_s row5(const uint16_t* row, int64_t x) {
    const lanes_s centre = lanesAt(row, x);
    return lanesAt(row, x - 2) + lanesAt(row, x + 2) + shifted(lanesAt(row, x - 1) + lanesAt(row, x + 1), 2) +
           shifted(centre, 2) + shifted(centre, 1);
}
inline __m128i roundedShift(__m128i v, int32_t bias, int n) { return _mm_srai_epi32(_mm_add_epi32(v, _mm_set1_epi32(bias)), n); }

inline __m128i select(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// P + ((Q - P) f + 8192) >> 14 for f within 0..65535, exact in 32 bits: with f = 128 fh + fl,
// floor((128 d fh + d fl + 8192) / 2^14) = floor((d fh + floor((d fl + 8192) / 128)) / 128); then 0..65535.
inline __m128i blendLanes(__m128i P, __m128i Q, __m128i fh, __m128i fl) {
    const __m128i d = _mm_sub_epi32(Q, P);
    const __m128i low = _mm_srai_epi32(_mm_add_epi32(simd::sse2::multiplyLow32(d, fl), _mm_set1_epi32(8192)), 7);
    __m128i v = _mm_add_epi32(P, _mm_srai_epi32(_mm_add_epi32(simd::sse2::multiplyLow32(d, fh), low), 7));
    v = _mm_andnot_si128(_mm_cmplt_epi32(v, _mm_setzero_si128()), v);
    return select(_mm_cmpgt_epi32(v, _mm_set1_epi32(65535)), _mm_set1_epi32(65535), v);
}

// Two halves of values within 0..65535 as eight 16-bit samples.
inline __m128i packed(__m128i low, __m128i high) {
    const __m128i bias = _mm_set1_epi32(32768);
    return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(low, bias), _mm_sub_epi32(high, bias)),
                         _mm_set1_epi16(int16_t(0x8000)));
}

// Bit i set when map value i of the eight at x equals 8.
inline uint32_t flatBits(const uint8_t* map, uint64_t x) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(map + x));
    return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(8)))) & 0xFF;
}
#endif

}  // namespace

void bayerV3SmoothDirectionsWide(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    const uint64_t width = w->smoothStageWidth, height = w->smoothStageHeight;
    if (width < 5 || height < 5) return;
    const rows_s rows{w, {w->smoothStageRed, w->smoothStageGreen, w->smoothStageBlue}};
    for (uint64_t y = 0; y < 5; ++y) rows.load(y);
    for (uint64_t r = 2; r + 2 < height; ++r) {
        if (r >= 3) rows.load(r + 2);
        window_s p[3];
        rows.windows(r, p);
        for (uint64_t x = 2; x + 2 < width; ++x) smoothSample(c, rows, p, r, x);
    }
}

void bayerV3SmoothDirectionsNarrow(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
#if !TELMORA_SIMD_X86
    bayerV3SmoothDirectionsWide(c, w);
#else
    const uint64_t width = w->smoothStageWidth, height = w->smoothStageHeight;
    if (width < 5 || height < 5) return;
    const rows_s rows{w, {w->smoothStageRed, w->smoothStageGreen, w->smoothStageBlue}};
    for (uint64_t y = 0; y < 5; ++y) rows.load(y);
    const bool hack = c->smoothDirectionHack != 0;
    const __m128i fh = _mm_set1_epi32(c->smoothingFactor >> 7), fl = _mm_set1_epi32(c->smoothingFactor & 127);
    for (uint64_t r = 2; r + 2 < height; ++r) {
        if (r >= 3) rows.load(r + 2);
        window_s p[3];
        rows.windows(r, p);
        const uint8_t *above = rows.map(r - 1), *here = rows.map(r), *below = rows.map(r + 1);
        uint64_t x = 2;
        // Eight samples at a time while every read (columns x - 2 .. x + 9) lies inside the rectangle.
        for (; x + 9 < width; x += 8) {
            const uint32_t flat = flatBits(here, x);
            // With few flat samples the group's blur costs more than it saves: one sample at a time.
            if (__builtin_popcount(flat) < 3) {
                for (uint64_t i = 0; i < 8; ++i) smoothSample(c, rows, p, r, x + i);
                continue;
            }
            uint32_t fully = 0;
            if (hack && flat != 0) {
                // Flat over three rows, then over three columns.
                const uint32_t column = flatBits(above, x - 1) & flatBits(here, x - 1) & flatBits(below, x - 1);
                const uint32_t tail = (above[x + 7] == 8 && here[x + 7] == 8 && below[x + 7] == 8 ? 1u : 0u) |
                                      (above[x + 8] == 8 && here[x + 8] == 8 && below[x + 8] == 8 ? 2u : 0u);
                const uint32_t ten = column | (tail << 8);
                fully = flat & ten & (ten >> 1) & (ten >> 2);
            }
            // Samples with an orientation, one at a time.
            uint32_t oriented = 0;
            for (int i = 0; i < 8; ++i)
                if ((here[x + uint64_t(i)] & 15) < 8) oriented |= 1u << i;
            if ((flat | oriented) == 0) continue;
            alignas(16) int32_t lanes[3][8] = {};
            for (uint32_t bits = oriented; bits != 0; bits &= bits - 1) {
                const uint64_t at = x + uint64_t(__builtin_ctz(bits));
                int64_t Q[3];
                sampleResults(c, p, above, here, below, at, Q);
                for (uint32_t k = 0; k < 3; ++k) lanes[k][at - x] = int32_t(Q[k]);
            }
            // Lane masks of the flat and fully flat samples and of the oriented ones, low and high halves.
            auto laneMask = [](uint32_t bits, int first) {
                return _mm_set_epi32(-int32_t((bits >> (first + 3)) & 1), -int32_t((bits >> (first + 2)) & 1),
                                     -int32_t((bits >> (first + 1)) & 1), -int32_t((bits >> first) & 1));
            };
            const __m128i flatMask[2] = {laneMask(flat & ~fully, 0), laneMask(flat & ~fully, 4)};
            const __m128i fullyMask[2] = {laneMask(fully, 0), laneMask(fully, 4)};
            const __m128i orientedMask[2] = {laneMask(oriented, 0), laneMask(oriented, 4)};
            for (uint32_t k = 0; k < 3; ++k) {
                const window_s& q = p[k];
                const lanes_s P = lanesAt(q.row[2], int64_t(x));
                lanes_s Q = P;
                if (flat & ~fully) {
                    const lanes_s sum = row3(q.row[1], int64_t(x)) + shifted(row3(q.row[2], int64_t(x)), 1) +
                                        row3(q.row[3], int64_t(x));
                    Q.low = select(flatMask[0], roundedShift(sum.low, 8, 4), Q.low);
                    Q.high = select(flatMask[1], roundedShift(sum.high, 8, 4), Q.high);
                }
                if (fully) {
                    const lanes_s a = row5(q.row[0], int64_t(x)) + row5(q.row[4], int64_t(x));
                    const lanes_s b = row5(q.row[1], int64_t(x)) + row5(q.row[3], int64_t(x));
                    const lanes_s m = row5(q.row[2], int64_t(x));
                    const lanes_s sum = a + shifted(b, 2) + shifted(m, 2) + shifted(m, 1);
                    Q.low = select(fullyMask[0], roundedShift(sum.low, 128, 8), Q.low);
                    Q.high = select(fullyMask[1], roundedShift(sum.high, 128, 8), Q.high);
                }
                if (oriented) {
                    const __m128i* o = reinterpret_cast<const __m128i*>(lanes[k]);
                    Q.low = select(orientedMask[0], _mm_load_si128(o), Q.low);
                    Q.high = select(orientedMask[1], _mm_load_si128(o + 1), Q.high);
                }
                const __m128i result = packed(blendLanes(P.low, Q.low, fh, fl), blendLanes(P.high, Q.high, fh, fl));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.out(k, r) + x), result);
            }
        }
        for (; x + 2 < width; ++x) smoothSample(c, rows, p, r, x);
    }
#endif
}
