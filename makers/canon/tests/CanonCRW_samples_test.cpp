// The CRW samples decoded by `telmora convert --raw` against LibRaw's raw values: ours is the active area,
// LibRaw's the whole frame with the masked borders, so ours must be an exact window of theirs.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/LibRawOutput.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace {

namespace fs = std::filesystem;
using telmora::testing::capture;
using telmora::testing::quoted;

struct CrwCase {
    const char* file;
    uint32_t frameWidth, frameHeight;  // LibRaw's whole frame
};

TEST(CanonCRWSamples, ConvertRawIsAWindowOfLibRawsFrame) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(telmora::testing::haveTool("unprocessed_raw")) << "unprocessed_raw (libraw-bin) is not installed";
    const fs::path telmora = fs::path(TELMORA_BUILD_DIR) / "telmora";
    ASSERT_TRUE(fs::exists(telmora));
    const fs::path out = fs::path(::testing::TempDir()) / ("telmora-crw-" + std::to_string(::getpid()) + ".tiff");
    const CrwCase cases[] = {
        {"canon-eos-d30.crw", 2224, 1456},  // table 1 with low bits
        {"canon-powershot-g1-cmyg.crw", 2144, 1560},  // table 0
        {"canon-powershot-g2.crw", 2376, 1728},
        {"canon-powershot-s40.crw", 2376, 1728},
    };
    for (const CrwCase& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path src = telmora::testing::samplesDir() / "crw" / c.file;
        ASSERT_TRUE(fs::exists(src));
        std::string messages;
        ASSERT_TRUE(capture(quoted(telmora.string()) + " convert --raw " + quoted(src.string()) + " -o " +
                                quoted(out.string()) + " 2>&1",
                            &messages))
            << messages;
        telmora::testing::Tiff16 ours, theirs;
        ASSERT_TRUE(telmora::testing::readTiff16(out, ours));
        ASSERT_TRUE(telmora::testing::libRawOutput(src, "unprocessed_raw -T", theirs));
        ASSERT_EQ(theirs.width, c.frameWidth);
        ASSERT_EQ(theirs.height, c.frameHeight);
        ASSERT_EQ(ours.channels, 1u);
        ASSERT_LE(ours.width, theirs.width);
        ASSERT_LE(ours.height, theirs.height);
        // Find the window: the first placement whose first row matches, then the whole window must.
        bool found = false;
        for (uint32_t top = 0; !found && top + ours.height <= theirs.height; ++top)
            for (uint32_t left = 0; !found && left + ours.width <= theirs.width; ++left) {
                bool same = true;
                for (uint32_t y = 0; same && y < ours.height; ++y)
                    for (uint32_t x = 0; same && x < ours.width; ++x)
                        same = ours.samples[size_t(y) * ours.width + x] ==
                               theirs.samples[size_t(y + top) * theirs.width + left + x];
                found = same;
            }
        EXPECT_TRUE(found) << ours.width << "x" << ours.height << " is no window of LibRaw's frame";
    }
    fs::remove(out);
}

}  // namespace
