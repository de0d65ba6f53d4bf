// The Panasonic and Leica parser over writer files: recognition, camera keys, CFA codes, the checksummed
// lens records, borders and crops, the raw data's place and the embedded JPEG's Exif block.

#include "core/CTelmoraException.h"
#include "testing/Expect.h"
#include "makers/panasonic/tests/PanasonicTestUtil.h"
#include "testing/rawkit/PanasonicWriter.h"

namespace {

using namespace telmora::rawkit;

rw2File_s rw2(uint16_t width = 28, uint16_t height = 4) {
    rw2File_s f;
    f.width = width;
    f.height = height;
    f.rawData.assign(0x4000, 0);
    return f;
}

std::vector<uint16_t> distortionWords() {
    std::vector<uint16_t> w(16, 0);
    w[4] = 0x0100;               // G4
    w[5] = 0xFF00;               // G0, negative
    w[8] = 0x0200;               // G2
    w[11] = 0x0080;              // G6
    w[12] = 2500;                // DCPix
    return w;
}

class PanasonicParserTest : public panasonictest::PanasonicRecordTest {};

TEST_F(PanasonicParserTest, TheHeaderDecidesRecognition) {
    struct {
        std::vector<uint8_t> header;
        bool accepted;
    } cases[] = {
        {{'I', 'I', 0x55, 0x00}, true},
        {{'M', 'M', 0x00, 0x55}, true},
        {{'I', 'I', 0x2A, 0x00}, false},
        {{'M', 'M', 0x55, 0x00}, false},
        {{'I', 'I', 0x55}, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = c.header;
        bytes.resize(std::max<size_t>(bytes.size(), c.header.size() == 3 ? 3 : 16), 0);
        CStreamRef s = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
        EXPECT_EQ(CLeicaPanasonicRAWImageParser::create(s, nullptr, nullptr, false, nullptr, nullptr) != nullptr,
                  c.accepted);
    }
}

TEST_F(PanasonicParserTest, VersionAndMakeGiveTheKey) {
    struct {
        const char* version;
        const char* make;
        const char* ext;
        const char* maker;
    } cases[] = {
        {"0250", "Panasonic", "raw", "panasonic"},
        {"0310", "Panasonic", "rw2", "panasonic"},
        {"0310", "Leica Camera AG", "rwl", "leica"},
        {"0250", "leica", "raw", "leica"},
    };
    for (const auto& c : cases) {
        rw2File_s f = rw2();
        f.version = c.version;
        f.make = c.make;
        f.model = "D LUX 4";
        CLeicaPanasonicRAWImageParser* p = parse(writeRw2(f));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->cameraKeyParts(), (std::vector<std::string>{c.ext, c.maker, "DLUX4"})) << c.version << c.make;
    }
    rw2File_s f = rw2();
    f.version = "0310";
    EXPECT_EQ(parse(writeRw2(f))->formatVersion, 0x030100u);
}

TEST_F(PanasonicParserTest, CFAValues) {
    const std::pair<std::optional<uint16_t>, uint32_t> cases[] = {
        {std::nullopt, 0x94949494}, {1, 0x94949494}, {2, 0x61616161},
        {3, 0x49494949},            {4, 0x16161616}, {7, 0x94949494},
    };
    for (const auto& [value, code] : cases) {
        rw2File_s f = rw2();
        f.cfa = value;
        EXPECT_EQ(parse(writeRw2(f))->cfaPatternCode(), code);
    }
}

TEST_F(PanasonicParserTest, DistortionRecordOnlyWhenItPassesItsChecks) {
    enum class Change { none, noTag45, tag45Is3, tag45Is5, byteChanged, bigEndian };
    struct {
        Change change;
        bool valid;
    } cases[] = {
        {Change::none, true},         {Change::noTag45, false},          {Change::tag45Is3, false},
        {Change::tag45Is5, true},     {Change::byteChanged, false},      {Change::bigEndian, true},
    };
    for (const auto& c : cases) {
        rw2File_s f = rw2();
        if (c.change == Change::bigEndian) f.order = ByteOrder::big;
        f.distortion = panasonicDistortionRecord(distortionWords(), f.order);
        if (c.change == Change::noTag45) f.rawFormat.reset();
        if (c.change == Change::tag45Is3) f.rawFormat = 3;
        if (c.change == Change::tag45Is5) f.rawFormat = 5;
        if (c.change == Change::byteChanged) f.distortion[9] ^= 0x01;
        CLeicaPanasonicRAWImageParser* p = parse(writeRw2(f));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->hasDistortionRecord(), c.valid) << int(c.change);
        if (!c.valid) continue;
        EXPECT_EQ(p->distortionDCPix(), 2500u);
        EXPECT_DOUBLE_EQ(p->distortionG0(), -256.0 / 32768);
        EXPECT_DOUBLE_EQ(p->distortionG2(), 512.0 / 32768);
        EXPECT_DOUBLE_EQ(p->distortionG4(), 256.0 / 32768);
        EXPECT_DOUBLE_EQ(p->distortionG6(), 128.0 / 32768);
        EXPECT_NE(p->createLensCorrectionFilter(), nullptr);
    }
}

