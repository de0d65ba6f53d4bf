// X-Trans demosaic: sensor type and kernel choice, the photosite colours of the eighteen layouts at every
// height mod 6, quality against a scene with known truth beside a 5x5 mean reference, flat fields, the
// 8-bit kernel, tiles and tiny images; LibRaw on the same mosaics written as DNGs.

#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filters/tests/DemosaicTestUtil.h"
#include "testing/rawkit/DngWriter.h"

using namespace demosaic_test;
using telmora::testing::flatScene;
using telmora::testing::kXTransFirstCode;
using telmora::testing::MosaicSpec;
using telmora::testing::mosaicOf;
using telmora::testing::psnr;
using telmora::testing::xtransChannel;

namespace {

constexpr double kRange = 15000;
const std::vector<double> kBlacks{600, 640, 640, 575};  // R, G, (G), B

MosaicSpec specFor(uint32_t code, double noise = 0) {
    MosaicSpec s;
    s.xtransCode = code;
    std::copy(kBlacks.begin(), kBlacks.end(), s.blacks.begin());
    s.whiteRange = kRange;
    s.noise = noise;
    return s;
}

// The four X-Trans kernels and the inputs that reach them.
struct Road {
    const char* name;
    DemosaicInputs inputs;
    const char* force = nullptr;
    double tolerance;  // of a flat field: output storage precision
};

std::vector<Road> roads(uint32_t code) {
    std::vector<Road> out;
    auto add = [&](const char* name, auto change, const char* force, double tolerance) {
        DemosaicInputs in;
        in.pattern = code;
        in.blacks = kBlacks;
        in.range = kRange;
        change(in);
        out.push_back({name, in, force, tolerance});
    };
    add("deXtransDraft", [](DemosaicInputs& in) { in.draft = 1; }, nullptr, 0.5 / 255 + 1e-6);
    add("deXtrans8", [](DemosaicInputs& in) { in.scale = 0.5; }, nullptr, 0.5 / 255 + 1e-6);
    add("deXtrans", [](DemosaicInputs&) {}, nullptr, 1e-3);
    add("deXtransSharpHF", [](DemosaicInputs& in) { in.version = 8, in.factors = {1.9, 1, 1.5}; }, nullptr, 1e-3);
    return out;
}

FLImageRef xtransMosaic(const telmora::testing::RgbImage& scene, uint32_t code, double noise = 0) {
    return mosaicImage(mosaicOf(scene, specFor(code, noise)), scene.width, scene.height);
}

// Reference: each missing colour is the mean of that colour's samples in the 5x5 window (folded with
// period 6 at the edges), each less its colour's black.
telmora::testing::RgbImage meanReference(const std::vector<uint16_t>& m, uint32_t w, uint32_t h, uint32_t code) {
    auto fold = [](int64_t i, int64_t s) -> int64_t {
        if (i < 0) return ((i % 6) + 6) % 6;
        if (i >= s) return s - 6 + (i - s) % 6;
        return i;
    };
    const double black[3] = {kBlacks[0], kBlacks[1], kBlacks[3]};
    telmora::testing::RgbImage out(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            double sum[3] = {0, 0, 0}, n[3] = {0, 0, 0};
            const int own = xtransChannel(code, x, y);
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    const int64_t sx = fold(int64_t(x) + dx, w), sy = fold(int64_t(y) + dy, h);
                    const int c = xtransChannel(code, uint32_t(sx), uint32_t(sy));
                    if (c == own && (dx || dy)) continue;
                    sum[c] += double(m[size_t(sy) * w + sx]) - black[c];
                    n[c] += 1;
                }
            for (int c = 0; c < 3; ++c) out.at(x, y)[c] = float(std::clamp(sum[c] / n[c] / kRange, 0.0, 1.0));
        }
    return out;
}

class XTransTest : public ::testing::Test {
protected:
    mw::AutoreleasePool pool;
};

}  // namespace

TEST_F(XTransTest, SensorTypeByTheUpperThreeBytes) {
    const struct {
        uint32_t code;
        int type;
    } cases[] = {{0x81818180, 1}, {0x81818185, 1}, {0x81818191, 1}, {0x818181FF, 1}, {0x94949494, 0},
                 {0x81818000, 0}, {0x82818180, 0}, {0x16161616, 0}};
    for (const auto& c : cases) {
        DemosaicInputs in;
        in.pattern = c.code;
        EXPECT_EQ(demosaicFilter(nullptr, in)->sensorType(), c.type) << std::hex << c.code;
    }
}

