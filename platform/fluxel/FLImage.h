#pragma once
// Lazy images: every FLImage is an immutable node of an image graph (a recipe); nothing is computed
// until a render context renders a rectangle of it. Images are shared between threads freely.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fluxel/FLColor.h"
#include "platform/fluxel/FLObject.h"
#include "platform/fluxel/FLTypes.h"
#include "platform/vec/VecConvert.h"

class FLImage;
using FLImageRef = bk::Ref<FLImage>;
struct FLRenderEnv;
struct FLBuffer;

// Option keys of image creation.
extern const char* const kFLImageProviderTileSize;  // number: provider tile edge; 0 = one call per need
extern const char* const kFLImageAlphaOne;          // boolean: alpha reads as 1
extern const char* const kFLImageColorSpace;        // colour space of a source, or null

// Source of pixels for provider images. Called from several threads at once, for different rects.
class FLImageProvider {
public:
    virtual ~FLImageProvider() = default;
    // Fills width x height pixels whose top-left is (x, y) in the image's own pixel grid (rows top-down)
    // into data with bytesPerRow bytes per row, in the image's format. False when it failed.
    virtual bool provideImageData(void* data, size_t bytesPerRow, size_t x, size_t y, size_t width,
                                  size_t height, void* userInfo) = 0;
};

// How a consumer sees one evaluated input: a rect of valid pixels, transparent black elsewhere.
class FLInputView {
public:
    FLIRect valid;
    const uint8_t* origin = nullptr;  // pixel (valid.x, valid.y)
    ptrdiff_t rowStride = 0;          // bytes from row y to row y + 1
    FLFormat format = FLFormat::RGBAf;
    uint32_t bytesPerPixel = 16;
    bool nearest = false;
    bool alphaOne = false;

    void readRow(int64_t x, int64_t y, size_t n, float* rgba) const;
    inline FLPixel pixel(int64_t x, int64_t y) const;
    // At a point (pixel centres at +0.5): bilinear, or the pixel under it for nearest sampling.
    FLPixel sample(double x, double y) const { return nearest ? sampleNearest(x, y) : sampleLinear(x, y); }
    inline FLPixel sampleLinear(double x, double y) const;
    // As outer.pixel, reading this view (a copy of part of outer) where the pixel lies inside it.
    FLPixel pixelWithin(int64_t x, int64_t y, const FLInputView& outer) const {
        if (x < valid.x || x >= valid.maxX() || y < valid.y || y >= valid.maxY()) return outer.pixel(x, y);
        return load(origin + (y - valid.y) * rowStride + (x - valid.x) * static_cast<int64_t>(bytesPerPixel));
    }
    // For a view of RGBA floats without alphaOne (a mirror): sampleLinear(fx + 0.5, fy + 0.5) for fx and
    // fy inside floatLimits()' range.
    inline FLPixel sampleLinearFloatInside(double fx, double fy) const;
    // The range of x - 0.5 and y - 0.5 whose four neighbours lie inside: x from [0] to below [1], y from
    // [2] to below [3].
    void floatLimits(double (&limits)[4]) const {
        limits[0] = static_cast<double>(valid.x), limits[1] = static_cast<double>(valid.maxX() - 1);
        limits[2] = static_cast<double>(valid.y), limits[3] = static_cast<double>(valid.maxY() - 1);
    }
    FLPixel sampleNearest(double x, double y) const { return pixel(floorToInt(x), floorToInt(y)); }

    static int64_t floorToInt(double v) {
        if (!(v > -4.0e18 && v < 4.0e18)) return v > 0 ? INT64_MAX / 2 : INT64_MIN / 2;  // NaN and far away
        int64_t i = static_cast<int64_t>(v);
        return (static_cast<double>(i) > v) ? i - 1 : i;
    }

private:
    void readPixelSlow(const uint8_t* p, float* out) const;
    // The pixel whose bytes start at p (inside valid).
    inline FLPixel load(const uint8_t* p) const;
    // Bilinear mix of the neighbours at(0, 0), at(1, 0), at(0, 1), at(1, 1); only those with a weight are read.
    template <typename At>
    static FLPixel mix(const At& at, float tx, float ty);
    // sampleLinear with every read bounds-checked (near the edges and for the rarer formats).
    FLPixel sampleLinearChecked(int64_t x0, int64_t y0, float tx, float ty) const;
};

