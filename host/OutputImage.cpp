/*
 * Turns an image upright and scales it, working on tightly packed, interleaved samples. Both
 * functions build their result in a new image. Turning copies whole pixels and so loses nothing;
 * scaling splits the image into channels, runs each through one libswscale context and interleaves
 * the results again.
 */
#include "host/OutputImage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace telmora::host {

HostImage orientedImage(const HostImage& image, uint16_t orientation) {
    if (orientation < 2 || orientation > 8 || image.width == 0 || image.height == 0) return image;
    // Orientations 5 to 8 swap rows and columns, so width and height change places while the byte
    // count stays the same.
    const bool turned = orientation >= 5;
    const size_t w = image.width, h = image.height;
    const size_t pixelBytes = size_t(image.components) * (image.bitsPerComponent / 8);
    HostImage out;
    out.bitsPerComponent = image.bitsPerComponent;
    out.components = image.components;
    out.pixels.resize(image.pixels.size());
    out.width = turned ? image.height : image.width;
    out.height = turned ? image.width : image.height;
    const size_t ow = out.width, oh = out.height;
    // Walking the output and looking up the source fills each output pixel exactly once. With
    // orientation 6 and a stored image 3 wide and 2 high, the output is 2 by 3 and its corner (0,
    // 0) comes from stored (0, 1), the bottom left: a quarter turn clockwise.
    for (size_t y = 0; y < oh; ++y)
        for (size_t x = 0; x < ow; ++x) {
            // Where the pixel seen at (x, y) lies in the stored image.
            size_t sx = x, sy = y;
            switch (orientation) {
                case 2: sx = w - 1 - x; break;
                case 3:
                    sx = w - 1 - x;
                    sy = h - 1 - y;
                    break;
                case 4: sy = h - 1 - y; break;
                case 5:
                    sx = y;
                    sy = x;
                    break;
                case 6:
                    sx = y;
                    sy = h - 1 - x;
                    break;
                case 7:
                    sx = w - 1 - y;
                    sy = h - 1 - x;
                    break;
                case 8:
                    sx = w - 1 - y;
                    sy = x;
                    break;
            }
            std::memcpy(out.pixels.data() + (y * ow + x) * pixelBytes, image.pixels.data() + (sy * w + sx) * pixelBytes,
                        pixelBytes);
        }
    return out;
}

bool resizedImage(const HostImage& image, uint32_t longSide, HostImage* out, std::string* error) {
    auto fail = [&](const char* text) {
        if (error) *error = text;
        return false;
    };
    if (image.width == 0 || image.height == 0 || longSide == 0 || (image.components != 1 && image.components != 3) ||
        (image.bitsPerComponent != 8 && image.bitsPerComponent != 16))
        return fail("nothing to scale");
    const bool wide = image.width >= image.height;
    // A 6000 by 4000 image with longSide 1500 gives 1000 for the short side. At 10000 by 1 and
    // longSide 100 the short side rounds to 0 and is raised to 1.
    const double ratio = double(wide ? image.height : image.width) / double(wide ? image.width : image.height);
    const auto shortSide = static_cast<uint32_t>(std::max(1.0, std::round(longSide * ratio)));
    const uint32_t w = wide ? longSide : shortSide, h = wide ? shortSide : longSide;
    // The scaler takes its row strides as int, so one channel of the wider row, in bytes, must fit
    // an int.
    if (size_t(std::max(w, image.width)) * (image.bitsPerComponent / 8) > size_t(INT32_MAX))
        return fail("the image is wider than the scaler takes");
    // Each channel is scaled as a grey plane, so no colour conversion comes between.
    const AVPixelFormat format = image.bitsPerComponent == 16 ? AV_PIX_FMT_GRAY16 : AV_PIX_FMT_GRAY8;
    SwsContext* scaler = sws_getContext(int(image.width), int(image.height), format, int(w), int(h), format,
                                        SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    if (!scaler) return fail("the scaler refuses the image");
    const size_t sampleBytes = image.bitsPerComponent / 8, n = image.components;
    const size_t inPlane = size_t(image.width) * image.height, outPlane = size_t(w) * h;
    std::vector<uint8_t> in(inPlane * sampleBytes), scaled(outPlane * sampleBytes);
    // Copying the image carries its depth and channel count over; out is assigned only at the end,
    // so a failure leaves it untouched.
    HostImage result = image;
    result.width = w;
    result.height = h;
    result.pixels.assign(outPlane * n * sampleBytes, 0);
    bool ok = true;
    for (size_t c = 0; ok && c < n; ++c) {
        for (size_t i = 0; i < inPlane; ++i)
            std::memcpy(in.data() + i * sampleBytes, image.pixels.data() + (i * n + c) * sampleBytes, sampleBytes);
        const uint8_t* src[4] = {in.data(), nullptr, nullptr, nullptr};
        const int srcStride[4] = {int(size_t(image.width) * sampleBytes), 0, 0, 0};
        uint8_t* dst[4] = {scaled.data(), nullptr, nullptr, nullptr};
        const int dstStride[4] = {int(size_t(w) * sampleBytes), 0, 0, 0};
        // sws_scale returns the number of rows it produced; a count other than h ends the loop as
        // a failure, and the context is still freed below.
        ok = sws_scale(scaler, src, srcStride, 0, int(image.height), dst, dstStride) == int(h);
        for (size_t i = 0; ok && i < outPlane; ++i)
            std::memcpy(result.pixels.data() + (i * n + c) * sampleBytes, scaled.data() + i * sampleBytes, sampleBytes);
    }
    sws_freeContext(scaler);
    if (!ok) return fail("the scaler failed");
    *out = std::move(result);
    return true;
}

}  // namespace telmora::host
