// The chain builders: which stages each array holds for a process version, level and flags, in which
// order, with which inputs; the filter-chain builder's two tables cell by cell.

#include "filters/FilterChainBuilders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "color/BuiltInColorSpaces.h"
#include "filters/RAWDNGOpcodeList3.h"
#include "filters/RAWFilter.h"
#include "platform/fluxel/FLVector.h"
#include "platform/mw/MW.h"
#include "testing/rawkit/DngWriter.h"

namespace {

using Names = std::vector<std::string>;

const char* const kLevels[] = {"0", "1", "1.5", "2", "3"};

const Names kCorrections = {"RAWGainMap", "RAWVignetteRadial", "RAWVignetteTable", "RAWRadialLensCorrection"};
const Names kColorStages = {"RAWConvert", "RAWAdjustExposureAndBias", "RAWLinearSpacePlaceholder",
                            "RAWHueMagnet", "RAWGamutMap", "RAWAdjustColorTRC"};
const Names kEarlyColorStages = {"RAWConvert",   "RAWAdjustExposureAndBias", "RAWLinearSpacePlaceholder",
                                 "RAWHueMagnet", "RAWAdjustColorTRC",        "RAWPreserveHueGamutMap"};

Names operator+(Names a, const Names& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string joined(const Names& names) {
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : " ") + n;
    return s;
}

Names namesOf(const bk::Array* filters) {
    Names names;
    if (!filters) return {"(null)"};
    for (size_t i = 0; i < filters->count(); ++i) {
        const FLFilter* f = flAs<FLFilter>(filters->at(i));
        names.push_back(f ? f->className() : "(not a filter)");
    }
    return names;
}

// The stage, held (the array may be a temporary).
bk::Ref<FLFilter> stageNamed(const bk::Array* filters, const std::string& name) {
    for (size_t i = 0; filters && i < filters->count(); ++i)
        if (FLFilter* f = flAs<FLFilter>(filters->at(i)); f && f->className() == name) return bk::retained(f);
    return nullptr;
}

class ChainBuildersTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerRAWFilterClasses();
        mw::setLogSink([this](const std::string& line) { logged.push_back(line); });
        unsetenv("TELMORA_BOOSTSPACE");
    }
    void TearDown() override {
        mw::setLogSink(nullptr);
        unsetenv("TELMORA_BOOSTSPACE");
    }

    // Parameters of version (as the raw image writes it, a text) and level index.
    bk::Ref<bk::MutableDictionary> parameters(const char* version, int level) {
        auto d = bk::MutableDictionary::create();
        d->setValue("inputVersion", bk::str(version).get());
        d->setValue("inputKalvoMode", bk::str(kLevels[level]).get());
        d->setValue("inputLinearized", bk::Number::create(int32_t(0)).get());
        d->setValue("inputRange", bk::Number::create(int32_t(4095)).get());
        d->setValue("inputFactor", bk::Number::create(16.0).get());
        d->setValue("inputBaselineExposure", bk::Number::create(0.35).get());
        d->setValue("wx", bk::Number::create(0.3127).get());
        d->setValue("wy", bk::Number::create(0.329).get());
        return d;
    }
    // Every correction enabled, and the DNG lens model.
    static void enableCorrections(bk::MutableDictionary* d) {
        d->setValue("inputGainMapExecute", bk::Boolean::trueValue());
        d->setValue("inputVignetteExecute", bk::Boolean::trueValue());
        d->setValue("inputVignetteTableExecute", bk::Number::create(int32_t(1)).get());
        d->setValue("inputLDCExecuteFlags", bk::Number::create(int32_t(3)).get());
        d->setValue("inputScales", FLVector::create({1.0, 0.5}).get());
        d->setValue("inputKr", FLVector::create({1.0, 0.01, 0, 0}).get());
        d->setValue("inputKt", FLVector::create({0.0, 0.0}).get());
        d->setValue("inputCenter", FLVector::create({0.5, 0.5}).get());
    }
    size_t count(const std::string& line) const { return size_t(std::count(logged.begin(), logged.end(), line)); }

    mw::AutoreleasePool pool;
    std::vector<std::string> logged;
};

const bk::Object* spaceOf(const FLFilter* f) { return f ? f->inputValue("inputColorSpace") : nullptr; }
const bk::Object* spaceOf(const bk::Ref<FLFilter>& f) { return spaceOf(f.get()); }
const bk::Object* space(SXColorSpaceRef s) { return static_cast<const bk::Object*>(s); }

// ---------------------------------------------------------------------------------------------------
// Sensor array

