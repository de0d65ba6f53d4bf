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
    static std::shared_ptr<std::vector<uint16_t>> pixels = [] {
        const V8NoiseModel_s model;
        std::mt19937 random(1);
        std::normal_distribution<float> n(0, 1);
        constexpr uint32_t tw = 512, th = 512;
        std::vector<uint16_t> tile(size_t(tw) * th * 4);
        for (uint32_t y = 0; y < th; ++y)
            for (uint32_t x = 0; x < tw; ++x) {
                const float base = 0.02f + 0.12f * float((x / 64 + y / 128) % 8);
                const float c[3] = {base * (1 + 0.3f * float(y / 256)), base, base * (1 + 0.3f * float(x / 256))};
                for (int k = 0; k < 3; ++k) {
                    const float s = std::sqrt(float(model.variance(800, c[k])));
                    tile[(size_t(y) * tw + x) * 4 + size_t(k)] = vecFloatToHalf(c[k] + s * n(random));
                }
                tile[(size_t(y) * tw + x) * 4 + 3] = vecFloatToHalf(1.0f);
            }
        auto out = std::make_shared<std::vector<uint16_t>>(size_t(gWidth) * gHeight * 4);
        for (uint32_t y = 0; y < gHeight; ++y)
            for (uint32_t x = 0; x < gWidth; ++x)
                std::memcpy(out->data() + (size_t(y) * gWidth + x) * 4, tile.data() + (size_t(y % th) * tw + x % tw) * 4, 8);
        return out;
    }();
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
