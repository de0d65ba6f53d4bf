// The telmora command's convert over files the project's writer makes: what it writes with --raw, and
// what it says when a file cannot be converted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tiffio.h>

#include "testing/LibRawOutput.h"
#include "testing/rawkit/DngWriter.h"

namespace fs = std::filesystem;
using namespace telmora::rawkit;
using telmora::testing::capture;
using telmora::testing::quoted;
using telmora::testing::readTiff16;
using telmora::testing::Tiff16;

namespace {

class Convert : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(telmora) || !fs::exists(fs::path(TELMORA_BUILD_DIR) / "Telmora.bundle" / "libtelmora.so"))
            GTEST_SKIP() << "the telmora command or the plug-in is not built";
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs convert over the file's bytes; its standard error in *messages.
    bool convert(const std::vector<uint8_t>& bytes, const std::string& name, const std::string& options,
                 std::string* messages) {
        const fs::path in = dir / name;
        FILE* f = std::fopen(in.c_str(), "wb");
        if (!f) return false;
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return capture(quoted(telmora.string()) + " convert " + options + " " + quoted(in.string()) + " -o " +
                           quoted(out.string()) + " 2>&1",
                       messages);
    }

    const fs::path telmora = fs::path(TELMORA_BUILD_DIR) / "telmora";
    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-convert-" + std::to_string(::getpid()));
    const fs::path out = dir / "out.tiff";
};

}  // namespace

// The hint about reconstruction methods belongs to files that opened and gave no rendered pixels only.
TEST_F(Convert, MethodHintOnlyWhereItApplies) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* options;
        bool hint;
    } cases[] = {{"empty file", {}, "", false},
                 {"not a raw file", std::vector<uint8_t>(64, 'x'), "", false},
                 {"an empty file with --raw", {}, "--raw", false}};
    for (const Case& c : cases) {
        std::string messages;
        EXPECT_FALSE(convert(c.bytes, "in.dng", c.options, &messages)) << c.what;
        EXPECT_EQ(messages.find("reconstruction method") != std::string::npos, c.hint) << c.what << ": " << messages;
    }
    // Every method the generic record offers has its road in this build, the chain's DNG form too: the
    // file renders and no hint is given.
    std::string messages;
    EXPECT_TRUE(convert(makeDng(dngSpec_s{}).bytes(), "in.dng", "--method 6.dng", &messages)) << messages;
    EXPECT_EQ(messages.find("reconstruction method"), std::string::npos) << messages;
}

// Without --raw a DNG is rendered: 16-bit RGB of its crop; --boost takes a number.
TEST_F(Convert, DngsRenderAndBoostTakesANumber) {
    dngSpec_s s;
    s.width = 40;
    s.height = 30;
    s.defaultCropOrigin = {2, 2};
    s.defaultCropSize = {34, 24};
    const std::vector<uint8_t> bytes = makeDng(s).bytes();
    for (const char* options : {"", "--boost 0", "--boost 0.5"}) {
        std::string messages;
        ASSERT_TRUE(convert(bytes, "scene.dng", options, &messages)) << options << ": " << messages;
        Tiff16 written;
        ASSERT_TRUE(readTiff16(out, written)) << options;
        EXPECT_EQ(written.width, 34u);
        EXPECT_EQ(written.height, 24u);
        EXPECT_EQ(written.channels, 3u);
    }
    for (const char* options : {"--boost x", "--boost 1e999", "--boost nan", "--boost"}) {
        std::string messages;
        EXPECT_FALSE(convert(bytes, "scene.dng", options, &messages)) << options;
        EXPECT_NE(messages.find("boost"), std::string::npos) << options << ": " << messages;
    }
}

// --raw writes the samples as they are stored: CFA strips apart from each other as 16-bit gray, linear raw
// data as 16-bit RGB.
TEST_F(Convert, RawWritesTheStoredSamples) {
    for (bool linear : {false, true}) {
        dngSpec_s s;
        s.width = 40;
        s.height = 24;  // strips of 5 rows, the last of 4
        s.linearRaw = linear;
        const uint32_t spp = linear ? 3 : 1;
        s.samples = testSamples(s.width, s.height, 16, spp);
        s.rowsPerStrip = 5;
        CTiffFile file = makeDng(s);
        const uint32_t rowBytes = s.width * spp * 2;
        std::vector<std::vector<uint8_t>> strips =
            splitStrips(packSamples(s.samples, s.width, s.height, 16, s.order, spp), rowBytes, s.rowsPerStrip);
        std::vector<uint32_t> counts;
        for (auto& strip : strips) {
            counts.push_back(uint32_t(strip.size()));
            strip.insert(strip.end(), 16, 0xEE);
        }
        rawIfdOf(file, s)->dataBlocks(tag::StripOffsets, 0, strips).longs(tag::StripByteCounts, counts);
        std::string messages;
        ASSERT_TRUE(convert(file.bytes(), "strips.dng", "--raw", &messages)) << messages;
        Tiff16 written;
        ASSERT_TRUE(readTiff16(out, written));
        EXPECT_EQ(written.width, s.width);
        EXPECT_EQ(written.height, s.height);
        EXPECT_EQ(written.channels, spp);
        EXPECT_TRUE(written.samples == s.samples) << (linear ? "linear raw" : "CFA");
    }
}

