// Canon CRW files: the CIFF parser's walk (heap limits, keys, shot values) and the CRW raw images
// (the decoder of the parser's table set, the white-balance layouts of the records, the G5 rules).

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CObject.h"
#include "makers/canon/CCIFFImageParser.h"
#include "makers/canon/CRawImageCanon.h"
#include "makers/canon/tests/CanonTestUtil.h"
#include "testing/Expect.h"
#include "testing/rawkit/CiffWriter.h"

namespace {

using canon_test::CRecords;
using canon_test::rawPlugin;
using telmora::rawkit::CCiffHeap;
using telmora::rawkit::crwCamera_s;
using telmora::rawkit::crwFile;
using entries_t = std::vector<std::pair<std::string, std::string>>;

constexpr uint32_t kWidth = 64, kHeight = 32;

crwCamera_s camera(uint32_t table, bool lowBits) {
    crwCamera_s c;
    c.model = "Canon PowerShot G2";
    c.cameraId = 0x1100000;
    c.sensorWidth = kWidth;
    c.sensorHeight = kHeight;
    c.cropLeft = 2;
    c.cropTop = 2;
    c.cropRight = kWidth - 3;
    c.cropBottom = kHeight - 3;
    c.decoderTable = table;
    c.lowBits = lowBits;
    c.samples.resize(size_t(kWidth) * kHeight);
    for (size_t i = 0; i < c.samples.size(); ++i)
        c.samples[i] = uint16_t((300 + (i * 13) % 97 + (i / kWidth) * 5) << (lowBits ? 2 : 0) | (lowBits ? i % 4 : 0));
    c.jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    return c;
}

std::string key(const crwCamera_s& c) {
    return "crw.canon." + std::to_string(c.cameraId) + "." + std::to_string(c.sensorWidth) + "." +
           std::to_string(c.sensorHeight);
}

struct opened_s {
    CRecords records;
    CScopedAutoreleasePool pool;
    CRawImage* raw = nullptr;
    opened_s(const crwCamera_s& c, const char* className, const entries_t& plugin) {
        records.records[key(c)] = telmora::testing::cameraRecord({"0"}, className, nullptr, rawPlugin(plugin).get());
        raw = records.open(crwFile(c));
    }
};

TEST(CanonCRW, RawImageDecodesEveryTableSet) {
    struct case_s {
        uint32_t table;
        bool lowBits;
    } cases[] = {{0, false}, {1, true}, {2, false}, {2, true}};
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.table);
        const crwCamera_s cam = camera(c.table, c.lowBits);
        opened_s o(cam, "CRawImageCanonCRWBase", {{"add2WhenLessThan512", c.lowBits ? "true" : "false"}});
        ASSERT_NE(o.raw, nullptr);
        EXPECT_EQ(o.raw->cameraKey(), key(cam));
        auto data = o.raw->unpaddedSensorData();
        ASSERT_EQ(data->width(), kWidth);
        ASSERT_EQ(data->height(), kHeight);
        size_t differing = 0;
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) differing += data->row(y)[x] != cam.samples[size_t(y) * kWidth + x];
        EXPECT_EQ(differing, 0u);
    }
}

// Table words 4..7 are (10, 20, 30, 40) in both tables; the CIFF white-balance word 2 maps to index 4.
// The active area is the image area of the sensor record, its origin moved to even columns and rows so
// the pattern keeps its phase; borders outside the sensor leave the whole sensor. The samples handed to
// the engines are those of the area: nothing of the masked borders.
TEST(CanonCRW, ActiveAreaIsTheSensorRecordsImageArea) {
    struct case_s {
        const char* name;
        uint32_t left, top, right, bottom;  // inclusive borders
        int32_t x, y, width, height;
    } cases[] = {
        {"even borders", 4, 2, 59, 29, 4, 2, 56, 28},
        {"odd left and top", 3, 5, 60, 28, 4, 6, 57, 23},
        {"right border on the sensor's width", 2, 2, kWidth, 29, 0, 0, kWidth, kHeight},
        {"left not below right", 40, 2, 40, 29, 0, 0, kWidth, kHeight},
        {"bottom border past the sensor", 2, 2, 61, kHeight + 3, 0, 0, kWidth, kHeight},
        {"odd left one short of right", 61, 2, 61, 29, 0, 0, kWidth, kHeight},
    };
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.name);
        crwCamera_s cam = camera(0, false);
        cam.cropLeft = c.left;
        cam.cropTop = c.top;
        cam.cropRight = c.right;
        cam.cropBottom = c.bottom;
        opened_s o(cam, "CRawImageCanonCRWBase", {{"add2WhenLessThan512", "false"}});
        ASSERT_NE(o.raw, nullptr);
        const geomRect_t a = o.raw->effectiveActiveRect();
        EXPECT_EQ(a.origin.x, c.x);
        EXPECT_EQ(a.origin.y, c.y);
        EXPECT_EQ(a.size.width, c.width);
        EXPECT_EQ(a.size.height, c.height);
        auto data = o.raw->paddedSensorData();
        ASSERT_TRUE(data);
        ASSERT_EQ(int32_t(data->width()), c.width);
        ASSERT_EQ(int32_t(data->height()), c.height);
        size_t differing = 0;
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x)
                differing += data->row(uint32_t(y))[x] != cam.samples[size_t(y + c.y) * kWidth + size_t(x + c.x)];
        EXPECT_EQ(differing, 0u);
    }
}

