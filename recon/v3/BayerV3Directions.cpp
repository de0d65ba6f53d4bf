// Direction map: every sample of the green plane classified by its local edge orientation (eight
// orientations 22.5 degrees apart, flat, or corner and frame), and the map's despeckle.
//
// The energies are 32-bit unsigned sums that wrap as specified at extreme contrast; differences that are
// shifted are signed words.

#include <algorithm>
#include <cstring>

#include "recon/v3/BayerV3Context.h"

namespace {

// Turns a ring of five cell rows into one code per sample. The cell rows hold squared differences
// inside 2 x 2 cells, the column sums add them over rows, and CDirectionDecision adds a few
// columns and picks the orientation of least energy. Codes 0, 2, 4 and 6 run along the row, the
// down-right diagonal, the column and the up-right diagonal, with the odd codes between them; 8 is
// flat, 9 corner or frame, and 0x10 marks a low-contrast result. The despeckle works afterwards on
// the finished map and carves its buffers from the same directionScratch, overwriting the cells.
inline uint32_t q(int32_t d) { return (uint32_t(d) * uint32_t(d) + 32u) >> 6; }
// Keeps two more bits than q, for the local energies that are compared with the noise: a
// difference of 8 gives 4 here and 1 in q.
inline uint32_t p(int32_t d) { return (uint32_t(d) * uint32_t(d) + 8u) >> 4; }
// The point 1697/4096 (about tan 22.5 degrees) of the way from a towards b.
inline int32_t I(int32_t a, int32_t b) { return a + (int32_t(uint32_t(b - a) * 1697u + 2048u) >> 12); }
// Takes an eighth before squaring, which puts a second difference on the scale of p: v = 32 gives
// 4 * 4 = 16, as p(16) does. The square is taken unsigned, so a negative s still gives the right
// result.
inline uint32_t shiftedSquare(int32_t v) {
    const int32_t s = (v + 4) >> 3;
    return uint32_t(s) * uint32_t(s);
}

// The values of the 2 x 2 cell whose bottom-right sample is (r, c).
struct cell_s {
    // The e values are on the scale of q, the p values on that of p. H is the bottom pair, V the
    // right-hand pair, M top-left against bottom-right, A top-right against bottom-left. e1 and e3
    // lean down-right, shallow and steep; e5 and e7 lean up-right, steep and shallow. sM and sA
    // are second differences across the cell.
    uint32_t eH, pH, eV, pV, eM, pM, eA, pA, e1, e3, e5, e7, sM, sA;
};

// Sums over rows of the cell window for one column, the rows counted from the centre row (the decision's
// window sums are sums of these over a few columns; the 32-bit sums wrap alike in any order).
struct columnSums_s {
    // The digits give the rows: 01 is r and r + 1, 11 is r - 1 to r + 1, 22 is r - 2 to r + 2, 12
    // is r - 1 to r + 2. A cell is named by its bottom row, so vertical differences need one row
    // more below the centre than above to lie evenly around it.
    uint32_t pV01, pH11, eH11, eH22, eV12, eM12, eA12, e1_12, e3_12, e5_12, e7_12, e1_01, e7_01;
};

// Expects rows[2] to be the centre row r, with r - 2 and r + 2 at the ends. Summing rows once per
// column lets neighbouring decisions share the work.
void computeColumnSums(cell_s* const* rows, uint64_t width, columnSums_s* sums) {
    for (uint64_t c = 0; c < width; ++c) {
        const cell_s &a = rows[0][c], &b = rows[1][c], &m = rows[2][c], &d = rows[3][c], &e = rows[4][c];
        columnSums_s& s = sums[c];
        s.pV01 = m.pV + d.pV;
        s.pH11 = b.pH + m.pH + d.pH;
        s.eH11 = b.eH + m.eH + d.eH;
        s.eH22 = a.eH + s.eH11 + e.eH;
        s.eV12 = b.eV + m.eV + d.eV + e.eV;
        s.eM12 = b.eM + m.eM + d.eM + e.eM;
        s.eA12 = b.eA + m.eA + d.eA + e.eA;
        s.e1_12 = b.e1 + m.e1 + d.e1 + e.e1;
        s.e3_12 = b.e3 + m.e3 + d.e3 + e.e3;
        s.e5_12 = b.e5 + m.e5 + d.e5 + e.e5;
        s.e7_12 = b.e7 + m.e7 + d.e7 + e.e7;
        s.e1_01 = m.e1 + d.e1;
        s.e7_01 = m.e7 + d.e7;
    }
}

// Fills one cell row; up is null for row 0, which has no row above.
void computeCellRow(const uint16_t* up, const uint16_t* row, uint64_t width, cell_s* cells) {
    for (uint64_t c = 0; c < width; ++c) {
        cell_s& v = cells[c];
        // Cells at column 0 and in row 0 lack some neighbours, and those members stay zero. The
        // windows that decide() sums begin late enough to miss them: at x = 2 the diagonal sums
        // start at column 1.
        v = cell_s{};
        const int32_t BR = row[c];
        if (c >= 1) {
            const int32_t BL = row[c - 1];
            v.eH = q(BL - BR);
            v.pH = p(BL - BR);
        }
        // Row 0 keeps its horizontal values, because the five-row sum eH22 reads them when the
        // centre row is 2.
        if (!up) continue;
        const int32_t TR = up[c];
        v.eV = q(TR - BR);
        v.pV = p(TR - BR);
        if (c < 1) continue;
        const int32_t TL = up[c - 1], BL = row[c - 1];
        v.eM = q(TL - BR);
        v.pM = p(TL - BR);
        v.eA = q(TR - BL);
        v.pA = p(TR - BL);
        // Two parallel differences per cell, each from a corner to a point 0.414 of the way along
        // the opposite side. The squared length of such a step is about 1.17, a figure the final
        // comparisons in lowContrast and contrast allow for.
        v.e1 = q(BR - I(BL, TL)) + q(TL - I(TR, BR));
        v.e3 = q(BR - I(TR, TL)) + q(TL - I(BL, BR));
        v.e5 = q(BL - I(TL, TR)) + q(TR - I(BR, BL));
        v.e7 = q(TR - I(TL, BL)) + q(BL - I(BR, TR));
        v.sM = shiftedSquare(2 * TL - TR - BL) + shiftedSquare(2 * BR - TR - BL);
        v.sA = shiftedSquare(2 * TR - TL - BR) + shiftedSquare(2 * BL - TL - BR);
    }
}

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/v3/BayerV3DirectionsVector.inc"
#include "platform/simd/ForEachTarget.h"

namespace {

// Scales noise by factor / 128 with rounding, then clears the lowest bit, so the result is even:
// noise 100 and factor 128 give 101, returned as 100.
inline uint32_t threshold(uint32_t noise, int32_t factor) {
    return ((noise * uint32_t(factor) + 128u) >> 7) & 33554430u;
}

// Keeps an energy together with its orientation, so that taking a minimum also carries the code
// along.
struct candidate_s {
    uint32_t value;
    uint8_t code;
};

// The intermediate orientation (1, 3, 5 or 7) from the four sums.
candidate_s intermediate(uint32_t E1, uint32_t E3, uint32_t E5, uint32_t E7) {
    // Ties are settled by the order of the tests: 3 beats 1, both beat 5, and 7 wins only when
    // strictly smaller. Four equal sums therefore give 3.
    candidate_s held{E5, 5};
    const uint32_t m13 = std::min(E1, E3);
    if (m13 <= E5) held = {m13, uint8_t(E3 <= E1 ? 3 : 1)};
    if (E7 < held.value) held = {E7, 7};
    return held;
}

// Decides the samples of one row. It borrows the cell rows, the sums and the green plane, so an
// object is valid only until the ring moves on to the next row.
class CDirectionDecision {
public:
    CDirectionDecision(const bayerV3Context_s* c, const bayerV3Workspace_s* w, cell_s* const* cells,
                       const columnSums_s* sums, uint64_t r)
        : mContext(c), mCells(cells), mSums(sums) {
        // Needs r >= 2 and r + 2 < height; a smaller r would wrap in the unsigned subtraction.
        for (int k = 0; k < 5; ++k)
            mGreen[k] = planeAt(w->directionStageGreen, w->directionStageGreenRowBytes, r - 2 + uint64_t(k), 0);
    }

