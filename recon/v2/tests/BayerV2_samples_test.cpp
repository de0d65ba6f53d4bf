// The version-2 engine on a real DNG through its raw image: the record and the interpolator's block
// description, its demosaic in camera colour against LibRaw's beside a bilinear demosaic of the same
// samples, and the whole image as one block.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/sys/System.h"
#include "rawimage/tests/RawImageFixture.h"
#include "recon/v2/BayerReconstructionV2.h"
#include "testing/LibRawOutput.h"
#include "testing/Samples.h"
#include "testing/Tools.h"
#include "testing/engines/EngineKit.h"
#include "tiles/CImageBlock.h"

namespace eng = telmora::engines;
using namespace rawimage_test;

namespace {

const char* const kSample = "dng/uncompressed-cfa14-magiclantern-canon-550d.dng";

class BayerV2Samples : public RawImageFixture {
protected:
    CRawImage* openSample() {
        setCameraPluginLookup([this](const std::string& k) -> CCameraPlugin* {
            if (!record) record = cameraRecord({"2"});
            bk::Ref<bk::String> ks = bk::String::create(k);
            return CCameraPlugin::create(ks.get(), record.get());
        });
        files.push_back(telmora::testing::fileBytes(telmora::testing::samplesDir() / kSample));
        CStreamRef stream = CStream::createForMemory(files.back().data(), safeuint32(uint64_t(files.back().size())));
        CAdobeDNGImageParser* parser = createDNGParser(stream, false, nullptr, nullptr);
        parser->parse();
        CRawImage* raw = createRawImageForParser(parser, methodOf("2"));
        if (raw) raw->setRequestedMethod(methodOf("2"));
        return raw;
    }
    bk::Ref<bk::Dictionary> record;
};

struct block_s {
    CImageBlock* block = nullptr;
    imageBlockDescriptor_s d{};
};

block_s wholeBlock(CRawImage* raw) {
    block_s b;
    const geomSize_t size = raw->targetSize();
    b.block = CImageBlock::create(makeGeomRect(0, 0, size.width, size.height), 16);
    raw->interpolator()->fillBlockDescriptor(&b.d, b.block, true);
    return b;
}

TEST_F(BayerV2Samples, CameraColourIsNotBelowBilinearAgainstLibRaw) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(telmora::testing::haveTool("dcraw_emu")) << "dcraw_emu is installed with the check tools";
    CRawImage* raw = openSample();
    ASSERT_NE(raw, nullptr);
    // Unit output matrix, gamma 1, no tone curve and no desaturation: the demosaic in camera colour.
    reconstructionDataV2_s r = *raw->reconstructionRecordV2(1, true);
    std::memset(r.RVector, 0, sizeof r.RVector);
    std::memset(r.GVector, 0, sizeof r.GVector);
    std::memset(r.BVector, 0, sizeof r.BVector);
    r.RVector[0] = r.GVector[1] = r.BVector[2] = 1.0f;
    r.gamma = 1.0f;
    r.boostEnabled = false;
    r.shadowDesaturateAmount = 0.0f;
    // The record's stages: the camera's chroma blur, sharpening and highlight recovery among them.
    ASSERT_TRUE(r.chromaBlurEnabled);
    block_s b = wholeBlock(raw);
    ASSERT_EQ(bayerReconstructionV2(&b.d, &r), 1u);
    const eng::image_s blurred = eng::fromRGB(b.d.pixels, uint32_t(b.d.width), uint32_t(b.d.height), b.d.rowBytes, 16);
    // The reference keeps its chroma noise; the demosaic itself is compared without the blur.
    reconstructionDataV2_s unblurred = r;
    unblurred.chromaBlurEnabled = false;
    ASSERT_EQ(bayerReconstructionV2(&b.d, &unblurred), 1u);
    const eng::image_s ours = eng::fromRGB(b.d.pixels, uint32_t(b.d.width), uint32_t(b.d.height), b.d.rowBytes, 16);

