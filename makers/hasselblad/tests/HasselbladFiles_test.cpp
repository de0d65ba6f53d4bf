// FFF and 3FR files of the test-side writer: recognition, the tags the parsers read, the raw images'
// decoders and answers, the corrections run once on every decoded image (also after a purge and after a
// failure), and the samples against dcraw 9.28.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/CTelmoraException.h"
#include "makers/hasselblad/CHasselbladFFF.h"
#include "makers/nikon/tests/NikonTestUtil.h"
#include "platform/sorvex/PropertyKeys.h"
#include "platform/vm/VirtualMemory.h"
#include "testing/DcrawReference.h"
#include "testing/Expect.h"
#include "testing/ljpeg/LosslessJpegEncoder.h"
#include "testing/rawkit/HasselbladBlocks.h"
#include "testing/rawkit/HasselbladWriter.h"
#include "unpack/CDNGLosslessJpegUnpacker.h"
#include "unpack/CLosslessJpegUnpacker.h"
#include "unpack/CUnpackedUnpacker.h"

namespace {

using namespace telmora::rawkit;
using namespace hasselblad_blocks;

// A source info of a w x h sensor without margins or seam correction.
SourceInfoFields plainInfo(uint32_t w, uint32_t h) {
    // Only the sensor size is set here; kind and margins are cleared below so that the decoded
    // samples come back unchanged and the active area is the whole sensor.
    SourceInfoFields s;
    s.geometry[0] = int32_t(w), s.geometry[1] = int32_t(h);
    // After width and height come the left, right, top and bottom margins. FffSourceInfoAnswers
    // shows the order: margins 1, 3, 2, 4 on 40 x 20 leave an area at (1, 2) of 36 x 14.
    s.geometry[2] = s.geometry[3] = s.geometry[4] = s.geometry[5] = 0;
    s.kind = CHasselbladSourceInfo::kStitchingNone;
    // Nothing follows a kind of none in the block, so the default coefficients have to go together
    // with the kind.
    s.coefficients.clear();
    return s;
}

// Precision stays 16 however few bits the samples use. The predictor matters for the decoder: 8
// marks the pair form, and a 3FR with predictor 1 goes to CLjpgUnpacker instead.
std::vector<uint8_t> jpeg(const std::vector<uint16_t>& samples, uint32_t w, uint32_t h, uint32_t predictor) {
    telmora::ljpeg::EncodeOptions o;
    o.width = w;
    o.height = h;
    o.precision = 16;
    o.predictor = predictor;
    return telmora::ljpeg::encodeLosslessJpeg(samples, o);
}

// The size goes into the file's fields and the packed data here, and into the block through info.
// Nothing compares them, so the caller must pass the same w and h to both.
fffFile_s fff(const SourceInfoFields& info, uint32_t w, uint32_t h) {
    fffFile_s f;
    f.width = w, f.height = h;
    f.sourceInfo = block(info);
    // Packed in the order f has at this moment. Setting f.order afterwards does not repack these
    // bytes, so a test that does so must not compare samples.
    f.rawData = packSamples(testSamples(w, h, 12), w, h, 16, f.order);
    return f;
}

// A calibration block of a w x h sensor cropped by (1, 1) on every side, with nothing to correct.
CalibrationFields plainCalibration(uint16_t w, uint16_t h) {
    CalibrationFields c;
    c.width = w, c.height = h;
    // The crop holds edges, not margins: left, top, right, bottom, the last two one past the end.
    // For 64 x 16 this is 1, 1, 63, 15, a crop of 62 x 14.
    c.crop[0] = c.crop[1] = 1, c.crop[2] = uint16_t(w - 1), c.crop[3] = uint16_t(h - 1);
    return c;
}

// Uncompressed and without a calibration block. Until a test assigns one, the parser has no
// header, the camera key ends in 0 and no calibration runs.
threeFrFile_s threeFr(uint32_t w, uint32_t h) {
    threeFrFile_s f;
    f.width = w, f.height = h;
    f.compression = 1;
    f.rawData = packSamples(testSamples(w, h, 12), w, h, 16, f.order);
    return f;
}

// Takes a test from a description of a file to an opened raw image. A test changes the fields it
// is about in a fffFile_s or threeFrFile_s and calls openFff or open3fr, which write the file,
// keep its bytes in a member and open it. The dcraw comparison reads the same bytes again after
// the open.
class HasselbladFiles : public nikontest::NikonRecordTest {
protected:
    void SetUp() override {
        NikonRecordTest::SetUp();
        installHasselbladFamily();
        // Each test starts with the FFF record; open3fr sets the 3FR one itself.
        setRecord("CRawImageHasselbladFFFBase");
    }
    CRawImage* openFff(const fffFile_s& f) {
        bytes = writeFff(f);
        return open(bytes);
    }
    CRawImage* open3fr(const threeFrFile_s& f) {
        // The entries of record3fr go into the record before the file is opened, so a test has to
        // fill them before this call.
        setRecord("CRawImageHasselblad3FRBase", record3fr);
        bytes = write3fr(f);
        return open(bytes);
    }
    // Gives null when the image's parser is not an FFF one. The tests use the result at once, so
    // they assert first that the open gave an image.
    static CHasselbladFFFImageParser* fffOf(CRawImage* raw) { return dynamic_cast<CHasselbladFFFImageParser*>(raw->parser()); }
    static CHasselblad3FRImageParser* threeFrOf(CRawImage* raw) {
        return dynamic_cast<CHasselblad3FRImageParser*>(raw->parser());
    }
    // Copies row by row and takes width() samples of each, so that padding between rows never gets
    // into the comparison with a packed vector.
    static std::vector<uint16_t> copyOf(const CSensorData& d) {
        std::vector<uint16_t> out;
        for (uint32_t y = 0; y < d.height(); ++y) out.insert(out.end(), d.row(y), d.row(y) + d.width());
        return out;
    }
    std::vector<uint8_t> bytes;
    std::vector<std::pair<std::string, std::string>> record3fr;
};

// ---- FFF ----

TEST_F(HasselbladFiles, FffDataFromTheTagOrFromTheStrips) {
    // The same image is stored twice: uncompressed behind the raw data tag, then as a JPEG in the
    // strips. stripData() and the unpacker must follow the place of the data, and both ways must
    // return the same samples.
    const uint32_t w = 64, h = 16;
    const std::vector<uint16_t> expected = testSamples(w, h, 12);
    for (bool tag : {true, false}) {
        SCOPED_TRACE(tag);
        fffFile_s f = fff(plainInfo(w, h), w, h);
        f.rawDataTag = tag;
        // Predictor 1 in an FFF's strips still goes to CHasselbladUnpacker, unlike in a 3FR, where
        // the scan header decides. That unpacker therefore has to read both forms.
        if (!tag) f.rawData = jpeg(expected, w, h, 1);
        CRawImage* raw = openFff(f);
        ASSERT_NE(raw, nullptr);
        // The last part is the model number of the source info block, 3 by default; without a
        // usable block it is 0, as the next test shows.
        EXPECT_EQ(lastKey, "fff.hasselblad.3");
        EXPECT_EQ(fffOf(raw)->stripData(), !tag);
        CUnpackerRef u = raw->unpacker();
        if (tag)
            EXPECT_NE(dynamic_cast<CUnpackedUnpacker*>(u.get()), nullptr);
        else
            EXPECT_NE(dynamic_cast<CHasselbladUnpacker*>(u.get()), nullptr);
        EXPECT_EQ(samples(raw), expected);
    }
}

// A source info that can't be used must not fail the parse. The block is ignored if its tag has
// the type UNDEFINED, although its bytes are good, and also if the bytes themselves don't parse.
TEST_F(HasselbladFiles, FffWithoutUsableSourceInfo) {
    const uint32_t w = 32, h = 8;
    struct row_s {
        const char* what;
        uint16_t type;
        bool valid;
    } rows[] = {{"UNDEFINED tag", kUndefined, true}, {"broken block", kByte, false}};
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.what);
        fffFile_s f = fff(plainInfo(w, h), w, h);
        f.sourceInfoType = r.type;
        // Cutting the block to 40 bytes makes it end inside its fields, and a block that ends
        // early gives no source info.
        if (!r.valid) f.sourceInfo.resize(40);
        bytes = writeFff(f);
        CStreamRef s = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
        // The parser is driven directly, without a raw image. It starts with the one reference
        // from new, which release() gives back at the end of the row.
        auto* p = new CHasselbladFFFImageParser(s, false, properties.get(), nullptr);
        p->parse();
        // Each answer that would come from the source info now has its empty form: size 0, an
        // empty crop, no values. None of them throws, so a caller has to test for the empty form.
        EXPECT_EQ(p->sourceInfo(), nullptr);
        EXPECT_EQ(p->rawSize(), 0u);
        EXPECT_EQ(p->defaultCrop(), packedRect_s{});
        EXPECT_TRUE(p->sourceInfoValues().empty());
        CTagValueParser<unsigned int> reader;
        EXPECT_TRUE(p->makerArrayAsDoubles(CHasselbladFFFImageParser::kSourceInfoKey, reader, 3).empty());
        EXPECT_EQ(p->cameraKeyParts(), (std::vector<std::string>{"fff", "hasselblad", "0"}));
        p->release();
    }
}

