// The version-2 engine end to end: ground truth against bilinear demosaic in the four phases (the
// method-0 engine beside it), flat and grey fields against the stages' arithmetic, the same bytes
// whatever the tiling, the processor count or the blocks in flight, and failures reported.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "recon/legacy/BayerReconstructionV0.h"
#include "recon/v2/tests/BayerV2Fixtures.h"

using namespace v2_test;
namespace eng = telmora::engines;

namespace {

// The output stage's arithmetic on one channel with unit coefficients and the tone table of gamma 1.
uint16_t throughOutput(int64_t v) {
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> t(65536);
        bayerV2BuildToneTable(linearRecord(eng::kRGGB), t.data());
        return t;
    }();
    return table[size_t(std::clamp<int64_t>(((v >> 2) * 4095) >> 10, 0, 65535))];
}

eng::image_s throughOutput(eng::image_s im) {
    for (float& v : im.v) v = float(throughOutput(std::lround(v)));
    return im;
}

// The root-domain level of a linear value and back, as the red and blue stage pairs them.
int64_t viaRoot(int64_t v) {
    const int64_t c = tables().sqrtStorage[v];
    return (c * c + 32768) >> 16;
}

TEST(BayerV2Engine, BeatsBilinearDemosaicAgainstTheGroundTruthInEveryPhase) {
    const eng::sceneKind scenes[] = {eng::sceneKind::ramp, eng::sceneKind::angledEdge, eng::sceneKind::zonePlate,
                                     eng::sceneKind::thinLines};
    const char* names[] = {"ramp", "angled edge", "zone plate", "thin lines"};
    const float scale = 40000.0f;
    const uint32_t w = 256, h = 192, margin = 4;
    for (int s = 0; s < 4; ++s) {
        const eng::image_s scene = eng::makeScene(scenes[s], w, h);
        // The output stage's unit coefficient is 4095 / 4096.
        const eng::image_s truth = eng::scaled(scene, scale * 4095.0f / 4096.0f);
        for (uint32_t phase : eng::kBayerPhases) {
            eng::mosaicSpec_s spec;
            spec.pattern = phase;
            spec.scale = scale;
            const std::vector<uint16_t> m = eng::mosaic(scene, spec);
            job_s j(m, w, h);
            j.describeAll(16);
            reconstructionDataV2_s r = linearRecord(phase);
            r.noiseEstimate = 0.1f;
            ASSERT_EQ(bayerReconstructionV2(&j.d, &r), 1u);
            const double ours = eng::psnr(j.image(), truth, 65535, margin);
            const double bilinear =
                eng::psnr(throughOutput(eng::bilinearDemosaic(m, w, h, phase)), truth, 65535, margin);
            job_s j0(m, w, h);
            j0.describeAll(16);
            const reconstructionDataV0_s r0 = legacy_test::linearV0Record(phase);
            ASSERT_EQ(bayerReconstructionV0(&j0.d, &r0), 1);
            const double v0 = eng::psnr(j0.image(), eng::scaled(scene, scale), 65535, margin);
            std::printf("%-12s %08x: V2 %.2f dB, V0 %.2f dB, bilinear %.2f dB\n", names[s], phase, ours, v0, bilinear);
            // Bilinear interpolation is exact on a linear ramp; there only the root-domain rounding, scaled
            // up where red or blue is many times green, separates the two.
            if (scenes[s] == eng::sceneKind::ramp) EXPECT_GT(ours, bilinear - 5.0) << std::hex << phase;
            else EXPECT_GT(ours, bilinear) << names[s] << " " << std::hex << phase;
        }
    }
}