    // Expects x from 2 to width - 3, since the windows reach two columns to both sides.
    uint8_t decide(uint64_t x) const {
        const bayerV3Context_s* c = mContext;
        // 1. Level and noise.
        uint32_t level = 8;
        // The weights add up to 16 and level starts at 8, so level >> 4 is a rounded mean: nine
        // samples of 1000 give 16008 >> 4 = 1000. The index can reach 65535, so the noise table
        // needs 65536 entries.
        static constexpr uint32_t kW[3] = {1, 2, 1};
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) level += kW[dy + 1] * kW[dx + 1] * G(dy, int64_t(x) + dx);
        const uint32_t n = uint32_t(c->directionNoiseTable[level >> 4]);
        const uint32_t tE = 3u * threshold(n, c->directionEdgeThreshold);
        // 2. Local energies.
        const columnSums_s* S = mSums + x;
        const uint32_t Vloc = S[-1].pV01 + S[0].pV01 + S[1].pV01;
        const uint32_t Hloc = S[0].pH11 + S[1].pH11;
        // The two pM are the steps from the centre sample to its diagonal neighbours; the two sM
        // come from the cells on either side of that diagonal. Aloc mirrors this.
        const uint32_t Mloc = cell(0, x).pM + cell(1, x + 1).pM + cell(0, x + 1).sM + cell(1, x).sM;
        const uint32_t Aloc = cell(0, x + 1).pA + cell(1, x).pA + cell(0, x).sA + cell(1, x + 1).sA;
        uint8_t code;
        // The comparison is strict, so a zero threshold calls nothing flat and sends the sample to
        // contrast().
        if (Vloc < tE && Hloc < tE && Mloc < tE && Aloc < tE) {
            if (!c->directionHack) return 8;
            if (allLinesPass(x, threshold(n, c->largeNoiseThreshold))) return 8;
            // 0x10 lies above the orientation bits. Readers that want the orientation must mask
            // with 15, as the corner test below and the despeckle do.
            code = uint8_t(lowContrast(x) + 0x10);
        } else {
            code = contrast(x);
        }
        // Flat samples have returned by now, so corner() receives an orientation from 0 to 7,
        // which its tables rely on.
        if (c->preserveCorners && corner(x, code & 15, n)) return 9;
        return code;
    }

private:
    int32_t G(int64_t dy, int64_t column) const { return mGreen[dy + 2][column]; }
    const cell_s& cell(int64_t dy, uint64_t column) const { return mCells[dy + 2][column]; }

