// Renders of real files against LibRaw's render with the camera's white balance: the red and blue over
// green of the mid-tone blocks, both read through their profiles into linear sRGB. The oldest methods on
// maker files and a DNG, and the level above 0 at every kind of engine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/LinearSRGB.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace fs = std::filesystem;
using telmora::testing::capture;
using telmora::testing::quoted;

namespace {

struct Ratios {
    double red = 0, blue = 0;  // ours over the reference, of red / green and blue / green
};

// Over the centred area both images share, 16 x 16 block means; the blocks whose reference green lies
// between its quartiles give the sums whose channel ratios are compared.
Ratios midToneRatios(const std::vector<double>& a, uint32_t aw, uint32_t ah, const std::vector<double>& b, uint32_t bw,
                     uint32_t bh) {
    const uint32_t w = std::min(aw, bw), h = std::min(ah, bh);
    const uint32_t ax = (aw - w) / 2, ay = (ah - h) / 2, bx = (bw - w) / 2, by = (bh - h) / 2;
    struct Block {
        double a[3], b[3];
    };
    std::vector<Block> blocks;
    for (uint32_t y = 0; y + 16 <= h; y += 16)
        for (uint32_t x = 0; x + 16 <= w; x += 16) {
            Block k{};
            for (uint32_t j = y; j < y + 16; ++j)
                for (uint32_t i = x; i < x + 16; ++i)
                    for (uint32_t c = 0; c < 3; ++c) {
                        k.a[c] += a[(size_t(j + ay) * aw + i + ax) * 3 + c];
                        k.b[c] += b[(size_t(j + by) * bw + i + bx) * 3 + c];
                    }
            blocks.push_back(k);
        }
    std::vector<double> greens;
    for (const Block& k : blocks) greens.push_back(k.b[1]);
    std::sort(greens.begin(), greens.end());
    Ratios r;
    if (greens.empty()) return r;
    const double lo = greens[greens.size() / 4], hi = greens[greens.size() * 3 / 4];
    double sa[3] = {}, sb[3] = {};
    for (const Block& k : blocks)
        if (k.b[1] >= lo && k.b[1] <= hi)
            for (int c = 0; c < 3; ++c) sa[c] += k.a[c], sb[c] += k.b[c];
    r.red = (sa[0] / sa[1]) / (sb[0] / sb[1]);
    r.blue = (sa[2] / sa[1]) / (sb[2] / sb[1]);
    return r;
}

}  // namespace

TEST(RenderColourSamples, RendersBalanceAsLibRawDoes) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(telmora::testing::haveTool("dcraw_emu")) << "dcraw_emu (libraw-bin) is not installed";
    const fs::path telmora = fs::path(TELMORA_BUILD_DIR) / "telmora";
    ASSERT_TRUE(fs::exists(telmora));
    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-maker-colour-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The D30 is left out: LibRaw finds no camera balance in it and balances by the image's average.
    const struct {
        const char* sample;
        std::vector<const char*> options;
    } cases[] = {
        {"nef/nikon-d1-uncompressed.nef", {"--method 0", "--method 1"}},
        {"crw/canon-powershot-g2.crw", {"--method 0"}},
        {"crw/canon-powershot-s40.crw", {"--method 0"}},
        {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng",
         {"--method 0", "--method 1", "--method 0 --level 1", "--method 2 --level 1", "--method 4 --level 1",
          "--method 6 --level 1", "--method 8 --level 1"}},
    };
    for (const auto& c : cases) {
        const fs::path src = dir / fs::path(c.sample).filename();
        fs::copy_file(telmora::testing::samplesDir() / c.sample, src, fs::copy_options::overwrite_existing);
        std::string messages;
        ASSERT_TRUE(capture("cd " + quoted(dir.string()) + " && dcraw_emu -w -T -4 -o 1 " + quoted(src.filename().string()) +
                                " 2>&1",
                            &messages))
            << messages;
        uint32_t tw = 0, th = 0;
        std::vector<double> theirs;
        ASSERT_TRUE(telmora::testing::linearSRGBFromTiff(src.string() + ".tiff", &tw, &th, &theirs)) << c.sample;
        for (const char* options : c.options) {
            SCOPED_TRACE(std::string(c.sample) + " " + options);
            const fs::path out = dir / "ours.tiff";
            ASSERT_TRUE(capture(quoted(telmora.string()) + " convert --overwrite --boost 0 " + options + " " +
                                    quoted(src.string()) + " -o " + quoted(out.string()) + " 2>&1",
                                &messages))
                << messages;
            uint32_t w = 0, h = 0;
            std::vector<double> ours;
            ASSERT_TRUE(telmora::testing::linearSRGBFromTiff(out, &w, &h, &ours)) << messages;
            const Ratios r = midToneRatios(ours, w, h, theirs, tw, th);
            std::printf("%s %s against LibRaw: red/green %.3f, blue/green %.3f of its\n", c.sample, options, r.red,
                        r.blue);
            EXPECT_NEAR(r.red, 1.0, 0.1);
            EXPECT_NEAR(r.blue, 1.0, 0.1);
        }
    }
    fs::remove_all(dir);
}

// A four-colour camera's level 1 hands out its conversion's values before the output transform; read
// through the profile they carry they are level 0's colours, not camera values tagged as sRGB.
TEST(RenderColourSamples, FourColourLevelOneCarriesLevelZerosColour) {
    TELMORA_REQUIRE_SAMPLES();
    const fs::path telmora = fs::path(TELMORA_BUILD_DIR) / "telmora";
    ASSERT_TRUE(fs::exists(telmora));
    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-cmyg-level-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path src = telmora::testing::samplesDir() / "crw/canon-powershot-g1-cmyg.crw";
    std::vector<double> image[2];
    uint32_t w[2] = {}, h[2] = {};
    for (int level = 0; level < 2; ++level) {
        const fs::path out = dir / ("level" + std::to_string(level) + ".tiff");
        std::string messages;
        ASSERT_TRUE(capture(quoted(telmora.string()) + " convert --overwrite --boost 0 --method 1 --level " +
                                std::to_string(level) + " " + quoted(src.string()) + " -o " + quoted(out.string()) +
                                " 2>&1",
                            &messages))
            << messages;
        ASSERT_TRUE(telmora::testing::linearSRGBFromTiff(out, &w[level], &h[level], &image[level])) << messages;
    }
    const Ratios r = midToneRatios(image[1], w[1], h[1], image[0], w[0], h[0]);
    EXPECT_NEAR(r.red, 1.0, 0.1);
    EXPECT_NEAR(r.blue, 1.0, 0.1);
    fs::remove_all(dir);
}
