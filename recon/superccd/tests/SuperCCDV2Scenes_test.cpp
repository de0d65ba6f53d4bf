// The version-2 Super CCD engine end to end on the kit's scenes: flat fields of every layout, patches and
// a neutral ramp, clipped highlights of the dual layouts, with the optional stages off and on.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "recon/superccd/SuperCCDReconstructionV2.h"
#include "recon/superccd/SuperCCDV2Context.h"
#include "recon/superccd/tests/SuperCCDFixtures.h"
#include "recon/superccd/tests/SuperCCDRecords.h"

using namespace superccd_test;
namespace eng = telmora::engines;

namespace {

// Raw values whose linearisation is exact: two linear levels per raw unit.
const rawScale_s kExact{512.0f, 16383.0f, 2.0f};

reconstructionDataV2_s exactRecord(int32_t bitmapType) {
    reconstructionDataV2_s r = gatePassingRecord(bitmapType);
    for (int c = 0; c < 3; ++c) r.factors[c] = r.hilitefactors[c] = kExact.factor;
    return r;
}

uint16_t pixel(const superCCDBlock_s& b, int64_t x, int64_t y, int c) {
    uint16_t v;
    std::memcpy(&v, b.out.data() + uint64_t(y) * b.d.rowBytes + uint64_t(x) * 6 + 2 * uint64_t(c), 2);
    return v;
}

struct extremes_s {
    int lo = 65536, hi = -1;
};
extremes_s extremes(const superCCDBlock_s& b, int c, int64_t inset = 0) {
    extremes_s e;
    for (int64_t y = inset; y < b.d.height - inset; ++y)
        for (int64_t x = inset; x < b.d.width - inset; ++x) {
            const int v = pixel(b, x, y, c);
            e.lo = std::min(e.lo, v);
            e.hi = std::max(e.hi, v);
        }
    return e;
}

// The optional stages of the final steps on: chroma blur (with its pre-pass when asked), sharpening,
// noise reduction.
reconstructionDataV2_s withFinalStages(reconstructionDataV2_s r, bool blur, bool sharpen, bool noise,
                                       bool threePass = false) {
    r.chromaBlurEnabled = blur;
    r.chromaBlurRadius = 3.0f;
    r.chromaBlurRadius2 = 5.0f;
    r.powerBlurNoiseFactor = 1.0f;
    r.chromaBlurEdgeThreshold = 0.01f;
    r.chromaBlurEdgeThreshold2 = 0.02f;
    r.powerBlurThreePass = threePass;
    r.chromaScaleDetailFactor = 1.0f;
    r.maximumDetailDifference = 0.1f;
    r.sharpenEdgesEnabled = sharpen;
    r.sharpenRadius = 1.0f;
    r.sharpenIntensity = 1.0f;
    r.sharpenAbsoluteLimit = 2000.0f;
    r.sharpenEdgeIntensity = 1.0f;
    r.sharpenEdgeMaskSoftness = 1.0f;
    r.sharpenNoiseFactor = 1.0f;
    r.NREnabled = noise;
    r.NRNoiseFactor = 1.0f;
    return r;
}

}  // namespace

TEST(SuperCCDV2Scenes, FlatFieldsComeOutExactlyWithTheOptionalStagesOff) {
    for (int32_t type = 4; type <= 8; ++type)
        for (float level : {type == 6 || type == 8 ? 1024.0f : 1000.0f, 8000.0f, 20000.0f}) {
            const float l[3] = {level, level, level};
            const superCCDMosaic_s m = mosaicOf(flatScene(128, 96, l), type, kExact);
            superCCDBlock_s b(m, 8, 8, 96, 64);
            const reconstructionDataV2_s r = exactRecord(type);
            ASSERT_EQ(superCCDReconstructionV2(&b.d, &r), 1) << type;
            for (int c = 0; c < 3; ++c) {
                const extremes_s e = extremes(b, c);
                EXPECT_EQ(e.lo, int(level)) << "type " << type << " level " << level << " channel " << c;
                EXPECT_EQ(e.hi, int(level)) << "type " << type << " level " << level << " channel " << c;
            }
        }
}

TEST(SuperCCDV2Scenes, AFlatFieldStaysExactWithChromaBlurAndSharpeningAndWithinAFractionBelowWithNoiseReduction) {
    for (int32_t type = 4; type <= 8; ++type) {
        const float l[3] = {8000.0f, 8000.0f, 8000.0f};
        const superCCDMosaic_s m = mosaicOf(flatScene(256, 192, l), type, kExact);
        for (bool threePass : {false, true}) {
            superCCDBlock_s b(m, 64, 64, 96, 64);
            // Far enough from the active area's edges for every stage's margins.
            const reconstructionDataV2_s r = withFinalStages(exactRecord(type), true, true, false, threePass);
            ASSERT_EQ(superCCDReconstructionV2(&b.d, &r), 1) << type;
            for (int c = 0; c < 3; ++c) {
                const extremes_s e = extremes(b, c);
                EXPECT_EQ(e.lo, 8000) << "type " << type << " channel " << c << " three-pass " << threePass;
                EXPECT_EQ(e.hi, 8000) << "type " << type << " channel " << c << " three-pass " << threePass;
            }
        }
        superCCDBlock_s b(m, 64, 64, 96, 64);
        const reconstructionDataV2_s r = withFinalStages(exactRecord(type), false, false, true);
        ASSERT_EQ(superCCDReconstructionV2(&b.d, &r), 1) << type;
        for (int c = 0; c < 3; ++c) {
            const extremes_s e = extremes(b, c);
            EXPECT_LE(e.hi, 8000) << "type " << type << " channel " << c;
            EXPECT_GE(e.lo, 8000 * 0.997) << "type " << type << " channel " << c;
        }
    }
}

