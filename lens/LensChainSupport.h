#pragma once
// Pieces shared by the lens filters of the chain: the outline region estimate, the region of an input
// whose reads the kernels hold inside its extent, and checks of table values.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/fluxel/FLFilter.h"
#include "platform/fluxel/FLTypes.h"
#include "platform/mw/MW.h"

namespace lenschain {

// The largest magnitude a half float holds; table values beyond it would become infinities in a map.
inline constexpr double kHalfMax = 65504.0;

inline bool usableValue(double v) { return std::isfinite(v) && std::fabs(v) <= kHalfMax; }

// Bounding box of points and rectangles, starting empty (a single point gives a 0 x 0 box).
class Bounds {
public:
    void add(double x, double y) { add(FLRect::make(x, y, 0, 0)); }
    void add(const FLRect& r) {
        if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.maxX()) || !std::isfinite(r.maxY())) {
            mInfinite = true;
            return;
        }
        if (!mAny) {
            mX0 = r.x, mY0 = r.y, mX1 = r.maxX(), mY1 = r.maxY(), mAny = true;
            return;
        }
        mX0 = std::min(mX0, r.x), mY0 = std::min(mY0, r.y), mX1 = std::max(mX1, r.maxX()), mY1 = std::max(mY1, r.maxY());
    }
    // Infinite when a mapped position was not a finite number.
    FLRect rect() const {
        if (mInfinite) return FLRect::infinite();
        if (!mAny) return FLRect::null();
        return FLRect::make(mX0, mY0, mX1 - mX0, mY1 - mY0);
    }

private:
    bool mAny = false, mInfinite = false;
    double mX0 = 0, mY0 = 0, mX1 = 0, mY1 = 0;
};

// The union of map over 32 points of the outline of r: eight per edge at t = 0, 0.125 ... 0.875 (t in
// single precision), the corners included. map(x, y) answers a rectangle (0 x 0 for a point).
template <typename Map>
FLRect outlineRegion(const FLRect& r, Map map) {
    Bounds b;
    for (float t = 0.0f; 0.99999f > t; t += 0.125f) {
        const double s = t;
        b.add(map(r.x + s * r.width, r.y));
        b.add(map(r.x + (1 - s) * r.width, r.maxY()));
        b.add(map(r.x, r.y + (1 - s) * r.height));
        b.add(map(r.maxX(), r.y + s * r.height));
    }
    return b.rect();
}

inline FLRect point(double x, double y) { return FLRect::make(x, y, 0, 0); }

// The region u (a 0 x 0 one counts as its point) made whole and grown by `by` on every side: what reads
// reaching `by` pixels around the positions of u need.
inline FLRect wholeAndGrown(const FLRect& u, double by) {
    if (u.isInfinite()) return u;
    if (u.isEmpty() && !(u.width == 0 && u.height == 0)) return FLRect::null();
    const double x0 = std::floor(u.x), y0 = std::floor(u.y);
    return FLRect::make(x0 - by, y0 - by, std::ceil(u.maxX()) - x0 + 2 * by, std::ceil(u.maxY()) - y0 + 2 * by);
}

// The input region for reads of the region `want` that the kernels hold inside extent (a read beyond
// the extent takes its edge pixels): want made whole and each side moved into the extent's pixels.
inline FLRect regionInsideExtent(const FLRect& want, const FLRect& extent) {
    if (extent.isEmpty()) return FLRect::null();
    if (extent.isInfinite()) return want;
    const double x0 = std::floor(extent.x), y0 = std::floor(extent.y);
    const double x1 = std::ceil(extent.maxX()), y1 = std::ceil(extent.maxY());
    if (want.isInfinite()) return FLRect::make(x0, y0, x1 - x0, y1 - y0);
    if (want.isEmpty() && !(want.width == 0 && want.height == 0)) return FLRect::null();
    const FLRect w = FLRect::make(std::floor(want.x), std::floor(want.y), std::ceil(want.maxX()) - std::floor(want.x),
                                  std::ceil(want.maxY()) - std::floor(want.y));
    const double a = std::clamp(w.x, x0, x1 - 1), b = std::clamp(w.y, y0, y1 - 1);
    const double c = std::clamp(w.maxX(), a + 1, x1), d = std::clamp(w.maxY(), b + 1, y1);
    return FLRect::make(a, b, c - a, d - b);
}

// Logs "NAME disabled because inputImage is infinite" (or "empty") and answers true when the extent
// gives no pixels to correct.
inline bool unusableExtent(const FLRect& e, const char* name) {
    if (!e.isInfinite() && !e.isEmpty()) return false;
    mw::log("%s disabled because inputImage is %s", name, e.isInfinite() ? "infinite" : "empty");
    return true;
}

// An amount input limited to [0, 1]; not a number gives 0.
inline float limitedAmount(double v) {
    if (!(v == v)) return 0.0f;
    return static_cast<float>(std::clamp(v, 0.0, 1.0));
}

// Class attributes: each key -> {default: value, identity: value}.
inline bk::Ref<bk::Dictionary> defaultAndIdentityAttributes(
    const std::vector<std::pair<std::string, bk::Ref<bk::Object>>>& entries) {
    bk::Ref<bk::MutableDictionary> out = bk::MutableDictionary::create();
    for (const auto& [key, value] : entries)
        out->setValue(key, bk::Dictionary::create({{kFLAttributeDefault, value.get()}, {kFLAttributeIdentity, value.get()}}).get());
    return out;
}

}  // namespace lenschain
