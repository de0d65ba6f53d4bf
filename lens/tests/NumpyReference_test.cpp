// Every lens model against a float Lanczos-2 resampling that numpy computes from the model's formulas
// (lens_reference.py): smooth pictures within a few levels, Gaussian dots within 0.05 px, and the
// Panasonic fits against numpy's least squares.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lens/tests/LensTestSupport.h"

using lenstest::Block;
using lenstest::NumpyReference;
using lenstest::modelArguments;

namespace {

// make and kind describe one model twice, for the C++ filter and as text for numpy, so a parameter
// changed in one has to change in the other. Each call of make builds a new filter, so no state
// passes from one case to the next.
struct ModelCase {
    const char* name;
    std::function<std::shared_ptr<CImageFilter>(uint32_t w, uint32_t h)> make;
    std::string kind;  // lens_reference.py's kind and parameters
};

const std::vector<double> kFujiRatios{0.1, 0.4, 0.7, 1.0};
const std::vector<double> kFujiBarrel{-0.2, -0.8, -1.5, -2.5};
// The sign of the last distortion picks the radius that stays in place. The barrel set ends at
// -2.5 and keeps the one derived from a quarter of the height; this set ends at 2.4 and keeps the
// outermost ratio. Together they cover both branches.
const std::vector<double> kFujiPincushion{0.3, 0.9, 1.6, 2.4};

std::shared_ptr<CImageFilter> fuji(const std::vector<double>& percent, bool curves) {
    auto m = std::make_shared<CFujiLensCorrectionFilter>(lensImageSize_s{320, 240}, lensImageSize_s{320, 240}, 0, 4,
                                                         kFujiRatios, percent);
    if (curves) m->buildDistortionTableWithCurves();
    return m;
}

// The numbers repeat the constructor arguments used in fuji(): both sizes, the curve flag as 1 or
// 0, and the count 4, which has to agree with the length of the two lists after it.
std::string fujiKind(const std::vector<double>& percent, bool curves) {
    return modelArguments("fuji", {{320, 240, 320, 240, curves ? 1.0 : 0.0, 4}, kFujiRatios, percent});
}

// The models at the 320 x 240 reference size.
std::vector<ModelCase> models() {
    // The warp case's lambda captures this array by value because the returned cases outlive this
    // function's locals.
    const std::array<double, 8> warp{1.0, 0.06, 0.02, 0.005, 0.002, -0.0015, 0.46, 0.53};
    return {
        {"warp barrel, tangential, off centre",
         [warp](uint32_t, uint32_t) {
             return std::make_shared<CAdobeLensCorrectionFilter>(lensImageSize_s{320, 240}, lensImageSize_s{320, 240},
                                                                 warp);
         },
         modelArguments("adobe", {{320, 240, 320}, {warp.begin(), warp.end()}})},
        {"panasonic",
         [](uint32_t, uint32_t) { return std::make_shared<CPanasonicLensCorrectionFilter>(320, 200, 0, 0.04, 0.01, 0); },
         modelArguments("panasonic", {{320, 200, 0, 0.04, 0.01, 0}})},
        {"canon",
         [](uint32_t, uint32_t) {
             // 200 is the half diagonal, hypot(160, 120), so the corners lie at radius 1. The
             // factor there is 1 - 0.03 - 0.01 + 0.002 = 0.962, below the limit of 1 that this
             // model puts on its factors.
             return std::make_shared<CCanonLensCorrectionFilter>(320, 200,
                                                                 std::array<double, 7>{1, -0.03, -0.01, 0.002, 0, 0, 0});
         },
         modelArguments("canon", {{320, 200, 1, -0.03, -0.01, 0.002, 0, 0, 0}})},
        {"generic",
         [](uint32_t, uint32_t) {
             return std::make_shared<CGenericLensCorrectionFilter>(lensImageSize_s{320, 240}, lensImageSize_s{320, 240},
                                                                   4, std::vector<double>{0, 0.4, 0.8, 1.0},
                                                                   std::vector<double>{1.0, 0.99, 0.97, 0.955});
         },
         modelArguments("generic", {{4, 0, 0.4, 0.8, 1.0, 1.0, 0.99, 0.97, 0.955}})},
        {"fuji barrel", [](uint32_t, uint32_t) { return fuji(kFujiBarrel, false); }, fujiKind(kFujiBarrel, false)},
        {"fuji pincushion", [](uint32_t, uint32_t) { return fuji(kFujiPincushion, false); },
         fujiKind(kFujiPincushion, false)},
        {"fuji barrel through curves", [](uint32_t, uint32_t) { return fuji(kFujiBarrel, true); },
         fujiKind(kFujiBarrel, true)},
        {"fuji pincushion through curves", [](uint32_t, uint32_t) { return fuji(kFujiPincushion, true); },
         fujiKind(kFujiPincushion, true)},
    };
}

}  // namespace

