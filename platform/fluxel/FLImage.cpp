#include "platform/fluxel/FLImage.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "platform/fluxel/FLFormats.h"
#include "platform/fluxel/FLImageInternal.h"
#include "platform/fluxel/FLParallel.h"
#include "platform/vec/VecConvert.h"

const char* const kFLImageProviderTileSize = "kFLImageProviderTileSize";
const char* const kFLImageAlphaOne = "kFLImageAlphaOne";
const char* const kFLImageColorSpace = "kFLImageColorSpace";

// ---------------------------------------------------------------------------------------------------
// Geometry helpers

static int64_t clampCoordinate(double v) {
    if (!(v > -static_cast<double>(kFLCoordinateLimit))) return -kFLCoordinateLimit;
    if (!(v < static_cast<double>(kFLCoordinateLimit))) return kFLCoordinateLimit;
    return static_cast<int64_t>(v);
}

FLIRect flPixelsOfRect(const FLRect& rect) {
    if (rect.isEmpty()) return {};
    if (rect.isInfinite()) return {-kFLCoordinateLimit, -kFLCoordinateLimit, 2 * kFLCoordinateLimit, 2 * kFLCoordinateLimit};
    int64_t x0 = clampCoordinate(std::ceil(rect.x - 0.5)), x1 = clampCoordinate(std::ceil(rect.maxX() - 0.5));
    int64_t y0 = clampCoordinate(std::ceil(rect.y - 0.5)), y1 = clampCoordinate(std::ceil(rect.maxY() - 0.5));
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

FLIRect flIntegralRect(const FLRect& rect) {
    if (rect.isEmpty()) return {};
    if (rect.isInfinite()) return {-kFLCoordinateLimit, -kFLCoordinateLimit, 2 * kFLCoordinateLimit, 2 * kFLCoordinateLimit};
    int64_t x0 = clampCoordinate(std::floor(rect.x)), x1 = clampCoordinate(std::ceil(rect.maxX()));
    int64_t y0 = clampCoordinate(std::floor(rect.y)), y1 = clampCoordinate(std::ceil(rect.maxY()));
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// ---------------------------------------------------------------------------------------------------
// Buffers and input views

static inline void readPixel(FLFormat format, const uint8_t* p, float* out) {
    uint16_t h[4];
    switch (format) {
        case FLFormat::RGBAf: std::memcpy(out, p, 16); return;
        case FLFormat::RGBAh:
            std::memcpy(h, p, 8);
            for (int c = 0; c < 4; ++c) out[c] = vecHalfToFloat(h[c]);
            return;
        case FLFormat::Rh:
            std::memcpy(h, p, 2);
            out[0] = vecHalfToFloat(h[0]), out[1] = 0.0f, out[2] = 0.0f, out[3] = 1.0f;
            return;
        default: flReadRow(format, p, 1, out); return;
    }
}

void FLInputView::readRow(int64_t x, int64_t y, size_t n, float* rgba) const {
    if (y < valid.y || y >= valid.maxY() || x >= valid.maxX() || x + static_cast<int64_t>(n) <= valid.x) {
        std::memset(rgba, 0, 16 * n);
        return;
    }
    size_t lead = x < valid.x ? static_cast<size_t>(valid.x - x) : 0;
    int64_t start = x + static_cast<int64_t>(lead);
    size_t count = static_cast<size_t>(std::min<int64_t>(valid.maxX(), x + static_cast<int64_t>(n)) - start);
    if (lead) std::memset(rgba, 0, 16 * lead);
    const uint8_t* src = origin + (y - valid.y) * rowStride + (start - valid.x) * static_cast<int64_t>(flBytesPerPixel(format));
    flReadRow(format, src, count, rgba + 4 * lead);
    if (alphaOne)
        for (size_t i = 0; i < count; ++i) rgba[4 * (lead + i) + 3] = 1.0f;
    size_t tail = n - lead - count;
    if (tail) std::memset(rgba + 4 * (lead + count), 0, 16 * tail);
}

bool flMirrorView(const FLInputView& from, const FLIRect& rect, std::vector<float>& storage, FLInputView& mirror) {
    mirror = FLInputView{};
    mirror.nearest = from.nearest;
    const FLIRect r = rect.intersection(from.valid);
    if (r.isEmpty() || !from.origin) return false;
    const size_t rowFloats = 4 * static_cast<size_t>(r.width);
    if (storage.size() < rowFloats * static_cast<size_t>(r.height)) storage.resize(rowFloats * static_cast<size_t>(r.height));
    for (int64_t y = r.y; y < r.maxY(); ++y)
        from.readRow(r.x, y, static_cast<size_t>(r.width), storage.data() + rowFloats * static_cast<size_t>(y - r.y));
    mirror.valid = r;
    mirror.origin = reinterpret_cast<const uint8_t*>(storage.data());
    mirror.rowStride = static_cast<ptrdiff_t>(4 * rowFloats);
    return true;
}

void FLInputView::readPixelSlow(const uint8_t* p, float* out) const { readPixel(format, p, out); }

FLPixel FLInputView::sampleLinearChecked(int64_t x0, int64_t y0, float tx, float ty) const {
    return mix([&](int64_t dx, int64_t dy) { return pixel(x0 + dx, y0 + dy); }, tx, ty);
}

static bool bufferBytes(FLFormat format, const FLIRect& rect, size_t& rowBytes, size_t& total) {
    if (rect.isEmpty()) return false;
    size_t bpp = flBytesPerPixel(format);
    size_t w = static_cast<size_t>(rect.width), h = static_cast<size_t>(rect.height);
    if (__builtin_mul_overflow(w, bpp, &rowBytes)) return false;
    if (__builtin_mul_overflow(rowBytes, h, &total)) return false;
    return total <= (size_t(1) << 38);
}

// Buffers of 32 MiB and more start on a 2 MiB boundary and ask for huge pages: written by many threads
// at once, they then take one page fault per 2 MiB instead of one per 4 KiB (smaller buffers would hold
// more memory than they save time). Freed with std::free.
static void* allocatePixelMemory(size_t total) {
    constexpr size_t kHuge = size_t(2) << 20;
    if (total < 16 * kHuge) return std::malloc(total);
    const size_t rounded = (total + kHuge - 1) & ~(kHuge - 1);
    void* p = nullptr;
    if (posix_memalign(&p, kHuge, rounded) != 0) return nullptr;
    madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

bool FLBuffer::allocate(FLFormat fmt, const FLIRect& r) {
    size_t rowBytes, total;
    if (!bufferBytes(fmt, r, rowBytes, total)) return false;
    void* p = allocatePixelMemory(total);
    if (!p) return false;
    storage.reset(p, std::free);
    format = fmt;
    rect = r;
    origin = static_cast<uint8_t*>(p);
    rowStride = static_cast<ptrdiff_t>(rowBytes);
    return true;
}

bool FLBuffer::allocateTopDown(FLFormat fmt, const FLIRect& r) {
    if (!allocate(fmt, r)) return false;
    origin += (r.height - 1) * rowStride;
    rowStride = -rowStride;
    return true;
}

FLInputView FLBuffer::view(bool nearest, bool alphaOne) const {
    FLInputView v;
    v.valid = storage || origin ? rect : FLIRect{};
    v.origin = origin;
    v.rowStride = rowStride;
    v.format = format;
    v.bytesPerPixel = static_cast<uint32_t>(flBytesPerPixel(format));
    v.nearest = nearest;
    v.alphaOne = alphaOne;
    return v;
}

// ---------------------------------------------------------------------------------------------------
// FLImage base

FLImage::FLImage(FLRect extent, FLFormat format, std::vector<FLImageRef> inputs, std::string name)
    : mExtent(extent), mFormat(format), mInputs(std::move(inputs)), mName(std::move(name)) {}

std::string FLImage::description() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "<FLImage %p %s extent [%g %g %g %g]>", static_cast<const void*>(this),
                  mName.c_str(), mExtent.x, mExtent.y, mExtent.width, mExtent.height);
    return buf;
}

namespace {
void describeTree(const FLImage& image, int depth, std::string& out) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "%*s%s extent [%g %g %g %g] %s\n", depth * 2, "", image.name().c_str(),
                  image.extent().x, image.extent().y, image.extent().width, image.extent().height,
                  flFormatName(image.format()));
    out += buf;
    for (const FLImageRef& input : image.inputs())
        if (input) describeTree(*input, depth + 1, out);
}
}  // namespace

