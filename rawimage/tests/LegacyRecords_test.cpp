// The records of the half-size and method-0 engines as the raw image builds them from its levels, colour
// and rendering properties, and the oldest methods' camera matrices of a DNG.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "rawimage/CRawProperties.h"
#include "rawimage/tests/RawImageFixture.h"

using namespace rawimage_test;

namespace {

class LegacyRecordsTest : public RawImageFixture {
protected:
    // A 96 x 64 RGGB camera offering a method (0 by default) with per-site blacks and the given rendering
    // properties.
    CRawImage* openCamera(const bk::Dictionary* properties = nullptr, const char* method = "0") {
        records[key] = cameraRecord({method}, "CRawImageAdobeDNG", properties);
        telmora::rawkit::dngSpec_s s;
        s.width = 96;
        s.height = 64;
        s.bits = 16;
        s.blackLevelRepeatDim = {2, 2};
        s.blackLevel = {64, 65, 66, 69};
        s.whiteLevel = {60000};
        CRawImage* raw = open(s, method);
        EXPECT_NE(raw, nullptr);
        return raw;
    }
};

TEST_F(LegacyRecordsTest, TheMethodZeroRecordTakesTheRawImagesValues) {
    bk::Ref<bk::Number> esein = bk::Number::create(0.5), gresc = bk::Number::create(-1.0);
    bk::Ref<bk::Dictionary> props = bk::Dictionary::create({{"esein", esein.get()}, {"gresc", gresc.get()}});
    CRawImage* raw = openCamera(props.get());
    ASSERT_NE(raw, nullptr);
    for (uint32_t level : {0u, 1u}) {
        SCOPED_TRACE(level);
        const std::shared_ptr<const reconstructionDataV0_s> r = raw->reconstructionRecordV0(level, false);
        EXPECT_EQ(r->pattern, raw->cfaPattern());
        EXPECT_EQ(r->NREnabled, 0);
        EXPECT_EQ(r->HREnabled, raw->rawProperties()->hren());
        EXPECT_FLOAT_EQ(r->sharpenEdgeIntensity, std::pow(10.0f, 0.5f));
        EXPECT_FLOAT_EQ(r->gradientFactor, 0.1f);
        // Red, blue and the rounded mean of the two greens of the per-site levels.
        EXPECT_FLOAT_EQ(r->blacks[0], 64);
        EXPECT_FLOAT_EQ(r->blacks[1], 66);
        EXPECT_FLOAT_EQ(r->blacks[2], 69);
        const std::vector<double> maxima = raw->maxLevels();
        const std::vector<double> factors = raw->cameraToRGBMatrix();
        const CMatrix m = raw->processingColorMatrix(level);
        for (int i = 0; i < 3; ++i) {
            EXPECT_FLOAT_EQ(r->clipLevels[i], float(maxima[i]));
            EXPECT_FLOAT_EQ(r->factors[i], float(factors[i]));
            EXPECT_FLOAT_EQ(r->bias[i], 0);
            for (int j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(r->colorMatrix[i][j], float(m[i][j]));
            EXPECT_FLOAT_EQ(r->colorMatrix[i][3], 0);
        }
        EXPECT_FLOAT_EQ(r->gamma, level == 0 ? 2.2f : 1.0f);
        EXPECT_EQ(r->boostEnabled, raw->boostEnabled(level));
    }
}

// The method-1 record: the shared colour fields as the method-0 record has them, the rendering properties
// of its stages, and the kinds of method 1 (those of method 0 when the image is rendered by method 0).
TEST_F(LegacyRecordsTest, TheMethodOneRecordTakesTheRawImagesValues) {
    bk::Ref<bk::Number> esmsf = bk::Number::create(0.75), btpnt = bk::Number::create(0.1), sdamt = bk::Number::create(0.5);
    bk::Ref<bk::Dictionary> props = bk::Dictionary::create(
        {{"esmsf", esmsf.get()}, {"btpnt", btpnt.get()}, {"sdamt", sdamt.get()}, {"nren", bk::Boolean::trueValue()}});
    for (const char* method : {"1", "0"}) {
        SCOPED_TRACE(method);
        CRawImage* raw = openCamera(props.get(), method);
        ASSERT_NE(raw, nullptr);
        const uint32_t kind = method[0] == '1' ? 1 : 0;
        for (uint32_t level : {0u, 1u}) {
            SCOPED_TRACE(level);
            const auto r = raw->reconstructionRecordV1(level, false);
            const auto v0 = raw->reconstructionRecordV0(level, false);
            EXPECT_EQ(r->pattern, v0->pattern);
            EXPECT_EQ(r->HRMode, kind);
            EXPECT_EQ(r->NRMode, kind);
            EXPECT_EQ(r->directionVoteMode, kind);
            EXPECT_EQ(r->chromaBlurOutputMode, kind);
            EXPECT_EQ(r->directionVoteEnabled, 1);
            EXPECT_EQ(r->mosaicSmoothingEnabled, 0);
            EXPECT_EQ(r->NREnabled, 1);
            EXPECT_FLOAT_EQ(r->sharpenEdgeMaskSoftness, 0.75f);
            EXPECT_FLOAT_EQ(r->boostTransitionPoint, 0.1f);
            EXPECT_FLOAT_EQ(r->shadowDesaturateAmount, 0.5f);
            EXPECT_EQ(r->boostKind, raw->boostKind());
            EXPECT_FLOAT_EQ(r->boostLightnessAmount, float(raw->boostLightnessAmount()));
            EXPECT_FLOAT_EQ(r->sharpenEdgeIntensity, v0->sharpenEdgeIntensity);
            EXPECT_FLOAT_EQ(r->gradientFactor, v0->gradientFactor);
            EXPECT_FLOAT_EQ(r->SPENoiseFactor, v0->SPENoiseFactor);
            EXPECT_EQ(0, std::memcmp(r->factors, v0->factors, sizeof r->factors));
            EXPECT_EQ(0, std::memcmp(r->colorMatrix, v0->colorMatrix, sizeof r->colorMatrix));
            EXPECT_EQ(0, std::memcmp(r->blacks, v0->blacks, sizeof r->blacks));
            EXPECT_EQ(0, std::memcmp(r->clipLevels, v0->clipLevels, sizeof r->clipLevels));
            EXPECT_FLOAT_EQ(r->gamma, v0->gamma);
            EXPECT_EQ(r->boostEnabled, v0->boostEnabled);
        }
        const auto kept = raw->reconstructionRecordV1(1, true);
        EXPECT_EQ(raw->reconstructionRecordV1(1, true), kept);
        EXPECT_NE(raw->reconstructionRecordV1(0, true), kept);
    }
}

TEST_F(LegacyRecordsTest, KeptRecordsAreMadeOncePerLevel) {
    CRawImage* raw = openCamera();
    ASSERT_NE(raw, nullptr);
    const auto v0 = raw->reconstructionRecordV0(1, true);
    EXPECT_EQ(raw->reconstructionRecordV0(1, true), v0);
    EXPECT_NE(raw->reconstructionRecordV0(1, false), v0);
    const auto half1 = raw->legacyParameterRecord(1, true), half0 = raw->legacyParameterRecord(0, true);
    EXPECT_NE(half0, half1);
    EXPECT_EQ(raw->legacyParameterRecord(1, true), half1);
    EXPECT_EQ(raw->legacyParameterRecord(0, true), half0);
    EXPECT_NE(raw->legacyParameterRecord(0, false), half0);
}

TEST_F(LegacyRecordsTest, TheHalfSizeRecordTakesTheRawImagesValuesAndItsOwnChoices) {
    bk::Ref<bk::Number> hue = bk::Number::create(0.05), kind = bk::Number::create(2);
    bk::Ref<bk::Dictionary> props = bk::Dictionary::create({{"huemagmr", hue.get()}, {"hrknd", kind.get()}});
    CRawImage* raw = openCamera(props.get());
    ASSERT_NE(raw, nullptr);
    for (uint32_t level : {0u, 1u}) {
        SCOPED_TRACE(level);
        const std::shared_ptr<const legacyParameterRecord_s> r = raw->legacyParameterRecord(level, false);
        EXPECT_EQ(r->pattern, raw->cfaPattern());
        const uint16_t blacks[4] = {64, 65, 66, 69};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(r->blacks[i], blacks[i]);
        const std::vector<double> maxima = raw->maxLevels();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(r->maxs[i], uint16_t(std::lround(maxima[i])));
        EXPECT_EQ(r->maxs[3], r->maxs[1]);
        EXPECT_FLOAT_EQ(r->factors[3], 1.0f);
        const CMatrix m = raw->processingColorMatrix(level);
        for (uint32_t i = 0; i < 3; ++i)
            for (uint32_t j = 0; j < 5; ++j) EXPECT_FLOAT_EQ(r->matrix[i][j], j < m.cols() ? float(m[i][j]) : 0.0f);
        EXPECT_FLOAT_EQ(r->gamma, level == 0 ? 2.2f : 1.0f);
        EXPECT_EQ(r->hrkind, 2);
        EXPECT_EQ(r->gmkind, 0);  // method 0: no gamut map at any level
        EXPECT_EQ(r->hueMagMR_halfSize_enabled, 1);
        EXPECT_EQ(r->hueMagMR_halfSize, 51);  // 0.05 in steps of 1/1024
        EXPECT_FLOAT_EQ(r->fujiHigh, 0);
    }
}

// m1 is the file's matrix of illuminant A, m2 that of D65, whichever order the file gives them in; a single
// matrix serves as both.
TEST_F(LegacyRecordsTest, ADngsColourMatricesAreTheOldestMethodsCameraMatricesByIlluminant) {
    const std::vector<double> warm = {0.9, -0.3, -0.1, -0.5, 1.3, 0.2, -0.1, 0.3, 0.7};
    const std::vector<double> cool = {0.8, -0.2, -0.1, -0.4, 1.2, 0.2, -0.1, 0.2, 0.6};
    records[key] = cameraRecord({"0"});
    auto matrices = [&](std::vector<double> first, std::vector<double> second, std::optional<uint16_t> i1,
                        std::optional<uint16_t> i2) {
        telmora::rawkit::dngSpec_s s;
        s.colorMatrix1 = first;
        s.colorMatrix2 = second;
        s.illuminant1 = i1;
        s.illuminant2 = i2;
        CRawImage* raw = open(s, "0");
        EXPECT_NE(raw, nullptr);
        return std::pair<CMatrix, CMatrix>{raw->colorCalibrationValue92(), raw->colorCalibrationValue93()};
    };
    auto same = [](const CMatrix& a, const CMatrix& b) {
        if (a.rows() != 3 || b.rows() != 3 || a.cols() != 3 || b.cols() != 3) return false;
        for (uint32_t i = 0; i < 9; ++i)
            if (std::fabs(a[i / 3][i % 3] - b[i / 3][i % 3]) > 1e-12) return false;
        return true;
    };
    const auto [a1, a2] = matrices(warm, cool, 17, 21);
    const auto [b1, b2] = matrices(cool, warm, 21, 17);
    EXPECT_TRUE(same(a1, b1));
    EXPECT_TRUE(same(a2, b2));
    EXPECT_FALSE(same(a1, a2));
    // The warm matrix's own rows: the second entry of its first row is the most negative of the two.
    EXPECT_LT(a1[0][1], a2[0][1]);
    const auto [c1, c2] = matrices(cool, {}, 21, std::nullopt);
    EXPECT_TRUE(same(c1, c2));
    EXPECT_FALSE(same(c1, a1));
}

}  // namespace
