// The tile pipeline of the version-1 Super CCD engine: the tile's copy of the sensor with its margins, the
// high mode's photodiode merge, levels, highlight recovery, spikes, the blurred half-size chroma image,
// green (ordinary and high mode), sharpening, red and blue, and the output writer. In-place stages read an
// unchanged copy of the plane they change. Products and energies are formed in 64 bits.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/CObject.h"
#include "recon/superccd/SuperCCDReconstructionV1.h"

namespace {

using i64 = int64_t;

// Turns one rectangle of sensor samples into output pixels, using planes held in a reusable
// context. runTile() cuts out the tile with its margins and turns the layout code to suit the
// tile's corner. It then corrects the mosaic, derives the chroma image and green from it, and adds
// interpolated colour differences to the final green to get red and blue. Several stages snapshot
// their plane into one shared copy plane, so its contents don't outlive the next such stage. The
// buffers come from superCCDV1CreateTileContext(), sized for the largest tile.
inline uint16_t clamp16(i64 v) { return uint16_t(std::clamp<i64>(v, 0, 65535)); }
inline i64 mean2(i64 a, i64 b) { return (a + b + 1) >> 1; }
// 21845 / 65536 stands for a third. 10, 10 and 11 give 10; three equal samples above 32768 come
// out one lower, so 65535 gives 65534.
inline i64 mean3(i64 a, i64 b, i64 c) { return ((a + b + c) * 21845 + 32768) >> 16; }
inline i64 sq(i64 v) { return v * v; }
inline uint64_t align16(uint64_t v) { return (v + 15) & ~uint64_t(15); }

// round(v), halves away from zero, held within +-2^40 (the gate keeps record values far inside).
inline i64 rounded(double v) {
    if (!(v == v)) return 0;
    return i64(std::clamp(std::round(v), -1099511627776.0, 1099511627776.0));
}
inline i64 k16(double v) { return rounded(v * 65536.0); }
inline i64 k15(double v) { return rounded(v * 65535.0); }

// The code describes a 4 x 4 layout, a byte for a row and two bits for a column, lowest bits
// first: y = 1, x = 2 shifts by 12. Classes 0, 1 and 2 are red, green and blue; 3 is a hole, or
// the second photodiode in high mode.
inline uint32_t classAt(uint32_t pattern, uint64_t y, uint64_t x) {
    return (pattern >> (8 * (y & 3) + 2 * (x & 3))) & 3;
}

bool isLayoutCode(uint32_t code) { return code == kSuperCCDV1CodeRHBH || code == kSuperCCDV1CodeHBHR; }

// A plane of u16 samples with a row pitch in samples.
struct plane_s {
    uint16_t* p;
    // The tile context stores its pitches in bytes, so they are halved when a plane_s is built.
    uint64_t pitch;
    // There is no bounds test, so a loop's limits have to allow for the reach of its neighbour
    // reads.
    uint16_t& at(i64 y, i64 x) const { return p[uint64_t(y) * pitch + uint64_t(x)]; }
    uint16_t* row(i64 y) const { return p + uint64_t(y) * pitch; }
};

void copyPlane(const plane_s& from, const plane_s& to, uint64_t W, uint64_t H) {
    for (uint64_t y = 0; y < H; ++y) std::memcpy(to.row(i64(y)), from.row(i64(y)), W * 2);
}

// Positions outside rows y0..y1 and columns x0..x1 (inclusive) take their nearest position inside.
void fillBorderFromNearest(const plane_s& g, i64 W, i64 H, i64 y0, i64 y1, i64 x0, i64 x1) {
    // With an empty inner rectangle there is nothing to spread, and the plane is zeroed rather
    // than left with stale samples.
    if (y0 > y1 || x0 > x1) {
        for (i64 y = 0; y < H; ++y) std::fill_n(g.row(y), W, uint16_t(0));
        return;
    }
    // Columns come first: the rows copied above and below then already have their ends filled,
    // which settles the corners.
    for (i64 y = y0; y <= y1; ++y) {
        std::fill_n(g.row(y), x0, g.at(y, x0));
        std::fill(g.row(y) + x1 + 1, g.row(y) + W, g.at(y, x1));
    }
    for (i64 y = 0; y < y0; ++y) std::memcpy(g.row(y), g.row(y0), size_t(W) * 2);
    for (i64 y = y1 + 1; y < H; ++y) std::memcpy(g.row(y), g.row(y1), size_t(W) * 2);
}

// The green of a red or blue site from its diagonal mean A, its own colour's smoothed S and its value v.
inline i64 normalisedGreen(i64 v, i64 A, i64 S, i64 f) {
    i64 g;
    if (f == 65536) {
        g = v + A - S;
    } else {
        const i64 t = ((A - S) * f + 32768) >> 16;
        g = v + t;
        const i64 D = t + S;
        if (D > 0) g = ((((D >> 1) + A * 16384) / D) * g + 4096) >> 14;
    }
    return std::clamp<i64>(g, 0, 65535);
}

// The rows and columns that the red and blue blocks cover (first .. last, inclusive).
struct redBlueBlocks_s {
    i64 first = 0, lastY = -1, lastX = -1;
    bool empty() const { return lastY < 0 || lastX < 0; }
};
// Blocks are 4 x 4 and start no later than size - 8. A tile of 16 rows with first = 4 has blocks
// at 4 and 8, so lastY is 11. The interpolation reaches up to three positions further, at most
// size - 2. An unknown layout code leaves the result empty.
redBlueBlocks_s redBlueBlocksOf(const superCCDV1TileContext_s* t) {
    redBlueBlocks_s b;
    if (t->pattern == kSuperCCDV1CodeHBHR) b.first = 4;
    else if (t->pattern == kSuperCCDV1CodeRHBH) b.first = 2;
    else return b;
    for (i64 y0 = b.first; y0 < i64(t->tileHeight) - 7; y0 += 4) b.lastY = y0 + 3;
    for (i64 x0 = b.first; x0 < i64(t->tileWidth) - 7; x0 += 4) b.lastX = x0 + 3;
    return b;
}
// Without sharpening, finalGreen is the same pointer as greenPlane, so this gives the green that
// the writer reads.
plane_s basePlaneOf(const superCCDV1TileContext_s* t) {
    return {t->finalGreen ? t->finalGreen : t->greenPlane, t->planePitch / 2};
}

// What the blocks leave of the red and blue planes takes the nearest written position; a tile too small
// for a block takes the base plane.
void fillOutsideRedBlueBlocks(superCCDV1TileContext_s* t) {
    // Has to follow superCCDV1ReconstructRedBlue(), because it spreads the values that function
    // wrote at the edge of the blocks.
    const redBlueBlocks_s b = redBlueBlocksOf(t);
    const i64 W = i64(t->tileWidth), H = i64(t->tileHeight);
    for (uint16_t* p : {t->redPlane, t->bluePlane}) {
        const plane_s out{p, t->planePitch / 2};
        if (b.empty()) copyPlane(basePlaneOf(t), out, uint64_t(W), uint64_t(H));
        else fillBorderFromNearest(out, W, H, b.first, b.lastY, b.first, b.lastX);
    }
}

// The stages' view of one tile. W and H are its actual size with margins, which can be smaller
// than the capacity behind the pitches.
struct tile_s {
    const superCCDV1Context_s* c;
    superCCDV1TileContext_s* t;
    const superCCDV1Parameters_s* r;
    i64 W, H;
    plane_s mosaic, copy, green, red, blue;
    bool high;
};

// Stage 2: the high mode's merge of the two photodiodes, then both scaled by 0.6461487.
void highlightMerge(tile_s& s) {
    const i64 W = s.W, H = s.H;
    // greenHigh() later picks the sites for its medians from this mask, so bits of the previous
    // tile must not survive.
    std::memset(s.t->highMask, 0, size_t(s.t->maskPitch * uint64_t(H)));
    copyPlane(s.mosaic, s.copy, uint64_t(W), uint64_t(H));
    const float clip = s.r->clipLevels[0];
    const i64 L = rounded(double(clip) * 0.9);
    const i64 K = rounded(double(std::roundf(clip)));
    // A clip too close to its 0.9 gives no ramp: full weight above L.
    const i64 q = K > L ? rounded(33554432.0 / double(K - L)) : 0;
    const plane_s& o = s.copy;
    const uint64_t maskWords = s.t->maskPitch / 4;
    for (i64 y = 2; y <= H - 3; ++y)
        for (i64 x = (y & 1) ? 3 : 4; x < W - 1; x += 2) {
            const i64 v = o.at(y, x);
            // Estimates the second photodiode's reading at the site's own position. Odd rows
            // average the partners on both sides; even rows weigh four of them by 9, 3, 3 and 1
            // sixteenths.
            i64 e = (y & 1) ? (i64(o.at(y, x + 1)) + o.at(y, x - 1) + 1) >> 1
                            : (9 * i64(o.at(y, x + 1)) + o.at(y, x - 3) +
                               3 * (i64(o.at(y - 2, x - 1)) + o.at(y + 2, x - 1)) + 8) >> 4;
            // Keeps the stored result within 16 bits: 16 x 6339 = 101424, and times 42346 / 65536
            // that rounds to 65535, while 6340 would overflow.
            e = std::min<i64>(e, 6339);
            i64 merged = v;
            if (v > L) {
                const i64 w = K > L ? std::min<i64>(((v - L) * q + 1024) >> 11, 16384) : 16384;
                const i64 d = ((16 * e - v) * w + 8192) >> 14;
                // The merge can raise a sample but not lower it. The mask bit is set for a sample
                // above L even if it stays unchanged.
                if (d > 0) merged = v + d;
                s.t->highMask[uint64_t(y) * maskWords + uint64_t(x) / 32] |= uint32_t(1) << (x % 32);
            }
            s.mosaic.at(y, x) = uint16_t((merged * 42346 + 32768) >> 16);
            s.mosaic.at(y, x + 1) = uint16_t((i64(o.at(y, x + 1)) * 42346 + 32768) >> 16);
        }
}

// Stage 3: levels and white balance; in high mode the second photodiodes through the hilite tables.
void levels(tile_s& s) {
    const superCCDV1Tables_s& tb = *s.c->tables;
    for (i64 y = 0; y < s.H; ++y) {
        uint16_t* row = s.mosaic.row(y);
        for (i64 x = 0; x < s.W; ++x) {
            const uint32_t k = classAt(s.t->pattern, uint64_t(y), uint64_t(x));
            if (k < 3) {
                row[x] = tb.levelTable[k][row[x]];
            } else if (s.high) {
                // x ^ 1 is the other column of the pair; its colour picks the table for the second
                // photodiode. Outside high mode class 3 samples are left alone.
                const uint32_t site = classAt(s.t->pattern, uint64_t(y), uint64_t(x) ^ 1);
                if (site < 3) row[x] = tb.highLevelTable[site][row[x]];
            }
        }
    }
}

// Stage 4: highlight recovery of sites whose colour estimates pass 0.7 of their clip.
void highlightRecovery(tile_s& s) {
    const superCCDV1Parameters_s& r = *s.r;
    i64 T[3];
    float Q[3];
    for (int c = 0; c < 3; ++c) {
        // Clips are compared with samples that have been through levels(), so black and colour
        // factor have to be applied to them first.
        Q[c] = (r.clipLevels[c] - r.blacks[c]) * r.factors[c];
        T[c] = rounded(std::trunc(double(Q[c] * 0.7f)));
    }
    copyPlane(s.mosaic, s.copy, uint64_t(s.W), uint64_t(s.H));
    const plane_s& o = s.copy;
    const uint32_t pat = s.t->pattern;
    for (i64 gy = 2; gy < s.H - 6; gy += 4)
        for (i64 y = gy; y < gy + 4; ++y)
            for (i64 gx = 4; gx < s.W - 4; gx += 4)
                for (i64 x = gx; x < gx + 4 && x + 2 < s.W; ++x) {
                    const uint32_t k = classAt(pat, uint64_t(y), uint64_t(x));
                    if (k == 3) continue;
                    i64 v[3];
                    v[k] = o.at(y, x);
                    if (k != 1) {
                        v[1] = (i64(o.at(y - 1, x - 1)) + o.at(y - 1, x + 1) + o.at(y + 1, x - 1) + o.at(y + 1, x + 1) + 2) >> 2;
                        // 2 - k swaps red and blue. In these layouts the opposite colour lies two
                        // rows or two columns away.
                        v[2 - k] = (i64(o.at(y, x - 2)) + o.at(y, x + 2) + o.at(y - 2, x) + o.at(y + 2, x) + 2) >> 2;
                    } else {
                        i64 sum[3] = {0, 0, 0};
                        for (int dy = -1; dy <= 1; dy += 2)
                            for (int dx = -1; dx <= 1; dx += 2) {
                                const uint32_t n = classAt(pat, uint64_t(y + dy), uint64_t(x + dx));
                                // Two of a green's diagonal neighbours are red and two are blue,
                                // so half of a sum is the mean.
                                if (n == 0 || n == 2) sum[n] += o.at(y + dy, x + dx);
                            }
                        v[0] = (sum[0] + 1) >> 1;
                        v[2] = (sum[2] + 1) >> 1;
                    }
                    // One estimate above its threshold is enough, even where the site's own value
                    // is far from its clip.
                    if (v[0] > T[0] || v[1] > T[1] || v[2] > T[2])
                        s.mosaic.at(y, x) = clamp16(superCCDV1BlendClipped(int32_t(v[0]), int32_t(v[1]), int32_t(v[2]),
                                                                           int32_t(k), Q[0], Q[1], Q[2]));
                }
}

// Stage 5: spikes outside their eight same-kind neighbours' range by more than the threshold.
void spikeRemoval(tile_s& s) {
    // Offsets are row, column. Red and blue repeat two rows and two columns away or four in a
    // straight line; the greens on odd rows repeat at two.
    static const int kSiteRing[8][2] = {{-2, -2}, {-2, 2}, {2, -2}, {2, 2}, {0, -4}, {0, 4}, {-4, 0}, {4, 0}};
    static const int kGreenRing[8][2] = {{0, -2}, {0, 2}, {-2, 0}, {2, 0}, {-2, -2}, {-2, 2}, {2, -2}, {2, 2}};
    const i64 T = rounded(double(s.r->SPEThreshold) * 1024.0);
    copyPlane(s.mosaic, s.copy, uint64_t(s.W), uint64_t(s.H));
    const plane_s& o = s.copy;
    for (i64 y = 4; y <= s.H - 5; ++y) {
        const int(*ring)[2] = (y & 1) ? kGreenRing : kSiteRing;
        for (i64 x = 4; x < s.W - 6; ++x) {
            if (!s.high && classAt(s.t->pattern, uint64_t(y), uint64_t(x)) == 3) continue;
            i64 lo = 65535, hi = 0;
            for (int n = 0; n < 8; ++n) {
                const i64 v = o.at(y + ring[n][0], x + ring[n][1]);
                lo = std::min(lo, v), hi = std::max(hi, v);
            }
            const i64 v = o.at(y, x);
            // The tolerance is the fraction T / 1024 of the neighbours' range. With lo = 1000, hi
            // = 1200 and a threshold of 0.5, t is 100: 1300 stays and 1301 becomes 1100. Where the
            // neighbours are equal, t is 0 and a difference of 1 is replaced.
            const i64 t = ((hi - lo) * T + 512) >> 10;
            if (v - hi > t || lo - v > t) s.mosaic.at(y, x) = uint16_t((lo + hi + 1) >> 1);
        }
    }
}

// Stage 6: the half-size chroma image and its Gaussian blur.
void chromaImage(tile_s& s) {
    superCCDV1TileContext_s& t = *s.t;
    const uint32_t pat = t.pattern;
    const i64 hw = i64(t.halfWidth), hh = i64(t.halfHeight);
    if (hw == 0 || hh == 0) return;
    auto cell = [&](uint16_t* base, i64 i, i64 j) {
        return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(base) + uint64_t(i) * t.halfPitch) + 3 * j;
    };
    const plane_s& m = s.mosaic;
    // Interior cells read from two rows and columns before the block to two after its start. A
    // tile with fewer than six rows or columns has no interior, and its cells become 0.
    const i64 iLo = 1, iHi = std::min(hh - 1, (s.H - 4) / 2), jLo = 1, jHi = std::min(hw - 1, (s.W - 4) / 2);
    for (i64 i = iLo; i <= iHi; ++i)
        for (i64 j = jLo; j <= jHi; ++j) {
            const i64 by = 2 * i, bx = 2 * j;
            i64 gy = 0, gx = 0, ax = 0;
            for (i64 dy = 0; dy < 2; ++dy)
                for (i64 dx = 0; dx < 2; ++dx)
                    if (classAt(pat, uint64_t(by + dy), uint64_t(bx + dx)) == 1) gy = dy, gx = dx;
            // The block's first row holds one colour site; if its first column is class 3, the
            // site is in the second.
            if (classAt(pat, uint64_t(by), uint64_t(bx)) == 3) ax = 1;
            const uint32_t inside = classAt(pat, uint64_t(by), uint64_t(bx + ax));
            uint16_t* out = cell(t.chromaPlane, i, j);
            // Points to the next green on the other side of the block's centre. The near green is
            // half a position from the centre and the far one one and a half, so the weights are 3
            // and 1 along an axis and 9, 3, 3, 1 together.
            const i64 gy2 = gy == 0 ? 2 : -1, gx2 = gx == 0 ? 2 : -1;
            out[1] = uint16_t((9 * i64(m.at(by + gy, bx + gx)) + 3 * i64(m.at(by + gy, bx + gx2)) +
                               3 * i64(m.at(by + gy2, bx + gx)) + m.at(by + gy2, bx + gx2) + 8) >> 4);
            const i64 sx = bx + ax, dir = ax == 0 ? 1 : -1;
            out[inside] = uint16_t((3 * i64(m.at(by, sx)) + m.at(by + 2, sx + 2 * dir) + 2) >> 2);
            // The colour missing from the block comes from a cross around its site, where the two
            // samples on the centre's side count three times as much as the two behind. For a flat
            // 1000, near and far are 2000 and the two shifts give 2000, then 1000.
            const i64 near = i64(m.at(by, sx + 2 * dir)) + m.at(by + 2, sx);
            const i64 far = i64(m.at(by, sx - 2 * dir)) + m.at(by - 2, sx);
            out[2 - inside] = uint16_t((((far + 3 * near + 2) >> 2) + 1) >> 1);
        }
    // Outer cells copy their nearest interior cell.
    for (i64 i = 0; i < hh; ++i)
        for (i64 j = 0; j < hw; ++j) {
            if (i >= iLo && i <= iHi && j >= jLo && j <= jHi) continue;
            uint16_t* out = cell(t.chromaPlane, i, j);
            if (iLo > iHi || jLo > jHi) {
                out[0] = out[1] = out[2] = 0;
                continue;
            }
            std::copy_n(cell(t.chromaPlane, std::clamp(i, iLo, iHi), std::clamp(j, jLo, jHi)), 3, out);
        }

