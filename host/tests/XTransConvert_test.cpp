// The telmora command over writer-made X-Trans DNGs, opened through a test support record for the camera
// (the shipped archive has none): 16-bit RGB with its ICC profile at method 8, the colours the same
// scene gives on a Bayer sensor, flat fields without the layout's pattern, the version-8 kernel and the
// noise reduction at work.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <tiffio.h>

#include "host/tests/IccDescription.h"
#include "host/tests/RecordBundles.h"
#include "testing/CameraRecord.h"
#include "testing/LibRawOutput.h"
#include "testing/rawkit/DngWriter.h"
#include "testing/scene/SyntheticScene.h"

namespace fs = std::filesystem;
using namespace telmora::host;
using telmora::rawkit::dngSpec_s;
using telmora::testing::Tiff16;

namespace {

// 98 rows: 2 mod 6, so the layout's phase depends on the height.
constexpr uint32_t kW = 192, kH = 98, kPatchW = 64, kPatchH = 49, kInset = 8;
constexpr double kBlack = 512, kRange = 15000;
const char* const kCamera = "FUJIFILM X-Pro1";
const char* const kCameraWithoutNR = "FUJIFILM X-Pro1 without noise reduction";
const char* const kCameraAtMethod5 = "FUJIFILM X-Pro1 at method 5";

// Six flat patches (three across, two down) of white-balanced linear values: two greys, then colours.
constexpr double kPatches[6][3] = {{0.18, 0.18, 0.18}, {0.5, 0.5, 0.5},  {0.4, 0.1, 0.08},
                                   {0.1, 0.35, 0.1},   {0.08, 0.1, 0.4}, {0.45, 0.4, 0.08}};

int patchAt(uint32_t x, uint32_t y) { return int(y / kPatchH) * 3 + int(x / kPatchW); }

// A DNG of the camera: the 6x6 CFAPattern of an X-Trans layout, or the writer's RGGB for code 0.
dngSpec_s cameraDng(uint32_t width, uint32_t height, const std::string& camera, uint32_t code) {
    dngSpec_s s;
    s.make = "FUJIFILM";
    s.model = "X-Pro1";
    s.uniqueCameraModel = camera;
    s.width = width;
    s.height = height;
    if (code) {
        const auto pattern = telmora::testing::xtransPattern(code);
        s.cfaPattern.assign(pattern.begin(), pattern.end());
        s.cfaRepeat = {6, 6};
    }
    return s;
}

// The patches on that sensor (rows top-down), raw values as the writer's as-shot neutral has them, with
// Gaussian noise of sigma `noise` (16-bit units).
dngSpec_s sceneDng(uint32_t code, const std::string& camera, double noise) {
    dngSpec_s s = cameraDng(kW, kH, camera, code);
    s.blackLevel = {kBlack};
    s.whiteLevel = {uint32_t(kBlack + kRange)};
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0.0, noise);
    s.samples.resize(size_t(kW) * kH);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const int c = code ? telmora::testing::xtransChannel(code, x, y) : int(x % 2 + y % 2);
            const double v = kBlack + kRange * kPatches[patchAt(x, y)][c] * s.asShotNeutral[size_t(c)] + gauss(random);
            s.samples[size_t(y) * kW + x] = uint16_t(std::lround(std::clamp(v, 0.0, 65535.0)));
        }
    return s;
}

dngSpec_s xtransDng(uint32_t code, const std::string& camera = kCamera, double noise = 60) {
    return sceneDng(code, camera, noise);
}

dngSpec_s bayerDng(double noise) { return sceneDng(0, kCamera, noise); }

struct Written {
    Tiff16 image;
    std::string profile;  // the ICC profile's description, empty without one
};

bool readWritten(const fs::path& path, Written* out) {
    if (!telmora::testing::readTiff16(path, out->image)) return false;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    uint32_t length = 0;
    void* icc = nullptr;
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &length, &icc) == 1)
        out->profile = iccDescription(static_cast<const uint8_t*>(icc), length);
    TIFFClose(t);
    return true;
}

// Calls f(x, y) for every pixel of the patch's inner part.
template <typename F>
void forInner(int patch, F f) {
    const uint32_t x0 = uint32_t(patch % 3) * kPatchW + kInset, y0 = uint32_t(patch / 3) * kPatchH + kInset;
    for (uint32_t y = y0; y < y0 + kPatchH - 2 * kInset; ++y)
        for (uint32_t x = x0; x < x0 + kPatchW - 2 * kInset; ++x) f(x, y);
}

