// deBayerV8 over the decoded samples of a real 14-bit DNG (black, white and crop from the file) against
// LibRaw's AHD rendering (dcraw_emu -4 -T -o 0 -q 3, Debian libraw-bin), beside the bilinear reference.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "filters/tests/DemosaicTestUtil.h"
#include "rawimage/tests/RawImageFixture.h"
#include "testing/LibRawOutput.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

using namespace demosaic_test;
using namespace rawimage_test;

namespace {

constexpr uint32_t kBorder = 4;

class DemosaicSamplesTest : public RawImageFixture {
protected:
    CRawImage* openFile(const std::filesystem::path& path) {
        files.push_back(telmora::testing::fileBytes(path));
        CStreamRef stream = CStream::createForMemory(files.back().data(), safeuint32(uint64_t(files.back().size())));
        CAdobeDNGImageParser* parser = createDNGParser(stream, false, nullptr, nullptr);
        parser->parse();
        lastParser = parser;
        return createRawImageForParser(parser, methodOf("2"));
    }
};

}  // namespace

TEST_F(DemosaicSamplesTest, DeBayerV8AgainstLibRawAHDOnTheActiveArea) {
    TELMORA_REQUIRE_SAMPLES();
    const std::filesystem::path path = telmora::testing::samplesDir() / "dng" / "uncompressed-cfa14-magiclantern-canon-550d.dng";
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    ASSERT_TRUE(telmora::testing::haveTool("dcraw_emu")) << "dcraw_emu (libraw-bin) is needed for this check";
    records["dng.adobe.generic"] = telmora::testing::cameraRecord({"6", "2"});
    CRawImage* raw = openFile(path);
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(raw->cfaPattern(), 0x94949494u);

    // The decoded samples as a one-channel image of the whole sensor.
    std::shared_ptr<CSensorData> sensor = raw->unpaddedSensorData();
    const uint32_t w = sensor->width(), h = sensor->height();
    std::vector<uint16_t> samples(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y) std::copy(sensor->row(y), sensor->row(y) + w, samples.begin() + size_t(y) * w);
    const std::vector<double> blacks = raw->blackLevels();
    ASSERT_EQ(blacks.size(), 4u);
    const double white = raw->whiteLevel();
    const geomRect_t active = raw->activeRect();
    const uint32_t aw = uint32_t(active.size.width), ah = uint32_t(active.size.height);
    ASSERT_EQ(active.origin.x % 2, 0);  // the active area starts on a whole cell: the layout stays RGGB
    ASSERT_EQ(active.origin.y % 2, 0);

    DemosaicInputs in;
    in.pattern = raw->cfaPattern();
    in.blacks = blacks;
    in.range = white - *std::max_element(blacks.begin(), blacks.end());
    in.version = 8;
    in.crop = {double(active.origin.x), double(active.origin.y), double(aw), double(ah)};
    const std::vector<double> neutral = raw->asShotNeutral();
    in.factors = {neutral[1] / neutral[0], 1.0, neutral[1] / neutral[2]};
    const FLImageRef out = demosaicFilter(mosaicImage(samples, w, h).get(), in)->outputImage();
    ASSERT_TRUE(out);
    const RgbImage ours = renderRgb(out.get(), aw, ah);
    ASSERT_EQ(ours.rgb.size(), size_t(aw) * ah * 3);
    for (float v : ours.rgb) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;

    // The same mosaic through the bilinear rule.
    std::vector<uint16_t> cropped(size_t(aw) * ah);
    for (uint32_t y = 0; y < ah; ++y)
        for (uint32_t x = 0; x < aw; ++x)
            cropped[size_t(y) * aw + x] = samples[size_t(y + uint32_t(active.origin.y)) * w + x + uint32_t(active.origin.x)];
    telmora::testing::MosaicSpec spec;
    std::copy(blacks.begin(), blacks.end(), spec.blacks.begin());
    spec.whiteRange = *in.range;
    const RgbImage bilinear = bilinearReference(cropped, aw, ah, spec);

    telmora::testing::Tiff16 theirs;
    ASSERT_TRUE(telmora::testing::libRawOutput(path, "dcraw_emu -4 -T -o 0 -q 3", theirs));
    ASSERT_EQ(theirs.width, aw);
    ASSERT_EQ(theirs.height, ah);
    ASSERT_EQ(theirs.channels, 3u);
    const double v8 = gainedPsnr(ours, theirs, kBorder), reference = gainedPsnr(bilinear, theirs, kBorder);
    std::printf("PSNR against dcraw_emu -q 3 (AHD): deBayerV8 %.2f dB, bilinear %.2f dB\n", v8, reference);
    EXPECT_GE(v8, reference);
}
