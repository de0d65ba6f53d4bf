// Maker files rendered by the oldest methods through the bundled camera records: a grey shot under the
// camera's as-shot white balance comes out grey, with the white balance read from the maker note, with the
// tone curve and without it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/LinearSRGB.h"
#include "testing/Tiff16.h"
#include "testing/Tools.h"
#include "testing/rawkit/NefWriter.h"

namespace fs = std::filesystem;
using namespace telmora::rawkit;

namespace {

// The mean of each channel over the middle half of the image.
std::array<double, 3> middleMean(const telmora::testing::Tiff16& t) {
    std::array<double, 3> sum{};
    size_t n = 0;
    for (uint32_t y = t.height / 4; y < t.height * 3 / 4; ++y)
        for (uint32_t x = t.width / 4; x < t.width * 3 / 4; ++x, ++n)
            for (uint32_t c = 0; c < 3; ++c) sum[c] += t.samples[(size_t(y) * t.width + x) * 3 + c];
    for (double& v : sum) v /= double(std::max<size_t>(n, 1));
    return sum;
}

// An uncompressed 12-bit NEF of a flat grey in the B G / G R layout: each site holds the level times its
// colour's response (red, green, blue), two samples to three bytes, most significant bits first.
nefFile_s greyNef(const char* model, const std::array<double, 3>& response) {
    nefFile_s f;
    f.order = ByteOrder::big;
    f.model = model;
    f.width = 96;
    f.height = 64;
    f.bitsPerSample = 12;
    f.cfaPattern = {2, 1, 1, 0};
    for (uint32_t y = 0; y < f.height; ++y)
        for (uint32_t x = 0; x < f.width; ++x) {
            const int colour = y % 2 == 0 ? (x % 2 == 0 ? 2 : 1) : (x % 2 == 0 ? 1 : 0);
            const auto v = uint16_t(800 * response[size_t(colour)] + 0.5);
            if (x % 2 == 0) {
                f.rawData.push_back(uint8_t(v >> 4));
                f.rawData.push_back(uint8_t((v & 0xF) << 4));
            } else {
                f.rawData.back() = uint8_t(f.rawData.back() | (v >> 8));
                f.rawData.push_back(uint8_t(v & 0xFF));
            }
        }
    return f;
}

// Renders a maker file; false (with a failure) when the command or the written TIFF fails.
bool convertGrey(const fs::path& telmora, const fs::path& in, const fs::path& out, const std::string& options,
                 telmora::testing::Tiff16& written) {
    std::string messages;
    const bool ran = telmora::testing::capture(telmora::testing::quoted(telmora.string()) + " convert --overwrite --boost 0 " +
                                                   options + " " + telmora::testing::quoted(in.string()) + " -o " +
                                                   telmora::testing::quoted(out.string()) + " 2>&1",
                                               &messages);
    EXPECT_TRUE(ran) << messages;
    const bool read = ran && telmora::testing::readTiff16(out, written);
    EXPECT_TRUE(!ran || read) << messages;
    return read;
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace

// A scratch folder with the input and output paths of one test.
class MakerColourConvert : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }

