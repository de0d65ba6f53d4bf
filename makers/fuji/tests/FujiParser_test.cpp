// The RAF parser over writer files: recognition, the header's blocks and kind words, the record directory,
// the raw block's sub-IFD (strips, CFA codes, black levels, white balance), the maker note's dynamic
// range, and the lens tables with their records and filter.

#include <cmath>
#include <limits>

#include "core/CTelmoraException.h"
#include "testing/Expect.h"
#include "lens/CFujiLensCorrectionFilter.h"
#include "makers/frame/FamilyMatch.h"
#include "makers/fuji/tests/FujiTestUtil.h"

namespace {

using namespace telmora::rawkit;
using fujitest::raf;

class FujiParserTest : public fujitest::FujiRecordTest {};

std::vector<SRational> rationals(const std::vector<double>& v) {
    std::vector<SRational> out;
    for (double x : v) out.push_back({int32_t(std::lround(x * 10000)), 10000});
    return out;
}

TEST_F(FujiParserTest, HeaderRecognition) {
    const std::string full = "FUJIFILMCCD-RAW ";
    for (size_t n : {7u, 8u, 16u}) {
        std::vector<uint8_t> h(full.begin(), full.begin() + ptrdiff_t(n));
        EXPECT_EQ(bool(matchFujiRAFHeader(h.data(), h.size(), nullptr)), n >= 8) << n;
        CStreamRef s = CStream::createForMemory(h.data(), safeuint32(uint64_t(h.size())));
        EXPECT_EQ(CFujiRAFImageParser::create(s, nullptr, nullptr, false, nullptr, nullptr) != nullptr, n >= 8) << n;
    }
    std::vector<uint8_t> tiff = {0x49, 0x49, 0x2A, 0, 8, 0, 0, 0, 0, 0};
    CStreamRef s = CStream::createForMemory(tiff.data(), safeuint32(uint64_t(tiff.size())));
    EXPECT_EQ(CFujiRAFImageParser::create(s, nullptr, nullptr, false, nullptr, nullptr), nullptr);
}

TEST_F(FujiParserTest, OneTiffBlock) {
    rafFile_s f = raf(8, 4);
    f.blocks[0].data.assign(8 * 4 * 2, 7);
    CFujiRAFImageParser* p = parse(writeRaf(f));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->rawDataLength(), 64u);
    EXPECT_FALSE(p->hasExtendedRawData());
    EXPECT_EQ(p->rawSize(), packPair(8, 4));
    EXPECT_EQ(p->activeArea().origin, packPair(8, 8));
    EXPECT_EQ(p->activeArea().size, packPair(8, 4));
    ASSERT_GT(p->rawDataOffset(), 0u);
    EXPECT_EQ(kept[p->rawDataOffset()], 7);
    EXPECT_EQ(p->cameraKeyParts(), (std::vector<std::string>{"raf", "fuji", "X-T1"}));
}

TEST_F(FujiParserTest, TwoBlocksDoubleTheHeight) {
    rafFile_s f = raf(8, 4);
    rafBlock_s bare;
    bare.tiff = false;
    bare.data.assign(100, 1);
    f.blocks.push_back(bare);
    CFujiRAFImageParser* p = parse(writeRaf(f));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->hasExtendedRawData());
    EXPECT_EQ(p->rawSize(), packPair(8, 8));
    EXPECT_EQ(p->activeArea().size, packPair(8, 8));
    EXPECT_EQ(p->rawDataLength(), 64u + 100u);
    EXPECT_EQ(p->secondRawDataLength(), 100u);
    EXPECT_EQ(kept[p->secondRawDataOffset()], 1);
}

TEST_F(FujiParserTest, CFACodes) {
    struct {
        uint32_t value;
        bool second;
        uint32_t code;
    } cases[] = {
        {0, false, 0x94949494}, {1, false, 0x61616161}, {2, false, 0x49494949}, {3, false, 0x16161616},
        {4, false, 0},          {128, false, 0x81818180}, {130, false, 0x81818182}, {145, false, 0x81818191},
        {146, false, 0},        {0, true, 0x12121212},  {1, true, 0x31313131},   {2, true, 0x21212121},
        {3, true, 0x13131313},  {130, true, 0},
    };
    for (const auto& c : cases) {
        rafFile_s f = raf();
        f.blocks[0].fuji->longValue(raf::CFACode, c.value);
        if (c.second) f.blocks.push_back(f.blocks[0]);
        CFujiRAFImageParser* p = parse(writeRaf(f));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->cfaPatternCode(), c.code) << c.value << " " << c.second;
    }
}

