// The reconstruction paths measured with the engines' kit: ground truth mosaicked in the four Bayer layouts
// with black levels, channel gains and clipping, corrected (black subtracted, gains undone) and cut to the
// red-first phase the sub-tile padding gives the kernels, then run through the C++ references chained as
// the paths chain the kernels (the device kernels equal the references: ReconstructionKernels_test).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "recon/opencl/reference/ReconstructionReference.h"
#include "recon/opencl/tests/ReconstructionKernelSupport.h"
#include "testing/engines/EngineKit.h"

namespace {

namespace kit = telmora::engines;
using opencltest::hostNoiseTables;

// Bitmap types 0..3: G B / R G, G R / B G, B G / G R, R G / G B, and the first row and column that start a
// red-first cell.
constexpr uint32_t kLayouts[4] = {kit::kGBRG, kit::kGRBG, kit::kBGGR, kit::kRGGB};
constexpr int kFirstRow[4] = {1, 0, 1, 0}, kFirstColumn[4] = {0, 1, 1, 0};

constexpr float kScale = 32768.0f;
constexpr float kGains[3] = {0.5f, 1.0f, 0.25f};  // undone exactly by the factors 2, 1, 4
constexpr int32_t kNoiseFactor = 16384;

struct corrected_s {
    std::vector<uint16_t> mosaic;  // red first
    kit::image_s truth;            // the scene in corrected units
    int32_t w, h;
};

// The scene mosaicked in a layout, corrected as the black subtraction and premultiplication do, and cut.
corrected_s correctedMosaic(kit::sceneKind kind, int bitmapType, uint32_t w, uint32_t h, uint16_t white = 65535) {
    const kit::image_s scene = kit::makeScene(kind, w + 2, h + 2);
    kit::mosaicSpec_s settings;
    settings.pattern = kLayouts[bitmapType];
    const uint16_t blacks[4] = {1000, 1010, 990, 1005};
    std::copy(blacks, blacks + 4, settings.blacks);
    std::copy(kGains, kGains + 3, settings.gains);
    settings.white = white;
    settings.scale = kScale;
    const std::vector<uint16_t> raw = kit::mosaic(scene, settings);
    corrected_s out{std::vector<uint16_t>(size_t(w) * h), kit::image_s(w, h, 3), int32_t(w), int32_t(h)};
    const int64_t factorQ12[3] = {8192, 4096, 16384};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t sy = y + kFirstRow[bitmapType], sx = x + kFirstColumn[bitmapType];
            const int colour = kit::siteChannel(settings.pattern, 3, sy, sx);
            const int64_t v = int64_t(raw[size_t(sy) * (w + 2) + sx]) - blacks[2 * (sy & 1) + (sx & 1)];
            out.mosaic[size_t(y) * w + x] = uint16_t(std::clamp<int64_t>((v * factorQ12[colour] + 2048) >> 12, 0, 65535));
            for (int c = 0; c < 3; ++c) out.truth.at(x, y, c) = scene.at(sx, sy, c) * kScale;
        }
    return out;
}

kit::image_s asImage(const std::vector<uint16_t>& rgb, int32_t w, int32_t h) {
    return kit::fromRGB(rgb.data(), uint32_t(w), uint32_t(h), uint64_t(w) * 6, 16);
}

const int32_t kUnit[3] = {kUnitColourWeight, kUnitColourWeight, kUnitColourWeight};

kit::image_s standardPath(const corrected_s& c) {
    const reconstructionTables_s t = hostNoiseTables().view();
    const std::vector<uint16_t> g = referenceAdaptiveGreen(c.mosaic.data(), c.w, c.h, t, kNoiseFactor);
    return asImage(referenceRedBlue(c.mosaic.data(), g.data(), c.w, c.h, kUnit, false), c.w, c.h);
}

kit::image_s onePassPath(const corrected_s& c) {
    return asImage(referenceDemosaic(c.mosaic.data(), c.w, c.h, hostNoiseTables().view(), kNoiseFactor,
                                     kHostDemosaicArguments),
                   c.w, c.h);
}

const powerBlurArguments_s kBlur = {int32_t(1311 * 1311), 2, 6, 0, 2.5f};

kit::image_s moirePath(const corrected_s& c) {
    return asImage(referenceMoirePath(c.mosaic.data(), c.w, c.h, hostNoiseTables().view(), kBlur, nullptr,
                                      kNoiseFactor, kUnit, false),
                   c.w, c.h);
}

