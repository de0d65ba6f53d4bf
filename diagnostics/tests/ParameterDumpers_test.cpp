// The parameter dumpers: value forms, each record's keys in full, number widths, and the lens filter's
// empty dictionary.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/ParameterDumpers.h"
#include "platform/mw/MW.h"

namespace {

const std::vector<std::string> kLegacyKeys = {
    "pattern", "blacks[0]", "blacks[1]", "blacks[2]", "blacks[3]", "maxs[0]", "maxs[1]", "maxs[2]", "maxs[3]",
    "factors[0]", "factors[1]", "factors[2]", "factors[3]", "matrix[0][0]", "matrix[0][1]", "matrix[0][2]",
    "matrix[0][3]", "matrix[0][4]", "matrix[1][0]", "matrix[1][1]", "matrix[1][2]", "matrix[1][3]",
    "matrix[1][4]", "matrix[2][0]", "matrix[2][1]", "matrix[2][2]", "matrix[2][3]", "matrix[2][4]", "otrc.s0",
    "otrc.y1", "otrc.s1", "otrc.y2", "otrc.s2", "otrc.y3", "otrc.s3", "otrc.s4", "otrc.disabled", "gamma",
    "hrkind", "fujiHigh", "gmkind", "hueMagMR_halfSize_enabled", "hueMagMR_halfSize", "hueMagRY_halfSize",
    "hueMagYG_halfSize",
};
const std::vector<std::string> kV0Keys = {
    "pattern", "HREnabled", "SPEEnabled", "SPEThreshold", "NREnabled", "NRRadius", "NRSlope",
    "sharpenEdgesEnabled", "sharpenRadius", "sharpenIntensity", "sharpenEdgeIntensity", "sharpenEdgeThreshold",
    "chromaBlurEnabled", "chromaBlurRadius", "greenReconstructionEdgeScale", "scale1", "scale2", "factors[0]",
    "factors[1]", "factors[2]", "RVector[0]", "RVector[1]", "RVector[2]", "RVector[3]", "GVector[0]",
    "GVector[1]", "GVector[2]", "GVector[3]", "BVector[0]", "BVector[1]", "BVector[2]", "BVector[3]", "bias[0]",
    "bias[1]", "bias[2]", "blacks[0]", "blacks[1]", "blacks[2]", "boostEnabled", "otrc.s0", "otrc.y1",
    "otrc.s1", "otrc.y2", "otrc.s2", "otrc.y3", "otrc.s3", "otrc.s4", "otrc.disabled", "gamma", "xScale",
    "yScale", "clipLevels[0]", "clipLevels[1]", "clipLevels[2]",
};
const std::vector<std::string> kV1Keys = {
    "pattern", "HREnabled", "HRKind", "AAEnabled", "AAAmount", "SPEEnabled", "SPEThreshold", "NREnabled",
    "NRKind", "NRRadius", "NRSlope", "votingEnabled", "votingKind", "sharpenEdgesEnabled", "sharpenRadius",
    "sharpenIntensity", "sharpenEdgeIntensity", "sharpenEdgeThreshold", "sharpenEdgeMaskSoftness",
    "chromaBlurEnabled", "chromaBlurKind", "chromaBlurRadius", "chromaBlurNoiseFactor",
    "greenReconstructionEdgeScale", "scale1", "scale2", "factors[0]", "factors[1]", "factors[2]", "RVector[0]",
    "RVector[1]", "RVector[2]", "RVector[3]", "GVector[0]", "GVector[1]", "GVector[2]", "GVector[3]",
    "BVector[0]", "BVector[1]", "BVector[2]", "BVector[3]", "bias[0]", "bias[1]", "bias[2]", "blacks[0]",
    "blacks[1]", "blacks[2]", "boostEnabled", "boostKind", "boostTransitionPoint", "boostTransitionWidth",
    "boostLuminanceAmount", "boostAmount", "shadowDesaturatePoint", "shadowDesaturateWidth",
    "shadowDesaturateAmount", "otrc.s0", "otrc.y1", "otrc.s1", "otrc.y2", "otrc.s2", "otrc.y3", "otrc.s3",
    "otrc.s4", "otrc.disabled", "gamma", "xScale", "yScale", "clipLevels[0]", "clipLevels[1]", "clipLevels[2]",
};
const std::vector<std::string> kV2Keys = {
    "pattern", "bitmapType", "despeckleBlackNoiseEnabled", "blackLevelExtendEnabled",
    "blackDespeckleNoiseFactor", "noiseEstimate", "greenSplitEnabled", "unknownDNGCamera", "greenSplitRed",
    "greenSplitGreen1", "greenSplitBlue", "greenBayerSplit", "extendHighlightsThreshold", "HREnabled",
    "HRGreenClip", "SPEEnabled", "SPERobust", "SPENoiseFactor1", "SPENoiseFactor2", "NREnabled",
    "NRNoiseFactor", "CACorrectionEnabled", "CACorrectionRedPower", "CACorrectionBluePower",
    "CACorrectionRedScale", "CACorrectionBlueScale", "fullWidth", "fullHeight", "vignetteCorrectionEnabled",
    "vignetteCorrectionPower", "vignetteCorrectionAmount", "chromaBlurHighFrequencyThreshold",
    "highFrequencyNoiseFactor", "highFrequencySignalType", "gradientSignalType", "halfSizeMethod",
    "halfSizeImageGreenFraction", "halfSizeHack", "fringeProcessingEnabled", "fringeProcessingMethod",
    "fringeProcessingThreshold1", "fringeProcessingThreshold2", "fringeProcessingNoiseFactor",
    "chromaBlurEnabled", "noAntiAliasingFilter", "powerBlurThreePass", "gradientProcessing", "chromaBlurRadius",
    "chromaBlurRadius2", "powerBlurNoiseFactor", "chromaBlurEdgeThreshold", "chromaBlurEdgeThreshold2",
    "gradientThreshold", "adaptiveNormalizationMethod", "adaptiveNormalizationHard",
    "adaptiveNormalizationNoiseFactor", "normalizeOffsetFraction", "directionNoiseFactor",
    "directionLowThreshold", "verticalCorrelationEnabled", "verticalCorrelationThreshold",
    "verticalEdgeThreshold", "verticalFlatnessThreshold", "horizontalCorrelationEnabled",
    "horizontalCorrelationThreshold", "horizontalEdgeThreshold", "diagonalCorrelationEnabled",
    "diagonalCorrelationThreshold", "correlationOldStyle", "correlationHack", "greenDespeckleEnabled",
    "greenDespeckleThreshold", "greenDespeckleDiagonalImprovement", "interpolationType",
    "extendedHighlightSmoothingType", "sharpenEdgesEnabled", "sharpenRadius", "sharpenIntensity",
    "sharpenAbsoluteLimit", "sharpenEdgeIntensity", "sharpenEdgeMaskSoftness", "sharpenNoiseFactor",
    "redBlueNoiseReductionEnabled", "redBlueHack", "chromaScaleMethod", "chromaScaleHard",
    "chromaScaleDetailFactor", "minimumSignalToNoiseRatio", "maximumSignalToNoiseRatio",
    "maximumDetailDifference", "factors[0]", "factors[1]", "factors[2]", "RVector[0]", "RVector[1]",
    "RVector[2]", "GVector[0]", "GVector[1]", "GVector[2]", "BVector[0]", "BVector[1]", "BVector[2]", "bias[0]",
    "bias[1]", "bias[2]", "blacks[0]", "blacks[1]", "blacks[2]", "blacks[3]", "clipLevels[0]", "clipLevels[1]",
    "clipLevels[2]", "biasOff", "boostEnabled", "otrc.s0", "otrc.y1", "otrc.s1", "otrc.y2", "otrc.s2",
    "otrc.y3", "otrc.s3", "otrc.s4", "otrc.disabled", "gamma", "hueMagMR", "hueMagRY", "hueMagYG", "hueMagGC",
    "hueMagCB", "hueMagBM", "shadowDesaturatePoint", "shadowDesaturateWidth", "shadowDesaturateAmount",
    "xScale", "yScale", "noiseARegressionType", "noiseACCoefficient", "noiseADCoefficient",
    "noiseAECoefficient", "noiseBRegressionType", "noiseBCCoefficient", "noiseBDCoefficient",
    "noiseBECoefficient", "noiseISOPin", "ISO", "cameraV2PlusHighlightNoiseCharacterized", "breakpointFraction",
    "noiseAHRegressionType", "noiseAHCCoefficient", "noiseAHDCoefficient", "noiseAHECoefficient",
    "noiseBHRegressionType", "noiseBHCCoefficient", "noiseBHDCoefficient", "noiseBHECoefficient",
    "noiseAH2RegressionType", "noiseAH2CCoefficient", "noiseAH2DCoefficient", "noiseAH2ECoefficient",
    "noiseBH2RegressionType", "noiseBH2CCoefficient", "noiseBH2DCoefficient", "noiseBH2ECoefficient",
    "fujiHigh", "hilitefactors[0]", "hilitefactors[1]", "hilitefactors[2]", "cameraV2PlusByTable",
    "isoab[0][0]", "isoab[0][1]", "isoab[0][2]",
};
const std::vector<std::string> kV3Keys = {
    "pattern", "bitmapType", "despeckleBlackNoiseEnabled", "blackLevelExtendEnabled",
    "blackDespeckleNoiseFactor", "greenSplitEnabled", "unknownDNGCamera", "greenSplitRed", "greenSplitGreen1",
    "greenSplitBlue", "greenBayerSplit", "HREnabled", "HRGreenClip", "SPEEnabled", "SPERobust",
    "SPENoiseFactor1", "SPENoiseFactor2", "SPEDeadNoiseFactor", "SPERobustThreshold", "NREnabled",
    "NRNoiseFactor", "ChAber_SW", "CA1", "CA2", "CA3", "CA4", "RG1", "RG2", "RG3", "RG4", "BG1", "BG2", "BG3",
    "BG4", "CACorrectionEnabled", "CACorrectionRedPower", "CACorrectionBluePower", "CACorrectionRedScale",
    "CACorrectionBlueScale", "fullWidth", "fullHeight", "vignetteCorrectionEnabled", "vignetteCorrectionPower",
    "vignetteCorrectionAmount", "chromaBlurHighFrequencyThreshold", "highFrequencyNoiseFactor",
    "chromaBlurEnabled", "noAntiAliasingFilter", "powerBlurThreePass", "powerBlurEarlyOut", "chromaBlurRadius",
    "chromaBlurRadius2", "powerBlurNoiseFactor", "chromaBlurEdgeThreshold", "chromaBlurEdgeThreshold2",
    "adaptiveNormalizationMethod", "adaptiveNormalizationNoiseFactor", "directionEdgeNoiseFactor",
    "largeNoiseFactor", "directionCornerNoiseFactor", "directionHack", "preserveCorners", "smoothDirections",
    "directionDespeckleSeparateBuffer", "improveContrastAmount", "directionDespeckle", "smoothingAmount",
    "sharpenEdgesEnabled", "sharpenRadius", "sharpenIntensity", "sharpenAbsoluteLimit", "sharpenEdgeIntensity",
    "sharpenEdgeMaskSoftness", "sharpenNoiseFactor", "redBlueNoiseReductionEnabled", "redBlueHack",
    "chromaScaleMethod", "chromaScaleHard", "chromaScaleDetailFactor", "minimumSignalToNoiseRatio",
    "maximumSignalToNoiseRatio", "maximumDetailDifference", "factors[0]", "factors[1]", "factors[2]",
    "RVector[0]", "RVector[1]", "RVector[2]", "GVector[0]", "GVector[1]", "GVector[2]", "BVector[0]",
    "BVector[1]", "BVector[2]", "bias[0]", "bias[1]", "bias[2]", "clipLevels[0]", "clipLevels[1]",
    "clipLevels[2]", "biasOff", "boostEnabled", "otrc.s0", "otrc.y1", "otrc.s1", "otrc.y2", "otrc.s2",
    "otrc.y3", "otrc.s3", "otrc.s4", "otrc.disabled", "gamma", "hueMagMR", "hueMagRY", "hueMagYG", "hueMagGC",
    "hueMagCB", "hueMagBM", "shadowDesaturatePoint", "shadowDesaturateWidth", "shadowDesaturateAmount",
    "xScale", "yScale", "ISO", "blackLevels[0]", "blackLevels[1]", "blackLevels[2]", "blackLevels[3]",
    "darkNoise[0]", "darkNoise[1]", "darkNoise[2]", "darkNoise[3]", "individualQuadratics",
    "signalNoiseModels[0].a", "signalNoiseModels[0].b", "signalNoiseModels[0].c", "signalNoiseModels[0].PRNU",
    "signalNoiseModels[1].a", "signalNoiseModels[1].b", "signalNoiseModels[1].c", "signalNoiseModels[1].PRNU",
    "signalNoiseModels[2].a", "signalNoiseModels[2].b", "signalNoiseModels[2].c", "signalNoiseModels[2].PRNU",
    "signalNoiseModels[3].a", "signalNoiseModels[3].b", "signalNoiseModels[3].c", "signalNoiseModels[3].PRNU",
    "blacksPerScanlineEnabled",
};

// name[0] ... name[n-1].
std::vector<std::string> expanded(const std::string& name, int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back(name + "[" + std::to_string(i) + "]");
    return keys;
}

// The V4 keys in writing order; the fuji blocks only when their enable byte is set.
std::vector<std::string> v4Keys(bool fujiCA, bool fujiLens) {
    std::vector<std::string> k = {
        "pattern", "bitmapType", "despeckleBlackNoiseEnabled", "blackLevelExtendEnabled",
        "blackDespeckleNoiseFactor", "greenSplitEnabled", "unknownDNGCamera", "greenSplitRed", "greenSplitGreen1",
        "greenSplitBlue", "greenBayerSplit", "HREnabled", "HRGreenClip", "SPEEnabled", "SPEDeadNoiseFactor",
        "SPEDeadNoticeabilityFactor", "SPEHotNoiseFactor", "DESEnabled", "DESNoiseFactor",
        "DESSignalToNoiseThreshold", "DESDoEarlyOut", "DESEarlyOutFactor", "DESDoRed", "DESDoGreen", "DESDoBlue",
        "DESTaperMethod", "DESMethod", "CAParameters.ChAber_SW_Extended"};
    for (int i = 0; i < 8; ++i)
        for (const char* array : {"CA_blu", "CA_red", "BG", "RG"})
            k.push_back(std::string("CAParameters.") + array + "[" + std::to_string(i) + "]");
    auto add = [&](std::initializer_list<std::string> more) { k.insert(k.end(), more); };
    auto addArray = [&](const std::string& name, int n) {
        const std::vector<std::string> more = expanded(name, n);
        k.insert(k.end(), more.begin(), more.end());
    };
    add({"CACorrectionEnabled", "CACorrectionRedPower", "CACorrectionBluePower", "CACorrectionRedScale",
         "CACorrectionBlueScale", "fullWidth", "fullHeight", "vignetteCorrectionEnabled", "vignetteCorrectionPower",
         "vignetteCorrectionAmount", "fujiCAParameters.FujiCAEnable"});
    if (fujiCA) {
        add({"fujiCAParameters.numberOfPoints", "fujiCAParameters.maxDistance"});
        addArray("fujiCAParameters.CA_LR", 16);
        addArray("fujiCAParameters.CA_red", 16);
        addArray("fujiCAParameters.CA_blu", 16);
    }
    add({"fujiLensParameters.FujiLensCorrectionEnable"});
    if (fujiLens) {
        add({"fujiLensParameters.maxDistance", "fujiLensParameters.numberOfPoints"});
        addArray("fujiLensParameters.lengthRatio", 16);
        addArray("fujiLensParameters.factor", 16);
    }
    add({"chromaBlurHighFrequencyThreshold", "highFrequencyNoiseFactor", "chromaBlurEnabled", "noAntiAliasingFilter",
         "chromaBlurRadius", "chromaBlurRadius2", "powerBlurNoiseFactor", "cnrNoiseFactor", "cnrRadius", "cnrAmount",
         "chromaBlurEdgeThreshold", "chromaBlurEdgeThreshold2", "adaptiveNormalizationNoiseFactor",
         "adaptiveNormalizationSimple", "adaptiveNormalizationDirectionFindingMethod",
         "fujiGreenReconstructionCopyRaw", "fujiGreenReconstructionHighFrequency", "fujiDirectionsNoiseFactor",
         "fujiGreenSmoothingEnabled", "fujiGreenSmoothingThreshold", "fujiGreenSmoothingSharpeningAmount",
         "fujiGreenSmoothingCornerThreshold", "fujiGreenSmoothingAdjuster", "fujiRedBluePlanarValidity",
         "redBlueDefringe", "redBlueRangeLimit", "redBlueGradientThreshold", "redBlueDumbOnly", "redBlueGreenOnly",
         "colorSmoothingEnabled", "colorSmoothingSharpnessAmount", "resampleHorizScale", "resampleVertScale",
         "resampleVSharpness", "minimumSignalToNoiseRatio", "maximumSignalToNoiseRatio"});
    for (const char* name : {"factors", "RVector", "GVector", "BVector", "bias", "clipLevels"}) addArray(name, 3);
    add({"biasOff", "boostEnabled", "otrc.s0", "otrc.y1", "otrc.s1", "otrc.y2", "otrc.s2", "otrc.y3", "otrc.s3",
         "otrc.s4", "otrc.disabled", "gamma", "shadowDesaturatePoint", "shadowDesaturateWidth",
         "shadowDesaturateAmount", "xScale", "yScale", "ISO"});
    addArray("blackLevels", 4);
    addArray("darkNoise", 4);
    add({"individualQuadratics"});
    for (int i = 0; i < 4; ++i)
        for (const char* member : {"a", "b", "c", "PRNU"})
            k.push_back("signalNoiseModels[" + std::to_string(i) + "]." + member);
    add({"moireSuppressionEnabled", "hueMagMR", "hueMagRY", "hueMagYG", "hueMagGC", "hueMagCB", "hueMagBM",
         "useGPUEnabled"});
    // The settings behind the record.
    add({"bitmapType", "luminanceNoiseReductionEnabled", "chromaNoiseReductionEnabled",
         "luminanceNoiseReductionAmount", "vectorFieldProcessingEnabled", "vectorFieldCorners",
         "vectorFieldSmoothingCoefficient", "vectorFieldCornerThreshold", "fullSizeSmoothingAmount",
         "halfSizeSmoothingAmount", "quarterSizeSmoothingAmount", "fullSizeThreshold", "fullSizeThresholdSoftness",
         "halfSizeThreshold", "halfSizeThresholdSoftness", "quarterSizeThreshold", "quarterSizeThresholdSoftness",
         "fullSizeGradientMaskAmount", "halfSizeGradientMaskAmount", "quarterSizeGradientMaskAmount",
         "contrastOverdrive", "sharpenEdgesEnabled", "sharpenIntensity", "addNoiseAmount"});
    addArray("factors", 3);
    add({"useGPUEnabled", "representativeNoiseAmount", "CNR_value", "CNR_radius", "CNR_bias", "CNR_noiseFactor",
         "powerBlurPass1Enabled", "powerBlurPass2Enabled", "powerBlurPass3Enabled", "powerBlurPass4Enabled",
         "powerBlurPass1Threshold", "powerBlurPass2Threshold", "powerBlurPass3Threshold", "powerBlurPass4Threshold",
         "powerBlurPass2Despeckle", "powerBlurPass2DespeckleCountThreshold",
         "powerBlurPass2DespeckleLuminanceThreshold", "powerBlurPass2DespeckleDifferenceAmount",
         "powerBlurPass2DespeckleAverageCloseIn"});
    return k;
}

std::vector<std::string> keysOf(const bk::Dictionary* d) {
    std::vector<std::string> keys;
    d->forEachObject([&](bk::Object* key, bk::Object*) {
        keys.push_back(bk::as<bk::String>(key)->utf8());
        return true;
    });
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

std::string text(const bk::Dictionary* d, const char* key) {
    const bk::String* s = d->getString(key);
    return s ? s->utf8() : "<not a text>";
}

int64_t number(const bk::Dictionary* d, const char* key) {
    const bk::Number* n = d->getNumber(key);
    return n ? n->int64Value() : INT64_MIN;
}

template <typename Record>
Record zeroed() {
    Record r;
    std::memset(&r, 0, sizeof r);
    return r;
}

TEST(ParameterDumpers, EveryRecordWritesItsKeysAndNoOthers) {
    EXPECT_EQ(keysOf(tpLegacyParametersDictionary(zeroed<legacyParameterRecord_s>()).get()), sorted(kLegacyKeys));
    EXPECT_EQ(keysOf(tpReconstructionDataDictionaryV0(zeroed<reconstructionDataV0_s>()).get()), sorted(kV0Keys));
    EXPECT_EQ(keysOf(tpReconstructionDataDictionaryV1(zeroed<reconstructionDataV1_s>()).get()), sorted(kV1Keys));
    EXPECT_EQ(keysOf(tpReconstructionDataV2Dictionary(zeroed<reconstructionDataV2_s>()).get()), sorted(kV2Keys));
    EXPECT_EQ(keysOf(tpReconstructionDataV3Dictionary(zeroed<reconstructionDataV3_s>()).get()), sorted(kV3Keys));
    EXPECT_EQ(std::count_if(kV2Keys.begin(), kV2Keys.end(), [](const std::string& k) { return k.rfind("isoab", 0) == 0; }), 3);
    EXPECT_EQ(std::count_if(kV3Keys.begin(), kV3Keys.end(),
                            [](const std::string& k) { return k.rfind("signalNoiseModels", 0) == 0; }),
              16);
}

TEST(ParameterDumpers, ValueForms) {
    auto v2 = zeroed<reconstructionDataV2_s>();
    v2.pattern = 0x94949494;
    v2.gamma = 1.5f;
    v2.bitmapType = 3;
    v2.fullWidth = -7;
    v2.HREnabled = true;
    v2.isoab[0][1] = 2.0f;
    bk::Ref<bk::MutableDictionary> d = tpReconstructionDataV2Dictionary(v2);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(text(d.get(), "pattern"), "0x94949494");
    EXPECT_EQ(text(d.get(), "gamma"), "0x1.8p+0f\t// 1.5");
    EXPECT_EQ(text(d.get(), "xScale"), "0x0p+0f\t// 0");
    EXPECT_EQ(text(d.get(), "isoab[0][1]"), "0x1p+1f\t// 2");
    EXPECT_EQ(number(d.get(), "bitmapType"), 3);
    EXPECT_EQ(number(d.get(), "fullWidth"), -7);
    EXPECT_NE(d->getBoolean("HREnabled"), nullptr);
    EXPECT_TRUE(mw::boolValue(d->get("HREnabled")));
    EXPECT_NE(d->getBoolean("otrc.disabled"), nullptr);

    auto legacy = zeroed<legacyParameterRecord_s>();
    legacy.blacks[2] = 65535;
    legacy.hueMagRY_halfSize = -300;
    d = tpLegacyParametersDictionary(legacy);
    EXPECT_EQ(text(d.get(), "pattern"), "0");
    EXPECT_EQ(number(d.get(), "blacks[2]"), 65535) << "half-size blacks are numbers";
    EXPECT_EQ(number(d.get(), "hueMagRY_halfSize"), -300);

    auto v0 = zeroed<reconstructionDataV0_s>();
    v0.SPENoiseFactor = 0.25f;
    v0.blacks[1] = 64;
    d = tpReconstructionDataDictionaryV0(v0);
    ASSERT_NE(d->getNumber("SPEThreshold"), nullptr) << "the V0 threshold is a number";
    EXPECT_EQ(mw::doubleValue(d->get("SPEThreshold")), 0.25);
    EXPECT_EQ(text(d.get(), "blacks[1]"), "0x1p+6f\t// 64");
    auto v1 = zeroed<reconstructionDataV1_s>();
    v1.SPENoiseFactor = 0.25f;
    v1.HRMode = 0xFFFFFFFF;
    d = tpReconstructionDataDictionaryV1(v1);
    EXPECT_EQ(text(d.get(), "SPEThreshold"), "0x1p-2f\t// 0.25");
    EXPECT_EQ(number(d.get(), "HRKind"), 0xFFFFFFFFll) << "unsigned keeps its value";

    auto v3 = zeroed<reconstructionDataV3_s>();
    v3.CA1 = 65535;
    v3.RG2 = -5;
    v3.BG1 = 7;
    v3.signalNoiseModels[3].PRNU = 0.5f;
    d = tpReconstructionDataV3Dictionary(v3);
    EXPECT_EQ(number(d.get(), "CA1"), 65535);
    EXPECT_EQ(number(d.get(), "RG2"), -5);
    EXPECT_EQ(number(d.get(), "BG1"), 7);
    EXPECT_EQ(text(d.get(), "signalNoiseModels[3].PRNU"), "0x1p-1f\t// 0.5");
}

// The fuji blocks follow their enable bytes: the byte alone when it is 0, else every key of the block
// with 16 keys for each of its arrays.
TEST(ParameterDumpers, V4FujiBlocksFollowTheirEnableBytes) {
    struct Case {
        uint8_t caEnable, lensEnable;
        size_t caKeys, lensKeys;
    } cases[] = {{0, 0, 1, 1}, {1, 0, 51, 1}, {0, 1, 1, 35}, {2, 255, 51, 35}};
    for (const Case& c : cases) {
        auto record = zeroed<reconstructionRecordV4_s>();
        record.data.fujiCAParameters.FujiCAEnable = c.caEnable;
        record.data.fujiLensParameters.FujiLensCorrectionEnable = c.lensEnable;
        record.data.fujiCAParameters.CA_blu[15] = 0.5f;
        bk::Ref<bk::MutableDictionary> d = tpReconstructionDataV4Dictionary(record);
        ASSERT_NE(d, nullptr);
        const std::string what = std::to_string(c.caEnable) + "/" + std::to_string(c.lensEnable);
        const std::vector<std::string> keys = keysOf(d.get());
        EXPECT_EQ(keys, sorted(v4Keys(c.caEnable != 0, c.lensEnable != 0))) << what;
        auto count = [&](const std::string& prefix) {
            return size_t(std::count_if(keys.begin(), keys.end(), [&](const std::string& k) { return k.rfind(prefix, 0) == 0; }));
        };
        EXPECT_EQ(count("fujiCAParameters."), c.caKeys) << what;
        EXPECT_EQ(count("fujiLensParameters."), c.lensKeys) << what;
        EXPECT_EQ(number(d.get(), "fujiCAParameters.FujiCAEnable"), c.caEnable) << what;
        EXPECT_EQ(number(d.get(), "fujiLensParameters.FujiLensCorrectionEnable"), c.lensEnable) << what;
        if (c.caEnable) {
            for (const char* array : {"CA_LR[", "CA_red[", "CA_blu["})
                EXPECT_EQ(count(std::string("fujiCAParameters.") + array), 16u) << what << " " << array;
            EXPECT_EQ(text(d.get(), "fujiCAParameters.CA_blu[15]"), "0x1p-1f\t// 0.5");
        }
        if (c.lensEnable) {
            for (const char* array : {"lengthRatio[", "factor["})
                EXPECT_EQ(count(std::string("fujiLensParameters.") + array), 16u) << what << " " << array;
        }
        for (const char* absent : {"DESCloseThreshold", "cnrBias", "onePassDemosaic", "resamplePower",
                                   "resampleRadial", "sourceCropColumn", "sourceCropRow", "resampleSharpness"})
            EXPECT_EQ(d->get(absent), nullptr) << what << " " << absent;
    }
}

// The V4 value forms: the four double texts, the widths, the renamed sharpness, and the keys both parts
// write holding the settings' values.
TEST(ParameterDumpers, V4ValueForms) {
    auto record = zeroed<reconstructionRecordV4_s>();
    reconstructionDataV4_s& r = record.data;
    noiseReductionParams_s& s = record.noiseReduction;
    r.pattern = 0x94949494;
    r.bitmapType = 3;
    s.bitmapType = -2;
    r.useGPUEnabled = true;
    s.useGPUEnabled = false;
    r.factors[1] = 4.0f;
    s.luminanceWeights[1] = 0.25f;
    s.noiseLevel = 1.5f;
    s.colorNoiseReductionAmount = 0.5f;
    s.cnrModelRadius = 2.0f;
    s.cnrModelNoiseFactor = 0.0f;
    s.cnrModelBias = 1.5f;
    r.CAParameters.ChAber_SW_Extended = 200;
    r.CAParameters.CA_blu[7] = 65535;
    r.CAParameters.RG[0] = -5;
    r.CAParameters.BG[3] = -32768;
    r.DESDoRed = -1;
    r.resampleSharpness = 2.0f;
    s.pass2DespeckleLuminanceThreshold = 5000;
    s.passEnabled[3] = true;
    s.gradientMask[2].width = 0.75f;
    s.detailAddAmount[0] = 1.0f;
    bk::Ref<bk::MutableDictionary> d = tpReconstructionDataV4Dictionary(record);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(text(d.get(), "pattern"), "0x94949494");
    EXPECT_EQ(number(d.get(), "bitmapType"), -2) << "the settings' signed value";
    EXPECT_FALSE(mw::boolValue(d->get("useGPUEnabled")));
    EXPECT_EQ(text(d.get(), "factors[1]"), "0x1p-2f\t// 0.25");
    const std::pair<const char*, const char*> texts[] = {
        {"representativeNoiseAmount", "0x1.8p+0\t// 1.5"}, {"CNR_value", "0x1p-1\t// 0.5"},
        {"CNR_radius", "0x1p+1\t// 2"},                    {"CNR_noiseFactor", "0x0p+0\t// 0"},
        {"CNR_bias", "0x1.8p+0f\t// 1.5"},                 {"resampleVSharpness", "0x1p+1f\t// 2"},
        {"quarterSizeThresholdSoftness", "0x1.8p-1f\t// 0.75"}, {"fullSizeGradientMaskAmount", "0x1p+0f\t// 1"},
    };
    for (const auto& [key, expected] : texts) EXPECT_EQ(text(d.get(), key), expected) << key;
    const std::pair<const char*, int64_t> numbers[] = {
        {"CAParameters.ChAber_SW_Extended", 200}, {"CAParameters.CA_blu[7]", 65535}, {"CAParameters.RG[0]", -5},
        {"CAParameters.BG[3]", -32768},           {"DESDoRed", -1},                  {"fujiCAParameters.FujiCAEnable", 0},
        {"powerBlurPass2DespeckleLuminanceThreshold", 5000},
    };
    for (const auto& [key, expected] : numbers) EXPECT_EQ(number(d.get(), key), expected) << key;
    for (const char* flag : {"powerBlurPass4Enabled", "powerBlurPass1Enabled", "otrc.disabled", "DESEnabled"})
        EXPECT_NE(d->getBoolean(flag), nullptr) << flag;
    EXPECT_TRUE(mw::boolValue(d->get("powerBlurPass4Enabled")));
}

// The block geometry: its keys with the constants and cleared row bytes, 64-bit numbers for sizes and
// offsets, and six keys per tile when the descriptor lists tiles.
TEST(ParameterDumpers, BlockGeometry) {
    auto descriptor = zeroed<imageBlockDescriptor_s>();
    descriptor.activeWidth = 4000;
    descriptor.activeHeight = 3000;
    descriptor.rawRowBytes = 8064;
    descriptor.width = 3990;
    descriptor.height = 2992;
    descriptor.rowBytes = 3990 * 6;
    descriptor.x = int64_t(1) << 33;  // beyond 32 bits: the form is 64-bit
    descriptor.y = 4;
    bk::Ref<bk::MutableDictionary> d = tpTileInfoDictionary(descriptor);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(keysOf(d.get()), sorted({"sourceWidth", "sourceHeight", "sourceRowBytes", "destWidth", "destHeight",
                                       "destRowBytes", "destHorizOffset", "destVertOffset", "depth", "passmask",
                                       "tileCount"}));
    const std::pair<const char*, int64_t> numbers[] = {
        {"sourceWidth", 4000}, {"sourceHeight", 3000}, {"sourceRowBytes", 0},           {"destWidth", 3990},
        {"destHeight", 2992},  {"destRowBytes", 0},    {"destHorizOffset", 1ll << 33}, {"destVertOffset", 4},
        {"depth", 16},         {"tileCount", 0}};
    for (const auto& [key, value] : numbers) EXPECT_EQ(number(d.get(), key), value) << key;
    EXPECT_EQ(text(d.get(), "passmask"), "0xffffffff");

    imageSubBlock_s tiles[2] = {{7, nullptr, 1024, 0, 0, 512, 256}, {8, nullptr, 1ull << 40, 512, 0, 300, 256}};
    descriptor.subBlocks = tiles;
    descriptor.subBlockCount = 2;
    d = tpTileInfoDictionary(descriptor);
    EXPECT_EQ(number(d.get(), "tileCount"), 2);
    EXPECT_EQ(number(d.get(), "tileInfo[1].index"), 8);
    EXPECT_EQ(number(d.get(), "tileInfo[1].destRowBytes"), 1ll << 40);
    EXPECT_EQ(number(d.get(), "tileInfo[1].x"), 512);
    EXPECT_EQ(number(d.get(), "tileInfo[1].width"), 300);
    EXPECT_EQ(number(d.get(), "tileInfo[0].height"), 256);
    EXPECT_EQ(keysOf(d.get()).size(), 11u + 12u);
}

// The source description: twelve keys, the sample and destination addresses and the subsample factor left
// out; unsigned counts keep values above 31 bits.
TEST(ParameterDumpers, SourceDescription) {
    auto source = zeroed<sourceDescription_s>();
    source.activeWidth = 4000;
    source.activeHeight = 3000;
    source.rawStride = 0x80000000u;
    source.channels = 1;
    source.cropX = 2;
    source.cropY = 4;
    source.targetWidth = 3990;
    source.targetHeight = 2992;
    source.bitsPerComponent = 16;
    source.subsampleFactor = 2;
    source.aspectX = 1;
    source.aspectY = 2;
    bk::Ref<bk::MutableDictionary> d = tpDebayerParametersDictionary(source);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(keysOf(d.get()),
              sorted({"sourceSize.width", "sourceSize.height", "sourceRowBytes", "sourceChannelCount", "cropOrigin.x",
                      "cropOrigin.y", "destSize.width", "destSize.height", "destRowBytes", "destBitsPerSample",
                      "aspectScale.width", "aspectScale.height"}));
    const std::pair<const char*, int64_t> numbers[] = {
        {"sourceSize.width", 4000}, {"sourceSize.height", 3000},  {"sourceRowBytes", 0x80000000ll},
        {"sourceChannelCount", 1},  {"cropOrigin.x", 2},          {"cropOrigin.y", 4},
        {"destSize.width", 3990},   {"destSize.height", 2992},    {"destRowBytes", 0},
        {"destBitsPerSample", 16},  {"aspectScale.width", 1},     {"aspectScale.height", 2}};
    for (const auto& [key, value] : numbers) EXPECT_EQ(number(d.get(), key), value) << key;
}

// The Super CCD record's layout as the engine of methods 0 and 1 reads it, filled here until the raw
// image of those cameras builds it.
struct superCCDV1Record {
    uint32_t pattern;
    uint32_t AAEnabled;
    float AAAmount;
    uint32_t HREnabled;
    int32_t HRKind;
    uint32_t SPEEnabled;
    float SPEThreshold;
    uint32_t NREnabled;
    int32_t NRKind;
    float NRRadius, NRSlope;
    uint32_t votingEnabled;
    int32_t votingKind;
    uint32_t sharpenEdgesEnabled;
    float sharpenRadius, sharpenIntensity, sharpenSlope0, sharpenSlope1;
    uint32_t chromaBlurEnabled;
    int32_t chromaBlurKind;
    float chromaBlurRadius, chromaBlurNoiseFactor, greenReconstructionEdgeScale, scale1, scale2;
    float factors[3], RVector[4], GVector[4], BVector[4], bias[3], blacks[3];
    uint32_t boostEnabled;
    int32_t boostKind;
    float boostTransitionPoint, boostTransitionWidth, boostLuminanceAmount, boostAmount;
    float shadowDesaturatePoint, shadowDesaturateWidth, shadowDesaturateAmount;
    otrc_s otrc;
    float gamma, xScale, yScale;
    float clipLevels[3];
    float fujiHigh;
    float hilitefactors[3];
    float normalizeOffsetFraction;
    uint32_t verticalCorrelationEnabled;
    float verticalCorrelationThreshold, horizontalCorrelationThreshold, diagonalCorrelationThreshold,
        greenDespeckleThreshold, verticalEdgeThreshold, verticalFlatnessThreshold;
};

const std::vector<std::string> kSuperCCDV1Keys = {
    "pattern", "AAEnabled", "AAAmount", "HREnabled", "HRKind", "SPEEnabled", "SPEThreshold", "NREnabled",
    "NRKind", "NRRadius", "NRSlope", "votingEnabled", "votingKind", "sharpenEdgesEnabled", "sharpenRadius",
    "sharpenIntensity", "sharpenSlope0", "sharpenSlope1", "chromaBlurEnabled", "chromaBlurKind",
    "chromaBlurRadius", "chromaBlurNoiseFactor", "greenReconstructionEdgeScale", "scale1", "scale2",
    "factors[0]", "factors[1]", "factors[2]", "RVector[0]", "RVector[1]", "RVector[2]", "RVector[3]",
    "GVector[0]", "GVector[1]", "GVector[2]", "GVector[3]", "BVector[0]", "BVector[1]", "BVector[2]",
    "BVector[3]", "bias[0]", "bias[1]", "bias[2]", "blacks[0]", "blacks[1]", "blacks[2]", "boostEnabled",
    "boostKind", "boostTransitionPoint", "boostTransitionWidth", "boostLuminanceAmount", "boostAmount",
    "shadowDesaturatePoint", "shadowDesaturateWidth", "shadowDesaturateAmount", "otrc.s0", "otrc.y1",
    "otrc.s1", "otrc.y2", "otrc.s2", "otrc.y3", "otrc.s3", "otrc.s4", "otrc.disabled", "gamma", "xScale",
    "yScale", "clipLevels[0]", "clipLevels[1]", "clipLevels[2]", "fujiHigh", "hilitefactors[0]",
    "hilitefactors[1]", "hilitefactors[2]", "normalizeOffsetFraction", "verticalCorrelationEnabled",
    "verticalCorrelationThreshold", "horizontalCorrelationThreshold", "diagonalCorrelationThreshold",
    "greenDespeckleThreshold", "verticalEdgeThreshold", "verticalFlatnessThreshold",
};

// Its keys, fujiHigh without a comment, SPEThreshold a text, flags by their low byte, kinds unsigned.
TEST(ParameterDumpers, SuperCCDV1Record) {
    auto r = zeroed<superCCDV1Record>();
    r.pattern = 0x77CE77EC;
    r.fujiHigh = 1.5f;
    r.SPEThreshold = 0.25f;
    r.verticalCorrelationEnabled = 2;
    r.HREnabled = 0x100;  // low byte 0
    r.HRKind = -1;
    r.blacks[2] = 64;
    bk::Ref<bk::MutableDictionary> d = tpSuperCCDV1ParametersDictionary(r);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(keysOf(d.get()), sorted(kSuperCCDV1Keys));
    EXPECT_EQ(text(d.get(), "pattern"), "0x77ce77ec");
    EXPECT_EQ(text(d.get(), "fujiHigh"), "0x1.8p+0f");
    EXPECT_EQ(text(d.get(), "SPEThreshold"), "0x1p-2f\t// 0.25");
    EXPECT_EQ(text(d.get(), "blacks[2]"), "0x1p+6f\t// 64");
    EXPECT_TRUE(mw::boolValue(d->get("verticalCorrelationEnabled")));
    ASSERT_NE(d->getBoolean("HREnabled"), nullptr);
    EXPECT_FALSE(mw::boolValue(d->get("HREnabled")));
    EXPECT_EQ(number(d.get(), "HRKind"), 0xFFFFFFFFll);
}

}  // namespace
