#pragma once
// Shared pieces of the pre-V8 building blocks: argument objects kept alive for one application, extents
// scaled about the origin, outsets by whole pixels and the rules' names.

#include <cmath>
#include <initializer_list>
#include <vector>

#include "platform/fluxel/FLImage.h"
#include "platform/fluxel/FLVector.h"

namespace nrblocks {

// Number and vector arguments of one kernel application.
struct Args {
    std::vector<bk::Ref<bk::Object>> keep;
    const bk::Object* num(float v) {
        keep.push_back(bk::Number::create(v));
        return keep.back().get();
    }
    const bk::Object* vec(std::initializer_list<double> v) {
        keep.push_back(FLVector::create(v));
        return keep.back().get();
    }
    // The crop rectangle as (x, y, width, height).
    const bk::Object* rect(const FLRect& r) { return vec({r.x, r.y, r.width, r.height}); }
};

// The extent of an image; a null image counts as (0, 0, 0, 0).
inline FLRect E(const FLImage* image) { return image ? image->extent() : FLRect::make(0, 0, 0, 0); }

// Scaled about the origin.
inline FLRect scaled(const FLRect& r, double f) {
    if (r.isInfinite() || r.isEmpty()) return r;
    return FLRect::make(r.x * f, r.y * f, r.width * f, r.height * f);
}

inline FLRect outset(const FLRect& r, double n) { return n == 0 ? r : r.insetBy(-n, -n); }

// The whole-pixel part of an outset amount: truncation toward zero in single precision; not finite: 0.
inline double wholeOutset(float amount) {
    const float k = -std::trunc(-amount);
    return std::isfinite(k) ? k : 0.0;
}

inline FLRect unionOf(std::initializer_list<FLRect> rects) {
    FLRect u = FLRect::null();
    for (const FLRect& r : rects) u = u.unionWith(r);
    return u;
}

constexpr const char* kGrow1 = "grow1_roi:destRect:";
constexpr const char* kGrow2 = "grow2_roi:destRect:";
constexpr const char* kGrow3 = "grow3_roi:destRect:";
constexpr const char* kGrow4 = "grow4_roi:destRect:";
constexpr const char* kGrow8 = "grow8_roi:destRect:";
constexpr const char* kGrow2S0 = "grow2S0_roi:destRect:";
constexpr const char* kGrowN = "growN_roi:destRect:userInfo:";
constexpr const char* kGrowNS0 = "growNS0_roi:destRect:userInfo:";
constexpr const char* kReduce = "reduce_roi:destRect:";
constexpr const char* kHalfSize = "halfSize_roi:destRect:";
constexpr const char* kExpand = "expand_roi:destRect:";
constexpr const char* kExpandS0 = "expandS0_roi:destRect:";
constexpr const char* kExpandS1 = "expandS1_roi:destRect:";

}  // namespace nrblocks
