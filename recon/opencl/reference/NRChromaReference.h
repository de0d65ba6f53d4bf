#pragma once
// Plain C++ forms of the noise reduction's split into luminance and half-size RGB (program ScatterGather), the
// chroma power blur over diamonds (power_blur_NR_V2) and the fine-grain noise step (Detail), for comparing the
// device's results. Planes are rows of samples; RGB planes interleave three samples per pixel.

#include <cstdint>
#include <vector>

// The half-size plane of a w x h tile: floor(w / 2) rounded up to a multiple of 8, likewise for the height.
int32_t nrHalfPlaneSize(int32_t fullSize);

// The weights of the scatter and the gather in fixed point (Q24), made from the float arguments as the kernels
// make them: the scatter limits W to 0..4, the gather takes 1 / iW from iW limited to 0.25..2^20.
struct nrLuminanceWeights_s {
    int64_t q[3];
};
nrLuminanceWeights_s nrScatterWeights(const float w[3]);
nrLuminanceWeights_s nrGatherWeights(const float iw[3]);

// Luminance of one RGB pixel: sum of W x C in Q24, rounded, limited to 65535.
uint16_t nrLuminance(const uint16_t rgb[3], const nrLuminanceWeights_s& w);

// The gather of one full-size pixel from its luminance y and the 9-3-3-1 weighted sum s16 (16 times the
// interpolated half-size RGB): the colour of s16 scaled to the luminance y, which is taken as the interpolated
// chroma's own luminance wherever that lies within half a level of y (so flat colours come back unchanged),
// fading back to y itself at one level. A black chroma gives grey of luminance y.
void nrGatherPixel(uint16_t y, const int64_t s16[3], const nrLuminanceWeights_s& w, uint16_t out[3]);

// The 9-3-3-1 sum of the half-size pixels around full-size pixel (x, y) (clamped to the hw x hh plane, which
// must not be empty), 16 times the interpolated colour.
void nrHalfSizeSum16(const uint16_t* hrgb, int32_t hw, int32_t hh, int32_t hrgbRow, int32_t x, int32_t y,
                     int64_t s16[3]);

struct nrScatterResult_s {
    std::vector<uint16_t> y;     // w x h
    std::vector<uint16_t> hrgb;  // nrHalfPlaneSize(w) x nrHalfPlaneSize(h) x 3
};
// Kernels 0 / 1: rgb has rows of 3 w samples.
nrScatterResult_s referenceNRScatter(const uint16_t* rgb, int32_t w, int32_t h, const float weights[3]);
// Kernels 11 / 12: y is w x h, hrgb nrHalfPlaneSize(w) x nrHalfPlaneSize(h) x 3; the result is w x h x 3.
std::vector<uint16_t> referenceNRGather(const uint16_t* y, const uint16_t* hrgb, int32_t w, int32_t h,
                                        const float iweights[3]);

// The despeckle arguments of the second power-blur pass, as the host passes them.
struct nrDespeckle_s {
    int32_t enabled, countThreshold, luminanceThreshold, differenceQ6, averageCloseIn;
};
// Kernels 2-9: one pass at diamond scale 1, 3, 7 or 14 over a w x h plane of RGB pixels (rows of 3 w samples);
// despeckle only for the second pass (null: off).
std::vector<uint16_t> referenceNRPowerBlur(const uint16_t* in, int32_t w, int32_t h, int32_t scale,
                                           int32_t threshold, const nrDespeckle_s* despeckle);

// Kernel 46: noise holds signed values.
std::vector<uint16_t> referenceNRAddNoise(const uint16_t* y, const int16_t* noise, int32_t w, int32_t h,
                                          int32_t amountQ12);
