// The Super CCD engines: the 16-bit 7:5 resampler from 4256 x 2848 into 3036 x 2030 on one processor and on
// fifteen (throughput in source megapixels), and the version-2 engine's per-call set-up (checks, tables,
// stage parameters, margins and tiles, with every stage flag on) against the frame of one 1024 x 1024 tile
// run through every stage of the build; both engines over a 4096 x 2816 mosaic.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/ParallelFor.h"
#include "recon/superccd/SuperCCDResample.h"
#include "recon/superccd/SuperCCDReconstructionV1.h"
#include "recon/superccd/SuperCCDReconstructionV2.h"
#include "recon/superccd/SuperCCDV2Context.h"
#include "recon/superccd/tests/SuperCCDFixtures.h"
#include "recon/superccd/tests/SuperCCDRecords.h"
#include "recon/superccd/tests/SuperCCDV1Kit.h"

using namespace superccd_test;

namespace {

void BM_Resample16(benchmark::State& state) {
    CScopedCPUCount cpus(state.range(0));
    static rgb16_s src = [] {
        rgb16_s s(4256, 2848);
        s.randomise(1);
        return s;
    }();
    static rgb16_s dst(3036, 2030);
    for (auto _ : state) {
        const int32_t r = superCCDResample16(src.width, src.height, src.pixels(), src.rowBytes, dst.width, dst.height,
                                             dst.pixels(), dst.rowBytes);
        benchmark::DoNotOptimize(r);
    }
    state.counters["MP/s"] = benchmark::Counter(double(src.width * src.height) * 1e-6 * double(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample16)->Arg(1)->Arg(4)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Arg 0: the set-up alone (no tile: the last stage is past the pipeline's first); 1: one 1024 x 1024
// tile through every stage of the build.
void BM_VersionTwoCall(benchmark::State& state) {
    CScopedCPUCount cpus(1);
    static superCCDMosaic_s m = makeSuperCCDMosaic(5, 1024 + 64, 1024 + 64, 7);
    reconstructionDataV2_s r = everyStageRecord(5);
    superCCDBlock_s b(m, 32, 32, 1024, 1024);
    const bool setupOnly = state.range(0) == 0;
    for (auto _ : state) {
        const int32_t v = setupOnly ? superCCDReconstructionV2Stages(&b.d, &r, kSCStageCount, nullptr, nullptr)
                                    : superCCDReconstructionV2Stages(&b.d, &r, kSCStageHighFrequency, nullptr, nullptr);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_VersionTwoCall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The record of the engine rows: every optional stage on but the aberration correction (which makes the
// block one tile), or all off.
reconstructionDataV2_s engineRecord(int32_t type, bool on) {
    if (!on) return gatePassingRecord(type);
    return everyStageRecordWith(type, false);
}

// A 4096 x 2816 mosaic through the whole engine: bitmapType, optional stages on (1) or off (0), processors.
void BM_SuperCCDEngine(benchmark::State& state) {
    const int32_t type = int32_t(state.range(0));
    CScopedCPUCount cpus(state.range(2));
    static superCCDMosaic_s mosaics[9];
    superCCDMosaic_s& m = mosaics[type];
    if (m.raw.empty()) m = makeSuperCCDMosaic(type, 4096, 2816, 3);
    const reconstructionDataV2_s r = engineRecord(type, state.range(1) != 0);
    superCCDBlock_s b(m, 16, 16, 4096 - 32, 2816 - 32);
    for (auto _ : state) {
        const int32_t v = superCCDReconstructionV2(&b.d, &r);
        if (v != 1) state.SkipWithError("the engine refused the block");
        benchmark::DoNotOptimize(v);
    }
    state.counters["MP/s"] = benchmark::Counter(double(b.d.width * b.d.height) * 1e-6 * double(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SuperCCDEngine)
    ->ArgsProduct({{4, 6}, {0, 1}, {1, 4, 15}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(1.0);

// The engine on one processor up to and including a stage (superCCDV2Stage_e), every optional stage on
// but the aberration correction: differences between neighbouring stages give each stage's cost.
void BM_SuperCCDStages(benchmark::State& state) {
    CScopedCPUCount cpus(1);
    static superCCDMosaic_s m = makeSuperCCDMosaic(4, 1024 + 64, 1024 + 64, 7);
    const reconstructionDataV2_s r = engineRecord(4, true);
    superCCDBlock_s b(m, 32, 32, 1024, 1024);
    for (auto _ : state) {
        const int32_t v = superCCDReconstructionV2Stages(&b.d, &r, uint32_t(state.range(0)), nullptr, nullptr);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_SuperCCDStages)
    ->DenseRange(0, kSCStageCount - 1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(0.5);

// The version-1 engine over a 4096 x 2816 mosaic (kit zone plate): layout (0 0x77CE77EC in high mode, 1
// 0xDDB3DD3B), optional stages on (1) or off (0), processors.
void BM_SuperCCDVersionOneEngine(benchmark::State& state) {
    const bool hbhr = state.range(0) != 0;
    const uint32_t code = hbhr ? kSuperCCDV1CodeHBHR : kSuperCCDV1CodeRHBH;
    CScopedCPUCount cpus(state.range(2));
    static superCCDMosaic_s mosaics[2];
    superCCDMosaic_s& m = mosaics[hbhr];
    if (m.raw.empty())
        m = mosaicV1(telmora::engines::makeScene(telmora::engines::sceneKind::zonePlate, 4096, 2816), code, !hbhr);
    const superCCDV1Parameters_s r = state.range(1) ? v1EveryStageRecord(code, !hbhr) : v1Record(code, !hbhr);
    superCCDBlock_s b(m, 16, 16, 4096 - 32, 2816 - 32);
    for (auto _ : state) {
        const int32_t v = superCCDReconstructionV1(&b.d, &r);
        if (v != 1) state.SkipWithError("the engine refused the block");
        benchmark::DoNotOptimize(v);
    }
    state.counters["MP/s"] = benchmark::Counter(double(b.d.width * b.d.height) * 1e-6 * double(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SuperCCDVersionOneEngine)
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 4, 15}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
