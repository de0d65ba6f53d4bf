// The version-2 Super CCD engine's frame: the checks as a table, stage flags and margins, the tiles and
// the single-tile choice, tile placement, the shared tone tables, failed allocations, and the early
// planes of every tile equal for any processor count and the whole block.

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "recon/superccd/SuperCCDReconstructionV2.h"
#include "recon/superccd/SuperCCDV2Context.h"
#include "recon/superccd/tests/SuperCCDFixtures.h"
#include "recon/superccd/tests/SuperCCDRecords.h"

using namespace superccd_test;
namespace eng = telmora::engines;

namespace {

int32_t setUp(superCCDBlock_s& b, const reconstructionDataV2_s& r) {
    return superCCDReconstructionV2Stages(&b.d, &r, kSCStageCount, nullptr, nullptr);
}

TEST(SuperCCDV2Frame, TheChecksAsATable) {
    const superCCDMosaic_s m = makeSuperCCDMosaic(5, 96, 64, 1, eng::sceneKind::ramp);
    struct gateCase_s {
        const char* name;
        void (*change)(reconstructionDataV2_s&, imageBlockDescriptor_s&);
        int32_t expected;
    };
    const gateCase_s cases[] = {
        {"the record as made", [](auto&, auto&) {}, 1},
        {"green fraction 2/3", [](auto& r, auto&) { r.halfSizeImageGreenFraction = 2.0f / 3.0f; }, 0},
        {"half-size hack off", [](auto& r, auto&) { r.halfSizeHack = false; }, 0},
        {"normalisation method 0", [](auto& r, auto&) { r.adaptiveNormalizationMethod = 0; }, 0},
        {"high-frequency type 1", [](auto& r, auto&) { r.highFrequencySignalType = 1; }, 0},
        {"gradient type 1", [](auto& r, auto&) { r.gradientSignalType = 1; }, 0},
        {"fringe method 1", [](auto& r, auto&) { r.fringeProcessingMethod = 1; }, 0},
        {"fringe method 2", [](auto& r, auto&) { r.fringeProcessingMethod = 2; }, 1},
        {"old correlation", [](auto& r, auto&) { r.correlationOldStyle = 1; }, 0},
        {"correlation hack off", [](auto& r, auto&) { r.correlationHack = false; }, 0},
        {"interpolation type 1", [](auto& r, auto&) { r.interpolationType = 1; }, 0},
        {"shadow desaturation", [](auto& r, auto&) { r.shadowDesaturateAmount = 0.5f; }, 0},
        {"chroma scale method 0", [](auto& r, auto&) { r.chromaScaleMethod = 0; }, 0},
        {"origin x 0", [](auto&, auto& d) { d.x = 0; }, 0},
        {"origin x 1", [](auto&, auto& d) { d.x = 1; }, 0},
        {"origin y 0", [](auto&, auto& d) { d.y = 0; }, 0},
        {"origin y 1", [](auto&, auto& d) { d.y = 1; }, 0},
        {"origin off the period", [](auto&, auto& d) { d.x = 6; }, 0},
        {"x + w = width - 2", [](auto&, auto& d) { d.width = d.activeWidth - 2 - d.x; }, 1},
        {"x + w = width - 1", [](auto&, auto& d) { d.width = d.activeWidth - 1 - d.x; }, 0},
        {"y + h = height - 2", [](auto&, auto& d) { d.height = d.activeHeight - 2 - d.y; }, 1},
        {"y + h = height - 1", [](auto&, auto& d) { d.height = d.activeHeight - 1 - d.y; }, 0},
        {"8 bits", [](auto&, auto& d) { d.bitsPerComponent = 8; }, 0},
        {"bitmapType 3", [](auto& r, auto&) { r.bitmapType = 3; }, 0},
        {"bitmapType 9", [](auto& r, auto&) { r.bitmapType = 9; }, 0},
        {"gamma 0", [](auto& r, auto&) { r.gamma = 0.0f; }, 0},
        {"gamma not a number", [](auto& r, auto&) { r.gamma = NAN; }, 0},
        {"factor 0", [](auto& r, auto&) { r.factors[1] = 0.0f; }, 0},
        {"factor negative", [](auto& r, auto&) { r.factors[0] = -1.0f; }, 0},
        {"factor infinite", [](auto& r, auto&) { r.factors[2] = INFINITY; }, 0},
        {"scale 0", [](auto& r, auto&) { r.xScale = 0.0f; }, 0},
        {"scale not a number", [](auto& r, auto&) { r.yScale = NAN; }, 0},
        {"black not finite", [](auto& r, auto&) { r.blacks[0] = INFINITY; }, 0},
        {"no sensor data", [](auto&, auto& d) { d.rawBase = nullptr; }, 0},
        {"short output rows", [](auto&, auto& d) { d.rowBytes = uint64_t(d.width) * 6 - 2; }, 0},
        {"sensor rows shorter than the active width", [](auto&, auto& d) { d.rawRowBytes -= 2; }, 0},
        {"split level past the square-root table",
         [](auto& r, auto&) { r.SPEEnabled = true, r.ISO = 2000000, r.breakpointFraction = 1.0f; }, 1},
        {"negative split level", [](auto& r, auto&) { r.SPEEnabled = true, r.breakpointFraction = -3.0f; }, 1},
    };
    for (const gateCase_s& g : cases) {
        superCCDBlock_s b(m, 4, 4, 64, 32);
        reconstructionDataV2_s r = gatePassingRecord(5);
        g.change(r, b.d);
        EXPECT_EQ(superCCDReconstructionV2Stages(&b.d, &r, kSCStageHighFrequency, nullptr, nullptr), g.expected) << g.name;
        if (g.expected == 0) {
            EXPECT_TRUE(b.untouched()) << g.name;
            EXPECT_EQ(superCCDReconstructionV2(&b.d, &r), 0) << g.name;
        }
    }
}

TEST(SuperCCDV2Frame, TheEngineWritesTheBlockAndAnswers1) {
    const superCCDMosaic_s m = makeSuperCCDMosaic(5, 96, 64, 1);
    superCCDBlock_s b(m, 4, 4, 64, 32);
    const reconstructionDataV2_s r = gatePassingRecord(5);
    EXPECT_EQ(superCCDReconstructionV2(&b.d, &r), 1);
    // Every byte of the block's rows written, nothing past its width.
    for (int64_t y = 0; y < b.d.height; ++y) {
        const uint8_t* row = b.out.data() + uint64_t(y) * b.d.rowBytes;
        EXPECT_FALSE(std::all_of(row, row + b.d.width * 6, [](uint8_t v) { return v == 0xA5; })) << y;
        EXPECT_TRUE(std::all_of(row + b.d.width * 6, row + b.d.rowBytes, [](uint8_t v) { return v == 0xA5; })) << y;
    }
}

TEST(SuperCCDV2Frame, StageFlagsFollowTheRecord) {
    struct flagCase_s {
        int32_t type;
        bool hr;
        uint32_t expected;
    };
    const flagCase_s cases[] = {
        {4, true, kSuperCCDStageLinearize | kSuperCCDStageHighlightRecovery | kSuperCCDStageDirectionGreenFill},
        {6, true, kSuperCCDStageLinearizeSR | kSuperCCDStageExtendedHighlights},
        {8, false, kSuperCCDStageLinearizeSR | kSuperCCDStageExtendedHighlights | kSuperCCDStageDirectionGreenFill},
        {7, false, kSuperCCDStageLinearize | kSuperCCDStageDirectionGreenFill},
    };
    for (const flagCase_s& f : cases) {
        reconstructionDataV2_s r = gatePassingRecord(f.type);
        r.HREnabled = f.hr;
        EXPECT_EQ(superCCDV2Flags(r), f.expected) << f.type;
    }
}

TEST(SuperCCDV2Frame, MarginsOfTheDualLayoutWithItsOwnStagesOnly) {
    const reconstructionDataV2_s r = gatePassingRecord(6);
    superCCDV2StageRecord_s st[kSCStageCount];
    superCCDV2Margins_s tile;
    superCCDV2ComputeMargins(r, superCCDV2Flags(r), st, tile);
    auto quad = [&](uint32_t s) {
        return std::vector<uint64_t>{st[s].marginTop, st[s].marginBottom, st[s].marginLeft, st[s].marginRight};
    };
    using V = std::vector<uint64_t>;
    EXPECT_EQ(quad(kSCStageCorrelation), (V{8, 12, 8, 12}));
    EXPECT_EQ(quad(kSCStageDirections), (V{12, 12, 12, 16}));
    EXPECT_EQ(quad(kSCStageNormalize), (V{12, 16, 12, 16}));
    EXPECT_EQ(quad(kSCStageGradient), (V{16, 20, 16, 20}));
    EXPECT_EQ(quad(kSCStageLinearizeSR), (V{20, 24, 20, 24}));
    EXPECT_EQ(quad(kSCStageExtendedHighlights), (V{4, 8, 20, 8}));
    EXPECT_EQ(quad(kSCStageHighFrequency), (V{8, 8, 8, 8}));
    EXPECT_EQ((V{tile.top, tile.bottom, tile.left, tile.right}), (V{20, 24, 20, 24}));
}

TEST(SuperCCDV2Frame, TilesOfAThousandBySevenHundred) {
    const superCCDV2Margins_s m{20, 24, 20, 24};
    const superCCDV2Tiling_s four = superCCDV2ChooseTiles(1000, 700, 4, false, 0, m);
    EXPECT_EQ(four.tileWidth, 512u);
    EXPECT_EQ(four.tileHeight, 176u);
    EXPECT_EQ(four.columns * four.rows, 8u);
    EXPECT_FALSE(four.wholeBlock);
    const superCCDV2Tiling_s eight = superCCDV2ChooseTiles(1000, 700, 8, false, 0, m);
    EXPECT_EQ(eight.tileWidth, 512u);
    EXPECT_EQ(eight.tileHeight, 236u);
    EXPECT_EQ(eight.columns * eight.rows, 6u);
}

TEST(SuperCCDV2Frame, TheWholeBlockAsOneTile) {
    const superCCDV2Margins_s m{20, 24, 20, 24};
    // One processor: twice the overlap against the block.
    EXPECT_FALSE(superCCDV2ChooseTiles(2048, 1024, 1, true, 0, m).wholeBlock);
    EXPECT_TRUE(superCCDV2ChooseTiles(600, 300, 1, true, 0, superCCDV2Margins_s{100, 100, 100, 100}).wholeBlock);
    EXPECT_FALSE(superCCDV2ChooseTiles(600, 300, 1, true, 0, m).wholeBlock);
    // Chromatic aberration: always.
    const superCCDV2Tiling_s ca = superCCDV2ChooseTiles(4000, 3000, 15, false, kSuperCCDStageChromaticAberration, m);
    EXPECT_TRUE(ca.wholeBlock);
    EXPECT_EQ(ca.tileWidth, 0u);
    EXPECT_EQ(ca.columns * ca.rows, 1u);
}

struct tileLog_s {
    std::mutex mutex;
    std::map<uint64_t, std::vector<uint64_t>> tiles;  // index: column, row, width, height, trims of one stage
};

TEST(SuperCCDV2Frame, TileFourOfTwoColumnsAndThreeRowsIsColumnOneRowOne) {
    superCCDV2Context_s c{};
    c.outputWidth = 1000;
    c.outputHeight = 700;
    c.tileWidth = 512;
    c.tileHeight = 236;
    c.sensorWidth = 1100;
    c.sensorHeight = 800;
    c.originX = c.originY = 40;
    c.tileMarginTop = c.tileMarginLeft = 20;
    c.tileMarginBottom = c.tileMarginRight = 24;
    std::vector<uint16_t> sensor(1100 * 800);
    c.sensorBase = sensor.data();
    c.sensorRowBytes = 2200;
    c.bitsPerComponent = 16;
    auto* w = new superCCDV2Workspace_s{};
    w->capacityWidth = 512 + 44;
    w->capacityHeight = 236 + 44;
    ASSERT_TRUE(superCCDV2PlaceTile(&c, w, 4));
    EXPECT_EQ(w->tileWidth, 1000u - 512u);
    EXPECT_EQ(w->tileHeight, 236u);
    EXPECT_EQ(w->sourceColumn, 40u + 512u - 20u);
    EXPECT_EQ(w->sourceRow, 40u + 236u - 20u);
    // The top tile row starts at the active area's first row: fewer rows above, none trimmed.
    ASSERT_TRUE(superCCDV2PlaceTile(&c, w, 0));
    c.originY = 8;
    ASSERT_TRUE(superCCDV2PlaceTile(&c, w, 0));
    EXPECT_EQ(w->sourceRow, 0u);
    EXPECT_EQ(w->rowsAbove, 8u);
    EXPECT_FALSE(superCCDV2PlaceTile(&c, w, 6));
    delete w;
}

// The planes an early stage leaves inside each tile's output rectangle, by active-area position.
struct planeLog_s {
    std::mutex mutex;
    std::map<std::pair<uint64_t, uint64_t>, uint16_t> mosaic;
    uint32_t stage = kSCStageLinearize;
    bool consistent = true;
};

void logMosaic(const superCCDV2Context_s* c, superCCDV2Workspace_s* w, void* user) {
    auto* log = static_cast<planeLog_s*>(user);
    std::lock_guard<std::mutex> lock(log->mutex);
    (void)c;
    for (uint64_t y = 0; y < w->tileHeight; ++y)
        for (uint64_t x = 0; x < w->tileWidth; ++x) {
            uint16_t v;
            std::memcpy(&v, w->mosaic + (w->tileY + y) * w->planePitch + 2 * (w->tileX + x), 2);
            const auto key = std::make_pair(w->sourceRow + w->tileY + y, w->sourceColumn + w->tileX + x);
            auto [it, inserted] = log->mosaic.emplace(key, v);
            if (!inserted && it->second != v) log->consistent = false;
        }
}

TEST(SuperCCDV2Frame, EarlyPlanesAreTheSameForAnyProcessorCountAndTheWholeBlock) {
    for (int32_t type : {4, 5, 6, 7, 8}) {
        const superCCDMosaic_s m = makeSuperCCDMosaic(type, 1200, 560, 1);
        reconstructionDataV2_s r = gatePassingRecord(type);
        r.despeckleBlackNoiseEnabled = true;
        r.blackLevelExtendEnabled = true;
        r.blackDespeckleNoiseFactor = 3.0f;
        r.HREnabled = true;
        r.SPEEnabled = true;
        std::map<std::pair<uint64_t, uint64_t>, uint16_t> first;
        for (long cpus : {1L, 4L, 15L, 0L}) {
            reconstructionDataV2_s rr = r;
            if (cpus == 0) rr.vignetteCorrectionEnabled = true, rr.vignetteCorrectionAmount = 0.0f;  // one tile
            CScopedCPUCount count(cpus ? cpus : 4);
            superCCDBlock_s b(m, 8, 8, 1200 - 16, 560 - 16);
            planeLog_s log;
            ASSERT_EQ(superCCDReconstructionV2Stages(&b.d, &rr, kSCStageChromaticAberration, logMosaic, &log), 1) << type;
            EXPECT_TRUE(log.consistent);
            EXPECT_EQ(log.mosaic.size(), size_t(b.d.width * b.d.height)) << type << " " << cpus;
            if (cpus == 1) first = log.mosaic;
            else {
                int shown = 0;
                for (const auto& [key, value] : first) {
                    auto it = log.mosaic.find(key);
                    if (it != log.mosaic.end() && it->second == value) continue;
                    if (++shown > 3) break;
                    ADD_FAILURE() << "type " << type << ", " << cpus << " processors: row " << key.first << " column "
                                  << key.second << " " << value << " against " << (it == log.mosaic.end() ? -1 : it->second);
                }
            }
        }
    }
}

TEST(SuperCCDV2Frame, TwoCallsShareOneToneTableAndAFifthKeyRekeysTheOldestIdleEntry) {
    const superCCDMosaic_s m = makeSuperCCDMosaic(5, 96, 64, 1);
    superCCDBlock_s b(m, 4, 4, 64, 32);
    reconstructionDataV2_s r = gatePassingRecord(5);
    superCCDV2TableCache_s* cache = superCCDV2InitTableCache();
    ASSERT_NE(cache, nullptr);
    r.gamma = 1.0f + 1.0f / 1024.0f;
    const uint32_t before = cache->shared.toneTableBuilds.load();
    ASSERT_EQ(setUp(b, r), 1);
    ASSERT_EQ(setUp(b, r), 1);
    EXPECT_EQ(cache->shared.toneTableBuilds.load(), before + 1);
    // Four more keys: the list keeps at most four idle entries, so the oldest is rekeyed.
    for (int k = 2; k <= 5; ++k) {
        r.gamma = 1.0f + float(k) / 1024.0f;
        ASSERT_EQ(setUp(b, r), 1);
    }
    uint32_t entries = 0;
    bool firstKeyKept = false;
    {
        std::lock_guard<std::mutex> lock(cache->shared.mutex);
        for (bayerV2ToneTableNode_s* n = cache->shared.toneTableList; n; n = n->next) {
            ++entries;
            firstKeyKept |= n->gamma == 1.0f + 1.0f / 1024.0f;
        }
    }
    EXPECT_LE(entries, 4u + 1u);
    EXPECT_FALSE(firstKeyKept);
    // With boost off the curve takes no part in the key.
    r.gamma = 1.0f + 5.0f / 1024.0f;
    r.otrc.y1 = 0.3f;
    const uint32_t now = cache->shared.toneTableBuilds.load();
    ASSERT_EQ(setUp(b, r), 1);
    EXPECT_EQ(cache->shared.toneTableBuilds.load(), now);
}

TEST(SuperCCDV2Frame, EightThreadsOverSixKeys) {
    const superCCDMosaic_s m = makeSuperCCDMosaic(5, 96, 64, 1);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 12; ++i) {
                superCCDBlock_s b(m, 4, 4, 64, 32);
                reconstructionDataV2_s r = gatePassingRecord(5);
                r.gamma = 2.0f + float((t + i) % 6) / 8.0f;
                if (setUp(b, r) != 1) ++failures;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(SuperCCDV2Frame, EachFailedAllocationGivesZero) {
    const superCCDMosaic_s m = makeSuperCCDMosaic(5, 256, 128, 1);
    for (bool scaled : {false, true}) {
        reconstructionDataV2_s r = everyStageRecord(5);
        r.CACorrectionEnabled = r.vignetteCorrectionEnabled = false;
        if (scaled) r.xScale = 1.5f;
        int64_t n = 1;
        for (; n < 200; ++n) {
            superCCDBlock_s b(m, 8, 8, scaled ? 160 : 200, scaled ? 70 : 100);
            CScopedCPUCount cpus(4);
            int32_t result;
            {
                CScopedFailingAllocation fail(n);
                result = superCCDReconstructionV2Stages(&b.d, &r, kSCStageHighFrequency, nullptr, nullptr);
            }
            if (result == 1) break;
        }
        EXPECT_GT(n, 2) << scaled;
        EXPECT_LT(n, 200) << scaled;
    }
}

}  // namespace