std::string FLImage::debugDescription() const {
    std::string out;
    describeTree(*this, 0, out);
    return out;
}

FLIRect FLImage::pixelDomain() const { return flPixelsOfRect(mExtent); }
FLRect FLImage::roiForInput(size_t, const FLRect& destination) const { return destination; }
std::shared_ptr<const void> FLImage::prepare(const FLRenderEnv&) const { return nullptr; }
void FLImage::evalRow(const FLPixelRowArgs& args) const { std::memset(args.out, 0, 16 * args.n); }
void FLImage::evalGeneralRow(const FLGeneralRowArgs& args) const { std::memset(args.out, 0, 16 * args.n); }
bool FLImage::materialize(const FLIRect&, FLBuffer&) const { return false; }
bool FLImage::matchSpaces(FLColorSpaceRef&, bool&, FLColorSpaceRef&, bool&) const { return false; }

// ---------------------------------------------------------------------------------------------------
// Function nodes

FLPixelFunctionImage::FLPixelFunctionImage(FLPixelRowFunction fn, std::vector<FLImageRef> inputs, FLFormat format,
                                           const FLRect& extent, bool alphaOne, std::string name)
    : FLImage(extent, format, std::move(inputs), std::move(name)), mFunction(std::move(fn)) {
    mAlphaOne = alphaOne;
}

