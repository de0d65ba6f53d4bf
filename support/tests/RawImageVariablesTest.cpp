#include "support/RawImageVariables.h"

#include <gtest/gtest.h>

#include "support/CCameraPlugin.h"
#include "support/tests/SupportTestUtil.h"

namespace {

struct FakeRaw final : CRawImageVariableSource {
    int32_t method = 7;
    bk::Ref<bk::Object> additionalVariable(const bk::String* name) override {
        if (*name == "makerSpecial") return bk::Number::create(int32_t(42));
        return nullptr;
    }
    int32_t methodVersion() override { return method; }
    uint32_t effectiveKalvoLevel() override { return 3; }
    bool isV4Faux() override { return true; }
    std::string make() override { return "Maker"; }
    std::string model() override { return "Model X"; }
    bool isDNG() override { return false; }
    bool isDngMethod() override { return true; }
    uint32_t isoSpeed() override { return 3200000000u; }
    int32_t effectiveWhiteLevelSource() override { return 4; }
    double whiteLevelThresholdMultiplier() override { return 0.5; }
    std::array<int32_t, 2> aspectScale() override { return {1, 2}; }
    std::array<int32_t, 2> effectiveSensorSize() override { return {4033, 3001}; }
    std::array<int32_t, 4> effectiveActiveRect() override { return {0, 2, 4000, 3000}; }
    std::array<int32_t, 4> effectiveCropRect() override { return {8, 8, 3984, 2984}; }
    uint64_t rawDataLength() override { return 0x123456789ull; }
    bool hasSecondaryImage() override { return false; }
    double focalLength() override { return 35.5; }
    uint32_t exifPixelXDimension() override { return 4000; }
    uint32_t exifPixelYDimension() override { return 3000; }
    uint32_t bitsPerSample() override { return 14; }
    uint32_t subsampleFactor() override { return 1; }
    double whiteLevel() override { return 16383; }
    uint16_t effectiveSensorMaximum() override { return 65535; }
    double noiseLevel() override { return 1.25; }
    double exposureAdjustedNoiseLevel() override { return 2.5; }
};

TEST(RawImageVariablesTest, AnswersTheNamedVariables) {
    FakeRaw raw;
    struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"methodNumber", "7"},       {"kalvoMode", "3"},         {"isV4Faux", "true"},
        {"cameraMake", "'Maker'"},   {"cameraModel", "'Model X'"}, {"isDNGFile", "false"},
        {"isDNGMethod", "true"},     {"iso", "3200000000"},      {"whiteLevelSource", "4"},
        {"whiteLevelThresholdMultiplier", "0.5"},                {"aspectScale", "[1, 2]"},
        {"sensorSize", "[4033, 3001]"}, {"evenSensorSize", "[4032, 3000]"},
        {"activeRect", "[0, 2, 4000, 3000]"}, {"cropRect", "[8, 8, 3984, 2984]"},
        {"rawDataSize", "4886718345"}, {"longExposureNoiseReductionEnabled", "false"},
        {"focalLength", "35.5"},     {"exifPixelXDimension", "4000"}, {"exifPixelYDimension", "3000"},
        {"bitsPerSample", "14"},     {"subsampling", "1"},       {"whiteLevel", "16383"},
        {"sensorMaximum", "65535"},  {"rn", "1.25"},             {"rnp", "2.5"},
        {"makerSpecial", "42"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describeValue(rawImageVariableValue(raw, bk::str(c.name).get()).get()), c.value) << c.name;
    raw.method = 4;
    EXPECT_EQ(describeValue(rawImageVariableValue(raw, bk::str("isV4Faux").get()).get()), "false");
    for (const char* refused : {"unknown", "Inherited::whiteLevel", "MethodNumber"})
        EXPECT_TRUE(throwsTelmora([&] { rawImageVariableValue(raw, bk::str(refused).get()); })) << refused;
    EXPECT_TRUE(throwsTelmora([&] { rawImageVariableValue(raw, nullptr); }));
}

TEST(RawImageVariablesTest, DrivesTheSupportRecordGetters) {
    CScopedAutoreleasePool pool;
    FakeRaw raw;
    auto record = dictionaryFromPlist(
        "<key>rawPlugin</key><dict>"
        "<key>whiteLevel</key><string>iso > 1000 ? whiteLevel - 1 : 0</string>"
        "<key>bexp</key><string>inherited + 1</string>"
        "<key>v6</key><dict><key>xScale</key><string>arrayval(evenSensorSize, 0) / 2</string></dict>"
        "</dict>");
    CCameraPlugin* plugin = CCameraPlugin::create(bk::str("test").get(), record.get());
    plugin->setVariableResolver(rawImageVariableResolver(&raw));
    double v = 0;
    ASSERT_TRUE(plugin->whiteLevel(v));
    EXPECT_EQ(v, 16382);
    ASSERT_TRUE(plugin->xScale(v));  // method 7 searches v6
    EXPECT_EQ(v, 2016);
    // Without an inherited-value source the raw image refuses Inherited::bexp.
    EXPECT_TRUE(throwsTelmora([&] { plugin->bexp(v); }));
    ASSERT_TRUE(plugin->bexp(v, [] { return bk::Ref<bk::Object>(bk::Number::create(0.5)); }));
    EXPECT_EQ(v, 1.5);
}

}  // namespace
