// Chromatic aberration and vignette: red and blue photosites resampled from radially displaced positions of
// their own colour (a power of the radius, or a piecewise-linear knot model), and an optional radial gain.
//
// Source positions that are not finite keep the photosite's own value; the knot model's displacement stays
// within the driver's allowance, which also keeps it below the 2^24 fixed-point range.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "recon/v3/BayerV3Context.h"

namespace {

// Same-colour bilinear sampling of the lattice of one colour (offset o = (ox, oy) in the cell) of a
// rectangle: base site (cx, cy), offset (u, v) in lattice steps; a step past the colour's first or last row
// or column takes that row or column without interpolating across it.
struct lattice_s {
    const uint16_t* plane;
    uint64_t rowBytes;
    int64_t firstColumn, lastColumn, firstRow, lastRow;

    float at(int64_t row, int64_t column) const { return float(*planeAt(plane, rowBytes, uint64_t(row), uint64_t(column))); }

    float sample(int64_t cx, int64_t cy, int64_t iu, float fu, int64_t iv, float fv) const {
        int64_t sx = cx + 2 * iu, sy = cy + 2 * iv;
        bool across = true, down = true;
        if (sx >= lastColumn) sx = lastColumn, across = false;
        else if (sx < firstColumn) sx = firstColumn, across = false;
        if (sy >= lastRow) sy = lastRow, down = false;
        else if (sy < firstRow) sy = firstRow, down = false;
        auto line = [&](int64_t row) {
            const float p = at(row, sx);
            return across ? p + (at(row, sx + 2) - p) * fu : p;
        };
        const float top = line(sy);
        const float bottom = down ? line(sy + 2) : top;
        return top + (bottom - top) * fv;
    }
};

lattice_s latticeOf(const bayerV3Workspace_s* w, uint32_t position) {
    const int64_t ox = position & 1, oy = position >> 1;
    const int64_t W = int64_t(w->caStageWidth), H = int64_t(w->caStageHeight);
    return {w->caStageInput, w->caStageInputRowBytes, ox, W - 2 + ox, oy, H - 2 + oy};
}

// Offsets beyond the rectangle all sample its edge; this keeps the lattice index far from overflow.
inline double limitedOffset(double u) { return std::clamp(u, -1073741824.0, 1073741824.0); }

inline uint16_t roundedSample(double v) { return uint16_t(std::clamp(std::round(v), 0.0, 65535.0)); }

}  // namespace

float bayerV3KnotDisplacement(float r, const float radii[4], const float values[4], const float slopes[4]) {
    if (r <= radii[0]) return slopes[0] * r;
    if (r <= radii[1]) return (r - radii[0]) * slopes[1] + values[0];
    if (r <= radii[2]) return (r - radii[1]) * slopes[2] + values[1];
    if (r <= radii[3]) return (r - radii[2]) * slopes[3] + values[2];
    return (r - radii[3]) * slopes[3] + values[3];
}

void bayerV3CorrectChromaticAberrationAndVignette(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    const uint64_t width = w->caStageWidth, height = w->caStageHeight;
    if (width < 2 || height < 2) return;
    const float halfWidth = float(c->caFullWidth) * 0.5f, halfHeight = float(c->caFullHeight) * 0.5f;
    const double inverse = 1.0 / (double(c->caFullWidth) * 0.5);
    int64_t colourColumn[4], colourRow[4];  // the lattice origin of each position, in rectangle coordinates
    for (uint32_t k = 0; k < 4; ++k) {
        colourColumn[k] = int64_t(k & 1) - int64_t(w->caStageLeft);
        colourRow[k] = int64_t(k >> 1) - int64_t(w->caStageTop);
    }
    const double redScale = double(c->caRedScale) * inverse, blueScale = double(c->caBlueScale) * inverse;
    for (uint64_t y = 0; y < height; ++y) {
        const double Y = double(float(w->caStageTop) - halfHeight) + double(y);
        const uint16_t* in = planeAt(w->caStageInput, w->caStageInputRowBytes, y, 0);
        uint16_t* out = planeAt(w->caStageOutput, w->caStageOutputRowBytes, y, 0);
        double X = double(float(w->caStageLeft) - halfWidth);
        for (uint64_t x = 0; x < width; ++x, X += 1.0) {
            const uint32_t k = uint32_t(2 * (y & 1) + (x & 1));
            const uint32_t colour = c->caSiteColours[k];
            const float rho = float(std::sqrt(X * X + Y * Y) * inverse);
            double value = in[x];
            if (c->caEnabled && colour != 1) {
                const bool red = colour == 0;
                const double k1 =
                    1.0 + double(float(std::pow(double(rho), double(red ? c->caRedPower : c->caBluePower)))) *
                              (red ? redScale : blueScale);
                const double sourceX = X * k1 + double(halfWidth), sourceY = Y * k1 + double(halfHeight);
                const float u = float((sourceX - double(k & 1)) / 2.0), v = float((sourceY - double(k >> 1)) / 2.0);
                if (std::isfinite(u) && std::isfinite(v)) {
                    const double iu = std::floor(limitedOffset(u)), iv = std::floor(limitedOffset(v));
                    const float fu = float(double(u) - iu), fv = float(double(v) - iv);
                    value = std::round(double(latticeOf(w, k).sample(colourColumn[k], colourRow[k], int64_t(iu), fu,
                                                                     int64_t(iv), fv)));
                }
            }
            if (c->vignetteEnabled) {
                const float gain = float(std::pow(double(rho), double(c->vignettePower))) * c->vignetteAmount;
                const double scaledValue = (1.0 + double(gain)) * value;
                if (!std::isnan(scaledValue)) value = scaledValue;
            }
            out[x] = roundedSample(value);
        }
    }
}

