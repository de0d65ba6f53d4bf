// Edge sharpening: an unsharp mask on the square root of the green plane. The plane is blurred by a nine-tap
// Gaussian (separable, through a nine-row ring), the detail is amplified and softly limited, gated against
// the noise (optionally through a smoothed edge mask), added back and squared to linear values.
//
// Rows of any width are filtered with their end samples repeated; filtered sums are 64-bit and kept to 16
// bits, so no weight rounding can wrap a bright sample to a dark one.
//
// The vector forms filter a vector of samples at once with 32-bit sums; the driver chooses them only for
// kernels whose nine weights total at most 65537, where no sum reaches 2^32 and the filtered value is the
// portable one. The row ends and the table lookups are done sample by sample.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "recon/v3/BayerV3Context.h"

namespace {

inline uint16_t rowTap(const uint16_t* s, uint64_t width, const uint16_t* k, uint64_t x) {
    const int64_t last = int64_t(width) - 1;
    auto at = [&](int64_t i) { return uint64_t(s[std::clamp<int64_t>(i, 0, last)]); };
    uint64_t sum = uint64_t(k[0]) * s[x];
    for (int64_t d = 1; d <= 4; ++d) sum += uint64_t(k[d]) * (at(int64_t(x) - d) + at(int64_t(x) + d));
    return uint16_t(std::min<uint64_t>(sum >> 16, 65535));
}

inline uint16_t columnTap(const uint16_t* ring, uint64_t ringRowBytes, const uint16_t* weights, uint64_t x) {
    uint64_t sum = 0;
    for (uint64_t slot = 0; slot < 9; ++slot) sum += uint64_t(weights[slot]) * planeAt(ring, ringRowBytes, slot, x)[0];
    return uint16_t(std::min<uint64_t>(sum >> 16, 65535));
}

inline uint32_t gate(uint32_t magnitude, uint32_t threshold, uint32_t gain, uint32_t shift) {
    const uint64_t over = magnitude > threshold ? magnitude - threshold : 0;
    return uint32_t(std::min<uint64_t>((over * gain) >> shift, 65535));
}

// Adds the limited detail to P in the direction of d and returns the square of the result.
inline uint16_t sharpened(uint32_t P, int32_t d, uint32_t limited, uint32_t weight) {
    const int64_t delta = int64_t((uint64_t(limited) * weight) >> 16);
    const int64_t q = std::clamp<int64_t>(d > 0 ? P + delta : P - delta, 0, 65535);
    return uint16_t((q * q + 32768) >> 16);
}

// The edge mask of a row into the mask-row buffer: the gated difference of the plane from its blur; the
// blur cursor moves on to the next row.
const uint16_t* edgeMaskRow(const uint16_t* source, uint64_t width, bayerV3SharpenParameters_s* parameters) {
    const uint16_t* M = parameters->maskBlurCursor;
    uint16_t* e = parameters->maskRow;
    for (uint64_t x = 0; x < width; ++x) {
        const int32_t d = int32_t(source[x]) - M[x];
        e[x] = uint16_t(gate(uint32_t(std::abs(d)), parameters->thresholdTable[M[x]], parameters->edgeGain,
                             parameters->edgeShift));
    }
    parameters->maskBlurCursor = planeAt(M, parameters->rowBytes, 1, 0);
    return e;
}

}  // namespace

void bayerV3GaussianKernel(float result[5], float sigma) {
    const float s = 1.0f / sigma;
    auto g = [s](float t) {
        const float ts = t * s;
        return 0.39894228f * s * std::exp(-0.5f * ts * ts);
    };
    const float third = 0.33333334f;
    float w[5];
    w[0] = (g(0.0f) + 2.0f * g(third)) / 3.0f;
    for (int i = 1; i <= 4; ++i) w[i] = (g(float(i) - third) + g(float(i)) + g(float(i) + third)) / 3.0f;
    const float total = w[0] + 2.0f * (w[1] + w[2] + w[3] + w[4]);
    bool finite = total > 0.0f && std::isfinite(total);
    for (int i = 0; i < 5; ++i) {
        result[i] = w[i] / total;
        finite = finite && std::isfinite(result[i]);
    }
    // A sigma too small (or too large) for single precision is the identity.
    if (!finite) {
        result[0] = 1.0f;
        for (int i = 1; i < 5; ++i) result[i] = 0.0f;
    }
}

void bayerV3SharpenFilterPass1(uint16_t* ringRow, const uint16_t* source, uint64_t width, const uint16_t* kernel,
                               bayerV3SharpenParameters_s* parameters) {
    (void)parameters;
    for (uint64_t x = 0; x < width; ++x) ringRow[x] = rowTap(source, width, kernel, x);
}

void bayerV3SharpenFilterPass2(uint16_t* ringRow, const uint16_t* source, uint64_t width, const uint16_t* kernel,
                               bayerV3SharpenParameters_s* parameters) {
    const uint16_t* e = edgeMaskRow(source, width, parameters);
    for (uint64_t x = 0; x < width; ++x) ringRow[x] = rowTap(e, width, kernel, x);
}

void bayerV3SharpenFilterPass3(const uint16_t* ring, uint64_t width, uint64_t ringRowBytes, uint16_t* output,
                               const uint16_t* weights, bayerV3SharpenParameters_s* parameters) {
    (void)parameters;
    for (uint64_t x = 0; x < width; ++x) output[x] = columnTap(ring, ringRowBytes, weights, x);
}

