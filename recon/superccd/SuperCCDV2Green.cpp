// The green plane's refinement: correlation-directed interpolation along each pixel's direction, the
// green despeckle of the second photodiodes or the fill of the lattice's holes, median smoothing where
// the highlights were extended, and non-local means with 0/1 weights in the square-root domain.

#include <algorithm>
#include <cstring>

#include "recon/superccd/SuperCCDV2Context.h"
#include "recon/superccd/SuperCCDV2Planes.h"

using namespace superccd;

namespace {

using i64 = int64_t;
using u64 = uint64_t;

inline i64 avg(i64 a, i64 b) { return (a + b + 1) >> 1; }
inline i64 med3(i64 a, i64 b, i64 c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }
inline i64 squared(i64 m) { return (m * m + 32768) >> 16; }

// The class nibble of column x in the map row.
inline uint32_t classAt(const superCCDV2Plane_s& map, i64 y, i64 x) {
    return (map.base[u64(y) * map.rowBytes + u64(x >> 1)] >> (4 * (x & 1))) & 15;
}

// A copy of the stage's green region in the scratch plane, so that every read sees the values from
// before the stage; the plane itself when the copy does not fit.
planeView_s before(const superCCDV2StageView_s& v) {
    const planeView_s plane{v.greenPlane.base, v.greenPlane.rowBytes};
    const u64 pitch = (v.width * 2 + 15) & ~u64(15);
    const planeView_s copy{v.scratch, pitch};
    if (pitch * v.height > v.scratchBytes) return plane;
    copyRegion(plane, copy, v.width, v.height);
    return copy;
}

}  // namespace

int32_t superCCDV2Median5(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
    // Compare-and-swap network: after it c holds the median.
    auto sort2 = [](int32_t& x, int32_t& y) {
        const int32_t lo = std::min(x, y), hi = std::max(x, y);
        x = lo;
        y = hi;
    };
    sort2(a, b);
    sort2(d, e);
    sort2(a, d);  // a is the smallest of a, b, d, e
    sort2(b, e);  // e is the largest
    sort2(b, c);
    sort2(c, d);
    sort2(b, c);
    return c;
}

void superCCDV2InterpolateByCorrelation(const superCCDV2Context_s* ctx, superCCDV2Workspace_s* w) {
    if (ctx->bitmapType == 8) return;
    const superCCDV2StageView_s& v = w->views[kSCStageCorrelation];
    const superCCDV2CorrelationParams_s& p = ctx->correlation;
    const i64 W = i64(v.width), H = i64(v.height);
    if (H < 9 || W < 9) return;
    const planeView_s O = before(v);
    const planeView_s G{v.greenPlane.base, v.greenPlane.rowBytes};
    for (i64 y = 4; y < H - 4; y += 2)
        for (i64 x = i64(p.firstColumn); x < W - 4; x += 2) {
            const uint32_t k = classAt(v.directionMap, y, x);
            if (k > 3 || !((p.classMask >> k) & 1)) continue;
            auto o = [&](i64 dy, i64 dx) { return O.at(y + dy, x + dx); };
            const i64 c = o(0, 0);
            i64 f1, f2, a, b;
            bool tieToB, halved;
            switch (k) {
                case 0: f1 = o(0, -4), f2 = o(0, 4), a = o(0, -2), b = o(0, 2), tieToB = true, halved = true; break;
                case 1: f1 = o(-2, 2), f2 = o(2, -2), a = o(-1, 1), b = o(1, -1), tieToB = false, halved = false; break;
                case 2: f1 = o(-4, 0), f2 = o(4, 0), a = o(-2, 0), b = o(2, 0), tieToB = true, halved = true; break;
                default: f1 = o(-2, -2), f2 = o(2, 2), a = o(-1, -1), b = o(1, 1), tieToB = false, halved = false; break;
            }
            const i64 s = (f1 <= 3 * c && f2 <= 3 * c) ? (f1 + 2 * c + f2 + 2) >> 2 : c;
            i64 t;
            if (a > 3 * b || b > 3 * a) {
                const i64 da = std::abs(a - s), db = std::abs(b - s);
                t = da < db ? a : db < da ? b : (tieToB ? b : a);
            } else {
                t = avg(a, b);
            }
            const i64 d = halved ? (t - s + 1) >> 1 : t - s;
            G.put(y, x, c + d);
        }
}

