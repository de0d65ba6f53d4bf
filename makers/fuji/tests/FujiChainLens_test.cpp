// Lens kinds 8 and 10 and vignette kind 1 of the chain: the scales of a RAF file's distortion table (with
// and without the lens fix) and the gains of its vignetting table against numpy, the chain's radial and
// table filters over test images, and the tables that cannot be used.

#include <gtest/gtest.h>

#include "lens/CFujiLensCorrectionFilter.h"
#include "lens/tests/MakerLensChainChecks.h"
#include "makers/fuji/tests/FujiTestUtil.h"

namespace {

using namespace telmora::rawkit;
using fujitest::raf;

class FujiChainLens : public fujitest::FujiRecordTest {
protected:
    void useRecord(uint32_t kind, bool fix, uint32_t vignette = 0) {
        setRecord({{"unpackerSetup", "array(4)"},
                   {"applyLensCorrection", "true"},
                   {"lensCorrectionFilter", std::to_string(kind)},
                   {"applyLensCorrectionFilterFix", fix ? "true" : "false"},
                   {"lensVignetteCorrectionFilter", std::to_string(vignette)}},
                  {"8"});
    }
    // A 64 x 48 Bayer file whose block holds the distortion pairs (ratio, percent) and the vignetting pairs
    // (position, value) given as rationals.
    static rafFile_s file(const std::vector<SRational>& ratios, const std::vector<SRational>& percent,
                          const std::vector<SRational>& vignetting = {}) {
        rafFile_s f = raf(64, 48);
        f.model = "X-T1";
        std::vector<SRational> v = ratios;
        v.insert(v.end(), percent.begin(), percent.end());
        f.blocks[0].table(raf::Distortion, 50, v, int32_t(ratios.size()));
        if (!vignetting.empty()) f.blocks[0].table(raf::Vignetting, 50, vignetting, int32_t(vignetting.size() / 2));
        return f;
    }
};

TEST_F(FujiChainLens, ScalesOfTheDistortionTableAndOneRender) {
    LENS_REQUIRE_NUMPY();
    // A first ratio above 0 gets (0, 0) in front; a last percentage above 0 normalises by the last factor,
    // one of 0 or below by the factor at a quarter of the height.
    const std::vector<SRational> ratios = {{10, 100}, {30, 100}, {55, 100}, {80, 100}, {100, 100}};
    const std::vector<SRational> percents[] = {
        {{-10, 100}, {-45, 100}, {-120, 100}, {-210, 100}, {-300, 100}},
        {{5, 100}, {20, 100}, {60, 100}, {110, 100}, {150, 100}},
    };
    for (uint32_t kind : {8u, 10u})
        for (bool fix : {false, true})
            for (const std::vector<SRational>& percent : percents) {
                SCOPED_TRACE(testing::Message() << "kind " << kind << " fix " << fix << " last " << percent.back().num);
                useRecord(kind, fix);
                const std::vector<uint8_t> bytes = writeRaf(file(ratios, percent));
                CRawImage* raw = open(bytes);
                ASSERT_NE(raw, nullptr);
                auto* p = dynamic_cast<CFujiRAFImageParser*>(raw->parser());
                ASSERT_TRUE(p && p->hasLensCorrectionTables());
                std::shared_ptr<CImageFilter> made = fix ? p->distortionCorrectionDoubledHeight() : p->distortionCorrection();
                auto* model = dynamic_cast<CFujiLensCorrectionFilter*>(made.get());
                ASSERT_NE(model, nullptr);
                std::string arguments = kind == 8 ? "fuji8" : "fuji10";
                lenschaintest::appendNumbers(arguments, {double(model->fullImageSize().width), double(model->fullImageSize().height),
                                                         double(model->croppedImageSize().width),
                                                         double(model->croppedImageSize().height)});
                lenschaintest::appendNumbers(arguments, p->distortionTable(0).lengthRatio);
                arguments += " /";
                lenschaintest::appendNumbers(arguments, p->distortionTable(0).factor);
                // Kind 10 inverts its curve by bisection.
                lenschaintest::expectChainScales(raw, lenschaintest::referenceNumbers(arguments, "values"),
                                                 kind == 8 ? 1e-9 : 1e-4);
            }
}

TEST_F(FujiChainLens, GainsOfTheVignettingTableAndOneRender) {
    LENS_REQUIRE_NUMPY();
    useRecord(8, false, 1);
    const std::vector<SRational> vignetting = {{0, 1},    {30, 100},  {60, 100},  {100, 100},
                                               {100, 1},  {97, 1},    {88, 1},    {70, 1}};
    const std::vector<uint8_t> bytes =
        writeRaf(file({{0, 100}, {100, 100}}, {{0, 100}, {-100, 100}}, vignetting));
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    std::string arguments = "fujivig";
    lenschaintest::appendNumbers(arguments, {100, 97, 88, 70});
    lenschaintest::expectChainVignetteTable(raw, lenschaintest::referenceNumbers(arguments, "values"));
}

TEST_F(FujiChainLens, UnusableVignettingTableAddsNoTable) {
    // A value of 0 has no gain.
    useRecord(8, false, 1);
    const std::vector<uint8_t> bytes = writeRaf(
        file({{0, 100}, {100, 100}}, {{0, 100}, {-100, 100}}, {{0, 1}, {100, 100}, {100, 1}, {0, 1}}));
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(lenschaintest::chainVignetteTableOff(raw));
}

}  // namespace