// The mean distance of the colour differences (red and blue against green) from the truth's.
double falseColour(const kit::image_s& out, const kit::image_s& truth, uint32_t margin) {
    double sum = 0;
    uint64_t n = 0;
    for (uint32_t y = margin; y + margin < out.height; ++y)
        for (uint32_t x = margin; x + margin < out.width; ++x) {
            for (int c : {0, 2})
                sum += std::abs((out.at(x, y, c) - out.at(x, y, 1)) - (truth.at(x, y, c) - truth.at(x, y, 1)));
            ++n;
        }
    return sum / double(n);
}

struct path_s {
    const char* name;
    kit::image_s (*run)(const corrected_s&);
};
const path_s kPaths[] = {{"standard", standardPath}, {"one-pass", onePassPath}};

// The kit's bilinear demosaic rounded to 16-bit samples as every path's output is.
kit::image_s bilinear16(const corrected_s& c) {
    kit::image_s b = kit::bilinearDemosaic(c.mosaic, uint32_t(c.w), uint32_t(c.h), kit::kRGGB);
    for (float& v : b.v) v = std::round(v);
    return b;
}

TEST(ReconstructionQuality, FlatFieldsAreExactAndGreyStaysGrey) {
    for (int type = 0; type < 4; ++type)
        for (uint16_t white : {uint16_t(65535), uint16_t(20000)})  // 20000: green clips
            for (const path_s& p : kPaths) {
                SCOPED_TRACE(std::string(p.name) + " type " + std::to_string(type) + " white " + std::to_string(white));
                const corrected_s c = correctedMosaic(kit::sceneKind::flat, type, 48, 32, white);
                const kit::image_s out = p.run(c);
                // Every pixel carries its colour's corrected level.
                float level[3] = {-1, -1, -1};
                for (int32_t y = 0; y < c.h; ++y)
                    for (int32_t x = 0; x < c.w; ++x)
                        level[kit::siteChannel(kit::kRGGB, 3, y, x)] = c.mosaic[size_t(y) * c.w + x];
                size_t off = 0;
                for (int32_t y = 0; y < c.h; ++y)
                    for (int32_t x = 0; x < c.w; ++x)
                        for (int ch = 0; ch < 3; ++ch) off += out.at(x, y, ch) != level[ch];
                EXPECT_EQ(off, 0u);
            }
    // The moire path as well (its blur goes through the square-root domain and back).
    for (int type = 0; type < 4; ++type)
        for (uint16_t white : {uint16_t(65535), uint16_t(20000)}) {
            const corrected_s c = correctedMosaic(kit::sceneKind::flat, type, 48, 32, white);
            const kit::image_s out = moirePath(c);
            float level[3] = {-1, -1, -1};
            for (int32_t y = 0; y < 2; ++y)
                for (int32_t x = 0; x < 2; ++x) level[kit::siteChannel(kit::kRGGB, 3, y, x)] = c.mosaic[size_t(y) * c.w + x];
            size_t off = 0;
            for (int32_t y = 0; y < c.h; ++y)
                for (int32_t x = 0; x < c.w; ++x)
                    for (int ch = 0; ch < 3; ++ch) off += out.at(x, y, ch) != level[ch];
            EXPECT_EQ(off, 0u) << "moire type " << type << " white " << white;
        }
    // A grey whose corrected levels agree exactly: every pixel has R = G = B.
    for (int type = 0; type < 4; ++type) {
        corrected_s c = correctedMosaic(kit::sceneKind::flat, type, 32, 32);
        std::fill(c.mosaic.begin(), c.mosaic.end(), uint16_t(16384));
        for (const path_s& p : kPaths) {
            const kit::image_s out = p.run(c);
            for (float v : out.v) ASSERT_EQ(v, 16384.0f) << p.name << " type " << type;
        }
        const kit::image_s out = moirePath(c);
        for (float v : out.v) ASSERT_EQ(v, 16384.0f) << "moire type " << type;
    }
}

