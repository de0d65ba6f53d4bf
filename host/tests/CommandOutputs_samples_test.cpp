// What `telmora convert` writes beside the pixels, read back by exiftool: the orientation after turning
// (or the sensor's with --no-rotate), the output space's profile and the camera's Exif facts in TIFF, PNG
// and JPEG; --size N as a long side of N in 16 bits; progress on a terminal only; the note when a method
// is not offered. On files the project's writer makes and on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "host/tests/CommandTest.h"
#include "testing/Samples.h"
#include "testing/Tools.h"
#include "testing/rawkit/DngWriter.h"

namespace fs = std::filesystem;
using namespace telmora::rawkit;
using telmora::testing::capture;
using telmora::testing::quoted;

namespace {

constexpr uint16_t kDateTimeOriginal = 36867, kLensModel = 42036;

// The tags exiftool reads back, in this order ("#": as a number).
const std::vector<std::string> kTags = {"Orientation#",     "ImageWidth",         "ImageHeight", "BitsPerSample",
                                        "BitDepth",         "ProfileDescription", "Make",        "Model",
                                        "DateTimeOriginal", "ExposureTime#",      "FNumber#",    "ISO",
                                        "FocalLength#",     "LensModel"};
enum { Orientation, Width, Height, BitsPerSample, BitDepth, Profile, Make, Model, FirstExif };

// exiftool's values of kTags for file ("-" where a tag is absent).
std::vector<std::string> tagsOf(const fs::path& file) {
    std::string command = "exiftool -T -f";
    for (const std::string& t : kTags) command += " -" + t;
    std::string out;
    EXPECT_TRUE(capture(command + " " + quoted(file.string()), &out)) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    std::vector<std::string> values;
    std::stringstream s(out);
    for (std::string v; std::getline(s, v, '\t');) values.push_back(v);
    values.resize(kTags.size(), "-");
    return values;
}

std::string bitsOf(const std::vector<std::string>& tags) {
    const std::string& v = tags[BitsPerSample] != "-" ? tags[BitsPerSample] : tags[BitDepth];
    return v.substr(0, v.find(' '));
}

// The Exif facts of an output against those of its raw file: texts equal, numbers within 5% (raw formats
// that store APEX values give them rounded); facts the raw file lacks or gives as 0 are not compared.
void expectExifOf(const std::vector<std::string>& raw, const std::vector<std::string>& ours) {
    for (size_t i = FirstExif; i < kTags.size(); ++i) {
        SCOPED_TRACE(kTags[i]);
        if (raw[i] == "-" || raw[i] == "0" || raw[i].empty()) continue;
        char* end = nullptr;
        const double theirs = std::strtod(raw[i].c_str(), &end);
        if (kTags[i].back() == '#' && *end == '\0') {
            const double mine = std::strtod(ours[i].c_str(), nullptr);
            EXPECT_NEAR(mine, theirs, theirs * 0.05) << ours[i];
        } else {
            EXPECT_EQ(ours[i], raw[i]);
        }
    }
}

class CommandOutputs : public telmora::host::CommandTest {
protected:
    CommandOutputs() : CommandTest("telmora-outputs-") {}

    void SetUp() override {
        CommandTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(telmora::testing::haveTool("exiftool")) << "exiftool is needed to read the outputs back";
    }

    // A 64 x 48 DNG turned by orientation, with the Exif facts of a camera.
    std::string orientedDng(uint16_t orientation) {
        dngSpec_s s;
        s.width = 64;
        s.height = 48;
        CTiffFile file = makeDng(s);
        file.ifd(0)->shortValue(tag::Orientation, orientation);
        IfdPtr exif = CIfd::create();
        exif->rationals(tag::ExposureTime, {{1, 250}})
            .rationals(tag::FNumber, {{56, 10}})
            .shorts(tag::ISOSpeedRatings, {400})
            .ascii(kDateTimeOriginal, "2024:05:06 07:08:09")
            .rationals(tag::FocalLength, {{35, 1}})
            .ascii(kLensModel, "Rawkit 35mm");
        file.ifd(0)->exif(exif);
        return write(file.bytes(), "turned.dng");
    }
};

TEST_F(CommandOutputs, WriterFilesCarryOrientationProfileAndExif) {
    const std::string dng = orientedDng(6);
    const std::vector<std::string> raw = tagsOf(dng);
    ASSERT_EQ(raw[Make], "Rawkit");
    struct Case {
        const char* format;
        const char* options;
        const char* width;
        const char* height;
        const char* orientation;
        const char* bits;
    } cases[] = {
        {"tiff", "", "48", "64", "1", "16"},
        {"png", "", "48", "64", "1", "16"},
        {"jpeg", "", "48", "64", "1", "8"},
        {"tiff", "--no-rotate", "64", "48", "6", "16"},
        {"png", "--no-rotate", "64", "48", "6", "16"},
        {"jpeg", "--no-rotate", "64", "48", "6", "8"},
        {"tiff", "--size 40", "30", "40", "1", "16"},
        {"png", "--size 40", "30", "40", "1", "16"},
        {"jpeg", "--size 40", "30", "40", "1", "8"},
        {"png", "--size 100 --no-rotate", "100", "75", "6", "16"},
    };
    std::string profile;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.options);
        std::string messages;
        ASSERT_EQ(
            status("convert turned.dng --overwrite --format " + std::string(c.format) + " " + c.options, &messages), 0)
            << messages;
        const std::vector<std::string> ours =
            tagsOf(dir / (std::string("turned.") + (c.format == std::string("jpeg") ? "jpg" : c.format)));
        EXPECT_EQ(ours[Width], c.width);
        EXPECT_EQ(ours[Height], c.height);
        EXPECT_EQ(ours[Orientation], c.orientation);
        EXPECT_EQ(bitsOf(ours), c.bits);
        EXPECT_NE(ours[Profile], "-");
        if (profile.empty()) profile = ours[Profile];
        EXPECT_EQ(ours[Profile], profile);
        EXPECT_EQ(ours[Make], "Rawkit");
        EXPECT_EQ(ours[Model], "Rawkit Model");
        EXPECT_EQ(ours[FirstExif], "2024:05:06 07:08:09");
        EXPECT_EQ(ours.back(), "Rawkit 35mm");
        expectExifOf(raw, ours);
    }
}

