#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "lens/tests/LensChainTestSupport.h"

namespace {

using namespace lenschaintest;
using filtertest::RGBA;

// Every output of the simple filter in this program prints its curve (the switch is read once).
const int kLogging = setenv("TELMORA_SIMPLELENSCORRECTION_LOGGING", "1", 1);

class LensChainTest : public filtertest::FilterTest {};

void expectSameImage(const FLImage* a, const FLImage* b, const FLRect& bounds, double tolerance, const std::string& what) {
    const std::vector<RGBA> x = filtertest::renderArea(a, bounds), y = filtertest::renderArea(b, bounds);
    ASSERT_EQ(x.size(), y.size()) << what;
    double worst = 0;
    for (size_t i = 0; i < x.size(); ++i)
        worst = std::max({worst, std::fabs(x[i].r - y[i].r), std::fabs(x[i].g - y[i].g), std::fabs(x[i].b - y[i].b),
                          std::fabs(x[i].a - y[i].a)});
    EXPECT_LE(worst, tolerance) << what;
}

std::vector<double> ones(size_t n) { return std::vector<double>(n, 1.0); }

TEST_F(LensChainTest, RadialTablesAndSwitches) {
    FLImageRef image = texture(40, 30);
    const std::string lengthMessage = "RadialLensCorrectionFilter inputScales must be a vector with length greater than 2.";
    const std::string valueMessage = "RadialLensCorrectionFilter inputScales must hold finite values no larger than 65504.";
    struct Case {
        const char* what;
        std::function<void(RAWRadialLensCorrection&)> set;
        bool passes;
        std::vector<std::string> log;
    } cases[] = {
        {"table, no flag", [](RAWRadialLensCorrection& f) { f.setValue(vec({1, 0.99, 0.98}).get(), "inputScales"); }, true, {}},
        {"flag 0", [](RAWRadialLensCorrection& f) {
             f.setValue(vec({1, 0.99, 0.98}).get(), "inputScales");
             f.setValue(num(0).get(), "inputLDCExecuteFlags");
         }, true, {}},
        {"3 values", [](RAWRadialLensCorrection& f) {
             f.setValue(vec({1, 0.99, 0.98}).get(), "inputScales");
             f.setValue(num(1).get(), "inputLDCExecuteFlags");
         }, false, {}},
        {"2 values", [](RAWRadialLensCorrection& f) {
             f.setValue(vec({1, 0.99}).get(), "inputScales");
             f.setValue(num(1).get(), "inputLDCExecuteFlags");
         }, true, {lengthMessage}},
        {"a number", [](RAWRadialLensCorrection& f) {
             f.setValue(num(1).get(), "inputScales");
             f.setValue(num(1).get(), "inputLDCExecuteFlags");
         }, true, {"RadialLensCorrectionFilter inputScales must be of type FLVector."}},
        {"NaN", [](RAWRadialLensCorrection& f) {
             f.setValue(vec({1, std::nan(""), 1}).get(), "inputScales");
             f.setValue(num(1).get(), "inputLDCExecuteFlags");
         }, true, {valueMessage}},
        {"huge", [](RAWRadialLensCorrection& f) {
             f.setValue(vec({1, 1e6, 1}).get(), "inputScales");
             f.setValue(num(1).get(), "inputLDCExecuteFlags");
         }, true, {valueMessage}},
    };
    for (const Case& c : cases) {
        logged.clear();
        bk::Ref<RAWRadialLensCorrection> f = makeFilter<RAWRadialLensCorrection>();
        f->setValue(image.get(), kFLInputImageKey);
        c.set(*f);
        FLImageRef out = f->outputImage();
        ASSERT_TRUE(out) << c.what;
        EXPECT_EQ(out.get() == image.get(), c.passes) << c.what;
        EXPECT_EQ(out->extent(), image->extent()) << c.what;
        EXPECT_EQ(logged, c.log) << c.what;
        // One line per output.
        logged.clear();
        f->outputImage();
        EXPECT_EQ(logged, c.log) << c.what << ", second output";
    }
    // A later valid table rebuilds the map.
    bk::Ref<RAWRadialLensCorrection> f = makeFilter<RAWRadialLensCorrection>();
    f->setValue(image.get(), kFLInputImageKey);
    f->setValue(num(1).get(), "inputLDCExecuteFlags");
    f->setValue(vec({1, 2}).get(), "inputScales");
    EXPECT_EQ(f->outputImage().get(), image.get());
    f->setValue(vec({1, 1, 1}).get(), "inputScales");
    EXPECT_NE(f->outputImage().get(), image.get());
}

TEST_F(LensChainTest, UnusableExtentsPassThrough) {
    const FLImageRef infinite = FLImage::filled({0.5f, 0.5f, 0.5f, 1}), empty = FLImage::withEmptyExtent();
    struct Case {
        const char* name;
        std::function<bk::Ref<FLFilter>()> make;
    } cases[] = {
        {"RAWRadialLensCorrection", [] {
             bk::Ref<FLFilter> f = makeFilter<RAWRadialLensCorrection>();
             f->setValue(num(1).get(), "inputLDCExecuteFlags");
             return f;
         }},
        {"RAWRadialLensCorrectionRB", [] { return bk::Ref<FLFilter>(makeFilter<RAWRadialLensCorrectionRB>()); }},
        {"RAWLensCorrectionDNG", [] { return bk::Ref<FLFilter>(makeFilter<RAWLensCorrectionDNG>()); }},
        {"RAWVignetteTable", [] {
             bk::Ref<FLFilter> f = makeFilter<RAWVignetteTable>();
             f->setValue(floats({1, 2}).get(), "inputVignetteTableData");
             f->setValue(num(2).get(), "inputVignetteTableDataSize");
             return f;
         }},
        {"RAWLensCorrectionVignetteFilter", [] {
             bk::Ref<FLFilter> f = makeFilter<RAWLensCorrectionVignetteFilter>();
             f->setValue(floats({1, 2}).get(), "inputVignetteTable");
             return f;
         }},
        {"RAWLensCorrectionDistortionFilter", [] {
             bk::Ref<FLFilter> f = makeFilter<RAWLensCorrectionDistortionFilter>();
             f->setValue(floats(identityGrid(4, 4, 1)).get(), "inputDistortionMap");
             f->setValue(num(4).get(), "inputDistortionMapWidth");
             f->setValue(num(4).get(), "inputDistortionMapHeight");
             return f;
         }},
    };
    for (const Case& c : cases)
        for (const FLImageRef& image : {infinite, empty}) {
            logged.clear();
            bk::Ref<FLFilter> f = c.make();
            f->setValue(image.get(), kFLInputImageKey);
            EXPECT_EQ(f->outputImage().get(), image.get()) << c.name;
            const std::string what = std::string(c.name) + " disabled because inputImage is " + (image == empty ? "empty" : "infinite");
            EXPECT_EQ(logged, std::vector<std::string>{what});
        }
    // The simple filter's curve needs a size; an infinite input logs too.
    bk::Ref<RAWSimpleLensCorrectionFilter> s = makeFilter<RAWSimpleLensCorrectionFilter>();
    for (const FLImageRef& image : {infinite, empty}) {
        logged.clear();
        s->setValue(image.get(), kFLInputImageKey);
        EXPECT_EQ(s->outputImage().get(), image.get());
        EXPECT_EQ(logged.size(), 1u);
    }
}

TEST_F(LensChainTest, IdentityInputsReproduceTheImage) {
    // Off the origin, so the placements use the extent.
    FLImageRef image = texture(64, 48)->transformed(dravik::Affine::translation(7, -5));
    const FLRect e = image->extent();
    struct Case {
        const char* what;
        std::function<bk::Ref<FLFilter>()> make;
    } cases[] = {
        {"radial all ones", [] {
             bk::Ref<FLFilter> f = makeFilter<RAWRadialLensCorrection>();
             f->setValue(vec(ones(51)).get(), "inputScales");
             f->setValue(num(1).get(), "inputLDCExecuteFlags");
             return f;
         }},
        {"radial draft", [] {
             bk::Ref<FLFilter> f = makeFilter<RAWRadialLensCorrection>();
             f->setValue(num(1).get(), "inputLDCExecuteFlags");
             f->setValue(num(1).get(), "inputDraftMode");
             return f;
         }},
        {"RB all ones", [] { return bk::Ref<FLFilter>(makeFilter<RAWRadialLensCorrectionRB>()); }},
        {"DNG defaults", [] { return bk::Ref<FLFilter>(makeFilter<RAWLensCorrectionDNG>()); }},
        {"simple all ones", [] { return bk::Ref<FLFilter>(makeFilter<RAWSimpleLensCorrectionFilter>()); }},
        {"distortion identity grid", [] {
             bk::Ref<FLFilter> f = makeFilter<RAWLensCorrectionDistortionFilter>();
             f->setValue(floats(identityGrid(5, 7, 1)).get(), "inputDistortionMap");
             f->setValue(num(5).get(), "inputDistortionMapWidth");
             f->setValue(num(7).get(), "inputDistortionMapHeight");
             return f;
         }},
        {"lateral CA identity grid", [] {
             bk::Ref<FLFilter> f = makeFilter<RAWLensCorrectionLateralCAFilter>();
             f->setValue(floats(identityGrid(6, 4, 2)).get(), "inputLateralCAMap");
             f->setValue(num(6).get(), "inputLateralCAMapWidth");
             f->setValue(num(4).get(), "inputLateralCAMapHeight");
             f->setValue(num(1).get(), "inputLateralCAAmount");
             return f;
         }},
        {"vignette gains 1", [] {
             bk::Ref<FLFilter> f = makeFilter<RAWLensCorrectionVignetteFilter>();
             f->setValue(floats({1, 1, 1}).get(), "inputVignetteTable");
             return f;
         }},
    };
    for (const Case& c : cases) {
        bk::Ref<FLFilter> f = c.make();
        f->setValue(image.get(), kFLInputImageKey);
        f->setValue(static_cast<const bk::Object*>(linearSRGBColorSpace()), "inputColorSpace");
        FLImageRef out = f->outputImage();
        ASSERT_TRUE(out) << c.what;
        EXPECT_NE(out.get(), image.get()) << c.what;
        EXPECT_EQ(out->extent(), e) << c.what;
        // One half-float step of values below 1.
        expectSameImage(out.get(), image.get(), e, 1.0 / 2048, c.what);
    }
    EXPECT_TRUE(logged.empty());
}

// The source of an output pixel, measured on ramps: red and green are x and y about (x0, y0) over 64.
dravik::Point measuredSource(FLFilter& filter, double px, double py, double x0, double y0, size_t w, size_t h) {
    FLImageRef ramp = filtertest::floatImage(w, h, [&](size_t x, size_t y) { return RGBA{(x + 0.5 - x0) / 64, (y + 0.5 - y0) / 64, 0, 1}; });
    filter.setValue(ramp.get(), kFLInputImageKey);
    const std::vector<RGBA> got = filtertest::renderArea(filter.outputImage().get(), FLRect::make(std::floor(px), std::floor(py), 1, 1));
    if (got.size() != 1) return {};
    return {x0 + 64 * got[0].r, y0 + 64 * got[0].g};
}

TEST_F(LensChainTest, RadialTableLookup) {
    // 51 values with a step at index 25: radius 0.5 (half-way to a corner) reads value 25.
    std::vector<double> table = ones(51);
    table[25] = 1.0625;
    bk::Ref<RAWRadialLensCorrection> f = makeFilter<RAWRadialLensCorrection>();
    f->setValue(vec(table).get(), "inputScales");
    f->setValue(num(1).get(), "inputLDCExecuteFlags");
    // 600 x 800: centre (300, 400), half diagonal 500; pixel (549, 400) at radius 0.499.
    struct Case {
        double px, py;
    } cases[] = {{549.5, 400.5}, {300.5 + 150, 400.5 + 200}, {300.5 - 125, 400.5 - 216}, {310.5, 410.5}};
    for (const Case& c : cases) {
        const double dx = c.px - 300, dy = c.py - 400, r = std::hypot(dx, dy) / 500 * 50;
        const double lo = std::floor(r), t = r - lo;
        const double R = (1 - t) * table[size_t(lo)] + t * table[size_t(lo) + 1];
        const double ex = 300 + R * dx, ey = 400 + R * dy;
        const dravik::Point got = measuredSource(*f, c.px, c.py, std::round(ex), std::round(ey), 600, 800);
        EXPECT_NEAR(got.x, ex, 0.01) << c.px << ", " << c.py;
        EXPECT_NEAR(got.y, ey, 0.01) << c.px << ", " << c.py;
    }
}

TEST_F(LensChainTest, DNGGeometryAndModel) {
    struct Case {
        FLRect extent;
        double fx, fy, cx, cy, m;
    } cases[] = {
        {FLRect::make(0, 0, 4000, 3000), 0.5, 0.5, 2000, 1500, 2500},
        {FLRect::make(0, 0, 4000, 3000), 0, 0, 0, 0, 5000},
        {FLRect::make(100, 50, 400, 300), 0.5, 0.5, 300, 200, 250},
        {FLRect::make(0, 0, 4000, 3000), std::nan(""), 0.5, std::nan(""), 1500, std::nan("")},
    };
    for (const Case& c : cases) {
        float cx, cy;
        double m;
        RAWLensCorrectionDNG::geometry(c.extent, c.fx, c.fy, cx, cy, m);
        if (std::isnan(c.cx)) {
            EXPECT_TRUE(std::isnan(cx));
            continue;
        }
        EXPECT_EQ(cx, c.cx);
        EXPECT_EQ(cy, c.cy);
        EXPECT_DOUBLE_EQ(m, c.m);
    }
    // Tangential terms alone move the image; the filter samples where mapPoint says.
    bk::Ref<RAWLensCorrectionDNG> f = makeFilter<RAWLensCorrectionDNG>();
    f->setValue(vec({1, 0, 0, 0}).get(), "inputKr");
    f->setValue(vec({0.01, -0.02}).get(), "inputKt");
    f->setValue(vec({0.3, 0.6}).get(), "inputCenter");
    float cx, cy;
    double m;
    RAWLensCorrectionDNG::geometry(FLRect::make(0, 0, 600, 400), 0.3, 0.6, cx, cy, m);
    auto info = bk::Dictionary::create({{"Kr", vec({1, 0, 0, 0}).get()}, {"Kt", vec({0.01, -0.02}).get()},
                                        {"c", vec({cx, cy}).get()}, {"m", num(m).get()}});
    for (const dravik::Point p : {dravik::Point{10.5, 20.5}, dravik::Point{590.5, 390.5}, dravik::Point{300.5, 100.5}}) {
        const dravik::Point q = RAWLensCorrectionDNG::mapPoint(p, info.get());
        EXPECT_GT(std::hypot(q.x - p.x, q.y - p.y), 0.05);
        const dravik::Point got = measuredSource(*f, p.x, p.y, std::round(q.x), std::round(q.y), 600, 400);
        EXPECT_NEAR(got.x, q.x, 0.01);
        EXPECT_NEAR(got.y, q.y, 0.01);
    }
    // Models that map every point to the centre still leave room for the reads around it.
    auto zero = bk::Dictionary::create({{"Kr", vec({0, 0, 0, 0}).get()}, {"Kt", vec({0, 0}).get()},
                                        {"c", vec({300.25, 200.5}).get()}, {"m", num(360).get()}});
    EXPECT_TRUE(RAWLensCorrectionDNG::regionOf(0, FLRect::make(10, 10, 50, 40), zero.get()).containsRect(FLRect::make(298, 198, 5, 5)));
    EXPECT_TRUE(RAWRadialLensCorrection::regionOfImage(FLRect::make(10, 10, 50, 40), std::vector<double>(5, 0.0), 300.25f, 200.5f, 0.003f)
                    .containsRect(FLRect::make(298, 198, 5, 5)));
    // Vectors of the wrong type or length: a log line and the input.
    FLImageRef image = texture(20, 10);
    struct Bad {
        const char* key;
        bk::Ref<bk::Object> value;
        const char* log;
    } bad[] = {
        {"inputKr", vec({1, 0, 0}), "LensCorrectionFilter inputKr must be an FLVector of 4 finite numbers."},
        {"inputKr", num(1), "LensCorrectionFilter inputKr must be an FLVector of 4 finite numbers."},
        {"inputKr", vec({1, std::nan(""), 0, 0}), "LensCorrectionFilter inputKr must be an FLVector of 4 finite numbers."},
        {"inputKt", vec({1}), "LensCorrectionFilter inputKt must be an FLVector of 2 to 4 finite numbers."},
        {"inputKt", vec({0, 1e300}), "LensCorrectionFilter inputKt must be an FLVector of 2 to 4 finite numbers."},
        {"inputCenter", vec({0.5, 0.5, 0.5}), "LensCorrectionFilter inputCenter must be an FLVector of 2 finite numbers."},
        {"inputCenter", vec({std::nan(""), 0.5}), "LensCorrectionFilter inputCenter must be an FLVector of 2 finite numbers."},
    };
    for (const Bad& b : bad) {
        logged.clear();
        bk::Ref<RAWLensCorrectionDNG> g = makeFilter<RAWLensCorrectionDNG>();
        g->setValue(image.get(), kFLInputImageKey);
        g->setValue(b.value.get(), b.key);
        EXPECT_EQ(g->outputImage().get(), image.get()) << b.key;
        EXPECT_EQ(logged, std::vector<std::string>{b.log});
    }
}

TEST_F(LensChainTest, SimpleCurve) {
    const FLRect e = FLRect::make(0, 0, 600, 400);
    simpleLensCurve_s c;
    // All ones: every segment is R = r.
    const double identity[4] = {1, 1, 1, 1};
    ASSERT_TRUE(RAWSimpleLensCorrectionFilter::buildCurve(e, identity, c));
    for (auto& k : c.coeffs) {
        EXPECT_NEAR(k[0], 0, 1e-5);
        EXPECT_NEAR(k[1], 0, 1e-5);
        EXPECT_NEAR(k[2], 1, 1e-5);
        EXPECT_NEAR(k[3], 0, 1e-6);
    }
    // Scales above 1 act as 1, except at half the minor radius.
    const double high[4] = {2.0, 1.5, 3.0, 1.2};
    ASSERT_TRUE(RAWSimpleLensCorrectionFilter::buildCurve(e, high, c));
    EXPECT_FLOAT_EQ(c.y[1], 2.0f * c.x[1]);
    EXPECT_FLOAT_EQ(c.y[2], c.x[2]);
    EXPECT_FLOAT_EQ(c.y[3], c.x[3]);
    EXPECT_FLOAT_EQ(c.y[4], 1.0f);
    // The limits: tangents at or below R = r beside the minor, major and corner radii.
    for (const auto& s : std::vector<std::array<double, 4>>{{2.0, 1.5, 3.0, 1.2}, {0.9, 0.95, 0.97, 0.99}, {1.1, 0.9, 1, 0.8}}) {
        ASSERT_TRUE(RAWSimpleLensCorrectionFilter::buildCurve(e, s.data(), c));
        EXPECT_LE(c.y[2] + 0.001f * c.slope[2], c.x[2] + 0.001f + 1e-6f);
        EXPECT_LE(c.y[3] + 0.001f * c.slope[3], c.x[3] + 0.001f + 1e-6f);
        EXPECT_LE(c.y[3] - 0.001f * c.slope[3], c.x[3] - 0.001f + 1e-6f);
        EXPECT_LE(c.y[4] - 0.001f * c.slope[4], 0.999f + 1e-6f);
        // The segments meet at the knots.
        for (int k = 1; k < 4; ++k) {
            const double x = c.x[k];
            auto at = [&](int seg) { return ((c.coeffs[seg][0] * x + c.coeffs[seg][1]) * x + c.coeffs[seg][2]) * x + c.coeffs[seg][3]; };
            EXPECT_NEAR(at(k - 1), c.y[k], 1e-5);
            EXPECT_NEAR(at(k), c.y[k], 1e-5);
        }
    }
    // A square extent merges the minor and major radius: a finite curve through the remaining knots.
    const double squareScales[4] = {0.98, 0.97, 0.9, 0.95};
    ASSERT_TRUE(RAWSimpleLensCorrectionFilter::buildCurve(FLRect::make(0, 0, 500, 500), squareScales, c));
    for (auto& k : c.coeffs)
        for (double v : k) EXPECT_TRUE(std::isfinite(v));
    EXPECT_FALSE(RAWSimpleLensCorrectionFilter::buildCurve(FLRect::make(0, 0, 0, 500), squareScales, c));
}

TEST_F(LensChainTest, SimpleFilterOutputs) {
    FLImageRef image = texture(500, 500);
    bk::Ref<RAWSimpleLensCorrectionFilter> f = makeFilter<RAWSimpleLensCorrectionFilter>();
    f->setValue(image.get(), kFLInputImageKey);
    f->setValue(num(0.97).get(), "inputDistortionScaleMinorRadius");
    f->setValue(num(0.93).get(), "inputDistortionScaleMaxRadius");
    f->setValue(num(35).get(), "inputFocalLength");
    ::testing::internal::CaptureStdout();
    FLImageRef a = f->outputImage(), b = f->outputImage();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->extent(), image->extent());
    ASSERT_EQ(kLogging, 0);
    // One line per output image: focal length first, the four scales as used last.
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) lines.push_back(out.substr(start, end - start));
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_EQ(lines[0].rfind("35, array(0.0, ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(") <!-- 1.0000 0.9700 1.0000 0.9300 -->"), std::string::npos) << lines[0];
    // The square input renders finite pixels.
    for (const RGBA& p : filtertest::renderArea(a.get(), FLRect::make(0, 0, 500, 3))) EXPECT_TRUE(std::isfinite(p.r));
    // Ratios that are not numbers: a log line and the input.
    logged.clear();
    f->setValue(num(std::nan("")).get(), "inputDistortionScaleHalfMinorRadius");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(f->outputImage().get(), image.get());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(logged.size(), 1u);
    // Below r = 0.001 a point maps onto itself.
    simpleLensCurve_s c;
    const double s[4] = {0.9, 0.9, 0.9, 0.9};
    ASSERT_TRUE(RAWSimpleLensCorrectionFilter::buildCurve(FLRect::make(0, 0, 600, 400), s, c));
    auto info = bk::Dictionary::create({{"parms", vec({300, 200, 2 / std::hypot(600.0, 400.0), 1}).get()},
                                        {"bps", vec({c.breaks[0], c.breaks[1], c.breaks[2], 1}).get()},
                                        {"bc1", FLVector::create(c.coeffs[0], 4).get()}, {"bc2", FLVector::create(c.coeffs[1], 4).get()},
                                        {"bc3", FLVector::create(c.coeffs[2], 4).get()}, {"bc4", FLVector::create(c.coeffs[3], 4).get()}});
    const dravik::Point near = RAWSimpleLensCorrectionFilter::mapPoint({300.1, 200.1}, info.get());
    EXPECT_EQ(near.x, 300.1);
    EXPECT_EQ(near.y, 200.1);
    const dravik::Point far = RAWSimpleLensCorrectionFilter::mapPoint({500, 300}, info.get());
    EXPECT_LT(std::hypot(far.x - 300, far.y - 200), std::hypot(200.0, 100.0));
}