TEST(ReconstructionQuality, EdgesBeatBilinearAndRampsDoNotLose) {
    struct Case {
        kit::sceneKind kind;
        const char* name;
        double margin;  // dB above the bilinear at least
    } cases[] = {{kit::sceneKind::angledEdge, "edge", 3.0}, {kit::sceneKind::ramp, "ramp", 0.0}};
    for (const Case& k : cases)
        for (int type = 0; type < 4; ++type) {
            const corrected_s c = correctedMosaic(k.kind, type, 160, 128);
            const double bilinear = kit::psnr(bilinear16(c), c.truth, kScale, 4);
            for (const path_s& p : kPaths) {
                const double ours = kit::psnr(p.run(c), c.truth, kScale, 4);
                EXPECT_GE(ours, bilinear + k.margin) << p.name << " " << k.name << " type " << type;
                std::printf("%s %s type %d: %.2f dB, bilinear %.2f dB\n", p.name, k.name, type, ours, bilinear);
            }
        }
}

TEST(ReconstructionQuality, MoireSuppressionShowsLessFalseColourOnTheZonePlate) {
    for (int type = 0; type < 4; ++type) {
        const corrected_s c = correctedMosaic(kit::sceneKind::zonePlate, type, 192, 192);
        const double standard = falseColour(standardPath(c), c.truth, 8), moire = falseColour(moirePath(c), c.truth, 8);
        const double bilinear = falseColour(bilinear16(c), c.truth, 8);
        EXPECT_LT(moire, standard) << "type " << type;
        std::printf("zone plate type %d: false colour moire %.1f, standard %.1f, bilinear %.1f\n", type, moire, standard,
                    bilinear);
    }
}

// What a path reads around a pixel stays inside the driver's margin: changing every sample farther than
// the margin from a rectangle leaves the rectangle's result unchanged.
TEST(ReconstructionQuality, EveryPathStaysWithinItsMargin) {
    const int32_t w = 160, h = 144;
    const std::vector<uint16_t> a = opencltest::randomMosaic(w, h, 21);
    const reconstructionTables_s t = hostNoiseTables().view();
    const powerBlurArguments_s widest = {int32_t(1311 * 1311), 36, 36, 1, 2.5f};  // radius at its limit
    struct Case {
        const char* name;
        int32_t margin;
        std::vector<uint16_t> (*run)(const std::vector<uint16_t>&, int32_t, int32_t, const reconstructionTables_s&,
                                     const powerBlurArguments_s&);
    } cases[] = {
        {"standard", 16,
         [](const std::vector<uint16_t>& m, int32_t w, int32_t h, const reconstructionTables_s& t,
            const powerBlurArguments_s&) {
             const std::vector<uint16_t> g = referenceAdaptiveGreen(m.data(), w, h, t, kNoiseFactor);
             return referenceRedBlue(m.data(), g.data(), w, h, kUnit, false);
         }},
        {"one-pass", 16,
         [](const std::vector<uint16_t>& m, int32_t w, int32_t h, const reconstructionTables_s& t,
            const powerBlurArguments_s&) {
             return referenceDemosaic(m.data(), w, h, t, kNoiseFactor, kHostDemosaicArguments);
         }},
        {"moire", 32,
         [](const std::vector<uint16_t>& m, int32_t w, int32_t h, const reconstructionTables_s& t,
            const powerBlurArguments_s& blur) {
             return referenceMoirePath(m.data(), w, h, t, blur, nullptr, kNoiseFactor, kUnit, false);
         }},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> b = opencltest::randomMosaic(w, h, 22);
        for (int32_t y = c.margin; y < h - c.margin; ++y)
            for (int32_t x = c.margin; x < w - c.margin; ++x) b[size_t(y) * w + x] = a[size_t(y) * w + x];
        // The rectangle whose inputs agree up to the margin.
        const std::vector<uint16_t> ra = c.run(a, w, h, t, widest), rb = c.run(b, w, h, t, widest);
        size_t differ = 0, outside = 0;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const bool inside = y >= 2 * c.margin && y < h - 2 * c.margin && x >= 2 * c.margin && x < w - 2 * c.margin;
                for (int ch = 0; ch < 3; ++ch) {
                    const bool d = ra[(size_t(y) * w + x) * 3 + ch] != rb[(size_t(y) * w + x) * 3 + ch];
                    (inside ? differ : outside) += d;
                }
            }
        EXPECT_EQ(differ, 0u) << c.name;
        EXPECT_GT(outside, 0u) << c.name;  // the change did reach the results near it
    }
}

}  // namespace
