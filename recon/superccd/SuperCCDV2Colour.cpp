// The last stages of a tile: edge sharpening of the green (the version-2 Bayer engine's rule), red and
// blue from the lattice's sites with the green detail carried over, and the output conversion (colour
// matrix, hue-keeping gamut compression and the tone table), with or without the chroma-blurred colour.

#include <algorithm>
#include <cstring>

#include "platform/simd/Simd.h"
#include "recon/superccd/SuperCCDV2Context.h"
#include "recon/superccd/SuperCCDV2Planes.h"

using namespace superccd;

namespace {

using i64 = int64_t;
using u64 = uint64_t;

inline i64 avg(i64 a, i64 b) { return (a + b + 1) >> 1; }
inline i64 avg4(i64 a, i64 b, i64 c, i64 d) { return (a + b + c + d + 2) >> 2; }
inline i64 squared(i64 m) { return (m * m + 32768) >> 16; }

// A coordinate outside 0..n-1 moved by whole 4 x 4 periods back inside, so that the layout's phase is kept.
inline i64 fold(i64 v, i64 n) {
    if (v < 0) v += 4 * ((3 - v) / 4);
    if (v >= n) v -= 4 * ((v - n) / 4 + 1);
    return std::clamp<i64>(v, 0, n - 1);
}

// The rows of a plane of the working region, entered at (0, 0).
inline planeView_s planeOf(uint8_t* base, u64 pitch) { return {base, pitch}; }

// A half-size quantity at pixel (y, x) of the working region by the cell geometry: the cell's value on
// its centre, the mean of two or four cells between centres. Cells outside the planes are held at the
// nearest one.
struct halfSize_s {
    const uint8_t* base;
    u64 pitch, step;
    i64 rows, columns;
    i64 s;  // 1 for bitmapType 4
    i64 cell(i64 i, i64 j, u64 channel) const {
        i = std::clamp<i64>(i, 0, rows - 1);
        j = std::clamp<i64>(j, 0, columns - 1);
        uint16_t v;
        std::memcpy(&v, base + u64(i) * pitch + u64(j) * step + 2 * channel, 2);
        return v;
    }
    i64 at(i64 y, i64 x, u64 channel) const {
        i64 v;
        at(y, x, channel, 1, &v);
        return v;
    }
    // Channels first .. first + count - 1 at once.
    void at(i64 y, i64 x, u64 first, u64 count, i64* out) const {
        const i64 u = y - 1, v = x - 1 + s;
        const i64 i = u >> 1, j = v >> 1;
        const bool uo = u & 1, vo = v & 1;
        for (u64 c = first; c < first + count; ++c) {
            i64& o = out[c - first];
            if (!uo && !vo) o = cell(i, j, c);
            else if (!uo) o = avg(cell(i, j, c), cell(i, j + 1, c));
            else if (!vo) o = avg(cell(i, j, c), cell(i + 1, j, c));
            else o = avg4(cell(i, j, c), cell(i, j + 1, c), cell(i + 1, j, c), cell(i + 1, j + 1, c));
        }
    }
};

// 4096 n / d through the reciprocal tables; 0 for d = 0. Table indices held at 0..65999.
inline u64 quotient(const superCCDV2OutputParams_s& p, u64 n, u64 d) {
    if (d == 0) return 0;
    d = std::min<u64>(d, kV2ReciprocalEntries - 1);
    const u64 s = p.shift[d];
    const u64 half = s ? u64(1) << (s - 1) : 0;
    return (((u64(p.reciprocal[d]) + half) >> s) * n + (u64(1) << (19 - s))) >> (20 - s);
}

}  // namespace

void superCCDGaussianKernel(float taps[5], float sigma) { bayerV2GaussianKernel(taps, sigma); }