namespace {

// The knot form's sample of photosite (x, y) at lattice offset (u, v) from itself.
inline uint16_t knotSample(const bayerV3Workspace_s* w, uint32_t k, uint64_t x, uint64_t y, float u, float v) {
    const int32_t iu = int32_t(std::trunc(u * 16777216.0f)) >> 24;
    const int32_t iv = int32_t(std::trunc(v * 16777216.0f)) >> 24;
    const float value = latticeOf(w, k).sample(int64_t(x), int64_t(y), iu, u - float(iu), iv, v - float(iv));
    return uint16_t(std::clamp(std::trunc(value + 0.5f), 0.0f, 65535.0f));
}

// The displacement of a site at radius r, limited to the driver's allowance (0 when not finite).
inline float limitedDisplacement(const bayerV3Context_s* c, bool red, float r) {
    const float f = bayerV3KnotDisplacement(r, c->caKnotRadii, red ? c->caRedKnotValues : c->caBlueKnotValues,
                                            red ? c->caRedKnotSlopes : c->caBlueKnotSlopes);
    return std::isfinite(f) ? std::clamp(f, -c->caDisplacementLimit, c->caDisplacementLimit) : 0.0f;
}

}  // namespace

void bayerV3CorrectPanasonicChromaticAberration(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    const uint64_t width = w->caStageWidth, height = w->caStageHeight;
    if (width < 2 || height < 2) return;
    const float halfWidth = float(c->caFullWidth) * 0.5f, halfHeight = float(c->caFullHeight) * 0.5f;
    float Y = float(w->caStageTop) - halfHeight;
    for (uint64_t y = 0; y < height; ++y, Y += 1.0f) {
        const uint16_t* in = planeAt(w->caStageInput, w->caStageInputRowBytes, y, 0);
        uint16_t* out = planeAt(w->caStageOutput, w->caStageOutputRowBytes, y, 0);
        std::memcpy(out, in, size_t(width) * sizeof(uint16_t));
        const uint64_t first = c->caSiteColours[2 * (y & 1)] == 1 ? 1 : 0;
        float X = float(w->caStageLeft + first) - halfWidth;
        for (uint64_t x = first; x < width; x += 2, X += 2.0f) {
            const uint32_t k = uint32_t(2 * (y & 1) + (x & 1));
            const bool red = c->caSiteColours[k] == 0;
            const float r = std::sqrt(X * X + Y * Y);
            const float f = limitedDisplacement(c, red, r);
            const float q = r == 0.0f ? f : f / r;
            out[x] = knotSample(w, k, x, y, X * q, Y * q);
        }
    }
}

#define TELMORA_SIMD_TARGET_FILE "recon/v3/BayerV3AberrationVector.inc"
#include "platform/simd/ForEachTarget.h"

void bayerV3CorrectPanasonicChromaticAberrationSIMD(const bayerV3Context_s* c, bayerV3Workspace_s* w) {
    TELMORA_SIMD_CHOOSE(c->target, correctAberration)(c, w);
}
