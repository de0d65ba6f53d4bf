// Canon's TIFF-based raws: the CR2 parser's maker values, slices, keys and sRAW test; the CR2 raw image's
// decoding, white balance and firmware value; the PowerShot lens and chromatic-aberration data.

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CObject.h"
#include "core/CTelmoraException.h"
#include "makers/canon/CCanonRawImageParser.h"
#include "makers/canon/CRawImageCanon.h"
#include "makers/canon/tests/CanonTestUtil.h"
#include "testing/Expect.h"
#include "testing/rawkit/Cr2Writer.h"

namespace {

using canon_test::CRecords;
using canon_test::rawPlugin;
using telmora::rawkit::cr2Camera_s;
using telmora::rawkit::cr2File;
using telmora::rawkit::CIfd;
using telmora::rawkit::IfdPtr;

// Checks the CR2 path from file bytes to answers: synthetic camera files are written, read back
// and compared with worked values. Parser tests go through parsed_s, which parses in its
// constructor, so a refused file shows as an exception there. Raw-image tests first store a
// support record under kKey and then open a file whose camera key matches it; the record names the
// class and the offsets it uses. Many tests are tables that start from camera() and change a few
// of its fields for each case.
std::vector<uint16_t> ramp(uint32_t w, uint32_t h, uint32_t bits) {
    std::vector<uint16_t> v(size_t(w) * h);
    // Steps of 37 between neighbours plus 11 per row make a shifted or swapped sample visible. In
    // a ramp 24 wide, sample 24 opens row 1 with 24 * 37 + 11 = 899.
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t((i * 37 + i / w * 11) & ((1u << bits) - 1));
    return v;
}

// A small CR2 of width x height, the active area inside two-sample borders.
cr2Camera_s camera(uint32_t w, uint32_t h) {
    cr2Camera_s c;
    c.model = "Canon EOS 350D DIGITAL";
    // This is 2147484041 in decimal, the form in which the camera key carries it.
    c.modelId = 0x80000189;
    c.sensorWidth = w;
    c.sensorHeight = h;
    c.cropLeft = 2;
    c.cropTop = 2;
    // Right and bottom are inclusive, so w - 3 leaves two samples outside: a width of 24 gives
    // columns 2 to 21, 20 in all.
    c.cropRight = w - 3;
    c.cropBottom = h - 3;
    c.samples = ramp(w, h, 12);
    return c;
}

// Keep bytes as the first member: it is then destroyed last, after the pool has drained, and the
// stream was made on its memory. The parser is a plain pointer for use while this object lives,
// and null when create gives none.
struct parsed_s {
    std::vector<uint8_t> bytes;
    CScopedAutoreleasePool pool;
    CCanonCR2ImageParser* parser = nullptr;
    bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();