void FLPixelFunctionImage::evalRow(const FLPixelRowArgs& args) const { mFunction(args); }

FLGeneralFunctionImage::FLGeneralFunctionImage(FLGeneralRowFunction fn, std::vector<FLImageRef> inputs,
                                               const FLRect& extent, FLROIFunction roi, FLFormat format,
                                               bool alphaOne, std::string name)
    : FLImage(extent, format, std::move(inputs), std::move(name)), mFunction(std::move(fn)), mROI(std::move(roi)) {
    mAlphaOne = alphaOne;
}

FLRect FLGeneralFunctionImage::roiForInput(size_t index, const FLRect& destination) const {
    return mROI ? mROI(index, destination) : destination;
}

void FLGeneralFunctionImage::evalGeneralRow(const FLGeneralRowArgs& args) const { mFunction(args); }

namespace {

// ---------------------------------------------------------------------------------------------------
// Sources

class ProviderImage final : public FLImage {
public:
    ProviderImage(std::shared_ptr<FLImageProvider> provider, size_t w, size_t h, FLFormat format, size_t tileSize,
                  void* userInfo)
        : FLImage(FLRect::make(0, 0, static_cast<double>(w), static_cast<double>(h)), format, {}, "provider"),
          mProvider(std::move(provider)), mWidth(static_cast<int64_t>(w)), mHeight(static_cast<int64_t>(h)),
          mTileSize(static_cast<int64_t>(tileSize)), mUserInfo(userInfo) {}
    Kind kind() const override { return Kind::Source; }

