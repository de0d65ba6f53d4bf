// The defringe filter: thickening choice, widths that cannot be used, and its passes over small images
// with known fringes (flat fields, a slanted edge whose red and blue are shifted against green, a purple
// halo beside a bright edge), tiles against one piece.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filters/RAWDefringeFilter.h"
#include "filters/tests/DemosaicTestUtil.h"

using demosaic_test::renderRGBA;
using demosaic_test::tilesAgree;

namespace {

using Pixel = std::function<void(double x, double y, float* rgb)>;

// An RGBA float image of w x h whose pixel at column x, row y (top-down) is given by f.
FLImageRef rgbImage(uint32_t w, uint32_t h, const Pixel& f) {
    auto px = std::make_shared<std::vector<float>>(size_t(w) * h * 4, 1.0f);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) f(x, y, &(*px)[(size_t(y) * w + x) * 4]);
    return FLImage::overBytes(px->data(), px->size() * 4, size_t(w) * 16, w, h, kFLFormatRGBAf, nullptr, px);
}

bk::Ref<RAWDefringeFilter> defringe(const FLImage* image, double width, double axial) {
    bk::Ref<FLFilter> f = RAWDefringeFilter::filterClass().create();
    if (image) f->setValue(image, kFLInputImageKey);
    f->setValue(bk::Number::create(width).get(), "inputWidth");
    f->setValue(bk::Number::create(axial).get(), "inputAxialWidth");
    return bk::adopt(static_cast<RAWDefringeFilter*>(f.detach()));
}

std::vector<float> render(const FLImage* image, uint32_t w, uint32_t h) { return renderRGBA(image, FLRect::make(0, 0, w, h)); }

bool hasNode(const FLImage* image, const std::string& name) {
    const std::vector<std::string> names = demosaic_test::kernelNodes(image, name);
    return std::find(names.begin(), names.end(), name) != names.end();
}

double luma(const float* c) { return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]; }

// A smooth step from lo to hi across t = 0, about two pixels wide.
double step(double t, double lo, double hi) { return lo + (hi - lo) / (1 + std::exp(-2.0 * t)); }

// Where channel c of row y crosses the middle of lo and hi, by linear interpolation (-1: nowhere).
double crossing(const std::vector<float>& px, uint32_t w, uint32_t y, int c, double mid) {
    for (uint32_t x = 1; x < w; ++x) {
        const double a = px[(size_t(y) * w + x - 1) * 4 + c], b = px[(size_t(y) * w + x) * 4 + c];
        if ((a - mid) * (b - mid) <= 0 && a != b) return x - 1 + (mid - a) / (b - a) + 0.5;
    }
    return -1;
}

class DefringeTest : public ::testing::Test {
protected:
    mw::AutoreleasePool pool;
};

}  // namespace

TEST_F(DefringeTest, ThickeningKernelByWidth) {
    const struct {
        double m;
        int kernel;
    } cases[] = {{0, 1}, {4, 1}, {4.4999, 1}, {4.5, 2}, {5.206, 2}, {5.207, 3}, {6.2, 5}, {8.0, 10},
                 {8.735, 13}, {8.736, 14}, {9, 14}, {30, 14}};
    for (const auto& c : cases) EXPECT_EQ(RAWDefringeFilter::thickeningKernelFor(c.m), c.kernel) << c.m;
    // Disc radius of each thickening kernel = its growth.
    const std::pair<const char*, double> growth[] = {{"thickenDirections01", 0}, {"thickenDirections03", 1},
                                                      {"thickenDirections04", 2}, {"thickenDirections09", 3},
                                                      {"thickenDirections13", 4}, {"thickenDirections14", 5}};
    auto f = defringe(nullptr, 0, 0);
    const FLRect r = FLRect::make(10, 10, 20, 20);
    for (const auto& [name, k] : growth) {
        const std::string rule = RAWDefringeFilter::regionRuleOf(name);
        const FLRect got = rule.empty() ? r : f->callROIMethod(rule, 0, r, nullptr);
        EXPECT_EQ(got, r.insetBy(-k, -k)) << name;
    }
}

