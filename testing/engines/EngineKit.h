#pragma once
// The test kit of the reconstruction engines: ground-truth scenes in linear light, a mosaicker for the
// colour-filter layouts the engines read (Bayer in four phases, X-Trans, EXR CMOS, SuperCCD, four-channel) with
// per-site black levels, channel gains and clipping, and the references an engine is measured against
// (bilinear demosaic, 2x2 binning, cell averages, PSNR).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace telmora::engines {

// Interleaved linear samples, channels per pixel; scene values are nominally 0..1.
struct image_s {
    uint32_t width = 0, height = 0, channels = 3;
    std::vector<float> v;

    image_s() = default;
    image_s(uint32_t w, uint32_t h, uint32_t c) : width(w), height(h), channels(c), v(size_t(w) * h * c, 0.0f) {}
    float& at(uint32_t x, uint32_t y, uint32_t c) { return v[(size_t(y) * width + x) * channels + c]; }
    float at(uint32_t x, uint32_t y, uint32_t c) const { return v[(size_t(y) * width + x) * channels + c]; }
};

enum class sceneKind {
    flat,        // one colour
    ramp,        // smooth colour ramps along both axes
    angledEdge,  // a light and a dark colour split by a line at 20 degrees, anti-aliased
    zonePlate,   // concentric rings up to a quarter of the sampling rate, slightly coloured
    thinLines,   // one-pixel lines across, down and diagonal on a coloured ground
};

// A scene of the size (4 channels: the fourth a mixture of the first three); values in 0.05..0.95.
image_s makeScene(sceneKind kind, uint32_t width, uint32_t height, uint32_t channels = 3);
// The mean of every cell x cell block: the truth a half-size engine aims at.
image_s cellAverage(const image_s& scene, uint32_t cell = 2);

// CFA layouts by pattern code: the four Bayer codes, 0x81818180..0x81818191 X-Trans, exrCMOSPattern(27..30)
// EXR CMOS, 0x77CE77EC and 0xDDB3DD3B SuperCCD, any other code with four channels a four-channel layout of
// 2-bit codes.
constexpr uint32_t kRGGB = 0x94949494, kBGGR = 0x16161616, kGRBG = 0x61616161, kGBRG = 0x49494949;
constexpr uint32_t kBayerPhases[4] = {kRGGB, kGRBG, kGBRG, kBGGR};
constexpr uint32_t kXTrans0 = 0x81818180;
constexpr uint32_t kSuperCCDA = 0x77CE77EC, kSuperCCDB = 0xDDB3DD3B;
constexpr uint32_t kFourChannel = 0xE4E4E4E4;  // sites 0, 1, 2, 3 of every cell: channels 0, 1, 2, 3
// EXR CMOS by bitmapType 27..30: a cell two columns wide and four rows high whose rows read B G, B G, G R,
// G R, starting at image row rowOffset and column columnOffset before the image's origin (27: 0, 1;
// 28: 2, 0; 29: 0, 0; 30: 2, 1), as the sub-tile padding aligns it.
constexpr uint32_t exrCMOSPattern(int bitmapType) { return 0xEC000000u | uint32_t(bitmapType & 0xFF); }

// The channel a site records; -1 for the empty sites of the SuperCCD layouts.
int siteChannel(uint32_t pattern, uint32_t channels, int64_t row, int64_t column);

struct mosaicSpec_s {
    uint32_t pattern = kRGGB;
    uint32_t channels = 3;              // 4 for a four-channel layout
    uint16_t blacks[4] = {0, 0, 0, 0};  // Bayer and four-channel: per 2x2 site; else per channel
    float gains[4] = {1, 1, 1, 1};      // per channel
    uint16_t white = 65535;             // samples clip here
    float scale = 0;                    // raw units of a scene value 1 at gain 1 (0: white - largest black)
};

// One sample per scene pixel: black + value x scale x gain, rounded and clipped (empty sites 0).
std::vector<uint16_t> mosaic(const image_s& scene, const mosaicSpec_s& spec);

// The scene read bilinearly at (x0 + X stepX, y0 + Y stepY) for the pixels (X, Y) of a width x height grid
// (positions outside take the nearest pixel): the truth of a resampled output on a smooth scene.
image_s sampledOnGrid(const image_s& scene, uint32_t width, uint32_t height, double x0, double y0, double stepX,
                      double stepY);

// References on a Bayer mosaic of linear samples (no black, unit gains), values in raw units.
image_s bilinearDemosaic(const std::vector<uint16_t>& mosaic, uint32_t width, uint32_t height, uint32_t pattern);
image_s binning2x2(const std::vector<uint16_t>& mosaic, uint32_t width, uint32_t height, uint32_t pattern);
// The bilinear demosaic of a whole sensor's samples (rows rowSamples apart) less a black per 2x2 site (row by
// row), clipped to 0..65535, cut to the window of width x height at (left, top).
image_s bilinearWindow(const uint16_t* samples, uint64_t rowSamples, uint32_t sensorWidth, uint32_t sensorHeight,
                       uint32_t pattern, const float siteBlacks[4], uint32_t left, uint32_t top, uint32_t width,
                       uint32_t height);

// Interleaved RGB of 16 or 8 bits per sample as an image (values as stored).
image_s fromRGB(const void* pixels, uint32_t width, uint32_t height, uint64_t rowBytes, uint32_t bits);
// The image times a factor.
image_s scaled(const image_s& image, float factor);

// PSNR in dB of a against b over the first three channels, leaving a margin of pixels on every side.
double psnr(const image_s& a, const image_s& b, double peak, uint32_t margin = 0);
// The largest absolute difference over the first three channels inside the margin.
double largestDifference(const image_s& a, const image_s& b, uint32_t margin = 0);

// Against a reference rendered by another program: the shift (within reach pixels) at which its green
// agrees best with ours, and the PSNR of ours read there after one least-squares gain per channel (peak:
// the reference's largest value).
void referenceOffset(const image_s& ours, const image_s& reference, int reach, int& dx, int& dy);
double gainFittedPSNR(const image_s& ours, const image_s& reference, int dx, int dy, uint32_t margin);

}  // namespace telmora::engines
