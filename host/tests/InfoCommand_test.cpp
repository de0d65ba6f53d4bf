// telmora info with reconstruction options: the sensor-data road's reconstruction parameters, the
// options in force and the parameter dump of the requested method and level.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/Tools.h"

namespace fs = std::filesystem;

namespace {

const fs::path kBuild = TELMORA_BUILD_DIR;
const fs::path kSample = fs::path(TELMORA_SOURCE_DIR) / "resources" / "samples" / "telmora-sample.dng";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(InfoCommand, ReconstructionOptionsChooseWhatIsReported) {
    const fs::path telmora = kBuild / "telmora";
    if (!fs::exists(telmora) || !fs::exists(kBuild / "Telmora.bundle" / "libtelmora.so"))
        GTEST_SKIP() << "the telmora command or the plug-in is not built";
    struct Case {
        const char* arguments;
        std::vector<const char*> present, absent;
    } cases[] = {
        {"--raw", {"\"leftmargin\"", "\"destWidth\"", "\"CNRAmount\""}, {"\"wx\"", "\"kSXImageSourceRawReconstructionOptions\""}},
        {"--defaults --level 1 --method 8",
         {"\"kSXImageSourceRawReconstructionOptions\"", "\"kSXImageSourceMethodVersion\": \"8\"", "\"wx\"",
          "\"kalvoFactor\""},
         {"\"leftmargin\""}},
        // Level 0 writes no parameter dump.
        {"--defaults", {"\"kSXImageSourceKalvoLevel\": \"0\""}, {"\"wx\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::string out;
        ASSERT_TRUE(telmora::testing::capture(telmora.string() + " info " + kSample.string() + " --json " + c.arguments, &out));
        for (const char* p : c.present) EXPECT_TRUE(contains(out, p)) << p;
        for (const char* a : c.absent) EXPECT_FALSE(contains(out, a)) << a;
    }
    std::string out;
    EXPECT_FALSE(telmora::testing::capture(telmora.string() + " info --level 2>&1", &out));
    EXPECT_TRUE(contains(out, "usage: telmora info"));
}
