// Pentax maker notes of PEF files made with the test writer: the two headers, the model number and its AF
// geometry, the AF records, the picture settings, the lens records and shake reduction.

#include <gtest/gtest.h>

#include <cmath>

#include "metadata/makers/CMetadataParserNikon.h"
#include "metadata/makers/CMetadataParserPentax.h"
#include "metadata/tests/MetadataTestUtil.h"
#include "testing/rawkit/PentaxWriter.h"

namespace {

using namespace telmora::metadatatest;
using namespace telmora::rawkit;

const char* const kAux = kSXImagePropertyExifAuxDictionary;

pefFile_s small(uint32_t modelID = 0x12C1E) {
    pefFile_s f;
    f.width = 32;
    f.height = 4;
    f.compression = 1;
    f.rawData = std::vector<uint8_t>(32 * 4 * 2, 0);
    f.modelID = modelID;
    return f;
}

bk::Ref<bk::MutableDictionary> propertiesOf(const pefFile_s& f) { return parseProperties(writePef(f)); }

// The AF areas' letters in point order: s selected, f focused, F both, n neither.
std::string letters(const bk::Dictionary* p) {
    std::string s;
    if (const bk::Array* a = arrayInSubDictionary(p, kAux, "AFInfo"))
        for (size_t i = 4; i < a->count(); i += 5) s += a->atAs<bk::String>(i)->utf8();
    return s;
}
class PentaxMakerNotes : public ::testing::Test {
protected:
    void SetUp() override {
        setLensDictionaryLookup([](const char* key) -> bk::Ref<bk::Dictionary> {
            if (std::string(key) != "pentax") return nullptr;
            bk::Ref<bk::Array> lens = bk::Array::create({bk::String::create("smc PENTAX-DA 18-55mm F3.5-5.6").get(),
                                                         bk::Number::create(18.0).get(), bk::Number::create(55.0).get(),
                                                         bk::Number::create(3.5).get(), bk::Number::create(5.6).get()});
            bk::Ref<bk::Array> candidates = bk::Array::create({lens.get()});
            return bk::Dictionary::create({{"3 17", candidates.get()}});
        });
    }
    void TearDown() override { setLensDictionaryLookup(nullptr); }
    bk::AutoreleasePool values;
};

TEST_F(PentaxMakerNotes, HeadersAndModelNumber) {
    for (bool aoc : {true, false}) {
        SCOPED_TRACE(aoc);
        pefFile_s f = small();
        f.aocHeader = aoc;
        f.makerNote->bytes(63, {3, 17}, kByte);
        auto p = propertiesOf(f);
        EXPECT_EQ(text(valueForKeyPath(p.get(), "{ExifAux}.PentaxModelID")), "76830");
        EXPECT_EQ(text(valueForKeyPath(p.get(), "{ExifAux}.LensID")), "785");
        EXPECT_EQ(text(valueForKeyPath(p.get(), "{ExifAux}.LensModel")), "smc PENTAX-DA 18-55mm F3.5-5.6");
    }
}

TEST_F(PentaxMakerNotes, AFGeometryByModel) {
    metadataAFArea_s a{}, a2{};
    int32_t w = 0, h = 0;
    ASSERT_TRUE(pentaxAFPointRect(77420, 5, a, w, h));
    EXPECT_EQ(a.centreX, 0);
    EXPECT_EQ(a.centreY, 0);
    EXPECT_EQ(w, 4288);
    EXPECT_EQ(h, 2848);
    EXPECT_EQ(a.width, 78);
    EXPECT_EQ(a.height, 72);
    EXPECT_FALSE(pentaxAFPointRect(77420, 12, a, w, h));
    EXPECT_FALSE(pentaxAFPointRect(12345, 0, a, w, h));
    // Point selected 6 of a model 77420: index 5, the centre.
    pefFile_s f = small(77420);
    f.makerNote->shortValue(14, 6);
    auto p = propertiesOf(f);
    EXPECT_EQ(letters(p.get()), "nnnnnsnnnnnn");
    // Areas reach the host relative to the frame.
    const bk::Array* info = arrayInSubDictionary(p.get(), kAux, "AFInfo");
    ASSERT_NE(info, nullptr);
    EXPECT_NEAR(info->atAs<bk::Number>(5 * 5 + 2)->doubleValue(), 78.0 / 4288, 1e-6);
    EXPECT_NEAR(info->atAs<bk::Number>(5 * 5 + 3)->doubleValue(), 72.0 / 2848, 1e-6);
    // A focused mask 0x0021 on a model 76570: of its twelve points only 4, 5, 6 and 11 have a size, and
    // the host gets those; point 5 is focused (point 0, focused too, has no area).
    for (uint32_t i = 0; i < 12; ++i) {
        ASSERT_TRUE(pentaxAFPointRect(76570, i, a2, w, h));
        EXPECT_EQ(a2.width != 0, i == 4 || i == 5 || i == 6 || i == 11) << i;
    }
    pefFile_s g = small(76570);
    g.makerNote->shorts(15, {0x0021});
    EXPECT_EQ(letters(propertiesOf(g).get()), "nfnn");
}

TEST_F(PentaxMakerNotes, AFInfoRecord) {
    pefFile_s f = small(77420);
    std::vector<uint8_t> record(12, 0);
    record[11] = 12;
    f.makerNote->bytes(543, record, kUndefined);
    EXPECT_EQ(letters(propertiesOf(f).get()), "Fnnnfnnnnnnn");
}

TEST_F(PentaxMakerNotes, PictureSettings) {
    struct row_s {
        uint16_t tag;
        uint16_t value;
        const char* key;
        const char* expected;
    };
    const row_s rows[] = {
        {31, 5, "Saturation", "[-3, -3, -3]"},
        {32, 8, "Contrast", "[4, 4, 4]"},
        {33, 1, "Sharpness", "[0, 0, 0]"},
        {33, 20, "Sharpness", "[20, 20, 20]"},
        {31, 65535, "Saturation", "-"},
        {11, 5, "PictureStyle", "[Portrait, 5, 5]"},
        {11, 99, "PictureStyle", "[99, 99, 99]"},
        {79, 5, "ColorTone", "[Monochrome, 5, 5]"},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(std::to_string(r.tag) + " " + std::to_string(r.value));
        pefFile_s f = small();
        f.makerNote->shortValue(r.tag, r.value);
        auto p = propertiesOf(f);
        const bk::Dictionary* style = p->getDictionary("{PictureStyle}");
        EXPECT_EQ(text(style ? style->get(r.key) : nullptr), r.expected);
        if (r.tag == 79) {
            EXPECT_EQ(text(style->get("Monochrome")), "[1, 1, 1]");
        }
        EXPECT_EQ(p->get("{PictStyleSetting}"), nullptr);
    }
}

TEST_F(PentaxMakerNotes, LensInfoGivesTheMaximumAperture) {
    pefFile_s f = small();
    f.model = "PENTAX K-5";
    std::vector<uint8_t> record(91, 0);
    record[26] = 65;
    f.makerNote->bytes(519, record, kUndefined);
    auto p = propertiesOf(f);
    const bk::Object* aperture = valueForKeyPath(p.get(), "{Exif}.MaxApertureValue");
    ASSERT_NE(aperture, nullptr);
    EXPECT_DOUBLE_EQ(bk::as<bk::Number>(aperture)->doubleValue(), 4.0);
}

TEST_F(PentaxMakerNotes, ShakeReduction) {
    struct row_s {
        std::vector<uint8_t> info;
        const char* expected;
    };
    for (const row_s& r : {row_s{{0, 1, 0, 0}, "129"}, row_s{{3, 1, 0, 0}, "5"}, row_s{{2, 0, 0, 0}, "0"},
                           row_s{{2, 1, 0, 0}, "129"}, row_s{{4, 1, 0, 0}, "1"}}) {
        SCOPED_TRACE(text(bk::Number::create(int32_t(r.info[0])).get()));
        pefFile_s f = small();
        f.makerNote->bytes(92, r.info, kByte);
        EXPECT_EQ(text(valueForKeyPath(propertiesOf(f).get(), "{ExifAux}.ImageStabilization")), r.expected);
    }
}

TEST(PentaxTables, LevelsAndNames) {
    const int64_t levels[9] = {-2, 0, 2, -1, 1, -3, 3, -4, 4};
    for (int64_t v = 0; v < 9; ++v) EXPECT_EQ(pentaxSettingLevel(v), levels[v]);
    EXPECT_EQ(pentaxSettingLevel(9), 9);
    EXPECT_STREQ(pentaxPictureModeName(54), "Candlelight");
    EXPECT_STREQ(pentaxPictureModeName(255), "Digital Filter");
    EXPECT_EQ(pentaxPictureModeName(4), nullptr);
}

}  // namespace
