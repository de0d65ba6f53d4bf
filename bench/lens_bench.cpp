// Processor lens correction of a finished 6000 x 4000 block of 16-bit RGB in place: the centred barrel
// warp model (four parts over the work queues) and, for comparison, the generic table model. Run it
// once as it is and once under `taskset -c 0` for the figure on one processor.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "core/CObject.h"
#include "lens/CAdobeLensCorrectionFilter.h"
#include "lens/CGenericLensCorrectionFilter.h"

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

}  // namespace

BENCHMARK(BM_WarpBarrelCentred)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GenericTable)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