// Below method 7 a DNG renders through the processor engines: every pixel of the crop written, none left
// as the buffer held it; reduced output (8-bit here) through the half-size engine.
TEST_F(Convert, DngsRenderThroughTheProcessorEngines) {
    dngSpec_s s;
    s.width = 160;
    s.height = 120;
    s.defaultCropOrigin = {8, 8};
    s.defaultCropSize = {144, 104};
    const std::vector<uint8_t> bytes = makeDng(s).bytes();
    struct Case {
        const char* options;
        uint32_t bits;
    } cases[] = {{"--method 2.dng", 16},           {"--method 2.dng --level 0", 16}, {"--method 2.dng --size 60", 8},
                 {"--method 1 --level 1", 16},    {"--method 0 --level 1", 16},     {"--method 0 --size 60", 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string messages;
        ASSERT_TRUE(convert(bytes, "scene.dng", c.options, &messages)) << messages;
        TIFFSetWarningHandler(nullptr);
        TIFF* t = TIFFOpen(out.c_str(), "r");
        ASSERT_NE(t, nullptr);
        uint32_t width = 0, height = 0;
        uint16_t bits = 0, spp = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(spp, 3);
        EXPECT_GT(width, 0u);
        size_t zeros = 0, count = 0;
        std::vector<uint8_t> line(size_t(TIFFScanlineSize(t)));
        for (uint32_t y = 0; y < height; ++y) {
            ASSERT_GE(TIFFReadScanline(t, line.data(), y), 0);
            for (size_t i = 0; i < size_t(width) * 3; ++i, ++count) {
                uint16_t v = line[i];
                if (bits == 16) std::memcpy(&v, &line[2 * i], 2);
                zeros += v == 0;
            }
        }
        TIFFClose(t);
        EXPECT_LT(zeros, count / 2) << "most of the image is black";
    }
}

// --format raw16 writes the samples headerless, little-endian, rows in order: with --margins the whole
// sensor image, without it the active area; the options that do not fit are refused.
TEST_F(Convert, Raw16WritesTheSamplesHeaderless) {
    dngSpec_s s;
    s.width = 20;
    s.height = 10;
    s.activeArea = {2, 4, 10, 20};  // top, left, bottom, right
    s.samples = testSamples(s.width, s.height, 16, 1);
    const std::vector<uint8_t> bytes = makeDng(s).bytes();
    auto littleEndian = [](const std::vector<uint16_t>& samples) {
        std::vector<uint8_t> out;
        for (uint16_t v : samples) {
            out.push_back(uint8_t(v & 0xFF));
            out.push_back(uint8_t(v >> 8));
        }
        return out;
    };
    std::vector<uint16_t> active;
    for (uint32_t y = 2; y < 10; ++y)
        for (uint32_t x = 4; x < 20; ++x) active.push_back(s.samples[size_t(y) * s.width + x]);
    struct Case {
        const char* options;
        std::vector<uint8_t> expected;
    } cases[] = {{"--raw --margins --format raw16", littleEndian(s.samples)},
                 {"--raw --format raw16", littleEndian(active)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string messages;
        ASSERT_TRUE(convert(bytes, "scene.dng", c.options, &messages)) << messages;
        std::ifstream f(out, std::ios::binary);
        const std::vector<uint8_t> written{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        EXPECT_TRUE(written == c.expected) << written.size() << " bytes, " << c.expected.size() << " expected";
    }
    for (const char* options : {"--margins --format raw16", "--raw --format raw8"}) {
        std::string messages;
        EXPECT_FALSE(convert(bytes, "scene.dng", options, &messages)) << options;
        EXPECT_FALSE(messages.empty()) << options;
    }
}
