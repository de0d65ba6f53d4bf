#pragma once
// The per-part loop of CImageFilter and its 4 x 4 fixed-point sampling (included by CImageFilter.h).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lensresample {

// Positions further than this from the block are limited here before the integer conversion; the
// gathering path repeats the edge pixels, so only the kernel phase of such a position changes.
constexpr double kFarPosition = 1.0e9;

// floor() and lround() of the weight row without library calls (exact for these ranges).
inline int64_t floorToInt(double v) {
    int64_t i = int64_t(v);
    return double(i) > v ? i - 1 : i;
}
inline int weightRow(double fraction) {
    const double v = (1.0 - fraction) * 255.0;  // in (0, 255]
    int r = int(v);
    if (v - double(r) >= 0.5) ++r;
    return r;
}

template <typename Sample>
inline Sample clampSample(int64_t v) {
    constexpr int64_t top = sizeof(Sample) == 1 ? 255 : 65535;
    return Sample(v < 0 ? 0 : (v > top ? top : v));
}

// The kernel over 4 rows of 4 pixels; row j starts at rows[j] (pixel ix - 1). The weights of a row sum
// to at most 20480 in magnitude, so every sum of 16-bit samples or of row results fits in 32 bits and
// the arithmetic equals the 64-bit form.
template <typename Sample>
inline void filter4x4(const Sample* const rows[4], const int64_t* wx64, const int64_t* wy64, Sample* out) {
    const int32_t wx[4] = {int32_t(wx64[0]), int32_t(wx64[1]), int32_t(wx64[2]), int32_t(wx64[3])};
    int32_t v[3] = {0, 0, 0};
    for (int j = 0; j < 4; ++j) {
        const Sample* p = rows[j];
        const int32_t wy = int32_t(wy64[j]);
        for (int c = 0; c < 3; ++c) {
            const int32_t h = (wx[0] * int32_t(p[c]) + wx[1] * int32_t(p[3 + c]) + wx[2] * int32_t(p[6 + c]) +
                               wx[3] * int32_t(p[9 + c])) >> 14;
            v[c] += wy * h;
        }
    }
    for (int c = 0; c < 3; ++c) out[c] = clampSample<Sample>(v[c] >> 14);
}

}  // namespace lensresample

template <typename Sample, typename Mapper>
void CImageFilter::resamplePart(uint32_t part, Mapper& mapper, bool clampToPart) {
    using namespace lensresample;
    const int64_t w = mImageSize.width, h = mImageSize.height;
    double cx = 0, cy = 0;
    splitPoint(cx, cy);
    const int64_t X = int64_t(std::clamp(std::isnan(cx) ? 0.0 : cx, 0.0, double(w)));
    const int64_t Y = int64_t(std::clamp(std::isnan(cy) ? 0.0 : cy, 0.0, double(h)));
    if (X < 1 || Y < 1) return;
    const int64_t x0 = (part & 2) ? X : 0, x1 = (part & 2) ? w : X;
    const int64_t y0 = (part & 1) ? Y : 0, y1 = (part & 1) ? h : Y;
    const double loX = clampToPart ? 0.0 : -kFarPosition, hiX = clampToPart ? double(x1 - 1) : kFarPosition;
    const double loY = clampToPart ? 0.0 : -kFarPosition, hiY = clampToPart ? double(y1 - 1) : kFarPosition;
    const lanczos2Row* table = lanczos2KernelTable();
    const size_t rowBytes = size_t(mRowBytes);
    const uint8_t* source = mSourcePixels;
    // The positions of a row first, then the sampling, so that the two chains overlap.
    std::vector<double> rowX(size_t(x1 - x0)), rowY(size_t(x1 - x0));
    for (int64_t y = y0; y < y1; ++y) {
        mapper.row(double(y));
        for (int64_t x = x0; x < x1; ++x) mapper.map(x, rowX[size_t(x - x0)], rowY[size_t(x - x0)]);
        Sample* out = reinterpret_cast<Sample*>(mDestinationPixels + size_t(y) * rowBytes) + 3 * x0;
        for (int64_t x = x0; x < x1; ++x, out += 3) {
            double sx = rowX[size_t(x - x0)], sy = rowY[size_t(x - x0)];
            if (!std::isfinite(sx) || !std::isfinite(sy)) sx = double(x), sy = double(y);
            sx = std::clamp(sx, loX, hiX);
            sy = std::clamp(sy, loY, hiY);
            const int64_t ix = floorToInt(sx), iy = floorToInt(sy);
            const int64_t* wx = table[weightRow(sx - double(ix))];
            const int64_t* wy = table[weightRow(sy - double(iy))];
            const Sample* rows[4];
            Sample gathered[4][12];
            if (ix >= 1 && ix < w - 2 && iy >= 1 && iy < h - 2) {
                const uint8_t* first = source + size_t(iy - 1) * rowBytes + size_t(ix - 1) * 3 * sizeof(Sample);
                for (int j = 0; j < 4; ++j) rows[j] = reinterpret_cast<const Sample*>(first + size_t(j) * rowBytes);
            } else {
                for (int j = 0; j < 4; ++j) {
                    const int64_t r = std::clamp<int64_t>(iy - 1 + j, 0, h - 1);
                    const Sample* line = reinterpret_cast<const Sample*>(source + size_t(r) * rowBytes);
                    for (int k = 0; k < 4; ++k) {
                        const int64_t col = std::clamp<int64_t>(ix - 1 + k, 0, w - 1);
                        std::memcpy(&gathered[j][3 * k], line + 3 * col, 3 * sizeof(Sample));
                    }
                    rows[j] = gathered[j];
                }
            }
            filter4x4<Sample>(rows, wx, wy, out);
        }
    }
}