TEST_F(LensChainTest, MapFilterAmountsAndChecks) {
    FLImageRef image = texture(32, 24);
    const RGBA p0 = filtertest::renderArea(image.get(), FLRect::make(0, 0, 1, 1))[0];
    // Amounts: 0 and 0.0009 pass the input; 0.5 blends half-way; 2.0 counts as 1.
    struct Amount {
        double amount;
        bool passes;
        double gainAtCorner;  // of a table (2, 2): gain 2 everywhere
    } amounts[] = {{0, true, 1}, {0.0009, true, 1}, {0.5, false, 1.5}, {2.0, false, 2}, {std::nan(""), true, 1}};
    for (const Amount& a : amounts) {
        bk::Ref<RAWLensCorrectionVignetteFilter> v = makeFilter<RAWLensCorrectionVignetteFilter>();
        v->setValue(image.get(), kFLInputImageKey);
        v->setValue(floats({2, 2}).get(), "inputVignetteTable");
        v->setValue(num(a.amount).get(), "inputVignetteAmount");
        FLImageRef out = v->outputImage();
        EXPECT_EQ(out.get() == image.get(), a.passes) << a.amount;
        const RGBA p = filtertest::renderArea(out.get(), FLRect::make(0, 0, 1, 1))[0];
        EXPECT_NEAR(p.r, p0.r * a.gainAtCorner, 2e-3) << a.amount;
        EXPECT_EQ(p.a, 1);
    }
    // A table of one value: radius scale 0, the same gain everywhere.
    bk::Ref<RAWLensCorrectionVignetteFilter> one = makeFilter<RAWLensCorrectionVignetteFilter>();
    one->setValue(image.get(), kFLInputImageKey);
    one->setValue(floats({1.5}).get(), "inputVignetteTable");
    const std::vector<RGBA> gained = filtertest::renderArea(one->outputImage().get(), FLRect::make(0, 0, 32, 24)),
                            plain = filtertest::renderArea(image.get(), FLRect::make(0, 0, 32, 24));
    ASSERT_EQ(gained.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) EXPECT_NEAR(gained[i].g, 1.5 * plain[i].g, 2e-3) << i;
    // The map's region is the whole table.
    auto width = num(7.0f);
    EXPECT_EQ(RAWLensCorrectionVignetteFilter::regionOf(1, FLRect::make(100, 100, 5, 5), width.get()), FLRect::make(0, 0, 7, 1));
    EXPECT_EQ(RAWLensCorrectionVignetteFilter::regionOf(0, FLRect::make(100, 100, 5, 5), width.get()), FLRect::make(100, 100, 5, 5));

    // Checks in order: size before the data, then type, then length.
    struct Grid {
        bool lateral;
        double w, h;
        bk::Ref<bk::Object> data;
        const char* log;
    } grids[] = {
        {true, 3, 10, num(1), "LensCorrectionFilter inputLateralCAMapWidth/Height must be greater than 3."},
        {false, 10, 3, num(1), "LensCorrectionFilter inputDistortionMapWidth/Height must be greater than 3."},
        {true, 4, 4, num(1), "LensCorrectionFilter inputLateralCAMap must be of type MWData."},
        {true, 4, 4, bk::Data::create(std::vector<uint8_t>(16 * 16 - 1).data(), 16 * 16 - 1),
         "LensCorrectionFilter inputLateralCAMap is not of the expected length."},
        {false, 4, 4, floats(identityGrid(4, 4, 2)), "LensCorrectionFilter inputDistortionMap is not of the expected length."},
        {true, 4, 4, floats(identityGrid(4, 4, 2)), nullptr},
        {false, 4, 4, floats(identityGrid(4, 4, 1)), nullptr},
        {false, 4, 4, floats(std::vector<float>(32, std::nanf(""))), "LensCorrectionFilter inputDistortionMap must hold finite values."},
        {true, 65536, 65536, floats(identityGrid(4, 4, 2)), "LensCorrectionFilter inputLateralCAMap is not of the expected length."},
        {true, 4e12, 4, floats(identityGrid(4, 4, 2)), "LensCorrectionFilter inputLateralCAMap is not of the expected length."},
    };
    for (const Grid& g : grids) {
        logged.clear();
        bk::Ref<FLFilter> f = g.lateral ? bk::Ref<FLFilter>(makeFilter<RAWLensCorrectionLateralCAFilter>())
                                        : bk::Ref<FLFilter>(makeFilter<RAWLensCorrectionDistortionFilter>());
        const std::string key = g.lateral ? "inputLateralCAMap" : "inputDistortionMap";
        f->setValue(image.get(), kFLInputImageKey);
        f->setValue(g.data.get(), key);
        f->setValue(num(g.w).get(), key + "Width");
        f->setValue(num(g.h).get(), key + "Height");
        f->setValue(num(1).get(), g.lateral ? "inputLateralCAAmount" : "inputDistortionAmount");
        FLImageRef out = f->outputImage();
        EXPECT_EQ(out.get() == image.get(), g.log != nullptr) << key << " " << g.w << " x " << g.h;
        EXPECT_EQ(logged, g.log ? std::vector<std::string>{g.log} : std::vector<std::string>{}) << key;
    }
    // Tables under 4 bytes: a log line and the input.
    logged.clear();
    bk::Ref<RAWLensCorrectionVignetteFilter> tiny = makeFilter<RAWLensCorrectionVignetteFilter>();
    tiny->setValue(image.get(), kFLInputImageKey);
    tiny->setValue(bk::Data::create("abc", 3).get(), "inputVignetteTable");
    EXPECT_EQ(tiny->outputImage().get(), image.get());
    EXPECT_EQ(logged, std::vector<std::string>{"LensCorrectionFilter inputVignetteTable must hold at least one value."});
}

