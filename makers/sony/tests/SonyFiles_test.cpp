// Sony files of the test-side writer: the recognisers, the SR2 sub-IFD and its accepted lengths, the
// decoder each layout type gets, the compressed layouts against their coders, truncated data, and the
// levels and white balance the raw images read.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "core/CTelmoraException.h"
#include "testing/Expect.h"
#include "makers/nikon/tests/NikonTestUtil.h"
#include "lens/CGenericLensCorrectionFilter.h"
#include "makers/sony/CRawImageSony.h"
#include "testing/rawkit/SonyWriter.h"
#include "unpack/CPacked12SwappedUnpacker.h"
#include "unpack/CSonyA100Unpacker.h"
#include "unpack/CSonyCompressedUnpacker.h"
#include "unpack/CUnpackedUnpacker.h"

namespace {

using namespace telmora::rawkit;

const std::vector<uint16_t> kCurve = {8000, 10400, 12900, 14100};

std::vector<uint16_t> pattern(uint32_t w, uint32_t h, uint32_t bits, uint32_t seed = 7) {
    std::vector<uint16_t> v(size_t(w) * h);
    uint32_t state = seed;
    for (size_t i = 0; i < v.size(); ++i) {
        state = state * 1103515245u + 12345u;
        v[i] = uint16_t(((i % w) * 13 + (i / w) * 5 + (state >> 22)) % (1u << bits));
    }
    return v;
}

sr2SubIFD_s levels(std::vector<uint16_t> black, std::vector<uint16_t> wb) {
    sr2SubIFD_s s;
    s.ifd->shorts(sony::BlackLevel2, black);
    s.ifd->shorts(sony::WB_RGGBLevels, wb);
    s.ifd->shorts(sony::WhiteLevel, {15360, 15360, 15360});
    return s;
}

arwFile_s compressedArw(uint32_t w, uint32_t h, std::vector<uint16_t>* expected) {
    arwFile_s f;
    f.width = w;
    f.height = h;
    f.bitsPerSample = 12;
    std::vector<uint16_t> codes;
    f.rawData = encodeSonyCompressed(pattern(w, h, 11), w, h, &codes);
    f.rawFileType = 2;
    f.toneCurve = kCurve;
    f.toneCurveOffsets = sonyCurveOffsets(kCurve);
    f.sr2 = levels({512, 512, 512, 512}, {2500, 1024, 1024, 1600});
    if (expected) *expected = sonyCurveSamples(codes, kCurve);
    return f;
}

class SonyFiles : public nikontest::NikonRecordTest {
protected:
    void SetUp() override {
        NikonRecordTest::SetUp();
        installSonyFamily();
        setRecord("CRawImageSonyARWBase", {{"whiteBalancePath", "'IFD0:DNGPrivate:SR2Private:SR2SubIFD:WBLevels'"},
                                           {"whiteBalanceOrder", "WhiteBalanceOrder_RG1G2B"},
                                           {"blackLevelSource", "10"}});
    }
    CSonyARWImageParser* arw(CRawImage* raw) { return dynamic_cast<CSonyARWImageParser*>(raw->parser()); }
};

TEST_F(SonyFiles, CompressedArwDecodesThroughTheFilesCurve) {
    std::vector<uint16_t> expected;
    const std::vector<uint8_t> bytes = writeArw(compressedArw(64, 6, &expected));
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(lastKey, "arw.sony.281");
    EXPECT_EQ(samples(raw), expected);
    EXPECT_EQ(raw->blackLevelOffset(), (std::vector<double>{512, 512, 512, 512}));
    const std::vector<double> wb = raw->asShotWhiteBalance();
    ASSERT_EQ(wb.size(), 3u);
    EXPECT_DOUBLE_EQ(wb[0] / wb[1], 2500.0 / 1024);
    EXPECT_DOUBLE_EQ(wb[2] / wb[1], 1600.0 / 1024);
}

TEST_F(SonyFiles, DecoderFollowsTheLayoutType) {
    struct row_s {
        const char* name;
        std::optional<uint16_t> type;
        bool offsets;
        const char* decoder;
    };
    const row_s rows[] = {
        {"no type", std::nullopt, true, "a100"}, {"type 0", 0, true, "unpacked"},
        {"type 1", 1, true, "packed"},           {"type 2", 2, true, "compressed"},
        {"type 2 without 0x7011", 2, false, "a100"}, {"type 3", 3, true, "a100"},
        {"type 4", 4, true, "none"},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        arwFile_s f = compressedArw(32, 2, nullptr);
        f.rawFileType = r.type;
        if (!r.offsets) f.toneCurveOffsets.clear();
        const std::vector<uint8_t> bytes = writeArw(f);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        auto u = raw->parser()->createUnpacker(packPair(32, 2), packedRect_s{0, packPair(32, 2)});
        const std::string got = !u                                                ? "none"
                                : dynamic_cast<CSonyCompressedUnpacker*>(u.get()) ? "compressed"
                                : dynamic_cast<CSonyA100Unpacker*>(u.get())       ? "a100"
                                : dynamic_cast<CPacked12SwappedUnpacker*>(u.get()) ? "packed"
                                : dynamic_cast<CUnpackedUnpacker*>(u.get())       ? "unpacked"
                                                                                  : "other";
        EXPECT_EQ(got, r.decoder);
    }
}

TEST_F(SonyFiles, SR2SubIFDLengthsAcceptedByEachParser) {
    struct row_s {
        uint32_t length;
        bool arwReads;
    };
    for (const row_s& r : {row_s{2048, false}, row_s{2049, true}, row_s{2050, true}, row_s{131071, true},
                           row_s{131072, false}}) {
        SCOPED_TRACE(r.length);
        arwFile_s f = compressedArw(32, 2, nullptr);
        f.sr2->length = r.length;
        const std::vector<uint8_t> bytes = writeArw(f);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        std::vector<double> black;
        EXPECT_EQ(raw->parser()->blackLevelArray("IFD0:DNGPrivate:SR2Private:SR2SubIFD:BlackLevels", black),
                  r.arwReads);
    }
    // The SR2 files' parser takes multiples of 4 up to 16383 only.
    const sr2Lengths_s sr2 = kSR2FileLengths;
    CStreamRef s = CStream::createForMemory("x", 1u);
    EXPECT_TRUE(sr2SubIFDBytes(s, 4, 2050, 1, sr2).empty());
    EXPECT_TRUE(sr2SubIFDBytes(s, 4, 16384, 1, sr2).empty());
    EXPECT_TRUE(sr2SubIFDBytes(s, 4, 2048, 1, kARWLengths).empty());
    EXPECT_TRUE(throwsTelmora([&] { sr2SubIFDBytes(s, 4, 2052, 1, sr2); })) << "past the data";
}

TEST_F(SonyFiles, PartialLastWordOfTheSubIFDIsZero) {
    std::vector<uint8_t> file(64 + 2051, 0xAB);
    CStreamRef s = CStream::createForMemory(file.data(), safeuint32(uint64_t(file.size())));
    const std::vector<uint8_t> plain = sr2SubIFDBytes(s, 64, 2051, 99, kARWLengths);
    ASSERT_EQ(plain.size(), 2051u);
    EXPECT_EQ(plain[2048], 0);
    EXPECT_EQ(plain[2050], 0);
}

TEST_F(SonyFiles, TruncatedDataNeverDecode) {
    // The strip claims the full image; the file stops part way through it.
    arwFile_s f = compressedArw(64, 8, nullptr);
    f.storedByteCount = uint32_t(f.rawData.size());
    f.rawData.resize(f.rawData.size() / 3);
    std::vector<uint8_t> bytes = writeArw(f);
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(throwsTelmora([&] { raw->unpaddedSensorData(); }));

    arwFile_s a = compressedArw(32, 8, nullptr);
    a.rawFileType = 3;
    a.rawData = encodeSonyA100(pattern(32, 8, 12), 32, 8);
    a.rawData.resize(a.rawData.size() / 2);
    bytes = writeArw(a);
    raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(throwsTelmora([&] { raw->unpaddedSensorData(); }));
}

TEST(SonyA100Decoder, ColumnsRoundTripAndBadRunningValuesThrow) {
    const uint32_t w = 24, h = 10;
    const std::vector<uint16_t> in = pattern(w, h, 12, 3);
    const std::vector<uint8_t> bytes = encodeSonyA100(in, w, h);
    std::vector<uint16_t> out(size_t(w) * h, 0xFFFF);
    decodeSonyA100(bytes.data(), bytes.size(), w, h, out.data(), w);
    EXPECT_EQ(out, in);
    // Code 11 (length 1) then bit 0: a difference of -1 from 0.
    const uint8_t negative[16] = {0xC0};
    EXPECT_TRUE(throwsTelmora([&] { decodeSonyA100(negative, sizeof negative, 1, 2, out.data(), 1); }));
}

TEST(SonyCompressedDecoder, CurveAndBlocks) {
    // Joined segments: the stored offsets change nothing.
    EXPECT_EQ(CSonyCompressedUnpacker::toneCurve(kCurve, {}), CSonyCompressedUnpacker::toneCurve(kCurve, sonyCurveOffsets(kCurve)));
    const std::vector<uint16_t> curve = CSonyCompressedUnpacker::toneCurve(kCurve, {});
    EXPECT_EQ(curve[2000], 2000);
    EXPECT_EQ(curve[2600], 3200);
    EXPECT_EQ(curve[4095], 2000 + 1200 + 2500 + 2400 + 570 * 16);
    EXPECT_TRUE(throwsTelmora([&] { CSonyCompressedUnpacker::toneCurve({1, 2, 3}, {}); }));
    EXPECT_TRUE(throwsTelmora([&] { CSonyCompressedUnpacker::toneCurve({9000, 8000, 12900, 14100}, {}); }));

    // Blocks of a wide range lose low bits: the decoder gives what the coder says it coded.
    std::vector<uint16_t> values = pattern(64, 3, 11, 5);
    values[5] = 0x7FF;
    values[7] = 0;
    std::vector<uint16_t> codes;
    const std::vector<uint8_t> bytes = encodeSonyCompressed(values, 64, 3, &codes);
    std::vector<uint16_t> out(64 * 3);
    decodeSonyCompressed(bytes.data(), bytes.size(), curve, 64, 3, out.data(), 64);
    EXPECT_EQ(out, sonyCurveSamples(codes, kCurve));
    EXPECT_TRUE(throwsTelmora([&] { decodeSonyCompressed(bytes.data(), bytes.size() - 1, curve, 64, 3, out.data(), 64); }));
}

TEST(SonyCompressedDecoder, CoincidingPositionsStayInTheBlock) {
    // Largest 0x7FF and smallest 0 both at position 0, every delta bit set: the fifteenth delta has no bits
    // in the block and reads as 0, the others are 127 << 4 over the smallest, capped at 0x7FF.
    std::vector<uint8_t> row(32, 0xFF);
    const uint32_t head = 0x7FF;  // largest 0x7FF, smallest 0, both positions 0
    for (int i = 0; i < 4; ++i) row[size_t(i)] = uint8_t(head >> (8 * i));
    row[2] = 0;
    row[3] = uint8_t(0xC0);
    std::copy(row.begin(), row.begin() + 16, row.begin() + 16);
    const std::vector<uint16_t> curve = CSonyCompressedUnpacker::toneCurve(kCurve, {});
    std::vector<uint16_t> out(32);
    decodeSonyCompressed(row.data(), row.size(), curve, 32, 1, out.data(), 32);
    EXPECT_EQ(out[0], curve[0x7FF * 2] >> 2);
    EXPECT_EQ(out[2], curve[0x7F0 * 2] >> 2);
    EXPECT_EQ(out[30], curve[0] >> 2);
}

TEST(SonyLensCorrection, DistortionSettingTests) {
    struct row_s {
        uint16_t setting;
        bool applies, strictly;
    };
    for (const row_s& r : {row_s{0x0011, true, true}, row_s{0x0111, true, false}, row_s{0x0010, false, false},
                           row_s{0x0001, true, true}, row_s{0x0000, false, false}, row_s{0x00FF, false, false},
                           row_s{0xFF01, true, false}}) {
        SCOPED_TRACE(r.setting);
        EXPECT_EQ(sonyDistortionSettingApplies(r.setting), r.applies);
        EXPECT_EQ(sonyDistortionSettingAppliesStrictly(r.setting), r.strictly);
    }
}

TEST(SonyLensCorrection, ParameterTable) {
    const geomSize_t full{6048, 4024}, crop{6000, 4000};
    auto flat = sonyParameterCorrection(std::vector<int16_t>(16, 0), full, crop);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->scale, std::vector<double>(16, 1.0));
    EXPECT_DOUBLE_EQ(flat->radius[15], 1.0);
    EXPECT_FALSE(sonyParameterCorrection({}, full, crop));
    EXPECT_FALSE(sonyParameterCorrection({100}, full, crop)) << "one point has no radius scale";

