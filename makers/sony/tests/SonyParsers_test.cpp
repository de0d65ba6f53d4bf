// The Sony recognisers and the parsers' edge cases on files of the test-side writer: which parser takes a
// file, what thumbnail requests leave out, the distortion parameters, the information block's two places,
// the SR2 files' lens information and unpacker, and the SRF raw data offset.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/CObject.h"
#include "core/CTelmoraException.h"
#include "testing/Expect.h"
#include "makers/nikon/tests/NikonTestUtil.h"
#include "makers/sony/CRawImageSony.h"
#include "makers/sony/tests/SonyTestFiles.h"
#include "platform/sorvex/Sorvex.h"
#include "testing/rawkit/SonyWriter.h"

namespace {

using namespace telmora::rawkit;

using sonytest::smallArw;

// Returns null both when P::create refuses the file and when it yields a parser of another type,
// so a test can read null as not recognised. A parser that comes back has already run parse().
// Pass a dictionary when the test looks at the image properties.
template <typename P>
P* parsed(const std::vector<uint8_t>& bytes, bool thumbnail = false, bk::MutableDictionary* properties = nullptr) {
    CStreamRef s = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
    uint64_t slot = 0;
    auto* p = dynamic_cast<P*>(P::create(s, nullptr, &slot, thumbnail, properties, nullptr));
    if (p) p->parse();
    return p;
}

// The pools span the whole test body, so autoreleased objects stay valid until the test is over.
// Being declared last, pool is destroyed before values.
class SonyParsers : public ::testing::Test {
protected:
    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
};

TEST_F(SonyParsers, RecognisersTakeTheirFiles) {
    struct row_s {
        const char* name;
        const char* make;
        const char* model;
        bool privateData;
        bool arw, sr2, srf;
    };
    // The rows differ only in make, model and private data. The Sony rows without private data go
    // to the SRF parser; with it, DSC-R1 selects SR2 and SLT-A55V selects ARW. The Nikon row has
    // private data and is still refused by all three.
    const row_s rows[] = {
        {"ARW", "SONY", "SLT-A55V", true, true, false, false},
        {"HASSELBLAD ARW", "HASSELBLAD", "Lunar", true, true, false, false},
        {"DSC-R1 with private data", "SONY", "DSC-R1", true, false, true, false},
        {"DSC-R1 without private data", "SONY", "DSC-R1", false, false, false, true},
        {"Sony without private data", "SONY", "DSC-F828", false, false, false, true},
        {"another make", "NIKON", "D1", true, false, false, false},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        arwFile_s f = smallArw();
        f.make = r.make;
        f.model = r.model;
        f.dngPrivateData = r.privateData;
        const std::vector<uint8_t> bytes = writeArw(f);
        EXPECT_EQ(parsed<CSonyARWImageParser>(bytes) != nullptr, r.arw);
        EXPECT_EQ(parsed<CSonySR2ImageParser>(bytes) != nullptr, r.sr2);
        EXPECT_EQ(parsed<CSonySRFImageParser>(bytes) != nullptr, r.srf);
    }
}

TEST_F(SonyParsers, ThumbnailRequestsReadNoPrivateDataSubIFDsOrMakerNote) {
    const std::vector<uint8_t> bytes = writeArw(smallArw());
    auto* full = parsed<CSonyARWImageParser>(bytes);
    auto* thumbnail = parsed<CSonyARWImageParser>(bytes, true);
    ASSERT_TRUE(full && thumbnail);
    std::vector<double> black;
    EXPECT_TRUE(full->blackLevelArray("IFD0:DNGPrivate:SR2Private:SR2SubIFD:BlackLevels", black));
    EXPECT_FALSE(thumbnail->blackLevelArray("IFD0:DNGPrivate:SR2Private:SR2SubIFD:BlackLevels", black));
    // smallArw sets no model ID, so 281 is the writer's default. The thumbnail parser is left at
    // 0.
    EXPECT_EQ(full->sonyModelID, 281u);
    EXPECT_EQ(thumbnail->sonyModelID, 0u);
    EXPECT_EQ(full->rawFileType(), 2u);
    EXPECT_FALSE(thumbnail->hasRawFileType());
}

TEST_F(SonyParsers, DistortionParametersAndSettings) {
    struct row_s {
        int16_t n;
        size_t stored;
    };
    // The first value is the count of those that follow, and up to 16 are accepted. With 3, only
    // three of the sixteen values are kept; 17 and 40 exceed the limit and leave the list empty
    // instead of being cut to 16.
    for (const row_s& r : {row_s{16, 16}, row_s{3, 3}, row_s{17, 0}, row_s{40, 0}}) {
        SCOPED_TRACE(r.n);
        arwFile_s f = smallArw();
        std::vector<int16_t> values(17, -7);
        values[0] = r.n;
        f.rawExtra->sshorts(sony::DistortionParameters, values);
        f.rawExtra->shortValue(sony::DistortionSetting, 0x0011);
        auto* p = parsed<CSonyARWImageParser>(writeArw(f));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->distortionCorrectionParameters().size(), r.stored);
        // The setting has its own tag and is read even when the parameter list is rejected.
        EXPECT_EQ(p->distortionSetting(), 0x0011);
    }
}

