// The entries over the real files: every file is either refused cleanly or opened, and what is handed
// out is checked against the unpacker, LibRaw and exiftool where they are installed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "frame/tests/FrameTestUtil.h"
#include "testing/LibRawOutput.h"
#include "testing/Samples.h"

using namespace frametest;
using namespace telmora::testing;
namespace fs = std::filesystem;

namespace {

const char* const kFullDNGs[] = {
    "dng/uncompressed-cfa14-magiclantern-canon-550d.dng",
    "dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng",
};

}  // namespace

using HostEntriesSamples = FrameTest;

TEST_F(HostEntriesSamples, EveryFileIsOpenedOrRefusedCleanly) {
    TELMORA_REQUIRE_SAMPLES();
    auto options = sensorOptions(true);
    int refused = 0;
    for (const auto& entry : fs::recursive_directory_iterator(telmora::testing::samplesDir())) {
        if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
        SCOPED_TRACE(entry.path().string());
        std::vector<uint8_t> bytes = fileBytes(entry.path());
        for (bool thumbnail : {false, true}) {
            Opened o = open(bytes, thumbnail ? nullptr : options.get(), thumbnail);
            if (!o.accepted) {
                ++refused;
                EXPECT_FALSE(o.handle->hasBlockProc());
                continue;
            }
            if (!o.handle->hasBlockProc()) continue;
            // Whatever is described is either handed out whole or not at all.
            HostImage image;
            std::string error;
            if (consumeWholeImage(*o.handle, 0, &image, &error)) {
                EXPECT_EQ(image.width, o.handle->providerInfo().width);
            }
        }
    }
    EXPECT_GT(refused, 0);
}

TEST_F(HostEntriesSamples, SensorSamplesMatchLibRaw) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("unprocessed_raw")) GTEST_SKIP() << "unprocessed_raw (libraw-bin) is not installed";
    auto options = sensorOptions(true);
    for (const char* name : kFullDNGs) {
        SCOPED_TRACE(name);
        const fs::path src = telmora::testing::samplesDir() / name;
        std::vector<uint8_t> bytes = fileBytes(src);
        Opened o = open(bytes, options.get());
        ASSERT_TRUE(o.accepted);
        HostImage ours;
        std::string error;
        ASSERT_TRUE(consumeWholeImage(*o.handle, 512, &ours, &error)) << error;
        Tiff16 theirs;
        ASSERT_TRUE(libRawOutput(src, "unprocessed_raw -T", theirs));
        ASSERT_EQ(theirs.channels, 1u);
        EXPECT_EQ(ours.width, theirs.width);
        EXPECT_EQ(ours.height, theirs.height);
        EXPECT_TRUE(samplesOf(ours) == theirs.samples) << "sensor samples differ";
    }
}

TEST_F(HostEntriesSamples, JPEGPreviewsAreHandedOverByOffsetAndLength) {
    TELMORA_REQUIRE_SAMPLES();
    const bool exiftool = haveTool("exiftool");
    int handed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(telmora::testing::samplesDir() / "dng")) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        std::vector<uint8_t> bytes = fileBytes(entry.path());
        Opened o = open(bytes, nullptr, true, 160);
        if (!o.accepted || !o.handle->hasJPEGThumbnail()) continue;
        const uint64_t offset = o.handle->jpegOffset(), length = o.handle->jpegLength();
        ASSERT_LE(offset + length, bytes.size());
        ASSERT_GE(length, 4u);
        EXPECT_EQ(bytes[offset], 0xFF);
        EXPECT_EQ(bytes[offset + 1], 0xD8);
        EXPECT_EQ(o.handle->jpegMaxPixelSize(), 160u);
        if (exiftool) {
            const std::string ours(bytes.begin() + long(offset), bytes.begin() + long(offset + length));
            bool same = false;
            // Each IFD's preview on its own: unqualified tags give only one of several.
            for (const char* group : {"", "IFD0:", "IFD1:", "SubIFD:", "SubIFD1:", "SubIFD2:"})
                for (const char* tag : {"PreviewImage", "JpgFromRaw", "ThumbnailImage", "OtherImage"}) {
                    std::string theirs;
                    capture(std::string("exiftool -b -") + group + tag + " " + quoted(entry.path().string()) +
                                " 2>/dev/null",
                            &theirs);
                    same = same || theirs == ours;
                }
            EXPECT_TRUE(same) << "the preview bytes match none of exiftool's previews";
        }
        ++handed;
    }
    EXPECT_GT(handed, 0);
}
