#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "filters/noise/V8GenericTuning.h"
#include "filters/noise/V8Parameters.h"
#include "platform/basekit/Values.h"

namespace {

bk::Ref<bk::Array> nums(std::initializer_list<double> v) {
    std::vector<bk::Ref<bk::Object>> o;
    for (double x : v) o.push_back(bk::Number::create(x));
    return bk::Array::create(o);
}

bk::Ref<bk::Array> ints(std::initializer_list<int32_t> v) {
    std::vector<bk::Ref<bk::Object>> o;
    for (int32_t x : v) o.push_back(bk::Number::create(x));
    return bk::Array::create(o);
}

// A dictionary from (key, value) pairs.
bk::Ref<bk::Dictionary> dict(const std::vector<std::pair<std::string, bk::Ref<bk::Object>>>& entries) {
    std::vector<bk::Ref<bk::Object>> keys;
    std::vector<const bk::Object*> k, v;
    for (const auto& [key, value] : entries) {
        keys.push_back(bk::String::create(key));
        k.push_back(keys.back().get());
        v.push_back(value.get());
    }
    return bk::Dictionary::create(k.data(), v.data(), k.size());
}

// ISO 100, 400, 1600 with FYMb = 10, 20, 40 and the other full-level arrays as given.
bk::Ref<bk::Dictionary> smallDictionary(bk::Ref<bk::Object> isoList = ints({100, 400, 1600})) {
    return dict({{"ISOList", isoList},
                 {"FYMa", nums({1, 2, 4})},
                 {"FYMb", nums({10, 20, 40})},
                 {"FYSDb", nums({1, 1, 1})},
                 {"FCNRb", nums({0.5, 1, 2})}});
}

float fymb(int32_t iso) {
    V8ISOLookup_s look = v8LookUpISO(smallDictionary().get(), iso);
    EXPECT_TRUE(look.place) << look.problem;
    return look.place ? v8ModelValue(smallDictionary().get(), "FYMb", *look.place) : NAN;
}

TEST(V8Parameters, ISOLookUp) {
    struct Case {
        int32_t iso;
        float want;
    };
    const Case cases[] = {
        {100, 10},   {400, 20},       {1600, 40},  // equal to an entry
        {250, 15},   {1000, 30},                   // halfway in ISO: the mean
        {50, 10},    {-5, 10},        {0, 10},     // below the first
        {6400, 40},  {2147483647, 40},              // above the last
        {200, 10 + 10 * (100.0f / 300.0f)},
        {std::numeric_limits<int32_t>::min(), 10},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(fymb(c.iso), c.want) << "ISO " << c.iso;
}

TEST(V8Parameters, UnusableDictionariesAreRefusedWithAReason) {
    auto nan = bk::Number::create(std::nan(""));
    auto text = bk::String::create("800");
    const std::vector<std::pair<const char*, bk::Ref<bk::Dictionary>>> cases = {
        {"absent", nullptr},
        {"no ISOList", dict({{"FYMb", nums({1})}})},
        {"empty", smallDictionary(ints({}))},
        {"not ascending", smallDictionary(ints({100, 1600, 400}))},
        {"repeated", smallDictionary(ints({100, 100, 400}))},
        {"NaN entry", smallDictionary(bk::Array::create({nan.get(), nan.get(), nan.get()}))},
        {"text entry", smallDictionary(bk::Array::create({text.get()}))},
        {"negative", smallDictionary(ints({-100, 100, 400}))},
        {"huge", smallDictionary(nums({100, 400, 1e12}))},
        {"not an array", smallDictionary(text)},
        {"short model", dict({{"ISOList", ints({100, 400})}, {"QuarterCSDc", nums({1})}})},
        {"short chroma", dict({{"ISOList", ints({100, 400})}, {"ECNDa", nums({1})}})},
    };
    for (const auto& [what, d] : cases) {
        V8ISOLookup_s look = v8LookUpISO(d.get(), 400);
        EXPECT_FALSE(look.place) << what;
        EXPECT_FALSE(look.problem.empty()) << what;
    }
}

TEST(V8Parameters, BadElementsAndMissingArraysReadAsZero) {
    auto nan = bk::Number::create(std::nan(""));
    auto inf = bk::Number::create(INFINITY);
    auto text = bk::String::create("x");
    auto d = dict({{"ISOList", ints({100, 400})},
                   {"FYMa", bk::Array::create({nan.get(), inf.get()})},
                   {"FYMb", bk::Array::create({text.get(), text.get()})},
                   {"FYMc", text}});
    V8ISOLookup_s look = v8LookUpISO(d.get(), 200);
    ASSERT_TRUE(look.place) << look.problem;
    for (const char* k : {"FYMa", "FYMb", "FYMc", "HYMa"}) EXPECT_EQ(v8ModelValue(d.get(), k, *look.place), 0.0f) << k;
}

TEST(V8Parameters, TrimsSpreadGeometrically) {
    struct Case {
        std::array<float, 2> pair;
        std::array<float, 4> want;
    };
    const Case cases[] = {
        {{1, 8}, {1, 2, 4, 8}},
        {{2, 2}, {2, 2, 2, 2}},
        {{0, 8}, {0, 0, 0, 8}},  // a zero end: no logarithm of it, middle levels 0
        {{3, 0}, {3, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const std::array<float, 4> got = v8GeometricLevels(c.pair);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.want[i], 1e-5 * c.want[i] + 1e-7) << i;
    }
    // Pairs that are missing, short, negative, NaN or infinite count as 0.
    auto nan = bk::Number::create(std::nan(""));
    auto trims = dict({{"noise", nums({-1, 4})},
                       {"smoothing", bk::Array::create({nan.get()})},
                       {"contrast", nums({INFINITY, 0.5})}});
    EXPECT_EQ(v8TrimPair(trims.get(), "noise"), (std::array<float, 2>{0, 4}));
    EXPECT_EQ(v8TrimPair(trims.get(), "smoothing"), (std::array<float, 2>{0, 0}));
    EXPECT_EQ(v8TrimPair(trims.get(), "contrast"), (std::array<float, 2>{0, 0.5f}));
    EXPECT_EQ(v8TrimPair(trims.get(), "color"), (std::array<float, 2>{0, 0}));
    EXPECT_EQ(v8TrimPair(nullptr, "noise"), (std::array<float, 2>{0, 0}));
}

V8NoiseInputs_s inputsWith(bk::Ref<bk::Dictionary> trims) {
    V8NoiseInputs_s in;
    in.isoDictionary = smallDictionary();
    in.trimParameters = trims;
    in.iso = 400;
    in.scaleFactor = 1;
    return in;
}

V8LuminanceParameters_s lum(const V8NoiseInputs_s& in) {
    V8ISOLookup_s look = v8LookUpISO(in.isoDictionary.get(), in.iso);
    EXPECT_TRUE(look.place);
    return v8LuminanceParameters(in, *look.place);
}

TEST(V8Parameters, DetailContrastTakesOneHundredthForZero) {
    V8NoiseInputs_s in = inputsWith(dict({{"contrast", nums({0, 0.04})}}));
    in.contrastAmount = 2;
    const V8LuminanceParameters_s p = lum(in);
    EXPECT_FLOAT_EQ(p.level[kV8Half].detailAmount, 0.02f);
    EXPECT_FLOAT_EQ(p.level[kV8Quarter].detailAmount, 0.04f);  // sqrt(0.01 x 0.04) x 2
    EXPECT_FLOAT_EQ(p.level[kV8Eighth].detailAmount, 0.08f);
    // Missing contrast: both ends 0.01.
    in.trimParameters = nullptr;
    EXPECT_FLOAT_EQ(lum(in).level[kV8Quarter].detailAmount, 0.02f);
}

TEST(V8Parameters, LevelShiftOfReducedRenders) {
    const float sF = 0.9f, cH = 0.5f, cQ = 0.3f, cE = 0.2f;
    struct Case {
        float scale;
        std::array<float, 4> want;
    };
    const float f75 = std::log2(0.75f) + 1, f15 = std::log2(0.15f) + 3;
    const Case cases[] = {
        {1, {sF, cH, cQ, cE}},
        {0.75f, {cH + (sF - cH) * f75, cQ + (cH - cQ) * f75, cQ * f75, 0}},
        {0.5f, {cH, cQ, 0, 0}},  // f = 0
        {0.25f, {cQ, 0, 0, 0}},
        {0.15f, {cQ * f15, 0, 0, 0}},
        {0.1f, {0, 0, 0, 0}},  // below 1/8
        {0.05f, {0, 0, 0, 0}},
        {0, {0, 0, 0, 0}},
    };
    EXPECT_NEAR(f75, 0.585, 0.001);
    for (const Case& c : cases) {
        const std::array<float, 4> got = v8ShiftLevelAmounts({sF, cH, cQ, cE}, c.scale);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6) << "scale " << c.scale << " level " << i;
    }
}

TEST(V8Parameters, ScaleSharpenThresholdAndNoiseTrimShapeTheYModel) {
    V8NoiseInputs_s in = inputsWith(dict({{"noise", nums({3, 3})}}));
    // FYMb 20 + FYSDb 1 x 3 at ISO 400.
    EXPECT_FLOAT_EQ(lum(in).level[kV8Full].yModel[1], 23.0f);
    in.scaleFactor = 0.5f;
    in.sharpenThreshold = 1;
    EXPECT_FLOAT_EQ(lum(in).level[kV8Full].yModel[1], 23.0f * 0.25f * 2.0f);
    in.scaleFactor = NAN;  // counts as 0
    EXPECT_EQ(lum(in).level[kV8Full].yModel[1], 0.0f);
}

TEST(V8Parameters, NoiseTables) {
    struct Case {
        float rn, cfactor, sharpening, sk;
    };
    const Case cases[] = {
        {1.0f, 7, 0.381f, 0.3f},
        {7.0f, 3.5f, 0.333f, 1.0f},
        {1.0619f, 7, 0.381f, 1.0f},
        {6.1675f, 3.5f, 0.333f, 1.0f},
        {(1.4304f + 1.6138f) / 2, 11, (0.355f + 0.278f) / 2, 1.0f},
        {0, 7, 0.381f, 0.3f},
    };
    for (const Case& c : cases) {
        V8NoiseInputs_s in = inputsWith(nullptr);
        in.representativeNoise = c.rn;
        const V8LuminanceParameters_s p = lum(in);
        EXPECT_NEAR(p.cfactor, c.cfactor, 1e-5) << c.rn;
        EXPECT_NEAR(p.sharpening, c.sharpening, 1e-5) << c.rn;
        EXPECT_EQ(p.sk, c.sk) << c.rn;
    }
}

TEST(V8Parameters, OutMaskFallsAboveThreeQuarters) {
    struct Case {
        float L, g;
    };
    for (const Case& c : {Case{0.5f, 1}, Case{0.75f, 1}, Case{0.875f, 0.5f}, Case{1.0f, 0}}) {
        V8NoiseInputs_s in = inputsWith(dict({{"outmaskDetailAmount", nums({0.8, 0.2})},
                                              {"outmaskDetailAttenuation", nums({9, 1})}}));
        in.lnrAmount = c.L;
        const V8LuminanceParameters_s p = lum(in);
        EXPECT_NEAR(p.level[kV8Full].outmaskAmount, 0.8 * c.g, 1e-6) << c.L;
        EXPECT_NEAR(p.level[kV8Eighth].outmaskAmount, 0.2 * c.g, 1e-6) << c.L;
        EXPECT_NEAR(p.level[kV8Half].outmaskAmount, c.g == 0 ? 0 : 0.8 * c.g * std::cbrt(0.25), 1e-5) << c.L;
        EXPECT_NEAR(p.level[kV8Half].outmaskAttenuation, 9 * std::cbrt(1 / 9.0), 1e-4) << c.L;
    }
}

TEST(V8Parameters, BlendLimitsAndExposureConstants) {
    V8NoiseInputs_s in = inputsWith(nullptr);
    in.lnrAmount = 0.5f;
    in.baselineExposure = 1;
    const V8LuminanceParameters_s p = lum(in);
    EXPECT_FLOAT_EQ(p.level[kV8Eighth].blendHi, 1.0f);
    EXPECT_FLOAT_EQ(p.level[kV8Eighth].blendLo, 0.5f * 0.421875f);
    EXPECT_FLOAT_EQ(p.level[kV8Quarter].blendHi, 0.5f / 0.5625f);
    EXPECT_FLOAT_EQ(p.level[kV8Quarter].blendLo, 0.5f * 0.5625f);
    EXPECT_FLOAT_EQ(p.level[kV8Half].blendHi, 0.5f / 0.75f);
    EXPECT_FLOAT_EQ(p.level[kV8Half].blendLo, 0.375f);
    EXPECT_FLOAT_EQ(p.e, 2);
    EXPECT_FLOAT_EQ(p.k, 0.405f);
    EXPECT_FLOAT_EQ(p.r0, 1.0f / 7);
    EXPECT_FLOAT_EQ(p.rs, 0.001f);
    // The shadow ramp is 1 at lo and 0 at hi.
    EXPECT_NEAR(p.rs / p.shadowLo - p.r0, 1.0, 1e-6);
    EXPECT_NEAR(p.rs / p.shadowHi - p.r0, 0.0, 1e-6);
    // The mask weight runs from lo at b <= 0.00003 to hi at b >= 0.00007.
    V8LevelParameters_s level;
    level.blendLo = 0.2f, level.blendHi = 0.6f;
    for (auto [b, want] : {std::pair{0.0f, 0.2f}, {0.00003f, 0.2f}, {0.00005f, 0.4f}, {0.001f, 0.6f}}) {
        level.yModel[1] = b;
        EXPECT_NEAR(level.maskWeight(), want, 1e-5) << b;
    }
}

TEST(V8Parameters, ZeroNoiseAndExtremeInputsStayFinite) {
    V8NoiseInputs_s in = inputsWith(nullptr);
    for (float v : {0.0f, -1e30f, 1e30f, 1e4f}) {
        in.representativeNoise = v;
        in.baselineExposure = v;
        in.sharpenThreshold = v;
        in.lnrAmount = v;
        const V8LuminanceParameters_s p = lum(in);
        for (float x : {p.k, p.rs, p.r0, p.passFloor, p.passGain, p.cfactor, p.sharpening, p.level[kV8Half].blendHi,
                        p.level[kV8Full].yModel[1], p.level[kV8Half].maskWeight()})
            EXPECT_TRUE(std::isfinite(x)) << v;
    }
}

TEST(V8Parameters, ChromaCoefficientsAndActiveScales) {
    V8NoiseInputs_s in = inputsWith(dict({{"color", nums({1, 4})}}));
    in.cnrAmount = 0.5f;
    in.isoDictionary = dict({{"ISOList", ints({100, 400})},
                             {"FCNRb", nums({0.001, 0.001})},
                             {"FCNDb", nums({0.001, 0.001})},
                             {"HCNRb", nums({0.001, 0.001})},
                             {"QCNRb", nums({0, 0})},
                             {"ECNRb", nums({1, 1})}});
    V8ISOLookup_s look = v8LookUpISO(in.isoDictionary.get(), 200);
    ASSERT_TRUE(look.place);
    V8ChromaParameters_s c = v8ChromaParameters(in, *look.place);
    EXPECT_FLOAT_EQ(c.coefficients[kV8Full][1], 0.002f);  // (0.001 + 0.001 x 1) x 1
    EXPECT_FLOAT_EQ(c.coefficients[kV8Half][1], 0.001f);
    EXPECT_EQ(c.activeScales, 2);  // counting stops at the quarter scale
    EXPECT_EQ(c.moireRadius, 0.0f);
    in.moireAmount = 0.5f;
    in.moireRadius = 2.5f;
    in.neutralFactors = {0.5f, 1, 2};
    c = v8ChromaParameters(in, *look.place);
    EXPECT_FLOAT_EQ(c.moireAmount, 0.02f);
    EXPECT_EQ(c.moireRadius, 2.5f);
    EXPECT_EQ(c.gr, 2.0f);
    EXPECT_EQ(c.gb, 0.5f);
}

TEST(V8GenericTuning, CoversTheISORangeAndPassesTheChecks) {
    const V8Tuning_s t = v8GenericTuning();
    for (int32_t iso : {100, 800, 12800, 3000}) {
        V8ISOLookup_s look = v8LookUpISO(t.isoDictionary.get(), iso);
        ASSERT_TRUE(look.place) << look.problem;
        // Thresholds grow with ISO and shrink with the level.
        const float bF = v8ModelValue(t.isoDictionary.get(), "FYMb", *look.place);
        const float bH = v8ModelValue(t.isoDictionary.get(), "HYMb", *look.place);
        EXPECT_GT(bF, bH);
        EXPECT_GT(bH, 0);
    }
    // The reduce kernel keeps 70/256 of the variance per axis.
    EXPECT_NEAR(v8LevelVarianceRatio(1), (70.0 / 256) * (70.0 / 256), 1e-12);
    EXPECT_LT(v8LevelVarianceRatio(2), v8LevelVarianceRatio(1));
    EXPECT_EQ(v8LevelVarianceRatio(0), 1.0);
    size_t arrays = 0;
    t.isoDictionary->forEachObject([&](bk::Object*, bk::Object* v) {
        arrays += bk::is<bk::Array>(v);
        return true;
    });
    EXPECT_EQ(arrays, 1u + 48 + 24);
}

}  // namespace
