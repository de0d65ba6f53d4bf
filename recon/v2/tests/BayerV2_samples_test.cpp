// The version-2 engine on a real DNG through its raw image: the record and the interpolator's block
// description, its demosaic in camera colour against LibRaw's beside a bilinear demosaic of the same
// samples, and the whole image as one block.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/simd/Simd.h"
#include "platform/sys/System.h"
#include "rawimage/tests/RawImageFixture.h"
#include "recon/v2/BayerReconstructionV2.h"
#include "testing/LibRawOutput.h"
#include "testing/ProjectRecords.h"
#include "testing/Samples.h"
#include "testing/Tools.h"
#include "testing/engines/EngineKit.h"
#include "tiles/CImageBlock.h"

namespace eng = telmora::engines;
namespace fs = std::filesystem;
using namespace rawimage_test;
using telmora::testing::capture;
using telmora::testing::quoted;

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
    // The record's stages: the camera's chroma blur (with the detail map's noise floor), sharpening and
    // highlight recovery among them.
    ASSERT_TRUE(r.chromaBlurEnabled);
    ASSERT_GT(r.chromaBlurHighFrequencyThreshold, 0.0f);
    block_s b = wholeBlock(raw);
    ASSERT_EQ(bayerReconstructionV2(&b.d, &r), 1u);
    const eng::image_s blurred = eng::fromRGB(b.d.pixels, uint32_t(b.d.width), uint32_t(b.d.height), b.d.rowBytes, 16);
    reconstructionDataV2_s unblurred = r;
    unblurred.chromaBlurEnabled = false;
    ASSERT_EQ(bayerReconstructionV2(&b.d, &unblurred), 1u);
    const eng::image_s ours = eng::fromRGB(b.d.pixels, uint32_t(b.d.width), uint32_t(b.d.height), b.d.rowBytes, 16);

    const eng::image_s bilinear =
        eng::bilinearWindow(b.d.rawBase, b.d.rawRowBytes / 2, uint32_t(b.d.activeWidth), uint32_t(b.d.activeHeight),
                            r.pattern, r.blacks, uint32_t(b.d.x), uint32_t(b.d.y), ours.width, ours.height);

    // LibRaw's render as it is, and with its 3 x 3 median filter of the colour differences.
    double psnr[2][3];  // reference; the record's stages, without the blur, bilinear
    int dx = 0, dy = 0;
    for (int k = 0; k < 2; ++k) {
        telmora::testing::Tiff16 ref;
        ASSERT_TRUE(telmora::testing::libRawOutput(telmora::testing::samplesDir() / kSample,
                                                   k == 0 ? "dcraw_emu -4 -T -o 0 -q 3" : "dcraw_emu -4 -T -o 0 -q 3 -m 3", ref));
        ASSERT_EQ(ref.channels, 3u);
        eng::image_s reference(ref.width, ref.height, 3);
        for (size_t i = 0; i < reference.v.size(); ++i) reference.v[i] = ref.samples[i];
        if (k == 0) eng::referenceOffset(ours, reference, 12, dx, dy);
        psnr[k][0] = eng::gainFittedPSNR(blurred, reference, dx, dy, 8);
        psnr[k][1] = eng::gainFittedPSNR(ours, reference, dx, dy, 8);
        psnr[k][2] = eng::gainFittedPSNR(bilinear, reference, dx, dy, 8);
        std::printf("550D against %s (offset %d, %d): V2 with the record's stages %.2f dB (without the chroma blur "
                    "%.2f dB), bilinear %.2f dB\n",
                    k == 0 ? "dcraw_emu -q 3" : "dcraw_emu -q 3 -m 3", dx, dy, psnr[k][0], psnr[k][1], psnr[k][2]);
    }
    EXPECT_GE(psnr[0][0], psnr[0][2]);
    EXPECT_GE(psnr[0][1], psnr[0][2]);
    // The reference keeps the chroma noise that the blur removes: against its median-filtered colour the
    // blur comes out closer.
    EXPECT_GT(psnr[1][0], psnr[1][1]);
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
    uint32_t portable = 0;
    {
        simd::CScopedTarget scope(simd::Target::portable);
        portable = bayerReconstructionV2(&b.d, &r);
    }
    ASSERT_EQ(portable, 1u);
    size_t differing = 0;
    for (size_t i = 0; i < bytes; i += 6) differing += std::memcmp(vector.data() + i, b.d.pixels + i, 6) != 0;
    std::printf("550D record, vector against portable forms: %zu of %zu pixels differ\n", differing, bytes / 6);
    EXPECT_EQ(differing, 0u);
}

// `telmora convert --method 2 --level 1` writes one whole-image engine call on the raw image's record
// (through the records the build ships); with the portable forms forced for the whole process it may
// differ only where a held root-domain term of 32768 judges a candidate differently: a centre at full
// scale beside a black neighbour in red and blue, which this photograph does not have.
TEST_F(BayerV2Samples, ConvertEqualsOneWholeImageEngineCall) {
    TELMORA_REQUIRE_SAMPLES();
    const fs::path telmora = fs::path(TELMORA_BUILD_DIR) / "telmora";
    ASSERT_TRUE(fs::exists(telmora));
    setCameraPluginLookup([](const std::string& k) { return telmora::testing::projectRecord(k); });
    CRawImage* raw = openBytes(telmora::testing::fileBytes(telmora::testing::samplesDir() / kSample), "2");
    ASSERT_NE(raw, nullptr);
    raw->setKalvoLevel(1);
    const reconstructionDataV2_s r = *raw->reconstructionRecordV2(raw->effectiveKalvoLevel(), true);
    EXPECT_TRUE(r.chromaBlurEnabled);
    block_s b = wholeBlock(raw);
    ASSERT_EQ(bayerReconstructionV2(&b.d, &r), 1u);
    const uint32_t W = uint32_t(b.d.width), H = uint32_t(b.d.height);
    std::vector<uint16_t> expected;
    for (uint32_t y = 0; y < H; ++y) {
        const uint16_t* row = reinterpret_cast<const uint16_t*>(b.d.pixels + size_t(y) * b.d.rowBytes);
        expected.insert(expected.end(), row, row + 3 * size_t(W));
    }

    const fs::path out = fs::path(::testing::TempDir()) / ("telmora-v2-" + std::to_string(::getpid()) + ".tiff");
    for (const char* environment : {"", "TELMORA_PORTABLE=1 "}) {
        SCOPED_TRACE(environment);
        std::string messages;
        ASSERT_TRUE(capture(std::string(environment) + quoted(telmora.string()) + " convert --overwrite --method 2 --level 1 " +
                                quoted((telmora::testing::samplesDir() / kSample).string()) + " -o " +
                                quoted(out.string()) + " 2>&1",
                            &messages))
            << messages;
        telmora::testing::Tiff16 tiff;
        ASSERT_TRUE(telmora::testing::readTiff16(out, tiff));
        ASSERT_EQ(tiff.width, W);
        ASSERT_EQ(tiff.height, H);
        ASSERT_EQ(tiff.channels, 3u);
        size_t differing = 0;
        for (size_t i = 0; i < expected.size(); i += 3)
            differing += !std::equal(expected.begin() + i, expected.begin() + i + 3, tiff.samples.begin() + i);
        std::printf("550D convert --method 2 --level 1 %sagainst one engine call: %zu of %zu pixels differ\n",
                    environment, differing, expected.size() / 3);
        EXPECT_EQ(differing, 0u);
    }
    fs::remove(out);
}

}  // namespace