// A grid that shifts every source by (dx, dy) in normalised units.
std::vector<float> shiftedGrid(uint32_t w, uint32_t h, size_t pairs, float dx, float dy) {
    std::vector<float> g = identityGrid(w, h, pairs);
    for (size_t i = 0; i < g.size(); i += 2) g[i] += dx, g[i + 1] += dy;
    return g;
}

TEST_F(LensChainTest, GridsArePlacedOverTheExtent) {
    // A ramp off the origin; a grid shifting sources by 0.1 x half the width: 8 px right at amount 1,
    // 4 px at 0.5, and 8 px at 2.0 (the kernel takes the limited amount).
    const double x0 = 40, y0 = -30;
    FLImageRef ramp =
        filtertest::floatImage(160, 120, [](size_t x, size_t y) { return RGBA{(x + 0.5) / 256, (y + 0.5) / 256, 0.25, 1}; })
            ->transformed(dravik::Affine::translation(x0, y0));
    struct Case {
        bool lateral;
        double amount, shift;
    } cases[] = {{false, 1, 8}, {false, 0.5, 4}, {false, 2.0, 8}, {true, 1, 8}, {true, 2.0, 8}};
    for (const Case& c : cases) {
        bk::Ref<FLFilter> f = c.lateral ? bk::Ref<FLFilter>(makeFilter<RAWLensCorrectionLateralCAFilter>())
                                        : bk::Ref<FLFilter>(makeFilter<RAWLensCorrectionDistortionFilter>());
        const std::string key = c.lateral ? "inputLateralCAMap" : "inputDistortionMap";
        f->setValue(ramp.get(), kFLInputImageKey);
        f->setValue(floats(shiftedGrid(9, 7, c.lateral ? 2 : 1, 0.1f, 0)).get(), key);
        f->setValue(num(9).get(), key + "Width");
        f->setValue(num(7).get(), key + "Height");
        f->setValue(num(c.amount).get(), c.lateral ? "inputLateralCAAmount" : "inputDistortionAmount");
        const FLRect area = FLRect::make(x0 + 60, y0 + 50, 4, 3);
        const std::vector<RGBA> got = filtertest::renderArea(f->outputImage().get(), area);
        ASSERT_EQ(got.size(), 12u);
        for (size_t i = 0; i < got.size(); ++i) {
            const double lx = 60 + double(i % 4) + 0.5, ly = 50 + double(i / 4) + 0.5;
            EXPECT_NEAR(got[i].r * 256, lx + c.shift, 0.02) << key << " " << c.amount;
            EXPECT_NEAR(got[i].g * 256, ly, 0.02) << key;
        }
        // The region rule follows the same placement.
        EXPECT_TRUE(logged.empty());
    }
}