TEST_F(XTransTest, KernelChoice) {
    const FLImageRef mosaic = xtransMosaic(flatScene(24, 18, 0.3f, 0.4f, 0.2f), 0x81818185);
    const struct {
        const char* what;
        std::optional<double> version, scale, draft;
        const char* force;
        const char* kernel;
        FLFormat format;
    } cases[] = {
        {"version 6", 6, {}, {}, nullptr, "deXtrans", kFLFormatRGBAh},
        {"no version", {}, {}, {}, nullptr, "deXtrans", kFLFormatRGBAh},
        {"version 8", 8, {}, {}, nullptr, "deXtransSharpHF", kFLFormatRGBAh},
        {"version 8, scale 0.5", 8, 0.5, {}, nullptr, "deXtrans8", kFLFormatRGBA8},
        {"version 8, scale 0.6", 8, 0.6, {}, nullptr, "deXtransSharpHF", kFLFormatRGBAh},
        {"forced 9", 8, {}, {}, "9", "deXtrans", kFLFormatRGBAh},
        {"forced 8", 6, {}, {}, "8", "deXtransSharpHF", kFLFormatRGBAh},
        {"draft", 8, 0.5, 1, nullptr, "deXtransDraft", kFLFormatRGBA8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedForceVersion force(c.force);
        DemosaicInputs in;
        in.pattern = 0x81818185;
        in.version = c.version;
        in.scale = c.scale;
        in.draft = c.draft;
        in.despeckle = 1;  // X-Trans mosaics get no despeckle pass
        const FLImageRef out = demosaicFilter(mosaic.get(), in)->outputImage();
        ASSERT_TRUE(out);
        EXPECT_EQ(kernelNodes(out.get()), std::vector<std::string>{c.kernel});
    }
}

TEST_F(XTransTest, DespeckleChangesNothing) {
    telmora::testing::RgbImage scene = flatScene(30, 24, 0.2f, 0.2f, 0.2f);
    scene.at(13, 11)[0] = scene.at(13, 11)[1] = scene.at(13, 11)[2] = 0.95f;  // a hot photosite
    const FLImageRef mosaic = xtransMosaic(scene, 0x81818183);
    for (const Road& road : roads(0x81818183)) {
        SCOPED_TRACE(road.name);
        DemosaicInputs with = road.inputs;
        with.despeckle = 1;
        const auto a = renderRGBA(demosaicFilter(mosaic.get(), road.inputs)->outputImage().get(), FLRect::make(0, 0, 30, 24));
        const auto b = renderRGBA(demosaicFilter(mosaic.get(), with)->outputImage().get(), FLRect::make(0, 0, 30, 24));
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a, b);
    }
}

// A flat colour is reconstructed exactly only where every photosite is read as its own colour: any
// other phase swaps colours somewhere. Every layout at every height mod 6, with a black per colour.
TEST_F(XTransTest, PhotositeColoursFollowTheLayoutAtEveryHeight) {
    const float truth[3] = {0.7f, 0.2f, 0.45f};
    for (uint32_t n = 0; n < 18; ++n)
        for (uint32_t height = 18; height < 24; ++height) {
            const uint32_t code = kXTransFirstCode + n;
            const FLImageRef mosaic = xtransMosaic(flatScene(20, height, truth[0], truth[1], truth[2]), code);
            for (const Road& road : roads(code)) {
                SCOPED_TRACE(std::string(road.name) + " layout " + std::to_string(n) + " height " + std::to_string(height));
                const auto out = renderRgb(demosaicFilter(mosaic.get(), road.inputs)->outputImage().get(), 20, height);
                double worst = 0;
                for (size_t i = 0; i < out.rgb.size(); ++i) worst = std::max(worst, std::abs(double(out.rgb[i]) - truth[i % 3]));
                ASSERT_LE(worst, road.tolerance);
            }
        }
}

