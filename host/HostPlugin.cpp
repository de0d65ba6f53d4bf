#include "host/HostPlugin.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace telmora::host {

struct HostPluginAccess {
    static HostPluginHandle* self(SXImagePluginRef p) {
        return reinterpret_cast<HostPluginHandle::Base*>(p)->owner;
    }
    static void destroy(SXImagePluginRef) {}  // the handle's owner deletes it
    static BKDictionaryRef getOptions(SXImagePluginRef p) { return self(p)->options_.get(); }
    static BKMutableDictionaryRef getProperties(SXImagePluginRef p) { return self(p)->properties_.get(); }
    static SXImageReadSessionRef getSession(SXImagePluginRef p) { return self(p)->session_; }
    static void setImage(SXImagePluginRef p, SXImageRef image) {
        HostPluginHandle* h = self(p);
        bk::retain(image);
        bk::release(h->image_);
        h->image_ = image;
    }
    static SXBool initThumbJPEGAtOffset(SXImagePluginRef p, uint64_t offset, uint64_t length, uint64_t maxPixelSize) {
        HostPluginHandle* h = self(p);
        uint64_t size = SXImageReadSessionGetSize(h->session_);
        if (length == 0 || offset >= size || length > size - offset) return 0;
        h->jpegOffset_ = offset;
        h->jpegLength_ = length;
        h->jpegMaxPixelSize_ = maxPixelSize;
        return 1;
    }
    static void setImageBlockProc(SXImagePluginRef p, void* cookie, const SXImageBlockSetProcs* procs,
                                  imageProviderInfo_s info) {
        HostPluginHandle* h = self(p);
        h->releaseBlockProc();
        if (!procs || procs->version != 1 || !procs->copyImageBlockSet) {
            if (procs && procs->releaseCookie) procs->releaseCookie(cookie);
            return;
        }
        h->cookie_ = cookie;
        h->procs_ = procs;
        h->info_ = info;
        SXColorSpaceRetain(info.colorSpace);
    }
};

namespace {
const SXImagePluginFuncs kPluginFuncs = {1,
                                         HostPluginAccess::destroy,
                                         HostPluginAccess::getOptions,
                                         HostPluginAccess::getProperties,
                                         HostPluginAccess::getSession,
                                         HostPluginAccess::setImage,
                                         HostPluginAccess::initThumbJPEGAtOffset,
                                         HostPluginAccess::setImageBlockProc};
}  // namespace

HostPluginHandle::HostPluginHandle(SXImageReadSessionRef session, bk::Dictionary* options)
    : base_{{&kPluginFuncs, 1, 0}, this},
      session_(SXImageReadSessionRetain(session)),
      options_(bk::retained(options)),
      properties_(bk::MutableDictionary::create()) {}

HostPluginHandle::~HostPluginHandle() {
    releaseBlockProc();
    bk::release(image_);
    SXImageReadSessionRelease(session_);
}

void HostPluginHandle::releaseBlockProc() {
    if (!procs_) return;
    const SXImageBlockSetProcs* procs = procs_;
    void* cookie = cookie_;
    procs_ = nullptr;
    cookie_ = nullptr;
    if (procs->releaseCookie) procs->releaseCookie(cookie);
    bk::release(info_.colorSpace);
    info_ = imageProviderInfo_s{};
}

SXImageBlockSetRef HostPluginHandle::copyBlockSet(SXRect rect, dravik::Size size, bk::Dictionary* requestOptions) {
    if (!procs_) return nullptr;
    uint32_t type = info_.bitsPerComponent == 8 ? kSXImageProviderComponentType8 : kSXImageProviderComponentType16;
    SXImageProviderRef provider = createImageProvider(type);
    SXImageBlockSetRef set = procs_->copyImageBlockSet(cookie_, provider, rect, size, requestOptions);
    SXImageProviderRelease(provider);
    return set;
}

// Image providers

namespace {
struct Provider {
    SXImageProvider base;
    uint32_t componentType;
};
const SXImageProviderFuncs kProviderFuncs = {
    1, [](SXImageProviderRef p) { delete reinterpret_cast<Provider*>(p); },
    [](SXImageProviderRef p) { return reinterpret_cast<Provider*>(p)->componentType; }};
}  // namespace

