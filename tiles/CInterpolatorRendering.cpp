// The interpolator's rendering through the filter framework: the filter-chain image (made once per
// interpolator), the process-wide render-context pools, rendering that image into blocks, and filling
// blocks from sensor data that are already RGB.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "color/BuiltInColorSpaces.h"
#include "core/CTelmoraException.h"
#include "core/SafeInt.h"
#include "filters/RenderingBridge.h"
#include "platform/fluxel/FLContext.h"
#include "rawimage/CRawImage.h"
#include "tiles/CImageBlock.h"
#include "tiles/CInterpolator.h"

namespace {

// The camera values of the neutral white, the largest 1; false when the levels give none.
bool cameraNeutral(CRawImage& raw, float neutral[3]) {
    CMatrix levels;
    try {
        levels = raw.colorMatrixForWhiteBalance();
    } catch (CTelmoraException* e) {
        delete e;
        return false;
    }
    if (levels.rows() < 3 || levels.cols() < 1) return false;
    const double largest = std::max({levels[0][0], levels[1][0], levels[2][0]});
    if (!(largest > 0.0) || !std::isfinite(largest)) return false;
    for (uint32_t i = 0; i < 3; ++i) {
        const double v = levels[i][0] / largest;
        if (!(v > 0.0)) return false;
        neutral[i] = float(v);
    }
    return true;
}

// Interleaved RGB rows (16 or 8 bits per component) whose brightest channel nears full scale, where the
// sensor clipped: each channel c moves down to neutral[c] of full scale, fully from 95 % of it, not at
// all below 85 %.
void holdChannelsAt(const float neutral[3], uint8_t* pixels, uint32_t rowBytes, uint32_t width, uint32_t height,
                    bool sixteen) {
    const float full = sixteen ? 65535.0f : 255.0f;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = pixels + size_t(y) * rowBytes;
        for (uint32_t x = 0; x < width; ++x) {
            float v[3];
            for (uint32_t c = 0; c < 3; ++c) {
                const size_t i = size_t(x) * 3 + c;
                uint16_t s = 0;
                if (sixteen)
                    std::memcpy(&s, row + i * 2, 2);
                else
                    s = row[i];
                v[c] = float(s) / full;
            }
            const float t = std::clamp((std::max({v[0], v[1], v[2]}) - 0.85f) / 0.1f, 0.0f, 1.0f);
            if (t <= 0.0f) continue;
            const float weight = t * t * (3.0f - 2.0f * t);
            for (uint32_t c = 0; c < 3; ++c) {
                if (v[c] <= neutral[c]) continue;
                const float held = v[c] - weight * (v[c] - neutral[c]);
                const size_t i = size_t(x) * 3 + c;
                const long s = std::lround(std::clamp(held, 0.0f, 1.0f) * full);
                if (sixteen) {
                    const uint16_t w = uint16_t(s);
                    std::memcpy(row + i * 2, &w, 2);
                } else {
                    row[i] = uint8_t(s);
                }
            }
        }
    }
}

constexpr size_t kMostIdleContexts = 5;

struct renderContextPool_s {
    std::mutex lock;
    std::vector<bk::Ref<FLContext>> idle;  // oldest first
    uint64_t made = 0;
};

renderContextPool_s& renderContextPool(bool lowPower) {
    static auto* pools = new renderContextPool_s[2];  // made together; they live as long as the process
    return pools[lowPower ? 1 : 0];
}

// Gives an acquired context back to its pool when the scope ends.
class CScopedRenderContext {
public:
    CScopedRenderContext(bk::Ref<FLContext> context, bool lowPower)
        : mContext(std::move(context)), mLowPower(lowPower) {}
    ~CScopedRenderContext() {
        if (mContext) releaseRenderContext(mContext.get(), mLowPower);
    }
    CScopedRenderContext(const CScopedRenderContext&) = delete;
    CScopedRenderContext& operator=(const CScopedRenderContext&) = delete;
    FLContext* get() const { return mContext.get(); }

private:
    bk::Ref<FLContext> mContext;
    bool mLowPower;
};

}  // namespace

bk::Ref<FLContext> acquireRenderContext(bool lowPower) {
    renderContextPool_s& pool = renderContextPool(lowPower);
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        if (!pool.idle.empty()) {
            bk::Ref<FLContext> context = std::move(pool.idle.front());
            pool.idle.erase(pool.idle.begin());
            return context;
        }
    }
    bk::Ref<bk::MutableDictionary> options = bk::MutableDictionary::create();
    options->setValue(kFLContextAllowLowPower, bk::Boolean::of(lowPower));
    bk::Ref<FLContext> context = FLContext::contextWithOptions(options.get());
    if (context) {
        std::lock_guard<std::mutex> guard(pool.lock);
        ++pool.made;
    }
    return context;
}

void releaseRenderContext(FLContext* context, bool lowPower) {
    if (!context) return;
    renderContextPool_s& pool = renderContextPool(lowPower);
    std::lock_guard<std::mutex> guard(pool.lock);
    if (pool.idle.size() < kMostIdleContexts) pool.idle.push_back(bk::retained(context));
}

renderContextPoolCounts_s renderContextPoolCounts(bool lowPower) {
    renderContextPool_s& pool = renderContextPool(lowPower);
    std::lock_guard<std::mutex> guard(pool.lock);
    return renderContextPoolCounts_s{pool.made, pool.idle.size()};
}

void emptyRenderContextPoolsForTesting() {
    for (bool lowPower : {false, true}) {
        renderContextPool_s& pool = renderContextPool(lowPower);
        std::lock_guard<std::mutex> guard(pool.lock);
        pool.idle.clear();
    }
}

CInterpolator::~CInterpolator() = default;