// A host's set-up opens no value pool: the values the parse adds from the source info belong to the
// properties alone.
TEST(HasselbladParse, SourceInfoValuesOwnedByThePropertiesWithoutAValuePool) {
    // A precondition of the count below: a pool open here could hold references of its own, and a
    // retain count of 1 would no longer show that the dictionary is the one owner.
    ASSERT_EQ(bk::AutoreleasePool::current(), nullptr);
    CScopedAutoreleasePool pool;
    const std::vector<uint8_t> bytes = writeFff(fff(plainInfo(40, 20), 40, 20));
    CStreamRef s = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
    bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
    auto* p = new CHasselbladFFFImageParser(s, false, properties.get(), nullptr);
    p->parse();
    // The parser goes before the counting, so that a reference it still held can't be taken for a
    // leak.
    p->release();
    const std::pair<const char*, const char*> added[] = {
        {kSXImagePropertyTIFFDictionary, kSXImagePropertyTIFFOrientation},
        {kSXImagePropertyExifDictionary, kSXImagePropertyExifISOSpeedRatings},
        {kSXImagePropertyExifDictionary, kSXImagePropertyExifExposureTime},
        {kSXImagePropertyExifDictionary, kSXImagePropertyExifFNumber},
        {kSXImagePropertyExifDictionary, kSXImagePropertyExifApertureValue},
        {kSXImagePropertyExifDictionary, kSXImagePropertyExifFocalLength},
    };
    for (const auto& [dictionary, key] : added) {
        SCOPED_TRACE(key);
        const bk::Dictionary* d = properties->getDictionary(dictionary);
        ASSERT_NE(d, nullptr);
        ASSERT_NE(d->get(key), nullptr);
        // Exactly 1 is the dictionary's own reference. A value that was created, put in and not
        // released by the parse would show 2.
        EXPECT_EQ(d->get(key)->retainCount(), 1u);
    }
}

