// `telmora convert --method 5` of a real DNG on the device engine, forced past the V3 engine: the timing
// line of the device call and a 16-bit RGB TIFF of the crop's size.
#include <gtest/gtest.h>

#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/Samples.h"
#include "testing/Tools.h"

namespace fs = std::filesystem;
using telmora::testing::capture;
using telmora::testing::quoted;

TEST(DeviceConvertSamples, MethodFiveRendersOnTheDeviceWithItsTimingLine) {
    TELMORA_REQUIRE_SAMPLES();
    const fs::path telmora = fs::path(TELMORA_BUILD_DIR) / "telmora";
    ASSERT_TRUE(fs::exists(telmora));
    const fs::path src = telmora::testing::samplesDir() / "dng/uncompressed-cfa14-magiclantern-canon-550d.dng";
    const fs::path out = fs::path(::testing::TempDir()) / ("telmora-device-" + std::to_string(::getpid()) + ".tiff");
    // The size the plug-in describes to the host at this method: the raw image's target size.
    std::string info;
    ASSERT_TRUE(capture(quoted(telmora.string()) + " info --method 5 " + quoted(src.string()) + " 2>&1", &info));
    unsigned cw = 0, ch = 0;
    const size_t w = info.find("Width = "), h = info.find("Height = ");
    ASSERT_TRUE(w != std::string::npos && h != std::string::npos) << info;
    ASSERT_EQ(std::sscanf(info.c_str() + w, "Width = %u;", &cw), 1) << info;
    ASSERT_EQ(std::sscanf(info.c_str() + h, "Height = %u;", &ch), 1) << info;

    std::string messages;
    ASSERT_TRUE(capture("TELMORA_DONT_USE_V4FAUX=1 TELMORA_SHOW_OPENCL_TIMING=1 " + quoted(telmora.string()) +
                            " convert --overwrite --method 5 " + quoted(src.string()) + " -o " + quoted(out.string()) + " 2>&1",
                        &messages))
        << messages;
    EXPECT_NE(messages.find("V4 OpenCL tiled ["), std::string::npos) << messages;
    EXPECT_NE(messages.find("] demosaic and noise reduction "), std::string::npos) << messages;

    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(out.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, spp = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    // Lit pixels: the device wrote the rows, not the zeroes of a failed block.
    std::vector<uint16_t> row(size_t(width) * spp);
    size_t lit = 0;
    for (uint32_t y = 0; y < height; y += 97) {
        if (TIFFReadScanline(t, row.data(), y) != 1) break;
        for (uint16_t v : row) lit += v > 0;
    }
    TIFFClose(t);
    fs::remove(out);
    EXPECT_EQ(width, cw);
    EXPECT_EQ(height, ch);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(spp, 3);
    EXPECT_GT(lit, row.size());
}
