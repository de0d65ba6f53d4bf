// The telmora command's convert over files the project's writer makes: what it writes with --raw, and
// what it says when a file cannot be converted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tiffio.h>

#include "host/tests/CommandTest.h"
#include "testing/LibRawOutput.h"
#include "testing/LinearSRGB.h"
#include "testing/rawkit/DngWriter.h"

namespace fs = std::filesystem;
using namespace telmora::rawkit;
using telmora::testing::capture;
using telmora::testing::quoted;
using telmora::testing::readTiff16;
using telmora::testing::Tiff16;

namespace {

class Convert : public telmora::host::CommandTest {
protected:
    Convert() : CommandTest("telmora-convert-") {}

    // Runs convert over the file's bytes; its standard error in *messages.
    bool convert(const std::vector<uint8_t>& bytes, const std::string& name, const std::string& options,
                 std::string* messages) {
        const std::string in = write(bytes, name);
        if (in.empty()) return false;
        return capture(quoted(telmora.string()) + " convert --overwrite " + options + " " + quoted(in) + " -o " +
                           quoted(out.string()) + " 2>&1",
                       messages);
    }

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
// as the buffer held it; reduced output through the half-size engine, scaled to the long side asked for in
// 16 bits.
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
        uint32_t width;  // 0: the crop's
    } cases[] = {{"--method 2.dng", 16, 0},        {"--method 2.dng --level 0", 16, 0},
                 {"--method 2.dng --size 60", 16, 60}, {"--method 1 --level 1", 16, 0},
                 {"--method 0 --level 1", 16, 0},  {"--method 0 --size 60", 16, 60}};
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
        if (c.width) {
            EXPECT_EQ(width, c.width);
        }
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

namespace {

// A mosaic of patches side by side, each a camera colour as a multiple of the as-shot neutral (1, 1, 1:
// a grey), wide enough that their middles are clear of what the engines spread across the edges.
struct patch_s {
    double level;    // of the channel the neutral has largest, 0 to 1 of the signal range
    double tint[3];  // each channel's multiple of the neutral
};

constexpr uint32_t kPatchSide = 48;

std::vector<uint16_t> patchMosaic(const dngSpec_s& s, const std::vector<patch_s>& patches, double black,
                                  double white) {
    std::vector<uint16_t> samples(size_t(s.width) * s.height);
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) {
            const patch_s& p = patches[std::min<size_t>(x / kPatchSide, patches.size() - 1)];
            const uint32_t c = s.cfaPattern[(y % 2) * 2 + x % 2];
            const double v = black + (white - black) * p.level * s.asShotNeutral[c] * p.tint[c];
            samples[size_t(y) * s.width + x] = uint16_t(std::lround(std::clamp(v, 0.0, 65535.0)));
        }
    return samples;
}

// A 14-bit DNG of the patches side by side, 48 rows high.
dngSpec_s patchDng(const std::vector<patch_s>& patches) {
    dngSpec_s s;
    s.width = uint32_t(patches.size()) * kPatchSide;
    s.height = 48;
    s.blackLevel = {256};
    s.whiteLevel = {16383};
    s.samples = patchMosaic(s, patches, 256, 16383);
    return s;
}

// The mean of each channel over the middle of patch i.
std::array<double, 3> patchMean(const Tiff16& t, uint32_t i) {
    std::array<double, 3> sum{};
    size_t n = 0;
    for (uint32_t y = t.height / 4; y < t.height * 3 / 4; ++y)
        for (uint32_t x = i * kPatchSide + 12; x < (i + 1) * kPatchSide - 12 && x < t.width; ++x, ++n)
            for (uint32_t c = 0; c < 3; ++c) sum[c] += t.samples[(size_t(y) * t.width + x) * 3 + c];
    for (double& v : sum) v /= double(std::max<size_t>(n, 1));
    return sum;
}

// Each channel's share of the sum: the colour without its brightness.
std::array<double, 3> chromaticity(const std::array<double, 3>& m) {
    const double sum = std::max(m[0] + m[1] + m[2], 1.0);
    return {m[0] / sum, m[1] / sum, m[2] / sum};
}

}  // namespace

