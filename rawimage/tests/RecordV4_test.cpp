// The record of the device methods: the pattern, levels, noise models, gains and clip levels of the file,
// the stages its rendering properties switch, and the noise-reduction part that follows it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "recon/opencl/NoiseVariables.h"
#include "rawimage/tests/RawImageDoubles.h"

using namespace rawimage_test;
using namespace telmora::rawkit;

namespace {

class RecordV4Test : public RawImageFixture {
protected:
    dngSpec_s bayer(std::vector<uint8_t> cfa) {
        dngSpec_s s = camera({"5", "4"});
        s.width = 64;
        s.height = 48;
        s.cfaPattern = std::move(cfa);
        s.blackLevelRepeatDim = {2, 2};
        s.blackLevel = {512, 514, 516, 518};
        s.whiteLevel = {16000};
        s.noiseProfile = {2.0e-5, 1.0e-7, 3.0e-5, 2.0e-7, 4.0e-5, 3.0e-7};
        return s;
    }
};

TEST_F(RecordV4Test, BayerRecordsCarryTheFilesLevelsNoiseAndGains) {
    const struct {
        std::vector<uint8_t> cfa;
        int32_t bitmapType;
    } cases[] = {{{1, 2, 0, 1}, 0}, {{1, 0, 2, 1}, 1}, {{2, 1, 1, 0}, 2}, {{0, 1, 1, 2}, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bitmapType);
        CRawImage* raw = open(bayer(c.cfa), "5");
        ASSERT_NE(raw, nullptr);
        const std::shared_ptr<const reconstructionRecordV4_s> full = raw->reconstructionRecordV4WithNoiseReduction(1, false);
        ASSERT_NE(full, nullptr);
        const reconstructionDataV4_s& r = full->data;
        EXPECT_EQ(r.bitmapType, c.bitmapType);
        EXPECT_EQ(uint32_t(r.bitmapType), raw->cfaPatternIndex());

        const std::vector<double> blacks = raw->blackLevels();
        ASSERT_EQ(blacks.size(), 4u);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(r.blackLevels[i], float(blacks[i])) << i;
        signalNoiseModel_s models[4]{};
        bool individual = false;
        raw->signalNoiseModel()->signalNoiseModels(raw->isoSpeed(), models, &individual);
        EXPECT_EQ(r.individualQuadratics, individual);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(r.signalNoiseModels[i].a, models[i].a) << i;
            EXPECT_EQ(r.signalNoiseModels[i].b, models[i].b) << i;
        }

        const CMatrix levels = raw->colorMatrixForWhiteBalance();
        const std::vector<double> maxima = raw->maxLevels();
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(r.factors[i], float(65535.0 / levels[i][0])) << i;
            EXPECT_EQ(r.clipLevels[i], float(maxima[i])) << i;
            EXPECT_GT(r.clipLevels[i], r.blackLevels[i]) << i;
        }
        // Camera colours leave the device: at level 0 white-balanced, above it (the filter chain converts the
        // colours) the camera's values times the level factor, the rows' diagonal undoing the gains.
        const float* rows[3] = {r.RVector, r.GVector, r.BVector};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_EQ(rows[i][j], i == j ? float(raw->kalvoFactor(1) / double(r.factors[i])) : 0.0f) << i << j;
        const std::shared_ptr<const reconstructionDataV4_s> level0 = raw->reconstructionRecordV4(0, false);
        const float* rows0[3] = {level0->RVector, level0->GVector, level0->BVector};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_EQ(rows0[i][j], i == j ? 1.0f : 0.0f) << i << j;
        EXPECT_FALSE(r.useGPUEnabled);
        EXPECT_FALSE(full->noiseReduction.useGPUEnabled);
        EXPECT_EQ(full->noiseReduction.bitmapType, c.bitmapType);
        // Stages without a rendering property stay off.
        EXPECT_FALSE(r.DESEnabled);
        EXPECT_FALSE(r.moireSuppressionEnabled);
        EXPECT_FALSE(r.onePassDemosaic);
        EXPECT_EQ(r.CAParameters.ChAber_SW_Extended, 0);
        EXPECT_EQ(r.gamma, 1.0f);
        EXPECT_EQ(r.fullWidth, int32_t(raw->activeSizeAligned().width));
    }
}

TEST_F(RecordV4Test, StageSwitchesFollowTheRenderingProperties) {
    struct Case {
        const char* key;
        bool on;
        bool (*read)(const reconstructionDataV4_s&);
    } cases[] = {
        {"hren", true, [](const reconstructionDataV4_s& r) { return r.HREnabled; }},
        {"hren", false, [](const reconstructionDataV4_s& r) { return r.HREnabled; }},
        {"bden", false, [](const reconstructionDataV4_s& r) { return r.despeckleBlackNoiseEnabled; }},
        {"bden", true, [](const reconstructionDataV4_s& r) { return r.despeckleBlackNoiseEnabled; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.on ? " on" : " off"));
        bk::Ref<bk::Dictionary> properties =
            bk::Dictionary::create({{c.key, c.on ? bk::Boolean::trueValue() : bk::Boolean::falseValue()}});
        dngSpec_s s = bayer({0, 1, 1, 2});
        records[key] = cameraRecord({"5", "4"}, "CRawImageAdobeDNG", properties.get());
        CRawImage* raw = open(s, "5");
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(c.read(raw->reconstructionRecordV4WithNoiseReduction(1, false)->data), c.on);
    }
}

