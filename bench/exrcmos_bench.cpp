// The EXR CMOS kernels on one padded sub-tile in the order of the sequence (a 6000 x 4000 output in 16
// block tiles: 1500 x 1000 destination pixels from a sub-tile of 1536 x 1040 photosites, unit scales), on
// the CPU device, every optional step on or off. Items are the destination pixels.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/BundleBenchmarks.h"
#include "recon/opencl/HostTables.h"
#include "recon/opencl/tests/EXRCMOSKernelSupport.h"
#include "recon/opencl/tests/ReconstructionKernelSupport.h"

namespace {

using namespace opencltest;

constexpr int32_t kW = 1536, kH = 1040, kOW = 1500, kOH = 1000;

std::string gResources;

void BM_EXRCMOSTile(benchmark::State& state) {
    EXRDevice d(form::cpu, kW, kH, kOW, kOH, gResources);
    const std::vector<uint16_t> mosaic = randomMosaic(kW, kH, 3);
    reconstructionDataV4_s record{};
    record.resampleSharpness = 0.8f;
    record.resamplePower = 1.0f;
    std::vector<int16_t> bank(kResampleEntries);
    computeResampleTable(record, bank.data());
    _OpenCLSharedBuffer* raw = d.ok ? d.upload(mosaic.data(), kW, kH, 1) : nullptr;
    _OpenCLSharedBuffer* table = raw ? d.upload(bank.data(), kResampleEntries, 1, 1) : nullptr;
    _OpenCLSharedBuffer* out = table ? d.take(kOW, kOH, 3) : nullptr;
    if (!out) {
        state.SkipWithError("no OpenCL CPU device");
        return;
    }
    exrChainSettings_s s;
    const bool all = state.range(0) != 0;
    s.highlightRecovery = s.despeckle = s.greenSmoothing = s.defringe = s.colourSmoothing = all;
    s.highlight = {40000, 38000, 42000, 65535, {50000, 47000, 52000, 0}, {40000, 37600, 41600, 0}, 51000, 40800};
    s.resample.R = s.resample.G = s.resample.B = 16384;
    s.resample.horizontalStep = 1.0f;
    s.resample.verticalStep = 0.5f;
    s.resample.columnOffset = s.resample.rowOffset = -18;  // the sub-tile starts 18 photosites before the tile
    s.resample.scaleLimit = 1.0f;
    s.resample.lensCorrection = int32_t(state.range(1));
    s.resample.centreX = 3000.0f;
    s.resample.centreY = 2000.0f;
    s.resample.maxDistance = 3600.0f;
    s.resample.numberOfPoints = 8;
    for (int i = 0; i < 16; ++i) {
        s.resample.lengthRatio[size_t(i)] = 0.15f * float(i);
        s.resample.ratio[size_t(i)] = i < 8 ? 1.0f + 0.002f * float(i) : 0.0f;
    }
    if (!runEXRChain(d, raw, table, s, out)) state.SkipWithError("a launch failed");
    for (auto _ : state) benchmark::DoNotOptimize(runEXRChain(d, raw, table, s, out));
    state.SetItemsProcessed(state.iterations() * int64_t(kOW) * kOH);
}

// One kernel over the sub-tile (random planes), by registration id; 74 is in the chains above.
void BM_EXRCMOSKernel(benchmark::State& state) {
    EXRDevice d(form::cpu, kW, kH, 16, 16, gResources);
    if (!d.ok) {
        state.SkipWithError("no OpenCL CPU device");
        return;
    }
    static const planes_s planes = randomPlanes(kW, kH, 9);
    const std::vector<kernelCase_s> cases = kernelCases(planes, kW, kH);
    const kernelCase_s* k = nullptr;
    for (const kernelCase_s& c : cases)
        if (c.kernel == state.range(0) && !k) k = &c;
    std::vector<_OpenCLSharedBuffer*> in;
    for (size_t i = 0; k && i < k->inputs.size(); ++i)
        in.push_back(d.upload(k->inputs[i]->data(), kW, kH, k->inputSamples[i]));
    _OpenCLSharedBuffer* out = k ? d.take(kW, kH, k->outputSamples) : nullptr;
    auto once = [&] {
        const bool ran = launchKernelCase(d, *k, in, out);
        finishQueue(d.ctx);
        return ran;
    };
    if (!out || !once()) {
        state.SkipWithError("a launch failed");
        return;
    }
    state.SetLabel(k->name);
    for (auto _ : state) benchmark::DoNotOptimize(once());
    state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}

BENCHMARK(BM_EXRCMOSKernel)
    ->ArgName("id")
    ->DenseRange(57, 59)
    ->DenseRange(61, 63)
    ->DenseRange(65, 71)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_EXRCMOSTile)
    ->ArgNames({"optional", "lens"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runBundleBenchmarks(argc, argv, gResources); }
