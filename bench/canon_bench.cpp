// Throughput of the Canon decoders on one thread, in bytes of coded input per second: the CR2 lossless
// JPEG of a 24 MP 14-bit mosaic in three vertical slices, as the camera stores it, and the CRW
// compression of a 24 MP 10-bit mosaic with its low bits (table set 1). Both are made by the test-side
// writers.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>

#include "core/ParallelFor.h"
#include "testing/ljpeg/LosslessJpegEncoder.h"
#include "testing/rawkit/CiffWriter.h"
#include "unpack/CCanonCompressedUnpacker.h"
#include "unpack/CLosslessJpegUnpacker.h"

namespace {

constexpr uint32_t kWidth = 6000, kHeight = 4000;

// A photograph-like mosaic: smooth gradients with sensor noise above a black level.
std::vector<uint16_t> photoSamples(uint32_t bits) {
    std::mt19937 rng(42);
    std::normal_distribution<double> noise(0.0, 18.0 * double(1u << bits) / 16384);
    std::vector<uint16_t> s(size_t(kWidth) * kHeight);
    const double top = double((1u << bits) - 1);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const double base =
                top / 16 + 0.3 * top * (1 + std::sin(x * 0.004) * std::cos(y * 0.003)) + ((x & 1) ? top / 20 : 0);
            s[size_t(y) * kWidth + x] = uint16_t(std::clamp(base + noise(rng), 1.0, top));
        }
    return s;
}

long one() { return 1; }

using Maker = std::function<std::shared_ptr<CUnpacker>(const CStreamRef&)>;

void run(benchmark::State& state, const std::vector<uint8_t>& data, const Maker& make) {
    auto stream = CStream::createForMemory(data.data(), uint32_t(data.size()));
    parallelSettings().cpuCountQuery = one;
    for (auto _ : state) {
        std::shared_ptr<CUnpacker> u = make(stream);
        u->setDataSize(uint32_t(data.size()));
        auto samples = u->unpaddedSensorData();
        benchmark::DoNotOptimize(samples->row(kHeight - 1)[kWidth - 1]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

const std::vector<uint32_t> kSlices = {2000, 2000, 2000};

void BM_CR2LosslessJpeg(benchmark::State& state) {
    static const std::vector<uint8_t> jpeg = [] {
        const std::vector<uint16_t> image = photoSamples(14);
        telmora::ljpeg::EncodeOptions o;
        o.width = kWidth / 2;
        o.height = kHeight;
        o.components = 2;
        o.precision = 14;
        return telmora::ljpeg::encodeLosslessJpeg(telmora::ljpeg::slicedSamples(image, kWidth, kHeight, kSlices), o);
    }();
    run(state, jpeg, [](const CStreamRef& s) -> std::shared_ptr<CUnpacker> {
        auto u = std::make_shared<CLosslessJpegUnpacker>(s, 0u, unpackSize_s{kWidth, kHeight},
                                                         makeGeomRect(0, 0, int32_t(kWidth), int32_t(kHeight)));
        u->setClampingAllowed(false);
        u->setSlices(kSlices);
        return u;
    });
}
BENCHMARK(BM_CR2LosslessJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CRWCompressed(benchmark::State& state) {
    static const std::vector<uint8_t> data = [] {
        return telmora::rawkit::encodeCanonCompressed(photoSamples(12), kWidth, kHeight, 1, true);
    }();
    run(state, data, [](const CStreamRef& s) -> std::shared_ptr<CUnpacker> {
        auto u = std::make_shared<CCanonCompressedUnpacker>(s, 0u, unpackSize_s{kWidth, kHeight},
                                                            makeGeomRect(0, 0, int32_t(kWidth), int32_t(kHeight)));
        u->setDecoderTable(1);
        u->setLowBitsPresent(true);
        return u;
    });
}
BENCHMARK(BM_CRWCompressed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
