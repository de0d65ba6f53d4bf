// The engines on a real DNG through its raw image: the raw image's records and the interpolator's block
// descriptions, and the method-0 and method-1 output against LibRaw's rendering of the same file beside a
// bilinear demosaic of the same samples.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "rawimage/tests/RawImageFixture.h"
#include "recon/legacy/BayerReconstructionV0.h"
#include "recon/legacy/BayerReconstructionV1.h"
#include "recon/legacy/HalfSizeReconstruction.h"
#include "testing/LibRawOutput.h"
#include "testing/Samples.h"
#include "testing/Tools.h"
#include "testing/engines/EngineKit.h"
#include "tiles/CImageBlock.h"

namespace eng = telmora::engines;
using namespace rawimage_test;

namespace {

const char* const kSample = "dng/uncompressed-cfa14-magiclantern-canon-550d.dng";

class LegacyEnginesSamples : public RawImageFixture {
protected:
    CRawImage* openSample(const char* method = "0") {
        // Every camera key gets a record that offers the method.
        setCameraPluginLookup([this, method](const std::string& k) -> CCameraPlugin* {
            if (!record) record = cameraRecord({method});
            bk::Ref<bk::String> ks = bk::String::create(k);
            return CCameraPlugin::create(ks.get(), record.get());
        });
        std::ifstream f(telmora::testing::samplesDir() / kSample, std::ios::binary);
        files.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        CStreamRef stream = CStream::createForMemory(files.back().data(), safeuint32(uint64_t(files.back().size())));
        CAdobeDNGImageParser* parser = createDNGParser(stream, false, nullptr, nullptr);
        parser->parse();
        CRawImage* raw = createRawImageForParser(parser, methodOf(method));
        if (raw) raw->setRequestedMethod(methodOf(method));
        return raw;
    }
    bk::Ref<bk::Dictionary> record;
};

// The output of one block covering the whole target, 16 bits.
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

// Shifts of the reference against ours within a few pixels: the best green agreement decides.
void bestOffset(const eng::image_s& ours, const eng::image_s& ref, int& dx, int& dy) {
    double best = -1;
    for (int y = -12; y <= 12; ++y)
        for (int x = -12; x <= 12; ++x) {
            double sab = 0, saa = 0, sbb = 0;
            for (uint32_t j = 40; j + 40 < ours.height; j += 7)
                for (uint32_t i = 40; i + 40 < ours.width; i += 7) {
                    const int64_t rx = int64_t(i) + x, ry = int64_t(j) + y;
                    if (rx < 0 || ry < 0 || rx >= ref.width || ry >= ref.height) continue;
                    const double a = ours.at(i, j, 1), b = ref.at(uint32_t(rx), uint32_t(ry), 1);
                    sab += a * b, saa += a * a, sbb += b * b;
                }
            const double score = saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
            if (score > best) best = score, dx = x, dy = y;
        }
}

// PSNR of ours against the reference after one gain per channel, both read at the best offset.
double fittedPSNR(const eng::image_s& ours, const eng::image_s& ref, int dx, int dy, uint32_t margin) {
    eng::image_s a(ours.width, ours.height, 3), b(ours.width, ours.height, 3);
    double peak = 0;
    for (int c = 0; c < 3; ++c) {
        double sab = 0, saa = 0;
        for (uint32_t y = margin; y + margin < ours.height; ++y)
            for (uint32_t x = margin; x + margin < ours.width; ++x) {
                const double o = ours.at(x, y, c), r = ref.at(x + dx, y + dy, c);
                sab += o * r, saa += o * o;
            }
        const double gain = saa > 0 ? sab / saa : 1;
        for (uint32_t y = 0; y < ours.height; ++y)
            for (uint32_t x = 0; x < ours.width; ++x) {
                a.at(x, y, c) = float(ours.at(x, y, c) * gain);
                const int64_t rx = int64_t(x) + dx, ry = int64_t(y) + dy;
                b.at(x, y, c) = rx >= 0 && ry >= 0 && rx < ref.width && ry < ref.height ? ref.at(uint32_t(rx), uint32_t(ry), c) : 0;
                peak = std::max(peak, double(b.at(x, y, c)));
            }
    }
    return eng::psnr(a, b, peak, margin);
}

eng::image_s fromTiff(const telmora::testing::Tiff16& t) {
    eng::image_s im(t.width, t.height, 3);
    for (size_t i = 0; i < im.v.size(); ++i) im.v[i] = t.samples[i];
    return im;
}

// The engine's camera-colour output of the whole target and bilinear demosaic of the same samples (less
// the record's blacks), each against LibRaw's AHD rendering in camera colour: the PSNR of both.
void cameraSpaceComparison(const block_s& b, uint32_t pattern, const float blacks[3], const char* name,
                           bool notBelowBilinear = true) {
    const eng::image_s ours = eng::fromRGB(b.d.pixels, uint32_t(b.d.width), uint32_t(b.d.height), b.d.rowBytes, 16);
    float siteBlacks[4];
    for (int site = 0; site < 4; ++site) {
        const int ch = eng::siteChannel(pattern, 3, site / 2, site % 2);
        siteBlacks[site] = ch < 0 ? 0.0f : blacks[ch];
    }
    const eng::image_s bilinear =
        eng::bilinearWindow(b.d.rawBase, b.d.rawRowBytes / 2, uint32_t(b.d.activeWidth), uint32_t(b.d.activeHeight),
                            pattern, siteBlacks, uint32_t(b.d.x), uint32_t(b.d.y), ours.width, ours.height);

    telmora::testing::Tiff16 ref;
    ASSERT_TRUE(telmora::testing::libRawOutput(telmora::testing::samplesDir() / kSample,
                                               "dcraw_emu -4 -T -o 0 -q 3", ref));
    ASSERT_EQ(ref.channels, 3u);
    const eng::image_s reference = fromTiff(ref);
    int dx = 0, dy = 0;
    bestOffset(ours, reference, dx, dy);
    const double psnrOurs = fittedPSNR(ours, reference, dx, dy, 8);
    const double psnrBilinear = fittedPSNR(bilinear, reference, dx, dy, 8);
    std::printf("550D against dcraw_emu -q 3 (offset %d, %d): %s %.2f dB, bilinear %.2f dB\n", dx, dy, name, psnrOurs,
                psnrBilinear);
    if (notBelowBilinear) {
        EXPECT_GE(psnrOurs, psnrBilinear) << name;
    }
}

// Identity colour, gamma 1 and no boost: the engine's demosaic in camera colour.
template <typename R>
void cameraColour(R& r) {
    std::memset(r.colorMatrix, 0, sizeof r.colorMatrix);
    for (int i = 0; i < 3; ++i) r.colorMatrix[i][i] = 1.0f;
    r.gamma = 1.0f;
    r.boostEnabled = 0;
}

TEST_F(LegacyEnginesSamples, MethodZeroIsNotBelowBilinearAgainstLibRaw) {
    TELMORA_REQUIRE_SAMPLES();
    if (!telmora::testing::haveTool("dcraw_emu")) GTEST_SKIP() << "dcraw_emu is not installed";
    CRawImage* raw = openSample();
    ASSERT_NE(raw, nullptr);
    reconstructionDataV0_s r = *raw->reconstructionRecordV0(1, true);
    cameraColour(r);
    block_s b = wholeBlock(raw);
    ASSERT_EQ(bayerReconstructionV0(&b.d, &r), 1);
    cameraSpaceComparison(b, r.pattern, r.blacks, "V0");
}

// The raw image's own method-1 record (highlights, vote, sharpening, half-size colour) in camera colour,
// shadow desaturation off with the tone. The reference has full-resolution colour, which the record's
// colour from the blurred half-size image gives up (its figure is printed); the demosaic and the chroma
// limit are not to fall below bilinear demosaic.
TEST_F(LegacyEnginesSamples, MethodOneIsNotBelowBilinearAgainstLibRaw) {
    TELMORA_REQUIRE_SAMPLES();
    if (!telmora::testing::haveTool("dcraw_emu")) GTEST_SKIP() << "dcraw_emu is not installed";
    CRawImage* raw = openSample("1");
    ASSERT_NE(raw, nullptr);
    const reconstructionDataV1_s record = *raw->reconstructionRecordV1(1, true);
    ASSERT_TRUE(record.chromaBlurEnabled && record.chromaBlurOutputMode == 1);
    struct Variant {
        const char* name;
        int chroma;  // -1 off, else the output mode
        bool notBelowBilinear;
    };
    for (const Variant& v : {Variant{"V1 record", 1, false}, Variant{"V1 chroma limit", 0, true},
                             Variant{"V1 no chroma blur", -1, true}}) {
        reconstructionDataV1_s r = record;
        cameraColour(r);
        r.shadowDesaturateAmount = 0;
        r.chromaBlurEnabled = v.chroma >= 0;
        r.chromaBlurOutputMode = uint32_t(std::max(v.chroma, 0));
        block_s b = wholeBlock(raw);
        ASSERT_EQ(bayerReconstructionV1(&b.d, &r), 1);
        cameraSpaceComparison(b, r.pattern, r.blacks, v.name, v.notBelowBilinear);
    }
}

TEST_F(LegacyEnginesSamples, HalfSizeAgreesWithLibRawsHalfSize) {
    TELMORA_REQUIRE_SAMPLES();
    if (!telmora::testing::haveTool("dcraw_emu")) GTEST_SKIP() << "dcraw_emu is not installed";
    CRawImage* raw = openSample();
    ASSERT_NE(raw, nullptr);
    raw->setSubsampleFactor(2);
    legacyParameterRecord_s r = *raw->legacyParameterRecord(1, true);
    std::memset(r.matrix, 0, sizeof r.matrix);
    for (int i = 0; i < 3; ++i) r.matrix[i][i] = 1.0f;
    r.gamma = 1.0f;
    r.otrc = otrc_s{1, 0.1f, 1, 0.2f, 1, 0.5f, 1, 1, false};
    const geomSize_t size = raw->targetSize();
    CImageBlock* block = CImageBlock::create(makeGeomRect(0, 0, size.width, size.height), 16);
    sourceDescription_s d{};
    raw->interpolator()->halfSizeDescription(&d, block, true);
    ASSERT_EQ(halfSizeReconstruction(&d, &r), 1);
    const eng::image_s ours = eng::fromRGB(d.pixels, d.targetWidth, d.targetHeight, d.rowBytes, 16);
    telmora::testing::Tiff16 ref;
    ASSERT_TRUE(telmora::testing::libRawOutput(telmora::testing::samplesDir() / kSample,
                                               "dcraw_emu -4 -T -o 0 -h", ref));
    const eng::image_s reference = fromTiff(ref);
    int dx = 0, dy = 0;
    bestOffset(ours, reference, dx, dy);
    const double p = fittedPSNR(ours, reference, dx, dy, 4);
    std::printf("550D half size against dcraw_emu -h (offset %d, %d): %.2f dB\n", dx, dy, p);
    EXPECT_GT(p, 30.0);
}

// Sizes and records as the telmora command will hand them to the engines: 1716 x 1140 at level 1 and
// 858 x 570 at half size, each rendered from the raw image's own record.
TEST_F(LegacyEnginesSamples, TheEnginesRenderTheRawImagesRecordsIntoItsBlocks) {
    TELMORA_REQUIRE_SAMPLES();
    CRawImage* raw = openSample();
    ASSERT_NE(raw, nullptr);
    raw->setKalvoLevel(1);
    const geomSize_t full = raw->targetSize();
    EXPECT_EQ(full.width, 1716);
    EXPECT_EQ(full.height, 1140);
    block_s b = wholeBlock(raw);
    EXPECT_EQ(bayerReconstructionV0Engine(&b.d, const_cast<reconstructionDataV0_s*>(
                                                    raw->reconstructionRecordV0(raw->effectiveKalvoLevel(), true).get())),
              1);
    raw->setSubsampleFactor(2);
    const geomSize_t half = raw->targetSize();
    EXPECT_EQ(half.width, 858);
    EXPECT_EQ(half.height, 570);
    CImageBlock* block = CImageBlock::create(makeGeomRect(0, 0, half.width, half.height), 8);
    sourceDescription_s d{};
    raw->interpolator()->halfSizeDescription(&d, block, true);
    EXPECT_EQ(halfSizeReconstruction(&d, raw->legacyParameterRecord(raw->effectiveKalvoLevel(), true).get()), 1);
}

}  // namespace