TEST_F(DefringeTest, PassesByWidths) {
    const FLImageRef image = rgbImage(16, 12, [](double, double, float* c) { c[0] = 0.2f, c[1] = 0.3f, c[2] = 0.4f; });
    const FLImageRef lateral = defringe(image.get(), 4, 0)->outputImage();
    ASSERT_TRUE(lateral);
    EXPECT_TRUE(hasNode(lateral.get(), "thickenDirections01"));
    EXPECT_TRUE(hasNode(lateral.get(), "deFringeNlimited"));
    EXPECT_FALSE(hasNode(lateral.get(), "deFringeAxial"));
    const FLImageRef axial = defringe(image.get(), 4, 9)->outputImage();
    ASSERT_TRUE(axial);
    EXPECT_TRUE(hasNode(axial.get(), "thickenDirections14"));
    EXPECT_TRUE(hasNode(axial.get(), "deFringeAxial"));
    EXPECT_FALSE(defringe(nullptr, 4, 0)->outputImage());
}

TEST_F(DefringeTest, UnusableWidthsReadZero) {
    const double nan = std::nan("");
    const struct {
        double in, read;
    } cases[] = {{nan, 0}, {-3, 0}, {0, 0}, {0.3, 0.3}, {4, 4}};
    for (const auto& c : cases) {
        auto f = defringe(nullptr, c.in, c.in);
        EXPECT_EQ(f->width(), c.read) << c.in;
        EXPECT_EQ(f->axialWidth(), c.read) << c.in;
    }
}

TEST_F(DefringeTest, KernelSourcesInflate) {
    const bk::Ref<bk::String> sources[] = {RAWDefringeFilter::deFringeKernelSource(),
                                           RAWDefringeFilter::fringeDirectionsKernelSource(),
                                           RAWDefringeFilter::fringeEdgesKernelSource()};
    const char* kernels[] = {"deFringeAxial", "thickenDirections14", "fringeEdgeThicken"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sources[i]);
        EXPECT_NE(sources[i]->utf8().find(kernels[i]), std::string::npos);
    }
}

TEST_F(DefringeTest, FlatImageIsUnchanged) {
    constexpr uint32_t kW = 40, kH = 30;
    const FLImageRef image = rgbImage(kW, kH, [](double, double, float* c) { c[0] = 0.45f, c[1] = 0.3f, c[2] = 0.2f; });
    for (const double axial : {0.0, 4.0, 9.0}) {
        const auto out = render(defringe(image.get(), 4, axial)->outputImage().get(), kW, kH);
        ASSERT_FALSE(out.empty());
        const float want[4] = {0.45f, 0.3f, 0.2f, 1.0f};
        for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], want[i % 4], 5e-4) << i << " axial " << axial;
    }
}

// Red and blue edges shifted by +-1.5 pixels against green on a slanted edge.
FLImageRef shiftedEdge(uint32_t w, uint32_t h, double shift, double lo, double hi) {
    return rgbImage(w, h, [=](double x, double y, float* c) {
        const double t = (x + 0.5) - (w / 2.0 + 0.15 * (y + 0.5 - h / 2.0));
        c[0] = float(step(t - shift, lo, hi));
        c[1] = float(step(t, lo, hi));
        c[2] = float(step(t + shift, lo, hi));
    });
}

TEST_F(DefringeTest, GreenMagnitudeBelowThresholdGivesNoDisplacement) {
    constexpr uint32_t kW = 48, kH = 24;
    // Green barely changes; red and blue have shifted edges of their own.
    const FLImageRef faint = rgbImage(kW, kH, [](double x, double, float* c) {
        c[0] = float(step(x - 22, 0.1, 0.6));
        c[1] = float(0.3 + 0.0001 * x);
        c[2] = float(step(x - 26, 0.1, 0.6));
    });
    const auto d = render(defringe(faint.get(), 4, 0)->passes().displacements.get(), kW, kH);
    ASSERT_FALSE(d.empty());
    for (size_t i = 0; i < d.size(); i += 4) {
        ASSERT_EQ(d[i], 0.0f) << i / 4;
        ASSERT_EQ(d[i + 1], 0.0f) << i / 4;
    }
    // The same red and blue beside a real green edge are displaced.
    const auto e = render(defringe(shiftedEdge(kW, kH, 1.5, 0.05, 0.6).get(), 4, 0)->passes().displacements.get(), kW, kH);
    ASSERT_FALSE(e.empty());
    double most = 0;
    for (size_t i = 0; i < e.size(); i += 4) most = std::max(most, double(std::abs(e[i])));
    EXPECT_GT(most, 1.0);
}

