// What the telmora command says of real files it cannot decode: the cause in its own words.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/Commands.h"
#include "host/tests/LoadBundle.h"
#include "testing/Samples.h"

namespace fs = std::filesystem;
using namespace telmora::host;
using namespace telmora::testing;

TEST(CommandErrorsSamples, MessagesNameTheCause) {
    TELMORA_REQUIRE_SAMPLES();
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    const std::string out = ::testing::TempDir() + "/telmora_errors_" + std::to_string(getpid()) + ".tiff";
    struct Case {
        const char* file;
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        {"nef/trunc-nikon-d1.nef", {}, "the file is truncated: its data go on past its end (76800 bytes)"},
        {"nef/trunc-nikon-d1.nef", {"--raw"}, "the file is truncated"},
        {"nef/trunc-nikon-d7100-compressed.nef", {"--raw"}, "the file is truncated"},
        {"arw/trunc-sony-zv-e10.arw", {}, "the file is truncated"},
        {"dng/vc5-gpr-opcodelist2-gainmap-gopro-hero6.gpr", {}, "unsupported compression 9 (VC-5)"},
        {"dng/vc5-gpr-opcodelist3-warprectilinear-gopro-fusion.gpr", {"--raw"}, "unsupported compression 9 (VC-5)"},
        {"nef/nikon-d1-uncompressed.nef", {"--method", "4"}, "the camera offers no method 4 (it offers 0 1 2 3 8)"},
    };
    for (const Case& c : cases) {
        const std::string file = (samplesDir() / c.file).string();
        SCOPED_TRACE(file);
        std::vector<std::string> args = {file, "-o", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        testing::internal::CaptureStderr();
        const int status = runCommand("convert", args);
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1);
        EXPECT_NE(messages.find(fs::path(c.file).filename().string() + ": " + c.message), std::string::npos)
            << messages;
        EXPECT_FALSE(fs::exists(out));
    }
}