    const eng::image_s bilinear =
        eng::bilinearWindow(b.d.rawBase, b.d.rawRowBytes / 2, uint32_t(b.d.activeWidth), uint32_t(b.d.activeHeight),
                            r.pattern, r.blacks, uint32_t(b.d.x), uint32_t(b.d.y), ours.width, ours.height);

    telmora::testing::Tiff16 ref;
    ASSERT_TRUE(telmora::testing::libRawOutput(telmora::testing::samplesDir() / kSample, "dcraw_emu -4 -T -o 0 -q 3", ref));
    ASSERT_EQ(ref.channels, 3u);
    eng::image_s reference(ref.width, ref.height, 3);
    for (size_t i = 0; i < reference.v.size(); ++i) reference.v[i] = ref.samples[i];
    int dx = 0, dy = 0;
    eng::referenceOffset(ours, reference, 12, dx, dy);
    const double psnrOurs = eng::gainFittedPSNR(ours, reference, dx, dy, 8);
    const double psnrBilinear = eng::gainFittedPSNR(bilinear, reference, dx, dy, 8);
    const double psnrBlurred = eng::gainFittedPSNR(blurred, reference, dx, dy, 8);
    std::printf("550D against dcraw_emu -q 3 (offset %d, %d): V2 %.2f dB (with the chroma blur %.2f dB), bilinear %.2f dB\n",
                dx, dy, psnrOurs, psnrBlurred, psnrBilinear);
    EXPECT_GE(psnrOurs, psnrBilinear);
    // The blur removes the chroma noise the reference keeps, and no more than that costs.
    EXPECT_GT(psnrBlurred, psnrBilinear - 1.0);
}

// The size the telmora command will ask for at level 1, rendered from the raw image's own record through
// the interpolator's description of one block over the whole output.
TEST_F(BayerV2Samples, TheRawImagesRecordRendersTheWholeImageAsOneBlock) {
    TELMORA_REQUIRE_SAMPLES();
    CRawImage* raw = openSample();
    ASSERT_NE(raw, nullptr);
    raw->setKalvoLevel(1);
    const geomSize_t size = raw->targetSize();
    EXPECT_EQ(size.width, 1716);
    EXPECT_EQ(size.height, 1140);
    block_s b = wholeBlock(raw);
    EXPECT_GE(b.d.x, 8);
    EXPECT_GE(b.d.y, 8);
    EXPECT_EQ(bayerReconstructionV2Engine(&b.d, const_cast<reconstructionDataV2_s*>(
                                                     raw->reconstructionRecordV2(raw->effectiveKalvoLevel(), true).get())),
              1);
}

// The raw image's record rendered as one block with the vector forms and with the portable ones: the
// same bytes (the only difference the forms allow, a held root-domain term of 32768, needs a centre at
// full scale beside a black neighbour in both red and blue).
TEST_F(BayerV2Samples, TheVectorFormsGiveThePortableRender) {
    TELMORA_REQUIRE_SAMPLES();
    CRawImage* raw = openSample();
    ASSERT_NE(raw, nullptr);
    raw->setKalvoLevel(1);
    const reconstructionDataV2_s r = *raw->reconstructionRecordV2(raw->effectiveKalvoLevel(), true);
    block_s b = wholeBlock(raw);
    const size_t bytes = size_t(b.d.rowBytes) * size_t(b.d.height);
    ASSERT_EQ(bayerReconstructionV2(&b.d, &r), 1u);
    const std::vector<uint8_t> vector(b.d.pixels, b.d.pixels + bytes);
    sys::setForcePortableCode(true);
    const uint32_t portable = bayerReconstructionV2(&b.d, &r);
    sys::setForcePortableCode(false);
    ASSERT_EQ(portable, 1u);
    size_t differing = 0;
    for (size_t i = 0; i < bytes; i += 6) differing += std::memcmp(vector.data() + i, b.d.pixels + i, 6) != 0;
    std::printf("550D record, vector against portable forms: %zu of %zu pixels differ\n", differing, bytes / 6);
    EXPECT_EQ(differing, 0u);
}

}  // namespace
