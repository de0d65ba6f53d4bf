// Sony and Samsung maker notes of files made with the test writers: the Sony note's two forms, the lens
// name composed from the lens specification and replaced by the database's, stabilization, the picture
// style's scene and colour modes, and the Samsung note's lens type and thumbnail IFD.

#include <gtest/gtest.h>

#include "metadata/makers/CMetadataParserNikon.h"
#include "metadata/makers/CMetadataParserSamsung.h"
#include "metadata/makers/CMetadataParserSony.h"
#include "metadata/tests/MetadataTestUtil.h"
#include "testing/rawkit/SamsungWriter.h"
#include "testing/rawkit/SonyWriter.h"

namespace {

using namespace telmora::metadatatest;
using namespace telmora::rawkit;

arwFile_s sonyFile() {
    arwFile_s f;
    f.width = 32;
    f.height = 2;
    f.rawData = std::vector<uint8_t>(64, 0);
    f.rawFileType = 2;
    return f;
}

class SonySamsungMakerNotes : public ::testing::Test {
protected:
    void SetUp() override {
        // Lens 2 of the Sony database and lens 7 of the Samsung one; nothing else.
        setLensDictionaryLookup([](const char* key) -> bk::Ref<bk::Dictionary> {
            const bool sony = std::string(key) == "sony";
            if (!sony && std::string(key) != "samsung") return nullptr;
            bk::Ref<bk::Array> lens = bk::Array::create({bk::String::create(sony ? "Minolta AF 28-85mm F3.5-4.5" : "Samsung NX 30mm F2 Pancake").get(),
                                                         bk::Number::create(28.0).get(), bk::Number::create(85.0).get(),
                                                         bk::Number::create(3.5).get(), bk::Number::create(4.5).get()});
            bk::Ref<bk::Array> candidates = bk::Array::create({lens.get()});
            return bk::Dictionary::create({{sony ? "2" : "7", candidates.get()}});
        });
    }
    void TearDown() override { setLensDictionaryLookup(nullptr); }
    bk::AutoreleasePool values;
};

TEST_F(SonySamsungMakerNotes, LensSpecificationNames) {
    struct row_s {
        std::vector<uint8_t> spec;
        const char* name;
    };
    const row_s rows[] = {
        {{0x01, 0x00, 0x18, 0x00, 0x70, 0x35, 0x56, 0x02}, "Sony DT 18-70mm F3.5-5.6 SAM"},
        {{0x00, 0x00, 0x50, 0x00, 0x00, 0x14, 0x00, 0x00}, "Sony 50mm F1.4"},
        {{0x81, 0x00, 0x16, 0x00, 0x55, 0x35, 0x56, 0x00}, "Sony DT 16-55mm F3.5-5.6 OSS"},
        {{0x43, 0x00, 0x16, 0x00, 0x50, 0x35, 0x56, 0x00}, "Sony E PZ 16-50mm F3.5-5.6"},
        {{0x2A, 0x00, 0x70, 0x02, 0x00, 0x28, 0x00, 0x05}, "Sony FE 70-200mm F2.8 ZA SSM LE II"},
    };
    for (const row_s& r : rows) EXPECT_EQ(sonyLensSpecName(r.spec.data()), r.name);
}

TEST_F(SonySamsungMakerNotes, ModeTexts) {
    EXPECT_EQ(sonySceneModeText(16), "Auto");
    EXPECT_EQ(sonySceneModeText(17), "Night View/Portrait");
    EXPECT_EQ(sonySceneModeText(42), "42");
    EXPECT_EQ(sonyColorModeText(103), "Ligth");
    EXPECT_EQ(sonyColorModeText(12), "Neutral");
    EXPECT_EQ(sonyColorModeText(100), "Neutral");
    EXPECT_EQ(sonyColorModeText(999), "999");
}

TEST_F(SonySamsungMakerNotes, SonyNoteInBothForms) {
    for (bool framed : {true, false}) {
        SCOPED_TRACE(framed);
        arwFile_s f = sonyFile();
        f.makerNoteHeader = framed;
        f.makerNote->longValue(0xB027, 2);
        f.makerNote->bytes(0xB02A, {0x01, 0x00, 0x28, 0x00, 0x85, 0x35, 0x45, 0x00});
        f.makerNote->longValue(0xB026, 1);
        f.makerNote->longValue(0xB023, 16);
        f.makerNote->longValue(0xB029, 6);
        bk::Ref<bk::MutableDictionary> props = parseProperties(writeArw(f));
        const bk::Dictionary* aux = props->getDictionary(kSXImagePropertyExifAuxDictionary);
        ASSERT_NE(aux, nullptr);
        EXPECT_EQ(text(aux->get(kSXImagePropertyExifAuxLensID)), "2");
        EXPECT_EQ(text(aux->get(kSXImagePropertyExifAuxLensModel)), "Minolta AF 28-85mm F3.5-4.5") << "the database's";
        EXPECT_EQ(text(aux->get("ImageStabilization")), "3");
        const bk::Dictionary* style = props->getDictionary("{PictureStyle}");
        ASSERT_NE(style, nullptr);
        EXPECT_EQ(text(style->get("SceneMode")), "[Auto, 16, 16]");
        EXPECT_EQ(text(style->get("ColorMode")), "[Black and White, 6, 6]");
        EXPECT_EQ(text(style->get("Monochrome")), "[1, 1, 1]");
        EXPECT_EQ(props->get("{PictStyleSetting}"), nullptr);
    }
}

TEST_F(SonySamsungMakerNotes, UnknownLensIdentityKeepsTheComposedNameOnlyFor65535) {
    struct row_s {
        uint32_t id;
        const char* model;
    };
    for (const row_s& r : {row_s{65535, "Sony E PZ 16-50mm F3.5-5.6"}, row_s{77, "-"}}) {
        SCOPED_TRACE(r.id);
        arwFile_s f = sonyFile();
        f.makerNote->longValue(0xB027, r.id);
        f.makerNote->bytes(0xB02A, {0x43, 0x00, 0x16, 0x00, 0x50, 0x35, 0x56, 0x00});
        bk::Ref<bk::MutableDictionary> props = parseProperties(writeArw(f));
        const bk::Dictionary* aux = props->getDictionary(kSXImagePropertyExifAuxDictionary);
        const bk::Object* model = aux ? aux->get(kSXImagePropertyExifAuxLensModel) : nullptr;
        if (std::string(r.model) == "-")
            EXPECT_TRUE(!model || text(model) != "Sony E PZ 16-50mm F3.5-5.6");
        else
            EXPECT_EQ(text(model), r.model);
    }
}

TEST_F(SonySamsungMakerNotes, ExifLensModelAgainstTheDatabaseName) {
    struct row_s {
        const char* exifModel;
        const char* auxModel;
    };
    // A contained Exif name stands alone (the finishing steps copy it); another gives way to the database.
    for (const row_s& r : {row_s{"AF 28-85mm", "AF 28-85mm"}, row_s{"Other lens", "Minolta AF 28-85mm F3.5-4.5"}}) {
        SCOPED_TRACE(r.exifModel);
        arwFile_s f = sonyFile();
        f.exif->ascii(0xA434, r.exifModel);
        f.makerNote->longValue(0xB027, 2);
        bk::Ref<bk::MutableDictionary> props = parseProperties(writeArw(f));
        const bk::Dictionary* aux = props->getDictionary(kSXImagePropertyExifAuxDictionary);
        ASSERT_NE(aux, nullptr);
        EXPECT_EQ(text(aux->get(kSXImagePropertyExifAuxLensModel)), r.auxModel);
    }
}

TEST_F(SonySamsungMakerNotes, SamsungLensTypeAndThumbnailIFD) {
    srwFile_s f;
    f.width = 32;
    f.height = 4;
    f.rawData = std::vector<uint8_t>(32 * 4 * 3 / 2, 0);
    IfdPtr thumbnail = CIfd::create();
    const std::vector<uint8_t> jpeg = solidJpeg(320, 240);
    thumbnail->dataBlocks(tag::JPEGInterchangeFormat, tag::JPEGInterchangeFormatLength, {jpeg});
    f.makerNote->childIFD(53, thumbnail);
    f.makerNote->shortValue(40963, 7);
    const std::vector<uint8_t> bytes = writeSrw(f);
    bk::Ref<bk::MutableDictionary> props = parseProperties(bytes);
    const bk::Dictionary* aux = props->getDictionary(kSXImagePropertyExifAuxDictionary);
    ASSERT_NE(aux, nullptr);
    EXPECT_EQ(text(aux->get(kSXImagePropertyExifAuxLensID)), "7");
    EXPECT_EQ(text(aux->get(kSXImagePropertyExifAuxLensModel)), "Samsung NX 30mm F2 Pancake");
    // A lens type the database lacks leaves no identity behind.
    f.makerNote->shortValue(40963, 8);
    props = parseProperties(writeSrw(f));
    aux = props->getDictionary(kSXImagePropertyExifAuxDictionary);
    EXPECT_TRUE(!aux || !aux->get(kSXImagePropertyExifAuxLensID));
}

}  // namespace
