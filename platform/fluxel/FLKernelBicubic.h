#pragma once
// Kernel-language built-in: sampleBicubic(s, p), the Catmull-Rom (a = -0.5) 4 x 4 sample of a sampler
// at p with every tap held inside the sampler's extent (the edge pixels repeat outwards, as an image
// clamped to its extent gives). Each of the 16 pixels is read once.

#include <cstring>

namespace flk {

inline void flkCatmullRomWeights(float t, float w[4]) {
    const float t2 = t * t, t3 = t2 * t;
    w[0] = -0.5f * t3 + t2 - 0.5f * t;
    w[1] = 1.5f * t3 - 2.5f * t2 + 1.0f;
    w[2] = -1.5f * t3 + 2.0f * t2 + 0.5f * t;
    w[3] = 0.5f * t3 - 0.5f * t2;
}

inline float4 sampleBicubic(const sampler& s, const float2& p) {
    const FLInputView& view = *s.d->view;
    const FLRect& e = s.d->extent;
    // The extent's pixels; an unbounded extent leaves the view's pixels.
    int64_t ex0 = view.valid.x, ey0 = view.valid.y, ex1 = view.valid.maxX() - 1, ey1 = view.valid.maxY() - 1;
    if (!e.isInfinite() && !e.isEmpty()) {
        ex0 = static_cast<int64_t>(std::ceil(e.x - 0.5)), ex1 = static_cast<int64_t>(std::ceil(e.maxX() - 0.5)) - 1;
        ey0 = static_cast<int64_t>(std::ceil(e.y - 0.5)), ey1 = static_cast<int64_t>(std::ceil(e.maxY() - 0.5)) - 1;
    }
    if (ex1 < ex0 || ey1 < ey0) return float4(0.0f);
    const float qx = p.x - 0.5f, qy = p.y - 0.5f;
    const int64_t ix = flkFloorToInt(qx), iy = flkFloorToInt(qy);
    float wx[4], wy[4];
    flkCatmullRomWeights(qx == qx && ix > INT64_MIN / 4 && ix < INT64_MAX / 4 ? qx - static_cast<float>(ix) : 0.0f, wx);
    flkCatmullRomWeights(qy == qy && iy > INT64_MIN / 4 && iy < INT64_MAX / 4 ? qy - static_cast<float>(iy) : 0.0f, wy);
    int64_t xs[4], ys[4];
    for (int k = 0; k < 4; ++k) {
        xs[k] = std::clamp(ix + k - 1, ex0, ex1);
        ys[k] = std::clamp(iy + k - 1, ey0, ey1);
    }
    float acc[4] = {0, 0, 0, 0};
    const bool contiguous = xs[3] - xs[0] == 3 && xs[0] >= view.valid.x && xs[3] < view.valid.maxX() && !view.alphaOne;
    for (int r = 0; r < 4; ++r) {
        float row[16];
        if (contiguous && ys[r] >= view.valid.y && ys[r] < view.valid.maxY() &&
            (view.format == FLFormat::RGBAh || view.format == FLFormat::RGBAf)) {
            const uint8_t* at = view.origin + (ys[r] - view.valid.y) * view.rowStride + (xs[0] - view.valid.x) * int64_t(view.bytesPerPixel);
            if (view.format == FLFormat::RGBAh) {
                uint16_t h[16];
                std::memcpy(h, at, sizeof h);
                vecConvertHalfToFloat(h, row, 16);
            } else {
                std::memcpy(row, at, sizeof row);
            }
        } else {
            for (int k = 0; k < 4; ++k) {
                const FLPixel px = view.pixel(xs[k], ys[r]);
                row[4 * k] = px.r, row[4 * k + 1] = px.g, row[4 * k + 2] = px.b, row[4 * k + 3] = px.a;
            }
        }
        for (int c = 0; c < 4; ++c) {
            const float h = wx[0] * row[c] + wx[1] * row[4 + c] + wx[2] * row[8 + c] + wx[3] * row[12 + c];
            acc[c] += wy[r] * h;
        }
    }
    return float4(acc[0], acc[1], acc[2], acc[3]);
}

}  // namespace flk