void superCCDV2InterpolateByCorrelationSR(const superCCDV2Context_s* ctx, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageCorrelation];
    const superCCDV2CorrelationParams_s& p = ctx->correlation;
    const i64 W = i64(v.width), H = i64(v.height);
    if (H < 9 || W < 9) return;
    const planeView_s O = before(v);
    const planeView_s G{v.greenPlane.base, v.greenPlane.rowBytes};
    for (i64 y = 4; y < H - 4; y += 2)
        for (i64 x = 4; x < W - 4; x += 2) {
            auto o = [&](i64 dy, i64 dx) { return O.at(y + dy, x + dx); };
            const i64 c = o(0, 0);
            const uint32_t k = classAt(v.directionMap, y, x);
            if (k <= 4 && ((p.classMask >> k) & 1)) {
                switch (k) {
                    case 0: {
                        const i64 h = avg(o(0, -4), o(0, 4));
                        if (std::abs(c - h) < (c + 2) >> 2) {
                            const i64 ch = avg(c, h), g = avg(o(0, -2), o(0, 2));
                            const i64 tol = (g * p.horizontalTolerance + 32768) >> 16;
                            if (ch > g + tol || ch < g - tol) {
                                const i64 d = (g - ch + 1) >> 1;
                                G.put(y, x, c + d);
                                G.put(y, x + 1, o(0, 1) + d);
                            }
                        }
                        break;
                    }
                    case 1: {
                        const i64 mA = ((o(-2, 0) + o(-1, 1) + o(0, 2)) * 21845 + 32768) >> 16;
                        const i64 mB = ((o(0, -2) + o(1, -1) + o(2, 0)) * 21845 + 32768) >> 16;
                        const i64 m4 = (o(-2, -2) + o(-1, -1) + o(1, 1) + o(2, 2) + 2) >> 2;
                        const i64 e = (mA + mB + 2 * m4 + 2) >> 2;
                        if ((m4 - e) * (m4 - e) >= 101) {
                            const i64 a2 = avg(o(-2, 2), o(2, -2)), cc = avg(c, a2);
                            const i64 s1 = o(-1, 1) + o(1, -1) + 1, a1 = s1 >> 1;
                            const i64 tol = (a1 * p.diagonalTolerance + 32768) >> 16;
                            if (cc > a1 + tol || cc < a1 - tol) {
                                i64 r = c + a1 - cc;
                                if (r < s1 >> 2) r = a1;
                                G.put(y, x, r);
                            }
                        }
                        break;
                    }
                    case 2: {
                        const i64 vm = avg(o(-2, 0), o(2, 0));
                        i64 r = avg(c, vm);
                        const i64 L = avg(o(-1, -1), o(1, -1)), R = avg(o(-1, 1), o(1, 1));
                        if (R < 4 * L && L < 4 * R && 3 * std::abs(avg(L, R) - c) < std::abs(vm - c)) {
                            const i64 n = std::abs(o(2, 0) - c) < std::abs(o(-2, 0) - c) ? o(2, 0) : o(-2, 0);
                            r = avg(c, n);
                        }
                        G.put(y, x, std::min<i64>(r, 65535));
                        break;
                    }
                    case 3: {
                        const i64 s = o(-2, -2) + o(2, 2) + 1, m = s >> 1;
                        if (c > s >> 2 && c < 2 * m) G.put(y, x, c + avg(o(-1, -1), o(1, 1)) - avg(c, m));
                        break;
                    }
                    default: {
                        const i64 sum = o(-1, -1) + o(-1, 1) + o(1, -1) + o(1, 1) + 2, q = sum >> 2, e = sum >> 4;
                        if (c > q + e || c < q - e) G.put(y, x, q);
                        break;
                    }
                }
            }
            if (classAt(v.directionMap, y, x + 1) == p.secondClass) {
                i64 D = 0, m1 = 0;
                for (int j = 0; j < 3; ++j) {
                    const i64 m = avg(o(-1, j), o(1, j)), e = o(0, j) - m;
                    D += e * e;
                    if (j == 1) m1 = m;
                }
                if (D < p.verticalThreshold) G.put(y, x + 1, m1);
            }
        }
}