TEST_F(LensChainTest, LateralCAMapIsCopied) {
    FLImageRef image = texture(32, 24);
    std::vector<float> grid = identityGrid(4, 4, 2);
    bk::Ref<bk::Data> data = bk::Data::createNoCopy(grid.data(), grid.size() * sizeof(float));
    bk::Ref<RAWLensCorrectionLateralCAFilter> f = makeFilter<RAWLensCorrectionLateralCAFilter>();
    f->setValue(image.get(), kFLInputImageKey);
    f->setValue(data.get(), "inputLateralCAMap");
    f->setValue(num(4).get(), "inputLateralCAMapWidth");
    f->setValue(num(4).get(), "inputLateralCAMapHeight");
    const std::vector<float> before = renderBits(f->outputImage().get(), FLRect::make(0, 0, 32, 24));
    for (float& v : grid) v = 5;  // the caller changes its bytes
    EXPECT_EQ(renderBits(f->outputImage().get(), FLRect::make(0, 0, 32, 24)), before);
}

TEST_F(LensChainTest, VignetteTable) {
    FLImageRef flat = FLImage::filled({0.25f, 0.5f, 0.125f, 1})->cropped(FLRect::make(0, 0, 400, 300));
    auto table = [&](std::vector<float> v, double n) {
        bk::Ref<RAWVignetteTable> f = makeFilter<RAWVignetteTable>();
        f->setValue(flat.get(), kFLInputImageKey);
        f->setValue(floats(v).get(), "inputVignetteTableData");
        f->setValue(num(n).get(), "inputVignetteTableDataSize");
        return f;
    };
    // (1, 2): 1.5 half-way to the corners, 2.0 at them; centre 1.
    bk::Ref<RAWVignetteTable> f = table({1, 2}, 2);
    FLImageRef out = f->outputImage();
    // Pixel (299, 224) has its centre at (299.5, 224.5), half-way from (200, 150) to (399, 299).
    struct Probe {
        double x, y, gain;
    } probes[] = {{199, 149, 1.0028}, {299, 224, 1.5}, {399, 299, 2.0}, {0, 0, 2.0}};
    for (const Probe& p : probes) {
        const RGBA got = filtertest::renderArea(out.get(), FLRect::make(p.x, p.y, 1, 1))[0];
        const double r = std::hypot(p.x + 0.5 - 200, p.y + 0.5 - 150) / 250, want = 1 + r;
        EXPECT_NEAR(got.g / 0.5, want, 2e-3) << p.x;
        EXPECT_NEAR(want, p.gain, 5e-3);
        EXPECT_EQ(got.a, 1);
    }
    // n = 1: value 0 everywhere.
    const RGBA single = filtertest::renderArea(table({3, 9}, 1)->outputImage().get(), FLRect::make(399, 299, 1, 1))[0];
    EXPECT_NEAR(single.r, 0.75, 1e-3);
    // Shorter data than the size, no data, or no size: the input, logged when the data is short.
    const std::string shortMessage = "RAWVignetteTable disabled because inputVignetteTableData holds fewer than inputVignetteTableDataSize values";
    struct Bad {
        std::vector<float> values;
        double n;
        bool logs;
    } bad[] = {{{1, 2}, 3, true}, {{}, 1, true}, {{1, 2}, 0, false}, {{1, 2}, -4, false}, {{1, std::nanf("")}, 2, true}};
    for (const Bad& b : bad) {
        logged.clear();
        EXPECT_EQ(table(b.values, b.n)->outputImage().get(), flat.get()) << b.n;
        EXPECT_EQ(logged.size(), b.logs ? 1u : 0u) << b.n;
        if (b.logs && b.values.size() < size_t(b.n)) {
            EXPECT_EQ(logged, std::vector<std::string>{shortMessage});
        }
    }
    // A new size rebuilds the map.
    f->setValue(num(1).get(), "inputVignetteTableDataSize");
    EXPECT_NEAR(filtertest::renderArea(f->outputImage().get(), FLRect::make(399, 299, 1, 1))[0].g, 0.5, 1e-3);
}

