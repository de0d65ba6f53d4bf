// The building blocks of the noise reduction before version 8: the rules they name and bind, renders in
// tiles against one piece, their edge cases and values far outside the unit range.

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "filters/RAWKernels.h"
#include "filters/RAWReduceNoise.h"
#include "filters/tests/FilterTestSupport.h"

namespace {

using filtertest::RGBA;

const std::pair<const char*, const char*> kBindings[] = {
    {"extractHalfSizeRGB", "halfSize_roi:destRect:"},
    {"extractHalfSizeRGBHF", "reduce_roi:destRect:"},
    {"highFrequencyIntoAlpha", "grow1_roi:destRect:"},
    {"expandHalfSizeRGB", "expand_roi:destRect:"},
    {"gaborFiltersToSmoothedLuminanceAndGradient", "grow2_roi:destRect:"},
    {"gaborFiltersToLuminanceAndVectorField", "grow3_roi:destRect:"},
    {"gaborFiltersToVectorField", "grow3_roi:destRect:"},
    {"reduce", "reduce_roi:destRect:"},
    {"blurGradient", "grow1_roi:destRect:"},
    {"blurGradientPlusCurvature", "grow1_roi:destRect:"},
    {"expandAndSharpenThroughGradientMaskGather", "expandS1_roi:destRect:"},
    {"expandAndSharpenThroughGradientMaskGatherOpponentColor", "expandS1_roi:destRect:"},
    {"expandAndSharpenDetailsThroughGradientMaskGather", "expandS1_roi:destRect:"},
    {"expandAndSharpenDetailsThroughGradientMaskGatherOpponentColor", "expandS1_roi:destRect:"},
    {"expandAndSharpenThroughGradientMask", "expandS0_roi:destRect:"},
    {"expandAndAddDetailsThroughGradientMask", "expandS0_roi:destRect:"},
    {"expandAndAddDetailsThroughGradientMask2", "expandS1_roi:destRect:"},
    {"expandAndAddDetailsThroughGradientMask3", "expandS0_roi:destRect:"},
    {"expandAndAddDetailsWithOverdrive", "expandS0_roi:destRect:"},
    {"expandAndMakeDetails", "expandS1_roi:destRect:"},
    {"FineGrainNoise", "grow1_roi:destRect:"},
    {"FineGrainNoise2", "grow2_roi:destRect:"},
    {"powerBlur", "growN_roi:destRect:userInfo:"},
    {"powerBlurDespeckle", "growN_roi:destRect:userInfo:"},
    {"powerBlurEarlyOut", "growN_roi:destRect:userInfo:"},
    {"powerBlurEarlyOut2", "growN_roi:destRect:userInfo:"},
    {"powerBlurFS", "grow4_roi:destRect:"},
    {"powerBlurHF", "growN_roi:destRect:userInfo:"},
    {"powerBlurDespeckleHF", "growN_roi:destRect:userInfo:"},
    {"powerBlurEarlyOutHF", "growN_roi:destRect:userInfo:"},
    {"powerBlurEarlyOut2HF", "growN_roi:destRect:userInfo:"},
    {"powerBlurFSHF", "grow4_roi:destRect:"},
    {"powerBlurY", "grow2_roi:destRect:"},
    {"smoothVectorFieldAlongVectors", "grow3_roi:destRect:"},
    {"smoothDetailsAlongDirections", "grow2S0_roi:destRect:"},
    {"smoothDetailsAlongDirectionsAtScale", "growNS0_roi:destRect:userInfo:"},
    {"smoothDetailsAlongDirectionsAtScaleWithSharpen", "growNS0_roi:destRect:userInfo:"},
    {"smoothDetailsAlongDirectionsAtScaleWithSharpenAntiBloom", "growNS0_roi:destRect:userInfo:"},
    {"directionsToCurvature", "grow8_roi:destRect:"},
    {"mergeHalfSizeCurvature", "expandS1_roi:destRect:"},
};

std::string boundRule(const std::string& kernel) {
    for (const auto& [name, rule] : kBindings)
        if (kernel == name) return rule;
    if (kernel == "smoothDetailsAlongDirectionsAtScaleAntiBloom") return "growNS0_roi:destRect:userInfo:";
    return "";
}

class NRBlocks : public filtertest::FilterTest {
public:
    void SetUp() override {
        FilterTest::SetUp();
        nr = make<RAWReduceNoise>();
        nr->setValue(bk::Number::create(7.0).get(), "inputVersion");
        RAWReduceNoise::bindNRKernelRegionRules();
        // A noisy scene of steps and a ramp, read through a kernel node so that renders ask for regions.
        std::mt19937 random(3);
        std::normal_distribution<double> n(0, 0.01);
        FLImageRef plain = filtertest::floatImage(40, 36, [&](size_t x, size_t y) {
            const double base = 0.05 + 0.3 * double((x / 9 + y / 7) % 3) + 0.004 * double(x);
            return RGBA{base * 1.2 + n(random), base + n(random), base * 0.8 + n(random), 1};
        });
        rgb = nr->multiplyByNeutralFactors(plain.get(), ones.get());
        y = nr->extractY(rgb.get(), nf.get());
        half = nr->reduce(y.get());
        vf = nr->gaborFiltersToVectorField(y.get());
        dirs = nr->vectorFieldToDirectionsAndGradients(vf.get());
        curv = nr->directionsToCurvature(dirs.get(), 0.0f);
        smooth = nr->gaborFiltersToSmoothedLuminanceAndGradient(y.get(), 0.5f, 0.1f);
        grad = nr->blurGradient(smooth.get(), 0.01f, 20.0f);
        details = nr->expandAndMakeDetails(y.get(), half.get());
        hrgb = nr->extractHalfSizeRGBHF(rgb.get(), nf.get(), 0.01f);
        opp = nr->extractYOpponentColor(rgb.get(), nf.get(), lf.get(), noiseVector.get());
        // Steps of 4 between neighbours: gradients far beyond the unit range.
        FLImageRef steps = filtertest::floatImage(40, 36, [](size_t x, size_t yy) {
            const double v = (x + yy) % 3 == 0 ? 4.0 : 0.0;
            return RGBA{v, v, v, 1};
        });
        // (A power blur with threshold 0 passes it through a kernel that renders by regions.)
        steep = nr->powerBlurY(nr->extractY(steps.get(), ones.get()).get(), 0.0f);
        ASSERT_TRUE(rgb && y && half && vf && dirs && curv && smooth && grad && details && hrgb && opp);
    }

