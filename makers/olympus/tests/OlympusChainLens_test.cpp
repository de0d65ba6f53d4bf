// Lens kind 6 of the chain: the 51 scales of an ORF file's distortion coefficients against numpy, the
// chain's radial filter over a dot grid, and the files whose coefficients cannot be used (flag clear, a
// count other than four, values that are no finite number).

#include <gtest/gtest.h>

#include <limits>

#include "lens/tests/MakerLensChainChecks.h"
#include "makers/olympus/tests/OlympusTestUtil.h"

namespace {

using namespace telmora::rawkit;

class OlympusChainLens : public olympustest::OlympusRecordTest {
protected:
    void SetUp() override {
        OlympusRecordTest::SetUp();
        setRecord({{"unpackerSetup", "array(4, 12)"}, {"olympusBlackLevelSource", "0"}, {"applyLensCorrection", "true"},
                   {"lensCorrectionFilter", "6"}},
                  {"8"});
    }
    // A 48 x 32 file whose image-processing record holds the flag and the coefficients.
    static orfFile_s file(uint8_t flag, const std::vector<float>& coefficients) {
        orfFile_s f = olympustest::orf(48, 32);
        f.imageProcessing->shortValue(olympus::CropLeft, 2).shortValue(olympus::CropTop, 2);
        f.imageProcessing->longValue(olympus::CropWidth, 44).longValue(olympus::CropHeight, 28);
        f.imageProcessing->bytes(olympus::DistortionFlag, {flag});
        f.imageProcessing->floats(olympus::DistortionCoefficients, coefficients);
        return f;
    }
};

TEST_F(OlympusChainLens, ScalesOfTheCoefficientsAndOneRender) {
    LENS_REQUIRE_NUMPY();
    const std::vector<float> cases[] = {{0.05f, -0.02f, 0.004f, 1.0f}, {-0.08f, 0.03f, -0.01f, 0.97f}};
    for (const std::vector<float>& k : cases) {
        SCOPED_TRACE(k[0]);
        const std::vector<uint8_t> bytes = writeOrf(file(1, k));
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        auto* p = dynamic_cast<COlympusORFImageParser*>(raw->parser());
        ASSERT_NE(p, nullptr);
        const packedRect_s crop = p->defaultCrop();
        std::string arguments = "olympus";
        lenschaintest::appendNumbers(arguments, {double(crop.width()), double(crop.height()), double(p->fullWidth),
                                                 double(p->fullHeight)});
        lenschaintest::appendNumbers(arguments, std::vector<double>(k.begin(), k.end()));
        lenschaintest::expectChainScales(raw, lenschaintest::referenceNumbers(arguments, "values"));
    }
}

TEST_F(OlympusChainLens, UnusableCoefficientsTurnTheCorrectionOff) {
    struct {
        uint8_t flag;
        std::vector<float> coefficients;
    } cases[] = {{4, {0.05f, -0.02f, 0.004f, 1.0f}},
                 {1, {0.05f, -0.02f, 1.0f}},
                 {1, {0.05f, std::numeric_limits<float>::quiet_NaN(), 0.004f, 1.0f}},
                 {1, {0.05f, -0.02f, 0.004f, std::numeric_limits<float>::infinity()}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coefficients.size());
        const std::vector<uint8_t> bytes = writeOrf(file(c.flag, c.coefficients));
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        EXPECT_TRUE(lenschaintest::chainScalesOff(raw));
    }
}

}  // namespace