void superCCDV2GreenDespeckle(const superCCDV2Context_s* ctx, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageGreenDespeckle];
    const superCCDV2GreenParams_s& p = ctx->green;
    const i64 W = i64(v.width), H = i64(v.height);
    // Visited pixels read only pixels that are not visited, so the plane is read in place.
    const planeView_s G{v.greenPlane.base, v.greenPlane.rowBytes};
    const uint16_t* Q = p.sqrtTable;
    for (i64 y = 2; y < H - 2; ++y)
        for (i64 x = ((y - 2) % 2 == 0 ? 1 : 0) + 2; x < W - 2; x += 2) {
            const i64 c = G.at(y, x), l = G.at(y, x - 1), r = G.at(y, x + 1), u = G.at(y - 1, x), d = G.at(y + 1, x);
            i64 lo, hi;
            switch (classAt(v.directionMap, y, x)) {
                case 0: lo = std::min(l, r), hi = std::max(l, r); break;
                case 1: lo = std::min(avg(u, r), avg(l, d)), hi = std::max(avg(u, r), avg(l, d)); break;
                case 2: lo = std::min(u, d), hi = std::max(u, d); break;
                case 3: lo = std::min(avg(u, l), avg(r, d)), hi = std::max(avg(u, l), avg(r, d)); break;
                default: lo = std::min({l, r, u, d}), hi = std::max({l, r, u, d}); break;
            }
            const i64 t = (lo * p.despeckleTolerance + 512) >> 10;
            if (c - hi > t || lo - c > t) G.put(y, x, squared(avg(Q[lo], Q[hi])));
        }
}

void superCCDV2FillGreenFromDirections(const superCCDV2Context_s* ctx, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageGreenFill];
    const superCCDV2GreenParams_s& p = ctx->green;
    const i64 W = i64(v.width), H = i64(v.height);
    const planeView_s G{v.greenPlane.base, v.greenPlane.rowBytes};
    const uint16_t* Q = p.sqrtTable;
    for (i64 y = 2; y < H - 2; ++y)
        for (i64 x = i64((p.fillPhase + u64(y - 2)) & 1) + 2; x < W - 2; x += 2) {
            const i64 l = Q[G.at(y, x - 1)], r = Q[G.at(y, x + 1)], u = Q[G.at(y - 1, x)], d = Q[G.at(y + 1, x)];
            const uint32_t k = classAt(v.directionMap, y, x);
            const i64 m = (k & 5) ? (l + u + r + d + 2) >> 2 : k ? avg(u, d) : avg(l, r);
            G.put(y, x, squared(m));
        }
}