const uint16_t* pixel(const Tiff16& t, uint32_t x, uint32_t y) { return &t.samples[(size_t(y) * t.width + x) * 3]; }

// Mean of channel c over the patch's inner part.
double patchMean(const Tiff16& t, int patch, int c) {
    double sum = 0, n = 0;
    forInner(patch, [&](uint32_t x, uint32_t y) {
        sum += pixel(t, x, y)[c];
        n += 1;
    });
    return sum / n;
}

// Standard deviation over the patch's inner part of the weighted channel sum w.
double patchDeviation(const Tiff16& t, int patch, const double (&w)[3]) {
    double sum = 0, squares = 0, n = 0;
    forInner(patch, [&](uint32_t x, uint32_t y) {
        const uint16_t* p = pixel(t, x, y);
        const double v = w[0] * p[0] + w[1] * p[1] + w[2] * p[2];
        sum += v;
        squares += v * v;
        n += 1;
    });
    return std::sqrt(std::max(0.0, squares / n - std::pow(sum / n, 2)));
}

// Largest spread of channel c's means over the 36 photosite positions of the layout period in the
// patch's inner part: a demosaic that reads the layout wrongly leaves that pattern in a flat field.
double periodSpread(const Tiff16& t, int patch, int c) {
    double sum[36] = {}, count[36] = {};
    forInner(patch, [&](uint32_t x, uint32_t y) {
        sum[(y % 6) * 6 + x % 6] += pixel(t, x, y)[c];
        count[(y % 6) * 6 + x % 6] += 1;
    });
    double lo = 1e9, hi = -1e9;
    for (int i = 0; i < 36; ++i) {
        lo = std::min(lo, sum[i] / count[i]);
        hi = std::max(hi, sum[i] / count[i]);
    }
    return hi - lo;
}

// The image of methods 4 to 6 (two photosites short on every side) placed on the sensor's grid, the frame 0.
Tiff16 framed(const Tiff16& t) {
    Tiff16 placed{kW, kH, 3, std::vector<uint16_t>(size_t(kW) * kH * 3, 0)};
    for (uint32_t y = 0; y < t.height; ++y)
        std::copy_n(pixel(t, 0, y), size_t(t.width) * 3,
                    placed.samples.begin() + std::ptrdiff_t((size_t(y + 2) * kW + 2) * 3));
    return placed;
}

std::array<double, 3> means(const Tiff16& t, int patch) {
    return {patchMean(t, patch, 0), patchMean(t, patch, 1), patchMean(t, patch, 2)};
}

// Each channel's share of the sum: the colour without its brightness.
std::array<double, 3> chromaticity(const std::array<double, 3>& m) {
    const double sum = std::max(m[0] + m[1] + m[2], 1.0);
    return {m[0] / sum, m[1] / sum, m[2] / sum};
}

// A 16-bit Adobe RGB (1998) colour in 16-bit P3 D65 (both D65; gamma 563/256 and the sRGB curve), through XYZ.
std::array<double, 3> adobeToP3(const std::array<double, 3>& adobe) {
    static constexpr double kAdobeToXYZ[3][3] = {
        {0.5767309, 0.1855540, 0.1881852}, {0.2973769, 0.6273491, 0.0752741}, {0.0270343, 0.0706872, 0.9911085}};
    static constexpr double kXYZToP3[3][3] = {
        {2.4934969, -0.9313836, -0.4027108}, {-0.8294890, 1.7626641, 0.0236247}, {0.0358458, -0.0761724, 0.9568845}};
    double linear[3], xyz[3] = {0, 0, 0};
    for (int c = 0; c < 3; ++c) linear[c] = std::pow(std::clamp(adobe[size_t(c)] / 65535.0, 0.0, 1.0), 563.0 / 256.0);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) xyz[r] += kAdobeToXYZ[r][c] * linear[c];
    std::array<double, 3> out{};
    for (int r = 0; r < 3; ++r) {
        double v = 0;
        for (int c = 0; c < 3; ++c) v += kXYZToP3[r][c] * xyz[c];
        v = std::clamp(v, 0.0, 1.0);
        out[size_t(r)] = 65535.0 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
    }
    return out;
}

