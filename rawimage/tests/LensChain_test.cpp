// A calibrated DNG record's lens coefficients at method "8": the chain holds the radial lens filter with
// the 51 scales of the record's polynomial, and that filter moves a dot grid as numpy's mapping through
// the same table does.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "filters/RAWFilter.h"
#include "lens/RAWRadialLensCorrection.h"
#include "lens/tests/LensChainTestSupport.h"
#include "lens/tests/LensTestSupport.h"
#include "rawimage/CRawImage.h"
#include "rawimage/tests/RawImageFixture.h"

using namespace rawimage_test;

namespace {

class LensChainRecordTest : public RawImageFixture {};

// The chain's filter of that class in the sensor or the render list, or null.
bk::Ref<FLFilter> chainFilter(CRawImage* raw, uint32_t level, const std::string& name) {
    for (bk::Ref<bk::Array> list : {raw->sensorFilterArray(level, 1), raw->renderFilterArray(level)})
        for (size_t i = 0; list && i < list->count(); ++i)
            if (FLFilter* f = flAs<FLFilter>(list->at(i)); f && f->className() == name) return bk::retained(f);
    return nullptr;
}

}  // namespace

TEST_F(LensChainRecordTest, MethodEightChainsTheRecordsRadialTable) {
    const double k[4] = {1.0, 0.04, 0.012, -0.003};
    bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create(
        {{"applyLensCorrection", bk::String::create("true").get()},
         {"lensCorrectionFilter", bk::String::create("3").get()},
         {"lensCorrectionParameters", bk::String::create("array(1.0, 0.04, 0.012, -0.003, 0, 0, 0.5, 0.5)").get()}});
    records[key] = cameraRecord({"8"}, "CRawImageCalibratedAdobeDNG", nullptr, plugin.get());
    telmora::rawkit::dngSpec_s s;
    s.uniqueCameraModel = std::string("Rawkit Camera");
    s.width = 384;
    s.height = 256;
    CRawImage* raw = open(s, "8");
    ASSERT_NE(raw, nullptr);
    std::vector<double> expected(51);
    for (size_t i = 0; i < 51; ++i) {
        const double q = std::pow(i / 50.0, 2);
        expected[i] = k[0] + k[1] * q + k[2] * q * q + k[3] * q * q * q;
    }
    bk::Ref<FLFilter> radial;
    for (uint32_t level = 0; level < 4 && !radial; ++level) radial = chainFilter(raw, level, "RAWRadialLensCorrection");
    ASSERT_TRUE(radial) << "no RAWRadialLensCorrection in the chain at method 8";
    const FLVector* scales = radial->vectorInput("inputScales");
    ASSERT_TRUE(scales);
    ASSERT_EQ(scales->count(), 51u);
    for (size_t i = 0; i < 51; ++i) EXPECT_NEAR(scales->component(i), expected[i], 1e-12) << i;
    EXPECT_NE(radial->numberInput("inputLDCExecuteFlags"), 0);

    // The chain's filter over a dot grid against numpy's mapping through the table.
    LENS_REQUIRE_NUMPY();
    mw::AutoreleasePool pool;
    constexpr size_t w = 384, h = 256, spacing = 24;
    FLImageRef dots = lenschaintest::dotImage(w, h, spacing);
    radial->setValue(dots.get(), kFLInputImageKey);
    FLImageRef out = radial->outputImage();
    ASSERT_NE(out.get(), dots.get());
    lenstest::NumpyReference numpy;
    const FLRect e = FLRect::make(0, 0, w, h);
    numpy.write("in.bin", lenschaintest::rgbFloats(filtertest::renderArea(dots.get(), e)));
    numpy.write("out.bin", lenschaintest::rgbFloats(filtertest::renderArea(out.get(), e)));
    std::string table;
    for (double v : expected) table += " " + lenstest::number(v);
    std::string output;
    const double error = numpy.run("dots 384 256 24 " + numpy.path("in.bin") + " " + numpy.path("out.bin") + " radial 51" + table,
                                   "maxerror", &output, "chain_reference.py");
    EXPECT_LE(error, 0.15) << output;
    std::printf("%s", output.c_str());
}
