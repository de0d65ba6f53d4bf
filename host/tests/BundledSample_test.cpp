// The sample DNG that the main job converts by default: it is what the project's own writer makes, and
// the main job turns it into a TIFF.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tiffio.h>

namespace fs = std::filesystem;

namespace {

std::vector<char> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const fs::path kBuild = TELMORA_BUILD_DIR;
const fs::path kSample = fs::path(TELMORA_SOURCE_DIR) / "resources" / "samples" / "telmora-sample.dng";

}  // namespace

TEST(BundledSample, IsWhatTheWriterMakes) {
    const fs::path tool = kBuild / "telmora_make_sample";
    if (!fs::exists(tool)) GTEST_SKIP() << "telmora_make_sample is not built";
    const fs::path out = fs::path(::testing::TempDir()) / "telmora-sample-again.dng";
    ASSERT_EQ(std::system((tool.string() + " " + out.string()).c_str()), 0);
    EXPECT_EQ(readAll(out), readAll(kSample));
    fs::remove(out);
}

TEST(BundledSample, MainJobRendersATIFF) {
    const fs::path telmora = kBuild / "telmora";
    if (!fs::exists(telmora) || !fs::exists(kBuild / "Telmora.bundle" / "libtelmora.so"))
        GTEST_SKIP() << "the telmora command or the plug-in is not built";
    const fs::path tiff = kBuild / "out" / "telmora-sample.tiff";
    const fs::path said = fs::path(::testing::TempDir()) / "telmora-main-job.txt";
    fs::remove(tiff);
    ASSERT_EQ(std::system((telmora.string() + " main-job >" + said.string() + " 2>&1").c_str()), 0);
    const std::vector<char> messages = readAll(said);
    fs::remove(said);
    // The generic DNG record offers a method, so the job renders instead of writing the sensor data.
    EXPECT_EQ(std::string(messages.begin(), messages.end()).find("sensor data"), std::string::npos);
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(tiff.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t w = 0, h = 0, iccLength = 0;
    uint16_t bits = 0, spp = 0;
    void* icc = nullptr;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    const bool hasProfile = TIFFGetField(t, TIFFTAG_ICCPROFILE, &iccLength, &icc) == 1 && iccLength > 128;
    TIFFClose(t);
    // The sample's DefaultCrop: 368 x 240 of its 384 x 256 sensor.
    EXPECT_EQ(w, 368u);
    EXPECT_EQ(h, 240u);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(spp, 3);
    EXPECT_TRUE(hasProfile);
}