TEST_F(HasselbladFiles, FffSourceInfoAnswers) {
    const uint32_t w = 40, h = 20;
    SourceInfoFields info = plainInfo(w, h);
    // Left 1, right 3, top 2, bottom 4. The active area therefore starts at (1, 2) and measures 40
    // - 1 - 3 = 36 by 20 - 2 - 4 = 14.
    info.geometry[2] = 1, info.geometry[3] = 3, info.geometry[4] = 2, info.geometry[5] = 4;
    info.iso = 400;
    CRawImage* raw = openFff(fff(info, w, h));
    ASSERT_NE(raw, nullptr);
    CHasselbladFFFImageParser* p = fffOf(raw);
    EXPECT_EQ(p->activeArea(), (packedRect_s{packPair(1, 2), packPair(36, 14)}));
    EXPECT_EQ(raw->isoSpeed(), 400u);
    EXPECT_DOUBLE_EQ(raw->exposureTime(), 1.0 / 125);
    EXPECT_EQ(raw->asShotWhiteBalance(), (std::vector<double>{2.0, 1.0, 1.5}));
    // Black 256 at ISO 400, four times.
    EXPECT_EQ(raw->measuredBlackNoise(), std::vector<double>(4, p->sourceInfo()->blackLevel()));
    // Odd column, even row.
    EXPECT_EQ(raw->cfaPattern(), 0x61616161u);
}

// A single stored value counts for the four channels and four values are taken as they stand. A
// count that fits neither, here two, is dropped as a whole and gives zeros, the same as no tag; it
// does not fail the open.
TEST_F(HasselbladFiles, FffBlackLevelOfTheRawIFD) {
    const uint32_t w = 32, h = 8;
    struct row_s {
        std::vector<uint16_t> stored;
        std::vector<double> offset;
    } rows[] = {
        {{}, {0, 0, 0, 0}},
        {{5}, {5, 5, 5, 5}},
        {{1, 2}, {0, 0, 0, 0}},
        {{1, 2, 3, 4}, {1, 2, 3, 4}},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.stored.size());
        fffFile_s f = fff(plainInfo(w, h), w, h);
        f.rawDataTag = false;
        f.rawData = jpeg(testSamples(w, h, 12), w, h, 1);
        f.blackLevel = r.stored;
        CRawImage* raw = openFff(f);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->blackLevelOffset(), r.offset);
    }
}

// The source info only fills gaps in the host's properties. With no orientation stored, the
// rotation of 270 degrees becomes orientation 8; a stored 3 stays, although the block still says
// 270.
TEST_F(HasselbladFiles, FffHostPropertiesFillWhatIsMissing) {
    const uint32_t w = 32, h = 8;
    struct row_s {
        const char* what;
        std::optional<uint16_t> stored;
        int64_t orientation;
    } rows[] = {{"none stored: 270 degrees", std::nullopt, 8}, {"stored kept", 3, 3}};
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.what);
        // Fresh properties for each row: an orientation left by the row before would count as
        // present and hide whether this row fills it.
        properties = bk::MutableDictionary::create();
        // Big-endian, as the cameras write them (the metadata layer reads the date so).
        SourceInfoFields info = plainInfo(w, h);
        info.big = true;
        // Section version 7 is new enough for the rotation but gives no ISO, exposure or other
        // capture values, so this part looks at the orientation and the date alone.
        info.version = 7;
        info.rotation = 270.0f;
        fffFile_s f = fff(info, w, h);
        f.order = ByteOrder::big;
        f.orientation = r.stored;
        ASSERT_NE(openFff(f), nullptr);
        const bk::Dictionary* tiff = properties->getDictionary(kSXImagePropertyTIFFDictionary);
        ASSERT_NE(tiff, nullptr);
        const bk::Number* o = bk::as<bk::Number>(tiff->get(kSXImagePropertyTIFFOrientation));
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->int64Value(), r.orientation);
        const bk::String* date = bk::as<bk::String>(tiff->get(kSXImagePropertyTIFFDateTime));
        ASSERT_NE(date, nullptr);
        EXPECT_EQ(date->utf8(), "2014:03:04 05:06:07");
    }
    // Version 14 also gives ISO, exposure, aperture and focal length.
    properties = bk::MutableDictionary::create();
    ASSERT_NE(openFff(fff(plainInfo(w, h), w, h)), nullptr);
    const bk::Dictionary* exif = properties->getDictionary(kSXImagePropertyExifDictionary);
    ASSERT_NE(exif, nullptr);
    auto number = [&](const char* key) {
        const bk::Number* n = bk::as<bk::Number>(exif->get(key));
        // A missing key becomes -1, which none of the expected values equals, so it shows as a
        // failed comparison and not as a null access.
        return n ? n->doubleValue() : -1.0;
    };
    EXPECT_EQ(number(kSXImagePropertyExifISOSpeedRatings), 400.0);
    EXPECT_DOUBLE_EQ(number(kSXImagePropertyExifExposureTime), 1.0 / 125);
    EXPECT_DOUBLE_EQ(number(kSXImagePropertyExifFNumber), 5.6);
    // The aperture value is logarithmic, 2 log2 of the f-number: 5.6 gives about 4.97.
    EXPECT_DOUBLE_EQ(number(kSXImagePropertyExifApertureValue), 2 * std::log2(5.6));
    EXPECT_DOUBLE_EQ(number(kSXImagePropertyExifFocalLength), 80.0);
}

