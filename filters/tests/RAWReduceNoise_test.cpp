#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filters/RAWKernels.h"
#include "filters/RAWReduceNoise.h"
#include "filters/tests/FilterTestSupport.h"
#include "platform/fluxel/FLKernelNative.h"
#include "platform/sorvex/Sorvex.h"

extern const FLStoredKernelSource kFLKernelSource_flTest;

namespace {

const char* const kV8Message = "V8 Noise Reduction requested, but no ISO Dictionary present.";

class RAWReduceNoiseTest : public filtertest::FilterTest {
protected:
    bk::Ref<RAWReduceNoise> filter(const bk::Object* version) {
        bk::Ref<RAWReduceNoise> f = make<RAWReduceNoise>();
        f->setValue(version, "inputVersion");
        f->setValue(image.get(), kFLInputImageKey);
        return f;
    }
    size_t count(const std::string& line) const { return size_t(std::count(logged.begin(), logged.end(), line)); }

    FLImageRef image = filtertest::floatImage({{0.25, 0.5, 0.75, 1}});
};

// ---------------------------------------------------------------------------------------------------
// Attributes

struct AttributeCase {
    const char* key;
    const char* className;
    double defaultValue;  // vectors: every component
    std::optional<double> minimum, maximum;
    const char* type;
};

TEST_F(RAWReduceNoiseTest, AttributeTableHoldsThirteenInputsAndTheClipFlag) {
    const AttributeCase cases[] = {
        {"inputLNRAmount", "MWNumber", 0, 0.0, 1.0, kFLAttributeTypeScalar},
        {"inputCNRAmount", "MWNumber", 0.5, 0.0, 1.0, kFLAttributeTypeScalar},
        {"inputSharpenAmount", "MWNumber", 0.5, 0.0, 1.0, kFLAttributeTypeScalar},
        {"inputSharpenThreshold", "MWNumber", 0, -2.0, 2.0, kFLAttributeTypeScalar},
        {"inputContrastAmount", "MWNumber", 0, 0.0, 1.0, kFLAttributeTypeScalar},
        {"inputDetailAmount", "MWNumber", 0, 0.0, 5.0, kFLAttributeTypeScalar},
        {"inputNeutralFactors", "MWArray", 1, std::nullopt, std::nullopt, kFLAttributeTypePosition3},
        {"inputRepresentativeNoise", "MWNumber", 0.5, std::nullopt, std::nullopt, kFLAttributeTypeScalar},
        {"inputScaleFactor", "MWNumber", 1, 0.0, 1.0, kFLAttributeTypeScalar},
        {"inputMoireRadius", "MWNumber", 3, 0.0, 14.0, kFLAttributeTypeDistance},
        {"inputMoireAmount", "MWNumber", 0.5, 0.0, 1.0, kFLAttributeTypeScalar},
        {"inputOpponentColorEnabled", "MWNumber", 1, std::nullopt, std::nullopt, kFLAttributeTypeBoolean},
        {"inputShowHF", "MWNumber", 0, std::nullopt, std::nullopt, kFLAttributeTypeBoolean},
    };
    bk::Ref<RAWReduceNoise> f = make<RAWReduceNoise>();
    const bk::Dictionary* table = f->customAttributes();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->count(), 14u);
    ASSERT_TRUE(table->getBoolean(kFLRAWFilterDoesClip));
    EXPECT_FALSE(table->getBoolean(kFLRAWFilterDoesClip)->value());
    for (const AttributeCase& c : cases) {
        SCOPED_TRACE(c.key);
        const bk::Dictionary* a = table->getDictionary(c.key);
        ASSERT_TRUE(a);
        ASSERT_TRUE(a->getString(kFLAttributeClass));
        EXPECT_STREQ(a->getString(kFLAttributeClass)->c_str(), c.className);
        ASSERT_TRUE(a->getString(kFLAttributeDisplayName));
        EXPECT_STREQ(a->getString(kFLAttributeDisplayName)->c_str(), c.key);
        ASSERT_TRUE(a->getString(kFLAttributeType));
        EXPECT_STREQ(a->getString(kFLAttributeType)->c_str(), c.type);
        EXPECT_EQ(a->getNumber(kFLAttributeMin) != nullptr, c.minimum.has_value());
        EXPECT_EQ(a->getNumber(kFLAttributeMax) != nullptr, c.maximum.has_value());
        if (c.minimum && a->getNumber(kFLAttributeMin)) {
            EXPECT_EQ(a->getNumber(kFLAttributeMin)->doubleValue(), *c.minimum);
        }
        if (c.maximum && a->getNumber(kFLAttributeMax)) {
            EXPECT_EQ(a->getNumber(kFLAttributeMax)->doubleValue(), *c.maximum);
        }
        // The defaults reach the filter.
        if (const FLVector* v = f->vectorInput(c.key)) {
            ASSERT_EQ(v->count(), 4u);
            for (size_t i = 0; i < 4; ++i) EXPECT_EQ(v->component(i), c.defaultValue);
        } else {
            ASSERT_TRUE(f->hasValue(c.key));
            EXPECT_EQ(f->numberInput(c.key, -1), c.defaultValue);
        }
    }
    // The inputs without attributes stay absent.
    for (const char* key : {"inputBoostMethod", "inputLumFactors", "inputBaselineExposure", "inputISO",
                            "inputSensorPattern", "inputISODictionary", "inputTrimParameters",
                            "inputLowCurvatureThreshold", "inputDespeckleParameters", "inputHighFrequencyFactor",
                            "inputVersion", "inputColorSpace"}) {
        EXPECT_TRUE(f->hasInputKey(key)) << key;
        EXPECT_FALSE(f->hasValue(key)) << key;
    }
    EXPECT_EQ(f->inputKeys().size(), 26u);
}

