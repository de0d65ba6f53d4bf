#include <gtest/gtest.h>

#include "parsing/CImageParser.h"
#include "parsing/tests/ParserTestUtil.h"

namespace {
struct PartsParser : CImageParser {
    using CImageParser::CImageParser;
    std::vector<std::string> parts;
    void parse() override {}
    std::string make() override { return "Make"; }
    std::string model() override { return "EOS 5D Mark IV"; }
    std::vector<std::string> cameraKeyParts() override { return parts; }
};
using Parsed = TParsed<PartsParser>;
}  // namespace

TEST(ImageParser, CameraKeyJoinsParts) {
    CScopedAutoreleasePool pool;
    Parsed p(std::vector<uint8_t>(8));
    struct Case {
        std::vector<std::string> parts;
        std::string key;
    };
    const Case cases[] = {{{"", "X"}, "X"}, {{"Canon", ""}, "Canon."}, {{"a", "b", "c"}, "a.b.c"}, {{}, ""}};
    for (const Case& c : cases) {
        p->parts = c.parts;
        EXPECT_EQ(p->cameraKey(), c.key);
    }
    EXPECT_EQ(p->modelWithoutSpaces(), "EOS5DMarkIV");
    EXPECT_EQ(CImageParser::normalizedModel("A/B:X Y\t"), "A_B_XY");
    EXPECT_EQ(CImageParser::normalizedModel("caf\xC3\xA9 1"), "caf\xC3\xA9" "1");
}

TEST(ImageParser, ExposureAndApertureFallbacks) {
    CScopedAutoreleasePool pool;
    Parsed p(std::vector<uint8_t>(8));
    EXPECT_EQ(p->exposureTime("IFD0:EXIF", true), -1.0);
    EXPECT_NEAR(p->fNumber("IFD0:EXIF"), 0.70710678, 1e-8);
    p->shutterSpeedValues.set("IFD0:EXIF", 7.0);
    p->apertureValues.set("IFD0:EXIF", 4.0);
    EXPECT_EQ(p->exposureTime("IFD0:EXIF", true), 0.0078125);
    EXPECT_EQ(p->exposureTime("IFD0:EXIF", false), -1.0);
    EXPECT_EQ(p->fNumber("IFD0:EXIF"), 4.0);
    p->exposureTimes.set("IFD0:EXIF", 0.5);
    EXPECT_EQ(p->exposureTime("IFD0:EXIF", false), 0.5);
    EXPECT_EQ(p->focalLength("IFD0:EXIF"), -1.0);
    EXPECT_EQ(p->shutterSpeedValue("IFD1"), -101.0);
}

TEST(ImageParser, BlackLevels) {
    CScopedAutoreleasePool pool;
    Parsed p(std::vector<uint8_t>(8));
    p->blackLevelValues.set("IFD0", {512});
    EXPECT_EQ(p->blackLevels(false), (std::vector<double>{512, 0, 0, 0}));
    Parsed q(std::vector<uint8_t>(8));
    q->blackLevelValues.set("IFD0:SUBIFD0", {256, 257, 256, 257});
    q->blackLevelValues.set("IFD0:SUBIFD0:DeltaH", {0.5, 0.5});
    q->blackLevelValues.set("IFD0", {1000});  // the SubIFD's levels come first
    EXPECT_EQ(q->blackLevels(true), (std::vector<double>(4, 258)));
    q->blackLevelValues.set("IFD0:DeltaV", {1.9});
    EXPECT_EQ(q->blackLevels(true), (std::vector<double>(4, 259)));
    EXPECT_EQ(q->blackLevels(false), (std::vector<double>{258.4, 257.5, 256, 257}));
}

TEST(ImageParser, MakerNoteLocationAndOrders) {
    CScopedAutoreleasePool pool;
    Parsed p(std::vector<uint8_t>(8));
    EXPECT_EQ(p->makerNoteBase(), -1);
    EXPECT_EQ(p->makerNoteIFDOffset(), 0);
    p->setByteOrder(2);
    EXPECT_EQ(p->rawDataByteOrder(), 2u);
    EXPECT_EQ(p->makerNoteByteOrder(), 2u);
    p->setMakerNoteByteOrder(1);
    EXPECT_EQ(p->makerNoteByteOrder(), 1u);
    EXPECT_EQ(p->activeArea().size, 0u);
    EXPECT_NE(p->propertyDictionary(), nullptr);
    EXPECT_EQ(p->createRawImage(), nullptr);  // no support database installed
}