namespace {

// Method 1 at level 1: the raw image's record rendered into one block of the whole target, and into the
// interpolator's tiles one call each; the tiles differ from the whole only where the stages reach past the
// tiles' 16-sample border, near the tiles' edges.
TEST_F(LegacyEnginesSamples, MethodOneRendersTheRawImagesRecordIntoItsBlocks) {
    TELMORA_REQUIRE_SAMPLES();
    CRawImage* raw = openSample("1");
    ASSERT_NE(raw, nullptr);
    raw->setKalvoLevel(1);
    const geomSize_t full = raw->targetSize();
    EXPECT_EQ(full.width, 1716);
    EXPECT_EQ(full.height, 1140);
    auto* record = const_cast<reconstructionDataV1_s*>(raw->reconstructionRecordV1(raw->effectiveKalvoLevel(), true).get());
    block_s whole = wholeBlock(raw);
    ASSERT_EQ(bayerReconstructionV1Engine(&whole.d, record), 1);
    const eng::image_s all = eng::fromRGB(whole.d.pixels, uint32_t(whole.d.width), uint32_t(whole.d.height),
                                          whole.d.rowBytes, 16);
    const geomSize_t tile = raw->interpolator()->tileSize();
    ASSERT_GT(tile.width, 0);
    ASSERT_GT(tile.height, 0);
    uint64_t differing = 0, blocks = 0;
    int64_t farthest = 0;  // from the nearest tile edge
    for (int32_t y0 = 0; y0 < full.height; y0 += tile.height)
        for (int32_t x0 = 0; x0 < full.width; x0 += tile.width) {
            const int32_t w = std::min(tile.width, full.width - x0), h = std::min(tile.height, full.height - y0);
            CImageBlock* block = CImageBlock::create(makeGeomRect(x0, y0, w, h), 16);
            imageBlockDescriptor_s d{};
            raw->interpolator()->fillBlockDescriptor(&d, block, true);
            ASSERT_EQ(bayerReconstructionV1Engine(&d, record), 1);
            ++blocks;
            const eng::image_s part = eng::fromRGB(d.pixels, uint32_t(w), uint32_t(h), d.rowBytes, 16);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    bool same = true;
                    for (int c = 0; c < 3; ++c) same = same && part.at(x, y, c) == all.at(x0 + x, y0 + y, c);
                    if (same) continue;
                    ++differing;
                    const int64_t edge = std::min({int64_t(x), int64_t(y), int64_t(w - 1 - x), int64_t(h - 1 - y)});
                    farthest = std::max(farthest, edge);
                }
        }
    std::printf("550D method 1, level 1: %llu blocks of %d x %d; %llu of %d pixels differ from one whole-image call, "
                "at most %lld pixels from a block edge\n",
                (unsigned long long)blocks, tile.width, tile.height, (unsigned long long)differing,
                full.width * full.height, (long long)farthest);
    EXPECT_LT(farthest, 48);
}

}  // namespace