void superCCDV2SharpenEdges(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) {
    const superCCDV2StageView_s& v = w->views[kSCStageSharpen];
    if (v.width == 0 || v.height == 0 || !w->sharpenRing) return;
    const u64 offset = u64(v.greenPlane.base - w->greenPlane);
    bayerV2SharpenRect_s r{};
    r.width = v.width;
    r.rows = v.height;
    r.source = reinterpret_cast<const uint16_t*>(v.greenPlane.base);
    r.target = reinterpret_cast<uint16_t*>(w->finalGreenPlane + offset);
    r.rowBytes = w->planePitch;
    r.ring = reinterpret_cast<uint16_t*>(w->sharpenRing);
    r.blur = reinterpret_cast<uint16_t*>(w->redPlane + offset);
    r.edgeRow = reinterpret_cast<uint16_t*>(w->sharpenRing + 9 * w->planePitch);
    r.sums = reinterpret_cast<uint16_t*>(w->sharpenRing + 10 * w->planePitch);
    bayerV2SharpenRect(c->sharpen, r);
}

namespace {

// The square-root estimates and the half-size values of one pixel.
struct rgbInputs_s {
    i64 colour[2], green[2];  // red, blue: the colour and the green of its sites, square-root domain
    i64 nR, nG, nB, m, S;
};

// The colour stage's planes and rules over one region.
struct rgbStage_s {
    planeView_s M, G0, G, R, B;
    i64 W, H, s;
    const uint16_t* Q;
    halfSize_s colour, detail;
    superCCDV2Plane_s directions;

    rgbStage_s(const superCCDV2Context_s* ctx, superCCDV2Workspace_s* w) {
        const superCCDV2StageView_s& v = w->views[kSCStageReconstructRGB];
        const superCCDV2ColourParams_s& p = ctx->colour;
        W = i64(v.width), H = i64(v.height);
        const u64 offset = u64(v.greenPlane.base - w->greenPlane);
        M = {v.mosaic.base, v.mosaic.rowBytes};
        G0 = {v.greenPlane.base, w->planePitch};
        G = {w->finalGreenPlane + offset, w->planePitch};
        R = {w->redPlane + offset, w->planePitch};
        B = {w->bluePlane + offset, w->planePitch};
        s = p.layout4 ? 1 : 0;
        Q = p.sqrtTable;
        colour = {v.blurredHalfSizeRGB.base, v.blurredHalfSizeRGB.rowBytes, 6,
                  std::max<i64>(1, (H - 2 + 2) / 2), std::max<i64>(1, (W - 2 + s + 2) / 2), s};
        detail = {v.highFrequencyMap.base, v.highFrequencyMap.rowBytes, 4, colour.rows, colour.columns, s};
        directions = v.directionMap;
    }
    // Pixels whose reads (up to 3 away) all lie inside the region need no folding.
    bool inside(i64 y, i64 x) const { return y >= 3 && y < H - 3 && x >= 3 && x < W - 3; }
    bool isRed(i64 y, i64 x) const { return ((y + x) & 3) == (s ? 3 : 0); }

