// Lens kind 1 of the chain: the 51 scales of an RW2 file's distortion record (through the inverse fits of
// the maker's model) against numpy, the chain's radial filter over a dot grid, and a file without the
// record.

#include <gtest/gtest.h>

#include <algorithm>

#include "lens/CPanasonicLensCorrectionFilter.h"
#include "lens/tests/MakerLensChainChecks.h"
#include "makers/panasonic/tests/PanasonicTestUtil.h"
#include "testing/rawkit/PanasonicWriter.h"

namespace {

using namespace telmora::rawkit;

class PanasonicChainLens : public panasonictest::PanasonicRecordTest {
protected:
    void SetUp() override {
        PanasonicRecordTest::SetUp();
        setRecord({{"unpackerSetup", "array(1)"}, {"applyLensCorrection", "true"}, {"lensCorrectionFilter", "1"}}, {"8"});
    }
    static rw2File_s file() {
        rw2File_s f;
        f.width = 280;
        f.height = 60;
        f.rawData.assign(0x4000, 0);
        return f;
    }
};

TEST_F(PanasonicChainLens, ScalesOfTheDistortionRecordAndOneRender) {
    LENS_REQUIRE_NUMPY();
    // Words 4, 5, 8, 11 and 12: G4, G0, G2, G6 (of 32768) and the reference radius.
    struct {
        int16_t g4, g0, g2, g6;
        uint16_t dcPix;
    } cases[] = {{256, -256, 512, 128, 150}, {100, 0, 300, -20, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.g2);
        std::vector<uint16_t> w(16, 0);
        w[4] = uint16_t(c.g4), w[5] = uint16_t(c.g0), w[8] = uint16_t(c.g2), w[11] = uint16_t(c.g6), w[12] = c.dcPix;
        rw2File_s f = file();
        f.distortion = panasonicDistortionRecord(w, f.order);
        const std::vector<uint8_t> bytes = writeRw2(f);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        auto* p = dynamic_cast<CLeicaPanasonicRAWImageParser*>(raw->parser());
        ASSERT_TRUE(p && p->hasDistortionRecord());
        const packedRect_s crop = p->defaultCrop();
        const lensImageSize_s size{crop.width(), crop.height()};
        CPanasonicLensCorrectionFilter model(size.width, p->distortionDCPix(), p->distortionG0(), p->distortionG2(),
                                             p->distortionG4(), p->distortionG6());
        model.setImageSize(&size);
        std::string arguments = "panasonic";
        lenschaintest::appendNumbers(arguments, {double(size.width), double(size.height), model.scaledDCPix()});
        for (const std::array<double, 4>* fit : {&model.innerFit(), &model.outerFit()})
            lenschaintest::appendNumbers(arguments, std::vector<double>(fit->begin(), fit->end()));
        const std::vector<double> reference = lenschaintest::referenceNumbers(arguments, "values");
        // Both fits take part and the scales are not all at their limit.
        ASSERT_EQ(reference.size(), 51u);
        EXPECT_NE(model.innerFit(), model.outerFit());
        EXPECT_LT(*std::min_element(reference.begin(), reference.end()), 0.999);
        lenschaintest::expectChainScales(raw, reference);
    }
}

TEST_F(PanasonicChainLens, NoDistortionRecordTurnsTheCorrectionOff) {
    const std::vector<uint8_t> bytes = writeRw2(file());
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(lenschaintest::chainScalesOff(raw));
}

}  // namespace