// ---------------------------------------------------------------------------------------------------
// Version switch

TEST_F(RAWReduceNoiseTest, OnlyVersionEightTakesTheVersionEightRoad) {
    struct Case {
        const char* name;
        bk::Ref<bk::Object> version;
        bool v8;
    };
    const Case cases[] = {
        {"absent", nullptr, false},
        {"0", bk::Number::create(0.0), false},
        {"6", bk::Number::create(int32_t(6)), false},
        {"7", bk::Number::create(7.0), false},
        {"9", bk::Number::create(int32_t(9)), false},
        {"7.9", bk::Number::create(7.9), false},
        {"8", bk::Number::create(int32_t(8)), true},
        {"8.5 (integer part)", bk::Number::create(8.5), true},
        {"text \"8\"", bk::str("8"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        bk::Ref<RAWReduceNoise> f = filter(c.version.get());  // no ISO dictionary
        FLImageRef out = f->outputImage();
        EXPECT_EQ(out.get(), image.get());  // both roads pass the image on here
        EXPECT_EQ(count(kV8Message), c.v8 ? 1u : 0u);
        if (!c.v8) {
            EXPECT_EQ(RAWReduceNoise::regionRuleBindingCount(), 1);
        }
    }
}

TEST_F(RAWReduceNoiseTest, VersionEightWithoutISODictionaryPassesTheImageAndLogsEachTime) {
    bk::Ref<RAWReduceNoise> f = filter(bk::Number::create(int32_t(8)).get());
    for (int i = 1; i <= 3; ++i) {
        FLImageRef out = f->outputImage();
        ASSERT_TRUE(out);  // never null: the chain goes on with the unreduced image
        EXPECT_EQ(out.get(), image.get());
        EXPECT_EQ(count(kV8Message), size_t(i));
    }
    // With a dictionary the version-8 pipeline answers instead.
    logged.clear();
    f->setValue(bk::Dictionary::create({}).get(), "inputISODictionary");
    f->outputImage();
    EXPECT_EQ(count(kV8Message), 0u);
    // No input image: nothing to pass on.
    f->setValue(nullptr, "inputISODictionary");
    f->setValue(nullptr, kFLInputImageKey);
    EXPECT_FALSE(f->outputImage());
}

// Eight filters render for the first time at once: the region rules are bound exactly once.
TEST(RAWReduceNoiseBinding, BindsOnceUnderConcurrentFirstRenders) {
    registerRAWFilterClasses();
    mw::setLogSink([](const std::string&) {});
    FLImageRef image = filtertest::floatImage({{0.5, 0.5, 0.5, 1}});
    std::vector<bk::Ref<FLFilter>> filters;
    for (int i = 0; i < 8; ++i) {
        filters.push_back(RAWFilter::filterWithDefaultsForClass(RAWReduceNoise::filterClass()));
        filters.back()->setValue(image.get(), kFLInputImageKey);
        filters.back()->setValue(bk::Number::create(int32_t(i % 2 ? 7 : 6)).get(), "inputVersion");
    }
    std::atomic<int> ready{0};
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < 8) std::this_thread::yield();
            FLImageRef out = filters[size_t(i)]->outputImage();
            if (out.get() == image.get()) passed.fetch_add(1);
        });
    for (std::thread& t : threads) t.join();
    mw::setLogSink(nullptr);
    EXPECT_EQ(RAWReduceNoise::regionRuleBindingCount(), 1);
    EXPECT_EQ(passed.load(), 8);
}

