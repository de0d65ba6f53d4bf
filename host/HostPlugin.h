#pragma once
// The host side of one plug-in request: the plug-in handle (options, properties, session, and what the
// plug-in hands back: a whole image, a JPEG preview location, or block callbacks), the image provider
// of block requests, and the consumer that assembles block sets into pixels.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/sorvex/Sorvex.h"

namespace telmora::host {

// Pixels assembled on the host: interleaved components of 8 or 16 bits (native byte order), rows packed.
struct HostImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerComponent = 0;
    uint32_t components = 0;  // 1 gray, 3 RGB
    std::vector<uint8_t> pixels;
    size_t bytesPerRow() const { return size_t(width) * components * (bitsPerComponent / 8); }
};

class HostPluginHandle {
public:
    // session is retained; options (may be null) is retained; a fresh property dictionary is made.
    HostPluginHandle(SXImageReadSessionRef session, bk::Dictionary* options);
    // Gives the block callbacks' cookie back to the plug-in when it was not given back yet.
    ~HostPluginHandle();
    HostPluginHandle(const HostPluginHandle&) = delete;
    HostPluginHandle& operator=(const HostPluginHandle&) = delete;

    SXImagePluginRef ref() { return &base_.plugin; }
    bk::MutableDictionary* properties() const { return properties_.get(); }
    bk::Dictionary* options() const { return options_.get(); }
    SXImageReadSessionRef session() const { return session_; }

    // What the plug-in handed over.
    bool hasBlockProc() const { return procs_ != nullptr; }
    const imageProviderInfo_s& providerInfo() const { return info_; }
    SXImageRef image() const { return image_; }
    bool hasJPEGThumbnail() const { return jpegLength_ != 0; }
    uint64_t jpegOffset() const { return jpegOffset_; }
    uint64_t jpegLength() const { return jpegLength_; }
    uint64_t jpegMaxPixelSize() const { return jpegMaxPixelSize_; }
    // The info dictionary at the start of the block callbacks' cookie (its first word), or null.
    bk::Dictionary* blockSetInfo() const { return cookie_ ? *static_cast<bk::Dictionary* const*>(cookie_) : nullptr; }

    // One block request; null when the plug-in answers none (or no callbacks were installed).
    SXImageBlockSetRef copyBlockSet(SXRect rect, dravik::Size size, bk::Dictionary* requestOptions = nullptr);
    // Gives the cookie back now (idempotent).
    void releaseBlockProc();

private:
    friend struct HostPluginAccess;
    struct Base {
        SXImagePlugin plugin;  // the plug-in sees only this
        HostPluginHandle* owner;
    } base_;
    SXImageReadSessionRef session_;
    bk::Ref<bk::Dictionary> options_;
    bk::Ref<bk::MutableDictionary> properties_;
    SXImageRef image_ = nullptr;
    uint64_t jpegOffset_ = 0, jpegLength_ = 0, jpegMaxPixelSize_ = 0;
    void* cookie_ = nullptr;
    const SXImageBlockSetProcs* procs_ = nullptr;
    imageProviderInfo_s info_{};
};

// The image a request is for: its component type is 1 (8-bit) or 2 (16-bit). The caller owns one
// reference.
SXImageProviderRef createImageProvider(uint32_t componentType);

// Requests rect (output pixels) at size and copies the parts of the blocks inside it into *out (blocks are
// the plug-in's tiles and may reach past the request). False with *error when there is no answer, a block
// does not meet the request or has too few row bytes, or part of the rectangle is not covered by any block.
bool consumeBlockSet(HostPluginHandle& handle, SXRect rect, dravik::Size size, HostImage* out, std::string* error,
                     bk::Dictionary* requestOptions = nullptr);
// The whole described image, in bands of at most bandRows rows (0: one request).
// progress (may be empty) hears the rows done after each band.
bool consumeWholeImage(HostPluginHandle& handle, uint32_t bandRows, HostImage* out, std::string* error,
                       const std::function<void(uint32_t done, uint32_t rows)>& progress = {});

// Pixels in place: the layout of HostImage with rows rowBytes apart, in memory someone else holds.
struct HostImageView {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerComponent = 0;
    uint32_t components = 0;
    const uint8_t* pixels = nullptr;
    size_t rowBytes = 0;
    size_t bytesPerRow() const { return size_t(width) * components * (bitsPerComponent / 8); }
};
HostImageView viewOf(const HostImage& image);

// The whole described image asked for in one request and kept while the object lives. When the answer
// is one block that covers the image, view() shows the block's rows in place, without a copy.
class HostWholeImageBlock {
public:
    HostWholeImageBlock() = default;
    ~HostWholeImageBlock();
    HostWholeImageBlock(const HostWholeImageBlock&) = delete;
    HostWholeImageBlock& operator=(const HostWholeImageBlock&) = delete;

    // False with *error when there is no answer or it is not one block covering the image (consume the
    // image then); the block's rows are checked as consumeBlockSet checks them.
    bool request(HostPluginHandle& handle, std::string* error);
    const HostImageView& view() const { return view_; }
    // Whether the plug-in answered the request at all.
    bool answered() const { return set_ != nullptr; }

private:
    SXImageBlockSetRef set_ = nullptr;
    HostImageView view_;
};

}  // namespace telmora::host