// The white level is the largest sample the decoder gives: 12-bit samples with the low bits, 10-bit
// without (the record's "add2WhenLessThan512", true when absent); a record's "whiteLevel" (a sensor
// that saturates below that depth) comes first, at either depth.
TEST(CanonCRW, WhiteLevelIsTheRecordsOrTheDecodersDepth) {
    struct case_s {
        const char* lowBits;  // null: not in the record
        const char* white;    // the record's "whiteLevel"; null: not in the record
        bool decoded;
        double expected;
    } cases[] = {
        {"true", nullptr, true, 4095},
        {"false", nullptr, false, 1023},
        {nullptr, nullptr, true, 4095},
        {"true", "3790", true, 3790},
        {"false", "1000", false, 1000},
    };
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.expected);
        crwCamera_s cam = camera(1, c.decoded);
        entries_t plugin;
        if (c.lowBits) plugin.push_back({"add2WhenLessThan512", c.lowBits});
        if (c.white) plugin.push_back({"whiteLevel", c.white});
        opened_s o(cam, "CRawImageCanonCRWBase", plugin);
        ASSERT_NE(o.raw, nullptr);
        EXPECT_EQ(o.raw->whiteLevel(), c.expected);
        EXPECT_EQ(o.raw->sensorMaximum(), uint16_t(c.expected));
        EXPECT_EQ(o.raw->maxLevels(), std::vector<double>(4, c.expected));
        auto data = o.raw->unpaddedSensorData();
        ASSERT_TRUE(data);
        uint16_t largest = 0;
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) largest = std::max(largest, data->row(y)[x]);
        EXPECT_LE(largest, c.decoded ? 4095 : 1023);
    }
}

TEST(CanonCRW, WhiteBalanceLayouts) {
    std::vector<uint16_t> table(48, 1);
    for (uint16_t i = 0; i < 4; ++i) table[4 + i] = uint16_t(10 * (i + 1));
    std::vector<uint16_t> balance = {0};
    balance.insert(balance.end(), table.begin(), table.end());
    constexpr uint16_t m1 = CCanonG6WhiteBalanceTagParser::kFirstMask, m2 = CCanonG6WhiteBalanceTagParser::kSecondMask;
    std::vector<uint16_t> masked = table;
    for (uint16_t i = 0; i < 4; ++i) masked[4 + i] = uint16_t(table[4 + i] ^ (i % 2 ? m2 : m1));
    struct case_s {
        const char* layout;
        std::vector<uint16_t> colorInfo;
        std::vector<double> expected;  // empty: refused
    } cases[] = {
        {"'D60'", table, {20, 50, 80}},              // (2a, b + c, 2d) of the colour balance
        {"'D30'", table, {800, 400, 300}},           // (b·d, d·a, c·a)
        {"'G6'", masked, {800, 400, 300}},           // the D30 form of the unmasked words
        {"'D70'", table, {}},
        {"''", table, {}},
    };
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.layout);
        crwCamera_s cam = camera(0, false);
        cam.colorInfo1 = c.colorInfo;
        cam.colorBalance = balance;
        cam.shotInfo = std::vector<uint16_t>(8, 0);
        cam.shotInfo[7] = 2;
        opened_s o(cam, "CRawImageCanonCRWBase",
                   {{"whiteBalancePath", c.layout}, {"whiteBalanceIndexMap", "0, 0, 4, 0"}, {"add2WhenLessThan512", "false"}});
        ASSERT_NE(o.raw, nullptr);
        auto* crw = dynamic_cast<CRawImageCanonCRWBase*>(o.raw);
        ASSERT_NE(crw, nullptr);
        if (c.expected.empty()) {
            EXPECT_TRUE(throwsTelmora([&] { crw->colorBalanceAtIndex(4); }));
            continue;
        }
        EXPECT_EQ(crw->colorBalanceAtIndex(4), c.expected);
        EXPECT_EQ(crw->asShotWhiteBalance(), c.expected);
    }
}

