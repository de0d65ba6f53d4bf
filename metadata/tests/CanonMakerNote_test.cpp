// Canon maker notes into the host's dictionaries: a note copied into DNG private data whose footer names
// where it stood, AF records with negative sizes, and the camera-info lens text bounded by its block.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/makers/CMetadataParserCanon.h"
#include "metadata/tests/MetadataTestUtil.h"
#include "testing/rawkit/Cr2Writer.h"

namespace {

using namespace telmora::metadatatest;

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put16(b, at, uint16_t(v));
    put16(b, at + 2, uint16_t(v >> 16));
}

// A Canon note as it stood at `origin` of its first file: the IFD (model identifier, lens text out of
// line), the text, and the footer "II*\0" with origin.
std::vector<uint8_t> movedNote(uint32_t origin, const std::string& lens) {
    std::vector<uint8_t> n(2 + 2 * 12 + 4, 0);
    put16(n, 0, 2);
    put16(n, 2, 0x0010), put16(n, 4, 4), put32(n, 6, 1), put32(n, 10, 0x80000189);
    put16(n, 14, 0x0095), put16(n, 16, 2), put32(n, 18, uint32_t(lens.size() + 1)), put32(n, 22, origin + 30);
    n.insert(n.end(), lens.begin(), lens.end());
    n.push_back(0);
    n.resize((n.size() + 1) & ~size_t(1), 0);
    const uint8_t footer[4] = {'I', 'I', 0x2A, 0};
    n.insert(n.end(), footer, footer + 4);
    n.resize(n.size() + 4);
    put32(n, n.size() - 4, origin);
    return n;
}

// The private data hold the note with its offsets counted from where it stood: the footer's offset
// moves them by the note's new place in this file.
TEST(CanonMakerNote, NoteInDNGPrivateDataResolvesThroughItsFooter) {
    struct case_s {
        uint32_t origin;
    } cases[] = {{1000}, {60000}, {12}};
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.origin);
        const std::vector<uint8_t> note = movedNote(c.origin, "EF-S18-55mm f/3.5-5.6");
        // "Adobe", 0, "MakN", the big-endian count of what follows, the byte order, the source offset.
        std::vector<uint8_t> privateData(20 + note.size(), 0);
        std::memcpy(privateData.data(), "Adobe\0MakNxxxxII", 16);
        const uint32_t length = uint32_t(note.size() + 6);
        for (int i = 0; i < 4; ++i) privateData[10 + size_t(i)] = uint8_t(length >> (24 - 8 * i));
        for (int i = 0; i < 4; ++i) privateData[16 + size_t(i)] = uint8_t(c.origin >> (24 - 8 * i));
        std::copy(note.begin(), note.end(), privateData.begin() + 20);
        CTiffFile f;
        IfdPtr ifd0 = f.addIfd();
        ifd0->ascii(tag::Make, "Canon").ascii(tag::Model, "Canon EOS 350D DIGITAL");
        ifd0->bytes(tag::DNGVersion, {1, 4, 0, 0}).bytes(tag::DNGPrivateData, privateData);
        bk::Ref<bk::MutableDictionary> props = parseProperties(f.bytes());
        EXPECT_EQ(valueText(props.get(), "{MakerCanon}", "UniqueModelID"), "2147484041");
        EXPECT_EQ(valueText(props.get(), "{MakerCanon}", "LensModel"), "EF-S18-55mm f/3.5-5.6");
        EXPECT_EQ(valueText(props.get(), "{ExifAux}", "LensModel"), "Canon EF-S18-55mm f/3.5-5.6");
    }
}

