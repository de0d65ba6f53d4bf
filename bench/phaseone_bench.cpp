// The Phase One sensor calibrations on a 6000 x 4000 sensor of 16-bit samples: the two-output correction
// (from the split column on) and the linearity polynomial, from a capture container written by the test
// writer. Throughput is counted in sample bytes; run under `taskset -c 0` for one core.

#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/NoiseSensor.h"
#include "core/CObject.h"
#include "makers/phaseone/CPhaseOneCaptureInfo.h"
#include "makers/phaseone/CPhaseOneIIQ.h"
#include "testing/rawkit/IiqWriter.h"

namespace {

using namespace telmora::rawkit;

constexpr uint32_t kW = 6000, kH = 4000;

uint32_t bits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

// A capture container of the sensor with a calibration holding the time stamp and either the two-output
// coefficients or the polynomial.
std::vector<uint8_t> container(bool twoOutput) {
    std::vector<iiqEntry_s> calibration = {{0x402, 0, 0x43F51200, {}}};
    if (twoOutput) {
        std::vector<uint8_t> data = {0x49, 0x49, 1, 0};
        const std::vector<uint8_t> f = iiqFloats({4, 4, 0.002f, 0.002f, 1e-7f, 1e-7f, 0.0001f, 30}, ByteOrder::little);
        data.insert(data.end(), f.begin(), f.end());
        calibration.push_back({0x419, uint32_t(data.size()), 0, data});
    } else {
        calibration.push_back({0x41A, 16, 0, iiqFloats({3, 0.001f, 1e-8f, 1e-13f}, ByteOrder::little)});
    }
    const std::vector<uint8_t> cal = iiqBlock(ByteOrder::little, 0, calibration, false);
    return iiqBlock(ByteOrder::little, 0x52617754,
                    {{0x108, 0, kW, {}}, {0x109, 0, kH, {}}, {0x10E, 0, 1, {}}, {0x110, uint32_t(cal.size()), 0, cal},
                     {0x222, 0, kW / 2, {}}, {0x210, 0, bits(37.0f), {}}},
                    true);
}

void run(benchmark::State& state, bool twoOutput) {
    CScopedAutoreleasePool pool;
    const std::vector<uint8_t> bytes = container(twoOutput);
    CStreamRef stream = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
    stream->setByteOrder(kStreamLittleEndian);
    CPhaseOneCaptureInfo* info = createPhaseOneCaptureInfo(stream);
    if (!info || !info->calibration()) return state.SkipWithError("container did not parse");
    auto data = noiseSensor(kW, kH, 18);  // 0..16383
    for (auto _ : state) applyPhaseOneCalibration(*info, *data);
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 2);
}

void BM_TwoOutputCorrection(benchmark::State& state) { run(state, true); }
void BM_LinearityPolynomial(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_TwoOutputCorrection)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LinearityPolynomial)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