TEST_F(PanasonicParserTest, ChromaticAberrationRecord) {
    std::vector<uint16_t> w(32, 0);
    w[17] = 11, w[16] = 12, w[4] = 13, w[11] = 14;
    w[12] = uint16_t(-21), w[23] = 22, w[8] = 23, w[26] = 24;
    w[27] = 31, w[10] = uint16_t(-32), w[20] = 33, w[29] = 34;
    struct {
        bool zeroKnots, byteChanged;
        uint8_t on;
    } cases[] = {{false, false, 1}, {true, false, 0}, {false, true, 0}};
    for (const auto& c : cases) {
        std::vector<uint16_t> words = w;
        if (c.zeroKnots) words[17] = words[16] = words[4] = words[11] = 0;
        rw2File_s f = rw2();
        f.chromaticAberration = panasonicChromaticAberrationRecord(words, f.order);
        if (c.byteChanged) f.chromaticAberration[40] ^= 0x10;
        CLeicaPanasonicRAWImageParser* p = parse(writeRw2(f));
        chromaticAberrationRecord_s r;
        p->chromaticAberrationRecord(r);
        EXPECT_EQ(r.ChAber_SW, c.on);
        if (c.byteChanged) {
            EXPECT_EQ(r.CA1, 0);
            continue;
        }
        EXPECT_EQ(r.RG1, -21);
        EXPECT_EQ(r.BG2, -32);
        EXPECT_EQ(r.BG4, 34);
        if (c.zeroKnots) continue;
        EXPECT_EQ((std::vector<int>{r.CA1, r.CA2, r.CA3, r.CA4}), (std::vector<int>{11, 12, 13, 14}));
    }
}

TEST_F(PanasonicParserTest, BordersAndCrops) {
    struct {
        const char* what;
        uint16_t width, top, left, bottom, right;
        std::vector<uint16_t> crop;  // top, left, bottom, right
        bool throws;
        packedRect_s expected;
    } cases[] = {
        {"borders", 3724, 6, 8, 2742, 3656, {}, false, {packPair(8, 6), packPair(3648, 2736)}},
        {"crop tags", 3724, 6, 8, 2742, 3656, {10, 12, 2700, 3600}, false, {packPair(12, 10), packPair(3588, 2690)}},
        {"crop wider than the sensor", 4900, 0, 0, 2754, 4900, {0, 10, 100, 5000}, true, {}},
        {"crop right before left", 3724, 0, 0, 2754, 3724, {0, 100, 100, 50}, true, {}},
        {"right border before left", 3724, 0, 100, 2754, 50, {}, true, {}},
        {"borders beyond the sensor", 3724, 0, 0, 2800, 3724, {}, true, {}},
        {"left + right beyond the width", 3724, 0, 200, 2754, 3600, {}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rw2File_s f = rw2(c.width, 2754);
        f.top = c.top, f.left = c.left, f.bottom = c.bottom, f.right = c.right;
        if (c.crop.size() == 4) {
            for (size_t i = 0; i < 4; ++i) f.ifd0Extra->shortValue(uint16_t(panasonic::CropTop + i), c.crop[i]);
        }
        CLeicaPanasonicRAWImageParser* p = parse(writeRw2(f));
        ASSERT_NE(p, nullptr);
        if (c.throws) {
            EXPECT_TRUE(throwsTelmora([&] { p->defaultCrop(); }));
            continue;
        }
        EXPECT_EQ(p->defaultCrop(), c.expected);
    }
}

TEST_F(PanasonicParserTest, RawDataPlace) {
    rw2File_s f = rw2();
    f.rawData.assign(100, 7);
    const std::vector<uint8_t> bytes = writeRw2(f);
    CLeicaPanasonicRAWImageParser* p = parse(bytes);
    EXPECT_EQ(p->rawDataOffset(), bytes.size() - 100);
    EXPECT_EQ(p->rawDataLength(), 100u);
    f.rawOffsetTag = false;
    const std::vector<uint8_t> strips = writeRw2(f);
    p = parse(strips);
    EXPECT_EQ(p->rawDataLength(), 100u);
    EXPECT_EQ(strips[p->rawDataOffset()], 7);
    // An offset past the end of the file.
    f.rawOffsetTag = false;
    f.ifd0Extra->longValue(panasonic::RawDataOffset, 0x7FFFFFF0);
    p = parse(writeRw2(f));
    EXPECT_TRUE(throwsTelmora([&] { p->rawDataLength(); }));
}

TEST_F(PanasonicParserTest, EmbeddedExifIsReadUnderItsOwnPath) {
    rw2File_s f = rw2();
    f.iso = 80;
    // The JPEG's IFD0 carries a sensor width tag and a version of its own: neither reaches the parser.
    f.jpegIfd0Extra->shortValue(panasonic::SensorWidth, 99).shortValue(panasonic::RawFormat, 3);
    f.makerNote->shortValue(panasonic::SecondImage, 2);
    CLeicaPanasonicRAWImageParser* p = parse(writeRw2(f));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sensorWidth, 28);
    EXPECT_EQ(p->isoSpeed("IFD0"), 80u);
    EXPECT_TRUE(p->hasSecondaryImage());
    std::string make;
    EXPECT_TRUE(p->makes.get("EmbeddedThumbnail:IFD0", make));
    EXPECT_EQ(make, "Panasonic");
    EXPECT_GT(p->jpegLength, 0u);
    EXPECT_NE(p->embeddedThumbnail(5000), nullptr);
}

}  // namespace