namespace {

eng::image_s patchScene(uint32_t width, uint32_t height, const float a[3], const float b[3]) {
    eng::image_s s(width, height, 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) s.at(x, y, c) = (x < width / 2 ? a : b)[c] / 32767.0f;
    return s;
}

}  // namespace

TEST(SuperCCDV2Scenes, PatchInteriorsHoldTheirColourWithTheOptionalStagesOffAndOn) {
    // Multiples of 32, so that the second photodiodes (1/16 of the light) are exact too.
    const float a[3] = {9024.0f, 16000.0f, 6016.0f}, b[3] = {20000.0f, 12000.0f, 24000.0f};
    for (int32_t type = 4; type <= 8; ++type)
        for (bool on : {false, true}) {
            const superCCDMosaic_s m = mosaicOf(patchScene(256, 192, a, b), type, kExact);
            superCCDBlock_s blk(m, 64, 64, 128, 64);
            const reconstructionDataV2_s r = withFinalStages(exactRecord(type), on, on, on);
            ASSERT_EQ(superCCDReconstructionV2(&blk.d, &r), 1);
            double worst[3] = {0, 0, 0};
            int wx[3] = {0, 0, 0}, wy[3] = {0, 0, 0};
            // The patch edge is at block column 64; 12 pixels from it and from the block's edges.
            for (int64_t y = 12; y < blk.d.height - 12; ++y)
                for (int64_t x = 12; x < blk.d.width - 12; ++x) {
                    if (x >= 64 - 12 && x < 64 + 12) continue;
                    const float* want = x < 64 ? a : b;
                    for (int c = 0; c < 3; ++c) {
                        const double d = std::fabs(pixel(blk, x, y, c) - want[c]) / want[c];
                        if (d > worst[c]) worst[c] = d, wx[c] = int(x), wy[c] = int(y);
                    }
                }
            for (int c = 0; c < 3; ++c)
                EXPECT_LE(worst[c], 0.005) << "type " << type << " on " << on << " channel " << c << " at " << wx[c]
                                           << "," << wy[c];
        }
}

TEST(SuperCCDV2Scenes, ANeutralRampStaysNeutral) {
    for (int32_t type = 4; type <= 8; ++type)
        for (bool on : {false, true}) {
            eng::image_s s(256, 192, 3);
            for (uint32_t y = 0; y < 192; ++y)
                for (uint32_t x = 0; x < 256; ++x)
                    for (int c = 0; c < 3; ++c) s.at(x, y, c) = (2000.0f + 100.0f * float(x)) / 32767.0f;
            const superCCDMosaic_s m = mosaicOf(s, type, kExact);
            superCCDBlock_s blk(m, 64, 64, 128, 64);
            const reconstructionDataV2_s r = withFinalStages(exactRecord(type), on, on, on);
            ASSERT_EQ(superCCDReconstructionV2(&blk.d, &r), 1);
            for (int64_t y = 0; y < blk.d.height; ++y)
                for (int64_t x = 0; x < blk.d.width; ++x) {
                    const int g = pixel(blk, x, y, 1);
                    ASSERT_GE(g, 2000);
                    for (int c : {0, 2})
                        ASSERT_NEAR(pixel(blk, x, y, c), g, g * 0.005) << "type " << type << " on " << on << " at " << x
                                                                       << "," << y << " channel " << c;
                }
        }
}

TEST(SuperCCDV2Scenes, ClippedHighlightsOfTheDualLayoutsComeFromTheSecondPhotodiodes) {
    for (int32_t type : {6, 8})
        for (bool on : {false, true})
            for (float level : {20000.0f, 28000.0f}) {
                // The primaries clip at raw 8000 (linear 16000); black 0, as the extension works on raw values.
                const rawScale_s clipped{0.0f, 8000.0f, 2.0f};
                const float l[3] = {level, level, level};
                const superCCDMosaic_s m = mosaicOf(flatScene(256, 192, l), type, clipped);
                superCCDBlock_s blk(m, 64, 64, 96, 64);
                reconstructionDataV2_s r = withFinalStages(exactRecord(type), on, on, on);
                for (float& c : r.clipLevels) c = clipped.white;
                for (float& b : r.blacks) b = 0.0f;
                ASSERT_EQ(superCCDReconstructionV2(&blk.d, &r), 1);
                for (int c = 0; c < 3; ++c) {
                    const extremes_s e = extremes(blk, c);
                    EXPECT_NEAR(e.lo, level, level * 0.01) << type << " " << on << " " << c;
                    EXPECT_NEAR(e.hi, level, level * 0.01) << type << " " << on << " " << c;
                }
            }
}