// A field of one colour per channel: every stage's arithmetic gives constant planes, the red and blue
// values being the root-domain pairs the stage forms.
TEST(BayerV2Engine, FlatFieldsComeOutAsTheStagesArithmeticGivesThem) {
    const uint32_t w = 64, h = 48;
    struct field_s {
        uint16_t red, green, blue, black;
        float gains[3];
    };
    const field_s fields[] = {{1256, 5256, 2200, 256, {2.0f, 1.0f, 1.5f}},
                              {40000, 40000, 40000, 0, {1.0f, 1.0f, 1.0f}},
                              {300, 9000, 65535, 64, {1.0f, 1.0f, 1.0f}}};
    for (const field_s& f : fields)
        for (uint32_t phase : eng::kBayerPhases) {
            SCOPED_TRACE(f.red);
            std::vector<uint16_t> m(size_t(w) * h);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    const int ch = eng::siteChannel(phase, 3, y, x);
                    m[size_t(y) * w + x] = ch == 0 ? f.red : ch == 1 ? f.green : f.blue;
                }
            reconstructionDataV2_s r = linearRecord(phase);
            for (int i = 0; i < 4; ++i) r.blacks[i] = f.black;
            for (int i = 0; i < 3; ++i) r.factors[i] = f.gains[i];
            job_s j(m, w, h);
            j.describe(16, 8, 8, 48, 32);
            ASSERT_EQ(bayerReconstructionV2(&j.d, &r), 1u);
            auto linear = [&](uint16_t raw, float gain) {
                return std::min<int64_t>(int64_t(double(raw - f.black) * gain + 0.5), 65535);
            };
            const int64_t R = linear(f.red, f.gains[0]), G = linear(f.green, f.gains[1]), B = linear(f.blue, f.gains[2]);
            // The colour-difference model in the root domain (the chroma weight is 0 below about 3000; above
            // it the factor stays 1 while chroma and green agree).
            const int64_t expectR = std::clamp<int64_t>(viaRoot(R) + G - viaRoot(G), 0, 65535);
            const int64_t expectB = std::clamp<int64_t>(viaRoot(B) + G - viaRoot(G), 0, 65535);
            const eng::image_s out = j.image();
            for (uint32_t y = 0; y < out.height; ++y)
                for (uint32_t x = 0; x < out.width; ++x) {
                    ASSERT_EQ(out.at(x, y, 1), throughOutput(G)) << x << "," << y;
                    if (R == G && B == G) {
                        ASSERT_EQ(out.at(x, y, 0), throughOutput(G));
                        ASSERT_EQ(out.at(x, y, 2), throughOutput(G));
                    } else if (R < 3000 && B < 3000) {
                        ASSERT_EQ(out.at(x, y, 0), throughOutput(expectR));
                        ASSERT_EQ(out.at(x, y, 2), throughOutput(expectB));
                    }
                }
        }
}

struct run_s {
    std::vector<uint8_t> out;
    bool ok = false;
};

run_s renderAll(const std::vector<uint16_t>& m, uint32_t w, uint32_t h, const reconstructionDataV2_s& r) {
    job_s j(m, w, h);
    j.describe(16, 8, 8, w - 16, h - 16);
    run_s result;
    result.ok = bayerReconstructionV2(&j.d, &r) == 1;
    result.out = j.out;
    return result;
}

// Random samples (every decision of the stages taken somewhere) and a smooth scene, each with the stages
// the raw images turn on and with every later stage.
TEST(BayerV2Engine, TheOutputIsTheSameWhateverTheTilesAndProcessors) {
    const uint32_t w = 1104, h = 600;
    eng::mosaicSpec_s spec;
    spec.pattern = eng::kGRBG;
    spec.scale = 50000;
    const std::vector<uint16_t> mosaics[] = {noise(w, h, 7),
                                             eng::mosaic(eng::makeScene(eng::sceneKind::ramp, w, h), spec)};
    reconstructionDataV2_s r = linearRecord(eng::kGRBG);
    r.despeckleBlackNoiseEnabled = true;
    r.unknownDNGCamera = true;
    r.greenBayerSplit = 400;
    for (int i = 0; i < 4; ++i) r.blacks[i] = 128;
    r.shadowDesaturatePoint = r.shadowDesaturateWidth = 0.0025f;
    r.shadowDesaturateAmount = 1.0f;
    r.RVector[1] = -0.2f, r.GVector[2] = 0.1f;
    // Every later stage too, in both blur modes (the radial corrections make one tile of any region).
    const reconstructionDataV2_s records[] = {r, everyLaterStage(eng::kGRBG, false), everyLaterStage(eng::kGRBG, true)};
    for (const reconstructionDataV2_s& record : records)
        for (const std::vector<uint16_t>& m : mosaics) {
            run_s single;
            {
                CScopedSingleTile one;
                single = renderAll(m, w, h, record);
            }
            ASSERT_TRUE(single.ok);
            for (long cpus : {1L, 8L, 15L}) {
                CScopedCPUCount count(cpus);
                const run_s tiled = renderAll(m, w, h, record);
                ASSERT_TRUE(tiled.ok);
                EXPECT_EQ(tiled.out, single.out) << cpus << " processors, record " << (&record - records);
            }
        }
}