    const float sigma = s.r->chromaBlurRadius * 0.5f;
    const int32_t n = superCCDV1ChromaKernelSize(s.r->chromaBlurRadius);
    float taps[5] = {};
    superCCDV1GaussianKernel(n, taps, sigma);
    uint32_t half[5] = {};
    for (int k = 0; k <= n / 2; ++k) half[k] = uint32_t(std::max(0L, std::lroundf(taps[k] * 65536.0f)));
    // superCCDV1GaussianColumn() masks taps to 16 bits, so a centre tap of 65536 would turn into 0
    // there. Such a kernel leaves the image nearly as it is, and a copy takes its place; a cell is
    // 6 bytes.
    if (half[0] > 65535) {
        for (i64 i = 0; i < hh; ++i) std::memcpy(cell(t.chromaOutput, i, 0), cell(t.chromaPlane, i, 0), size_t(hw) * 6);
        return;
    }
    // Virtual row k (held to the image) lives in ring slot k mod n; the taps follow the slots.
    const i64 h = n / 2;
    auto slot = [&](i64 k) { return ((k % n) + n) % n; };
    auto fill = [&](i64 k) {
        superCCDV1GaussianRow(n, cell(t.chromaRing, slot(k), 0), cell(t.chromaPlane, std::clamp<i64>(k, 0, hh - 1), 0),
                              uint64_t(hw), half);
    };
    for (i64 k = -h; k <= h; ++k) fill(k);
    for (i64 i = 0; i < hh; ++i) {
        // Row i + h lands in the slot of row i - h - 1, exactly n rows older and no longer needed.
        if (i > 0) fill(i + h);
        uint32_t rotated[9];
        // With n = 5 and i = 1, rows -1 to 3 lie in slots 4, 0, 1, 2, 3, so the centre tap half[0]
        // goes to slot 1.
        for (i64 k = i - h; k <= i + h; ++k) rotated[slot(k)] = half[k < i ? i - k : k - i];
        superCCDV1GaussianColumn(n, t.chromaRing, uint64_t(hw), t.halfPitch, cell(t.chromaOutput, i, 0), rotated);
    }
}

