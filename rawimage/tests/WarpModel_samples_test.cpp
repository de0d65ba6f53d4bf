// The lens model of a real file's WarpRectilinear opcode at a processor method. The GoPro Fusion's three
// planes scale red and blue about the middle (kr0 above 1) and leave green (the middle plane, the one the
// model and the chain's table take) in place: the model maps the rendered crop as that plane maps the
// active area, and so moves nothing.

#include <gtest/gtest.h>

#include <memory>

#include "lens/CImageFilter.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "rawimage/tests/RawImageFixture.h"
#include "rawimage/tests/WarpModelCheck.h"
#include "testing/Samples.h"
#include "unpack/opcodes/COpcodes.h"

using namespace rawimage_test;

namespace {

class WarpModelSamplesTest : public RawImageFixture {};

TEST_F(WarpModelSamplesTest, FusionPlanesMapTheCropAsTheOpcode) {
    TELMORA_REQUIRE_SAMPLES();
    const auto path = telmora::testing::samplesDir() / "dng/vc5-gpr-opcodelist3-warprectilinear-gopro-fusion.gpr";
    bk::Ref<bk::Dictionary> plugin =
        bk::Dictionary::create({{"applyLensCorrection", bk::String::create("true").get()}});
    records["dng.adobe.generic"] = cameraRecord({"4"}, "CRawImageAdobeDNG", nullptr, plugin.get());
    CRawImage* raw = openBytes(telmora::testing::fileBytes(path), "4");
    ASSERT_NE(raw, nullptr) << path;
    ASSERT_EQ(lastParser->opcodeList3.size(), 1u);
    const auto* warp = dynamic_cast<const COpcodeWarpRectilinear*>(lastParser->opcodeList3.front().get());
    ASSERT_NE(warp, nullptr);
    ASSERT_EQ(warp->planeCount(), 3u);
    EXPECT_GT(warp->planes()[0].kr[0], 1.0001);
    EXPECT_EQ(warp->planes()[1].kr[0], 1.0);
    std::shared_ptr<CImageFilter> model = raw->createLensCorrectionFilter();
    ASSERT_TRUE(model);
    const warpModelCheck_s c = checkWarpModel(*raw, *model, *warp);
    const geomSize_t target = raw->targetSize();
    EXPECT_GT(c.compared, target.width * target.height / 2);
    EXPECT_LT(c.worst, 0.1 + 2 * c.unit);
}

}  // namespace
