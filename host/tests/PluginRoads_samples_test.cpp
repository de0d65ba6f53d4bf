// The plug-in's roads driven as a host: sensor data against LibRaw's raw values, embedded previews
// against exiftool, and one image asked from 16 threads at once. A test skips when the check tool is
// missing; a sample the plug-in cannot open while the tool is there is a failure.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/ImageSource.h"
#include "host/tests/LoadBundle.h"
#include "testing/LibRawOutput.h"
#include "testing/Samples.h"

using namespace telmora::host;
using telmora::testing::capture;
using telmora::testing::haveTool;
using telmora::testing::libRawOutput;
using telmora::testing::quoted;
using telmora::testing::Tiff16;
namespace fs = std::filesystem;

namespace {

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
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    for (const char* name : kFullDNGs) {
        SCOPED_TRACE(name);
        fs::path src = telmora::testing::samplesDir() / name;
        OpenedFile opened;
        bk::Ref<bk::Dictionary> options = sensorOptions();
        ASSERT_TRUE(openFile(plugin, src.string(), options.get(), RequestKind::FullImage, 0, &opened, &error)) << error;
        HostImage ours;
        ASSERT_TRUE(consumeWholeImage(*opened.handle, 0, &ours, &error)) << error;
        Tiff16 theirs;
        ASSERT_TRUE(libRawOutput(src, "unprocessed_raw -T", theirs));
        ASSERT_EQ(theirs.channels, 1u);
        EXPECT_EQ(ours.width, theirs.width);
        EXPECT_EQ(ours.height, theirs.height);
        EXPECT_TRUE(ours.pixels.size() == theirs.samples.size() * 2 &&
                    std::memcmp(ours.pixels.data(), theirs.samples.data(), ours.pixels.size()) == 0)
            << "sensor samples differ";
    }
}

// `telmora convert --raw` of every full-data DNG of the samples: CFA data equal LibRaw's raw values, the
// linear raw data its linear output without white balance up to the tool's truncation (ours is the same
// or one above). VC-5 files are refused with a message that names the compression.
TEST(PluginRoads, ConvertRawEqualsLibRaw) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("unprocessed_raw") || !haveTool("dcraw_emu")) GTEST_SKIP() << "libraw-bin is not installed";
    const fs::path telmora = fs::path(TELMORA_BUILD_DIR) / "telmora";
    ASSERT_TRUE(fs::exists(telmora));
    const fs::path out = fs::path(::testing::TempDir()) / ("telmora-raw-" + std::to_string(::getpid()) + ".tiff");
    int converted = 0;
    for (const auto& entry : fs::directory_iterator(telmora::testing::samplesDir() / "dng")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("meta-", 0) == 0 || name.rfind("trunc-", 0) == 0) continue;
        SCOPED_TRACE(name);
        std::string messages;
        const bool ok = capture(quoted(telmora.string()) + " convert --overwrite --raw " + quoted(entry.path().string()) + " -o " +
                                    quoted(out.string()) + " 2>&1",
                                &messages);
        if (entry.path().extension() == ".gpr") {
            EXPECT_FALSE(ok);
            EXPECT_NE(messages.find("compression 9 (VC-5)"), std::string::npos) << messages;
            continue;
        }
        ASSERT_TRUE(ok) << messages;
        Tiff16 ours, theirs;
        ASSERT_TRUE(telmora::testing::readTiff16(out, ours));
        const bool linear = ours.channels == 3;
        std::string printed;
        ASSERT_TRUE(libRawOutput(entry.path(), linear ? "dcraw_emu -4 -o 0 -r 1 1 1 1 -T" : "unprocessed_raw -T", theirs,
                                 &printed));
        ASSERT_EQ(ours.channels, theirs.channels);
        // The raw values are the whole sensor, ours its active area: LibRaw names that area's size and margins.
        uint32_t width = theirs.width, height = theirs.height, top = 0, left = 0;
        if (!linear) {
            const size_t size = printed.find("Image size: "), margins = printed.find("Margins: ");
            ASSERT_TRUE(size != std::string::npos && margins != std::string::npos) << printed;
            ASSERT_EQ(std::sscanf(printed.c_str() + size, "Image size: %ux%u", &width, &height), 2);
            ASSERT_EQ(std::sscanf(printed.c_str() + margins, "Margins: top=%u, left=%u", &top, &left), 2);
        }
        ASSERT_EQ(ours.width, width);
        ASSERT_EQ(ours.height, height);
        ASSERT_LE(left + width, theirs.width);
        ASSERT_LE(top + height, theirs.height);
        size_t differing = 0;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width * ours.channels; ++x) {
                const int d = int(ours.samples[size_t(y) * width * ours.channels + x]) -
                              int(theirs.samples[(size_t(y + top) * theirs.width + left) * ours.channels + x]);
                if (linear ? (d < 0 || d > 1) : d != 0) ++differing;
            }
        EXPECT_EQ(differing, 0u) << size_t(width) * height * ours.channels << " samples";
        ++converted;
    }
    fs::remove(out);
    EXPECT_EQ(converted, 3);  // the 550D, the Pocket Cinema Camera and the 6D
}

TEST(PluginRoads, EmbeddedJPEGPreviewIsTheFileBytes) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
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
    EXPECT_GT(compared, 0) << "the plug-in handed out no JPEG preview";
}

TEST(PluginRoads, SixteenThreadsAskForOneImage) {
    TELMORA_REQUIRE_SAMPLES();
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    fs::path src = telmora::testing::samplesDir() / kFullDNGs[0];
    OpenedFile opened;
    bk::Ref<bk::Dictionary> options = sensorOptions();
    ASSERT_TRUE(openFile(plugin, src.string(), options.get(), RequestKind::FullImage, 0, &opened, &error)) << error;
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
            SXRect r = SXRect::make(q % 2 ? std::floor(w / 2) : 0, q / 2 ? std::floor(h / 2) : 0,
                                  q % 2 ? w - std::floor(w / 2) : std::floor(w / 2),
                                  q / 2 ? h - std::floor(h / 2) : std::floor(h / 2));
            bk::AutoreleasePool pool;
            ok[t] = consumeBlockSet(*opened.handle, r, dravik::Size{w, h}, &results[t], &errors[t]);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 16; ++t) {
        ASSERT_TRUE(ok[t]) << errors[t];
        EXPECT_TRUE(results[t].pixels == results[t % 4].pixels) << "thread " << t;
    }
}
