#include "unpack/CDNGLossyUnpacker.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace {

struct jpegError_s {
    jpeg_error_mgr manager;
    jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<jpegError_s*>(info->err)->jump, 1); }
void jpegSilent(j_common_ptr) {}

// Decodes a baseline JPEG into rows of width x components bytes; false on any libjpeg error.
bool decodeJpeg(const std::vector<uint8_t>& bytes, uint32_t components, uint32_t maxWidth, uint32_t maxHeight,
                std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height) {
    jpeg_decompress_struct info;
    jpegError_s error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegErrorExit;
    error.manager.output_message = jpegSilent;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || uint32_t(info.num_components) != components ||
        info.data_precision != 8 || info.image_width > maxWidth || info.image_height > maxHeight) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.out_color_space = components == 1 ? JCS_GRAYSCALE : (components == 3 ? JCS_RGB : info.jpeg_color_space);
    jpeg_start_decompress(&info);
    if (uint32_t(info.output_components) != components) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    width = info.output_width;
    height = info.output_height;
    pixels.assign(size_t(width) * height * components, 0);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels.data() + size_t(info.output_scanline) * width * components;
        jpeg_read_scanlines(&info, &row, 1);
    }
    // A truncated stream is filled by libjpeg with a warning; refuse it.
    const bool damaged = info.err->num_warnings != 0;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return !damaged;
}

}  // namespace

CDNGLossyUnpacker::CDNGLossyUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize,
                                     unpackSize_s tileAlignedSize, geomRect_t activeRect,
                                     std::vector<COpcodeRef> mapPolynomials)
    : CDNGTiledUnpacker(std::move(stream), dataOffset, sensorSize, tileAlignedSize, activeRect),
      mOpcodes(std::move(mapPolynomials)) {}

void CDNGLossyUnpacker::checkParameters() {
    CDNGTiledUnpacker::checkParameters();
    const uint32_t spp = samplesPerPixel();
    if (spp > storedSamplesPerPixel()) throwTelmoraException();
    mMaps.assign(spp, std::vector<uint16_t>(256));
    for (uint32_t p = 0; p < spp; ++p)
        for (uint32_t v = 0; v < 256; ++v) mMaps[p][v] = uint16_t(v * 257);
    for (const auto& op : mOpcodes) {
        const auto* poly = dynamic_cast<const COpcodeMapPolynomial*>(op.get());
        if (!poly) continue;
        const uint64_t first = poly->area.plane, last = first + std::max<uint32_t>(poly->area.planes, 1);
        for (uint64_t p = first; p < last && p < spp; ++p)
            for (uint32_t v = 0; v < 256; ++v) {
                const double y = std::nearbyint(65535.0 * poly->evaluate(v / 255.0));
                mMaps[size_t(p)][v] = uint16_t(std::clamp(std::isfinite(y) ? y : 0.0, 0.0, 65535.0));
            }
    }
}

void CDNGLossyUnpacker::decodeTile(const std::vector<uint8_t>& bytes, uint32_t x, uint32_t y) {
    const uint32_t stored = storedSamplesPerPixel(), spp = samplesPerPixel();
    std::vector<uint8_t> pixels;
    uint32_t w = 0, h = 0;
    // A JPEG larger than its tile is refused before its pixels are allocated.
    if (!decodeJpeg(bytes, stored, tileWidth(), tileLength(), pixels, w, h)) throwTelmoraException();
    // The JPEG must cover the part of its tile that lies on the sensor.
    const unpackSize_s s = sensorSize();
    const uint32_t needW = std::min(tileWidth(), s.width - x), needH = std::min(tileLength(), s.height - y);
    if (w < needW || h < needH) throwTelmoraException();
    const uint32_t cw = w, ch = h;
    for (uint32_t r = 0; r < ch; ++r) {
        const uint8_t* src = pixels.data() + size_t(r) * w * stored;
        uint16_t* dst = tileOrigin(x, y) + size_t(r) * unpackedRowStride();
        for (uint32_t p = 0; p < cw; ++p)
            for (uint32_t c = 0; c < spp; ++c) dst[size_t(p) * spp + c] = mMaps[c][src[size_t(p) * stored + c]];
    }
}
