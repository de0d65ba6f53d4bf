// Output conversion: shadow desaturation, the colour transform, the magenta-red hue magnet, range fitting
// and the tone table, from the tile's three planes into interleaved RGB.
//
// Products and sums are 64-bit, so colour vectors of any size transform without wrapping. The vector
// forms transform a vector of columns at a time in 32 bits; the driver chooses them only for 16-bit
// coefficients and offsets within +-2^30, where no 32-bit sum wraps, so they give the portable bytes.
// Desaturation, the hue magnet and range fitting run lane by lane on the lanes that need them, with the
// portable arithmetic; a group with a pixel to desaturate is converted the portable way.

#include <algorithm>
#include <cmath>


#include "recon/v3/BayerV3Context.h"

namespace {

struct rgb_s {
    int64_t r, g, b;
};

inline void desaturate(const bayerV3Context_s* c, int64_t& r, int64_t& g, int64_t& b) {
    const int64_t Y = (1225 * r + 2404 * g + 467 * b + 2048) >> 12;
    if (Y >= c->shadowDesaturateLimit) return;
    const int64_t weight = c->shadowDesaturateTable[Y];
    r += ((Y - r) * weight + 8192) >> 14;
    g += ((Y - g) * weight + 8192) >> 14;
    b += ((Y - b) * weight + 8192) >> 14;
}

// Pulls the magenta-red sector (R > B > G) toward red for positive strength, toward magenta for negative.
inline void hueMagnet(float strength, rgb_s& p) {
    if (!(p.r > p.b && p.b > p.g)) return;
    const float shift = (float(p.r - p.b) * float(p.b - p.g)) * (1.0f / float(p.r - p.g)) * strength;
    p.b -= int64_t(std::trunc(shift));
}

// Scales the three channels about a common anchor so all lie in 0..65535, keeping their order and hue.
inline void fitRange(rgb_s& p) {
    const int64_t mn = std::min({p.r, p.g, p.b});
    const int64_t mx = std::max({p.r, p.g, p.b});
    if (mn >= 0 && mx <= 65535) return;
    if (mx < 0) {
        p = {0, 0, 0};
        return;
    }
    if (mn > 65535) {
        p = {65535, 65535, 65535};
        return;
    }
    auto clamp16 = [](int64_t v) { return std::clamp<int64_t>(v, 0, 65535); };
    const int64_t m = (341 * (clamp16(p.r) + clamp16(p.g) + clamp16(p.b)) + clamp16(p.g) + 512) >> 10;
    const int64_t anchor = ((((m >= 32767 ? m : 65535 - m) + 2) >> 2) * m + 8192) >> 14;
    int64_t f = 4096;
    if (mx > 65535) f = std::min<int64_t>(4096, int64_t(float((65535 - anchor) * 4096) / float(mx - anchor)));
    if (mn < 0) f = std::min<int64_t>(f, int64_t(float(-anchor * 4096) / float(mn - anchor)));
    auto scale = [&](int64_t v) { return (((v - anchor) * f + 2048) >> 12) + anchor; };
    p = {scale(p.r), scale(p.g), scale(p.b)};
}

// The fitted channels lie in 0..65535 but for a single-precision rounding of a quotient far above 2^24.
inline int64_t toneIndex(int64_t v) { return std::clamp<int64_t>(v, 0, 65535); }

// The tile's plane rows and output row y.
struct tileRow_s {
    const uint16_t *red, *green, *blue;
    uint16_t* out;
};

inline tileRow_s tileRow(const bayerV3Workspace_s* w, uint64_t y) {
    const uint64_t row = w->outputStageRow + y, rowBytes = w->outputStagePlaneRowBytes, column = w->outputStageColumn;
    return {planeAt(w->outputStageRed, rowBytes, row, column), planeAt(w->outputStageGreen, rowBytes, row, column),
            planeAt(w->outputStageBlue, rowBytes, row, column),
            planeAt(w->outputStageDestination, w->outputStageDestinationRowBytes, y, 0)};
}

// One pixel from its plane values to the tone table's index range, every step but the tone lookup.
template <bool General>
inline rgb_s convertPixel(const bayerV3Context_s* c, int64_t r, int64_t g, int64_t b) {
    const int32_t* M = c->outputColorMatrix;
    const int32_t* O = c->outputColorOffsets;
    if (c->shadowDesaturateLimit != 0) desaturate(c, r, g, b);
    const int64_t rq = r >> 2, gq = g >> 2, bq = b >> 2;
    rgb_s p;
    if constexpr (General) {
        p.r = ((M[0] * rq) >> 10) + ((M[3] * gq) >> 10) + ((M[6] * bq) >> 10) + O[0];
        p.g = ((M[1] * rq) >> 10) + ((M[4] * gq) >> 10) + ((M[7] * bq) >> 10) + O[1];
        p.b = ((M[2] * rq) >> 10) + ((M[5] * gq) >> 10) + ((M[8] * bq) >> 10) + O[2];
        if (c->hueMagnetMREnabled) hueMagnet(c->hueMagnetMRStrength, p);
    } else {
        p = {(M[0] * rq) >> 10, (M[4] * gq) >> 10, (M[8] * bq) >> 10};
    }
    fitRange(p);
    return p;
}

inline void store(const uint16_t* tone, const rgb_s& p, uint16_t* out) {
    out[0] = tone[toneIndex(p.r)];
    out[1] = tone[toneIndex(p.g)];
    out[2] = tone[toneIndex(p.b)];
}

template <bool General>
void convertOutput(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    for (uint64_t y = 0; y < w->outputStageHeight; ++y) {
        const tileRow_s t = tileRow(w, y);
        const uint16_t *red = t.red, *green = t.green, *blue = t.blue;
        uint16_t* out = t.out;
        for (uint64_t x = 0; x < w->outputStageWidth; ++x)
            store(c->outputToneTable, convertPixel<General>(c, red[x], green[x], blue[x]), out + 3 * x);
    }
}


}  // namespace

#define TELMORA_SIMD_TARGET_FILE "recon/v3/BayerV3OutputVector.inc"
#include "platform/simd/ForEachTarget.h"

void bayerV3ConvertOutput1(const bayerV3Context_s* context, bayerV3Workspace_s* workspace) {
    convertOutput<false>(context, workspace);
}

void bayerV3ConvertOutput2(const bayerV3Context_s* context, bayerV3Workspace_s* workspace) {
    convertOutput<true>(context, workspace);
}

void bayerV3ConvertOutput3(const bayerV3Context_s* context, bayerV3Workspace_s* workspace) {
    TELMORA_SIMD_CHOOSE(context->target, convertGeneral)(context, workspace);
}

void bayerV3ConvertOutput4(const bayerV3Context_s* context, bayerV3Workspace_s* workspace) {
    TELMORA_SIMD_CHOOSE(context->target, convertGains)(context, workspace);
}
