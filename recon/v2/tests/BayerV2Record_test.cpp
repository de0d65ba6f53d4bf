// The raw image's record of methods 2 and 2.1: the values the engine insists on, the sources of the
// others, the gains and output matrix rule, the noise characterisation, the generic DNG camera, and a raw
// neutral at the as-shot balance through the engine.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "rawimage/CRawProperties.h"
#include "rawimage/tests/RawImageFixture.h"
#include "recon/v2/BayerReconstructionV2.h"
#include "testing/engines/EngineKit.h"
#include "tiles/CImageBlock.h"

using namespace rawimage_test;
namespace eng = telmora::engines;

namespace {

// Builds a small synthetic DNG and checks the record that reconstructionRecordV2 derives from it
// for the version-2 engine. openCamera stores a property dictionary in the fixture's records,
// describes the mosaic and opens it with method 2. The tests then compare record fields with fixed
// values or with what the same raw image reports through its own accessors. The last test goes on
// to run bayerReconstructionV2 with the record and judges the pixels. Properties and samples are
// read while opening, so both must be set before that call.
class RecordV2Test : public RawImageFixture {
protected:
    // A 96 x 64 RGGB camera offering method 2 (or the generic DNG record), with per-site blacks.
    CRawImage* openCamera(const bk::Dictionary* properties = nullptr, bool generic = false) {
        // Only one of the two keys gets the record here, so the generic case has no entry of its
        // own for the camera. A repeated call replaces the entry, which lets one test open several
        // cameras with different properties.
        if (generic) records["dng.adobe.generic"] = cameraRecord({"2"}, "CRawImageAdobeDNG", properties);
        else records[key] = cameraRecord({"2"}, "CRawImageAdobeDNG", properties);
        telmora::rawkit::dngSpec_s s;
        s.width = 96;
        s.height = 64;
        s.bits = 16;
        s.blackLevelRepeatDim = {2, 2};
        // Four different blacks make a swapped site order visible. The largest, 262, also decides
        // the signal range tested below.
        s.blackLevel = {256, 258, 260, 262};
        s.whiteLevel = {16383};
        s.samples = samples;
        CRawImage* raw = open(s, "2");
        // ASSERT_NE needs a function returning void, so this only records the failure. Callers
        // must test the pointer themselves before using it.
        EXPECT_NE(raw, nullptr);
        return raw;
    }
    std::vector<uint16_t> samples;
};

TEST_F(RecordV2Test, TheValuesTheEngineInsistsOnAndTheRawImagesOwn) {
    bk::Ref<bk::Number> gbs = bk::Number::create(300), gscrc = bk::Number::create(0.02), hren = bk::Number::create(0);
    // These two entries must come back as greenBayerSplit 300 and greenSplitRed 0.02.
    bk::Ref<bk::Dictionary> props = bk::Dictionary::create({{"gbs", gbs.get()}, {"gscrc", gscrc.get()}});
    CRawImage* raw = openCamera(props.get());
    ASSERT_NE(raw, nullptr);
    for (uint32_t level : {0u, 1u}) {
        SCOPED_TRACE(level);
        const std::shared_ptr<const reconstructionDataV2_s> r = raw->reconstructionRecordV2(level, false);
        EXPECT_TRUE(r->greenSplitEnabled);
        EXPECT_TRUE(r->blackLevelExtendEnabled);
        EXPECT_EQ(r->blackDespeckleNoiseFactor, 3.0f);
        // Compared by bits because EXPECT_FLOAT_EQ tolerates a few units in the last place. The
        // pattern is the float directly below 921/1024, about 0.8994.
        EXPECT_EQ(std::bit_cast<uint32_t>(r->HRGreenClip), 0x3F663FFFu);
        EXPECT_EQ(r->halfSizeMethod, 0);
        EXPECT_EQ(r->adaptiveNormalizationMethod, 0);
        EXPECT_EQ(r->adaptiveNormalizationHard, 0);
        EXPECT_FALSE(r->unknownDNGCamera);
        EXPECT_EQ(r->pattern, raw->cfaPattern());
        EXPECT_EQ(r->bitmapType, 3);
        EXPECT_EQ(r->greenBayerSplit, 300);
        EXPECT_FLOAT_EQ(r->greenSplitRed, 0.02f);
        EXPECT_EQ(r->despeckleBlackNoiseEnabled, raw->rawProperties()->bden());
        EXPECT_FLOAT_EQ(r->noiseEstimate, float(raw->measuredNoiseLevel()));
        EXPECT_EQ(r->ISO, int32_t(raw->isoSpeed()));
        EXPECT_EQ(r->fullWidth, raw->activeSizeAligned().width);
        EXPECT_EQ(r->fullHeight, raw->activeSizeAligned().height);
        const std::vector<double> blacks = raw->blackLevels(), maxima = raw->maxLevels();
        // Blacks are per site of the 2 x 2 pattern, four values, while the clip levels below are
        // per colour channel, three values.
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(r->blacks[i], float(blacks[size_t(i)]));
        for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(r->clipLevels[i], float(maxima[size_t(i)]));
        // The level decides the curve: 2.2 at level 0, linear at level 1.
        EXPECT_FLOAT_EQ(r->gamma, level == 0 ? 2.2f : 1.0f);
        EXPECT_EQ(r->boostEnabled, raw->boostEnabled(level));
        EXPECT_EQ(r->xScale, 1.0f);
        EXPECT_EQ(r->cameraV2PlusByTable, false);
    }
}

// The detail map's noise floor: the rendering property when the camera's record has one, else 0.004.
TEST_F(RecordV2Test, TheDetailNoiseFloorComesFromTheRenderingProperties) {
    // The 0.0 case separates a stored zero from a missing entry: a zero in the record must be
    // kept, not replaced by 0.004.
    const struct {
        double property;  // negative: not in the record
        float floor;
    } cases[] = {{-1.0, 0.004f}, {0.01, 0.01f}, {0.0, 0.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        bk::Ref<bk::Number> value = bk::Number::create(c.property);
        bk::Ref<bk::Dictionary> props = c.property < 0 ? bk::Dictionary::create({})
                                                       : bk::Dictionary::create({{"chromaBlurHighFrequencyThreshold", value.get()}});
        CRawImage* raw = openCamera(props.get());
        ASSERT_NE(raw, nullptr);
        EXPECT_FLOAT_EQ(raw->reconstructionRecordV2(1, false)->chromaBlurHighFrequencyThreshold, c.floor);
    }
}

// Gains: the camera's channel gains over their smallest, times 65535 / signal range; the output matrix is
// the processing matrix over those gains, column by column, its diagonal moved within one 12-bit step so
// that each row's 12-bit coefficients keep the row's sum.
TEST_F(RecordV2Test, GainsAndOutputMatrixFollowTheDocumentedRule) {
    CRawImage* raw = openCamera();
    ASSERT_NE(raw, nullptr);
    const std::shared_ptr<const reconstructionDataV2_s> r = raw->reconstructionRecordV2(1, false);
    const std::vector<double> gains = raw->cameraToRGBMatrix();
    const double smallest = std::min({gains[0], gains[1], gains[2]});
    const double range = raw->signalRange();
    // White less the largest of the four blacks: 16383 - 262 = 16121. Using another site's black
    // would change every gain below.
    EXPECT_EQ(range, 16383 - 262);
    const CMatrix m = raw->processingColorMatrix(1);
    const float* rows[3] = {r->RVector, r->GVector, r->BVector};
    for (uint32_t c = 0; c < 3; ++c) {
        EXPECT_FLOAT_EQ(r->factors[c], float(gains[c] / smallest * 65535.0 / range));
        for (uint32_t i = 0; i < 3; ++i) {
            // A 12-bit coefficient drops the low four bits of a 16-bit one, so one step is
            // 16/65535. It is scaled by the gain because the comparison multiplies the gain back
            // in. Off the diagonal only float rounding is allowed.
            const double step = i == c ? 16.0 / 65535.0 * r->factors[c] : 0.0;
            EXPECT_NEAR(double(rows[i][c]) * r->factors[c], m[i][c], step + 1e-5 * std::fabs(m[i][c])) << i << "," << c;
        }
    }
    // Rounds to 16-bit fixed point, then cuts to 12 bits: 0.5 gives 32768, then 2048. The shift
    // rounds negative coefficients down, not toward zero.
    auto fixed = [](float v) { return int64_t(std::llround(double(v) * 65535.0)) >> 4; };
    for (uint32_t i = 0; i < 3; ++i) {
        double sum = 0;
        // Sums the row before any diagonal adjustment and cuts it once. Coefficients cut
        // separately can total less: two of 24/65535 give 1 + 1 = 2, but their sum 48 gives 3. The
        // adjusted diagonal has to make up that difference.
        for (uint32_t c = 0; c < 3; ++c) sum += double(float(m[i][c] / double(r->factors[c])));
        EXPECT_EQ(fixed(rows[i][0]) + fixed(rows[i][1]) + fixed(rows[i][2]), int64_t(std::llround(sum * 65535.0)) >> 4);
    }
    // The channel with the smallest gain keeps only the range stretch, 65535 / 16121, about 4.065.
    EXPECT_FLOAT_EQ(std::min({r->factors[0], r->factors[1], r->factors[2]}), float(65535.0 / range));
}

// The same file as in the other tests, but found through the generic key. That turns
// unknownDNGCamera on, which the first test expects to be off for a camera with its own record.
TEST_F(RecordV2Test, ADngOnTheGenericRecordHasNoGreenSplitModel) {
    CRawImage* raw = openCamera(nullptr, true);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->cameraKey(), "dng.adobe.generic");
    EXPECT_TRUE(raw->reconstructionRecordV2(1, false)->unknownDNGCamera);
}

TEST_F(RecordV2Test, TheNoiseCharacterisationOfTheCamera) {
    std::vector<bk::Ref<bk::Object>> values;
    // A flat list of five triples, each led by its ISO. They are out of order, with ISO 0 once and
    // ISO 100 twice, so sorting, dropping and replacing are all exercised.
    for (double v : {800.0, 4.0, 40.0, 100.0, 1.0, 10.0, 0.0, 9.0, 9.0, 400.0, 2.0, 20.0, 100.0, 1.5, 15.0})
        values.push_back(bk::Number::create(v));
    bk::Ref<bk::Array> table = bk::Array::create(values);
    bk::Ref<bk::Dictionary> props = bk::Dictionary::create({{"isoab", table.get()}});
    CRawImage* raw = openCamera(props.get());
    ASSERT_NE(raw, nullptr);
    const std::shared_ptr<const reconstructionDataV2_s> r = raw->reconstructionRecordV2(1, false);
    EXPECT_TRUE(r->cameraV2PlusByTable);
    // Ascending, ISO 0 left out, the later ISO 100 triple kept.
    const float expected[4][3] = {{100, 1.5f, 15}, {400, 2, 20}, {800, 4, 40}, {0, 0, 0}};
    // Four triples' worth of rows are compared although three survive; the fourth shows that the
    // entry after the last one is zero.
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(r->isoab[i][k], expected[i][k]) << i << "," << k;

    // Without an isoab table the single coefficients are carried over instead, and
    // cameraV2PlusByTable stays false.
    bk::Ref<bk::Number> type = bk::Number::create(1), c = bk::Number::create(0.002), pin = bk::Number::create(1600);
    bk::Ref<bk::Dictionary> poly = bk::Dictionary::create({{"cnat", type.get()}, {"cnacc", c.get()}, {"isopn", pin.get()}});
    CRawImage* other = openCamera(poly.get());
    ASSERT_NE(other, nullptr);
    const std::shared_ptr<const reconstructionDataV2_s> p = other->reconstructionRecordV2(1, false);
    EXPECT_FALSE(p->cameraV2PlusByTable);
    EXPECT_EQ(p->noiseARegressionType, 1);
    EXPECT_FLOAT_EQ(p->noiseACCoefficient, 0.002f);
    EXPECT_EQ(p->noiseISOPin, 1600);
}

TEST_F(RecordV2Test, KeptRecordsAreMadeOncePerLevel) {
    CRawImage* raw = openCamera();
    ASSERT_NE(raw, nullptr);
    // Pointers are compared, not contents. Holding this one keeps its record alive, so a newly
    // made record cannot reuse the address and look identical.
    const auto one = raw->reconstructionRecordV2(1, true);
    EXPECT_EQ(raw->reconstructionRecordV2(1, true), one);
    EXPECT_NE(raw->reconstructionRecordV2(1, false), one);
    EXPECT_NE(raw->reconstructionRecordV2(0, true), one);
}

// Raw values in the proportions of the as-shot neutral (above each site's black) come out grey at level
// 0; above it, where the filter chain converts the colours, as the camera's values times the level factor.
TEST_F(RecordV2Test, ARawNeutralAtTheAsShotBalanceComesOutGrey) {
    const double neutral[3] = {0.5, 1.0, 0.7};  // the rawkit file's AsShotNeutral
    const double blacks[4] = {256, 258, 260, 262};
    for (double level : {3000.0, 12000.0}) {
        // Must be filled before openCamera, which hands the samples to the file description.
        samples.assign(96 * 64, 0);
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 96; ++x) {
                const int ch = eng::siteChannel(eng::kRGGB, 3, y, x);
                // Signal on top of the site's own black: at level 3000 a red site with black 256
                // holds 256 + 1500 = 1756. The highest value, a green site at level 12000, is
                // 12260, below the white level 16383, so nothing clips.
                samples[y * 96 + x] = uint16_t(std::lround(blacks[2 * (y & 1) + (x & 1)] + neutral[ch] * level));
            }
        CRawImage* raw = openCamera();
        ASSERT_NE(raw, nullptr);
        for (uint32_t kalvo : {0u, 1u}) {
            SCOPED_TRACE(kalvo);
            const geomSize_t size = raw->targetSize();
            CImageBlock* block = CImageBlock::create(makeGeomRect(0, 0, size.width, size.height), 16);
            imageBlockDescriptor_s d{};
            raw->interpolator()->fillBlockDescriptor(&d, block, true);
            // The engine returns 1 on success; without this check the pixel tests would read a
            // block that was never filled.
            ASSERT_EQ(bayerReconstructionV2(&d, raw->reconstructionRecordV2(kalvo, true).get()), 1u);
            const eng::image_s out = eng::fromRGB(d.pixels, uint32_t(d.width), uint32_t(d.height), d.rowBytes, 16);
            double spread = 0, off = 0;
            const double factor = raw->kalvoFactor(1);
            for (uint32_t y = 0; y < out.height; ++y)
                for (uint32_t x = 0; x < out.width; ++x) {
                    const float r = out.at(x, y, 0), g = out.at(x, y, 1), b = out.at(x, y, 2);
                    spread = std::max({spread, double(std::fabs(r - g)), double(std::fabs(b - g))});
                    // Within the 12-bit steps of the output matrix.
                    for (int c = 0; c < 3; ++c) {
                        const double expected = neutral[c] * level * factor;
                        // The allowed error grows with the value, 1 + expected / 1024, so an
                        // expected 8192 may be off by 9. Dividing by it lets one limit of 1.0
                        // serve dark and bright levels.
                        off = std::max(off, std::fabs(out.at(x, y, c) - expected) / (1.0 + expected / 1024.0));
                    }
                }
            // Level 0 output has gone through the balance and the tone curve, so only equality of
            // the channels is tested. At level 1 the channels still differ in the neutral's
            // proportions, so the absolute values are tested instead.
            if (kalvo == 0) EXPECT_LE(spread, 1.0);
            else EXPECT_LE(off, 1.0) << "the camera's values times " << factor;
        }
    }
}

}  // namespace
