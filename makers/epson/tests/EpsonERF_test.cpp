// ERF files of the test-side writer: the "EPSON" maker note, the centred crop, the R-D1 white balance by
// light source and method, the black levels, the preview, the padded 12-bit data against dcraw 9.28 and
// the CFA lookup.

#include <gtest/gtest.h>

#include <cstring>

#include "makers/epson/CEpsonERF.h"
#include "makers/nikon/tests/NikonTestUtil.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "testing/DcrawReference.h"
#include "testing/Expect.h"
#include "testing/Tools.h"
#include "testing/rawkit/ErfWriter.h"
#include "testing/rawkit/SensorLayouts.h"
#include "unpack/CPacked12Unpacker.h"

namespace {

using namespace telmora::rawkit;

erfFile_s erf(uint32_t width, uint32_t height, std::vector<uint16_t>* expected = nullptr) {
    erfFile_s f;
    f.width = width;
    f.height = height;
    const std::vector<uint16_t> samples = testSamples(width, height, 12);
    packed12Options_s options;
    options.paddedGroups = true;
    f.rawData = packPacked12(samples, width, height, options);
    // dcraw wants the unused bytes to be zero.
    for (size_t i = 15; i < f.rawData.size(); i += 16) f.rawData[i] = 0;
    if (expected) *expected = samples;
    f.makerNote->bytes(epson::StoredRect, epson::storedRect(4, 2, uint16_t(width - 8), uint16_t(height - 4), f.order),
                       kUndefined);
    f.makerNote->longValue(epson::CropWidth, width - 40);
    f.makerNote->longValue(epson::CropHeight, height - 28);
    f.makerNote->bytes(epson::WhiteBalance, epson::whiteBalanceRecord(300, 400, f.order), kUndefined);
    f.makerNote->longs(epson::BlackLevels, {63, 64, 64, 66});
    return f;
}

class EpsonFiles : public nikontest::NikonRecordTest {
protected:
    void SetUp() override {
        NikonRecordTest::SetUp();
        installEpsonFamily();
        setRecord("CRawImageEpsonRD1Base", {{"blackLevelSource", "10"}});
    }
    CEpsonERFImageParser* erfParser(CRawImage* raw) { return dynamic_cast<CEpsonERFImageParser*>(raw->parser()); }
};

TEST_F(EpsonFiles, MakerNoteValues) {
    const std::vector<uint8_t> bytes = writeErf(erf(640, 40));
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(lastKey, "erf.epson.R-D1");
    CEpsonERFImageParser* p = erfParser(raw);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->activeArea(), (packedRect_s{packPair(4, 2), packPair(632, 36)}));
    EXPECT_EQ(p->cropOrigin(), (packedRect_s{packPair(16, 12), packPair(600, 12)}));
    const geomRect_t active = raw->activeRect();
    EXPECT_EQ(active.origin.x, 4);
    EXPECT_EQ(active.size.width, 632);
    const geomRect_t crop = raw->cropRect();
    EXPECT_EQ(crop.origin.x, 16);
    EXPECT_EQ(crop.origin.y, 12);
    EXPECT_EQ(p->rawSize(), packPair(640, 40));
    std::vector<uint32_t> wb;
    ASSERT_TRUE(p->wbRecordArrays.get("IFD0:EXIF:MAKERNOTE:WhitePoint", wb));
    EXPECT_EQ(wb, (std::vector<uint32_t>{300, 256, 400}));
}

TEST_F(EpsonFiles, CentredCrop) {
    struct row_s {
        const char* name;
        uint16_t sw, sh;
        uint32_t cw, ch;
        bool throws;
        uint32_t x, y;
    } rows[] = {
        {"3040 x 2024 over 3008 x 2000", 3040, 2024, 3008, 2000, false, 16, 12},
        {"odd difference truncates", 3041, 2025, 3008, 2000, false, 16, 12},
        {"equal", 3008, 2000, 3008, 2000, false, 0, 0},
        {"crop wider", 3000, 2024, 3008, 2000, true, 0, 0},
        {"crop taller", 3040, 1999, 3008, 2000, true, 0, 0},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        erfFile_s f = erf(640, 8);
        f.makerNote->bytes(epson::StoredRect, epson::storedRect(0, 0, r.sw, r.sh, f.order), kUndefined);
        f.makerNote->longValue(epson::CropWidth, r.cw);
        f.makerNote->longValue(epson::CropHeight, r.ch);
        const std::vector<uint8_t> bytes = writeErf(f);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        if (r.throws) {
            EXPECT_TRUE(throwsTelmora([&] { raw->parser()->cropOrigin(); }));
            continue;
        }
        EXPECT_EQ(raw->parser()->cropOrigin(), (packedRect_s{packPair(r.x, r.y), packPair(r.cw, r.ch)}));
    }
}

