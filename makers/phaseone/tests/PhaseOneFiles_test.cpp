// IIQ files of the test-side writer: the parser's answers from the capture info, both decoders (against
// dcraw 9.28 as well), the calibration's corrections and refusals in the two raw-image classes, the black
// sample area, and the Credo 40 sample's capture info against exiftool.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "core/CTelmoraException.h"
#include "makers/nikon/tests/NikonTestUtil.h"
#include "makers/phaseone/CPhaseOneIIQ.h"
#include "platform/sorvex/PropertyKeys.h"
#include "testing/DcrawReference.h"
#include "testing/Expect.h"
#include "testing/Samples.h"
#include "testing/Tools.h"
#include "testing/rawkit/IiqWriter.h"

namespace {

using namespace telmora::rawkit;

// Copies the bit pattern instead of converting the number: 37.0f must reach an entry's 32-bit
// value field as the float's own four bytes, not as the integer 37. memcpy does this without
// breaking C++ aliasing rules.
uint32_t bits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

// The block is little-endian whatever order the file around it has. The payloads put into it, from
// iiqFloats and iiqLongs, must therefore be made with ByteOrder::little as well.
std::vector<uint8_t> calibrationBlock(const std::vector<iiqEntry_s>& entries) {
    return iiqBlock(ByteOrder::little, 0, entries, false);
}

// The time stamp a calibration needs to be accepted. Each calibration expected to decode carries
// this entry; the "no time stamp" row leaves it out and expects a refusal.
const iiqEntry_s kSupported{0x402, 0, 0x43F51200, {}};

// Builds a 36-byte payload: four leading bytes, then eight floats. Each polynomial coefficient is
// written twice in a row, while k and t0 appear once. With the default k of 0 the temperature has
// no influence, so s is simply c1.
iiqEntry_s twoOutput(float c0, float c1, float c2, float k = 0, float t0 = 0) {
    std::vector<uint8_t> data = {0x49, 0x49, 1, 0};
    const std::vector<uint8_t> f = iiqFloats({c0, c0, c1, c1, c2, c2, k, t0}, ByteOrder::little);
    data.insert(data.end(), f.begin(), f.end());
    return {0x419, uint32_t(data.size()), 0, data};
}

// Uncompressed 16-bit samples of a w x h sensor.
iiqFile_s iiq(const std::vector<uint16_t>& samples, uint32_t w, uint32_t h) {
    iiqFile_s f;
    f.width = w, f.height = h;
    f.rawData = packSamples(samples, w, h, 16, f.order);
    return f;
}

// Writes an IIQ file in memory and opens it through the raw-image class a test names. The buffer
// is a member, not a local, because it must outlive openIiq: PhaseOneAgainstDcraw later passes the
// same bytes to dcraw. Each open replaces it, so the tests finish with one image before opening
// the next.
class PhaseOneFiles : public nikontest::NikonRecordTest {
protected:
    // The base set-up runs first. The family is installed before any file is opened, since its
    // classes are looked up by name.
    void SetUp() override {
        NikonRecordTest::SetUp();
        installPhaseOneFamily();
        setRecord("CRawImagePhaseOneIQ");
    }
    // The record has to be set before open, because it decides which raw-image class is created.
    // The same file can thus be opened once as the IQ class and once as the base class, to compare
    // how they treat it.
    CRawImage* openIiq(const iiqFile_s& f, const char* cls = "CRawImagePhaseOneIQ") {
        setRecord(cls);
        bytes = writeIiq(f);
        return open(bytes);
    }
    // The cast gives null when the image was opened with another parser class.
    static CPhaseOneImageParser* iiqOf(CRawImage* raw) { return dynamic_cast<CPhaseOneImageParser*>(raw->parser()); }
    std::vector<uint8_t> bytes;
};

// Each answer is traced back to one field of the written file: entry 0x105 returns as ISO 200, the
// three floats of 0x107 as the white balance, and the 2 in 0x100 as TIFF orientation 8. The space
// in "IQ 180" has to vanish from the camera key.
TEST_F(PhaseOneFiles, ParserAnswersFromTheCaptureInfo) {
    const std::vector<uint16_t> s = testSamples(32, 24, 14);
    iiqFile_s f = iiq(s, 32, 24);
    f.model = "IQ 180";
    f.active[0] = 2, f.active[1] = 4, f.active[2] = 28, f.active[3] = 18;
    f.entries = {{0x105, 0, 200, {}}, {0x107, 12, 0, iiqFloats({1.5f, 1.0f, 2.0f}, f.order)}, {0x100, 0, 2, {}}};
    CRawImage* raw = openIiq(f);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(lastKey, "iq.phaseone.IQ180");
    CPhaseOneImageParser* p = iiqOf(raw);
    EXPECT_EQ(p->rawSize(), packPair(32, 24));
    // The active area is stored as x, y, width, height, and is compared as an origin pair followed
    // by a size pair.
    EXPECT_EQ(p->activeArea(), (packedRect_s{packPair(2, 4), packPair(28, 18)}));
    EXPECT_EQ(p->cfaPatternCode(), 0x94949494u);
    EXPECT_EQ(p->whiteLevel(), 65535u);
    EXPECT_EQ(raw->isoSpeed(), 200u);
    EXPECT_EQ(raw->asShotWhiteBalance(), (std::vector<double>{1.5, 1.0, 2.0}));
    EXPECT_EQ(raw->effectiveSensorMaximum(), 65535u);
    EXPECT_EQ(raw->effectiveBlackLevelSource(), 9u);
    const bk::Dictionary* tiff = properties->getDictionary(kSXImagePropertyTIFFDictionary);
    ASSERT_NE(tiff, nullptr);
    EXPECT_EQ(bk::as<bk::Number>(tiff->get(kSXImagePropertyTIFFOrientation))->int64Value(), 8);

    // A stored orientation stays.
    properties = bk::MutableDictionary::create();
    // The properties were replaced by an empty dictionary just before, so the 8 from the first
    // open cannot linger there. The 0x100 entry is still in the file and has to give way to the
    // stored 3.
    f.tiffOrientation = 3;
    ASSERT_NE(openIiq(f), nullptr);
    tiff = properties->getDictionary(kSXImagePropertyTIFFDictionary);
    EXPECT_EQ(bk::as<bk::Number>(tiff->get(kSXImagePropertyTIFFOrientation))->int64Value(), 3);
}

// A host's set-up opens no value pool: the orientation the parser adds belongs to the properties alone.
TEST(PhaseOneParse, OrientationOwnedByThePropertiesWithoutAValuePool) {
    // A precondition of the test: with a value pool open, a reference held by that pool could keep
    // the orientation alive and blur the count checked at the end.
    ASSERT_EQ(bk::AutoreleasePool::current(), nullptr);
    CScopedAutoreleasePool pool;
    const std::vector<uint8_t> bytes = writeIiq(iiq(testSamples(32, 24, 14), 32, 24));
    CStreamRef stream = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
    bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
    auto* parser = new CPhaseOneImageParser(stream, false, properties.get(), nullptr);
    parser->parse();
    // The parser was made with new, so it is released by hand. This happens before the count is
    // read, so that nothing the parser itself holds is counted.
    parser->release();
    const bk::Dictionary* tiff = properties->getDictionary(kSXImagePropertyTIFFDictionary);
    ASSERT_NE(tiff, nullptr);
    const bk::Object* orientation = tiff->get(kSXImagePropertyTIFFOrientation);
    ASSERT_NE(orientation, nullptr);
    // The one reference is the dictionary's. A count of 2 would mean that the parser kept or
    // leaked the reference it created.
    EXPECT_EQ(orientation->retainCount(), 1u);
}

// Pins the limit on the number of entries from both sides: 504 here plus the writer's eight make
// 512, which is refused, and one fewer, 511, opens.
TEST_F(PhaseOneFiles, ContainerThatDoesNotParseFailsTheFile) {
    iiqFile_s f = iiq(testSamples(32, 24, 14), 32, 24);
    f.entries.assign(512 - 8, iiqEntry_s{0x999, 0, 0, {}});  // 512 with the writer's eight
    // A refusal may show as an exception or as a null image. Turning null into the exception lets
    // one check accept both.
    EXPECT_TRUE(throwsTelmora([&] {
        if (!openIiq(f)) throwTelmoraException();
    }));
    f.entries.pop_back();
    EXPECT_NE(openIiq(f), nullptr);
}

// Formats 1 and 2 mix every pair of samples with the keys of tag 274; the writer stores the mixed form.
TEST_F(PhaseOneFiles, UncompressedFormats) {
    const uint32_t w = 32, h = 24;
    const std::vector<uint16_t> expected = testSamples(w, h, 14);
    // The two keys differ, so a decoder that swapped them, or used one for both samples of a pair,
    // would give wrong values.
    const uint16_t keys[2] = {0x1234, 0xABCD};
    for (int32_t format : {0, 1, 2}) {
        SCOPED_TRACE(format);
        std::vector<uint16_t> stored = expected;
        // Format 0 is stored as it stands, though the key entry is still written below; the
        // decoder has to ignore the keys there.
        if (format) {
            const uint16_t mask = format == 1 ? 0x5555 : 0x1354;
            for (size_t i = 0; i < stored.size(); i += 2) {
                // Exchanges the bits outside the mask between the two samples. With mask 0x5555
                // the pair 0x0003, 0x0000 becomes 0x0001, 0x0002. The same exchange applied again
                // restores the pair, so the decoder can use the same step.
                const uint16_t a = uint16_t((expected[i] & mask) | (expected[i + 1] & ~mask));
                const uint16_t b = uint16_t((expected[i + 1] & mask) | (expected[i] & ~mask));
                // The keys go on after the exchange, so decoding must take them off first and only
                // then undo the exchange.
                stored[i] = a ^ keys[0], stored[i + 1] = b ^ keys[1];
            }
        }
        iiqFile_s f = iiq(stored, w, h);
        f.format = format;
        // The first sample's key sits in the low half and the second's in the high half: 0x1234
        // and 0xABCD are stored as 0xABCD1234.
        f.entries = {{0x112, 0, uint32_t(keys[0]) | uint32_t(keys[1]) << 16, {}}};
        CRawImage* raw = openIiq(f);
        ASSERT_NE(raw, nullptr);
        // Checks which decoder was chosen, because matching samples alone would not show it.
        EXPECT_NE(dynamic_cast<CPhaseOneUnpacker*>(raw->unpacker().get()), nullptr);
        EXPECT_EQ(samples(raw), expected);
    }
}

TEST_F(PhaseOneFiles, CompressedRows) {
    const uint32_t w = 44, h = 6;  // 40 columns in groups, 4 after them
    std::vector<uint16_t> pixels = testSamples(w, h, 14, 1, 3);
    // Jumps of every size, and the extremes.
    pixels[3] = 0, pixels[5] = 16383, pixels[7] = 1, pixels[9] = 16000;
    const iiqRows_s rows = encodePhaseOneRows(pixels, w, h, ByteOrder::little);
    // Both formats read the same encoded rows, so any difference in the result comes from the
    // format number alone.
    for (int32_t format : {3, 8}) {
        SCOPED_TRACE(format);
        iiqFile_s f;
        f.width = w, f.height = h, f.format = format;
        f.rawData = rows.data;
        f.rowTable = rows.offsets;
        CRawImage* raw = openIiq(f);
        ASSERT_NE(raw, nullptr);
        EXPECT_NE(dynamic_cast<CPhaseOneCompressedUnpacker*>(raw->unpacker().get()), nullptr);
        std::vector<uint16_t> expected = pixels;
        // Every format but 8 yields the stored value times four. The largest, 16383, becomes 65532
        // and still fits 16 bits; format 8 returns the values unscaled.
        if (format != 8)
            for (uint16_t& v : expected) v = uint16_t(v << 2);
        EXPECT_EQ(samples(raw), expected);
    }
    // A row table shorter than the sensor, and data cut short.
    iiqFile_s f;
    f.width = w, f.height = h, f.format = 3;
    f.rawData = rows.data;
    // Five offsets for six rows: the last row has no known start.
    f.rowTable.assign(rows.offsets.begin(), rows.offsets.end() - 1);
    // Opening and decoding share one lambda, so the check holds whichever of the two steps throws.
    EXPECT_TRUE(throwsTelmora([&] { samples(openIiq(f)); }));
    f.rowTable = rows.offsets;
    // The full table was put back first, so only the data can be at fault now. The last row keeps
    // four bytes, far too few for its 44 samples.
    f.rawData.resize(rows.offsets.back() + 4);
    EXPECT_TRUE(throwsTelmora([&] { samples(openIiq(f)); }));
}

// The two-output correction with s = c1 + k (T - t0) >= 0 adds q = c2 d^2 + s d + c0 from the split column
// on; the polynomial maps every sample through a table; dual correction and old calibrations are refused
// before any sample changes, and the samples are dropped.
TEST_F(PhaseOneFiles, CalibrationInTheBaseClass) {
    const uint32_t w = 32, h = 24;
    // Every sample is 1000, so each expected value can be worked out by hand and differences
    // between columns come from the split alone.
    const std::vector<uint16_t> stored(size_t(w) * h, 1000);
    std::vector<int32_t> dualValues(29, 1);
    // One calibration with its expected outcome. Where decodes is false, left and right are not
    // read. A negative s acts on the columns below the split: with split 16, column 0 goes from
    // 1000 to 2000 and column 31 keeps 1000. With split 0 there are no such columns, and the row
    // expects a refusal.
    struct row_s {
        const char* what;
        std::vector<iiqEntry_s> calibration;
        uint32_t split;
        bool decodes;
        uint16_t left, right;  // samples at column 0 and column 31
    } rows[] = {
        {"two-output from column 16", {kSupported, twoOutput(10, 0, 0)}, 16, true, 1000, 1010},
        {"two-output, split 0: every column", {kSupported, twoOutput(10, 0, 0)}, 0, true, 1010, 1010},
        {"temperature term", {kSupported, twoOutput(0, 0, 0, 0.5f, 25.0f)}, 0, true, 1000 + 6000, 1000 + 6000},
        {"s < 0 with split 0", {kSupported, twoOutput(10, -1, 0)}, 0, false, 0, 0},
        {"s < 0: columns below the split", {kSupported, twoOutput(0, -0.5f, 0)}, 16, true, 2000, 1000},
        {"polynomial of zeros", {kSupported, {0x41A, 16, 0, iiqFloats({0, 0, 0, 0}, ByteOrder::little)}}, 0, true, 1000, 1000},
        {"polynomial +5", {kSupported, {0x41A, 16, 0, iiqFloats({5, 0, 0, 0}, ByteOrder::little)}}, 0, true, 1005, 1005},
        {"dual correction", {kSupported, {0x41B, 116, 0, iiqLongs(std::vector<uint32_t>(29, 1), ByteOrder::little)}}, 0, false, 0, 0},
        {"no time stamp", {twoOutput(10, 0, 0)}, 0, false, 0, 0},
        {"nothing to apply", {kSupported}, 0, true, 1000, 1000},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.what);
        iiqFile_s f = iiq(stored, w, h);
        // The calibration is a block of its own nested in entry 0x110. The split column and the
        // sensor temperature are not part of it; they come from the capture info's entries 0x222
        // and 0x210.
        const std::vector<uint8_t> cal = calibrationBlock(r.calibration);
        // Temperature 37 with k 0.5 and t0 25: s = 6, d = 1000, q = 6000.
        f.entries = {{0x110, uint32_t(cal.size()), 0, cal}, {0x222, 0, r.split, {}}, {0x210, 0, bits(37.0f), {}}};
        CRawImage* raw = openIiq(f, "CRawImagePhaseOneBase");
        ASSERT_NE(raw, nullptr);
        if (!r.decodes) {
            // The second attempt shows that a refusal leaves no state behind. If the samples
            // stayed marked as unpacked after the first, the second call could hand them out
            // uncorrected.
            for (int attempt = 0; attempt < 2; ++attempt) {
                EXPECT_TRUE(throwsTelmora([&] { raw->unpaddedSensorData(); }));
                EXPECT_EQ(raw->unpackState(), 0);
            }
            // The IQ class applies no calibration and decodes.
            CRawImage* iq = openIiq(f, "CRawImagePhaseOneIQ");
            ASSERT_NE(iq, nullptr);
            EXPECT_EQ(samples(iq), stored);
            continue;
        }
        auto data = raw->unpaddedSensorData();
        // The two checks use opposite corners, the last row's first column and the first row's
        // last column, so a correction that stops before the last row is noticed too.
        EXPECT_EQ(data->row(h - 1)[0], r.left);
        EXPECT_EQ(data->row(0)[w - 1], r.right);
        // Unpacking again must not add the correction a second time: in the first row of the table
        // that would turn 1010 into 1020.
        raw->unpack();
        EXPECT_EQ(raw->unpaddedSensorData()->row(0)[w - 1], r.right) << "corrected once";
    }
    // Without a calibration the base class cannot decode.
    CRawImage* raw = openIiq(iiq(stored, w, h), "CRawImagePhaseOneBase");
    // The file still opens without a calibration; only asking for its samples fails.
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(throwsTelmora([&] { raw->unpaddedSensorData(); }));
}