// Filters over a provider image whose regions the tests check.
struct RegionCase {
    const char* what;
    std::function<bk::Ref<FLFilter>()> make;
    // The source positions of an output position, and how far the kernel reads around each.
    std::function<std::vector<dravik::Point>(const FLFilter&, dravik::Point, const FLRect&)> sources;
    double reach;
};

std::vector<RegionCase> regionCases() {
    std::vector<double> barrel(51);
    for (size_t i = 0; i < 51; ++i) barrel[i] = 1 + 0.04 * std::pow(i / 50.0, 2);
    auto radialSources = [barrel](const FLFilter&, dravik::Point p, const FLRect& e) {
        const double cx = e.x + e.width / 2, cy = e.y + e.height / 2, s = 2 / std::hypot(e.width, e.height);
        const double r = std::min(std::hypot(p.x - cx, p.y - cy) * s, 0.99999) * 50, lo = std::floor(r);
        auto h = [](double v) { return double(vecHalfToFloat(vecFloatToHalf(float(v)))); };
        const double R = (1 - (r - lo)) * h(barrel[size_t(lo)]) + (r - lo) * h(barrel[std::min<size_t>(size_t(lo) + 1, 50)]);
        return std::vector<dravik::Point>{{cx + R * (p.x - cx), cy + R * (p.y - cy)}};
    };
    auto dngSources = [](const FLFilter&, dravik::Point p, const FLRect& e) {
        float cx, cy;
        double m;
        RAWLensCorrectionDNG::geometry(e, 0.3, 0.6, cx, cy, m);
        auto info = bk::Dictionary::create({{"Kr", vec({1.02, 0.05, -0.01, 0.003}).get()}, {"Kt", vec({0.004, -0.003}).get()},
                                            {"c", vec({cx, cy}).get()}, {"m", num(m).get()}});
        return std::vector<dravik::Point>{RAWLensCorrectionDNG::mapPoint(p, info.get())};
    };
    return {
        {"radial barrel", [barrel] {
             bk::Ref<FLFilter> f = makeFilter<RAWRadialLensCorrection>();
             f->setValue(vec(barrel).get(), "inputScales");
             f->setValue(num(1).get(), "inputLDCExecuteFlags");
             return f;
         }, radialSources, 2},
        {"DNG", [] {
             bk::Ref<FLFilter> f = makeFilter<RAWLensCorrectionDNG>();
             f->setValue(vec({1.02, 0.05, -0.01, 0.003}).get(), "inputKr");
             f->setValue(vec({0.004, -0.003}).get(), "inputKt");
             f->setValue(vec({0.3, 0.6}).get(), "inputCenter");
             return f;
         }, dngSources, 2},
        {"distortion grid", [] {
             bk::Ref<FLFilter> f = makeFilter<RAWLensCorrectionDistortionFilter>();
             std::vector<float> g = identityGrid(6, 5, 1);
             for (size_t i = 0; i < g.size(); i += 2) g[i] *= 0.97f, g[i + 1] *= 1.02f;
             f->setValue(floats(g).get(), "inputDistortionMap");
             f->setValue(num(6).get(), "inputDistortionMapWidth");
             f->setValue(num(5).get(), "inputDistortionMapHeight");
             return f;
         }, nullptr, 1},
    };
}