void superCCDV2SmoothExtendedHighlights(const superCCDV2Context_s* ctx, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageExtendedHighlights];
    const int32_t type = ctx->green.smoothingType;
    const i64 W = i64(v.width), H = i64(v.height);
    if (type < 0 || type > 2 || H < 5 || !v.extendedHighlightBits.base) return;
    const superCCDV2Plane_s& bits = v.extendedHighlightBits;
    auto rowFlagged = [&](i64 y) {
        const uint8_t* row = bits.base + u64(y) * bits.rowBytes;
        for (i64 x = 0; x < W; ++x)
            if (bitAt(row, u64(x))) return true;
        return false;
    };
    bool any = false;
    for (i64 y = 2; y < H - 2 && !any; ++y) any = rowFlagged(y);
    if (!any) return;
    const planeView_s O = before(v);
    const planeView_s G{v.greenPlane.base, v.greenPlane.rowBytes};
    auto m5 = [](i64 a, i64 b, i64 c, i64 d, i64 e) {
        return i64(superCCDV2Median5(int32_t(a), int32_t(b), int32_t(c), int32_t(d), int32_t(e)));
    };
    // Type 2's rule for one pixel by its own class; unchanged for classes 5 and above.
    auto along = [&](i64 y, i64 x) -> i64 {
        auto N = [&](i64 dy, i64 dx) { return O.at(y + dy, x + dx); };
        const i64 c = N(0, 0);
        switch (classAt(v.directionMap, y, x)) {
            case 0: return med3(N(0, -1), c, N(0, 1));
            case 1: return med3(N(-1, 1), c, N(1, -1));
            case 2: return med3(N(-1, 0), c, N(1, 0));
            case 3: return med3(N(-1, -1), c, N(1, 1));
            case 4: return m5(N(-1, 0), N(0, -1), c, N(0, 1), N(1, 0));
            default: return c;
        }
    };
    for (i64 y = 2; y < H - 2; ++y) {
        if (!rowFlagged(y)) continue;
        const uint8_t* row = bits.base + u64(y) * bits.rowBytes;
        for (i64 x = 2 + (y % 2); x < W - 3; x += 2) {
            if (!bitAt(row, u64(x))) continue;
            auto N = [&](i64 dy, i64 dx) { return O.at(y + dy, x + dx); };
            auto S = [&](i64 dy, i64 dx) { return O.at(y + dy, x + 1 + dx); };
            const i64 c = N(0, 0), c2 = S(0, 0);
            i64 first = c, second = c2;
            if (type == 0) {
                switch (classAt(v.directionMap, y, x)) {
                    case 0: first = med3(N(0, -2), c, N(0, 2)); break;
                    case 1: first = med3(N(-1, 1), c, N(1, -1)); break;
                    case 2: first = med3(N(-2, 0), c, N(2, 0)); break;
                    case 3: first = med3(N(-1, -1), c, N(1, 1)); break;
                    case 4: first = m5(N(-1, -1), N(-1, 1), c, N(1, -1), N(1, 1)); break;
                    default: break;
                }
                switch (classAt(v.directionMap, y, x + 1)) {
                    case 1: second = med3(S(-1, 2), c2, S(1, -2)); break;
                    case 2: second = med3(S(-1, 0), c2, S(1, 0)); break;
                    case 3: second = med3(S(-1, -2), c2, S(1, 2)); break;
                    case 4: second = m5(S(-1, 0), c2, c2, S(0, 1), S(1, 0)); break;
                    default: break;
                }
            } else if (type == 1) {
                const i64 U = m5(N(-2, -2), N(-2, 0), N(-2, 2), N(-1, -1), N(-1, 1));
                const i64 D = m5(N(1, -1), N(1, 1), N(2, -2), N(2, 0), N(2, 2));
                first = med3(U, med3(N(0, -2), c, N(0, 2)), D);
                const i64 U2 = m5(S(-2, -1), S(-2, 1), S(-1, -2), S(-1, 0), S(-1, 2));
                const i64 D2 = m5(S(1, -2), S(1, 0), S(1, 2), S(2, -1), S(2, 1));
                second = med3(U2, c2, D2);
            } else {
                first = along(y, x);
                second = along(y, x + 1);
            }
            G.put(y, x, first);
            G.put(y, x + 1, second);
        }
    }
}