TEST_F(CommandOutputs, RealFilesTurnScaleAndKeepTheirExif) {
    TELMORA_REQUIRE_SAMPLES();
    struct Case {
        const char* file;
        int orientation;  // set by exiftool on a copy (0: as it is)
        bool portrait;
    } cases[] = {
        {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", 6, true},
        {"nef/nikon-d1-uncompressed.nef", 8, true},
        {"crw/canon-powershot-g2.crw", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path copy = dir / ("in" + fs::path(c.file).extension().string());
        fs::remove(copy);
        fs::copy_file(telmora::testing::samplesDir() / c.file, copy);
        std::string out;
        if (c.orientation) {
            ASSERT_TRUE(capture("exiftool -q -overwrite_original -n -Orientation=" + std::to_string(c.orientation) +
                                    " " + quoted(copy.string()),
                                &out))
                << out;
        }
        const std::vector<std::string> raw = tagsOf(copy);
        for (const char* format : {"tiff", "png", "jpeg"}) {
            SCOPED_TRACE(format);
            std::string messages;
            ASSERT_EQ(
                status("convert " + quoted(copy.filename().string()) + " --overwrite --size 500 --format " + format,
                       &messages),
                0)
                << messages;
            const std::vector<std::string> ours =
                tagsOf(dir / (std::string("in.") + (format == std::string("jpeg") ? "jpg" : format)));
            EXPECT_EQ(ours[c.portrait ? Height : Width], "500");
            EXPECT_LT(std::atoi(ours[c.portrait ? Width : Height].c_str()), 500);
            EXPECT_EQ(ours[Orientation], "1");
            EXPECT_EQ(bitsOf(ours), format == std::string("jpeg") ? "8" : "16");
            EXPECT_NE(ours[Profile], "-");
            EXPECT_EQ(ours[Make], raw[Make]);
            EXPECT_EQ(ours[Model], raw[Model]);
            expectExifOf(raw, ours);
        }
    }
}

// The share of the image rendered goes to a terminal (here a pseudo-terminal that script gives), never
// into a redirected standard error.
TEST_F(CommandOutputs, ProgressOnlyOnATerminal) {
    ASSERT_TRUE(telmora::testing::haveTool("script")) << "script (util-linux) gives the command a terminal";
    orientedDng(1);
    std::string shown;
    ASSERT_TRUE(capture("cd " + quoted(dir.string()) + " && script -qec " +
                            quoted(quoted(telmora.string()) + " convert turned.dng --overwrite") + " /dev/null",
                        &shown))
        << shown;
    EXPECT_NE(shown.find("1/1 turned.dng 100%"), std::string::npos) << shown;
    std::string messages;
    ASSERT_EQ(status("convert turned.dng --overwrite", &messages), 0);
    EXPECT_EQ(messages, "");
}

TEST_F(CommandOutputs, AMethodNotOfferedRendersWithTheBestAndSaysSo) {
    orientedDng(1);
    struct Case {
        const char* method;
        bool noted;
    } cases[] = {{"x", true}, {"99", true}, {"1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        fs::remove(dir / "turned.tiff");
        std::string messages;
        EXPECT_EQ(status("convert turned.dng --method " + std::string(c.method), &messages), 0) << messages;
        EXPECT_TRUE(fs::exists(dir / "turned.tiff"));
        EXPECT_EQ(messages.find("offers no method " + std::string(c.method)) != std::string::npos, c.noted) << messages;
        EXPECT_EQ(messages.find("rendered with the best") != std::string::npos, c.noted) << messages;
    }
}

}  // namespace