// Compressed data subtract the black value (format 3 on) in the corrections and report it as the IQ
// black offsets; below format 3 both ignore it.
TEST_F(PhaseOneFiles, BlackValueByFormat) {
    const uint32_t w = 16, h = 12;
    // Format 3 decodes 500 to 2000, the value that format 1 stores directly. Both formats thus
    // enter the correction with equal samples and differ only in the black value.
    const std::vector<uint16_t> pixels(size_t(w) * h, 500);
    const iiqRows_s rows = encodePhaseOneRows(pixels, w, h, ByteOrder::little);
    const std::vector<uint8_t> cal = calibrationBlock({kSupported, twoOutput(0, 0, 0.001f)});
    for (int32_t format : {1, 3}) {
        SCOPED_TRACE(format);
        iiqFile_s f;
        f.width = w, f.height = h, f.format = format;
        if (format >= 3) {
            f.rawData = rows.data;
            f.rowTable = rows.offsets;
        } else {
            // All samples are equal, so the pairwise bit exchange of format 1 changes nothing, and
            // no key entry is written.
            f.rawData = packSamples(std::vector<uint16_t>(pixels.size(), 2000), w, h, 16, f.order);
        }
        f.entries = {{0x21D, 0, 1000, {}}, {0x110, uint32_t(cal.size()), 0, cal}};
        CRawImage* iq = openIiq(f, "CRawImagePhaseOneIQ");
        ASSERT_NE(iq, nullptr);
        EXPECT_EQ(iq->blackLevelOffset(), std::vector<double>(4, format >= 3 ? 1000.0 : 0.0));
        // 2000 samples: q = 0.001 d^2 with d = 1000 (format 3) or 2000 (format 1).
        CRawImage* base = openIiq(f, "CRawImagePhaseOneBase");
        ASSERT_NE(base, nullptr);
        // The black value lowers only d; the result is added to the whole sample. Format 3 gives
        // 2000 + 0.001 * 1000^2 = 3000, format 1 gives 2000 + 0.001 * 2000^2 = 6000.
        EXPECT_EQ(base->unpaddedSensorData()->row(0)[0], format >= 3 ? 3000 : 6000);
    }
}