class XTransConvert : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir);
        // The generic tuning under the calibrated class: the noise models come from the record, not from
        // the file's Bayer-only estimate.
        const bk::Ref<bk::Dictionary> calibrated = telmora::testing::cameraRecord({"8"}, "CRawImageCalibratedAdobeDNG");
        const bk::Object* rawClass = bk::valueForKeyPath(calibrated.get(), "rawImageClass");
        const bk::Ref<bk::Dictionary> five = telmora::testing::cameraRecord({"5"}, "CRawImageCalibratedAdobeDNG");
        const bk::Object* fiveClass = bk::valueForKeyPath(five.get(), "rawImageClass");
        const bk::Ref<bk::Number> off = bk::Number::create(0.0);
        const bk::Ref<bk::Dictionary> noNR = bk::Dictionary::create({{"lnramt", off.get()}, {"cnramt", off.get()}});
        std::string error;
        if (!bundles.make(dir,
                          {{"dng.adobe.FUJIFILMX-Pro1", genericAlias({{"rawImageClass", rawClass}})},
                           {"dng.adobe.FUJIFILMX-Pro1withoutnoisereduction",
                            genericAlias({{"rawImageClass", rawClass}, {"rawProperties", noNR.get()}})},
                           {"dng.adobe.FUJIFILMX-Pro1atmethod5", genericAlias({{"rawImageClass", fiveClass}})}},
                          &error))
            GTEST_SKIP() << error;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Writes the DNG, converts it (at method 8 unless told) and reads the TIFF back.
    void render(const dngSpec_s& spec, Written* out, const std::string& environment = "",
                const std::string& method = "--method 8") {
        const fs::path in = dir / "in.dng", tiff = dir / "out.tiff";
        const std::vector<uint8_t> bytes = telmora::rawkit::makeDng(spec).bytes();
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        fs::remove(tiff);
        std::string messages;
        ASSERT_TRUE(bundles.convert(in, tiff, method, &messages, environment)) << messages;
        ASSERT_TRUE(readWritten(tiff, out));
    }

    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-xtrans-convert-" + std::to_string(::getpid()));
    RecordBundles bundles;
};

}  // namespace

// Without a record for the camera the shipped archive gives the file no rendered road.
TEST_F(XTransConvert, TheShippedRecordsDoNotRenderTheCamera) {
    const fs::path in = dir / "shipped.dng";
    const std::vector<uint8_t> bytes = telmora::rawkit::makeDng(xtransDng(telmora::testing::kXTransFirstCode)).bytes();
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::string messages;
    EXPECT_FALSE(RecordBundles::convertWithBundle(fs::path(TELMORA_BUILD_DIR) / "Telmora.bundle", in,
                                                  dir / "shipped.tiff", "", &messages));
    EXPECT_NE(messages.find("shipped.dng: no camera record for FUJIFILM X-Pro1"), std::string::npos) << messages;
}

// 16-bit RGB of the whole image in P3 with its profile; every patch has the colour of the Bayer
// rendering of the same scene (greys neutral), and no flat patch keeps the layout's pattern (layouts
// moved against the first by columns, rows and both; noise-free data, so the demosaics agree exactly).
TEST_F(XTransConvert, RendersTheBayerColoursWithoutTheLayoutsPattern) {
    Written bayer;
    ASSERT_NO_FATAL_FAILURE(render(bayerDng(0), &bayer));
    for (uint32_t n : {0u, 3u, 8u, 13u}) {
        const uint32_t code = telmora::testing::kXTransFirstCode + n;
        SCOPED_TRACE(code);
        Written x;
        ASSERT_NO_FATAL_FAILURE(render(xtransDng(code, kCamera, 0), &x));
        EXPECT_EQ(x.image.width, kW);
        EXPECT_EQ(x.image.height, kH);
        ASSERT_EQ(x.image.channels, 3u);
        EXPECT_EQ(x.profile, "P3 D65");
        double difference = 0, spread = 0;
        for (int p = 0; p < 6; ++p)
            for (int c = 0; c < 3; ++c) {
                const double ours = patchMean(x.image, p, c), theirs = patchMean(bayer.image, p, c);
                EXPECT_NEAR(ours, theirs, 100.0) << "patch " << p << " channel " << c;
                EXPECT_LT(periodSpread(x.image, p, c), 40.0) << "patch " << p << " channel " << c;
                difference = std::max(difference, std::fabs(ours - theirs));
                spread = std::max(spread, periodSpread(x.image, p, c));
            }
        std::printf("layout 0x%X: patch means at most %.1f from the Bayer rendering's, period spread at most %.1f\n",
                    code, difference, spread);
        for (int p : {0, 1}) {
            EXPECT_NEAR(patchMean(x.image, p, 0), patchMean(x.image, p, 1), 0.005 * patchMean(x.image, p, 1)) << p;
            EXPECT_NEAR(patchMean(x.image, p, 2), patchMean(x.image, p, 1), 0.005 * patchMean(x.image, p, 1)) << p;
        }
    }
}