// Regions whose grid ends in a tile column of 1 or 2 samples (and, for the first, a tile row of 1) on some
// processor counts.
TEST(BayerV2Engine, GridsWithANarrowLastTileGiveTheSameBytes) {
    struct region_s {
        uint32_t width, height;  // of the region, 8 samples inside the sensor image on every side
    };
    for (const region_s g : {region_s{513, 517}, region_s{1538, 262}}) {
        SCOPED_TRACE(testing::Message() << g.width << " x " << g.height);
        const uint32_t w = (g.width + 17) & ~1u, h = (g.height + 17) & ~1u;
        const std::vector<uint16_t> m = noise(w, h, 5);
        for (const reconstructionDataV2_s& r : {linearRecord(eng::kGRBG), everyLaterStage(eng::kGRBG, false)}) {
            auto render = [&] {
                job_s j(m, w, h);
                j.describe(16, 8, 8, g.width, g.height);
                run_s result;
                result.ok = bayerReconstructionV2(&j.d, &r) == 1;
                result.out = j.out;
                return result;
            };
            run_s single;
            {
                CScopedSingleTile one;
                single = render();
            }
            ASSERT_TRUE(single.ok);
            for (long cpus : {1L, 2L, 3L, 4L, 8L}) {
                CScopedCPUCount count(cpus);
                const run_s tiled = render();
                EXPECT_TRUE(tiled.ok) << cpus << " processors";
                EXPECT_TRUE(tiled.out == single.out) << cpus << " processors";
            }
        }
    }
}

// Quarters of a region rendered at once on four threads give the bytes of the whole region.
TEST(BayerV2Engine, BlocksOfOneImageAtOnceGiveTheWholeImagesBytes) {
    const uint32_t w = 800, h = 560;
    const std::vector<uint16_t> m = noise(w, h, 11, 0, 20000);
    const reconstructionDataV2_s r = linearRecord(eng::kBGGR);
    const run_s whole = renderAll(m, w, h, r);
    ASSERT_TRUE(whole.ok);
    job_s j(m, w, h);
    j.describe(16, 8, 8, w - 16, h - 16);
    const imageBlockDescriptor_s all = j.d;
    std::vector<imageBlockDescriptor_s> quarters;
    const int64_t halfW = 392, halfH = 272;
    for (int q = 0; q < 4; ++q) {
        imageBlockDescriptor_s d = all;
        const int64_t x = (q & 1) * halfW, y = (q >> 1) * halfH;
        d.x = all.x + x, d.y = all.y + y;
        d.width = (q & 1) ? all.width - halfW : halfW;
        d.height = (q >> 1) ? all.height - halfH : halfH;
        d.pixels = all.pixels + size_t(y) * all.rowBytes + size_t(x) * 6;
        quarters.push_back(d);
    }
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (imageBlockDescriptor_s& d : quarters)
        threads.emplace_back([&d, &r, &done] { done += bayerReconstructionV2(&d, &r) == 1 ? 1 : 0; });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(done.load(), 4);
    EXPECT_EQ(j.out, whole.out);
}

// A block over the whole sensor image: the two photosites at each edge that no stage computes take the
// nearest computed ones, whatever the tiles.
TEST(BayerV2Engine, TheImagesEdgesRepeatTheNearestComputedPixels) {
    const uint32_t w = 640, h = 320;
    const std::vector<uint16_t> m = noise(w, h, 21, 500, 40000);
    const reconstructionDataV2_s r = linearRecord(eng::kGBRG);
    std::vector<uint8_t> outputs[2];
    for (int tiled = 0; tiled < 2; ++tiled) {
        std::unique_ptr<CScopedSingleTile> one;
        if (!tiled) one = std::make_unique<CScopedSingleTile>();
        CScopedCPUCount count(8);
        job_s j(m, w, h);
        j.describeAll(16);
        ASSERT_EQ(bayerReconstructionV2(&j.d, &r), 1u);
        outputs[tiled] = j.out;
        const eng::image_s out = j.image();
        for (uint32_t c = 0; c < 3; ++c)
            for (uint32_t k = 0; k < 2; ++k) {
                for (uint32_t x = 2; x < w - 2; ++x) {
                    ASSERT_EQ(out.at(x, k, c), out.at(x, 2, c)) << x;
                    ASSERT_EQ(out.at(x, h - 1 - k, c), out.at(x, h - 3, c)) << x;
                }
                for (uint32_t y = 0; y < h; ++y) {
                    ASSERT_EQ(out.at(k, y, c), out.at(2, y, c)) << y;
                    ASSERT_EQ(out.at(w - 1 - k, y, c), out.at(w - 3, y, c)) << y;
                }
            }
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}

TEST(BayerV2Engine, ATileWithoutAWorkspaceFailsTheCall) {
    const std::vector<uint16_t> m = noise(96, 64, 3);
    const reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    job_s j(m, 96, 64);
    j.describeAll(16);
    setBayerV2WorkspaceFailureForTesting(true);
    EXPECT_EQ(bayerReconstructionV2(&j.d, &r), 0u);
    setBayerV2WorkspaceFailureForTesting(false);
    EXPECT_EQ(bayerReconstructionV2(&j.d, &r), 1u);
}

}  // namespace