    bk::Ref<RAWReduceNoise> nr;
    bk::Ref<FLVector> ones = FLVector::create({1, 1, 1, 1}), nf = FLVector::create({1.1, 0.9, 1.2, 1}),
                      lf = FLVector::create({0.3, 0.6, 0.1}), noiseVector = FLVector::create({0.2, 5, 0.3, 4}),
                      kalvo = FLVector::create({1.1, 1.0, 0.9, 1});
    FLImageRef rgb, y, half, vf, dirs, curv, smooth, grad, details, hrgb, opp, steep;
    const FLRect crop = FLRect::make(0, 0, 40, 36);
};

struct Block {
    const char* kernel;
    std::function<FLImageRef()> make;
};

std::vector<Block> blocks(NRBlocks& t) {
    const RAWReduceNoise& n = *t.nr;
    auto* T = &t;
    return {
        {"extractY", [=, &n] { return n.extractY(T->rgb.get(), T->nf.get()); }},
        {"extractYOpponentColor", [=, &n] { return n.extractYOpponentColor(T->rgb.get(), T->nf.get(), T->lf.get(), T->noiseVector.get()); }},
        {"reduce", [=, &n] { return n.reduce(T->y.get()); }},
        {"expandAndMakeDetails", [=, &n] { return n.expandAndMakeDetails(T->y.get(), T->half.get()); }},
        {"gaborFiltersToSmoothedLuminanceAndGradient", [=, &n] { return n.gaborFiltersToSmoothedLuminanceAndGradient(T->y.get(), 0.5f, 0.1f); }},
        {"gaborFiltersToLuminanceAndVectorField", [=, &n] { return n.gaborFiltersToLuminanceAndVectorField(T->y.get(), 1.5f); }},
        {"gaborFiltersToLuminanceAndVectorField", [=, &n] { return n.gaborFiltersToLuminanceAndVectorField(T->steep.get(), 0.1f); }},
        {"gaborFiltersToVectorField", [=, &n] { return n.gaborFiltersToVectorField(T->y.get()); }},
        {"smoothVectorFieldAlongVectors", [=, &n] { return n.smoothVectorFieldAlongVectors(T->vf.get()); }},
        {"vectorFieldToDirectionsAndGradients", [=, &n] { return n.vectorFieldToDirectionsAndGradients(T->vf.get()); }},
        {"directionsToCurvature", [=, &n] { return n.directionsToCurvature(T->dirs.get(), 0.0f); }},
        {"mergeHalfSizeCurvature", [=, &n] { return n.mergeHalfSizeCurvature(n.reduce(T->curv.get()).get(), T->curv.get()); }},
        {"blurGradient", [=, &n] { return n.blurGradient(T->smooth.get(), 0.01f, 20.0f); }},
        {"blurGradientPlusCurvature", [=, &n] { return n.blurGradientPlusCurvature(T->curv.get(), 0.01f, 20.0f, 0.2f, 3.0f); }},
        {"smoothDetailsAlongDirections", [=, &n] { return n.smoothDetailsAlongDirections(T->details.get(), T->curv.get(), 0.6f); }},
        {"smoothDetailsAlongDirectionsAtScale", [=, &n] { return n.smoothDetailsAlongDirectionsAtScale(T->details.get(), T->curv.get(), 1.5f, 0.2f, 0.8f); }},
        {"smoothDetailsAlongDirectionsAtScaleAntiBloom", [=, &n] { return n.smoothDetailsAlongDirectionsAtScaleAntiBloom(T->details.get(), T->curv.get(), 2.5f, 0.2f, 0.8f, 0.3f); }},
        {"smoothDetailsAlongDirectionsAtScaleWithSharpen", [=, &n] { return n.smoothDetailsAlongDirectionsAtScaleWithSharpen(T->details.get(), T->curv.get(), 1.6f, 0.2f, 0.8f, 0.7f, 1.0f, 0.02f); }},
        {"smoothDetailsAlongDirectionsAtScaleWithSharpenAntiBloom", [=, &n] { return n.smoothDetailsAlongDirectionsAtScaleWithSharpenAntiBloom(T->details.get(), T->curv.get(), 1.6f, 0.2f, 0.8f, 0.7f, 1.0f, 0.02f, 0.3f); }},
        {"expandAndSharpenThroughGradientMask", [=, &n] { return n.expandAndSharpenThroughGradientMask(T->half.get(), T->grad.get(), 0.5f); }},
        {"expandAndAddDetailsWithOverdrive", [=, &n] { return n.expandAndAddDetailsWithOverdrive(T->half.get(), T->details.get(), 0.3f); }},
        {"expandAndAddDetailsThroughGradientMask", [=, &n] { return n.expandAndAddDetailsThroughGradientMask(T->half.get(), T->details.get(), T->details.get(), T->grad.get(), 0.3f, 0.2f, 0.6f); }},
        {"expandAndAddDetailsThroughGradientMask2", [=, &n] { return n.expandAndAddDetailsThroughGradientMask2(T->grad.get(), T->half.get(), T->details.get(), 0.4f, 0.8f); }},
        {"expandAndAddDetailsThroughGradientMask3", [=, &n] { return n.expandAndAddDetailsThroughGradientMask3(T->half.get(), T->details.get(), T->details.get(), T->grad.get(), 0.3f, 0.2f, 0.6f); }},
        {"compositeThroughGradientMask", [=, &n] { return n.compositeThroughGradientMask(T->details.get(), T->y.get(), T->grad.get()); }},
        {"FineGrainNoise", [=, &n] { return n.fineGrainNoise(T->y.get()); }},
        {"FineGrainNoise2", [=, &n] { return n.fineGrainNoise2(T->y.get(), 0.1f); }},
        {"AddNoise", [=, &n] { return n.addNoise(T->y.get(), n.fineGrainNoise(T->y.get()).get(), 0.5f); }},
        {"YAndRGBGather", [=, &n] { return n.YAndRGBGather(T->y.get(), T->rgb.get(), T->kalvo.get(), T->crop, T->lf.get()); }},
        {"YAndRGBGatherOpponentColor", [=, &n] { return n.YAndRGBGatherOpponentColor(T->opp.get(), T->rgb.get(), T->opp.get(), T->kalvo.get(), T->crop, T->lf.get()); }},
        {"expandAndSharpenThroughGradientMaskGather", [=, &n] { return n.expandAndSharpenThroughGradientMaskGather(T->grad.get(), T->half.get(), T->rgb.get(), 0.7f, 0.3f, T->kalvo.get(), T->crop, T->lf.get()); }},
        {"expandAndSharpenThroughGradientMaskGatherOpponentColor", [=, &n] { return n.expandAndSharpenThroughGradientMaskGatherOpponentColor(T->grad.get(), T->half.get(), T->rgb.get(), T->opp.get(), 0.7f, 0.3f, T->kalvo.get(), T->crop, T->lf.get()); }},
        {"expandAndSharpenDetailsThroughGradientMaskGather", [=, &n] { return n.expandAndSharpenDetailsThroughGradientMaskGather(T->grad.get(), T->half.get(), T->rgb.get(), 0.7f, 0.4f, 0.3f, T->kalvo.get(), T->crop, T->lf.get()); }},
        {"expandAndSharpenDetailsThroughGradientMaskGatherOpponentColor", [=, &n] { return n.expandAndSharpenDetailsThroughGradientMaskGatherOpponentColor(T->grad.get(), T->half.get(), T->rgb.get(), T->opp.get(), 0.7f, 0.4f, 0.3f, T->kalvo.get(), T->crop, T->lf.get()); }},
        {"extractHalfSizeRGB", [=, &n] { return n.extractHalfSizeRGB(T->rgb.get(), T->nf.get()); }},
        {"extractHalfSizeRGBHF", [=, &n] { return n.extractHalfSizeRGBHF(T->rgb.get(), T->nf.get(), 0.01f); }},
        {"highFrequencyIntoAlpha", [=, &n] { return n.highFrequencyIntoAlpha(T->rgb.get(), 0.002f, T->nf.get()); }},
        {"multiplyByNeutralFactors", [=, &n] { return n.multiplyByNeutralFactors(T->rgb.get(), T->nf.get()); }},
        {"perceptualToLinear", [=, &n] { return n.perceptualToLinear(T->hrgb.get()); }},
        {"powerBlur", [=, &n] { return n.powerBlur(T->hrgb.get(), 0.05f, 1.6f); }},
        {"powerBlurDespeckle", [=, &n] { return n.powerBlurDespeckle(T->hrgb.get(), 0.05f, 1.0f, 3, 0.3f, 1.5f); }},
        {"powerBlurEarlyOut", [=, &n] { return n.powerBlurEarlyOut(T->hrgb.get(), 0.05f, 3.0f); }},
        {"powerBlurEarlyOut2", [=, &n] { return n.powerBlurEarlyOut2(T->hrgb.get(), 0.05f, 1.0f, 0.3f, 1.5f); }},
        {"powerBlurFS", [=, &n] { return n.powerBlurFS(T->rgb.get(), 0.05f, T->nf.get()); }},
        {"powerBlurHF", [=, &n] { return n.powerBlurHF(T->hrgb.get(), 0.05f, 0.8f, 1.0f); }},
        {"powerBlurDespeckleHF", [=, &n] { return n.powerBlurDespeckleHF(T->hrgb.get(), 0.05f, 0.8f, 1.0f, 3, 0.3f, 1.5f); }},
        {"powerBlurEarlyOutHF", [=, &n] { return n.powerBlurEarlyOutHF(T->hrgb.get(), 0.05f, 0.8f, 1.5f); }},
        {"powerBlurEarlyOut2HF", [=, &n] { return n.powerBlurEarlyOut2HF(T->hrgb.get(), 0.05f, 0.8f, 1.0f, 0.3f, 1.5f); }},
        {"powerBlurFSHF", [=, &n] { return n.powerBlurFSHF(n.highFrequencyIntoAlpha(T->rgb.get(), 0.002f, T->nf.get()).get(), 0.05f, 0.8f, T->nf.get()); }},
        {"expandHalfSizeRGB", [=, &n] { return n.expandHalfSizeRGB(T->hrgb.get()); }},
        {"powerBlurY", [=, &n] { return n.powerBlurY(T->y.get(), 0.05f); }},
    };
}

// Each block applies its kernel with the rule the kernel is bound to, and renders the same in four
// tiles as in one piece.
TEST_F(NRBlocks, NameTheirKernelsRuleAndRenderTheSameInTiles) {
    for (const Block& b : blocks(*this)) {
        SCOPED_TRACE(b.kernel);
        NRTrace trace;
        nr->setTrace(&trace);
        FLImageRef out = b.make();
        nr->setTrace(nullptr);
        ASSERT_TRUE(out);
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back().kernel, b.kernel);
        EXPECT_EQ(trace.back().rule, boundRule(b.kernel));
        const FLRect area = out->extent().intersection(FLRect::make(-6, -6, 52, 48)).integral();
        ASSERT_FALSE(area.isEmpty());
        const std::vector<RGBA> whole = filtertest::renderArea(out.get(), area);
        const double mx = area.x + std::floor(area.width / 2) + 1, my = area.y + std::floor(area.height / 2) - 1;
        const FLRect tiles[4] = {FLRect::make(area.x, area.y, mx - area.x, my - area.y),
                                 FLRect::make(mx, area.y, area.maxX() - mx, my - area.y),
                                 FLRect::make(area.x, my, mx - area.x, area.maxY() - my),
                                 FLRect::make(mx, my, area.maxX() - mx, area.maxY() - my)};
        int differ = 0;
        for (const FLRect& tile : tiles) {
            const std::vector<RGBA> part = filtertest::renderArea(out.get(), tile);
            for (int ty = 0; ty < int(tile.height); ++ty)
                for (int tx = 0; tx < int(tile.width); ++tx) {
                    const RGBA& p = part[size_t(ty * int(tile.width) + tx)];
                    const size_t wi = size_t((ty + int(tile.y - area.y)) * int(area.width) + tx + int(tile.x - area.x));
                    const RGBA& q = whole[wi];
                    if (std::memcmp(&p, &q, sizeof p) != 0 && differ++ < 3)
                        ADD_FAILURE() << "at (" << tile.x + tx << ", " << tile.y + ty << ") " << p.r << " " << p.g << " "
                                      << p.b << " " << p.a << " whole " << q.r << " " << q.g << " " << q.b << " " << q.a;
                }
        }
        EXPECT_EQ(differ, 0);
    }
}

