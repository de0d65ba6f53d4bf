// Lens kind 4 of the chain: the 51 scales of an ARW file's distortion parameters against numpy, and the
// chain's radial filter over a dot grid.

#include <gtest/gtest.h>

#include "lens/tests/MakerLensChainChecks.h"
#include "makers/nikon/tests/NikonTestUtil.h"
#include "makers/sony/CRawImageSony.h"
#include "makers/sony/tests/SonyTestFiles.h"
#include "testing/rawkit/SonyWriter.h"

namespace {

using namespace telmora::rawkit;

class SonyChainLens : public nikontest::NikonRecordTest {
protected:
    void SetUp() override {
        NikonRecordTest::SetUp();
        installSonyFamily();
        setRecord("CRawImageSonyARWBase", {{"applyLensCorrection", "true"}, {"lensCorrectionFilter", "4"}}, {"8"});
    }
    // The small ARW file with the distortion parameters (the first value is their count).
    std::vector<uint8_t> arw(const std::vector<int16_t>& parameters) {
        arwFile_s f = sonytest::smallArw();
        std::vector<int16_t> values = {int16_t(parameters.size())};
        values.insert(values.end(), parameters.begin(), parameters.end());
        values.resize(17, 0);
        f.rawExtra->sshorts(sony::DistortionParameters, values);
        f.rawExtra->shortValue(sony::DistortionSetting, 0x0011);
        return writeArw(f);
    }
};

TEST_F(SonyChainLens, ScalesOfTheParametersAndOneRender) {
    LENS_REQUIRE_NUMPY();
    // A last parameter of 0 or above normalises by the last factor, a negative one by the factor at the
    // crop's height over its diagonal; a single parameter stands for the whole radius.
    const std::vector<int16_t> cases[] = {
        {0, -40, -120, -260, -450, -700, -1000, -1350, -1750, -2200, -2700, -3250, -3850, -4500, -5200, 20},
        {0, 60, 150, 260, 380, 500, 610, 700, 760, 790, 780, 720, 600, 400, 120, -150},
        {-300},
    };
    for (const std::vector<int16_t>& e : cases) {
        SCOPED_TRACE(e.size());
        const std::vector<uint8_t> bytes = arw(e);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        const geomSize_t crop = raw->effectiveCropRect().size;
        std::string arguments = "sony";
        lenschaintest::appendNumbers(arguments, {double(crop.width), double(crop.height)});
        lenschaintest::appendNumbers(arguments, std::vector<double>(e.begin(), e.end()));
        lenschaintest::expectChainScales(raw, lenschaintest::referenceNumbers(arguments, "values"));
    }
}

TEST_F(SonyChainLens, NoParametersAddNoScales) {
    const std::vector<uint8_t> bytes = arw({});
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    bk::Ref<bk::MutableDictionary> d = raw->filterChainParameters(1);
    EXPECT_FALSE(d->get("inputScales"));
}

}  // namespace