TEST_F(XTransTest, UnexpectedLayoutIsReportedAndRunsWithPhaseZero) {
    DemosaicInputs in;
    in.pattern = 0x81818192;
    auto f = demosaicFilter(xtransMosaic(flatScene(12, 12, 0.2f, 0.2f, 0.2f), kXTransFirstCode).get(), in);
    ::testing::internal::CaptureStdout();
    const bk::Ref<FLVector> phase = f->phaseFor(1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "unexpected xtrans pattern -2122219118 0x81818192\n");
    EXPECT_EQ(phase->X(), 0);
    EXPECT_EQ(phase->Y(), 0);
    ::testing::internal::CaptureStdout();
    const FLImageRef out = f->outputImage();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(out);
    EXPECT_EQ(undefinedPixel(out.get()), "");
}

TEST_F(XTransTest, KernelsAgainstTruthForEveryLayout) {
    constexpr uint32_t kW = 192, kH = 144, kBorder = 6;
    const telmora::testing::RgbImage truth = telmora::testing::demosaicTestScene(kW, kH);
    std::string table = "| layout | 5x5 mean | deXtransDraft | deXtrans8 | deXtrans | deXtransSharpHF |\n|---|---|---|---|---|---|\n";
    for (uint32_t n = 0; n < 18; ++n) {
        const uint32_t code = kXTransFirstCode + n;
        const std::vector<uint16_t> samples = mosaicOf(truth, specFor(code));
        const FLImageRef mosaic = mosaicImage(samples, kW, kH);
        const double base = psnr(truth, meanReference(samples, kW, kH, code), kBorder);
        char row[200];
        std::snprintf(row, sizeof row, "| 0x%X | %.2f |", code, base);
        table += row;
        for (const Road& road : roads(code)) {
            SCOPED_TRACE(std::string(road.name) + " layout " + std::to_string(n));
            const auto out = renderRgb(demosaicFilter(mosaic.get(), road.inputs)->outputImage().get(), kW, kH);
            const double q = psnr(truth, out, kBorder);
            std::snprintf(row, sizeof row, " %.2f |", q);
            table += row;
            if (std::string(road.name) == "deXtransDraft") {
                EXPECT_GE(q, base - 0.5);
            } else if (std::string(road.name) != "deXtrans8") {
                EXPECT_GE(q, base + 3.0);
            }
        }
        table += "\n";
    }
    std::printf("%s", table.c_str());
}

TEST_F(XTransTest, EightBitKernelIsTheHalfFloatOneRounded) {
    constexpr uint32_t kW = 60, kH = 42;
    const FLImageRef mosaic = xtransMosaic(telmora::testing::demosaicTestScene(kW, kH), 0x8181818A, 0.002);
    DemosaicInputs in = roads(0x8181818A)[2].inputs;
    const auto half = renderRgb(demosaicFilter(mosaic.get(), in)->outputImage().get(), kW, kH);
    in.scale = 0.5;
    const auto eight = renderRgb(demosaicFilter(mosaic.get(), in)->outputImage().get(), kW, kH);
    double worst = 0;
    for (size_t i = 0; i < half.rgb.size(); ++i) worst = std::max(worst, std::abs(double(half.rgb[i]) - eight.rgb[i]));
    EXPECT_LE(worst, 1.0 / 255 + 1e-6);
}

TEST_F(XTransTest, FourTilesEqualOnePieceBitForBit) {
    constexpr uint32_t kW = 70, kH = 53;
    const FLImageRef mosaic = xtransMosaic(telmora::testing::demosaicTestScene(kW, kH), 0x8181818F, 0.003);
    for (Road road : roads(0x8181818F)) {
        road.inputs.noiseModel = {0.001, 0.004};
        for (const std::vector<double>& crop : {std::vector<double>{}, std::vector<double>{3, 5, 60, 40}}) {
            SCOPED_TRACE(std::string(road.name) + (crop.empty() ? "" : " cropped"));
            road.inputs.crop = crop;
            const FLImageRef out = demosaicFilter(mosaic.get(), road.inputs)->outputImage();
            ASSERT_TRUE(out);
            EXPECT_TRUE(tilesAgree(out.get(), out->extent(), 31, 22));
        }
    }
}