SXImageProviderRef createImageProvider(uint32_t componentType) {
    auto* p = new Provider{{&kProviderFuncs, 1, 0}, componentType};
    return &p->base;
}

// Consuming block sets

namespace {

bool integral(double v) { return std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 2147483648.0; }

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// Components of 8 or 16 bits, a whole number of them per pixel.
bool usableLayout(const imageProviderInfo_s& info, std::string* error) {
    if ((info.bitsPerComponent != 8 && info.bitsPerComponent != 16) || info.bitsPerPixel % info.bitsPerComponent ||
        info.bitsPerPixel == 0)
        return fail(error, "unsupported pixel layout");
    return true;
}

bool usableSize(const imageProviderInfo_s& info, std::string* error) {
    if (info.width == 0 || info.height == 0 || info.width > 0x7FFFFFFF || info.height > 0x7FFFFFFF)
        return fail(error, "the plug-in described an empty or oversized image");
    return true;
}

}  // namespace

bool consumeBlockSet(HostPluginHandle& handle, SXRect rect, dravik::Size size, HostImage* out, std::string* error,
                     bk::Dictionary* requestOptions) {
    if (!handle.hasBlockProc()) return fail(error, "the plug-in installed no block callbacks");
    const imageProviderInfo_s& info = handle.providerInfo();
    if (!usableLayout(info, error)) return false;
    if (!integral(rect.origin.x) || !integral(rect.origin.y) || !integral(rect.size.width) ||
        !integral(rect.size.height) || rect.size.width <= 0 || rect.size.height <= 0)
        return fail(error, "bad request rectangle");
    const auto rx = static_cast<int64_t>(rect.origin.x), ry = static_cast<int64_t>(rect.origin.y);
    const auto rw = static_cast<int64_t>(rect.size.width), rh = static_cast<int64_t>(rect.size.height);
    const size_t bpp = info.bitsPerPixel / 8;

    SXImageBlockSetRef set = handle.copyBlockSet(rect, size, requestOptions);
    if (!set) return fail(error, "the plug-in produced no pixels for the request");
    out->width = static_cast<uint32_t>(rw);
    out->height = static_cast<uint32_t>(rh);
    out->bitsPerComponent = static_cast<uint32_t>(info.bitsPerComponent);
    out->components = static_cast<uint32_t>(info.bitsPerPixel / info.bitsPerComponent);
    const size_t rowBytes = out->bytesPerRow();
    out->pixels.assign(rowBytes * static_cast<size_t>(rh), 0);
    std::vector<bool> covered(static_cast<size_t>(rw * rh), false);
    bool ok = true;
    for (size_t i = 0; ok && i < SXImageBlockSetGetCount(set); ++i) {
        SXImageBlockRef block = SXImageBlockSetGetImageBlock(set, i);
        SXRect br = SXImageBlockGetRect(block);
        if (!integral(br.origin.x) || !integral(br.origin.y) || !integral(br.size.width) || !integral(br.size.height)) {
            ok = fail(error, "block with a fractional rectangle");
            break;
        }
        const auto bx = static_cast<int64_t>(br.origin.x), by = static_cast<int64_t>(br.origin.y);
        const auto bw = static_cast<int64_t>(br.size.width), bh = static_cast<int64_t>(br.size.height);
        // Blocks are whole tiles of the plug-in's grid: the part inside the request is taken.
        const int64_t x0 = std::max(bx, rx), y0 = std::max(by, ry);
        const int64_t x1 = std::min(bx + bw, rx + rw), y1 = std::min(by + bh, ry + rh);
        if (bw <= 0 || bh <= 0 || x0 >= x1 || y0 >= y1) {
            ok = fail(error, "block outside the requested rectangle");
            break;
        }
        const size_t bpr = SXImageBlockGetBytesPerRow(block);
        if (bpr < static_cast<size_t>(bw) * bpp) {
            ok = fail(error, "block rows shorter than its width");
            break;
        }
        const auto* src = static_cast<const uint8_t*>(SXImageBlockGetData(block));
        for (int64_t y = y0; y < y1; ++y) {
            uint8_t* dst = out->pixels.data() + static_cast<size_t>(y - ry) * rowBytes + static_cast<size_t>(x0 - rx) * bpp;
            std::memcpy(dst, src + static_cast<size_t>(y - by) * bpr + static_cast<size_t>(x0 - bx) * bpp,
                        static_cast<size_t>(x1 - x0) * bpp);
            for (int64_t x = x0; x < x1; ++x) covered[static_cast<size_t>((y - ry) * rw + (x - rx))] = true;
        }
    }
    SXImageBlockSetRelease(set);
    if (!ok) return false;
    for (bool c : covered)
        if (!c) return fail(error, "the blocks do not cover the requested rectangle");
    return true;
}

