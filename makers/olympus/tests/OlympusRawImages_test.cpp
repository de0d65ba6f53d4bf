// The Olympus raw-image classes over writer files: white balance, the black-level sources, the decoder
// setups, the C-series sizes, and the E-300 and E-410 layouts decoded back.

#include "core/CTelmoraException.h"
#include "testing/Expect.h"
#include "makers/olympus/tests/OlympusTestUtil.h"
#include "testing/rawkit/OlympusWriter.h"
#include "unpack/COlympus2FieldPacked12Unpacker.h"
#include "unpack/COlympusE300Unpacker.h"
#include "unpack/COlympusE410Unpacker.h"
#include "unpack/CUnpackedUnpacker.h"

namespace {

using namespace telmora::rawkit;
using olympustest::orf;

class OlympusRawImageTest : public olympustest::OlympusRecordTest {};

TEST_F(OlympusRawImageTest, WhiteBalanceFallsBackToTheImageProcessingLevels) {
    struct {
        bool blue;
        std::vector<double> expected;
    } cases[] = {{true, {480, 256, 390}}, {false, {430, 256, 380}}};
    for (const auto& c : cases) {
        orfFile_s f = orf();
        f.makerNote->shortValue(olympus::RedBalance, 480);
        if (c.blue) f.makerNote->shortValue(olympus::BlueBalance, 390);
        f.imageProcessing->shorts(olympus::WBRBLevels, {430, 380});
        setRecord({{"unpackerSetup", "array(4, 12)"}});
        CRawImage* raw = open(writeOrf(f));
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->asShotWhiteBalance(), c.expected);
    }
}

TEST_F(OlympusRawImageTest, BlackLevelSources) {
    struct {
        std::vector<std::pair<std::string, std::string>> plugin;
        const char* method;
        std::vector<double> expected;
        bool throws;
    } cases[] = {
        {{{"blackLevelSource", "blackLevelFromTag"}, {"olympusBlackLevelSource", "1"}}, "2", {64, 66, 65, 63}, false},
        {{{"blackLevelSource", "blackLevelFromTag"}, {"olympusBlackLevelSource", "1"}}, "1", {65, 65, 65, 65}, false},
        {{{"olympusBlackLevelSource", "1"}, {"olympusFallbackBlackLevel", "12"}}, "2", {12, 12, 12, 12}, false},
        {{{"olympusBlackLevelSource", "0"}, {"olympusFallbackBlackLevel", "256"}}, "2", {256, 256, 256, 256}, false},
        {{{"blackLevelSource", "blackLevelFromTag"}, {"olympusBlackLevelSource", "2"}}, "2", {128, 128, 129, 129}, false},
        {{{"olympusBlackLevelSource", "3"}}, "2", {}, true},
        {{}, "2", {}, true},
        {{{"blackLevelOffset", "array(1, 2, 3, 4)"}}, "2", {1, 2, 3, 4}, false},
    };
    for (const auto& c : cases) {
        orfFile_s f = orf();
        f.makerNote->shorts(olympus::BlackLevel, {64, 66, 65, 63});
        f.imageProcessing->shorts(olympus::IPBlackLevel, {128, 128, 129, 129});
        auto plugin = c.plugin;
        plugin.push_back({"unpackerSetup", "array(4, 12)"});
        setRecord(plugin, {c.method});
        CRawImage* raw = open(writeOrf(f));
        ASSERT_NE(raw, nullptr);
        if (c.throws) {
            EXPECT_TRUE(throwsTelmora([&] { raw->blackLevelOffset(); }));
            continue;
        }
        EXPECT_EQ(raw->blackLevelOffset(), c.expected);
    }
}

TEST_F(OlympusRawImageTest, SetupsChooseTheDecoder) {
    enum class Made { fails, unpacked12, fields, e300 };
    struct {
        const char* setup;
        uint16_t packing;
        bool sr;
        Made made;
    } cases[] = {
        {"array(4, 12)", 0, false, Made::unpacked12}, {"array(4)", 0, false, Made::fails},
        {"array(4, -1)", 0, false, Made::fails},      {"array(7, 0)", 0, false, Made::fields},
        {"array(7)", 0, false, Made::fails},          {"array(5)", 2, false, Made::e300},
        {"array(5)", 2, true, Made::fails},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        orfFile_s f = orf();
        if (c.sr) f.magic = olympus::MagicSR;
        if (c.packing) f.imageProcessing->shortValue(olympus::Packing, c.packing);
        setRecord({{"unpackerSetup", c.setup}}, {"0"}, c.sr ? "CRawImageOlympusCSeriesBase" : "CRawImageOlympusBase");
        CRawImage* raw = open(writeOrf(f));
        ASSERT_NE(raw, nullptr);
        if (c.made == Made::fails) {
            EXPECT_TRUE(throwsTelmora([&] { raw->unpacker(); }));
            continue;
        }
        CUnpacker* u = raw->unpacker().get();
        if (c.made == Made::unpacked12) {
            auto* unpacked = dynamic_cast<CUnpackedUnpacker*>(u);
            ASSERT_NE(unpacked, nullptr);
            EXPECT_EQ(unpacked->significantBits(), 12u);
        } else if (c.made == Made::fields) {
            auto* fields = dynamic_cast<COlympus2FieldPacked12Unpacker*>(u);
            ASSERT_NE(fields, nullptr);
            EXPECT_EQ(fields->fieldGap(), 0u);
        } else {
            EXPECT_NE(dynamic_cast<COlympusE300Unpacker*>(u), nullptr);
        }
    }
}

TEST_F(OlympusRawImageTest, CSeriesOddHeights) {
    struct {
        const char* method;
        int32_t height;
    } cases[] = {{"2", 1536}, {"8", 1535}};
    for (const auto& c : cases) {
        orfFile_s f = orf(2048, 1535);
        f.rawData.assign(16, 0);
        setRecord({{"unpackerSetup", "array(4, 12)"}}, {c.method}, "CRawImageOlympusCSeriesBase");
        CRawImage* raw = open(writeOrf(f));
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->sensorSize().height, c.height) << c.method;
        EXPECT_EQ(raw->sensorSize().width, 2048);
    }
}

TEST_F(OlympusRawImageTest, PackedLayoutsDecodeBack) {
    const uint32_t width = 64, height = 12;
    const std::vector<uint16_t> wanted = testSamples(width, height, 12, 1, 3);
    for (uint16_t packing : {2, 3}) {
        SCOPED_TRACE(packing);
        orfFile_s f = orf(width, height);
        f.rawData = packing == 2 ? packOlympusE300(wanted, width, height) : encodeOlympusE410(wanted, width, height);
        f.imageProcessing->shortValue(olympus::Packing, packing);
        setRecord({});
        setRecord({{"olympusBlackLevelSource", "0"}});
        CRawImage* raw = open(writeOrf(f));
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(samples(raw), wanted);
        // Cut short, the data fail rather than decode.
        f.rawData.resize(f.rawData.size() / 2);
        raw = open(writeOrf(f));
        ASSERT_NE(raw, nullptr);
        EXPECT_TRUE(throwsTelmora([&] { raw->unpaddedSensorData(); }));
    }
}

}  // namespace