    // Reads near the region's edges are folded back by whole periods.
    template <bool Fold>
    void inputs(i64 y, i64 x, rgbInputs_s& in) const {
        auto col = [&](i64 yy, i64 xx) {
            return Fold ? i64(Q[M.at(fold(yy, H), fold(xx, W))]) : i64(Q[M.at(yy, xx)]);
        };
        auto grn = [&](i64 yy, i64 xx) {
            return Fold ? i64(Q[G0.at(fold(yy, H), fold(xx, W))]) : i64(Q[G0.at(yy, xx)]);
        };
        const uint32_t k = (directions.base[u64(y) * directions.rowBytes + u64(x >> 1)] >> (4 * (x & 1))) & 15;
        const bool evenRow = (y & 1) == 0, siteColumn = ((x - s) & 1) == 0;
        // Estimate of V (col or grn) for the colour whose sites are red (wantRed) or blue.
        auto estimate = [&](auto V, bool wantRed) -> i64 {
            if (evenRow && siteColumn) {
                if (isRed(y, x) == wantRed) return V(y, x);
                if (k == 0) return avg(V(y, x - 2), V(y, x + 2));
                if (k == 2) return avg(V(y - 2, x), V(y + 2, x));
                return avg4(V(y, x - 2), V(y, x + 2), V(y - 2, x), V(y + 2, x));
            }
            if (!evenRow && !siteColumn) {
                const i64 a = isRed(y - 1, x - 1) == wantRed ? V(y - 1, x - 1) : V(y - 1, x + 1);
                const i64 b = isRed(y + 1, x - 1) == wantRed ? V(y + 1, x - 1) : V(y + 1, x + 1);
                return avg(a, b);
            }
            i64 ny, nx, ey, ex;
            bool axis, cross;
            if (evenRow) {
                nx = isRed(y, x - 1) == wantRed ? x - 1 : x + 1;
                ny = y;
                ey = 0, ex = x - nx;
                axis = k == 0, cross = k == 2;
            } else {
                ny = isRed(y - 1, x) == wantRed ? y - 1 : y + 1;
                nx = x;
                ey = y - ny, ex = 0;
                axis = k == 2, cross = k == 0;
            }
            const i64 N = V(ny, nx), F = V(y + 3 * ey, x + 3 * ex);
            const i64 S1 = evenRow ? V(y - 2, x + ex) : V(y + ey, x - 2);
            const i64 S2 = evenRow ? V(y + 2, x + ex) : V(y + ey, x + 2);
            if (axis) return (3 * N + F + 2) >> 2;
            if (cross) return (10 * N + 3 * (S1 + S2) + 8) >> 4;
            return (9 * N + 3 * (S1 + S2) + F + 8) >> 4;
        };
        for (int c = 0; c < 2; ++c) {
            in.colour[c] = estimate(col, c == 0);
            in.green[c] = estimate(grn, c == 0);
        }
        i64 n[3];
        colour.at(y, x, 0, 3, n);
        in.nR = n[0];
        in.nG = std::max<i64>(n[1], 1);
        in.nB = n[2];
        in.m = detail.at(y, x, 1);
        in.S = G.at(y, x);
    }
    void inputsAt(i64 y, i64 x, rgbInputs_s& in) const {
        if (inside(y, x))
            inputs<false>(y, x, in);
        else
            inputs<true>(y, x, in);
    }
};

// The detail transfer for one colour (c 0 red, 1 blue) of one pixel.
inline i64 combineColour(const superCCDV2ColourParams_s& p, const rgbInputs_s& in, int c) {
    const bool red = c == 0;
    const i64 Lc = squared(in.colour[c]), Lg = squared(in.green[c]);
    const i64 q = (((red ? in.nR : in.nB) * 65536) / in.nG + 2048) >> 12;
    const i64 t = 8389 * Lc - 25164952;
    const i64 f = t < 0 ? 0 : std::min<i64>(t >> 12, 4096);
    i64 K = std::max<i64>(q * f, 65536);
    i64 d = in.S - Lg;
    if (K >= 131073) {
        const i64 g = Lg >= p.detailLimitLevel ? 16384 : ((p.detailLimitReciprocal * 16384) * Lg + 32768) >> 16;
        const i64 lim = (g * Lg + 32768) >> 16;
        d = std::clamp(d, -lim, lim);
    }
    K = (K + 2) >> 2;
    if (red) K = (std::min<i64>(32768, std::max<i64>(0, 49152 - in.m)) * K + 16384) >> 15;
    return Lc + ((K * d + 8192) >> 14);
}

}  // namespace

void superCCDV2ReconstructRGB(const superCCDV2Context_s* ctx, superCCDV2Workspace_s* w) {
    const rgbStage_s st(ctx, w);
    if (st.W < 4 || st.H < 4) return;
    rgbInputs_s in;
    for (i64 y = 0; y < st.H; ++y)
        for (i64 x = 0; x < st.W; ++x) {
            st.inputsAt(y, x, in);
            st.R.put(y, x, combineColour(ctx->colour, in, 0));
            st.B.put(y, x, combineColour(ctx->colour, in, 1));
        }
}


