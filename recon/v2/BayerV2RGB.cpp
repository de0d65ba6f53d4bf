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

}  // namespace

void bayerV2ReconstructRGB(const bayerV2Context_s* ctx, bayerV2Workspace_s* ws) {
    const bayerV2RGBRect_s& r = ws->rgb;
    const i64 W = i64(r.width), H = i64(r.rows);
    if (W < 6 || H < 6) return;
    const int32_t phase = ctx->cfaPhase >= 0 && ctx->cfaPhase <= 3 ? ctx->cfaPhase : 3;
    const uint16_t* sqrtTable = ctx->rgb.sqrtTable;
    const i64 knee = ctx->rgb.knee, kneeScale = ctx->rgb.kneeScale;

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
        const uint16_t* up = v2Row(r.mosaic, r.mosaicRowBytes, y - 1);
        const uint16_t* mid = v2Row(r.mosaic, r.mosaicRowBytes, y);
        const uint16_t* down = v2Row(r.mosaic, r.mosaicRowBytes, y + 1);
        const uint16_t* G = v2Row(r.green, r.planeRowBytes, y);
        uint16_t* outR = v2Row(r.red, r.planeRowBytes, y);
        uint16_t* outB = v2Row(r.blue, r.planeRowBytes, y);
        const i64 v = y >> 1, vFar = (y & 1) ? v + 1 : v - 1;
        const uint16_t* P = v2Row(r.halfSize, r.halfSizeRowBytes, v);
        const uint16_t* F = v2Row(r.halfSize, r.halfSizeRowBytes, vFar);
        const int own[3] = {chromaParity(rowPhase, 0), 0, chromaParity(rowPhase, 2)};
        const int other[3] = {chromaParity(rowPhase ^ 3, 0), 0, chromaParity(rowPhase ^ 3, 2)};
        for (i64 x = 2; x < W - 2; ++x) {
            // 3. The blurred colour at the pixel.
            const i64 h = 3 * (x >> 1), hFar = (x & 1) ? h + 3 : h - 3;
            auto blurred = [&](int ch) {
                return (9 * i64(P[h + ch]) + 3 * i64(F[h + ch]) + 3 * i64(P[hFar + ch]) + F[hFar + ch] + 8) >> 4;
            };
            const i64 Gh = std::max<i64>(blurred(1), 1);
            for (int colour : {0, 2}) {
                // 2. Interpolated chroma c and its paired green g.
                i64 c, g;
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
                // 4. The value.
                const i64 Clin = (c * c + 32768) >> 16, Gpair = (g * g + 32768) >> 16;
                i64 detail = i64(G[x]) - Gpair;
                const i64 w = std::clamp<i64>((Clin * 8389 - 25164952) >> 12, 0, 4096);
                const i64 ratio = ((uint32_t(blurred(colour)) << 16) / uint32_t(Gh) + 2048) >> 12;
                const i64 factor = std::max<i64>(ratio * w, 65536);
                if (factor > 131072) {
                    const i64 s = Gpair >= knee ? 16384 : (kneeScale * 16384 * Gpair + 32768) >> 16;
                    const i64 L = (s * Gpair + 32768) >> 16;
                    detail = std::clamp(detail, -L, L);
                }
                const uint16_t value = uint16_t(std::clamp<i64>(((detail * factor + 32768) >> 16) + Clin, 0, 65535));
                (colour == 0 ? outR : outB)[x] = value;
            }
        }
    }
    fillFrame(r.red, r.planeRowBytes, W, H);
    fillFrame(r.blue, r.planeRowBytes, W, H);
}
