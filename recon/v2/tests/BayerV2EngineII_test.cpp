// The version-2 engine end to end with its later stages: one tile for the radial corrections, flat fields staying flat, noise lowered where the stages
// aim, stuck photosites, and ground truth with noise against bilinear demosaic.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "recon/v2/tests/BayerV2Fixtures.h"

using namespace v2_test;
namespace eng = telmora::engines;

namespace {

// Each rendering test builds a synthetic Bayer mosaic, passes it with a settings record through
// render(), and judges the block that comes back: by byte comparison, pixel equality, variance or
// PSNR. run_s carries the raw output bytes, the decoded image and the success flag, so a test
// asserts ok before it trusts the pixels. The radial tile test stops after preparing a call and
// inspects its plan instead. Mosaics and noise come from fixed seeds, so a failure repeats.
struct run_s {
    std::vector<uint8_t> out;
    eng::image_s image;
    bool ok = false;
};

// The block is inset by margin on all four sides, so block pixel (x, y) shows sensor photosite (x
// + margin, y + margin). The subtraction is unsigned: w and h must exceed 2 * margin or the size
// wraps. The results are copied out because the job that owns the buffers ends with this function.
run_s render(const std::vector<uint16_t>& m, uint32_t w, uint32_t h, const reconstructionDataV2_s& r, uint32_t margin = 8) {
    job_s j(m, w, h);
    j.describe(16, margin, margin, w - 2 * margin, h - 2 * margin);
    run_s result;
    result.ok = bayerReconstructionV2(&j.d, &r) == 1;
    result.out = j.out;
    result.image = j.image();
    return result;
}

// values is indexed by channel: red, green, blue. With sigma 0 the seed has no effect, and the
// samples are exactly those values.
std::vector<uint16_t> field(uint32_t phase, uint32_t w, uint32_t h, const uint16_t values[3], double sigma,
                            uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    std::vector<uint16_t> m(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double v = values[eng::siteChannel(phase, 3, y, x)] + sigma * n(rng);
            // The clamp comes before the narrowing cast, which would otherwise wrap: a noisy -5
            // becomes 0, not 65531. The bounds are long because lround returns long and std::clamp
            // needs one type.
            m[size_t(y) * w + x] = uint16_t(std::clamp(std::lround(v), 0L, 65535L));
        }
    return m;
}

// Whole renders with the vector forms the processor has equal the portable renders byte for byte: every
// stage on random samples and a scene, with and without the blur (both modes, every kernel), gains and a
// full matrix with shadows (every output variant), with CA and vignette. Blur radii up to 4 hold the
// detail form's terms, so those records run on samples up to 16383, whose roots differ by less than 32768.
TEST(BayerV2EngineII, VectorFormsGiveThePortableRendersBytes) {
    const uint32_t w = 336, h = 208;
    eng::mosaicSpec_s spec;
    spec.pattern = eng::kBGGR;
    spec.scale = 60000;
    const std::vector<uint16_t> full[] = {noise(w, h, 21), eng::mosaic(eng::makeScene(eng::sceneKind::thinLines, w, h), spec)};
    // full is already built, so changing the shared spec here affects the low scene alone.
    spec.scale = 16000;
    const std::vector<uint16_t> low[] = {noise(w, h, 22, 0, 16383),
                                         eng::mosaic(eng::makeScene(eng::sceneKind::thinLines, w, h), spec)};
    // The off-diagonal terms are added to the identity diagonal set by linearRecord, so output
    // channels mix instead of passing straight through.
    auto matrixWithShadows = [](reconstructionDataV2_s& r) {
        r.RVector[1] = -0.4f, r.GVector[2] = -0.2f, r.BVector[0] = 0.3f, r.bias[1] = -300.0f;
        r.shadowDesaturatePoint = r.shadowDesaturateWidth = 0.01f, r.shadowDesaturateAmount = 0.9f;
    };
    // Records 0 and 1 have no blur, 1 with the matrix; 2 is the standard blur, 3 the three-pass
    // one, 4 the standard one with the matrix. With the small radii, 5 is three-pass, 6 three-pass
    // with the matrix, 7 standard with both radii 2, and 8 standard with the radial corrections.
    for (int k = 0; k < 9; ++k) {
        reconstructionDataV2_s r = everyLaterStage(eng::kBGGR, k == 3 || k == 5 || k == 6);
        r.chromaBlurEnabled = k >= 2;
        if (k == 1 || k == 4 || k == 6) matrixWithShadows(r);
        // 5 to 8: the small kernel (radius 4 at most), three-pass or not, with the pre-pass; 8 also CA and
        // vignette (one tile).
        if (k >= 5) r.chromaBlurRadius = 2.0f, r.chromaBlurRadius2 = k == 7 ? 2.0f : 4.0f;
        if (k == 8) {
            r.CACorrectionEnabled = r.vignetteCorrectionEnabled = true;
            r.CACorrectionRedPower = 1.5f, r.CACorrectionBluePower = 2.0f;
            r.CACorrectionRedScale = 0.002f, r.CACorrectionBlueScale = -0.003f;
            r.vignetteCorrectionPower = 2.0f, r.vignetteCorrectionAmount = 0.3f;
            // linearRecord leaves the full size at zero, so a record that turns on a radial
            // correction has to supply it.
            r.fullWidth = int32_t(w), r.fullHeight = int32_t(h);
        }
        for (const std::vector<uint16_t>& m : k >= 5 ? low : full) {
            run_s portable;
            {
                // The inner scope must close before the second render. If the forced target
                // outlived it, both renders would take the portable forms and the comparison would
                // prove nothing.
                CScopedPortableCode forced;
                portable = render(m, w, h, r);
            }
            const run_s vector = render(m, w, h, r);
            ASSERT_TRUE(portable.ok && vector.ok);
            EXPECT_EQ(vector.out, portable.out) << "record " << k;
        }
    }
}

TEST(BayerV2EngineII, RadialCorrectionsRunAsOneTile) {
    const uint32_t w = 2000, h = 1200;
    std::vector<uint16_t> raw(size_t(w) * h, 1000);
    std::vector<uint8_t> out(size_t(w) * h * 6);
    imageBlockDescriptor_s d{};
    d.activeWidth = w, d.activeHeight = h, d.rawBase = raw.data(), d.rawRowBytes = w * 2;
    d.width = 1600, d.height = 1000, d.pixels = out.data(), d.rowBytes = 1600 * 6, d.x = 100, d.y = 100;
    d.bitsPerComponent = 16;
    // The first pass turns on chromatic aberration alone, the second vignette alone. The record is
    // rebuilt each time so that neither setting carries over.
    for (int which = 0; which < 2; ++which) {
        reconstructionDataV2_s r = linearRecord(eng::kRGGB);
        r.CACorrectionEnabled = which == 0;
        r.vignetteCorrectionEnabled = which == 1;
        r.fullWidth = int32_t(w), r.fullHeight = int32_t(h);
        // Eight processors are reported while the call is prepared, so a single tile cannot be put
        // down to a single processor.
        CScopedCPUCount count(8);
        CBayerV2Call call(&d, &r);
        ASSERT_TRUE(call.prepare());
        EXPECT_EQ(call.tileCount(), 1u);
        EXPECT_EQ(call.context().singleTile, 1);
        // This is checked in both passes, so a record with vignette alone must raise this flag
        // too.
        EXPECT_TRUE(call.context().stageFlags & kV2StageChromaticAberration);
    }
}

// A field of one value per colour stays one value per channel away from the image's edge.
TEST(BayerV2EngineII, AFlatFieldStaysFlatWithEveryStage) {
    const uint32_t w = 160, h = 128;
    const uint16_t values[3] = {8000, 16000, 12000};
    for (uint32_t phase : eng::kBayerPhases)
        for (bool threePass : {false, true}) {
            reconstructionDataV2_s r = everyLaterStage(phase, threePass);
            // Vignette correction stays off, since a gain that changes with radius would not leave
            // a flat field flat. Shifting red and blue planes that are constant leaves them
            // constant.
            r.CACorrectionEnabled = true;
            r.CACorrectionRedPower = r.CACorrectionBluePower = 2.0f;
            r.CACorrectionRedScale = 0.002f, r.CACorrectionBlueScale = -0.002f;
            r.fullWidth = int32_t(w), r.fullHeight = int32_t(h);
            const run_s run = render(field(phase, w, h, values, 0.0, 1), w, h, r);
            ASSERT_TRUE(run.ok);
            for (int ch = 0; ch < 3; ++ch) {
                // The reference is a pixel of the output itself, so the test demands exact
                // uniformity within a channel and says nothing about the level reached.
                const float v0 = run.image.at(20, 20, ch);
                // Skipping 8 more pixels on top of the block's inset keeps the check 16 photosites
                // away from the sensor's edge.
                for (uint32_t y = 8; y < run.image.height - 8; ++y)
                    for (uint32_t x = 8; x < run.image.width - 8; ++x)
                        ASSERT_EQ(run.image.at(x, y, ch), v0) << std::hex << phase << std::dec << " " << x << "," << y;
            }
        }
}

struct moments_s {
    double green = 0, chroma = 0;
};

// Meant for flat fields, where any spread is noise; scene detail would count as variance too.
// Chroma is the variance of red minus green plus that of blue minus green, so an error shared by
// all three channels cancels. The margin must leave at least one pixel, or the division by n gives
// NaN.
moments_s varianceOf(const eng::image_s& im, uint32_t margin) {
    double s[3] = {}, ss[3] = {};
    double n = 0;
    for (uint32_t y = margin; y < im.height - margin; ++y)
        for (uint32_t x = margin; x < im.width - margin; ++x) {
            const double g = im.at(x, y, 1), rg = im.at(x, y, 0) - g, bg = im.at(x, y, 2) - g;
            const double v[3] = {g, rg, bg};
            for (int k = 0; k < 3; ++k) s[k] += v[k], ss[k] += v[k] * v[k];
            n += 1;
        }
    // Mean of squares less square of mean: samples 1 and 3 give 10 / 2 - (4 / 2)² = 1.
    auto var = [&](int k) { return ss[k] / n - (s[k] / n) * (s[k] / n); };
    return {var(0), var(1) + var(2)};
}

TEST(BayerV2EngineII, NoiseReductionLowersGreenNoiseAndTheBlurChromaNoise) {
    const uint32_t w = 256, h = 192;
    const uint16_t values[3] = {9000, 18000, 12000};
    for (uint32_t phase : eng::kBayerPhases) {
        // One noisy mosaic feeds all three renders, so their variances differ only through the
        // records.
        const std::vector<uint16_t> m = field(phase, w, h, values, 300.0, phase);
        reconstructionDataV2_s plain = linearRecord(phase);
        plain.noiseEstimate = 0.9f;  // about the field's noise at these levels
        // nr and blur are separate copies of plain, each adding one stage, so a change in variance
        // belongs to that stage.
        reconstructionDataV2_s nr = plain;
        nr.NREnabled = true;
        nr.NRNoiseFactor = 3.0f;
        reconstructionDataV2_s blur = plain;
        blur.chromaBlurEnabled = true;
        blur.chromaBlurRadius = blur.chromaBlurRadius2 = 4.0f;
        blur.powerBlurNoiseFactor = 3.0f;
        const run_s a = render(m, w, h, plain), b = render(m, w, h, nr), c = render(m, w, h, blur);
        ASSERT_TRUE(a.ok && b.ok && c.ok);
        const moments_s va = varianceOf(a.image, 8), vb = varianceOf(b.image, 8), vc = varianceOf(c.image, 8);
        std::printf("%08x: green variance %.0f -> %.0f with noise reduction; chroma %.0f -> %.0f with the blur\n",
                    phase, va.green, vb.green, va.chroma, vc.chroma);
        // Noise reduction must remove over a fifth of the green variance, and the blur over half
        // of the chroma variance.
        EXPECT_LT(vb.green, 0.8 * va.green) << std::hex << phase;
        EXPECT_LT(vc.chroma, 0.5 * va.chroma) << std::hex << phase;
    }
}

TEST(BayerV2EngineII, AnIsolatedHotPhotositeGoesAndASmallBrightSpotStays) {
    const uint32_t w = 96, h = 80;
    const uint16_t values[3] = {5000, 5000, 5000};
    reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    r.SPEEnabled = true;
    std::vector<uint16_t> hot = field(eng::kRGGB, w, h, values, 0.0, 1);
    hot[size_t(40) * w + 40] = 60000;  // a red photosite
    const run_s a = render(hot, w, h, r);
    ASSERT_TRUE(a.ok);
    // All channels of all pixels are covered, so the hot value may not leak into the neighbours'
    // interpolated colours either.
    for (float v : a.image.v) ASSERT_LT(v, 6000.0f);
    std::vector<uint16_t> spot = field(eng::kRGGB, w, h, values, 0.0, 1);
    // The 3 x 3 spot holds one red photosite at (40, 40), four greens beside it and four blues at
    // its corners. The nearest other reds, two photosites away, stay at 5000, so among reds alone
    // this looks just like the hot photosite; the bright greens and blues are what differ.
    for (uint32_t y = 39; y <= 41; ++y)
        for (uint32_t x = 39; x <= 41; ++x) spot[size_t(y) * w + x] = 60000;
    const run_s b = render(spot, w, h, r);
    ASSERT_TRUE(b.ok);
    EXPECT_GT(b.image.at(32, 32, 0), 40000.0f);  // block pixel (32, 32) is sensor (40, 40)
    EXPECT_GT(b.image.at(32, 32, 1), 40000.0f);
}

TEST(BayerV2EngineII, BeatsBilinearOnNoisyGroundTruthInEveryPhase) {
    // This margin is for the PSNR and counts from the block's edge. The render keeps its default
    // inset of 8, which the literal 16 and 8 below must match.
    const uint32_t w = 256, h = 192, margin = 12;
    const float scale = 30000.0f;
    const eng::sceneKind scenes[] = {eng::sceneKind::angledEdge, eng::sceneKind::zonePlate};
    const char* names[] = {"angled edge", "zone plate"};
    for (int s = 0; s < 2; ++s) {
        const eng::image_s scene = eng::makeScene(scenes[s], w, h);
        for (uint32_t phase : eng::kBayerPhases) {
            eng::mosaicSpec_s spec;
            spec.pattern = phase;
            spec.scale = scale;
            std::vector<uint16_t> m = eng::mosaic(scene, spec);
            std::mt19937 rng(phase);
            std::normal_distribution<double> n(0.0, 1.0);
            // The noise grows with the signal: its deviation is about 63 at level 0 and 494 at
            // 30000. It is added before either demosaic runs, so both start from the same samples.
            for (uint16_t& v : m) v = uint16_t(std::clamp(std::lround(v + std::sqrt(8.0 * v + 4000.0) * n(rng)), 0L, 65535L));
            // The truth inside the block, through the output's unit coefficient 4095 / 4096.
            eng::image_s truth(w - 16, h - 16, 3);
            const eng::image_s full = eng::scaled(scene, scale * 4095.0f / 4096.0f);
            for (uint32_t y = 0; y < truth.height; ++y)
                for (uint32_t x = 0; x < truth.width; ++x)
                    for (int ch = 0; ch < 3; ++ch) truth.at(x, y, ch) = full.at(x + 8, y + 8, ch);
            eng::image_s bilinear(w - 16, h - 16, 3);
            // Bilinear runs on the whole mosaic, then is cropped and scaled like the truth, so
            // position and output coefficient do not favour either side.
            const eng::image_s bl = eng::bilinearDemosaic(m, w, h, phase);
            for (uint32_t y = 0; y < truth.height; ++y)
                for (uint32_t x = 0; x < truth.width; ++x)
                    for (int ch = 0; ch < 3; ++ch) bilinear.at(x, y, ch) = bl.at(x + 8, y + 8, ch) * 4095.0f / 4096.0f;
            reconstructionDataV2_s r = linearRecord(phase);
            r.noiseEstimate = 0.5f;
            r.NREnabled = true;
            r.NRNoiseFactor = 1.5f;
            r.chromaBlurEnabled = true;
            r.chromaBlurRadius = r.chromaBlurRadius2 = 2.0f;
            r.powerBlurNoiseFactor = 2.0f;
            const run_s ours = render(m, w, h, r);
            ASSERT_TRUE(ours.ok);
            reconstructionDataV2_s all = everyLaterStage(phase, false);
            all.noiseEstimate = 0.5f;
            // The every-stage render must succeed, but its PSNR is only printed; no bound is set
            // on it.
            const run_s every = render(m, w, h, all);
            ASSERT_TRUE(every.ok);
            const double p = eng::psnr(ours.image, truth, 65535, margin), pb = eng::psnr(bilinear, truth, 65535, margin),
                         pe = eng::psnr(every.image, truth, 65535, margin);
            std::printf("%-12s %08x: V2 with noise reduction and blur %.2f dB, every stage %.2f dB, bilinear %.2f dB\n",
                        names[s], phase, p, pe, pb);
            // A higher PSNR means closer to the noise-free truth, so the engine must win strictly
            // in each scene and phase.
            EXPECT_GT(p, pb) << names[s] << " " << std::hex << phase;
        }
    }
}

}  // namespace
