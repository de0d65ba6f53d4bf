// The version 8 noise reduction (luminance 0.5, chroma 0.5, generic tuning at ISO 800) over a 6000 x 4000
// half-float RGBA image, rendered whole into half floats.
//
// The worker pool takes every processor the process may use: run the benchmark pinned to one processor
// (taskset -c 0) for the one-thread figure and to fifteen (taskset -c 0-14) for the other.
// `--size W H` changes the image size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/BandScene.h"
#include "bench/SizeOption.h"
#include "color/BuiltInColorSpaces.h"
#include "filters/noise/V8GenericTuning.h"
#include "filters/noise/V8NoiseReduction.h"
#include "platform/fluxel/FLContext.h"
#include "platform/fluxel/FLParallel.h"
#include "platform/mw/MW.h"
#include "platform/vec/VecConvert.h"
#include "testing/V8NoiseFixture.h"

namespace {

uint32_t gWidth = 6000, gHeight = 4000;

// A scene of grey steps and colour bands with the ISO 800 noise of the generic model, as half floats.
std::shared_ptr<std::vector<uint16_t>> inputPixels() {
    static std::shared_ptr<std::vector<uint16_t>> pixels = noisyBandScene(gWidth, gHeight, [model = V8NoiseModel_s()](float c) {
        return std::sqrt(float(model.variance(800, c)));
    });
    return pixels;
}

FLImageRef denoised() {
    std::shared_ptr<std::vector<uint16_t>> px = inputPixels();
    FLImageRef image = FLImage::overBytes(px->data(), px->size() * 2, size_t(gWidth) * 8, gWidth, gHeight, kFLFormatRGBAh,
                                          nullptr, px);
    return RAWV8NoiseReduction(telmora::testing::v8FixtureInputs(image, 1.5f)).V8OutputImage();
}

void BM_V8OutputImage(benchmark::State& state) {
    mw::AutoreleasePool pool;
    FLImageRef out = denoised();
    if (!out) {
        state.SkipWithError("no output image");
        return;
    }
    auto options = bk::Dictionary::create({{kFLContextWorkingColorSpace, linearSRGBColorSpace()}});
    bk::Ref<FLContext> context = FLContext::contextWithOptions(options.get());
    std::vector<uint16_t> pixels(size_t(gWidth) * gHeight * 4);
    FLRenderStats stats;
    for (auto _ : state) {
        if (!context->render(out.get(), pixels.data(), size_t(gWidth) * 8, FLRect::make(0, 0, gWidth, gHeight),
                             kFLFormatRGBAh, nullptr, &stats))
            state.SkipWithError("render failed");
        benchmark::DoNotOptimize(pixels.data());
    }
    state.counters["MP/s"] =
        benchmark::Counter(double(gWidth) * gHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = double(flParallelWidth());
    state.counters["peak_intermediates_MB"] = double(stats.peakBufferBytes) / 1e6;
}
BENCHMARK(BM_V8OutputImage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksWithSize(argc, argv, gWidth, gHeight); }