    explicit parsed_s(std::vector<uint8_t> file) : bytes(std::move(file)) {
        CStreamRef stream = CStream::createForMemory(bytes.data(), uint32_t(bytes.size()));
        CData* header = CData::dataWithBytes(16, bytes.data());
        parser = static_cast<CCanonCR2ImageParser*>(
            CCanonCR2ImageParser::create(stream, header, nullptr, false, properties.get(), nullptr));
        if (parser) parser->parse();
    }
};

// An ISO of 0 marks words that give no usable speed, and 32 more in the first word doubles the
// result, from 102400 to 204800. Firmware text packs as major * 1000000 + minor * 1000 + patch, so
// 1.0.7 gives 1000007 and a fourth number is dropped. The black-level position follows the version
// and, for version 10, also the count: 1299 gives 479 but 1300 gives 504. A position of -1 means
// none.
TEST(CanonCR2, ShotInfoISOFirmwareAndBlackLevelPositions) {
    struct isoCase_s {
        uint16_t w1, w2;
        uint32_t iso;
    } isos[] = {{0, 480, 102400}, {0, 449, 52321}, {32, 480, 204800}, {65535, 65535, 0}, {0, 1500, 0}};
    for (const isoCase_s& c : isos) EXPECT_EQ(canonShotInfoISO(c.w1, c.w2), c.iso) << c.w1 << " " << c.w2;

    struct firmwareCase_s {
        const char* text;
        int32_t version;
    } firmwares[] = {{"Firmware Version 1.0.7", 1000007}, {"Firmware 1.1", 1001000}, {"Firmware", 0},
                     {"2.0.3.1", 2000003}, {".5", 0}};
    for (const firmwareCase_s& c : firmwares) EXPECT_EQ(canonFirmwareVersion(c.text), c.version) << c.text;

    struct blackCase_s {
        uint16_t version;
        size_t count;
        int32_t position;
    } blacks[] = {{0xFFFD, 600, 264}, {1, 600, 196}, {9, 600, 231}, {8, 600, -1}, {10, 1299, 479}, {10, 1300, 504},
                  {11, 600, 276},     {12, 900, 778}, {15, 600, 326}, {14, 600, 556}, {16, 600, 329}, {17, 600, -1}};
    for (const blackCase_s& c : blacks)
        EXPECT_EQ(canonBlackLevelPosition(c.version, c.count), c.position) << c.version << " " << c.count;
}

TEST(CanonCR2, SlicesAndCameraKey) {
    struct sliceCase_s {
        const char* name;
        uint32_t width;
        std::vector<uint16_t> slices;
        std::vector<uint32_t> expected;  // empty: the parse fails
    } cases[] = {
        {"three slices", 26, {2, 8, 10}, {8, 8, 10}},
        {"widths past the sensor", 24, {2, 8, 10}, {}},
        {"no slice tag: one slice of the sensor", 24, {}, {24}},
        {"zero slices keep the sensor's", 24, {0, 8, 10}, {24}},
    };
    for (const sliceCase_s& c : cases) {
        SCOPED_TRACE(c.name);
        cr2Camera_s cam = camera(c.width, 6);
        cam.slices = c.slices;
        std::vector<uint8_t> file;
        // The tag holds a count, a width and the last width: {2, 8, 10} covers 2 * 8 + 10 = 26
        // samples. Testing for empty first guards the indexing.
        if (c.slices.empty() || uint32_t(c.slices[0] * c.slices[1] + c.slices[2]) == c.width) {
            file = cr2File(cam);
        } else {
            // The data are written with a layout that fits, then the tag is rewritten.
            cam.slices = {1, 12, 12};
            file = cr2File(cam);
            // The words 1, 12, 12 with the low byte first. That layout fits because both cases
            // that reach this branch are 24 wide.
            const std::vector<uint8_t> pattern = {1, 0, 12, 0, 12, 0};
            auto at = std::search(file.begin(), file.end(), pattern.begin(), pattern.end());
            ASSERT_NE(at, file.end());
            for (size_t i = 0; i < 3; ++i) {
                at[2 * i] = uint8_t(c.slices[i]);
                at[2 * i + 1] = uint8_t(c.slices[i] >> 8);
            }
        }
        if (c.expected.empty()) {
            EXPECT_TRUE(throwsTelmora([&] { parsed_s p(file); }));
            continue;
        }
        parsed_s p(file);
        ASSERT_NE(p.parser, nullptr);
        EXPECT_EQ(p.parser->sliceWidths(), c.expected);
        EXPECT_EQ(p.parser->cameraKeyParts(),
                  (std::vector<std::string>{"cr2", "canon", "2147484041", std::to_string(c.width), "6"}));
        EXPECT_FALSE(p.parser->isSRaw());
    }
    // Without the model tag or the sensor record.
    cr2Camera_s bare = camera(24, 6);
    bare.sensorRecord = false;
    std::vector<uint8_t> file = cr2File(bare);
    parsed_s p(file);
    ASSERT_NE(p.parser, nullptr);
    EXPECT_EQ(p.parser->cameraKeyParts()[3], "0");
}

// The active area is the image area of the sensor record with its origin on even columns and rows, the
// default crop the record's borders as they stand; without a sensor record, the whole sensor.
TEST(CanonCR2, ActiveAreaIsTheSensorRecordsImageArea) {
    // Odd left and top borders move inwards: left 3 becomes 4 and top 1 becomes 2, so the
    // inclusive right 22 and bottom 6 leave 22 + 1 - 4 = 19 columns and 6 + 1 - 2 = 5 rows. The
    // case without a record expects a rectangle of zeros.
    struct case_s {
        const char* name;
        bool record;
        uint32_t left, top, right, bottom;  // inclusive borders
        uint32_t x, y, width, height;
    } cases[] = {
        {"even borders", true, 2, 2, 21, 5, 2, 2, 20, 4},
        {"odd left and top", true, 3, 1, 22, 6, 4, 2, 19, 5},
        {"no sensor record", false, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.name);
        cr2Camera_s cam = camera(24, 8);
        cam.sensorRecord = c.record;
        cam.cropLeft = c.left;
        cam.cropTop = c.top;
        cam.cropRight = c.right;
        cam.cropBottom = c.bottom;
        parsed_s p(cr2File(cam));
        ASSERT_NE(p.parser, nullptr);
        const packedRect_s a = p.parser->activeArea();
        EXPECT_EQ(a.x(), c.x);
        EXPECT_EQ(a.y(), c.y);
        EXPECT_EQ(a.width(), c.width);
        EXPECT_EQ(a.height(), c.height);
        if (!c.record) continue;
        const packedRect_s crop = p.parser->defaultCrop();
        EXPECT_EQ(crop.x(), c.left);
        EXPECT_EQ(crop.y(), c.top);
        EXPECT_EQ(crop.width(), c.right + 1 - c.left);
        EXPECT_EQ(crop.height(), c.bottom + 1 - c.top);
    }
}

TEST(CanonCR2, RefusedSensorAndAspectRecords) {
    // Borders are inclusive, so a right border equal to the width is already one past the sensor.
    // The aspect words after the first are width, height, left and top; 0xFFFFFFFF is taken as a
    // negative width.
    struct badCase_s {
        const char* name;
        void (*edit)(cr2Camera_s&);
    } cases[] = {
        {"crop right at the width", [](cr2Camera_s& c) { c.cropRight = c.sensorWidth; }},
        {"crop left past crop right", [](cr2Camera_s& c) { c.cropLeft = c.cropRight + 1; }},
        {"crop bottom at the height", [](cr2Camera_s& c) { c.cropBottom = c.sensorHeight; }},
        {"aspect left at its width", [](cr2Camera_s& c) { c.aspect = {0, 10, 4, 10, 0}; }},
        {"aspect top at its height", [](cr2Camera_s& c) { c.aspect = {0, 10, 4, 0, 4}; }},
        {"aspect negative", [](cr2Camera_s& c) { c.aspect = {0, 0xFFFFFFFF, 4, 0, 0}; }},
    };
    for (const badCase_s& c : cases) {
        SCOPED_TRACE(c.name);
        cr2Camera_s cam = camera(24, 8);
        c.edit(cam);
        EXPECT_TRUE(throwsTelmora([&] { parsed_s p(cr2File(cam)); }));
    }
    cr2Camera_s good = camera(24, 8);
    good.aspect = {0, 20, 6, 2, 1};
    parsed_s p(cr2File(good));
    EXPECT_EQ(p.parser->storedValuePair(), (std::vector<int32_t>{2, 1, 20, 6}));
    const previewRect_s r = p.parser->previewRect();
    EXPECT_DOUBLE_EQ(r.x, 2.0 / 20);  // the crop is 20 x 4
    // The preview rectangle is in fractions of the crop and is not limited to it: 6 rows over a
    // crop of 4 give 1.5.
    EXPECT_DOUBLE_EQ(r.height, 6.0 / 4);
}

// The file-information record names a secondary image in word 8. A size below 18 bytes holds no word 8,
// and the read never passes the entry.
TEST(CanonCR2, FileInformationRecordIsBoundedByItsSizeAndEntry) {
    struct fileInfoCase_s {
        const char* name;
        // Word 0 is the record's own size in bytes; words 0 to 8 take 18. A size that is odd or
        // runs beyond the entry rejects the whole record, even when word 8 is present and set, as
        // in the cases of 19 and 100.
        std::vector<uint16_t> record;
        bool secondary;
    } cases[] = {
        {"word 8 set", {18, 1, 2, 3, 4, 5, 6, 7, 1}, true},
        {"word 8 zero", {18, 1, 2, 3, 4, 5, 6, 7, 0}, false},
        {"size 0 asks for nothing", {0, 1, 2, 3, 4, 5, 6, 7, 1}, false},
        {"size 16 has no word 8", {16, 1, 2, 3, 4, 5, 6, 7, 1}, false},
        {"size past the entry", {40, 1, 2, 3, 4, 5, 6, 7}, false},
        {"odd size", {19, 1, 2, 3, 4, 5, 6, 7, 1}, false},
        {"size of 100", {100, 1, 2, 3, 4, 5, 6, 7, 1}, false},
    };
    for (const fileInfoCase_s& c : cases) {
        SCOPED_TRACE(c.name);
        cr2Camera_s cam = camera(24, 8);
        cam.fileInfo = c.record;
        // Other maker data follow the record, so a read past it would find non-zero words.
        cam.colorBalance = std::vector<uint16_t>(40, 7);
        parsed_s p(cr2File(cam));
        ASSERT_NE(p.parser, nullptr);
        EXPECT_EQ(p.parser->hasSecondaryImage(), c.secondary);
    }
}

TEST(CanonCR2, ShotInfoISOAndExifFallback) {
    // Word 2 at 449 gives the record's own ISO, while 448, or a record too short to hold word 2,
    // falls back to the EXIF value of 400.
    struct case_s {
        std::vector<uint16_t> shot;
        uint32_t iso;
    } cases[] = {{{0, 0, 449}, 52321}, {{0, 0, 448}, 400}, {{0, 0}, 400}, {{0, 0, 480}, 102400}};
    for (const case_s& c : cases) {
        cr2Camera_s cam = camera(24, 8);
        cam.shotInfo = c.shot;
        cam.isoExif = 400;
        parsed_s p(cr2File(cam));
        EXPECT_EQ(p.parser->isoSpeed("IFD0:EXIF"), c.iso) << c.shot.size();
    }
}

// A record of a CR2 class with the as-shot levels at word 1 of the colour-balance record.
bk::Ref<bk::Dictionary> cr2Record(const char* className, std::vector<std::pair<std::string, std::string>> extra = {}) {
    // The list is taken by value so that this entry can be added. Offset 1 skips word 0 of the
    // colour-balance record.
    extra.push_back({"cameraMultipliersOffset", "1"});
    return telmora::testing::cameraRecord({"0"}, className, nullptr, rawPlugin(extra).get());
}

// The parts of the camera key joined by dots, the last two being the sensor size. A test that
// stores a record here must build a 26 x 6 camera, or the key will not match.
const char* const kKey = "cr2.canon.2147484041.26.6";

TEST(CanonCR2, RawImageDecodesSlicesWithItsLevelsAndFirmware) {
    // Declared before the pools, so they drain while the records still exist.
    CRecords records;
    bk::AutoreleasePool values;  // of the answers of valueForKey
    CScopedAutoreleasePool pool;
    records.records[kKey] = cr2Record("CRawImageCanonCR2Base");
    cr2Camera_s cam = camera(26, 6);
    cam.slices = {2, 8, 10};
    // The offset of 1 skips the 6, and the levels become 2 * 1000, 2000 + 2002 and 2 * 1500. Red
    // and blue are doubled because green is the sum of two samples, which keeps the ratios right.
    cam.colorBalance = {6, 1000, 2000, 2002, 1500};
    cam.firmware = "Firmware Version 1.0.7";
    CRawImage* raw = records.open(cr2File(cam));
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->cameraKey(), kKey);
    auto data = raw->unpaddedSensorData();
    ASSERT_EQ(data->width(), 26u);
    ASSERT_EQ(data->height(), 6u);
    size_t differing = 0;
    for (uint32_t y = 0; y < 6; ++y)
        for (uint32_t x = 0; x < 26; ++x) differing += data->row(y)[x] != cam.samples[size_t(y) * 26 + x];
    EXPECT_EQ(differing, 0u);
    // The D60 form of the levels (R, G, G, B): (2R, G + G, 2B).
    EXPECT_EQ(raw->asShotWhiteBalance(), (std::vector<double>{2000, 4002, 3000}));
    bk::Ref<bk::String> name = bk::String::create("firmwareVersion");
    bk::Ref<bk::Object> firmware = raw->valueForKey(name.get());
    auto* number = bk::as<bk::Number>(firmware.get());
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->int64Value(), 1000007);
}