TEST_F(NRBlocks, BindEveryKernelOfTheGroup) {
    for (const auto& [name, rule] : kBindings) {
        const FLKernel* k = NRKernels::kernelWithName(name);
        ASSERT_TRUE(k) << name;
        EXPECT_EQ(k->roiCallbackName(), rule) << name;
    }
    EXPECT_EQ(RAWReduceNoise::bindRegionRules([](const std::string& name) { return NRKernels::kernelWithName(name); }),
              std::size(kBindings));
    for (const char* unbound : {"smoothDetailsAlongDirectionsAtScaleAntiBloom", "compositeThroughGradientMask", "AddNoise",
                                "YAndRGBGather", "YAndRGBGatherOpponentColor", "extractY", "boost"}) {
        const FLKernel* k = NRKernels::kernelWithName(unbound);
        ASSERT_TRUE(k) << unbound;
        EXPECT_EQ(k->roiCallbackName(), "") << unbound;
    }
}

TEST_F(NRBlocks, NullImagesGiveNullBlocks) {
    RAWReduceNoise& n = *nr;
    EXPECT_FALSE(n.extractY(nullptr, nf.get()));
    EXPECT_FALSE(n.reduce(nullptr));
    EXPECT_FALSE(n.expandAndMakeDetails(y.get(), nullptr));
    EXPECT_FALSE(n.smoothDetailsAlongDirections(details.get(), nullptr, 0.5f));
    EXPECT_FALSE(n.YAndRGBGather(nullptr, rgb.get(), kalvo.get(), crop, lf.get()));
    EXPECT_FALSE(n.powerBlur(nullptr, 0.1f, 1));
    EXPECT_FALSE(n.powerBlurFS(rgb.get(), 0.1f, nullptr));
    EXPECT_FALSE(n.expandHalfSizeRGB(nullptr));
    EXPECT_FALSE(n.addNoise(nullptr, y.get(), 0.5f));
    EXPECT_FALSE(n.samplerForImage(nullptr));
    EXPECT_TRUE(n.samplerForImage(rgb.get()));
}