TEST_F(EpsonFiles, WhiteBalanceFactorsByLightSourceAndMethod) {
    struct row_s {
        const char* name;
        uint16_t lightSource;
        const char* method;
        double red, blue;
    } rows[] = {
        {"light source 2, method 6", 2, "6", 473000, 359000},
        {"light source 2, method 1", 2, "1", 473000, 359000},
        {"daylight, method 6", 1, "6", 550000, 418000},
        {"none, method 4", 0, "4", 550000, 418000},
        {"none, method 3 (V3)", 0, "3", 550000, 418000},
        {"none, method 2", 0, "2", 547624, 448086},
        {"none, method 1", 0, "1", 547624, 448086},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        setRecord("CRawImageEpsonRD1Base", {{"blackLevelSource", "10"}}, {r.method});
        erfFile_s f = erf(640, 8);
        f.lightSource = r.lightSource;
        const std::vector<uint8_t> bytes = writeErf(f);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->asShotWhiteBalance(), (std::vector<double>{300 * r.red, 256.0 * 256000, 400 * r.blue}));
    }
}

TEST_F(EpsonFiles, NoWhiteBalanceRecordNoWhiteBalance) {
    erfFile_s f = erf(640, 8);
    f.makerNote->remove(epson::WhiteBalance);
    const std::vector<uint8_t> bytes = writeErf(f);
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(raw->asShotWhiteBalance().empty());
}

TEST_F(EpsonFiles, BlackLevels) {
    struct row_s {
        const char* name;
        const char* source;
        const char* method;
        bool stored;
        std::vector<double> expected;
    } rows[] = {
        {"method 1: the rounded mean", "10", "1", true, {64, 64, 64, 64}},
        {"method 2: as stored", "10", "2", true, {63, 64, 64, 66}},
        {"another source", "0", "6", true, {64, 64, 64, 64}},
        {"none stored", "10", "6", false, {64, 64, 64, 64}},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        setRecord("CRawImageEpsonRD1Base", {{"blackLevelSource", r.source}}, {r.method});
        erfFile_s f = erf(640, 8);
        if (!r.stored) f.makerNote->remove(epson::BlackLevels);
        const std::vector<uint8_t> bytes = writeErf(f);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->blackLevelOffset(), r.expected);
    }
}

TEST_F(EpsonFiles, MakerNoteNeedsItsHeader) {
    erfFile_s f = erf(640, 8);
    f.makerNoteHeader = {'E', 'P', 'S', 'O', 'M', 0, 1, 0};
    const std::vector<uint8_t> bytes = writeErf(f);
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->parser()->activeArea(), packedRect_s{});
    EXPECT_TRUE(raw->asShotWhiteBalance().empty());
}

TEST_F(EpsonFiles, RecogniserNeedsTheMaker) {
    erfFile_s f = erf(640, 8);
    f.make = "EPSON";
    const std::vector<uint8_t> bytes = writeErf(f);
    EXPECT_EQ(open(bytes), nullptr);
}

TEST_F(EpsonFiles, MakerNotePreview) {
    erfFile_s f = erf(640, 8);
    const std::vector<uint8_t> jpeg = solidJpeg(320, 240);
    f.makerNote->bytes(epson::Preview, jpeg);
    const std::vector<uint8_t> bytes = writeErf(f);
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    auto* p = erfParser(raw);
    ASSERT_EQ(p->previewLength, jpeg.size());
    EXPECT_EQ(std::memcmp(bytes.data() + p->previewOffset, jpeg.data(), jpeg.size()), 0);
    auto t = std::dynamic_pointer_cast<CEmbeddedJPEGThumbnail>(p->embeddedThumbnail(1000));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->jpegOffset, p->previewOffset);
    EXPECT_EQ(t->packedSize(), packPair(320, 240));
}

TEST_F(EpsonFiles, PaddedSamplesEqualDcraw) {
    std::vector<uint16_t> expected;
    const uint32_t w = 640, h = 48;
    const std::vector<uint8_t> bytes = writeErf(erf(w, h, &expected));
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    auto* packed = dynamic_cast<CPacked12Unpacker*>(raw->unpacker().get());
    ASSERT_NE(packed, nullptr);
    EXPECT_TRUE(packed->paddedGroups());
    uint32_t width = 0, height = 0;
    const std::vector<uint16_t> ours = samples(raw, &width, &height);
    EXPECT_EQ(ours, expected);

    TELMORA_EXPECT_EQUALS_DCRAW(bytes, "erf", "packed_load_raw()", ours, width, height);
}

TEST(EpsonCfaColor, Table) {
    struct row_s {
        uint32_t code;
        uint32_t colours[4];
    } rows[] = {
        {0x94949494u, {2, 1, 1, 3}},
        {0x61616161u, {1, 2, 3, 1}},
        {0x49494949u, {1, 3, 2, 1}},
        {0x16161616u, {3, 1, 1, 2}},
    };
    for (const row_s& r : rows)
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(cfaColorAtPosition(r.code, i), r.colours[i]) << r.code << " " << i;
    EXPECT_EQ(cfaColorAtPosition(0x61616161u, 2), 3u);
    EXPECT_TRUE(throwsTelmora([] { cfaColorAtPosition(0x94949494u, 4); }));
    EXPECT_TRUE(throwsTelmora([] { cfaColorAtPosition(0x12345678u, 0); }));
}

}  // namespace