// Above level 0 the pixels are the values the filter chain takes, and their colour space says what they
// are: read through it, a level-1 render has the colours of the level-0 render of the same method, greys
// grey (the channels within 3 %).
TEST_F(Convert, LevelOneRendersCarryTheirColour) {
    const std::vector<patch_s> patches = {{0.5, {1, 1, 1}}, {0.4, {1.6, 1, 0.7}}, {0.4, {0.7, 1.3, 0.8}},
                                          {0.3, {0.8, 0.9, 1.7}}};
    const dngSpec_s s = patchDng(patches);
    const std::vector<uint8_t> bytes = makeDng(s).bytes();
    // Each patch's mean in linear sRGB, the render read through its own profile.
    auto render = [&](const std::string& options) {
        std::vector<std::array<double, 3>> means;
        std::string messages;
        EXPECT_TRUE(convert(bytes, "patches.dng", "--boost 0 " + options, &messages)) << messages;
        uint32_t w = 0, h = 0;
        std::vector<double> rgb;
        if (!telmora::testing::linearSRGBFromTiff(out, &w, &h, &rgb) || w + 16 < s.width) {
            ADD_FAILURE() << options << ": " << w << " x " << h;
            return means;
        }
        for (uint32_t i = 0; i < patches.size(); ++i) {
            std::array<double, 3> sum{};
            size_t n = 0;
            for (uint32_t y = h / 4; y < h * 3 / 4; ++y)
                for (uint32_t x = i * kPatchSide + 12; x < (i + 1) * kPatchSide - 12 && x < w; ++x, ++n)
                    for (uint32_t c = 0; c < 3; ++c) sum[c] += rgb[(size_t(y) * w + x) * 3 + c];
            for (double& v : sum) v /= double(std::max<size_t>(n, 1));
            means.push_back(sum);
        }
        return means;
    };
    for (const char* method : {"0", "1", "2", "6"}) {
        SCOPED_TRACE(std::string("method ") + method);
        const std::vector<std::array<double, 3>> zero = render(std::string("--method ") + method + " --level 0");
        const std::vector<std::array<double, 3>> one = render(std::string("--method ") + method + " --level 1");
        ASSERT_EQ(zero.size(), patches.size());
        ASSERT_EQ(one.size(), patches.size());
        const std::array<double, 3> grey = one[0];
        const double lo = std::min({grey[0], grey[1], grey[2]}), hi = std::max({grey[0], grey[1], grey[2]});
        EXPECT_GT(lo, 0.0);
        EXPECT_LE(hi, lo * 1.03) << grey[0] << " " << grey[1] << " " << grey[2];
        for (uint32_t i = 1; i < patches.size(); ++i) {
            const std::array<double, 3> c = chromaticity(one[i]), r = chromaticity(zero[i]);
            for (uint32_t k = 0; k < 3; ++k)
                EXPECT_NEAR(c[k], r[k], 0.04) << "patch " << i << " channel " << k << ": " << one[i][0] << " "
                                              << one[i][1] << " " << one[i][2] << " against " << zero[i][0] << " "
                                              << zero[i][1] << " " << zero[i][2];
        }
    }
}

// The engines of methods 2 to 7 keep the colour through the render: a grey comes out grey (the channels
// within 2 %), with the tone curve and without it, and coloured patches with the colours of method 0's
// render. The methods' tone curves differ, so the colours are compared on the tone-neutral renders and
// without their brightness. Method 4 takes the processor engine (the file is faux-eligible), method 5 is
// forced onto the device, 6 and 7 demosaic on the device in the filter chain.
TEST_F(Convert, EnginesKeepNeutralsAndColours) {
    const std::vector<patch_s> patches = {{0.5, {1, 1, 1}},       {0.15, {1, 1, 1}},      {0.4, {1.6, 1, 0.7}},
                                          {0.4, {0.7, 1.3, 0.8}}, {0.3, {0.8, 0.9, 1.7}}, {0.05, {1, 1, 1}}};
    const dngSpec_s s = patchDng(patches);
    const std::vector<uint8_t> bytes = makeDng(s).bytes();
    auto render = [&](const std::string& options) {
        std::vector<std::array<double, 3>> means;
        std::string messages;
        EXPECT_TRUE(convert(bytes, "patches.dng", options, &messages)) << messages;
        Tiff16 written;
        EXPECT_TRUE(readTiff16(out, written)) << options;
        if (written.channels != 3 || written.width + 16 < s.width) {
            ADD_FAILURE() << options << ": " << written.width << " x " << written.height << " x " << written.channels;
            return means;
        }
        for (uint32_t i = 0; i < patches.size(); ++i) means.push_back(patchMean(written, i));
        return means;
    };
    for (const std::string tone : {"", "--boost 0 "}) {
        const bool toneNeutral = !tone.empty();
        const std::vector<std::array<double, 3>> reference = render(tone + "--method 0");
        ASSERT_EQ(reference.size(), patches.size());
        for (const char* method : {"2", "3", "4", "5", "6", "7"}) {
            SCOPED_TRACE(tone + "method " + method);
            const bool device = std::string(method) == "5";
            if (device) setenv("TELMORA_DONT_USE_V4FAUX", "1", 1);
            const std::vector<std::array<double, 3>> means = render(tone + "--method " + method);
            if (device) unsetenv("TELMORA_DONT_USE_V4FAUX");
            ASSERT_EQ(means.size(), patches.size());
            for (uint32_t i = 0; i < patches.size(); ++i) {
                const std::array<double, 3>& m = means[i];
                const std::array<double, 3> c = chromaticity(m), r = chromaticity(reference[i]);
                if (patches[i].tint[0] == 1 && patches[i].tint[1] == 1 && patches[i].tint[2] == 1) {
                    const double lo = std::min({m[0], m[1], m[2]}), hi = std::max({m[0], m[1], m[2]});
                    EXPECT_GT(lo, 0.0) << "patch " << i;
                    EXPECT_LE(hi, lo * 1.02) << "patch " << i << ": " << m[0] << " " << m[1] << " " << m[2];
                }
                if (!toneNeutral) continue;
                for (uint32_t k = 0; k < 3; ++k)
                    EXPECT_NEAR(c[k], r[k], 0.04) << "patch " << i << " channel " << k << ": " << m[0] << " " << m[1]
                                                  << " " << m[2] << " against " << reference[i][0] << " "
                                                  << reference[i][1] << " " << reference[i][2];
            }
        }
    }
}