// Seam kind 3 with one coefficient 10 raises the right half's black samples by 5; stitched twice they
// would reach 10.
TEST_F(HasselbladFiles, FffStitchesEveryDecodedImageOnce) {
    const uint32_t w = 1024, h = 600;  // large enough for purgeable storage
    SourceInfoFields info = plainInfo(w, h);
    info.kind = CHasselbladSourceInfo::kStitchingByRow;
    info.count = 0;
    info.coefficients = {10.0};
    fffFile_s f = fff(info, w, h);
    // Black samples show a repeated run at once. The right half goes 0, 5, 10, while the left half
    // would fall below 0 and is stored as 0 however often it runs, so the right half carries the
    // test.
    f.rawData.assign(size_t(w) * h * 2, 0);
    CRawImage* raw = openFff(f);
    ASSERT_NE(raw, nullptr);
    auto* image = dynamic_cast<CRawImageHasselbladFFFBase*>(raw);
    ASSERT_NE(image, nullptr);
    // Asking for the data is what decodes and stitches it when no decoded image is there, so this
    // helper serves as the trigger as well as the check. Column w / 2 is the first one right of
    // the seam.
    auto expectStitchedOnce = [&](const char* when) {
        SCOPED_TRACE(when);
        auto data = raw->unpaddedSensorData();
        EXPECT_TRUE(image->stitched());
        EXPECT_EQ(data->row(0)[0], 0);
        EXPECT_EQ(data->row(h - 1)[w - 1], 5);
        EXPECT_EQ(data->row(h / 2)[w / 2], 5);
    };
    expectStitchedOnce("decoded");
    // Preparing black levels works on the decoded image and may be asked for again; neither call
    // may start a second correction.
    EXPECT_TRUE(raw->prepareBlackLevels());
    EXPECT_TRUE(raw->prepareBlackLevels());
    expectStitchedOnce("black levels prepared twice");

    // Storage can be discarded only while nobody has access to it, so the access ends first. The
    // count of at least 1 proves that this image was really purged; with a smaller, unpurgeable
    // one the steps below would test nothing.
    raw->endSensorDataAccess();
    EXPECT_GE(vm::simulateDiscardAll(), 1u);
    // Access is granted again although the contents are gone. The loss shows in the unpack state
    // going back to 0 and in the cleared stitched flag; if the flag stayed set, the next decoded
    // image would be left uncorrected.
    EXPECT_TRUE(raw->beginSensorDataAccess());
    EXPECT_EQ(raw->unpackState(), 0);
    EXPECT_FALSE(image->stitched());
    expectStitchedOnce("decoded again after a purge");
    raw->dropSensorData();
    expectStitchedOnce("decoded again after a drop");
    // The padded view must show the corrected samples too, since a caller may ask for either one.
    EXPECT_EQ(raw->paddedSensorData()->row(0)[w - 1], 5);
}

// ---- 3FR ----

TEST_F(HasselbladFiles, ThreeFrRecognisedByItsMake) {
    // The make is compared with its case: the same words in capitals or in small letters are
    // refused, and create() then returns null without throwing.
    struct row_s {
        const char* make;
        bool recognised;
    } rows[] = {{"Hasselblad", true}, {"Backs by Imacon", true}, {"HASSELBLAD", false}, {"imacon", false}};
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.make);
        threeFrFile_s f = threeFr(32, 8);
        f.make = r.make;
        bytes = write3fr(f);
        CStreamRef s = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
        CImageParser* p = CHasselblad3FRImageParser::create(s, nullptr, nullptr, false, properties.get(), nullptr);
        EXPECT_EQ(p != nullptr, r.recognised);
    }
}

// The scale is the seventh value divided by 256, so 384 gives 1.5. With fewer than seven values,
// or no tag, the answer is -1, which callers have to tell from a real scale.
TEST_F(HasselbladFiles, ThreeFrScale) {
    struct row_s {
        const char* what;
        std::vector<uint32_t> values;
        double scale;
    } rows[] = {{"six values", {0, 0, 0, 0, 0, 0}, -1.0}, {"384 seventh", {0, 0, 0, 0, 0, 0, 384}, 1.5}, {"none", {}, -1.0}};
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.what);
        threeFrFile_s f = threeFr(32, 8);
        f.scale = r.values;
        CRawImage* raw = open3fr(f);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(threeFrOf(raw)->calibrationScale(), r.scale);
    }
}

