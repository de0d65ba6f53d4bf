// `telmora convert` renders real DNGs: 16-bit RGB TIFFs of the DefaultCrop's size (as exiftool reads it)
// carrying the P3 D65 profile; without the tone boost a render agrees with LibRaw's linear render.
#include <gtest/gtest.h>

#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/tests/IccDescription.h"
#include "host/tests/LibRawPair.h"
#include "testing/LinearSRGB.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace fs = std::filesystem;
using telmora::testing::capture;
using telmora::testing::haveTool;
using telmora::testing::quoted;

namespace {

struct TiffFacts {
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, spp = 0;
    std::string profile;
};

bool readFacts(const fs::path& path, TiffFacts* out) {
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    uint32_t iccLength = 0;
    void* icc = nullptr;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &out->width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &out->height);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &out->bits);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &out->spp);
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &iccLength, &icc) == 1)
        out->profile = telmora::host::iccDescription(static_cast<const uint8_t*>(icc), iccLength);
    TIFFClose(t);
    return true;
}

}  // namespace

TEST(RenderSamples, ConvertWritesTheCropInRGB16WithTheP3Profile) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    const fs::path telmora = fs::path(TELMORA_BUILD_DIR) / "telmora";
    ASSERT_TRUE(fs::exists(telmora));
    const fs::path out = fs::path(::testing::TempDir()) / ("telmora-render-" + std::to_string(::getpid()) + ".tiff");
    for (const char* name : {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng",
                             "dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng",
                             "dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng"}) {
        SCOPED_TRACE(name);
        const fs::path src = telmora::testing::samplesDir() / name;
        std::string crop;
        ASSERT_TRUE(capture("exiftool -s -s -s -DefaultCropSize " + quoted(src.string()), &crop));
        unsigned cw = 0, ch = 0;
        ASSERT_EQ(std::sscanf(crop.c_str(), "%u %u", &cw, &ch), 2) << crop;
        std::string messages;
        ASSERT_TRUE(capture(quoted(telmora.string()) + " convert --overwrite " + quoted(src.string()) + " -o " + quoted(out.string()) +
                                " 2>&1",
                            &messages))
            << messages;
        TiffFacts facts;
        ASSERT_TRUE(readFacts(out, &facts));
        EXPECT_EQ(facts.width, cw);
        EXPECT_EQ(facts.height, ch);
        EXPECT_EQ(facts.bits, 16);
        EXPECT_EQ(facts.spp, 3);
        EXPECT_EQ(facts.profile, "P3 D65");
    }
    fs::remove(out);
}

// The 550D at boost 0 against LibRaw's linear sRGB render with the camera's white balance (both as shot):
// after one gain and offset fitted over all 8 x 8 block means, their mean absolute difference is at most
// 3 % of LibRaw's mean.
TEST(RenderSamples, LinearRenderAgreesWithLibRaw) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("dcraw_emu")) GTEST_SKIP() << "dcraw_emu (libraw-bin) is not installed";
    telmora::host::LibRawPair r;
    ASSERT_TRUE(telmora::host::renderWithLibRaw("dng/uncompressed-cfa14-magiclantern-canon-550d.dng", &r));
    ASSERT_EQ(r.width, r.theirWidth);
    ASSERT_EQ(r.height, r.theirHeight);
    const uint32_t w = r.width, h = r.height;
    const std::vector<double>&ours = r.ours, &theirs = r.theirs;
    const telmora::testing::BlockFit fit = telmora::testing::blockMeanFit(ours, theirs, w, h);
    std::printf("550D against LibRaw: mean |difference| of 8x8 block means %.2f %% of its mean (gain %.4f, offset %.5f)\n",
                100 * fit.relative, fit.gain, fit.offset);
    EXPECT_LE(fit.relative, 0.03);
}