TEST(CanonCRW, D30AsShotNeedsFortyWords) {
    for (size_t words : {39u, 40u}) {
        SCOPED_TRACE(words);
        crwCamera_s cam = camera(0, false);
        cam.colorInfo1.assign(words, 2);
        if (words == 40) cam.colorInfo1[36] = 3;
        opened_s o(cam, "CRawImageCanonD30", {{"add2WhenLessThan512", "false"}});
        ASSERT_NE(o.raw, nullptr);
        const std::vector<double> wb = o.raw->asShotWhiteBalance();
        if (words == 39)
            EXPECT_TRUE(wb.empty());
        else
            EXPECT_EQ(wb, (std::vector<double>{4, 6, 6}));
    }
}

// A D30 shot at automatic balance (white-balance word 0) takes the balance of its active area's mean:
// red 400, greens 200 and 220, blue 100 above blacks of 20 to 23 by sensor phase, the masked borders and
// a clipped cell left out. Any other word, or no shot record, keeps table words 36..39.
TEST(CanonCRW, D30AutomaticBalanceIsTheImageMean) {
    struct case_s {
        const char* name;
        int whiteBalanceWord;  // -1: no shot record
        std::vector<double> expected;
    } cases[] = {
        {"automatic", 0, {210.0 / 400, 1, 210.0 / 100}},
        {"daylight", 1, {4, 6, 6}},
        {"no shot record", -1, {4, 6, 6}},
    };
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.name);
        crwCamera_s cam = camera(0, false);
        cam.cropLeft = 4;
        cam.cropTop = 2;
        cam.cropRight = kWidth - 5;
        cam.cropBottom = kHeight - 3;
        const uint16_t black[4] = {20, 21, 22, 23}, signal[4] = {400, 200, 220, 100};
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) {
                const size_t phase = (x & 1) | ((y & 1) << 1);
                const bool inside = x >= 4 && x <= kWidth - 5 && y >= 2 && y <= kHeight - 3;
                cam.samples[size_t(y) * kWidth + x] = uint16_t(black[phase] + (inside ? signal[phase] : 700 - 600 * (x & 1)));
            }
        cam.samples[size_t(10) * kWidth + 21] = 1023;  // the cell at (20, 10) is clipped
        cam.samples[size_t(10) * kWidth + 20] = 1000;
        cam.colorInfo1.assign(40, 2);
        cam.colorInfo1[36] = 3;
        if (c.whiteBalanceWord >= 0) {
            cam.shotInfo.assign(25, 0);
            cam.shotInfo[7] = uint16_t(c.whiteBalanceWord);
        }
        bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
        for (size_t i = 0; i < 4; ++i)
            properties->setValue("black" + std::to_string(i), bk::Number::create(double(black[i])).get());
        CRecords records;
        CScopedAutoreleasePool pool;
        records.records[key(cam)] = telmora::testing::cameraRecord(
            {"2"}, "CRawImageCanonD30", properties.get(),
            rawPlugin({{"add2WhenLessThan512", "false"}, {"sensorPattern", "rsp_RG_GB"}}).get());
        CRawImage* raw = records.open(crwFile(cam));
        ASSERT_NE(raw, nullptr);
        const std::vector<double> wb = raw->asShotWhiteBalance();
        ASSERT_EQ(wb.size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(wb[i] / wb[1], c.expected[i] / c.expected[1], 1e-9) << i;
    }
}