// Arguments of node functions: inputs are rows (per-pixel nodes) or views (general nodes) of the
// pixels (x .. x+n-1, y); out receives n RGBA pixels.
struct FLPixelRowArgs {
    const float* const* inputs;
    size_t inputCount;
    float* out;
    size_t n;
    int64_t x, y;
    const void* prepared;
};
struct FLGeneralRowArgs {
    const FLInputView* inputs;
    size_t inputCount;
    float* out;
    size_t n;
    int64_t x, y;
    const void* prepared;
    // One per input when the node asks for them (FLImage::readsInputsOften): a float copy of the pixels
    // of the input near the rows being computed (empty valid: none).
    const FLInputView* mirrors = nullptr;
};
using FLPixelRowFunction = std::function<void(const FLPixelRowArgs&)>;
using FLGeneralRowFunction = std::function<void(const FLGeneralRowArgs&)>;
// Region of interest: the rect of input `index` needed for the destination rect.
using FLROIFunction = std::function<FLRect(size_t index, const FLRect& destination)>;

class FLImage : public FLObject {
public:
    enum class Kind { Source, PerPixel, General };

    // ---- sources
    // Over a provider; width x height pixels at the origin. Options: kFLImageProviderTileSize,
    // kFLImageAlphaOne, kFLImageColorSpace.
    static FLImageRef fromProvider(std::shared_ptr<FLImageProvider> provider, size_t width,
                                             size_t height, FLFormat format, FLColorSpaceRef colorSpace,
                                             const bk::Dictionary* options, void* userInfo = nullptr);
    // Over bitmap bytes (rows top-down), without copying; data is retained. Null when the data is
    // shorter than the rows need or the geometry is unusable.
    static FLImageRef fromBitmap(const bk::Data* data, size_t bytesPerRow, size_t width, size_t height,
                                          FLFormat format, FLColorSpaceRef colorSpace);
    // Over caller memory kept valid by owner (may be empty: the caller keeps it valid until the image ends).
    static FLImageRef overBytes(const void* bytes, size_t length, size_t bytesPerRow, size_t width,
                                           size_t height, FLFormat format, FLColorSpaceRef colorSpace,
                                           std::shared_ptr<const void> owner);
    // A colour everywhere (infinite extent).
    static FLImageRef filled(const FLPixel& color);
    static FLImageRef withEmptyExtent();

    // ---- nodes over C++ functions
    // Per-pixel node: each output pixel from the input pixels at the same position. The extent is the
    // first input's (empty without inputs) unless given.
    static FLImageRef perPixel(FLPixelRowFunction fn, std::vector<FLImageRef> inputs,
                                             FLFormat format = kFLFormatDefault, const FLRect* extent = nullptr,
                                             bool alphaOne = false, std::string name = "pixel function");
    // General node over an explicit extent; roi maps a destination rect to each input's need (null:
    // the destination rect itself).
    static FLImageRef general(FLGeneralRowFunction fn, std::vector<FLImageRef> inputs,
                                               const FLRect& extent, FLROIFunction roi,
                                               FLFormat format = kFLFormatDefault, bool alphaOne = false,
                                               std::string name = "general function");

    // ---- operations (each answers a new image)
    FLImageRef transformed(const dravik::Affine& transform) const;
    FLImageRef cropped(const FLRect& rect) const;
    FLImageRef imageByClampingToExtent() const;
    FLImageRef imageBySamplingNearest() const;
    FLImageRef linearlySampled() const;
    FLImageRef premultiplied() const;
    FLImageRef unpremultiplied() const;
    FLImageRef withOpaqueAlpha() const;
    // Colour matching to and from the render context's working space; a null space answers the image.
    FLImageRef imageByColorMatchingColorSpaceToWorkingSpace(FLColorSpaceRef space) const;
    FLImageRef imageByColorMatchingWorkingSpaceToColorSpace(FLColorSpaceRef space) const;
    // Colour matrix: out = (R.p, G.p, B.p, A.p) + bias for p = (r, g, b, a).
    FLImageRef withColorMatrix(const float r[4], const float g[4], const float b[4], const float a[4],
                                          const float bias[4]) const;

    // ---- facts
    const FLRect& extent() const { return mExtent; }
    FLFormat format() const { return mFormat; }
    bool samplesNearest() const { return mNearest; }
    bool alphaOne() const { return mAlphaOne; }
    const std::vector<FLImageRef>& inputs() const { return mInputs; }
    const std::string& name() const { return mName; }
    std::string description() const override;
    // The tree of images this one is made of: one line per node (name, extent, format), each input
    // indented under its node. It holds no addresses, so equal trees give equal texts.
    std::string debugDescription() const;

