#pragma once
// The kernel language compiled as C++ (the native backend). Kernel texts (filters/kernels/*.cl) are
// written once in the project's dialect of OpenCL C and compile both here and as OpenCL C:
// - vectors float2/float3/float4 (also vec2/vec3/vec4) with component members .x .y .z .w and
//   .r .g .b .a, constructors vec2(..), vec3(..), vec4(..) (also from shorter vectors), swizzle helpers
//   (rgb(v), xy(v), ...), arithmetic with vectors and scalars;
// - kernels: `kernel vec4 name(params) [__attribute__((outputFormat(kFLFormatRh), preserves_opacity))]`;
//   parameters `__sample` (colour kernels: the input pixel at the destination) or `sampler` (general
//   kernels: sample anywhere), float and float2/3/4 values;
// - destCoord(), sample(s, p), sampleBicubic(s, p) (FLKernelBicubic.h), sampleRectR(s, p, w, h, out) (red of a block of pixels), samplerTransform(s, p),
//   samplerCoord(s), samplerExtent(s);
// - floor, ceil, fract, mod (x - y * floor(x / y)), abs, sign, min, max, clamp, mix, step, smoothstep,
//   sqrt, inversesqrt, pow, exp, exp2, log, log2, sin, cos, tan, atan, atan2, dot, length, distance,
//   normalize, cross, compare, select;
// - file-scope tables are declared `constant`.
// All arithmetic is single precision; nothing here contracts to fused multiply-add.

#include <cmath>

#include "platform/fluxel/FLImage.h"