// ---------------------------------------------------------------------------------------------------
// Edge cases

// A constant image of width x height with one value in every channel but alpha 1.
FLImageRef constant(size_t w, size_t h, double v) {
    return filtertest::floatImage(w, h, [v](size_t, size_t) { return RGBA{v, v, v, 1}; });
}

// Every pixel of area in the image within tolerance of want (r, g, b of the first `channels`).
void expectFlat(const FLImage* image, const FLRect& area, double want, int channels, const std::string& what) {
    const std::vector<RGBA> px = filtertest::renderArea(image, area);
    ASSERT_FALSE(px.empty()) << what;
    for (const RGBA& p : px) {
        const double c[3] = {p.r, p.g, p.b};
        for (int k = 0; k < channels; ++k) ASSERT_NEAR(c[k], want, filtertest::halfTolerance(want)) << what << " channel " << k;
    }
}

TEST_F(NRBlocks, LuminanceEdgeCases) {
    // Negative luminance keeps its sign.
    FLImageRef negative = filtertest::floatImage({{-0.01, -0.02, -0.01, 1}});
    const RGBA yp = filtertest::render(nr->extractY(negative.get(), ones.get()).get(), 1)[0];
    EXPECT_NEAR(yp.r, -0.2, 1e-4);
    EXPECT_NEAR(yp.g, -0.04, 1e-5);
    // The upsampler in all four phases and reduce keep a constant.
    FLImageRef flat = constant(24, 24, 0.37), flatHalf = constant(12, 12, 0.37), zero = constant(24, 24, 0);
    expectFlat(nr->reduce(flat.get()).get(), FLRect::make(2, 2, 8, 8), 0.37, 1, "reduce");
    expectFlat(nr->expandAndAddDetailsWithOverdrive(flatHalf.get(), zero.get(), 0.5f).get(), FLRect::make(4, 4, 14, 14), 0.37, 1,
               "phase upsampler");
    // Amounts below 0.001 add nothing: the very image comes back.
    FLImageRef noise = nr->fineGrainNoise(y.get());
    EXPECT_EQ(nr->addNoise(y.get(), noise.get(), 0.0009f).get(), y.get());
    EXPECT_EQ(nr->addNoise(y.get(), nullptr, 0.5f).get(), y.get());
    EXPECT_EQ(nr->addNoise(y.get(), noise.get(), std::nanf("")).get(), y.get());
    EXPECT_NE(nr->addNoise(y.get(), noise.get(), 0.001f).get(), y.get());
    // Curvature below its threshold leaves the direction.
    FLImageRef d = filtertest::floatImage(20, 20, [](size_t x, size_t) { return RGBA{0.6, 0.8, 0.1, double(x % 3) * 0.1}; });
    const std::vector<RGBA> c = filtertest::renderArea(nr->directionsToCurvature(d.get(), 1e6f).get(), FLRect::make(8, 8, 4, 4));
    for (const RGBA& p : c) {
        EXPECT_EQ(p.a, 0.0);
        EXPECT_NEAR(p.r, 0.6, 1e-3);
        EXPECT_NEAR(p.g, 0.8, 1e-3);
        EXPECT_NEAR(p.b, 0.1, 1e-4);
    }
}

