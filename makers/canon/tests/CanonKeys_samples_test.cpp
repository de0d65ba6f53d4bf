// The Canon samples opened through the build's own camera records: every file's camera key, and for the
// CR2s the as-shot levels, black levels and sensor borders against exiftool; for the G2 and S40 the
// as-shot levels against dcraw's camera multipliers.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CObject.h"
#include "makers/canon/CCanonRawImageParser.h"
#include "makers/canon/tests/CanonTestUtil.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace {

namespace fs = std::filesystem;
using telmora::testing::capture;
using telmora::testing::quoted;

// The numbers exiftool prints for a tag (-s -s -s), or none.
std::vector<double> exiftoolNumbers(const fs::path& file, const char* tag) {
    std::string out;
    if (!capture("exiftool -s -s -s -" + std::string(tag) + " " + quoted(file.string()) + " 2>/dev/null", &out)) return {};
    std::vector<double> v;
    const char* p = out.c_str();
    char* end = nullptr;
    for (double d = std::strtod(p, &end); end != p; d = std::strtod(p, &end)) {
        v.push_back(d);
        p = end;
    }
    return v;
}

struct keyCase_s {
    const char* file;
    const char* key;
};

TEST(CanonKeysSamples, EveryFileHasItsKey) {
    TELMORA_REQUIRE_SAMPLES();
    const keyCase_s cases[] = {
        {"cr2/meta-canon-eos-350d.cr2", "cr2.canon.2147484041.3516.2328"},
        {"cr2/trunc-canon-eos-1ds-mark3.cr2", "cr2.canon.2147484181.5712.3774"},
        {"cr2/trunc-canon-powershot-s90.cr2", "cr2.canon.41025536.3744.2784"},
        {"crw/canon-eos-d30.crw", "crw.canon.18087936.2224.1456"},
        {"crw/canon-powershot-g1-cmyg.crw", "crw.canon.67371008.2144.1560"},
        {"crw/canon-powershot-g2.crw", "crw.canon.17825792.2376.1728"},
        {"crw/canon-powershot-s40.crw", "crw.canon.17891328.2376.1728"},
        {"crw/meta-canon-eos-300d.crw", "crw.canon.2147484016.3152.2068"},
        // Rewritten by a metadata tool: version 0 in the header, a root heap of two records (preview and
        // image properties), no sensor data. The camera's records are still there.
        {"crw/meta-canon-powershot-s40.crw", "crw.canon.17891328.2376.1728"},
    };
    for (const keyCase_s& c : cases) {
        SCOPED_TRACE(c.file);
        canon_test::CRecords records;
        CScopedAutoreleasePool pool;
        CRawImage* raw = records.open(canon_test::readFile((telmora::testing::samplesDir() / c.file).string()));
        ASSERT_NE(raw, nullptr);
        std::string key;
        for (const std::string& part : raw->parser()->cameraKeyParts()) key += (key.empty() ? "" : ".") + part;
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(raw->cameraKey(), std::string(c.key).find("4294967295") == std::string::npos ? c.key : "unsupported");
    }
}

TEST(CanonKeysSamples, CR2LevelsAndBordersAgreeWithExiftool) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(telmora::testing::haveTool("exiftool")) << "exiftool is not installed";
    struct case_s {
        const char* file;
        const char* blackTag;  // null: no black levels of the file
    } cases[] = {
        {"cr2/meta-canon-eos-350d.cr2", nullptr},
        {"cr2/trunc-canon-eos-1ds-mark3.cr2", "AverageBlackLevel"},
        {"cr2/trunc-canon-powershot-s90.cr2", "PerChannelBlackLevel"},
    };
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = telmora::testing::samplesDir() / c.file;
        canon_test::CRecords records;
        CScopedAutoreleasePool pool;
        CRawImage* raw = records.open(canon_test::readFile(path.string()));
        ASSERT_NE(raw, nullptr);
        // The D60 form (2R, G + G, 2B) of the as-shot levels.
        const std::vector<double> L = exiftoolNumbers(path, "WB_RGGBLevelsAsShot");
        ASSERT_EQ(L.size(), 4u);
        const std::vector<double> wb = raw->asShotWhiteBalance();
        ASSERT_EQ(wb.size(), 3u);
        EXPECT_DOUBLE_EQ(wb[1] / wb[0], (L[1] + L[2]) / (2 * L[0]));
        EXPECT_DOUBLE_EQ(wb[1] / wb[2], (L[1] + L[2]) / (2 * L[3]));
        if (c.blackTag) {
            const std::vector<double> black = exiftoolNumbers(path, c.blackTag);
            ASSERT_EQ(black.size(), 4u);
            EXPECT_EQ(raw->blackLevelOffset(), black);
        }
        const packedRect_s crop = raw->parser()->defaultCrop();
        const std::vector<double> l = exiftoolNumbers(path, "SensorLeftBorder"), t = exiftoolNumbers(path, "SensorTopBorder"),
                                  r = exiftoolNumbers(path, "SensorRightBorder"),
                                  b = exiftoolNumbers(path, "SensorBottomBorder");
        ASSERT_TRUE(l.size() == 1 && t.size() == 1 && r.size() == 1 && b.size() == 1);
        EXPECT_EQ(crop.x(), l[0]);
        EXPECT_EQ(crop.y(), t[0]);
        EXPECT_EQ(crop.width(), r[0] + 1 - l[0]);
        EXPECT_EQ(crop.height(), b[0] + 1 - t[0]);
        // The active area: the same borders, its origin on even columns and rows.
        const packedRect_s area = raw->parser()->activeArea();
        EXPECT_EQ(area.x(), l[0] + std::fmod(l[0], 2));
        EXPECT_EQ(area.y(), t[0] + std::fmod(t[0], 2));
        EXPECT_EQ(area.x() + area.width(), r[0] + 1);
        EXPECT_EQ(area.y() + area.height(), b[0] + 1);
    }
}