// Stage 7, first pass: green at the red and blue sites, the greens copied, holes 0, the border from
// its nearest written position.
void greenFirstPass(tile_s& s) {
    const i64 W = s.W, H = s.H;
    const uint32_t pat = s.t->pattern;
    const i64 f = k16(double(s.r->normalizeOffsetFraction));
    const plane_s& m = s.mosaic;
    const plane_s F{s.t->greenFirstPass, s.t->planePitch / 2};
    // The reads go two positions out, so a frame two samples wide is left to
    // fillBorderFromNearest().
    for (i64 y = 2; y <= H - 3; ++y)
        for (i64 x = 2; x <= W - 3; ++x) {
            const uint32_t k = classAt(pat, uint64_t(y), uint64_t(x));
            if (k == 1) {
                F.at(y, x) = m.at(y, x);
            } else if (k == 3) {
                F.at(y, x) = 0;
            } else {
                const i64 v = m.at(y, x);
                const i64 A = (i64(m.at(y - 1, x - 1)) + m.at(y - 1, x + 1) + m.at(y + 1, x - 1) + m.at(y + 1, x + 1) + 2) >> 2;
                const i64 B = (i64(m.at(y - 2, x - 2)) + m.at(y - 2, x + 2) + m.at(y + 2, x - 2) + m.at(y + 2, x + 2) + 2) >> 2;
                // The smoothed own colour is three parts v and one part its diagonal neighbours of
                // the same colour, so A - S compares two local averages instead of trusting a
                // single sample.
                F.at(y, x) = uint16_t(normalisedGreen(v, A, (B + 3 * v + 2) >> 2, f));
            }
        }
    fillBorderFromNearest(F, W, H, 2, H - 3, 2, W - 3);
}

// Stage 7, the holes from their direction map, or from the votes of their eight nearest holes.
void fillHoles(superCCDV1TileContext_s* t, bool voting) {
    const i64 W = i64(t->tileWidth), H = i64(t->tileHeight);
    const plane_s G{t->greenPlane, t->planePitch / 2};
    const uint8_t* map = t->directionMap;
    const uint64_t mp = t->bytePitch;
    auto mapAt = [&](i64 y, i64 x) { return i64(map[uint64_t(y) * mp + uint64_t(x)]); };
    for (i64 y = 2; y <= H - 3; ++y)
        for (i64 x = 2; x <= W - 3; ++x) {
            if (classAt(t->pattern, uint64_t(y), uint64_t(x)) != 3) continue;
            bool vertical = mapAt(y, x) != 0;
            if (voting) {
                const i64 n = mapAt(y - 1, x - 1) + mapAt(y - 1, x + 1) + mapAt(y + 1, x - 1) + mapAt(y + 1, x + 1) +
                              mapAt(y, x - 2) + mapAt(y, x + 2) + mapAt(y - 2, x) + mapAt(y + 2, x);
                // n counts the vertical votes of eight holes. Seven or more force vertical, fewer
                // than two force horizontal, and from two to six the hole keeps its own direction.
                vertical = n >= 7 || (n >= 2 && vertical);
            }
            // Can work in place: the four straight neighbours of a hole are not holes in these
            // layouts, so a filled value doesn't feed the next.
            G.at(y, x) = uint16_t(vertical ? mean2(G.at(y - 1, x), G.at(y + 1, x)) : mean2(G.at(y, x - 1), G.at(y, x + 1)));
        }
}

