// The Fujifilm maker note of writer-made RAF files and Fujifilm Exif files: the TIFF block inside the RAF
// JPEG, lens data, focus mode, picture-style entries and the AF information from the focus pixel.

#include <gtest/gtest.h>

#include "metadata/makers/CMetadataParserFuji.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "metadata/tests/MetadataTestUtil.h"
#include "testing/rawkit/MakerNotes.h"
#include "testing/rawkit/RafWriter.h"

namespace {

using namespace telmora::metadatatest;
using namespace telmora::rawkit;

const char* const kAux = kSXImagePropertyExifAuxDictionary;
const char* const kStyle = "{PictureStyle}";

rafFile_s rafWith(const std::string& model) {
    rafFile_s f;
    f.model = model;
    f.makerNote->bytes(0x0000, {'0', '1', '3', '0'}, kUndefined);
    return f;
}

class FujiMakerNotes : public ::testing::Test {
protected:
    bk::AutoreleasePool values;
};

TEST_F(FujiMakerNotes, TIFFBlockInsideTheRAFJPEG) {
    rafFile_s f = rafWith("FinePix S5Pro");
    f.exifExtra->shortValue(tag::ISOSpeedRatings, 400);
    const std::vector<uint8_t> bytes = writeRaf(f);
    ASSERT_EQ(bytes[87], 0x94);  // the JPEG at 0x94: the TIFF header at 0xA0
    MemoryFile file(bytes);
    bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
    CScopedAutoreleasePool pool;
    auto* parser = dynamic_cast<CMetadataParserFuji*>(CMetadataParserFuji::create(file.stream, props.get(), nullptr));
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(parser->tiffHeaderOffset(), 0xA0u);
    EXPECT_EQ(parser->rafJpegOffset(), 0x94u);
    parser->parse();
    EXPECT_EQ(valueText(props.get(), kSXImagePropertyTIFFDictionary, kSXImagePropertyTIFFModel), "FinePix S5Pro");
    EXPECT_EQ(valueText(props.get(), kSXImagePropertyExifDictionary, kSXImagePropertyExifISOSpeedRatings), "[400]");
    // A preview request also offers the RAF JPEG (16 x 8 here).
    auto preview = parser->embeddedImage(5000);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->width(), 16u);

    // A Fujifilm JPEG-style TIFF (no "FUJIFILM" start) is read at 0.
    CTiffFile plain;
    plain.addIfd()->ascii(tag::Make, "FUJIFILM");
    MemoryFile tiff(plain.bytes());
    auto* p2 = dynamic_cast<CMetadataParserFuji*>(CMetadataParserFuji::create(tiff.stream, props.get(), nullptr));
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(p2->tiffHeaderOffset(), 0u);
}

TEST_F(FujiMakerNotes, FocusModeAndLens) {
    struct {
        uint16_t mode;
        const char* stored;
    } cases[] = {{0, "1"}, {1, "0"}, {2, "-"}};
    for (const auto& c : cases) {
        rafFile_s f = rafWith("FinePix S5Pro");
        f.makerNote->shortValue(raf::FocusMode, c.mode);
        f.makerNote->rationals(raf::MinFocal, {{28, 1}}).rationals(raf::MaxFocal, {{70, 1}});
        f.makerNote->rationals(raf::MaxApertureAtMin, {{28, 10}}).rationals(raf::MaxApertureAtMax, {{28, 10}});
        auto props = parseProperties(writeRaf(f));
        EXPECT_EQ(valueText(props.get(), kAux, kSXImagePropertyMakerNikonFocusMode), c.stored) << c.mode;
        EXPECT_EQ(valueText(props.get(), kAux, "LensInfo"), "[28, 70, 2.8, 2.8]");
    }
}

TEST_F(FujiMakerNotes, PictureStyle) {
    struct {
        uint16_t tagNumber, value;
        const char* key;
        const char* entry;
        const char* monochrome;
    } cases[] = {
        {raf::FilmMode, 512, "FilmSimulation", "[F2/Fujichrome, 512, 512]", "[0, 0, 0]"},
        {raf::FilmMode, 999, "FilmSimulation", "[999, 999, 999]", "[0, 0, 0]"},
        {raf::Saturation, 768, "Saturation", "[Black and White, 768, -3]", "[1, 1, 1]"},
        {raf::Saturation, 128, "Saturation", "[Medium High, 128, 1]", "[0, 0, 0]"},
        {raf::Sharpness, 130, "Sharpness", "[Medium Soft, 130, -1]", "[0, 0, 0]"},
        {raf::Sharpness, 3, "Sharpness", "[Normal, 3, 0]", "[0, 0, 0]"},
        {raf::ColorMode, 48, "ColorMode", "[Black and White, 48, 48]", "[1, 1, 1]"},
        {raf::PictureMode, 768, "PictureStyle", "[Manual, 768, 768]", "[0, 0, 0]"},
        {raf::Contrast, 256, "Contrast", "[High, 256, 2]", "[0, 0, 0]"},
    };
    for (const auto& c : cases) {
        rafFile_s f = rafWith("FinePix S5Pro");
        f.makerNote->shortValue(c.tagNumber, c.value);
        auto props = parseProperties(writeRaf(f));
        EXPECT_EQ(valueText(props.get(), kStyle, c.key), c.entry) << c.key << " " << c.value;
        EXPECT_EQ(valueText(props.get(), kStyle, "Monochrome"), c.monochrome) << c.key << " " << c.value;
        EXPECT_EQ(props->get("{PictStyleSetting}"), nullptr);
    }
}

TEST_F(FujiMakerNotes, AFPointsFromTheFocusPixel) {
    struct {
        const char* model;
        uint32_t pixelX, pixelY;
        uint16_t x, y;
        size_t areas;
        double width, height;  // of the first area, in units of the frame
    } cases[] = {
        // One area of the frame over 10, centred.
        {"X100", 4288, 2848, 2144, 1424, 1, 428.0 / 4288, 284.0 / 2848},
        // The centre point of the grid's eleven.
        {"FinePix S5Pro", 0, 0, 720, 480, 11, 90.0 / 1440, 60.0 / 960},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        rafFile_s f = rafWith(c.model);
        if (c.pixelX) f.exifExtra->longValue(tag::PixelXDimension, c.pixelX).longValue(tag::PixelYDimension, c.pixelY);
        f.makerNote->shorts(raf::FocusPixel, {c.x, c.y});
        auto props = parseProperties(writeRaf(f));
        const bk::Array* info = arrayInSubDictionary(props.get(), kAux, "AFInfo");
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(info->count(), 5 * c.areas);
        EXPECT_NEAR(info->atAs<bk::Number>(0)->doubleValue(), 0.5 - c.width / 2, 1e-4);
        EXPECT_NEAR(info->atAs<bk::Number>(2)->doubleValue(), c.width, 1e-4);
        EXPECT_NEAR(info->atAs<bk::Number>(3)->doubleValue(), c.height, 1e-4);
        for (size_t i = 0; i < c.areas; ++i) EXPECT_EQ(text(info->at(5 * i + 4)), i == 0 ? "f" : "n") << i;
    }
}

}  // namespace
