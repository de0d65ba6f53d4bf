#include "tiles/CInterpolator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/ParallelFor.h"
#include "core/SafeInt.h"
#include "platform/fluxel/FLImage.h"
#include "rawimage/CRawImage.h"
#include "recon/v3/BayerV3Tiling.h"
#include "support/ProcessingLevel.h"
#include "tiles/CImageBlock.h"

namespace {

constexpr int32_t kFilterChainTileSize = 2048;
constexpr int32_t kReducedTileBase = 450;
constexpr int64_t kLargestTileSide = 9999;

// The values that the first use in the process fixes.
struct tileSettings_s {
    std::mutex mutex;
    int noBlockTiles = -1;     // -1 until read
    int64_t baseTileSize = 0;  // 0 until chosen
};

tileSettings_s& tileSettings() {
    static auto* settings = new tileSettings_s();  // lives as long as the process
    return *settings;
}

bool blockTilesSwitchedOff() {
    tileSettings_s& s = tileSettings();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.noBlockTiles < 0) s.noBlockTiles = std::getenv("TELMORA_NO_BLOCKTILES") != nullptr ? 1 : 0;
    return s.noBlockTiles == 1;
}

// TELMORA_TILE_SIZE when it is a decimal number the tile rule can divide by (at least 2), else the
// method's default; an unusable value is reported once, when the base is chosen.
int64_t chooseBaseTileSize(int32_t method) {
    const int64_t fallback = method > 4 ? 1536 : 700;
    const char* text = std::getenv("TELMORA_TILE_SIZE");
    if (!text) return fallback;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0' && errno == 0 && value >= 2 && value <= INT32_MAX / 2) return value;
    std::printf("tileSize: TELMORA_TILE_SIZE \"%s\" is not a tile size of at least 2; using %lld\n", text,
                static_cast<long long>(fallback));
    return fallback;
}

int64_t baseTileSize(int32_t method) {
    tileSettings_s& s = tileSettings();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.baseTileSize == 0) s.baseTileSize = chooseBaseTileSize(method);
    return s.baseTileSize;
}

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
// The smallest multiple of unit that is at least v (unit positive).
int64_t roundUpTo(int64_t v, int64_t unit) { return v <= 0 ? v - v % unit : ceilDiv(v, unit) * unit; }

// The size a whole-image engine spans: the output size at unit scale, else the active area less twice
// the crop origin.
void blockTileSpan(const imageBlockDescriptor_s& d, bool unitScale, int64_t& w, int64_t& h) {
    w = unitScale ? d.width : d.activeWidth - 2 * d.x;
    h = unitScale ? d.height : d.activeHeight - 2 * d.y;
}

uint64_t packedSize(const geomSize_t& s) { return uint64_t(uint32_t(s.width)) << 32 | uint32_t(s.height); }

// The whole-image descriptor the block tiles of the raw image are cut for.
imageBlockDescriptor_s blockTileDescriptor(CRawImage* raw) {
    imageBlockDescriptor_s d{};
    const geomSize_t active = raw->activeSizeAligned();
    const geomSize_t target = raw->targetSize();
    const geomPoint_t origin = raw->alignedCropRectForBlocks().origin;
    d.activeWidth = active.width;
    d.activeHeight = active.height;
    d.width = target.width;
    d.height = target.height;
    d.x = origin.x;
    d.y = origin.y;
    d.index = -1;
    return d;
}

}  // namespace

void resetTileSettingsForTesting() {
    tileSettings_s& s = tileSettings();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.noBlockTiles = -1;
    s.baseTileSize = 0;
}

bool allowBlockTilesV3(bool unitScale, int64_t x, int64_t y) { return unitScale && x % 2 == 0 && y % 2 == 0; }
bool useBlockTilesForV4(bool unitScale, int64_t, int64_t) { return unitScale; }
bool useBlockTilesForV5(bool unitScale, int64_t, int64_t) { return unitScale; }
bool useBlockTilesForV6(bool unitScale, int64_t, int64_t, uint32_t level, bool rawImageDeclines) {
    if (rawImageDeclines) return false;
    if (!std::getenv("DISABLE_V6_FLIMAGE_TILE_PROVIDER")) return unitScale;
    return unitScale && kalvoLevelAtLeast1_5(level);
}