// A D30 shot at automatic balance whose samples do not decode (the sensor record claims ten times the rows
// the data hold) keeps table words 36..39 instead of failing.
TEST(CanonCRW, D30AutomaticBalanceWithoutSamplesKeepsTheTable) {
    crwCamera_s cam = camera(0, false);
    cam.colorInfo1.assign(40, 2);
    cam.colorInfo1[36] = 3;
    cam.shotInfo.assign(25, 0);
    std::vector<uint8_t> file = crwFile(cam);
    const uint8_t sensor[6] = {18, 0, uint8_t(kWidth), 0, uint8_t(kHeight), 0};
    auto at = std::search(file.begin(), file.end(), sensor, sensor + 6);
    ASSERT_NE(at, file.end());
    at[4] = uint8_t((10 * kHeight) & 0xFF);
    at[5] = uint8_t((10 * kHeight) >> 8);
    CRecords records;
    CScopedAutoreleasePool pool;
    records.records["crw.canon." + std::to_string(cam.cameraId) + "." + std::to_string(kWidth) + "." +
                    std::to_string(10 * kHeight)] =
        telmora::testing::cameraRecord({"2"}, "CRawImageCanonD30", nullptr,
                                       rawPlugin({{"add2WhenLessThan512", "false"}}).get());
    CRawImage* raw = records.open(file);
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(throwsTelmora([&] { raw->unpaddedSensorData(); }));
    std::vector<double> wb;
    EXPECT_FALSE(throwsTelmora([&] { wb = raw->asShotWhiteBalance(); }));
    EXPECT_EQ(wb, (std::vector<double>{4, 6, 6}));
}

// Shot values: word 1 the automatic ISO factor, word 2 the base ISO, word 22 the shutter code, word 24
// the exposure time in tenths of a second.
TEST(CanonCRW, ParserShotValuesAndKeys) {
    struct case_s {
        uint16_t w1, w2;
        int16_t code, tenths;
        uint32_t isoV2, iso;
        double time;
    } cases[] = {
        {0, 160, 6, 0, 100, 100, 1.0},                // a code as close to 0 as to 12 takes the earlier entry
        {32, 160, -161, 0, 100, 200, 30.0},
        {0, 160, 400, 0, 100, 100, 1.0 / 4000},
        {0, 160, 0, 25, 100, 100, 2.5},
    };
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.code);
        crwCamera_s cam = camera(0, false);
        cam.shotInfo.assign(25, 0);
        cam.shotInfo[1] = c.w1;
        cam.shotInfo[2] = c.w2;
        cam.shotInfo[22] = uint16_t(c.code);
        cam.shotInfo[24] = uint16_t(c.tenths);
        std::vector<uint8_t> file = crwFile(cam);
        CScopedAutoreleasePool pool;
        CStreamRef stream = CStream::createForMemory(file.data(), uint32_t(file.size()));
        auto* parser = static_cast<CCIFFImageParser*>(
            CCIFFImageParser::create(stream, CData::dataWithBytes(26, file.data()), nullptr, false, nullptr, nullptr));
        ASSERT_NE(parser, nullptr);
        parser->parse();
        EXPECT_EQ(parser->isoSpeed("CIFFv2"), c.isoV2);
        EXPECT_EQ(parser->isoSpeed("CIFF"), c.iso);
        EXPECT_NEAR(parser->exposureTime("CIFF", true), c.time, c.time * 1e-6);
        EXPECT_EQ(parser->cameraKeyParts(), (std::vector<std::string>{"crw", "canon", "17825792", "64", "32"}));
        EXPECT_EQ(parser->decoderTable(), 0u);
    }
}

