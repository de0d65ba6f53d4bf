// Method 8 through the telmora command over writer-made DNGs whose sensor data hold a grid of Gaussian
// dots: the radial lens model of a WarpRectilinear opcode (under the generic record) or of a calibrated
// camera record (lensCorrectionFilter 3, eight coefficients; a test support record) moves the rendered
// dots as numpy's mapping through the model's 51-value table moves the dots of the same sensor data
// rendered without the model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/tests/RecordBundles.h"
#include "host/tests/SceneDng.h"
#include "testing/CameraRecord.h"
#include "testing/LibRawOutput.h"
#include "testing/rawkit/DngWriter.h"

namespace fs = std::filesystem;
using namespace telmora::host;
using namespace telmora::rawkit;
using telmora::testing::Tiff16;

namespace {

constexpr uint32_t kW = 384, kH = 256, kSpacing = 24;
constexpr double kBlack = 256, kRange = 16000;
// The barrel model: scale kr0 + kr1 r^2 + kr2 r^4 + kr3 r^6 about the centre, r 1 at the corners.
constexpr double kModel[4] = {1.0, 0.04, 0.012, -0.003};

// Gaussian dots (sigma 1.5 px, peak 0.7 of white) centred on pixels spacing / 2 + i spacing, on black;
// every photosite sees the same white-balanced value.
dngSpec_s dotDng(const std::string& camera) {
    dngSpec_s s = sceneDng(kW, kH, kBlack, kRange, [](uint32_t x, uint32_t y) { return dotGrid(x, y, kSpacing); });
    s.uniqueCameraModel = camera;
    return s;
}

// The calibrated DNG record with or without the model among its lens corrections.
bk::Ref<bk::Dictionary> calibratedRecord(bool apply) {
    bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create(
        {{"applyLensCorrection", bk::String::create(apply ? "true" : "false").get()},
         {"lensCorrectionFilter", bk::String::create("3").get()},
         {"lensCorrectionParameters", bk::String::create("array(1.0, 0.04, 0.012, -0.003, 0, 0, 0.5, 0.5)").get()}});
    return telmora::testing::cameraRecord({"8"}, "CRawImageCalibratedAdobeDNG", nullptr, plugin.get());
}

// Red, green and blue of a 16-bit RGB TIFF as float32 in 0..1, rows from the bottom up.
std::vector<uint8_t> floatsFromTheBottom(const Tiff16& t) {
    std::vector<uint8_t> out(size_t(t.width) * t.height * 12);
    for (uint32_t y = 0; y < t.height; ++y)
        for (size_t i = 0; i < size_t(t.width) * 3; ++i) {
            const float v = float(t.samples[size_t(t.height - 1 - y) * t.width * 3 + i] / 65535.0);
            std::memcpy(out.data() + (size_t(y) * t.width * 3 + i) * 4, &v, 4);
        }
    return out;
}

class LensConvert : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir);
        std::string error;
        if (!bundles.make(dir, {{"dng.adobe.RawkitLensCamera", calibratedRecord(true)},
                                {"dng.adobe.RawkitPlainCamera", calibratedRecord(false)}},
                          &error))
            GTEST_SKIP() << error;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Converts the DNG at method 8; the TIFF's floats (rows from the bottom) under dir / name.
    void render(const dngSpec_s& spec, const std::string& name) {
        const fs::path in = dir / "in.dng", tiff = dir / "out.tiff";
        const std::vector<uint8_t> bytes = makeDng(spec).bytes();
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        fs::remove(tiff);
        std::string messages;
        ASSERT_TRUE(bundles.convert(in, tiff, "--method 8", &messages)) << messages;
        Tiff16 t;
        ASSERT_TRUE(telmora::testing::readTiff16(tiff, t));
        ASSERT_EQ(t.width, kW);
        ASSERT_EQ(t.height, kH);
        ASSERT_EQ(t.channels, 3u);
        const std::vector<uint8_t> floats = floatsFromTheBottom(t);
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(floats.data()), std::streamsize(floats.size()));
    }

    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-lens-convert-" + std::to_string(::getpid()));
    RecordBundles bundles;
};

}  // namespace

TEST_F(LensConvert, DotsMoveAsTheModelsTableMovesThem) {
    const std::string python = telmora::testing::numpyPython();
    ASSERT_FALSE(python.empty()) << "python3-numpy (scripts/install-deps) is required";
    // The table the chain's radial filter gets: the polynomial at q = (i / 50)^2.
    std::string table;
    for (int i = 0; i <= 50; ++i) {
        const double q = std::pow(i / 50.0, 2);
        char v[32];
        std::snprintf(v, sizeof v, " %.17g", kModel[0] + kModel[1] * q + kModel[2] * q * q + kModel[3] * q * q * q);
        table += v;
    }
    dngSpec_s warped = dotDng("Rawkit Camera");
    warped.opcodeList3 = opcodeList(
        {opcodeRecord_s{1, 0x01030000, 0, warpRectilinearParameters({{kModel[0], kModel[1], kModel[2], kModel[3], 0, 0}}, 0.5, 0.5)}});
    struct Case {
        const char* what;
        dngSpec_s with, without;
    } cases[] = {{"WarpRectilinear under the generic record", warped, dotDng("Rawkit Camera")},
                 {"calibrated record, lensCorrectionFilter 3", dotDng("Rawkit Lens Camera"), dotDng("Rawkit Plain Camera")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(render(c.with, "out.bin"));
        ASSERT_NO_FATAL_FAILURE(render(c.without, "in.bin"));
        std::string output;
        using telmora::testing::quoted;
        EXPECT_TRUE(telmora::testing::capture(python + " " + quoted(TELMORA_SOURCE_DIR "/lens/tests/chain_reference.py") +
                                                  " dots " + std::to_string(kW) + " " + std::to_string(kH) + " " +
                                                  std::to_string(kSpacing) + " " + quoted((dir / "in.bin").string()) +
                                                  " " + quoted((dir / "out.bin").string()) + " radial 51" + table + " 2>&1",
                                              &output))
            << output;
        std::printf("%s:\n%s", c.what, output.c_str());
        double error = NAN, dots = 0, corner = NAN;
        std::istringstream words(output);
        for (std::string word; words >> word;) {
            if (word == "maxerror") words >> error;
            if (word == "dots") words >> dots;
            if (word == "corner") words >> corner;
        }
        EXPECT_LE(error, 0.15) << output;
        EXPECT_GE(dots, 100) << output;
        // The model pulls the corner dots inward by several pixels.
        EXPECT_GT(corner, 3.0) << output;
    }
}
