// The half-size, method-0, method-1, version-2 and method-3 engines on a 6000 x 4000 RGGB mosaic of the
// project's own making: half size on one thread and with blocks in parallel, method 0 with the stages of the
// generic DNG record on one call and on fifteen calls at once, method 1 with the generic DNG record's stages
// as one block (its 768 tiles on the parallel-for: run under `taskset -c 0` for one thread) and each stage
// of a method-1 tile in its vector and its portable form, version 2 as one block whose tiles are cut for one
// or fifteen processors, method 3 with its always-run stages in one call, and method 3's output
// conversion, black despeckle, green and colour reconstruction, sharpening, chroma scaling, stuck pixels,
// knot aberration and direction smoothing in their vector and portable forms. Throughput is counted in sensor
// samples. With `--write-dng PATH` the program writes the same mosaic as an uncompressed strip DNG instead
// (the input of whole-process comparisons) and exits; with `--render PATH [half|1|v2|v3]` it opens that DNG,
// decodes it and renders it as one block through the raw image's method-0 (half-size, method-1, version-2)
// record, or through method 3 with the raw image's levels, white balance and noise, the whole road of one
// file in one process.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench/ZonePlateMosaic.h"
#include "core/CStream.h"
#include "core/ParallelFor.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "tiles/CImageBlock.h"
#include "platform/simd/Simd.h"
#include "recon/legacy/BayerReconstructionV0.h"
#include "recon/legacy/BayerReconstructionV1.h"
#include "recon/legacy/BayerV1Stages.h"
#include "recon/legacy/HalfSizeReconstruction.h"
#include "recon/legacy/tests/LegacyFixtures.h"
#include "recon/v3/BayerReconstructionV3.h"
#include "recon/v3/BayerV3Context.h"
#include "recon/v3/BayerV3Setup.h"
#include "recon/v3/BayerV3Tables.h"
#include "recon/v3/tests/BayerV3Fixtures.h"
#include "recon/v2/BayerReconstructionV2.h"
#include "recon/v2/BayerV2Context.h"
#include "recon/v2/BayerV2Driver.h"
#include "testing/rawkit/DngWriter.h"

namespace eng = telmora::engines;