    // The column sums of one kind over columns x + dx0 .. x + dx1.
    template <typename Field>
    uint32_t sum(Field f, int64_t dx0, int64_t dx1, uint64_t x) const {
        uint32_t s = 0;
        for (int64_t dx = dx0; dx <= dx1; ++dx) s += mSums[int64_t(x) + dx].*f;
        return s;
    }

    // The four lines through the centre each have both sides within the noise.
    bool allLinesPass(uint64_t x, uint32_t tL) const {
        // Lines: the column, the up-right diagonal, the row, the down-right diagonal; side(dy, dx) < 0 or > 0.
        auto onLine = [](int line, int dy, int dx) {
            // The sign tells on which side of the line a sample lies, and 0 puts it on the line.
            // Each line splits the window into 5 samples on it and 10 on either side.
            switch (line) {
                case 0: return dx == 0 ? 0 : dx;
                case 1: return dy + dx;
                case 2: return dy == 0 ? 0 : dy;
                default: return dx - dy;
            }
        };
        int32_t window[5][5];
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) window[dy + 2][dx + 2] = G(dy, int64_t(x) + dx);
        for (int line = 0; line < 4; ++line) {
            int32_t lineSum = 0, side[2] = {0, 0};
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    const int32_t v = window[dy + 2][dx + 2];
                    const int s = onLine(line, dy, dx);
                    if (s == 0) lineSum += v;
                    else side[s > 0] += v;
                }
            // A side has twice as many samples as the line, hence the doubled lineSum; a uniform
            // window gives 0. Sides 16 above the line give (160 + 8) >> 4 = 10 each, an energy of
            // 200.
            const int32_t s1 = (side[0] - 2 * lineSum + 8) >> 4, s2 = (side[1] - 2 * lineSum + 8) >> 4;
            if (!(uint32_t(s1) * uint32_t(s1) + uint32_t(s2) * uint32_t(s2) < tL)) return false;
        }
        return true;
    }

    // Used where no local energy reached the threshold, so it sums wider windows than contrast():
    // 20 cells for the axes, 16 for the others.
    uint8_t lowContrast(uint64_t x) const {
        // Rows r - 2 .. r + 2 for H20, r - 1 .. r + 2 for the others.
        const uint32_t H20 = sum(&columnSums_s::eH22, -1, 2, x);
        const uint32_t V20 = sum(&columnSums_s::eV12, -2, 2, x);
        const uint32_t M16 = sum(&columnSums_s::eM12, -1, 2, x), A16 = sum(&columnSums_s::eA12, -1, 2, x);
        const uint32_t E1 = sum(&columnSums_s::e1_12, -1, 2, x), E3 = sum(&columnSums_s::e3_12, -1, 2, x);
        const uint32_t E5 = sum(&columnSums_s::e5_12, -1, 2, x), E7 = sum(&columnSums_s::e7_12, -1, 2, x);
        const uint32_t mD = std::min(A16, M16);
        const uint8_t diagonal = A16 <= M16 ? 6 : 2;
        // Brings the diagonal sum to the axis scale: 20 / 16 for the cell count, halved because a
        // diagonal step has twice the squared length. A sum of 160 becomes (160 + 1 + 40) >> 1 =
        // 100.
        const uint32_t sD = (mD + 1 + (mD >> 2)) >> 1;
        const uint32_t mA = std::min(V20, H20);
        const uint8_t axis = V20 <= H20 ? 4 : 0;
        const candidate_s principal = mA <= sD ? candidate_s{mA, axis} : candidate_s{sD, diagonal};
        const candidate_s other = intermediate(E1, E3, E5, E7);
        const uint32_t Q = other.value;
        // The limit comes to about 0.533 Q, that is 20 / (32 * 1.17): Q holds two differences per
        // cell over 16 cells. With Q = 1600, a = 112, b = 107 and the principal orientation wins
        // up to 854.
        const uint32_t a = ((Q >> 3) + Q) >> 4, b = (a + Q) >> 4;
        return principal.value <= ((Q + 1 + b) >> 1) ? principal.code : other.code;
    }

    // The closer windows for samples with clear contrast: 12 cells for the axes, 10 along each
    // diagonal, 8 for the intermediate orientations.
    uint8_t contrast(uint64_t x) const {
        // Rows r - 1 .. r + 1 for H12, r - 1 .. r + 2 for V12, E3 and E5, r .. r + 1 for E1 and E7.
        const uint32_t H12 = sum(&columnSums_s::eH11, -1, 2, x);
        const uint32_t V12 = sum(&columnSums_s::eV12, -1, 1, x);
        // Cells as (row, column) offsets: the four on the diagonal through the centre sample, then
        // three on either side of it.
        static constexpr int kM10[10][2] = {{-1, -1}, {0, 0}, {1, 1}, {2, 2}, {-1, 0},
                                            {0, 1},   {1, 2}, {0, -1}, {1, 0}, {2, 1}};
        static constexpr int kA10[10][2] = {{-1, 2}, {0, 1}, {1, 0}, {2, -1}, {-1, 1},
                                            {0, 0},  {1, -1}, {0, 2}, {1, 1}, {2, 0}};
        uint32_t M10 = 0, A10 = 0;
        for (int k = 0; k < 10; ++k) {
            M10 += cell(kM10[k][0], uint64_t(int64_t(x) + kM10[k][1])).eM;
            A10 += cell(kA10[k][0], uint64_t(int64_t(x) + kA10[k][1])).eA;
        }
        const uint32_t E1 = sum(&columnSums_s::e1_01, -1, 2, x), E7 = sum(&columnSums_s::e7_01, -1, 2, x);
        const uint32_t E3 = sum(&columnSums_s::e3_12, 0, 1, x), E5 = sum(&columnSums_s::e5_12, 0, 1, x);
        const uint32_t mA = std::min(V12, H12);
        const uint8_t axis = V12 <= H12 ? 4 : 0;
        const uint32_t fiveA = 5u * mA;
        // Scales the axis sum by about 5 / 3, from 12 steps of squared length 1 to 10 of squared
        // length 2. With mA = 96, fiveA is 480, the inner term 31, and sA = 96 + (128 >> 1) = 160.
        const uint32_t sA = mA + ((mA + 1 + (((fiveA >> 4) + fiveA) >> 4)) >> 1);
        const uint32_t mD = std::min(A10, M10);
        const uint8_t diagonal = A10 <= M10 ? 6 : 2;
        const candidate_s principal = mD < sA ? candidate_s{mD, diagonal} : candidate_s{sA, axis};
        const candidate_s other = intermediate(E1, E3, E5, E7);
        const uint32_t Q = other.value;
        const uint32_t a = ((Q >> 3) + Q) >> 4;
        // The same length correction as in lowContrast, here about 1.067 Q: Q = 1600 gives a = 112
        // and a limit of 107 + 1600 = 1707.
        return principal.value <= ((Q + 8 + a) >> 4) + Q ? principal.code : other.code;
    }

    // Along a true edge the samples on both sides resemble the centre. A large difference means
    // that the line ends or bends here.
    bool corner(uint64_t x, uint32_t k, uint32_t n) const {
        const int64_t cx = int64_t(x);
        const int32_t X = G(0, cx);
        int32_t d[2];
        if ((k & 1) == 0) {
            // Pairs of samples on the two sides along the orientation, as (dy, dx).
            static constexpr int kPairs[4][2][2][2] = {
                {{{0, -2}, {0, -1}}, {{0, 1}, {0, 2}}},
                {{{-2, -2}, {-1, -1}}, {{1, 1}, {2, 2}}},
                {{{-2, 0}, {-1, 0}}, {{1, 0}, {2, 0}}},
                {{{-1, 1}, {-2, 2}}, {{1, -1}, {2, -2}}},
            };
            for (int s = 0; s < 2; ++s) {
                const auto& pair = kPairs[k / 2][s];
                const int32_t S = G(pair[0][0], cx + pair[0][1]) + G(pair[1][0], cx + pair[1][1]);
                // Half the mean difference of the two samples from the centre: both 40 above it
                // give (80 + 2) >> 2 = 20.
                d[s] = (S + 2 - 2 * X) >> 2;
            }
        } else {
            // The weights add up to 8192, so the shift by 14 below also yields half the mean
            // difference, and even and odd orientations can share one threshold.
            static constexpr int32_t kWeights[4] = {3393, 1697, 2399, 703};
            static constexpr int kSides[4][2][4][2] = {
                {{{-1, -2}, {-1, -1}, {0, -1}, {0, -2}}, {{1, 2}, {1, 1}, {0, 1}, {0, 2}}},
                {{{-2, -1}, {-1, -1}, {-1, 0}, {-2, 0}}, {{2, 1}, {1, 1}, {1, 0}, {2, 0}}},
                {{{-2, 1}, {-1, 1}, {-1, 0}, {-2, 0}}, {{2, -1}, {1, -1}, {1, 0}, {2, 0}}},
                {{{-1, 2}, {-1, 1}, {0, 1}, {0, 2}}, {{1, -2}, {1, -1}, {0, -1}, {0, -2}}},
            };
            for (int s = 0; s < 2; ++s) {
                int32_t side = 0;
                for (int i = 0; i < 4; ++i) side += kWeights[i] * G(kSides[k / 2][s][i][0], cx + kSides[k / 2][s][i][1]);
                d[s] = (side - 8192 * X + 8192) >> 14;
            }
        }
        const uint32_t energy = 2u * (uint32_t(d[0]) * uint32_t(d[0]) + uint32_t(d[1]) * uint32_t(d[1]));
        // Equality counts as a corner, so with a noise of zero each sample that reaches this test
        // becomes 9.
        return energy >= n * uint32_t(mContext->directionCornerThreshold);
    }

    const bayerV3Context_s* mContext;
    cell_s* const* mCells;
    const columnSums_s* mSums;
    const uint16_t* mGreen[5];
};

}  // namespace