    const fs::path telmora = fs::path(TELMORA_BUILD_DIR) / "telmora";
    const fs::path dir = fs::path(::testing::TempDir()) /
                         ("telmora-maker-colour-" + std::to_string(::getpid()) + "-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    const fs::path in = dir / "grey.nef", out = dir / "out.tiff";
};

TEST_F(MakerColourConvert, OldestMethodsRenderTheAsShotGreyGrey) {
    if (!fs::exists(telmora)) GTEST_SKIP() << "the telmora command is not built";

    // As-shot multipliers red 2, green 1, blue 1.5 in each camera's maker record.
    nefFile_s d70 = greyNef("NIKON D70", {0.5, 1.0, 1.0 / 1.5});
    const uint16_t levels[4] = {512, 256, 384, 256};
    d70.makerNote->bytes(nikon::ColorBalance, nikonColorBalanceRecord("0103", levels, d70.order), kUndefined);
    // The D1 balances its samples before conversion: the grey is flat in the file.
    nefFile_s d1 = greyNef("NIKON D1 ", {1.0, 1.0, 1.0});
    d1.makerNote->rationals(nikon::ColorBalance1, {{512, 256}, {384, 256}, {256, 256}, {256, 256}});
    const struct {
        const char* what;
        const nefFile_s& file;
    } cases[] = {{"D70", d70}, {"D1", d1}};

    for (const auto& c : cases) {
        writeFile(in, writeNef(c.file));
        for (const char* method : {"0", "1"}) {
            SCOPED_TRACE(std::string(c.what) + " at method " + method);
            telmora::testing::Tiff16 written;
            if (!convertGrey(telmora, in, out, std::string("--method ") + method, written)) continue;
            ASSERT_EQ(written.channels, 3u);
            const std::array<double, 3> m = middleMean(written);
            const double lo = std::min({m[0], m[1], m[2]}), hi = std::max({m[0], m[1], m[2]});
            EXPECT_GT(lo, 1000.0);
            EXPECT_LE(hi, lo * 1.03) << m[0] << " " << m[1] << " " << m[2];
        }
    }
}

// A camera whose record has matrices but whose file has no colour profile: from method 2 on, the as-shot
// balance and the record's matrices convert the samples at the engine's level and through the render
// filters above it.
TEST_F(MakerColourConvert, Method2RendersTheAsShotGreyGrey) {
    if (!fs::exists(telmora)) GTEST_SKIP() << "the telmora command is not built";

    const struct {
        const char* what;
        std::array<double, 3> response;  // of the grey, per colour
        uint16_t levels[4];              // the maker note's red, green, blue, green
    } cases[] = {
        {"red 2, blue 1.5", {0.5, 1.0, 1.0 / 1.5}, {512, 256, 384, 256}},
        {"red 1.25, blue 2.5", {0.8, 1.0, 0.4}, {320, 256, 640, 256}},
    };
    for (const auto& c : cases) {
        nefFile_s d70 = greyNef("NIKON D70", c.response);
        d70.makerNote->bytes(nikon::ColorBalance, nikonColorBalanceRecord("0103", c.levels, d70.order), kUndefined);
        writeFile(in, writeNef(d70));
        for (const char* level : {"0", "1"}) {
            SCOPED_TRACE(std::string(c.what) + " at level " + level);
            telmora::testing::Tiff16 written;
            if (!convertGrey(telmora, in, out, std::string("--method 2 --level ") + level, written)) continue;
            // Above level 0 the samples stay in the camera's space; the render's profile converts them.
            uint32_t width = 0, height = 0;
            std::vector<double> rgb;
            ASSERT_TRUE(telmora::testing::linearSRGBFromTiff(out, &width, &height, &rgb));
            std::array<double, 3> m{};
            size_t n = 0;
            for (uint32_t y = height / 4; y < height * 3 / 4; ++y)
                for (uint32_t x = width / 4; x < width * 3 / 4; ++x, ++n)
                    for (size_t k = 0; k < 3; ++k) m[k] += rgb[(size_t(y) * width + x) * 3 + k];
            const double lo = std::min({m[0], m[1], m[2]}), hi = std::max({m[0], m[1], m[2]});
            EXPECT_GT(lo, 0.02 * double(n));
            EXPECT_LE(hi, lo * 1.01) << m[0] / double(n) << " " << m[1] / double(n) << " " << m[2] / double(n);
        }
    }
}

// A camera that stores its samples balanced (the D1): at method 2 the render filters convert the samples
// through the record's matrices with that balance, so a coloured patch has at level 0 the linear sRGB of
// level 1, whose profile holds the conversion (within what the two conversions' white adaptations leave),
// and not the camera's values taken for sRGB.
TEST_F(MakerColourConvert, Method2ConvertsBalancedSamplesAtEveryLevel) {
    if (!fs::exists(telmora)) GTEST_SKIP() << "the telmora command is not built";

    const struct {
        const char* what;
        std::array<double, 3> response;  // of the patch, per colour, as stored
    } cases[] = {{"blue", {0.35, 0.6, 1.2}}, {"orange", {1.2, 0.7, 0.3}}};
    for (const auto& c : cases) {
        nefFile_s d1 = greyNef("NIKON D1 ", c.response);
        d1.makerNote->rationals(nikon::ColorBalance1, {{512, 256}, {384, 256}, {256, 256}, {256, 256}});
        writeFile(in, writeNef(d1));
        std::array<double, 3> means[2]{};
        for (int level = 0; level < 2; ++level) {
            SCOPED_TRACE(std::string(c.what) + " at level " + std::to_string(level));
            telmora::testing::Tiff16 written;
            if (!convertGrey(telmora, in, out, "--method 2 --level " + std::to_string(level), written)) return;
            uint32_t width = 0, height = 0;
            std::vector<double> rgb;
            ASSERT_TRUE(telmora::testing::linearSRGBFromTiff(out, &width, &height, &rgb));
            size_t n = 0;
            for (uint32_t y = height / 4; y < height * 3 / 4; ++y)
                for (uint32_t x = width / 4; x < width * 3 / 4; ++x, ++n)
                    for (size_t k = 0; k < 3; ++k) means[level][k] += rgb[(size_t(y) * width + x) * 3 + k];
            for (double& v : means[level]) v /= double(std::max<size_t>(n, 1));
            EXPECT_GT(means[level][1], 0.02);
        }
        SCOPED_TRACE(c.what);
        for (size_t k = 0; k < 3; ++k)
            EXPECT_NEAR(means[0][k] / means[0][1], means[1][k] / means[1][1], 0.1) << k;
    }
}
