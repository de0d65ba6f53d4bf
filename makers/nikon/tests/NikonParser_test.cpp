// The NEF/NRW parser over files of the test-side writer: recognition and camera keys, the maker-note
// header forms, the colour-balance records (plain and enciphered, both byte orders), NRW records, ISO,
// black levels, the compression kind and data offset, high-speed crop, and the lens-correction block.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CObject.h"
#include "makers/nikon/CNikonImageParser.h"
#include "platform/sys/Log.h"
#include "testing/Expect.h"
#include "testing/rawkit/NefWriter.h"

namespace {

using namespace telmora::rawkit;

const std::string kMakerNote = "IFD0:EXIF:MAKERNOTE";

struct ParsedFile {
    std::vector<uint8_t> bytes;
    CStreamRef stream;
    CNikonImageParser* parser = nullptr;
};

nefFile_s smallNef(ByteOrder order = ByteOrder::little) {
    nefFile_s f;
    f.order = order;
    f.width = 8;
    f.height = 4;
    f.bitsPerSample = 12;
    f.rawData.assign(8 * 4 * 3 / 2, 0);
    return f;
}

ParsedFile parse(const nefFile_s& file, bool thumbnail = false) {
    ParsedFile p;
    p.bytes = writeNef(file);
    p.stream = CStream::createForMemory(p.bytes.data(), uint32_t(p.bytes.size()));
    p.parser = new CNikonImageParser(p.stream, thumbnail, nullptr, nullptr);
    p.parser->autorelease();
    p.parser->parse();
    return p;
}

std::vector<uint32_t> record(CNikonImageParser* p, const std::string& key) {
    std::vector<uint32_t> v;
    p->wbRecordArrays.get(key, v);
    return v;
}

class NikonParserTest : public ::testing::Test {
protected:
    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
};

TEST_F(NikonParserTest, OnlyNikonMakesAreRecognised) {
    for (const auto& [make, accepted] : std::vector<std::pair<std::string, bool>>{
             {"NIKON CORPORATION", true}, {"NIKON", true}, {"Nikon Corporation", false}, {"Canon", false}}) {
        nefFile_s f = smallNef();
        f.make = make;
        const std::vector<uint8_t> bytes = writeNef(f);
        CStreamRef s = CStream::createForMemory(bytes.data(), uint32_t(bytes.size()));
        uint64_t slot = 0;
        EXPECT_EQ(CNikonImageParser::create(s, nullptr, &slot, false, nullptr, nullptr) != nullptr, accepted) << make;
    }
}

TEST_F(NikonParserTest, CameraKeys) {
    struct {
        const char* model;
        uint16_t sizeKind;
        bool nrw;
        const char* key;
    } cases[] = {
        {"COOLPIX P7000", 1, true, "nrw.nikon.P7000"}, {"NIKON D3", 1, false, "nef.nikon.D3"},
        {"NIKON D850", 2, false, "nef.nikon.D850.rawm"}, {"NIKON D810", 3, false, "nef.nikon.D810.raws"},
        {"CAM NIKON X", 1, false, "nef.nikon.CAMNIKONX"}, {"NIKON COOLPIX A", 1, false, "nef.nikon.A"},
    };
    for (const auto& c : cases) {
        nefFile_s f = smallNef();
        f.model = c.model;
        f.makerNote->shortValue(nikon::RawImageSize, c.sizeKind);
        if (c.nrw) f.makerNote->ascii(nikon::Quality, "NRW");
        EXPECT_EQ(parse(f).parser->cameraKey(), c.key) << c.model;
    }
}

TEST_F(NikonParserTest, EncipheredColourBalanceByVersion) {
    const uint16_t levels[4] = {600, 256, 400, 256};
    struct {
        const char* version;
        uint64_t offset;
    } cases[] = {{"0209", 10}, {"0216", 4}, {"0204", 6}, {"0205", 14}, {"0218", 224}, {"0212", 10}, {"0217", 4}};
    for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
        for (const auto& c : cases) {
            nefFile_s f = smallNef(order);
            f.makerNote->ascii(nikon::SerialNumber, "7302381");
            f.makerNote->longValue(nikon::ShutterCount, 205);
            f.makerNote->bytes(nikon::ColorBalance, nikonColorBalanceRecord(c.version, levels, order, 7302381, 205),
                               kUndefined);
            ParsedFile p = parse(f);
            EXPECT_EQ(p.parser->colorBalanceOffset, c.offset) << c.version;
            CTagValueParser<unsigned int> reader;
            const std::vector<double> wb = p.parser->makerArrayAsDoubles("encrypted", reader, 3);
            ASSERT_EQ(wb.size(), 3u) << c.version;
            EXPECT_DOUBLE_EQ(wb[0], 600.0 / 256.0) << c.version;
            EXPECT_DOUBLE_EQ(wb[2], 400.0 / 256.0) << c.version;
            const std::vector<double> inverse = p.parser->makerArrayAsDoubles("encrypted2", reader, 3);
            ASSERT_EQ(inverse.size(), 3u);
            EXPECT_DOUBLE_EQ(inverse[0], 256.0 / 600.0);
            EXPECT_TRUE(throwsTelmora([&] { p.parser->makerArrayAsDoubles("encrypted", reader, 4); }));
        }
    }
}