namespace {

// Step 1: the matrix inputs of the pixel at (y, x) of the working region.
struct outputInputs_s {
    const superCCDV2OutputParams_s& p;
    planeView_s R, G, B;
    halfSize_s colour, detail;
    void at(int64_t y, int64_t x, i64 in[3]) const {
        const i64 Rv = R.at(y, x), Gv = G.at(y, x), Bv = B.at(y, x);
        if (!p.chroma) {
            in[0] = Rv >> 2, in[1] = Gv >> 2, in[2] = Bv >> 2;
            return;
        }
        i64 h[3];
        colour.at(y, x, 0, 3, h);
        const i64 e = detail.at(y, x, 1);
        const i64 Y = (1229 * Rv + 2417 * Gv + 450 * Bv + 2048) >> 12;
        const i64 Yh = (1229 * h[0] + 2417 * h[1] + 450 * h[2] + 2048) >> 12;
        const i64 gY = i64(quotient(p, u64(Y), u64(Yh)));
        i64 gain = gY;
        if (e < 10000) {
            const i64 a = p.sqrtTable[h[0]], g = p.sqrtTable[h[1]], b = p.sqrtTable[h[2]];
            const i64 mx = std::max({a, g, b}), mn = std::min({a, g, b});
            const i64 u = 2 * (mx - mn) - mn;
            const int ref = b == mx ? 0 : 1;
            const i64 hv = h[ref], fv = ref == 0 ? Rv : Gv;
            if (u > 0 && hv >= p.lo[ref]) {
                i64 wt = hv >= p.hi[ref] ? 65536 : ((hv - p.lo[ref]) * p.ramp[ref]) >> p.rampShift[ref];
                if (fv < 256) wt = (wt * fv) >> 8;
                if (u < (mx >> 1)) wt = (((u * 2048) / mx) * wt + 512) >> 10;
                wt = (wt * p.detailFactor + 32768) >> 16;
                const i64 mf = std::clamp<i64>(Y + (((fv - Y) * wt + 2048) >> 12), 0, 65535);
                const i64 mh = std::clamp<i64>(Yh + (((hv - Yh) * wt + 2048) >> 12), 0, 65535);
                const i64 gR = i64(quotient(p, u64(mf), u64(mh)));
                if (gR != gY) {
                    i64 cy = gY, cr = gR;
                    while (cy > 65999) cy = (cy + 1) >> 1, cr = (cr + 1) >> 1;
                    const i64 d =
                        std::clamp<i64>(i64(quotient(p, u64(cr), u64(cy))) - 4096, -p.detailLimit, p.detailLimit);
                    gain = ((4096 + d) * gY + 2048) >> 12;
                }
            }
        }
        for (int ch = 0; ch < 3; ++ch) in[ch] = (h[ch] * gain + 2048) >> 14;
    }
};

outputInputs_s inputsOf(const superCCDV2OutputParams_s& p, const superCCDV2Workspace_s* w) {
    const i64 s = p.layout4 ? 1 : 0;
    const halfSize_s colour{w->blurredHalfSizeRGB, w->halfPitch, 6, i64(std::max<u64>(1, w->planeHeight / 2)),
                            i64(std::max<u64>(1, w->planeWidth / 2)), s};
    return {p,
            planeOf(w->redPlane, w->planePitch),
            planeOf(w->finalGreenPlane, w->planePitch),
            planeOf(w->bluePlane, w->planePitch),
            colour,
            {w->highFrequencyMap, w->highFrequencyPitch, 4, colour.rows, colour.columns, s}};
}

// Steps 2 to 4 from the matrix results: the gamut compression where one lies outside 0..65535, the tone.
inline void finish(const superCCDV2OutputParams_s& p, i64 o[3], uint8_t* out) {
    const i64 vmax = std::max({o[0], o[1], o[2]}), vmin = std::min({o[0], o[1], o[2]});
    if (vmax > 65535 || vmin < 0) {
        if (vmax < 0) {
            o[0] = o[1] = o[2] = 0;
        } else if (vmin > 65535) {
            o[0] = o[1] = o[2] = 65535;
        } else {
            auto cl = [](i64 q) { return std::clamp<i64>(q, 0, 65535); };
            const i64 L = (341 * cl(o[0]) + 342 * cl(o[1]) + 341 * cl(o[2]) + 512) >> 10;
            const i64 t = L >= 32767 ? L : 65535 - L;
            const i64 P = (((t + 2) >> 2) * L + 8192) >> 14;
            i64 k = 4096;
            if (vmax > 65535) k = std::min<i64>(4096, i64(float((65535 - P) * 4096) / float(vmax - P)));
            if (vmin < 0) k = std::min<i64>(k, i64(float(-P * 4096) / float(vmin - P)));
            for (int c = 0; c < 3; ++c) o[c] = (((o[c] - P) * k + 2048) >> 12) + P;
        }
    }
    uint16_t px[3];
    for (int ch = 0; ch < 3; ++ch) px[ch] = p.toneTable[std::clamp<i64>(o[ch], 0, 65535)];
    std::memcpy(out, px, 6);
}

inline void matrix(const superCCDV2OutputParams_s& p, const i64 in[3], i64 o[3]) {
    for (int r = 0; r < 3; ++r) {
        o[r] = p.offset[r];
        for (int c = 0; c < 3; ++c)
            if (!p.diagonal || r == c) o[r] += (p.m[r][c] * in[c]) >> 10;
    }
}

void convertOutput(const superCCDV2Context_s* ctx, superCCDV2Workspace_s* w) {
    const superCCDV2OutputParams_s& p = ctx->output;
    const outputInputs_s inputs = inputsOf(p, w);
    for (u64 ty = 0; ty < w->tileHeight; ++ty) {
        uint8_t* out = w->tileOutput + ty * w->tileOutputRowBytes;
        for (u64 tx = 0; tx < w->tileWidth; ++tx) {
            i64 in[3], o[3];
            inputs.at(i64(w->tileY + ty), i64(w->tileX + tx), in);
            matrix(p, in, o);
            finish(p, o, out + 6 * tx);
        }
    }
}

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/superccd/SuperCCDV2ColourVector.inc"
#include "platform/simd/ForEachTarget.h"

// The estimates pixel by pixel (unfolded reads inside the region), the detail transfer a vector of pixels
// at once.
void superCCDV2ReconstructRGBSSE2(const superCCDV2Context_s* ctx, superCCDV2Workspace_s* w) {
    TELMORA_SIMD_CHOOSE(simd::activeTarget(), reconstructRGBLanes)(ctx, w);
}

namespace {

void convertOutputSSE2(const superCCDV2Context_s* ctx, superCCDV2Workspace_s* w) {
    TELMORA_SIMD_CHOOSE(simd::activeTarget(), convertOutputLanes)(ctx, w);
}

}  // namespace

void superCCDV2ConvertOutput5(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) { convertOutputSSE2(c, w); }
void superCCDV2ConvertOutput6(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) { convertOutputSSE2(c, w); }
void superCCDV2ConvertOutput7(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) { convertOutputSSE2(c, w); }
void superCCDV2ConvertOutput8(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) { convertOutputSSE2(c, w); }

// The portable members of the output family; they differ only in the steps the record needs, which the
// context's output parameters hold.
void superCCDV2ConvertOutput1(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) { convertOutput(c, w); }
void superCCDV2ConvertOutput2(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) { convertOutput(c, w); }
void superCCDV2ConvertOutput3(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) { convertOutput(c, w); }
void superCCDV2ConvertOutput4(const superCCDV2Context_s* c, superCCDV2Workspace_s* w) { convertOutput(c, w); }
