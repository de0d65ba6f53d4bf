// The CRW samples decoded by `telmora convert --raw` against LibRaw's raw values: ours is the active area,
// LibRaw's the whole frame with the masked borders, so ours must be an exact window of theirs. The white
// level and the image area of each camera, and renders at every method the record offers against
// LibRaw's linear render.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "makers/canon/tests/CanonTestUtil.h"
#include "testing/LibRawOutput.h"
#include "testing/LinearSRGB.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace {

namespace fs = std::filesystem;
using telmora::testing::capture;
using telmora::testing::quoted;

struct CrwCase {
    const char* file;
    uint32_t frameWidth, frameHeight;  // LibRaw's whole frame
};

TEST(CanonCRWSamples, ConvertRawIsAWindowOfLibRawsFrame) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(telmora::testing::haveTool("unprocessed_raw")) << "unprocessed_raw (libraw-bin) is not installed";
    const fs::path telmora = fs::path(TELMORA_BUILD_DIR) / "telmora";
    ASSERT_TRUE(fs::exists(telmora));
    const fs::path out = fs::path(::testing::TempDir()) / ("telmora-crw-" + std::to_string(::getpid()) + ".tiff");
    const CrwCase cases[] = {
        {"canon-eos-d30.crw", 2224, 1456},  // table 1 with low bits
        {"canon-powershot-g1-cmyg.crw", 2144, 1560},  // table 0
        {"canon-powershot-g2.crw", 2376, 1728},
        {"canon-powershot-s40.crw", 2376, 1728},
    };
    for (const CrwCase& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path src = telmora::testing::samplesDir() / "crw" / c.file;
        ASSERT_TRUE(fs::exists(src));
        std::string messages;
        ASSERT_TRUE(capture(quoted(telmora.string()) + " convert --overwrite --raw " + quoted(src.string()) + " -o " +
                                quoted(out.string()) + " 2>&1",
                            &messages))
            << messages;
        telmora::testing::Tiff16 ours, theirs;
        ASSERT_TRUE(telmora::testing::readTiff16(out, ours));
        ASSERT_TRUE(telmora::testing::libRawOutput(src, "unprocessed_raw -T", theirs));
        ASSERT_EQ(theirs.width, c.frameWidth);
        ASSERT_EQ(theirs.height, c.frameHeight);
        ASSERT_EQ(ours.channels, 1u);
        ASSERT_LE(ours.width, theirs.width);
        ASSERT_LE(ours.height, theirs.height);
        // Find the window: the first placement whose first row matches, then the whole window must.
        bool found = false;
        for (uint32_t top = 0; !found && top + ours.height <= theirs.height; ++top)
            for (uint32_t left = 0; !found && left + ours.width <= theirs.width; ++left) {
                bool same = true;
                for (uint32_t y = 0; same && y < ours.height; ++y)
                    for (uint32_t x = 0; same && x < ours.width; ++x)
                        same = ours.samples[size_t(y) * ours.width + x] ==
                               theirs.samples[size_t(y + top) * theirs.width + left + x];
                found = same;
            }
        EXPECT_TRUE(found) << ours.width << "x" << ours.height << " is no window of LibRaw's frame";
    }
    fs::remove(out);
}

// The image area is the sensor record's (exiftool's Sensor*Border tags of each file), its origin on even
// columns and rows; the white level is the decoder's largest value, or the record's where the sensor
// saturates below it (the D30's samples pile up from 3792 to 3848, the largest 3868). Every edge line of
// the area is lit: its mean above black is at least a tenth of the area's (a masked line sits at black).
TEST(CanonCRWSamples, WhiteLevelAndImageAreaOfTheSensorRecord) {
    TELMORA_REQUIRE_SAMPLES();
    struct case_s {
        const char* file;
        double white;
        int32_t x, y, width, height;
    } cases[] = {
        {"canon-eos-d30.crw", 3870, 56, 12, 2160, 1440},            // borders 56, 12, 2215, 1451
        {"canon-powershot-g1-cmyg.crw", 1023, 24, 16, 2048, 1535},  // borders 24, 15, 2071, 1550
        {"canon-powershot-g2.crw", 1023, 32, 14, 2272, 1704},       // borders 32, 14, 2303, 1717
        {"canon-powershot-s40.crw", 1023, 32, 14, 2272, 1704},
    };
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.file);
        canon_test::CRecords records;
        CScopedAutoreleasePool pool;
        CRawImage* raw = records.open(canon_test::readFile((telmora::testing::samplesDir() / "crw" / c.file).string()));
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->whiteLevel(), c.white);
        const geomRect_t a = raw->effectiveActiveRect();
        EXPECT_EQ(a.origin.x, c.x);
        EXPECT_EQ(a.origin.y, c.y);
        EXPECT_EQ(a.size.width, c.width);
        EXPECT_EQ(a.size.height, c.height);
        const std::vector<double> black = raw->blackLevels();
        ASSERT_EQ(black.size(), 4u);
        const double b = *std::max_element(black.begin(), black.end());
        auto data = raw->unpaddedSensorData();
        ASSERT_TRUE(data);
        ASSERT_LE(int64_t(a.origin.x) + a.size.width, int64_t(data->width()));
        ASSERT_LE(int64_t(a.origin.y) + a.size.height, int64_t(data->height()));
        auto mean = [&](int32_t x0, int32_t y0, int32_t w, int32_t h) {
            double sum = 0;
            for (int32_t y = y0; y < y0 + h; ++y)
                for (int32_t x = x0; x < x0 + w; ++x) sum += data->row(uint32_t(y))[x];
            return sum / (double(w) * h);
        };
        const double whole = mean(a.origin.x, a.origin.y, a.size.width, a.size.height) - b;
        const int32_t right = a.origin.x + a.size.width - 1, bottom = a.origin.y + a.size.height - 1;
        EXPECT_GT(mean(a.origin.x, a.origin.y, 1, a.size.height) - b, whole / 10) << "left column";
        EXPECT_GT(mean(right, a.origin.y, 1, a.size.height) - b, whole / 10) << "right column";
        EXPECT_GT(mean(a.origin.x, a.origin.y, a.size.width, 1) - b, whole / 10) << "top row";
        EXPECT_GT(mean(a.origin.x, bottom, a.size.width, 1) - b, whole / 10) << "bottom row";
    }
}