    // ---- renderer interface
    virtual Kind kind() const = 0;
    // Pixels that can hold values: those whose centres lie inside the extent (bounded for infinite ones).
    FLIRect pixelDomain() const;
    virtual FLRect roiForInput(size_t index, const FLRect& destination) const;
    // Per-render data (resolved colour matches and the like); null by default.
    virtual std::shared_ptr<const void> prepare(const FLRenderEnv& env) const;
    virtual void evalRow(const FLPixelRowArgs& args) const;
    virtual void evalGeneralRow(const FLGeneralRowArgs& args) const;
    // General nodes that sample their inputs many times per pixel read them through float mirrors.
    virtual bool readsInputsOften() const { return false; }
    // Sources: fills or points buffer at the pixels of rect (inside pixelDomain()); false on failure.
    virtual bool materialize(const FLIRect& rect, FLBuffer& buffer) const;
    // Match nodes answer their spaces (for fusing consecutive matches).
    virtual bool matchSpaces(FLColorSpaceRef& from, bool& fromWorking, FLColorSpaceRef& to, bool& toWorking) const;

protected:
    FLImage(FLRect extent, FLFormat format, std::vector<FLImageRef> inputs, std::string name);
    FLImageRef copyWithSampling(bool nearest) const;

    FLRect mExtent;
    FLFormat mFormat;
    bool mNearest = false;
    bool mAlphaOne = false;
    std::vector<FLImageRef> mInputs;
    std::string mName;

    friend class FLImageBuilder;
};

// A rect of pixels in one format; views own nothing, materialised buffers own their bytes.
struct FLBuffer {
    FLFormat format = FLFormat::RGBAf;
    FLIRect rect;
    uint8_t* origin = nullptr;  // pixel (rect.x, rect.y)
    ptrdiff_t rowStride = 0;
    std::shared_ptr<void> storage;

    // Allocates rows bottom-up (row rect.y first); false when the size is out of reach.
    bool allocate(FLFormat format, const FLIRect& rect);
    // Allocates with rows top-down in memory (for providers and bitmaps).
    bool allocateTopDown(FLFormat format, const FLIRect& rect);
    uint8_t* rowAt(int64_t y) const { return origin + (y - rect.y) * rowStride; }
    FLInputView view(bool nearest, bool alphaOne) const;
};

// Threads an image through filters is in FLFilter.h; contexts render (FLContext.h).

inline FLPixel FLInputView::load(const uint8_t* p) const {
    float v[4];
    if (format == FLFormat::RGBAh) {
        vecHalf4ToFloat(p, v);
    } else if (format == FLFormat::RGBAf) {
        __builtin_memcpy(v, p, 16);
    } else if (format == FLFormat::Rh || format == FLFormat::R16) {
        // One-channel mosaics and their despeckled copies: sampled many times per pixel.
        uint16_t h;
        __builtin_memcpy(&h, p, 2);
        return FLPixel{format == FLFormat::Rh ? vecHalfToFloat(h) : static_cast<float>(h) / 65535.0f, 0.0f, 0.0f, 1.0f};
    } else if (format == FLFormat::RGh) {
        uint16_t h[2];
        __builtin_memcpy(h, p, 4);
        return FLPixel{vecHalfToFloat(h[0]), vecHalfToFloat(h[1]), 0.0f, 1.0f};
    } else {
        readPixelSlow(p, v);
    }
    return FLPixel{v[0], v[1], v[2], alphaOne ? 1.0f : v[3]};
}

inline FLPixel FLInputView::pixel(int64_t x, int64_t y) const {
    if (x < valid.x || x >= valid.maxX() || y < valid.y || y >= valid.maxY()) return FLPixel{};
    return load(origin + (y - valid.y) * rowStride + (x - valid.x) * static_cast<int64_t>(bytesPerPixel));
}