// The gather's weight over columns around the crop (the kernel applied wider than the block's extent).
TEST_F(NRBlocks, GatherFadesOutAtTheCropEdges) {
    FLImageRef yimg = constant(12, 4, 0.5), cnr = constant(12, 4, 0.25);
    auto cropv = FLVector::create({0, 0, 8, 4}), lum = FLVector::create({0.3, 0.6, 0.1});
    FLImageRef out = NRKernels::kernelWithName("YAndRGBGather")
                         ->applyWithExtent(FLRect::make(-2, 0, 12, 4), nullptr,
                                           {yimg.get(), cnr.get(), ones.get(), cropv.get(), lum.get()}, nullptr, nullptr);
    ASSERT_TRUE(out);
    struct Case {
        double x;
        double weight;
    };
    // Y0 / Yc = 0.25 / 0.25: inside, the chroma value itself.
    for (const Case& k : {Case{-1, 0}, Case{0, 1}, Case{7, 1}, Case{8, 0}}) {
        const std::vector<RGBA> px = filtertest::renderArea(out.get(), FLRect::make(k.x, 1, 1, 1));
        ASSERT_EQ(px.size(), 1u);
        EXPECT_NEAR(px[0].r, 0.25 * k.weight, 1e-4) << k.x;
        EXPECT_EQ(px[0].a, k.weight) << k.x;
    }
}