    // A negative last value normalises at rho = h / sqrt(w^2 + h^2), about 0.5547 for 6000 x 4000.
    std::vector<int16_t> p(16);
    for (int i = 0; i < 16; ++i) p[size_t(i)] = int16_t(-40 * i);
    auto n = sonyParameterCorrection(p, full, crop);
    ASSERT_TRUE(n);
    const double rho = 4000.0 / std::sqrt(52000000.0);
    EXPECT_NEAR(rho, 0.5547, 1e-4);
    const size_t k = 9, j = 8;  // radii 8/15 = 0.533 and 9/15 = 0.6 around rho
    const double t = (rho - n->radius[j]) / (n->radius[k] - n->radius[j]);
    EXPECT_NEAR(t * n->scale[k] + (1 - t) * n->scale[j], 1.0, 1e-12);
    // Sizes past 46340 square without overflow.
    auto wide = sonyParameterCorrection(p, full, geomSize_t{60000, 50000});
    ASSERT_TRUE(wide);
    EXPECT_GT(wide->scale[0], 0);
}

TEST(SonyLensCorrection, RecordTableRows) {
    const geomSize_t size{100, 100};
    // Two rows of four values, keys 20 and 50.
    const std::vector<double> table = {2, 4, 20, 0, 1, 1, 1.1, 50, 0, 1, 1, 1.3};
    struct row_s {
        double focal;
        double outer;
    };
    for (const row_s& r : {row_s{10, 1.1}, row_s{20, 1.1}, row_s{35, 1.2}, row_s{80, 1.3}}) {
        SCOPED_TRACE(r.focal);
        const sonyRadialCorrection_s c = sonyTableCorrection(table, r.focal, size, size);
        ASSERT_EQ(c.scale.size(), 2u);
        EXPECT_DOUBLE_EQ(c.radius[1], 1.0);
        EXPECT_NEAR(c.scale[1], r.outer, 1e-12);
    }
    EXPECT_TRUE(throwsTelmora([&] { sonyTableCorrection({2, 4, 20, 0, 1, 1, 1.1, 50, 0, 1, 1}, 30, size, size); }));
    EXPECT_TRUE(throwsTelmora([&] { sonyTableCorrection({0, 4}, 30, size, size); }));
}