// The kernels' lane forms render X-Trans as their scalar rows do, at every method over the chain.
TEST_F(XTransConvert, LaneFormsRenderTheScalarRowsBytes) {
    const uint32_t code = telmora::testing::kXTransFirstCode + 3;
    for (const char* method : {"--method 6", "--method 7", "--method 8"}) {
        Written lanes, scalar;
        ASSERT_NO_FATAL_FAILURE(render(xtransDng(code), &lanes, "", method));
        ASSERT_NO_FATAL_FAILURE(render(xtransDng(code), &scalar, "TELMORA_PORTABLE=1", method));
        ASSERT_FALSE(lanes.image.samples.empty()) << method;
        EXPECT_TRUE(lanes.image.samples == scalar.image.samples) << method;
    }
}

// Method 8 demosaics X-Trans with its own kernel (forcing version 8 gives the same bytes, forcing 9,
// another kernel, other bytes), and its noise reduction takes luma and chroma noise of flat greys down
// against the record with both amounts at 0.
TEST_F(XTransConvert, VersionEightKernelAndNoiseReduction) {
    const uint32_t code = telmora::testing::kXTransFirstCode + 5;
    Written plain, eight, nine, withoutNR;
    ASSERT_NO_FATAL_FAILURE(render(xtransDng(code), &plain));
    ASSERT_NO_FATAL_FAILURE(render(xtransDng(code), &eight, "RAW_FORCE_VERSION=8"));
    ASSERT_NO_FATAL_FAILURE(render(xtransDng(code), &nine, "RAW_FORCE_VERSION=9"));
    ASSERT_NO_FATAL_FAILURE(render(xtransDng(code, kCameraWithoutNR), &withoutNR));
    EXPECT_TRUE(plain.image.samples == eight.image.samples);
    EXPECT_FALSE(plain.image.samples == nine.image.samples);
    const double luma[3] = {1.0 / 3, 1.0 / 3, 1.0 / 3}, redChroma[3] = {1, -1, 0}, blueChroma[3] = {0, -1, 1};
    for (int p : {0, 1}) {
        struct Measure {
            const char* what;
            const double (&weights)[3];
            double ratio;  // the largest share of the noise kept
        } measures[] = {{"luma", luma, 0.9}, {"red - green", redChroma, 0.65}, {"blue - green", blueChroma, 0.65}};
        for (const Measure& m : measures) {
            const double reduced = patchDeviation(plain.image, p, m.weights), kept = patchDeviation(withoutNR.image, p, m.weights);
            std::printf("patch %d %s: deviation %.1f with noise reduction, %.1f without\n", p, m.what, reduced, kept);
            EXPECT_LT(reduced, m.ratio * kept) << "patch " << p << " " << m.what;
        }
    }
}

// The demosaic quality scene (ramps, edges at many angles, a low-saturation zone plate, thin lines)
// renders as well, and its X-Trans rendering stays close to the Bayer rendering of the same scene.
TEST_F(XTransConvert, TheQualitySceneRendersAsOnBayer) {
    using telmora::testing::RgbImage;
    constexpr uint32_t w = 192, h = 144;
    const RgbImage truth = telmora::testing::demosaicTestScene(w, h);
    auto dng = [&](uint32_t code) {
        telmora::testing::MosaicSpec m;
        m.xtransCode = code;
        m.blacks = {600, 600, 600, 600};
        m.whiteRange = 15000;
        dngSpec_s s = cameraDng(w, h, kCamera, code);
        s.samples = telmora::testing::mosaicOf(truth, m);
        s.blackLevel = {600};
        s.whiteLevel = {15600};
        s.asShotNeutral = {1, 1, 1};
        return s;
    };
    Written bayer, x;
    ASSERT_NO_FATAL_FAILURE(render(dng(0), &bayer));
    ASSERT_NO_FATAL_FAILURE(render(dng(telmora::testing::kXTransFirstCode + 7), &x));
    ASSERT_EQ(x.image.width, w);
    ASSERT_EQ(x.image.height, h);
    ASSERT_EQ(x.image.channels, 3u);
    EXPECT_EQ(x.profile, "P3 D65");
    auto unit = [](const Tiff16& t) {
        RgbImage out(t.width, t.height);
        for (size_t i = 0; i < t.samples.size(); ++i) out.rgb[i] = float(t.samples[i] / 65535.0);
        return out;
    };
    const double agreement = telmora::testing::psnr(unit(bayer.image), unit(x.image), 6);
    std::printf("quality scene: PSNR of the X-Trans rendering against the Bayer rendering %.2f dB\n", agreement);
    EXPECT_GT(agreement, 25.0);
}