TEST_F(XTransTest, TinyImagesAndCropsOutsideGiveDefinedPixels) {
    const uint32_t sizes[][2] = {{1, 1}, {2, 3}, {5, 5}, {6, 6}, {7, 4}, {13, 8}};
    for (const auto& s : sizes)
        for (Road road : roads(0x81818186)) {
            const FLImageRef mosaic = xtransMosaic(telmora::testing::demosaicTestScene(s[0], s[1]), 0x81818186);
            const double w = s[0], h = s[1];
            const std::vector<double> crops[] = {{}, {-3, -2, w + 1, h + 2}, {w + 5, h + 5, 4, 4}, {1, 1, w + 6, h + 3},
                                                 {-9, 0, 4, h}};
            for (const std::vector<double>& crop : crops) {
                SCOPED_TRACE(std::string(road.name) + " " + std::to_string(s[0]) + "x" + std::to_string(s[1]) +
                             " crop " + std::to_string(crop.size() ? crop[0] : 0));
                road.inputs.crop = crop;
                const FLImageRef out = demosaicFilter(mosaic.get(), road.inputs)->outputImage();
                ASSERT_TRUE(out);
                EXPECT_EQ(undefinedPixel(out.get()), "");
            }
        }
}

// The scene mosaicked with every layout as a DNG of the project's writer (6x6 CFAPattern, one black),
// rendered by LibRaw's X-Trans demosaic (unit white balance, so that no channel clips): its PSNR against
// the truth (after one gain per channel) beside the 5x5 mean and ours. LibRaw beating the mean says the file's layout is the one the kernels read.
TEST_F(XTransTest, LibRawOnTheSameMosaics) {
    ASSERT_TRUE(telmora::testing::haveTool("dcraw_emu")) << "dcraw_emu (libraw-bin) is needed for this check";
    // LibRaw's X-Trans demosaic refuses images under 512 x 512.
    constexpr uint32_t kW = 516, kH = 516, kBorder = 6;
    const telmora::testing::RgbImage truth = telmora::testing::demosaicTestScene(kW, kH);
    const std::string dir = ::testing::TempDir() + "/telmora-xtrans-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::string table = "| layout | 5x5 mean | deXtrans | deXtransSharpHF | LibRaw (dcraw_emu -4 -T -o 0 -r 1 1 1 1) |\n|---|---|---|---|---|\n";
    for (uint32_t n = 0; n < 18; ++n) {
        const uint32_t code = kXTransFirstCode + n;
        SCOPED_TRACE(n);
        MosaicSpec spec = specFor(code);
        spec.blacks = {600, 600, 600, 600};
        const std::vector<uint16_t> samples = mosaicOf(truth, spec);
        telmora::rawkit::dngSpec_s dng;
        dng.make = "FUJIFILM";
        dng.model = "X-Pro1";
        dng.uniqueCameraModel = "FUJIFILM X-Pro1";
        dng.width = kW;
        dng.height = kH;
        const auto pattern = telmora::testing::xtransPattern(code);
        dng.cfaPattern.assign(pattern.begin(), pattern.end());
        dng.cfaRepeat = {6, 6};
        dng.samples = samples;
        dng.blackLevel = {600};
        dng.whiteLevel = {600 + uint32_t(kRange)};
        const std::string path = dir + "/xtrans-" + std::to_string(n) + ".dng";
        const std::vector<uint8_t> bytes = telmora::rawkit::makeDng(dng).bytes();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        telmora::testing::Tiff16 theirs;
        std::string printed;
        ASSERT_TRUE(telmora::testing::libRawOutput(path, "dcraw_emu -4 -T -o 0 -r 1 1 1 1", theirs, &printed)) << printed;
        ASSERT_EQ(theirs.width, kW);
        ASSERT_EQ(theirs.height, kH);
        ASSERT_EQ(theirs.channels, 3u);
        const double libraw = gainedPsnr(truth, theirs, kBorder);
        const double base = psnr(truth, meanReference(mosaicOf(truth, specFor(code)), kW, kH, code), kBorder);
        const FLImageRef mosaic = mosaicImage(mosaicOf(truth, specFor(code)), kW, kH);
        const std::vector<Road> r = roads(code);
        const double dx = psnr(truth, renderRgb(demosaicFilter(mosaic.get(), r[2].inputs)->outputImage().get(), kW, kH), kBorder);
        const double hf = psnr(truth, renderRgb(demosaicFilter(mosaic.get(), r[3].inputs)->outputImage().get(), kW, kH), kBorder);
        char row[200];
        std::snprintf(row, sizeof row, "| 0x%X | %.2f | %.2f | %.2f | %.2f |\n", code, base, dx, hf, libraw);
        table += row;
        EXPECT_GT(libraw, base + 3.0);
    }
    std::filesystem::remove_all(dir);
    std::printf("%s", table.c_str());
}