// The expected areas start at row 5. Their height is the active area's y less 10, rounded down to
// even: 12 gives 2, 18 and 19 both give 8, and 11 gives an empty area. A width of 40 is kept
// whole, while wide areas lose a quarter on each side: for x 2 and width 1001 that is 250, leaving
// 501 columns from 252.
TEST_F(PhaseOneFiles, BlackSampleArea) {
    struct row_s {
        uint32_t active[4];
        geomRect_t area;
    } rows[] = {
        {{4, 12, 40, 10}, makeGeomRect(4, 5, 40, 2)},
        {{4, 11, 40, 10}, makeGeomRect(4, 5, 0, 0)},
        {{0, 18, 1000, 4}, makeGeomRect(250, 5, 500, 8)},
        {{2, 19, 1001, 4}, makeGeomRect(252, 5, 501, 8)},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.active[1] * 10000 + r.active[2]);
        // The sensor is 1004 wide to hold the widest case, which ends at column 2 + 1001 = 1003.
        iiqFile_s f = iiq(std::vector<uint16_t>(1004 * 24, 0), 1004, 24);
        std::memcpy(f.active, r.active, sizeof f.active);
        CRawImage* raw = openIiq(f);
        ASSERT_NE(raw, nullptr);
        const geomRect_t a = raw->v2BlackSampleArea();
        EXPECT_EQ(a.origin.x, r.area.origin.x);
        EXPECT_EQ(a.origin.y, r.area.origin.y);
        EXPECT_EQ(a.size.width, r.area.size.width);
        EXPECT_EQ(a.size.height, r.area.size.height);
    }
}

