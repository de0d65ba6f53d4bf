// The optional stages on synthetic scenes with known truth: colour noise on a grey chart, hot and dead
// photosites, radially scaled red and blue, a vignetted flat field, and the kit's scenes with noise in all
// four phases.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "recon/v3/BayerV3Setup.h"
#include "recon/v3/tests/BayerV3Fixtures.h"
#include "recon/v3/tests/BayerV3StageHarness.h"
#include "testing/engines/EngineKit.h"

namespace eng = telmora::engines;
using namespace v3test;

namespace {

double gaussian(rng_s& rng) {
    const double u1 = std::max(1e-12, rng.uniform()), u2 = rng.uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// Noise of the record's model at position `position` of each sample (variance b x level + a + dark^2).
void addModelNoise(std::vector<uint16_t>& samples, uint64_t width, const reconstructionDataV3_s& r, uint64_t seed) {
    rng_s rng(seed);
    for (size_t i = 0; i < samples.size(); ++i) {
        const uint64_t x = i % width, y = i / width;
        const signalNoiseModel_s& m = r.signalNoiseModels[2 * (y & 1) + (x & 1)];
        const double d = r.darkNoise[2 * (y & 1) + (x & 1)];
        const double level = samples[i];
        const double sigma = std::sqrt(std::max(0.0, m.b * level + m.a + d * d));
        samples[i] = uint16_t(std::clamp(std::lround(level + sigma * gaussian(rng)), 0L, 65535L));
    }
}

// A mid-ISO noise model on every position: variance = level + 400.
void setNoiseModel(reconstructionDataV3_s& r) {
    for (int k = 0; k < 4; ++k) {
        r.signalNoiseModels[k] = {400.0f, 1.0f, 0.0f, 0.0f};
        r.darkNoise[k] = 0.0f;
    }
}

output_s reconstruct(const mosaic_s& m, const reconstructionDataV3_s& r) {
    output_s out(m.width, m.height);
    imageBlockDescriptor_s d = describe(m, out, 0, 0);
    EXPECT_EQ(bayerReconstructionV3(&d, &r), 1);
    return out;
}

}  // namespace

// A chart of six grey patches with the record's noise: chroma blur with chroma scaling at least halves the
// spread of R - G and B - G inside the patches and keeps the mean luma within 1 %.
TEST(BayerV3Scenes, ChromaBlurHalvesColourNoise) {
    const uint64_t W = 240, H = 160;
    const uint16_t levels[6] = {2000, 5000, 10000, 20000, 35000, 50000};
    for (uint32_t phase = 0; phase < 4; ++phase) {
        SCOPED_TRACE("phase " + std::to_string(phase));
        reconstructionDataV3_s plain = unitRecord(phase);
        setNoiseModel(plain);
        reconstructionDataV3_s blurred = plain;
        setChromaStages(blurred);
        mosaic_s m{W, H, std::vector<uint16_t>(W * H)};
        for (uint64_t y = 0; y < H; ++y)
            for (uint64_t x = 0; x < W; ++x) m.at(x, y) = levels[(x / 80) + 3 * (y / 80)];
        addModelNoise(m.samples, W, plain, 11 + phase);
        const output_s a = reconstruct(m, plain), b = reconstruct(m, blurred);
        for (uint32_t patch = 0; patch < 6; ++patch) {
            const uint64_t x0 = (patch % 3) * 80 + 16, y0 = (patch / 3) * 80 + 16;
            double stats[2][2][2] = {};  // record, difference (R - G, B - G), sum / square sum
            double luma[2] = {0, 0};
            uint32_t n = 0;
            for (uint64_t y = y0; y < y0 + 48; ++y)
                for (uint64_t x = x0; x < x0 + 48; ++x, ++n)
                    for (int k = 0; k < 2; ++k) {
                        const uint16_t* p = (k == 0 ? a : b).pixel(x, y);
                        for (int d = 0; d < 2; ++d) {
                            const double v = double(p[d == 0 ? 0 : 2]) - p[1];
                            stats[k][d][0] += v, stats[k][d][1] += v * v;
                        }
                        luma[k] += 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
                    }
            for (int d = 0; d < 2; ++d) {
                auto spread = [&](int k) {
                    const double mean = stats[k][d][0] / n;
                    return std::sqrt(stats[k][d][1] / n - mean * mean);
                };
                std::printf("phase %u patch %5u %s: spread %.1f plain, %.1f blurred\n", phase, levels[patch],
                            d == 0 ? "R-G" : "B-G", spread(0), spread(1));
                EXPECT_LE(spread(1), 0.5 * spread(0)) << "patch " << levels[patch] << (d == 0 ? " R-G" : " B-G");
            }
            EXPECT_NEAR(luma[1] / luma[0], 1.0, 0.01) << "patch " << levels[patch];
        }
    }
}

namespace {

// Stuck pixels on a smooth scene (a gentle two-way ramp of every colour) with the square-root noise of the
// record's model.
plane_s runStuckPixels(const plane_s& input, uint32_t phase, bool robust) {
    reconstructionDataV3_s r = unitRecord(phase);
    setNoiseModel(r);
    r.SPEEnabled = true;
    r.SPERobust = robust;
    r.SPENoiseFactor1 = 6.0f, r.SPENoiseFactor2 = 3.0f, r.SPEDeadNoiseFactor = 6.0f;
    r.SPERobustThreshold = 50000;
    static std::vector<uint16_t> root[3];
    bayerV3CallTables_s tables{};
    uint16_t** byColour[3] = {&tables.redNoiseTable, &tables.greenNoiseTable, &tables.blueNoiseTable};
    uint32_t colourOf[4];
    for (uint32_t k = 0; k < 4; ++k) colourOf[k] = bayerV3PositionColour(phase, k);
    for (uint32_t colour = 0; colour < 3; ++colour) {
        root[colour].assign(65536, 0);
        uint32_t position = 0;
        while (colourOf[position] != colour) ++position;
        bayerV3BuildNoiseTables(&r, position, nullptr, root[colour].data(), nullptr, nullptr, nullptr, nullptr, 1.0);
        *byColour[colour] = root[colour].data();
    }
    return runStuckPixelStage(input, r, tables);
}

}  // namespace

TEST(BayerV3Scenes, HotAndDeadSitesAreReplaced) {
    const uint64_t W = 200, H = 160;
    for (uint32_t phase = 0; phase < 4; ++phase)
        for (const bool robust : {false, true}) {
            SCOPED_TRACE("phase " + std::to_string(phase) + (robust ? ", robust" : ", plain"));
            reconstructionDataV3_s r = unitRecord(phase);
            setNoiseModel(r);
            plane_s clean(W, H);
            const double gain[3] = {0.6, 1.0, 0.45};
            for (uint64_t y = 0; y < H; ++y)
                for (uint64_t x = 0; x < W; ++x)
                    clean.at(x, y) = uint16_t(gain[colourAt(phase, x, y)] * (8000.0 + 60.0 * x + 40.0 * y));
            const plane_s ideal = clean;
            addModelNoise(clean.v, W, r, 21 + phase);
            plane_s defective = clean;
            std::vector<std::pair<uint64_t, uint64_t>> defects;
            rng_s rng(31 + phase);
            for (uint64_t y = 8; y + 8 < H; y += 11)
                for (uint64_t x = 8 + (y / 11) % 3; x + 8 < W; x += 13) {
                    defective.at(x, y) = (rng.next() & 1) ? 65535 : 0;
                    defects.push_back({x, y});
                }
            uint32_t replaced[3] = {0, 0, 0}, counted[3] = {0, 0, 0};
            const plane_s out = runStuckPixels(defective, phase, robust);
            for (const auto& [x, y] : defects) {
                const uint32_t colour = colourAt(phase, x, y);
                ++counted[colour];
                const double truth = ideal.at(x, y);
                if (std::fabs(out.at(x, y) - truth) < 0.05 * truth) ++replaced[colour];
            }
            for (int colour = 0; colour < 3; ++colour) {
                EXPECT_GT(counted[colour], 20u);
                EXPECT_EQ(replaced[colour], counted[colour]) << "colour " << colour;
            }
            // The other sites: fewer than 1 % change.
            uint32_t changed = 0, others = 0;
            for (uint64_t y = 2; y + 2 < H; ++y)
                for (uint64_t x = 2; x + 2 < W; ++x) {
                    if (defective.at(x, y) != clean.at(x, y)) continue;
                    ++others;
                    changed += out.at(x, y) != clean.at(x, y);
                }
            std::printf("phase %u %s: %u of %u other sites changed\n", phase, robust ? "robust" : "plain", changed,
                        others);
            EXPECT_LT(changed, others / 100);
        }
}

namespace {

constexpr double kPi = 3.14159265358979323846;

// A smooth pattern with gradients everywhere (periods of about 60 samples).
double pattern(double x, double y) {
    return 0.5 + 0.35 * std::sin(2 * kPi * x / 61.0 + 0.3) * std::sin(2 * kPi * y / 57.0 + 1.1);
}

}  // namespace

// Red and blue magnified about the image centre by known factors: the radial-power correction with the
// matching parameters brings them back within 0.25 photosite of green.
TEST(BayerV3Scenes, RadiallyScaledColoursComeBack) {
    const uint64_t W = 400, H = 300;
    const double cx = W / 2.0, cy = H / 2.0;
    const double kRed = 1.004, kBlue = 0.9965;
    plane_s mosaic(W, H);
    for (uint64_t y = 0; y < H; ++y)
        for (uint64_t x = 0; x < W; ++x) {
            const uint32_t colour = colourAt(3, x, y);
            const double k = colour == 0 ? kRed : colour == 2 ? kBlue : 1.0;
            mosaic.at(x, y) = uint16_t(std::lround(65535.0 * pattern(cx + (x - cx) / k, cy + (y - cy) / k)));
        }
    reconstructionDataV3_s r = unitRecord(3);
    r.CACorrectionEnabled = true;
    r.CACorrectionRedPower = 0.0f, r.CACorrectionBluePower = 0.0f;  // a constant magnification
    r.CACorrectionRedScale = float((kRed - 1.0) * W / 2.0);
    r.CACorrectionBlueScale = float((kBlue - 1.0) * W / 2.0);
    r.fullWidth = int32_t(W), r.fullHeight = int32_t(H);
    bayerV3Context_s c{};
    uint32_t colourOf[4];
    for (uint32_t k = 0; k < 4; ++k) colourOf[k] = bayerV3PositionColour(3, k);
    bayerV3SetUpAberration(c, r, colourOf);
    plane_s out(W, H);
    bayerV3Workspace_s w{};
    w.caStageWidth = W, w.caStageHeight = H;
    w.caStageInput = mosaic.data(), w.caStageInputRowBytes = mosaic.rowBytes();
    w.caStageOutput = out.data(), w.caStageOutputRowBytes = out.rowBytes();
    bayerV3CorrectChromaticAberrationAndVignette(&c, &w);
    // The radial displacement of each red or blue site from the true pattern, where the radial gradient is
    // strong, before and after.
    for (const uint32_t colour : {0u, 2u}) {
        double before = 0, after = 0;
        uint32_t n = 0;
        for (uint64_t y = 4; y + 4 < H; ++y)
            for (uint64_t x = 4; x + 4 < W; ++x) {
                if (colourAt(3, x, y) != colour) continue;
                const double dx = x - cx, dy = y - cy, rho = std::hypot(dx, dy);
                if (rho < 60) continue;
                const double ux = dx / rho, uy = dy / rho;
                const double gradient =
                    65535.0 * (pattern(x + 0.5 * ux, y + 0.5 * uy) - pattern(x - 0.5 * ux, y - 0.5 * uy));
                if (std::fabs(gradient) < 1500) continue;
                const double truth = 65535.0 * pattern(double(x), double(y));
                before += std::fabs((mosaic.at(x, y) - truth) / gradient);
                after += std::fabs((out.at(x, y) - truth) / gradient);
                ++n;
            }
        ASSERT_GT(n, 1000u);
        std::printf("%s: mean radial offset %.3f before, %.3f after (%u sites)\n", colour == 0 ? "red" : "blue",
                    before / n, after / n, n);
        EXPECT_GT(before / n, 0.4);
        EXPECT_LE(after / n, 0.25);
    }
    // Greens are not touched.
    for (uint64_t y = 0; y < H; ++y)
        for (uint64_t x = 0; x < W; ++x)
            if (colourAt(3, x, y) == 1) {
                ASSERT_EQ(out.at(x, y), mosaic.at(x, y));
            }
}

// A flat field darkened towards the corners by 1 / (1 + 0.4 rho^2) comes back flat within 1 % through the
// whole engine.
TEST(BayerV3Scenes, VignettedFlatFieldComesBackFlat) {
    const uint64_t W = 300, H = 200;
    for (uint32_t phase = 0; phase < 4; ++phase) {
        SCOPED_TRACE("phase " + std::to_string(phase));
        mosaic_s m{W, H, std::vector<uint16_t>(W * H)};
        const uint16_t level[3] = {16000, 30000, 12000};
        for (uint64_t y = 0; y < H; ++y)
            for (uint64_t x = 0; x < W; ++x) {
                const double X = x - W / 2.0, Y = y - H / 2.0;
                const double rho2 = (X * X + Y * Y) / (W / 2.0 * W / 2.0);
                m.at(x, y) = uint16_t(std::lround(level[colourAt(phase, x, y)] / (1.0 + 0.4 * rho2)));
            }
        reconstructionDataV3_s r = unitRecord(phase);
        r.vignetteCorrectionEnabled = true;
        r.vignetteCorrectionPower = 2.0f, r.vignetteCorrectionAmount = 0.4f;
        r.fullWidth = int32_t(W), r.fullHeight = int32_t(H);
        const output_s out = reconstruct(m, r);
        double worst = 0;
        for (uint64_t y = 2; y + 2 < H; ++y)
            for (uint64_t x = 2; x + 2 < W; ++x)
                for (int k = 0; k < 3; ++k) {
                    const double expected = level[k] * 4095.0 / 4096.0;
                    worst = std::max(worst, std::fabs(out.pixel(x, y)[k] - expected) / expected);
                }
        std::printf("vignetted flat field, phase %u: largest deviation %.3f %%\n", phase, 100 * worst);
        EXPECT_LE(worst, 0.01);
    }
}

namespace {

constexpr uint32_t kWidth = 256, kHeight = 192, kMargin = 8;

double scenePSNR(eng::sceneKind kind, uint32_t pattern, const reconstructionDataV3_s& r, uint64_t seed) {
    const eng::image_s scene = eng::makeScene(kind, kWidth, kHeight);
    eng::mosaicSpec_s spec;
    spec.pattern = pattern;
    std::vector<uint16_t> samples = eng::mosaic(scene, spec);
    addModelNoise(samples, kWidth, r, seed);
    mosaic_s m{kWidth, kHeight, samples};
    const output_s out = reconstruct(m, r);
    const eng::image_s image =
        eng::fromRGB(out.samples.data(), uint32_t(out.width), uint32_t(out.height), out.rowBytes, 16);
    return eng::psnr(eng::scaled(image, 4096.0f / 4095.0f), eng::scaled(scene, 65535.0f), 65535.0, kMargin);
}

}  // namespace

// The kit's scenes with the record's noise in all four phases: the noise stages on (chroma blur and scaling,
// stuck pixels, guided colour, smoothing; no sharpening) score no lower than the plain record. Two scenes
// are the stages' known costs and may lose a little: on the zone plate's finest rings each colour's own
// lattice alternates between extremes, which the stuck-pixel test takes for dead sites; the thin lines are
// one photosite wide, and chroma scaling gives every pixel the colour of the half-size image.
TEST(BayerV3Scenes, NoiseStagesDoNotLoseToThePlainRecord) {
    struct scene_s {
        const char* name;
        eng::sceneKind kind;
        double allowance;  // dB the noise stages may lose
    };
    const scene_s scenes[] = {
        {"slanted edges", eng::sceneKind::angledEdge, 0.0},
        {"low-saturation zone plate", eng::sceneKind::zonePlate, 2.0},
        {"thin lines", eng::sceneKind::thinLines, 2.0},
        {"colour ramps", eng::sceneKind::ramp, 0.0},
        {"flat field", eng::sceneKind::flat, 0.0},
    };
    for (const scene_s& s : scenes)
        for (uint32_t phase = 0; phase < 4; ++phase) {
            const uint32_t pattern = kPatterns[phase];
            reconstructionDataV3_s plain = unitRecord(phase);
            setNoiseModel(plain);
            reconstructionDataV3_s noise = plain;
            setChromaStages(noise);
            noise.SPEEnabled = true;
            noise.SPERobust = false;
            noise.SPENoiseFactor1 = 6.0f, noise.SPENoiseFactor2 = 3.0f, noise.SPEDeadNoiseFactor = 6.0f;
            noise.SPERobustThreshold = 50000;
            noise.redBlueHack = 1;
            noise.directionEdgeNoiseFactor = 2.0f, noise.largeNoiseFactor = 2.0f;
            noise.directionCornerNoiseFactor = 16.0f;
            noise.preserveCorners = true;
            noise.directionDespeckle = true;
            noise.smoothDirections = true;
            noise.improveContrastAmount = 0.0f;
            noise.smoothingAmount = 0.5f;
            const double a = scenePSNR(s.kind, pattern, plain, 41 + phase);
            const double b = scenePSNR(s.kind, pattern, noise, 41 + phase);
            std::printf("%-26s pattern %08X: plain %6.2f dB, noise stages %6.2f dB (%+.2f)\n", s.name, pattern, a, b,
                        b - a);
            EXPECT_GE(b, a - s.allowance) << s.name << ", pattern " << std::hex << pattern;
        }
}
