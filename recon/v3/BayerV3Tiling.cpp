/*
 * Works out the geometry of a V3 call: how far each stage must reach beyond a tile, how large the
 * tiles are, and how a scaled RGB16 buffer is resampled into a block. Margins are added up from
 * the end of the stage chain back to its start, and those of the first running stage become the
 * buffer's. The tile size is calculated separately, weighing the nominal size against the number
 * of processors. The rescale expects sizes that bayerV3RescaleSupported accepts. Nothing is kept
 * between calls.
 */
#include "recon/v3/BayerV3Tiling.h"

#include <algorithm>
#include <vector>

namespace {

uint64_t even(uint64_t v) { return v + (v & 1); }
uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

enum side { kTop, kBottom, kLeft, kRight };

uint64_t& marginOf(bayerV3Margins_s& m, int s) {
    switch (s) {
        case kTop: return m.top;
        case kBottom: return m.bottom;
        case kLeft: return m.left;
        default: return m.right;
    }
}

}  // namespace

void bayerV3ComputeMargins(const bayerV3MarginInputs_s& in, bayerV3StageEntry_s stages[kV3StageCount],
                           bayerV3Margins_s* buffer) {
    const uint32_t flags = in.stageFlags;
    auto on = [flags](uint32_t bit) { return (flags & bit) != 0; };
    auto stage = [stages](uint32_t bit) -> bayerV3Margins_s& { return stages[bayerV3StageIndex(bit)].margins; };
    for (uint32_t i = 0; i < kV3StageCount; ++i) stages[i].margins = {0, 0, 0, 0};

    const bool smooth = on(kV3StageSmoothDirections);
    const bool directions = on(kV3StageDirections);
    const bool sharpen = on(kV3StageSharpen);
    const bool blur = on(kV3StageChromaBlur);
    // The opposite side's distance decides a side's base: the top margin grows when the area ends near the
    // source's bottom edge.
    const bool nearOpposite[4] = {in.nearBottom, in.nearTop, in.nearRight, in.nearLeft};
    for (int s = kTop; s <= kRight; ++s) {
        const bool leading = s == kTop || s == kLeft;
        // b is the reach at the output end, and the later values build on it. With only the
        // unconditional stages and b = 0, RGB gets 2, g is 1, G is 4, H is 6, n is 5 and linearize
        // gets 6.
        uint64_t b = (in.scaled || nearOpposite[s]) ? 1 : 0;
        if (smooth) b += 2;
        if (smooth) marginOf(stage(kV3StageSmoothDirections), s) = 2;
        if (on(kV3StageChromaScale)) marginOf(stage(kV3StageChromaScale), s) = smooth ? 2 : 0;
        marginOf(stage(kV3StageRGB), s) = even(b + 2);
        uint64_t d = 0;
        if (directions) {
            // Despeckling the direction map raises its reach from 2 to 21 samples. With
            // redBlueHack the RGB stage reads the map too, so the map must first cover that
            // stage's b + 2.
            d = std::max<uint64_t>(in.redBlueHack ? b + 2 : 0, smooth ? 1 : 0) + (in.directionDespeckle ? 21 : 2);
            marginOf(stage(kV3StageDirections), s) = even(d);
        }
        if (sharpen) marginOf(stage(kV3StageSharpen), s) = even(b + 8);
        // The green plane feeds several stages, so the largest of their needs counts, not the sum.
        // Sharpening with b = 0 and no directions gives g = 8, G = 10 and, without blur, H = 12.
        uint64_t g = in.redBlueHack ? b + 2 : b + 1;
        if (directions) g = std::max(g, d);
        if (sharpen) g = std::max(g, b + 8);
        const uint64_t G = even(g + 2);
        marginOf(stage(kV3StageGreen), s) = G;
        const uint64_t blurReach = blur ? 2 * in.chromaBlurRadius + (in.powerBlurThreePass ? 2 : 0) : 0;
        if (blur) marginOf(stage(kV3StageChromaBlur), s) = G + blurReach + (leading ? 4 : 0);
        const uint64_t H = G + 2 + blurReach;
        marginOf(stage(kV3StageHalfSize), s) = H;
        if (on(kV3StageHighFrequency)) marginOf(stage(kV3StageHighFrequency), s) = leading ? H : H + 2;
        // From here n grows backwards through the mosaic stages, only for those that run. Each
        // stored margin is rounded to even, while n itself carries on unrounded.
        uint64_t n = H - 1;
        if (on(kV3StageChromaticAberration)) {
            n += in.caMargin;
            marginOf(stage(kV3StageChromaticAberration), s) = even(n);
        }
        if (on(kV3StageStuckPixelElimination)) {
            n += 2;
            marginOf(stage(kV3StageStuckPixelElimination), s) = even(n);
        }
        const bool highlights = on(kV3StageHighlightRecovery);
        if (highlights) marginOf(stage(kV3StageHighlightRecovery), s) = (s == kTop || s == kBottom) ? even(n) : even(n + 2);
        marginOf(stage(kV3StageLinearize), s) = even(n);
        if (on(kV3StageGreenSplit)) {
            if (highlights) n += 2;
            marginOf(stage(kV3StageGreenSplit), s) = even(n);
        }
        if (on(kV3StageBlackDespeckle)) marginOf(stage(kV3StageBlackDespeckle), s) = even(n + 2);
    }
    // The first running stage reads the source directly, so its margins size the buffer. This
    // order must match the chain that bayerV3SetUpTile wires up.
    const uint32_t first = on(kV3StageBlackDespeckle) ? kV3StageBlackDespeckle
                           : on(kV3StageGreenSplit)   ? kV3StageGreenSplit
                                                      : kV3StageLinearize;
    *buffer = stage(first);
}

