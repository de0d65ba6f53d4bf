// RAWDNGOpcodeList3: warps move a grid of dots to where the DNG formula maps them, tiles render as the
// whole image does, and inputs it cannot use pass the image through or refuse the render, with a line.

#include "filters/RAWDNGOpcodeList3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "platform/fluxel/FLContext.h"
#include "platform/mw/MW.h"
#include "testing/rawkit/DngWriter.h"

using namespace telmora::rawkit;

namespace {

constexpr size_t kW = 96, kH = 72;

struct LogLines {
    LogLines() {
        mw::setLogSink([this](const std::string& line) { text += line + "\n"; });
    }
    ~LogLines() { mw::setLogSink(nullptr); }
    std::string text;
};

bk::Ref<RAWDNGOpcodeList> listOf(const std::vector<opcodeRecord_s>& records, size_t w = kW, size_t h = kH) {
    std::vector<uint8_t> bytes = opcodeList(records);
    return RAWDNGOpcodeList::create(parseOpcodeList(bytes.data(), uint32_t(bytes.size())),
                                    opcodeImage_s{0, 0, int64_t(w), int64_t(h), 3, false});
}

// An RGBA float image, rows top first, over value(x, y, plane) at pixel centres (list coordinates).
FLImageRef imageOf(size_t w, size_t h, const std::function<float(double, double, int)>& value) {
    auto pixels = std::make_shared<std::vector<float>>(4 * w * h);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            for (int p = 0; p < 4; ++p) (*pixels)[4 * (y * w + x) + p] = p == 3 ? 1.0f : value(x + 0.5, y + 0.5, p);
    return FLImage::overBytes(pixels->data(), pixels->size() * 4, 16 * w, w, h, kFLFormatRGBAf, nullptr, pixels);
}

std::vector<float> render(const FLImage* image, const FLRect& bounds) {
    std::vector<float> out(size_t(4 * bounds.width * bounds.height));
    EXPECT_TRUE(FLContext::contextWithOptions(nullptr)->render(image, out.data(), size_t(16 * bounds.width), bounds,
                                                               kFLFormatRGBAf, nullptr));
    return out;
}

FLImageRef filtered(const FLImageRef& image, const RAWDNGOpcodeList* list) {
    bk::Ref<FLFilter> f = RAWFilter::filterWithDefaultsForClass(RAWDNGOpcodeList3::filterClass());
    f->setValue(image.get(), kFLInputImageKey);
    f->setValue(list, "inputDNGOpcodes");
    return f->outputImage();
}

// The DNG 1.4 source point of a destination point (u, v), written out here on its own.
struct Warp {
    bool fisheye;
    std::vector<std::vector<double>> planes;
    double cx, cy;  // fractions of the image
    void source(double u, double v, int plane, double& su, double& sv) const {
        const double x0 = cx * kW, y0 = cy * kH;
        double m = 0;
        for (double x : {0.0, double(kW)})
            for (double y : {0.0, double(kH)}) m = std::max(m, std::hypot(x - x0, y - y0));
        const std::vector<double>& k = planes[planes.size() == 1 ? 0 : plane];
        const double dx = (u - x0) / m, dy = (v - y0) / m, r2 = dx * dx + dy * dy;
        if (fisheye) {
            const double r = std::sqrt(r2), t = std::atan(r);
            const double rs = r > 0 ? (k[0] * t + k[1] * std::pow(t, 3) + k[2] * std::pow(t, 5) + k[3] * std::pow(t, 7)) / r : k[0];
            su = x0 + m * dx * rs, sv = y0 + m * dy * rs;
            return;
        }
        const double f = k[0] + k[1] * r2 + k[2] * r2 * r2 + k[3] * r2 * r2 * r2;
        su = x0 + m * (f * dx + k[4] * 2 * dx * dy + k[5] * (r2 + 2 * dx * dx));
        sv = y0 + m * (f * dy + k[5] * 2 * dx * dy + k[4] * (r2 + 2 * dy * dy));
    }
    // The destination point whose source is (px, py): Newton steps with a numerical Jacobian.
    void destination(double px, double py, int plane, double& u, double& v) const {
        u = px, v = py;
        for (int i = 0; i < 30; ++i) {
            double su, sv, ax, ay, bx, by;
            const double e = 1e-4;
            source(u, v, plane, su, sv);
            source(u + e, v, plane, ax, ay);
            source(u, v + e, plane, bx, by);
            const double j11 = (ax - su) / e, j21 = (ay - sv) / e, j12 = (bx - su) / e, j22 = (by - sv) / e;
            const double det = j11 * j22 - j12 * j21, fx = su - px, fy = sv - py;
            u -= (j22 * fx - j12 * fy) / det;
            v -= (-j21 * fx + j11 * fy) / det;
        }
    }
    std::vector<uint8_t> parameters() const {
        std::vector<std::vector<double>> p = planes;
        return fisheye ? warpFisheyeParameters(p, cx, cy) : warpRectilinearParameters(p, cx, cy);
    }
};

class DotGrid : public ::testing::TestWithParam<Warp> {};

TEST_P(DotGrid, DotsMoveWhereTheFormulaMapsThem) {
    const Warp& warp = GetParam();
    constexpr double kSpacing = 12, kSigma = 1.4;
    auto dots = [&](double x, double y, int) {
        const double gx = std::round((x - 6) / kSpacing) * kSpacing + 6, gy = std::round((y - 6) / kSpacing) * kSpacing + 6;
        return float(0.05 + 0.9 * std::exp(-((x - gx) * (x - gx) + (y - gy) * (y - gy)) / (2 * kSigma * kSigma)));
    };
    auto list = listOf({{warp.fisheye ? kOpcodeWarpFisheye : kOpcodeWarpRectilinear, 0x01030000, 0, warp.parameters()}});
    FLImageRef out = filtered(imageOf(kW, kH, dots), list.get());
    ASSERT_TRUE(out);
    const std::vector<float> pixels = render(out.get(), FLRect::make(0, 0, kW, kH));
    double worst = 0;
    int measured = 0;
    for (double gy = 6; gy < kH; gy += kSpacing)
        for (double gx = 6; gx < kW; gx += kSpacing)
            for (int p = 0; p < 3; ++p) {
                double u, v;
                warp.destination(gx, gy, p, u, v);
                if (u < 8 || v < 8 || u > kW - 8 || v > kH - 8) continue;  // its window would leave the image
                // The centroid of the dot as rendered, and as the formula warps it (each pixel taking the
                // dots at its centre's source point), over the same window.
                double sum = 0, sx = 0, sy = 0, fsum = 0, fx = 0, fy = 0;
                for (int y = int(v) - 5; y <= int(v) + 5; ++y)
                    for (int x = int(u) - 5; x <= int(u) + 5; ++x) {
                        const double w = pixels[4 * (size_t(y) * kW + size_t(x)) + size_t(p)] - 0.05;
                        sum += w, sx += w * (x + 0.5), sy += w * (y + 0.5);
                        double su, sv;
                        warp.source(x + 0.5, y + 0.5, p, su, sv);
                        const double f = dots(su, sv, p) - 0.05;
                        fsum += f, fx += f * (x + 0.5), fy += f * (y + 0.5);
                    }
                worst = std::max(worst, std::hypot(sx / sum - fx / fsum, sy / sum - fy / fsum));
                ++measured;
            }
    EXPECT_GT(measured, 20);
    EXPECT_LT(worst, 0.1) << "pixels between the centroids of a dot as rendered and as the formula warps it";
}

INSTANTIATE_TEST_SUITE_P(
    Warps, DotGrid,
    ::testing::Values(Warp{false, {{1.0, -0.06, 0.02, 0.0, 0.003, -0.002}}, 0.5, 0.5},
                      Warp{false, {{1.0, 0.05, 0, 0, 0, 0}, {1.01, 0.04, 0, 0, 0, 0}, {0.99, 0.06, 0.01, 0, 0, 0}}, 0.46, 0.53},
                      Warp{true, {{0.9, 0.1, 0.02, 0.0}}, 0.5, 0.5}, Warp{true, {{1.05, -0.05, 0, 0}}, 0.4, 0.6}),
    [](const auto& info) { return std::string(info.param.fisheye ? "Fisheye" : "Rectilinear") + std::to_string(info.index); });

// Every rect renders as it does inside the whole image: the regions the nodes ask of their inputs cover what
// they read.
TEST(RAWDNGOpcodeList3, TilesRenderAsTheWholeImage) {
    const opcodeArea_t all{0, 0, kH, kW, 0, 3, 1, 1};
    auto list = listOf({{kOpcodeFixBadPixelsList, 0x01030000, 0, fixBadPixelsListParameters(0, {{20, 30}}, {{40, 50, 43, 60}})},
                        {kOpcodeWarpRectilinear, 0x01030000, 0, warpRectilinearParameters({{1.0, 0.08, 0, 0, 0.004, 0}}, 0.5, 0.5)},
                        {kOpcodeDeltaPerColumn, 0x01030000, 0, perLineParameters(all, std::vector<float>(kW, 0.01f))}});
    FLImageRef out = filtered(imageOf(kW, kH, [](double x, double y, int p) { return float(std::fmod(x * 0.37 + y * 0.11 + p, 1.0)); }),
                              list.get());
    ASSERT_TRUE(out);
    const std::vector<float> whole = render(out.get(), FLRect::make(0, 0, kW, kH));
    for (size_t ty = 0; ty < kH; ty += 24)
        for (size_t tx = 0; tx < kW; tx += 16) {
            const std::vector<float> tile = render(out.get(), FLRect::make(double(tx), double(ty), 16, 24));
            for (size_t y = 0; y < 24; ++y)
                for (size_t x = 0; x < 16; ++x)
                    for (size_t p = 0; p < 3; ++p) {
                        // Tile row 0 is its top row: y up in the image, tiles counted from the bottom.
                        const size_t wy = kH - 1 - (ty + 23 - y), wx = tx + x;
                        ASSERT_EQ(tile[4 * (y * 16 + x) + p], whole[4 * (wy * kW + wx) + p])
                            << "tile (" << tx << ", " << ty << ") pixel " << x << ", " << y;
                    }
        }
}

// A warp that maps every point to the optical centre gives every pixel the centre's value.
TEST(RAWDNGOpcodeList3, AWarpOntoOnePointReadsThatPoint) {
    FLImageRef image = imageOf(kW, kH, [](double x, double y, int p) { return float(x + 100 * y + p) / 8192.0f; });
    auto list = listOf({{kOpcodeWarpRectilinear, 0x01030000, 0, warpRectilinearParameters({{0, 0, 0, 0, 0, 0}}, 0.5, 0.5)}});
    FLImageRef out = filtered(image, list.get());
    ASSERT_TRUE(out);
    const std::vector<float> tile = render(out.get(), FLRect::make(0, 0, 8, 8));
    // The centre (48, 36) lies between four pixels; each plane takes their mean.
    for (size_t i = 0; i < 64; ++i) EXPECT_NEAR(tile[4 * i + 1], float(48 + 100 * 36 + 1) / 8192.0f, 1e-3) << i;
}

TEST(RAWDNGOpcodeList3, InputsItCannotUsePassTheImageThrough) {
    FLImageRef image = imageOf(kW, kH, [](double, double, int) { return 0.5f; });
    const opcodeArea_t all{0, 0, kH, kW, 0, 3, 1, 1};
    auto maps = listOf({{kOpcodeMapPolynomial, 0x01030000, 0, mapPolynomialParameters(all, {0, 2})}});
    auto trimOnly = listOf({{kOpcodeTrimBounds, 0x01030000, 0, trimBoundsParameters(1, 1, 10, 10)}});
    LogLines log;
    EXPECT_EQ(filtered(image, nullptr).get(), image.get());
    EXPECT_EQ(filtered(image, trimOnly.get()).get(), image.get());
    EXPECT_TRUE(log.text.empty()) << log.text;

    FLImageRef infinite = image->imageByClampingToExtent();
    EXPECT_EQ(filtered(infinite, maps.get()).get(), infinite.get());
    EXPECT_NE(log.text.find("RAWDNGOpcodeList3 disabled because inputImage is infinite"), std::string::npos) << log.text;

    bk::Ref<FLFilter> f = RAWFilter::filterWithDefaultsForClass(RAWDNGOpcodeList3::filterClass());
    f->setValue(image.get(), kFLInputImageKey);
    f->setValue(maps.get(), "inputDNGOpcodes");
    f->setValue(FLVector::create({0.0, 1.0}).get(), "inputScale");
    EXPECT_EQ(f->outputImage().get(), image.get());
    EXPECT_NE(log.text.find("RAWDNGOpcodeList3 disabled because of incorrect arguments"), std::string::npos) << log.text;
}

// An opcode that cannot run is skipped when optional (the rest still apply) and refuses the render otherwise.
TEST(RAWDNGOpcodeList3, UnusableOpcodesAreSkippedOrRefuseTheRender) {
    FLImageRef image = imageOf(kW, kH, [](double, double, int) { return 0.25f; });
    const opcodeArea_t all{0, 0, kH, kW, 0, 3, 1, 1};
    const std::vector<uint8_t> twoPlanes = warpFisheyeParameters({{1, 0, 0, 0}, {1, 0, 0, 0}}, 0.5, 0.5);
    const opcodeRecord_s doubling{kOpcodeMapPolynomial, 0x01030000, 0, mapPolynomialParameters(all, {0, 2})};
    for (uint32_t flags : {0u, uint32_t(kOpcodeFlagOptional)}) {
        LogLines log;
        auto list = listOf({{kOpcodeWarpFisheye, 0x01030000, flags, twoPlanes}, doubling});
        FLImageRef out = filtered(image, list.get());
        EXPECT_NE(log.text.find("OpcodeList3 opcode 0 (WarpFisheye)"), std::string::npos) << log.text;
        if (!flags) {
            EXPECT_FALSE(out);
            continue;
        }
        ASSERT_TRUE(out);
        EXPECT_EQ(render(out.get(), FLRect::make(10, 10, 1, 1))[0], 0.5f);
    }
}

}  // namespace