HostImageView viewOf(const HostImage& image) {
    return {image.width, image.height, image.bitsPerComponent, image.components, image.pixels.data(), image.bytesPerRow()};
}

HostWholeImageBlock::~HostWholeImageBlock() {
    if (set_) SXImageBlockSetRelease(set_);
}

bool HostWholeImageBlock::request(HostPluginHandle& handle, std::string* error) {
    if (set_) SXImageBlockSetRelease(set_);
    set_ = nullptr;
    view_ = HostImageView{};
    if (!handle.hasBlockProc()) return fail(error, "the plug-in installed no block callbacks");
    const imageProviderInfo_s& info = handle.providerInfo();
    if (!usableLayout(info, error) || !usableSize(info, error)) return false;
    const SXRect rect = SXRect::make(0, 0, double(info.width), double(info.height));
    set_ = handle.copyBlockSet(rect, dravik::Size{double(info.width), double(info.height)});
    if (!set_) return fail(error, "the plug-in produced no pixels for the request");
    if (SXImageBlockSetGetCount(set_) != 1) return fail(error, "the answer is not one block");
    SXImageBlockRef block = SXImageBlockSetGetImageBlock(set_, 0);
    const SXRect br = SXImageBlockGetRect(block);
    if (br.origin.x != 0 || br.origin.y != 0 || br.size.width != rect.size.width || br.size.height != rect.size.height)
        return fail(error, "the block does not cover the image");
    HostImageView v;
    v.width = uint32_t(info.width);
    v.height = uint32_t(info.height);
    v.bitsPerComponent = uint32_t(info.bitsPerComponent);
    v.components = uint32_t(info.bitsPerPixel / info.bitsPerComponent);
    v.rowBytes = SXImageBlockGetBytesPerRow(block);
    v.pixels = static_cast<const uint8_t*>(SXImageBlockGetData(block));
    if (!v.pixels || v.rowBytes < v.bytesPerRow()) return fail(error, "block rows shorter than its width");
    view_ = v;
    return true;
}

bool consumeWholeImage(HostPluginHandle& handle, uint32_t bandRows, HostImage* out, std::string* error,
                       const std::function<void(uint32_t done, uint32_t rows)>& progress) {
    if (!handle.hasBlockProc()) return fail(error, "the plug-in installed no block callbacks");
    const imageProviderInfo_s& info = handle.providerInfo();
    if (!usableSize(info, error)) return false;
    const auto w = static_cast<uint32_t>(info.width), h = static_cast<uint32_t>(info.height);
    dravik::Size size{double(w), double(h)};
    if (bandRows == 0 || bandRows >= h) {
        if (!consumeBlockSet(handle, SXRect::make(0, 0, w, h), size, out, error)) return false;
        if (progress) progress(h, h);
        return true;
    }
    HostImage whole;
    for (uint32_t y = 0; y < h; y += bandRows) {
        uint32_t rows = bandRows < h - y ? bandRows : h - y;
        HostImage band;
        if (!consumeBlockSet(handle, SXRect::make(0, y, w, rows), size, &band, error)) return false;
        if (whole.pixels.empty()) {
            whole = band;
            whole.height = h;
            whole.pixels.resize(band.bytesPerRow() * h);
        } else {
            std::memcpy(whole.pixels.data() + size_t(y) * whole.bytesPerRow(), band.pixels.data(), band.pixels.size());
        }
        if (progress) progress(y + rows, h);
    }
    *out = std::move(whole);
    return true;
}

}  // namespace telmora::host