// Method 5 demosaics X-Trans with the OpenCL sub-tile sequence (never the faux Bayer road, which cannot
// read the layout): the image less its two-photosite frame, flat patches without the layout's pattern, neutral
// greys, and the colours of the Bayer rendering of the same scene on the device. Methods below 8 write Adobe
// RGB, method 8 P3: brought into P3, the greys and the colour inside both gamuts are method 8's.
TEST_F(XTransConvert, MethodFiveRendersTheOpenCLSequence) {
    Written bayer;
    ASSERT_NO_FATAL_FAILURE(render(sceneDng(0, kCameraAtMethod5, 0), &bayer, "TELMORA_DONT_USE_V4FAUX=1", "--method 5"));
    for (uint32_t n : {0u, 7u, 16u}) {
        const uint32_t code = telmora::testing::kXTransFirstCode + n;
        SCOPED_TRACE(code);
        Written five, eight;
        ASSERT_NO_FATAL_FAILURE(render(xtransDng(code, kCameraAtMethod5, 0), &five, "", "--method 5"));
        ASSERT_NO_FATAL_FAILURE(render(xtransDng(code, kCamera, 0), &eight));
        EXPECT_EQ(five.profile, "Adobe RGB (1998)");
        EXPECT_EQ(eight.profile, "P3 D65");
        // Methods 4 to 6 leave two photosites on every side.
        ASSERT_EQ(five.image.width, kW - 4);
        ASSERT_EQ(five.image.height, kH - 4);
        ASSERT_EQ(five.image.channels, 3u);
        five.image = framed(five.image);
        double spread = 0, difference = 0;
        for (int p = 0; p < 6; ++p) {
            const std::array<double, 3> m = means(five.image, p), b = means(bayer.image, p);
            for (int c = 0; c < 3; ++c) {
                EXPECT_LT(periodSpread(five.image, p, c), 40.0) << "patch " << p << " channel " << c;
                EXPECT_NEAR(m[size_t(c)], b[size_t(c)], 100.0) << "patch " << p << " channel " << c;
                spread = std::max(spread, periodSpread(five.image, p, c));
            }
            if (p > 2) continue;  // the others lie outside Adobe RGB's gamut (a channel below 0)
            const std::array<double, 3> inP3 = adobeToP3(m), e = means(eight.image, p);
            const std::array<double, 3> c5 = chromaticity(inP3), c8 = chromaticity(e);
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(c5[size_t(c)], c8[size_t(c)], 0.04) << "patch " << p << " channel " << c;
                difference = std::max(difference, std::fabs(inP3[size_t(c)] - e[size_t(c)]));
            }
            if (p < 2) {
                EXPECT_LE(*std::max_element(m.begin(), m.end()), *std::min_element(m.begin(), m.end()) * 1.02) << p;
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(inP3[size_t(c)], e[size_t(c)], 0.005 * e[size_t(c)]) << p;
            }
        }
        std::printf("layout 0x%X at method 5: period spread at most %.1f; in P3 the greys and the red patch at most "
                    "%.1f from method 8's\n", code, spread, difference);
    }
}

// A Bayer file under a record that offers method 5 alone renders on the device; on the processor engine the
// camera's record lacks the dark-noise model that engine needs, and the command says so.
TEST_F(XTransConvert, BayerAtMethodFiveUnderTheXTransRecord) {
    const fs::path in = dir / "bayer.dng", tiff = dir / "bayer.tiff";
    const std::vector<uint8_t> bytes = telmora::rawkit::makeDng(sceneDng(0, kCameraAtMethod5, 0)).bytes();
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::string messages;
    EXPECT_FALSE(bundles.convert(in, tiff, "--method 5", &messages)) << messages;
    EXPECT_NE(messages.find("no dark-noise model"), std::string::npos) << messages;
    messages.clear();
    ASSERT_TRUE(bundles.convert(in, tiff, "--method 5", &messages, "TELMORA_DONT_USE_V4FAUX=1")) << messages;
    Written out;
    ASSERT_TRUE(readWritten(tiff, &out));
    EXPECT_EQ(out.image.width, kW - 4);
    EXPECT_EQ(out.image.height, kH - 4);
    EXPECT_EQ(out.profile, "Adobe RGB (1998)");
}