namespace {

using cellRowFunction = void (*)(const uint16_t* up, const uint16_t* row, uint64_t width, cell_s* cells);

// Both entry points come here and differ only in the function that fills a cell row; column sums
// and decisions are common code.
void computeDirections(const bayerV3Context_s* c, bayerV3Workspace_s* w, cellRowFunction computeCellRow) {
    const uint64_t width = w->directionStageWidth, height = w->directionStageHeight;
    auto map = [&](uint64_t y) { return w->directionStageMap + y * w->directionStageMapRowBytes; };
    // The frame value goes everywhere first and the loop below overwrites the inner region. A map
    // under 5 samples either way stays all 9.
    for (uint64_t y = 0; y < height; ++y) std::memset(map(y), 9, size_t(width));
    if (width < 5 || height < 5) return;
    auto green = [&](uint64_t y) { return planeAt(w->directionStageGreen, w->directionStageGreenRowBytes, y, 0); };
    // Cell rows r - 2 .. r + 2 in a ring of five, then the column sums of the centre row.
    cell_s* ring = reinterpret_cast<cell_s*>(w->directionScratch);
    // The sums follow the five cell rows directly, the layout that bayerV3DirectionScratchBytes
    // allows for.
    columnSums_s* sums = reinterpret_cast<columnSums_s*>(ring + 5 * width);
    auto cellRow = [&](uint64_t r) { return ring + (r % 5) * width; };
    auto compute = [&](uint64_t r) { computeCellRow(r ? green(r - 1) : nullptr, green(r), width, cellRow(r)); };
    for (uint64_t r = 0; r < 5; ++r) compute(r);
    for (uint64_t r = 2; r + 2 < height; ++r) {
        // Row r + 2 takes the slot of row r - 3, which is no longer needed: at r = 3, row 5
        // replaces row 0. The rows must therefore be visited in ascending order.
        if (r >= 3) compute(r + 2);
        cell_s* rows[5];
        for (int k = 0; k < 5; ++k) rows[k] = cellRow(r - 2 + uint64_t(k));
        computeColumnSums(rows, width, sums);
        const CDirectionDecision decision(c, w, rows, sums, r);
        uint8_t* out = map(r);
        for (uint64_t x = 2; x + 2 < width; ++x) out[x] = decision.decide(x);
    }
}

}  // namespace

