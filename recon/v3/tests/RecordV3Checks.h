#pragma once
// The method-3 record of a raw image against its reconstruction parameter dictionary: every field whose
// meaning the dictionary also carries holds the dictionary's value (the gains as ratios: the dictionary
// has the camera's channel gains, the record those scaled to the 16-bit range).

#include <gtest/gtest.h>

#include <string>

#include "platform/basekit/Collections.h"
#include "rawimage/CRawImage.h"

namespace v3test {

inline double dictionaryValue(const bk::Dictionary* d, const std::string& key) {
    bk::Number* n = d->getNumber(key);
    EXPECT_NE(n, nullptr) << key;
    return n ? n->doubleValue() : -12345.0;
}

inline void expectRecordMatchesDictionary(const reconstructionDataV3_s& r, const bk::Dictionary* d) {
    auto v = [d](const std::string& key) { return dictionaryValue(d, key); };
    const struct {
        const char* key;
        double field;
    } same[] = {
        {"pattern", double(int32_t(r.pattern))},
        {"blackDespeckleEnabled", double(r.despeckleBlackNoiseEnabled)},
        {"HREnabled", double(r.HREnabled)},
        {"SPEEnabled", double(r.SPEEnabled)},
        {"NREnabled", double(r.NREnabled)},
        {"sharpenEdgesEnabled", double(r.sharpenEdgesEnabled)},
        {"chromaBlurEnabled", double(r.chromaBlurEnabled)},
        {"boostEnabled", double(r.boostEnabled)},
        {"noAntiAliasingFilter", double(r.noAntiAliasingFilter)},
        {"powerBlurThreePass", double(r.powerBlurThreePass)},
        {"greenBayerSplit", double(r.greenBayerSplit)},
        {"ISOSetting", double(r.ISO)},
        {"individualQuadratics", double(r.individualQuadratics)},
        {"sourceWidth", double(r.fullWidth)},
        {"sourceHeight", double(r.fullHeight)},
    };
    for (const auto& c : same) EXPECT_EQ(c.field, v(c.key)) << c.key;

    const struct {
        const char* key;
        float field;
    } narrowed[] = {
        {"sharpenRadius", r.sharpenRadius},
        {"sharpenIntensity", r.sharpenIntensity},
        {"sharpenAbsoluteLimit", r.sharpenAbsoluteLimit},
        {"sharpenEdgeIntensity", r.sharpenEdgeIntensity},
        {"sharpenEdgeMaskSoftness", r.sharpenEdgeMaskSoftness},
        {"sharpenNoiseFactor", r.sharpenNoiseFactor},
        {"chromaBlurRadius", r.chromaBlurRadius},
        {"chromaBlurRadius2", r.chromaBlurRadius2},
        {"powerBlurNoiseFactor", r.powerBlurNoiseFactor},
        {"chromaBlurEdgeThreshold", r.chromaBlurEdgeThreshold},
        {"chromaBlurEdgeThreshold2", r.chromaBlurEdgeThreshold2},
        {"shadowDesaturatePoint", r.shadowDesaturatePoint},
        {"shadowDesaturateWidth", r.shadowDesaturateWidth},
        {"shadowDesaturateAmount", r.shadowDesaturateAmount},
        {"greenSplitRed", r.greenSplitRed},
        {"greenSplitGreen1", r.greenSplitGreen1},
        {"greenSplitBlue", r.greenSplitBlue},
        {"xScale", r.xScale},
        {"yScale", r.yScale},
        {"otrcS0", r.otrc.s0},
        {"otrcS1", r.otrc.s1},
        {"otrcS2", r.otrc.s2},
        {"otrcS3", r.otrc.s3},
        {"otrcS4", r.otrc.s4},
        {"otrcY1", r.otrc.y1},
        {"otrcY2", r.otrc.y2},
        {"otrcY3", r.otrc.y3},
    };
    for (const auto& c : narrowed) EXPECT_EQ(c.field, float(v(c.key))) << c.key;

    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(r.blackLevels[i], float(v("black" + n))) << i;
        EXPECT_EQ(r.darkNoise[i], float(v("darkNoise" + n))) << i;
        EXPECT_EQ(r.signalNoiseModels[i].a, float(v("signalNoiseModelA" + n))) << i;
        EXPECT_EQ(r.signalNoiseModels[i].b, float(v("signalNoiseModelB" + n))) << i;
        EXPECT_EQ(r.signalNoiseModels[i].c, float(v("signalNoiseModelC" + n))) << i;
        EXPECT_EQ(r.signalNoiseModels[i].PRNU, float(v("signalNoiseModelPRNU" + n))) << i;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.clipLevels[i], float(v("max" + std::to_string(i)))) << i;
    for (int i = 1; i < 3; ++i)
        EXPECT_NEAR(double(r.factors[i]) / r.factors[0], v("factor" + std::to_string(i)) / v("factor0"), 1e-6) << i;
}

}  // namespace v3test
