// Olympus and Panasonic maker notes of files made with the test writers: the Olympus note's two forms,
// lens key, focus-mode pairs, picture settings, AF areas and points and camera numbers; the Panasonic IFD0
// ISO, the JPEG's Exif block, stabilisation, scene names and the AF point.

#include <gtest/gtest.h>

#include "metadata/makers/CMetadataParserNikon.h"
#include "metadata/makers/CMetadataParserOlympus.h"
#include "metadata/makers/CMetadataParserPanasonic.h"
#include "metadata/tests/MetadataTestUtil.h"
#include "testing/rawkit/OlympusWriter.h"
#include "testing/rawkit/PanasonicWriter.h"

namespace {

using namespace telmora::metadatatest;
using namespace telmora::rawkit;

orfFile_s orf() {
    orfFile_s f;
    f.width = 8;
    f.height = 2;
    f.rawData.assign(32, 0);
    return f;
}

rw2File_s rw2() {
    rw2File_s f;
    f.width = 28;
    f.height = 2;
    f.rawData.assign(64, 0);
    return f;
}

const char* const kAux = kSXImagePropertyExifAuxDictionary;

class OlympusPanasonicMakerNotes : public ::testing::Test {
protected:
    void SetUp() override {
        setLensDictionaryLookup([](const char* key) -> bk::Ref<bk::Dictionary> {
            if (std::string(key) != "olympus") return nullptr;
            bk::Ref<bk::Array> lens = bk::Array::create({bk::String::create("Olympus Zuiko Digital 14-42mm F3.5-5.6").get(),
                                                         bk::Number::create(14.0).get(), bk::Number::create(42.0).get(),
                                                         bk::Number::create(3.5).get(), bk::Number::create(5.6).get()});
            bk::Ref<bk::Array> candidates = bk::Array::create({lens.get()});
            return bk::Dictionary::create({{"0 10 03", candidates.get()}});
        });
    }
    void TearDown() override { setLensDictionaryLookup(nullptr); }
    bk::AutoreleasePool values;
};

TEST_F(OlympusPanasonicMakerNotes, OlympusNoteFormsAndLens) {
    struct {
        bool oldHeader;
        ByteOrder order;
    } cases[] = {{false, ByteOrder::little}, {false, ByteOrder::big}, {true, ByteOrder::little}};
    for (const auto& c : cases) {
        orfFile_s f = orf();
        f.oldHeader = c.oldHeader;
        // The note's entries are read in the file's byte order.
        f.order = f.makerNoteOrder = c.order;
        f.equipment->bytes(0x0201, {0x00, 0x00, 0x10, 0x03, 0x00, 0x00});
        // The serial number field is 32 bytes.
        f.equipment->ascii(0x0101, std::string("BH1234567") + std::string(22, '\0'));
        auto props = parseProperties(writeOrf(f));
        EXPECT_EQ(valueText(props.get(), kAux, kSXImagePropertyExifAuxLensModel), "Olympus Zuiko Digital 14-42mm F3.5-5.6");
        EXPECT_EQ(valueText(props.get(), kAux, kSXImagePropertyExifAuxSerialNumber), "BH1234567");
    }
}

TEST_F(OlympusPanasonicMakerNotes, OlympusFocusModes) {
    struct {
        std::vector<uint16_t> mode;
        std::optional<uint16_t> process;
        const char* expected;
    } cases[] = {
        {{1, 0x10}, std::nullopt, "0"}, {{1, 0x21}, std::nullopt, "2"}, {{1, 0x01}, std::nullopt, "1"},
        {{10}, std::nullopt, "0"},      {{5}, std::nullopt, "-"},       {{5}, 1, "1"},
        {{1}, 0, "-"},
    };
    for (const auto& c : cases) {
        orfFile_s f = orf();
        f.cameraSettings->shorts(0x0301, c.mode);
        if (c.process) f.cameraSettings->shortValue(0x0302, *c.process);
        auto props = parseProperties(writeOrf(f));
        EXPECT_EQ(valueText(props.get(), kAux, kSXImagePropertyMakerNikonFocusMode), c.expected) << c.mode[0];
    }
}

TEST_F(OlympusPanasonicMakerNotes, OlympusPictureSettingsAndAFAreas) {
    orfFile_s f = orf();
    f.cameraSettings->sshorts(0x0521, {2, -2, 2});
    f.cameraSettings->sshorts(0x0503, {1, -2, 2});
    f.cameraSettings->shortValue(0x0520, 256);
    f.cameraSettings->longValue(0x0304, 0x4040C0C0);
    auto props = parseProperties(writeOrf(f));
    EXPECT_EQ(valueText(props.get(), kMetadataPictureStyleDictionary, kSXImagePropertyExifSaturation), "[2, 2, 0.75]");
    EXPECT_EQ(valueText(props.get(), kMetadataPictureStyleDictionary, "PictureStyle"), "[Monotone, 256, 256]");
    EXPECT_EQ(props->getDictionary(kMetadataPictStyleSettingDictionary), nullptr);
    const std::string af = valueText(props.get(), kAux, kMetadataAFInfoKey);
    EXPECT_NE(af, "-");
}

TEST_F(OlympusPanasonicMakerNotes, OlympusCameraNumbersAndAFPoints) {
    const std::pair<const char*, int32_t> numbers[] = {
        {"E-520", 520}, {"E-3", 3}, {"E-M5", 0}, {"XZ-1", 10001}, {"E-PL2 ", 10005}, {"C8080WZ", 8080},
        {"SP350", 0},   {"C-5050Z", 0},  {"C5060WZ", 5060},
    };
    for (const auto& [model, n] : numbers) EXPECT_EQ(olympusCameraNumber(model), n) << model;
    metadataAFArea_s area{};
    int32_t w = 0, h = 0;
    EXPECT_TRUE(olympusAFPointRect(520, 3, area, w, h));
    EXPECT_EQ(w, 256);
    EXPECT_FALSE(olympusAFPointRect(520, 4, area, w, h));
    EXPECT_FALSE(olympusAFPointRect(10001, 0, area, w, h));
    EXPECT_TRUE(olympusAFPointRect(5, 10, area, w, h));
    EXPECT_EQ((std::vector<int32_t>{area.centreX, area.centreY, w}), (std::vector<int32_t>{600, -605, 4032}));
}

TEST_F(OlympusPanasonicMakerNotes, PanasonicIFD0AndEmbeddedExif) {
    rw2File_s f = rw2();
    f.iso = 200;
    f.makerNote->bytes(37, std::vector<uint8_t>{'F', '3', '5', '0', '8', 0}, kUndefined);
    f.makerNote->shortValue(26, 3);
    f.makerNote->shortValue(31, 38);
    f.makerNote->rationals(77, {{1, 4}, {1, 4}});
    f.jpegIfd0Extra->shortValue(tag::Orientation, 1);
    auto props = parseProperties(writeRw2(f));
    EXPECT_EQ(valueText(props.get(), kSXImagePropertyExifDictionary, kSXImagePropertyExifISOSpeedRatings), "[200]");
    EXPECT_EQ(valueText(props.get(), kSXImagePropertyTIFFDictionary, kSXImagePropertyTIFFMake), "Panasonic");
    EXPECT_EQ(valueText(props.get(), kAux, kSXImagePropertyExifAuxSerialNumber), "F3508");
    EXPECT_EQ(valueText(props.get(), kAux, kMetadataImageStabilizationKey), "0");
    EXPECT_EQ(valueText(props.get(), kMetadataPictureStyleDictionary, "PictureStyle"), "[38, 38, 38]");
    // The writer's Exif block gives an 8 x 8 frame: the point (0.25, 0.25) lies at (-2, 2).
    EXPECT_NE(valueText(props.get(), kAux, kMetadataAFInfoKey), "-");
    f.makerNote->shortValue(26, 5);
    f.makerNote->shortValue(31, 2);
    f.makerNote->rationals(77, {{0, 1}, {1, 2}});
    props = parseProperties(writeRw2(f));
    EXPECT_EQ(valueText(props.get(), kAux, kMetadataImageStabilizationKey), "-");
    EXPECT_EQ(valueText(props.get(), kMetadataPictureStyleDictionary, "PictureStyle"), "[Portrait, 2, 2]");
    EXPECT_EQ(valueText(props.get(), kAux, kMetadataAFInfoKey), "-");
}

TEST_F(OlympusPanasonicMakerNotes, PanasonicAFPointArea) {
    struct {
        float fx, fy;
        std::vector<int32_t> area;
    } cases[] = {{0.5f, 0.5f, {0, 0, 300, 200}}, {0.25f, 0.25f, {-1500, 1000, 300, 200}}, {0.0f, 0.5f, {}}};
    for (const auto& c : cases) {
        bk::AutoreleasePool pool;
        CScopedAutoreleasePool parsers;
        bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
        bk::Ref<bk::MutableDictionary> exif = bk::MutableDictionary::create();
        exif->setValue(kSXImagePropertyExifPixelXDimension, bk::Number::create(int32_t(6000)));
        exif->setValue(kSXImagePropertyExifPixelYDimension, bk::Number::create(int32_t(4000)));
        props->setValue(kSXImagePropertyExifDictionary, exif);
        bk::Ref<bk::MutableDictionary> temporary = bk::MutableDictionary::create();
        temporary->setValue(kMetadataAutoFocusKey,
                            bk::Array::create({bk::Number::create(double(c.fx)).get(), bk::Number::create(double(c.fy)).get()}));
        props->setValue(kMetadataTemporaryDictionary, temporary);
        MemoryFile file(std::vector<uint8_t>(16, 0));
        auto* parser = dynamic_cast<CMetadataParserPanasonic*>(CMetadataParserPanasonic::create(file.stream, props.get(), nullptr));
        ASSERT_NE(parser, nullptr);
        parser->addAFInfo();
        if (c.area.empty()) {
            EXPECT_TRUE(parser->afAreas().empty());
            continue;
        }
        ASSERT_EQ(parser->afAreas().size(), 1u);
        const metadataAFArea_s a = parser->afAreas()[0];
        EXPECT_EQ((std::vector<int32_t>{a.centreX, a.centreY, a.width, a.height}), c.area);
    }
    EXPECT_STREQ(panasonicSceneName(37), "Intelligent Auto");
    EXPECT_EQ(panasonicSceneName(38), nullptr);
    EXPECT_STREQ(panasonicSceneName(44), "Film Grain");
    EXPECT_EQ(panasonicSceneName(45), nullptr);
}

}  // namespace