TEST_F(NikonParserTest, EncipheredRecordsFallBackAndOnlyOneIsAllowed) {
    const uint16_t levels[4] = {600, 256, 400, 256};
    nefFile_s f = smallNef();
    f.makerNote->longValue(nikon::ShutterCount, 9);
    f.makerNote->bytes(nikon::ColorBalance, nikonColorBalanceRecord("0209", levels, f.order, 0, 9), kUndefined);
    ParsedFile p = parse(f);
    CTagValueParser<unsigned int> reader;
    EXPECT_EQ(p.parser->makerArrayAsDoubles("encrypted", reader, 3).size(), 3u);
    // Past the block, or without one: the inherited lookup, which finds nothing under the key.
    p.parser->colorBalanceOffset = 316;
    EXPECT_TRUE(p.parser->makerArrayAsDoubles("encrypted", reader, 3).empty());
    EXPECT_TRUE(parse(smallNef()).parser->makerArrayAsDoubles("encrypted", reader, 3).empty());
    // A record whose levels are zero gives no multipliers rather than infinite ones.
    const uint16_t zero[4] = {600, 0, 400, 0};
    nefFile_s z = smallNef();
    z.makerNote->longValue(nikon::ShutterCount, 9);
    z.makerNote->bytes(nikon::ColorBalance, nikonColorBalanceRecord("0209", zero, z.order, 0, 9), kUndefined);
    EXPECT_TRUE(parse(z).parser->makerArrayAsDoubles("encrypted", reader, 3).empty());

    nefFile_s twice = smallNef();
    const std::vector<uint8_t> r = nikonColorBalanceRecord("0209", levels, twice.order, 0, 9);
    twice.makerNote->addRawData(nikon::ColorBalance, kUndefined, uint32_t(r.size()), r);
    twice.makerNote->addRawData(nikon::ColorBalance, kUndefined, uint32_t(r.size()), r);
    EXPECT_TRUE(throwsTelmora([&] { parse(twice); }));
}

TEST_F(NikonParserTest, PlainColourBalanceRecordsKeepRedGreenBlueGreen) {
    const uint16_t levels[4] = {478, 265, 493, 266};
    for (ByteOrder order : {ByteOrder::little, ByteOrder::big})
        for (const char* version : {"0100", "0102", "0103"}) {
            nefFile_s f = smallNef(order);
            f.makerNote->bytes(nikon::ColorBalance, nikonColorBalanceRecord(version, levels, order), kUndefined);
            EXPECT_EQ(record(parse(f).parser, kMakerNote + ":ColorBalance:" + std::string(version + 1)),
                      (std::vector<uint32_t>{478, 265, 493, 266}))
                << version;
        }
    // 0502 carries a black level for all four channels.
    std::vector<uint8_t> black = {'0', '5', '0', '2'};
    black.resize(4 + 52 + 6, 0);
    black[4 + 52 + 2] = 0x80;  // little-endian 128
    nefFile_s f = smallNef();
    f.makerNote->bytes(nikon::ColorBalance, black, kUndefined);
    std::vector<double> levelsOut;
    EXPECT_TRUE(parse(f).parser->blackLevelArray(kMakerNote + ":BLACKLEVELS", levelsOut));
    EXPECT_EQ(levelsOut, (std::vector<double>{128, 128, 128, 128}));
}

