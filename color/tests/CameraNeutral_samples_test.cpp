// The colour calibration of real DNG files: the as-shot neutral gives a usable white, and the
// camera-to-output matrix for that white maps the neutral to equal output RGB.

#include <cmath>

#include <gtest/gtest.h>

#include "color/CCameraProfile.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "parsing/tests/ParserTestUtil.h"
#include "testing/Samples.h"

namespace {

const CMatrix kAdobeRGBToXYZ(3, 3, 0.6097, 0.2053, 0.1492, 0.3111, 0.6257, 0.0632, 0.0195, 0.0609, 0.7446);

struct SampleCase {
    const char* file;
    bool forwardMatrix;
};

class CameraNeutralSamples : public testing::TestWithParam<SampleCase> {};

TEST_P(CameraNeutralSamples, NeutralMapsToEqualOutputRGB)
{
    TELMORA_REQUIRE_SAMPLES();
    CScopedAutoreleasePool pool;
    const SampleCase& c = GetParam();
    TParsed<CAdobeDNGImageParser> p(telmora::testing::fileBytes(telmora::testing::samplesDir() / "dng" / c.file));
    p.parse();
    CCameraProfile profile;
    ASSERT_TRUE(p->colorCalibration(profile));
    // The forward-matrix road: matrices derived from the colour matrices (illuminants A and D65).
    profile.useForwardMatrix = c.forwardMatrix ? 1 : 0;
    const std::vector<double> neutral = p->asShotNeutral();
    ASSERT_EQ(neutral.size(), 3u);

    const CWhitePoint wp = whitePointFromNeutral(profile, neutral);
    ASSERT_TRUE(isValidWhitePoint(wp));
    double temperature = 0, tint = 0;
    temperatureAndTintFromWhitePoint(wp, temperature, tint);
    EXPECT_GT(temperature, 2000);
    EXPECT_LT(temperature, 12000);

    const CMatrix m = cameraToOutputMatrix(profile, wp, kAdobeRGBToXYZ, 65535);
    ASSERT_EQ(m.rows(), 3u);
    ASSERT_EQ(m.cols(), 3u);
    EXPECT_EQ(profile.useForwardMatrix != 0, c.forwardMatrix);
    const CMatrix rgb = m * CMatrix::columnVector(neutral);
    const double g = rgb[1][0];
    ASSERT_GT(g, 0);
    EXPECT_NEAR(rgb[0][0] / g, 1.0, 1e-6);
    EXPECT_NEAR(rgb[2][0] / g, 1.0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Dng, CameraNeutralSamples,
    testing::Values(SampleCase{"ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", false},
                    SampleCase{"lossy-linearraw-opcodelist2-acr11-canon-6d.dng", true},
                    SampleCase{"lossy-linearraw-opcodelist2-acr11-canon-6d.dng", false},
                    SampleCase{"meta-ljpeg-tiled-canon-350d.dng", true},
                    SampleCase{"uncompressed-cfa14-magiclantern-canon-550d.dng", false},
                    SampleCase{"vc5-gpr-opcodelist2-gainmap-gopro-hero6.gpr", false},
                    SampleCase{"vc5-gpr-opcodelist3-warprectilinear-gopro-fusion.gpr", false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

} // namespace
