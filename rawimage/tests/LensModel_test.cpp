// The processor lens model a raw image hands out: kind 3 with eight parameters is the warp model over
// the image's sensor size and crop; other counts fail, other kinds and images without lens correction
// give none. A DNG's WarpRectilinear opcode (kind 7) gives the warp model that maps the rendered crop as
// the opcode maps the active area.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/CTelmoraException.h"
#include "lens/CAdobeLensCorrectionFilter.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "rawimage/DNGOpcodeStage.h"
#include "rawimage/tests/RawImageFixture.h"
#include "rawimage/tests/WarpModelCheck.h"
#include "testing/Expect.h"
#include "tiles/CImageBlock.h"
#include "tiles/CInterpolator.h"
#include "unpack/opcodes/COpcodes.h"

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

namespace {

using telmora::rawkit::opcodeList;
using telmora::rawkit::opcodeRecord_s;
using telmora::rawkit::warpRectilinearParameters;

// Three planes; the middle one, which the model takes, with tangential terms.
const std::vector<std::vector<double>> kPlanes = {{1.0, 0.05, 0.0, 0.0, 0.0, 0.0},
                                                  {1.0, 0.03, 0.008, -0.002, 0.003, -0.002},
                                                  {0.99, -0.02, 0.01, 0.0, 0.0, 0.0}};

opcodeRecord_s warpRecord(const std::vector<std::vector<double>>& planes, double cx, double cy) {
    return opcodeRecord_s{1, 0x01030000, 0, warpRectilinearParameters(planes, cx, cy)};
}

class WarpModelTest : public RawImageFixture {
protected:
    // A DNG of a generic-style record (lens correction on) with a crop off the active area's middle.
    CRawImage* openWith(const std::vector<opcodeRecord_s>& list2, const std::vector<opcodeRecord_s>& list3,
                        const char* method) {
        bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create({{"applyLensCorrection", str("true").get()}});
        records[key] = cameraRecord({method}, "CRawImageAdobeDNG", nullptr, plugin.get());
        telmora::rawkit::dngSpec_s s;
        s.uniqueCameraModel = std::string("Rawkit Camera");
        s.width = 200;
        s.height = 150;
        s.defaultCropOrigin = {12, 6};
        s.defaultCropSize = {176, 130};
        if (!list2.empty()) s.opcodeList2 = opcodeList(list2);
        if (!list3.empty()) s.opcodeList3 = opcodeList(list3);
        return open(s, method);
    }
};

}  // namespace

// The WarpRectilinear opcode's lens model is there where no other stage runs the opcode: from OpcodeList3
// at the methods without the chain (whatever list at the chain's), one opcode of 1 or 3 planes.
TEST_F(WarpModelTest, OneWarpOfOneOrThreePlanesGivesTheModel) {
    const opcodeRecord_s warp = warpRecord(kPlanes, 0.5, 0.5);
    struct Case {
        const char* what;
        std::vector<opcodeRecord_s> list2, list3;
        const char* method;
        bool model;
    } cases[] = {
        {"OpcodeList3, method 4", {}, {warp}, "4", true},
        {"OpcodeList3 of one plane, method 0", {}, {warpRecord({kPlanes[1]}, 0.5, 0.5)}, "0", true},
        {"OpcodeList3, method 6", {}, {warp}, "6", true},
        {"OpcodeList2, method 4 (the samples' stage runs it)", {warp}, {}, "4", false},
        {"OpcodeList2, method 6", {warp}, {}, "6", true},
        {"two opcodes", {}, {warp, warp}, "4", false},
        {"two planes", {}, {warpRecord({kPlanes[0], kPlanes[1]}, 0.5, 0.5)}, "4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRawImage* raw = openWith(c.list2, c.list3, c.method);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->createLensCorrectionFilter() != nullptr, c.model);
    }
    // Without the chain the opcode stage leaves the opcode to the model.
    CRawImage* raw = openWith({}, {warp}, "4");
    ASSERT_NE(raw, nullptr);
    EXPECT_FALSE(dngOpcodeList3(*raw, true));
    EXPECT_FALSE(dngOpcodeList3(*raw, false));
}

// The model maps each pixel of the rendered crop as the opcode maps its list coordinates (middle plane,
// optical centre off the middle, unit radius to the farthest corner, a crop off the active area's middle).
TEST_F(WarpModelTest, TheModelMapsTheCropAsTheOpcodeMapsTheActiveArea) {
    CRawImage* raw = openWith({}, {warpRecord(kPlanes, 0.43, 0.58)}, "4");
    ASSERT_NE(raw, nullptr);
    std::shared_ptr<CImageFilter> model = raw->createLensCorrectionFilter();
    ASSERT_TRUE(model);
    const auto* warp = dynamic_cast<const COpcodeWarp*>(lastParser->opcodeList3.at(0).get());
    ASSERT_NE(warp, nullptr);
    const warpModelCheck_s c = checkWarpModel(*raw, *model, *warp);
    const geomSize_t target = raw->targetSize();
    EXPECT_GT(c.compared, target.width * target.height / 2);
    EXPECT_GT(c.largest, 2.0) << "the opcode moves pixels";
    // The kernel's ripple over a ramp and its 8-bit phases stay within a tenth of a pixel.
    EXPECT_LT(c.worst, 0.1 + 2 * c.unit);
}