TEST_F(NikonParserTest, RationalColourBalance) {
    struct {
        const char* what;
        std::vector<Rational> values;
        std::vector<uint32_t> stored;
    } cases[] = {
        {"equal denominators", {{506, 256}, {330, 256}, {256, 256}, {256, 256}}, {506, 256, 330, 256}},
        {"mixed, one zero", {{1, 2}, {3, 4}, {5, 0}, {7, 8}}, {128, 256, 192, 224}},
    };
    for (const auto& c : cases) {
        nefFile_s f = smallNef();
        f.makerNote->rationals(nikon::ColorBalance1, c.values);
        EXPECT_EQ(record(parse(f).parser, kMakerNote + ":ColorBalance1"), c.stored) << c.what;
    }
}

TEST_F(NikonParserTest, NRWRecords) {
    auto nrw = [](const char* version, uint32_t count, uint32_t at) {
        std::vector<uint8_t> r(count, 0);
        const std::string head = std::string("NRW ") + version;
        std::copy(head.begin(), head.end(), r.begin());
        const uint32_t v[4] = {100, 200, 300, 400};
        for (int i = 0; i < 4; ++i)
            for (int b = 0; b < 4 && at + 4 * i + b < count; ++b) r[at + 4 * i + b] = uint8_t(v[i] >> (8 * b));
        return r;
    };
    struct {
        const char* version;
        uint32_t count, at;
        bool stored;
    } cases[] = {{"0100", 5112, 5096, true}, {"0100", 5111, 5096, false}, {"0101", 72, 56, true},
                 {"0101", 71, 56, false}, {"0102", 72, 56, true}};
    for (const auto& c : cases) {
        nefFile_s f = smallNef();
        f.makerNote->bytes(nikon::NRWData, nrw(c.version, c.count, c.at), kUndefined);
        ParsedFile p = parse(f);
        EXPECT_TRUE(p.parser->isNRW);
        EXPECT_EQ(p.parser->nefCompressionKind(), 5u);
        const std::vector<uint32_t> expected =
            c.stored ? std::vector<uint32_t>{400, 500, 1600} : std::vector<uint32_t>{};
        EXPECT_EQ(record(p.parser, kMakerNote + ":0x14"), expected) << c.version << " " << c.count;
    }
    // The large unknown block of 2560 bytes: two big-endian words at 1248.
    std::vector<uint8_t> block(2560, 0);
    block[1248] = 0x01;
    block[1249] = 0x02;
    block[1250] = 0x00;
    block[1251] = 0x90;
    nefFile_s f = smallNef();
    f.makerNote->bytes(nikon::NRWData, block, kUndefined);
    EXPECT_EQ(record(parse(f).parser, kMakerNote + ":0x14"), (std::vector<uint32_t>{258, 256, 144}));
}