// Renders at boost 0 against LibRaw's linear sRGB render with the camera's white balance: the mean
// luminance lies within a factor of two of LibRaw's, and no edge of the render is a black band (the mean
// luminance of its outer four columns or rows is at least a tenth of the image's). The engines scale the
// white balance otherwise than LibRaw (which brings its smallest multiplier to 1), which moves the mean by
// up to 1.6 times on these files; a white level of 16-bit data on 10- or 12-bit samples moves it 16 to 64
// times.
TEST(CanonCRWSamples, RendersAtEveryMethodMatchLibRawsBrightness) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(telmora::testing::haveTool("dcraw_emu")) << "dcraw_emu (libraw-bin) is not installed";
    const fs::path telmora = fs::path(TELMORA_BUILD_DIR) / "telmora";
    ASSERT_TRUE(fs::exists(telmora));
    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-crw-render-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct case_s {
        const char* file;
        std::vector<const char*> methods;  // those the camera's record offers
    } cases[] = {
        {"canon-eos-d30.crw", {"0", "1", "2"}},
        {"canon-powershot-g1-cmyg.crw", {"0", "1"}},
        {"canon-powershot-g2.crw", {"0", "1", "2"}},
        {"canon-powershot-s40.crw", {"0", "1", "2"}},
    };
    auto luminance = [](const std::vector<double>& rgb, uint32_t w, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
        double sum = 0;
        for (uint32_t y = y0; y < y1; ++y)
            for (uint32_t x = x0; x < x1; ++x) {
                const double* p = &rgb[(size_t(y) * w + x) * 3];
                sum += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
            }
        return sum / (double(x1 - x0) * (y1 - y0));
    };
    for (const case_s& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path src = dir / c.file;
        fs::copy_file(telmora::testing::samplesDir() / "crw" / c.file, src, fs::copy_options::overwrite_existing);
        std::string messages;
        ASSERT_TRUE(capture("cd " + quoted(dir.string()) + " && dcraw_emu -w -T -4 -o 1 " + quoted(c.file) + " 2>&1",
                            &messages))
            << messages;
        uint32_t tw = 0, th = 0;
        std::vector<double> theirs;
        ASSERT_TRUE(telmora::testing::linearSRGBFromTiff(fs::path(src.string() + ".tiff"), &tw, &th, &theirs));
        const double reference = luminance(theirs, tw, 0, 0, tw, th);
        for (const char* method : c.methods) {
            SCOPED_TRACE(method);
            const fs::path out = dir / "ours.tiff";
            ASSERT_TRUE(capture(quoted(telmora.string()) + " convert --overwrite " + quoted(src.string()) + " --method " + method +
                                    " --boost 0 -o " + quoted(out.string()) + " 2>&1",
                                &messages))
                << messages;
            uint32_t w = 0, h = 0;
            std::vector<double> ours;
            ASSERT_TRUE(telmora::testing::linearSRGBFromTiff(out, &w, &h, &ours));
            ASSERT_GT(w, 8u);
            ASSERT_GT(h, 8u);
            const double mean = luminance(ours, w, 0, 0, w, h);
            const double edges[4] = {luminance(ours, w, 0, 0, 4, h), luminance(ours, w, w - 4, 0, w, h),
                                     luminance(ours, w, 0, 0, w, 4), luminance(ours, w, 0, h - 4, w, h)};
            std::printf("%s method %s: %ux%u, mean luminance %.4f against LibRaw's %.4f; edges %.4f %.4f %.4f %.4f\n",
                        c.file, method, w, h, mean, reference, edges[0], edges[1], edges[2], edges[3]);
            EXPECT_GT(mean / reference, 0.5);
            EXPECT_LT(mean / reference, 2.0);
            for (double e : edges) EXPECT_GT(e, mean / 10);
        }
    }
    fs::remove_all(dir);
}

}  // namespace