// The raw image makes its table-model filter from the record's rows at the file's focal length; other
// kinds get the inherited answer, and correction turned off gives none.
TEST_F(SonyFiles, LensTableKindMakesATableModelFilter) {
    struct case_s {
        const char* apply;
        const char* kind;
        int points;  // -1: no filter
    } cases[] = {{"true", "5", 2}, {"false", "5", -1}, {"true", "1", -1}};
    for (const case_s& c : cases) {
        SCOPED_TRACE(std::string(c.apply) + " " + c.kind);
        setRecord("CRawImageSonyARWBase",
                  {{"whiteBalancePath", "'IFD0:DNGPrivate:SR2Private:SR2SubIFD:WBLevels'"},
                   {"whiteBalanceOrder", "WhiteBalanceOrder_RG1G2B"},
                   {"blackLevelSource", "10"},
                   {"applyLensCorrection", c.apply},
                   {"lensCorrectionFilter", c.kind},
                   {"lensCorrectionParameters", "array(2, 4, 20, 0, 1, 1, 1.1, 50, 0, 1, 1, 1.3)"}});
        arwFile_s f = compressedArw(64, 6, nullptr);
        f.exif->rationalsOf(tag::FocalLength, {35});
        const std::vector<uint8_t> bytes = writeArw(f);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        const std::shared_ptr<CImageFilter> filter = raw->createLensCorrectionFilter();
        if (c.points < 0) {
            EXPECT_EQ(filter, nullptr);
            continue;
        }
        auto* table = dynamic_cast<CGenericLensCorrectionFilter*>(filter.get());
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->numberOfPoints(), c.points);
    }
}

}  // namespace
