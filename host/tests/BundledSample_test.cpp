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

TEST(BundledSample, MainJobWritesATIFF) {
    const fs::path telmora = kBuild / "telmora";
    if (!fs::exists(telmora) || !fs::exists(kBuild / "Telmora.bundle" / "libtelmora.so"))
        GTEST_SKIP() << "the telmora command or the plug-in is not built";
    const fs::path tiff = kBuild / "out" / "telmora-sample.tiff";
    fs::remove(tiff);
    ASSERT_EQ(std::system((telmora.string() + " main-job >/dev/null 2>&1").c_str()), 0);
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(tiff.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t w = 0, h = 0;
    uint16_t bits = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFClose(t);
    // No reconstruction method exists yet, so the main job writes the sensor data: the active area, which
    // is the whole 384 x 256 sensor of the sample.
    EXPECT_EQ(w, 384u);
    EXPECT_EQ(h, 256u);
    EXPECT_EQ(bits, 16);
}
