// telmora_noise_model on a writer-made mosaic of known noise: a dark border and three flat bands, each
// sample black + gain x Poisson(electrons) + Gaussian dark noise, the gain differing by CFA position. The
// tool recovers the dark noise (from the border, or as the fit's intercept without one) and each
// position's gain.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "testing/Tools.h"
#include "testing/rawkit/DngWriter.h"

namespace fs = std::filesystem;
using telmora::testing::capture;
using telmora::testing::quoted;

namespace {

constexpr uint32_t kBorder = 16, kWidth = 1040, kHeight = 800;
constexpr double kBlack = 256, kDark = 6.0;
constexpr double kGains[4] = {1.5, 2.0, 2.0, 2.5};  // by 2 x 2 position of the active area
constexpr double kLevels[3] = {100, 800, 6400};  // mean signal above black of the three bands

fs::path writeMosaic(const fs::path& dir) {
    std::mt19937 random(7);
    std::normal_distribution<double> dark(0.0, kDark);
    std::vector<uint16_t> samples(size_t(kWidth) * kHeight);
    const uint32_t band = (kHeight - kBorder) / 3;
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            double v = kBlack + dark(random);
            if (x >= kBorder && y >= kBorder) {
                const double gain = kGains[((y - kBorder) & 1) * 2 + ((x - kBorder) & 1)];
                const double level = kLevels[std::min<uint32_t>(2, (y - kBorder) / band)];
                std::poisson_distribution<int> electrons(level / gain);
                v += gain * electrons(random);
            }
            samples[size_t(y) * kWidth + x] = uint16_t(std::lround(std::clamp(v, 0.0, 16383.0)));
        }
    telmora::rawkit::dngSpec_s spec;
    spec.width = kWidth;
    spec.height = kHeight;
    spec.bits = 16;
    spec.samples = samples;
    spec.blackLevel = {kBlack};
    spec.whiteLevel = {16383};
    spec.activeArea = {kBorder, kBorder, kHeight, kWidth};
    const fs::path path = dir / "noise.dng";
    telmora::rawkit::makeDng(spec).writeTo(path.string());
    return path;
}

double figure(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return NAN;
    return std::stod(m[1].str());
}

}  // namespace

TEST(NoiseModelTool, RecoversTheDarkNoiseAndTheGainOfAKnownMosaic) {
    const fs::path tool = fs::path(TELMORA_BUILD_DIR) / "telmora_noise_model";
    ASSERT_TRUE(fs::exists(tool));
    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-noise-model-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path file = writeMosaic(dir);
    const struct {
        const char* options;
        bool masked;
    } cases[] = {
        {"--masked 0,16,16,784", true},  // the border columns beside the active rows
        {"", false},                      // no border: the dark term is the fit's intercept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        std::string out;
        ASSERT_TRUE(capture(quoted(tool.string()) + " " + c.options + " " + quoted(file.string()) + " 2>&1", &out)) << out;
        std::printf("noise-model | %s | dark %.3f %.3f %.3f %.3f | gain %.3f %.3f %.3f %.3f\n", *c.options ? c.options : "no border",
                    figure(out, R"(position 0:.*dark noise ([-\d.e]+))"), figure(out, R"(position 1:.*dark noise ([-\d.e]+))"),
                    figure(out, R"(position 2:.*dark noise ([-\d.e]+))"), figure(out, R"(position 3:.*dark noise ([-\d.e]+))"),
                    figure(out, R"(position 0:.*gain ([-\d.e]+))"), figure(out, R"(position 1:.*gain ([-\d.e]+))"),
                    figure(out, R"(position 2:.*gain ([-\d.e]+))"), figure(out, R"(position 3:.*gain ([-\d.e]+))"));
        if (c.masked) {
            EXPECT_NEAR(figure(out, R"(masked border: \d+ samples, mean ([\d.]+))"), kBlack, 0.5) << out;
            EXPECT_NEAR(figure(out, R"(masked border: .* sigma ([\d.]+))"), kDark, 0.05 * kDark) << out;
        } else {
            EXPECT_NE(out.find("the dark noise is the intercept"), std::string::npos) << out;
        }
        for (int p = 0; p < 4; ++p) {
            const std::string position = "position " + std::to_string(p) + ":";
            EXPECT_NEAR(figure(out, position + R"(.*gain ([-\d.e]+))"), kGains[p], 0.05 * kGains[p]) << out;
            EXPECT_NEAR(figure(out, position + R"(.*dark noise ([-\d.e]+))"), kDark, 0.05 * kDark) << out;
        }
        // The record values carry the same figures: at ISO 100 (the file states none), position 0's
        // dark noise, then its a = -gain x black and b = gain.
        EXPECT_NEAR(figure(out, R"(blackNoiseModel array\(1, 4, array\(100, array\(30, ([\d.]+))"), kDark, 0.05 * kDark) << out;
        EXPECT_NEAR(figure(out, R"(signalNoiseModel array\(0, 4, true(?:, [\d.e-]+){4}, 100, [-\d.e]+, ([\d.e-]+))"),
                    kGains[0], 0.05 * kGains[0])
            << out;
    }
    fs::remove_all(dir);
}