template <typename At>
__attribute__((always_inline)) inline FLPixel FLInputView::mix(const At& at, float tx, float ty) {
    const FLPixel p00 = at(0, 0);
    FLPixel r;
    auto acc = [&r](const FLPixel& q, float w) __attribute__((always_inline)) {
        r.r += q.r * w;
        r.g += q.g * w;
        r.b += q.b * w;
        r.a += q.a * w;
    };
    if (ty == 0.0f) {
        if (tx == 0.0f) return p00;
        acc(p00, 1.0f - tx);
        acc(at(1, 0), tx);
        return r;
    }
    if (tx == 0.0f) {
        acc(p00, 1.0f - ty);
        acc(at(0, 1), ty);
        return r;
    }
    acc(p00, (1.0f - tx) * (1.0f - ty));
    acc(at(1, 0), tx * (1.0f - ty));
    acc(at(0, 1), (1.0f - tx) * ty);
    acc(at(1, 1), tx * ty);
    return r;
}

__attribute__((always_inline)) inline FLPixel FLInputView::sampleLinear(double x, double y) const {
    const double fx = x - 0.5, fy = y - 0.5;
    const int64_t x0 = floorToInt(fx), y0 = floorToInt(fy);
    const float tx = static_cast<float>(fx - static_cast<double>(x0)), ty = static_cast<float>(fy - static_cast<double>(y0));
    // Inside the valid pixels the four neighbours of the common formats are read without bounds checks.
    if (!(x0 >= valid.x && x0 + 1 < valid.maxX() && y0 >= valid.y && y0 + 1 < valid.maxY()))
        return sampleLinearChecked(x0, y0, tx, ty);
    const uint8_t* p = origin + (y0 - valid.y) * rowStride + (x0 - valid.x) * static_cast<int64_t>(bytesPerPixel);
    const ptrdiff_t row = rowStride, step = bytesPerPixel;
    const bool one = alphaOne;
    switch (format) {
        case FLFormat::RGBAh:
            return mix(
                [=](ptrdiff_t dx, ptrdiff_t dy) __attribute__((always_inline)) {
                    float v[4];
                    vecHalf4ToFloat(p + dy * row + dx * step, v);
                    return FLPixel{v[0], v[1], v[2], one ? 1.0f : v[3]};
                },
                tx, ty);
        case FLFormat::RGBAf:
            return mix(
                [=](ptrdiff_t dx, ptrdiff_t dy) __attribute__((always_inline)) {
                    float v[4];
                    __builtin_memcpy(v, p + dy * row + dx * step, 16);
                    return FLPixel{v[0], v[1], v[2], one ? 1.0f : v[3]};
                },
                tx, ty);
        case FLFormat::RGh:
            return mix(
                [=](ptrdiff_t dx, ptrdiff_t dy) __attribute__((always_inline)) {
                    uint16_t h[2];
                    __builtin_memcpy(h, p + dy * row + dx * step, 4);
                    return FLPixel{vecHalfToFloat(h[0]), vecHalfToFloat(h[1]), 0.0f, 1.0f};
                },
                tx, ty);
        case FLFormat::Rh:
            return mix(
                [=](ptrdiff_t dx, ptrdiff_t dy) __attribute__((always_inline)) {
                    uint16_t h;
                    __builtin_memcpy(&h, p + dy * row + dx * step, 2);
                    return FLPixel{vecHalfToFloat(h), 0.0f, 0.0f, 1.0f};
                },
                tx, ty);
        default: return sampleLinearChecked(x0, y0, tx, ty);
    }
}

__attribute__((always_inline)) inline FLPixel FLInputView::sampleLinearFloatInside(double fx, double fy) const {
    // Inside the four neighbours' range (which rules out NaN and far points) the floor is the truncation
    // moved down at negative fractions; fx - trunc(fx) is exact, and so is adding 1 to it.
    int64_t x0 = static_cast<int64_t>(fx), y0 = static_cast<int64_t>(fy);
    double fracX = fx - static_cast<double>(x0), fracY = fy - static_cast<double>(y0);
    if (fracX < 0.0) fracX += 1.0, --x0;
    if (fracY < 0.0) fracY += 1.0, --y0;
    const float tx = static_cast<float>(fracX), ty = static_cast<float>(fracY);
    const ptrdiff_t row = rowStride;
    const uint8_t* p = origin + (y0 - valid.y) * rowStride + (x0 - valid.x) * 16;
    return mix(
        [=](ptrdiff_t dx, ptrdiff_t dy) __attribute__((always_inline)) {
            FLPixel v;
            __builtin_memcpy(&v, p + dy * row + dx * 16, 16);
            return v;
        },
        tx, ty);
}