TEST_F(FujiParserTest, SubIFDValues) {
    rafFile_s f = raf();
    std::vector<uint32_t> black36(36, 0);
    for (uint32_t i = 0; i < 36; ++i) black36[i] = 1000 + i;
    f.blocks[0].fuji->longs(raf::BlackLevel, black36).longs(raf::WBLevelsBAC, {302, 512, 488});
    f.blocks[0].fuji->shortValue(raf::Width, 8).shortValue(raf::Height, 4).longs(raf::Bits, {14});
    CFujiRAFImageParser* p = parse(writeRaf(f));
    ASSERT_NE(p, nullptr);
    std::vector<double> black;
    ASSERT_TRUE(p->blackLevelArray("IFD0", black));
    EXPECT_EQ(black, (std::vector<double>{1000, 1001, 1002, 1003}));
    CTagValueParser<unsigned int> plain;
    EXPECT_EQ(p->makerArrayAsDoubles("IFD0", plain, 4), (std::vector<double>{512, 302, 302, 488}));
    uint32_t v = 0;
    EXPECT_TRUE(p->imageWidths.get("IFD0", v) && v == 8);
    EXPECT_TRUE(p->imageLengths.get("IFD0", v) && v == 4);
    std::vector<uint32_t> bits;
    EXPECT_TRUE(p->bitsPerSamples.get("IFD0", bits) && bits == std::vector<uint32_t>{14});
}

TEST_F(FujiParserTest, RecordDirectory) {
    struct {
        int32_t count;
        uint32_t fillers;
        bool read;
    } cases[] = {{0, 0, false}, {201, 198, false}, {200, 197, true}, {3, 0, true}};
    for (const auto& c : cases) {
        rafFile_s f = raf(6, 2);
        for (uint32_t i = 0; i < c.fillers; ++i) f.records.push_back(rafShorts(0x1234, {1}));
        f.records.push_back(rafShorts(raf::WBLevels, {400, 500, 400, 600}));
        f.recordCount = c.count;
        CFujiRAFImageParser* p = parse(writeRaf(f));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->sensorWidth(), c.read ? 6u : 0u) << c.count;
        CTagValueParser<unsigned int> plain;
        EXPECT_EQ(p->makerArrayAsDoubles(CFujiRAFImageParser::kWBLevelsKey, plain, 4),
                  c.read ? std::vector<double>({400, 500, 400, 600}) : std::vector<double>())
            << c.count;
    }
    // Records of another size are skipped; a thumbnail request never reads the directory.
    rafFile_s f = raf(6, 2);
    f.records[0] = rafShorts(raf::SensorSize, {2, 6, 0});
    CFujiRAFImageParser* p = parse(writeRaf(f));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sensorWidth(), 0u);
    EXPECT_EQ(p->activeWidth(), 6u);
    p = parse(writeRaf(raf(6, 2)), true);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sensorWidth(), 0u);
}