TEST_F(DefringeTest, ShiftedRedAndBlueEdgesMeetGreen) {
    constexpr uint32_t kW = 64, kH = 40;
    const double lo = 0.05, hi = 0.6, mid = 0.5 * (lo + hi);
    const FLImageRef image = shiftedEdge(kW, kH, 1.5, lo, hi);
    const auto in = render(image.get(), kW, kH);
    const auto out = render(defringe(image.get(), 4, 0)->outputImage().get(), kW, kH);
    ASSERT_FALSE(out.empty());
    for (uint32_t y = 6; y + 6 < kH; ++y) {
        SCOPED_TRACE("row " + std::to_string(y));
        const double g = crossing(out, kW, y, 1, mid);
        EXPECT_NEAR(crossing(in, kW, y, 0, mid) - crossing(in, kW, y, 1, mid), 1.5, 0.2);
        EXPECT_NEAR(crossing(out, kW, y, 0, mid), g, 0.3);
        EXPECT_NEAR(crossing(out, kW, y, 2, mid), g, 0.3);
    }
    for (size_t i = 0; i < in.size(); i += 4) ASSERT_NEAR(luma(&out[i]), luma(&in[i]), 0.01 * luma(&in[i]) + 1e-4) << i / 4;
}

TEST_F(DefringeTest, PurpleHaloBesideABrightEdgeLosesItsColour) {
    constexpr uint32_t kW = 80, kH = 24;
    constexpr int kEdge = 40, kHalo = 3;
    const FLImageRef image = rgbImage(kW, kH, [](double x, double, float* c) {
        const bool bright = x >= kEdge, halo = x >= kEdge - kHalo && x < kEdge;
        c[0] = bright ? 0.92f : (halo ? 0.3f : 0.06f);
        c[1] = bright ? 0.92f : 0.06f;
        c[2] = bright ? 0.92f : (halo ? 0.32f : 0.06f);
    });
    const double axial = 4;
    const auto in = render(image.get(), kW, kH);
    const auto out = render(defringe(image.get(), 0, axial)->outputImage().get(), kW, kH);
    ASSERT_FALSE(out.empty());
    auto chroma = [](const float* c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); };
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const size_t i = (size_t(y) * kW + x) * 4;
            SCOPED_TRACE("x " + std::to_string(x) + " y " + std::to_string(y));
            if (int(x) >= kEdge - kHalo && int(x) < kEdge) {
                ASSERT_LE(chroma(&out[i]), 0.5 * chroma(&in[i]));
            }
            // Farther than m + 6 from the edge and the halo's own edge: unchanged.
            if (int(x) < kEdge - kHalo - axial - 6 || int(x) >= kEdge + axial + 6) {
                for (int c = 0; c < 4; ++c) ASSERT_NEAR(out[i + c], in[i + c], 5e-4);
            }
        }
}

TEST_F(DefringeTest, WidthBelowHalfAPixelDoesNoLateralDefringe) {
    constexpr uint32_t kW = 48, kH = 32;
    const FLImageRef image = shiftedEdge(kW, kH, 1.5, 0.05, 0.6);
    for (const double w : {0.3, 0.0, -2.0, std::nan("")}) {
        SCOPED_TRACE(w);
        const auto f = defringe(image.get(), w, 0);
        const auto out = render(f->outputImage().get(), kW, kH);
        ASSERT_FALSE(out.empty());
        const auto in = render(image.get(), kW, kH);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], in[i], 5e-4) << i;
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST_F(DefringeTest, FourTilesEqualOnePiece) {
    constexpr uint32_t kW = 70, kH = 50;
    const FLImageRef image = rgbImage(kW, kH, [](double x, double y, float* c) {
        const double t = x - 35 - 0.4 * (y - 25);
        const double r = std::hypot(x - 20, y - 15);
        c[0] = float(step(t - 1.5, 0.05, 0.9) + (r < 6 ? 0.2 : 0));
        c[1] = float(step(t, 0.05, 0.9));
        c[2] = float(step(t + 1.2, 0.05, 0.9) + (r < 6 ? 0.25 : 0));
    });
    for (const auto& [w, axial] : {std::pair{4.0, 0.0}, std::pair{3.0, 9.0}, std::pair{5.0, 6.0}}) {
        SCOPED_TRACE(std::to_string(w) + " " + std::to_string(axial));
        const FLImageRef out = defringe(image.get(), w, axial)->outputImage();
        ASSERT_TRUE(out);
        EXPECT_TRUE(tilesAgree(out.get(), FLRect::make(0, 0, kW, kH), 33, 21));
        EXPECT_TRUE(tilesAgree(out.get(), FLRect::make(-3, -4, kW + 7, kH + 5), 12, 40));
    }
}

TEST_F(DefringeTest, FoundByNameWithoutAttributes) {
    bk::Ref<FLFilter> f = RAWFilter::filterWithName("RAWDefringeFilter");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->customAttributes()->count(), 0u);
    f->setDefaults();
    EXPECT_FALSE(f->hasValue("inputWidth"));
}