TEST_F(NikonParserTest, ISOValues) {
    struct {
        const char* what;
        std::function<void(CIfd&)> add;
        uint32_t iso, isoInfo;
        double adjustment, expansion;
        bool hasExpansion;
    } cases[] = {
        {"ISO info 0x48", [](CIfd& m) { m.bytes(nikon::ISOInfo, {0x48, 0, 0, 0, 0x03, 0x01, 0}, kUndefined); }, 200,
         200, 0.5, 0.07, true},
        {"ISO info 0x44", [](CIfd& m) { m.bytes(nikon::ISOInfo, {0x44, 0, 0, 0}, kUndefined); }, 160, 160, 0.17, 0,
         false},
        {"tag 2 first", [](CIfd& m) {
             m.shorts(nikon::ISO, {0, 400});
             m.bytes(nikon::ISOInfo, {0x3C, 0, 0, 0, 0, 0}, kUndefined);
         }, 400, 100, -0.5, 0, true},
        {"flag above 1", [](CIfd& m) { m.shorts(nikon::ISO, {2, 400}); }, 0, 0, 0, 0, false},
        {"undefined zeros", [](CIfd& m) { m.bytes(nikon::ISO, {0, 0, 0, 0}, kUndefined); }, 0, 0, 0, 0, false},
        {"count 1", [](CIfd& m) { m.shorts(nikon::ISO, {1}); }, 1, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        nefFile_s f = smallNef();
        c.add(*f.makerNote);
        ParsedFile p = parse(f);
        EXPECT_EQ(p.parser->isoSpeed(kMakerNote), c.iso) << c.what;
        EXPECT_EQ(p.parser->isoSpeed(kMakerNote + ":ISOInfo"), c.isoInfo) << c.what;
        double adjustment = 0, expansion = 0;
        p.parser->makerDoubleForPath(kMakerNote + ":ISOInfo", adjustment);
        EXPECT_DOUBLE_EQ(adjustment, c.adjustment) << c.what;
        EXPECT_EQ(p.parser->makerDoubleForPath(kMakerNote + ":ISOExpansion", expansion), c.hasExpansion) << c.what;
        EXPECT_DOUBLE_EQ(expansion, c.expansion) << c.what;
    }
}

TEST_F(NikonParserTest, BlackLevelsFollowTheBitDepth) {
    for (const auto& [bits, stored] : std::vector<std::pair<uint32_t, std::vector<double>>>{
             {12, {25, 50, 75, 100}}, {14, {100, 200, 300, 400}}, {16, {}}}) {
        nefFile_s f = smallNef();
        f.bitsPerSample = bits;
        f.rawData.assign(size_t(8) * 4 * bits / 8, 0);
        f.makerNote->shorts(nikon::BlackLevel, {100, 200, 300, 400});
        std::vector<double> levels;
        parse(f).parser->blackLevelArray(kMakerNote + ":BLACKLEVELS", levels);
        EXPECT_EQ(levels, stored) << bits;
    }
}

TEST_F(NikonParserTest, CompressionKindAndData) {
    struct {
        const char* what;
        uint16_t compression;
        int32_t tag93;
        bool nrw;
        uint32_t kind;
    } cases[] = {{"34713 without 0x93", 34713, -1, false, 3}, {"uncompressed", 1, -1, false, 2},
                 {"NRW without 0x93", 1, -1, true, 5}, {"0x93 wins", 34713, 4, true, 4}};
    for (const auto& c : cases) {
        nefFile_s f = smallNef();
        f.compression = c.compression;
        if (c.tag93 >= 0) f.makerNote->shortValue(nikon::NEFCompression, uint16_t(c.tag93));
        if (c.nrw) f.makerNote->ascii(nikon::Quality, "NRW");
        EXPECT_EQ(parse(f).parser->nefCompressionKind(), c.kind) << c.what;
    }
    // 0x8C and 0x96 both: the later one (0x96) gives the offset, counted from the file's start.
    nefFile_s f = smallNef();
    f.makerNote->bytes(0x8C, {1, 1, 1, 1, 1, 1, 1, 1}, kUndefined);
    f.makerNote->bytes(nikon::CompressionData, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, kUndefined);
    ParsedFile p = parse(f);
    ASSERT_GT(p.parser->compressionDataOffset(), 0);
    EXPECT_EQ(p.bytes[size_t(p.parser->compressionDataOffset())], 2);
}

TEST_F(NikonParserTest, HighSpeedCropSerialAndMultipleExposure) {
    nefFile_s f = smallNef();
    f.makerNote->shorts(nikon::HighSpeedCrop, {3, 8, 4, 6, 2, 0, 0});
    f.makerNote->ascii(nikon::SerialNumber, "A1");
    std::vector<uint8_t> multiple(16, 0);
    multiple[4] = 1;  // mode 1
    f.makerNote->bytes(nikon::MultipleExposure, multiple, kUndefined);
    ParsedFile p = parse(f);
    EXPECT_EQ(p.parser->activeArea(), (packedRect_s{0, packPair(6, 2)}));
    EXPECT_EQ(p.parser->serialNumber, 51u);  // 'A' counts as 65 mod 10
    EXPECT_TRUE(p.parser->isMultipleExposure());

    nefFile_s zero = smallNef();
    zero.makerNote->shorts(nikon::HighSpeedCrop, {0, 8, 4, 6, 2, 0, 0});
    EXPECT_EQ(parse(zero).parser->activeArea(), (packedRect_s{0, packPair(8, 4)}));
}

TEST_F(NikonParserTest, MakerNoteHeaderForms) {
    // The plain form: an IFD with offsets from the file's start, in both byte orders.
    for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
        nefFile_s f = smallNef(order);
        f.embeddedMakerNoteHeader = false;
        f.makerNote->rationals(nikon::ColorBalance1, {{2, 1}, {3, 1}, {1, 1}, {1, 1}});
        ParsedFile p = parse(f);
        EXPECT_EQ(p.parser->makerNoteHeader, "");
        EXPECT_EQ(record(p.parser, kMakerNote + ":ColorBalance1"), (std::vector<uint32_t>{2, 1, 3, 1}));
    }
    // A broken byte-order mark or magic refuses the maker note.
    for (size_t at : {size_t(10), size_t(12)}) {
        nefFile_s f = smallNef();
        f.makerNote->ascii(nikon::Quality, "NRW");
        std::vector<uint8_t> bytes = writeNef(f);
        const size_t note = std::string(bytes.begin(), bytes.end()).find(std::string("Nikon\0", 6));
        ASSERT_NE(note, std::string::npos);
        bytes[note + at] = 'X';
        CStreamRef s = CStream::createForMemory(bytes.data(), uint32_t(bytes.size()));
        auto* parser = new CNikonImageParser(s, false, nullptr, nullptr);
        parser->autorelease();
        parser->parse();
        EXPECT_FALSE(parser->isNRW) << at;
    }
}

