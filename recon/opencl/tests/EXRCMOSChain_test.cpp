/*
 * Runs the whole EXR CMOS kernel sequence on synthetic mosaics and compares the RGB16 it writes
 * with results known beforehand. The kit renders a scene and its mosaic, subTileOf cuts the mosaic
 * where the colour cell starts, and runEXRChain processes the cut on a CPU device. A flat scene
 * must come out exactly flat at a precomputed level; a ramp must come close to the scene sampled
 * on the output grid. The ramp test needs cellOrigin twice, for the cut and for the truth, and
 * both must agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "recon/opencl/HostTables.h"
#include "recon/opencl/tests/EXRCMOSKernelSupport.h"
#include "recon/opencl/tests/OpenCLTestSupport.h"
#include "testing/engines/EngineKit.h"

namespace {

using namespace opencltest;
namespace kit = telmora::engines;

// The first row and column of the image at which the EXR CMOS cell of the bitmap type starts.
struct origin_s {
    uint32_t row, column;
};
// bitmapType must be 27 to 30, because it indexes the table after 27 is subtracted. The modulo
// turns a zero offset back into zero: type 28 has {2, 0}, which gives row (4 - 2) % 4 = 2 and
// column (2 - 0) % 2 = 0.
origin_s cellOrigin(int bitmapType) {
    static const origin_s kOffsets[4] = {{0, 1}, {2, 0}, {0, 0}, {2, 1}};
    const origin_s o = kOffsets[bitmapType - 27];
    return {(4 - o.row) % 4, (2 - o.column) % 2};
}

// The kit's mosaic of the scene in the layout of the bitmap type, cut at the cell's start: the sub-tile the
// padding hands the kernels.
std::vector<uint16_t> subTileOf(const kit::image_s& scene, int bitmapType, const kit::mosaicSpec_s& base, int32_t w,
                                int32_t h) {
    kit::mosaicSpec_s spec = base;
    spec.pattern = kit::exrCMOSPattern(bitmapType);
    const std::vector<uint16_t> m = kit::mosaic(scene, spec);
    const origin_s o = cellOrigin(bitmapType);
    std::vector<uint16_t> tile(size_t(w) * size_t(h));
    // The cut can start at row 2 and column 1 and the copy checks no bounds, so the scene must be
    // at least w + 1 wide and h + 2 high. Mosaic rows lie scene.width samples apart, tile rows w.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            tile[size_t(y) * size_t(w) + size_t(x)] = m[size_t(y + int32_t(o.row)) * scene.width + size_t(x + int32_t(o.column))];
    return tile;
}

std::vector<int16_t> resampleBank(float sharpness) {
    reconstructionDataV4_s r{};
    r.resampleSharpness = sharpness;
    r.resamplePower = 1.0f;
    std::vector<int16_t> bank(kResampleEntries);
    computeResampleTable(r, bank.data());
    return bank;
}

// The steps are the inverse of the scales: at hs 0.7 each output column advances about 1.43 source
// columns. Weights of 16384 keep a flat field at its level, and the zeroed rest means no offsets
// and no lens correction.
exrResampleArgs_s unitResample(float hs, float vs) {
    exrResampleArgs_s a{};
    a.R = a.G = a.B = 16384;
    a.horizontalStep = 1.0f / hs;
    a.verticalStep = 1.0f / vs;
    a.scaleLimit = 1.0f;
    return a;
}

// Black 512/600/700 (R, G, B), gains 0.5, 1, 0.8 in the mosaic undone by the factors 2, 1, 1.25.
kit::mosaicSpec_s flatSpec() {
    kit::mosaicSpec_s spec;
    spec.blacks[0] = 512;
    spec.blacks[1] = 600;
    spec.blacks[2] = 700;
    spec.gains[0] = 0.5f;
    spec.gains[2] = 0.8f;
    spec.scale = 60000;
    return spec;
}

// The black and gain lists name the colours in the same order, so each sample loses its own black
// before it meets its own gain. Gains count in 4096ths: 8192 is 2 and 5120 is 1.25. The direction
// step sees raw samples and so gets blacks of its own, for red and blue the rounded mean (512 +
// 700 + 1) / 2 = 606.
exrChainSettings_s flatSettings(const kit::mosaicSpec_s& spec) {
    exrChainSettings_s s;
    const int32_t kR = spec.blacks[0], kG = spec.blacks[1], kB = spec.blacks[2];
    const int32_t gR = 8192, gG = 4096, gB = 5120;
    s.black = {kB, kG, kB, kG, kG, kR, kG, kR};
    s.gain = {gB, gG, gB, gG, gG, gR, gG, gR};
    s.directions = {1.0f, 1434, (kR + kB + 1) / 2, kG, 6144};
    return s;
}

// The scene is made 4 larger each way than this sub-tile, which covers the shifted start of the
// cut.
constexpr int32_t kW = 64, kH = 48;

TEST(EXRCMOSChain, FlatFieldsStayExactlyFlatInEveryLayoutAndSetting) {
    SKIP_WITHOUT_OPENCL();
    const kit::image_s scene = kit::makeScene(kit::sceneKind::flat, kW + 4, kH + 4);
    const kit::mosaicSpec_s spec = flatSpec();
    // The level each channel's corrected sample takes (the kit's rounding, then the gain's).
    int32_t expected[3];
    // In R, G, B order; these must stay equal to the gains in flatSettings.
    const int32_t gains[3] = {8192, 4096, 5120};
    for (int c = 0; c < 3; ++c) {
        // For a scene value of 0.5, red is round(512 + 15000) = 15512 in the mosaic and 15000 *
        // 8192 / 4096 = 30000 after the gain; blue is 24000 above its black and 24000 * 5120 /
        // 4096 = 30000. Pixel (0, 0) can stand for the whole scene because the scene is flat.
        const double raw = std::round(spec.blacks[c] + double(scene.at(0, 0, uint32_t(c))) * spec.scale * spec.gains[c]);
        expected[c] = int32_t((int64_t(raw - spec.blacks[c]) * gains[c] + 2048) >> 12);
    }
    struct setting_s {
        const char* name;
        void (*apply)(exrChainSettings_s&);
    };
    const setting_s settings[] = {
        {"plain", [](exrChainSettings_s&) {}},
        {"every optional step", [](exrChainSettings_s& s) {
             s.highlightRecovery = true;
             s.highlight = {48000, 48000, 48000, 65535, {60000, 60000, 60000, 0}, {48000, 48000, 48000, 0}, 60000, 48000};
             s.despeckle = true;
             s.copyRaw = 0;
             s.greenSmoothing = true;
             s.defringe = true;
             s.colourSmoothing = true;
         }},
        {"plain red and blue, despeckle method 0", [](exrChainSettings_s& s) {
             s.redBlue.dumbOnly = 1;
             s.despeckle = true;
             s.despeckleMethod = 0;
         }},
    };
    const std::vector<int16_t> bank = resampleBank(0.8f);
    for (int type = 27; type <= 30; ++type) {
        const std::vector<uint16_t> tile = subTileOf(scene, type, spec, kW, kH);
        for (const setting_s& setting : settings)
            for (const float hs : {1.0f, 0.7f}) {
                SCOPED_TRACE("bitmapType " + std::to_string(type) + ", " + setting.name + ", scale " + std::to_string(hs));
                // Gives 60 x 22 at scale 1 and 40 x 14 at 0.7. The height is halved because at
                // vertical scale 1 an output row spans two mosaic rows; the few pixels taken off
                // keep the output grid inside the sub-tile.
                const int32_t ow = int32_t(kW * hs) - 4, oh = int32_t(kH * hs / 2) - 2;
                EXRDevice d(exrForm::cpu, kW, kH, ow, oh, kernelDirectory());
                ASSERT_TRUE(d.ok);
                exrChainSettings_s s = flatSettings(spec);
                setting.apply(s);
                s.resample = unitResample(hs, hs);
                _OpenCLSharedBuffer* raw = d.upload(tile.data(), kW, kH, 1);
                _OpenCLSharedBuffer* table = d.upload(bank.data(), kResampleEntries, 1, 1);
                _OpenCLSharedBuffer* out = d.take(ow, oh, 3);
                ASSERT_TRUE(raw && table && out);
                ASSERT_TRUE(runEXRChain(d, raw, table, s, out));
                const std::vector<uint16_t> rgb = d.read(out);
                ASSERT_EQ(rgb.size(), size_t(ow) * size_t(oh) * 3) << "the destination tile's size";
                size_t off = 0;
                // The samples are interleaved, so i % 3 is the channel. take() left 0xA5A5 in the
                // tile, so a pixel that no kernel wrote counts as wrong too, unless the expected
                // level happens to be 42405.
                for (size_t i = 0; i < rgb.size(); ++i) off += rgb[i] != expected[i % 3];
                EXPECT_EQ(off, 0u) << "first pixel " << rgb[0] << " " << rgb[1] << " " << rgb[2] << ", expected "
                                   << expected[0] << " " << expected[1] << " " << expected[2];
            }
    }
}

TEST(EXRCMOSChain, SmoothSceneMatchesTheTruthOnTheOutputGrid) {
    SKIP_WITHOUT_OPENCL();
    constexpr int32_t w = 128, h = 96;
    const kit::image_s scene = kit::makeScene(kit::sceneKind::ramp, w + 4, h + 4);
    kit::mosaicSpec_s spec;
    spec.scale = 60000;
    const std::vector<int16_t> bank = resampleBank(0.8f);
    struct grid_s {
        float hs, vs;
    };
    for (const grid_s g : {grid_s{1.0f, 1.0f}, grid_s{1.0f, 2.0f}, grid_s{0.75f, 1.3f}})
        for (int type = 27; type <= 30; ++type) {
            SCOPED_TRACE("bitmapType " + std::to_string(type) + ", scales " + std::to_string(g.hs) + " " +
                         std::to_string(g.vs));
            // The three grids give 128 x 48, 128 x 96 and 96 x 62 pixels.
            const int32_t ow = int32_t(w * g.hs), oh = int32_t(h * g.vs / 2);
            EXRDevice d(exrForm::cpu, w, h, ow, oh, kernelDirectory());
            ASSERT_TRUE(d.ok);
            // The defaults subtract no black and apply a gain of 4096, that is 1, so the result is
            // compared with the scene times spec.scale alone.
            exrChainSettings_s s;
            s.copyRaw = 0;
            s.greenSmoothing = true;
            s.colourSmoothing = true;
            s.resample = unitResample(g.hs, g.vs);
            const std::vector<uint16_t> tile = subTileOf(scene, type, spec, w, h);
            _OpenCLSharedBuffer* raw = d.upload(tile.data(), w, h, 1);
            _OpenCLSharedBuffer* table = d.upload(bank.data(), kResampleEntries, 1, 1);
            _OpenCLSharedBuffer* out = d.take(ow, oh, 3);
            ASSERT_TRUE(raw && table && out);
            ASSERT_TRUE(runEXRChain(d, raw, table, s, out));
            const std::vector<uint16_t> rgb = d.read(out);
            const kit::image_s ours = kit::fromRGB(rgb.data(), uint32_t(ow), uint32_t(oh), uint64_t(ow) * 6, 16);
            const origin_s o = cellOrigin(type);
            // The truth starts at the cell origin, as the cut does, and steps two scene rows per
            // output row at vertical scale 1. Without the origin it would be shifted by up to two
            // rows and one column against the output.
            const kit::image_s truth = kit::scaled(
                kit::sampledOnGrid(scene, uint32_t(ow), uint32_t(oh), o.column, o.row, 1.0 / g.hs, 2.0 / g.vs),
                spec.scale);
            const double p = kit::psnr(ours, truth, 65535.0, 6);
            // Against a peak of 65535, 35 dB allows a root mean square error of about 1165 levels.
            EXPECT_GE(p, 35.0);
            RecordProperty("psnr_" + std::to_string(type) + "_" + std::to_string(int(g.hs * 100)) + "_" +
                               std::to_string(int(g.vs * 100)),
                           std::to_string(p));
            std::printf("bitmapType %d scales %.2f %.2f: %.2f dB\n", type, g.hs, g.vs, p);
        }
}

}  // namespace
