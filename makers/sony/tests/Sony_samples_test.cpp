// The Sony samples through the ARW record with the project's camera records: camera keys, the deciphered SR2
// sub-IFD against exiftool (which checks the pad's constants), the A330's information block, and clean
// failures: the truncated files never decode, and the ZV-E10, whose SubIFD lies past its end, opens no
// raw image.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/CObject.h"
#include "core/CTelmoraException.h"
#include "testing/Expect.h"
#include "makers/sony/CRawImageSony.h"
#include "platform/basekit/PropertyList.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/ProjectRecords.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace fs = std::filesystem;
using namespace telmora::testing;

namespace {

fs::path arw(const char* name) { return samplesDir() / "arw" / name; }


// exiftool's value of one tag, printed with -n.
std::vector<double> exiftoolNumbers(const fs::path& file, const char* tag) {
    std::string out;
    capture("exiftool -n -s -s -s -" + std::string(tag) + " " + quoted(file.string()) + " 2>/dev/null", &out);
    std::vector<double> values;
    std::istringstream in(out);
    for (double v; in >> v;) values.push_back(v);
    return values;
}

// The values of a SHORT entry of a little-endian IFD in the plain sub-IFD bytes placed at offset.
std::vector<double> plainShorts(const std::vector<uint8_t>& b, uint32_t at, uint16_t tag) {
    auto u16 = [&](size_t p) { return uint32_t(b.at(p) | b.at(p + 1) << 8); };
    auto u32 = [&](size_t p) { return u16(p) | u16(p + 2) << 16; };
    const uint32_t n = u16(0);
    for (uint32_t i = 0; i < n; ++i) {
        const size_t e = 2 + 12 * size_t(i);
        if (u16(e) != tag || u16(e + 2) != 3) continue;
        const uint32_t count = u32(e + 4);
        const size_t from = count <= 2 ? e + 8 : size_t(u32(e + 8) - at);
        std::vector<double> v;
        for (uint32_t k = 0; k < count; ++k) v.push_back(u16(from + 2 * k));
        return v;
    }
    return {};
}

class SonySamples : public ::testing::Test {
protected:
    void SetUp() override {
        installRawImageCreation();
        installSonyFamily();
        setCameraPluginLookup([](const std::string& key) { return projectRecord(key); });
    }
    void TearDown() override { setCameraPluginLookup(nullptr); }

    CRawImage* rawImage(const fs::path& path) {
        CStreamRef s = CStream::createForPath(path.c_str());
        return createRawImageFromStream(s, nullptr, CMethodRef(), false, bk::MutableDictionary::create().get(), nullptr);
    }

    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
};

TEST_F(SonySamples, KeysAndSR2ValuesEqualExiftool) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    struct {
        const char* file;
        const char* key;
        std::vector<double> black, wb;
    } cases[] = {
        {"trunc-sony-dslr-a330.arw", "arw.sony.264", {0, 0, 0, 0}, {1800, 1024, 1024, 1584}},
        {"trunc-sony-slt-a55.arw", "arw.sony.281", {512, 512, 512, 512}, {2500, 1024, 1024, 1600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        CRawImage* raw = rawImage(arw(c.file));
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->cameraKey(), c.key);
        auto* parser = dynamic_cast<CSonyARWImageParser*>(raw->parser());
        ASSERT_NE(parser, nullptr);
        const std::string sub = "IFD0:DNGPrivate:SR2Private:SR2SubIFD";
        std::vector<double> black;
        ASSERT_TRUE(parser->blackLevelArray(sub + ":BlackLevels", black));
        EXPECT_EQ(black, c.black);
        EXPECT_EQ(black, exiftoolNumbers(arw(c.file), "SR2SubIFD:BlackLevel"));
        std::vector<uint32_t> wb;
        ASSERT_TRUE(parser->wbRecordArrays.get(sub + ":WBLevels", wb));
        const std::vector<double> levels(wb.begin(), wb.end());
        EXPECT_EQ(levels, c.wb);
        EXPECT_EQ(levels, exiftoolNumbers(arw(c.file), "SR2SubIFD:WB_RGGBLevels"));
        EXPECT_EQ(raw->blackLevelOffset(), c.black) << "the record reads the SR2 black levels";
        const std::vector<double> multipliers = raw->asShotWhiteBalance();
        ASSERT_EQ(multipliers.size(), 3u);
        EXPECT_DOUBLE_EQ(multipliers[0] / multipliers[1], c.wb[0] / c.wb[1]);
        EXPECT_DOUBLE_EQ(multipliers[2] / multipliers[1], c.wb[3] / c.wb[1]);
    }
    // The A55's white level, from the plain sub-IFD bytes.
    CRawImage* a55 = rawImage(arw("trunc-sony-slt-a55.arw"));
    auto* parser = dynamic_cast<CSonyARWImageParser*>(a55->parser());
    ASSERT_NE(parser, nullptr);
    const std::vector<uint8_t> plain =
        sr2SubIFDBytes(parser->stream(), parser->sr2SubIFDOffset, parser->sr2SubIFDLength, 0x44332211, kARWLengths);
    ASSERT_FALSE(plain.empty());
    const std::vector<double> white = plainShorts(plain, parser->sr2SubIFDOffset, 0x787F);
    EXPECT_EQ(white, (std::vector<double>{15360, 15360, 15360}));
    EXPECT_EQ(white, exiftoolNumbers(arw("trunc-sony-slt-a55.arw"), "SR2SubIFD:WhiteLevel"));
}

TEST_F(SonySamples, A330InformationBlockEqualsExiftool) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    CRawImage* raw = rawImage(arw("trunc-sony-dslr-a330.arw"));
    ASSERT_NE(raw, nullptr);
    std::vector<uint32_t> wbg;
    ASSERT_TRUE(raw->parser()->wbRecordArrays.get("IFD0:DNGPrivate:SR2Private:MRWInfo:WBG", wbg));
    const std::vector<double> levels(wbg.begin(), wbg.end());
    EXPECT_EQ(levels, (std::vector<double>{450, 256, 256, 396}));
    EXPECT_EQ(levels, exiftoolNumbers(arw("trunc-sony-dslr-a330.arw"), "MinoltaRaw:WB_RGGBLevels"));
}

TEST_F(SonySamples, TruncatedFilesNeverDecode) {
    TELMORA_REQUIRE_SAMPLES();
    // LibRaw hands out the A55 with most of its samples zero and no error; here the short data throw.
    for (const char* file : {"trunc-sony-dslr-a330.arw", "trunc-sony-slt-a55.arw"}) {
        SCOPED_TRACE(file);
        CRawImage* raw = rawImage(arw(file));
        ASSERT_NE(raw, nullptr);
        EXPECT_TRUE(throwsTelmora([&] { raw->unpaddedSensorData(); }));
    }
    // The ZV-E10's SubIFD lies past its end: no raw image, no crash.
    CRawImage* zv = nullptr;
    try {
        zv = rawImage(arw("trunc-sony-zv-e10.arw"));
    } catch (CTelmoraException* e) {
        delete e;
    }
    EXPECT_EQ(zv, nullptr);
}

}  // namespace
