// Process versions 6 and 7 of a real DNG at half size, with their roads in the build's list: the factor is
// in force before the options are applied, so the level seen by them is the Bayer-provider level, and the
// filter-chain image is rendered as the rendered road renders it. Against LibRaw's half-size linear render.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fluxel/FLContext.h"
#include "rawimage/tests/RawImageFixture.h"
#include "support/ProcessingLevel.h"
#include "testing/LinearSRGB.h"
#include "testing/Samples.h"
#include "testing/Tools.h"
#include "tiles/CInterpolator.h"

using namespace rawimage_test;
using namespace telmora::testing;
namespace fs = std::filesystem;

namespace {

class HalfSizeRenderSamples : public RawImageFixture {
protected:
    void SetUp() override {
        RawImageFixture::SetUp();
        // The generic DNG record's methods and noise-reduction amounts.
        bk::Ref<bk::Number> half = bk::Number::create(0.5);
        bk::Ref<bk::Dictionary> properties = bk::Dictionary::create({{"lnramt", half.get()}, {"cnramt", half.get()}});
        records["dng.adobe.generic"] = cameraRecord({"8", "1", "0"}, "CRawImageAdobeDNG", properties.get());
    }
};

// LibRaw's half-size linear sRGB render with the camera's white balance, in linear sRGB.
bool libRawHalfSize(const fs::path& sample, uint32_t* width, uint32_t* height, std::vector<double>* out) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-halfsize-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::copy_file(sample, dir / "in.dng", fs::copy_options::overwrite_existing);
    std::string messages;
    const bool ran = capture("cd " + quoted(dir.string()) + " && dcraw_emu -w -h -4 -T -o 1 in.dng 2>&1", &messages);
    const bool ok = ran && linearSRGBFromTiff(dir / "in.dng.tiff", width, height, out);
    if (!ok) ADD_FAILURE() << "dcraw_emu: " << messages;
    fs::remove_all(dir);
    return ok;
}

}  // namespace

// Boost 0, so both are linear: every pixel finite, and after one gain and offset over the 8 x 8 block
// means their mean absolute difference is at most 4 % of LibRaw's mean (3.6 % at both versions; version 8
// on the same half-size road gives 3.25 %, at full size 2.5 %).
TEST_F(HalfSizeRenderSamples, VersionsSixAndSevenAgreeWithLibRaw) {
    TELMORA_REQUIRE_SAMPLES();
    if (!haveTool("dcraw_emu")) GTEST_SKIP() << "dcraw_emu (libraw-bin) is not installed";
    const fs::path src = samplesDir() / "dng/uncompressed-cfa14-magiclantern-canon-550d.dng";
    uint32_t tw = 0, th = 0;
    std::vector<double> theirs;
    ASSERT_TRUE(libRawHalfSize(src, &tw, &th, &theirs));
    for (const char* method : {"6.dng", "7.dng"}) {
        SCOPED_TRACE(method);
        CRawImage* raw = openBytes(fileBytes(src), method);
        ASSERT_NE(raw, nullptr);
        raw->setSubsampleFactor(2);
        bk::Ref<bk::String> version = bk::String::create(method);
        bk::Ref<bk::Number> zero = bk::Number::create(0.0);
        bk::Ref<bk::Dictionary> client = bk::Dictionary::create({{kSXImageSourceBoostAmount, zero.get()}});
        bk::Ref<bk::Dictionary> options = bk::Dictionary::create(
            {{kSXImageSourceShouldUseMethodVersion, version.get()}, {kSXImageSourceRawReconstructionOptions, client.get()}});
        ASSERT_TRUE(raw->setOptions(options.get()));
        ASSERT_EQ(raw->effectiveKalvoLevel(), int32_t(kalvoMode3));
        ASSERT_TRUE(raw->isKalvoLevelZero());

        bk::Ref<FLImage> image = raw->createFilterChainImage(false);
        ASSERT_TRUE(image);
        const uint32_t w = uint32_t(image->extent().width), h = uint32_t(image->extent().height);
        ASSERT_EQ(w, tw);
        ASSERT_EQ(h, th);
        // As the rendered road renders it: float pixels first, to see that every one is finite, then the
        // 16-bit pixels in the output colour space.
        bk::Ref<FLContext> context = acquireRenderContext(false);
        ASSERT_TRUE(context);
        const FLRect whole = FLRect::make(0, 0, w, h);
        std::vector<float> floats(size_t(w) * h * 4);
        ASSERT_TRUE(context->render(image.get(), floats.data(), size_t(w) * 16, whole, kFLFormatRGBAf, raw->outputColorSpace()));
        size_t notFinite = 0;
        for (float v : floats) notFinite += std::isfinite(v) ? 0 : 1;
        EXPECT_EQ(notFinite, 0u);
        std::vector<uint16_t> samples(size_t(w) * h * 3);
        ASSERT_TRUE(context->render(image.get(), samples.data(), size_t(w) * 6, whole, kFLFormatRGB16, raw->outputColorSpace()));
        bk::Ref<bk::Data> icc = raw->outputColorSpace()->iccData();
        ASSERT_TRUE(icc);
        std::vector<double> ours;
        ASSERT_TRUE(linearSRGB(samples.data(), size_t(w) * h, icc->bytes(), icc->length(), &ours));
        const BlockFit fit = blockMeanFit(ours, theirs, w, h);
        std::printf("550D at %s, half size, against LibRaw: mean |difference| of 8x8 block means %.2f %% of its mean "
                    "(gain %.4f, offset %.5f)\n",
                    method, 100 * fit.relative, fit.gain, fit.offset);
        EXPECT_LE(fit.relative, 0.04);
    }
}
