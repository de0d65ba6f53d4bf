// Building blocks of the noise reduction before version 8 over a 6000 x 4000 half-float RGBA image,
// rendered whole into half floats: the four-level luminance pyramid (reduce and the details of each
// level), the full-size power blur, and the half-size chroma cascade (extraction, power blurs at
// scales 1, 3, 7 and 14, expansion); and the whole noise reduction in directional mode (noise amount 2,
// luminance 0.6, chroma 0.5). MP/s counts full-size pixels.
//
// The worker pool takes every processor the process may use: run the benchmark pinned to one processor
// (taskset -c 0) for the one-thread figure and to fifteen (taskset -c 0-14) for the other.
// `--size W H` changes the image size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "bench/BandScene.h"
#include "bench/SizeOption.h"
#include "color/BuiltInColorSpaces.h"
#include "filters/RAWReduceNoise.h"
#include "platform/fluxel/FLContext.h"
#include "platform/fluxel/FLParallel.h"
#include "platform/mw/MW.h"
#include "platform/vec/VecConvert.h"

namespace {

uint32_t gWidth = 6000, gHeight = 4000;

// Grey steps and colour bands with noise, as half floats.
std::shared_ptr<std::vector<uint16_t>> inputPixels() {
    static std::shared_ptr<std::vector<uint16_t>> pixels = noisyBandScene(gWidth, gHeight, [](float) { return 0.01f; });
    return pixels;
}

FLImageRef inputImage() {
    std::shared_ptr<std::vector<uint16_t>> px = inputPixels();
    return FLImage::overBytes(px->data(), px->size() * 2, size_t(gWidth) * 8, gWidth, gHeight, kFLFormatRGBAh, nullptr, px);
}

bk::Ref<RAWReduceNoise> filter() {
    registerRAWFilterClasses();
    bk::Ref<FLFilter> f = RAWFilter::filterWithDefaultsForClass(RAWReduceNoise::filterClass());
    RAWReduceNoise::bindNRKernelRegionRules();
    return bk::retained(static_cast<RAWReduceNoise*>(f.get()));
}

// Renders every image of outputs over its extent within the input's, once per iteration.
void run(benchmark::State& state, const std::vector<FLImageRef>& outputs) {
    for (const FLImageRef& o : outputs)
        if (!o) {
            state.SkipWithError("no output image");
            return;
        }
    auto options = bk::Dictionary::create({{kFLContextWorkingColorSpace, linearSRGBColorSpace()}});
    bk::Ref<FLContext> context = FLContext::contextWithOptions(options.get());
    std::vector<uint16_t> pixels(size_t(gWidth) * gHeight * 4);
    const FLRect whole = FLRect::make(0, 0, gWidth, gHeight);
    for (auto _ : state) {
        for (const FLImageRef& o : outputs) {
            const FLRect r = o->extent().intersection(whole).integral();
            if (!context->render(o.get(), pixels.data(), size_t(r.width) * 8, r, kFLFormatRGBAh, nullptr))
                state.SkipWithError("render failed");
        }
        benchmark::DoNotOptimize(pixels.data());
    }
    state.counters["MP/s"] = benchmark::Counter(double(gWidth) * gHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = double(flParallelWidth());
}

void BM_LuminancePyramid(benchmark::State& state) {
    mw::AutoreleasePool pool;
    bk::Ref<RAWReduceNoise> nr = filter();
    FLImageRef in = inputImage();
    auto nf = FLVector::create({1, 1, 1, 1});
    FLImageRef level = nr->extractY(in.get(), nf.get());
    std::vector<FLImageRef> details;
    for (int i = 0; i < 4; ++i) {
        FLImageRef coarser = nr->reduce(level.get());
        details.push_back(nr->expandAndMakeDetails(level.get(), coarser.get()));
        level = coarser;
    }
    run(state, details);
}
BENCHMARK(BM_LuminancePyramid)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_PowerBlurFS(benchmark::State& state) {
    mw::AutoreleasePool pool;
    bk::Ref<RAWReduceNoise> nr = filter();
    FLImageRef in = inputImage();
    auto nf = FLVector::create({1, 1, 1, 1});
    run(state, {nr->powerBlurFS(in.get(), 0.05f, nf.get())});
}
BENCHMARK(BM_PowerBlurFS)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_HalfSizeChromaCascade(benchmark::State& state) {
    mw::AutoreleasePool pool;
    bk::Ref<RAWReduceNoise> nr = filter();
    FLImageRef in = inputImage();
    auto nf = FLVector::create({1, 1, 1, 1});
    FLImageRef h = nr->extractHalfSizeRGB(in.get(), nf.get());
    for (float scale : {1.0f, 3.0f, 7.0f, 14.0f}) h = nr->powerBlur(h.get(), 0.05f, scale);
    run(state, {nr->expandHalfSizeRGB(h.get())});
}
BENCHMARK(BM_HalfSizeChromaCascade)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_PreV8Directional(benchmark::State& state) {
    mw::AutoreleasePool pool;
    bk::Ref<RAWReduceNoise> nr = filter();
    FLImageRef in = inputImage();
    nr->setValue(in.get(), kFLInputImageKey);
    nr->setValue(bk::Number::create(7).get(), "inputVersion");
    nr->setValue(bk::Number::create(2.0).get(), "inputRepresentativeNoise");
    nr->setValue(bk::Number::create(1.0).get(), "inputScaleFactor");
    nr->setValue(bk::Number::create(0.6).get(), "inputLNRAmount");
    nr->setValue(bk::Number::create(0.5).get(), "inputCNRAmount");
    nr->setValue(bk::Number::create(0).get(), "inputContrastAmount");
    nr->setValue(FLVector::create({0.2290, 0.6917, 0.0793}).get(), "inputLumFactors");
    run(state, {nr->outputImage()});
}
BENCHMARK(BM_PreV8Directional)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksWithSize(argc, argv, gWidth, gHeight); }