TEST(RAWReduceNoiseBinding, GivesEachKernelOfTheTableItsRuleAndSkipsMissingOnes) {
    bk::Ref<bk::String> src = RAWKernels::inflateKernelSource(
        kFLKernelSource_flTest.deflated, kFLKernelSource_flTest.deflatedSize, kFLKernelSource_flTest.inflatedSize);
    ASSERT_TRUE(src);
    std::vector<bk::Ref<FLKernel>> kernels = FLKernel::kernelsWithString(src->utf8());
    ASSERT_GE(kernels.size(), 4u);
    // Stand-ins for four kernels of the group; the others are missing.
    const std::map<std::string, std::pair<FLKernel*, const char*>> present = {
        {"reduce", {kernels[0].get(), "reduce_roi:destRect:"}},
        {"powerBlurEarlyOut2HF", {kernels[1].get(), "growN_roi:destRect:userInfo:"}},
        {"smoothDetailsAlongDirectionsAtScaleWithSharpenAntiBloom", {kernels[2].get(), "growNS0_roi:destRect:userInfo:"}},
        {"mergeHalfSizeCurvature", {kernels[3].get(), "expandS1_roi:destRect:"}},
    };
    std::vector<std::string> asked;
    const size_t bound = RAWReduceNoise::bindRegionRules([&](const std::string& name) -> FLKernel* {
        asked.push_back(name);
        auto it = present.find(name);
        return it == present.end() ? nullptr : it->second.first;
    });
    EXPECT_EQ(bound, present.size());
    for (const auto& [name, entry] : present) EXPECT_EQ(entry.first->roiCallbackName(), entry.second) << name;
    EXPECT_EQ(asked.size(), 40u);
    EXPECT_EQ(asked.front(), "extractHalfSizeRGB");
    EXPECT_EQ(asked.back(), "mergeHalfSizeCurvature");
    // The anti-bloom smoother without sharpening names its rule per application only.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "smoothDetailsAlongDirectionsAtScaleAntiBloom"), 0);
    for (const auto& [name, entry] : present) {
        (void)entry;
        EXPECT_EQ(std::count(asked.begin(), asked.end(), name), 1) << name;
    }
}

// ---------------------------------------------------------------------------------------------------
// Adjusted noise amount