TEST_F(LensChainTest, RegionsHoldEveryRead) {
    auto provider = std::make_shared<LoggingProvider>(900, 700);
    // Rows of 64 pixels per provider call.
    auto options = bk::Dictionary::create({{kFLImageProviderTileSize, num(64).get()}});
    FLImageRef image = FLImage::fromProvider(provider, 900, 700, kFLFormatRGBAf, nullptr, options.get());
    const FLRect e = image->extent();
    std::mt19937 rng(47);
    for (const RegionCase& c : regionCases()) {
        bk::Ref<FLFilter> f = c.make();
        f->setValue(image.get(), kFLInputImageKey);
        FLImageRef out = f->outputImage();
        ASSERT_NE(out.get(), image.get()) << c.what;
        for (int trial = 0; trial < 12; ++trial) {
            const double w = 1 + double(rng() % 512), h = 1 + double(rng() % 512);
            const FLRect dest = FLRect::make(double(rng() % 900) - std::floor(w / 2), double(rng() % 700) - std::floor(h / 2), w, h).intersection(e);
            if (dest.isEmpty()) continue;
            provider->clear();
            renderBits(out.get(), dest);
            FLRect asked = FLRect::null();
            for (const FLRect& r : provider->asked()) asked = asked.unionWith(r);
            if (!c.sources) continue;
            // Each source position read, its bicubic stencil held inside the extent, lies in what was asked.
            for (double y = dest.y + 0.5; y < dest.maxY(); y += std::max(1.0, std::floor(dest.height / 16)))
                for (double x = dest.x + 0.5; x < dest.maxX(); x += std::max(1.0, std::floor(dest.width / 16)))
                    for (const dravik::Point& s : c.sources(*f, {x, y}, e)) {
                        const double lo_x = std::clamp(std::floor(s.x - 0.5) - 1, 0.0, 899.0), hi_x = std::clamp(std::floor(s.x - 0.5) + 2, 0.0, 899.0);
                        const double lo_y = std::clamp(std::floor(s.y - 0.5) - 1, 0.0, 699.0), hi_y = std::clamp(std::floor(s.y - 0.5) + 2, 0.0, 699.0);
                        ASSERT_TRUE(asked.containsRect(FLRect::make(lo_x, lo_y, hi_x - lo_x + 1, hi_y - lo_y + 1)))
                            << c.what << " dest (" << dest.x << ", " << dest.y << ", " << dest.width << ", " << dest.height << ") at (" << x
                            << ", " << y << ") reads (" << s.x << ", " << s.y << ")";
                    }
        }
    }
}