// Stage 7: green at the sites and holes (both codes outside high mode).
void greenOrdinary(tile_s& s) {
    const superCCDV1Parameters_s& r = *s.r;
    const i64 W = s.W, H = s.H;
    const uint32_t pat = s.t->pattern;
    const i64 VC = k15(double(r.verticalCorrelationThreshold));
    // Beyond 2^20 the edge test passes for every 16-bit neighbourhood.
    const i64 E = std::min<i64>(k16(double(r.verticalEdgeThreshold)), i64(1) << 20);
    greenFirstPass(s);
    const plane_s F{s.t->greenFirstPass, s.t->planePitch / 2};
    copyPlane(F, s.green, uint64_t(W), uint64_t(H));

    const plane_s& G = s.green;
    const bool hbhr = s.t->pattern == kSuperCCDV1CodeHBHR;
    for (i64 y = 4; y < H - 4; y += 2) {
        // Steps of four columns, shifted by two from one even row to the next, stay on the sites
        // of one colour.
        const i64 start = hbhr ? ((y & 3) == 0 ? 5 : 7) : ((y & 3) == 0 ? 6 : 4);
        for (i64 x = start; x + 4 < W; x += 4) {
            const i64 g0 = F.at(y, x);
            // Measures how far the greens two rows away stand above the centre and those four rows
            // away. With 1000 at the centre and at distance 4, and 1040 at distance 2, cv is 40,
            // and adding it lifts the centre to 1040. ch does the same along the row.
            const i64 cv = ((i64(F.at(y - 2, x)) + F.at(y + 2, x) + 1) >> 1) - ((i64(F.at(y - 4, x)) + F.at(y + 4, x) + 2 * g0 + 2) >> 2);
            const i64 ch = ((i64(F.at(y, x - 2)) + F.at(y, x + 2) + 1) >> 1) - ((i64(F.at(y, x - 4)) + F.at(y, x + 4) + 2 * g0 + 2) >> 2);
            const i64 t = (g0 * VC + 32768) >> 16;
            i64 sumV = 0, sumH = 0;
            for (i64 d = -1; d <= 1; d += 2)
                for (i64 k = -3; k <= 1; k += 2) {
                    // Sums three steps along both neighbouring columns, six in total, so the test
                    // against 6 * E * E asks for a root mean square step below E.
                    sumV += sq(i64(F.at(y + k, x + d)) - F.at(y + k + 2, x + d));
                    sumH += sq(i64(F.at(y + d, x + k)) - F.at(y + d, x + k + 2));
                }
            const bool vertical = std::abs(cv) < t && sumV < 6 * E * E;
            const bool horizontal = std::abs(ch) < t && sumH < 6 * E * E;
            i64 correction = 0;
            // If both directions pass, the smaller energy decides, with a tie going to horizontal.
            // Reading F while writing G keeps one correction from influencing the next.
            if (vertical && horizontal) correction = sumH <= sumV ? ch : cv;
            else if (vertical) correction = cv;
            else if (horizontal) correction = ch;
            else continue;
            G.at(y, x) = clamp16(g0 + correction);
        }
    }

    uint8_t* map = s.t->directionMap;
    const uint64_t mp = s.t->bytePitch;
    // Votes in fillHoles() also reach the outermost rows and columns, which the loop below skips,
    // so those entries have to be 0.
    std::memset(map, 0, size_t(mp * uint64_t(H)));
    // 1 marks a vertical fill, also on a tie. This has to come after the corrections, because it
    // compares the corrected greens.
    for (i64 y = 1; y <= H - 2; ++y)
        for (i64 x = 1; x <= W - 2; ++x)
            if (classAt(pat, uint64_t(y), uint64_t(x)) == 3)
                map[uint64_t(y) * mp + uint64_t(x)] =
                    std::abs(i64(G.at(y - 1, x)) - G.at(y + 1, x)) <= std::abs(i64(G.at(y, x - 1)) - G.at(y, x + 1));
    fillHoles(s.t, (r.votingEnabled & 0xFF) != 0);
}

// The squared-difference energies of the high mode's two neighbourhoods: the hole's (p) and the site's (q).
struct energies_s {
    i64 H, V, D1, D2;
};
using pair_t = int[4];
// A pair is the row and column of one sample, then of the other. Holes have seven straight pairs
// but eight diagonal ones, so hole tests use 7/4 of the diagonal energy where site tests use 2,
// which is 2 x 7/8.
const pair_t kHoleH[7] = {{-2, -1, -2, 1}, {-1, -2, -1, 0}, {-1, 0, -1, 2}, {0, -1, 0, 1}, {1, -2, 1, 0}, {1, 0, 1, 2}, {2, -1, 2, 1}};
const pair_t kHoleV[7] = {{-1, -2, 1, -2}, {-2, 1, 0, 1}, {-2, -1, 0, -1}, {-1, 0, 1, 0}, {-1, 2, 1, 2}, {0, -1, 2, -1}, {0, 1, 2, 1}};
const pair_t kHoleD1[8] = {{-1, 2, 0, 1}, {-1, 0, 0, -1}, {-2, 1, -1, 0}, {-2, -1, -1, -2},
                           {0, -1, 1, -2}, {0, 1, 1, 0},  {1, 0, 2, -1},  {1, 2, 2, 1}};
const pair_t kHoleD2[8] = {{-1, -2, 0, -1}, {-2, -1, -1, 0}, {-2, 1, -1, 2}, {-1, 0, 0, 1},
                           {0, -1, 1, 0},   {0, 1, 1, 2},    {1, -2, 2, -1}, {1, 0, 2, 1}};
// The seventh pair of each site energy counts half its difference.
const pair_t kSiteH[7] = {{-2, 0, -2, 2}, {-1, -1, -1, 1}, {1, -1, 1, 1}, {2, 0, 2, 2}, {2, -2, 2, 0}, {-2, -2, -2, 0}, {0, -2, 0, 2}};
const pair_t kSiteV[7] = {{-2, 2, 0, 2}, {-2, -2, 0, -2}, {-1, -1, 1, -1}, {-1, 1, 1, 1}, {0, -2, 2, -2}, {0, 2, 2, 2}, {-2, 0, 2, 0}};
const pair_t kSiteD1[7] = {{-2, 2, -1, 1}, {-2, 0, -1, -1}, {-1, -1, 0, -2}, {0, 2, 1, 1}, {1, -1, 2, -2}, {1, 1, 2, 0}, {-1, 1, 1, -1}};
const pair_t kSiteD2[7] = {{-2, -2, -1, -1}, {-2, 0, -1, 1}, {-1, 1, 0, 2}, {0, -2, 1, -1}, {1, -1, 2, 0}, {1, 1, 2, 2}, {-1, -1, 1, 1}};