// The four multipliers dcraw prints after the label for the file (its messages in printed; with -c the
// image it writes is dropped).
bool dcrawMultipliers(const fs::path& path, const std::string& options, const char* label, double m[4],
                      std::string* printed) {
    const bool image = options.find("-c") != std::string::npos;
    if (!capture("dcraw " + options + " " + quoted(path.string()) + (image ? " 2>&1 >/dev/null" : " 2>&1"), printed))
        return false;
    const size_t at = printed->find(label);
    return at != std::string::npos &&
           std::sscanf(printed->c_str() + at + std::strlen(label), "%lf %lf %lf %lf", &m[0], &m[1], &m[2], &m[3]) == 4;
}

// The as-shot triple of a file read through the build's camera records; empty when it does not open.
std::vector<double> asShotOf(const fs::path& path) {
    canon_test::CRecords records;
    CScopedAutoreleasePool pool;
    CRawImage* raw = records.open(canon_test::readFile(path.string()));
    return raw ? raw->asShotWhiteBalance() : std::vector<double>();
}

// The as-shot triple of the D30 form is proportional to dcraw's camera multipliers (r, g, b, g).
TEST(CanonKeysSamples, G2AndS40LevelsAgreeWithDcraw) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(telmora::testing::haveTool("dcraw")) << "dcraw is not installed";
    for (const char* file : {"crw/canon-powershot-g2.crw", "crw/canon-powershot-s40.crw"}) {
        SCOPED_TRACE(file);
        const fs::path path = telmora::testing::samplesDir() / file;
        std::string printed;
        double m[4];
        ASSERT_TRUE(dcrawMultipliers(path, "-i -v", "Camera multipliers: ", m, &printed)) << printed;
        const std::vector<double> wb = asShotOf(path);
        ASSERT_EQ(wb.size(), 3u);
        EXPECT_NEAR(wb[0] / wb[1], m[0] / m[1], 1e-9);
        EXPECT_NEAR(wb[2] / wb[1], m[2] / m[1], 1e-9);
    }
}

// The D30 sample was shot at automatic balance, which the camera does not store: its balance is that of
// the image's mean, as dcraw's averaged balance (r, g, b, g) finds it, and not the daylight-like table
// words 36..39 (red 2.19, blue 0.98 over green).
TEST(CanonKeysSamples, D30AutomaticBalanceAgreesWithDcrawsAverage) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(telmora::testing::haveTool("dcraw")) << "dcraw is not installed";
    const fs::path path = telmora::testing::samplesDir() / "crw/canon-eos-d30.crw";
    std::string printed;
    double m[4];
    ASSERT_TRUE(dcrawMultipliers(path, "-v -a -c", "multipliers ", m, &printed)) << printed;
    const std::vector<double> wb = asShotOf(path);
    ASSERT_EQ(wb.size(), 3u);
    const double green = (m[1] + m[3]) / 2;
    EXPECT_NEAR(wb[0] / wb[1], m[0] / green, 0.03 * m[0] / green);
    EXPECT_NEAR(wb[2] / wb[1], m[2] / green, 0.03 * m[2] / green);
}

}  // namespace
