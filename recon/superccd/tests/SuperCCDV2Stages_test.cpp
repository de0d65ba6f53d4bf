// The version-2 Super CCD stages one by one on small planes: the edge cases of black despeckle,
// linearisation, highlight recovery, chromatic aberration and vignetting, the green plane's fallback,
// direction ties, the detail map and the fringe correction's mean, each as a table of cases.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "recon/superccd/SuperCCDReconstructionV2.h"
#include "recon/superccd/SuperCCDV2Context.h"
#include "recon/superccd/tests/SuperCCDRecords.h"

using namespace superccd_test;

namespace {

// One stage on planes of W x H 16-bit samples (row bytes 2W), with the half-size and map planes.
struct stage_s {
    uint64_t W, H;
    superCCDV2Context_s c{};
    std::unique_ptr<superCCDV2Workspace_s> w{new superCCDV2Workspace_s{}};
    std::vector<uint16_t> in, out, green, scratch;
    std::vector<uint8_t> half, fringe, direction, detail;
    uint64_t halfRowBytes = 0;
    stage_s(uint64_t width, uint64_t height, uint32_t stage)
        : W(width), H(height), in(W * H, 0), out(W * H, 0), green(W * H, 0), scratch(W * H * 4 + 64, 0),
          half(W * H * 6, 0), fringe(W * H, 0), direction(W * H, 0), detail(W * H * 2, 0) {
        superCCDV2TableCache_s* cache = readyCache();
        c.gradient.sqrtTable = c.stuck.sqrtTable = c.fringe.sqrtTable = c.direction.sqrtTable =
            c.highFrequency.sqrtTable = cache->shared.sqrtTable.load();
        c.direction.reciprocalFloat = cache->reciprocalFloatTable.load();
        c.highFrequency.reciprocal = cache->shared.reciprocalTable.load();
        superCCDV2StageView_s& v = w->views[stage];
        v.width = W;
        v.height = H;
        v.source = {reinterpret_cast<uint8_t*>(in.data()), W * 2};
        v.destination = {reinterpret_cast<uint8_t*>(out.data()), W * 2};
        v.mosaic = v.source;
        v.greenPlane = {reinterpret_cast<uint8_t*>(green.data()), W * 2};
        // A half-size stage's region is counted in cells.
        halfRowBytes = stage == kSCStageFringeCorrection ? W * 6 : W * 3;
        v.halfSizeRGB = {half.data(), halfRowBytes};
        v.fringeMap = {fringe.data(), W};
        v.directionMap = {direction.data(), W};
        v.highFrequencyMap = {detail.data(), W * 2};
        v.scratch = reinterpret_cast<uint8_t*>(scratch.data());
        v.scratchBytes = scratch.size() * 2;
    }
    static superCCDV2TableCache_s* readyCache() {
        static superCCDV2TableCache_s* cache = [] {
            // A set-up call builds the process tables.
            superCCDMosaic_s m = makeSuperCCDMosaic(5, 64, 64, 1);
            superCCDBlock_s b(m, 4, 4, 32, 32);
            const reconstructionDataV2_s r = gatePassingRecord(5);
            EXPECT_EQ(superCCDReconstructionV2Stages(&b.d, &r, kSCStageCount, nullptr, nullptr), 1);
            return superCCDV2InitTableCache();
        }();
        return cache;
    }
    uint16_t& at(std::vector<uint16_t>& p, uint64_t y, uint64_t x) { return p[y * W + x]; }
    void setCell(uint64_t i, uint64_t j, uint16_t r, uint16_t g, uint16_t b) {
        const uint16_t v[3] = {r, g, b};
        std::memcpy(half.data() + i * halfRowBytes + j * 6, v, 6);
    }
    uint16_t cell(uint64_t i, uint64_t j, int ch) {
        uint16_t v;
        std::memcpy(&v, half.data() + i * halfRowBytes + j * 6 + ch * 2, 2);
        return v;
    }
};

constexpr int kDiamond[8][2] = {{-4, 0}, {-2, -2}, {-2, 2}, {0, -4}, {0, 4}, {2, -2}, {2, 2}, {4, 0}};
constexpr int kGrid[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};

TEST(SuperCCDV2Stages, BlackDespeckleCases) {
    struct case_s {
        const char* name;
        bool lattice;  // an even row's red or blue site
        uint16_t site;
        uint16_t neighbours[8];
        int32_t extendLevel;
        uint16_t expected;
    };
    const case_s cases[] = {
        {"0 among 40", true, 0, {40, 40, 40, 40, 40, 40, 40, 40}, 0, 40},
        {"50 among 20 to 120", true, 50, {20, 120, 60, 60, 60, 60, 60, 60}, 0, 50},
        {"50 among 30 to 120", true, 50, {30, 120, 60, 60, 60, 60, 60, 60}, 0, (30 + 120 + 6 * 60 + 4) >> 3},
        {"green below 66 keeps its value", false, 0, {40, 40, 40, 40, 40, 40, 40, 40}, 0, 0},
        {"extended: 0 becomes 50", false, 0, {40, 40, 40, 40, 40, 40, 40, 40}, 100, 50},
        {"extended: 99 stays", false, 99, {40, 40, 40, 40, 40, 40, 40, 40}, 100, 99},
        {"extended: 100 stays", false, 100, {40, 40, 40, 40, 40, 40, 40, 40}, 100, 100},
    };
    for (const case_s& k : cases) {
        stage_s s(20, 20, kSCStageBlackDespeckle);
        s.c.despeckle = {0, 0, k.extendLevel, 0, 0, 4};  // limit 0: the dark-noise rule stays out
        const uint64_t y = k.lattice ? 8 : 9, x = k.lattice ? 8 : 9;
        for (auto& v : s.in) v = 1000;
        s.at(s.in, y, x) = k.site;
        for (int n = 0; n < 8; ++n) {
            const auto& o = k.lattice ? kDiamond[n] : kGrid[n];
            s.at(s.in, y + o[0], x + o[1]) = k.neighbours[n];
        }
        superCCDV2BlackDespeckle(&s.c, s.w.get());
        EXPECT_EQ(s.at(s.out, y, x), k.expected) << k.name;
        EXPECT_EQ(s.at(s.out, 0, 0), 1000) << k.name;
    }
}

TEST(SuperCCDV2Stages, LinearisationTables) {
    reconstructionDataV2_s r = gatePassingRecord(5);
    for (int c = 0; c < 3; ++c) r.factors[c] = 1.5f, r.blacks[c] = 128.0f;
    const uint16_t* byPhase[16] = {};
    std::vector<uint16_t> storage(16 * 65536);
    EXPECT_EQ(superCCDV2LinearizeTables(r, storage.data(), byPhase), 2u);  // the colours and the holes
    const uint16_t* red = byPhase[0];
    EXPECT_EQ(red[127], 0);
    EXPECT_EQ(red[128], 0);
    EXPECT_EQ(red[129], 2);
    EXPECT_EQ(red[130], 3);
    EXPECT_EQ(red[65535], 32767);
    EXPECT_EQ(byPhase[1][40000], 0);  // a hole
    EXPECT_EQ(byPhase[1], byPhase[3]);

    struct countCase_s {
        int32_t type;
        float f0, f1, f2, h;
        uint32_t tables;
    };
    const countCase_s counts[] = {{5, 1, 2, 3, 1, 4}, {4, 1, 1, 1, 1, 2}, {3, 1, 2, 3, 1, 1},
                                  {6, 1, 1, 1, 1, 2}, {8, 1, 2, 3, 4, 4}, {6, 1, 2, 3, 1.0f / 16.0f, 3}};
    for (const countCase_s& k : counts) {
        reconstructionDataV2_s q = gatePassingRecord(k.type);
        q.factors[0] = k.f0, q.factors[1] = k.f1, q.factors[2] = k.f2;
        for (float& h : q.hilitefactors) h = k.h;
        EXPECT_EQ(superCCDV2LinearizeTables(q, nullptr, byPhase), k.tables) << k.type << " " << k.h;
    }
    // A type outside the layouts: one table, all zero.
    reconstructionDataV2_s o = gatePassingRecord(3);
    superCCDV2LinearizeTables(o, storage.data(), byPhase);
    for (uint32_t v = 0; v < 65536; v += 97) EXPECT_EQ(byPhase[5][v], 0);
}

TEST(SuperCCDV2Stages, HighlightPixelRule) {
    const int32_t cR = 30000, cG = 25000, cB = 28000;
    EXPECT_EQ(superCCDV2RecoverHighlightPixel(cR + 5, cG + 9, cB, cR, cG, cB, 1), cR);
    EXPECT_EQ(superCCDV2RecoverHighlightPixel(cR, cG, cB + 100, cR, cG, cB, 0), cR);
    // Well below every threshold a site keeps its value.
    EXPECT_EQ(superCCDV2RecoverHighlightPixel(1000, 2000, 3000, cR, cG, cB, 1), 2000);
}

TEST(SuperCCDV2Stages, AberrationAndVignettingIdentitiesAndTheClamp) {
    struct case_s {
        const char* name;
        bool ca;
        float scale, amount;
        bool vignette;
    };
    const case_s cases[] = {{"aberration of scale 0", true, 0.0f, 0.0f, false},
                            {"vignetting of amount 0", false, 0.0f, 0.0f, true},
                            {"both", true, 0.0f, 0.0f, true}};
    for (int32_t type : {4, 5, 6}) {
        for (const case_s& k : cases) {
            stage_s s(64, 48, kSCStageChromaticAberration);
            std::mt19937 g(7);
            for (auto& v : s.in) v = uint16_t(g());
            s.c.aberration = {k.ca, 2.0f, 2.0f, k.scale, k.scale, k.vignette, 2.0f, k.amount, 128, 96,
                              superCCDFullMap(type), type == 4 ? 1u : 0u, type == 4 ? 0u : 1u, type == 4 ? 2u : 0u};
            s.w->views[kSCStageChromaticAberration].activeRow = 10;
            s.w->views[kSCStageChromaticAberration].activeColumn = 20;
            superCCDV2CorrectChromaticAberrationAndVignette(&s.c, s.w.get());
            EXPECT_EQ(s.out, s.in) << k.name << " type " << type;
        }
    }
    stage_s s(16, 16, kSCStageChromaticAberration);
    for (auto& v : s.in) v = 60000;
    s.c.aberration = {0, 0, 0, 0, 0, 1, 1.0f, 10.0f, 16, 16, kSuperCCDLayoutMapRHBH, 0, 1, 0};
    superCCDV2CorrectChromaticAberrationAndVignette(&s.c, s.w.get());
    EXPECT_EQ(s.at(s.out, 0, 0), 65535);
    EXPECT_EQ(s.at(s.out, 8, 8), 60000);  // the centre: radius 0
}

TEST(SuperCCDV2Stages, GreenEquivalentFallbackWhereTheColourMeanIs0) {
    struct case_s {
        float fraction;
        uint16_t expected;
    };
    // m 400, diagonal greens 1000, colour neighbours 600: Cl 450, D 550.
    const case_s cases[] = {{1.0f, 950}, {0.0f, 889}};
    for (const case_s& k : cases) {
        stage_s s(16, 16, kSCStageNormalize);
        s.c.normalize = {int32_t(std::lround(k.fraction * 65536.0)), 0, 2, -1};
        s.c.gradient.k = 0;
        for (uint64_t y = 0; y < 16; ++y)
            for (uint64_t x = 0; x < 16; ++x) s.at(s.in, y, x) = ((y + x) % 2) ? 0 : (y % 2) ? 1000 : 600;
        s.at(s.in, 6, 6) = 400;
        for (uint64_t i = 0; i < 8; ++i)
            for (uint64_t j = 0; j < 8; ++j) s.setCell(i, j, 0, 1000, 0);
        superCCDV2Normalize(&s.c, s.w.get());
        EXPECT_EQ(s.at(s.green, 6, 6), k.expected) << k.fraction;
        EXPECT_EQ(s.at(s.green, 6, 7), 0);  // a hole
        EXPECT_EQ(s.at(s.green, 7, 7), 1000);
    }
    // A green equivalent past 65534 is held at 65535.
    stage_s s(16, 16, kSCStageNormalize);
    s.c.normalize = {0, 0, 2, -1};
    for (auto& v : s.in) v = 60000;
    for (uint64_t i = 0; i < 8; ++i)
        for (uint64_t j = 0; j < 8; ++j) s.setCell(i, j, 100, 60000, 100);
    superCCDV2Normalize(&s.c, s.w.get());
    EXPECT_EQ(s.at(s.green, 6, 6), 65535);
}

uint8_t codeAt(stage_s& s, uint64_t y, uint64_t x) {
    const uint8_t b = s.direction[y * s.W + x / 2];
    return (x & 1) ? b >> 4 : b & 15;
}

TEST(SuperCCDV2Stages, EqualEnergiesReadAsRatioOne) {
    struct case_s {
        float threshold;
        uint8_t expected;
    };
    const case_s cases[] = {{1.0f, 0}, {0.5f, 0}, {1.2f, 4}};
    static const uint16_t zero[65536] = {};
    for (const case_s& k : cases) {
        stage_s s(16, 16, kSCStageDirections);
        for (auto& v : s.in) v = 5000;
        for (auto& v : s.green) v = 5000;
        s.c.direction.lowThreshold = k.threshold;
        s.c.direction.nf = 0;
        s.c.direction.noise[0] = s.c.direction.noise[1] = s.c.direction.noise[2] = zero;
        s.c.direction.map = kSuperCCDLayoutMapRHBH;
        superCCDV2ClassifyDirections(&s.c, s.w.get());
        EXPECT_EQ(codeAt(s, 8, 8), k.expected) << k.threshold;
        EXPECT_EQ(codeAt(s, 1, 8), 4);  // the frame
        EXPECT_EQ(codeAt(s, 8, 15), 4);
    }
}

TEST(SuperCCDV2Stages, DetailMapCases) {
    static uint16_t noise[65536];
    for (auto& v : noise) v = 64;
    struct case_s {
        const char* name;
        uint16_t a, b;  // the even and odd columns of every row
        uint16_t detail, energy;
    };
    const case_s cases[] = {
        {"flat", 5000, 5000, 0, 512},
        {"dark pairs", 50, 50, 0, 0},
        {"65535 next to 0", 65535, 0, 32768, 0},
    };
    for (const case_s& k : cases) {
        stage_s s(16, 16, kSCStageHighFrequency);
        for (uint64_t y = 0; y < 16; ++y)
            for (uint64_t x = 0; x < 16; ++x) s.at(s.in, y, x) = ((x / 2) % 2) ? k.a : k.b;
        superCCDV2HighFrequencyParams_s& p = s.c.highFrequency;
        p.greenNoise = noise;
        p.nf = 4096;
        p.V0 = 0;
        p.s0 = 0;
        p.r0 = 0;
        p.R0 = 0;
        superCCDV2HighFrequencySignal(&s.c, s.w.get());
        uint16_t cell[2];
        std::memcpy(cell, s.detail.data() + 3 * 32 + 3 * 4, 4);
        EXPECT_EQ(cell[0], k.detail) << k.name;
        EXPECT_EQ(cell[1], k.energy) << k.name;
        std::memcpy(cell, s.detail.data() + 0 * 32 + 3 * 4, 4);
        EXPECT_EQ(cell[0] | cell[1], 0) << k.name;
    }
}

TEST(SuperCCDV2Stages, FringeCellTakesTheMeanOfItsWindowWhenNoGroupIsCloseOrLarge) {
    for (int32_t method : {0, 2}) {
        stage_s s(8, 8, kSCStageFringeCorrection);
        s.c.fringe.nf = 0;
        s.c.fringe.method = method;
        s.c.fringe.reciprocal[0] = 0;
        for (int n = 1; n < 25; ++n) s.c.fringe.reciprocal[n] = int32_t(std::lround(32768.0 / n));
        // Channel 0 of the 5 x 5 window: 12 cells of 1000 and 13 of 3000 around a centre of 2000; the
        // centre is as far from both groups, and neither holds 17 cells.
        int64_t sum[3] = {};
        int n = 0;
        for (uint64_t i = 0; i < 8; ++i)
            for (uint64_t j = 0; j < 8; ++j) {
                const bool inWindow = i >= 1 && i <= 5 && j >= 1 && j <= 5;
                const uint16_t v = (i == 3 && j == 3) ? 2000 : (inWindow && n++ < 12) ? 1000 : 3000;
                s.setCell(i, j, v, 500, 700);
                if (inWindow) sum[0] += v, sum[1] += 500, sum[2] += 700;
            }
        s.fringe[3 * 8 + 3] = 1;
        superCCDV2CorrectFringes(&s.c, s.w.get());
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(s.cell(3, 3, ch), (sum[ch] * 1311) >> 15) << method << " " << ch;
    }
    // A window of equal cells leaves the cell as it is.
    stage_s s(8, 8, kSCStageFringeCorrection);
    for (uint64_t i = 0; i < 8; ++i)
        for (uint64_t j = 0; j < 8; ++j) s.setCell(i, j, 1234, 555, 777);
    s.fringe[3 * 8 + 3] = 1;
    superCCDV2CorrectFringes(&s.c, s.w.get());
    EXPECT_EQ(s.cell(3, 3, 0), 1234);
}

}  // namespace