template <size_t N>
i64 energy(const plane_s& P, i64 y, i64 x, const pair_t (&pairs)[N], bool lastHalf) {
    i64 e = 0;
    for (size_t n = 0; n < N; ++n) {
        const i64 a = P.at(y + pairs[n][0], x + pairs[n][1]), b = P.at(y + pairs[n][2], x + pairs[n][3]);
        // The last site pair spans twice the distance of the others, and halving its difference
        // brings it to the same step.
        e += lastHalf && n + 1 == N ? sq((b - a + 1) >> 1) : sq(a - b);
    }
    return e;
}
energies_s holeEnergies(const plane_s& P, i64 y, i64 x) {
    return {energy(P, y, x, kHoleH, false), energy(P, y, x, kHoleV, false), energy(P, y, x, kHoleD1, false),
            energy(P, y, x, kHoleD2, false)};
}
energies_s siteEnergies(const plane_s& P, i64 y, i64 x) {
    return {energy(P, y, x, kSiteH, true), energy(P, y, x, kSiteV, true), energy(P, y, x, kSiteD1, true),
            energy(P, y, x, kSiteD2, true)};
}

// Stage 8: green in high mode.
void greenHigh(tile_s& s) {
    const superCCDV1Parameters_s& r = *s.r;
    const i64 W = s.W, H = s.H;
    const uint32_t pat = s.t->pattern;
    const plane_s& m = s.mosaic;
    const plane_s& G = s.green;
    const i64 f = k16(double(r.normalizeOffsetFraction));
    for (i64 y = 2; y <= H - 3; ++y)
        for (i64 x = 2; x <= W - 3; ++x) {
            const uint32_t k = classAt(pat, uint64_t(y), uint64_t(x));
            const i64 v = m.at(y, x);
            if (k == 1) {
                G.at(y, x) = uint16_t(v);
            } else if (k == 3 && (y & 1)) {
                // Greens of the second photodiode are multiplied by 16 to match the first, and the
                // product can pass 65535. A reading of 0 gives nothing to scale, so the two greens
                // beside it are averaged.
                G.at(y, x) = v == 0 ? uint16_t(mean2(m.at(y, x - 1), m.at(y, x + 1))) : clamp16(16 * v);
            } else {
                const i64 A = (i64(m.at(y - 1, x - 1)) + m.at(y - 1, x + 1) + m.at(y + 1, x - 1) + m.at(y + 1, x + 1) + 2) >> 2;
                const i64 B = (i64(m.at(y - 2, x - 2)) + m.at(y - 2, x + 2) + m.at(y + 2, x - 2) + m.at(y + 2, x + 2) + 2) >> 2;
                const i64 S = (B + 3 * v + 2) >> 2;
                // Around a second photodiode the diagonal neighbours are second photodiodes as
                // well, so the value and both averages need the same factor of 16.
                const i64 u = k == 3 ? 16 : 1;
                G.at(y, x) = uint16_t(normalisedGreen(u * v, u * A, u * S, f));
            }
        }
    fillBorderFromNearest(G, W, H, 2, H - 3, 2, W - 3);

    const double s2 = double(s.c->highScale) * double(s.c->highScale);
    // These limits are compared with squared differences, so they are divided by the square of
    // highScale.
    const i64 N1 = rounded(20000.0 / s2), N2 = rounded(6667.0 / s2);
    const plane_s& P = s.copy;
    // A pass below begins with a snapshot, then reads P and writes G. It therefore sees the
    // complete result of the pass before it and nothing of its own, whatever the scan order.
    auto snapshot = [&] { copyPlane(G, P, uint64_t(W), uint64_t(H)); };
    auto at = [&](i64 y, i64 x) { return i64(P.at(y, x)); };

    if (r.verticalCorrelationEnabled & 0xFF) {
        const i64 VC = rounded(double(r.verticalCorrelationThreshold) / s2 * 65535.0);
        const i64 VE = k16(double(r.verticalEdgeThreshold));
        const i64 VF = rounded(double(r.verticalFlatnessThreshold) / double(s.c->highScale) * 65536.0);
        snapshot();
        for (i64 y = 4; y < H - 3; y += 2)
            for (i64 x = 3; x < W - 3; x += 2) {
                {  // p: the second photodiode
                    const energies_s e = holeEnergies(P, y, x);
                    // Goes on where values are steadier down the columns than along the rows, and
                    // where the diagonals don't do clearly better.
                    if (std::min(e.H, e.V) <= (7 * std::min(e.D1, e.D2) + 2) >> 2 && e.V <= e.H) {
                        auto p = [&](i64 dy, i64 dx) { return at(y + dy, x + dx); };
                        const i64 c = mean2(p(-1, 0), p(1, 0));
                        const i64 mL = mean3(p(-2, -1), p(0, -1), p(2, -1)), mR = mean3(p(-2, 1), p(0, 1), p(2, 1));
                        // k0, k1 and k2 are quarter second differences across neighbouring
                        // columns, large when columns alternate. A centre column of 1400 between
                        // two of 1000 gives k1 = 200, which adds 40000 to the sum.
                        const i64 k0 = mL - ((mean2(p(-1, -2), p(1, -2)) + c + 2 + 2 * mL) >> 2);
                        const i64 k1 = c - ((mR + mL + 2 + 2 * c) >> 2);
                        const i64 k2 = mR - ((mean2(p(-1, 2), p(1, 2)) + c + 2 + 2 * mR) >> 2);
                        const i64 a = mean2(p(-1, -1), p(1, -1)), b = mean2(p(-1, 1), p(1, 1));
                        const i64 lo = std::min({p(-1, 0), p(1, 0), p(0, -1), p(0, 1)});
                        const i64 hi = std::max({p(-1, 0), p(1, 0), p(0, -1), p(0, 1)});
                        // Four conditions have to hold: strong alternation between columns, enough
                        // contrast, a row y that agrees with the rows around it, and side columns
                        // that differ by more than a share of c. The sample then becomes the mean
                        // of those above and below.
                        if (sq(k0) + sq(k1) + sq(k2) > N1 && hi - lo > VF &&
                            sq(p(0, -1) - a) + sq(p(0, 0) - c) + sq(p(0, 1) - b) < VC &&
                            std::abs(b - a) > (c * VE + 32768) >> 16)
                            G.at(y, x) = uint16_t(c);
                    }
                }
                {  // q: the site to its right
                    // The site gets the same treatment with its own neighbourhood. It reads P, so
                    // the value perhaps just written at x has no effect here.
                    const i64 qx = x + 1;
                    const energies_s e = siteEnergies(P, y, qx);
                    if (std::min(e.H, e.V) <= 2 * std::min(e.D1, e.D2) && e.V <= e.H) {
                        auto p = [&](i64 dy, i64 dx) { return at(y + dy, qx + dx); };
                        const i64 cL = mean2(p(-1, -1), p(1, -1)), cC = mean2(p(-2, 0), p(2, 0)), cR = mean2(p(-1, 1), p(1, 1));
                        const i64 mL = mean3(p(0, -2), p(-2, -2), p(2, -2)), mR = mean3(p(0, 2), p(-2, 2), p(2, 2));
                        const i64 k0 = cL - ((mL + 2 + cC + 2 * cL) >> 2);
                        const i64 k1 = cC - ((cL + cR + 2 + 2 * cC) >> 2);
                        const i64 k2 = cR - ((mR + 2 + cC + 2 * cR) >> 2);
                        const i64 b = mean2(p(-1, 0), p(1, 0));
                        const i64 lo = std::min({p(-1, -1), p(-1, 1), p(1, -1), p(1, 1), p(0, 0)});
                        const i64 hi = std::max({p(-1, -1), p(-1, 1), p(1, -1), p(1, 1), p(0, 0)});
                        if (sq(k0) + sq(k1) + sq(k2) > N1 && hi - lo > VF &&
                            sq(p(0, -1) - cL) + sq(p(0, 1) - cR) + sq(p(0, 0) - b) < VC &&
                            std::abs(cR - cL) > (b * VE + 32768) >> 16)
                            G.at(y, qx) = uint16_t(b);
                    }
                }
            }
    }

    {  // horizontal correlation at the blue sites
        const i64 HC = k16(double(r.horizontalCorrelationThreshold));
        snapshot();
        for (i64 y = 2; y < H - 2; y += 2)
            for (i64 x = (y & 3) == 0 ? 6 : 4; x < W - 6; x += 4) {
                const energies_s e = siteEnergies(P, y, x);
                if (!(e.H < e.V && std::min(e.H, e.V) <= 2 * std::min(e.D1, e.D2))) continue;
                auto p = [&](i64 dy, i64 dx) { return at(y + dy, x + dx); };
                const i64 rT = mean2(p(-1, -1), p(-1, 1)), rC = mean2(p(0, -2), p(0, 2)), rB = mean2(p(1, -1), p(1, 1));
                const i64 k0 = rT - ((mean3(p(-2, 0), p(-2, -2), p(-2, 2)) + 2 + rC + 2 * rT) >> 2);
                const i64 k1 = rC - ((rB + 2 + rT + 2 * rC) >> 2);
                const i64 k2 = rB - ((rC + 2 + 2 * rB + mean3(p(2, 0), p(2, -2), p(2, 2))) >> 2);
                if (sq(k0) + sq(k1) + sq(k2) <= N1) continue;
                const i64 v = p(0, 0), mm0 = mean2(p(0, -4), p(0, 4));
                // The samples four columns away must agree with v to within about a quarter of it
                // before they are averaged with it.
                if (!(std::abs(v - mm0) < (v + 2) >> 2)) continue;
                const i64 mm = mean2(v, mm0);
                if (std::abs(mm - rC) <= (rC * HC + 32768) >> 16) continue;
                // Moves the site by the gap between its smoothed level and the samples two columns
                // away, which keeps its own detail. v = 1000, mm0 = 1040 and rC = 1100 give mm =
                // 1020 and a new value of 1080. The partner at x + 1 moves by the same amount.
                G.at(y, x) = clamp16(v + rC - mm);
                G.at(y, x + 1) = clamp16(p(0, 1) + rC - mm);
            }
    }

    {  // diagonal correlation at the sites
        const i64 DC = k16(double(r.diagonalCorrelationThreshold));
        snapshot();
        for (i64 y = 2; y < H - 2; y += 2)
            for (i64 x = 2; x < W - 2; x += 2) {
                const energies_s e = siteEnergies(P, y, x);
                // Goes on if one diagonal energy is less than half of both straight ones.
                if (!(2 * std::min(e.D1, e.D2) < std::min(e.H, e.V))) continue;
                auto p = [&](i64 dy, i64 dx) { return at(y + dy, x + dx); };
                i64 mm, k, a, b;
                if (e.D2 <= e.D1) {
                    mm = (p(2, -2) + p(-2, 2) + p(-1, 1) + p(1, -1) + 2) >> 2;
                    k = mm - ((mean3(p(0, 2), p(1, 1), p(2, 0)) + mean3(p(-1, -1), p(-2, 0), p(0, -2)) + 2 + 2 * mm) >> 2);
                    // On the steadier diagonal, a averages the site with the samples two steps out
                    // and b takes the samples one step out. Their gap shows an alternation along
                    // that diagonal, which the shift by b - a removes.
                    a = mean2(p(0, 0), mean2(p(-2, -2), p(2, 2)));
                    b = mean2(p(1, 1), p(-1, -1));
                } else {
                    mm = (p(2, 2) + p(-2, -2) + p(-1, -1) + p(1, 1) + 2) >> 2;
                    k = mm - ((mean3(p(0, -2), p(1, -1), p(2, 0)) + mean3(p(-2, 0), p(-1, 1), p(0, 2)) + 2 + 2 * mm) >> 2);
                    a = mean2(p(0, 0), mean2(p(-2, 2), p(2, -2)));
                    b = mean2(p(1, -1), p(-1, 1));
                }
                if (sq(k) <= N2) continue;
                if (std::abs(a - b) > (b * DC + 32768) >> 16) G.at(y, x) = clamp16(p(0, 0) + b - a);
            }
    }

    {  // medians at the merged sites
        snapshot();
        const uint64_t words = s.t->maskPitch / 4;
        for (i64 y = 2; y <= H - 3; ++y) {
            const uint32_t* mask = s.t->highMask + uint64_t(y) * words;
            bool any = false;
            for (uint64_t w = 0; w < words && !any; ++w) any = mask[w] != 0;
            if (!any) continue;
            // The starts have the same parity as in highlightMerge(), so the bit at x stands for
            // the site and its partner at x + 1.
            for (i64 x = (y & 1) ? 3 : 2; x < W - 3; x += 2) {
                if (!(mask[uint64_t(x) / 32] >> (x % 32) & 1)) continue;
                auto p = [&](i64 dy, i64 dx) { return int32_t(at(y + dy, x + dx)); };
                auto median3 = [](int32_t a, int32_t b, int32_t c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); };
                // A median of three medians: the rows above, the site's own row and the rows
                // below. One bad group can't decide the result.
                G.at(y, x) = uint16_t(median3(superCCDV1Median5(p(-2, -2), p(-2, 0), p(-2, 2), p(-1, -1), p(-1, 1)),
                                              median3(p(0, -2), p(0, 0), p(0, 2)),
                                              superCCDV1Median5(p(1, -1), p(1, 1), p(2, -2), p(2, 0), p(2, 2))));
                // Moves the origin to the partner. It still reads the snapshot, so the median just
                // stored at x plays no part.
                auto o = [&](i64 dy, i64 dx) { return p(dy, dx + 1); };
                G.at(y, x + 1) = uint16_t(median3(superCCDV1Median5(o(-2, -1), o(-2, 1), o(-1, -2), o(-1, 0), o(-1, 2)),
                                                  median3(o(0, -1), o(0, 0), o(0, 1)),
                                                  superCCDV1Median5(o(1, -2), o(1, 0), o(1, 2), o(2, -1), o(2, 1))));
            }
        }
    }

    {  // despeckle of the second photodiodes
        const i64 GD = rounded(double(r.greenDespeckleThreshold) * 1024.0);
        snapshot();
        for (i64 y = 2; y <= H - 3; ++y)
            for (i64 x = (y & 1) ? 2 : 3; x < W - 2; x += 2) {
                const energies_s e = holeEnergies(P, y, x);
                auto p = [&](i64 dy, i64 dx) { return at(y + dy, x + dx); };
                i64 a, b;
                // If a diagonal is clearly steadier, the four straight neighbours are averaged in
                // pairs that give one point on it at either side of the centre. Otherwise the two
                // neighbours along the steadier straight direction serve as they are.
                if ((7 * std::min(e.D1, e.D2) + 2) >> 2 < std::min(e.H, e.V)) {
                    if (e.D2 <= e.D1) a = mean2(p(-1, 0), p(0, -1)), b = mean2(p(0, 1), p(1, 0));
                    else a = mean2(p(-1, 0), p(0, 1)), b = mean2(p(0, -1), p(1, 0));
                } else if (e.V <= e.H) {
                    a = p(-1, 0), b = p(1, 0);
                } else {
                    a = p(0, -1), b = p(0, 1);
                }
                const i64 lo = std::min(a, b), hi = std::max(a, b), v = p(0, 0);
                // The rule of spikeRemoval() with a range of two values: a = 400, b = 600 and GD =
                // 512 accept anything from 300 to 700, and other values become 500.
                const i64 t = ((hi - lo) * GD + 512) >> 10;
                if (v - hi > t || lo - v > t) G.at(y, x) = uint16_t((lo + hi + 1) >> 1);
            }
    }
}