geomSize_t tiledRenderingTileSize(const imageBlockDescriptor_s& descriptor, bool unitScale) {
    int64_t w, h;
    blockTileSpan(descriptor, unitScale, w, h);
    if (w <= 0 || h <= 0) return geomSize_t{0, 0};
    // The engine's own grid, so that block k is tile k of the engine.
    uint64_t tileWidth = 0, tileHeight = 0;
    bayerV3ComputeTiling(uint64_t(w), uint64_t(h), availableCPUCount(), 512, 256, &tileWidth, &tileHeight);
    tileWidth = std::min(tileWidth, uint64_t(w));
    tileHeight = std::min(tileHeight, uint64_t(h));
    return geomSize_t{safeint32(tileWidth).value(), safeint32(tileHeight).value()};
}

std::pair<int64_t, int64_t> openCLBlockTileSize(const imageBlockDescriptor_s& descriptor, bool unitScale) {
    int64_t w, h;
    blockTileSpan(descriptor, unitScale, w, h);
    return {(w / 4 + 63) & ~int64_t(63), (h / 4 + 1) & ~int64_t(1)};
}

CInterpolator::CInterpolator(CRawImage* rawImage) : mRawImage(rawImage) {}

CInterpolator* CInterpolator::create(CRawImage* rawImage) {
    if (!rawImage) throwTelmoraException();
    auto* interpolator = new CInterpolator(rawImage);
    interpolator->autorelease();
    return interpolator;
}

CRawImage* CInterpolator::rawImage() const {
    if (!mRawImage) throwTelmoraException();
    return mRawImage;
}

imageBlockDescriptor_s* CInterpolator::fillBlockDescriptor(imageBlockDescriptor_s* out, CImageBlock* block,
                                                           bool useSensorData) {
    if (!out || !block) throwTelmoraException();
    CRawImage* raw = rawImage();
    imageBlockDescriptor_s d{};
    const geomSize_t active = raw->activeSizeAligned();
    d.activeWidth = active.width;
    d.activeHeight = active.height;
    if (useSensorData) {
        const std::shared_ptr<CSensorData> data = raw->paddedSensorData();
        d.rawBase = data->baseAddress();
        d.rawRowBytes = uint64_t(data->rowStride()) * 2;
    } else {
        const CUnpackerRef unpacker = raw->unpacker();
        if (!unpacker) throwTelmoraException();
        d.rawRowBytes = unpacker->paddedRowBytes();
    }
    const geomRect_t& r = block->rect();
    const geomPoint_t origin = raw->alignedCropRectForBlocks().origin;
    d.width = r.size.width;
    d.height = r.size.height;
    d.pixels = block->pixels();
    d.rowBytes = block->rowBytes();
    d.x = int64_t(origin.x) + r.origin.x;
    d.y = int64_t(origin.y) + r.origin.y;
    d.bitsPerComponent = block->bitsPerComponent();
    d.index = -1;
    *out = d;
    return out;
}

sourceDescription_s* CInterpolator::sourceDescription(sourceDescription_s* out, uint8_t* pixels, uint32_t rowBytes,
                                                      uint32_t bitsPerComponent, bool useSensorData) {
    if (!out) throwTelmoraException();
    CRawImage* raw = rawImage();
    sourceDescription_s d{};
    if (useSensorData) {
        const std::shared_ptr<CSensorData> data = raw->paddedSensorData();
        d.rawBase = data->baseAddress();
        d.rawStride = data->rowStride();
    } else {
        const CUnpackerRef unpacker = raw->unpacker();
        if (!unpacker) throwTelmoraException();
        d.rawStride = unpacker->paddedRowBytes() / 2;
    }
    const geomSize_t active = raw->effectiveActiveRect().size;
    d.activeWidth = safeuint32(active.width).value() & ~3u;
    d.activeHeight = safeuint32(active.height).value() & ~1u;
    d.channels = raw->channelCount();
    const geomPoint_t crop = raw->effectiveCropRect().origin;
    const int32_t patternHeight = raw->patternSize().height;
    if (patternHeight <= 0) throwTelmoraException();
    d.cropX = safeuint32(crop.x).value() & ~1u;
    d.cropY = safeuint32(crop.y - crop.y % patternHeight).value();
    d.pixels = pixels;
    const geomSize_t target = raw->targetSize();
    d.targetWidth = safeuint32(target.width).value();
    d.targetHeight = safeuint32(target.height).value();
    d.rowBytes = rowBytes;
    d.bitsPerComponent = bitsPerComponent;
    d.subsampleFactor = raw->subsampleFactor();
    const geomPoint_t aspect = raw->aspectScale();
    d.aspectX = safeuint32(aspect.x).value();
    d.aspectY = safeuint32(aspect.y).value();
    *out = d;
    return out;
}