void bayerV3ComputeTiling(uint64_t width, uint64_t height, uint32_t processors, uint64_t nominalWidth,
                          uint64_t nominalHeight, uint64_t* tileWidth, uint64_t* tileHeight) {
    const uint64_t n = std::max<uint32_t>(1, processors);
    uint64_t columns = ceilDiv(width, std::max<uint64_t>(1, nominalWidth));
    uint64_t rows = ceilDiv(height, std::max<uint64_t>(1, nominalHeight));
    // Tries to make the tile count a multiple of the processors: 3 x 3 tiles on 8 become 4 rows,
    // then 4 columns, so 16. It is no guarantee, since 3 x 3 on 5 also ends at 16.
    if (columns * rows > n && (columns * rows) % n != 0) {
        rows = even(rows);
        if ((columns * rows) % n != 0) columns = even(columns);
    }
    // At least one whole cell column group and one row pair, however many tiles were asked for.
    uint64_t h = std::max<uint64_t>(2, even(height / rows));
    // Rounding up to 64 can leave fewer columns than planned: 300 samples in 4 columns give 75,
    // then 128, so three tiles cover the width.
    uint64_t w = std::max<uint64_t>(64, (width / columns + 63) & ~uint64_t(63));
    // A last tile row or column narrower than the stages work on is avoided by growing the tiles until the
    // remainder is empty or wide enough (or one tile spans the area).
    while (h < height && height % h != 0 && height % h < kV3SmallestTileSide) h += 2;
    while (w < width && width % w != 0 && width % w < kV3SmallestTileSide) w += 64;
    *tileHeight = h;
    *tileWidth = w;
}

bool bayerV3RescaleSupported(uint64_t blockWidth, uint64_t blockHeight, uint64_t scaledWidth, uint64_t scaledHeight) {
    // The products compare the ratios without division. A scaled 8 x 4 fits a 6 x 6 block, as 3 x
    // 8 = 4 x 6 and 3 x 4 = 2 x 6.
    return blockHeight != 0 && blockWidth % 3 == 0 && blockHeight % 3 == 0 && scaledWidth % 4 == 0 &&
           scaledHeight % 2 == 0 && 3 * scaledWidth == 4 * blockWidth && 3 * scaledHeight == 2 * blockHeight;
}

void bayerV3Rescale(const uint16_t* scaled, uint64_t scaledRowBytes, uint64_t scaledWidth, uint64_t scaledHeight,
                    uint16_t* block, uint64_t blockRowBytes, uint64_t blockWidth, uint64_t blockHeight) {
    // One scaled row resampled across: each four pixels to three, per channel.
    auto across = [&](const uint16_t* in, uint32_t* out) {
        // The outer results weigh the nearer pixel 3 to 1 and the middle one is a mean, each
        // rounded: 100, 200, 300, 400 become 125, 250, 375.
        for (uint64_t g = 0; 4 * g + 3 < scaledWidth && 3 * g + 2 < blockWidth; ++g) {
            for (uint32_t ch = 0; ch < 3; ++ch) {
                const uint32_t p0 = in[3 * (4 * g) + ch], p1 = in[3 * (4 * g + 1) + ch];
                const uint32_t p2 = in[3 * (4 * g + 2) + ch], p3 = in[3 * (4 * g + 3) + ch];
                out[3 * (3 * g) + ch] = (3 * p0 + p1 + 2) >> 2;
                out[3 * (3 * g + 1) + ch] = (p1 + p2 + 1) >> 1;
                out[3 * (3 * g + 2) + ch] = (3 * p3 + p2 + 2) >> 2;
            }
        }
    };
    const uint64_t samples = 3 * blockWidth;
    std::vector<uint32_t> upper(samples), lower(samples);
    // Each pass needs two whole scaled rows and three whole block rows, so block rows left over
    // stay untouched.
    for (uint64_t k = 0; 2 * k + 1 < scaledHeight && 3 * k + 2 < blockHeight; ++k) {
        across(planeAt(scaled, scaledRowBytes, 2 * k, 0), upper.data());
        across(planeAt(scaled, scaledRowBytes, 2 * k + 1, 0), lower.data());
        uint16_t* r0 = planeAt(block, blockRowBytes, 3 * k, 0);
        uint16_t* r1 = planeAt(block, blockRowBytes, 3 * k + 1, 0);
        uint16_t* r2 = planeAt(block, blockRowBytes, 3 * k + 2, 0);
        for (uint64_t i = 0; i < samples; ++i) {
            r0[i] = uint16_t(upper[i]);
            r1[i] = uint16_t((upper[i] + lower[i] + 1) >> 1);
            r2[i] = uint16_t(lower[i]);
        }
    }
}