TEST_F(NRBlocks, ChromaEdgeCases) {
    // Every power blur keeps a flat image flat.
    FLImageRef flat = constant(24, 24, 0.3);
    const FLRect inner = FLRect::make(8, 8, 6, 6);
    struct Flat {
        const char* name;
        FLImageRef image;
    };
    const Flat flats[] = {
        {"powerBlur", nr->powerBlur(flat.get(), 0.05f, 2)},
        {"powerBlurEarlyOut", nr->powerBlurEarlyOut(flat.get(), 0.05f, 2)},
        {"powerBlurEarlyOut2", nr->powerBlurEarlyOut2(flat.get(), 0.05f, 2, 0.3f, 1.5f)},
        {"powerBlurDespeckle", nr->powerBlurDespeckle(flat.get(), 0.05f, 2, 3, 0.3f, 1.5f)},
        {"powerBlurHF", nr->powerBlurHF(flat.get(), 0.05f, 0.8f, 2)},
        {"powerBlurEarlyOutHF", nr->powerBlurEarlyOutHF(flat.get(), 0.05f, 0.8f, 2)},
        {"powerBlurEarlyOut2HF", nr->powerBlurEarlyOut2HF(flat.get(), 0.05f, 0.8f, 2, 0.3f, 1.5f)},
        {"powerBlurDespeckleHF", nr->powerBlurDespeckleHF(flat.get(), 0.05f, 0.8f, 2, 3, 0.3f, 1.5f)},
        {"powerBlurFS", nr->powerBlurFS(constant(24, 24, 0.09).get(), 0.05f, ones.get())},
        {"powerBlurFSHF", nr->powerBlurFSHF(constant(24, 24, 0.09).get(), 0.05f, 0.8f, ones.get())},
        {"powerBlurY", nr->powerBlurY(flat.get(), 0.05f)},
    };
    for (const Flat& f : flats) expectFlat(f.image.get(), inner, 0.3 * (std::string(f.name).find("FS") != std::string::npos ? 0.3 : 1), f.name == std::string("powerBlurY") ? 1 : 3, f.name);

    // Early out: four far direct neighbours keep the centre although the diagonals are close.
    FLImageRef cross = filtertest::floatImage(9, 9, [](size_t x, size_t y) {
        const int dx = int(x) - 4, dy = int(y) - 4;
        const bool direct = std::abs(dx) + std::abs(dy) == 1;
        const double v = direct ? 0.9 : (dx == 0 && dy == 0 ? 0.3 : 0.32);
        return RGBA{v, v, v, 1};
    });
    const RGBA kept = filtertest::renderArea(nr->powerBlurEarlyOut(cross.get(), 0.05f, 1).get(), FLRect::make(4, 4, 1, 1))[0];
    EXPECT_NEAR(kept.r, 0.3, 1e-4);
    const RGBA blurred = filtertest::renderArea(nr->powerBlur(cross.get(), 0.05f, 1).get(), FLRect::make(4, 4, 1, 1))[0];
    EXPECT_NEAR(blurred.r, (0.3 + 8 * 0.32) / 9, 2e-4);  // the diagonals and the far ring are accepted

    // Despeckle: a lone bright red pixel on dark grey becomes the mean of its four neighbours.
    FLImageRef speck = filtertest::floatImage(9, 9, [](size_t x, size_t y) {
        if (x == 4 && y == 4) return RGBA{0.9, 0.05, 0.05, 1};
        return RGBA{0.05 + 0.01 * double(x % 2), 0.05, 0.05, 1};
    });
    const RGBA despeckled =
        filtertest::renderArea(nr->powerBlurDespeckle(speck.get(), 0.05f, 1, 2, 0.3f, 1.5f).get(), FLRect::make(4, 4, 1, 1))[0];
    EXPECT_NEAR(despeckled.r, 0.055, 1e-4);  // (0.05 + 0.05 + 0.06 + 0.06) / 4
    EXPECT_NEAR(despeckled.g, 0.05, 1e-4);
    const RGBA stays =
        filtertest::renderArea(nr->powerBlurDespeckle(speck.get(), 0.05f, 1, 0, 0.3f, 1.5f).get(), FLRect::make(4, 4, 1, 1))[0];
    EXPECT_NEAR(stays.r, 0.9, 1e-3);  // count 1 is above a threshold of 0

    // Scale 1.6: the extent grows by 3 and the rule gets 3.2.
    NRTrace trace;
    nr->setTrace(&trace);
    FLImageRef b = nr->powerBlur(flat.get(), 0.05f, 1.6f);
    nr->setTrace(nullptr);
    EXPECT_EQ(b->extent(), FLRect::make(-3, -3, 30, 30));
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].extent, FLRect::make(-3, -3, 30, 30));
    EXPECT_EQ(trace[0].rule, "growN_roi:destRect:userInfo:");
}