TEST_F(RAWReduceNoiseTest, AdjustedNoiseAmountClampsTheScale) {
    struct Case {
        std::optional<double> scale;
        double noise;
        float expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {2.0, 0.3, 0.3f},  {-1.0, 0.3, 0.0f}, {0.5, 0.3, 0.3f * 0.5f},
        {nan, 0.3, 0.0f},  {1.0, 0.8, 0.8f},  {std::nullopt, 0.3, 0.0f},  // absent scale reads 0
    };
    for (const Case& c : cases) {
        bk::Ref<RAWReduceNoise> f = make<RAWReduceNoise>();
        f->setValue(c.scale ? bk::Number::create(*c.scale).get() : nullptr, "inputScaleFactor");
        f->setValue(bk::Number::create(c.noise).get(), "inputRepresentativeNoise");
        EXPECT_EQ(f->adjustedRNAmount(), c.expected) << (c.scale ? *c.scale : -99) << " " << c.noise;
    }
    // With the defaults: noise 0.5 at full scale.
    EXPECT_EQ(make<RAWReduceNoise>()->adjustedRNAmount(), 0.5f);
}

// ---------------------------------------------------------------------------------------------------
// Smart noise

bk::Ref<bk::Dictionary> options(double lnr, double cnr) {
    return bk::Dictionary::create({{kSXImageSourceLuminanceNoiseReductionAmount, bk::Number::create(lnr).get()},
                                   {kSXImageSourceColorNoiseReductionAmount, bk::Number::create(cnr).get()},
                                   {kSXImageSourceNoiseReductionSharpnessAmount, bk::Number::create(0.25).get()},
                                   {kSXImageSourceNoiseReductionContrastAmount, bk::str("contrast").get()},
                                   {kSXImageSourceNoiseReductionDetailAmount, bk::Number::create(0.125).get()}});
}

double numberAt(const bk::Dictionary* d, const char* key) {
    const bk::Number* n = d ? d->getNumber(key) : nullptr;
    return n ? n->doubleValue() : std::numeric_limits<double>::quiet_NaN();
}

TEST(RAWReduceNoiseSmart, StatisticsPassTheOptionsOn) {
    bk::Ref<bk::Dictionary> o = options(0.6, 0.4);
    bk::Ref<bk::Dictionary> stats = RAWReduceNoise::smartNoiseStatistics(o.get());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->count(), 6u);
    EXPECT_EQ(numberAt(stats.get(), "autoValue"), 0.5);
    const std::pair<const char*, const char*> mapping[] = {
        {"lnramt", kSXImageSourceLuminanceNoiseReductionAmount},
        {"cnramt", kSXImageSourceColorNoiseReductionAmount},
        {"sharpening", kSXImageSourceNoiseReductionSharpnessAmount},
        {"contrast", kSXImageSourceNoiseReductionContrastAmount},
        {"detail", kSXImageSourceNoiseReductionDetailAmount},
    };
    for (const auto& [key, option] : mapping) EXPECT_EQ(stats->get(key), o->get(option)) << key;  // the very objects

    // A missing option gives no statistics.
    for (const auto& [key, option] : mapping) {
        bk::Ref<bk::MutableDictionary> partial = o->mutableCopy();
        partial->setValue(option, static_cast<const bk::Object*>(nullptr));
        EXPECT_FALSE(RAWReduceNoise::smartNoiseStatistics(partial.get())) << key;
    }
    EXPECT_FALSE(RAWReduceNoise::smartNoiseStatistics(nullptr));
}

