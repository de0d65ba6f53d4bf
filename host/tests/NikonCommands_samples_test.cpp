// The Nikon samples through the bundle and the commands: the properties `telmora info` shows against
// exiftool, the previews `telmora thumb` writes, the D1's sensor data `telmora convert --raw` writes
// against LibRaw, and clean failures of the broken files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/Commands.h"
#include "host/tests/LoadBundle.h"
#include "platform/sorvex/PropertyKeys.h"
#include "testing/ExiftoolTable.h"
#include "testing/LibRawOutput.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace fs = std::filesystem;
using namespace telmora::host;
using namespace telmora::testing;

namespace {

// The result is a plain string because it goes both into runCommand's argument lists and, through
// quoted(), into the shell lines that call exiftool.
std::string nef(const char* name) { return (samplesDir() / "nef" / name).string(); }

// Reads in binary so that the bytes can be compared exactly. A file that can't be opened gives an
// empty string instead of an error, which the caller then sees as a size of 0 against exiftool's
// length.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(NikonCommands, InfoAgreesWithExiftool) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    struct {
        const char* file;
        int rows;  // the rows exiftool has values for, the maker note's among them
    } cases[] = {
        {"nikon-d1-uncompressed.nef", 25},
        {"trunc-nikon-d1.nef", 25},
        {"meta-nikon-d70.nef", 31},
        {"trunc-nikon-d7100-compressed.nef", 37},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        OpenedFile opened;
        // The return value isn't read: the handle tells whether the open worked, and error holds
        // the text for the failure message. The OpenedFile is declared inside the loop, so each
        // sample starts with a fresh one.
        openFile(plugin, nef(c.file), nullptr, RequestKind::FullImage, 0, &opened, &error);
        ASSERT_TRUE(opened.handle) << error;
        const bk::Dictionary* properties = opened.handle->properties();
        ASSERT_NE(properties, nullptr);
        // Counts the rows that were really compared, summed up by compareWithExiftool itself.
        int compared = 0;
        for (const std::string& problem : compareWithExiftool(properties, exiftoolValues(nef(c.file)), &compared))
            ADD_FAILURE() << problem;
        // With few or no rows in common, the comparison would report no problem and the test would
        // pass without checking much. The floor turns that into a failure, while extra rows still
        // pass.
        EXPECT_GE(compared, c.rows);
        EXPECT_NE(properties->getDictionary(kSXImagePropertyMakerNikonDictionary), nullptr);
    }
    // The D1's Exif has no ISO: the maker note's takes its place.
    OpenedFile d1;
    openFile(plugin, nef("nikon-d1-uncompressed.nef"), nullptr, RequestKind::FullImage, 0, &d1, &error);
    ASSERT_TRUE(d1.handle) << error;
    const bk::Dictionary* exif = d1.handle->properties()->getDictionary(kSXImagePropertyExifDictionary);
    ASSERT_NE(exif, nullptr);
    // The ISO speed is stored as an array even for a single value, so the count is checked before
    // element 0 is read.
    const auto* iso = bk::as<bk::Array>(exif->get(kSXImagePropertyExifISOSpeedRatings));
    ASSERT_NE(iso, nullptr);
    ASSERT_EQ(iso->count(), 1u);
    EXPECT_EQ(bk::as<bk::Number>(iso->at(0))->int64Value(), 200);
}

TEST(NikonCommands, ThumbWritesThePreviews) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    // The process id keeps test runs going on at the same time out of each other's folder.
    const std::string dir = ::testing::TempDir() + "/telmora_nikon_thumb_" + std::to_string(getpid());
    fs::create_directories(dir);
    // The D7100's full-size JPEG, byte for byte as exiftool extracts it.
    const std::string jpeg = dir + "/d7100.jpg";
    // The output has to equal the embedded JPEG, so this also holds the command to passing the
    // stored bytes on: decoding and encoding again would change them.
    ASSERT_EQ(runCommand("thumb", {nef("trunc-nikon-d7100-compressed.nef"), "-o", jpeg, "--size", "5000"}), 0);
    std::string theirs;
    ASSERT_TRUE(capture("exiftool -b -JpgFromRaw " + quoted(nef("trunc-nikon-d7100-compressed.nef")), &theirs));
    const std::string ours = fileText(jpeg);
    // The sizes are compared first because they print as two readable numbers. The contents go
    // through EXPECT_TRUE, since EXPECT_EQ would print both binary strings on a mismatch.
    EXPECT_EQ(ours.size(), theirs.size());
    EXPECT_TRUE(ours == theirs);
    // The D1's strip preview: 160 x 120.
    const std::string strip = dir + "/d1.tif";
    // The size asked for is far above the preview's 160 x 120, and the check below expects those
    // dimensions unchanged, so a small preview must not be enlarged.
    ASSERT_EQ(runCommand("thumb", {nef("nikon-d1-uncompressed.nef"), "-o", strip, "--size", "5000"}), 0);
    std::string size;
    ASSERT_TRUE(capture("exiftool -s -s -s -ImageSize " + quoted(strip), &size));
    // Cuts the line end from exiftool's output: in "160x120" plus a newline the last kept
    // character is at index 6, so 7 characters remain. For blank output npos + 1 wraps to 0 and
    // the empty string fails the comparison.
    EXPECT_EQ(size.substr(0, size.find_last_not_of("\n ") + 1), "160x120");
    fs::remove_all(dir);
}

