// Full-resolution red and blue: chroma and its paired green interpolated in the square-root domain, plus
// the pixel's green detail, scaled up by the blurred colour's chroma-to-green ratio where the chroma is
// bright and stronger than green.

#include <algorithm>
#include <cstring>


#include "recon/v2/BayerV2Context.h"

namespace {

using i64 = int64_t;

// The column parity of a chroma colour (0 red, 2 blue) in the first row of a phase's cell; -1 when the row
// has none of it.
int chromaParity(int32_t rowPhase, int colour) {
    switch (rowPhase & 3) {
        case 0: return colour == 2 ? 1 : -1;  // G B
        case 1: return colour == 0 ? 1 : -1;  // G R
        case 2: return colour == 2 ? 0 : -1;  // B G
        default: return colour == 0 ? 0 : -1;  // R G
    }
}

// Fills the two-photosite frame the stage does not reach from the nearest written samples.
void fillFrame(uint16_t* plane, uint64_t rowBytes, i64 W, i64 H) {
    for (i64 y = 2; y < H - 2; ++y) {
        uint16_t* p = v2Row(plane, rowBytes, y);
        p[0] = p[1] = p[2];
        p[W - 1] = p[W - 2] = p[W - 3];
    }
    const size_t bytes = size_t(W) * 2;
    std::memcpy(v2Row(plane, rowBytes, 0), v2Row(plane, rowBytes, 2), bytes);
    std::memcpy(v2Row(plane, rowBytes, 1), v2Row(plane, rowBytes, 2), bytes);
    std::memcpy(v2Row(plane, rowBytes, H - 2), v2Row(plane, rowBytes, H - 3), bytes);
    std::memcpy(v2Row(plane, rowBytes, H - 1), v2Row(plane, rowBytes, H - 3), bytes);
}

// Step 4 of one colour: c and g the interpolated root-domain chroma and paired green, G the final green,
// Ch and Gh (at least 1) the blurred colour and green.
inline uint16_t chromaValue(i64 c, i64 g, i64 G, i64 Ch, i64 Gh, i64 knee, i64 kneeScale) {
    const i64 Clin = (c * c + 32768) >> 16, Gpair = (g * g + 32768) >> 16;
    i64 detail = G - Gpair;
    const i64 w = std::clamp<i64>((Clin * 8389 - 25164952) >> 12, 0, 4096);
    const i64 ratio = ((uint32_t(Ch) << 16) / uint32_t(Gh) + 2048) >> 12;
    const i64 factor = std::max<i64>(ratio * w, 65536);
    if (factor > 131072) {
        const i64 s = Gpair >= knee ? 16384 : (kneeScale * 16384 * Gpair + 32768) >> 16;
        const i64 L = (s * Gpair + 32768) >> 16;
        detail = std::clamp(detail, -L, L);
    }
    return uint16_t(std::clamp<i64>(((detail * factor + 32768) >> 16) + Clin, 0, 65535));
}

// One row of the stage: the rows above, at and below in the mosaic (pairs converted), the final green,
// the two half-size rows, the outputs; the parities of red and blue in this row and in the others.
struct rgbRow_s {
    const uint16_t* up;
    const uint16_t* mid;
    const uint16_t* down;
    const uint16_t* G;
    const uint16_t* P;
    const uint16_t* F;
    uint16_t* out[3];  // red, -, blue
    int own[3], other[3];
    i64 knee, kneeScale;

    // The blurred colour of channel ch at pixel x.
    i64 blurred(i64 x, int ch) const {
        const i64 h = 3 * (x >> 1), hFar = (x & 1) ? h + 3 : h - 3;
        return (9 * i64(P[h + ch]) + 3 * i64(F[h + ch]) + 3 * i64(P[hFar + ch]) + F[hFar + ch] + 8) >> 4;
    }
    // Step 2: the interpolated c and g of a colour at pixel x.
    void interpolate(i64 x, int colour, i64& c, i64& g) const {
        if (own[colour] >= 0) {
            if ((x & 1) == own[colour]) {
                c = mid[x], g = mid[x - 1];
            } else {
                c = (i64(mid[x - 1]) + mid[x + 1] + 1) >> 1;
                g = (i64(mid[x - 2]) + mid[x] + 1) >> 1;
            }
        } else if ((x & 1) == other[colour]) {
            c = (i64(up[x]) + down[x] + 1) >> 1;
            g = (i64(up[x - 1]) + down[x - 1] + 1) >> 1;
        } else {
            c = (i64(up[x - 1]) + up[x + 1] + down[x - 1] + down[x + 1] + 2) >> 2;
            g = (i64(up[x - 2]) + up[x] + down[x - 2] + down[x] + 2) >> 2;
        }
    }
    void pixel(i64 x) const {
        const i64 Gh = std::max<i64>(blurred(x, 1), 1);
        for (int colour : {0, 2}) {
            i64 c, g;
            interpolate(x, colour, c, g);
            out[colour][x] = chromaValue(c, g, G[x], blurred(x, colour), Gh, knee, kneeScale);
        }
    }
};

}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/v2/BayerV2RGBVector.inc"
#include "platform/simd/ForEachTarget.h"