TEST_F(ChainBuildersTest, SensorArrayByVersionLevelAndFlags) {
    struct Case {
        const char* name;
        const char* version;
        int level;
        int32_t reduction;
        std::map<std::string, double> extra;
        Names expected;
    };
    const Case cases[] = {
        {"n 1, V 7, L 0", "7", 0, 1, {}, {"RAWReduceNoise"}},
        {"n 0, V 8, L 1", "8", 1, 0, {}, {"RAWReduceNoise"}},
        {"n 4, V 6, L 3", "6", 3, 4, {}, {"RAWDemosaicFilter", "FLAffineTransform"}},
        {"n 2, V 6, L 4", "6", 4, 2, {}, {}},
        {"V 5 linear DNG", "5", 0, 2, {{"inputLinearizedDNG", 1}, {"inputPreSharpenAmount", 0.3}}, {"RAWEdgeSharpen"}},
        {"V 5 linear DNG, blur only", "5", 1, 1, {{"inputLinearizedDNG", 1}, {"inputPreSharpenBlurAmount", 0.1}},
         {"RAWEdgeSharpen"}},
        {"V 5 linear DNG at level 1.5", "5", 2, 1, {{"inputLinearizedDNG", 1}, {"inputPreSharpenAmount", 0.3}}, {}},
        {"linear DNG without amounts", "7", 0, 1, {{"inputLinearizedDNG", 1}, {"inputLinearized", 1}}, {}},
        {"V 7 linearized", "7", 0, 1, {{"inputLinearized", 1}}, {}},
        {"X scale 1.005", "6", 2, 1, {{"inputXScale", 1.005}}, {}},
        {"Y scale 1.02", "6", 2, 1, {{"inputYScale", 1.02}}, {"FLLanczosScaleTransform"}},
        {"Y scale 1.02 below V 6", "5", 2, 1, {{"inputYScale", 1.02}}, {}},
        {"V 2.1 with every stage's flag", "2.1", 0, 4, {{"inputGainMapExecute", 1}, {"inputYScale", 2}}, {}},
        {"V 6, L 2, gain map", "6", 2, 1, {{"inputGainMapExecute", 1}}, {"RAWGainMap"}},
        {"V 6, L 3, gain map", "6", 3, 1, {{"inputGainMapExecute", 1}}, {}},
        {"radial correction without scales", "6", 0, 1, {{"inputLDCExecuteFlags", 1}}, {"RAWReduceNoise"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bk::Ref<bk::MutableDictionary> d = parameters(c.version, c.level);
        for (const auto& [key, value] : c.extra) d->setValue(key, bk::Number::create(value).get());
        EXPECT_EQ(joined(namesOf(copySensorFilterArray(d.get(), c.reduction).get())), joined(c.expected));
    }
}

TEST_F(ChainBuildersTest, SensorStagesCarryTheirInputs) {
    bk::Ref<bk::MutableDictionary> d = parameters("7", 0);
    d->setValue("inputLNRAmount", bk::Number::create(0.7).get());
    d->setValue("inputBlacks", FLVector::create({1, 2, 3, 4}).get());
    d->setValue("inputPattern", bk::Number::create(int32_t(2)).get());
    d->setValue("inputYScale", bk::Number::create(1.02).get());
    bk::Ref<bk::Array> a = copySensorFilterArray(d.get(), 4);
    ASSERT_EQ(joined(namesOf(a.get())),
              "RAWDemosaicFilter FLAffineTransform FLLanczosScaleTransform RAWReduceNoise");

    bk::Ref<FLFilter> demosaic = stageNamed(a.get(), "RAWDemosaicFilter");
    EXPECT_EQ(demosaic->numberInput("inputPattern"), 2);
    ASSERT_TRUE(demosaic->vectorInput("inputBlacks"));
    EXPECT_EQ(demosaic->vectorInput("inputBlacks")->component(3), 4);
    EXPECT_NE(demosaic->numberInput("inputBaselineExposure", -1), 0.35);  // not in the demosaic's list

    const auto* t = flAs<FLTransformValue>(stageNamed(a.get(), "FLAffineTransform")->inputValue("inputTransform"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->transform(), dravik::Affine::scaling(0.25, 0.25));

    bk::Ref<FLFilter> lanczos = stageNamed(a.get(), "FLLanczosScaleTransform");
    EXPECT_EQ(lanczos->numberInput("inputScale"), 1.02);
    EXPECT_EQ(lanczos->numberInput("inputAspectRatio"), 1 / 1.02);

    bk::Ref<FLFilter> noise = stageNamed(a.get(), "RAWReduceNoise");
    EXPECT_EQ(noise->numberInput("inputLNRAmount"), 0.7);
    EXPECT_EQ(noise->numberInput("inputBaselineExposure", -1), 0.35);  // from version 7
    EXPECT_EQ(spaceOf(noise), space(linearSRGBColorSpace()));
    EXPECT_FALSE(noise->hasValue("inputVersion"));  // not in the noise list

    // Version 6: no baseline exposure for the noise stage.
    d->setValue("inputVersion", bk::str("6").get());
    noise = stageNamed(copySensorFilterArray(d.get(), 1).get(), "RAWReduceNoise");
    ASSERT_TRUE(noise);
    EXPECT_FALSE(noise->hasValue("inputBaselineExposure"));

    // Pre-sharpening in BoostRGB with its list.
    bk::Ref<bk::MutableDictionary> dng = parameters("5", 0);
    dng->setValue("inputLinearizedDNG", bk::Number::create(int32_t(1)).get());
    dng->setValue("inputPreSharpenAmount", bk::Number::create(0.3).get());
    bk::Ref<FLFilter> sharpen = stageNamed(copySensorFilterArray(dng.get(), 1).get(), "RAWEdgeSharpen");
    ASSERT_TRUE(sharpen);
    EXPECT_EQ(sharpen->numberInput("inputPreSharpenAmount"), 0.3);
    EXPECT_EQ(sharpen->numberInput("inputVersion"), 5);
    EXPECT_EQ(spaceOf(sharpen), space(boostRGBColorSpace()));
}

// ---------------------------------------------------------------------------------------------------
// Early render array

TEST_F(ChainBuildersTest, RenderArrayOfEveryVersionAtEveryLevel) {
    const Names early01 = {"RAWTemperatureAdjust", "RAWLinearSpacePlaceholder", "RAWAdjustColors"};
    const Names v2 = {"RAWConvert", "RAWAdjustExposureAndBias", "RAWLinearSpacePlaceholder", "RAWPreserveHueGamutMap",
                      "RAWAdjustColorTRC"};
    const Names late[5] = {
        kColorStages,
        kColorStages,
        Names{"RAWReduceNoise"} + kColorStages,
        Names{"RAWReduceNoise"} + kCorrections + Names{"RAWLensCorrectionDNG"} + kColorStages,
        Names{"RAWDemosaicFilter", "RAWReduceNoise"} + kCorrections + Names{"RAWLensCorrectionDNG"} + kColorStages,
    };
    for (const char* version : {"0", "1", "2", "2.1", "3", "4", "5", "6", "7", "8"}) {
        for (int level = 0; level < 5; ++level) {
            SCOPED_TRACE(testing::Message() << "V " << version << " L " << level);
            bk::Ref<bk::MutableDictionary> d = parameters(version, level);
            enableCorrections(d.get());
            const int v = std::atoi(version);
            const Names expected = v < 2                 ? early01
                                   : v == 2              ? v2
                                   : v == 3 && level == 3 ? Names{"RAWEdgeSharpen"}
                                   : v <= 5              ? kEarlyColorStages
                                                         : late[level];
            EXPECT_EQ(joined(namesOf(copyRenderFilterArray(d.get()).get())), joined(expected));
        }
    }
}

TEST_F(ChainBuildersTest, RenderStagesCarryTheirInputsAndSpaces) {
    // Versions 0 and 1: the white point and version go to the temperature stage.
    bk::Ref<bk::Array> a = copyRenderFilterArray(parameters("1", 1).get());
    bk::Ref<FLFilter> temperature = stageNamed(a.get(), "RAWTemperatureAdjust");
    ASSERT_TRUE(temperature && temperature->vectorInput("inputWhitePoint"));
    EXPECT_EQ(temperature->vectorInput("inputWhitePoint")->component(0), double(0.3127f));
    EXPECT_EQ(temperature->vectorInput("inputWhitePoint")->component(1), double(0.329f));
    EXPECT_EQ(temperature->numberInput("inputVersion", -1), 1);

    // Versions 3 to 5: hue magnet and tone in BoostRGB; from 4 the gamut map takes the version.
    for (const char* version : {"3", "4", "5"}) {
        SCOPED_TRACE(version);
        a = copyRenderFilterArray(parameters(version, 0).get());
        EXPECT_EQ(spaceOf(stageNamed(a.get(), "RAWHueMagnet")), space(boostRGBColorSpace()));
        EXPECT_EQ(spaceOf(stageNamed(a.get(), "RAWAdjustColorTRC")), space(boostRGBColorSpace()));
        bk::Ref<FLFilter> gamut = stageNamed(a.get(), "RAWPreserveHueGamutMap");
        ASSERT_TRUE(gamut);
        if (gamut->hasInputKey("inputVersion") && std::atoi(version) >= 4)
            EXPECT_EQ(gamut->numberInput("inputVersion", -1), std::atoi(version));
    }

    // Versions 6 and later: working space by version; convert at range 65535 and factor 1.
    for (const char* version : {"6", "7", "8"}) {
        SCOPED_TRACE(version);
        const SXColorSpaceRef w = std::atoi(version) < 7 ? linearAdobeRGBColorSpace() : linearP3D65ColorSpace();
        a = copyRenderFilterArray(parameters(version, 4).get());
        for (const char* name : {"RAWHueMagnet", "RAWGamutMap", "RAWAdjustColorTRC"})
            EXPECT_EQ(spaceOf(stageNamed(a.get(), name)), space(w)) << name;
        bk::Ref<FLFilter> convert = stageNamed(a.get(), "RAWConvert");
        EXPECT_EQ(convert->numberInput("inputRange"), 65535);
        EXPECT_EQ(convert->numberInput("inputFactor"), 1);
        bk::Ref<FLFilter> gamut = stageNamed(a.get(), "RAWGamutMap");
        if (std::atoi(version) >= 7) EXPECT_EQ(gamut->numberInput("inputVersion", -1), std::atoi(version));
        bk::Ref<FLFilter> noise = stageNamed(a.get(), "RAWReduceNoise");
        EXPECT_EQ(spaceOf(noise), space(linearSRGBColorSpace()));
        EXPECT_EQ(noise->hasValue("inputBaselineExposure"), std::atoi(version) >= 7);
    }

    // Linearized data keep the dictionary's range and factor, and still get the noise stage.
    bk::Ref<bk::MutableDictionary> linear = parameters("7", 3);
    linear->setValue("inputLinearized", bk::Number::create(int32_t(1)).get());
    a = copyRenderFilterArray(linear.get());
    ASSERT_TRUE(stageNamed(a.get(), "RAWReduceNoise"));
    EXPECT_EQ(stageNamed(a.get(), "RAWConvert")->numberInput("inputRange"), 4095);
    EXPECT_EQ(stageNamed(a.get(), "RAWConvert")->numberInput("inputFactor"), 16);
}

TEST_F(ChainBuildersTest, ConvertStageTakesTheKeysOfItsVersion) {
    struct Case {
        const char* version;
        const char* key;
        bool copied;
    };
    const Case cases[] = {
        {"2", "inputShouldUseForwardMatrix", true}, {"2", "inputForwardMatrix1", false},
        {"2", "inputShouldLinearize", false},       {"3", "inputForwardMatrix2", true},
        {"3", "inputShouldLinearize", true},        {"4", "inputForwardMatrix1", true},
        {"4", "inputShouldLinearize", false},       {"5", "inputShouldRecoverHighlights", false},
        {"6", "inputShouldRecoverHighlights", true}, {"6", "inputShouldLinearize", true},
        {"6", "inputForwardMatrix2", true},
    };
    const bk::Ref<bk::Object> marker = bk::Array::create({bk::Number::create(7.0).get()});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "V " << c.version << " " << c.key);
        bk::Ref<bk::MutableDictionary> d = parameters(c.version, 0);
        d->setValue(c.key, marker.get());
        bk::Ref<FLFilter> convert = stageNamed(copyRenderFilterArray(d.get()).get(), "RAWConvert");
        ASSERT_TRUE(convert);
        EXPECT_EQ(convert->inputValue(c.key) == marker.get(), c.copied);
    }
}

TEST_F(ChainBuildersTest, BoostSpaceSwitchNeedsExactlyOneLetterB) {
    const std::pair<const char*, bool> cases[] = {{"b", true}, {"B", true}, {"bb", false}, {"a", false}, {"", false}};
    for (const auto& [value, boost] : cases) {
        SCOPED_TRACE(value);
        setenv("TELMORA_BOOSTSPACE", value, 1);
        for (const char* version : {"6", "7"}) {
            const SXColorSpaceRef w = std::atoi(version) < 7 ? linearAdobeRGBColorSpace() : linearP3D65ColorSpace();
            const SXColorSpaceRef expected = boost ? boostRGBColorSpace() : w;
            bk::Ref<bk::Array> early = copyRenderFilterArray(parameters(version, 1).get());
            bk::Ref<bk::Array> v7 = buildRenderFilterArrayV7(1, parameters(version, 1).get(), 1, 1, nullptr);
            EXPECT_EQ(spaceOf(stageNamed(early.get(), "RAWAdjustColorTRC")), space(expected));
            EXPECT_EQ(spaceOf(stageNamed(v7.get(), "RAWAdjustColorTRC")), space(expected));
            EXPECT_EQ(spaceOf(stageNamed(v7.get(), "RAWHueMagnet")), space(w));
        }
    }
}

// Sensor and render arrays of versions 6 and later share the optional stages between them: each runs in
// exactly one of the two at every level.
TEST_F(ChainBuildersTest, SensorAndRenderArraysSplitTheOptionalStagesExactly) {
    const Names shared = Names{"RAWDemosaicFilter", "RAWReduceNoise"} + kCorrections;
    for (const char* version : {"6", "7", "8"})
        for (int level = 0; level < 5; ++level) {
            SCOPED_TRACE(testing::Message() << "V " << version << " L " << level);
            bk::Ref<bk::MutableDictionary> d = parameters(version, level);
            enableCorrections(d.get());
            const Names all = namesOf(copySensorFilterArray(d.get(), 2).get()) + namesOf(copyRenderFilterArray(d.get()).get());
            for (const std::string& stage : shared) EXPECT_EQ(std::count(all.begin(), all.end(), stage), 1) << stage;
        }
}

// ---------------------------------------------------------------------------------------------------
// The filter-chain builder

// The two tables as letters: D demosaic, S scaling, K crop, N noise and corrections, L corrections,
// R noise, M colour stages; "log" an empty list with its message.
const char* const kPreTable[5][5] = {
    {"S K N M", "", "", "", ""},
    {"S K N M", "S K N", "log", "log", "log"},
    {"log", "log", "S K L", "log", "log"},
    {"S K N M", "S K N", "S K L", "", ""},
    {"D S K N M", "D S K N", "D S K L", "D", ""},
};
const char* const kRenderTable[5][5] = {
    {"", "", "", "", ""},
    {"", "M", "", "", ""},
    {"", "", "R M", "", ""},
    {"", "M", "R M", "S K N M", ""},
    {"", "M", "R M", "S K N M", "D S K N M"},
};

// Stage names of a cell, with every correction on and a scale below 1.
Names expand(const std::string& cell) {
    const Names corrections = kCorrections + Names{"RAWLensCorrectionDNG"};
    Names names;
    std::istringstream in(cell);
    std::string g;
    while (in >> g) {
        if (g == "D") names.push_back("RAWDemosaicFilter");
        if (g == "S") names.push_back("FLAffineTransform");
        if (g == "K") names.push_back("RAWCropFilter");
        if (g == "N") names = names + Names{"RAWReduceNoise"} + corrections;
        if (g == "L") names = names + corrections;
        if (g == "R") names.push_back("RAWReduceNoise");
        if (g == "M") names = names + kColorStages;
    }
    return names;
}

TEST_F(ChainBuildersTest, BothTablesCellByCell) {
    for (uint32_t selector : {0u, 1u, 0x100u, 0x101u, 0xffu})
        for (uint32_t e = 0; e < 5; ++e)
            for (uint32_t r = 0; r < 5; ++r) {
                SCOPED_TRACE(testing::Message() << "P " << selector << " E " << e << " R " << r);
                const std::string cell = (selector & 0xff) ? kRenderTable[e][r] : kPreTable[e][r];
                bk::Ref<bk::MutableDictionary> d = parameters("7", int(e));
                enableCorrections(d.get());
                d->setValue("inputScaleFactor", bk::Number::create(0.5).get());
                logged.clear();
                bk::Ref<bk::Array> a = buildRenderFilterArrayV7(selector, d.get(), e, r, nullptr);
                ASSERT_TRUE(a);
                EXPECT_EQ(joined(namesOf(a.get())), cell == "log" ? "" : joined(expand(cell)));
                EXPECT_EQ(count("Never get here"), cell == "log" ? 1u : 0u);
                EXPECT_EQ(logged.size(), cell == "log" ? 1u : 0u);
            }
    // Levels above 4: empty, no message.
    for (const auto& [e, r] : {std::pair{5u, 0u}, {0u, 5u}, {4u, 7u}, {0xffffffffu, 1u}})
        for (uint32_t selector : {0u, 1u}) {
            logged.clear();
            EXPECT_EQ(joined(namesOf(buildRenderFilterArrayV7(selector, parameters("7", 0).get(), e, r, nullptr).get())), "");
            EXPECT_TRUE(logged.empty());
        }
}

// Wherever either list holds something, the two lists together hold the whole chain once.
TEST_F(ChainBuildersTest, PreAndRenderListsTogetherHoldTheChainOnce) {
    for (uint32_t e = 0; e < 5; ++e)
        for (uint32_t r = 0; r < 5; ++r) {
            SCOPED_TRACE(testing::Message() << "E " << e << " R " << r);
            bk::Ref<bk::MutableDictionary> d = parameters("8", int(e));
            enableCorrections(d.get());
            d->setValue("inputScaleFactor", bk::Number::create(0.25).get());
            mw::setLogSink([](const std::string&) {});
            const Names pre = namesOf(buildRenderFilterArrayV7(0, d.get(), e, r, nullptr).get());
            const Names render = namesOf(buildRenderFilterArrayV7(1, d.get(), e, r, nullptr).get());
            if (pre.empty() && render.empty()) continue;
            const Names all = pre + render;
            Names chain = Names{"FLAffineTransform", "RAWCropFilter", "RAWReduceNoise"} + kCorrections +
                          Names{"RAWLensCorrectionDNG"} + kColorStages;
            if (e == 4) chain.push_back("RAWDemosaicFilter");
            EXPECT_EQ(all.size(), chain.size()) << joined(all);
            for (const std::string& stage : chain) EXPECT_EQ(std::count(all.begin(), all.end(), stage), 1) << stage;
        }
}

TEST_F(ChainBuildersTest, FullRenderListStagesAndScaling) {
    bk::Ref<bk::MutableDictionary> d = parameters("7", 4);
    enableCorrections(d.get());
    d->setValue("inputScaleFactor", bk::Number::create(0.5).get());
    d->setValue("inputCropRect", FLVector::create({4, 6, 100, 80}).get());
    bk::Ref<bk::Array> a = buildRenderFilterArrayV7(1, d.get(), 4, 4, nullptr);
    bk::Ref<FLFilter> demosaic = stageNamed(a.get(), "RAWDemosaicFilter");
    ASSERT_TRUE(demosaic);
    EXPECT_FALSE(demosaic->hasValue("inputCropRect"));
    EXPECT_EQ(demosaic->numberInput("inputDraftMode"), 1);
    const auto* t = flAs<FLTransformValue>(stageNamed(a.get(), "FLAffineTransform")->inputValue("inputTransform"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->transform(), dravik::Affine::scaling(0.5, 0.5));
    bk::Ref<FLFilter> crop = stageNamed(a.get(), "RAWCropFilter");
    ASSERT_TRUE(crop && crop->vectorInput("inputCropRect"));
    EXPECT_EQ(crop->vectorInput("inputCropRect")->component(2), 100);
    bk::Ref<FLFilter> convert = stageNamed(a.get(), "RAWConvert");
    EXPECT_EQ(convert->numberInput("inputRange"), 65535);
    EXPECT_EQ(convert->numberInput("inputFactor"), 1);
    for (const char* name : {"RAWVignetteTable", "RAWRadialLensCorrection", "RAWLensCorrectionDNG", "RAWReduceNoise"})
        EXPECT_EQ(spaceOf(stageNamed(a.get(), name)), space(linearSRGBColorSpace())) << name;
    EXPECT_EQ(stageNamed(a.get(), "RAWRadialLensCorrection")->numberInput("inputLDCExecuteFlags"), 3);
    EXPECT_TRUE(stageNamed(a.get(), "RAWLensCorrectionDNG")->vectorInput("inputKr"));

    // Full scale: no affine stage and no draft mode; non-square pixels add the Lanczos stage.
    d->setValue("inputScaleFactor", bk::Number::create(1.0).get());
    d->setValue("inputXScale", bk::Number::create(1.5).get());
    a = buildRenderFilterArrayV7(1, d.get(), 4, 4, nullptr);
    EXPECT_FALSE(stageNamed(a.get(), "FLAffineTransform"));
    EXPECT_EQ(stageNamed(a.get(), "RAWDemosaicFilter")->numberInput("inputDraftMode", -1), 0);
    bk::Ref<FLFilter> lanczos = stageNamed(a.get(), "FLLanczosScaleTransform");
    ASSERT_TRUE(lanczos);
    EXPECT_EQ(lanczos->numberInput("inputScale"), 1);
    EXPECT_EQ(lanczos->numberInput("inputAspectRatio"), 1.5);

    // Linearized: no noise stage, and the convert stage keeps range and factor.
    d->setValue("inputLinearized", bk::Number::create(int32_t(1)).get());
    a = buildRenderFilterArrayV7(1, d.get(), 4, 4, nullptr);
    EXPECT_FALSE(stageNamed(a.get(), "RAWReduceNoise"));
    EXPECT_EQ(stageNamed(a.get(), "RAWConvert")->numberInput("inputRange"), 4095);
    EXPECT_EQ(stageNamed(a.get(), "RAWConvert")->numberInput("inputFactor"), 16);
    EXPECT_EQ(joined(namesOf(buildRenderFilterArrayV7(1, d.get(), 2, 2, nullptr).get())), joined(kColorStages));
}

TEST_F(ChainBuildersTest, MakersLeaveOutTheInputsTheirVersionDoesNotUse) {
    const bk::Ref<bk::Object> iso = bk::Dictionary::create({{"100", bk::Number::create(1.0).get()}});
    struct Case {
        const char* version;
        bool isoDictionary, baselineExposure, demosaicVersionFromParameters;
    };
    const Case cases[] = {{"6", false, false, false}, {"7", false, true, false}, {"8", true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        bk::Ref<bk::MutableDictionary> d = parameters(c.version, 4);
        d->setValue("inputISODictionary", iso.get());
        d->setValue("inputISO", bk::Number::create(int32_t(400)).get());
        d->setValue("inputNoiseModel", FLVector::create({0.1, 0.2}).get());
        bk::Ref<FLFilter> noise = makeReduceNoiseFilter(d.get());
        ASSERT_TRUE(noise);
        EXPECT_EQ(noise->inputValue("inputISODictionary") == iso.get(), c.isoDictionary);
        EXPECT_EQ(noise->hasValue("inputISO"), c.isoDictionary);
        EXPECT_EQ(noise->hasValue("inputBaselineExposure"), c.baselineExposure);
        EXPECT_EQ(noise->numberInput("inputVersion", -1), std::atoi(c.version));
        EXPECT_EQ(spaceOf(noise.get()), space(linearSRGBColorSpace()));

        bk::Ref<FLFilter> demosaic = makeDemosaicFilter(d.get());
        bk::Ref<FLFilter> plain = RAWFilter::filterWithDefaultsForName("RAWDemosaicFilter");
        ASSERT_TRUE(demosaic && plain);
        if (c.demosaicVersionFromParameters) {
            EXPECT_EQ(demosaic->numberInput("inputVersion", -1), 8);
            EXPECT_TRUE(demosaic->hasValue("inputNoiseModel"));
        } else {  // its own defaults
            EXPECT_EQ(demosaic->numberInput("inputVersion", -1), plain->numberInput("inputVersion", -1));
            EXPECT_EQ(demosaic->inputValue("inputNoiseModel") == nullptr, plain->inputValue("inputNoiseModel") == nullptr);
            EXPECT_NE(demosaic->numberInput("inputBaselineExposure", -1), 0.35);
        }
        // The caller's parameters are left as they were.
        EXPECT_EQ(d->get("inputISODictionary"), iso.get());
        EXPECT_TRUE(d->get("inputVersion"));
    }
    // The noise stage made inside the builder follows the same rule.
    for (const char* version : {"7", "8"}) {
        bk::Ref<bk::MutableDictionary> d = parameters(version, 2);
        d->setValue("inputISODictionary", iso.get());
        bk::Ref<FLFilter> noise = stageNamed(buildRenderFilterArrayV7(1, d.get(), 2, 2, nullptr).get(), "RAWReduceNoise");
        ASSERT_TRUE(noise);
        EXPECT_EQ(noise->hasValue("inputISODictionary"), std::string(version) == "8") << version;
    }
}

TEST_F(ChainBuildersTest, ValueBlockAnswersBeforeTheDictionary) {
    bk::Ref<bk::MutableDictionary> d = parameters("8", 4);
    d->setValue("inputShouldRecoverHighlights", bk::Number::create(int32_t(0)).get());
    d->setValue("inputHueMagMR", bk::Number::create(0.25).get());
    std::vector<std::string> asked;
    bk::Ref<FLValueBlock> block = FLValueBlock::create([&](const std::string& cls, const std::string& key) {
        asked.push_back(cls + "." + key);
        if (cls == "RAWConvert" && key == "ShouldRecoverHighlights") return bk::Ref<bk::Object>(bk::Number::create(int32_t(1)));
        if (cls == "RAWReduceNoise" && key == "ISODictionary") return bk::Ref<bk::Object>(bk::Dictionary::create({}));
        return bk::Ref<bk::Object>();
    });
    bk::Ref<bk::Array> a = buildRenderFilterArrayV7(1, d.get(), 4, 4, block.get());
    EXPECT_EQ(stageNamed(a.get(), "RAWConvert")->numberInput("inputShouldRecoverHighlights"), 1);
    EXPECT_EQ(stageNamed(a.get(), "RAWHueMagnet")->numberInput("inputHueMagMR"), 0.25);  // no answer: dictionary
    EXPECT_TRUE(stageNamed(a.get(), "RAWReduceNoise")->hasValue("inputISODictionary"));
    EXPECT_NE(std::find(asked.begin(), asked.end(), "RAWCropFilter.CropRect"), asked.end());
    EXPECT_FALSE(d->get("valueBlock"));  // the caller's dictionary is not touched
    // The filters keep the answers, not the block.
    asked.clear();
    stageNamed(a.get(), "RAWConvert")->outputImage();
    EXPECT_TRUE(asked.empty());
}

TEST_F(ChainBuildersTest, OpcodeList3StageFollowsTheCorrections) {
    using namespace telmora::rawkit;
    auto listOf = [](const std::vector<opcodeRecord_s>& records) {
        std::vector<uint8_t> bytes = opcodeList(records);
        return RAWDNGOpcodeList::create(parseOpcodeList(bytes.data(), uint32_t(bytes.size())),
                                        opcodeImage_s{0, 0, 64, 48, 3, false});
    };
    opcodeArea_t area;
    area.bottom = 48, area.right = 64, area.planes = 3;
    bk::Ref<RAWDNGOpcodeList> polynomial = listOf({{8, 0x01030000, 0, mapPolynomialParameters(area, {0.0, 1.5})}});
    bk::Ref<RAWDNGOpcodeList> trimOnly = listOf({{6, 0x01030000, 0, trimBoundsParameters(1, 1, 47, 63)}});
    ASSERT_TRUE(polynomial->needsFilter());
    ASSERT_FALSE(trimOnly->needsFilter());

    bk::Ref<bk::MutableDictionary> d = parameters("7", 4);
    d->setValue("inputGainMapExecute", bk::Boolean::trueValue());
    d->setValue("inputScaleFactor", bk::Number::create(0.5).get());
    d->setValue("inputYScale", bk::Number::create(2.0).get());
    d->setValue("inputDNGOpcodes", polynomial.get());
    d->setValue("inputDNGOpcodeOrigin", FLVector::create({-4, 30}).get());
    // In whichever list holds the corrections: after them, before the colour stages.
    const std::pair<uint32_t, uint32_t> cells[] = {{4, 4}, {2, 2}, {0, 0}};
    for (const auto& [e, r] : cells) {
        SCOPED_TRACE(testing::Message() << "E " << e << " R " << r);
        const uint32_t selector = e == 2 ? 0 : 1;
        bk::Ref<bk::Array> a = buildRenderFilterArrayV7(e == 0 ? 0 : selector, d.get(), e, r, nullptr);
        const Names names = namesOf(a.get());
        auto list3 = std::find(names.begin(), names.end(), "RAWDNGOpcodeList3");
        ASSERT_NE(list3, names.end()) << joined(names);
        EXPECT_EQ(*(list3 - 1), "RAWGainMap");
        if (list3 + 1 != names.end()) EXPECT_EQ(*(list3 + 1), "RAWConvert");
        bk::Ref<FLFilter> f = stageNamed(a.get(), "RAWDNGOpcodeList3");
        EXPECT_EQ(f->inputValue("inputDNGOpcodes"), polynomial.get());
        ASSERT_TRUE(f->vectorInput("inputScale"));
        EXPECT_EQ(f->vectorInput("inputScale")->component(0), 0.5);  // s times the Lanczos X (1)
        EXPECT_EQ(f->vectorInput("inputScale")->component(1), 1.0);  // s times the Lanczos Y (2)
        ASSERT_TRUE(f->vectorInput("inputOrigin"));
        EXPECT_EQ(f->vectorInput("inputOrigin")->component(1), 30);
    }
    // Not in the list without the corrections, nor without opcodes the filter applies.
    EXPECT_FALSE(stageNamed(buildRenderFilterArrayV7(1, d.get(), 2, 2, nullptr).get(), "RAWDNGOpcodeList3"));
    d->setValue("inputDNGOpcodes", trimOnly.get());
    EXPECT_FALSE(stageNamed(buildRenderFilterArrayV7(1, d.get(), 4, 4, nullptr).get(), "RAWDNGOpcodeList3"));
    d->setValue("inputDNGOpcodes", bk::str("not a list").get());
    EXPECT_FALSE(stageNamed(buildRenderFilterArrayV7(1, d.get(), 4, 4, nullptr).get(), "RAWDNGOpcodeList3"));
}

// ---------------------------------------------------------------------------------------------------
// Bad input

TEST_F(ChainBuildersTest, ValuesOfTheWrongKindReadAsAbsent) {
    // A version that is no number reads 0 (the first versions' colour stages); a level that is no
    // level reads 0; a scale that is no number reads 1; flags that are not numbers are off.
    auto d = bk::MutableDictionary::create();
    d->setValue("inputVersion", bk::Array::create({}).get());
    d->setValue("inputKalvoMode", bk::Dictionary::create({}).get());
    EXPECT_EQ(joined(namesOf(copyRenderFilterArray(d.get()).get())),
              "RAWTemperatureAdjust RAWLinearSpacePlaceholder RAWAdjustColors");
    EXPECT_EQ(joined(namesOf(copySensorFilterArray(d.get(), 4).get())), "");

    bk::Ref<bk::MutableDictionary> p = parameters("7", 4);
    p->setValue("inputScaleFactor", bk::str("half").get());
    p->setValue("inputXScale", FLVector::create({2.0}).get());
    p->setValue("inputGainMapExecute", bk::str("yes").get());
    p->setValue("inputLinearized", bk::Array::create({}).get());
    EXPECT_EQ(joined(namesOf(buildRenderFilterArrayV7(1, p.get(), 4, 4, nullptr).get())),
              joined(Names{"RAWDemosaicFilter", "RAWCropFilter", "RAWReduceNoise"} + kColorStages));

    // No parameters at all.
    EXPECT_TRUE(copySensorFilterArray(nullptr, 2));
    EXPECT_TRUE(copyRenderFilterArray(nullptr));
    EXPECT_TRUE(buildRenderFilterArrayV7(1, nullptr, 4, 4, nullptr));
}

TEST_F(ChainBuildersTest, NoExceptionLeavesABuilder) {
    bk::Ref<FLValueBlock> block = FLValueBlock::create([](const std::string&, const std::string&) -> bk::Ref<bk::Object> {
        throw std::runtime_error("support record broken");
    });
    bk::Ref<bk::Array> a;
    EXPECT_NO_THROW(a = buildRenderFilterArrayV7(1, parameters("7", 4).get(), 4, 4, block.get()));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->count(), 0u);
    EXPECT_EQ(count("buildRenderFilterArrayV7: support record broken"), 1u);
}

}  // namespace