FLImage* CInterpolator::filteredImage(int32_t mode) {
    std::call_once(mFilteredImageOnce, [this, mode] {
        CScopedAutoreleasePool pool;
        bk::AutoreleasePool valuePool;
        try {
            mFilteredImage = rawImage()->createFilterChainImage(mode != 0);
        } catch (std::exception* e) {
            delete e;
        } catch (...) {
        }
    });
    return mFilteredImage.get();
}

bool CInterpolator::renderFilteredImageIntoBlocks(const std::vector<CImageBlock*>& blocks) {
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool valuePool;
    if (blocks.empty()) return true;
    CRawImage* raw = rawImage();
    if (!blocks.front()) throwTelmoraException();

    FLFormat format = blocks.front()->bitsPerComponent() == 16 ? kFLFormatRGB16 : kFLFormatRGB8;
    const int32_t effective = raw->effectiveKalvoLevel(), requested = raw->requestedKalvoLevel();
    SXColorSpaceRef space = nullptr;
    if (effective == 0) {
        space = raw->outputColorSpace();
    } else if (effective == 4 && requested == 4) {
        space = calibratedGrayColorSpace();
        format = kFLFormatL16;
    } else if (effective == 4 && raw->isKalvoLevelZero()) {
        space = raw->outputColorSpace();
    } else {
        space = linearSRGBColorSpace();
    }

    FLImage* image = filteredImage(0);
    if (!image) {
        std::printf("renderFilteredImageIntoBlocks: the raw image has no filter-chain image\n");
        return false;
    }
    // Above level 0 the blocks hold the reconstruction's camera values, which the level's profile
    // balances: a highlight clipped at the sensor's white in every channel would show in the balance's
    // colour. Where the sensor clipped, each channel is held at the camera's neutral white.
    float neutral[3] = {1.0f, 1.0f, 1.0f};
    const bool holdAtNeutral = requested != 0 && requested != 4 && space == linearSRGBColorSpace() &&
                               !raw->isLinearRaw() && !raw->isFujiRawImage() && cameraNeutral(*raw, neutral);
    const bool lowPower = (requested == 0 || requested == 4) && hasLowPowerIntegratedRenderer();
    CScopedRenderContext context(acquireRenderContext(lowPower), lowPower);
    if (!context.get()) {
        std::printf("renderFilteredImageIntoBlocks: no render context\n");
        return false;
    }
    for (CImageBlock* block : blocks) {
        if (!block) throwTelmoraException();
        uint8_t* pixels = block->pixels();
        const uint32_t rowBytes = block->rowBytes();
        // The framework counts y upwards from the bottom of the image, blocks downwards from the top.
        const double extentHeight = image->extent().height;
        const geomRect_t& r = block->rect();
        const FLRect bounds = FLRect::make(r.origin.x, extentHeight - r.origin.y - r.size.height, r.size.width,
                                           r.size.height);
        const bool rendered = context.get()->render(image, pixels, rowBytes, bounds, format, space);
        context.get()->clearCaches();
        if (!rendered) {
            std::printf("renderFilteredImageIntoBlocks: rendering the block at (%d, %d) failed\n", r.origin.x,
                        r.origin.y);
            return false;
        }
        if (holdAtNeutral) holdChannelsAt(neutral, pixels, rowBytes, uint32_t(r.size.width), uint32_t(r.size.height),
                                          format == kFLFormatRGB16);
    }
    return true;
}

bool CInterpolator::convertBlocksWithPreFilters(const imageBlockDescriptor_s& descriptor) {
    CRawImage* raw = rawImage();
    const std::shared_ptr<CSensorData> data = raw->paddedSensorData();
    // The descriptor must describe these sensor data, three samples per pixel.
    if (!data || data->samplesPerPixel() != 3 || !descriptor.rawBase || descriptor.rawBase != data->baseAddress() ||
        descriptor.rawRowBytes != uint64_t(data->rowStride()) * 2 || !descriptor.pixels)
        throwTelmoraException();
    const int32_t width = safeint32(descriptor.width).value(), height = safeint32(descriptor.height).value();
    if (width <= 0 || height <= 0) throwTelmoraException();
    const bool levelZero = raw->effectiveKalvoLevel() == 0;
    const int64_t firstRow = levelZero ? descriptor.y & ~int64_t(1) : descriptor.y;
    // The block must lie inside the sensor rows.
    if (descriptor.x < 0 || firstRow < 0 || (safeint64(descriptor.x) + width).value() > int64_t(data->width()) ||
        (safeint64(firstRow) + height).value() > int64_t(data->height()))
        throwTelmoraException();

    const size_t rawRowBytes = size_t(descriptor.rawRowBytes);
    const uint8_t* source = reinterpret_cast<const uint8_t*>(descriptor.rawBase) + rawRowBytes * size_t(firstRow) +
                            size_t(descriptor.x) * 6;
    const size_t rowPixelBytes = size_t(width) * 6;
    if (!levelZero) {
        if (descriptor.rowBytes < rowPixelBytes) throwTelmoraException();
        for (size_t r = 0; r < size_t(height); ++r)
            std::memcpy(descriptor.pixels + r * descriptor.rowBytes, source + r * rawRowBytes, rowPixelBytes);
        return true;
    }

    CScopedAutoreleasePool pool;
    bk::AutoreleasePool valuePool;
    bk::Ref<bk::Array> filters = raw->renderFilterArray(0);
    bk::Ref<FLContext> context = createFilterRenderContext(raw->outputColorSpace(), true);
    const filterBitmapSize_s size{uint32_t(width), uint32_t(height)};
    return applyFiltersToBitmap(filters.get(), source, safeuint32(rawRowBytes).value(), descriptor.pixels, size,
                                safeuint32(descriptor.rowBytes).value(), descriptor.bitsPerComponent, context.get());
}