namespace {

constexpr uint32_t kWidth = kZonePlateWidth, kHeight = kZonePlateHeight;

const std::vector<uint16_t>& benchMosaic() { return zonePlateMosaic(); }

// The stages the generic DNG record turns on for method 0 (highlights, chroma blur, sharpening).
reconstructionDataV0_s dngStagesRecord() {
    reconstructionDataV0_s r = legacy_test::linearV0Record(eng::kRGGB);
    r.HREnabled = 1;
    r.sharpenEdgesEnabled = 1;
    r.sharpenIntensity = 0.5f;
    r.chromaBlurEnabled = 1;
    r.chromaBlurRadius = 3.0f;
    for (int i = 0; i < 3; ++i) r.clipLevels[i] = 16383, r.factors[i] = 4.0f;
    return r;
}

legacyParameterRecord_s halfSizeRecord() {
    legacyParameterRecord_s r = legacy_test::linearHalfSizeRecord(eng::kRGGB);
    for (int i = 0; i < 4; ++i) r.maxs[i] = 16383, r.factors[i] = 4.0f;
    r.gamma = 2.2f;
    return r;
}

struct halfSizeBlocks_s {
    std::vector<sourceDescription_s> blocks;
    const legacyParameterRecord_s* record;
};

void halfSizeBlockWork(parallelTask_s* task) {
    auto* work = static_cast<halfSizeBlocks_s*>(task->userContext);
    benchmark::DoNotOptimize(halfSizeReconstruction(&work->blocks[task->index], work->record));
}

// Half size at factor 2; with blocks, the output cut into tiles of about 1000 x 250 run in parallel.
void BM_HalfSize(benchmark::State& state) {
    const bool blocks = state.range(0) != 0;
    legacy_test::halfSizeJob_s job;
    job.width = kWidth;
    job.height = kHeight;
    job.raw = benchMosaic();
    job.describe(2, 16);
    const legacyParameterRecord_s r = halfSizeRecord();
    halfSizeBlocks_s work{{}, &r};
    if (blocks) {
        for (uint32_t y = 0; y < job.d.targetHeight; y += 250)
            for (uint32_t x = 0; x < job.d.targetWidth; x += 1000)
                work.blocks.push_back(job.block(x, y, std::min(1000u, job.d.targetWidth - x),
                                                std::min(250u, job.d.targetHeight - y)));
    }
    for (auto _ : state) {
        if (blocks) parallelFor(halfSizeBlockWork, int32_t(work.blocks.size()), &work, nullptr, nullptr);
        else benchmark::DoNotOptimize(halfSizeReconstruction(&job.d, &r));
    }
    state.counters["MP/s"] = benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_HalfSize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Method 0 on the whole region; with calls > 1, that many calls at once, each writing its own band of the
// output (the engine never splits a block, so calls are its only parallelism).
void BM_MethodZero(benchmark::State& state) {
    const int calls = int(state.range(0));
    legacy_test::blockJob_s job(benchMosaic(), kWidth, kHeight, 0);
    job.describeAll(16);
    const reconstructionDataV0_s r = dngStagesRecord();
    std::vector<imageBlockDescriptor_s> bands(size_t(calls), job.d);
    const int64_t rows = (int64_t(kHeight) + calls - 1) / calls;
    for (int i = 0; i < calls; ++i) {
        bands[size_t(i)].y = i * rows;
        bands[size_t(i)].height = std::min<int64_t>(rows, kHeight - i * rows);
        bands[size_t(i)].pixels = job.d.pixels + size_t(i * rows) * job.d.rowBytes;
    }
    for (auto _ : state) {
        if (calls == 1) {
            benchmark::DoNotOptimize(bayerReconstructionV0(&job.d, &r));
            continue;
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < calls; ++i)
            threads.emplace_back([&, i] { benchmark::DoNotOptimize(bayerReconstructionV0(&bands[size_t(i)], &r)); });
        for (std::thread& t : threads) t.join();
    }
    state.counters["MP/s"] =
        benchmark::Counter(double(calls) * kWidth * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MethodZero)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Method 3 with only its always-run stages: the mosaic's 14-bit levels to 16 bits, unit colour, gamma 2.2.
reconstructionDataV3_s v3Record() {
    reconstructionDataV3_s r = v3test::unitRecord(3);
    for (int c = 0; c < 3; ++c) r.factors[c] = 4.0f, r.clipLevels[c] = 16383.0f;
    r.gamma = 2.2f;
    for (auto& m : r.signalNoiseModels) m = {4.0f, 0.5f, 0.0f, 0.0f};
    return r;
}

// Method 3 with optional stages at settings a camera uses, on the 14-bit mosaic; `stages` picks them: 1
// black despeckle, 2 highlight recovery, 4 stuck pixels, 8 aberration (knot form), 16 chroma blur and
// scaling, 32 direction map and guided colour, 64 direction smoothing, 128 sharpening.
reconstructionDataV3_s v3StagesRecord(uint32_t stages) {
    reconstructionDataV3_s all = v3test::everyStageRecord(3, int32_t(kWidth), int32_t(kHeight));
    reconstructionDataV3_s r = v3Record();
    for (int k = 0; k < 4; ++k) r.blackLevels[k] = 128.0f, r.darkNoise[k] = 3.0f;
    r.despeckleBlackNoiseEnabled = stages & 1;
    r.blackLevelExtendEnabled = all.blackLevelExtendEnabled;
    r.blackDespeckleNoiseFactor = all.blackDespeckleNoiseFactor;
    r.HREnabled = stages & 2;
    r.HRGreenClip = all.HRGreenClip;
    r.SPEEnabled = stages & 4;
    r.SPERobust = all.SPERobust;
    r.SPENoiseFactor1 = all.SPENoiseFactor1, r.SPENoiseFactor2 = all.SPENoiseFactor2;
    r.SPEDeadNoiseFactor = all.SPEDeadNoiseFactor, r.SPERobustThreshold = 16000;
    if (stages & 8) {
        r.ChAber_SW = 1;
        r.CA1 = all.CA1, r.CA2 = all.CA2, r.CA3 = all.CA3, r.CA4 = all.CA4;
        r.RG1 = all.RG1, r.RG2 = all.RG2, r.RG3 = all.RG3, r.RG4 = all.RG4;
        r.BG1 = all.BG1, r.BG2 = all.BG2, r.BG3 = all.BG3, r.BG4 = all.BG4;
    }
    r.fullWidth = all.fullWidth, r.fullHeight = all.fullHeight;
    if (stages & 16) {
        r.chromaBlurEnabled = true;
        r.chromaBlurHighFrequencyThreshold = all.chromaBlurHighFrequencyThreshold;
        r.powerBlurThreePass = all.powerBlurThreePass, r.powerBlurEarlyOut = all.powerBlurEarlyOut;
        r.chromaBlurRadius = all.chromaBlurRadius, r.chromaBlurRadius2 = all.chromaBlurRadius2;
        r.powerBlurNoiseFactor = all.powerBlurNoiseFactor;
        r.chromaBlurEdgeThreshold = all.chromaBlurEdgeThreshold, r.chromaBlurEdgeThreshold2 = all.chromaBlurEdgeThreshold2;
        r.chromaScaleMethod = all.chromaScaleMethod, r.chromaScaleDetailFactor = all.chromaScaleDetailFactor;
        r.maximumDetailDifference = all.maximumDetailDifference;
    }
    r.directionEdgeNoiseFactor = all.directionEdgeNoiseFactor, r.largeNoiseFactor = all.largeNoiseFactor;
    r.directionCornerNoiseFactor = all.directionCornerNoiseFactor;
    r.directionHack = all.directionHack, r.preserveCorners = all.preserveCorners;
    r.directionDespeckle = all.directionDespeckle;
    if (stages & 32) r.redBlueHack = 1;
    if (stages & 64) {
        r.smoothDirections = true;
        r.improveContrastAmount = all.improveContrastAmount, r.smoothingAmount = all.smoothingAmount;
    }
    if (stages & 128) {
        r.sharpenEdgesEnabled = true;
        r.sharpenRadius = all.sharpenRadius, r.sharpenIntensity = all.sharpenIntensity;
        r.sharpenAbsoluteLimit = all.sharpenAbsoluteLimit, r.sharpenEdgeIntensity = all.sharpenEdgeIntensity;
        r.sharpenEdgeMaskSoftness = all.sharpenEdgeMaskSoftness, r.sharpenNoiseFactor = all.sharpenNoiseFactor;
    }
    return r;
}

// The bench mosaic as one whole-image block of 16-bit RGB, as method 3 takes it.
struct wholeImageBlock_s {
    std::vector<uint16_t> mosaic = benchMosaic();
    std::vector<uint16_t> out = std::vector<uint16_t>(size_t(kWidth) * kHeight * 3);
    imageBlockDescriptor_s d{};
    wholeImageBlock_s() {
        d.activeWidth = kWidth, d.activeHeight = kHeight;
        d.rawBase = mosaic.data(), d.rawRowBytes = uint64_t(kWidth) * 2;
        d.width = kWidth, d.height = kHeight;
        d.pixels = reinterpret_cast<uint8_t*>(out.data()), d.rowBytes = uint64_t(kWidth) * 6;
        d.bitsPerComponent = 16;
    }
};

// Argument: the optional stages (0: only the always-run ones).
void BM_MethodThree(benchmark::State& state) {
    wholeImageBlock_s block;
    const reconstructionDataV3_s r = v3StagesRecord(uint32_t(state.range(0)));
    for (auto _ : state)
        if (bayerReconstructionV3(&block.d, &r) != 1) state.SkipWithError("the engine refused the record");
    state.counters["MP/s"] = benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["processors"] = double(availableCPUCount());
}
BENCHMARK(BM_MethodThree)
    ->Arg(0)
    ->Arg(255)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// Method 3's output conversion in its four forms (0 portable diagonal, 1 portable general, 2 vector
// general, 3 vector diagonal) over 512 x 256 tiles covering the 6000 x 4000 image, one processor: the
// per-stage figure of the vector forms against the portable ones.
void BM_MethodThreeOutputStage(benchmark::State& state) {
    static void (*const forms[4])(const bayerV3Context_s*, bayerV3Workspace_s*) = {
        bayerV3ConvertOutput1, bayerV3ConvertOutput2, bayerV3ConvertOutput3, bayerV3ConvertOutput4};
    const bool general = state.range(0) == 1 || state.range(0) == 2;
    constexpr uint64_t kTileWidth = 512, kTileHeight = 256, kPad = 16;
    std::vector<uint16_t> planes[3];
    const std::vector<uint16_t>& m = benchMosaic();
    for (int k = 0; k < 3; ++k) {
        planes[k].resize((kTileWidth + kPad) * kTileHeight);
        for (size_t i = 0; i < planes[k].size(); ++i) planes[k][i] = uint16_t(m[i * 3 + size_t(k)] * 4);
    }
    std::vector<uint16_t> tone(65536), out(kTileWidth * kTileHeight * 3);
    for (uint32_t i = 0; i < 65536; ++i) tone[i] = uint16_t(i ^ (i >> 4));
    bayerV3Context_s c{};
    const int32_t matrix[9] = {6553, -820, -410, -1638, 5734, -2048, 205, -819, 5939};
    for (int k = 0; k < 9; ++k) c.outputColorMatrix[k] = general || k % 4 == 0 ? matrix[k] : 0;
    c.outputToneTable = tone.data();
    bayerV3Workspace_s w{};
    w.outputStageWidth = kTileWidth, w.outputStageHeight = kTileHeight;
    w.outputStageRed = planes[0].data(), w.outputStageGreen = planes[1].data(), w.outputStageBlue = planes[2].data();
    w.outputStagePlaneRowBytes = (kTileWidth + kPad) * 2;
    w.outputStageDestination = out.data(), w.outputStageDestinationRowBytes = kTileWidth * 6;
    const uint64_t tiles = ((kWidth + kTileWidth - 1) / kTileWidth) * ((kHeight + kTileHeight - 1) / kTileHeight);
    for (auto _ : state) {
        for (uint64_t t = 0; t < tiles; ++t) forms[state.range(0)](&c, &w);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["MP/s"] = benchmark::Counter(double(tiles) * kTileWidth * kTileHeight / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MethodThreeOutputStage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Method 3's black despeckle (0 portable, 1 vector) over 512 x 256 tiles of the 14-bit mosaic with black 128
// and dark noise 3, covering 6000 x 4000, one processor.
void BM_MethodThreeDespeckleStage(benchmark::State& state) {
    constexpr uint64_t kTileWidth = 512, kTileHeight = 256;
    const std::vector<uint16_t>& m = benchMosaic();
    std::vector<uint16_t> in(m.begin(), m.begin() + kTileWidth * kTileHeight), out(in.size()), scratch(kTileWidth * 5);
    reconstructionDataV3_s r = v3StagesRecord(1);
    bayerV3Context_s c{};
    c.cfaPhase = 3;
    uint32_t colourOf[4];
    for (uint32_t k = 0; k < 4; ++k) colourOf[k] = bayerV3PositionColour(3, k);
    bayerV3SetUpDespeckle(c, r, colourOf);
    bayerV3Workspace_s w{};
    w.despeckleStageWidth = kTileWidth, w.despeckleStageHeight = kTileHeight;
    w.despeckleStageInput = in.data(), w.despeckleStageInputRowBytes = kTileWidth * 2;
    w.despeckleStageOutput = out.data(), w.despeckleStageOutputRowBytes = kTileWidth * 2;
    w.despeckleScratch = scratch.data(), w.planeRowBytes = kTileWidth * 2;
    const auto form = state.range(0) == 0 ? bayerV3BlackDespeckle : bayerV3BlackDespeckleSIMD;
    const uint64_t tiles = ((kWidth + kTileWidth - 1) / kTileWidth) * ((kHeight + kTileHeight - 1) / kTileHeight);
    for (auto _ : state) {
        for (uint64_t t = 0; t < tiles; ++t) form(&c, &w);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["MP/s"] = benchmark::Counter(double(tiles) * kTileWidth * kTileHeight / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MethodThreeDespeckleStage)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

constexpr uint64_t kStageTileWidth = 512, kStageTileHeight = 256;
const uint64_t kStageTiles = ((kWidth + kStageTileWidth - 1) / kStageTileWidth) *
                             ((kHeight + kStageTileHeight - 1) / kStageTileHeight);

// One 512 x 256 tile of the mosaic at 16 bits (RGGB), a green plane near it, a half image of its 2 x 2
// cells and a map of every code, for the stage rows below.
struct stageTile_s {
    std::vector<uint16_t> mosaic, green, half;
    std::vector<uint8_t> map;
    stageTile_s() : mosaic(kStageTileWidth * kStageTileHeight), green(mosaic.size()),
                    half(kStageTileWidth / 2 * kStageTileHeight / 2 * 3), map(mosaic.size()) {
        const std::vector<uint16_t>& m = benchMosaic();
        for (uint64_t y = 0; y < kStageTileHeight; ++y)
            for (uint64_t x = 0; x < kStageTileWidth; ++x) {
                mosaic[y * kStageTileWidth + x] = uint16_t(m[y * kWidth + x] * 4);
                green[y * kStageTileWidth + x] = uint16_t(m[y * kWidth + (x ^ 1)] * 4);
            }
        for (uint64_t i = 0; i < kStageTileHeight / 2; ++i)
            for (uint64_t j = 0; j < kStageTileWidth / 2; ++j) {
                const uint16_t* cell = &mosaic[2 * i * kStageTileWidth + 2 * j];
                uint16_t* p = &half[(i * kStageTileWidth / 2 + j) * 3];
                p[0] = cell[0], p[1] = uint16_t((cell[1] + cell[kStageTileWidth]) / 2), p[2] = cell[kStageTileWidth + 1];
            }
        for (size_t i = 0; i < map.size(); ++i) map[i] = uint8_t((i * 2654435761u >> 13) % 10);
    }
};

void setStageCounters(benchmark::State& state) {
    state.counters["MP/s"] = benchmark::Counter(double(kStageTiles) * kStageTileWidth * kStageTileHeight / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// Method 3's green reconstruction (0 portable, 1 vector) over tiles covering 6000 x 4000, one processor,
// with thresholds of a noise level that grows with the green.
void BM_MethodThreeGreenStage(benchmark::State& state) {
    stageTile_s tile;
    std::vector<uint16_t> out(tile.mosaic.size()), thresholds(65536);
    for (uint32_t i = 0; i < 65536; ++i) thresholds[i] = uint16_t(30 + i / 400);
    bayerV3Context_s c{};
    c.cfaPhase = 3;
    c.greenThresholdTable = thresholds.data();
    bayerV3Workspace_s w{};
    w.greenStageWidth = kStageTileWidth, w.greenStageHeight = kStageTileHeight;
    w.greenStageMosaic = tile.mosaic.data(), w.greenStageMosaicRowBytes = kStageTileWidth * 2;
    w.greenStageHalfImage = tile.half.data(), w.greenStageHalfImageRowBytes = kStageTileWidth / 2 * 6;
    w.greenStageGreen = out.data(), w.greenStageGreenRowBytes = kStageTileWidth * 2;
    const auto form = state.range(0) == 0 ? bayerV3ReconstructGreen : bayerV3ReconstructGreenSSE2;
    for (auto _ : state) {
        for (uint64_t t = 0; t < kStageTiles; ++t) form(&c, &w);
        benchmark::DoNotOptimize(out.data());
    }
    setStageCounters(state);
}
BENCHMARK(BM_MethodThreeGreenStage)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Method 3's colour reconstruction (0 portable, 1 vector; 2 and 3 the same with the direction-guided
// weights) over tiles covering 6000 x 4000, one processor; the mosaic is copied back each time, the stage
// rewrites it.
void BM_MethodThreeColourStage(benchmark::State& state) {
    stageTile_s tile;
    std::vector<uint16_t> mosaic, red(tile.mosaic.size()), blue(tile.mosaic.size());
    const bool guided = state.range(0) >= 2;
    bayerV3Context_s c{};
    c.cfaPhase = 3;
    bayerV3EnsureCacheTables(bayerV3TableCache(), false);
    c.rgbSqrtTable = bayerV3TableCache()->sqrtTable.load();
    c.rgbDetailKnee = 4000, c.rgbDetailKneeInverse = 65536 / 4000;
    c.rgbRedBlueHack = guided ? 1 : 0;
    bayerV3Workspace_s w{};
    w.rgbStageWidth = kStageTileWidth, w.rgbStageHeight = kStageTileHeight;
    w.rgbStageMosaicRowBytes = w.rgbStagePlaneRowBytes = kStageTileWidth * 2;
    w.rgbStageGreen = w.rgbStageFinalGreen = tile.green.data();
    w.rgbStageRed = red.data(), w.rgbStageBlue = blue.data();
    w.rgbStageHalfImage = tile.half.data(), w.rgbStageHalfImageRowBytes = kStageTileWidth / 2 * 6;
    w.rgbStageMap = guided ? tile.map.data() : nullptr, w.rgbStageMapRowBytes = kStageTileWidth;
    const auto form = state.range(0) % 2 == 0 ? bayerV3ReconstructRGB : bayerV3ReconstructRGBSIMD;
    for (auto _ : state) {
        for (uint64_t t = 0; t < kStageTiles; ++t) {
            mosaic = tile.mosaic;
            w.rgbStageMosaic = mosaic.data();
            form(&c, &w);
        }
        benchmark::DoNotOptimize(red.data());
    }
    setStageCounters(state);
}
BENCHMARK(BM_MethodThreeColourStage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Method 3's sharpening with its edge mask (0 portable passes, 1 vector passes) over tiles covering
// 6000 x 4000, one processor, at the settings of the 550D's record (radius 2.2, softness 1.5).
void BM_MethodThreeSharpenStage(benchmark::State& state) {
    stageTile_s tile;
    std::vector<uint16_t> root(65536), threshold(65536), limit(65536);
    for (uint32_t i = 0; i < 65536; ++i) root[i] = uint16_t(40 + i / 700);
    bayerV3CallTables_s t{};
    t.greenNoiseTable = root.data(), t.sharpenThresholdTable = threshold.data(), t.sharpenLimitTable = limit.data();
    reconstructionDataV3_s r = v3StagesRecord(128);
    r.sharpenRadius = 2.2f, r.sharpenEdgeMaskSoftness = 1.5f;
    bayerV3Context_s c{};
    c.useSIMD = state.range(0) == 1 ? 1 : 0;
    bayerV3EnsureCacheTables(bayerV3TableCache(), false);
    bayerV3SetUpSharpen(c, r, t, bayerV3TableCache()->sqrtTable.load());
    std::vector<uint16_t> out(tile.green.size()), blur(tile.green.size()), ring(kStageTileWidth * 9),
        mask(kStageTileWidth);
    bayerV3Workspace_s w{};
    w.sharpenStageWidth = kStageTileWidth, w.sharpenStageHeight = kStageTileHeight;
    w.sharpenStageInput = tile.green.data(), w.sharpenStagePlane = out.data();
    w.sharpenStageRowBytes = kStageTileWidth * 2;
    w.sharpenStageRing = ring.data(), w.sharpenStageBlur = blur.data(), w.sharpenStageMaskRow = mask.data();
    for (auto _ : state) {
        for (uint64_t k = 0; k < kStageTiles; ++k) bayerV3SharpenEdges(&c, &w);
        benchmark::DoNotOptimize(out.data());
    }
    setStageCounters(state);
}
BENCHMARK(BM_MethodThreeSharpenStage)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Method 3's chroma scaling (0 the portable row kernel, 1 the vector one) over tiles covering 6000 x 4000,
// one processor, with two-channel correction (the default method): the tile's planes rescaled to the
// colour of its half image, the rectangle inside the block.
void BM_MethodThreeChromaScaleStage(benchmark::State& state) {
    stageTile_s tile;
    constexpr uint64_t W = kStageTileWidth - 4, H = kStageTileHeight - 4;
    reconstructionDataV3_s r = v3StagesRecord(16);
    bayerV3NoiseFacts_s noise;
    for (int k = 0; k < 3; ++k) noise.kneeLow[k] = 10000, noise.kneeHigh[k] = 20000;
    bayerV3Context_s c{};
    c.useSIMD = state.range(0) == 1 ? 1 : 0;
    bayerV3EnsureCacheTables(bayerV3TableCache(), false);
    bayerV3SetUpChromaScale(c, r, *bayerV3TableCache(), noise);
    std::vector<uint16_t> planes[3];
    bayerV3Workspace_s w{};
    w.sourceWidth = kWidth, w.sourceHeight = kHeight;
    w.chromaScaleStageWidth = W, w.chromaScaleStageHeight = H;
    w.chromaScaleStageColumn = w.chromaScaleStageRow = 2;
    w.chromaScaleStagePlaneRowBytes = kStageTileWidth * 2;
    w.chromaScaleStageHalfImage = tile.half.data() + 3 * (kStageTileWidth / 2 + 1);
    w.chromaScaleStageHalfImageRowBytes = kStageTileWidth / 2 * 6;
    for (auto _ : state) {
        for (uint64_t k = 0; k < kStageTiles; ++k) {
            state.PauseTiming();
            planes[0] = tile.mosaic, planes[1] = tile.green, planes[2] = tile.mosaic;
            w.chromaScaleStageRed = planes[0].data(), w.chromaScaleStageGreen = planes[1].data();
            w.chromaScaleStageBlue = planes[2].data() + 1;
            state.ResumeTiming();
            bayerV3ChromaScale(&c, &w);
        }
        benchmark::DoNotOptimize(planes[0].data());
    }
    setStageCounters(state);
}
BENCHMARK(BM_MethodThreeChromaScaleStage)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Method 3's stuck-pixel elimination in place over tiles covering 6000 x 4000, one processor: 0 plain
// portable, 1 plain vector, 2 robust portable, 3 robust vector; noise of 40 square-root units everywhere.
void BM_MethodThreeStuckPixelStage(benchmark::State& state) {
    stageTile_s tile;
    std::vector<uint16_t> noise(65536, 40), scratch(kStageTileWidth * 5);
    bayerV3CallTables_s tables{};
    tables.redNoiseTable = tables.greenNoiseTable = tables.blueNoiseTable = noise.data();
    reconstructionDataV3_s r = v3Record();
    r.SPERobust = state.range(0) >= 2;
    r.SPENoiseFactor1 = 4.0f, r.SPENoiseFactor2 = 2.0f, r.SPEDeadNoiseFactor = 4.0f, r.SPERobustThreshold = 60000;
    bayerV3Context_s c{};
    c.cfaPhase = 3;
    c.useSIMD = state.range(0) % 2;
    uint32_t colourOf[4];
    for (uint32_t k = 0; k < 4; ++k) colourOf[k] = bayerV3PositionColour(3, k);
    bayerV3EnsureCacheTables(bayerV3TableCache(), false);
    bayerV3SetUpStuckPixels(c, r, tables, colourOf, bayerV3TableCache()->sqrtTable.load());
    bayerV3Workspace_s w{};
    w.speStageWidth = kStageTileWidth, w.speStageHeight = kStageTileHeight;
    w.speStagePlane = tile.mosaic.data(), w.speStagePlaneRowBytes = kStageTileWidth * 2;
    w.speScratch = scratch.data(), w.planeRowBytes = kStageTileWidth * 2;
    const bayerV3StageFunction form = c.stages[bayerV3StageIndex(kV3StageStuckPixelElimination)].function;
    for (auto _ : state) {
        for (uint64_t t = 0; t < kStageTiles; ++t) form(&c, &w);
        benchmark::DoNotOptimize(tile.mosaic.data());
    }
    setStageCounters(state);
}
BENCHMARK(BM_MethodThreeStuckPixelStage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Method 3's knot aberration correction (0 portable, 1 vector) over tiles covering 6000 x 4000, one
// processor, each tile at the image's centre.
void BM_MethodThreeKnotStage(benchmark::State& state) {
    stageTile_s tile;
    std::vector<uint16_t> out(tile.mosaic.size());
    reconstructionDataV3_s r = v3Record();
    r.ChAber_SW = 1;
    r.CA1 = 500, r.CA2 = 1200, r.CA3 = 2000, r.CA4 = 3000;
    r.RG1 = 300, r.RG2 = 700, r.RG3 = 1200, r.RG4 = 2000;
    r.BG1 = -200, r.BG2 = -600, r.BG3 = -1000, r.BG4 = -1800;
    r.fullWidth = int32_t(kWidth), r.fullHeight = int32_t(kHeight);
    bayerV3Context_s c{};
    c.cfaPhase = 3;
    uint32_t colourOf[4];
    for (uint32_t k = 0; k < 4; ++k) colourOf[k] = bayerV3PositionColour(3, k);
    bayerV3SetUpAberration(c, r, colourOf);
    bayerV3Workspace_s w{};
    w.caStageWidth = kStageTileWidth, w.caStageHeight = kStageTileHeight;
    w.caStageInput = tile.mosaic.data(), w.caStageInputRowBytes = kStageTileWidth * 2;
    w.caStageOutput = out.data(), w.caStageOutputRowBytes = kStageTileWidth * 2;
    w.caStageTop = kHeight / 2 - kStageTileHeight / 2, w.caStageLeft = kWidth / 2 - kStageTileWidth / 2;
    const auto form = state.range(0) == 0 ? bayerV3CorrectPanasonicChromaticAberration
                                          : bayerV3CorrectPanasonicChromaticAberrationSIMD;
    for (auto _ : state) {
        for (uint64_t t = 0; t < kStageTiles; ++t) form(&c, &w);
        benchmark::DoNotOptimize(out.data());
    }
    setStageCounters(state);
}
BENCHMARK(BM_MethodThreeKnotStage)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Method 3's direction smoothing in place (0 wide, 1 narrow) over tiles covering 6000 x 4000, one
// processor, contrast 0.25, amount 0.5, the low-contrast rules on; the second argument 0 takes the tile's
// map of every code, 1 a map of flat areas with one sample in eight oriented.
void BM_MethodThreeSmoothStage(benchmark::State& state) {
    stageTile_s tile;
    if (state.range(1) == 1)
        for (size_t i = 0; i < tile.map.size(); ++i) tile.map[i] = (i * 2654435761u >> 13) % 8 == 0 ? uint8_t(i % 8) : 8;
    std::vector<uint16_t> red(tile.mosaic), blue(tile.mosaic), scratch(kStageTileWidth * 15);
    reconstructionDataV3_s r = v3Record();
    r.improveContrastAmount = 0.25f, r.smoothingAmount = 0.5f, r.directionHack = true;
    bayerV3Context_s c{};
    bayerV3SetUpSmoothing(c, r);
    bayerV3Workspace_s w{};
    w.smoothStageWidth = kStageTileWidth, w.smoothStageHeight = kStageTileHeight;
    w.smoothStageRed = red.data(), w.smoothStageGreen = tile.green.data(), w.smoothStageBlue = blue.data();
    w.smoothStagePlaneRowBytes = kStageTileWidth * 2;
    w.smoothStageMap = tile.map.data(), w.smoothStageMapRowBytes = kStageTileWidth;
    w.smoothScratch = scratch.data(), w.planeRowBytes = kStageTileWidth * 2;
    const auto form = state.range(0) == 0 ? bayerV3SmoothDirectionsWide : bayerV3SmoothDirectionsNarrow;
    for (auto _ : state) {
        for (uint64_t t = 0; t < kStageTiles; ++t) form(&c, &w);
        benchmark::DoNotOptimize(red.data());
    }
    setStageCounters(state);
}
BENCHMARK(BM_MethodThreeSmoothStage)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Method 3 on a raw image's block: its pattern, levels, white balance and noise, everything else as above.
int renderV3(CRawImage* raw, CImageBlock* block) {
    imageBlockDescriptor_s d{};
    raw->interpolator()->fillBlockDescriptor(&d, block, true);
    const std::shared_ptr<const reconstructionDataV4_s> levels = raw->reconstructionRecordV4(raw->effectiveKalvoLevel(), true);
    reconstructionDataV3_s r = v3Record();
    r.pattern = raw->cfaPattern();
    r.bitmapType = uint32_t(levels->bitmapType);
    for (int c = 0; c < 3; ++c) r.factors[c] = levels->factors[c];
    for (int k = 0; k < 4; ++k) {
        r.blackLevels[k] = levels->blackLevels[k];
        r.darkNoise[k] = levels->darkNoise[k];
        r.signalNoiseModels[k] = levels->signalNoiseModels[k];
    }
    r.individualQuadratics = levels->individualQuadratics;
    return bayerReconstructionV3(&d, &r);
}
// The stages of the version-2 engine in this build, as a camera's record turns them on: despeckle, green
// split, a full output matrix, shadow desaturation and the tone curve.
reconstructionDataV2_s versionTwoRecord() {
    reconstructionDataV2_s r{};
    r.pattern = eng::kRGGB;
    r.bitmapType = 3;
    r.despeckleBlackNoiseEnabled = r.blackLevelExtendEnabled = r.greenSplitEnabled = true;
    r.blackDespeckleNoiseFactor = 3.0f;
    r.unknownDNGCamera = true;
    r.greenBayerSplit = 300;
    r.noiseEstimate = 0.4f;
    r.adaptiveNormalizationNoiseFactor = 3.0f;
    const float m[3][3] = {{1.6f, -0.5f, -0.1f}, {-0.2f, 1.4f, -0.2f}, {0.0f, -0.5f, 1.5f}};
    for (int i = 0; i < 3; ++i) {
        r.factors[i] = 4.0f;
        r.clipLevels[i] = 16383.0f;
        r.RVector[i] = m[0][i], r.GVector[i] = m[1][i], r.BVector[i] = m[2][i];
    }
    r.shadowDesaturatePoint = r.shadowDesaturateWidth = 0.0025f;
    r.shadowDesaturateAmount = 1.0f;
    r.boostEnabled = true;
    r.otrc = otrc_s{1.2f, 0.14f, 1.1f, 0.26f, 0.9f, 0.6f, 0.8f, 0.5f, false};
    r.gamma = 2.2f;
    r.xScale = r.yScale = 1.0f;
    r.ISO = 200;
    return r;
}

// The later stages the DNG record of the Canon 550D sample turns on: highlight recovery, the chroma blur
// (radius 4 half-size pixels) and sharpening with its mask.
reconstructionDataV2_s versionTwoDNGRecord() {
    reconstructionDataV2_s r = versionTwoRecord();
    r.HREnabled = true;
    r.HRGreenClip = 0.899414f;
    r.chromaBlurEnabled = true;
    r.chromaBlurRadius = r.chromaBlurRadius2 = 4.0f;
    r.powerBlurNoiseFactor = 3.1623f;
    r.chromaBlurEdgeThreshold = 0.00145f, r.chromaBlurEdgeThreshold2 = 0.0031f;
    r.sharpenEdgesEnabled = true;
    r.sharpenRadius = 2.2f, r.sharpenIntensity = 0.5f, r.sharpenAbsoluteLimit = 400.0f;
    r.sharpenEdgeIntensity = 2.0f, r.sharpenEdgeMaskSoftness = 1.5f, r.sharpenNoiseFactor = 3.0f;
    return r;
}

long gProcessors = 1;

// Processor time of every thread: on a shared machine the figure that does not depend on the load.
double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Version 2 on the whole region as one block with the DNG record's stages, its tiles cut for that many
// processors.
void BM_VersionTwo(benchmark::State& state) {
    gProcessors = long(state.range(0));
    parallelSettings().cpuCountQuery = [] { return gProcessors; };
    legacy_test::blockJob_s job(benchMosaic(), kWidth, kHeight, 0);
    job.describe(16, 8, 8, kWidth - 16, kHeight - 16);
    const reconstructionDataV2_s r = versionTwoDNGRecord();
    const double before = processSeconds();
    for (auto _ : state) benchmark::DoNotOptimize(bayerReconstructionV2(&job.d, &r));
    const double spent = processSeconds() - before;
    parallelSettings().cpuCountQuery = nullptr;
    state.counters["MP/s"] = benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["MP/cpu-s"] = double(kWidth) * kHeight / 1e6 * double(state.iterations()) / spent;
}
BENCHMARK(BM_VersionTwo)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The record above with one later stage added (0 none, 1 highlight recovery, 2 stuck pixels, 3 chroma blur,
// 4 noise reduction, 5 sharpening, 6 aberration and vignette, 7 all of them), on one thread: the stage's
// cost is the difference from 0. Aberration runs as one tile whatever the processors.
void BM_VersionTwoStage(benchmark::State& state) {
    gProcessors = 1;
    parallelSettings().cpuCountQuery = [] { return gProcessors; };
    legacy_test::blockJob_s job(benchMosaic(), kWidth, kHeight, 0);
    job.describe(16, 8, 8, kWidth - 16, kHeight - 16);
    reconstructionDataV2_s r = versionTwoRecord();
    const int64_t stage = state.range(0);
    if (stage == 1 || stage == 7) r.HREnabled = true, r.HRGreenClip = 0.899414f;
    if (stage == 2 || stage == 7) r.SPEEnabled = true;
    if (stage == 3 || stage == 7) {
        r.chromaBlurEnabled = true;
        r.chromaBlurRadius = 3.0f, r.chromaBlurRadius2 = 6.0f, r.powerBlurNoiseFactor = 2.0f;
        r.chromaBlurEdgeThreshold = 0.01f, r.chromaBlurEdgeThreshold2 = 0.04f, r.chromaBlurHighFrequencyThreshold = 0.01f;
    }
    if (stage == 4 || stage == 7) r.NREnabled = r.redBlueNoiseReductionEnabled = true, r.NRNoiseFactor = 1.5f;
    if (stage == 5 || stage == 7) {
        r.sharpenEdgesEnabled = true;
        r.sharpenRadius = 1.0f, r.sharpenIntensity = 0.5f, r.sharpenAbsoluteLimit = 2000.0f;
        r.sharpenEdgeIntensity = 4.0f, r.sharpenEdgeMaskSoftness = 1.0f, r.sharpenNoiseFactor = 1.0f;
    }
    if (stage == 6 || stage == 7) {
        r.CACorrectionEnabled = r.vignetteCorrectionEnabled = true;
        r.CACorrectionRedPower = r.CACorrectionBluePower = 2.0f;
        r.CACorrectionRedScale = 0.002f, r.CACorrectionBlueScale = -0.002f;
        r.vignetteCorrectionPower = 2.0f, r.vignetteCorrectionAmount = 0.3f;
        r.fullWidth = int32_t(kWidth), r.fullHeight = int32_t(kHeight);
    }
    const double before = processSeconds();
    for (auto _ : state) benchmark::DoNotOptimize(bayerReconstructionV2(&job.d, &r));
    state.counters["cpu-ms"] = (processSeconds() - before) * 1e3 / double(state.iterations());
    parallelSettings().cpuCountQuery = nullptr;
    state.counters["MP/s"] = benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VersionTwoStage)->DenseRange(0, 7)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// One stage function of version 2 on a 3000 x 2000 part of the scene, in its portable form (second
// argument 0) or its SSE2 form (1): 0 green, 1 red and blue, 2 output from the half-size colour with the
// matrix (variants 2 and 7), 3 the same with gains (1 and 8), 4 the 3 x 3 blur pass, 5 and 6 the blur's
// two passes with radius 4 and 6 (the detail plane marks where the half-size green changes). Processor
// milliseconds per megapixel.
void BM_VersionTwoStageForm(benchmark::State& state) {
    constexpr uint64_t W = 3000, H = 2000;
    const int64_t which = state.range(0);
    const bool vector = state.range(1) != 0;
    reconstructionDataV2_s r = versionTwoDNGRecord();
    r.powerBlurThreePass = which <= 4;
    if (which == 6) r.chromaBlurRadius = r.chromaBlurRadius2 = 6.0f;
    if (which == 3) r.GVector[0] = r.GVector[2] = r.RVector[1] = r.RVector[2] = r.BVector[0] = r.BVector[1] = 0.0f;
    std::vector<uint16_t> raw(96 * 64, 0);
    std::vector<uint8_t> block(80 * 48 * 6);
    imageBlockDescriptor_s d{};
    d.activeWidth = 96, d.activeHeight = 64, d.rawBase = raw.data(), d.rawRowBytes = 192;
    d.width = 80, d.height = 48, d.pixels = block.data(), d.rowBytes = 480, d.x = d.y = 8, d.bitsPerComponent = 16;
    CBayerV2Call call(&d, &r);
    if (!call.prepare()) {
        state.SkipWithError("record refused");
        return;
    }
    const bayerV2Context_s c = call.context();
    const uint64_t rowBytes = W * 2, halfRowBytes = (W / 2 + 2) * 6;
    std::vector<uint16_t> mosaic(W * H), planes[4] = {std::vector<uint16_t>(W * H), std::vector<uint16_t>(W * H),
                                                      std::vector<uint16_t>(W * H), std::vector<uint16_t>(W * H)};
    for (uint64_t y = 0; y < H; ++y)
        for (uint64_t x = 0; x < W; ++x) {
            const uint16_t v = benchMosaic()[y * kWidth + x];
            mosaic[y * W + x] = v;
            for (auto& p : planes) p[y * W + x] = v;
        }
    std::vector<uint16_t> half((H / 2 + 2) * (halfRowBytes / 2));
    for (uint64_t i = 0; i < H / 2 + 2; ++i)
        for (uint64_t j = 0; j < W / 2 + 2; ++j)
            for (int ch = 0; ch < 3; ++ch)
                half[i * (halfRowBytes / 2) + 3 * j + uint64_t(ch)] =
                    benchMosaic()[std::min<uint64_t>(2 * i + uint64_t(ch == 2), H - 1) * kWidth + std::min<uint64_t>(2 * j + uint64_t(ch != 0), W - 1)];
    std::vector<uint16_t> detail((H / 2) * (W / 2), 0), lines(3 * (6 * (W / 2) + 64));
    for (uint64_t i = 0; i < H / 2; ++i)
        for (uint64_t j = 0; j + 1 < W / 2; ++j) {
            const int64_t g = half[i * (halfRowBytes / 2) + 3 * j + 1], next = half[i * (halfRowBytes / 2) + 3 * j + 4];
            detail[i * (W / 2) + j] = uint16_t(std::min<int64_t>(std::abs(g - next) * 64, 32768));
        }
    std::vector<uint8_t> out(W * H * 6);
    bayerV2Workspace_s w{};
    bayerV2StageFunction stage = nullptr;
    switch (which) {
        case 0:
            w.green = {W, H, mosaic.data(), rowBytes, planes[0].data(), rowBytes, half.data(), halfRowBytes};
            stage = vector ? bayerV2ReconstructGreenSSE2 : bayerV2ReconstructGreen;
            break;
        case 1:
            w.rgb = {W, H, mosaic.data(), rowBytes, planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data(),
                     rowBytes, half.data(), halfRowBytes};
            stage = vector ? bayerV2ReconstructRGBSSE2 : bayerV2ReconstructRGB;
            break;
        case 2:
        case 3:
            w.output = {W - 4, H - 4, 2, 2, out.data(), W * 6, W, H, planes[0].data(), planes[1].data(), planes[2].data(),
                        rowBytes, half.data(), halfRowBytes, nullptr};
            stage = which == 2 ? (vector ? bayerV2ConvertOutput7 : bayerV2ConvertOutput2)
                               : (vector ? bayerV2ConvertOutput8 : bayerV2ConvertOutput1);
            break;
        default:
            w.chromaBlur.width = W / 2, w.chromaBlur.rows = H / 2;
            w.chromaBlur.source = w.chromaBlur.target = half.data();
            w.chromaBlur.rowBytes = halfRowBytes;
            w.chromaBlur.detail = detail.data(), w.chromaBlur.detailRowBytes = W;
            for (int k = 0; k < 3; ++k) w.chromaBlur.lines[k] = lines.data() + uint64_t(k) * (6 * (W / 2) + 64);
            stage = which == 4 ? (vector ? bayerV2PowerBlurPrePassSSE2 : bayerV2PowerBlurPrePass)
                               : !vector   ? bayerV2PowerBlurKernel
                               : which == 5 ? bayerV2PowerBlurKernelSSE2Small
                                            : bayerV2PowerBlurKernelSSE2;
            break;
    }
    // The blur's passes run on tiles as the engine cuts them (half-size 250 x 125 pixels, which cover the part), the others on
    // the whole part.
    const uint64_t tileW = which >= 5 ? 250 : W / 2, tileH = which >= 5 ? 125 : H / 2;
    auto run = [&] {
        if (which < 5) return stage(&c, &w);
        for (uint64_t ty = 0; ty + tileH <= H / 2; ty += tileH)
            for (uint64_t tx = 0; tx + tileW <= W / 2; tx += tileW) {
                bayerV2Workspace_s t = w;
                t.chromaBlur.width = tileW, t.chromaBlur.rows = tileH;
                t.chromaBlur.source = t.chromaBlur.target = half.data() + ty * (halfRowBytes / 2) + 3 * tx;
                t.chromaBlur.detail = detail.data() + ty * (W / 2) + tx;
                stage(&c, &t);
            }
    };
    const double before = processSeconds();
    for (auto _ : state) run();
    state.counters["cpu-ms/MP"] = (processSeconds() - before) * 1e3 / double(state.iterations()) / (double(W) * H / 1e6);
}
BENCHMARK(BM_VersionTwoStageForm)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3);
// Method 1 on the whole region as one block, 16-bit.
void BM_MethodOne(benchmark::State& state) {
    legacy_test::blockJob_s job(benchMosaic(), kWidth, kHeight, 0);
    job.describeAll(16);
    const reconstructionDataV1_s r = legacy_test::dngStagesV1Record(eng::kRGGB);
    for (auto _ : state) benchmark::DoNotOptimize(bayerReconstructionV1(&job.d, &r));
    state.counters["MP/s"] = benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MethodOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One stage of a full 256 x 128 tile from the middle of the mosaic, vector (1) or portable (0) form, after
// the whole tile has run once; per stage run the stage alone, again and again.
enum class v1Stage { linearize, highlights, halfSizeImage, halfSizeBlur, gradientMap, green, sharpen, redAndBlue, writer };

void BM_MethodOneStage(benchmark::State& state) {
    const auto stage = v1Stage(state.range(0));
    const bool simd = state.range(1) != 0;
    static legacy_test::blockJob_s job(benchMosaic(), kWidth, kHeight, 0);
    job.describe(16, 2048, 1024, 256, 128);
    const reconstructionDataV1_s r = legacy_test::dngStagesV1Record(eng::kRGGB);
    simd::CScopedTarget target(simd ? simd::bestTarget() : simd::Target::portable);
    CBayerV1Call call(&job.d, &r);
    bayerV1Context_s* c = call.context();
    auto* t = static_cast<bayerV1TileContext_s*>(bayerV1CreateTileContext(c));
    if (!c || !t || !bayerV1PlaceTile(t, 0)) {
        state.SkipWithError("no tile");
        return;
    }
    bayerV1RunTile(t);
    for (auto _ : state) {
        switch (stage) {
            case v1Stage::linearize: bayerV1Linearize(t); break;
            case v1Stage::highlights: bayerV1HighlightRecovery(t); break;
            case v1Stage::halfSizeImage: bayerV1HalfSizeImage(t, simd); break;
            case v1Stage::halfSizeBlur: bayerV1HalfSizeBlur(t, simd); break;
            case v1Stage::gradientMap: bayerV1GradientMap(t, simd); break;
            case v1Stage::green: bayerV1GreenReconstruction(t, simd); break;
            case v1Stage::sharpen: bayerV1SharpenGreen(t, simd); break;
            case v1Stage::redAndBlue: bayerV1RedAndBlue(t, simd); break;
            case v1Stage::writer:
                c->transform->writeRows(t, t->tileColumns, t->tileRows, t->tileOut, t->tileOutRowBytes, t->planeX0,
                                        t->planeY0, c->transform);
                break;
        }
        benchmark::ClobberMemory();
    }
    bayerV1DestroyTileContext(c, t);
    state.counters["MP/s"] = benchmark::Counter(256.0 * 128 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MethodOneStage)
    ->ArgNames({"stage", "vector"})
    ->ArgsProduct({{0, 1}, {0}})
    ->ArgsProduct({{2, 3, 4, 5, 6, 7}, {0, 1}})
    ->Args({8, 0})
    ->Unit(benchmark::kMicrosecond);

int writeDng(const char* path) {
    telmora::rawkit::dngSpec_s s;
    s.make = "Canon";
    s.model = "Canon EOS 550D";
    s.uniqueCameraModel = std::string("Canon EOS 550D");
    s.width = kWidth;
    s.height = kHeight;
    s.bits = 16;
    s.samples = benchMosaic();
    s.whiteLevel = {16383};
    const std::vector<uint8_t> bytes = telmora::rawkit::makeDng(s).bytes();
    FILE* f = std::fopen(path, "wb");
    if (!f) return 1;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
}

// engine: "0", "1", "half", "v2" or "v3".
int render(const char* path, const std::string& engine) {
    const bool half = engine == "half", versionTwo = engine == "v2", v3 = engine == "v3";
    if (!half && !versionTwo && !v3 && engine != "0" && engine != "1") return 1;
    const char* methodText = engine == "1" ? "1" : versionTwo ? "2" : "0";
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool valuePool;
    bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord({methodText});
    setCameraPluginLookup([&](const std::string& key) -> CCameraPlugin* {
        bk::Ref<bk::String> k = bk::String::create(key);
        return CCameraPlugin::create(k.get(), record.get());
    });
    FILE* f = std::fopen(path, "rb");
    if (!f) return 1;
    std::vector<uint8_t> bytes;
    uint8_t buffer[1 << 16];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    try {
        CStreamRef stream = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
        CAdobeDNGImageParser* parser = createDNGParser(stream, false, nullptr, nullptr);
        parser->parse();
        CMethodRef method = std::make_shared<CMethod>(methodText, CMethodRef());
        CRawImage* raw = createRawImageForParser(parser, method);
        if (!raw) return 1;
        raw->setRequestedMethod(method);
        if (half) raw->setSubsampleFactor(2);
        const geomSize_t size = raw->targetSize();
        CImageBlock* block = CImageBlock::create(makeGeomRect(0, 0, size.width, size.height), 16);
        int32_t ok;
        if (v3) {
            ok = renderV3(raw, block);
        } else if (half) {
            sourceDescription_s d{};
            raw->interpolator()->halfSizeDescription(&d, block, true);
            ok = halfSizeReconstruction(&d, raw->legacyParameterRecord(raw->effectiveKalvoLevel(), true).get());
        } else if (versionTwo) {
            imageBlockDescriptor_s d{};
            raw->interpolator()->fillBlockDescriptor(&d, block, true);
            ok = int32_t(bayerReconstructionV2(&d, raw->reconstructionRecordV2(raw->effectiveKalvoLevel(), true).get()));
        } else {
            imageBlockDescriptor_s d{};
            raw->interpolator()->fillBlockDescriptor(&d, block, true);
            const uint32_t level = raw->effectiveKalvoLevel();
            ok = engine == "1" ? bayerReconstructionV1(&d, raw->reconstructionRecordV1(level, true).get())
                            : bayerReconstructionV0(&d, raw->reconstructionRecordV0(level, true).get());
        }
        setCameraPluginLookup(nullptr);
        return ok == 1 ? 0 : 1;
    } catch (CTelmoraException* e) {
        delete e;
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-dng") == 0) return writeDng(argv[2]);
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--render") == 0)
        return render(argv[2], argc == 4 ? argv[3] : "0");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Each engine at each vector target (0 portable, 1 SSE2, 2 AVX2) on 1 or all processors: engine 0 is
// method 0 (one call, which never splits its block), 1 method 1, 2 version 2 with the DNG record's
// stages, 3 method 3 with every optional stage. A target the processor lacks is skipped.
void BM_EngineByTarget(benchmark::State& state) {
    const int engine = int(state.range(0));
    const auto target = simd::Target(state.range(1));
    if (!simd::targetAvailable(target)) {
        state.SkipWithError("the processor lacks the target");
        return;
    }
    const long processors = state.range(2) ? long(availableCPUCount()) : 1;
    gProcessors = processors;
    parallelSettings().cpuCountQuery = [] { return gProcessors; };
    simd::CScopedTarget scope(target);
    // The blocks as the engines' own benchmarks above describe them.
    legacy_test::blockJob_s job(benchMosaic(), kWidth, kHeight, 0);
    if (engine == 2)
        job.describe(16, 8, 8, kWidth - 16, kHeight - 16);
    else
        job.describeAll(16);
    wholeImageBlock_s block;
    const reconstructionDataV0_s r0 = dngStagesRecord();
    const reconstructionDataV1_s r1 = legacy_test::dngStagesV1Record(eng::kRGGB);
    const reconstructionDataV2_s r2 = versionTwoDNGRecord();
    const reconstructionDataV3_s r3 = v3StagesRecord(255);
    for (auto _ : state) {
        switch (engine) {
            case 0: benchmark::DoNotOptimize(bayerReconstructionV0(&job.d, &r0)); break;
            case 1: benchmark::DoNotOptimize(bayerReconstructionV1(&job.d, &r1)); break;
            case 2: benchmark::DoNotOptimize(bayerReconstructionV2(&job.d, &r2)); break;
            default: benchmark::DoNotOptimize(bayerReconstructionV3(&block.d, &r3)); break;
        }
    }
    parallelSettings().cpuCountQuery = nullptr;
    state.SetLabel(simd::targetName(target));
    state.counters["processors"] = double(processors);
    state.counters["MP/s"] = benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EngineByTarget)
    ->ArgNames({"engine", "target", "all"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
