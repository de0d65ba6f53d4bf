// The processor lens model a raw image hands out: kind 3 with eight parameters is the warp model over
// the image's sensor size and crop; other counts fail, other kinds and images without lens correction
// give none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/CTelmoraException.h"
#include "lens/CAdobeLensCorrectionFilter.h"
#include "rawimage/tests/RawImageFixture.h"
#include "testing/Expect.h"
#include "tiles/CImageBlock.h"
#include "tiles/CInterpolator.h"

using namespace rawimage_test;

namespace {

bk::Ref<bk::String> str(const std::string& s) { return bk::String::create(s); }

class LensModelTest : public RawImageFixture {
protected:
    CRawImage* openWith(const char* apply, const std::string& kind, const std::string& parameters,
                        const char* method = "4") {
        bk::Ref<bk::MutableDictionary> plugin = bk::MutableDictionary::create();
        if (apply) plugin->setValue("applyLensCorrection", str(apply));
        plugin->setValue("lensCorrectionFilter", str(kind));
        plugin->setValue("lensCorrectionParameters", str(parameters));
        records[key] = cameraRecord({method}, "CRawImageCalibratedAdobeDNG", nullptr, plugin.get());
        telmora::rawkit::dngSpec_s s;
        s.width = 200;
        s.height = 150;
        s.defaultCropOrigin = {8, 6};
        s.defaultCropSize = {180, 130};
        return open(s, method);
    }
};

std::string text(bk::Dictionary* d, const char* key) {
    bk::String* s = d->getString(key);
    return s ? s->utf8() : std::string();
}

}  // namespace

TEST_F(LensModelTest, KindThreeWithEightParametersIsTheWarpModel) {
    CRawImage* raw = openWith("true", "3", "array(1.01, 0.02, 0.003, 0.0004, 0.005, 0.006, 0.45, 0.55)");
    ASSERT_NE(raw, nullptr);
    std::shared_ptr<CImageFilter> model = raw->createLensCorrectionFilter();
    ASSERT_TRUE(model);
    ASSERT_NE(dynamic_cast<CAdobeLensCorrectionFilter*>(model.get()), nullptr);
    bk::Ref<bk::MutableDictionary> d = bk::MutableDictionary::create();
    model->describe(d.get());
    const geomSize_t sensor = raw->effectiveSensorSize();
    const geomRect_t crop = raw->effectiveCropRect();
    EXPECT_EQ(d->getNumber("mFullImageSize.width")->int64Value(), sensor.width);
    EXPECT_EQ(d->getNumber("mFullImageSize.height")->int64Value(), sensor.height);
    EXPECT_EQ(d->getNumber("mCroppedImageSize.width")->int64Value(), crop.size.width);
    EXPECT_EQ(d->getNumber("mCroppedImageSize.height")->int64Value(), crop.size.height);
    EXPECT_EQ(sensor.width, 200);
    EXPECT_EQ(crop.size.width, 180);
    const struct {
        const char* key;
        double value;
    } coefficients[] = {{"mKr0", 1.01}, {"mKr1", 0.02}, {"mKr2", 0.003}, {"mKr3", 0.0004},
                        {"mKt0", 0.005}, {"mKt1", 0.006}, {"mCxhat", 0.45}, {"mCyhat", 0.55}};
    for (const auto& c : coefficients) EXPECT_EQ(text(d.get(), c.key), lensdescribe::doubleText(c.value)) << c.key;
    // Every call makes a new model.
    EXPECT_NE(raw->createLensCorrectionFilter().get(), model.get());
}

TEST_F(LensModelTest, OtherCountsThrowAndOtherKindsGiveNone) {
    const std::string eight = "array(1, 0, 0, 0, 0, 0, 0.5, 0.5)";
    const struct {
        const char* name;
        const char* apply;
        std::string kind, parameters;
        bool throws, model;
    } cases[] = {
        {"seven values", "true", "3", "array(1, 0, 0, 0, 0, 0, 0.5)", true, false},
        {"nine values", "true", "3", "array(1, 0, 0, 0, 0, 0, 0.5, 0.5, 0)", true, false},
        {"no values", "true", "3", "array()", true, false},
        {"lens correction off", "false", "3", eight, false, false},
        {"no lens-correction key", nullptr, "3", eight, false, false},
        {"generic kind", "true", "5", eight, false, false},
        {"kind of the file's opcodes", "true", "7", eight, false, false},
        {"no kind", "true", "0", eight, false, false},
        {"eight values", "true", "3", eight, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRawImage* raw = openWith(c.apply, c.kind, c.parameters);
        ASSERT_NE(raw, nullptr);
        std::shared_ptr<CImageFilter> model;
        bool threw = false;
        try {
            model = raw->createLensCorrectionFilter();
        } catch (CTelmoraException* e) {
            delete e;
            threw = true;
        }
        EXPECT_EQ(threw, c.throws);
        EXPECT_EQ(bool(model), c.model);
    }
}

// With the correction on, a processor method's render is its render without the correction resampled by
// the raw image's model, and the correction refuses more than one block.
TEST_F(LensModelTest, TheRenderOfAProcessorMethodIsCorrectedInPlace) {
    CRawImage* raw = openWith("true", "3", "array(0.98, 0.03, -0.01, 0.002, 0.004, -0.003, 0.47, 0.52)", "2");
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(raw->methodVersion(), 2);
    // Level 1: no render filters after the correction.
    raw->setKalvoLevel(1);
    ASSERT_EQ(raw->effectiveKalvoLevel(), 1);
    ASSERT_TRUE(raw->applyVendorLensDistortionCorrection());
    CInterpolator* interpolator = raw->interpolator();
    const geomSize_t target = raw->targetSize();
    ASSERT_EQ(interpolator->tileSize(), target);
    auto render = [&](CImageBlock* b) { return interpolator->interpolateAndConvertForBlocks({b}); };

    CImageBlock* corrected = CImageBlock::create(makeGeomRect(0, 0, target.width, target.height), 16);
    ASSERT_TRUE(render(corrected));
    CImageBlock* plain = CImageBlock::create(makeGeomRect(0, 0, target.width, target.height), 16);
    setenv("TELMORA_LENSCORRECTION", "0", 1);
    const bool rendered = render(plain);
    unsetenv("TELMORA_LENSCORRECTION");
    ASSERT_TRUE(rendered);
    // Rows that differ, the padding past each row's pixels left out.
    auto differingRows = [&] {
        int rows = 0;
        for (int32_t y = 0; y < target.height; ++y)
            rows += std::memcmp(plain->pixels() + size_t(y) * plain->rowBytes(),
                                corrected->pixels() + size_t(y) * corrected->rowBytes(), size_t(target.width) * 6) != 0;
        return rows;
    };
    EXPECT_GT(differingRows(), target.height / 2) << "the model moves pixels";
    const lensImageSize_s size{uint32_t(target.width), uint32_t(target.height)};
    raw->createLensCorrectionFilter()->apply(plain->pixels(), plain->rowBytes(), &size, 16);
    EXPECT_EQ(differingRows(), 0);

    CImageBlock* left = CImageBlock::create(makeGeomRect(0, 0, target.width / 2, target.height), 16);
    CImageBlock* right =
        CImageBlock::create(makeGeomRect(target.width / 2, 0, target.width - target.width / 2, target.height), 16);
    EXPECT_TRUE(throwsTelmora([&] { interpolator->interpolateAndConvertForBlocks({left, right}); }));
}