TEST(RAWReduceNoiseSmart, AdjustmentsFollowTheSlider) {
    struct Case {
        double lnr, cnr, value;
        double lnrOut, cnrOut, detail;
    };
    const Case cases[] = {
        {0.6, 0.4, 0.5, 0.6, 0.4, 0.0},   {0.6, 0.4, 1.0, 1.0, 0.575, 0.5}, {0.6, 0.4, 0.0, 0.2, 0.225, 0.0},
        {0.9, 0.4, 0.5, 0.9, 0.4, 0.3},   {0.2, 0.1, 0.0, 0.0, -0.075, 0.0},  // floored at 0; chroma unclamped
        {0.8, 0.5, 0.75, 0.9, 0.5875, 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lnr << " " << c.cnr << " v " << c.value);
        bk::Ref<bk::Dictionary> stats = RAWReduceNoise::smartNoiseStatistics(options(c.lnr, c.cnr).get());
        bk::Ref<bk::Dictionary> adj = RAWReduceNoise::smartNoiseAdjustments(c.value, stats.get());
        ASSERT_TRUE(adj);
        EXPECT_EQ(adj->count(), 5u);
        EXPECT_NEAR(numberAt(adj.get(), "lnramt"), c.lnrOut, 1e-12);
        EXPECT_NEAR(numberAt(adj.get(), "cnramt"), c.cnrOut, 1e-12);
        EXPECT_NEAR(numberAt(adj.get(), "detail"), c.detail, 1e-12);
        EXPECT_EQ(adj->get("sharpening"), stats->get("sharpening"));
        EXPECT_EQ(adj->get("contrast"), stats->get("contrast"));
    }
    // NaN amounts read as 0.
    bk::Ref<bk::MutableDictionary> stats =
        RAWReduceNoise::smartNoiseStatistics(options(0.6, 0.4).get())->mutableCopy();
    stats->setValue("lnramt", bk::Number::create(std::numeric_limits<double>::quiet_NaN()).get());
    bk::Ref<bk::Dictionary> adj = RAWReduceNoise::smartNoiseAdjustments(0.7, stats.get());
    ASSERT_TRUE(adj);
    EXPECT_EQ(numberAt(adj.get(), "lnramt"), 0.0);
    EXPECT_EQ(numberAt(adj.get(), "detail"), 0.0);
}

TEST(RAWReduceNoiseSmart, AdjustmentsWithoutTheirStatisticsAreNull) {
    bk::Ref<bk::Dictionary> full = RAWReduceNoise::smartNoiseStatistics(options(0.6, 0.4).get());
    for (const char* key : {"lnramt", "cnramt", "sharpening", "contrast"}) {
        bk::Ref<bk::MutableDictionary> partial = full->mutableCopy();
        partial->setValue(key, static_cast<const bk::Object*>(nullptr));
        EXPECT_FALSE(RAWReduceNoise::smartNoiseAdjustments(0.5, partial.get())) << key;
    }
    bk::Ref<bk::MutableDictionary> wrongKind = full->mutableCopy();
    wrongKind->setValue("lnramt", bk::Array::create({}).get());
    EXPECT_FALSE(RAWReduceNoise::smartNoiseAdjustments(0.5, wrongKind.get()));
    // Neither "detail" nor "autoValue" is needed.
    bk::Ref<bk::MutableDictionary> lean = full->mutableCopy();
    lean->setValue("detail", static_cast<const bk::Object*>(nullptr));
    lean->setValue("autoValue", static_cast<const bk::Object*>(nullptr));
    EXPECT_TRUE(RAWReduceNoise::smartNoiseAdjustments(0.5, lean.get()));
    EXPECT_FALSE(RAWReduceNoise::smartNoiseAdjustments(0.5, nullptr));
}

// ---------------------------------------------------------------------------------------------------
// Region rules