TEST_F(LensChainTest, TilesRenderLikeOnePiece) {
    // A provider image: its pixels exist only where the regions ask for them.
    FLImageRef image = FLImage::fromProvider(std::make_shared<LoggingProvider>(300, 200), 300, 200, kFLFormatRGBAf, nullptr, nullptr);
    const FLRect e = image->extent();
    for (const RegionCase& c : regionCases()) {
        bk::Ref<FLFilter> f = c.make();
        f->setValue(image.get(), kFLInputImageKey);
        FLImageRef out = f->outputImage();
        const std::vector<float> whole = renderBits(out.get(), e);
        // 2 x 2 tiles of uneven sizes.
        const double sx = 137, sy = 91;
        const FLRect tiles[4] = {FLRect::make(0, 0, sx, sy), FLRect::make(sx, 0, 300 - sx, sy), FLRect::make(0, sy, sx, 200 - sy),
                                 FLRect::make(sx, sy, 300 - sx, 200 - sy)};
        for (const FLRect& t : tiles) {
            const std::vector<float> part = renderBits(out.get(), t);
            size_t differ = 0;
            for (size_t row = 0; row < size_t(t.height); ++row)
                for (size_t x = 0; x < size_t(t.width); ++x) {
                    // Bitmap rows are top-down: tile row 0 is image row maxY - 1.
                    const size_t wholeRow = size_t(200 - (t.maxY() - row));
                    for (size_t k = 0; k < 4; ++k)
                        differ += part[4 * (row * size_t(t.width) + x) + k] != whole[4 * (wholeRow * 300 + size_t(t.x) + x) + k];
                }
            EXPECT_EQ(differ, 0u) << c.what << " tile at (" << t.x << ", " << t.y << ")";
        }
    }
}

}  // namespace
