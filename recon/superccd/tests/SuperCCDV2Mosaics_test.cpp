// The version-2 Super CCD stages on mosaics of every layout: flat and patch interiors through the
// half-size image and the green plane, edges in the direction map, highlights extended from the second
// photodiodes, and every plane of each tile's output rectangle the same for 1, 4 and 15 processors and
// the whole block.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <tuple>

#include "recon/superccd/SuperCCDReconstructionV2.h"
#include "recon/superccd/SuperCCDV2Context.h"
#include "recon/superccd/tests/SuperCCDFixtures.h"
#include "recon/superccd/tests/SuperCCDRecords.h"

using namespace superccd_test;
namespace eng = telmora::engines;

namespace {

uint16_t u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Every tile's workspace handed to a test function under one lock.
struct visit_s {
    std::mutex mutex;
    std::function<void(const superCCDV2Context_s*, superCCDV2Workspace_s*)> f;
};
void visitTile(const superCCDV2Context_s* c, superCCDV2Workspace_s* w, void* user) {
    auto* v = static_cast<visit_s*>(user);
    std::lock_guard<std::mutex> lock(v->mutex);
    v->f(c, w);
}

int32_t runTo(superCCDBlock_s& b, const reconstructionDataV2_s& r, uint32_t stage, visit_s& v) {
    return superCCDReconstructionV2Stages(&b.d, &r, stage, visitTile, &v);
}

eng::image_s patches(uint32_t width, uint32_t height, const float a[3], const float b[3]) {
    eng::image_s s(width, height, 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) s.at(x, y, c) = (x < width / 2 ? a : b)[c];
    return s;
}

TEST(SuperCCDV2Mosaics, FlatAndPatchInteriorsGiveTheSceneInTheHalfSizeImageAndTheGreenPlane) {
    const float A[3] = {0.30f, 0.50f, 0.20f}, B[3] = {0.60f, 0.25f, 0.45f};
    for (int32_t type : {4, 5, 6, 7, 8}) {
        const superCCDMosaic_s m = mosaicOf(patches(256, 128, A, B), type);
        superCCDBlock_s b(m, 8, 8, 240, 112);
        const reconstructionDataV2_s r = gatePassingRecord(type);
        const uint8_t* map = superCCDColourMap(type);
        const uint8_t* full = superCCDFullMap(type);
        int checked = 0;
        visit_s v;
        v.f = [&](const superCCDV2Context_s*, superCCDV2Workspace_s* w) {
            // The linear level of each colour inside each patch, as the mosaic holds it.
            for (uint64_t y = w->tileY + 8; y + 8 < w->tileY + w->tileHeight; ++y)
                for (uint64_t x = w->tileX + 8; x + 8 < w->tileX + w->tileWidth; ++x) {
                    const uint64_t ax = w->sourceColumn + x;
                    if (ax + 12 > 128 && ax < 128 + 12) continue;  // the patches' boundary
                    const float* scene = ax < 128 ? A : B;
                    const uint8_t k = superCCDClass(full, w->sourceRow + y, ax);
                    const uint16_t g = u16(w->greenPlane + y * w->planePitch + 2 * x);
                    const double green = std::floor(double(scene[1]) * 32767.0 + 0.5);
                    if (superCCDClass(map, w->sourceRow + y, ax) == kSuperCCDHole && type != 6) {
                        EXPECT_EQ(g, 0) << type;
                    } else {
                        // A second photodiode holds 1/16 of the level: its raw step is 16 linear steps wide.
                        EXPECT_NEAR(g, green, k >= 3 ? 40.0 : 2.0) << "type " << type << " at " << y << "," << x;
                    }
                    if ((y % 2) == 0 && (x % 2) == 0) {
                        const uint8_t* cell = w->halfSizeRGB + (y / 2) * w->halfPitch + (x / 2) * 6;
                        for (int c = 0; c < 3; ++c)
                            EXPECT_NEAR(u16(cell + 2 * c), std::floor(double(scene[c]) * 32767.0 + 0.5), 2.0)
                                << "type " << type << " channel " << c;
                    }
                    ++checked;
                }
        };
        ASSERT_EQ(runTo(b, r, kSCStageNormalize, v), 1) << type;
        EXPECT_GT(checked, 10000) << type;
    }
}

TEST(SuperCCDV2Mosaics, EdgesGiveTheirDirectionAlongThem) {
    for (int32_t type : {4, 5, 6, 7, 8})
        for (bool horizontal : {true, false}) {
            eng::image_s s(192, 192, 3);
            for (uint32_t y = 0; y < 192; ++y)
                for (uint32_t x = 0; x < 192; ++x)
                    for (int c = 0; c < 3; ++c) s.at(x, y, c) = ((horizontal ? y : x) < 96 ? 0.1f : 0.7f);
            const superCCDMosaic_s m = mosaicOf(s, type);
            superCCDBlock_s b(m, 16, 16, 160, 160);
            const reconstructionDataV2_s r = gatePassingRecord(type);
            uint32_t along = 0, across = 0;
            visit_s v;
            v.f = [&](const superCCDV2Context_s*, superCCDV2Workspace_s* w) {
                for (uint64_t y = w->tileY; y < w->tileY + w->tileHeight; ++y)
                    for (uint64_t x = w->tileX; x < w->tileX + w->tileWidth; ++x) {
                        const uint64_t ay = w->sourceRow + y, ax = w->sourceColumn + x;
                        const uint64_t a = horizontal ? ay : ax, o = horizontal ? ax : ay;
                        if (a < 95 || a > 96 || o < 24 || o > 168) continue;
                        const uint8_t byte = w->directionMap[y * w->directionPitch + x / 2];
                        const uint8_t code = (x & 1) ? byte >> 4 : byte & 15;
                        (code == (horizontal ? 0 : 2) ? along : across) += 1;
                    }
            };
            ASSERT_EQ(runTo(b, r, kSCStageDirections, v), 1);
            EXPECT_GT(along, 200u) << type << (horizontal ? " horizontal" : " vertical");
            EXPECT_EQ(across, 0u) << type << (horizontal ? " horizontal" : " vertical");
        }
}

TEST(SuperCCDV2Mosaics, ClippedPrimariesTakeTheSceneFromTheirSecondPhotodiodes) {
    // Black 0 and two linear units a raw unit; the primaries clip at raw 8000 (linear 16000).
    const rawScale_s scale{0.0f, 8000.0f, 2.0f};
    struct clip_s {
        float threshold, clip;  // a clip level at the threshold: the second photodiode counts fully
    };
    for (const clip_s& k : {clip_s{0.9f, 8000.0f}, clip_s{1.0f, 7000.0f}})
    for (int32_t type : {6, 8}) {
        eng::image_s s(128, 96, 3);
        for (uint32_t y = 0; y < 96; ++y)
            for (uint32_t x = 0; x < 128; ++x)
                for (int c = 0; c < 3; ++c) s.at(x, y, c) = 0.55f + 0.1f * float(c);
        const superCCDMosaic_s m = mosaicOf(s, type, scale);
        superCCDBlock_s b(m, 16, 16, 96, 64);
        reconstructionDataV2_s r = gatePassingRecord(type);
        for (int c = 0; c < 3; ++c) {
            r.blacks[c] = 0.0f;
            r.factors[c] = r.hilitefactors[c] = 2.0f;
            r.clipLevels[c] = k.clip;
        }
        r.extendHighlightsThreshold = k.threshold;
        r.blacks[3] = 0.0f;
        uint32_t checked = 0;
        visit_s v;
        v.f = [&](const superCCDV2Context_s*, superCCDV2Workspace_s* w) {
            const superCCDV2StageView_s& view = w->views[kSCStageLinearizeSR];
            for (uint64_t y = 4; y + 4 < view.height; ++y)
                for (uint64_t x = 6; x + 6 < view.width; ++x) {
                    const uint8_t k = superCCDClass(kSuperCCDLayoutMapSR, w->sourceRow + view.trimTop + y,
                                                    w->sourceColumn + view.trimLeft + x);
                    if (k >= 3) continue;
                    const uint16_t value = u16(view.destination.base + y * view.destination.rowBytes + 2 * x);
                    EXPECT_NEAR(value, (0.55 + 0.1 * (k % 3)) * 32767.0, 16.0) << type << " class " << int(k);
                    uint32_t word;
                    std::memcpy(&word, view.extendedHighlightBits.base + y * view.extendedHighlightBits.rowBytes + 4 * (x / 32), 4);
                    EXPECT_TRUE((word >> (x % 32)) & 1) << type << " at " << y << "," << x;
                    ++checked;
                }
        };
        ASSERT_EQ(runTo(b, r, kSCStageLinearizeSR, v), 1);
        EXPECT_GT(checked, 500u);
    }
}

// Every plane of a tile's output rectangle by its place in the active area.
struct planes_s {
    static constexpr uint32_t kUnset = 0xFFFFFFFFu;
    uint64_t width, height;
    std::mutex mutex;
    std::vector<uint32_t> values;
    bool consistent = true;
    planes_s(uint64_t w, uint64_t h) : width(w), height(h), values(size_t(6 * w * h), kUnset) {}
    void add(int plane, uint64_t y, uint64_t x, uint32_t value) {
        uint32_t& v = values[size_t((plane * height + y) * width + x)];
        if (v != kUnset && v != value) consistent = false;
        v = value;
    }
};

void logPlanes(const superCCDV2Context_s*, superCCDV2Workspace_s* w, void* user) {
    auto* log = static_cast<planes_s*>(user);
    std::lock_guard<std::mutex> lock(log->mutex);
    for (uint64_t y = w->tileY; y < w->tileY + w->tileHeight; ++y)
        for (uint64_t x = w->tileX; x < w->tileX + w->tileWidth; ++x) {
            const uint64_t ay = w->sourceRow + y, ax = w->sourceColumn + x;
            log->add(0, ay, ax, u16(w->mosaic + y * w->planePitch + 2 * x));
            log->add(1, ay, ax, u16(w->greenPlane + y * w->planePitch + 2 * x));
            const uint8_t byte = w->directionMap[y * w->directionPitch + x / 2];
            log->add(2, ay, ax, (x & 1) ? byte >> 4 : byte & 15);
            if (y % 2 == 0 && x % 2 == 0) {
                const uint8_t* cell = w->halfSizeRGB + (y / 2) * w->halfPitch + (x / 2) * 6;
                log->add(3, ay, ax, u16(cell) | uint32_t(u16(cell + 2)) << 16);
                log->add(4, ay, ax, u16(cell + 4));
                uint32_t hf;
                std::memcpy(&hf, w->highFrequencyMap + (y / 2) * w->highFrequencyPitch + (x / 2) * 4, 4);
                log->add(5, ay, ax, hf);
            }
        }
}

TEST(SuperCCDV2Mosaics, EveryPlaneOfEachTileIsTheSameForAnyProcessorCountAndTheWholeBlock) {
    for (int32_t type : {4, 5, 6, 7, 8}) {
        const superCCDMosaic_s m = makeSuperCCDMosaic(type, 1100, 320, 1, eng::sceneKind::zonePlate);
        reconstructionDataV2_s r = gatePassingRecord(type);
        r.fringeProcessingEnabled = 1;
        r.SPEEnabled = true;
        std::vector<uint32_t> first;
        for (long cpus : {1L, 4L, 15L, 0L}) {
            reconstructionDataV2_s rr = r;
            if (cpus == 0) rr.vignetteCorrectionEnabled = true;  // amount 0: the identity, as one tile
            CScopedCPUCount count(cpus ? cpus : 4);
            superCCDBlock_s b(m, 8, 8, 1100 - 16, 320 - 16);
            planes_s log(m.width, m.height);
            ASSERT_EQ(superCCDReconstructionV2Stages(&b.d, &rr, kSCStageFringeCorrection, logPlanes, &log), 1);
            EXPECT_TRUE(log.consistent);
            if (cpus == 1) first = log.values;
            else EXPECT_TRUE(log.values == first) << "type " << type << ", " << cpus << " processors";
        }
    }
}

}  // namespace
