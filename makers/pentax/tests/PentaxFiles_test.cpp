// PEF files of the test-side writer: the recogniser and maker-note headers, the Huffman table of tag 544
// and its faults, the three decoders (Huffman-coded, packed and plain; those of real bodies against dcraw
// 9.28), and the levels, white balance and exposure the raw image reads.

#include <gtest/gtest.h>



#include "core/CTelmoraException.h"
#include "testing/Expect.h"
#include "makers/nikon/tests/NikonTestUtil.h"
#include "makers/pentax/CRawImagePentax.h"
#include "testing/DcrawReference.h"
#include "testing/Tools.h"
#include "testing/rawkit/PentaxWriter.h"
#include "testing/rawkit/TiffWriter.h"
#include "unpack/CPentaxK10DUnpacker.h"

namespace {

using namespace telmora::rawkit;

std::vector<uint16_t> valuesBelow(uint32_t bits, uint32_t w, uint32_t h, uint32_t seed = 99) {
    std::vector<uint16_t> v(size_t(w) * h);
    uint32_t state = seed;
    for (size_t i = 0; i < v.size(); ++i) {
        state = state * 1103515245u + 12345u;
        v[i] = uint16_t(((i % w) * 17 + (i / w) * 3 + (state >> 23)) % (1u << bits));
    }
    return v;
}

pefFile_s huffmanPef(uint32_t w, uint32_t h, std::vector<uint16_t>* expected = nullptr) {
    pefFile_s f;
    f.width = w;
    f.height = h;
    const std::vector<uint16_t> samples = valuesBelow(12, w, h);
    const pentaxCode_s code;
    f.rawData = encodePentaxHuffman(samples, w, h, code);
    f.makerNote->bytes(pentax::HuffmanTable, pentaxHuffmanRecord(code, f.order), kUndefined);
    f.makerNote->shorts(pentax::BlackPoint, {511, 512, 512, 514});
    f.makerNote->shorts(pentax::WhitePoint, {9000, 8192, 8192, 12000});
    if (expected) *expected = samples;
    return f;
}

template <typename P>
P* parsed(const std::vector<uint8_t>& bytes) {
    CStreamRef s = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
    uint64_t slot = 0;
    auto* p = dynamic_cast<P*>(P::create(s, nullptr, &slot, false, nullptr, nullptr));
    if (p) p->parse();
    return p;
}

class PentaxFiles : public nikontest::NikonRecordTest {
protected:
    void SetUp() override {
        NikonRecordTest::SetUp();
        installPentaxFamily();
        setRecord("CRawImagePentaxBase", {{"blackLevelSource", "10"}});
    }
};

TEST_F(PentaxFiles, RecogniserAndMakerNoteHeaders) {
    struct row_s {
        const char* name;
        const char* make;
        bool aoc;
        const char* key;  // null: not recognised
    };
    const row_s rows[] = {
        {"AOC", "PENTAX Corporation", true, "pef.pentax.76830"},
        {"PENTAX header", "RICOH IMAGING COMPANY, LTD.", false, "pef.pentax.76830"},
        {"Samsung", "SAMSUNG TECHWIN", true, "pef.samsung.76830"},
        {"another make", "NIKON", true, nullptr},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        pefFile_s f = huffmanPef(32, 4);
        f.make = r.make;
        f.aocHeader = r.aoc;
        auto* p = parsed<CPentaxPEFImageParser>(writePef(f));
        ASSERT_EQ(p != nullptr, r.key != nullptr);
        if (!p) continue;
        EXPECT_EQ(p->cameraKey(), r.key);
        std::vector<double> black;
        EXPECT_TRUE(p->blackLevelArray("IFD0:EXIF:MAKERNOTE", black));
        EXPECT_EQ(p->makerBytes().size(), 13u + 17u);
    }
    // "PENTAX" without its trailing space: the file is recognised (the signature is trimmed) but its
    // maker note is not located, so no maker-note values.
    pefFile_s f = huffmanPef(32, 4);
    f.aocHeader = false;
    std::vector<uint8_t> bytes = writePef(f);
    const char header[] = "PENTAX \0";  // the note's header, not the make
    const auto at = std::search(bytes.begin(), bytes.end(), header, header + 8);
    ASSERT_NE(at, bytes.end());
    *(at + 6) = 0;
    auto* p = parsed<CPentaxPEFImageParser>(bytes);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->modelID, 0u);
    EXPECT_TRUE(p->makerBytes().empty());
    // Without BitsPerSample the white level is 65535.
    pefFile_s plain = huffmanPef(32, 4);
    plain.bitsPerSample = 12;
    bytes = writePef(plain);
    p = parsed<CPentaxPEFImageParser>(bytes);
    ASSERT_NE(p, nullptr);
    p->bitsPerSamples = {};
    EXPECT_EQ(p->whiteLevel(), 65535u);
}

