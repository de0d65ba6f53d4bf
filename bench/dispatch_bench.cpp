// The four-colour engine over a 6000 x 4000 CMYG mosaic on one thread (the whole output is one block),
// and the per-block dispatch with an engine that does nothing: 16 blocks against one engine call.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/ParallelFor.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "tiles/FourChannelReconstruction.h"
#include "tiles/ReconstructionEngines.h"
#include "tiles/tests/FakeRawImage.h"

using namespace tilestest;

namespace {

constexpr uint32_t kWidth = 6000, kHeight = 4000;

void BM_FourChannelEngine(benchmark::State& state) {
    const uint32_t rawWidth = kWidth + 16, rawHeight = kHeight + 16;
    std::vector<uint16_t> raw(size_t(rawWidth) * rawHeight);
    std::mt19937 random(1);
    for (uint16_t& s : raw) s = uint16_t(2000 + random() % 40000);
    const uint64_t rowBytes = uint64_t(kWidth) * 6;
    std::vector<uint8_t> out(size_t(rowBytes) * kHeight);
    fourChannelInput_s in{};
    in.pixels = out.data();
    in.width = kWidth;
    in.height = kHeight;
    in.rowBytes = rowBytes;
    in.bitsPerComponent = 16;
    in.raw = raw.data();
    in.rawWidth = rawWidth;
    in.rawHeight = rawHeight;
    in.rawStride = rawWidth;
    in.cfaPattern = 0xE4E4E4E4;
    for (int c = 0; c < 4; ++c) {
        in.blackLevels[c] = 512;
        in.gains[c] = 1.0f + 0.1f * float(c);
    }
    const float m[3][5] = {{0.9f, -0.2f, 0.4f, 0.1f, 0}, {0.1f, 0.7f, -0.1f, 0.3f, 0}, {-0.2f, 0.3f, 0.8f, 0.2f, 0}};
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 5; ++j) in.matrix[k][j] = m[k][j];
    in.curve = otrc_s{1.2f, 0.15f, 1.1f, 0.27f, 0.9f, 0.6f, 0.7f, 0.5f, false};
    in.methodFlag = true;
    in.gamma = 2.2f;
    for (auto _ : state) {
        fourChannelReconstruction(in);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["MP/s"] = benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FourChannelEngine)->Unit(benchmark::kMillisecond)->UseRealTime();

int32_t noOpEngine(imageBlockDescriptor_s* d, void*) {
    benchmark::DoNotOptimize(d->pixels);
    return 1;
}

// The dispatch of n blocks of a 6000 x 4000 image with the no-op engine (blocks already allocated).
void BM_PerBlockDispatchNoOpEngine(benchmark::State& state) {
    bk::AutoreleasePool valuePool;
    CScopedAutoreleasePool pool;
    bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord({"2"});
    setCameraPluginLookup([&](const std::string& key) -> CCameraPlugin* {
        bk::Ref<bk::String> k = bk::String::create(key);
        return CCameraPlugin::create(k.get(), record.get());
    });
    std::vector<std::vector<uint8_t>> files;
    CFakeRawImage* raw = makeFakeRawImage(files, 64, 48);
    raw->fake.target = {int32_t(kWidth), int32_t(kHeight)};
    raw->fake.activeAligned = {int32_t(kWidth), int32_t(kHeight)};
    raw->fakeRecords = true;
    raw->setLevels(1, 1);
    reconstructionEngines().v2 = noOpEngine;
    const int32_t n = int32_t(state.range(0));
    std::vector<CImageBlock*> blocks;
    const int32_t rows = n == 1 ? 1 : 4, columns = n / rows;
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c) {
            CImageBlock* b = CImageBlock::create(
                makeGeomRect(c * int32_t(kWidth) / columns, r * int32_t(kHeight) / rows, int32_t(kWidth) / columns,
                             int32_t(kHeight) / rows),
                16);
            b->pixels();
            blocks.push_back(b);
        }
    CInterpolator* interpolator = raw->interpolator();
    for (auto _ : state) benchmark::DoNotOptimize(interpolator->interpolateAndConvertForBlocks(blocks));
    resetReconstructionEnginesForTesting();
    setCameraPluginLookup(nullptr);
}
BENCHMARK(BM_PerBlockDispatchNoOpEngine)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One call of the no-op engine, for the ratio.
void BM_OneNoOpEngineCall(benchmark::State& state) {
    imageBlockDescriptor_s d{};
    for (auto _ : state) benchmark::DoNotOptimize(noOpEngine(&d, nullptr));
}
BENCHMARK(BM_OneNoOpEngineCall);

}  // namespace

BENCHMARK_MAIN();
