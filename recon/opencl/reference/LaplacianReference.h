#pragma once
// Plain C++ forms of the luminance pyramid's kernels (program "Laplacian"), pixel by pixel, for comparing
// the device's results and for timing them. Planes are row-major with rows their widths; luminance planes
// uint16_t, details int16_t, the gradient mask Q12 (larger values count as 4096), amounts Q12. The weights
// are the six of PyramidWeights.h.

#include <array>
#include <cstdint>
#include <vector>

using pyramidWeights_t = std::array<int32_t, 6>;

// A plane with its size (rows are the width).
template <typename T>
struct pyramidPlane_s {
    const T* data;
    int32_t width, height;
};
using pyramidLevel_s = pyramidPlane_s<uint16_t>;
using pyramidDetail_s = pyramidPlane_s<int16_t>;

// One coarse pixel: the 5 x 5 binomial mean of the fine plane around fine pixel (2i, 2j).
int32_t referencePyramidReducePixel(const pyramidLevel_s& fine, int32_t i, int32_t j, const pyramidWeights_t& w);
// The coarser plane expanded to fine pixel (x, y).
int32_t referencePyramidExpandPixel(const pyramidLevel_s& coarse, int32_t x, int32_t y, const pyramidWeights_t& w);

// The per-pixel arithmetic after the expansion: u is the expanded coarse value, m the mask sample.
int32_t referenceAddThroughMask(int32_t u, int32_t detail, int32_t smoothed, int32_t m, int32_t keepQ12,
                                int32_t contrastQ12, int32_t interpolantQ12);
int32_t referenceAddThroughMask2(int32_t u, int32_t detail, int32_t m, int32_t keepQ12, int32_t sharpenQ12,
                                 int32_t blendQ12);
int32_t referenceAddThroughMask3(int32_t u, int32_t detail, int32_t smoothed, int32_t m, int32_t addQ12,
                                 int32_t sharpenQ12, int32_t interpolantQ12);
int32_t referenceAddWithOverdrive(int32_t u, int32_t detail, int32_t contrastQ12);
int32_t referenceSharpenThroughMask(int32_t lum, int32_t u, int32_t m, int32_t sharpenQ12);
// The luminance of the sharpen-details gather: u + (lum - u)(1 - blend + m (blend + sharpen)).
int32_t referenceSharpenDetailsThroughMask(int32_t lum, int32_t u, int32_t m, int32_t sharpenQ12, int32_t blendQ12);

// Whole planes: the coarse plane of cw x ch, the fine outputs of the detail's (or the luminance's) size.
std::vector<uint16_t> referencePyramidReduce(const pyramidLevel_s& fine, int32_t cw, int32_t ch,
                                             const pyramidWeights_t& w);
std::vector<int16_t> referenceExpandAndMakeDetails(const pyramidLevel_s& coarse, const pyramidLevel_s& fine,
                                                   const pyramidWeights_t& w);
std::vector<uint16_t> referenceExpandAndAddDetailsThroughGradientMask(const pyramidLevel_s& coarse,
                                                                      const pyramidDetail_s& detail,
                                                                      const int16_t* smoothed, const uint16_t* mask,
                                                                      const pyramidWeights_t& w, int32_t keepQ12,
                                                                      int32_t contrastQ12, int32_t interpolantQ12);
std::vector<uint16_t> referenceExpandAndAddDetailsThroughGradientMask2(const pyramidLevel_s& coarse,
                                                                       const pyramidDetail_s& detail,
                                                                       const uint16_t* mask, const pyramidWeights_t& w,
                                                                       int32_t keepQ12, int32_t sharpenQ12,
                                                                       int32_t blendQ12);
std::vector<uint16_t> referenceExpandAndAddDetailsThroughGradientMask3(const pyramidLevel_s& coarse,
                                                                       const pyramidDetail_s& detail,
                                                                       const int16_t* smoothed, const uint16_t* mask,
                                                                       const pyramidWeights_t& w, int32_t addQ12,
                                                                       int32_t sharpenQ12, int32_t interpolantQ12);
std::vector<uint16_t> referenceExpandAndAddDetailsWithOverdrive(const pyramidLevel_s& coarse,
                                                                const pyramidDetail_s& detail,
                                                                const pyramidWeights_t& w, int32_t contrastQ12);
std::vector<uint16_t> referenceExpandAndSharpenThroughGradientMask(const pyramidLevel_s& coarse,
                                                                   const pyramidLevel_s& lum, const uint16_t* mask,
                                                                   const pyramidWeights_t& w, int32_t sharpenQ12);

// Kernels 42-45: the sharpened luminance (the details form with blendQ12, or the plain form of kernel 41)
// gathered with the half-size RGB hrgb (coarse's size, rows of 3 coarse.width samples) as the noise
// reduction's gather does; the result has lum's size, rows of 3 lum.width samples.
std::vector<uint16_t> referenceExpandAndSharpenThroughGradientMaskGather(const pyramidLevel_s& coarse,
                                                                         const pyramidLevel_s& lum,
                                                                         const uint16_t* mask, const uint16_t* hrgb,
                                                                         const pyramidWeights_t& w, int32_t sharpenQ12,
                                                                         bool detailsForm, int32_t blendQ12,
                                                                         const float iweights[3]);