TEST_F(PentaxFiles, HuffmanTableFromTheMakerCodes) {
    // n = (h + 12) & 15: h = 4 describes no symbols.
    EXPECT_EQ(CPentaxPEFImageParser::huffmanTableFromCodes({}, {}), [] {
        std::vector<uint8_t> t(16, 0);
        t.push_back(255);
        return t;
    }());
    // Two one-bit codes.
    EXPECT_EQ(CPentaxPEFImageParser::huffmanTableFromCodes({0x800, 0x000}, {1, 1}),
              (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 255}));
    struct row_s {
        const char* name;
        std::vector<uint16_t> codes;
        std::vector<uint8_t> lengths;
    };
    const row_s faults[] = {
        {"length 0", {0x000, 0x800}, {0, 1}},
        {"length 17", {0x000, 0x800}, {17, 1}},
        {"codes that miss their symbols", {0x000, 0x400}, {1, 1}},
    };
    for (const row_s& r : faults) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(throwsTelmora([&] { CPentaxPEFImageParser::huffmanTableFromCodes(r.codes, r.lengths); }));
    }
}

TEST_F(PentaxFiles, DecodersByCompression) {
    struct row_s {
        uint16_t compression;
        bool decodes;
    };
    for (const row_s& r : {row_s{65535, true}, row_s{32773, true}, row_s{1, true}, row_s{7, false}}) {
        SCOPED_TRACE(r.compression);
        std::vector<uint16_t> expected;
        pefFile_s f = huffmanPef(32, 4, &expected);
        f.compression = r.compression;
        if (r.compression == 32773) f.rawData = packSamples(expected, 32, 4, 12, f.order);
        if (r.compression == 1) f.rawData = packSamples(expected, 32, 4, 16, f.order);
        const std::vector<uint8_t> bytes = writePef(f);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        if (!r.decodes) {
            EXPECT_TRUE(throwsTelmora([&] { raw->unpacker(); }));
            continue;
        }
        EXPECT_EQ(samples(raw), expected);
    }
}

TEST_F(PentaxFiles, BadHuffmanDataThrow) {
    std::vector<uint16_t> expected;
    pefFile_s f = huffmanPef(32, 8, &expected);
    f.rawData.resize(f.rawData.size() / 2);
    std::vector<uint8_t> bytes = writePef(f);
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(throwsTelmora([&] { raw->unpaddedSensorData(); })) << "short data";
    // A table whose lengths overfill the code space.
    // Three codes of one bit.
    const std::vector<uint8_t> table = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 255};
    uint16_t out[4];
    const uint8_t data[8] = {};
    EXPECT_TRUE(throwsTelmora([&] { decodePentaxHuffman(data, sizeof data, table, 12, 4, 1, out, 4); }));
    // A sample beyond the depth: the difference 4095 twice in the first column's predictor.
    pefFile_s deep = huffmanPef(32, 4);
    std::vector<uint16_t> samples(32 * 4, 4095);
    deep.rawData = encodePentaxHuffman(samples, 32, 4, pentaxCode_s{});
    deep.bitsPerSample = 11;
    bytes = writePef(deep);
    raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(throwsTelmora([&] { raw->unpaddedSensorData(); })) << "4095 in 11 bits";
}