TEST(LensNumpy, SmoothPicturesFollowTheFloatResampling) {
    LENS_REQUIRE_NUMPY();
    NumpyReference numpy;
    for (const ModelCase& c : models())
        for (uint32_t bits : {16u, 8u}) {
            SCOPED_TRACE(std::string(c.name) + " @" + std::to_string(bits));
            const Block picture = lenstest::sinusoids(320, 240, bits);
            auto model = c.make(320, 240);
            const double diff = numpy.compare("resample", picture, *model, c.kind, "", "maxdiff");
            // The limits are in levels of the picture's own depth: 48 of 65535 is about 0.07 %, 2
            // of 255 about 0.8 %. Rounding to whole levels weighs far more at 8 bits.
            EXPECT_LE(diff, bits == 16 ? 48 : 2);
            std::printf("%s at %u bits: largest difference %.0f\n", c.name, bits, diff);
        }
}

TEST(LensNumpy, DotCentroidsWithinFiveHundredthsOfAPixel) {
    LENS_REQUIRE_NUMPY();
    NumpyReference numpy;
    for (const ModelCase& c : models()) {
        SCOPED_TRACE(c.name);
        // The spacing 24 is given twice, to draw the dots here and to the comparison below; the
        // two have to agree.
        const Block grid = lenstest::dots(320, 240, 16, 24);
        auto model = c.make(320, 240);
        std::string out;
        const double error = numpy.compare("dots", grid, *model, c.kind, "", "maxerror", 24, &out);
        EXPECT_LE(error, 0.05) << out;
        std::printf("%s: largest centroid difference %.4f px\n", c.name, error);
    }
}

TEST(LensNumpy, HalfWidthBlockAtHalfScale) {
    LENS_REQUIRE_NUMPY();
    NumpyReference numpy;
    const std::array<double, 8> warp{1.0, 0.06, 0.02, 0.005, 0.002, -0.0015, 0.46, 0.53};
    // The full image is 320 x 240; the block is rendered at half width, so the unit radius halves.
    CAdobeLensCorrectionFilter model({320, 240}, {320, 240}, warp);
    const Block grid = lenstest::dots(160, 120, 16, 20);
    std::string out;
    const double error = numpy.compare("dots", grid, model, modelArguments(" adobe", {{320, 240, 320}, {warp.begin(), warp.end()}}),
                                       "", "maxerror", 20, &out);
    EXPECT_LE(error, 0.05) << out;
    std::printf("half-width block: largest centroid difference %.4f px\n", error);
    // The radius is the half diagonal hypot(160, 120) = 200, halved once because the block is 160
    // wide and the image 320. The centre at (0.46, 0.53) does not enter it: measured to the
    // farthest corner, it would be about 214.6 before halving.
    EXPECT_DOUBLE_EQ(model.unitRadius(160), 100.0);
}

TEST(LensNumpy, PanasonicFitsEqualLeastSquares) {
    LENS_REQUIRE_NUMPY();
    NumpyReference numpy;
    const struct {
        double g0, g2, g4, g6;
    } cases[] = {{0, 0.04, 0.01, 0}, {0.02, -0.08, 0.03, -0.004}, {0, 0.3, 0, 0.2}, {0, -0.5, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.g2);
        CPanasonicLensCorrectionFilter m(4000, 2600, c.g0, c.g2, c.g4, c.g6);
        const lensImageSize_s size{4000, 3000};
        m.setImageSize(&size);
        // One buffer holds both outputs of inverseSamples, the first 100 doubles for one and the
        // next 100 for the other, and goes to numpy as a single file.
        std::vector<double> samples(200);
        m.inverseSamples(samples.data(), samples.data() + 100);
        std::vector<double> fits(m.innerFit().begin(), m.innerFit().end());
        fits.insert(fits.end(), m.outerFit().begin(), m.outerFit().end());
        // The doubles are written as raw bytes, so no digits are lost in a text form. The limit of
        // 1e-9 below leaves little room for such a loss.
        auto bytes = [](const std::vector<double>& v) {
            std::vector<uint8_t> b(v.size() * sizeof(double));
            std::memcpy(b.data(), v.data(), b.size());
            return b;
        };
        numpy.write("samples.bin", bytes(samples));
        numpy.write("fits.bin", bytes(fits));
        std::string out;
        const double diff = numpy.run("fit " + numpy.path("samples.bin") + " " + numpy.path("fits.bin"), "maxdiff", &out);
        EXPECT_LE(diff, 1e-9) << out;
        std::printf("fits of g2 = %g: largest difference %.3g\n", c.g2, diff);
        // The two counts add up to the 100 samples, so this also fails if the reference divides
        // them in another way, even when the coefficients agree.
        EXPECT_NE(out.find("counts 70 30"), std::string::npos) << out;
    }
}
