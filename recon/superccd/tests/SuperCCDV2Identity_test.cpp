// The version-2 Super CCD engine's output does not depend on how the work is cut: the same bytes for any
// processor count, tiled or as one tile, one block or four, portable code or not; a scaled call equals the
// resampled unscaled reconstruction; concurrent calls over several tone curves equal sequential ones.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "recon/superccd/SuperCCDReconstructionV2.h"
#include "recon/superccd/SuperCCDResample.h"
#include "recon/superccd/SuperCCDV2Context.h"
#include "recon/superccd/tests/SuperCCDFixtures.h"
#include "recon/superccd/tests/SuperCCDRecords.h"

using namespace superccd_test;

namespace {

// Every optional stage the layout has with a full colour matrix and an offset, aberration correction as asked.
reconstructionDataV2_s allStages(int32_t type, bool aberration) {
    reconstructionDataV2_s r = everyStageRecordWith(type, aberration);
    r.RVector[1] = 0.1f;
    r.RVector[0] -= 0.1f;
    r.bias[2] = 20.0f;
    return r;
}

std::vector<uint8_t> rowsOf(const superCCDBlock_s& b, int64_t x, int64_t y, int64_t w, int64_t h) {
    std::vector<uint8_t> v;
    for (int64_t r = y; r < y + h; ++r) {
        const uint8_t* p = b.out.data() + uint64_t(r) * b.d.rowBytes + uint64_t(x) * 6;
        v.insert(v.end(), p, p + w * 6);
    }
    return v;
}

std::vector<uint8_t> render(const superCCDMosaic_s& m, const reconstructionDataV2_s& r, int64_t x, int64_t y,
                            int64_t w, int64_t h) {
    superCCDBlock_s b(m, x, y, w, h);
    EXPECT_EQ(superCCDReconstructionV2(&b.d, &r), 1);
    return rowsOf(b, 0, 0, w, h);
}

}  // namespace

TEST(SuperCCDV2Identity, TheSameBytesHoweverTheWorkIsCut) {
    for (int32_t type = 4; type <= 8; ++type)
        for (bool aberration : {false, true}) {
            // The aberration correction makes the block one tile whatever the processors: one layout of
            // each family.
            if (aberration && type != 4 && type != 6) continue;
            const superCCDMosaic_s m = makeSuperCCDMosaic(type, 640, 384, 1, telmora::engines::sceneKind::zonePlate);
            const reconstructionDataV2_s r = allStages(type, aberration);
            const int64_t X = 48, Y = 48, W = 544, H = 288;
            std::vector<uint8_t> reference;
            {
                CScopedCPUCount one(1);
                reference = render(m, r, X, Y, W, H);
            }
            for (long cpus : {2L, 15L}) {
                CScopedCPUCount count(cpus);
                EXPECT_EQ(render(m, r, X, Y, W, H), reference) << type << " " << aberration << " cpus " << cpus;
            }
            {
                CScopedCPUCount count(4);
                CScopedPortableCode portable;
                EXPECT_EQ(render(m, r, X, Y, W, H), reference) << type << " " << aberration << " portable";
            }
            // Four blocks with origins on the period.
            CScopedCPUCount count(4);
            const int64_t w0 = 320, h0 = 160;
            const int64_t xs[2] = {X, X + w0}, ys[2] = {Y, Y + h0}, ws[2] = {w0, W - w0}, hs[2] = {h0, H - h0};
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j) {
                    const std::vector<uint8_t> part = render(m, r, xs[j], ys[i], ws[j], hs[i]);
                    std::vector<uint8_t> expected;
                    for (int64_t row = ys[i] - Y; row < ys[i] - Y + hs[i]; ++row) {
                        const uint8_t* p = reference.data() + uint64_t(row) * uint64_t(W) * 6 + uint64_t(xs[j] - X) * 6;
                        expected.insert(expected.end(), p, p + ws[j] * 6);
                    }
                    EXPECT_EQ(part, expected) << type << " " << aberration << " block " << i << " " << j;
                }
        }
}

// Vector and portable code render the same bytes with every optional stage on, through each blur kernel
// (the small one, the wide one, the portable one past radius 8) with and without the pre-pass.
TEST(SuperCCDV2Identity, VectorCodeRendersThePortableBytes) {
    struct case_s {
        float radius, radius2;
        bool threePass;
    } cases[] = {{3.0f, 5.0f, false}, {6.0f, 9.0f, true}, {8.0f, 8.0f, false}, {10.0f, 12.0f, false}};
    for (int32_t type = 4; type <= 8; ++type) {
        const superCCDMosaic_s m = makeSuperCCDMosaic(type, 320, 256, 1, telmora::engines::sceneKind::zonePlate);
        for (const case_s& k : cases) {
            reconstructionDataV2_s r = allStages(type, false);
            r.chromaBlurRadius = k.radius;
            r.chromaBlurRadius2 = k.radius2;
            r.powerBlurThreePass = k.threePass;
            CScopedCPUCount count(4);
            const std::vector<uint8_t> vector = render(m, r, 48, 48, 224, 160);
            CScopedPortableCode portable;
            EXPECT_EQ(render(m, r, 48, 48, 224, 160), vector) << type << " radius " << k.radius;
        }
    }
}

TEST(SuperCCDV2Identity, AScaledCallIsTheResampledReconstructionOfTheSameArea) {
    for (int32_t type : {5, 6}) {
        const superCCDMosaic_s m = makeSuperCCDMosaic(type, 256, 192, 1, telmora::engines::sceneKind::zonePlate);
        reconstructionDataV2_s r = gatePassingRecord(type);
        const int64_t X = 8, Y = 8, W = 256 - 2 * X, H = 192 - 2 * Y;
        const std::vector<uint8_t> whole = render(m, r, X, Y, W, H);
        r.xScale = 0.7f;
        r.yScale = 0.7f;
        const int64_t w = 140, h = 112;
        const std::vector<uint8_t> scaled = render(m, r, X, Y, w, h);
        if (type == 6) {
            // The dual layout ignores the scale.
            EXPECT_EQ(scaled, render(m, gatePassingRecord(6), X, Y, w, h));
            continue;
        }
        std::vector<uint16_t> out(size_t(w * h * 3));
        ASSERT_EQ(superCCDResample16(uint64_t(W), uint64_t(H), reinterpret_cast<const uint16_t*>(whole.data()),
                                     uint64_t(W) * 6, uint64_t(w), uint64_t(h), out.data(), uint64_t(w) * 6),
                  1);
        std::vector<uint8_t> expected(out.size() * 2);
        std::memcpy(expected.data(), out.data(), expected.size());
        EXPECT_EQ(scaled, expected);
    }
}

TEST(SuperCCDV2Identity, EightConcurrentCallsOverFiveToneCurvesEqualTheSequentialResults) {
    const superCCDMosaic_s m = makeSuperCCDMosaic(7, 192, 160, 1);
    std::vector<reconstructionDataV2_s> records;
    for (int k = 0; k < 5; ++k) {
        reconstructionDataV2_s r = allStages(7, false);
        r.gamma = 1.0f + 0.3f * float(k);
        records.push_back(r);
    }
    std::vector<std::vector<uint8_t>> sequential;
    for (int t = 0; t < 8; ++t) sequential.push_back(render(m, records[size_t(t % 5)], 16, 16, 160, 128));
    std::vector<std::vector<uint8_t>> concurrent(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { concurrent[size_t(t)] = render(m, records[size_t(t % 5)], 16, 16, 160, 128); });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(concurrent[size_t(t)], sequential[size_t(t)]) << t;
    EXPECT_NE(sequential[0], sequential[1]);
}
