// Models built from what the file and the support record hold: a DNG's NoiseProfile, BaselineNoise and
// levels, and the model keys of a camera's support record.

#include <gtest/gtest.h>

#include "color/NoiseModelsFromSupport.h"
#include "platform/basekit/PropertyList.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "parsing/tests/ParserTestUtil.h"
#include "support/CCameraPlugin.h"
#include "testing/rawkit/DngWriter.h"

namespace {

bk::Ref<bk::Dictionary> recordWithRawPlugin(const std::string& entries)
{
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>rawPlugin</key><dict>" + entries + "</dict></dict></plist>";
    bk::Ref<bk::Error> error;
    bk::Ref<bk::Object> root =
        bk::propertyListCreateWithBytes(xml.data(), xml.size(), bk::PropertyListMutability::Immutable, &error);
    return bk::retained(bk::as<bk::Dictionary>(root.get()));
}

TEST(NoiseModelSources, DNGNoiseProfileAndBaselineNoise)
{
    CScopedAutoreleasePool pool;
    telmora::rawkit::dngSpec_s s;
    s.blackLevelRepeatDim = {2, 2};
    s.blackLevel = {256, 257, 258, 259};
    s.whiteLevel = {4000};
    s.baselineNoise = 0.8;
    s.noiseProfile = {2e-5, 1e-7};
    TParsed<CAdobeDNGImageParser> p(telmora::rawkit::makeDng(s).bytes());
    p.parse();
    ASSERT_TRUE(p->hasNoiseProfile());

    CDNGNoiseModel* dark = CDNGNoiseModel::create(p->noiseProfile());
    EXPECT_EQ(dark->profile(), (std::vector<double>{2e-5, 1e-7}));
    EXPECT_EQ(dark->noise(800, 0.01), 0.4);

    CUncalibratedSignalNoiseModel* signal = CUncalibratedSignalNoiseModel::create(
        p->blackLevels(false), p->cfaPatternCode(), double(p->whiteLevel()), p->baselineNoise());
    signalNoiseModel_s out[4];
    bool flag = true;
    signal->signalNoiseModels(320, out, &flag);
    EXPECT_FALSE(flag);
    // RGGB: red, green, green, blue; m = 0.8 x 4000 / 12810.
    const float a[4] = {-68.303466796875f, -98.94478607177734f, -99.40857696533203f, -81.56718444824219f};
    const float b[4] = {0.1904209554195404f, 0.227578803896904f, 0.227578803896904f, 0.20735393464565277f};
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(out[i].a, a[i]) << i;
        EXPECT_FLOAT_EQ(out[i].b, b[i]) << i;
        EXPECT_EQ(out[i].c, 0.0f);
    }
    EXPECT_EQ(out[0].PRNU, 0.00548599986359477f);
    signal->signalNoiseModels(640, out, &flag);
    EXPECT_NEAR(out[3].b, 0.20735393464565277 * 1.5603329243419588, 1e-6);
}

TEST(NoiseModelSources, SupportRecordModels)
{
    CScopedAutoreleasePool pool;
    const bk::Ref<bk::Dictionary> record = recordWithRawPlugin(
        "<key>blackNoiseModel</key><string>0, 100, 10, 1, 2, 0.5, 0, 0, 0, 1, 5, 0, 0, 0, 0,"
        " 200, 10, 1, 4, 0.5, 0, 0, 0, 1, 7, 0, 0, 0, 0</string>"
        "<key>blackLevelModel</key><string>0, 1, array(200, array(10, 512, 1))</string>"
        "<key>signalNoiseModel</key><string>0, 2, true, 0.01, 0.02, 100, 1, 2, 3, 4, 5, 6, 200, 3, 4, 5, 6, 7, 8</string>");
    ASSERT_TRUE(record);
    CCameraPlugin* plugin = CCameraPlugin::create(nullptr, record.get());
    plugin->setVariableResolver([](const bk::String*) { return bk::Ref<bk::Object>(); });

    blackNoiseModelData_s black;
    ASSERT_TRUE(plugin->blackNoiseModel(black));
    CNoiseModel* dark = createBlackNoiseModel(black);
    ASSERT_NE(dark, nullptr);
    EXPECT_DOUBLE_EQ(dark->noise(100, 4), 2 + 0.5 * 4);
    EXPECT_DOUBLE_EQ(dark->noise(100, 20), 5);
    EXPECT_DOUBLE_EQ(dark->noise(150, 4), 5);  // between 4 at ISO 100 and 6 at ISO 200
    EXPECT_DOUBLE_EQ(dark->noise(800, 20), 7);
    EXPECT_DOUBLE_EQ(dark->noise(800, 60), 14);

    blackLevelModelData_s level;
    ASSERT_TRUE(plugin->blackLevelModel(level));
    CBlackLevelModel* levels = createBlackLevelModel(level);
    ASSERT_NE(levels, nullptr);
    EXPECT_EQ(levels->blackLevels(100, 4), (std::vector<double>{516}));
    EXPECT_EQ(levels->blackLevels(400, 20), (std::vector<double>{522}));

    signalNoiseModelData_s signalData;
    ASSERT_TRUE(plugin->signalNoiseModel(signalData));
    CSignalNoiseModel* signal = createSignalNoiseModel(signalData);
    ASSERT_NE(signal, nullptr);
    signalNoiseModel_s out[4];
    bool flag = false;
    signal->signalNoiseModels(150, out, &flag);
    EXPECT_TRUE(flag);
    EXPECT_EQ(out[0].a, 2.0f);
    EXPECT_EQ(out[0].c, 4.0f);
    EXPECT_EQ(out[1].b, 6.0f);
    EXPECT_EQ(out[1].PRNU, 0.02f);
    EXPECT_EQ(out[2].a, 0.0f);

    // A per-channel dark-noise model; a record without models gives none.
    const bk::Ref<bk::Dictionary> perChannel = recordWithRawPlugin(
        "<key>blackNoiseModel</key><string>1, 2, array(100, array(10, 512, 1), array(10, 256, 2))</string>");
    CCameraPlugin* second = CCameraPlugin::create(nullptr, perChannel.get());
    second->setVariableResolver([](const bk::String*) { return bk::Ref<bk::Object>(); });
    ASSERT_TRUE(second->blackNoiseModel(black));
    CNoiseModel* channels = createBlackNoiseModel(black);
    ASSERT_NE(channels, nullptr);
    EXPECT_EQ(channels->channelNoise(100, 4), (std::vector<double>{516, 264}));
    EXPECT_EQ(channels->noise(100, 4), 516.0);
    EXPECT_EQ(createBlackNoiseModel(blackNoiseModelData_s{}), nullptr);
    EXPECT_EQ(createBlackLevelModel(blackLevelModelData_s{}), nullptr);
    EXPECT_EQ(createSignalNoiseModel(signalNoiseModelData_s{}), nullptr);
}

} // namespace
