// The noise reduction's luminance pyramid on a 6000 x 4000 luminance plane: three reductions, three detail
// planes, the details added back with overdrive at the quarter and half levels and through the gradient mask
// at full size (the sequence's pyramid without directional smoothing), on the CPU device with the block
// forms and with the per-pixel forms (auto-vectorizer), beside the C++ forms on one thread. Items are the
// full-size pixels.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/BundleBenchmarks.h"
#include "recon/opencl/PyramidWeights.h"
#include "recon/opencl/reference/LaplacianReference.h"
#include "recon/opencl/tests/PyramidKernelSupport.h"

namespace {

using namespace opencltest;

constexpr int32_t kW = 6000, kH = 4000;
// The plane sizes of the noise reduction: halves rounded up to 8, quarters to 4, eighths to even.
constexpr int32_t kW2 = 3000, kH2 = 2000, kW4 = 1500, kH4 = 1000, kW8 = 750, kH8 = 500;
constexpr int32_t kContrastQ12 = 1229, kKeepQ12 = 4096, kSharpenQ12 = 2048, kBlendQ12 = 4096;

std::string gResources;

std::vector<uint16_t> plane(int32_t w, int32_t h, uint32_t seed, int32_t hi) {
    std::mt19937 rng(seed);
    std::vector<uint16_t> p(size_t(w) * size_t(h));
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint16_t(((i % size_t(w)) * 7 + (i / size_t(w)) * 3 + rng() % 512) % size_t(hi));
    return p;
}
const std::vector<uint16_t>& luminance() {
    static const std::vector<uint16_t> y = plane(kW, kH, 1, 60000);
    return y;
}
const std::vector<uint16_t>& mask() {
    static const std::vector<uint16_t> m = plane(kW, kH, 2, 4097);
    return m;
}

struct pyramidRun_s {
    PyramidDevice d;
    _OpenCLSharedBuffer *Y, *M, *H1, *H2, *H3, *D0, *D1, *D2, *Rq, *Rh, *Yn;
    bool ok;
    explicit pyramidRun_s(bool vector) : d(vector ? form::cpuAutoVectorizer : form::cpu, gResources) {
        openCLContext_s* c = d.ctx;
        ok = d.ok && addSharedBufferShape(c, 5, kW, kH, 1, 2, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(c, 3, kW2, kH2, 1, 2, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(c, 3, kW4, kH4, 1, 2, CL_MEM_READ_WRITE, 0) &&
             addSharedBufferShape(c, 1, kW8, kH8, 1, 2, CL_MEM_READ_WRITE, 0) &&
             allocateBuffersInContext(c, 1, nullptr, 0, nullptr, 0);
        if (!ok) return;
        int32_t tag = 10;
        auto take = [&](int32_t w, int32_t h) { return findSharedBuffer(c, w, h, 1, 2, ++tag); };
        Y = take(kW, kH), M = take(kW, kH), D0 = take(kW, kH), Yn = take(kW, kH);
        H1 = take(kW2, kH2), D1 = take(kW2, kH2), Rh = take(kW2, kH2);
        H2 = take(kW4, kH4), D2 = take(kW4, kH4), Rq = take(kW4, kH4);
        H3 = take(kW8, kH8);
        ok = Y && M && D0 && Yn && H1 && D1 && Rh && H2 && D2 && Rq && H3 &&
             writeBuffer(c, Y->buf, luminance().data(), luminance().size() * 2) &&
             writeBuffer(c, M->buf, mask().data(), mask().size() * 2);
    }
    bool launch(int32_t id, std::initializer_list<_OpenCLSharedBuffer*> buffers, std::initializer_list<int32_t> values) {
        openCLKernelArgs_s args;
        initKernelArgs(&args, id);
        for (_OpenCLSharedBuffer* b : buffers) addBufferArg(&args, b);
        for (int32_t k : {0, 1}) addShapeArg(&args, 0, k);
        for (int32_t k : {0, 1}) addShapeArg(&args, 1, k);
        for (int32_t w : kPyramidBinomialWeights) addOtherArg(&args, 4, &w);
        for (int32_t v : values) addOtherArg(&args, 4, &v);
        setKernelArgsWorkSize(&args, 0);
        return setKernelArgsAndRun(d.ctx, &args);
    }
    // Block forms (CPU) or per-pixel forms.
    bool run(bool vector) {
        const int32_t reduce = vector ? 29 : 28, details = vector ? 30 : 31, over = vector ? 38 : 39,
                      mask2 = vector ? 33 : 34;
        bool good = launch(reduce, {Y, H1}, {}) && launch(details, {H1, Y, D0}, {}) && launch(reduce, {H1, H2}, {}) &&
                    launch(details, {H2, H1, D1}, {}) && launch(reduce, {H2, H3}, {}) &&
                    launch(details, {H3, H2, D2}, {}) && launch(over, {H3, D2, Rq}, {kContrastQ12}) &&
                    launch(over, {Rq, D1, Rh}, {kContrastQ12}) &&
                    launch(mask2, {Rh, D0, M, Yn}, {kKeepQ12, kSharpenQ12, kBlendQ12});
        finishQueue(d.ctx);
        return good;
    }
};

void BM_DevicePyramid(benchmark::State& state) {
    const bool vector = state.range(0) != 0;
    pyramidRun_s r(vector);
    if (!r.ok) {
        state.SkipWithError("no OpenCL CPU device");
        return;
    }
    if (!r.run(vector)) state.SkipWithError("a launch failed");
    for (auto _ : state) benchmark::DoNotOptimize(r.run(vector));
    state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}

// One kernel pair's form on the full-size level: the reduce to half size, the details, the overdrive, the
// second mask form (range 0: block form, 1: per-pixel form).
void BM_DeviceStep(benchmark::State& state) {
    const bool vector = state.range(1) != 0;
    pyramidRun_s r(vector);
    if (!r.ok || !r.run(vector)) {
        state.SkipWithError("no OpenCL CPU device");
        return;
    }
    auto once = [&]() {
        bool good = true;
        switch (state.range(0)) {
            case 0: good = r.launch(vector ? 29 : 28, {r.Y, r.H1}, {}); break;
            case 1: good = r.launch(vector ? 30 : 31, {r.H1, r.Y, r.D0}, {}); break;
            case 2: good = r.launch(vector ? 38 : 39, {r.Rh, r.D0, r.Yn}, {kContrastQ12}); break;
            default: good = r.launch(vector ? 33 : 34, {r.Rh, r.D0, r.M, r.Yn}, {kKeepQ12, kSharpenQ12, kBlendQ12});
        }
        finishQueue(r.d.ctx);
        return good;
    };
    for (auto _ : state) benchmark::DoNotOptimize(once());
    state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}

void BM_ReferencePyramid(benchmark::State& state) {
    const pyramidWeights_t w = kPyramidBinomialWeights;
    const pyramidLevel_s Y{luminance().data(), kW, kH};
    for (auto _ : state) {
        const std::vector<uint16_t> H1 = referencePyramidReduce(Y, kW2, kH2, w);
        const std::vector<int16_t> D0 = referenceExpandAndMakeDetails({H1.data(), kW2, kH2}, Y, w);
        const std::vector<uint16_t> H2 = referencePyramidReduce({H1.data(), kW2, kH2}, kW4, kH4, w);
        const std::vector<int16_t> D1 = referenceExpandAndMakeDetails({H2.data(), kW4, kH4}, {H1.data(), kW2, kH2}, w);
        const std::vector<uint16_t> H3 = referencePyramidReduce({H2.data(), kW4, kH4}, kW8, kH8, w);
        const std::vector<int16_t> D2 = referenceExpandAndMakeDetails({H3.data(), kW8, kH8}, {H2.data(), kW4, kH4}, w);
        const std::vector<uint16_t> Rq =
            referenceExpandAndAddDetailsWithOverdrive({H3.data(), kW8, kH8}, {D2.data(), kW4, kH4}, w, kContrastQ12);
        const std::vector<uint16_t> Rh =
            referenceExpandAndAddDetailsWithOverdrive({Rq.data(), kW4, kH4}, {D1.data(), kW2, kH2}, w, kContrastQ12);
        const std::vector<uint16_t> Yn = referenceExpandAndAddDetailsThroughGradientMask2(
            {Rh.data(), kW2, kH2}, {D0.data(), kW, kH}, mask().data(), w, kKeepQ12, kSharpenQ12, kBlendQ12);
        benchmark::DoNotOptimize(Yn.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}

BENCHMARK(BM_DevicePyramid)->ArgName("perPixel")->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceStep)->ArgNames({"step", "perPixel"})->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferencePyramid)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return runBundleBenchmarks(argc, argv, gResources); }
