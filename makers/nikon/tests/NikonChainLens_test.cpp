// Lens kind 9 and vignette kind 2 of the chain: the scales of a NEF file's distortion record (through its
// three curves) and the gains of its vignette record against numpy, the chain's radial and table filters
// over test images, and the records that turn them off.

#include <gtest/gtest.h>

#include "lens/tests/MakerLensChainChecks.h"
#include "makers/nikon/tests/NikonTestUtil.h"
#include "testing/rawkit/NefWriter.h"

namespace {

using namespace telmora::rawkit;

class NikonChainLens : public nikontest::NikonRecordTest {
protected:
    void SetUp() override {
        NikonRecordTest::SetUp();
        installNikonFamily();
        setRecord("CRawImageNikonBase", {}, {"8"});
    }
    // A 64 x 48 file with the lens-correction block of the records.
    static std::vector<uint8_t> nef(const nikonLensRecords_s& records) {
        nefFile_s f;
        f.width = 64;
        f.height = 48;
        f.bitsPerSample = 12;
        f.rawData.assign(64 * 48 * 3 / 2, 0);
        f.ifd0Extra->bytes(51157, nikonLensCorrectionBlock("0100", records), kUndefined);
        f.ifd0Extra->bytes(51158, {1});
        return writeNef(f);
    }
    static nikonLensRecords_s distortion(uint8_t value1, std::vector<std::pair<int32_t, int32_t>> entries) {
        nikonLensRecords_s r;
        r.distortionValue1 = value1;
        r.distortionValue2 = 1;
        r.distortion = std::move(entries);
        r.vignetteFlag = 0;
        return r;
    }
};

TEST_F(NikonChainLens, ScalesOfTheDistortionRecordAndOneRender) {
    LENS_REQUIRE_NUMPY();
    // Value 1 of 3 normalises by the last factor; a record ended early by (0, 0) spans less than the
    // whole diagonal.
    const nikonLensRecords_s cases[] = {
        distortion(1, {{0, 100}, {-20, 100}, {-70, 100}, {-150, 100}, {-260, 100}}),
        distortion(3, {{0, 100}, {30, 100}, {90, 100}, {170, 100}, {250, 100}, {300, 100}}),
        distortion(1, {{0, 100}, {-40, 100}, {-110, 100}, {-200, 100}, {0, 0}, {0, 0}}),
    };
    for (const nikonLensRecords_s& r : cases) {
        SCOPED_TRACE(r.distortion.size());
        const std::vector<uint8_t> bytes = nef(r);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        ASSERT_EQ(raw->lensCorrectionFilter(), 9u);
        auto* p = dynamic_cast<CNikonImageParser*>(raw->parser());
        ASSERT_NE(p, nullptr);
        const geomSize_t active = raw->effectiveActiveRect().size, crop = raw->effectiveCropRect().size;
        std::string arguments = "nikon";
        lenschaintest::appendNumbers(arguments, {double(active.width), double(active.height), double(crop.width),
                                                 double(crop.height), double(p->distortionCorrectionCount()),
                                                 double(p->distortionCorrectionValue1())});
        lenschaintest::appendNumbers(arguments, p->distortionCoefficients());
        const std::vector<double> reference = lenschaintest::referenceNumbers(arguments, "values");
        ASSERT_EQ(reference.size(), 51u);
        EXPECT_EQ(reference[0], 1.0);
        // The curves' inverse is found by bisection.
        lenschaintest::expectChainScales(raw, reference, 1e-4);
    }
}

TEST_F(NikonChainLens, RecordsThatTurnTheCorrectionOff) {
    struct {
        uint8_t value1, value2;
        std::vector<std::pair<int32_t, int32_t>> entries;
    } cases[] = {
        {1, 1, {{0, 100}, {-20, 100}, {-70, 100}}},              // three entries
        {0, 1, {{0, 100}, {-20, 100}, {-70, 100}, {-150, 100}}},  // value 1 of 0
        {1, 2, {{0, 100}, {-20, 100}, {-70, 100}, {-150, 100}}},  // value 2 other than 1
        {1, 1, {{0, 100}, {0, 0}, {0, 0}, {0, 0}}},               // one entry
        {1, 1, {{0, 100}, {-20, 0}, {-70, 100}, {-150, 100}}},    // an entry that is no number
        {1, 1, {{0, 100}, {-100, 1}, {-70, 100}, {-150, 100}}},   // an entry without a factor
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.value1) << " " << int(c.value2) << " " << c.entries[1].first << "/"
                                        << c.entries[1].second);
        nikonLensRecords_s r = distortion(c.value1, c.entries);
        r.distortionValue2 = c.value2;
        const std::vector<uint8_t> bytes = nef(r);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        EXPECT_TRUE(lenschaintest::chainScalesOff(raw));
    }
}

TEST_F(NikonChainLens, GainsOfTheVignetteRecordAndOneRender) {
    LENS_REQUIRE_NUMPY();
    nikonLensRecords_s r;
    r.vignetteScale = 125;
    r.vignette = {{0, 1}, {10, 100}, {35, 100}, {80, 100}, {140, 100}};
    const std::vector<uint8_t> bytes = nef(r);
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(raw->lensVignetteCorrectionFilter(), 2u);
    auto* p = dynamic_cast<CNikonImageParser*>(raw->parser());
    ASSERT_NE(p, nullptr);
    std::string arguments = "nikonvig";
    lenschaintest::appendNumbers(arguments, {double(p->vignetteCorrectionScale())});
    const std::vector<float> entries = p->vignetteCorrectionEntries();
    lenschaintest::appendNumbers(arguments, std::vector<double>(entries.begin(), entries.end()));
    lenschaintest::expectChainVignetteTable(raw, lenschaintest::referenceNumbers(arguments, "values"));
}

TEST_F(NikonChainLens, UnusableVignetteRecordAddsNoTable) {
    nikonLensRecords_s r;
    r.vignette = {{0, 1}, {10, 0}, {35, 100}};  // an entry that is no number
    const std::vector<uint8_t> bytes = nef(r);
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(lenschaintest::chainVignetteTableOff(raw));
}

}  // namespace