// The black levels are measured in the sample area, and stand for the capture info's black value: the
// samples hold it.
TEST_F(PhaseOneFiles, BlackLevelsAreMeasuredInTheSampleArea) {
    const uint32_t w = 32, h = 24;
    std::vector<uint16_t> pixels(size_t(w) * h, 700);
    // The sample area of active area (4, 12, 24, 10) is rows 5 and 6 over its columns; one hot sample.
    for (uint32_t y = 5; y < 7; ++y)
        for (uint32_t x = 4; x < 28; ++x) pixels[size_t(y) * w + x] = 240;
    // The hot sample lies inside the area. A plain mean over its 48 samples would rise from 960 to
    // 1690 after decoding, so the exact 960 expected below shows that outliers do not count.
    pixels[5 * w + 9] = 9000;
    const iiqRows_s rows = encodePhaseOneRows(pixels, w, h, ByteOrder::little);
    iiqFile_s f;
    f.width = w, f.height = h, f.format = 3;
    f.active[0] = 4, f.active[1] = 12, f.active[2] = 24, f.active[3] = 10;
    f.rawData = rows.data;
    f.rowTable = rows.offsets;
    f.entries = {{0x21D, 0, 1000, {}}};
    CRawImage* raw = openIiq(f);
    ASSERT_NE(raw, nullptr);
    // Confirms that the capture info does offer 1000, so the 960 that follows can only come from
    // measuring.
    ASSERT_EQ(raw->blackLevelOffset(), std::vector<double>(4, 1000.0));
    // Format 3 samples are decoded four times the stored value.
    EXPECT_EQ(raw->blackLevels(), std::vector<double>(4, 960.0));
    // Apart from the hot sample the area is uniform, so no spread may remain.
    EXPECT_EQ(raw->measuredBlackNoise(), std::vector<double>(4, 0.0));
}

