// Nikon maker notes into the host dictionaries: the header forms, ISO, flash, lens range and lens data
// (plain and enciphered) with the lens names, capture data, stabilization, focus mode, AF points and
// picture control.

#include <cmath>
#include <cstring>
#include <functional>

#include "metadata/makers/CMetadataParserNikon.h"
#include "metadata/tests/MetadataTestUtil.h"
#include "testing/rawkit/NefWriter.h"

namespace {

using namespace telmora::metadatatest;
using namespace telmora::rawkit;

const char* const kNikon = "{MakerNikon}";
const char* const kExif = "{Exif}";
const char* const kAux = "{ExifAux}";
const char* const kStyle = "{PictureStyle}";

nefFile_s small() {
    nefFile_s f;
    f.width = 8;
    f.height = 4;
    f.rawData.assign(48, 0);
    return f;
}

bk::Ref<bk::MutableDictionary> propertiesOf(const nefFile_s& f) { return parseProperties(writeNef(f)); }

class NikonMakerNoteTest : public ::testing::Test {
protected:
    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
};

TEST_F(NikonMakerNoteTest, HeaderForms) {
    // The embedded header with its own byte order: big-endian entries in a little-endian file.
    nefFile_s f = small();
    f.makerNoteOrder = ByteOrder::big;
    f.makerNote->ascii(nikon::Quality, "RAW");
    f.makerNote->shorts(nikon::ISO, {0, 200});
    auto p = propertiesOf(f);
    EXPECT_EQ(valueText(p.get(), kNikon, "Quality"), "RAW");
    EXPECT_EQ(valueText(p.get(), kNikon, "ISOSetting"), "[0, 200]");

    // The plain form: an IFD at the note's start.
    nefFile_s plain = small();
    plain.embeddedMakerNoteHeader = false;
    plain.makerNote->ascii(nikon::Quality, "FINE");
    EXPECT_EQ(valueText(propertiesOf(plain).get(), kNikon, "Quality"), "FINE");

    // "Nikon" 00 00 01 00 00 is not read.
    CTiffFile file(ByteOrder::little);
    IfdPtr ifd0 = file.addIfd();
    ifd0->ascii(tag::Make, "NIKON CORPORATION");
    IfdPtr exif = CIfd::create(), note = CIfd::create();
    note->ascii(nikon::Quality, "RAW");
    note->ascii(5, "AUTO");
    note->ascii(7, "AF-S");
    note->ascii(8, "NORMAL");
    exif->makerNote({'N', 'i', 'k', 'o', 'n', 0, 0, 1, 0, 0}, note);
    ifd0->exif(exif);
    EXPECT_EQ(valueText(parseProperties(file.bytes()).get(), kNikon, "Quality"), "-");
}

TEST_F(NikonMakerNoteTest, ISOSettingAndInformation) {
    struct {
        const char* what;
        const char* model;
        std::function<void(nefFile_s&)> add;
        const char* setting;
        const char* exifISO;
    } cases[] = {
        {"0, 200", "NIKON D70", [](nefFile_s& f) { f.makerNote->shorts(nikon::ISO, {0, 200}); }, "[0, 200]", "[200]"},
        {"2, 200", "NIKON D70", [](nefFile_s& f) { f.makerNote->shorts(nikon::ISO, {2, 200}); }, "[2, 200]", "-"},
        {"0, 0", "NIKON D70", [](nefFile_s& f) { f.makerNote->shorts(nikon::ISO, {0, 0}); }, "[0, 0]", "-"},
        {"Exif first", "NIKON D70", [](nefFile_s& f) {
             f.exif->shortValue(tag::ISOSpeedRatings, 100);
             f.makerNote->shorts(nikon::ISO, {0, 200});
         }, "[0, 200]", "[100]"},
        {"P7000 reporting 0", "COOLPIX P7000", [](nefFile_s& f) {
             f.exif->shortValue(tag::ISOSpeedRatings, 0);
             f.makerNote->shorts(nikon::ISO, {0, 0});
         }, "[0, 6400]", "[6400]"},
        {"ISO information 0x48", "NIKON D3", [](nefFile_s& f) { f.makerNote->bytes(nikon::ISOInfo, {0x48, 0, 0, 0}, kUndefined); },
         "[200]", "[200]"},
        {"ISO information 0x56", "NIKON D3", [](nefFile_s& f) { f.makerNote->bytes(nikon::ISOInfo, {0x56, 0, 0, 0}, kUndefined); },
         "[449]", "[449]"},
        {"ISO information 61", "NIKON D3", [](nefFile_s& f) { f.makerNote->bytes(nikon::ISOInfo, {61, 0, 0, 0}, kUndefined); },
         "[106]", "[106]"},
        {"ISO information 84", "NIKON D3", [](nefFile_s& f) { f.makerNote->bytes(nikon::ISOInfo, {84, 0, 0, 0}, kUndefined); },
         "[400]", "[400]"},
        {"ISO information 0", "NIKON D3", [](nefFile_s& f) { f.makerNote->bytes(nikon::ISOInfo, {0, 0, 0, 0}, kUndefined); },
         "[1]", "[1]"},
        {"expanded", "NIKON D3", [](nefFile_s& f) {
             f.makerNote->bytes(nikon::ISOInfo, {0x48, 0, 0, 0, 0x01, 0x01}, kUndefined);
         }, "[1, 200]", "[200]"},
    };
    for (const auto& c : cases) {
        nefFile_s f = small();
        f.model = c.model;
        c.add(f);
        auto p = propertiesOf(f);
        EXPECT_EQ(valueText(p.get(), kNikon, "ISOSetting"), c.setting) << c.what;
        EXPECT_EQ(valueText(p.get(), kExif, "ISOSpeedRatings"), c.exifISO) << c.what;
    }
}

TEST_F(NikonMakerNoteTest, FlashCaptureDataAndStabilization) {
    struct {
        const char* what;
        std::function<void(nefFile_s&)> add;
        const char* dictionary;
        const char* key;
        const char* value;
    } cases[] = {
        {"compensation", [](nefFile_s& f) { f.makerNote->bytes(0x12, {0xFD, 1, 6, 0}, kUndefined); }, kAux,
         "FlashCompensation", "-0.5"},
        {"no divisor", [](nefFile_s& f) { f.makerNote->bytes(0x12, {1, 1, 0, 0}, kUndefined); }, kAux,
         "FlashCompensation", "0"},
        {"flash information", [](nefFile_s& f) {
             f.makerNote->bytes(0xA8, {'0', '1', '0', '3', 0, 0, 0, 0, 0, 0, 6}, kUndefined);
         }, kAux, "FlashCompensation", "-1"},
        {"tag 18 wins", [](nefFile_s& f) {
             f.makerNote->bytes(0x12, {0xFD, 1, 6, 0}, kUndefined);
             f.makerNote->bytes(0xA8, {'0', '1', '0', '3', 0, 0, 0, 0, 0, 0, 6}, kUndefined);
         }, kAux, "FlashCompensation", "-0.5"},
        {"VR on", [](nefFile_s& f) { f.makerNote->ascii(0xAC, "VR-ON"); }, kAux, "ImageStabilization", "3"},
        {"VR off", [](nefFile_s& f) { f.makerNote->ascii(0xAC, "vr - off"); }, kAux, "ImageStabilization", "0"},
        {"VR unknown", [](nefFile_s& f) { f.makerNote->ascii(0xAC, "SPORT"); }, kAux, "ImageStabilization", "-"},
        {"VR record on", [](nefFile_s& f) { f.makerNote->bytes(0x1F, {'0', '1', '0', '0', 1, 0, 0, 0}, kUndefined); },
         kAux, "ImageStabilization", "3"},
        {"VR record off", [](nefFile_s& f) { f.makerNote->bytes(0x1F, {'0', '1', '0', '0', 2, 0, 0, 0}, kUndefined); },
         kAux, "ImageStabilization", "0"},
        {"VR record other", [](nefFile_s& f) { f.makerNote->bytes(0x1F, {'0', '1', '0', '0', 0, 0, 0, 0}, kUndefined); },
         kAux, "ImageStabilization", "-"},
        {"manual focus", [](nefFile_s& f) { f.makerNote->ascii(7, "manual"); }, kAux, "FocusMode", "0"},
        {"single focus", [](nefFile_s& f) { f.makerNote->ascii(7, "AF-S  "); }, kAux, "FocusMode", "1"},
        {"lens range", [](nefFile_s& f) { f.makerNote->rationals(0x84, {{18, 1}, {70, 1}, {35, 10}, {45, 10}}); },
         kAux, "LensInfo", "[18, 70, 3.5, 4.5]"},
        {"zero lens range", [](nefFile_s& f) { f.makerNote->rationals(0x84, {{0, 1}, {0, 1}, {0, 1}, {0, 1}}); },
         kAux, "LensInfo", "-"},
        {"shutter count", [](nefFile_s& f) { f.makerNote->longValue(nikon::ShutterCount, 205); }, kAux, "ImageNumber",
         "205"},
        {"blank serial", [](nefFile_s& f) { f.makerNote->ascii(nikon::SerialNumber, "   "); }, kAux, "SerialNumber", "-"},
    };
    for (const auto& c : cases) {
        nefFile_s f = small();
        c.add(f);
        EXPECT_EQ(valueText(propertiesOf(f).get(), c.dictionary, c.key), c.value) << c.what;
    }

    // Capture data: the rotation record (after the first record) turns the image.
    for (const auto& [degrees, orientation] :
         std::vector<std::pair<int, const char*>>{{450, "6"}, {180, "3"}, {270, "8"}, {360, "1"}}) {
        std::vector<uint8_t> v(22, 0);
        auto record = [&](uint32_t id, std::vector<uint8_t> data) {
            std::vector<uint8_t> h(22, 0);
            for (int i = 0; i < 4; ++i) h[i] = uint8_t(id >> (8 * i));
            const uint32_t size = uint32_t(data.size()) + 4;
            for (int i = 0; i < 4; ++i) h[18 + i] = uint8_t(size >> (8 * i));
            v.insert(v.end(), h.begin(), h.end());
            v.insert(v.end(), data.begin(), data.end());
        };
        record(0x12345678, std::vector<uint8_t>(10, 7));
        record(0x76A43207, {uint8_t(degrees), uint8_t(degrees >> 8), 0, 0});
        nefFile_s f = small();
        f.makerNote->bytes(0xE01, v, kUndefined);
        EXPECT_EQ(valueText(propertiesOf(f).get(), "{TIFF}", "Orientation"), orientation) << degrees;
    }
}

TEST_F(NikonMakerNoteTest, LensDataAndNames) {
    const uint8_t identity[7] = {1, 2, 3, 4, 5, 6, 7};
    bk::Ref<bk::MutableDictionary> nikonLenses = bk::MutableDictionary::create();
    auto candidate = [](const char* name, double a, double b, double c, double d) {
        bk::Ref<bk::Object> items[5] = {bk::String::create(name), bk::Number::create(a), bk::Number::create(b),
                                        bk::Number::create(c), bk::Number::create(d)};
        return bk::Array::create({items[0].get(), items[1].get(), items[2].get(), items[3].get(), items[4].get()});
    };
    nikonLenses->setValue("01 02 03 04 05 06 07 08", bk::Array::create({candidate("Lens 8", 18, 55, 3.5, 5.6).get()}));
    setLensDictionaryLookup([&](const char* key) -> bk::Ref<bk::Dictionary> {
        return std::string(key) == "nikon" ? bk::retained(static_cast<bk::Dictionary*>(nikonLenses.get())) : nullptr;
    });
    struct {
        const char* what;
        std::vector<uint8_t> record;
        const char* distance;
        const char* lensID;
        const char* model;
    } cases[] = {
        {"0100", nikonLensDataRecord("0100", 40, identity), "-", "72623859790382856", "Lens 8"},
        {"0101", nikonLensDataRecord("0101", 40, identity), "0.1", "72623859790382856", "Lens 8"},
        {"0204 enciphered", nikonLensDataRecord("0204", 40, identity, 7302381, 205), "0.1", "72623859790382856", "Lens 8"},
        {"short", std::vector<uint8_t>{'0', '1', '0', '0', 0, 0, 1, 2, 3, 4, 5}, "-", "-", "-"},
    };
    for (const auto& c : cases) {
        nefFile_s f = small();
        f.makerNote->ascii(nikon::SerialNumber, "7302381");
        f.makerNote->longValue(nikon::ShutterCount, 205);
        f.makerNote->bytes(nikon::LensType, {8});
        f.makerNote->bytes(nikon::LensData, c.record, kUndefined);
        auto p = propertiesOf(f);
        EXPECT_EQ(valueText(p.get(), kAux, "FocusDistance"), c.distance) << c.what;
        EXPECT_EQ(valueText(p.get(), kAux, "LensID"), c.lensID) << c.what;
        EXPECT_EQ(valueText(p.get(), kAux, "LensModel"), c.model) << c.what;
        EXPECT_EQ(valueText(p.get(), kNikon, "_Nikon98Tag"), "-") << c.what;
    }
    // Enciphered data without a shutter count give nothing.
    nefFile_s f = small();
    f.makerNote->bytes(nikon::LensData, nikonLensDataRecord("0204", 80, identity, 0, 205), kUndefined);
    EXPECT_EQ(valueText(propertiesOf(f).get(), kAux, "FocusDistance"), "-");
    setLensDictionaryLookup(nullptr);
}

// The lens choice over the Exif focal length, aperture and lens range.
TEST_F(NikonMakerNoteTest, LensNameChoice) {
    auto candidate = [](const char* name, double a, double b, double c, double d) {
        bk::Ref<bk::Object> items[5] = {bk::String::create(name), bk::Number::create(a), bk::Number::create(b),
                                        bk::Number::create(c), bk::Number::create(d)};
        return bk::Array::create({items[0].get(), items[1].get(), items[2].get(), items[3].get(), items[4].get()});
    };
    struct {
        const char* what;
        std::vector<bk::Ref<bk::Array>> candidates;
        double focal, apertureValue;
        const char* name;
    } cases[] = {
        {"two pass, B closer",
         {candidate("X", 10, 10, 2, 2), candidate("A", 30, 40, 4.0, 4.6), candidate("B", 30, 40, 4.4, 4.6)},
         35, 2 * std::log2(4.5), "B or A"},
        {"only A passes", {candidate("X", 10, 10, 2, 2), candidate("A", 30, 40, 4, 4), candidate("B", 50, 60, 4, 4)}, 35,
         2 * std::log2(4.0), "A"},
        {"none passes", {candidate("X", 10, 10, 2, 2), candidate("A", 80, 90, 4, 4), candidate("B", 50, 60, 4, 4)}, 35,
         2 * std::log2(4.0), "X"},
        {"zoom by log-log", {candidate("X", 10, 10, 2, 2), candidate("Zoom", 18, 55, 3.5, 5.6)}, 35, 2 * std::log2(4.5),
         "Zoom"},
    };
    for (const auto& c : cases) {
        bk::Ref<bk::MutableDictionary> lenses = bk::MutableDictionary::create();
        std::vector<bk::Ref<bk::Object>> list(c.candidates.begin(), c.candidates.end());
        lenses->setValue("00 00 00 00 00 00 00 00", bk::Array::create(list));
        setLensDictionaryLookup(
            [&](const char*) -> bk::Ref<bk::Dictionary> { return bk::retained(static_cast<bk::Dictionary*>(lenses.get())); });
        bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
        bk::Ref<bk::MutableDictionary> exif = bk::MutableDictionary::create();
        exif->setValue(kSXImagePropertyExifFocalLength, bk::Number::create(c.focal));
        exif->setValue(kSXImagePropertyExifMaxApertureValue, bk::Number::create(c.apertureValue));
        props->setValue(kSXImagePropertyExifDictionary, exif.get());
        MemoryFile file(std::vector<uint8_t>(16, 0));
        auto* parser = dynamic_cast<CMetadataParserExif*>(CMetadataParserNikon::create(file.stream, props.get(), nullptr));
        bk::Ref<bk::String> name = nikonLensName(parser, 0);
        EXPECT_EQ(name ? name->utf8() : "-", c.name) << c.what;
    }
    // The other makers' keys.
    std::string asked;
    setLensDictionaryLookup([&](const char* key) -> bk::Ref<bk::Dictionary> {
        asked = key;
        return nullptr;
    });
    MemoryFile file(std::vector<uint8_t>(16, 0));
    bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
    auto* parser = dynamic_cast<CMetadataParserExif*>(CMetadataParserNikon::create(file.stream, props.get(), nullptr));
    EXPECT_EQ(olympusLensName(parser, 0x001003), nullptr);
    EXPECT_EQ(asked, "olympus");
    EXPECT_EQ(pentaxLensName(parser, 3 * 256 + 17), nullptr);
    setLensDictionaryLookup(nullptr);
}

TEST_F(NikonMakerNoteTest, AFPointGeometry) {
    struct {
        const char* model;
        const char* mode;
        const char* point;
        metadataAFArea_s area;
    } cases[] = {
        {"NIKON D7000", "Single Area", "C06", {0, 0, 210, 175}},
        {"NIKON D7000", "Single Area", "A01", {-315, 630, 210, 175}},
        {"NIKON D800", "Single Area", "B11", {1836, 309, 221, 189}},
        {"NIKON D600", "Single Area", "C11", {1190, 60, 120, 120}},
        {"NIKON D3100", "Single Area (Wide)", "C06", {0, 0, 640, 288}},
        {"NIKON D3100", "Single Area", "C06", {0, 0, 320, 144}},
        {"NIKON D3100", "Single Area", "A01", {32767, 32767, 0, 0}},
        {"NIKON D300", "Single Area", "C08", {672, 0, 182, 154}},
    };
    for (const auto& c : cases) {
        const std::string text = std::string(c.model) + " " + c.mode;
        uint32_t index = 0;
        while (afPointName(c.model, index) != c.point) ASSERT_FALSE(afPointName(c.model, index++).empty()) << c.point;
        nikonAFGeometry_s g;
        ASSERT_TRUE(afPointRectFromName(c.model, text, index, g)) << c.model << c.point;
        EXPECT_EQ(g.area.centreX, c.area.centreX) << c.model << " " << c.point;
        EXPECT_EQ(g.area.centreY, c.area.centreY) << c.model << " " << c.point;
        EXPECT_EQ(g.area.width, c.area.width) << c.model << " " << c.point;
        EXPECT_EQ(g.area.height, c.area.height) << c.model << " " << c.point;
    }
    nikonAFGeometry_s g;
    EXPECT_FALSE(afPointRectFromName("NIKON Z 6", "NIKON Z 6 Single Area", 0, g));
    EXPECT_EQ(std::string(afPointLayout("NIKON D7000")).size(), 39u * 12);
    EXPECT_EQ(std::string(afPointLayout("NIKON D850")).size(), 51u * 12);
}

TEST_F(NikonMakerNoteTest, AFInfoRecords) {
    auto areasOf = [](const bk::Dictionary* p) {
        const bk::Array* a = arrayInSubDictionary(p, kAux, "AFInfo");
        return a ? a->count() / 5 : 0;
    };
    auto letters = [](const bk::Dictionary* p) {
        std::string s;
        if (const bk::Array* a = arrayInSubDictionary(p, kAux, "AFInfo"))
            for (size_t i = 4; i < a->count(); i += 5) s += a->atAs<bk::String>(i)->utf8();
        return s;
    };
    // AF info of a D70: point 3 (left) selected, the centre focused.
    nefFile_s d70 = small();
    d70.model = "NIKON D70";
    d70.makerNote->bytes(0x88, {0, 3, 0, 1}, kUndefined);
    auto p = propertiesOf(d70);
    EXPECT_EQ(areasOf(p.get()), 5u);
    EXPECT_EQ(letters(p.get()), "fnnsn");
    // A D2X in mode 3 selects nothing.
    nefFile_s d2x = small();
    d2x.model = "NIKON D2X";
    d2x.makerNote->bytes(0x88, {3, 3, 0, 0}, kUndefined);
    EXPECT_EQ(letters(propertiesOf(d2x).get()).find('s'), std::string::npos);

    // AF info 2 of a D800: primary point 1 is byte 0 mask 01 (C06); its focused bit lies in byte 8.
    nefFile_s d850 = small();
    d850.model = "NIKON D800";
    std::vector<uint8_t> info(15, 0);
    info[7] = 1;
    info[8] = 0x01;
    d850.makerNote->bytes(0xB7, info, kUndefined);
    p = propertiesOf(d850);
    EXPECT_EQ(areasOf(p.get()), 51u);
    const std::string l = letters(p.get());
    EXPECT_EQ(l.find('F'), 25u);  // A01..A09, B01..B11, C01..C05, then C06
    // A record of 13 bytes: the points-used bytes past it are skipped, the rest still stands.
    info.resize(13);
    nefFile_s cut = small();
    cut.model = "NIKON D800";
    cut.makerNote->bytes(0xB7, info, kUndefined);
    cut.makerNote->ascii(nikon::Quality, "RAW");
    p = propertiesOf(cut);
    EXPECT_EQ(letters(p.get()).find('F'), 25u);
    EXPECT_EQ(valueText(p.get(), kNikon, "Quality"), "RAW");
}

TEST_F(NikonMakerNoteTest, HighSpeedCropNarrowsTheFrame) {
    struct {
        std::vector<uint16_t> crop;
        bool narrowed;
        int32_t x, y;
        float scale;
    } cases[] = {{{1, 4288, 2848, 4288, 2848, 0, 0}, true, 0, 0, 1.0f},
                 {{1, 4288, 2848, 3216, 2136, 536, 356}, true, 0, 0, 0.75f},
                 {{0, 4288, 2848, 3216, 2136, 536, 356}, false, 0, 0, 1.0f},
                 {{1, 4288, 2848, 3216, 2136, 0, 0}, true, 0, 0, 0.75f}};
    for (const auto& c : cases) {
        bk::Ref<bk::MutableDictionary> props = bk::MutableDictionary::create();
        std::vector<bk::Ref<bk::Object>> numbers;
        for (uint16_t v : c.crop) numbers.push_back(bk::Number::create(int32_t(v)));
        bk::Ref<bk::MutableDictionary> temp = bk::MutableDictionary::create();
        temp->setValue(kMetadataAutoFocusKey, bk::Array::create(numbers));
        props->setValue(kMetadataTemporaryDictionary, temp.get());
        MemoryFile file(std::vector<uint8_t>(16, 0));
        auto* parser = dynamic_cast<CMetadataParserNikon*>(CMetadataParserNikon::create(file.stream, props.get(), nullptr));
        int32_t x = 9, y = 9;
        float w = 4288, h = 2848;
        EXPECT_EQ(parser->autoFocusArea(&x, &y, &w, &h), c.narrowed);
        if (!c.narrowed) continue;
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
        EXPECT_FLOAT_EQ(w, 4288 * c.scale);
        EXPECT_FLOAT_EQ(h, 2848 * c.scale);
    }
}

// The picture-control record: version, name, base name, then the adjustments at 48..57.
std::vector<uint8_t> pictureControl(const char* name, const char* base, uint8_t contrast, uint8_t saturation,
                                    uint8_t toning) {
    std::vector<uint8_t> r(58, 0);
    std::copy_n("0100", 4, r.begin());
    std::copy_n(name, std::strlen(name), r.begin() + 4);
    std::copy_n(base, std::strlen(base), r.begin() + 24);
    for (size_t i = 50; i < 58; ++i) r[i] = 0x80;
    r[51] = contrast;
    r[53] = saturation;
    r[55] = 0xFF;
    r[56] = toning;
    return r;
}

TEST_F(NikonMakerNoteTest, PictureControl) {
    struct {
        const char* what;
        std::function<void(nefFile_s&)> add;
        const char* key;
        const char* value;
    } cases[] = {
        {"standard", [](nefFile_s& f) { f.makerNote->bytes(0x23, pictureControl("STANDARD", "STANDARD", 0x81, 0x80, 0xFF), kUndefined); },
         "PictureStyle", "[Standard, 3, 3]"},
        {"contrast +1", [](nefFile_s& f) { f.makerNote->bytes(0x23, pictureControl("STANDARD", "STANDARD", 0x81, 0x80, 0xFF), kUndefined); },
         "Contrast", "[1, 1, 5]"},
        {"saturation 5", [](nefFile_s& f) { f.makerNote->bytes(0x23, pictureControl("STANDARD", "STANDARD", 0x80, 0x85, 0xFF), kUndefined); },
         "Saturation", "[5, 5, 5]"},
        {"sepia", [](nefFile_s& f) { f.makerNote->bytes(0x23, pictureControl("VIVID", "VIVID", 0x80, 0x80, 0x81), kUndefined); },
         "Monochrome", "[1, 1, 1]"},
        {"custom name", [](nefFile_s& f) { f.makerNote->bytes(0x23, pictureControl("MY OWN", "LANDSCAPE", 0x80, 0x80, 0xFF), kUndefined); },
         "PictureStyle", "[MY OWN, 0, 5]"},
        {"sharpening text", [](nefFile_s& f) { f.makerNote->ascii(6, "med. h"); }, "Sharpness", "[Med. High, 4, 4]"},
        {"tone text", [](nefFile_s& f) { f.makerNote->ascii(0x81, "LOW"); }, "ToneCompensation", "[Low, -2, -2]"},
        {"name tag", [](nefFile_s& f) { f.makerNote->ascii(0xA9, "MONOCHROME"); }, "Monochrome", "[1, 1, 1]"},
        {"long name", [](nefFile_s& f) { f.makerNote->ascii(0xA9, std::string(120, 'A')); }, "PictureStyle", "-"},
        {"short record", [](nefFile_s& f) {
             auto r = pictureControl("STANDARD", "STANDARD", 0x81, 0x80, 0xFF);
             r.resize(57);
             f.makerNote->bytes(0x23, r, kUndefined);
         }, "Contrast", "-"},
    };
    for (const auto& c : cases) {
        nefFile_s f = small();
        c.add(f);
        auto p = propertiesOf(f);
        EXPECT_EQ(valueText(p.get(), kStyle, c.key), c.value) << c.what;
        EXPECT_EQ(valueText(p.get(), nullptr, "{PictStyleSetting}"), "-") << c.what;
    }
    EXPECT_EQ(contrastLevel(3, 5), 5);
    EXPECT_EQ(saturationLevel(6, -3), 0);
    EXPECT_EQ(saturationLevel(11, 2), 5);
}

}  // namespace