namespace {


using rowGroupsFunction = i64 (*)(const rgbRow_s& row, i64 x, i64 W);

// The stage; with rowGroups, a vector of pixels a step.
void reconstructRGB(const bayerV2Context_s* ctx, bayerV2Workspace_s* ws, rowGroupsFunction rowGroups) {
    const bayerV2RGBRect_s& r = ws->rgb;
    const i64 W = i64(r.width), H = i64(r.rows);
    if (W < 6 || H < 6) return;
    const int32_t phase = ctx->cfaPhase >= 0 && ctx->cfaPhase <= 3 ? ctx->cfaPhase : 3;
    const uint16_t* sqrtTable = ctx->rgb.sqrtTable;

    // 1. Pairs in the square-root domain: each chroma photosite carries the root of its sample, the green
    // photosite to its left the root of the reconstructed green at the chroma photosite.
    for (i64 y = 1; y < H - 1; ++y) {
        uint16_t* m = v2Row(r.mosaic, r.mosaicRowBytes, y);
        const uint16_t* g = v2Row(r.greenSource, r.planeRowBytes, y);
        const int32_t rowPhase = (y & 1) ? phase ^ 3 : phase;
        const int parity = std::max(chromaParity(rowPhase, 0), chromaParity(rowPhase, 2));
        for (i64 c = parity == 0 ? 2 : 1; c < W - 1; c += 2) {
            m[c] = sqrtTable[m[c]];
            m[c - 1] = sqrtTable[g[c]];
        }
    }

    for (i64 y = 2; y < H - 2; ++y) {
        const int32_t rowPhase = (y & 1) ? phase ^ 3 : phase;
        rgbRow_s row;
        row.up = v2Row(r.mosaic, r.mosaicRowBytes, y - 1);
        row.mid = v2Row(r.mosaic, r.mosaicRowBytes, y);
        row.down = v2Row(r.mosaic, r.mosaicRowBytes, y + 1);
        row.G = v2Row(r.green, r.planeRowBytes, y);
        row.out[0] = v2Row(r.red, r.planeRowBytes, y);
        row.out[1] = nullptr;
        row.out[2] = v2Row(r.blue, r.planeRowBytes, y);
        const i64 v = y >> 1, vFar = (y & 1) ? v + 1 : v - 1;
        row.P = v2Row(r.halfSize, r.halfSizeRowBytes, v);
        row.F = v2Row(r.halfSize, r.halfSizeRowBytes, vFar);
        for (int colour : {0, 2}) row.own[colour] = chromaParity(rowPhase, colour), row.other[colour] = chromaParity(rowPhase ^ 3, colour);
        row.own[1] = row.other[1] = 0;
        row.knee = ctx->rgb.knee, row.kneeScale = ctx->rgb.kneeScale;
        i64 x = 2;
        if (rowGroups) x = rowGroups(row, x, W);
        for (; x < W - 2; ++x) row.pixel(x);
    }
    fillFrame(r.red, r.planeRowBytes, W, H);
    fillFrame(r.blue, r.planeRowBytes, W, H);
}

}  // namespace

void bayerV2ReconstructRGB(const bayerV2Context_s* c, bayerV2Workspace_s* w) { reconstructRGB(c, w, nullptr); }
void bayerV2ReconstructRGBSSE2(const bayerV2Context_s* c, bayerV2Workspace_s* w) {
    reconstructRGB(c, w, TELMORA_SIMD_CHOOSE(c->target, rowGroups));
}