void bayerV3ComputeDirections(const bayerV3Context_s* c, bayerV3Workspace_s* w) { computeDirections(c, w, computeCellRow); }

void bayerV3ComputeDirectionsSIMD(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    computeDirections(c, w, TELMORA_SIMD_CHOOSE(c->target, cellRow));
}

namespace {

// Steps 2 and 3 of the despeckle: blocks of `size` whose ring one sample wide lies inside the inner region
// and holds only flat samples, while the block holds another value, become flat; judged on the map as it
// was before the step.
void clearIslands(bayerV3Workspace_s* w, uint64_t size, uint8_t* flags, uint16_t* inner, uint8_t* edge,
                  uint32_t* innerSum, uint32_t* edgeSum) {
    const uint64_t width = w->directionStageWidth, height = w->directionStageHeight;
    auto map = [&](uint64_t y) { return w->directionStageMap + y * w->directionStageMapRowBytes; };
    // Flags of the inner region (rows and columns 2 .. n - 3); 0 outside it.
    for (uint64_t y = 0; y < height; ++y) {
        const uint8_t* m = map(y);
        for (uint64_t x = 0; x < width; ++x)
            flags[y * width + x] = (y >= 2 && y + 2 < height && x >= 2 && x + 2 < width && m[x] != 8) ? 1 : 0;
    }
    auto flag = [&](uint64_t y, uint64_t x) { return flags[y * width + x]; };
    // Block rows by .. by + size - 1, ring rows by - 1 and by + size, all within rows 2 .. height - 3.
    const uint64_t first = 3;
    // Leaves when not even one block with its ring fits, which also keeps the subtraction below
    // from wrapping. Size 5 needs 11 samples each way, size 13 needs 19.
    if (height < 2 * 2 + size + 2 || width < 2 * 2 + size + 2) return;
    const uint64_t lastBlock = height - 3 - size;  // by + size <= height - 3
    std::fill(inner, inner + width, uint16_t(0));
    // inner[x] counts the non-flat samples of column x within the block's rows. Moving down a row
    // adds the entering row and takes off the leaving one.
    for (uint64_t y = first; y < first + size; ++y)
        for (uint64_t x = 0; x < width; ++x) inner[x] = uint16_t(inner[x] + flag(y, x));
    for (uint64_t by = first; by <= lastBlock; ++by) {
        if (by > first) {
            for (uint64_t x = 0; x < width; ++x)
                inner[x] = uint16_t(inner[x] + flag(by + size - 1, x) - flag(by - 1, x));
        }
        innerSum[0] = edgeSum[0] = 0;
        for (uint64_t x = 0; x < width; ++x) {
            edge[x] = uint8_t(flag(by - 1, x) + flag(by + size, x));
            // Running sums with one leading zero: the count over columns a to b - 1 is sum[b] -
            // sum[a], whatever the block size.
            innerSum[x + 1] = innerSum[x] + inner[x];
            edgeSum[x + 1] = edgeSum[x] + edge[x];
        }
        for (uint64_t bx = first; bx + size + 3 <= width; ++bx) {
            const bool island = innerSum[bx + size] - innerSum[bx] != 0;
            // The edge sums cover the rows above and below, corners included; the two inner counts
            // cover the columns left and right.
            const bool ringFlat = edgeSum[bx + size + 1] - edgeSum[bx - 1] == 0 && inner[bx - 1] == 0 &&
                                  inner[bx + size] == 0;
            if (!island || !ringFlat) continue;
            // The map changes but the flags do not, so overlapping blocks are still judged on the
            // state before this step.
            for (uint64_t y = by; y < by + size; ++y) std::memset(map(y) + bx, 8, size_t(size));
        }
    }
}

}  // namespace

