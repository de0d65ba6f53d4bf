// The Hasselblad seam correction (kind 3, count 2) and the 3FR flat field on a 6000 x 4000 sensor of
// 16-bit samples, from blocks written by the test writers. Throughput is counted in sample bytes; run under
// `taskset -c 0` for one core.

#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/NoiseSensor.h"
#include "core/CObject.h"
#include "makers/hasselblad/CHasselbladCalibration.h"
#include "makers/hasselblad/CHasselbladSourceInfo.h"
#include "testing/rawkit/HasselbladBlocks.h"

namespace {

using namespace hasselblad_blocks;

constexpr uint32_t kW = 6000, kH = 4000;

void BM_SeamCorrection(benchmark::State& state) {
    CScopedAutoreleasePool pool;
    SourceInfoFields fields;
    fields.geometry[0] = int32_t(kW), fields.geometry[1] = int32_t(kH);
    fields.count = 2;
    fields.coefficients = {12.0, 0.001, 1e-7};
    const std::vector<uint8_t> bytes = block(fields);
    CStreamRef stream = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
    stream->setByteOrder(kStreamLittleEndian);
    CHasselbladSourceInfo* info = createHasselbladSourceInfo(stream);
    if (!info) return state.SkipWithError("block did not parse");
    auto data = noiseSensor(kW, kH, 20);  // 0..4095: most samples inside the corrected range
    for (auto _ : state) info->applyStitching(*data);
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 2);
}
BENCHMARK(BM_SeamCorrection)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_FlatField(benchmark::State& state) {
    CScopedAutoreleasePool pool;
    CalibrationFields fields;
    fields.width = uint16_t(kW), fields.height = uint16_t(kH);
    fields.crop[2] = uint16_t(kW), fields.crop[3] = uint16_t(kH);
    // 40 x 30 cells of 148 x 132.
    fields.flat[0] = 1, fields.flat[1] = 148, fields.flat[2] = 132, fields.flat[3] = 40, fields.flat[4] = 30;
    fields.flatSamples.resize(40 * 30 * 4);
    for (size_t i = 0; i < fields.flatSamples.size(); ++i) fields.flatSamples[i] = uint16_t(900 + (i * 37) % 200);
    fields.size = 2048 + 32 + uint32_t(fields.flatSamples.size()) * 2 + 16;
    const std::vector<uint8_t> bytes = calibrationBlock(fields);
    CStreamRef stream = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
    stream->setByteOrder(kStreamLittleEndian);
    CHasselbladCalibrationHeader* header = createHasselbladCalibrationHeader(stream, fields.size);
    if (!header || !header->hasFlatField()) return state.SkipWithError("block did not parse");
    auto data = noiseSensor(kW, kH, 20);  // 0..4095: most samples inside the corrected range
    for (auto _ : state) header->applyFlatField(*data);
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 2);
}
BENCHMARK(BM_FlatField)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
