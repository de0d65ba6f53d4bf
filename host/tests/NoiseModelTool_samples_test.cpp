// telmora_noise_model on the CRW samples: the dark noise it measures on the masked border equals numpy's
// standard deviation of the same samples in LibRaw's frame, within 5 %.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "testing/LibRawOutput.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace fs = std::filesystem;
using namespace telmora::testing;

TEST(NoiseModelToolSamples, MaskedBorderNoiseIsNumpysDeviation) {
    TELMORA_REQUIRE_SAMPLES();
    // Unlike the Nikon tests, which skip when a tool is absent, this one fails: once the samples
    // are there, LibRaw's tool and numpy are required.
    ASSERT_TRUE(haveTool("unprocessed_raw")) << "unprocessed_raw (libraw-bin) is not installed";
    const std::string python = numpyPython();
    ASSERT_FALSE(python.empty()) << "python3 with numpy is not installed";
    const fs::path tool = fs::path(TELMORA_BUILD_DIR) / "telmora_noise_model";
    ASSERT_TRUE(fs::exists(tool));
    const struct {
        const char* file;
        uint32_t left, top, width, height;  // the dark columns beside the active rows
    } cases[] = {
        {"crw/canon-eos-d30.crw", 0, 12, 48, 1440},
        {"crw/canon-powershot-g2.crw", 0, 14, 12, 1704},
        {"crw/canon-powershot-s40.crw", 0, 14, 12, 1704},
    };
    // One dump file serves all the cases: opening it for writing empties it, so no samples of the
    // previous camera remain.
    const fs::path dump = fs::path(::testing::TempDir()) / ("telmora-dark-" + std::to_string(getpid()) + ".u16");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path sample = samplesDir() / c.file;
        std::ostringstream area;
        // The same four numbers drive both measurements. For the D30, "0,12,48,1440" here becomes
        // rows 12:1452 and columns 0:48 in the numpy script, 69120 samples.
        area << c.left << "," << c.top << "," << c.width << "," << c.height;
        std::string out;
        // stderr is joined to the output so that a failing run shows its message in the assertion.
        ASSERT_TRUE(capture(quoted(tool.string()) + " --masked " + area.str() + " " + quoted(sample.string()) + " 2>&1", &out))
            << out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(sensor (\d+)x(\d+),)"))) << out;
        // Both sizes are converted at once because the next search reuses m and overwrites these
        // groups.
        const uint32_t width = uint32_t(std::stoul(m[1].str())), height = uint32_t(std::stoul(m[2].str()));
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(masked border: \d+ samples, mean [\d.]+, sigma ([\d.]+))"))) << out;
        const double ours = std::stod(m[1].str());

        // The decoded frame is LibRaw's whole frame.
        Tiff16 frame;
        ASSERT_TRUE(libRawOutput(sample, "unprocessed_raw -T", frame));
        // The area is given in whole-frame coordinates, so a frame of another size would make the
        // two sides measure different pixels.
        ASSERT_EQ(frame.width, width);
        ASSERT_EQ(frame.height, height);
        {
            // The inner block closes the stream, which flushes it, before Python opens the file.
            std::ofstream dumped(dump, std::ios::binary);
            dumped.write(reinterpret_cast<const char*>(frame.samples.data()), std::streamsize(frame.samples.size() * 2));
        }
        std::ostringstream script;
        // numpy indexes rows first, hence height before width in the reshape and top before left
        // in the slice. Its std() divides by the sample count, not by the count less one.
        script << "import numpy as np\n"
               << "d = np.fromfile('" << dump.string() << "', dtype='<u2').reshape(" << frame.height << ", " << frame.width
               << ").astype(float)\n"
               << "print('%.6f' % d[" << c.top << ":" << c.top + c.height << ", " << c.left << ":" << c.left + c.width
               << "].std())\n";
        std::string printed;
        ASSERT_TRUE(capture(python + " -c " + quoted(script.str()), &printed)) << printed;
        const double numpy = std::stod(printed);
        std::printf("%s: dark noise %.4f, numpy %.4f\n", c.file, ours, numpy);
        // The tolerance scales with numpy's figure: a deviation of 4 allows 0.2 either way.
        EXPECT_NEAR(ours, numpy, 0.05 * numpy);
    }
    fs::remove(dump);
}
