// The engine against ground truth: the kit's scenes mosaicked in all four phases, reconstructed with the
// unit record, measured beside the kit's bilinear reference passed through the engine's own output stage
// (so both carry the same 16-bit colour-transform rounding).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "recon/v3/BayerV3Context.h"
#include "recon/v3/tests/BayerV3Fixtures.h"
#include "testing/engines/EngineKit.h"

namespace eng = telmora::engines;
using namespace v3test;

namespace {

constexpr uint32_t kWidth = 256, kHeight = 192, kMargin = 8;

// A float image through the unit record's output conversion, as interleaved RGB16.
output_s throughOutputStage(const eng::image_s& image) {
    std::vector<uint16_t> planes[3];
    for (int c = 0; c < 3; ++c) {
        planes[c].resize(size_t(image.width) * image.height);
        for (uint32_t y = 0; y < image.height; ++y)
            for (uint32_t x = 0; x < image.width; ++x)
                planes[c][size_t(y) * image.width + x] =
                    uint16_t(std::clamp(std::lround(image.at(x, y, c)), 0L, 65535L));
    }
    std::vector<uint16_t> tone(65536);
    for (uint32_t i = 0; i < 65536; ++i) tone[i] = uint16_t(i);
    bayerV3Context_s c{};
    c.outputColorMatrix[0] = c.outputColorMatrix[4] = c.outputColorMatrix[8] = 4095;
    c.outputToneTable = tone.data();
    output_s out(image.width, image.height);
    bayerV3Workspace_s w{};
    w.outputStageWidth = image.width, w.outputStageHeight = image.height;
    w.outputStageRed = planes[0].data(), w.outputStageGreen = planes[1].data(), w.outputStageBlue = planes[2].data();
    w.outputStagePlaneRowBytes = 2 * uint64_t(image.width);
    w.outputStageDestination = out.samples.data();
    w.outputStageDestinationRowBytes = out.rowBytes;
    bayerV3ConvertOutput1(&c, &w);
    return out;
}

// PSNR against the truth of RGB16 output, the unit transform's gain of 4095/4096 taken back out.
double outputPSNR(const output_s& out, const eng::image_s& truth) {
    const eng::image_s image = eng::fromRGB(out.samples.data(), uint32_t(out.width), uint32_t(out.height),
                                            out.rowBytes, 16);
    return eng::psnr(eng::scaled(image, 4096.0f / 4095.0f), truth, 65535.0, kMargin);
}

struct scores_s {
    double engine, bilinear;
};

// The unit record, or with the direction-guided red and blue (corners kept, map despeckled).
reconstructionDataV3_s recordFor(uint32_t phase, bool guided) {
    reconstructionDataV3_s r = unitRecord(phase);
    if (guided) {
        r.redBlueHack = 1;
        r.directionEdgeNoiseFactor = 2.0f, r.largeNoiseFactor = 2.0f, r.directionCornerNoiseFactor = 16.0f;
        r.preserveCorners = true;
        r.directionDespeckle = true;
    }
    return r;
}

scores_s score(eng::sceneKind kind, uint32_t pattern, bool guided) {
    const eng::image_s scene = eng::makeScene(kind, kWidth, kHeight);
    eng::mosaicSpec_s spec;
    spec.pattern = pattern;
    const std::vector<uint16_t> samples = eng::mosaic(scene, spec);
    const eng::image_s truth = eng::scaled(scene, 65535.0f);
    uint32_t phase = 0;
    EXPECT_TRUE(bayerV3PhaseFromPattern(pattern, &phase));
    mosaic_s m{kWidth, kHeight, samples};
    output_s out(kWidth, kHeight);
    imageBlockDescriptor_s d = describe(m, out, 0, 0);
    const reconstructionDataV3_s r = recordFor(phase, guided);
    EXPECT_EQ(bayerReconstructionV3(&d, &r), 1);
    const output_s bilinear = throughOutputStage(eng::bilinearDemosaic(samples, kWidth, kHeight, pattern));
    return {outputPSNR(out, truth), outputPSNR(bilinear, truth)};
}

}  // namespace

TEST(BayerV3GroundTruth, ScenesBesideBilinear) {
    struct scene_s {
        const char* name;
        eng::sceneKind kind;
        double advantage;  // the engine at least this many dB above bilinear
        double floor;      // and at least this PSNR
    };
    // Edges gain 2.6 to 2.7 dB. On the ramps the detail transfer multiplies by the colour ratio (up to 19
    // in the scene's corners) the small bias of interpolating green in the square-root domain, so they stay
    // above 84 dB but some 5 dB under bilinear.
    const scene_s scenes[] = {
        {"slanted edges", eng::sceneKind::angledEdge, 2.5, 0},
        {"low-saturation zone plate", eng::sceneKind::zonePlate, 3.0, 0},
        {"thin lines", eng::sceneKind::thinLines, 3.0, 0},
        {"colour ramps", eng::sceneKind::ramp, -6.0, 84.0},
        {"flat field", eng::sceneKind::flat, -2.0, 90.0},
    };
    for (const bool guided : {false, true})
    for (const scene_s& s : scenes)
        for (uint32_t pattern : eng::kBayerPhases) {
            const scores_s got = score(s.kind, pattern, guided);
            std::printf("%-26s pattern %08X%s: engine %6.2f dB, bilinear %6.2f dB (%+.2f)\n", s.name, pattern,
                        guided ? " guided" : "", got.engine, got.bilinear, got.engine - got.bilinear);
            EXPECT_GE(got.engine, got.bilinear + s.advantage) << s.name << ", pattern " << std::hex << pattern;
            EXPECT_GE(got.engine, s.floor) << s.name << ", pattern " << std::hex << pattern;
        }
}