TEST_F(FujiParserTest, BadInputThrows) {
    const auto edited = [](std::vector<uint8_t> b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
        return b;
    };
    rafFile_s two = raf();
    two.blocks.push_back(two.blocks[0]);
    const std::vector<uint8_t> good = writeRaf(two);
    ASSERT_FALSE(parseFails(good));
    const uint32_t directory = uint32_t(good[92] << 24 | good[93] << 16 | good[94] << 8 | good[95]);
    struct {
        const char* what;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"kind word 2 of block 0", 108, 2},
        {"kind word 2 of block 1", 136, 2},
        {"negative directory count", directory, 0xFFFFFFFF},
        {"directory past the file", 92, 0x7FFFFF00},
        {"negative JPEG offset", 84, 0x80000000},
        {"block past the file", 100, 0x7FFFFF00},
    };
    for (const auto& c : cases) EXPECT_TRUE(parseFails(edited(good, c.at, c.value))) << c.what;
    // A kind word other than 2 is accepted.
    EXPECT_FALSE(parseFails(edited(good, 108, 3)));
    // A negative sub-IFD offset, and a lens table with a negative point count.
    rafFile_s f = raf();
    f.blocks[0].fuji->addRaw(0x1111, kLong, 1, 0);
    std::vector<uint8_t> bytes = writeRaf(f);
    rafFile_s g = raf();
    g.blocks[0].table(raf::Distortion, 100, rationals({0.1, 0.2}), -1);
    EXPECT_TRUE(parseFails(writeRaf(g)));
    rafFile_s h = raf();
    h.blocks[0].table(raf::Distortion, 100, rationals({0.1, 0.2}), 100);  // values past the file
    EXPECT_TRUE(parseFails(writeRaf(h)));
}

TEST_F(FujiParserTest, MakerNoteDynamicRange) {
    struct {
        std::vector<std::pair<uint16_t, uint16_t>> entries;
        uint16_t range;
    } cases[] = {{{{raf::DynamicRangeSetting, 200}}, 200},
                 {{{raf::DynamicRange, 100}, {raf::DynamicRangeSetting, 400}}, 400},
                 {{}, 0}};
    for (const auto& c : cases) {
        rafFile_s f = raf();
        f.makerNote->longValue(0x0000, 0x30313330);
        for (const auto& [t, v] : c.entries) f.makerNote->shortValue(t, v);
        CFujiRAFImageParser* p = parse(writeRaf(f));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->automaticDynamicRange(), c.range);
    }
}

// Lens tables

TEST_F(FujiParserTest, TableEffect) {
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        std::vector<double> values;
        bool effect;
    } cases[] = {{{}, false},          {{0.0001, -0.0001, 0}, false}, {{0.0, 0.00011}, true},
                 {{-0.5}, true},       {{0.5, inf}, false},           {{std::nan("")}, false}};
    CFujiRAFImageParser* p = parse(writeRaf(raf()));
    ASSERT_NE(p, nullptr);
    for (const auto& c : cases) EXPECT_EQ(p->tableHasEffect(c.values), c.effect);
}

TEST_F(FujiParserTest, DistortionTableFilterAndRecord) {
    rafFile_s f = raf(600, 400);
    // lengthRatio 0.1 .. 0.9 (step 0.1) then factors.
    std::vector<double> v;
    for (int i = 1; i <= 9; ++i) v.push_back(0.1 * i);
    for (int i = 1; i <= 9; ++i) v.push_back(-0.01 * i);
    f.blocks[0].table(raf::Distortion, 3000, rationals(v), 9);
    CFujiRAFImageParser* p = parse(writeRaf(f));
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->hasLensCorrectionTables());
    EXPECT_TRUE(p->hasLensCorrection());
    auto filter = std::dynamic_pointer_cast<CFujiLensCorrectionFilter>(p->distortionCorrection());
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->fullImageSize(), (lensImageSize_s{600, 400}));
    EXPECT_EQ(filter->croppedImageSize(), (lensImageSize_s{600, 400}));
    EXPECT_EQ(filter->distance(), 3000u);
    EXPECT_EQ(filter->numberOfPairs(), 9u);
    auto doubled = std::dynamic_pointer_cast<CFujiLensCorrectionFilter>(p->distortionCorrectionDoubledHeight());
    ASSERT_TRUE(doubled);
    EXPECT_EQ(doubled->fullImageSize(), (lensImageSize_s{600, 800}));
    const fujiLensParameters_s r = p->fujiLensParameters();
    EXPECT_EQ(r.FujiLensCorrectionEnable, 1);
    EXPECT_EQ(r.numberOfPoints, 9);
    EXPECT_EQ(r.maxDistance, 3000);
    EXPECT_FLOAT_EQ(r.lengthRatio[8], 0.9f);
    EXPECT_FLOAT_EQ(r.factor[0], -0.01f);
    EXPECT_EQ(r.factor[9], 0.0f);
}