// Stage 9: the sharpened green in finalGreen.
void sharpen(tile_s& s) {
    const superCCDV1Parameters_s& r = *s.r;
    const plane_s F{s.t->finalGreen, s.t->planePitch / 2};
    // Sharpening works in the scale of this table, and columnKernel() squares its result on the
    // way out. Table and square belong together: changing one without the other would shift the
    // tones.
    const uint16_t* S = s.c->sqrtTable;
    for (i64 y = 0; y < s.H; ++y)
        for (i64 x = 0; x < s.W; ++x) F.at(y, x) = S[s.green.at(y, x)];
    const superCCDV1SharpenParameters_s p = superCCDV1SharpenAmount(r.sharpenIntensity, r.sharpenSlope0, r.sharpenSlope1, s.high);
    // Source and destination are the same plane, which the ring of blurred rows permits. The
    // kernel and the slopes in p depend on the same flag, since superCCDV1BlurKernel4() needs
    // slopes that are filled for high mode.
    superCCDV1SeparableBlur(F.p, uint64_t(s.W), uint64_t(s.H), s.t->planePitch, F.p, s.t->sharpenRows,
                            superCCDV1BlurKernel3, s.high ? superCCDV1BlurKernel4 : superCCDV1BlurKernel6, &p,
                            r.sharpenRadius);
}