    bool materialize(const FLIRect& rect, FLBuffer& buffer) const override {
        // The provider's grid is top-down: y-up row y is provider row height - 1 - y.
        int64_t top = mHeight - rect.maxY(), bottom = mHeight - rect.y;  // provider rows [top, bottom)
        int64_t x0 = rect.x, x1 = rect.maxX();
        int64_t tile = mTileSize;
        if (tile > 0) {
            x0 = x0 / tile * tile;
            top = top / tile * tile;
            x1 = std::min(mWidth, (x1 + tile - 1) / tile * tile);
            bottom = std::min(mHeight, (bottom + tile - 1) / tile * tile);
        }
        FLIRect area{x0, mHeight - bottom, x1 - x0, bottom - top};
        if (!buffer.allocateTopDown(mFormat, area)) return false;
        uint8_t* topRow = buffer.rowAt(area.maxY() - 1);
        const size_t rowBytes = static_cast<size_t>(-buffer.rowStride);
        const size_t bpp = flBytesPerPixel(mFormat);
        struct Piece {
            int64_t x, y, w, h;
        };
        std::vector<Piece> pieces;
        if (tile > 0) {
            for (int64_t ty = top; ty < bottom; ty += tile)
                for (int64_t tx = x0; tx < x1; tx += tile)
                    pieces.push_back({tx, ty, std::min(tile, x1 - tx), std::min(tile, bottom - ty)});
        } else {
            pieces.push_back({x0, top, x1 - x0, bottom - top});
        }
        std::atomic<bool> ok{true};
        flParallelFor(pieces.size(), [&](size_t i) {
            const Piece& p = pieces[i];
            uint8_t* dst = topRow + static_cast<size_t>(p.y - top) * rowBytes + static_cast<size_t>(p.x - x0) * bpp;
            bool good = false;
            try {
                good = mProvider->provideImageData(dst, rowBytes, static_cast<size_t>(p.x), static_cast<size_t>(p.y),
                                                   static_cast<size_t>(p.w), static_cast<size_t>(p.h), mUserInfo);
            } catch (std::exception* e) {
                delete e;
            } catch (...) {
            }
            if (!good) ok = false;
        });
        return ok;
    }

private:
    std::shared_ptr<FLImageProvider> mProvider;
    int64_t mWidth, mHeight, mTileSize;
    void* mUserInfo;
};

class BitmapImage final : public FLImage {
public:
    BitmapImage(const void* bytes, size_t rowBytes, size_t w, size_t h, FLFormat format, std::shared_ptr<const void> owner)
        : FLImage(FLRect::make(0, 0, static_cast<double>(w), static_cast<double>(h)), format, {}, "bitmap"),
          mBytes(static_cast<const uint8_t*>(bytes)), mRowBytes(rowBytes), mWidth(static_cast<int64_t>(w)),
          mHeight(static_cast<int64_t>(h)), mOwner(std::move(owner)) {}
    Kind kind() const override { return Kind::Source; }