TEST_F(NRBlocks, HighFrequencyBands) {
    struct Case {
        float a;
        float lo, hi;        // extraction
        float loA, hiA;      // highFrequencyIntoAlpha
    };
    const Case cases[] = {
        {0.5f, 0.001f, 0.02f, 0, 0.02f},   {1.0f, 0.001f, 0.02f, 0, 0.02f},   {1.0001f, 0.004f, 0.04f, 0.004f, 0.04f},
        {2.0f, 0.004f, 0.04f, 0.004f, 0.04f}, {2.5f, 0.2f, 0.8f, 0.04f, 0.08f},
    };
    for (const Case& c : cases) {
        float lo, hi;
        RAWReduceNoise::highFrequencyBand(c.a, true, lo, hi);
        EXPECT_EQ(lo, c.lo) << c.a;
        EXPECT_EQ(hi, c.hi) << c.a;
        RAWReduceNoise::highFrequencyBand(c.a, false, lo, hi);
        EXPECT_EQ(lo, c.loA) << c.a;
        EXPECT_EQ(hi, c.hiA) << c.a;
    }
    // The block passes (threshold, half the width, 1 / width) from the filter's noise amount.
    nr->setValue(bk::Number::create(1.0001).get(), "inputRepresentativeNoise");
    nr->setValue(bk::Number::create(1.0).get(), "inputScaleFactor");
    NRTrace trace;
    nr->setTrace(&trace);
    nr->extractHalfSizeRGBHF(rgb.get(), nf.get(), 0.01f);
    nr->setTrace(nullptr);
    ASSERT_EQ(trace.size(), 1u);
    ASSERT_EQ(trace[0].numbers.size(), 8u);
    EXPECT_FLOAT_EQ(trace[0].numbers[4], 0.01f);
    EXPECT_FLOAT_EQ(trace[0].numbers[5], 0.018f);
    EXPECT_FLOAT_EQ(trace[0].numbers[6], 1 / 0.036f);
}

TEST_F(NRBlocks, ZeroGreenGivesAFiniteMeasure) {
    FLImageRef noGreen = filtertest::floatImage(8, 8, [](size_t x, size_t) { return RGBA{0.2 * double(x % 2), 0, 0.1, 1}; });
    const std::vector<RGBA> px =
        filtertest::renderArea(nr->extractHalfSizeRGBHF(noGreen.get(), ones.get(), 0.01f).get(), FLRect::make(0, 0, 4, 4));
    for (const RGBA& p : px) EXPECT_TRUE(std::isfinite(p.a) && p.a >= 0 && p.a <= 1) << p.a;
}

TEST_F(NRBlocks, BoostCurves) {
    nr->setValue(bk::Number::create(1).get(), "inputBoostMethod");
    const std::vector<RGBA> in = {{0.1, 0.0999999, -1, 1}, {1, 2, 0.5, 1}};
    FLImageRef image = filtertest::floatImage(in);
    const std::vector<RGBA> out = filtertest::render(nr->outputBoost(image.get()).get(), 2);
    EXPECT_NEAR(out[0].r, 0.195, 2e-4);  // c2 at its lower break
    EXPECT_NEAR(out[0].g, 0.195, 2e-4);  // c1 just below it
    EXPECT_NEAR(out[0].b, -0.44, 1e-3);
    EXPECT_NEAR(out[1].r, 1.0, 1e-3);
    EXPECT_NEAR(out[1].g, 1.145, 1e-3);
    // The inverse undoes it on [0, 1.2].
    std::vector<RGBA> ramp;
    for (int i = 0; i <= 120; ++i) ramp.push_back({i / 100.0, i / 100.0, i / 100.0, 1});
    FLImageRef r = filtertest::floatImage(ramp);
    const std::vector<RGBA> back = filtertest::render(nr->outputUnboost(nr->outputBoost(r.get()).get()).get(), ramp.size());
    for (size_t i = 0; i < ramp.size(); ++i) EXPECT_NEAR(back[i].r, ramp[i].r, 0.009) << ramp[i].r;
    // Without a boost method both pass the image through.
    nr->setValue(bk::Number::create(0).get(), "inputBoostMethod");
    EXPECT_EQ(nr->outputBoost(image.get()).get(), image.get());
    EXPECT_EQ(nr->outputUnboost(image.get()).get(), image.get());
}

TEST_F(NRBlocks, DebugRenderersAnswerNull) {
    const FLRect c = FLRect::make(0, 0, 8, 8);
    RAWReduceNoise& n = *nr;
    for (bool do360 : {false, true}) {
        EXPECT_FALSE(n.viewDIR(rgb.get(), do360, c));
        EXPECT_FALSE(n.viewGDIR(rgb.get(), do360, c));
        EXPECT_FALSE(n.viewTGDIR(rgb.get(), 0.1f, 2, do360, c));
    }
    EXPECT_FALSE(n.viewY(rgb.get(), kalvo.get(), c));
    EXPECT_FALSE(n.viewBlend(rgb.get(), kalvo.get(), c));
    EXPECT_FALSE(n.viewD(rgb.get(), 2, c));
    EXPECT_FALSE(n.viewTG(rgb.get(), 0.1f, 2, c));
    EXPECT_FALSE(n.viewVF(rgb.get(), c));
    EXPECT_FALSE(n.viewG(rgb.get(), 2, c));
    EXPECT_FALSE(n.viewC(rgb.get(), c));
    EXPECT_FALSE(n.viewRGB(rgb.get(), kalvo.get(), c));
    EXPECT_FALSE(n.viewHue(rgb.get(), kalvo.get(), c));
}