// A tile of another code: the mosaic as a grey image, its half-size cells from the blocks' first samples.
void greyFromMosaic(tile_s& s) {
    for (const plane_s* p : {&s.red, &s.green, &s.blue}) copyPlane(s.mosaic, *p, uint64_t(s.W), uint64_t(s.H));
    // With sharpening on, finalGreen is a separate plane, and the writer reads that one rather
    // than greenPlane.
    if (s.t->finalGreen != s.green.p) copyPlane(s.mosaic, {s.t->finalGreen, s.t->planePitch / 2}, uint64_t(s.W), uint64_t(s.H));
    if (!s.t->chromaOutput) return;
    for (uint64_t i = 0; i < s.t->halfHeight; ++i) {
        uint16_t* row = reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(s.t->chromaOutput) + i * s.t->halfPitch);
        for (uint64_t j = 0; j < s.t->halfWidth; ++j) row[3 * j] = row[3 * j + 1] = row[3 * j + 2] = s.mosaic.at(i64(2 * i), i64(2 * j));
    }
}

tile_s tileOf(const superCCDV1Context_s* c, superCCDV1TileContext_s* t) {
    const uint64_t pp = t->planePitch / 2;
    return tile_s{c, t, c->params, i64(t->tileWidth), i64(t->tileHeight), {t->mosaic, t->mosaicPitch / 2},
                  {t->copyPlane, pp}, {t->greenPlane, pp}, {t->redPlane, pp}, {t->bluePlane, pp}, c->highMode};
}

void runTile(const superCCDV1Context_s* c, superCCDV1TileContext_s* t, uint32_t index) {
    // A tile size of 0 means the whole output in that direction.
    const uint64_t tw = c->tileWidth ? c->tileWidth : c->outputWidth;
    const uint64_t th = c->tileHeight ? c->tileHeight : c->outputHeight;
    const uint64_t nRows = (c->outputHeight + th - 1) / th, nColumns = (c->outputWidth + tw - 1) / tw;
    // Tiles are numbered down the columns: with nRows = 3, index 4 is column 1, row 1. An index
    // beyond the last column is ignored.
    const uint64_t tx = index / nRows, ty = index % nRows;
    if (tx >= nColumns) return;
    const uint64_t y0 = ty * th, x0 = tx * tw;
    const uint64_t h = std::min(th, c->outputHeight - y0), w = std::min(tw, c->outputWidth - x0);
    const uint64_t sy = c->originY + y0, sx = c->originX + x0;
    // At the sensor's top and left edges the margin shrinks to what is there. The writer gets
    // these actual margins to find the first output sample in the planes.
    const uint64_t mt = std::min(sy, c->tileMarginTop), ml = std::min(sx, c->tileMarginLeft);
    const uint64_t r0 = sy - mt, c0 = sx - ml;
    // With an origin of 0, tiles of 256 rows and margins of 16, the second tile starts at r0 = 240
    // and has 288 rows, unless the sensor ends earlier.
    const uint64_t H = std::min(mt + h + c->tileMarginBottom, c->sensorHeight - r0);
    const uint64_t W = std::min(ml + w + c->tileMarginRight, c->sensorWidth - c0);

    uint32_t pattern = c->pattern;
    // The code describes the sensor from its first row, so it is rotated by one byte for a row of
    // offset. The test on turn avoids a shift by 32, which is undefined.
    const uint32_t turn = 8 * uint32_t(r0 & 3);
    if (turn) pattern = (pattern >> turn) | (pattern << (32 - turn));
    // Columns rotate inside the bytes: a nibble for two columns, two bits for one, and both for
    // three. If the turned code matches neither layout, the tile is handled as grey, so the tile's
    // corner decides which path it takes.
    if (c0 & 2) pattern = ((pattern & 0x0F0F0F0Fu) << 4) | ((pattern >> 4) & 0x0F0F0F0Fu);
    if (c0 & 1) pattern = ((pattern & 0xFCFCFCFCu) >> 2) | ((pattern & 0x03030303u) << 6);
    t->pattern = pattern;
    t->tileWidth = W;
    t->tileHeight = H;
    // At least one cell, so that the chroma writers always have a cell to read (a tile one position wide).
    t->halfWidth = std::max<uint64_t>(W / 2, 1);
    t->halfHeight = std::max<uint64_t>(H / 2, 1);
    t->tileOutput = c->outputBase + y0 * c->outputRowBytes + x0 * 3 * (c->bitsPerComponent / 8);
    t->tileOutputWidth = w;
    t->tileOutputHeight = h;
    t->tileOutputRowBytes = c->outputRowBytes;
    t->marginLeft = ml;
    t->marginTop = mt;
    const uint64_t mp = t->mosaicPitch / 2;
    for (uint64_t y = 0; y < H; ++y)
        std::memcpy(t->mosaic + y * mp,
                    reinterpret_cast<const uint8_t*>(c->sensorBase) + (r0 + y) * c->sensorRowBytes + 2 * c0, W * 2);

    const superCCDV1Parameters_s& r = *c->params;
    tile_s s = tileOf(c, t);
    const bool known = isLayoutCode(pattern);
    // Stands before the layout test, so a grey tile in high mode is merged and scaled too.
    if (c->highMode) highlightMerge(s);
    if (known) {
        // The chroma image and the green need the corrected mosaic. Sharpening has to precede red
        // and blue, which are built on finalGreen.
        levels(s);
        if ((r.HREnabled & 0xFF) && !s.high) highlightRecovery(s);
        if (r.SPEEnabled & 0xFF) spikeRemoval(s);
        if ((r.chromaBlurEnabled & 0xFF) && t->chromaPlane) chromaImage(s);
        if (s.high) greenHigh(s);
        else greenOrdinary(s);
        if ((r.sharpenEdgesEnabled & 0xFF) && c->sqrtTable) sharpen(s);
        superCCDV1ReconstructRedBlue(t);
        fillOutsideRedBlueBlocks(t);
    } else {
        greyFromMosaic(s);
    }
    // The observer gets the finished planes before the writer turns them into output.
    if (c->observer) c->observer(c, t, c->observerUser);
    c->transform->writer(t, w, h, t->tileOutput, t->tileOutputRowBytes, ml, mt, c->transform);
}

}  // namespace

// This entry point and the similar ones below run a single stage; pattern, tile size and input
// planes must already be set in the context.
void superCCDV1HighlightMerge(const superCCDV1Context_s* c, superCCDV1TileContext_s* t) {
    tile_s s = tileOf(c, t);
    highlightMerge(s);
}
void superCCDV1SpikeRemoval(const superCCDV1Context_s* c, superCCDV1TileContext_s* t) {
    tile_s s = tileOf(c, t);
    spikeRemoval(s);
}
void superCCDV1GreenFirstPass(const superCCDV1Context_s* c, superCCDV1TileContext_s* t) {
    tile_s s = tileOf(c, t);
    greenFirstPass(s);
}
void superCCDV1FillHoles(superCCDV1TileContext_s* t, bool voting) { fillHoles(t, voting); }
void superCCDV1ChromaImage(const superCCDV1Context_s* c, superCCDV1TileContext_s* t) {
    tile_s s = tileOf(c, t);
    chromaImage(s);
}

