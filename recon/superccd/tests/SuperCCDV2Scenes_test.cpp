// The version-2 Super CCD engine end to end on the kit's scenes: flat fields of every layout, patches and
// a neutral ramp, clipped highlights of the dual layouts, with the optional stages off and on.

#include <gtest/gtest.h>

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

eng::image_s flatScene(uint32_t width, uint32_t height, const float level[3]) {
    eng::image_s s(width, height, 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) s.at(x, y, c) = level[c] / 32767.0f;
    return s;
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