TEST_F(FujiParserTest, TablesWithoutEffect) {
    struct {
        const char* what;
        std::vector<SRational> values;
    } cases[] = {
        {"factors within 0.0001", {{1000, 10000}, {2000, 10000}, {1, 10000}, {-1, 10000}}},
        {"a zero denominator", {{1000, 10000}, {2000, 10000}, {1, 0}, {500, 10000}}},
    };
    for (const auto& c : cases) {
        rafFile_s f = raf();
        f.blocks[0].table(raf::Distortion, 10, c.values, 2);
        CFujiRAFImageParser* p = parse(writeRaf(f));
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(p->hasLensCorrectionTables()) << c.what;
        EXPECT_FALSE(p->distortionCorrection()) << c.what;
        EXPECT_EQ(p->distortionTable(0).factor.size(), 2u) << c.what;  // kept
        const fujiLensParameters_s r = p->fujiLensParameters();
        EXPECT_EQ(r.FujiLensCorrectionEnable, 0) << c.what;
        EXPECT_EQ(r.numberOfPoints, 2) << c.what;
    }
}

TEST_F(FujiParserTest, ChromaticAberrationAndPointLimit) {
    struct {
        int32_t points;
        double blue;
        bool effect, builds;
    } cases[] = {{3, 0.0002, true, true}, {3, 0.0, false, true}, {16, 0.0002, true, true}, {17, 0.0002, true, false}};
    for (const auto& c : cases) {
        rafFile_s f = raf();
        std::vector<SRational> v;
        for (int32_t i = 0; i < c.points; ++i) v.push_back({i + 1, 100});  // CA_LR
        for (int32_t i = 0; i < c.points; ++i) v.push_back({0, 1});        // CA_red
        for (int32_t i = 0; i < c.points; ++i) v.push_back({i == 1 ? int32_t(c.blue * 10000) : 0, 10000});
        f.blocks[0].table(raf::ChromaticAberration, 50, v, c.points);
        f.blocks[0].table(raf::Distortion, 50, std::vector<SRational>(size_t(2 * c.points), SRational{1, 100}), c.points);
        CFujiRAFImageParser* p = parse(writeRaf(f));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->caTable(0).hasEffect, c.effect) << c.points;
        if (!c.builds) {
            EXPECT_TRUE(throwsTelmora([&] { p->fujiCAParameters(); }));
            EXPECT_TRUE(throwsTelmora([&] { p->fujiLensParameters(); }));
            continue;
        }
        const fujiCAParameters_s r = p->fujiCAParameters();
        EXPECT_EQ(r.FujiCAEnable, c.effect ? 1 : 0);
        EXPECT_EQ(r.numberOfPoints, c.points);
        EXPECT_EQ(r.maxDistance, 50);
        EXPECT_FLOAT_EQ(r.CA_LR[c.points - 1], float(c.points) / 100);
        EXPECT_FLOAT_EQ(r.CA_blu[1], float(c.blue));
        EXPECT_EQ(p->fujiLensParameters().numberOfPoints, c.points);
    }
}

TEST_F(FujiParserTest, SecondBlockTablesAndVignetting) {
    rafFile_s f = raf();
    rafBlock_s second = f.blocks[0];
    second.fuji = CIfd::create();
    second.fuji->longValue(raf::CFACode, 0);
    second.table(raf::Distortion, 10, rationals({0.5, 0.9, 0.3, 0.4}), 2);
    f.blocks[0].table(raf::Vignetting, 7, rationals({0.1, 0.2, 0.95, 0.9}), 2);
    f.blocks.push_back(second);
    CFujiRAFImageParser* p = parse(writeRaf(f));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->distortionTable(1).hasEffect);
    EXPECT_FALSE(p->hasLensCorrectionTables());
    EXPECT_FALSE(p->distortionCorrection());
    EXPECT_EQ(p->fujiLensParameters().numberOfPoints, 0);
    const fujiVignettingTable_s& v = p->vignettingTable(0);
    EXPECT_EQ(v.maxDistance, 7u);
    ASSERT_EQ(v.pairs.size(), 2u);
    EXPECT_DOUBLE_EQ(v.pairs[1].first, 0.2);
    EXPECT_DOUBLE_EQ(v.pairs[1].second, 0.9);
}

}  // namespace