// The heap walk: the root heap takes 2..10 records (a root of two, a preview and the image properties, is
// what metadata tools leave when they strip the sensor data), a sub-heap 1..50; a heap 13 deep is not read.
TEST(CanonCRW, HeapLimits) {
    auto parse = [](const CCiffHeap& root) {
        std::vector<uint8_t> file = telmora::rawkit::ciffFile(root);
        CScopedAutoreleasePool pool;
        CStreamRef stream = CStream::createForMemory(file.data(), uint32_t(file.size()));
        auto* parser = static_cast<CCIFFImageParser*>(
            CCIFFImageParser::create(stream, CData::dataWithBytes(26, file.data()), nullptr, false, nullptr, nullptr));
        if (!parser) return std::string("none");
        parser->parse();
        return parser->model() + "/" + parser->cameraKeyParts()[2];
    };
    auto makeModel = [] {
        auto spec = CCiffHeap::create();
        spec->record(0x080A, {'C', 'a', 'n', 'o', 'n', 0, 'X', 0});
        return spec;
    };
    struct case_s {
        const char* name;
        size_t rootRecords, siblingRecords;
        uint32_t depth;  // of the heap holding the model
        std::string expected;
    } cases[] = {
        {"plain", 3, 1, 2, "X/4294967295"},
        {"one root record", 1, 1, 2, "/4294967295"},
        {"two root records", 2, 1, 2, "X/4294967295"},
        {"eleven root records", 11, 1, 2, "/4294967295"},
        {"a sibling of 51 records is skipped alone", 3, 51, 2, "X/4294967295"},
        {"12 deep is read", 3, 1, 12, "X/4294967295"},
        {"13 deep is not", 3, 1, 13, "/4294967295"},
    };
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.name);
        telmora::rawkit::CiffHeapPtr inner = makeModel();
        for (uint32_t d = 2; d < c.depth; ++d) {
            auto outer = CCiffHeap::create();
            outer->heap(0x300A, inner);
            inner = outer;
        }
        auto sibling = CCiffHeap::create();
        for (size_t i = 0; i < c.siblingRecords; ++i) sibling->shorts(0x1000, {1});
        CCiffHeap root;
        if (c.rootRecords > 1) root.heap(0x300A, sibling);
        root.heap(0x300B, inner);
        for (size_t i = 2; i < c.rootRecords; ++i) root.shorts(0x1000, {1});
        EXPECT_EQ(parse(root), c.expected);
    }
}

// The G5: map B below method version 4; from 4 on word 0 is a fixed balance at D55, words 6, 15 and 16
// the white sample's balance, others map A.
TEST(CanonCRW, PowerShotG5WhiteBalanceWords) {
    crwCamera_s cam = camera(0, false);
    cam.colorInfo1.assign(80, 1);
    for (uint16_t i = 0; i < 4; ++i) cam.colorInfo1[68 + i] = uint16_t(i + 2);
    cam.shotInfo.assign(8, 0);
    cam.shotInfo[7] = 5;  // map A sends 5 to 68
    opened_s o(cam, "CRawImageCanonPowerShotG5", {{"add2WhenLessThan512", "false"}});
    ASSERT_NE(o.raw, nullptr);
    EXPECT_EQ(o.raw->methodVersion(), 0);
    // Method version 0: map B sends 5 to 44, whose words are all 1.
    EXPECT_EQ(o.raw->asShotWhiteBalance(), (std::vector<double>{1, 1, 1}));
    auto* g5 = dynamic_cast<CRawImageCanonPowerShotG5*>(o.raw);
    ASSERT_NE(g5, nullptr);
    // Without a white sample there is no balance of its own.
    EXPECT_TRUE(throwsTelmora([&] { g5->whiteSampleBalance(); }));
}

// A sample area in the four masked columns left of the active area, (128 + phase) +- 1 with the signs
// balanced in every phase: the D60 measures it per phase, other CRW cameras one level for all phases.
TEST(CanonCRW, D60MeasuresTheSampleAreaPerPhase) {
    crwCamera_s cam = camera(0, false);
    cam.cropLeft = 4;
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
            const int sign = (((x >> 1) + (y >> 1)) & 1) ? 1 : -1;
            cam.samples[size_t(y) * kWidth + x] = uint16_t(128 + int((x & 1) | ((y & 1) << 1)) + sign);
        }
    const entries_t plugin = {{"add2WhenLessThan512", "false"},
                              {"blackLevelSource", "blackLevelV2FromMargins"},
                              {"v2BlackSampleArea", "0, 2, 4, 28"}};
    const struct {
        const char* className;
        std::vector<double> levels, noise;
    } cases[] = {
        {"CRawImageCanonD60", {128, 129, 130, 131}, {1, 1, 1, 1}},
        {"CRawImageCanonCRWBase", std::vector<double>(4, 129.5), std::vector<double>(4, 1.5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.className);
        opened_s o(cam, c.className, plugin);
        ASSERT_NE(o.raw, nullptr);
        ASSERT_EQ(o.raw->effectiveActiveRect().origin.x, 4);
        ASSERT_EQ(o.raw->effectiveActiveRect().origin.y, 2);
        EXPECT_EQ(o.raw->blackLevels(), c.levels);
        EXPECT_EQ(o.raw->measuredBlackNoise(), c.noise);
    }
}

}  // namespace