void bayerV3SharpenFilterPass4(const uint16_t* ring, uint64_t width, uint64_t ringRowBytes, uint16_t* output,
                               const uint16_t* weights, bayerV3SharpenParameters_s* parameters) {
    for (uint64_t x = 0; x < width; ++x) {
        const uint32_t P = output[x];
        const uint32_t B = columnTap(ring, ringRowBytes, weights, x);
        const int32_t d = int32_t(P) - int32_t(B);
        const uint32_t a = uint32_t(std::abs(d));
        const uint32_t e = gate(a, parameters->thresholdTable[B], parameters->edgeGain, parameters->edgeShift);
        output[x] = sharpened(P, d, parameters->limitTable[a], e);
    }
}

void bayerV3SharpenFilterPass5(const uint16_t* ring, uint64_t width, uint64_t ringRowBytes, uint16_t* output,
                               const uint16_t* weights, bayerV3SharpenParameters_s* parameters) {
    const uint16_t* M = parameters->blurCursor;
    for (uint64_t x = 0; x < width; ++x) {
        const uint32_t P = output[x];
        const uint32_t E = columnTap(ring, ringRowBytes, weights, x);
        const int32_t d = int32_t(P) - int32_t(M[x]);
        output[x] = sharpened(P, d, parameters->limitTable[std::abs(d)], E);
    }
    parameters->blurCursor = planeAt(M, parameters->rowBytes, 1, 0);
}

#define TELMORA_SIMD_TARGET_FILE "recon/v3/BayerV3SharpenVector.inc"
#include "platform/simd/ForEachTarget.h"

bayerV3SharpenPasses_s bayerV3SharpenVectorPasses(simd::Target target) {
    return {TELMORA_SIMD_CHOOSE(target, rowPass), TELMORA_SIMD_CHOOSE(target, edgeMaskRowPass),
            TELMORA_SIMD_CHOOSE(target, blurColumnPass), TELMORA_SIMD_CHOOSE(target, columnPass),
            TELMORA_SIMD_CHOOSE(target, edgeMaskColumnPass)};
}

void bayerV3SeparableFilterTile(const uint16_t* source, uint64_t width, uint64_t height, uint64_t rowBytes,
                                uint16_t* destination, uint16_t* ring, const uint16_t* kernel,
                                bayerV3SharpenRowPass rowPass, bayerV3SharpenColumnPass columnPass,
                                bayerV3SharpenParameters_s* parameters) {
    if (width == 0 || height == 0) return;
    const uint64_t ringRowBytes = rowBytes;
    auto slot = [&](uint64_t k) { return planeAt(ring, ringRowBytes, k % 9, 0); };
    const size_t lineBytes = size_t(width) * sizeof(uint16_t);
    auto column = [&](uint64_t outputRow) {
        columnPass(ring, width, ringRowBytes, planeAt(destination, rowBytes, outputRow, 0),
                   kernel + (9 - (outputRow + 4) % 9) % 9, parameters);
    };
    // The weights of a column pass start where the output row's own slot finds k0. Rows -4 .. 0 sit in
    // slots 0 .. 4 and repeat row 0; row y sits in slot (y + 4) mod 9.
    rowPass(slot(0), source, width, kernel, parameters);
    for (uint64_t k = 1; k <= 4; ++k) std::memcpy(slot(k), slot(0), lineBytes);
    for (uint64_t y = 1; y < height; ++y) {
        rowPass(slot(y + 4), planeAt(source, rowBytes, y, 0), width, kernel, parameters);
        if (y >= 4) column(y - 4);
    }
    // Rows below the rectangle repeat its last row.
    for (uint64_t y = height; y < height + 4; ++y) {
        std::memcpy(slot(y + 4), slot(y + 3), lineBytes);
        if (y >= 4) column(y - 4);
    }
}

void bayerV3SharpenEdges(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    const uint64_t width = w->sharpenStageWidth, height = w->sharpenStageHeight;
    if (width == 0 || height == 0) return;
    const uint64_t rowBytes = w->sharpenStageRowBytes;
    for (uint64_t y = 0; y < height; ++y) {
        const uint16_t* in = planeAt(w->sharpenStageInput, rowBytes, y, 0);
        uint16_t* out = planeAt(w->sharpenStagePlane, rowBytes, y, 0);
        for (uint64_t x = 0; x < width; ++x) out[x] = c->sqrtTable[in[x]];
    }
    bayerV3SharpenParameters_s p{c->sharpenEdgeGain, c->sharpenEdgeShift, c->sharpenThresholdTable,
                                 c->sharpenLimitTable, rowBytes, w->sharpenStageBlur, w->sharpenStageBlur,
                                 w->sharpenStageMaskRow};
    if (c->sharpenWithoutEdgeMask) {
        bayerV3SeparableFilterTile(w->sharpenStagePlane, width, height, rowBytes, w->sharpenStagePlane,
                                   w->sharpenStageRing, c->sharpenKernel, c->sharpenRowPass, c->sharpenColumnPass, &p);
        return;
    }
    bayerV3SeparableFilterTile(w->sharpenStagePlane, width, height, rowBytes, w->sharpenStageBlur, w->sharpenStageRing,
                               c->sharpenKernel, c->sharpenRowPass, c->sharpenBlurColumnPass, &p);
    p.blurCursor = p.maskBlurCursor = w->sharpenStageBlur;
    bayerV3SeparableFilterTile(w->sharpenStagePlane, width, height, rowBytes, w->sharpenStagePlane,
                               w->sharpenStageRing, c->sharpenEdgeMaskKernel, c->sharpenEdgeMaskRowPass,
                               c->sharpenEdgeMaskColumnPass, &p);
}