// The name becomes the test's suffix, and the loader only appears in the failure message, to point
// at the dcraw routine to compare with.
struct dcrawCase_s {
    const char* name;
    int32_t format;
    const char* loader;
};

class PhaseOneAgainstDcraw : public PhaseOneFiles, public ::testing::WithParamInterface<dcrawCase_s> {};

// Compares two decoders with each other, not with the values written.
TEST_P(PhaseOneAgainstDcraw, SamplesEqual) {
    const dcrawCase_s& c = GetParam();
    const uint32_t w = 320, h = 48;
    const std::vector<uint16_t> values = testSamples(w, h, 14, 1, 11);
    iiqFile_s f;
    f.width = w, f.height = h, f.format = c.format;
    if (c.format >= 3) {
        const iiqRows_s rows = encodePhaseOneRows(values, w, h, f.order);
        f.rawData = rows.data;
        f.rowTable = rows.offsets;
    } else {
        f.rawData = packSamples(values, w, h, 16, f.order);
        // The values are stored without the exchange and keys that UncompressedFormats applies, so
        // decoding scrambles them. That does no harm here, since dcraw has to scramble them in the
        // same way.
        f.entries = {{0x112, 0, 0x0F0F3C3C, {}}};
    }
    CRawImage* raw = openIiq(f);
    ASSERT_NE(raw, nullptr);
    uint32_t width = 0, height = 0;
    // Our decoder runs before the check for dcraw, so a failure in it shows even on a machine
    // without the tool.
    const std::vector<uint16_t> ours = samples(raw, &width, &height);
    // LibRaw's raw-identify does not finish on these files (it loops reading at the offset the container's
    // "IIII" gives), so dcraw alone is asked.
    if (!telmora::testing::haveTool("dcraw")) GTEST_SKIP() << "dcraw is not installed";
    telmora::testing::dcrawOutput_s dcraw;
    ASSERT_TRUE(telmora::testing::dcrawReference(bytes, "iiq", dcraw, false)) << "dcraw wrote no image";
    ASSERT_EQ(dcraw.frame.width, width);
    ASSERT_EQ(dcraw.frame.height, height);
    EXPECT_EQ(telmora::testing::differencesFromDcraw(dcraw.frame, ours, width, height), 0u) << c.loader;
}

