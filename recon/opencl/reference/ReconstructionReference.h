#pragma once
// Plain C++ forms of the reconstruction kernels of the Bayer paths (the programs half_size_image,
// high_frequency, half_size_perceptual, power_blur, AdaptiveNormalization2_GPU, adaptive_normalizationGPU
// and RedBlueReconstruction2_GPU), for comparing the device's results and for timing them. Mosaics are
// width x height samples with red at even rows and columns; colour planes are interleaved RGB.

#include <cstdint>
#include <vector>

struct reconstructionGreenParams_s {
    int32_t useHorizontal, useVertical, laplace, noise, laplaceWeight, clampSlack, clampOn, equalRatio, floorRed,
        floorBlue;
};
// The parameters of the standard path's green.
inline constexpr reconstructionGreenParams_s kStandardGreenParams = {1, 1, 1, 1, 4096, 0, 1, 865, 149, 145};
inline constexpr int32_t kStandardDiagonalFloor = 143;
inline constexpr int32_t kUnitColourWeight = 4095;

// The noise tables the kernels read (65536 entries each; the high-frequency table as float).
struct reconstructionTables_s {
    const uint16_t* greenNoise;           // linear sigma by square-root-domain level
    const uint16_t* perceptual;           // square-root-domain level of a linear level
    const uint16_t* noisePerceptual[3];   // red, green, blue perceptual widths
    const int32_t* reciprocal2;           // 100 entries
    const float* highFrequency;           // by linear level
};

// The by-value arguments of the one-pass demosaic in the host's order after the noise factor.
struct demosaicArguments_s {
    int32_t a[7];
    int32_t weights[3];
    uint8_t outputHalf;
    int32_t c[4];
};
// The values the host passes.
inline constexpr demosaicArguments_s kHostDemosaicArguments = {
    {1, 1, 1, 1, 4096, 0, 1}, {kUnitColourWeight, kUnitColourWeight, kUnitColourWeight}, 0, {865, 149, 143, 145}};

// The half float nearest to v / 65535.
uint16_t referenceHalfOfLevel(uint32_t v);

// Green planes: kernels 28 / 29 (standard parameters), 31, and the green of the one-pass demosaic.
std::vector<uint16_t> referenceAdaptiveGreen(const uint16_t* mosaic, int32_t width, int32_t height,
                                             const reconstructionTables_s& t, int32_t noiseFactor,
                                             const reconstructionGreenParams_s& p = kStandardGreenParams);
std::vector<uint16_t> referenceSimpleGreen(const uint16_t* mosaic, int32_t width, int32_t height,
                                           const reconstructionTables_s& t, int32_t noiseFactor, int32_t method);
// Kernel 32 (and 33 with unit weights and 16-bit output).
std::vector<uint16_t> referenceRedBlue(const uint16_t* mosaic, const uint16_t* green, int32_t width, int32_t height,
                                       const int32_t weights[3], bool outputHalf);
// Kernel 35.
std::vector<uint16_t> referenceDemosaic(const uint16_t* mosaic, int32_t width, int32_t height,
                                        const reconstructionTables_s& t, int32_t noiseFactor,
                                        const demosaicArguments_s& a);

// The moire path. Half-size planes are (width / 2) x (height / 2) pixels of three samples, the
// high-frequency plane one sample per pixel.
struct powerBlurArguments_s {
    int32_t highFrequencyThreshold, iradius, maxradius, noAntiAliasingFilter;
    float noiseFactor;
};
// The noise model of the generic forms (red, green, blue entries of the six vectors); null: the tables.
struct powerBlurModel_s {
    float ifactor[3], black[3], dark2[3], a[3], b[3], c[3];
};
enum class powerBlurPass { square, horizontal, vertical };

// Kernels 16 / 17.
std::vector<uint16_t> referenceHalfSizeImage(const uint16_t* mosaic, int32_t width, int32_t height);
// Kernels 18 / 19.
std::vector<uint16_t> referenceHighFrequency(const uint16_t* mosaic, int32_t width, int32_t height,
                                             const float* highFrequencyTable);
// Kernels 20 / 21 (any plane of samples).
std::vector<uint16_t> referencePerceptual(const std::vector<uint16_t>& half, const uint16_t* perceptualTable);
// Kernels 22-27: the pass over a half-size plane of hw x hh pixels.
std::vector<uint16_t> referencePowerBlur(powerBlurPass pass, const uint16_t* in, const uint16_t* hf, int32_t hw,
                                         int32_t hh, const powerBlurArguments_s& a, const powerBlurModel_s* model,
                                         const reconstructionTables_s& t);
// Kernel 30.
std::vector<uint16_t> referenceMoireGreen(const uint16_t* mosaic, const uint16_t* blurred, int32_t width,
                                          int32_t height, const uint16_t* greenNoise, int32_t noiseFactor);
// Kernel 36.
std::vector<uint16_t> referenceMonochromeNoise(const uint16_t* rgb, const uint16_t* blurred, int32_t width,
                                               int32_t height, const int32_t weights[3], bool outputHalf);
// The whole moire path as the kernels chain (the generic power blur with a model, else the table forms).
std::vector<uint16_t> referenceMoirePath(const uint16_t* mosaic, int32_t width, int32_t height,
                                         const reconstructionTables_s& t, const powerBlurArguments_s& a,
                                         const powerBlurModel_s* model, int32_t noiseFactor, const int32_t weights[3],
                                         bool outputHalf);
