// `telmora convert --raw --margins --format raw16` over the full-data DNG samples: the whole decoded
// sensor image as headerless little-endian 16-bit samples, equal to LibRaw's raw values of the whole image.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/LibRawOutput.h"
#include "testing/Samples.h"

namespace fs = std::filesystem;
using telmora::testing::capture;
using telmora::testing::haveTool;
using telmora::testing::libRawOutput;
using telmora::testing::quoted;
using telmora::testing::Tiff16;

namespace {

const fs::path kTelmora = fs::path(TELMORA_BUILD_DIR) / "telmora";

// The raw16 output of the whole sensor image of src, written to out.
bool convertRaw16(const fs::path& src, const fs::path& out, std::string* messages) {
    return capture(quoted(kTelmora.string()) + " convert --overwrite --raw --margins --format raw16 " + quoted(src.string()) + " -o " +
                       quoted(out.string()) + " 2>&1",
                   messages);
}

}  // namespace

TEST(Raw16, WholeSensorImageEqualsLibRaw) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("unprocessed_raw")) GTEST_SKIP() << "unprocessed_raw (libraw-bin) is not installed";
    ASSERT_TRUE(fs::exists(kTelmora));
    const fs::path out = fs::path(::testing::TempDir()) / ("telmora-raw16-" + std::to_string(::getpid()) + ".raw");
    for (const char* name : {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng",
                             "dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng"}) {
        SCOPED_TRACE(name);
        const fs::path src = telmora::testing::samplesDir() / name;
        std::string messages;
        ASSERT_TRUE(convertRaw16(src, out, &messages)) << messages;
        std::ifstream f(out, std::ios::binary);
        const std::vector<uint8_t> ours{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        Tiff16 theirs;
        ASSERT_TRUE(libRawOutput(src, "unprocessed_raw -T", theirs));
        ASSERT_EQ(theirs.channels, 1u);
        ASSERT_EQ(ours.size(), theirs.samples.size() * 2) << theirs.width << "x" << theirs.height;
        size_t differing = 0;
        for (size_t i = 0; i < theirs.samples.size(); ++i)
            differing += (uint16_t(ours[2 * i]) | uint16_t(ours[2 * i + 1]) << 8) != theirs.samples[i];
        EXPECT_EQ(differing, 0u);
    }
    fs::remove(out);
}

// The test entry's "rawdata_checksum" is the SHA-256 of those samples (and, for linear raw data, of the
// decoded rows of three samples a pixel); the VC-5 files, which do not decode, have none.
TEST(Raw16, TestEntryChecksumIsTheDigestOfTheSamples) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
    ASSERT_TRUE(fs::exists(kTelmora));
    const fs::path out = fs::path(::testing::TempDir()) / ("telmora-sum-" + std::to_string(::getpid()) + ".raw");
    struct Case {
        const char* name;
        bool decodes;
    } cases[] = {{"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", true},
                 {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", true},
                 {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", true},
                 {"dng/vc5-gpr-opcodelist2-gainmap-gopro-hero6.gpr", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path src = telmora::testing::samplesDir() / c.name;
        std::string printed;
        ASSERT_TRUE(capture(quoted(kTelmora.string()) + " tp " + quoted(src.string()) + " 2>&1", &printed)) << printed;
        const std::string key = "\"rawdata_checksum\": \"";
        const size_t at = printed.find(key);
        if (!c.decodes) {
            EXPECT_EQ(at, std::string::npos) << printed.substr(0, 2000);
            continue;
        }
        ASSERT_NE(at, std::string::npos) << printed.substr(0, 2000);
        std::string ours = printed.substr(at + key.size(), 79);
        ASSERT_EQ(ours.size(), 79u);
        ours.erase(std::remove(ours.begin(), ours.end(), ':'), ours.end());
        std::string messages, summed;
        ASSERT_TRUE(convertRaw16(src, out, &messages)) << messages;
        ASSERT_TRUE(capture("sha256sum " + quoted(out.string()), &summed));
        EXPECT_EQ(ours, summed.substr(0, 64));
    }
    fs::remove(out);
}