TEST_F(SonyParsers, InformationBlockInItsTwoPlaces) {
    // Behind DNGPrivateData itself (the A100), and behind tag 0x7250 of the SR2 private IFD.
    arwFile_s a100 = smallArw();
    // Without the SR2 part the block sits directly behind DNGPrivateData, so its path has no
    // SR2Private step. withSR2 keeps the part and must give the same four levels under the longer
    // path.
    a100.sr2.reset();
    a100.mrwWBG = std::vector<uint16_t>{450, 256, 256, 396};
    arwFile_s withSR2 = smallArw();
    withSR2.mrwWBG = a100.mrwWBG;
    const std::pair<arwFile_s*, const char*> rows[] = {{&a100, "IFD0:DNGPrivate:MRWInfo:WBG"},
                                                       {&withSR2, "IFD0:DNGPrivate:SR2Private:MRWInfo:WBG"}};
    for (const auto& [file, path] : rows) {
        SCOPED_TRACE(path);
        auto* p = parsed<CSonyARWImageParser>(writeArw(*file));
        ASSERT_NE(p, nullptr);
        std::vector<uint32_t> wbg;
        ASSERT_TRUE(p->wbRecordArrays.get(path, wbg));
        EXPECT_EQ(wbg, (std::vector<uint32_t>{450, 256, 256, 396}));
    }
}

TEST_F(SonyParsers, SR2LensInformation) {
    struct row_s {
        std::vector<uint16_t> tags;
        std::vector<double> expected;  // -1: an integer zero
    };
    // Each tag has a fixed slot, in the order 0x74A2, 0x74A3, 0x74A0, 0x74A1. In these rows the
    // array ends at the last slot filled and earlier gaps become zeros. So 0x74A2 alone gives the
    // single value 18, while 0x74A1 alone gives 0, 0, 0, 5.6.
    const row_s rows[] = {
        {{0x74A2}, {18}},
        {{0x74A1}, {-1, -1, -1, 5.6}},
        {{0x74A0, 0x74A1, 0x74A2, 0x74A3}, {18, 70, 3.5, 5.6}},
    };
    const std::map<uint16_t, double> value = {{0x74A0, 3.5}, {0x74A1, 5.6}, {0x74A2, 18}, {0x74A3, 70}};
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.tags.size());
        sr2File_s f;
        f.width = 4;
        f.height = 2;
        f.samples.assign(8, 100);
        f.sub.ifd->shorts(sony::BlackLevel, {1, 2, 3, 4});
        for (uint16_t t : r.tags) f.privateExtra->rationalsOf(t, {value.at(t)});
        bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
        auto* p = parsed<CSonySR2ImageParser>(writeSr2(f), false, properties.get());
        ASSERT_NE(p, nullptr);
        std::vector<double> black;
        EXPECT_TRUE(p->blackLevelArray("IFD0:SR2Private:SR2SubIFD:BlackLevels", black));
        const bk::Dictionary* aux = properties->getDictionary(kSXImagePropertyExifAuxDictionary);
        ASSERT_NE(aux, nullptr);
        const bk::Array* info = aux->getArray("LensInfo");
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(info->count(), r.expected.size());
        for (size_t i = 0; i < r.expected.size(); ++i) {
            const bk::Number* n = info->atAs<bk::Number>(i);
            ASSERT_NE(n, nullptr);
            EXPECT_DOUBLE_EQ(n->doubleValue(), r.expected[i] < 0 ? 0.0 : r.expected[i]);
        }
    }
}

TEST_F(SonyParsers, SR2UnpackerOnlyForUncompressedData) {
    // Both files are accepted and parsed; the compression only decides whether createUnpacker
    // returns an unpacker (1) or null (7).
    for (uint16_t compression : {uint16_t(1), uint16_t(7)}) {
        SCOPED_TRACE(compression);
        sr2File_s f;
        f.width = 4;
        f.height = 2;
        f.samples.assign(8, 100);
        f.compression = compression;
        auto* p = parsed<CSonySR2ImageParser>(writeSr2(f));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->cameraKey(), "sr2.sony.DSC-R1");
        EXPECT_EQ(p->rawDataByteOrder(), uint64_t(kStreamBigEndian));
        EXPECT_EQ(p->createUnpacker(packPair(4, 2), packedRect_s{0, packPair(4, 2)}) != nullptr, compression == 1);
    }
}