// The active area is the crop grown by 8 on each side, or the crop itself if one grown edge would
// leave the sensor. On 40 x 24 the first row grows to (2, 1)-(38, 23), that is 36 x 22. In the
// second, 7 - 8 is negative; in the third, 18 + 8 = 26 passes 24. Neither is clipped to a partly
// grown area. The default crop stays ungrown throughout.
TEST_F(HasselbladFiles, ThreeFrGeometryFromTheCalibrationHeader) {
    struct row_s {
        const char* what;
        uint16_t crop[4];
        packedRect_s active;
    } rows[] = {
        {"grown by 8", {10, 9, 30, 15}, {packPair(2, 1), packPair(36, 22)}},
        {"would start at a negative column", {7, 9, 30, 15}, {packPair(7, 9), packPair(23, 6)}},
        {"would end past the bottom", {10, 9, 30, 18}, {packPair(10, 9), packPair(20, 9)}},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.what);
        CalibrationFields c = plainCalibration(40, 24);
        std::memcpy(c.crop, r.crop, sizeof c.crop);
        threeFrFile_s f = threeFr(40, 24);
        f.calibration = calibrationBlock(c);
        CRawImage* raw = open3fr(f);
        ASSERT_NE(raw, nullptr);
        CHasselblad3FRImageParser* p = threeFrOf(raw);
        ASSERT_NE(p->calibrationHeader(), nullptr);
        // The last key part is 5 with a calibration header and 0 without one, as the end of this
        // test shows.
        EXPECT_EQ(lastKey, "3fr.hasselblad.5");
        EXPECT_EQ(p->rawSize(), packPair(40, 24));
        EXPECT_EQ(p->activeArea(), r.active);
        EXPECT_EQ(p->defaultCrop(), (packedRect_s{packPair(r.crop[0], r.crop[1]),
                                                  packPair(uint32_t(r.crop[2] - r.crop[0]), uint32_t(r.crop[3] - r.crop[1]))}));
    }
    // Without a header the parser has no active area; the raw image takes the whole sensor.
    CRawImage* raw = open3fr(threeFr(40, 24));
    ASSERT_NE(raw, nullptr);
    // The two questions differ without a header: the active area throws, while the default crop
    // falls back to the full size. Code that may meet such a file should ask the raw image, whose
    // effective rectangle covers the sensor.
    EXPECT_TRUE(throwsTelmora([&] { threeFrOf(raw)->activeArea(); }));
    EXPECT_EQ(threeFrOf(raw)->defaultCrop(), (packedRect_s{0, packPair(40, 24)}));
    EXPECT_EQ(raw->effectiveActiveRect().size.width, 40);
    EXPECT_EQ(threeFrOf(raw)->cameraKeyParts(), (std::vector<std::string>{"3fr", "hasselblad", "0"}));
}

TEST_F(HasselbladFiles, ThreeFrGainMap) {
    const uint16_t gw = 4, gh = 3;
    std::vector<uint8_t> map;
    // Entry i is the byte pair i, 0x10 + i, so a swapped byte order or a shifted row shows in the
    // value. The last entry, row 2 column 3, is i = 11: bytes 0x0B, 0x1B, read as 0x1B0B.
    for (uint32_t i = 0; i < uint32_t(gw) * gh; ++i) map.push_back(uint8_t(i)), map.push_back(uint8_t(0x10 + i));
    // The size is stored height first. 4 x 3 entries of two bytes need 24 bytes; 23 bytes, a size
    // of zero or data running past the end of the file give no map, but the file still opens.
    struct row_s {
        const char* what;
        size_t bytes;
        uint16_t size[2];
        bool truncatedFile;
        bool present;
    } rows[] = {
        {"whole", map.size(), {gh, gw}, false, true},
        {"one byte short", map.size() - 1, {gh, gw}, false, false},
        {"no size", map.size(), {0, 0}, false, false},
        {"cut short by the end of the file", map.size(), {gh, gw}, true, false},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.what);
        threeFrFile_s f = threeFr(32, 8);
        f.gainMap.assign(map.begin(), map.begin() + long(r.bytes));
        f.gainMapSize[0] = r.size[0], f.gainMapSize[1] = r.size[1];
        bytes = write3fr(f);
        if (r.truncatedFile) {
            // The map is the last data written before the padding: cut the file inside it.
            auto at = std::search(bytes.begin(), bytes.end(), map.begin(), map.end());
            ASSERT_NE(at, bytes.end());
            // Five bytes of the map remain, so its tag still promises 24 bytes that the file no
            // longer holds.
            bytes.resize(size_t(at - bytes.begin()) + 5);
        }
        // The file is opened here without open3fr, which would write it anew and undo the cut.
        setRecord("CRawImageHasselblad3FRBase");
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        std::shared_ptr<CSensorData> g = threeFrOf(raw)->calibrationGainMap();
        EXPECT_EQ(g != nullptr, r.present);
        if (g) {
            EXPECT_EQ(g->width(), gw);
            EXPECT_EQ(g->height(), gh);
            EXPECT_EQ(g->row(2)[3], 0x1B0B);
        }
    }
    // A map of 2^20 bytes or more fails the parse.
    threeFrFile_s f = threeFr(32, 8);
    f.gainMap.assign(CHasselblad3FRImageParser::kGainMapLimit, 0);
    // The parse may fail by an exception or by giving no image; throwing on null lets one check
    // accept both.
    EXPECT_TRUE(throwsTelmora([&] {
        if (!open3fr(f)) throwTelmoraException();
    }));
}