namespace {

// The despeckle's scratch: two map rows, the flags of the whole rectangle, and the column counts and their
// running sums, each part 16-byte aligned.
struct despeckleScratch_s {
    uint8_t* previous;
    uint8_t* current;
    uint8_t* flags;
    uint16_t* inner;
    uint32_t* innerSum;
    uint32_t* edgeSum;
    uint8_t* edge;
    uint64_t bytes;
};

// With a null base the pointers come out null and only the byte count matters. Measuring and
// carving share this code, so they cannot drift apart.
despeckleScratch_s carveDespeckleScratch(uint8_t* base, uint64_t width, uint64_t height) {
    uint64_t offset = 0;
    auto take = [&](uint64_t bytes) {
        uint8_t* p = base ? base + offset : nullptr;
        // Rounds each part up to 16 bytes: a width of 20 takes 32.
        offset += (bytes + 15) & ~uint64_t(15);
        return p;
    };
    despeckleScratch_s s;
    s.previous = take(width);
    s.current = take(width);
    s.flags = take(width * height);
    s.inner = reinterpret_cast<uint16_t*>(take(2 * width));
    s.innerSum = reinterpret_cast<uint32_t*>(take(4 * (width + 1)));
    s.edgeSum = reinterpret_cast<uint32_t*>(take(4 * (width + 1)));
    s.edge = take(width);
    s.bytes = offset;
    return s;
}

}  // namespace