TEST(RAWReduceNoiseRegions, EveryRuleOnOneRectangleForThreeSamplers) {
    const FLRect d = FLRect::make(10, 20, 30, 40);
    const FLRect grow1{9, 19, 32, 42}, grow2{8, 18, 34, 44}, grow3{7, 17, 36, 46}, grow4{6, 16, 38, 48};
    const FLRect grow8{2, 12, 46, 56};
    const FLRect grow35{6.5, 16.5, 37, 47}, reduce{18.5, 38.5, 64, 84}, half{20.5, 40.5, 61, 81};
    const FLRect expand{4.5, 9.5, 17, 22};
    struct Case {
        const char* rule;
        bk::Ref<bk::Object> userInfo;
        FLRect s0, s1, s2;
    };
    const bk::Ref<bk::Object> n35 = bk::Number::create(3.5);
    const Case cases[] = {
        {"default_roi:destRect:", nullptr, d, d, d},
        {"grow1_roi:destRect:", nullptr, grow1, grow1, grow1},
        {"grow2_roi:destRect:", nullptr, grow2, grow2, grow2},
        {"grow3_roi:destRect:", nullptr, grow3, grow3, grow3},
        {"grow4_roi:destRect:", nullptr, grow4, grow4, grow4},
        {"grow8_roi:destRect:", nullptr, grow8, grow8, grow8},
        {"grow2S0_roi:destRect:", nullptr, grow2, d, d},
        {"growN_roi:destRect:userInfo:", n35, grow35, grow35, grow35},
        {"growN_roi:destRect:userInfo:", nullptr, d, d, d},
        {"growN_roi:destRect:userInfo:", bk::str("3.5"), d, d, d},  // not a number: 0
        {"growNS0_roi:destRect:userInfo:", n35, grow35, d, d},
        {"growNS0_roi:destRect:userInfo:", nullptr, d, d, d},
        {"reduce_roi:destRect:", nullptr, reduce, reduce, reduce},
        {"halfSize_roi:destRect:", nullptr, half, half, half},
        {"expand_roi:destRect:", nullptr, expand, expand, expand},
        {"expandS0_roi:destRect:", nullptr, expand, d, d},
        {"expandS1_roi:destRect:", nullptr, d, expand, d},
    };
    registerRAWFilterClasses();
    bk::Ref<FLFilter> f = RAWFilter::filterWithDefaultsForClass(RAWReduceNoise::filterClass());
    auto* rn = static_cast<RAWReduceNoise*>(f.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_TRUE(rn->respondsToROIMethod(c.rule));
        const FLRect expected[] = {c.s0, c.s1, c.s2};
        for (int s = 0; s < 3; ++s) {
            const FLRect r = rn->callROIMethod(c.rule, s, d, c.userInfo.get());
            EXPECT_EQ(r, expected[s]) << "sampler " << s << ": " << r.x << " " << r.y << " " << r.width << " " << r.height;
        }
    }
    EXPECT_FALSE(rn->respondsToROIMethod("grow5_roi:destRect:"));
    EXPECT_EQ(rn->callROIMethod("grow5_roi:destRect:", 0, d, nullptr), d);
}

// The resolution maps work in single precision on the rectangle's edges.
TEST(RAWReduceNoiseRegions, ResolutionMapsRoundEdgesToSinglePrecision) {
    const FLRect d = FLRect::make(0.1, 0.7, 0.3, 0.2);
    const float x = float(0.1), xw = float(0.1 + 0.3), y = float(0.7), yh = float(0.7 + 0.2);
    const float hx0 = 2 * x + 0.5f, hx1 = 2 * xw + 0.5f, hy0 = 2 * y + 0.5f, hy1 = 2 * yh + 0.5f;
    const FLRect half = RAWReduceNoise::regionRule("halfSize_roi:destRect:", 0, d, nullptr);
    EXPECT_EQ(half, FLRect::make(hx0, hy0, double(hx1 - hx0) + 1, double(hy1 - hy0) + 1));
    const float ex0 = 0.5f * x + 0.5f, ex1 = 0.5f * xw + 0.5f, ey0 = 0.5f * y + 0.5f, ey1 = 0.5f * yh + 0.5f;
    const FLRect expand = RAWReduceNoise::regionRule("expand_roi:destRect:", 0, d, nullptr);
    EXPECT_EQ(expand, FLRect::make(double(ex0) - 1, double(ey0) - 1, double(ex1 - ex0) + 2, double(ey1 - ey0) + 2));
}

}  // namespace
