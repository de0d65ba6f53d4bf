#pragma once
// Renders compared in linear sRGB (D65): 16-bit RGB pixels converted through their own ICC profile, and
// the distance of two such images by their 8 x 8 block means after one gain and offset. Needs lcms2 and
// libtiff in the test's link.

#include <lcms2.h>
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace telmora::testing {

// Interleaved 16-bit RGB pixels through the profile to linear sRGB; false when the profile does not open.
inline bool linearSRGB(const uint16_t* rgb, size_t pixels, const void* icc, size_t iccLength, std::vector<double>* out) {
    cmsHPROFILE in = icc ? cmsOpenProfileFromMem(icc, cmsUInt32Number(iccLength)) : nullptr;
    cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {linear, linear, linear};
    cmsHPROFILE srgb = cmsCreateRGBProfile(&d65, &primaries, curves);
    cmsHTRANSFORM x = in && srgb ? cmsCreateTransform(in, TYPE_RGB_16, srgb, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC, 0)
                                 : nullptr;
    if (x) {
        out->assign(pixels * 3, 0.0);
        cmsDoTransform(x, rgb, out->data(), cmsUInt32Number(pixels));
        cmsDeleteTransform(x);
    }
    if (srgb) cmsCloseProfile(srgb);
    if (in) cmsCloseProfile(in);
    cmsFreeToneCurve(linear);
    return x != nullptr;
}

// A 16-bit RGB TIFF with an ICC profile, in linear sRGB; its stored samples also in *stored when given.
inline bool linearSRGBFromTiff(const std::filesystem::path& path, uint32_t* width, uint32_t* height,
                               std::vector<double>* out, std::vector<uint16_t>* stored = nullptr) {
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    uint16_t bits = 0, spp = 0, config = 0;
    uint32_t iccLength = 0;
    void* icc = nullptr;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &config);
    const bool hasProfile = TIFFGetField(t, TIFFTAG_ICCPROFILE, &iccLength, &icc) == 1;
    bool ok = bits == 16 && spp == 3 && config == PLANARCONFIG_CONTIG && hasProfile;
    std::vector<uint16_t> samples(ok ? size_t(*width) * *height * 3 : 0);
    for (uint32_t y = 0; ok && y < *height; ++y) ok = TIFFReadScanline(t, samples.data() + size_t(y) * *width * 3, y) == 1;
    ok = ok && linearSRGB(samples.data(), size_t(*width) * *height, icc, iccLength, out);
    TIFFClose(t);
    if (ok && stored) *stored = std::move(samples);
    return ok;
}

struct BlockFit {
    double relative = 0;  // mean |gain a + offset - b| over the block means, over b's mean
    double gain = 0, offset = 0;
};

// The least-squares gain and offset that take the block means ma to mb (same length, same order), and
// what remains.
inline BlockFit fitBlockMeans(const std::vector<double>& ma, const std::vector<double>& mb) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const double n = double(ma.size());
    for (size_t i = 0; i < ma.size(); ++i) {
        sx += ma[i];
        sy += mb[i];
        sxx += ma[i] * ma[i];
        sxy += ma[i] * mb[i];
    }
    BlockFit fit;
    fit.gain = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    fit.offset = (sy - fit.gain * sx) / n;
    double diff = 0;
    for (size_t i = 0; i < ma.size(); ++i) diff += std::abs(fit.gain * ma[i] + fit.offset - mb[i]);
    fit.relative = diff / n / (sy / n);
    return fit;
}

// Two w x h linear RGB images by their 8 x 8 block means, channel by channel, after the least-squares
// gain and offset that take a's block means to b's.
inline BlockFit blockMeanFit(const std::vector<double>& a, const std::vector<double>& b, uint32_t w, uint32_t h) {
    std::vector<double> ma, mb;
    for (uint32_t by = 0; by + 8 <= h; by += 8)
        for (uint32_t bx = 0; bx + 8 <= w; bx += 8)
            for (uint32_t c = 0; c < 3; ++c) {
                double sa = 0, sb = 0;
                for (uint32_t y = by; y < by + 8; ++y)
                    for (uint32_t x = bx; x < bx + 8; ++x) {
                        sa += a[(size_t(y) * w + x) * 3 + c];
                        sb += b[(size_t(y) * w + x) * 3 + c];
                    }
                ma.push_back(sa / 64);
                mb.push_back(sb / 64);
            }
    return fitBlockMeans(ma, mb);
}

}  // namespace telmora::testing