void bayerV3DespeckleDirections(const bayerV3Context_s*, bayerV3Workspace_s* w) {
    const uint64_t width = w->directionStageWidth, height = w->directionStageHeight;
    if (width < 3 || height < 3) return;
    auto map = [&](uint64_t y) { return w->directionStageMap + y * w->directionStageMapRowBytes; };
    const despeckleScratch_s s = carveDespeckleScratch(reinterpret_cast<uint8_t*>(w->directionScratch), width, height);
    uint8_t* previous = s.previous;
    uint8_t* current = s.current;
    // 1. Samples whose eight neighbours agree with each other and not with them.
    std::memcpy(previous, map(0), size_t(width));
    for (uint64_t y = 1; y + 1 < height; ++y) {
        std::memcpy(current, map(y), size_t(width));
        const uint8_t* next = map(y + 1);
        uint8_t* out = map(y);
        for (uint64_t x = 1; x + 1 < width; ++x) {
            // Orientations are compared without the 0x10 mark, so 4 and 20 agree. The replacement
            // below copies the top-left neighbour whole, mark included.
            const uint8_t v = previous[x - 1] & 15;
            const uint8_t around[7] = {previous[x], previous[x + 1], current[x - 1], current[x + 1],
                                       next[x - 1], next[x],         next[x + 1]};
            bool agree = true;
            for (int k = 0; k < 7 && agree; ++k) agree = (around[k] & 15) == v;
            if (agree && v != (current[x] & 15)) out[x] = previous[x - 1];
        }
        // Hands on the row as it was before its changes, so that a correction in row y cannot
        // influence row y + 1.
        std::swap(previous, current);
    }
    // 2 and 3. Islands up to 5 x 5 and 13 x 13.
    if (width >= 11 && height >= 11) clearIslands(w, 5, s.flags, s.inner, s.edge, s.innerSum, s.edgeSum);
    // Makes its flags anew, so it sees the islands that the 5 x 5 step has already cleared.
    if (width >= 19 && height >= 19) clearIslands(w, 13, s.flags, s.inner, s.edge, s.innerSum, s.edgeSum);
}

// The larger of the two needs, since the direction pass and the despeckle use the same scratch one
// after the other.
uint64_t bayerV3DirectionScratchBytes(uint64_t width, uint64_t height) {
    return std::max<uint64_t>(5 * width * sizeof(cell_s) + width * sizeof(columnSums_s),
                              carveDespeckleScratch(nullptr, width, height).bytes);
}
