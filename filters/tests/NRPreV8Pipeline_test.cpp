// The noise reduction before version 8: its derived parameters as tables, the chroma stage and the
// luminance pipelines by the kernels they apply, and renders of the whole graph.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "filters/RAWReduceNoise.h"
#include "filters/noise/NRPreV8Parameters.h"
#include "filters/tests/FilterTestSupport.h"
#include "filters/tests/NoiseEffectUtil.h"

namespace {

using filtertest::RGBA;

// ---------------------------------------------------------------------------------------------------
// Parameters

NRPreV8Inputs_s inputs(float r, float sf, float L, float Co, float D) {
    NRPreV8Inputs_s in;
    in.r = r, in.sf = sf, in.L = L, in.Co = Co, in.D = D, in.S = 0.5f;
    in.lum = {0.3, 0.6, 0.1};
    in.hasLum = true;
    return in;
}

TEST(NRPreV8Parameters, ModeChoice) {
    struct Case {
        const char* what;
        float r, sf, L, Co, D;
        NRMode mode;
    };
    const Case cases[] = {
        {"nothing asked", 1, 1, 0, 0, 0, NRMode::sharpenOnly},
        {"detail below r 0.5 goes to the floor", 0.4f, 1, 0, 0, 1, NRMode::sharpenOnly},
        {"detail above r 0.5 is grain", 0.6f, 1, 0, 0, 1, NRMode::softenAndGrain},
        {"L 0.5: no overdrive", 1, 1, 0.5f, 0, 0, NRMode::soften},
        {"L 0.51", 1, 1, 0.51f, 0, 0, NRMode::directional},
        {"contrast", 1, 1, 0.3f, 0.2f, 0, NRMode::contrast},
        {"contrast with L above 0.5", 1, 1, 0.7f, 0.2f, 0, NRMode::directional},
        {"contrast shifted away at sf 1/16", 1, 1.0f / 16, 0.3f, 0.2f, 0, NRMode::soften},
    };
    for (const Case& c : cases) EXPECT_EQ(int(nrPreV8Parameters(inputs(c.r, c.sf, c.L, c.Co, c.D)).mode), int(c.mode)) << c.what;
}

TEST(NRPreV8Parameters, LevelAmountsFollowTheScale) {
    const float S = 0.6f, Co = 0.4f;
    const float f7 = std::log2(0.7f) + 1;  // about 0.485
    EXPECT_NEAR(f7, 0.485f, 1e-3f);
    struct Case {
        float sf, a0, a1, a2;
    };
    const Case cases[] = {
        {1, S, Co, Co},
        {0.7f, (S * 0.7f - Co) * f7 + Co, Co, Co * f7},
        {0.5f, Co, Co, 0},
        {0.25f, Co, 0, 0},
        {0.15f, Co * (std::log2(0.15f) + 3), 0, 0},
        {0.1f, 0, 0, 0},  // below 1/8
        {0.0625f, 0, 0, 0},
        {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const std::array<float, 3> a = nrLevelAmounts(c.sf, S, Co);
        EXPECT_FLOAT_EQ(a[0], c.a0) << c.sf;
        EXPECT_FLOAT_EQ(a[1], c.a1) << c.sf;
        EXPECT_FLOAT_EQ(a[2], c.a2) << c.sf;
    }
}

TEST(NRPreV8Parameters, CurvatureTableAtItsBreakpoints) {
    struct Case {
        float r, kc, ks, kf, ws;
    };
    const Case cases[] = {
        {0, 0, 0.381f, 7, 0.3f},
        {0.5f, 0.0113f * 0.5f / 1.0619f, 0.381f, 7, 0.3f},
        {1.0618f, 0.0113f * 1.0618f / 1.0619f, 0.381f, 7, 0.3f},
        {1.0619f, 0.0113f, 0.381f, 7, 1},
        {1.1953f, 0.02f, 0.368f, 8, 1},
        {1.3486f, 0.028f, 0.355f, 10, 1},
        {1.3487f, 0.026f, 0.355f, 10, 1},
        {1.4304f, 0.028f, 0.355f, 11, 1},
        {1.6138f, 0.035f, 0.278f, 11, 1},
        {1.8297f, 0.047f, 0.163f, 10, 1},
        {2.8337f, 0.081f, 0.24f, 7, 1},
        {3.9856f, 0.089f, 0.3f, 4, 1},
        {5.0f, 0.089f + 0.117f * (5.0f - 3.9856f) / 2.1819f, 0.3f + 0.033f * (5.0f - 3.9856f) / 2.1819f,
         4 - 0.5f * (5.0f - 3.9856f) / 2.1819f, 1},
        {6.1675f, 0.206f, 0.333f, 3.5f, 1},
        {50, 0.206f, 0.333f, 3.5f, 1},
    };
    for (const Case& c : cases) {
        const NRCurvatureTable_s t = nrCurvatureTable(c.r);
        EXPECT_NEAR(t.kc, c.kc, 2e-5f) << c.r;
        EXPECT_NEAR(t.ks, c.ks, 2e-4f) << c.r;
        EXPECT_NEAR(t.kf, c.kf, 2e-3f) << c.r;
        EXPECT_EQ(t.ws, c.ws) << c.r;
    }
    // The curvature factor is 1 above r 3.5.
    EXPECT_FLOAT_EQ(nrPreV8Parameters(inputs(3.6f, 1, 0.6f, 0, 0)).m, 1.0f);
    EXPECT_NEAR(nrPreV8Parameters(inputs(3.4f, 1, 0.6f, 0, 0)).m, nrCurvatureTable(3.4f).kf, 1e-6f);
}

TEST(NRPreV8Parameters, VectorFieldAndThresholdScaleTables) {
    struct Case {
        float r, want;
    };
    for (const Case& c : {Case{0, 0.03f}, Case{1.1349f, 0.03f}, Case{1.135f, 0.03f}, Case{1.2804f, 0.0308f},
                          Case{1.7695f, 0.05f}, Case{(2.5961f + 3.8895f) / 2, 0.0605f}, Case{5.9267f, 0.08f},
                          Case{9, 0.08f}})
        EXPECT_NEAR(nrVectorFieldThreshold(c.r), c.want, 1e-5f) << c.r;
    for (const Case& c : {Case{-1, 0.0021f}, Case{0.5f, 0.0021f}, Case{0.9414f, 0.0046f}, Case{(0.9414f + 1.6717f) / 2, 0.0072f},
                          Case{3.7633f, 0.025f}, Case{5.3079f, 0.04f}, Case{8, 0.04f}})
        EXPECT_NEAR(nrThresholdScale(c.r, 0.5f), c.want, 1e-5f) << "L >= 0.5 at " << c.r;
    for (const Case& c : {Case{0, 0.0087f}, Case{0.4477f, 0.0087f + 0.0054f}, Case{0.8954f, 0.0195f}, Case{1.135f, 0.024f},
                          Case{(1.7695f + 2.5961f) / 2, 0.0575f}, Case{5.9267f, 0.13f}, Case{7, 0.13f}})
        EXPECT_NEAR(nrThresholdScale(c.r, 0.49f), c.want, 1e-5f) << "L < 0.5 at " << c.r;
}

TEST(NRPreV8Parameters, ThresholdsWeightsAndVectors) {
    NRPreV8Inputs_s in = inputs(2.0f, 1, 0.4f, 0, 0);
    in.ST = 1.5f;
    in.neutral = {2, 1, 0.5};
    in.baselineExposure = 1;
    in.opponent = true;
    const NRPreV8Parameters_s p = nrPreV8Parameters(in);
    EXPECT_FLOAT_EQ(p.k, 0.5f);
    EXPECT_FLOAT_EQ(p.T, std::exp2(0.75f));
    EXPECT_FLOAT_EQ(p.T2, p.T * nrThresholdScale(2.0f, 0.4f));
    EXPECT_FLOAT_EQ(p.soften, 0.8f);
    EXPECT_FLOAT_EQ(p.over, 0);
    EXPECT_FLOAT_EQ(p.coring, 0.04108f);
    EXPECT_FLOAT_EQ(p.w8, 0.69444442f * 2 - 1);
    EXPECT_FLOAT_EQ(p.w4, 1);
    EXPECT_FLOAT_EQ(p.w1, 1);
    float lo, fac;
    RAWReduceNoise::computeLowThreshold(lo, fac, 2 * p.T2, 0.75f);
    EXPECT_EQ(p.lo, lo);
    EXPECT_EQ(p.fac, fac);
    EXPECT_DOUBLE_EQ(p.kalvo[0], 0.5);
    EXPECT_DOUBLE_EQ(p.kalvo[2], 2);
    EXPECT_NEAR(p.lv[1], 0.6 * 2, 1e-7);
    EXPECT_NEAR(p.nl[0], 0.3 * 2 * 2, 1e-7);
    const float q = 0.02f * 0.02f / 0.15f;
    EXPECT_NEAR(p.noise[0], 100 * q * 2, 1e-9);
    EXPECT_NEAR(p.noise[1], 2 / (100 * q), 1e-1);
    // No noise: no red or green zone, never an infinite factor.
    in.r = 0;
    const NRPreV8Parameters_s z = nrPreV8Parameters(in);
    EXPECT_EQ(z.noise[1], 0.0);
    EXPECT_EQ(z.noise[3], 0.0);
}

using NRPreV8BadInputs = filtertest::FilterTest;

// Out-of-range and NaN inputs give finite values throughout.
TEST_F(NRPreV8BadInputs, DerivedValuesStayFinite) {
    bk::Ref<RAWReduceNoise> f = make<RAWReduceNoise>();
    const double bad[] = {-1, 1e30, std::nan(""), 0, INFINITY};
    for (double v : bad) {
        for (const char* key : {"inputLNRAmount", "inputSharpenAmount", "inputSharpenThreshold", "inputContrastAmount",
                                "inputDetailAmount", "inputCNRAmount", "inputRepresentativeNoise", "inputScaleFactor",
                                "inputBaselineExposure", "inputMoireRadius", "inputMoireAmount"})
            f->setValue(bk::Number::create(v).get(), key);
        f->setValue(FLVector::create({v, 0, -1}).get(), "inputNeutralFactors");
        f->setValue(bk::Number::create(1).get(), "inputOpponentColorEnabled");
        const NRPreV8Inputs_s in = NRPreV8Inputs_s::fromFilter(*f);
        const NRPreV8Parameters_s p = nrPreV8Parameters(in);
        const float scalars[] = {p.k, p.T, p.T2, p.a0, p.a1, p.a2, p.Dg, p.Df, p.over, p.soften, p.m, p.coring,
                                 p.w8, p.w4, p.w2, p.w1, p.kc, p.ks, p.kf, p.ws, p.tv, p.tt, p.lo, p.fac};
        for (float s : scalars) EXPECT_TRUE(std::isfinite(s)) << v;
        for (const auto* vec4 : {&p.kalvo, &p.lv, &p.nl, &p.noise})
            for (double c : *vec4) EXPECT_TRUE(std::isfinite(c)) << v;
        const NRChromaParameters_s c = nrChromaParameters(in);
        for (float s : {c.base, c.t0, c.t1, c.t2, c.t3, c.ts, c.moireAmount, c.moireRadius}) EXPECT_TRUE(std::isfinite(s)) << v;
        for (double n : c.nv) EXPECT_TRUE(std::isfinite(n) && n > 0) << v;
    }
}

// ---------------------------------------------------------------------------------------------------
// Traces

class NRPreV8Pipeline : public filtertest::FilterTest {
protected:
    void SetUp() override {
        FilterTest::SetUp();
        f = make<RAWReduceNoise>();
        std::mt19937 random(4);
        std::normal_distribution<double> n(0, 0.01);
        image = filtertest::floatImage(32, 32, [&](size_t x, size_t y) {
            const double base = 0.1 + 0.3 * double((x / 8 + y / 8) % 2);
            return RGBA{base + n(random), base + n(random), base + n(random), 1};
        });
        f->setValue(image.get(), kFLInputImageKey);
        f->setValue(FLVector::create({0.3, 0.6, 0.1}).get(), "inputLumFactors");
        f->setValue(bk::Number::create(0).get(), "inputBoostMethod");
        f->setValue(bk::Number::create(0).get(), "inputOpponentColorEnabled");
        f->setValue(bk::Number::create(7).get(), "inputVersion");
        set(1, 1, 0, 0, 0, 0, 0);
    }
    // r (the representative noise at scale 1), L, CNR, contrast, detail, moire radius and amount.
    void set(double r, double sf, double L, double cnrAmount, double Co, double D, double moireAmount, double moireRadius = 3) {
        f->setValue(bk::Number::create(r).get(), "inputRepresentativeNoise");
        f->setValue(bk::Number::create(sf).get(), "inputScaleFactor");
        f->setValue(bk::Number::create(L).get(), "inputLNRAmount");
        f->setValue(bk::Number::create(cnrAmount).get(), "inputCNRAmount");
        f->setValue(bk::Number::create(Co).get(), "inputContrastAmount");
        f->setValue(bk::Number::create(D).get(), "inputDetailAmount");
        f->setValue(bk::Number::create(moireAmount).get(), "inputMoireAmount");
        f->setValue(bk::Number::create(moireRadius).get(), "inputMoireRadius");
    }
    std::vector<std::string> chromaTrace() {
        NRTrace trace;
        f->setTrace(&trace);
        FLImageRef out = f->outputCNR(image.get(), image->extent(), nullptr);
        f->setTrace(nullptr);
        EXPECT_TRUE(out);
        std::vector<std::string> names;
        for (const NRStep_s& s : trace) names.push_back(s.kernel);
        return names;
    }
    std::vector<std::string> pipelineTrace(NRTrace* steps = nullptr) {
        NRTrace trace;
        f->setTrace(&trace);
        FLImageRef out = f->outputImage();
        f->setTrace(nullptr);
        EXPECT_TRUE(out);
        EXPECT_NE(out.get(), image.get());
        std::vector<std::string> names;
        for (const NRStep_s& s : trace) names.push_back(s.kernel);
        if (steps) *steps = trace;
        return names;
    }
    static bool has(const std::vector<std::string>& names, const char* kernel) {
        return std::find(names.begin(), names.end(), kernel) != names.end();
    }

    bk::Ref<RAWReduceNoise> f;
    FLImageRef image;
};

using Names = std::vector<std::string>;

TEST_F(NRPreV8Pipeline, ChromaStageByItsPasses) {
    const double limit = 0.00519615, k = 0.0242487;  // base = k r CNR
    struct Case {
        const char* what;
        double r, cnrAmount, moireAmount, moireRadius;
        Names kernels;
    };
    const Case cases[] = {
        {"nothing to do", 1, 0, 0, 3, {"multiplyByNeutralFactors"}},
        {"a moire radius without amount", 1, 0, 0, 5, {"multiplyByNeutralFactors"}},
        {"lowest full-size base", 1, limit / 3.5 / k * 1.001, 0, 0, {"powerBlurFS"}},
        {"highest full-size base", 1, limit / 1.3 / k * 0.999, 0, 0, {"powerBlurFS"}},
        {"despeckle and early out", 1, 0.3, 0, 0,
         {"extractHalfSizeRGB", "powerBlur", "powerBlurDespeckle", "powerBlurEarlyOut", "perceptualToLinear", "expandHalfSizeRGB"}},
        {"wide pass from base 0.0259808 at r 1.5", 1.5, 0.0259808 / k / 1.5 * 1.001, 0, 0,
         {"extractHalfSizeRGB", "powerBlur", "powerBlurDespeckle", "powerBlurEarlyOut", "powerBlurEarlyOut",
          "perceptualToLinear", "expandHalfSizeRGB"}},
        {"no wide pass just below it", 1.5, 0.0259808 / k / 1.5 * 0.999, 0, 0,
         {"extractHalfSizeRGB", "powerBlur", "powerBlurDespeckle", "powerBlurEarlyOut", "perceptualToLinear", "expandHalfSizeRGB"}},
        {"wide pass with the neutral form above r 1.5", 1.6, 0.3, 0, 0,
         {"extractHalfSizeRGB", "powerBlur", "powerBlurDespeckle", "powerBlurEarlyOut", "powerBlurEarlyOut2",
          "perceptualToLinear", "expandHalfSizeRGB"}},
        {"moire radius 2.5 alone", 1, 0, 0.5, 2.5,
         {"extractHalfSizeRGBHF", "powerBlurHF", "perceptualToLinear", "expandHalfSizeRGB"}},
        {"moire radius 3 adds the pure moire pass", 1, 0, 0.5, 3,
         {"extractHalfSizeRGBHF", "powerBlurHF", "powerBlurHF", "perceptualToLinear", "expandHalfSizeRGB"}},
        {"moire radius 14", 1, 0, 0.5, 14,
         {"extractHalfSizeRGBHF", "powerBlurHF", "powerBlurHF", "powerBlurEarlyOutHF", "powerBlurEarlyOutHF",
          "perceptualToLinear", "expandHalfSizeRGB"}},
        {"moire radius 2 with a low threshold: one full-size pass", 1, limit / 3.5 / k * 1.1, 0.5, 2,
         {"highFrequencyIntoAlpha", "powerBlurFSHF"}},
        {"moire with despeckle", 1.6, 0.3, 0.5, 2,
         {"extractHalfSizeRGBHF", "powerBlurHF", "powerBlurDespeckleHF", "powerBlurEarlyOutHF", "powerBlurEarlyOut2HF",
          "perceptualToLinear", "expandHalfSizeRGB"}},
    };
    for (const Case& c : cases) {
        set(c.r, 1, 0, c.cnrAmount, 0, 0, c.moireAmount, c.moireRadius);
        EXPECT_EQ(chromaTrace(), c.kernels) << c.what;
    }
    // The debug flag is cleared.
    bool flag = true;
    f->outputCNR(image.get(), image->extent(), &flag);
    EXPECT_FALSE(flag);
    // showHF on the moire half-size path answers the half-size image with its measure.
    set(1, 1, 0, 0, 0, 0, 0.5, 3);
    f->setValue(bk::Number::create(1).get(), "inputShowHF");
    EXPECT_EQ(chromaTrace(), (Names{"extractHalfSizeRGBHF"}));
    FLImageRef hf = f->outputCNR(image.get(), image->extent(), nullptr);
    EXPECT_EQ(hf->extent(), FLRect::make(0, 0, 16, 16));
}

TEST_F(NRPreV8Pipeline, ModesCallTheirBlocksInOrder) {
    const Names chroma{"multiplyByNeutralFactors", "extractY", "gaborFiltersToSmoothedLuminanceAndGradient", "reduce"};
    auto with = [&](Names tail) {
        Names n = chroma;
        n.insert(n.end(), tail.begin(), tail.end());
        return n;
    };
    set(1, 1, 0, 0, 0, 0, 0);
    EXPECT_EQ(pipelineTrace(), with({"blurGradient", "expandAndSharpenThroughGradientMaskGather"})) << "sharpen only";
    set(1, 1, 0.3, 0, 0, 0, 0);
    EXPECT_EQ(pipelineTrace(), with({"blurGradient", "expandAndSharpenDetailsThroughGradientMaskGather"})) << "soften";
    set(1, 1, 0.3, 0, 0, 0.5, 0);
    EXPECT_EQ(pipelineTrace(), with({"blurGradient", "expandAndMakeDetails", "FineGrainNoise2",
                                     "expandAndAddDetailsThroughGradientMask2", "AddNoise", "YAndRGBGather"}))
        << "soften and grain";
    set(1, 1, 0.3, 0, 0.4, 0.5, 0);
    EXPECT_EQ(pipelineTrace(), with({"expandAndMakeDetails", "reduce", "expandAndMakeDetails", "reduce", "expandAndMakeDetails",
                                     "expandAndAddDetailsWithOverdrive", "expandAndAddDetailsWithOverdrive", "FineGrainNoise2",
                                     "blurGradient", "expandAndAddDetailsThroughGradientMask2", "AddNoise", "YAndRGBGather"}))
        << "contrast";
    // Opponent colour: its extraction and gather.
    f->setValue(bk::Number::create(1).get(), "inputOpponentColorEnabled");
    set(1, 1, 0, 0, 0, 0, 0);
    EXPECT_EQ(pipelineTrace(), (Names{"multiplyByNeutralFactors", "extractYOpponentColor",
                                      "gaborFiltersToSmoothedLuminanceAndGradient", "reduce", "blurGradient",
                                      "expandAndSharpenThroughGradientMaskGatherOpponentColor"}));
}

TEST_F(NRPreV8Pipeline, DirectionalModeByItsThresholds) {
    // r 2, L 0.6: every level smoothed; no grain without detail.
    set(2, 1, 0.6, 0, 0, 0, 0);
    Names n = pipelineTrace();
    EXPECT_EQ(n[2], "gaborFiltersToLuminanceAndVectorField");
    EXPECT_TRUE(has(n, "compositeThroughGradientMask"));
    EXPECT_EQ(std::count(n.begin(), n.end(), "smoothDetailsAlongDirectionsAtScaleWithSharpenAntiBloom"), 3);
    EXPECT_EQ(std::count(n.begin(), n.end(), "smoothDetailsAlongDirectionsAtScaleWithSharpen"), 8);
    EXPECT_EQ(n[n.size() - 2], "expandAndAddDetailsThroughGradientMask3");
    EXPECT_EQ(n.back(), "YAndRGBGather");
    EXPECT_FALSE(has(n, "FineGrainNoise2"));
    EXPECT_FALSE(has(n, "AddNoise"));
    EXPECT_FALSE(has(n, "mergeHalfSizeCurvature"));
    // Detail above r 0.5 adds the grain.
    set(2, 1, 0.6, 0, 0, 0.5, 0);
    n = pipelineTrace();
    EXPECT_TRUE(has(n, "FineGrainNoise2"));
    EXPECT_EQ(n[n.size() - 2], "AddNoise");
    // Above r 3.5 the full level merges the half level's curvature.
    set(4, 1, 0.6, 0, 0, 0, 0);
    EXPECT_TRUE(has(pipelineTrace(), "mergeHalfSizeCurvature"));
    // At r 1.2 the coarse levels smooth with one pass each and there is no half-level curvature.
    set(1.2, 1, 0.6, 0, 0, 0, 0);
    n = pipelineTrace();
    EXPECT_FALSE(has(n, "mergeHalfSizeCurvature"));
    EXPECT_FALSE(has(n, "smoothDetailsAlongDirectionsAtScaleWithSharpenAntiBloom"));
    EXPECT_TRUE(has(n, "smoothDetailsAlongDirections"));
    // T2 / 4 <= 0.0025 leaves the eighth level unsmoothed (r 0.8: T2 about 0.004).
    set(0.8, 1, 0.6, 0, 0, 0, 0);
    n = pipelineTrace();
    EXPECT_FALSE(has(n, "compositeThroughGradientMask"));
    EXPECT_FALSE(has(n, "powerBlurY"));
    EXPECT_TRUE(has(n, "expandAndAddDetailsThroughGradientMask"));
    // T2 <= 0.0015: the plain overdrive pyramid ending in the second mask with soften 1.0.
    set(0.3, 1, 0.5001, 0, 0, 0, 0);
    f->setValue(bk::Number::create(-2).get(), "inputSharpenThreshold");
    NRTrace steps;
    n = pipelineTrace(&steps);
    EXPECT_EQ(n, (Names{"multiplyByNeutralFactors", "extractY", "gaborFiltersToSmoothedLuminanceAndGradient", "reduce",
                        "expandAndMakeDetails", "reduce", "expandAndMakeDetails", "reduce", "expandAndMakeDetails",
                        "expandAndAddDetailsWithOverdrive", "expandAndAddDetailsWithOverdrive", "blurGradient",
                        "expandAndAddDetailsThroughGradientMask2", "YAndRGBGather"}));
    ASSERT_EQ(steps[12].numbers.size(), 2u);
    EXPECT_EQ(steps[12].numbers[0], 1.0f);  // soften
}

TEST_F(NRPreV8Pipeline, PassesThroughWithoutLuminanceFactors) {
    f->setValue(nullptr, "inputLumFactors");
    EXPECT_EQ(f->outputImage().get(), image.get());
    EXPECT_EQ(logged.size(), 1u);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------------
// Renders of the whole graph

class NRPreV8Render : public NRPreV8Pipeline {
protected:
    // A noisy image of flat patches at level v (rgb scaled by tint), noise sigma s.
    FLImageRef patches(size_t w, size_t h, double s, uint32_t seed) {
        std::mt19937 random(seed);
        std::normal_distribution<double> n(0, 1);
        return filtertest::floatImage(w, h, [&](size_t x, size_t y) {
            const double v = 0.2 + 0.3 * double((x / 32 + y / 32) % 2);
            return RGBA{v * 1.1 + s * n(random), v + s * n(random), v * 0.9 + s * n(random), 1};
        });
    }
    void use(const FLImageRef& in) {
        image = in;
        f->setValue(image.get(), kFLInputImageKey);
    }
    // Pixels of four uneven tiles of a 96 x 80 render that differ from the one-piece render `one`.
    static int tilesDiffer(const FLImage* out, const std::vector<RGBA>& one) {
        int differ = 0;
        for (const FLRect& t : {FLRect::make(0, 0, 37, 43), FLRect::make(37, 0, 59, 43), FLRect::make(0, 43, 37, 37),
                                FLRect::make(37, 43, 59, 37)}) {
            const std::vector<RGBA> part = filtertest::renderArea(out, t);
            for (size_t y = 0; y < size_t(t.height); ++y)
                for (size_t x = 0; x < size_t(t.width); ++x)
                    if (std::memcmp(&part[y * size_t(t.width) + x], &one[(y + size_t(t.y)) * 96 + x + size_t(t.x)],
                                    sizeof(RGBA)) != 0)
                        ++differ;
        }
        return differ;
    }
};

// Directional mode with chroma noise reduction: four tiles render as one piece, every pixel finite.
TEST_F(NRPreV8Render, TilesEqualOnePiece) {
    use(patches(96, 80, 0.02, 8));
    set(2, 1, 0.6, 0.5, 0, 0, 0);
    f->setValue(bk::Number::create(1).get(), "inputBoostMethod");
    FLImageRef out = f->outputImage();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->extent(), FLRect::make(0, 0, 96, 80));
    const FLRect whole = FLRect::make(0, 0, 96, 80);
    const std::vector<RGBA> one = filtertest::renderArea(out.get(), whole);
    for (const RGBA& p : one) ASSERT_TRUE(std::isfinite(p.r) && std::isfinite(p.g) && std::isfinite(p.b) && std::isfinite(p.a));
    EXPECT_EQ(tilesDiffer(out.get(), one), 0);
}

// A noise-free flat image comes back unchanged in every mode; noise falls.
TEST_F(NRPreV8Render, FlatImagesStayAndNoiseFalls) {
    struct Mode {
        const char* what;
        double r, L, cnrAmount, Co, D;
    };
    const Mode modes[] = {{"sharpen only", 1, 0, 0.5, 0, 0},   {"soften", 1, 0.3, 0.5, 0, 0},
                          {"contrast", 1, 0.3, 0.5, 0.4, 0},   {"directional", 2, 0.6, 0.5, 0, 0},
                          {"directional, moire", 2, 0.6, 0.5, 0, 0}};
    for (const Mode& m : modes) {
        set(m.r, 1, m.L, m.cnrAmount, m.Co, m.D, std::string(m.what).find("moire") != std::string::npos ? 0.5 : 0);
        for (double level : {0.02, 0.18, 0.7}) {
            use(filtertest::floatImage(48, 48, [level](size_t, size_t) { return RGBA{level * 1.2, level, level * 0.8, 1}; }));
            const std::vector<RGBA> px = filtertest::renderArea(f->outputImage().get(), FLRect::make(8, 8, 32, 32));
            ASSERT_FALSE(px.empty());
            for (const RGBA& p : px) {
                ASSERT_NEAR(p.r, level * 1.2, 3e-3 * level) << m.what << " at " << level;
                ASSERT_NEAR(p.g, level, 3e-3 * level) << m.what << " at " << level;
                ASSERT_NEAR(p.b, level * 0.8, 3e-3 * level) << m.what << " at " << level;
            }
        }
    }
    // Noise: luminance and colour differences both fall in directional mode with chroma noise reduction.
    use(filtertest::floatImage(96, 96, [](size_t, size_t) { return RGBA{0.2, 0.2, 0.2, 1}; }));
    std::mt19937 random(2);
    std::normal_distribution<double> n(0, 0.01);
    use(filtertest::floatImage(96, 96, [&](size_t, size_t) { return RGBA{0.2 + n(random), 0.2 + n(random), 0.2 + n(random), 1}; }));
    auto sigmas = [](const std::vector<RGBA>& px) {
        double sy = 0, syy = 0, sc = 0, scc = 0;
        for (const RGBA& p : px) {
            const double y = 0.3 * p.r + 0.6 * p.g + 0.1 * p.b, c = p.r - p.g;
            sy += y, syy += y * y, sc += c, scc += c * c;
        }
        const double k = double(px.size());
        return std::pair<double, double>{std::sqrt(syy / k - sy * sy / k / k), std::sqrt(scc / k - sc * sc / k / k)};
    };
    const FLRect inner = FLRect::make(16, 16, 64, 64);
    const auto before = sigmas(filtertest::renderArea(image.get(), inner));
    set(2, 1, 0.6, 0.5, 0, 0, 0);
    const auto after = sigmas(filtertest::renderArea(f->outputImage().get(), inner));
    EXPECT_LT(after.first, before.first / 2) << before.first << " -> " << after.first;
    EXPECT_LT(after.second, before.second / 4) << before.second << " -> " << after.second;
}

// ---------------------------------------------------------------------------------------------------
// Effect with the generic sensor model at ISO 800

// r as the raw image derives it (100 times the noise at 15 % of the range, over the range) for a 14-bit
// sensor with black at 2048: the model's noise is relative to the range; quantisation adds 1/12 DN².
double sensorNoiseLevel14Bit() {
    const double range = 16383.0 - 2048.0;
    return 100.0 * std::sqrt(V8NoiseModel_s{}.variance(800, 0.15) + 1.0 / 12.0 / (range * range));
}

const std::array<float, 3> kTestLum = {0.3f, 0.6f, 0.1f};

// Version 7 at L 0.6, CNR 0.5 and the default sharpening: noise falls on a flat field, a step edge stays
// sharp, noise-free flat images stay, and four tiles render as one piece. At this r the tables' thresholds
// sit below the noise: luma falls by about 1.8 (by 2 from r 1 on), colour differences by far more.
TEST_F(NRPreV8Render, SensorNoiseAtISO800) {
    const double r = sensorNoiseLevel14Bit();
    ASSERT_NEAR(r, 0.6075, 1e-3);
    set(r, 1, 0.6, 0.5, 0, 0, 0);

    use(filtertest::modelNoiseImage(512, 512, [](size_t) { return 0.18; }, 5));
    const filtertest::NoiseStats before = filtertest::noiseStats(filtertest::innerArea(image.get(), 512, 512, 16), kTestLum);
    FLImageRef out = f->outputImage();
    const filtertest::NoiseStats after = filtertest::noiseStats(filtertest::innerArea(out.get(), 512, 512, 16), kTestLum);
    EXPECT_GE(before.luma / after.luma, 1.75) << before.luma << " -> " << after.luma;
    EXPECT_GE(before.rg / after.rg, 4) << before.rg << " -> " << after.rg;
    EXPECT_GE(before.bg / after.bg, 4) << before.bg << " -> " << after.bg;

    use(filtertest::modelNoiseImage(128, 128, [](size_t x) { return x < 64 ? 0.05 : 0.5; }, 9));
    const double w0 = filtertest::stepWidth(filtertest::innerArea(image.get(), 128, 128, 16), 96, 96, kTestLum);
    const double w1 = filtertest::stepWidth(filtertest::innerArea(f->outputImage().get(), 128, 128, 16), 96, 96, kTestLum);
    EXPECT_LE(w1, w0 + 0.5) << w0 << " -> " << w1;
    std::printf("r %.4f: luma sigma %.6f -> %.6f, R-G %.6f -> %.6f, B-G %.6f -> %.6f; step %.3f -> %.3f px\n", r,
                before.luma, after.luma, before.rg, after.rg, before.bg, after.bg, w0, w1);

    for (double v : {0.0, 0.001, 0.18, 0.5, 1.0}) {
        for (const RGBA& colour : {RGBA{v, v, v, 1}, RGBA{v, 0.3 * v, 0.1, 1}, RGBA{0.05, v, 1 - v, 1}}) {
            use(filtertest::floatImage(48, 48, [&](size_t, size_t) { return colour; }));
            const std::vector<RGBA> px = filtertest::renderArea(f->outputImage().get(), FLRect::make(0, 0, 48, 48));
            ASSERT_EQ(px.size(), 48u * 48u);
            for (size_t i = 0; i < px.size(); i += 5)
                filtertest::expectNearHalf(px[i], colour, "pixel " + std::to_string(i) + " at " + std::to_string(v));
        }
    }

    use(filtertest::modelNoiseImage(96, 80, [](size_t x) { return x < 40 ? 0.1 : 0.4; }, 11));
    out = f->outputImage();
    const std::vector<RGBA> one = filtertest::renderArea(out.get(), FLRect::make(0, 0, 96, 80));
    EXPECT_EQ(tilesDiffer(out.get(), one), 0);
}

}  // namespace
