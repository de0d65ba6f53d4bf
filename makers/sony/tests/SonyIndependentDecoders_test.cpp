// Files of the test-side ARW and SR2 writers with the models of real bodies decode here as dcraw 9.28
// decodes them (dcraw -D -4 -T; the loader raw-identify -u -f names is checked too).



#include "makers/nikon/tests/NikonTestUtil.h"
#include "makers/sony/CRawImageSony.h"
#include "testing/DcrawReference.h"
#include "testing/Tools.h"
#include "testing/rawkit/SonyWriter.h"
#include "unpack/CSonyA100Unpacker.h"

namespace {

using namespace telmora::rawkit;

// These points are shared by two cases. In the SLT-A55V case they shape the expected samples,
// while in the DSLR-A330 case they are only written to the file and the expected samples do not
// depend on them.
const std::vector<uint16_t> kCurve = {8000, 10400, 12900, 14100};

// Fills a w by h frame from a fixed seed, so each run gets the same samples. A ramp of 29 per
// column and 7 per row is added to noise from the top 11 bits of the state, and the modulo keeps
// the sum below 2^bits. The first sample has no ramp: its noise is 1855, which stays 1855 at 11,
// 12 or 14 bits. bits must not exceed 16, or the cast would cut values.
std::vector<uint16_t> valuesBelow(uint32_t bits, uint32_t w, uint32_t h) {
    std::vector<uint16_t> v(size_t(w) * h);
    uint32_t state = 4242;
    for (size_t i = 0; i < v.size(); ++i) {
        state = state * 1103515245u + 12345u;
        v[i] = uint16_t(((i % w) * 29 + (i / w) * 7 + (state >> 21)) % (1u << bits));
    }
    return v;
}

struct bodyCase_s {
    const char* name;
    const char* className;
    // Builds the file only when the test calls it. It returns the bytes and sets the samples and
    // size that decoding must yield, so expected, w and h mean nothing before the call.
    std::function<std::vector<uint8_t>(std::vector<uint16_t>& expected, uint32_t& w, uint32_t& h)> make;
    const char* loader;
    // Rows dcraw may deliver beyond the height of our frame; zero unless a case sets it.
    uint32_t extraRows = 0;
};

// Holds what the four ARW cases share. The caller still has to set rawData and rawFileType, and
// the compression or bit depth where they differ from the writer's defaults.
arwFile_s arwBody(const char* model, uint16_t id, uint32_t w, uint32_t h) {
    arwFile_s f;
    f.model = model;
    f.modelID = id;
    f.width = w;
    f.height = h;
    sr2SubIFD_s sub;
    sub.ifd->shorts(sony::BlackLevel, {0, 0, 0, 0});
    sub.ifd->shorts(sony::WB_GRBGLevels, {1024, 1800, 1584, 1024});
    f.sr2 = sub;
    return f;
}

std::vector<bodyCase_s> bodies() {
    std::vector<bodyCase_s> cases;
    cases.push_back({"SLTA55VCompressed", "CRawImageSonyARWBase",
                     [](std::vector<uint16_t>& expected, uint32_t& w, uint32_t& h) {
                         w = 640, h = 48;
                         arwFile_s f = arwBody("SLT-A55V", 281, w, h);
                         std::vector<uint16_t> codes;
                         // The expected samples are not the 11-bit input: they come from the codes
                         // the encoder reports, passed through the curve further down.
                         f.rawData = encodeSonyCompressed(valuesBelow(11, w, h), w, h, &codes);
                         f.rawFileType = 2;
                         f.toneCurve = kCurve;
                         f.toneCurveOffsets = sonyCurveOffsets(kCurve);
                         expected = sonyCurveSamples(codes, kCurve);
                         return writeArw(f);
                     },
                     "sony_arw2_load_raw()"});
    cases.push_back({"DSLRA330ColumnCoded", "CRawImageSonyARWBase",
                     [](std::vector<uint16_t>& expected, uint32_t& w, uint32_t& h) {
                         w = 640, h = 48;
                         arwFile_s f = arwBody("DSLR-A330", 264, w, h);
                         expected = valuesBelow(12, w, h);
                         f.rawData = encodeSonyA100(expected, w, h);
                         f.rawFileType = 3;
                         f.toneCurve = kCurve;
                         return writeArw(f);
                     },
                     "sony_arw_load_raw()", CSonyA100Unpacker::kExtraRows});
    cases.push_back({"ILCE7M2Unpacked", "CRawImageSonyARWBase",
                     [](std::vector<uint16_t>& expected, uint32_t& w, uint32_t& h) {
                         w = 640, h = 48;
                         arwFile_s f = arwBody("ILCE-7M2", 340, w, h);
                         expected = valuesBelow(14, w, h);
                         f.bitsPerSample = 14;
                         f.compression = 1;
                         f.rawData = packSamples(expected, w, h, 16, ByteOrder::little);
                         f.rawFileType = 0;
                         return writeArw(f);
                     },
                     "unpacked_load_raw()"});
    cases.push_back({"NEXF3Packed", "CRawImageSonyARWBase",
                     [](std::vector<uint16_t>& expected, uint32_t& w, uint32_t& h) {
                         w = 640, h = 48;
                         arwFile_s f = arwBody("NEX-F3", 293, w, h);
                         expected = valuesBelow(12, w, h);
                         f.rawData = packSonyPacked12(expected, w, h);
                         f.rawFileType = 1;
                         return writeArw(f);
                     },
                     "packed_load_raw()"});
    cases.push_back({"DSCR1SR2", "CRawImageSonyR1",
                     [](std::vector<uint16_t>& expected, uint32_t& w, uint32_t& h) {
                         w = 3984, h = 24;
                         sr2File_s f;
                         f.width = w;
                         f.height = h;
                         f.samples = valuesBelow(14, w, h);
                         f.sub.ifd->shorts(sony::BlackLevel, {512, 512, 512, 512});
                         f.sub.ifd->shorts(sony::WB_GRBGLevels, {1024, 1800, 1584, 1024});
                         // The black level of 512 is not taken off, because the comparison is on
                         // stored samples.
                         expected = f.samples;
                         return writeSr2(f);
                     },
                     "unpacked_load_raw()"});
    return cases;
}

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// bodyCase_s; without it a failing parameter would print as raw bytes.
void PrintTo(const bodyCase_s& c, std::ostream* os) { *os << c.name; }

class SonyIndependentDecoders : public nikontest::NikonRecordTest, public ::testing::WithParamInterface<bodyCase_s> {
protected:
    void SetUp() override {
        NikonRecordTest::SetUp();
        installSonyFamily();
    }
};

TEST_P(SonyIndependentDecoders, SamplesEqualDcraw) {
    const bodyCase_s& c = GetParam();
    if (!telmora::testing::haveTool("dcraw") || !telmora::testing::haveTool("raw-identify"))
        GTEST_SKIP() << "dcraw or raw-identify is not installed";
    std::vector<uint16_t> expected;
    uint32_t fileWidth = 0, fileHeight = 0;
    const std::vector<uint8_t> bytes = c.make(expected, fileWidth, fileHeight);

    setRecord(c.className);
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    uint32_t width = 0, height = 0;
    const std::vector<uint16_t> ours = samples(raw, &width, &height);
    ASSERT_EQ(width, fileWidth);
    ASSERT_EQ(height, fileHeight);
    // A mismatch here does not stop the test, so the dcraw comparison below still helps to tell
    // whether the writer or our decoder is off.
    EXPECT_EQ(ours, expected) << "the writer's samples";

    telmora::testing::dcrawOutput_s dcraw;
    ASSERT_TRUE(telmora::testing::dcrawReference(bytes, "sony", dcraw)) << "dcraw wrote no image";
    // Equal samples would prove little if dcraw had taken another path, so its loader's name is
    // compared as well.
    EXPECT_EQ(dcraw.loader, c.loader);
    const telmora::testing::Tiff16& t = dcraw.frame;
    ASSERT_EQ(t.channels, 1u);
    // dcraw's frame may be narrower than ours but not wider.
    ASSERT_LE(t.width, width);
    // For the column-coded layout dcraw also hands out the eight rows each column codes past the image.
    ASSERT_LE(t.height, height + c.extraRows);
    EXPECT_EQ(telmora::testing::differencesFromDcraw(t, ours, width, height), 0u) << t.width << " x " << t.height;
}

// GoogleTest builds the test names from the case names, which must therefore be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Bodies, SonyIndependentDecoders, ::testing::ValuesIn(bodies()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
