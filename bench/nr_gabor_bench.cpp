// The noise reduction's Gabor, gradient-mask, fine-grain, direction and smoothing kernels on one padded
// luminance plane of a sub-tile (a 6000 x 4000 image in 16 tiles: 1536 x 1040 pixels), on the CPU device in
// the block form the sequence picks there and in the per-pixel form of the auto-vectorizer. Items are pixels.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/BundleBenchmarks.h"
#include "recon/opencl/reference/GaborReference.h"
#include "recon/opencl/tests/GaborKernelSupport.h"

namespace {

using namespace opencltest;

constexpr int32_t kW = 1536, kH = 1040;

std::string gResources;

const std::vector<uint16_t>& luminance() {
    static const std::vector<uint16_t> m = randomMosaic(kW, kH, 3);
    return m;
}

// The bench's kernels: the CPU block form's id (the per-pixel form is the other of the pair).
struct benchKernel_s {
    int32_t block, pixel;
};
constexpr benchKernel_s kKernels[] = {{13, 14}, {15, 16}, {17, 18}, {19, 20}, {22, 21}, {24, 25}, {26, 27}, {10, 10}, {23, 23}};

void BM_GaborKernel(benchmark::State& state) {
    const benchKernel_s k = kKernels[state.range(0)];
    const bool perPixel = state.range(1) != 0;
    GaborDevice d(perPixel ? form::cpuAutoVectorizer : form::cpu, kW, kH, gResources);
    if (!d.ok) {
        state.SkipWithError("no OpenCL CPU device");
        return;
    }
    const int32_t id = perPixel ? k.pixel : k.block;
    const gaborOutputs_s g = referenceGaborFilters(luminance(), kW, kH, false, false, true);
    std::vector<uint16_t> dir, grad;
    referenceVectorFieldToDirectionsAndGradients(g.vectorField, kW, kH, dir, grad);
    std::vector<int16_t> detail(luminance().size());
    for (size_t i = 0; i < detail.size(); ++i) detail[i] = int16_t(int32_t(luminance()[i]) / 8 - 4096);
    // Inputs by the kernel's first argument, then its outputs and by-value arguments.
    Launch l(id);
    if (id >= 13 && id <= 20) {
        l.buffer(d.upload(luminance(), 1));
        l.buffer(id <= 14 ? d.output(2) : d.output(1));
        if (id == 17 || id == 18) l.buffer(d.output(1));
        if (id == 19 || id == 20) l.buffer(d.output(2));
        l.shape(0, 0).shape(0, 1);
        if (id == 19 || id == 20) l.shape(2, 0);
    } else if (id == 21 || id == 22) {
        l.buffer(d.upload(grad, 1)).buffer(d.output(1)).shape(0, 0).shape(0, 1).value(int32_t(164)).value(int32_t(2675));
    } else if (id == 23) {
        l.buffer(d.upload(detail, 1)).buffer(d.output(1)).shape(0, 0).shape(0, 1);
    } else if (id == 24 || id == 25) {
        l.buffer(d.upload(g.vectorField, 2)).buffer(d.output(1)).buffer(d.output(1)).shape(0, 0).shape(0, 1);
    } else if (id == 26 || id == 27) {
        l.buffer(d.upload(detail, 1)).buffer(d.upload(dir, 1)).buffer(d.output(1));
        l.shape(0, 0).shape(0, 1).shape(0, 2).value(int32_t(2048));
    } else {
        l.buffer(d.upload(g.vectorField, 2)).buffer(d.output(2)).shape(0, 0).shape(0, 1);
        const float p = 0.368f - 2;  // the raw image's smoothing width
        for (float w : {0.3125f - 0.169643f * p, 0.234375f - 0.091518f * p, 0.09375f + 0.049107f * p,
                        0.015625f + 0.127232f * p})
            l.value(w);
        l.value(int32_t(1)).value(0.1f);
    }
    if (!d.run(l)) state.SkipWithError("the launch failed");
    finishQueue(d.ctx);
    for (auto _ : state) {
        d.run(l);
        finishQueue(d.ctx);
    }
    state.SetLabel(std::string(perPixel ? "per pixel " : "block ") + std::to_string(id));
    state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}

BENCHMARK(BM_GaborKernel)
    ->ArgNames({"kernel", "perPixel"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, 8, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runBundleBenchmarks(argc, argv, gResources); }
