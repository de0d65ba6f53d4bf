#pragma once
// Scenes with known truth for demosaic checks, and the mosaicker that turns them into the 16-bit
// samples of a Bayer or X-Trans sensor (any of the four or eighteen layouts, a black level of its own per
// site, optional Gaussian noise).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace telmora::testing {

// Linear RGB, three floats per pixel, rows top-down.
struct RgbImage {
    uint32_t width = 0, height = 0;
    std::vector<float> rgb;

    RgbImage() = default;
    RgbImage(uint32_t w, uint32_t h) : width(w), height(h), rgb(size_t(w) * h * 3, 0.0f) {}
    float* at(uint32_t x, uint32_t y) { return rgb.data() + (size_t(y) * width + x) * 3; }
    const float* at(uint32_t x, uint32_t y) const { return rgb.data() + (size_t(y) * width + x) * 3; }
};

// Linear values between 0.01 and 0.9: a band of colour ramps (grey, hue and vertical), a row of
// two-colour edges at angles from 0 to 165 degrees, a low-saturation zone plate and a field of thin
// lines at several angles. Edges and lines are anti-aliased by supersampling.
RgbImage demosaicTestScene(uint32_t width, uint32_t height);
// One colour everywhere.
RgbImage flatScene(uint32_t width, uint32_t height, float r, float g, float b);

// The four Bayer layouts, named by their top-left 2x2 cell read row by row.
enum class BayerLayout { RGGB, GRBG, GBRG, BGGR };
inline constexpr BayerLayout kBayerLayouts[] = {BayerLayout::RGGB, BayerLayout::GRBG, BayerLayout::GBRG, BayerLayout::BGGR};
const char* bayerLayoutName(BayerLayout layout);
// The CFA pattern code of the layout.
uint32_t bayerPatternCode(BayerLayout layout);
// Site of sensor pixel (x, y) (rows top-down): 0 red, 1 the green of the red row, 2 the green of the
// blue row, 3 blue.
int bayerSite(BayerLayout layout, uint32_t x, uint32_t y);
// Colour channel (0 red, 1 green, 2 blue) of a site.
inline int siteChannel(int site) { return site == 0 ? 0 : (site == 3 ? 2 : 1); }

// The eighteen 6x6 X-Trans layouts, codes 0x81818180 to 0x81818191: layout n is the first one moved left
// by n mod 6 columns and up by n / 6 rows.
inline constexpr uint32_t kXTransFirstCode = 0x81818180u;
// Colour channel of sensor pixel (x, y) (rows top-down) in layout `code`.
int xtransChannel(uint32_t code, uint32_t x, uint32_t y);
// The 36 colours of a layout row by row (0 red, 1 green, 2 blue), as a DNG CFAPattern holds them.
std::array<uint8_t, 36> xtransPattern(uint32_t code);

struct MosaicSpec {
    BayerLayout layout = BayerLayout::RGGB;
    uint32_t xtransCode = 0;  // an X-Trans layout instead of `layout`; blacks R, G, -, B
    std::array<double, 4> blacks{};  // per site (R, G of red row, G of blue row, B), 16-bit units
    double whiteRange = 16383.0;     // white minus black, 16-bit units
    double noise = 0.0;              // standard deviation of added Gaussian noise, in white-range units
    uint32_t seed = 1;
};

// sample = black of the site + value x whiteRange (+ noise), rounded and kept within 0..65535.
std::vector<uint16_t> mosaicOf(const RgbImage& scene, const MosaicSpec& spec);

// Peak signal-to-noise ratio (peak 1) of b against a over the pixels at least `border` from the edge,
// all three channels.
double psnr(const RgbImage& a, const RgbImage& b, uint32_t border = 0);

}  // namespace telmora::testing