// For compression 7 the scan header chooses: predictor 8 gives the pair decoder, predictor 1 the
// ordinary one. Compression 1 is read as plain samples. An unknown compression still opens but has
// no unpacker, so callers must be ready for null.
TEST_F(HasselbladFiles, ThreeFrDecoderByScanHeader) {
    const uint32_t w = 64, h = 16;
    const std::vector<uint16_t> expected = testSamples(w, h, 12);
    struct row_s {
        uint16_t compression;
        uint32_t predictor;
    } rows[] = {{7, 1}, {7, 8}, {1, 0}, {32773, 0}};
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.compression * 10 + r.predictor);
        threeFrFile_s f = threeFr(w, h);
        f.compression = r.compression;
        if (r.compression == 7) f.rawData = jpeg(expected, w, h, r.predictor);
        // The header has nothing to correct, so the samples must come back exactly as stored even
        // though a calibration block is present.
        f.calibration = calibrationBlock(plainCalibration(w, h));
        CRawImage* raw = open3fr(f);
        ASSERT_NE(raw, nullptr);
        CUnpackerRef u = raw->unpacker();
        if (r.compression == 32773) {
            EXPECT_EQ(u, nullptr);
            continue;
        }
        if (r.predictor == 8) {
            EXPECT_NE(dynamic_cast<CHasselbladUnpacker*>(u.get()), nullptr);
        } else if (r.predictor == 1) {
            EXPECT_NE(dynamic_cast<CLjpgUnpacker*>(u.get()), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<CUnpackedUnpacker*>(u.get()), nullptr);
        }
        EXPECT_EQ(samples(raw), expected);
    }
}

TEST_F(HasselbladFiles, ScanHeaderProbe) {
    // SOI, a DHT-like segment, SOS with one component and the predictor byte.
    auto stream = [](const std::vector<uint8_t>& sos) {
        // The second 0xFF before 0xC4 is a fill byte, which the probe has to skip. The segment
        // length 4 counts its own two bytes, so two bytes of payload follow and the scan marker
        // starts at offset 9.
        static const uint8_t head[9] = {0xFF, 0xD8, 0xFF, 0xFF, 0xC4, 0x00, 0x04, 0x00, 0x00};
        std::vector<uint8_t> b(64, 0);
        std::copy(std::begin(head), std::end(head), b.begin());
        std::copy(sos.begin(), sos.end(), b.begin() + 9);
        return b;
    };
    // A scan header has the length 2 Ns + 6, with two bytes per component before the predictor.
    // With one component that is 8, and the predictor is the byte at index 7 of these lists. The
    // four-component row has the right length, 14, and a predictor of 8, and is refused for its
    // component count alone.
    struct row_s {
        const char* what;
        std::vector<uint8_t> bytes;
        bool pairs;
    } rows[] = {
        {"predictor 8", stream({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00}), true},
        {"predictor 1", stream({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00}), false},
        {"length not 2 Ns + 6", stream({0xFF, 0xDA, 0x00, 0x0A, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00}), false},
        {"four components", stream({0xFF, 0xDA, 0x00, 0x0E, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0}), false},
        {"segment over 255", stream({0xFF, 0xE0, 0x01, 0x02}), false},
        {"no start marker", std::vector<uint8_t>(64, 0xFF), false},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(CRawImageHasselblad3FRBase::scanNamesPairPredictor(r.bytes.data(), r.bytes.size()), r.pairs);
    }
    // Too near the end of the buffer.
    const std::vector<uint8_t> b = stream({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00});
    // The header ends at byte 19, so 20 bytes do hold the predictor, at offset 16. The probe still
    // answers no, as it wants more room behind the marker than this and doesn't read up to the
    // last byte.
    EXPECT_FALSE(CRawImageHasselblad3FRBase::scanNamesPairPredictor(b.data(), 20));
}

// The raw IFD's WhiteLevel, else the sensor maximum (the default white level here) times 1.0.
TEST_F(HasselbladFiles, WhiteLevelFromTag) {
    struct row_s {
        bool threeFr;
        std::optional<uint32_t> stored;
        double value;
    } rows[] = {{true, 4000, 4000.0}, {true, std::nullopt, 65535.0}, {false, 16383, 16383.0}, {false, std::nullopt, 65535.0}};
    for (const row_s& r : rows) {
        // Numbers the four rows 0 to 3: the format counts 2 and a stored level counts 1.
        SCOPED_TRACE(r.threeFr * 2 + r.stored.has_value());
        CRawImage* raw = nullptr;
        if (r.threeFr) {
            threeFrFile_s f = threeFr(32, 8);
            f.whiteLevel = r.stored;
            raw = open3fr(f);
        } else {
            fffFile_s f = fff(plainInfo(32, 8), 32, 8);
            f.rawDataTag = false;
            f.rawData = jpeg(testSamples(32, 8, 12), 32, 8, 1);
            f.whiteLevel = r.stored;
            raw = openFff(f);
        }
        ASSERT_NE(raw, nullptr);
        bk::Ref<bk::String> key = bk::String::create("whiteLevelFromTag");
        // The level is read by its key, as a host would do it, and has to arrive as a number;
        // another type fails the assertion below.
        bk::Ref<bk::Object> v = raw->valueForKey(key.get());
        const bk::Number* n = bk::as<bk::Number>(v.get());
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->doubleValue(), r.value);
        EXPECT_EQ(raw->whiteLevelThresholdMultiplier(), 1.0);
    }
}