sourceDescription_s* CInterpolator::halfSizeDescription(sourceDescription_s* out, CImageBlock* block,
                                                        bool useSensorData) {
    if (!block) throwTelmoraException();
    sourceDescription(out, block->pixels(), block->rowBytes(), block->bitsPerComponent(), useSensorData);
    const geomRect_t& r = block->rect();
    const safeuint32 factor = out->subsampleFactor;
    out->cropX = (safeuint32(out->cropX) + safeuint32(r.origin.x) * factor).value();
    out->cropY = (safeuint32(out->cropY) + safeuint32(r.origin.y) * factor).value();
    out->targetWidth = safeuint32(r.size.width).value();
    out->targetHeight = safeuint32(r.size.height).value();
    return out;
}

bool CInterpolator::useBlockTiles() {
    CRawImage* raw = rawImage();
    if (raw->usesFilterChain()) return false;
    if (blockTilesSwitchedOff()) return false;
    const bool unitScale = raw->xScale() == 1.0 && raw->yScale() == 1.0;
    const geomPoint_t origin = raw->alignedCropRectForBlocks().origin;
    bool allowed = false;
    switch (raw->methodVersion()) {
        case 4:
            allowed = allowBlockTilesV3(unitScale, origin.x, origin.y);
            break;
        case 5:
            allowed = useBlockTilesForV4(unitScale, origin.x, origin.y);
            break;
        case 6:
            allowed = useBlockTilesForV5(unitScale, origin.x, origin.y);
            break;
        default:
            break;
    }
    if (raw->subsampleFactor() > 1 || !allowed) return false;
    return !raw->applyVendorLensDistortionCorrection();
}

bool CInterpolator::blockTilesOnEngineGrid() {
    const uint64_t cut = mEngineTileSize.load(std::memory_order_acquire);
    if (cut == 0) return true;
    CRawImage* raw = rawImage();
    const geomSize_t now = tiledRenderingTileSize(blockTileDescriptor(raw), raw->xScale() == 1.0 && raw->yScale() == 1.0);
    return cut == packedSize(now);
}

geomSize_t CInterpolator::tileSize() {
    CRawImage* raw = rawImage();
    if (raw->usesFilterChain()) return geomSize_t{kFilterChainTileSize, kFilterChainTileSize};
    const int32_t method = raw->methodVersion();
    const geomSize_t target = raw->targetSize();

    if (useBlockTiles()) {
        const bool unitScale = raw->xScale() == 1.0 && raw->yScale() == 1.0;
        const imageBlockDescriptor_s d = blockTileDescriptor(raw);
        std::pair<int64_t, int64_t> size{0, 0};
        if (method == 4 || raw->isV4Faux()) {
            const geomSize_t tiled = tiledRenderingTileSize(d, unitScale);
            mEngineTileSize.store(packedSize(tiled), std::memory_order_release);
            size = {tiled.width, tiled.height};
        } else {
            size = openCLBlockTileSize(d, unitScale);
        }
        if (size.first != 0 && size.second != 0)
            return geomSize_t{safeint32(safeuint32(size.first)).value(), safeint32(safeuint32(size.second)).value()};
    }

    if (method == 0 || raw->applyVendorLensDistortionCorrection()) return target;

    const int64_t t = raw->subsampleFactor() > 1 ? kReducedTileBase : baseTileSize(method);
    const int64_t w = target.width, h = target.height;
    const int64_t nx = std::max<int64_t>(w / (2 * t), 1);
    const int64_t ny = std::max<int64_t>(h / (t / 2), 1);
    const int64_t w0 = ceilDiv(w, nx), h0 = ceilDiv(h, ny);
    const int64_t pad = (6 * w0) % 16 == 0 ? 0 : 16 - (6 * w0) % 16;
    const geomSize_t pattern = raw->patternSize();
    const geomPoint_t aspect = raw->aspectScale();
    const int64_t unitWidth = int64_t(pattern.width) * aspect.x, unitHeight = int64_t(pattern.height) * aspect.y;
    if (unitWidth <= 0 || unitHeight <= 0) throwTelmoraException();
    const int64_t tileWidth = roundUpTo(w0 + pad, unitWidth), tileHeight = roundUpTo(h0, unitHeight);
    if (tileWidth < 1 || tileWidth > kLargestTileSide || tileHeight < 1 || tileHeight > kLargestTileSide)
        throwTelmoraException();
    return geomSize_t{int32_t(tileWidth), int32_t(tileHeight)};
}
