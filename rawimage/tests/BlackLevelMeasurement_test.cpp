#include <gtest/gtest.h>

#include <cmath>

#include "rawimage/tests/RawImageFixture.h"

using namespace rawimage_test;
using namespace telmora::rawkit;

namespace {

// A 16 x 12 sensor whose file black level is 50. Active area (left, top) .. (right, bottom) exclusive;
// the margins hold base + phase offset (phase of the sample's own parity: bit 0 odd column, bit 1 odd
// row) plus or minus 1, the signs balanced in every phase of every margin. Bases: top 100, bottom 104,
// left 108, right 112. The active area holds 3000.
struct sensor_s {
    uint32_t left = 2, top = 2, right = 14, bottom = 10;
    std::vector<std::pair<uint32_t, uint16_t>> replaced;  // (index, value)

    uint16_t at(uint32_t x, uint32_t y) const {
        if (x >= left && x < right && y >= top && y < bottom) return 3000;
        const int base = y < top ? 100 : y >= bottom ? 104 : x < left ? 108 : 112;
        const int phase = int((x & 1) | ((y & 1) << 1));
        const int sign = (((x >> 1) + (y >> 1)) & 1) ? 1 : -1;
        return uint16_t(base + phase + sign);
    }
};

// The sensor with the active area (left, top) .. (right, bottom).
sensor_s activeArea(uint32_t left, uint32_t top, uint32_t right, uint32_t bottom) {
    sensor_s s;
    s.left = left, s.top = top, s.right = right, s.bottom = bottom;
    return s;
}

class BlackLevelMeasurementTest : public RawImageFixture {
protected:
    CRawImage* openSensor(const sensor_s& sensor, const std::vector<std::pair<std::string, std::string>>& plugin,
                          const char* className = "CRawImageAdobeDNG") {
        bk::Ref<bk::MutableDictionary> p = bk::MutableDictionary::create();
        for (const auto& [k, v] : plugin) p->setValue(k, bk::String::create(v).get());
        records[key] = cameraRecord({"5"}, className, nullptr, p.get());
        dngSpec_s s;
        s.uniqueCameraModel = std::string("Rawkit Camera");
        s.activeArea = {sensor.top, sensor.left, sensor.bottom, sensor.right};
        s.blackLevel = {50};
        for (uint32_t y = 0; y < s.height; ++y)
            for (uint32_t x = 0; x < s.width; ++x) s.samples.push_back(sensor.at(x, y));
        for (const auto& [i, v] : sensor.replaced) s.samples.at(i) = v;
        return open(s, "5");
    }
};

struct expected_s {
    std::vector<double> levels;  // empty: the file's levels, nothing measured
    std::vector<double> noise;
};

void expectLevels(CRawImage* raw, const expected_s& e) {
    const std::vector<double> levels = raw->blackLevels();
    const std::vector<double> noise = raw->measuredBlackNoise();
    if (e.levels.empty()) {
        EXPECT_EQ(levels, std::vector<double>(4, 50.0));
        EXPECT_TRUE(noise.empty());
        return;
    }
    ASSERT_EQ(levels.size(), 4u);
    ASSERT_EQ(noise.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(levels[i], e.levels[i], 1e-9) << i;
        EXPECT_NEAR(noise[i], e.noise[i], 1e-9) << i;
    }
}

std::vector<double> plus(double base, std::vector<double> offsets = {0, 1, 2, 3}) {
    for (double& v : offsets) v += base;
    return offsets;
}

TEST_F(BlackLevelMeasurementTest, EachSourceMeasuresItsMargins) {
    const double r20 = std::sqrt(20.36), r5 = std::sqrt(5.0), r2 = std::sqrt(2.0);
    const struct {
        const char* source;
        expected_s expected;
    } cases[] = {
        {"blackLevelFromProperties", {}},
        {"blackLevelV1FromTopMargin", {plus(100), {1, 1, 1, 1}}},
        {"blackLevelV1FromBottomMargin", {plus(104), {1, 1, 1, 1}}},
        {"blackLevelV1FromLeftMargin", {plus(108), {1, 1, 1, 1}}},
        // Column 1 alone holds no even-column phase: one level from all its samples.
        {"blackLevelV1FromLeftMarginIgnoreFirst", {std::vector<double>(4, 110), std::vector<double>(4, r2)}},
        {"blackLevelV1FromRightMargin", {plus(112), {1, 1, 1, 1}}},
        {"blackLevelV1FromTopAndBottomMargin", {plus(102), {r5, r5, r5, r5}}},
        {"blackLevelV1FromLeftAndRightMargin", {plus(110), {r5, r5, r5, r5}}},
        // 6 top, 6 bottom, 4 left and 4 right samples a phase.
        {"blackLevelV1FromAllMargins", {plus(105.2), {r20, r20, r20, r20}}},
        // Without a sample area nothing is measured.
        {"blackLevelV2FromMargins", {}},
        {"blackLevelFromTag", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        CRawImage* raw = openSensor({}, {{"blackLevelSource", c.source}});
        ASSERT_NE(raw, nullptr);
        expectLevels(raw, c.expected);
    }
}

// The sample area of the record, within the sensor: one level of all its samples, per phase on a
// camera class that measures it so.
TEST_F(BlackLevelMeasurementTest, SampleAreaOfTheRecord) {
    const struct {
        const char* area;
        expected_s expected;
        bool decodes = true;
    } cases[] = {
        // The top margin: (100 + phase) +- 1, mean 101.5.
        {"2, 0, 12, 2", {std::vector<double>(4, 101.5), std::vector<double>(4, 1.5)}},
        // Partly above the sensor: only the rows on it count.
        {"2, -4, 12, 6", {std::vector<double>(4, 101.5), std::vector<double>(4, 1.5)}},
        // An empty area asks for no decoding.
        {"2, 0, 0, 2", {}, false},
        {"0, 20, 16, 2", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.area);
        CRawImage* raw =
            openSensor({}, {{"blackLevelSource", "blackLevelV2FromMargins"}, {"v2BlackSampleArea", c.area}});
        ASSERT_NE(raw, nullptr);
        expectLevels(raw, c.expected);
        EXPECT_EQ(raw->unpackState() != 0, c.decodes);
    }
}

// Phases count from the active area's origin, as the pattern does.
TEST_F(BlackLevelMeasurementTest, PhasesAreThoseOfTheActiveArea) {
    CRawImage* raw = openSensor(activeArea(3, 2, 15, 10), {{"blackLevelSource", "blackLevelV1FromTopMargin"}});
    ASSERT_NE(raw, nullptr);
    expectLevels(raw, {{101, 100, 103, 102}, {1, 1, 1, 1}});
}

TEST_F(BlackLevelMeasurementTest, HotAndDeadMarginSamplesDoNotCount) {
    sensor_s s;
    // In the top margin: a hot sample at (4, 0) and a dead one at (6, 0), both of phase 0; a hot one at
    // (9, 1), phase 3.
    s.replaced = {{4, 4000}, {6, 0}, {16 + 9, 65535}};
    CRawImage* raw = openSensor(s, {{"blackLevelSource", "blackLevelV1FromTopMargin"}});
    ASSERT_NE(raw, nullptr);
    // Phase 0 keeps 101, 101, 99, 99 (columns 2, 10, 8, 12); phase 3 keeps 104, 102, 104, 104, 102.
    const std::vector<double> levels = raw->blackLevels();
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_NEAR(levels[0], 100.0, 1e-9);
    EXPECT_NEAR(levels[1], 101.0, 1e-9);
    EXPECT_NEAR(levels[2], 102.0, 1e-9);
    EXPECT_NEAR(levels[3], 103.2, 1e-9);
    const std::vector<double> noise = raw->measuredBlackNoise();
    ASSERT_EQ(noise.size(), 4u);
    EXPECT_NEAR(noise[0], 1.0, 1e-9);
    EXPECT_NEAR(noise[3], std::sqrt(1.0 - 0.04), 1e-9);
}

TEST_F(BlackLevelMeasurementTest, MarginsOfNoWidthKeepTheFilesLevels) {
    const sensor_s whole = activeArea(0, 0, 16, 12), noLeft = activeArea(0, 2, 14, 10),
                   oneColumn = activeArea(1, 2, 14, 10);
    const struct {
        const char* name;
        sensor_s sensor;
        const char* source;
    } cases[] = {
        {"no margins, all of them", whole, "blackLevelV1FromAllMargins"},
        {"no margins, top", whole, "blackLevelV1FromTopMargin"},
        {"no left margin", noLeft, "blackLevelV1FromLeftMargin"},
        {"one left column, the first ignored", oneColumn, "blackLevelV1FromLeftMarginIgnoreFirst"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRawImage* raw = openSensor(c.sensor, {{"blackLevelSource", c.source}});
        ASSERT_NE(raw, nullptr);
        expectLevels(raw, {});
        EXPECT_TRUE(raw->prepareBlackLevels());
    }
}

// The levels are measured on the samples as decoded, whenever they are first asked for: before or after
// the padded samples were made, the records carry the same.
TEST_F(BlackLevelMeasurementTest, RecordsCarryTheMeasuredLevelsWhateverTheOrder) {
    for (bool paddedFirst : {false, true}) {
        SCOPED_TRACE(paddedFirst);
        CRawImage* raw = openSensor({}, {{"blackLevelSource", "blackLevelV1FromLeftMargin"}});
        ASSERT_NE(raw, nullptr);
        if (paddedFirst) {
            ASSERT_TRUE(raw->paddedSensorData());
        }
        bk::Ref<bk::MutableDictionary> d = raw->reconstructionParameterDictionary(1);
        for (size_t i = 0; i < 4; ++i) {
            const std::string k = std::to_string(i);
            EXPECT_EQ(bk::as<bk::Number>(d->get("black" + k))->int64Value(), int64_t(108 + i)) << i;
            EXPECT_EQ(bk::as<bk::Number>(d->get("blackStdDev" + k))->int64Value(), 1) << i;
        }
        const std::shared_ptr<const reconstructionRecordV4_s> v4 =
            raw->reconstructionRecordV4WithNoiseReduction(1, false);
        ASSERT_NE(v4, nullptr);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(v4->data.blackLevels[i], float(108 + i)) << i;
        EXPECT_EQ(raw->signalRange(), uint16_t(65535 - 111));
    }
}

}  // namespace
