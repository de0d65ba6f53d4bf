#pragma once
// 16-bit TIFFs read back whole (LibRaw's programs write them for the checks). Needs libtiff in the link.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include <tiffio.h>

namespace telmora::testing {

// A 16-bit TIFF's samples, channels interleaved.
struct Tiff16 {
    uint32_t width = 0, height = 0, channels = 0;
    std::vector<uint16_t> samples;
};

// Reads a 16-bit TIFF; false when it cannot be opened or is of another depth.
inline bool readTiff16(const std::filesystem::path& path, Tiff16& out) {
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    uint16_t bits = 0, spp = 1;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &out.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &out.height);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    out.channels = spp;
    bool ok = bits == 16;
    out.samples.assign(size_t(out.width) * out.height * spp, 0);
    for (uint32_t y = 0; ok && y < out.height; ++y)
        ok = TIFFReadScanline(t, out.samples.data() + size_t(y) * out.width * spp, y) >= 0;
    TIFFClose(t);
    return ok;
}

// Where a w x h image of the frame's channel count (row(y) gives its rows) sits in the frame, which may
// keep borders the image lacks: the first placement whose first and last rows match. False without one.
inline bool findWindow(const Tiff16& frame, uint32_t w, uint32_t h, const std::function<const uint16_t*(uint32_t)>& row,
                       uint32_t& left, uint32_t& top) {
    if (w == 0 || h == 0 || w > frame.width || h > frame.height) return false;
    const size_t c = frame.channels;
    auto matches = [&](uint32_t x0, uint32_t y0, uint32_t y) {
        return std::equal(row(y), row(y) + w * c, frame.samples.data() + (size_t(y0 + y) * frame.width + x0) * c);
    };
    for (top = 0; top + h <= frame.height; ++top)
        for (left = 0; left + w <= frame.width; ++left)
            if (matches(left, top, 0) && matches(left, top, h - 1)) return true;
    return false;
}

}  // namespace telmora::testing