// Returns 0 if a plane is missing. A tile too small for a block returns 1 with nothing written,
// and fillOutsideRedBlueBlocks() then supplies the planes.
int32_t superCCDV1ReconstructRedBlue(superCCDV1TileContext_s* t) {
    if (!t->redPlane || !t->bluePlane) {
        std::printf("could not allocate red or blue buffer\n");
        return 0;
    }
    const redBlueBlocks_s blocks = redBlueBlocksOf(t);
    if (blocks.empty()) return 1;
    const plane_s base = basePlaneOf(t);
    const plane_s green{t->greenPlane, t->planePitch / 2};
    const plane_s mosaic{t->mosaic, t->mosaicPitch / 2};
    for (int colour = 0; colour <= 2; colour += 2) {
        const plane_s out{colour == 0 ? t->redPlane : t->bluePlane, t->planePitch / 2};
        i64 sy = 0, sx = 0;
        // Counting down leaves sy and sx at the colour's first position in row order, the origin
        // of its lattice.
        for (i64 k = 15; k >= 0; --k)
            if (classAt(t->pattern, uint64_t(k / 4), uint64_t(k % 4)) == uint32_t(colour)) sy = k / 4, sx = k % 4;
        for (i64 y = blocks.first; y <= blocks.lastY; ++y)
            for (i64 x = blocks.first; x <= blocks.lastX; ++x) {
                // Sites of one colour are two rows and two columns apart. On axes turned by 45
                // degrees they fall on multiples of 4 in u and v, where ordinary bilinear
                // interpolation works.
                const i64 u = (y - sy) + (x - sx), v = (y - sy) - (x - sx);
                // This is a floor division. Plain / would take -1 to 0, while -((3 + 1) / 4) gives
                // -1 and keeps a and b between 0 and 3.
                const i64 I0 = u >= 0 ? u / 4 : -((3 - u) / 4), J0 = v >= 0 ? v / 4 : -((3 - v) / 4);
                const i64 a = u - 4 * I0, b = v - 4 * J0;
                // The weights add up to 16. One row below a site u = v = 1, and they are 9, 3, 3
                // and 1.
                const i64 weights[4] = {(4 - a) * (4 - b), a * (4 - b), (4 - a) * b, a * b};
                const i64 sites[4][2] = {{I0, J0}, {I0 + 1, J0}, {I0, J0 + 1}, {I0 + 1, J0 + 1}};
                i64 sum = 0;
                for (int n = 0; n < 4; ++n) {
                    if (!weights[n]) continue;
                    const i64 row = sy + 2 * (sites[n][0] + sites[n][1]), col = sx + 2 * (sites[n][0] - sites[n][1]);
                    // Interpolates colour minus the unsharpened green. Added to the base plane,
                    // this carries the detail of a sharpened green into red and blue.
                    sum += weights[n] * (i64(mosaic.at(row, col)) - green.at(row, col));
                }
                out.at(y, x) = clamp16(base.at(y, x) + ((sum + 8) >> 4));
            }
    }
    return 1;
}

void superCCDV1ReconstructTile(parallelTask_s* task) {
    const auto* c = static_cast<const superCCDV1Context_s*>(task->userContext);
    auto* t = static_cast<superCCDV1TileContext_s*>(parallelForAcquireContext(task));
    // A task can't return an error, so the failure goes into a shared flag. The release is still
    // called, to pair with the acquire.
    if (!t) {
        c->failed->store(1, std::memory_order_relaxed);
        parallelForReleaseContext(task, nullptr);
        return;
    }
    runTile(c, t, task->index);
    parallelForReleaseContext(task, t);
}

// Returns nullptr if one of the two allocations fails, and leaves nothing allocated behind.
void* superCCDV1CreateTileContext(void* context) {
    const auto* c = static_cast<const superCCDV1Context_s*>(context);
    auto* t = static_cast<superCCDV1TileContext_s*>(checkedMalloc(sizeof(superCCDV1TileContext_s)));
    if (!t) return nullptr;
    // Optional planes stay null unless they are assigned below, and stages test chromaPlane and
    // chromaOutput to see whether chroma is in use.
    std::memset(t, 0, sizeof *t);
    t->context = c;
    t->sensorWidth = c->sensorWidth, t->sensorHeight = c->sensorHeight;
    t->sensorRowBytes = c->sensorRowBytes, t->sensorBase = c->sensorBase;
    t->outputWidth = c->outputWidth, t->outputHeight = c->outputHeight;
    t->outputRowBytes = c->outputRowBytes, t->outputBase = c->outputBase;
    t->tileOutput = c->outputBase;
    t->pattern = c->pattern;
    // Capacity for a full tile with both margins. runTile() later sets the actual size, while the
    // pitches keep these values.
    const uint64_t W = c->tileWidth ? c->tileWidth + c->tileMarginLeft + c->tileMarginRight : c->sensorWidth;
    const uint64_t H = c->tileHeight ? c->tileHeight + c->tileMarginTop + c->tileMarginBottom : c->sensorHeight;
    t->capacityWidth = W, t->capacityHeight = H;
    t->mosaicPitch = align16(2 * W);
    t->planePitch = t->mosaicPitch;
    t->maskPitch = align16(4 * ((W + 31) / 32));
    t->halfWidth = W / 2, t->halfHeight = H / 2;
    t->halfPitch = align16(6 * (W / 2));
    t->bytePitch = align16(W);
    const superCCDV1Parameters_s& r = *c->params;
    const bool chroma = (r.chromaBlurEnabled & 0xFF) != 0, sharpening = (r.sharpenEdgesEnabled & 0xFF) != 0;
    const uint64_t P = t->planePitch * H;
    // Every plane its own region: mosaic, copy, first pass, green, red, blue, map, then the optional ones.
    uint64_t bytes = 6 * P + t->bytePitch * H;
    if (c->highMode) bytes += t->maskPitch * H;
    if (chroma) bytes += (2 * (H / 2) + 9) * t->halfPitch;
    if (sharpening) bytes += P + 9 * t->planePitch;
    t->scratch = checkedMalloc(size_t(bytes + 16));
    if (!t->scratch) {
        checkedFree(t);
        return nullptr;
    }
    // Moves up by at most 15 of the 16 spare bytes. scratch keeps the unaligned pointer, which is
    // the one to free.
    uint8_t* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(t->scratch) + 15) & ~uintptr_t(15));
    // Touches one byte per 4096, so that pages are brought in here rather than during the first
    // tile. It doesn't clear the planes.
    for (uint64_t i = 0; i < bytes; i += 4096) base[i] = 0;
    auto take = [&](uint64_t n) {
        uint8_t* p = base;
        base += n;
        return p;
    };
    t->mosaic = reinterpret_cast<uint16_t*>(take(P));
    t->copyPlane = reinterpret_cast<uint16_t*>(take(P));
    t->greenFirstPass = reinterpret_cast<uint16_t*>(take(P));
    t->greenPlane = reinterpret_cast<uint16_t*>(take(P));
    t->redPlane = reinterpret_cast<uint16_t*>(take(P));
    t->bluePlane = reinterpret_cast<uint16_t*>(take(P));
    t->directionMap = take(t->bytePitch * H);
    if (c->highMode) t->highMask = reinterpret_cast<uint32_t*>(take(t->maskPitch * H));
    if (chroma) {
        t->chromaPlane = reinterpret_cast<uint16_t*>(take((H / 2) * t->halfPitch));
        t->chromaOutput = reinterpret_cast<uint16_t*>(take((H / 2) * t->halfPitch));
        t->chromaRing = reinterpret_cast<uint16_t*>(take(9 * t->halfPitch));
    }
    // Sharing the pointer lets later stages use finalGreen without asking whether sharpening is
    // on.
    t->finalGreen = t->greenPlane;
    if (sharpening) {
        t->finalGreen = reinterpret_cast<uint16_t*>(take(P));
        t->sharpenRows = reinterpret_cast<uint16_t*>(take(9 * t->planePitch));
    }
    return t;
}

// The planes are slices of scratch and aren't freed separately. scratch goes first because its
// pointer is stored in t.
void superCCDV1DestroyTileContext(void*, void* tileContext) {
    if (!tileContext) return;
    auto* t = static_cast<superCCDV1TileContext_s*>(tileContext);
    checkedFree(t->scratch);
    checkedFree(t);
}