TEST(NikonCommands, ThumbOfTheD70FindsNoPreview) {
    TELMORA_REQUIRE_SAMPLES();
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    // Its 160 x 106 strip preview keeps 18 bytes, its JPEG has no frame header: no preview at any size.
    const std::string out = ::testing::TempDir() + "/telmora_nikon_d70_" + std::to_string(getpid()) + ".png";
    // One size matches the strip preview's long side and one is far above it, so neither a small
    // nor a large request may fall back on the damaged previews.
    for (const char* size : {"160", "5000"}) {
        SCOPED_TRACE(size);
        // Only one stderr capture can be open at a time. No ASSERT stands between this and
        // GetCapturedStderr, so the capture is closed before the next size starts one.
        testing::internal::CaptureStderr();
        const int status = runCommand("thumb", {nef("meta-nikon-d70.nef"), "-o", out, "--size", size});
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1);
        EXPECT_NE(messages.find("no preview"), std::string::npos) << messages;
        // A failed thumb must not leave an empty or partial file behind.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(NikonCommands, ConvertRawOfTheD1EqualsLibRaw) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("unprocessed_raw")) GTEST_SKIP() << "unprocessed_raw is not installed";
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    const std::string out = ::testing::TempDir() + "/telmora_nikon_d1_" + std::to_string(getpid()) + ".tiff";
    ASSERT_EQ(runCommand("convert", {"--overwrite", nef("nikon-d1-uncompressed.nef"), "--raw", "-o", out}), 0);
    Tiff16 ours, theirs;
    ASSERT_TRUE(readTiff16(out, ours));
    // unprocessed_raw writes the sensor samples before any demosaicing, and -T makes it a TIFF
    // that can be read back like our own.
    ASSERT_TRUE(libRawOutput(nef("nikon-d1-uncompressed.nef"), "unprocessed_raw -T", theirs));
    // One channel means the mosaic itself was written, not an interpolated RGB image.
    EXPECT_EQ(ours.channels, 1u);
    EXPECT_EQ(ours.width, theirs.width);
    EXPECT_EQ(ours.height, theirs.height);
    // The samples must match exactly, with no tolerance. EXPECT_TRUE keeps a mismatch from
    // printing the sample arrays.
    EXPECT_TRUE(ours.samples == theirs.samples);
    fs::remove(out);
}

TEST(NikonCommands, BrokenFilesFailConvertCleanly) {
    TELMORA_REQUIRE_SAMPLES();
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    const std::string dir = ::testing::TempDir() + "/telmora_nikon_convert_" + std::to_string(getpid());
    fs::create_directories(dir);
    // The truncated D1, the D7100 whose data lie past its end and the D70 without its data.
    for (const char* file : {"trunc-nikon-d1.nef", "trunc-nikon-d7100-compressed.nef", "meta-nikon-d70.nef"}) {
        SCOPED_TRACE(file);
        // The three files share one output path, so an output left by one of them would also fail
        // the existence check of those after it.
        const std::string out = dir + "/out.tif";
        testing::internal::CaptureStderr();
        const int status = runCommand("convert", {"--overwrite", nef(file), "--raw", "-o", out});
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1);
        // The message has to name the file that failed, which matters to a user who converts
        // several at once.
        EXPECT_NE(messages.find(file), std::string::npos) << messages;
        EXPECT_FALSE(fs::exists(out));
    }
    fs::remove_all(dir);
}
