// The commands on the Canon samples: `telmora thumb --size 5000` writes the preview exiftool extracts,
// byte for byte, and the truncated and metadata-only files fail `convert --raw` with a message.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "testing/Samples.h"
#include "testing/Tools.h"

namespace {

namespace fs = std::filesystem;
using telmora::testing::capture;
using telmora::testing::quoted;

// Reads the file unformatted through stream-buffer iterators, so whitespace and zero bytes
// survive. A file that can't be opened yields an empty string rather than an error, so callers
// have to check the size themselves.
std::string fileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const fs::path kCommand = fs::path(TELMORA_BUILD_DIR) / "telmora";

TEST(CanonCommandsSamples, ThumbnailsAreExiftoolsPreviews) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(telmora::testing::haveTool("exiftool")) << "exiftool is not installed";
    ASSERT_TRUE(fs::exists(kCommand));
    struct case_s {
        const char* file;
        // Passed to exiftool as an option, so "JpgFromRaw" becomes "-JpgFromRaw". It must name the
        // embedded JPEG that the thumb command picks for that file, or the byte comparison fails.
        const char* tag;
    } cases[] = {
        {"cr2/trunc-canon-eos-1ds-mark3.cr2", "PreviewImage"},
        {"crw/canon-eos-d30.crw", "JpgFromRaw"},
        {"crw/canon-powershot-g1-cmyg.crw", "JpgFromRaw"},
        {"crw/canon-powershot-g2.crw", "JpgFromRaw"},
        {"crw/canon-powershot-s40.crw", "JpgFromRaw"},
        {"cr2/trunc-canon-powershot-s90.cr2", "ThumbnailImage"},  // the preview lies past the file's end
    };
    // The process id keeps test processes running at the same time from overwriting each other's
    // files.
    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-canon-thumb-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path src = telmora::testing::samplesDir() / c.file;
        const fs::path ours = dir / "ours.jpg", theirs = dir / "theirs.jpg";
        std::string messages;
        // Every case writes to the same ours.jpg, hence --overwrite. Joining stderr to stdout puts
        // the command's errors into the failure message.
        ASSERT_TRUE(capture(quoted(kCommand.string()) + " thumb " + quoted(src.string()) + " -o " + quoted(ours.string()) +
                                " --size 5000 --overwrite 2>&1",
                            &messages))
            << messages;
        // The image goes to the file through the shell's redirection, and exiftool's warnings are
        // dropped so they can't mix with it.
        ASSERT_TRUE(capture("exiftool -b -" + std::string(c.tag) + " " + quoted(src.string()) + " > " +
                                quoted(theirs.string()) + " 2>/dev/null",
                            &messages));
        const std::string a = fileBytes(ours), b = fileBytes(theirs);
        // Two empty files would compare equal, so this rules out a pass when exiftool extracted
        // nothing.
        EXPECT_GT(b.size(), 1000u);
        // Comparing inside EXPECT_TRUE reports just the two sizes on a mismatch; EXPECT_EQ would
        // print the binary contents.
        EXPECT_TRUE(a == b) << a.size() << " bytes against " << b.size();
    }
    fs::remove_all(dir);
}

TEST(CanonCommandsSamples, FilesWithoutSensorDataFailWithAMessage) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(fs::exists(kCommand));
    const fs::path out = fs::path(::testing::TempDir()) / ("telmora-canon-raw-" + std::to_string(::getpid()) + ".tiff");
    for (const char* file : {"cr2/meta-canon-eos-350d.cr2", "cr2/trunc-canon-eos-1ds-mark3.cr2",
                             "cr2/trunc-canon-powershot-s90.cr2", "crw/meta-canon-eos-300d.crw",
                             "crw/meta-canon-powershot-s40.crw", "dng/meta-ljpeg-tiled-canon-350d.dng"}) {
        SCOPED_TRACE(file);
        std::string messages;
        EXPECT_FALSE(capture(quoted(kCommand.string()) + " convert --raw " +
                                 quoted((telmora::testing::samplesDir() / file).string()) + " -o " + quoted(out.string()) +
                                 " 2>&1",
                             &messages));
        // A failing exit status alone could also come from a crash. The command's own prefix shows
        // that it reported the error itself, and the absence of "terminate", which the C++ runtime
        // prints for an uncaught exception, shows that the error was handled.
        EXPECT_NE(messages.find("telmora: "), std::string::npos) << messages;
        EXPECT_EQ(messages.find("terminate"), std::string::npos) << messages;
    }
    // Removing a file that doesn't exist is not an error, so this holds when no conversion wrote
    // any output.
    fs::remove(out);
}

}  // namespace