void superCCDV2NoiseReduction(const superCCDV2Context_s* ctx, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageNoiseReduction];
    const superCCDV2NoiseReductionParams_s& p = ctx->noiseReduction;
    const i64 W = i64(v.width), H = i64(v.height);
    if (W == 0 || H == 0 || !w->noiseAccumulator) return;
    const planeView_s G{v.greenPlane.base, v.greenPlane.rowBytes};
    // The root plane in the scratch plane, with the green plane's stride.
    const planeView_s S{v.scratch, v.greenPlane.rowBytes};
    if (v.greenPlane.rowBytes * u64(H) > v.scratchBytes) return;
    uint32_t* A = w->noiseAccumulator;
    for (i64 y = 0; y < H; ++y)
        for (i64 x = 0; x < W; ++x) {
            const i64 s = p.sqrtTable[G.at(y, x)];
            S.put(y, x, s);
            A[y * W + x] = uint32_t(s) + (uint32_t(1) << 24);
        }
    if (W >= 5 && H >= 5) {
        // After the accumulator: each pixel's match limit (the threshold at the 3 x 3 binomial of the
        // roots), then the running column sums of one offset's squared differences. A term is below 2^27,
        // so 25 of them fit 32 bits.
        uint32_t* limit = A + W * H;
        uint32_t* column = limit + W * H;
        auto root = [&](i64 y) { return reinterpret_cast<const uint16_t*>(S.row(y)); };
        for (i64 y = 1; y < H - 1; ++y) {
            const uint16_t *r0 = root(y - 1), *r1 = root(y), *r2 = root(y + 1);
            for (i64 x = 1; x < W - 1; ++x) {
                const i64 m = r0[x - 1] + 2 * r0[x] + r0[x + 1] + 2 * (r1[x - 1] + 2 * r1[x] + r1[x + 1]) + r2[x - 1] +
                              2 * r2[x] + r2[x + 1];
                limit[y * W + x] = uint32_t(std::max(p.thresholds[(m + 8) >> 4], 0));
            }
        }
        auto term = [](uint32_t a, uint32_t b) {
            const uint32_t e = a - b;
            return (e * e + 16) >> 5;  // (a - b)^2 < 2^32
        };
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx) {
                if (dy == 0 && dx == 0) continue;
                // Pixels p with p and q = p + (dy, dx) both two or more inside the region.
                const i64 y0 = std::max<i64>(2, 2 - dy), y1 = std::min(H - 3, H - 3 - dy);
                const i64 x0 = std::max<i64>(2, 2 - dx), x1 = std::min(W - 3, W - 3 - dx);
                if (y0 > y1 || x0 > x1) continue;
                const i64 c0 = x0 - 2, c1 = x1 + 2;
                std::fill(column + c0, column + c1 + 1, 0u);
                for (i64 r = y0 - 2; r <= y0 + 2; ++r) {
                    const uint16_t *a = root(r), *b = root(r + dy);
                    for (i64 x = c0; x <= c1; ++x) column[x] += term(a[x], b[x + dx]);
                }
                for (i64 y = y0; y <= y1; ++y) {
                    if (y > y0) {
                        // Row y + 2 in, row y - 3 out.
                        const uint16_t *a = root(y + 2), *b = root(y + 2 + dy);
                        const uint16_t *c = root(y - 3), *d = root(y - 3 + dy);
                        for (i64 x = c0; x <= c1; ++x) column[x] += term(a[x], b[x + dx]) - term(c[x], d[x + dx]);
                    }
                    const uint16_t* q = root(y + dy);
                    const uint32_t* lim = limit + y * W;
                    uint32_t* acc = A + y * W;
                    for (i64 x = x0; x <= x1; ++x) {
                        const uint32_t D = column[x - 2] + column[x - 1] + column[x] + column[x + 1] + column[x + 2];
                        acc[x] += D < lim[x] ? uint32_t(q[x + dx]) + (uint32_t(1) << 24) : 0;
                    }
                }
            }
    }
    for (i64 y = 0; y < H; ++y)
        for (i64 x = 0; x < W; ++x) {
            const uint32_t a = A[y * W + x];
            const i64 n = a >> 24, s = a & 0xFFFFFF;
            const i64 r = (s * p.reciprocals[n] + 8192) >> 14;
            G.put(y, x, squared(r));
        }
}
