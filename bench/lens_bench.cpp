// Processor lens correction of a finished 6000 x 4000 block of 16-bit RGB in place: the centred barrel
// warp model (four parts over the work queues) and, for comparison, the generic table model; and the
// chain's radial lens filter (bicubic) rendering a 6000 x 4000 half-float RGBA image in software. Run it
// once as it is and once under `taskset -c 0` for the figure on one processor.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "core/CObject.h"
#include "lens/CAdobeLensCorrectionFilter.h"
#include "lens/CGenericLensCorrectionFilter.h"
#include "lens/RAWRadialLensCorrection.h"
#include "platform/fluxel/FLContext.h"
#include "platform/mw/MW.h"
#include "platform/vec/VecConvert.h"

namespace {

constexpr uint32_t kWidth = 6000, kHeight = 4000;

std::vector<uint16_t>& block() {
    static std::vector<uint16_t> pixels = [] {
        std::vector<uint16_t> p(size_t(kWidth) * kHeight * 3);
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x)
                for (uint32_t c = 0; c < 3; ++c)
                    p[(size_t(y) * kWidth + x) * 3 + c] =
                        uint16_t(32768 + 30000 * std::sin(x * 0.05 + c) * std::cos(y * 0.037 - c));
        return p;
    }();
    return pixels;
}

void run(benchmark::State& state, CImageFilter& model) {
    std::vector<uint16_t>& pixels = block();
    const lensImageSize_s size{kWidth, kHeight};
    for (auto _ : state) {
        CScopedAutoreleasePool pool;
        model.apply(pixels.data(), size_t(kWidth) * 6, &size, 16);
        benchmark::ClobberMemory();
    }
    state.counters["MP/s"] = benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WarpBarrelCentred(benchmark::State& state) {
    CAdobeLensCorrectionFilter model({kWidth, kHeight}, {kWidth, kHeight}, {1.0, 0.03, 0.005, 0, 0, 0, 0.5, 0.5});
    run(state, model);
}

void BM_GenericTable(benchmark::State& state) {
    CGenericLensCorrectionFilter model({kWidth, kHeight}, {kWidth, kHeight}, 5, {0, 0.25, 0.5, 0.75, 1.0},
                                       {1.0, 0.998, 0.992, 0.982, 0.97});
    run(state, model);
}

void BM_RadialFilterBicubic(benchmark::State& state) {
    mw::AutoreleasePool pool;
    auto pixels = std::make_shared<std::vector<uint16_t>>(4 * size_t(kWidth) * kHeight);
    for (size_t i = 0; i < pixels->size(); ++i) (*pixels)[i] = vecFloatToHalf(float(i % 977) / 977.0f);
    FLImageRef image = FLImage::overBytes(pixels->data(), pixels->size() * 2, 8 * size_t(kWidth), kWidth, kHeight, kFLFormatRGBAh,
                                          nullptr, pixels);
    std::vector<double> scales(51);
    for (size_t i = 0; i < scales.size(); ++i) scales[i] = 1.0 + 0.03 * (i / 50.0) * (i / 50.0);
    registerRAWFilterClasses();
    bk::Ref<FLFilter> filter = RAWFilter::filterWithDefaultsForClass(RAWRadialLensCorrection::filterClass());
    filter->setValue(image.get(), kFLInputImageKey);
    filter->setValue(FLVector::create(scales.data(), scales.size()).get(), "inputScales");
    filter->setValue(bk::Number::create(1).get(), "inputLDCExecuteFlags");
    FLImageRef out = filter->outputImage();
    std::vector<uint16_t> bitmap(4 * size_t(kWidth) * kHeight);
    auto options = bk::Dictionary::create({{kFLContextUseSoftwareRenderer, bk::Boolean::trueValue()}});
    auto context = FLContext::contextWithOptions(options.get());
    for (auto _ : state) {
        if (!context->render(out.get(), bitmap.data(), 8 * size_t(kWidth), FLRect::make(0, 0, kWidth, kHeight), kFLFormatRGBAh, nullptr))
            state.SkipWithError("render failed");
        benchmark::DoNotOptimize(bitmap.data());
    }
    state.counters["MP/s"] = benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_RadialFilterBicubic)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_WarpBarrelCentred)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GenericTable)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
