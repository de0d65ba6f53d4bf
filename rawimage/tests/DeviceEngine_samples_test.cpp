// The device engine on the 550D DNG: its record with the corrections off, in camera colour and linear,
// against LibRaw's AHD render in raw colour, beside a bilinear demosaic of the same samples.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "rawimage/tests/RawImageFixture.h"
#include "recon/opencl/ReconstructionV4.h"
#include "testing/LibRawOutput.h"
#include "testing/ProjectRecords.h"
#include "testing/Samples.h"
#include "testing/Tools.h"
#include "testing/engines/EngineKit.h"
#include "tiles/CImageBlock.h"
#include "tiles/CInterpolator.h"

namespace eng = telmora::engines;
using namespace rawimage_test;

namespace {

const char* const kSample = "dng/uncompressed-cfa14-magiclantern-canon-550d.dng";

class DeviceEngineSamples : public RawImageFixture {
protected:
    void SetUp() override { setOpenCLKernelDirectoryForTesting(TELMORA_BUILD_DIR "/Telmora.bundle/Resources"); }
    void TearDown() override { setOpenCLKernelDirectoryForTesting(nullptr); }
    CRawImage* openSample() {
        setCameraPluginLookup([](const std::string& k) { return telmora::testing::projectRecord(k); });
        return openBytes(telmora::testing::fileBytes(telmora::testing::samplesDir() / kSample), "5");
    }
};

// Every correction stage off, gamma 1, no noise reduction: the demosaic of the path alone.
reconstructionRecordV4_s demosaicOnly(const reconstructionRecordV4_s& file, bool onePass, bool moire) {
    reconstructionRecordV4_s r{};
    r.data = file.data;
    reconstructionDataV4_s& d = r.data;
    d.despeckleBlackNoiseEnabled = d.greenSplitEnabled = d.HREnabled = d.SPEEnabled = d.DESEnabled = false;
    d.CAParameters.ChAber_SW_Extended = 0;
    d.gamma = 1.0f;
    d.onePassDemosaic = onePass;
    d.moireSuppressionEnabled = moire;
    return r;
}

TEST_F(DeviceEngineSamples, CameraColourIsNotBelowBilinearAgainstLibRaw) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(telmora::testing::haveTool("dcraw_emu")) << "dcraw_emu is installed with the check tools";
    CRawImage* raw = openSample();
    ASSERT_NE(raw, nullptr);
    raw->setKalvoLevel(1);
    const std::shared_ptr<const reconstructionRecordV4_s> file = raw->reconstructionRecordV4WithNoiseReduction(1, true);
    ASSERT_NE(file, nullptr);
    const geomSize_t size = raw->targetSize();
    CImageBlock* block = CImageBlock::create(makeGeomRect(0, 0, size.width, size.height), 16);
    imageBlockDescriptor_s d{};
    raw->interpolator()->fillBlockDescriptor(&d, block, true);
    ASSERT_NE(d.rawBase, nullptr);
    imageSubBlock_s whole{0, d.pixels, d.rowBytes, 0, 0, int32_t(d.width), int32_t(d.height)};
    d.subBlocks = &whole;
    d.subBlockCount = 1;

    // The bilinear reference on the black-subtracted samples; the gain fit takes up the scale.
    const eng::image_s bilinear = eng::bilinearWindow(d.rawBase, d.rawRowBytes / 2, uint32_t(d.activeWidth),
                                                      uint32_t(d.activeHeight), file->data.pattern,
                                                      file->data.blackLevels, uint32_t(d.x), uint32_t(d.y),
                                                      uint32_t(d.width), uint32_t(d.height));

    telmora::testing::Tiff16 ref;
    ASSERT_TRUE(telmora::testing::libRawOutput(telmora::testing::samplesDir() / kSample, "dcraw_emu -4 -T -o 0 -q 3", ref));
    ASSERT_EQ(ref.channels, 3u);
    eng::image_s reference(ref.width, ref.height, 3);
    for (size_t i = 0; i < reference.v.size(); ++i) reference.v[i] = ref.samples[i];
    int dx = 0, dy = 0;
    eng::referenceOffset(bilinear, reference, 12, dx, dy);
    const double psnrBilinear = eng::gainFittedPSNR(bilinear, reference, dx, dy, 8);

    const struct {
        const char* path;
        bool onePass, moire;
    } paths[] = {{"standard", false, false}, {"one-pass", true, false}, {"moire", false, true}};
    for (const auto& p : paths) {
        SCOPED_TRACE(p.path);
        const reconstructionRecordV4_s r = demosaicOnly(*file, p.onePass, p.moire);
        std::fill(d.pixels, d.pixels + d.rowBytes * uint64_t(d.height), uint8_t(0));
        ASSERT_EQ(openCLReconstructionV4(&d, &r, 1), 0);
        const eng::image_s ours = eng::fromRGB(d.pixels, uint32_t(d.width), uint32_t(d.height), d.rowBytes, 16);
        int ox = 0, oy = 0;
        eng::referenceOffset(ours, reference, 12, ox, oy);
        EXPECT_EQ(ox, dx);
        EXPECT_EQ(oy, dy);
        const double psnrOurs = eng::gainFittedPSNR(ours, reference, dx, dy, 8);
        std::printf("550D against dcraw_emu -4 -T -o 0 -q 3 (offset %d, %d): device %s path %.2f dB, bilinear %.2f dB\n",
                    dx, dy, p.path, psnrOurs, psnrBilinear);
        EXPECT_GE(psnrOurs, psnrBilinear);
    }
}

}  // namespace