TEST_F(NikonParserTest, ThumbnailRequestsReadOnlyWhatPreviewsNeed) {
    nefFile_s f = smallNef();
    f.makerNote->shorts(nikon::ISO, {0, 400});
    f.makerNote->shortValue(nikon::NEFCompression, 4);
    ParsedFile p = parse(f, true);
    EXPECT_EQ(p.parser->isoSpeed(kMakerNote), 0u);
    EXPECT_EQ(p.parser->nefCompressionKind(), 4u);
}

TEST_F(NikonParserTest, LensCorrectionBlock) {
    nefFile_s f = smallNef();
    f.ifd0Extra->bytes(51157, nikonLensCorrectionBlock("0100"), kUndefined);
    f.ifd0Extra->bytes(51158, {1});
    ParsedFile p = parse(f);
    EXPECT_TRUE(p.parser->hasLensCorrectionData());
    EXPECT_TRUE(p.parser->hasTag51158());
    EXPECT_EQ(p.parser->distortionCorrectionFlag(), 1);
    EXPECT_EQ(p.parser->distortionCorrectionValue1(), 7);
    EXPECT_EQ(p.parser->distortionCorrectionCount(), 3);
    EXPECT_EQ(p.parser->distortionCorrectionValue2(), 9);
    EXPECT_EQ(p.parser->distortionCoefficients(), (std::vector<double>{0.25, 0.5, -0.75}));
    EXPECT_EQ(p.parser->vignetteCorrectionFlag(), 1);
    EXPECT_EQ(p.parser->vignetteCorrectionCount(), 2);
    EXPECT_EQ(p.parser->vignetteCorrectionValue(), 5);
    EXPECT_FLOAT_EQ(p.parser->vignetteCorrectionScale(), 1.5f);
    EXPECT_EQ(p.parser->vignetteCorrectionEntries(), (std::vector<float>{0.5f}));

    // Another version is skipped with a line to the system log, not to standard output.
    std::vector<std::string> lines;
    sys::setLogSink([&](sys::LogLevel, const std::string&, const std::string& message) { lines.push_back(message); });
    nefFile_s other = smallNef();
    other.ifd0Extra->bytes(51157, nikonLensCorrectionBlock("0200"), kUndefined);
    ParsedFile q = parse(other);
    sys::setLogSink(nullptr);
    EXPECT_TRUE(q.parser->hasLensCorrectionData());
    EXPECT_EQ(q.parser->distortionCorrectionFlag(), 0);
    EXPECT_EQ(q.parser->vignetteCorrectionCount(), 2);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Unknown version for Nikon Lens Distortion Correction.  The values are major: 02 and "
                            "minor: 00"),
              std::string::npos);

    // A block with another header is no block.
    std::vector<uint8_t> broken = nikonLensCorrectionBlock("0100");
    broken[14] = 9;
    nefFile_s b = smallNef();
    b.ifd0Extra->bytes(51157, broken, kUndefined);
    EXPECT_FALSE(parse(b).parser->hasLensCorrectionData());
}

}  // namespace