TEST_F(SonyParsers, SRFRawDataFollowTheMakerNote) {
    arwFile_s f = smallArw();
    f.model = "DSC-F828";
    f.dngPrivateData = false;
    const std::vector<uint8_t> bytes = writeArw(f);
    auto* p = parsed<CSonySRFImageParser>(bytes);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->cameraKey(), "srf.sony.DSC-F828");
    // The note: the 12 header bytes and an IFD of one inline entry.
    const char header[] = "SONY DSC ";
    // header + 9 leaves out the terminating zero of the literal, which need not follow these
    // characters in the file.
    const auto at = std::search(bytes.begin(), bytes.end(), header, header + 9);
    ASSERT_NE(at, bytes.end());
    // The data start where the note ends: 12 header bytes, a 2-byte entry count, one 12-byte entry
    // and the 4-byte link to the next IFD. A note at 400 would give 400 + 30 = 430.
    EXPECT_EQ(p->rawDataOffset(), uint32_t(at - bytes.begin()) + 12 + 2 + 12 + 4);
}

// These tests go through a camera record and CRawImage instead of a bare parser, so SetUp adds the
// Sony classes to the base set-up.
class SonyRawImages : public nikontest::NikonRecordTest {
protected:
    void SetUp() override {
        NikonRecordTest::SetUp();
        installSonyFamily();
    }
};

// The image opens without unpacker settings in the record; the exception comes only once an
// unpacker is asked for.
TEST_F(SonyRawImages, SRFRecordNeedsUnpackerSettings) {
    arwFile_s f = smallArw();
    f.model = "DSC-F828";
    f.dngPrivateData = false;
    const std::vector<uint8_t> bytes = writeArw(f);
    setRecord("CRawImageSonySRFBase");
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(throwsTelmora([&] { raw->unpacker(); }));
}

TEST_F(SonyRawImages, WhiteBalanceFallsBackToTheAlternatePath) {
    arwFile_s f = smallArw();
    f.mrwWBG = std::vector<uint16_t>{450, 256, 256, 396};
    const std::vector<uint8_t> bytes = writeArw(f);
    // The sub-IFD of smallArw holds black levels but no white balance, so the first path finds
    // nothing and the second supplies 450, 256, 256, 396. In RG1G2B order, red over green is 450 /
    // 256 and blue over green 396 / 256.
    setRecord("CRawImageSonyARWBase", {{"whiteBalancePath", "'IFD0:DNGPrivate:SR2Private:SR2SubIFD:WBLevels'"},
                                       {"alternateWhiteBalancePath", "'IFD0:DNGPrivate:SR2Private:MRWInfo:WBG'"},
                                       {"whiteBalanceOrder", "WhiteBalanceOrder_RG1G2B"}});
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    const std::vector<double> wb = raw->asShotWhiteBalance();
    ASSERT_EQ(wb.size(), 3u);
    EXPECT_DOUBLE_EQ(wb[0] / wb[1], 450.0 / 256);
    EXPECT_DOUBLE_EQ(wb[2] / wb[1], 396.0 / 256);
}

TEST_F(SonyRawImages, DSCR1LevelsFromTheSubIFD) {
    sr2File_s f;
    f.width = 4;
    f.height = 2;
    f.samples.assign(8, 100);
    f.sub.ifd->shorts(sony::BlackLevel, {128, 129, 130, 131});
    f.sub.ifd->shorts(sony::WB_GRBGLevels, {4, 3, 2, 5});
    f.sub.ifd->shorts(sony::WhiteLevels, {4000, 4095, 3000, 12});
    const std::vector<uint8_t> bytes = writeSr2(f);
    setRecord("CRawImageSonyR1");
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->blackLevelOffset(), (std::vector<double>{128, 129, 130, 131}));
    // 4095 is the largest of the four stored white levels, and not the first.
    EXPECT_EQ(raw->whiteLevel(), 4095.0);
    // Stored a, b, c, d give b·d, d·a, c·a.
    const std::vector<double> wb = raw->asShotWhiteBalance();
    ASSERT_EQ(wb.size(), 3u);
    // With 4, 3, 2, 5 stored the products are 15, 20 and 8. That is red over the first green, 3 /
    // 4, and blue over the second green, 2 / 5, brought to the common denominator 4 · 5.
    EXPECT_DOUBLE_EQ(wb[0] / wb[1], 15.0 / 20);
    EXPECT_DOUBLE_EQ(wb[2] / wb[1], 8.0 / 20);
}

}  // namespace