TEST(NRParameters, LowThresholdAndSmoothingScales) {
    struct Case {
        float threshold, softness, low, factor;
    };
    const Case cases[] = {
        {0.01f, 0.5f, 0.0075f, 200.0f},       // ramp from 0.0075 to 0.0125
        {0.0001f, 1.0f, 0.000325f, 1538.46f},  // the floor 0.00065
        {0.01f, 0.0f, 0.01f, INFINITY},       // no softness: a step
    };
    for (const Case& c : cases) {
        float low, factor;
        RAWReduceNoise::computeLowThreshold(low, factor, c.threshold, c.softness);
        EXPECT_FLOAT_EQ(low, c.low) << c.threshold;
        if (std::isinf(c.factor))
            EXPECT_TRUE(std::isinf(factor));
        else
            EXPECT_NEAR(factor, c.factor, c.factor * 1e-4) << c.threshold;
    }
    float a, b;
    RAWReduceNoise::computeScaleA(a, b, 0.6f);
    EXPECT_FLOAT_EQ(a, 0.7f);
    EXPECT_FLOAT_EQ(b, 0.15f);
}

// Values far outside [0, 1] and zeros give no NaN or infinity.
TEST_F(NRBlocks, FarValuesStayFinite) {
    FLImageRef far = filtertest::floatImage(24, 24, [](size_t x, size_t y) {
        const double v[6] = {-1, 10, 1e4, 0, -0.5, 3};
        return RGBA{v[(x + y) % 6], v[(x * 2 + y) % 6], v[(x + 3 * y) % 6], 1};
    });
    RAWReduceNoise& n = *nr;
    FLImageRef fy = n.extractY(far.get(), nf.get()), fh = n.reduce(fy.get()), fd = n.expandAndMakeDetails(fy.get(), fh.get());
    FLImageRef fs = n.gaborFiltersToSmoothedLuminanceAndGradient(fy.get(), 0.5f, 0.1f);
    FLImageRef fv = n.gaborFiltersToVectorField(fy.get());
    FLImageRef fdir = n.directionsToCurvature(n.vectorFieldToDirectionsAndGradients(n.smoothVectorFieldAlongVectors(fv.get()).get()).get(), 0);
    FLImageRef fhalf = n.extractHalfSizeRGBHF(far.get(), nf.get(), 0.01f);
    FLImageRef fo = n.extractYOpponentColor(far.get(), nf.get(), lf.get(), noiseVector.get());
    const FLRect c = FLRect::make(0, 0, 24, 24);
    const FLImageRef outs[] = {
        fy, fh, fd, fs, fdir, fhalf, fo,
        n.gaborFiltersToLuminanceAndVectorField(fy.get(), 1.5f),
        n.blurGradientPlusCurvature(fdir.get(), 0.01f, 20, 0.2f, 3),
        n.smoothDetailsAlongDirectionsAtScaleWithSharpenAntiBloom(fd.get(), fdir.get(), 1.5f, 0.2f, 0.8f, 0.7f, 1, 0.02f, 0.3f),
        n.mergeHalfSizeCurvature(n.reduce(fdir.get()).get(), fdir.get()),
        n.YAndRGBGather(fy.get(), far.get(), kalvo.get(), c, lf.get()),
        n.YAndRGBGatherOpponentColor(fo.get(), far.get(), fo.get(), kalvo.get(), c, lf.get()),
        n.expandAndSharpenDetailsThroughGradientMaskGatherOpponentColor(n.blurGradient(fs.get(), 0.01f, 20).get(), fh.get(), far.get(), fo.get(), 0.7f, 0.4f, 0.3f, kalvo.get(), c, lf.get()),
        n.powerBlurEarlyOut2HF(fhalf.get(), 0.05f, 0.8f, 1, 0.3f, 1.5f),
        n.powerBlurDespeckleHF(fhalf.get(), 0.05f, 0.8f, 1, 3, 0.3f, 1.5f),
        n.powerBlurFSHF(n.highFrequencyIntoAlpha(far.get(), 0.002f, nf.get()).get(), 0.05f, 0.8f, nf.get()),
        n.expandHalfSizeRGB(n.powerBlur(n.extractHalfSizeRGB(far.get(), nf.get()).get(), 0.05f, 1).get()),
        n.perceptualToLinear(fhalf.get()),
    };
    for (size_t i = 0; i < std::size(outs); ++i) {
        ASSERT_TRUE(outs[i]) << i;
        const FLRect area = outs[i]->extent().intersection(FLRect::make(-2, -2, 28, 28)).integral();
        for (const RGBA& p : filtertest::renderArea(outs[i].get(), area))
            ASSERT_TRUE(std::isfinite(p.r) && std::isfinite(p.g) && std::isfinite(p.b) && std::isfinite(p.a))
                << "output " << i << ": " << p.r << " " << p.g << " " << p.b << " " << p.a;
    }
}

}  // namespace