// GoogleTest needs unique parameter names made of letters, digits and underscores, which the name
// fields provide.
INSTANTIATE_TEST_SUITE_P(Files, PhaseOneAgainstDcraw,
                         ::testing::Values(dcrawCase_s{"Uncompressed", 1, "phase_one_load_raw()"},
                                           dcrawCase_s{"Compressed", 3, "phase_one_load_raw_c()"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The Credo 40's capture info against exiftool's PhaseOne values (its sensor data were stripped).
TEST_F(PhaseOneFiles, Credo40CaptureInfoAgreesWithExiftool) {
    TELMORA_REQUIRE_SAMPLES();
    // A missing exiftool fails this test, whereas a missing dcraw only skips the comparison above.
    ASSERT_TRUE(telmora::testing::haveTool("exiftool")) << "exiftool is not installed";
    const std::string path = (telmora::testing::samplesDir() / "iiq" / "meta-leaf-credo40.iiq").string();
    const std::vector<uint8_t> file = telmora::testing::fileBytes(path);
    CStreamRef s = CStream::createForMemory(file.data(), safeuint32(uint64_t(file.size())));
    auto* p = new CPhaseOneImageParser(s, false, properties.get(), nullptr);
    p->parse();
    EXPECT_EQ(p->cameraKey(), "iq.phaseone.Credo40");  // the key of its record
    // The capture info is reached through the parser, so it is read only before the release at the
    // end.
    const CPhaseOneCaptureInfo* c = p->captureInfo();
    // The option -n asks exiftool for plain numbers and -s3 for the value without its tag name, so
    // the output can go straight into the number conversions.
    auto tool = [&](const char* tag) {
        std::string out;
        EXPECT_TRUE(telmora::testing::capture("exiftool -n -s3 -PhaseOne:" + std::string(tag) + " " +
                                                  telmora::testing::quoted(path),
                                              &out));
        return out;
    };
    EXPECT_EQ(std::to_string(c->sensorWidth()), std::to_string(std::stoul(tool("SensorWidth"))));
    // The fixed numbers stand beside exiftool's answers so that a changed sample or a changed tool
    // is noticed too.
    EXPECT_EQ(c->sensorWidth(), 7372u);
    EXPECT_EQ(c->sensorHeight(), std::stoul(tool("SensorHeight")));
    EXPECT_EQ(c->activeX(), std::stoul(tool("SensorLeftMargin")));
    EXPECT_EQ(c->activeX(), 36u);
    EXPECT_EQ(c->activeY(), std::stoul(tool("SensorTopMargin")));
    EXPECT_EQ(c->activeY(), 6u);
    EXPECT_EQ(c->activeWidth(), std::stoul(tool("ImageWidth")));
    EXPECT_EQ(c->activeHeight(), std::stoul(tool("ImageHeight")));
    EXPECT_EQ(c->format(), std::stol(tool("RawFormat")));
    EXPECT_EQ(c->format(), 3);  // the compressed decoder
    EXPECT_EQ(c->blackValue(), std::stoul(tool("BlackLevel")));
    EXPECT_EQ(c->blackValue(), 1024u);
    EXPECT_EQ(c->splitColumn(), std::stoul(tool("SplitColumn")));
    EXPECT_EQ(c->splitColumn(), 3696u);
    EXPECT_EQ(c->temperature(), std::stod(tool("SensorTemperature")));
    EXPECT_EQ(c->isoSpeed(), std::stoul(tool("ISO")));
    std::istringstream wb(tool("WB_RGBLevels"));
    std::vector<double> levels;
    // Reads the space-separated levels until extraction fails; the size check below catches output
    // with too few or too many.
    for (double v; wb >> v;) levels.push_back(v);
    ASSERT_EQ(c->whiteBalance().size(), 3u);
    ASSERT_EQ(levels.size(), 3u);
    // The tolerance absorbs the rounding of exiftool's decimal output.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(c->whiteBalance()[size_t(i)], levels[size_t(i)], 1e-6);
    p->release();
}

}  // namespace
