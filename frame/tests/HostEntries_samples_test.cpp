// The entries over the real files: every file is either refused cleanly or opened, and what is handed
// out is checked against the unpacker, LibRaw and exiftool where they are installed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <tiffio.h>
#include <unistd.h>

#include "frame/tests/FrameTestUtil.h"
#include "testing/Samples.h"

using namespace frametest;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool haveTool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

bool capture(const std::string& command, std::string* out) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return false;
    char buf[65536];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    return pclose(p) == 0;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// unprocessed_raw's 16-bit TIFF of a copy of the file.
bool libRawSamples(const fs::path& src, std::vector<uint16_t>* samples, uint32_t* width, uint32_t* height) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("frame_raw_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path copy = dir / src.filename();
    fs::copy_file(src, copy, fs::copy_options::overwrite_existing);
    std::string ignored;
    bool ok = capture("cd " + quoted(dir.string()) + " && unprocessed_raw -T " + quoted(copy.filename().string()) +
                          " 2>&1",
                      &ignored);
    TIFFSetWarningHandler(nullptr);
    TIFF* t = ok ? TIFFOpen((copy.string() + ".tiff").c_str(), "r") : nullptr;
    if (t) {
        uint16_t bps = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, height);
        TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps);
        ok = bps == 16;
        samples->assign(size_t(*width) * *height, 0);
        for (uint32_t y = 0; ok && y < *height; ++y) ok = TIFFReadScanline(t, samples->data() + size_t(y) * *width, y) >= 0;
        TIFFClose(t);
    } else {
        ok = false;
    }
    fs::remove_all(dir);
    return ok;
}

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
        std::vector<uint8_t> bytes = readFile(entry.path());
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
        std::vector<uint8_t> bytes = readFile(src);
        Opened o = open(bytes, options.get());
        ASSERT_TRUE(o.accepted);
        HostImage ours;
        std::string error;
        ASSERT_TRUE(consumeWholeImage(*o.handle, 512, &ours, &error)) << error;
        std::vector<uint16_t> theirs;
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(libRawSamples(src, &theirs, &w, &h));
        EXPECT_EQ(ours.width, w);
        EXPECT_EQ(ours.height, h);
        EXPECT_TRUE(samplesOf(ours) == theirs) << "sensor samples differ";
    }
}

TEST_F(HostEntriesSamples, JPEGPreviewsAreHandedOverByOffsetAndLength) {
    TELMORA_REQUIRE_SAMPLES();
    const bool exiftool = haveTool("exiftool");
    int handed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(telmora::testing::samplesDir() / "dng")) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        std::vector<uint8_t> bytes = readFile(entry.path());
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
