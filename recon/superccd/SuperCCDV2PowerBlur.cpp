// Chroma power blur of the half-size image in the square-root domain: each cell becomes the mean of the
// cells of its row, then of its column, whose colour lies within a noise distance of its own; detail
// widens the radius and the tolerance, strong photosite-pair differences exclude cells, and a moire
// rule serves sensors without an anti-aliasing filter. An optional 3 x 3 pre-pass runs first.

#include <algorithm>
#include <cstring>

#include "platform/simd/Simd.h"
#include "recon/superccd/SuperCCDV2Context.h"

namespace {

using i64 = int64_t;
using u64 = uint64_t;

struct cell_s {
    i64 c[3];
};

inline cell_s readCell(const uint8_t* p) {
    uint16_t v[3];
    std::memcpy(v, p, 6);
    return {{v[0], v[1], v[2]}};
}
inline void writeCell(uint8_t* p, const cell_s& c) {
    const uint16_t v[3] = {uint16_t(std::clamp<i64>(c.c[0], 0, 65535)), uint16_t(std::clamp<i64>(c.c[1], 0, 65535)),
                           uint16_t(std::clamp<i64>(c.c[2], 0, 65535))};
    std::memcpy(p, v, 6);
}
inline void readDetail(const uint8_t* p, i64& d, i64& g) {
    uint16_t v[2];
    std::memcpy(v, p, 4);
    d = v[0];
    g = v[1];
}

struct distances_s {
    i64 D, S1, S2;
};
inline distances_s distances(const cell_s& c, const cell_s& v) {
    const i64 dR = (c.c[0] + 2 - v.c[0]) >> 2, dG = (c.c[1] + 1 - v.c[1]) >> 1, dB = (c.c[2] + 2 - v.c[2]) >> 2;
    const i64 s1 = ((dR + dB + 1) >> 1) + dG;
    return {dR * dR + dG * dG + dB * dB, s1 * s1, (dR + dB) * (dR + dB) + dG * dG};
}

// ((Rn^2 + Gn^2 + Bn^2) x F) >> k, held at the 32-bit range the noise scale was chosen for.
inline i64 noiseThreshold(const superCCDV2PowerBlurParams_s& p, const cell_s& level) {
    const u64 s = u64(p.noise[0][level.c[0]]) * p.noise[0][level.c[0]] + u64(p.noise[1][level.c[1]]) * p.noise[1][level.c[1]] +
                  u64(p.noise[2][level.c[2]]) * p.noise[2][level.c[2]];
    const unsigned __int128 t = ((unsigned __int128)s * p.noiseScale) >> p.noiseShift;
    return i64(std::min<unsigned __int128>(t, 4294967295u));
}

inline cell_s mean(const superCCDV2PowerBlurParams_s& p, const i64 sums[3], i64 count) {
    const u64 r = count < 16384 ? p.divisionTable[count] : u64(65536 / count);
    cell_s m;
    for (int ch = 0; ch < 3; ++ch) m.c[ch] = i64((u64(sums[ch]) * r + 32768) >> 16);
    return m;
}

inline bool belowGradient(const superCCDV2PowerBlurParams_s& p, i64 g) { return g < p.gradientLimit; }

inline i64 luma(const cell_s& c) { return (1225 * c.c[0] + 2404 * c.c[1] + 467 * c.c[2] + 2048) >> 12; }

// One line of n cells: cells at `cells` with a step of `cellStep` bytes, detail values likewise, and the
// direction byte of each cell (for the form of case B1).
struct line_s {
    uint8_t* cells;
    i64 cellStep;
    const uint8_t* detail;
    i64 detailStep;
    const uint8_t* direction;  // the map byte of the cell's odd row
    i64 directionStep;
    i64 n;
};

// The scratch of one line: the line, its prefilter, detail levels and energies; for the vector kernels
// also planar copies of the three channels with kPad cells of room on each side.
constexpr i64 kPad = 8;
struct lineScratch_s {
    cell_s* L;
    cell_s* P;
    i64* D;
    i64* G;
    uint16_t* planar[3];
};
inline u64 lineScratchBytes(i64 n, bool planar) {
    return u64(n) * (2 * sizeof(cell_s) + 2 * sizeof(i64)) + (planar ? 3 * u64(n + 2 * kPad) * 2 : 0);
}
inline lineScratch_s carveLineScratch(uint8_t* scratch, i64 n, bool planar) {
    lineScratch_s s{};
    s.L = reinterpret_cast<cell_s*>(scratch);
    s.P = s.L + n;
    s.D = reinterpret_cast<i64*>(s.P + n);
    s.G = s.D + n;
    if (planar) {
        auto* q = reinterpret_cast<uint16_t*>(s.G + n);
        for (int ch = 0; ch < 3; ++ch) s.planar[ch] = q + ch * (n + 2 * kPad) + kPad;
    }
    return s;
}

inline void addCell(const cell_s& v, i64& count, i64 sums[3]) {
    ++count;
    for (int ch = 0; ch < 3; ++ch) sums[ch] += v.c[ch];
}

// Case A: every other cell of the window first..last whose plain distance from L[x] is at most T.
inline void gatherNear(const lineScratch_s& s, i64 x, i64 first, i64 last, i64 T, i64& count, i64 sums[3]) {
    for (i64 i = first; i <= last; ++i)
        if (i != x && distances(s.L[x], s.L[i]).D <= T) addCell(s.L[i], count, sums);
}

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/superccd/SuperCCDV2PowerBlurVector.inc"
#include "platform/simd/ForEachTarget.h"

namespace {

using gatherFunction = void (*)(const lineScratch_s& s, i64 x, i64 n, i64 r, i64 T, i64& count, i64 sums[3]);

// One line through the portable kernel (Groups 0) or the vector one (case A's candidates tested a vector at
// a time by `gather`); the same results.
template <int Groups>
void lineKernel(const superCCDV2PowerBlurParams_s& p, const line_s& line, const lineScratch_s& s, bool square,
                gatherFunction gather) {
    const i64 n = line.n;
    cell_s* L = s.L;
    cell_s* P = s.P;
    i64* D = s.D;
    i64* G = s.G;
    for (i64 x = 0; x < n; ++x) {
        L[x] = readCell(line.cells + x * line.cellStep);
        readDetail(line.detail + x * line.detailStep, D[x], G[x]);
    }
    if constexpr (Groups > 0)
        for (int ch = 0; ch < 3; ++ch) {
            for (i64 x = 0; x < n; ++x) s.planar[ch][x] = uint16_t(L[x].c[ch]);
            for (i64 k = 1; k <= kPad; ++k) s.planar[ch][-k] = s.planar[ch][n - 1 + k] = 0;
        }
    auto at = [&](i64 x) -> const cell_s& { return L[std::clamp<i64>(x, 0, n - 1)]; };
    for (i64 x = 0; x < n; ++x)
        for (int ch = 0; ch < 3; ++ch)
            P[x].c[ch] = (at(x - 2).c[ch] + 4 * at(x - 1).c[ch] + 6 * L[x].c[ch] + 4 * at(x + 1).c[ch] +
                          at(x + 2).c[ch] + 8) >> 4;
    const i64 r = p.radius, r2 = p.radius2;
    for (i64 x = 0; x < n; ++x) {
        const cell_s& c = L[x];
        const i64 d = D[x], g = G[x];
        const i64 T0 = noiseThreshold(p, P[x]);
        const i64 w = (d + 128) >> 8;
        i64 count = 0, sums[3] = {0, 0, 0};
        auto add = [&](const cell_s& v) { addCell(v, count, sums); };
        cell_s result;
        bool decided = false;
        if (d < 128 && belowGradient(p, g)) {
            const i64 T = std::max(T0, p.edgeFloor);
            add(c);
            if constexpr (Groups > 0)
                gather(s, x, n, r, T, count, sums);
            else
                gatherNear(s, x, std::max<i64>(x - r, 0), std::min(x + r, n - 1), T, count, sums);
        } else {
            const i64 T = std::max(w * p.edgeSlope + p.edgeFloor, T0);
            const i64 rB = r + ((w * (r2 - r) + 64) >> 7);
            const i64 first = std::max<i64>(x - rB, 0), last = std::min(x + rB, n - 1);
            if (belowGradient(p, g)) {
                const bool paired = (line.direction[x * line.directionStep] & p.directionMask) != 0;
                // D stays below 2^31, so the stop bound is held where 3T cannot wrap.
                const i64 stop = 3 * std::min<i64>(T, i64(1) << 40);
                auto scan = [&](i64 i) {
                    const distances_s e = distances(c, L[i]);
                    if (e.D > stop) return false;
                    if (D[i] >= 128 && (paired ? e.S2 : e.S1) <= T) add(L[i]);
                    return true;
                };
                for (i64 i = x; i >= first && scan(i); --i) {
                }
                for (i64 i = x + 1; i <= last && scan(i); ++i) {
                }
            } else {
                for (i64 i = first; i <= last; ++i)
                    if (belowGradient(p, G[i])) add(L[i]);
            }
            if (count == 0) {
                result = P[x];
                decided = true;
            }
        }
        if (!decided) {
            if (p.noAAFilter && x > 0 && x < n - 1 && count == 1) {
                const i64 a = luma(L[x - 1]), b = luma(c), e = luma(L[x + 1]);
                if (3 * std::min({a, b, e}) < std::max({a, b, e})) {
                    for (int ch = 0; ch < 3; ++ch) result.c[ch] = (L[x - 1].c[ch] + L[x + 1].c[ch] + 1) >> 1;
                    decided = true;
                }
            }
            if (!decided) result = mean(p, sums, count);
        }
        if (square)
            for (int ch = 0; ch < 3; ++ch) result.c[ch] = (result.c[ch] * result.c[ch] + 32768) >> 16;
        writeCell(line.cells + x * line.cellStep, result);
    }
}

// Pass 1 over the rows, pass 2 over the columns on its result, squared back.
template <int Groups>
void runLineKernel(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace) {
    const superCCDV2PowerBlurParams_s& p = context->powerBlur;
    const superCCDV2StageView_s& v = workspace->views[kSCStageChromaBlur];
    const i64 W = i64(v.width), H = i64(v.height);
    if (W == 0 || H == 0) return;
    const i64 n = std::max(W, H);
    if (lineScratchBytes(n, Groups > 0) > v.scratchBytes) return;
    const lineScratch_s s = carveLineScratch(v.scratch, n, Groups > 0);
    gatherFunction gather = nullptr;
    if constexpr (Groups > 0) gather = TELMORA_SIMD_CHOOSE(simd::activeTarget(), gatherNearLanes);
    const superCCDV2Plane_s& B = v.blurredHalfSizeRGB;
    const superCCDV2Plane_s& F = v.highFrequencyMap;
    const superCCDV2Plane_s& M = v.directionMap;
    // The map byte of row 2i + 1; the nibble of the cell's pixel is picked by the mask.
    const i64 mapPitch = i64(M.rowBytes);
    for (i64 y = 0; y < H; ++y) {
        const line_s line{B.base + u64(y) * B.rowBytes, 6, F.base + u64(y) * F.rowBytes, 4,
                          M.base + (2 * y + 1) * mapPitch, 1, W};
        lineKernel<Groups>(p, line, s, false, gather);
    }
    for (i64 x = 0; x < W; ++x) {
        const line_s line{B.base + u64(x) * 6, i64(B.rowBytes), F.base + u64(x) * 4, i64(F.rowBytes),
                          M.base + mapPitch + x, 2 * mapPitch, H};
        lineKernel<Groups>(p, line, s, true, gather);
    }
}

}  // namespace

void superCCDV2PowerBlurPrePass(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace) {
    const superCCDV2PowerBlurParams_s& p = context->powerBlur;
    const superCCDV2StageView_s& v = workspace->views[kSCStageChromaBlur];
    const i64 W = i64(v.width), H = i64(v.height);
    if (W < 3 || H < 3) return;
    // Every read sees the values before the pass: a copy of the region.
    const u64 pitch = u64(W) * 6;
    if (pitch * u64(H) > v.scratchBytes) return;
    uint8_t* copy = v.scratch;
    for (i64 y = 0; y < H; ++y) std::memcpy(copy + u64(y) * pitch, v.blurredHalfSizeRGB.base + u64(y) * v.blurredHalfSizeRGB.rowBytes, pitch);
    auto cellAt = [&](i64 y, i64 x) { return readCell(copy + u64(y) * pitch + u64(x) * 6); };
    auto detailAt = [&](i64 y, i64 x, i64& d, i64& g) {
        readDetail(v.highFrequencyMap.base + u64(y) * v.highFrequencyMap.rowBytes + u64(x) * 4, d, g);
    };
    static constexpr int kN[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};
    for (i64 y = 1; y < H - 1; ++y)
        for (i64 x = 1; x < W - 1; ++x) {
            const cell_s c = cellAt(y, x);
            i64 d, g;
            detailAt(y, x, d, g);
            cell_s B3;
            for (int ch = 0; ch < 3; ++ch) {
                i64 s = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        s += cellAt(y + dy, x + dx).c[ch] * ((dy ? 1 : 2) * (dx ? 1 : 2));
                B3.c[ch] = (s + 8) >> 4;
            }
            const i64 w = (d + 128) >> 8;
            const i64 T = std::max(noiseThreshold(p, B3), w * p.edgeSlope + p.edgeFloor);
            i64 count = 0, sums[3] = {0, 0, 0};
            auto add = [&](const cell_s& q) {
                ++count;
                for (int ch = 0; ch < 3; ++ch) sums[ch] += q.c[ch];
            };
            if (belowGradient(p, g)) {
                add(c);
                for (const auto& o : kN) {
                    const cell_s q = cellAt(y + o[0], x + o[1]);
                    const distances_s e = distances(c, q);
                    i64 qd, qg;
                    detailAt(y + o[0], x + o[1], qd, qg);
                    if (w == 0 ? e.D <= T : (qd >= 128 && e.S2 <= T)) add(q);
                }
            } else {
                for (const auto& o : kN) {
                    i64 qd, qg;
                    detailAt(y + o[0], x + o[1], qd, qg);
                    if (belowGradient(p, qg)) add(cellAt(y + o[0], x + o[1]));
                }
            }
            cell_s result;
            if (count == 0) {
                result = B3;
            } else if (p.prePassNoAAFilter && count <= 2) {
                for (int ch = 0; ch < 3; ++ch)
                    result.c[ch] = (cellAt(y - 1, x).c[ch] + cellAt(y + 1, x).c[ch] + cellAt(y, x - 1).c[ch] +
                                    cellAt(y, x + 1).c[ch] + 2) >> 2;
            } else {
                result = mean(p, sums, count);
            }
            writeCell(v.blurredHalfSizeRGB.base + u64(y) * v.blurredHalfSizeRGB.rowBytes + u64(x) * 6, result);
        }
}



void superCCDV2PowerBlurKernel(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace) {
    runLineKernel<0>(context, workspace);
}

void superCCDV2PowerBlurKernelSSE2Small(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace) {
    runLineKernel<1>(context, workspace);
}
void superCCDV2PowerBlurKernelSSE2(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace) {
    runLineKernel<2>(context, workspace);
}

void superCCDV2PowerBlur(const superCCDV2Context_s* context, superCCDV2Workspace_s* workspace) {
    const superCCDV2StageView_s& v = workspace->views[kSCStageChromaBlur];
    const uint16_t* Q = context->powerBlur.sqrtTable;
    for (u64 y = 0; y < v.height; ++y) {
        const uint8_t* in = v.halfSizeRGB.base + y * v.halfSizeRGB.rowBytes;
        uint8_t* out = v.blurredHalfSizeRGB.base + y * v.blurredHalfSizeRGB.rowBytes;
        for (u64 i = 0; i < 3 * v.width; ++i) {
            uint16_t s;
            std::memcpy(&s, in + 2 * i, 2);
            s = Q[s];
            std::memcpy(out + 2 * i, &s, 2);
        }
    }
    if (context->powerBlur.threePass) superCCDV2PowerBlurPrePass(context, workspace);
    (context->powerBlur.lineKernel ? context->powerBlur.lineKernel : superCCDV2PowerBlurKernel)(context, workspace);
}