// Some cameras store the colour-balance record as bytes: the same words.
TEST(CanonCR2, ColorBalanceStoredAsBytes) {
    CRecords records;
    CScopedAutoreleasePool pool;
    records.records[kKey] = cr2Record("CRawImageCanonCR2Base");
    cr2Camera_s cam = camera(26, 6);
    cam.slices = {2, 8, 10};
    std::vector<uint8_t> bytes;
    // Each word goes in with its low byte first, so the levels must equal those of the test that
    // stores words.
    for (uint16_t w : std::vector<uint16_t>{6, 1000, 2000, 2002, 1500}) bytes.insert(bytes.end(), {uint8_t(w), uint8_t(w >> 8)});
    IfdPtr maker = CIfd::create();
    maker->bytes(0x4001, bytes, telmora::rawkit::kUndefined);
    CRawImage* raw = records.open(cr2File(cam, maker));
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->asShotWhiteBalance(), (std::vector<double>{2000, 4002, 3000}));
}

// The camera calibration: the red and blue ratios of the reference multipliers ("ccref") to the daylight
// levels, kept only within 0.8..1.25 and rounded to 1/10000.
TEST(CanonCR2, CalibrationFromDaylightLevels) {
    struct case_s {
        // The daylight blue ratio is 1400 / 1000 = 1.4, so a reference of 1.5 gives 1.5 / 1.4 =
        // 1.0714 after rounding. Ratios of 1.26 and 0.79 lie just outside the range, while the
        // bound 1.25 itself is accepted. Red is 2.0 against 2.0 throughout, a factor of 1.
        double refBlue;
        double kb;  // 0: no calibration
    } cases[] = {{1.5, 1.0714}, {1.4 * 1.26, 0}, {1.4 * 0.79, 0}, {1.4 * 1.25, 1.25}};
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.refBlue);
        CRecords records;
        CScopedAutoreleasePool pool;
        bk::Ref<bk::Number> r = bk::Number::create(2.0), g = bk::Number::create(1.0), b = bk::Number::create(c.refBlue);
        bk::Ref<bk::Array> ref = bk::Array::create({r.get(), g.get(), b.get()});
        bk::Ref<bk::Dictionary> properties = bk::Dictionary::create({{"ccref", ref.get()}});
        records.records[kKey] = telmora::testing::cameraRecord(
            {"0"}, "CRawImageCanonCR2Base", properties.get(),
            rawPlugin({{"cameraMultipliersOffset", "1"}, {"daylightMultipliersOffset", "1"}}).get());
        cr2Camera_s cam = camera(26, 6);
        cam.slices = {2, 8, 10};
        // Daylight levels (2000, 1000, 1400) in the D60 form (2R, G + G, 2B).
        cam.colorBalance = {6, 1000, 500, 500, 700};
        CRawImage* raw = records.open(cr2File(cam));
        ASSERT_NE(raw, nullptr);
        const CMatrix m = raw->makerCameraCalibration();
        // Blue out of range drops the whole matrix, although the red factor is a valid 1.
        if (c.kb == 0) {
            EXPECT_FALSE(m.isPresent());
            continue;
        }
        ASSERT_TRUE(m.isPresent());
        EXPECT_DOUBLE_EQ(m[0][0], 1.0);
        EXPECT_DOUBLE_EQ(m[1][1], 1.0);
        EXPECT_DOUBLE_EQ(m[2][2], c.kb);
    }
}

// A truncated raw JPEG raises instead of inventing samples.
TEST(CanonCR2, TruncatedRawDataIsRefused) {
    CRecords records;
    CScopedAutoreleasePool pool;
    records.records[kKey] = cr2Record("CRawImageCanonCR2Base");
    cr2Camera_s cam = camera(26, 6);
    cam.slices = {2, 8, 10};
    std::vector<uint8_t> file = cr2File(cam);
    // Encodes the same camera again on its own to find where its JPEG lies in the file. This needs
    // the writer to give the same bytes both times, which the assertion after the search checks.
    const std::vector<uint8_t> jpeg = telmora::rawkit::cr2RawJpeg(cam);
    auto at = std::search(file.begin(), file.end(), jpeg.begin(), jpeg.end());
    ASSERT_NE(at, file.end());
    file.resize(size_t(at - file.begin()) + jpeg.size() / 2);
    // Refused at the open (what follows the data is gone too) or at the decode, never decoded.
    EXPECT_TRUE(throwsTelmora([&] {
        CRawImage* raw = records.open(file);
        // A null from open raises nothing, so the test would then fail: the refusal has to be an
        // exception.
        if (raw) raw->unpaddedSensorData();
    }));
}

}  // namespace