TEST_F(PentaxFiles, LevelsAndWhiteBalance) {
    struct row_s {
        const char* name;
        const char* source;
        const char* method;
        std::vector<double> black;
    };
    const row_s rows[] = {
        {"source 10, method 1", "10", "1", {512, 512, 512, 512}},
        {"source 10, method 2", "10", "2", {511, 512, 512, 514}},
        {"source 15, method 2", "15", "2", {511, 512, 512, 514}},
        {"source 3", "3", "2", {0, 0, 0, 0}},
    };
    const std::vector<uint8_t> bytes = writePef(huffmanPef(32, 4));
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        setRecord("CRawImagePentaxBase", {{"blackLevelSource", r.source}}, {r.method});
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->blackLevelOffset(), r.black);
        EXPECT_EQ(raw->sensorMaximum(), 4095);
        const std::vector<double> wb = raw->asShotWhiteBalance();
        ASSERT_EQ(wb.size(), 3u);
        EXPECT_DOUBLE_EQ(wb[0] / wb[1], 9000.0 / 8192);
        EXPECT_DOUBLE_EQ(wb[2] / wb[1], 12000.0 / 8192);
    }
}

TEST_F(PentaxFiles, ExpandedDynamicRange) {
    struct row_s {
        uint8_t flag;
        const char* adjust;
        double adjustment;
        bool stored;
    };
    for (const row_s& r : {row_s{1, "true", 1.0, true}, row_s{1, "false", 0.0, true}, row_s{0, "true", 0.0, false}}) {
        SCOPED_TRACE(std::string(r.adjust) + " " + std::to_string(r.flag));
        pefFile_s f = huffmanPef(32, 4);
        f.makerNote->bytes(pentax::DynamicRangeExpansion, {r.flag, 0, 0, 0}, kUndefined);
        const std::vector<uint8_t> bytes = writePef(f);
        setRecord("CRawImagePentaxBase", {{"adjustForExpandedDynamicRange", r.adjust}});
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->dngBaselineExposureAdjustment(), r.adjustment);
        double value = 0;
        auto* p = dynamic_cast<CPentaxPEFImageParser*>(raw->parser());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->makerDoubleForPath("IFD0:EXIF:MAKERNOTE:ExpandedDynamicRange", value), r.stored);
        if (r.stored) {
            EXPECT_EQ(value, 0.5);
        }
    }
}

TEST_F(PentaxFiles, WhiteLevelFromTheDepth) {
    pefFile_s f = huffmanPef(32, 4);
    auto* p = parsed<CPentaxPEFImageParser>(writePef(f));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->whiteLevel(), 4095u);
    f.bitsPerSample = 16;
    p = parsed<CPentaxPEFImageParser>(writePef(f));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->whiteLevel(), 65535u);
}

// Bodies of each layout against dcraw.
struct bodyCase_s {
    const char* name;
    const char* model;
    uint16_t compression;
    const char* loader;
};

class PentaxIndependentDecoders : public PentaxFiles, public ::testing::WithParamInterface<bodyCase_s> {};

TEST_P(PentaxIndependentDecoders, SamplesEqualDcraw) {
    const bodyCase_s& c = GetParam();
    if (!telmora::testing::haveTool("dcraw") || !telmora::testing::haveTool("raw-identify"))
        GTEST_SKIP() << "dcraw or raw-identify is not installed";
    const uint32_t w = 640, h = 48;
    std::vector<uint16_t> expected;
    pefFile_s f = huffmanPef(w, h, &expected);
    f.model = c.model;
    f.compression = c.compression;
    if (c.compression == 32773) f.rawData = packSamples(expected, w, h, 12, f.order);
    if (c.compression == 1) {
        f.bitsPerSample = 16;
        f.rawData = packSamples(expected, w, h, 16, f.order);
    }
    const std::vector<uint8_t> bytes = writePef(f);
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    uint32_t width = 0, height = 0;
    const std::vector<uint16_t> ours = samples(raw, &width, &height);
    EXPECT_EQ(ours, expected);

    telmora::testing::dcrawOutput_s dcraw;
    ASSERT_TRUE(telmora::testing::dcrawReference(bytes, "pentax", dcraw)) << "dcraw wrote no image";
    EXPECT_EQ(dcraw.loader, c.loader);
    ASSERT_LE(dcraw.frame.width, width);
    ASSERT_LE(dcraw.frame.height, height);
    EXPECT_EQ(telmora::testing::differencesFromDcraw(dcraw.frame, ours, width, height), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bodies, PentaxIndependentDecoders,
                         ::testing::Values(bodyCase_s{"K10DHuffman", "PENTAX K10D", 65535, "pentax_load_raw()"},
                                           bodyCase_s{"K100DPacked", "PENTAX K100D", 32773, "packed_load_raw()"},
                                           bodyCase_s{"K5Unpacked", "PENTAX K-5", 1, "unpacked_load_raw()"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
