// The kernels of the three Bayer reconstruction paths on one padded sub-tile (a 6000 x 4000 image in 16
// block tiles: 1500 x 1000 photosites plus the margins), on the CPU device with the hand-vectorised forms
// the sequence picks there, beside the C++ references on one thread. Items are the tile's photosites.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/BundleBenchmarks.h"
#include "recon/opencl/reference/ReconstructionReference.h"
#include "recon/opencl/tests/ReconstructionKernelSupport.h"

namespace {

using namespace opencltest;

constexpr int32_t kW = 1536, kH = 1040, kNoiseFactor = 16384;
const powerBlurArguments_s kBlur = {int32_t(1311 * 1311), 2, 6, 0, 2.5f};
const int32_t kUnit[3] = {kUnitColourWeight, kUnitColourWeight, kUnitColourWeight};

std::string gResources;

const std::vector<uint16_t>& mosaic() {
    static const std::vector<uint16_t> m = randomMosaic(kW, kH, 1);
    return m;
}

enum class path { standard, onePass, moire };

void addTables(Launch& l, ReconstructionDevice& d) {
    for (int i : {kRedNoisePerceptualTable, kGreenNoisePerceptualTable, kBlueNoisePerceptualTable}) l.buffer(d.tables[i]);
    l.buffer(d.reciprocal2);
}

void addBlur(Launch& l) {
    l.shape(0, 0).shape(0, 1).shape(0, 2);
    l.value(kBlur.highFrequencyThreshold).value(kBlur.iradius).value(kBlur.maxradius).value(kBlur.noAntiAliasingFilter);
    l.value(kBlur.noiseFactor);
}

// The path's kernels in order; false when a launch fails.
bool runPath(ReconstructionDevice& d, path p, _OpenCLSharedBuffer* M) {
    const int32_t hw = kW / 2, hh = kH / 2;
    _OpenCLSharedBuffer* out = d.take(kW, kH, 3, 2);
    bool ok = out != nullptr;
    const uint8_t half = 0;
    if (p == path::onePass) {
        Launch one(35);
        one.buffer(M).buffer(out).buffer(d.tables[kGreenNoiseTable]).buffer(d.tables[kPerceptualTable]);
        one.shape(0, 0).shape(0, 1).value(kNoiseFactor);
        for (int32_t v : kHostDemosaicArguments.a) one.value(v);
        one.value(kUnit[0]).value(kUnit[1]).value(kUnit[2]).value(half);
        for (int32_t v : kHostDemosaicArguments.c) one.value(v);
        ok = ok && one.run(d, 0);
    } else if (p == path::standard) {
        _OpenCLSharedBuffer* G = d.take(kW, kH, 1, 2);
        Launch green(28);
        green.buffer(M).buffer(G).buffer(d.tables[kGreenNoiseTable]).buffer(d.tables[kPerceptualTable]);
        green.shape(0, 0).shape(0, 1).value(kNoiseFactor);
        Launch rb(32);
        rb.buffer(M).buffer(G).buffer(out).buffer(d.tables[kGreenNoisePerceptualTable]).buffer(d.tables[kPerceptualTable]);
        rb.shape(0, 0).shape(0, 1).value(kUnit[0]).value(kUnit[1]).value(kUnit[2]).value(half);
        ok = ok && G && green.run(d, 0) && rb.run(d, 0);
        d.giveBack(G);
    } else {
        _OpenCLSharedBuffer *H = d.take(hw, hh, 3, 2), *HF = d.take(hw, hh, 1, 2), *P = d.take(hw, hh, 3, 2);
        _OpenCLSharedBuffer *P3 = d.take(hw, hh, 3, 2), *PH = d.take(hw, hh, 3, 2), *PV = d.take(hw, hh, 3, 2);
        _OpenCLSharedBuffer *G = d.take(kW, kH, 1, 2), *RB = d.take(kW, kH, 3, 2);
        ok = ok && H && HF && P && P3 && PH && PV && G && RB;
        ok = ok && Launch(16).buffer(M).buffer(H).shape(0, 0).shape(0, 1).shape(1, 2).run(d, 0);
        ok = ok && Launch(19).buffer(M).buffer(HF).buffer(d.highFrequency).shape(0, 0).shape(0, 1).shape(1, 0).run(d, 0);
        ok = ok && Launch(21).buffer(H).buffer(P).shape(0, 0).shape(0, 1).shape(0, 2).run(d, 0);
        _OpenCLSharedBuffer* chain[4] = {P, P3, PH, PV};
        const int32_t blurs[3] = {27, 23, 25};
        for (int i = 0; i < 3 && ok; ++i) {
            Launch l(blurs[i]);
            l.buffer(chain[i]).buffer(HF).buffer(chain[i + 1]);
            addTables(l, d);
            addBlur(l);
            ok = l.run(d, 0);
        }
        Launch green(30);
        green.buffer(M).buffer(PV).buffer(G).buffer(d.tables[kGreenNoiseTable]).shape(0, 0).shape(0, 1).shape(1, 2);
        green.value(kNoiseFactor);
        Launch rb(33);
        rb.buffer(M).buffer(G).buffer(RB).buffer(d.tables[kGreenNoisePerceptualTable]).buffer(d.tables[kPerceptualTable]);
        rb.shape(0, 0).shape(0, 1);
        Launch mono(36);
        mono.buffer(RB).buffer(PV).buffer(out).shape(0, 0).shape(0, 1).shape(0, 2).shape(1, 2);
        mono.value(kUnit[0]).value(kUnit[1]).value(kUnit[2]).value(half);
        ok = ok && green.run(d, 0) && rb.run(d, 0) && mono.run(d, 2);
        for (_OpenCLSharedBuffer* b : {H, HF, P, P3, PH, PV, G, RB}) d.giveBack(b);
    }
    finishQueue(d.ctx);
    d.giveBack(out);
    return ok;
}

void BM_DevicePath(benchmark::State& state) {
    ReconstructionDevice d(form::cpu, kW, kH, gResources);
    _OpenCLSharedBuffer* M = d.ok ? d.upload(mosaic().data(), kW, kH, 1, 2) : nullptr;
    if (!M) {
        state.SkipWithError("no OpenCL CPU device");
        return;
    }
    const path p = path(state.range(0));
    if (!runPath(d, p, M)) state.SkipWithError("a launch failed");
    for (auto _ : state) benchmark::DoNotOptimize(runPath(d, p, M));
    state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}

void BM_ReferencePath(benchmark::State& state) {
    const reconstructionTables_s t = hostNoiseTables().view();
    const path p = path(state.range(0));
    for (auto _ : state) {
        std::vector<uint16_t> out;
        if (p == path::standard) {
            const std::vector<uint16_t> g = referenceAdaptiveGreen(mosaic().data(), kW, kH, t, kNoiseFactor);
            out = referenceRedBlue(mosaic().data(), g.data(), kW, kH, kUnit, false);
        } else if (p == path::onePass) {
            out = referenceDemosaic(mosaic().data(), kW, kH, t, kNoiseFactor, kHostDemosaicArguments);
        } else {
            out = referenceMoirePath(mosaic().data(), kW, kH, t, kBlur, nullptr, kNoiseFactor, kUnit, false);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}

BENCHMARK(BM_DevicePath)->ArgName("path")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferencePath)->ArgName("path")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runBundleBenchmarks(argc, argv, gResources); }