TEST_F(RecordV4Test, NoiseReductionPartRampsWithTheNoiseLevel) {
    const struct {
        double noise;
        float full, half, quarter;
    } cases[] = {{0.09, 0, 0, 0}, {0.27, 0.5f, 0, 0}, {0.54, 1, 0.5f, 0}, {1.08, 1, 1, 0.5f}, {2.0, 1, 1, 1}};
    EXPECT_NE(open(bayer({0, 1, 1, 2}), "5"), nullptr);
    CTestDNG* raw = CTestDNG::make(lastParser, "5");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.noise);
        raw->noise = c.noise;
        const noiseReductionParams_s p = raw->reconstructionRecordV4WithNoiseReduction(1, false)->noiseReduction;
        const float ramps[3] = {c.full, c.half, c.quarter};
        const float sigma = noiseStrengthForSigma(float(c.noise));
        const float thresholds[3] = {2 * sigma, sigma, 0.5f * sigma};
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(p.detailSmoothingAmount[i], ramps[i], 1e-5f) << i;
            EXPECT_EQ(p.detailAddAmount[i], p.detailSmoothingAmount[i]) << i;
            EXPECT_FLOAT_EQ(p.gradientMask[i].threshold, thresholds[i]) << i;
            EXPECT_EQ(p.gradientMask[i].width, 0.75f) << i;
        }
        EXPECT_EQ(p.noiseLevel, float(c.noise));
    }
    const noiseReductionParams_s p = raw->reconstructionRecordV4WithNoiseReduction(2, false)->noiseReduction;
    EXPECT_TRUE(p.smoothVectorFields && p.vectorSmoothingFlag);
    EXPECT_EQ(p.vectorSmoothingWidth, 0.368f);
    EXPECT_EQ(p.vectorSmoothingLimit, 0.1f);
    const float thresholds[4] = {3.5f, 1.0f, 0.6f, 0.2f};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(p.passEnabled[i]);
        EXPECT_EQ(p.passThreshold[i], thresholds[i]);
    }
    EXPECT_TRUE(p.pass2Despeckle);
    EXPECT_EQ(p.pass2DespeckleCountThreshold, 5);
    EXPECT_EQ(p.pass2DespeckleLuminanceThreshold, 5000);
    EXPECT_EQ(p.pass2DespeckleDifferenceAmount, 2.6f);
    // The luminance of the white-balanced colour, a raw white at 65535: the weights times the output's white
    // sum to 1 (weights of the size of the gains saturated every pixel's luminance).
    const std::shared_ptr<const reconstructionRecordV4_s> level2 = raw->reconstructionRecordV4WithNoiseReduction(2, false);
    const reconstructionDataV4_s& d = level2->data;
    const float white[3] = {d.RVector[0], d.GVector[1], d.BVector[2]};
    double sum = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_GT(p.luminanceWeights[i], 0.0f) << i;
        sum += double(p.luminanceWeights[i]) * double(white[i]);
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
    EXPECT_NEAR(double(p.luminanceWeights[1]) * white[1], 0.7152, 1e-6);
    // The amounts of the rendering properties (the generic defaults here) and their switches.
    EXPECT_EQ(p.luminanceNoiseReductionAmount, float(raw->luminanceNoiseReductionAmount()));
    EXPECT_EQ(p.colorNoiseReductionAmount, float(raw->colorNoiseReductionAmount()));
    EXPECT_EQ(p.colorNoiseReductionEnabled, raw->colorNoiseReductionAmount() != 0);
    EXPECT_EQ(p.noiseReductionSharpnessEnabled, raw->noiseReductionSharpnessAmount() != 0);
    EXPECT_EQ(p.luminanceNoiseReductionEnabled, raw->luminanceNoiseReductionAmount() > 0 ||
                                                    raw->noiseReductionContrastAmount() > 0 ||
                                                    raw->noiseReductionDetailAmount() > 0);
}

TEST_F(RecordV4Test, QuietImagesTakeTheV3EngineUnlessForced) {
    EXPECT_NE(open(bayer({0, 1, 1, 2}), "5"), nullptr);
    CTestDNG* raw = CTestDNG::make(lastParser, "5");
    const struct {
        double noise;
        const char* force;
        bool faux;
    } cases[] = {{0.3, nullptr, true}, {0.49, nullptr, true}, {0.5, nullptr, false}, {0.3, "1", false}};
    for (const auto& c : cases) {
        if (c.force)
            setenv("TELMORA_DONT_USE_V4FAUX", c.force, 1);
        else
            unsetenv("TELMORA_DONT_USE_V4FAUX");
        raw->noise = c.noise;
        EXPECT_EQ(raw->isV4Faux(), c.faux) << c.noise << " " << (c.force ? c.force : "");
    }
    unsetenv("TELMORA_DONT_USE_V4FAUX");
}

}  // namespace
