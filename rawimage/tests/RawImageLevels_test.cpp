#include <gtest/gtest.h>

#include "color/NoiseModels.h"
#include "core/BasekitConversions.h"
#include "rawimage/CClientOverrides.h"
#include "rawimage/tests/RawImageFixture.h"

using namespace rawimage_test;
using namespace telmora::rawkit;

namespace {

class RawImageLevelsTest : public RawImageFixture {};

TEST_F(RawImageLevelsTest, BlackLevelsComeFromTheRawIfdWhereverItIs) {
    struct Case {
        int rawSubIFD;
        uint32_t previews;
        std::vector<uint16_t> repeat;
        std::vector<double> black, deltaH, deltaV;
        std::vector<double> levels;
    } cases[] = {
        {0, 0, {2, 2}, {64, 65, 66, 67}, {}, {}, {64, 65, 66, 67}},
        {-1, 0, {2, 2}, {64, 65, 66, 67}, {}, {}, {64, 65, 66, 67}},
        // The raw IFD behind a reduced preview SubIFD.
        {1, 1, {2, 2}, {64, 65, 66, 67}, {}, {}, {64, 65, 66, 67}},
        {1, 1, {}, {256}, {}, {}, {256, 256, 256, 256}},
        // Two SHORT levels, held in the entry's value field: one per column, or one per row.
        {0, 0, {1, 2}, {128, 130}, {}, {}, {128, 130, 128, 130}},
        {-1, 0, {2, 1}, {128, 130}, {}, {}, {128, 128, 130, 130}},
        // Column and row deltas of a 16 x 12 sensor: their means per phase are added.
        {1, 1, {}, {100}, std::vector<double>(16, 2.0), std::vector<double>(12, 0.5), {102.5, 102.5, 102.5, 102.5}},
        {0, 0, {}, {}, {}, {}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        dngSpec_s s = camera({"2"});
        s.rawSubIFD = c.rawSubIFD;
        s.previewSubIFDs = c.previews;
        s.blackLevelRepeatDim = c.repeat;
        s.blackLevel = c.black;
        s.blackLevelDeltaH = c.deltaH;
        s.blackLevelDeltaV = c.deltaV;
        CRawImage* raw = open(s, "2");
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->blackLevels(), c.levels) << c.rawSubIFD << " " << c.previews << " " << c.black.size();
        // What the parser read for the raw IFD.
        std::vector<double> read;
        if (!c.black.empty()) {
            ASSERT_TRUE(lastParser->blackLevelArray(lastParser->pathOfIFDWithSubfileType(0), read));
            EXPECT_EQ(read.size(), c.black.size() == 1 ? 4u : c.black.size());
        }
    }
}

TEST_F(RawImageLevelsTest, WhiteLevelMaxLevelsAndSignalRange) {
    dngSpec_s s = camera({"2"});
    s.rawSubIFD = 1;
    s.previewSubIFDs = 1;
    s.whiteLevel = {4000};
    s.blackLevelRepeatDim = {2, 2};
    s.blackLevel = {64, 65, 66, 67};
    CRawImage* raw = open(s, "2");
    EXPECT_EQ(raw->whiteLevel(), 4000.0);
    EXPECT_EQ(raw->whiteLevel(), double(lastParser->whiteLevel()));
    EXPECT_EQ(raw->maxLevels(), std::vector<double>(4, 4000.0));
    EXPECT_EQ(raw->signalRange(), 4000 - 67);
    EXPECT_EQ(raw->effectiveSensorMaximum(), 4000u);

    CRawImage* plain = open(camera({"2"}), "2");
    EXPECT_EQ(plain->whiteLevel(), 65535.0);
    EXPECT_EQ(plain->signalRange(), 65535);
}

TEST_F(RawImageLevelsTest, CameraProfileIsWhatTheParserRead) {
    dngSpec_s s = camera({"2"});
    s.colorMatrix2 = {0.7, -0.1, -0.1, -0.3, 1.1, 0.2, 0.0, 0.1, 0.5};
    s.illuminant2 = uint16_t(21);
    s.forwardMatrix1 = {0.6, 0.3, 0.1, 0.2, 0.7, 0.1, 0.0, 0.1, 0.8};
    CRawImage* raw = open(s, "2");
    const CCameraProfile profile = raw->cameraProfile();
    CCameraProfile read;
    lastParser->colorCalibration(read);
    EXPECT_TRUE(profile.colorMatrix1.isEqual(read.colorMatrix1, 0.0));
    EXPECT_TRUE(profile.colorMatrix2.isEqual(read.colorMatrix2, 0.0));
    EXPECT_TRUE(profile.forwardMatrix1.isEqual(read.forwardMatrix1, 0.0));
    EXPECT_EQ(profile.calibrationIlluminant1, 17);
    EXPECT_EQ(profile.calibrationIlluminant2, 21);
    // The file's matrix after the parser's conditioning: the same up to one scale (and 4-digit rounding).
    ASSERT_EQ(profile.colorMatrix1.rows(), 3u);
    const CMatrix m1 = lastParser->colorMatrix1();
    const double k = profile.colorMatrix1[0][0] / m1[0][0];
    for (uint32_t r = 0; r < 3; ++r)
        for (uint32_t c = 0; c < 3; ++c) EXPECT_NEAR(profile.colorMatrix1[r][c], k * m1[r][c], 1e-4);
}

TEST_F(RawImageLevelsTest, AsShotNeutralFromTheClientTheFileOrOne) {
    dngSpec_s s = camera({"2"});
    CRawImage* raw = open(s, "2");
    EXPECT_EQ(raw->asShotNeutral(), (std::vector<double>{0.5, 1.0, 0.7}));
    bk::Ref<bk::Array> neutral = arrayFromDoubleVector({0.4, 1.0, 0.6});
    bk::Ref<bk::Dictionary> options = bk::Dictionary::create({{"kSXImageSourceNeutral", neutral.get()}});
    raw->setClientOverrides(options.get());
    EXPECT_EQ(raw->asShotNeutral(), (std::vector<double>{0.4, 1.0, 0.6}));

    s.asShotNeutral.clear();
    CRawImage* without = open(s, "2");
    EXPECT_EQ(without->asShotNeutral(), (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST_F(RawImageLevelsTest, BaselineExposureIsTheFiles) {
    dngSpec_s s = camera({"2"});
    s.baselineExposure = -0.75;
    EXPECT_EQ(open(s, "2")->dngBaselineExposure(), -0.75);
}

}  // namespace

namespace {

TEST_F(RawImageLevelsTest, DngNoiseModelsComeFromTheNoiseProfileOrTheBaselineNoise) {
    dngSpec_s s = camera({"2"});
    s.noiseProfile = {2e-5, 1e-6, 3e-5, 2e-6, 2e-5, 1e-6};
    s.blackLevel = {64};
    s.whiteLevel = {4000};
    CRawImage* raw = open(s, "2");
    auto* model = dynamic_cast<CDNGNoiseModel*>(raw->noiseModel());
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(model->hasProfile());
    EXPECT_EQ(model->profile(), lastParser->noiseProfile());
    auto* signal = dynamic_cast<CUncalibratedSignalNoiseModel*>(raw->signalNoiseModel());
    ASSERT_NE(signal, nullptr);
    signalNoiseModel_s out[4];
    bool individual = false;
    signal->signalNoiseModels(100, out, &individual);

    s.noiseProfile.clear();
    s.baselineNoise = 0.8;
    auto* baseline = dynamic_cast<CDNGNoiseModel*>(open(s, "2")->noiseModel());
    ASSERT_NE(baseline, nullptr);
    EXPECT_FALSE(baseline->hasProfile());
}

TEST_F(RawImageLevelsTest, CalibratedDngAnswersLevelsAndNoiseLikeACameraClass) {
    bk::Ref<bk::Number> eighty = bk::Number::create(int32_t(80));
    bk::Ref<bk::Dictionary> properties =
        bk::Dictionary::create({{"black", eighty.get()}, {"blackReplace", bk::Boolean::trueValue()}});
    dngSpec_s s = camera({"2"});
    records[key] = cameraRecord({"2"}, "CRawImageCalibratedAdobeDNG", properties.get());
    s.blackLevelRepeatDim = {2, 2};
    s.blackLevel = {64, 65, 66, 67};
    s.noiseProfile = {2e-5, 1e-6};
    CRawImage* raw = open(s, "2");
    ASSERT_NE(dynamic_cast<CRawImageCalibratedAdobeDNG*>(raw), nullptr);
    EXPECT_EQ(raw->blackLevels(), std::vector<double>(4, 80.0));
    EXPECT_EQ(dynamic_cast<CDNGNoiseModel*>(raw->noiseModel()), nullptr);  // the record has none

    // Without blackReplace the file's levels stand.
    records[key] = cameraRecord({"2"}, "CRawImageCalibratedAdobeDNG");
    EXPECT_EQ(open(s, "2")->blackLevels(), (std::vector<double>{64, 65, 66, 67}));
}

}  // namespace