// A CR2's maker note whose footer says it stood at `origin`: its IFD and value offsets count from there.
// A footer that is no TIFF mark relocates nothing.
TEST(CanonMakerNote, FooterRelocatesTheValueOffsets) {
    struct case_s {
        const char* mark;
        uint32_t origin;
        const char* expected;
    } cases[] = {{"II*", 3000, "EF50mm"}, {"II*", 40, "EF50mm"}, {"IM*", 3000, "-"}};
    for (const case_s& c : cases) {
        SCOPED_TRACE(std::string(c.mark) + " " + std::to_string(c.origin));
        auto build = [&](uint32_t origin) {
            std::vector<uint8_t> n(1000, 0);
            put16(n, 0, 1);
            put16(n, 2, 0x0095), put16(n, 4, 2), put32(n, 6, 7), put32(n, 10, origin + 18);
            std::memcpy(n.data() + 18, "EF50mm", 7);
            std::memcpy(n.data() + 992, c.mark, 3);
            put32(n, 996, origin);
            CTiffFile f;
            IfdPtr exif = CIfd::create();
            exif->makerNote(n);
            f.addIfd()->ascii(tag::Make, "Canon").ascii(tag::Model, "Canon EOS 5D").exif(exif);
            f.headerTail({'C', 'R', 2, 0, 0, 0, 0, 0});
            return f.bytes();
        };
        std::vector<uint8_t> file = build(c.origin);
        const uint8_t text[] = "EF50mm";
        const size_t at = size_t(std::search(file.begin(), file.end(), text, text + 6) - file.begin()) - 18;
        // The note is where the writer put it; its footer names another place.
        ASSERT_NE(at, c.origin);
        bk::Ref<bk::MutableDictionary> props = parseProperties(file);
        EXPECT_EQ(valueText(props.get(), "{MakerCanon}", "LensModel"), c.expected);
    }
}

cr2Camera_s cr2(uint32_t modelId) {
    cr2Camera_s c;
    c.model = "Canon EOS 450D";
    c.modelId = modelId;
    c.sensorWidth = 16;
    c.sensorHeight = 4;
    c.cropRight = 15;
    c.cropBottom = 3;
    c.samples.assign(64, 1);
    return c;
}

// AF record 0x0026: size, mode, N points, valid points, image size, AF image size, then N widths, N
// heights, N x and N y values. A negative size drops the AF data quietly and leaves the rest.
TEST(CanonMakerNote, NegativeAFSizesAreSkippedQuietly) {
    struct case_s {
        const char* name;
        int16_t width;
        uint16_t afImageWidth;
        bool areas;
    } cases[] = {
        {"plain", 80, 4000, true},
        {"negative width", -80, 4000, false},
        {"no AF image size", 80, 0, false},
    };
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.name);
        IfdPtr maker = CIfd::create();
        std::vector<uint16_t> af = {0, 2, 2, 2, 4000, 3000, c.afImageWidth, 3000};
        af.insert(af.end(), {uint16_t(c.width), 80, 90, 90, 0, 100, 0, uint16_t(-100), 1, 0});
        af[0] = uint16_t(2 * af.size());
        maker->shorts(0x0026, af);
        bk::Ref<bk::MutableDictionary> props = parseProperties(cr2File(cr2(0x80000176), maker));
        EXPECT_EQ(valueText(props.get(), "{MakerCanon}", "UniqueModelID"), "2147484022");
        const std::string areas = valueText(props.get(), "{ExifAux}", "AFInfo");
        EXPECT_EQ(areas != "-", c.areas) << areas;
        for (const char* temporary : {"{Temporary}", "{LensInfo}", "{PictStyleSetting}", "{PictStyleNormalized}",
                                      "_SubfileType", "__ExifProperties"})
            EXPECT_EQ(props->get(temporary), nullptr) << temporary;
    }
}

// The camera-info lens text of the model at 0x80000176 begins at byte 2355 of the block: it is read up to
// the block's end, never into the bytes after it, and the lens naming keeps it.
TEST(CanonMakerNote, CameraInfoLensTextEndsWithItsBlock) {
    struct case_s {
        size_t blockSize;
        const char* expected;
    } cases[] = {{2400, "Canon EF-S18-55mm"}, {2360, "Canon EF-S1"}, {2355, ""}};
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.blockSize);
        std::vector<uint8_t> block(c.blockSize, 0);
        const char text[] = "EF-S18-55mm";
        for (size_t i = 0; i < sizeof text && 2355 + i < c.blockSize; ++i) block[2355 + i] = uint8_t(text[i]);
        IfdPtr maker = CIfd::create();
        // What follows the block in the file is more text.
        maker->bytes(0x000D, block, kUndefined).bytes(0x000E, std::vector<uint8_t>(64, 'X'), kUndefined);
        bk::Ref<bk::MutableDictionary> props = parseProperties(cr2File(cr2(0x80000176), maker));
        EXPECT_EQ(valueText(props.get(), "{ExifAux}", "LensModel"), c.expected);
    }
}

}  // namespace
