// `telmora convert` renders real DNGs: 16-bit RGB TIFFs of the DefaultCrop's size (as exiftool reads it)
// carrying the P3 D65 profile.
#include <gtest/gtest.h>

#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "host/tests/IccDescription.h"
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
        ASSERT_TRUE(capture(quoted(telmora.string()) + " convert " + quoted(src.string()) + " -o " + quoted(out.string()) +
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
