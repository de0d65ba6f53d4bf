#include "recon/opencl/reference/CorrectionsReference.h"

#include <algorithm>

namespace {

using i64 = int64_t;

inline int position(int32_t x, int32_t y) { return ((y & 1) << 1) | (x & 1); }
inline i64 at(const uint16_t* in, int32_t w, int32_t x, int32_t y) { return in[size_t(y) * size_t(w) + size_t(x)]; }
inline uint16_t clamp16(i64 v) { return uint16_t(std::clamp<i64>(v, 0, 65535)); }

}  // namespace

uint16_t referenceDespecklePixel(const uint16_t* in, int32_t w, int32_t h, int32_t x, int32_t y,
                                 const despeckleThresholds_s& t) {
    const i64 c = at(in, w, x, y);
    if (x < 2 || y < 2 || x >= w - 2 || y >= h - 2) return uint16_t(c);
    const i64 N = at(in, w, x - 2, y - 2) + at(in, w, x, y - 2) + at(in, w, x + 2, y - 2) + at(in, w, x - 2, y) +
                  at(in, w, x + 2, y) + at(in, w, x - 2, y + 2) + at(in, w, x, y + 2) + at(in, w, x + 2, y + 2);
    if (N >= 8 * i64(t.high) + 4) return uint16_t(c);
    const i64 m = (N + 4) >> 3;
    i64 v = (c >= m - t.twiceDark && c <= m + t.twiceDark) ? c : m;
    if (m > t.black) v += ((c - v) * (m - t.black) * std::clamp<i64>(t.recip, 0, 65536) + 32768) >> 16;
    return clamp16(std::max<i64>(v, t.low));
}

uint16_t referenceSubtractPremulValue(uint16_t v, int32_t black, int32_t gain) {
    const i64 d = i64(v) - black;
    if (d <= 0) return 0;
    return clamp16((d * gain + 2048) >> 12);
}

void referenceBlackDespeckle(const uint16_t* in, uint16_t* out, int32_t w, int32_t h,
                             const despeckleThresholds_s& t) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) out[size_t(y) * size_t(w) + size_t(x)] = referenceDespecklePixel(in, w, h, x, y, t);
}

void referenceBlackSubtractAndPremultiply(const uint16_t* in, uint16_t* out, int32_t w, int32_t h,
                                          const int32_t black[4], const int32_t gain[4]) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            const int p = position(x, y);
            out[i] = referenceSubtractPremulValue(in[i], black[p], gain[p]);
        }
}

void referenceBlackDespeckleSubtractPremul(const uint16_t* in, uint16_t* out, int32_t w, int32_t h,
                                           const despeckleThresholds_s& t, const int32_t black[4],
                                           const int32_t gain[4]) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int p = position(x, y);
            out[size_t(y) * size_t(w) + size_t(x)] =
                referenceSubtractPremulValue(referenceDespecklePixel(in, w, h, x, y, t), black[p], gain[p]);
        }
}