    bool materialize(const FLIRect&, FLBuffer& buffer) const override {
        buffer.format = mFormat;
        buffer.rect = {0, 0, mWidth, mHeight};
        buffer.origin = const_cast<uint8_t*>(mBytes) + (mHeight - 1) * static_cast<int64_t>(mRowBytes);
        buffer.rowStride = -static_cast<ptrdiff_t>(mRowBytes);
        buffer.storage = std::const_pointer_cast<void>(mOwner);
        return true;
    }

private:
    const uint8_t* mBytes;
    size_t mRowBytes;
    int64_t mWidth, mHeight;
    std::shared_ptr<const void> mOwner;
};

class ColorImage final : public FLImage {
public:
    explicit ColorImage(const FLPixel& c) : FLImage(FLRect::infinite(), FLFormat::RGBAf, {}, "color"), mColor(c) {}
    Kind kind() const override { return Kind::PerPixel; }
    void evalRow(const FLPixelRowArgs& args) const override {
        for (size_t i = 0; i < args.n; ++i) std::memcpy(args.out + 4 * i, &mColor, 16);
    }

private:
    FLPixel mColor;
};

class EmptyImage final : public FLImage {
public:
    EmptyImage() : FLImage(FLRect::null(), FLFormat::RGBAf, {}, "empty") {}
    Kind kind() const override { return Kind::PerPixel; }
};

// ---------------------------------------------------------------------------------------------------
// Geometry

class TransformImage final : public FLImage {
public:
    TransformImage(FLImageRef input, const dravik::Affine& t, const dravik::Affine& inverse, FLFormat format)
        : FLImage(input->extent().applying(t), format, {input}, "affine transform"), mTransform(t), mInverse(inverse) {}
    Kind kind() const override { return Kind::General; }
    FLRect roiForInput(size_t, const FLRect& destination) const override {
        FLRect r = destination.applying(mInverse);
        // Whole-pixel translations sample pixel centres exactly: no neighbours needed.
        bool whole = mTransform.a == 1 && mTransform.b == 0 && mTransform.c == 0 && mTransform.d == 1 &&
                     mTransform.tx == std::floor(mTransform.tx) && mTransform.ty == std::floor(mTransform.ty);
        return mInputs[0]->samplesNearest() || whole ? r : r.insetBy(-1, -1);
    }
    void evalGeneralRow(const FLGeneralRowArgs& args) const override {
        const FLInputView& in = args.inputs[0];
        double py = static_cast<double>(args.y) + 0.5;
        for (size_t i = 0; i < args.n; ++i) {
            const double px = static_cast<double>(args.x + static_cast<int64_t>(i)) + 0.5;
            const dravik::Point s = mInverse.apply({px, py});
            FLPixel p = in.sample(s.x, s.y);
            std::memcpy(args.out + 4 * i, &p, 16);
        }
    }

private:
    dravik::Affine mTransform, mInverse;
};

// Identity per-pixel node: crop, sampling mode, alpha one.
class PassImage final : public FLImage {
public:
    PassImage(FLImageRef input, const FLRect& extent, std::string name)
        : FLImage(extent, input->format(), {input}, std::move(name)) {}
    Kind kind() const override { return Kind::PerPixel; }
    void evalRow(const FLPixelRowArgs& args) const override {
        std::memcpy(args.out, args.inputs[0], 16 * args.n);
        if (mAlphaOne)
            for (size_t i = 0; i < args.n; ++i) args.out[4 * i + 3] = 1.0f;
    }
    void setNearest(bool nearest) { mNearest = nearest; }
    void setAlphaOne() { mAlphaOne = true; }
};

class ClampImage final : public FLImage {
public:
    explicit ClampImage(FLImageRef input) : FLImage(FLRect::infinite(), input->format(), {input}, "clamp to extent") {
        mNearest = input->samplesNearest();
    }
    Kind kind() const override { return Kind::General; }
    FLRect roiForInput(size_t, const FLRect& destination) const override {
        FLIRect d = mInputs[0]->pixelDomain();
        if (d.isEmpty() || destination.isEmpty()) return FLRect::null();
        FLIRect want = flIntegralRect(destination);
        int64_t x0 = std::clamp(want.x, d.x, d.maxX() - 1), x1 = std::clamp(want.maxX() - 1, d.x, d.maxX() - 1);
        int64_t y0 = std::clamp(want.y, d.y, d.maxY() - 1), y1 = std::clamp(want.maxY() - 1, d.y, d.maxY() - 1);
        return FLIRect{x0, y0, x1 - x0 + 1, y1 - y0 + 1}.rect();
    }
    void evalGeneralRow(const FLGeneralRowArgs& args) const override {
        FLIRect d = mInputs[0]->pixelDomain();
        if (d.isEmpty()) {
            std::memset(args.out, 0, 16 * args.n);
            return;
        }
        int64_t y = std::clamp(args.y, d.y, d.maxY() - 1);
        int64_t x = args.x;
        size_t i = 0;
        FLPixel left = args.inputs[0].pixel(d.x, y), right = args.inputs[0].pixel(d.maxX() - 1, y);
        for (; i < args.n && x + static_cast<int64_t>(i) < d.x; ++i) std::memcpy(args.out + 4 * i, &left, 16);
        int64_t start = x + static_cast<int64_t>(i);
        size_t mid = 0;
        if (start < d.maxX())
            mid = static_cast<size_t>(std::min<int64_t>(d.maxX(), x + static_cast<int64_t>(args.n)) - start);
        if (mid) args.inputs[0].readRow(start, y, mid, args.out + 4 * i);
        i += mid;
        for (; i < args.n; ++i) std::memcpy(args.out + 4 * i, &right, 16);
    }
};

// ---------------------------------------------------------------------------------------------------
// Colour

// Stores full floats, as colour matches do: at alpha 1 it changes no value.
class PremultiplyImage final : public FLImage {
public:
    PremultiplyImage(FLImageRef input, bool premultiply)
        : FLImage(input->extent(), FLFormat::RGBAf, {input}, premultiply ? "premultiply" : "unpremultiply"),
          mPremultiply(premultiply) {}
    Kind kind() const override { return Kind::PerPixel; }
    void evalRow(const FLPixelRowArgs& args) const override {
        const float* in = args.inputs[0];
        for (size_t i = 0; i < args.n; ++i) {
            const float* p = in + 4 * i;
            float* o = args.out + 4 * i;
            float a = p[3];
            if (mPremultiply) {
                o[0] = p[0] * a, o[1] = p[1] * a, o[2] = p[2] * a;
            } else if (a != 0.0f) {
                o[0] = p[0] / a, o[1] = p[1] / a, o[2] = p[2] / a;
            } else {
                o[0] = p[0], o[1] = p[1], o[2] = p[2];
            }
            o[3] = a;
        }
    }

private:
    bool mPremultiply;
};

class MatrixImage final : public FLImage {
public:
    MatrixImage(FLImageRef input, const float m[20])
        : FLImage(input->extent(), kFLFormatDefault, {input}, "color matrix") {
        std::memcpy(mM, m, sizeof mM);
    }
    Kind kind() const override { return Kind::PerPixel; }
    void evalRow(const FLPixelRowArgs& args) const override {
        const float* in = args.inputs[0];
        for (size_t i = 0; i < args.n; ++i) {
            const float* p = in + 4 * i;
            float* o = args.out + 4 * i;
            for (int r = 0; r < 4; ++r) {
                const float* row = mM + 4 * r;
                o[r] = row[0] * p[0] + row[1] * p[1] + row[2] * p[2] + row[3] * p[3] + mM[16 + r];
            }
        }
    }

private:
    float mM[20];  // four rows, then the bias
};

class MatchImage final : public FLImage {
public:
    MatchImage(FLImageRef input, FLColorSpaceRef from, bool fromWorking, FLColorSpaceRef to, bool toWorking)
        : FLImage(input->extent(), FLFormat::RGBAf, {input}, "color match"), mFrom(from), mTo(to),
          mFromWorking(fromWorking), mToWorking(toWorking) {
        if (from) from->retain();
        if (to) to->retain();
        mNearest = input->samplesNearest();
    }
    ~MatchImage() override {
        bk::release(mFrom);
        bk::release(mTo);
    }
    Kind kind() const override { return Kind::PerPixel; }
    std::shared_ptr<const void> prepare(const FLRenderEnv& env) const override {
        FLColorSpaceRef from = mFromWorking ? env.workingSpace : mFrom;
        FLColorSpaceRef to = mToWorking ? env.workingSpace : mTo;
        auto match = std::make_shared<FLColorMatch>();
        if (from && to) *match = flColorMatchBetween(from, to);
        return match;
    }
    void evalRow(const FLPixelRowArgs& args) const override {
        std::memcpy(args.out, args.inputs[0], 16 * args.n);
        const auto* match = static_cast<const FLColorMatch*>(args.prepared);
        if (match && !match->identity) match->apply(args.out, args.n);
    }
    bool matchSpaces(FLColorSpaceRef& from, bool& fromWorking, FLColorSpaceRef& to, bool& toWorking) const override {
        from = mFrom, fromWorking = mFromWorking, to = mTo, toWorking = mToWorking;
        return true;
    }

private:
    FLColorSpaceRef mFrom, mTo;
    bool mFromWorking, mToWorking;
};

FLImageRef matched(const FLImage& image, FLColorSpaceRef from, bool fromWorking, FLColorSpaceRef to, bool toWorking) {
    // Consecutive matches fuse: (A -> B) then (B -> C) is one match A -> C over the first's input.
    FLColorSpaceRef innerFrom, innerTo;
    bool innerFromWorking, innerToWorking;
    const FLImage* source = &image;
    if (image.matchSpaces(innerFrom, innerFromWorking, innerTo, innerToWorking)) {
        bool joins = (innerToWorking && fromWorking) ||
                     (!innerToWorking && !fromWorking && flColorSpacesEqual(innerTo, from));
        if (joins) {
            source = image.inputs()[0].get();
            from = innerFrom, fromWorking = innerFromWorking;
        }
    }
    if ((fromWorking && toWorking) || (!fromWorking && !toWorking && flColorSpacesEqual(from, to)))
        return bk::retained(const_cast<FLImage*>(source));
    return bk::adopt<FLImage>(new MatchImage(bk::retained(const_cast<FLImage*>(source)), from, fromWorking, to, toWorking));
}

FLImageRef self(const FLImage* image) { return bk::retained(const_cast<FLImage*>(image)); }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Factories and operations

static size_t optionTileSize(const bk::Dictionary* options) {
    if (!options) return 0;
    bk::Number* n = options->getNumber(kFLImageProviderTileSize);
    if (!n) return 0;
    int64_t v = n->int64Value();
    return v > 0 ? static_cast<size_t>(std::min<int64_t>(v, kFLCoordinateLimit)) : 0;
}

static bool optionFlag(const bk::Dictionary* options, const char* key) {
    if (!options) return false;
    bk::Object* v = options->get(key);
    if (bk::Boolean* b = bk::as<bk::Boolean>(v)) return b->value();
    if (bk::Number* n = bk::as<bk::Number>(v)) return n->doubleValue() != 0;
    return false;
}

static FLImageRef withSourceSpace(FLImageRef image, FLColorSpaceRef colorSpace) {
    if (!colorSpace) return image;
    return image->imageByColorMatchingColorSpaceToWorkingSpace(colorSpace);
}

FLImageRef FLImage::fromProvider(std::shared_ptr<FLImageProvider> provider, size_t width, size_t height,
                                           FLFormat format, FLColorSpaceRef colorSpace, const bk::Dictionary* options,
                                           void* userInfo) {
    if (!provider || width == 0 || height == 0 || width > size_t(kFLCoordinateLimit) || height > size_t(kFLCoordinateLimit))
        return nullptr;
    auto* image = new ProviderImage(std::move(provider), width, height, format, optionTileSize(options), userInfo);
    image->mAlphaOne = optionFlag(options, kFLImageAlphaOne);
    return withSourceSpace(bk::adopt<FLImage>(image), colorSpace);
}

FLImageRef FLImage::overBytes(const void* bytes, size_t length, size_t bytesPerRow, size_t width,
                                         size_t height, FLFormat format, FLColorSpaceRef colorSpace,
                                         std::shared_ptr<const void> owner) {
    if (!bytes || width == 0 || height == 0 || width > size_t(kFLCoordinateLimit) || height > size_t(kFLCoordinateLimit))
        return nullptr;
    size_t rowNeed, lastRow, need;
    if (__builtin_mul_overflow(width, flBytesPerPixel(format), &rowNeed) || rowNeed > bytesPerRow) return nullptr;
    if (__builtin_mul_overflow(bytesPerRow, height - 1, &lastRow) || __builtin_add_overflow(lastRow, rowNeed, &need))
        return nullptr;
    if (need > length || bytesPerRow > size_t(PTRDIFF_MAX) / height) return nullptr;
    auto* image = new BitmapImage(bytes, bytesPerRow, width, height, format, std::move(owner));
    return withSourceSpace(bk::adopt<FLImage>(image), colorSpace);
}

FLImageRef FLImage::fromBitmap(const bk::Data* data, size_t bytesPerRow, size_t width, size_t height,
                                        FLFormat format, FLColorSpaceRef colorSpace) {
    if (!data) return nullptr;
    data->retain();
    std::shared_ptr<const void> owner(data, [](const void* d) { static_cast<const bk::Data*>(d)->release(); });
    return overBytes(data->bytes(), data->length(), bytesPerRow, width, height, format, colorSpace, owner);
}

FLImageRef FLImage::filled(const FLPixel& color) { return bk::adopt<FLImage>(new ColorImage(color)); }
FLImageRef FLImage::withEmptyExtent() { return bk::adopt<FLImage>(new EmptyImage()); }

FLImageRef FLImage::perPixel(FLPixelRowFunction fn, std::vector<FLImageRef> inputs, FLFormat format,
                                           const FLRect* extent, bool alphaOne, std::string name) {
    for (const FLImageRef& in : inputs)
        if (!in) return nullptr;
    FLRect e = extent ? *extent : (inputs.empty() ? FLRect::null() : inputs[0]->extent());
    return bk::adopt<FLImage>(new FLPixelFunctionImage(std::move(fn), std::move(inputs), format, e, alphaOne, std::move(name)));
}

FLImageRef FLImage::general(FLGeneralRowFunction fn, std::vector<FLImageRef> inputs,
                                             const FLRect& extent, FLROIFunction roi, FLFormat format, bool alphaOne,
                                             std::string name) {
    for (const FLImageRef& in : inputs)
        if (!in) return nullptr;
    return bk::adopt<FLImage>(
        new FLGeneralFunctionImage(std::move(fn), std::move(inputs), extent, std::move(roi), format, alphaOne, std::move(name)));
}

FLImageRef FLImage::transformed(const dravik::Affine& transform) const {
    if (transform.isIdentity()) return self(this);
    dravik::Affine inverse;
    if (!transform.inverse(&inverse)) return withEmptyExtent();
    // Resampled values keep the precision of their source: 16-bit sources resample into floats.
    FLFormat format = kFLFormatDefault;
    switch (mFormat) {
        case FLFormat::RGBAf: case FLFormat::RGBAh: case FLFormat::Rh: case FLFormat::RGh: case FLFormat::Rf:
            format = mFormat;
            break;
        case FLFormat::R16: format = FLFormat::Rf; break;
        case FLFormat::RGBA16: case FLFormat::RGB16: case FLFormat::L16: format = FLFormat::RGBAf; break;
        default: break;
    }
    auto* image = new TransformImage(self(this), transform, inverse, format);
    image->mNearest = mNearest;
    return bk::adopt<FLImage>(image);
}

FLImageRef FLImage::cropped(const FLRect& rect) const {
    auto* image = new PassImage(self(this), mExtent.intersection(rect), "crop");
    image->setNearest(mNearest);
    return bk::adopt<FLImage>(image);
}

FLImageRef FLImage::imageByClampingToExtent() const {
    if (mExtent.isInfinite()) return self(this);
    return bk::adopt<FLImage>(new ClampImage(self(this)));
}

FLImageRef FLImage::copyWithSampling(bool nearest) const {
    if (mNearest == nearest) return self(this);
    auto* image = new PassImage(self(this), mExtent, nearest ? "sampling nearest" : "sampling linear");
    image->setNearest(nearest);
    return bk::adopt<FLImage>(image);
}

FLImageRef FLImage::imageBySamplingNearest() const { return copyWithSampling(true); }
FLImageRef FLImage::linearlySampled() const { return copyWithSampling(false); }

FLImageRef FLImage::withOpaqueAlpha() const {
    auto* image = new PassImage(self(this), mExtent, "alpha one");
    image->setNearest(mNearest);
    image->setAlphaOne();
    return bk::adopt<FLImage>(image);
}

FLImageRef FLImage::premultiplied() const { return bk::adopt<FLImage>(new PremultiplyImage(self(this), true)); }
FLImageRef FLImage::unpremultiplied() const { return bk::adopt<FLImage>(new PremultiplyImage(self(this), false)); }

FLImageRef FLImage::imageByColorMatchingColorSpaceToWorkingSpace(FLColorSpaceRef space) const {
    if (!space) return self(this);
    return matched(*this, space, false, nullptr, true);
}

FLImageRef FLImage::imageByColorMatchingWorkingSpaceToColorSpace(FLColorSpaceRef space) const {
    if (!space) return self(this);
    return matched(*this, nullptr, true, space, false);
}

FLImageRef FLImage::withColorMatrix(const float r[4], const float g[4], const float b[4], const float a[4],
                                               const float bias[4]) const {
    float m[20];
    std::memcpy(m, r, 16);
    std::memcpy(m + 4, g, 16);
    std::memcpy(m + 8, b, 16);
    std::memcpy(m + 12, a, 16);
    std::memcpy(m + 16, bias, 16);
    return bk::adopt<FLImage>(new MatrixImage(self(this), m));
}