// With no calibration header there is nothing to calibrate, and seam correction runs only if the
// record asks for it. The two flags are separate: stitching must not make the image count as
// calibrated.
TEST_F(HasselbladFiles, ThreeFrWithoutHeaderOnlyStitchesWhenAsked) {
    const uint32_t w = 64, h = 16;
    const std::vector<uint16_t> stored = testSamples(w, h, 12);
    for (bool stitch : {false, true}) {
        SCOPED_TRACE(stitch);
        // The entry from one turn must not reach the next, so the list is emptied before it is
        // filled.
        record3fr.clear();
        if (stitch) record3fr = {{"requireStiching", "true"}};
        CRawImage* raw = open3fr(threeFr(w, h));
        ASSERT_NE(raw, nullptr);
        auto* image = dynamic_cast<CRawImageHasselblad3FRBase*>(raw);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->requireStiching(), stitch);
        auto data = raw->unpaddedSensorData();
        EXPECT_FALSE(image->calibrationApplied());
        EXPECT_EQ(image->stitchingApplied(), stitch);
        // Without stitching the samples must be exactly the stored ones; with it they depend on
        // what the correction finds in the image, so the flag is the check.
        if (!stitch) {
            EXPECT_EQ(copyOf(*data), stored);
        }
    }
}

// The flat field of a 2 x 2 grid whose cells differ changes the samples each time it runs: the image
// must hold the samples corrected once, after a second request, a purge and a drop alike.
TEST_F(HasselbladFiles, ThreeFrCalibratesEveryDecodedImageOnce) {
    const uint16_t w = 1024, h = 600;
    CalibrationFields c = plainCalibration(w, h);
    c.size = 4096;
    // The grid has 2 x 2 cells of 512 x 300 samples, which covers 1024 x 600 exactly. Each cell
    // has four values, 16 in all, from 1000-1150 in the first to 1900-2050 in the last.
    c.flat[0] = 1, c.flat[1] = 512, c.flat[2] = 300, c.flat[3] = 2, c.flat[4] = 2;
    for (uint16_t cell = 0; cell < 4; ++cell)
        for (int k = 0; k < 4; ++k) c.flatSamples.push_back(uint16_t(1000 + 300 * cell + 50 * k));
    std::vector<uint16_t> stored(size_t(w) * h);
    // Values run from 1000 to 3999, far from 0 and from 65535, where clamping could hide a second
    // correction.
    for (size_t i = 0; i < stored.size(); ++i) stored[i] = uint16_t(1000 + (i * 7) % 3000);
    threeFrFile_s f = threeFr(w, h);
    f.rawData = packSamples(stored, w, h, 16, f.order);
    f.calibration = calibrationBlock(c);
    CRawImage* raw = open3fr(f);
    ASSERT_NE(raw, nullptr);
    auto* image = dynamic_cast<CRawImageHasselblad3FRBase*>(raw);
    CHasselbladCalibrationHeader* header = threeFrOf(raw)->calibrationHeader();
    ASSERT_NE(header, nullptr);
    ASSERT_TRUE(header->hasFlatField());

    // The reference: the three corrections run once over the stored samples.
    auto reference = std::make_shared<CSensorData>(allocateSensorStorage(stored.size() * 2), 0u, h, w, w);
    std::memcpy(reference->baseAddress(), stored.data(), stored.size() * 2);
    // Same header and same stored samples as the image, but called directly: gain, then flat
    // field, then defect columns. Whoever changes the corrections of the raw image has to keep
    // this sequence in step.
    header->applyGainCorrection(*reference);
    header->applyFlatField(*reference);
    header->correctDefectColumns(*reference);
    const std::vector<uint16_t> once = copyOf(*reference);
    // Guards the test itself: if a second flat field left the samples alone, the comparisons below
    // would pass even for an image corrected twice.
    header->applyFlatField(*reference);
    ASSERT_NE(copyOf(*reference), once) << "a second run must show";

    EXPECT_EQ(copyOf(*raw->unpaddedSensorData()), once);
    EXPECT_TRUE(image->calibrationApplied());
    // An explicit unpack of an image that is already decoded must not correct it again.
    raw->unpack();
    EXPECT_EQ(copyOf(*raw->unpaddedSensorData()), once);

    // After the purge the samples are decoded anew from the file, so the correction has to run
    // again, once, and give the same result as the first time.
    raw->endSensorDataAccess();
    EXPECT_GE(vm::simulateDiscardAll(), 1u);
    EXPECT_TRUE(raw->beginSensorDataAccess());
    EXPECT_EQ(raw->unpackState(), 0);
    EXPECT_EQ(copyOf(*raw->unpaddedSensorData()), once);
    raw->dropSensorData();
    EXPECT_EQ(copyOf(*raw->unpaddedSensorData()), once);
}

