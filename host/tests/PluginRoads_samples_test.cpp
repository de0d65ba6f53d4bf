// The plug-in's roads driven as a host: sensor data against LibRaw's raw values, embedded previews
// against exiftool, and one image asked from 16 threads at once. Each test skips while the plug-in
// cannot open the file on that road yet, and when the check tool is missing.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <tiffio.h>

#include "host/ImageSource.h"
#include "testing/Samples.h"

using namespace telmora::host;
namespace fs = std::filesystem;

namespace {

bool loadBundle(LoadedPlugin& plugin, std::string* error) {
    fs::path bundle = fs::path(TELMORA_BUILD_DIR) / "Telmora.bundle";
    if (!fs::exists(bundle / "libtelmora.so")) {
        *error = "no plug-in bundle in the build folder";
        return false;
    }
    setenv("TELMORA_BUNDLE", bundle.c_str(), 1);
    return plugin.load(error);
}

bool haveTool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its standard output.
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

bool readGrayTIFF(const std::string& path, HostImage* out) {
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    uint32_t w = 0, h = 0;
    uint16_t bps = 0, spp = 1;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    bool ok = bps == 16 && spp == 1;
    out->width = w;
    out->height = h;
    out->bitsPerComponent = 16;
    out->components = 1;
    out->pixels.assign(size_t(w) * h * 2, 0);
    for (uint32_t y = 0; ok && y < h; ++y) ok = TIFFReadScanline(t, out->pixels.data() + size_t(y) * w * 2, y) >= 0;
    TIFFClose(t);
    return ok;
}

std::string base64Decode(const std::string& text) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = c >= 'A' && c <= 'Z' ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+' ? 62
                : c == '/' ? 63
                           : -1;
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

const char* kFullDNGs[] = {
    "dng/uncompressed-cfa14-magiclantern-canon-550d.dng",
    "dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng",
};

bk::Ref<bk::Dictionary> sensorOptions() {
    return bk::Dictionary::create({{kSXImageSourceAltMode, bk::Boolean::trueValue()},
                                   {"PreserveMargin", bk::Boolean::trueValue()}});
}

}  // namespace

TEST(PluginRoads, SensorDataMatchesLibRaw) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("unprocessed_raw")) GTEST_SKIP() << "unprocessed_raw (libraw-bin) is not installed";
    LoadedPlugin plugin;
    std::string error;
    if (!loadBundle(plugin, &error)) GTEST_SKIP() << error;
    const std::string dir = ::testing::TempDir() + "/telmora_raw_" + std::to_string(getpid());
    fs::create_directories(dir);
    int compared = 0;
    for (const char* name : kFullDNGs) {
        SCOPED_TRACE(name);
        fs::path src = telmora::testing::samplesDir() / name;
        OpenedFile opened;
        bk::Ref<bk::Dictionary> options = sensorOptions();
        if (!openFile(plugin, src.string(), options.get(), RequestKind::FullImage, 0, &opened, &error)) continue;
        HostImage ours;
        ASSERT_TRUE(consumeWholeImage(*opened.handle, 0, &ours, &error)) << error;
        // LibRaw writes its TIFF next to its input: work on a copy.
        fs::path copy = fs::path(dir) / src.filename();
        fs::copy_file(src, copy, fs::copy_options::overwrite_existing);
        std::string ignored;
        ASSERT_TRUE(capture("cd " + quoted(dir) + " && unprocessed_raw -T " + quoted(copy.filename().string()) + " 2>&1", &ignored));
        HostImage theirs;
        ASSERT_TRUE(readGrayTIFF(copy.string() + ".tiff", &theirs));
        EXPECT_EQ(ours.width, theirs.width);
        EXPECT_EQ(ours.height, theirs.height);
        EXPECT_TRUE(ours.pixels == theirs.pixels) << "sensor samples differ";
        ++compared;
    }
    fs::remove_all(dir);
    if (compared == 0) GTEST_SKIP() << "the plug-in does not hand out sensor data yet";
}

TEST(PluginRoads, EmbeddedJPEGPreviewIsTheFileBytes) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    LoadedPlugin plugin;
    std::string error;
    if (!loadBundle(plugin, &error)) GTEST_SKIP() << error;
    int compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(telmora::testing::samplesDir())) {
        if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
        OpenedFile opened;
        if (!openFile(plugin, entry.path().string(), nullptr, RequestKind::Thumbnail, 0, &opened, &error)) continue;
        if (!opened.handle->hasJPEGThumbnail()) continue;
        SCOPED_TRACE(entry.path().string());
        std::vector<char> ours(opened.handle->jpegLength());
        ASSERT_EQ(SXImageReadSessionGetBytesAtOffset(opened.session.get(), ours.data(),
                                                     static_cast<int64_t>(opened.handle->jpegOffset()), ours.size()),
                  ours.size());
        // Every preview exiftool finds, in every IFD, as base64 in its JSON output.
        std::string listing;
        capture("exiftool -j -a -G1 -b -PreviewImage -JpgFromRaw -ThumbnailImage -OtherImage " +
                    quoted(entry.path().string()) + " 2>/dev/null",
                &listing);
        bool same = false;
        for (size_t at = listing.find("\"base64:"); at != std::string::npos; at = listing.find("\"base64:", at + 1)) {
            size_t start = at + 8, end = listing.find('"', start);
            if (end == std::string::npos) break;
            if (base64Decode(listing.substr(start, end - start)) == std::string(ours.begin(), ours.end())) same = true;
        }
        EXPECT_TRUE(same) << "the preview bytes match none of exiftool's previews";
        ++compared;
    }
    if (compared == 0) GTEST_SKIP() << "the plug-in hands out no JPEG previews yet";
}

TEST(PluginRoads, SixteenThreadsAskForOneImage) {
    TELMORA_REQUIRE_SAMPLES();
    LoadedPlugin plugin;
    std::string error;
    if (!loadBundle(plugin, &error)) GTEST_SKIP() << error;
    fs::path src = telmora::testing::samplesDir() / kFullDNGs[0];
    OpenedFile opened;
    bk::Ref<bk::Dictionary> options = sensorOptions();
    if (!openFile(plugin, src.string(), options.get(), RequestKind::FullImage, 0, &opened, &error))
        GTEST_SKIP() << "the plug-in cannot open " << src << " yet: " << error;
    const imageProviderInfo_s& info = opened.handle->providerInfo();
    const double w = double(info.width), h = double(info.height);
    // Four quadrants, each asked by four threads.
    std::vector<HostImage> results(16);
    std::vector<std::string> errors(16);
    std::vector<char> ok(16, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            int q = t % 4;
            SXRect r = SXRectMake(q % 2 ? std::floor(w / 2) : 0, q / 2 ? std::floor(h / 2) : 0,
                                  q % 2 ? w - std::floor(w / 2) : std::floor(w / 2),
                                  q / 2 ? h - std::floor(h / 2) : std::floor(h / 2));
            bk::AutoreleasePool pool;
            ok[t] = consumeBlockSet(*opened.handle, r, SXSize{w, h}, &results[t], &errors[t]);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 16; ++t) {
        ASSERT_TRUE(ok[t]) << errors[t];
        EXPECT_TRUE(results[t].pixels == results[t % 4].pixels) << "thread " << t;
    }
}