namespace flk {

struct float2 {
    union {
        struct {
            float x, y;
        };
        struct {
            float r, g;
        };
    };
    constexpr float2() : x(0), y(0) {}
    constexpr float2(float a, float b) : x(a), y(b) {}
    constexpr explicit float2(float s) : x(s), y(s) {}
};

struct float3 {
    union {
        struct {
            float x, y, z;
        };
        struct {
            float r, g, b;
        };
    };
    constexpr float3() : x(0), y(0), z(0) {}
    constexpr float3(float a, float b, float c) : x(a), y(b), z(c) {}
    constexpr float3(const float2& v, float c) : x(v.x), y(v.y), z(c) {}
    constexpr float3(float a, const float2& v) : x(a), y(v.x), z(v.y) {}
    constexpr explicit float3(float s) : x(s), y(s), z(s) {}
};

struct float4 {
    union {
        struct {
            float x, y, z, w;
        };
        struct {
            float r, g, b, a;
        };
    };
    constexpr float4() : x(0), y(0), z(0), w(0) {}
    constexpr float4(float p, float q, float s, float t) : x(p), y(q), z(s), w(t) {}
    constexpr float4(const float3& v, float t) : x(v.x), y(v.y), z(v.z), w(t) {}
    constexpr float4(float p, const float3& v) : x(p), y(v.x), z(v.y), w(v.z) {}
    constexpr float4(const float2& u, const float2& v) : x(u.x), y(u.y), z(v.x), w(v.y) {}
    constexpr float4(const float2& u, float s, float t) : x(u.x), y(u.y), z(s), w(t) {}
    constexpr explicit float4(float s) : x(s), y(s), z(s), w(s) {}
    static float4 load(const float* p) { return float4(p[0], p[1], p[2], p[3]); }
    void store(float* p) const { p[0] = x, p[1] = y, p[2] = z, p[3] = w; }
};

using vec2 = float2;
using vec3 = float3;
using vec4 = float4;
// Parameter type of colour kernels: the input pixel at the destination.
typedef float4 __sample;

// ---- component-wise arithmetic (written out per component so everything stays in registers)

template <typename F>
inline float2 flkMap(const float2& u, const float2& v, F f) { return float2(f(u.x, v.x), f(u.y, v.y)); }
template <typename F>
inline float3 flkMap(const float3& u, const float3& v, F f) { return float3(f(u.x, v.x), f(u.y, v.y), f(u.z, v.z)); }
template <typename F>
inline float4 flkMap(const float4& u, const float4& v, F f) {
    return float4(f(u.x, v.x), f(u.y, v.y), f(u.z, v.z), f(u.w, v.w));
}
template <typename F>
inline float2 flkMap(const float2& u, F f) { return float2(f(u.x), f(u.y)); }
template <typename F>
inline float3 flkMap(const float3& u, F f) { return float3(f(u.x), f(u.y), f(u.z)); }
template <typename F>
inline float4 flkMap(const float4& u, F f) { return float4(f(u.x), f(u.y), f(u.z), f(u.w)); }
template <typename F>
inline float2 flkMap(const float2& u, const float2& v, const float2& w, F f) {
    return float2(f(u.x, v.x, w.x), f(u.y, v.y, w.y));
}
template <typename F>
inline float3 flkMap(const float3& u, const float3& v, const float3& w, F f) {
    return float3(f(u.x, v.x, w.x), f(u.y, v.y, w.y), f(u.z, v.z, w.z));
}
template <typename F>
inline float4 flkMap(const float4& u, const float4& v, const float4& w, F f) {
    return float4(f(u.x, v.x, w.x), f(u.y, v.y, w.y), f(u.z, v.z, w.z), f(u.w, v.w, w.w));
}
inline float dot(const float2& u, const float2& v) { return u.x * v.x + u.y * v.y; }
inline float dot(const float3& u, const float3& v) { return u.x * v.x + u.y * v.y + u.z * v.z; }
inline float dot(const float4& u, const float4& v) { return u.x * v.x + u.y * v.y + u.z * v.z + u.w * v.w; }

#define FLK_VEC_OPS(T)                                                                                      \
    inline T operator+(const T& u, const T& v) { return flkMap(u, v, [](float a, float b) { return a + b; }); } \
    inline T operator-(const T& u, const T& v) { return flkMap(u, v, [](float a, float b) { return a - b; }); } \
    inline T operator*(const T& u, const T& v) { return flkMap(u, v, [](float a, float b) { return a * b; }); } \
    inline T operator/(const T& u, const T& v) { return flkMap(u, v, [](float a, float b) { return a / b; }); } \
    inline T operator+(const T& u, float s) { return flkMap(u, [s](float a) { return a + s; }); }             \
    inline T operator-(const T& u, float s) { return flkMap(u, [s](float a) { return a - s; }); }             \
    inline T operator*(const T& u, float s) { return flkMap(u, [s](float a) { return a * s; }); }             \
    inline T operator/(const T& u, float s) { return flkMap(u, [s](float a) { return a / s; }); }             \
    inline T operator+(float s, const T& u) { return flkMap(u, [s](float a) { return s + a; }); }             \
    inline T operator-(float s, const T& u) { return flkMap(u, [s](float a) { return s - a; }); }             \
    inline T operator*(float s, const T& u) { return flkMap(u, [s](float a) { return s * a; }); }             \
    inline T operator/(float s, const T& u) { return flkMap(u, [s](float a) { return s / a; }); }             \
    inline T operator-(const T& u) { return flkMap(u, [](float a) { return -a; }); }                          \
    inline T& operator+=(T& u, const T& v) { return u = u + v; }                                              \
    inline T& operator-=(T& u, const T& v) { return u = u - v; }                                              \
    inline T& operator*=(T& u, const T& v) { return u = u * v; }                                              \
    inline T& operator/=(T& u, const T& v) { return u = u / v; }                                              \
    inline T& operator+=(T& u, float s) { return u = u + s; }                                                 \
    inline T& operator-=(T& u, float s) { return u = u - s; }                                                 \
    inline T& operator*=(T& u, float s) { return u = u * s; }                                                 \
    inline T& operator/=(T& u, float s) { return u = u / s; }

FLK_VEC_OPS(float2)
FLK_VEC_OPS(float3)
FLK_VEC_OPS(float4)
#undef FLK_VEC_OPS

// ---- scalar built-ins

inline float floor(float v) { return std::floor(v); }
inline float ceil(float v) { return std::ceil(v); }
inline float fract(float v) { return v - std::floor(v); }
inline float mod(float x, float y) { return x - y * std::floor(x / y); }
inline float abs(float v) { return std::fabs(v); }
inline float sign(float v) { return v > 0 ? 1.0f : (v < 0 ? -1.0f : 0.0f); }
inline float min(float a, float b) { return b < a ? b : a; }
inline float max(float a, float b) { return a < b ? b : a; }
inline float clamp(float v, float lo, float hi) { return min(max(v, lo), hi); }
inline float mix(float a, float b, float t) { return a + (b - a) * t; }
inline float step(float edge, float v) { return v < edge ? 0.0f : 1.0f; }
inline float smoothstep(float e0, float e1, float v) {
    float t = clamp((v - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
inline float sqrt(float v) { return std::sqrt(v); }
inline float inversesqrt(float v) { return 1.0f / std::sqrt(v); }
inline float pow(float a, float b) { return std::pow(a, b); }
inline float exp(float v) { return std::exp(v); }
inline float exp2(float v) { return std::exp2(v); }
inline float log(float v) { return std::log(v); }
inline float log2(float v) { return std::log2(v); }
inline float sin(float v) { return std::sin(v); }
inline float cos(float v) { return std::cos(v); }
inline float tan(float v) { return std::tan(v); }
inline float atan(float v) { return std::atan(v); }
inline float atan2(float y, float x) { return std::atan2(y, x); }
// x < 0 ? a : b
inline float compare(float x, float a, float b) { return x < 0 ? a : b; }
// c ? b : a
inline float select(float a, float b, bool c) { return c ? b : a; }

// ---- component-wise forms

#define FLK_MAP1(fn)                                                                          \
    inline float2 fn(const float2& v) { return flkMap(v, [](float a) { return fn(a); }); } \
    inline float3 fn(const float3& v) { return flkMap(v, [](float a) { return fn(a); }); } \
    inline float4 fn(const float4& v) { return flkMap(v, [](float a) { return fn(a); }); }
#define FLK_MAP2(fn)                                                                                                 \
    inline float2 fn(const float2& u, const float2& v) { return flkMap(u, v, [](float a, float b) { return fn(a, b); }); } \
    inline float3 fn(const float3& u, const float3& v) { return flkMap(u, v, [](float a, float b) { return fn(a, b); }); } \
    inline float4 fn(const float4& u, const float4& v) { return flkMap(u, v, [](float a, float b) { return fn(a, b); }); } \
    inline float2 fn(const float2& u, float s) { return flkMap(u, [s](float a) { return fn(a, s); }); }              \
    inline float3 fn(const float3& u, float s) { return flkMap(u, [s](float a) { return fn(a, s); }); }              \
    inline float4 fn(const float4& u, float s) { return flkMap(u, [s](float a) { return fn(a, s); }); }
FLK_MAP1(floor)
FLK_MAP1(ceil)
FLK_MAP1(fract)
FLK_MAP1(abs)
FLK_MAP1(sign)
FLK_MAP1(sqrt)
FLK_MAP1(inversesqrt)
FLK_MAP1(exp)
FLK_MAP1(exp2)
FLK_MAP1(log)
FLK_MAP1(log2)
FLK_MAP1(sin)
FLK_MAP1(cos)
FLK_MAP2(mod)
FLK_MAP2(min)
FLK_MAP2(max)
FLK_MAP2(pow)
FLK_MAP2(atan2)
#undef FLK_MAP1
#undef FLK_MAP2

#define FLK_VEC_FORMS(T)                                                                                   \
    inline T clamp(const T& v, const T& lo, const T& hi) { return min(max(v, lo), hi); }                  \
    inline T clamp(const T& v, float lo, float hi) { return min(max(v, T(lo)), T(hi)); }                   \
    inline T mix(const T& a, const T& b, const T& t) { return a + (b - a) * t; }                          \
    inline T mix(const T& a, const T& b, float t) { return a + (b - a) * t; }                             \
    inline T step(const T& e, const T& v) { return flkMap(e, v, [](float a, float b) { return step(a, b); }); } \
    inline T step(float e, const T& v) { return step(T(e), v); }                                           \
    inline T smoothstep(float e0, float e1, const T& v) {                                                  \
        return flkMap(v, [e0, e1](float a) { return smoothstep(e0, e1, a); });                             \
    }                                                                                                      \
    inline T compare(const T& x, const T& a, const T& b) {                                                 \
        return flkMap(x, a, b, [](float p, float q, float r) { return compare(p, q, r); });                \
    }                                                                                                      \
    inline T select(const T& a, const T& b, bool c) { return c ? b : a; }                                 \
    inline float length(const T& v) { return std::sqrt(dot(v, v)); }                                       \
    inline float distance(const T& u, const T& v) { return length(u - v); }                                \
    inline T normalize(const T& v) { return v / length(v); }
FLK_VEC_FORMS(float2)
FLK_VEC_FORMS(float3)
FLK_VEC_FORMS(float4)
#undef FLK_VEC_FORMS
inline float length(float v) { return std::fabs(v); }
inline float3 cross(const float3& u, const float3& v) {
    return float3(u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x);
}

// ---- swizzle helpers

inline float2 xy(const float3& v) { return float2(v.x, v.y); }
inline float2 xy(const float4& v) { return float2(v.x, v.y); }
inline float2 yz(const float3& v) { return float2(v.y, v.z); }
inline float2 yz(const float4& v) { return float2(v.y, v.z); }
inline float2 zw(const float4& v) { return float2(v.z, v.w); }
inline float2 xz(const float4& v) { return float2(v.x, v.z); }
inline float2 yx(const float2& v) { return float2(v.y, v.x); }
inline float3 xyz(const float4& v) { return float3(v.x, v.y, v.z); }
inline float3 yzw(const float4& v) { return float3(v.y, v.z, v.w); }
inline float2 rg(const float4& v) { return xy(v); }
inline float2 rg(const float3& v) { return xy(v); }
inline float2 gb(const float4& v) { return yz(v); }
inline float2 gb(const float3& v) { return yz(v); }
inline float2 ba(const float4& v) { return zw(v); }
inline float2 rb(const float4& v) { return xz(v); }
inline float3 rgb(const float4& v) { return xyz(v); }
inline float3 gba(const float4& v) { return yzw(v); }
inline float3 bgr(const float4& v) { return float3(v.z, v.y, v.x); }

// ---- samplers

struct FLKernelSamplerData {
    const FLInputView* view;
    FLRect extent;
    // A float copy of the view's pixels near the rows being computed, read first; null for none.
    const FLInputView* mirror = nullptr;
    // mirror->floatLimits() where the view samples bilinearly; an empty range otherwise.
    double mirrorLimits[4] = {};

    void setMirror(const FLInputView* m) {
        mirror = m;
        if (m && !view->nearest) m->floatLimits(mirrorLimits);
    }
};

struct sampler {
    const FLKernelSamplerData* d;
};

// Sampler coordinates are working-space coordinates (pixel centres at +0.5).
inline float2 samplerTransform(const sampler&, const float2& p) { return p; }
// floor(v) as an integer, as FLInputView::floorToInt answers it for the same value.
inline int64_t flkFloorToInt(float v) {
    if (!(v > -4.0e18f && v < 4.0e18f)) return v > 0 ? INT64_MAX / 2 : INT64_MIN / 2;
    const int64_t i = static_cast<int64_t>(v);
    return static_cast<float>(i) > v ? i - 1 : i;
}
// Every sample but a bilinear one whose four neighbours lie inside the mirror.
__attribute__((noinline)) inline float4 flkSampleOutsideMirror(const sampler& s, const float2& p) {
    const FLInputView& view = *s.d->view;
    FLPixel px;
    if (const FLInputView* m = s.d->mirror)
        px = view.nearest ? m->pixelWithin(flkFloorToInt(p.x), flkFloorToInt(p.y), view) : view.sampleLinear(p.x, p.y);
    else
        px = view.nearest ? view.pixel(flkFloorToInt(p.x), flkFloorToInt(p.y)) : view.sampleLinear(p.x, p.y);
    return float4(px.r, px.g, px.b, px.a);
}
__attribute__((always_inline)) inline float4 sample(const sampler& s, const float2& p) {
    const FLKernelSamplerData& d = *s.d;
    const double fx = static_cast<double>(p.x) - 0.5, fy = static_cast<double>(p.y) - 0.5;
    if (!(fx >= d.mirrorLimits[0] && fx < d.mirrorLimits[1] && fy >= d.mirrorLimits[2] && fy < d.mirrorLimits[3]))
        return flkSampleOutsideMirror(s, p);
    const FLPixel px = d.mirror->sampleLinearFloatInside(fx, fy);
    return float4(px.r, px.g, px.b, px.a);
}
// The red components of a block of width x height pixels whose bottom-left pixel is at p, row by row
// upward: out[r * width + i] is what sample(s, p + (i, r)).r answers. At pixel centres both filters read
// the pixels themselves, so a block there inside the input is read directly.
// Whether a block at p is read directly: p on the centre of pixel (x0, y0), the block not empty and of
// at most 256 pixels, and every offset p + (i, r) exact in single precision (below 2^22).
inline bool flkRectExact(const float2& p, int width, int height, int64_t& x0, int64_t& y0) {
    x0 = flkFloorToInt(p.x), y0 = flkFloorToInt(p.y);
    const bool centred = static_cast<float>(x0) + 0.5f == p.x && static_cast<float>(y0) + 0.5f == p.y;
    constexpr int64_t kExact = int64_t(1) << 22;
    return centred && width > 0 && height > 0 && width * height <= 256 && x0 > -kExact && y0 > -kExact &&
           x0 + width < kExact && y0 + height < kExact;
}
// The mirror's pixel (x0, y0) where the block of width x height pixels from it lies inside the mirror;
// null where it does not, or where there is no mirror.
inline const float* flkMirrorBlock(const FLInputView* m, int64_t x0, int64_t y0, int width, int height) {
    if (!(m && y0 >= m->valid.y && y0 + height <= m->valid.maxY() && x0 >= m->valid.x && x0 + width <= m->valid.maxX()))
        return nullptr;
    return reinterpret_cast<const float*>(m->origin + (y0 - m->valid.y) * m->rowStride) + 4 * (x0 - m->valid.x);
}
inline void sampleRectR(const sampler& s, const float2& p, int width, int height, float* out) {
    const FLInputView& view = *s.d->view;
    int64_t x0, y0;
    const bool exact = flkRectExact(p, width, height, x0, y0);
    const int count = width * height;
    if (const float* at = exact ? flkMirrorBlock(s.d->mirror, x0, y0, width, height) : nullptr) {
        for (int r = 0; r < height; ++r) {
            const float* row = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(at) + r * s.d->mirror->rowStride);
            for (int i = 0; i < width; ++i) out[r * width + i] = row[4 * i];
        }
        return;
    }
    if (exact && y0 >= view.valid.y && y0 + height <= view.valid.maxY() && x0 >= view.valid.x &&
        x0 + width <= view.valid.maxX()) {
        const bool oneChannel = view.format == FLFormat::Rh || view.format == FLFormat::R16;
        if (oneChannel) {
            uint16_t h[256];
            for (int r = 0; r < height; ++r)
                __builtin_memcpy(h + r * width, view.origin + (y0 + r - view.valid.y) * view.rowStride + (x0 - view.valid.x) * 2,
                                 2 * static_cast<size_t>(width));
            if (view.format == FLFormat::Rh) {
                vecConvertHalfToFloat(h, out, static_cast<size_t>(count));
            } else {
                for (int i = 0; i < count; ++i) out[i] = static_cast<float>(h[i]) / 65535.0f;
            }
            return;
        }
        for (int r = 0; r < height; ++r)
            for (int i = 0; i < width; ++i) out[r * width + i] = view.pixel(x0 + i, y0 + r).r;
        return;
    }
    for (int r = 0; r < height; ++r)
        for (int i = 0; i < width; ++i)
            out[r * width + i] = sample(s, float2(p.x + static_cast<float>(i), p.y + static_cast<float>(r))).r;
}
inline float4 samplerExtent(const sampler& s) {
    return float4(static_cast<float>(s.d->extent.x), static_cast<float>(s.d->extent.y),
                  static_cast<float>(s.d->extent.width), static_cast<float>(s.d->extent.height));
}
inline float2 samplerOrigin(const sampler& s) { return xy(samplerExtent(s)); }
inline float2 samplerSize(const sampler& s) { return zw(samplerExtent(s)); }

// What every compiled kernel group derives from: the destination of the pixel being computed.
struct KernelEnv {
    float2 flDestCoord;
    float2 destCoord() const { return flDestCoord; }
};

}  // namespace flk

#define samplerCoord(s) samplerTransform((s), destCoord())

#include "platform/fluxel/FLKernelBicubic.h"