// A flat-field grid larger than the sensor fails the correction: no request gets the samples, the failed
// one nor a later one.
TEST_F(HasselbladFiles, ThreeFrFailedCalibrationKeepsNoSamples) {
    const uint16_t w = 16, h = 8;
    CalibrationFields c = plainCalibration(w, h);
    // Three by three cells of 16 x 8 need 48 x 24 samples, and the sensor has 16 x 8. The 36
    // values are the right number for nine cells, so the block parses and the failure comes only
    // when the correction runs.
    c.flat[0] = 1, c.flat[1] = 16, c.flat[2] = 8, c.flat[3] = 3, c.flat[4] = 3;
    c.flatSamples.assign(36, 1000);
    threeFrFile_s f = threeFr(w, h);
    f.calibration = calibrationBlock(c);
    CRawImage* raw = open3fr(f);
    ASSERT_NE(raw, nullptr);
    ASSERT_TRUE(threeFrOf(raw)->calibrationHeader()->hasFlatField());
    // The second attempt is the point: had the first left its decoded samples behind, this one
    // would find an image and hand it out uncorrected. State 0 after the exception means that
    // nothing is kept.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_TRUE(throwsTelmora([&] { raw->unpaddedSensorData(); }));
        EXPECT_EQ(raw->unpackState(), 0);
        EXPECT_FALSE(dynamic_cast<CRawImageHasselblad3FRBase*>(raw)->calibrationApplied());
    }
}

// Without a gain map, or without a black sample area to measure it over, nothing is measured.
TEST_F(HasselbladFiles, ThreeFrBlackNoiseNeedsTheGainMap) {
    threeFrFile_s f = threeFr(32, 8);
    CRawImage* raw = open3fr(f);
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(raw->measuredBlackNoise().empty());
    // 32 x 8 entries of two bytes, stored with the height first, make a whole map. The second half
    // then fails to measure for the other reason, the missing black area, which the assertion on
    // its width of 0 confirms.
    f.gainMap.assign(32 * 8 * 2, 1);
    f.gainMapSize[0] = 8, f.gainMapSize[1] = 32;
    raw = open3fr(f);
    ASSERT_NE(raw, nullptr);
    ASSERT_NE(threeFrOf(raw)->calibrationGainMap(), nullptr);
    ASSERT_EQ(raw->v2BlackSampleArea().size.width, 0);
    EXPECT_TRUE(raw->measuredBlackNoise().empty());
}

// ---- Against dcraw ----

// dcraw (and LibRaw) read every lossless-JPEG Hasselblad file in the pair form whatever its scan header
// says, so predictor 1 has no independent reference; its round trip is checked above.
struct dcrawCase_s {
    // Becomes the end of the test's name, so it must be unique and hold only characters that gtest
    // allows there.
    const char* name;
    bool threeFr;
    uint16_t compression;  // 1: 16-bit samples (FFF: through tag 46275)
    uint32_t predictor;
    // The dcraw function expected to load the file, which the comparison receives together with
    // the samples.
    const char* loader;
};

class HasselbladAgainstDcraw : public HasselbladFiles, public ::testing::WithParamInterface<dcrawCase_s> {};

TEST_P(HasselbladAgainstDcraw, SamplesEqual) {
    // The image is written in the form the case names, opened, and compared twice: first with the
    // samples that went in, then with what dcraw reads from the same bytes. The first check finds
    // a decoder fault, the second a file that only this project's own reader would understand.
    const dcrawCase_s& c = GetParam();
    const uint32_t w = 320, h = 48;
    const std::vector<uint16_t> expected = testSamples(w, h, 14, 1, 7);
    const std::vector<uint8_t> data =
        c.compression == 7 ? jpeg(expected, w, h, c.predictor) : packSamples(expected, w, h, 16, ByteOrder::little);
    CRawImage* raw = nullptr;
    if (c.threeFr) {
        threeFrFile_s f = threeFr(w, h);
        f.compression = c.compression;
        f.rawData = data;
        // An empty calibration keeps the corrections from changing the samples, so both readers
        // are compared on the decoding alone.
        f.calibration = calibrationBlock(plainCalibration(uint16_t(w), uint16_t(h)));
        raw = open3fr(f);
    } else {
        fffFile_s f = fff(plainInfo(w, h), w, h);
        // Only uncompressed samples go behind the raw data tag; the JPEG has to lie in the strips,
        // where the pair decoder is chosen.
        f.rawDataTag = c.compression == 1;
        f.rawData = data;
        raw = openFff(f);
    }
    ASSERT_NE(raw, nullptr);
    uint32_t width = 0, height = 0;
    const std::vector<uint16_t> ours = samples(raw, &width, &height);
    EXPECT_EQ(ours, expected);
    TELMORA_EXPECT_EQUALS_DCRAW(bytes, c.threeFr ? "3fr" : "fff", c.loader, ours, width, height);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HasselbladAgainstDcraw,
    ::testing::Values(dcrawCase_s{"FffUncompressed", false, 1, 0, "unpacked_load_raw()"},
                      dcrawCase_s{"FffPredictor8", false, 7, 8, "hasselblad_load_raw()"},
                      dcrawCase_s{"ThreeFrUncompressed", true, 1, 0, "unpacked_load_raw()"},
                      dcrawCase_s{"ThreeFrPredictor8", true, 7, 8, "hasselblad_load_raw()"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
