// The chain's lens filters against numpy warps of the same images (lens/tests/chain_reference.py).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "lens/tests/LensChainTestSupport.h"
#include "lens/tests/LensTestSupport.h"

namespace {

using namespace lenschaintest;
using filtertest::RGBA;

constexpr size_t kW = 384, kH = 256, kSpacing = 24;

std::string words(const std::vector<double>& values) {
    std::string s;
    for (double v : values) s += " " + lenstest::number(v);
    return s;
}

class ChainNumpyTest : public filtertest::FilterTest {
protected:
    // Renders filter over image, hands both to the script and answers the value after key.
    double compare(FLFilter& filter, const FLImage* image, const std::string& mode, const std::string& kind, const std::string& key,
                   std::string* output = nullptr) {
        filter.setValue(image, kFLInputImageKey);
        FLImageRef out = filter.outputImage();
        EXPECT_TRUE(out && out.get() != image);
        const FLRect e = FLRect::make(0, 0, kW, kH);
        numpy.write("in.bin", rgbFloats(filtertest::renderArea(image, e)));
        numpy.write("out.bin", rgbFloats(filtertest::renderArea(out.get(), e)));
        std::string arguments = mode + " " + std::to_string(kW) + " " + std::to_string(kH) + " ";
        if (mode == "dots") arguments += std::to_string(kSpacing) + " ";
        arguments += numpy.path("in.bin") + " " + numpy.path("out.bin") + " " + kind;
        return numpy.run(arguments, key, output, "chain_reference.py");
    }
    lenstest::NumpyReference numpy;
};

std::vector<double> table(std::function<double(double)> f, size_t n = 51) {
    std::vector<double> t(n);
    for (size_t i = 0; i < n; ++i) t[i] = f(double(i) / double(n - 1));
    return t;
}

TEST_F(ChainNumpyTest, WarpsMoveDotsAsNumpy) {
    LENS_REQUIRE_NUMPY();
    FLImageRef dots = dotImage(kW, kH, kSpacing);
    const std::vector<double> barrel = table([](double r) { return 1 + 0.05 * r * r; });
    const std::vector<double> pincushion = table([](double r) { return 1 - 0.04 * r * r + 0.01 * r * r * r * r; });
    const std::vector<double> red = table([](double r) { return 1 + 0.004 * r * r; }, 21);
    const std::vector<double> blue = table([](double r) { return 1 - 0.003 * r; }, 21);

    std::vector<float> dist = identityGrid(9, 7, 1), lca = identityGrid(8, 6, 2);
    for (size_t i = 0; i < dist.size(); i += 2) {
        const float x = dist[i], y = dist[i + 1], r2 = x * x + y * y;
        dist[i] = x * (1 + 0.03f * r2), dist[i + 1] = y * (1 + 0.03f * r2);
    }
    for (size_t i = 0; i < lca.size(); i += 4) lca[i] *= 1.004f, lca[i + 1] *= 1.004f, lca[i + 2] *= 0.997f, lca[i + 3] *= 0.997f;
    numpy.write("dist.bin", std::vector<uint8_t>(reinterpret_cast<uint8_t*>(dist.data()), reinterpret_cast<uint8_t*>(dist.data() + dist.size())));
    numpy.write("lca.bin", std::vector<uint8_t>(reinterpret_cast<uint8_t*>(lca.data()), reinterpret_cast<uint8_t*>(lca.data() + lca.size())));

    simpleLensCurve_s curve;
    const double ratios[4] = {0.99, 0.97, 0.95, 0.93};
    ASSERT_TRUE(RAWSimpleLensCorrectionFilter::buildCurve(FLRect::make(0, 0, kW, kH), ratios, curve));
    std::vector<double> simple{curve.breaks[0], curve.breaks[1], curve.breaks[2]};
    for (const auto& k : curve.coeffs) simple.insert(simple.end(), k, k + 4);

    struct Case {
        const char* what;
        std::function<bk::Ref<FLFilter>()> make;
        std::string kind;
    } cases[] = {
        {"radial barrel", [&] {
             bk::Ref<FLFilter> f = makeFilter<RAWRadialLensCorrection>();
             f->setValue(vec(barrel).get(), "inputScales");
             f->setValue(num(1).get(), "inputLDCExecuteFlags");
             return f;
         }, "radial 51" + words(barrel)},
        {"radial pincushion", [&] {
             bk::Ref<FLFilter> f = makeFilter<RAWRadialLensCorrection>();
             f->setValue(vec(pincushion).get(), "inputScales");
             f->setValue(num(1).get(), "inputLDCExecuteFlags");
             return f;
         }, "radial 51" + words(pincushion)},
        {"RB tables", [&] {
             bk::Ref<FLFilter> f = makeFilter<RAWRadialLensCorrectionRB>();
             f->setValue(vec(red).get(), "inputScalesR");
             f->setValue(vec(blue).get(), "inputScalesB");
             return f;
         }, "rb 21" + words(red) + words(blue)},
        {"DNG tangential, centre (0.3, 0.6)", [&] {
             bk::Ref<FLFilter> f = makeFilter<RAWLensCorrectionDNG>();
             f->setValue(vec({1.0, 0.03, -0.01, 0.004}).get(), "inputKr");
             f->setValue(vec({0.002, -0.0015}).get(), "inputKt");
             f->setValue(vec({0.3, 0.6}).get(), "inputCenter");
             return f;
         }, "dng 1.0 0.03 -0.01 0.004 0.002 -0.0015 0.3 0.6"},
        {"four-ratio curve", [&] {
             bk::Ref<FLFilter> f = makeFilter<RAWSimpleLensCorrectionFilter>();
             const char* keys[4] = {"inputDistortionScaleHalfMinorRadius", "inputDistortionScaleMinorRadius",
                                    "inputDistortionScaleMajorRadius", "inputDistortionScaleMaxRadius"};
             for (int i = 0; i < 4; ++i) f->setValue(num(ratios[i]).get(), keys[i]);
             return f;
         }, "simple" + words(simple)},
        {"distortion grid", [&] {
             bk::Ref<FLFilter> f = makeFilter<RAWLensCorrectionDistortionFilter>();
             f->setValue(floats(dist).get(), "inputDistortionMap");
             f->setValue(num(9).get(), "inputDistortionMapWidth");
             f->setValue(num(7).get(), "inputDistortionMapHeight");
             return f;
         }, "dist 9 7 " + numpy.path("dist.bin") + " 1"},
        {"lateral-CA grid, amount 0.5", [&] {
             bk::Ref<FLFilter> f = makeFilter<RAWLensCorrectionLateralCAFilter>();
             f->setValue(floats(lca).get(), "inputLateralCAMap");
             f->setValue(num(8).get(), "inputLateralCAMapWidth");
             f->setValue(num(6).get(), "inputLateralCAMapHeight");
             f->setValue(num(0.5).get(), "inputLateralCAAmount");
             return f;
         }, "lca 8 6 " + numpy.path("lca.bin") + " 0.5"},
    };
    for (const Case& c : cases) {
        std::string out;
        bk::Ref<FLFilter> f = c.make();
        const double worst = compare(*f, dots.get(), "dots", c.kind, "maxerror", &out);
        EXPECT_LE(worst, 0.05) << c.what << "\n" << out;
        std::printf("%s: %s", c.what, out.c_str());
        EXPECT_TRUE(logged.empty()) << c.what;
    }
}

TEST_F(ChainNumpyTest, VignetteGainsAsNumpy) {
    LENS_REQUIRE_NUMPY();
    FLImageRef image = texture(kW, kH);
    const std::vector<float> gains{1.0f, 1.02f, 1.08f, 1.2f, 1.45f};
    std::vector<double> g(gains.begin(), gains.end());
    struct Case {
        const char* what;
        std::function<bk::Ref<FLFilter>()> make;
        std::string kind;
    } cases[] = {
        {"vignette table filter", [&] {
             bk::Ref<FLFilter> f = makeFilter<RAWVignetteTable>();
             f->setValue(floats(gains).get(), "inputVignetteTableData");
             f->setValue(num(5).get(), "inputVignetteTableDataSize");
             return f;
         }, "vtable 5" + words(g)},
        {"vignette map, amount 0.7", [&] {
             bk::Ref<FLFilter> f = makeFilter<RAWLensCorrectionVignetteFilter>();
             f->setValue(floats(gains).get(), "inputVignetteTable");
             f->setValue(num(0.7).get(), "inputVignetteAmount");
             return f;
         }, "vig 5" + words(g) + " 0.7"},
    };
    for (const Case& c : cases) {
        std::string out;
        bk::Ref<FLFilter> f = c.make();
        EXPECT_LE(compare(*f, image.get(), "gain", c.kind, "maxgain", &out), 1e-3) << c.what << "\n" << out;
        std::printf("%s: %s", c.what, out.c_str());
    }
}

}  // namespace
