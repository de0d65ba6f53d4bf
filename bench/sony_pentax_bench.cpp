// Throughput of the Sony compressed-layout and Pentax Huffman decoders on the 24 MP files of
// bench/SonyPentaxBenchFiles.h, opened through their raw images as the plug-in opens them: bytes of decoded
// samples per second (one bit stream each, one thread).

#include <benchmark/benchmark.h>

#include <map>

#include "bench/SonyPentaxBenchFiles.h"

namespace {

const std::vector<uint8_t>& file(const std::string& kind) {
    static std::map<std::string, std::vector<uint8_t>> files;
    auto it = files.find(kind);
    if (it == files.end()) it = files.emplace(kind, makerbench::benchFile(kind)).first;
    return it->second;
}

void decodeBench(benchmark::State& state, const std::string& kind) {
    const std::vector<uint8_t>& bytes = file(kind);
    makerbench::installBenchRecords();
    size_t samples = 0;
    for (auto _ : state) {
        bk::AutoreleasePool values;
        CScopedAutoreleasePool pool;
        auto stream = CStream::createForMemory(bytes.data(), uint32_t(bytes.size()));
        bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
        CRawImage* raw = createRawImageFromStream(stream, nullptr, CMethodRef(), false, properties.get(), nullptr);
        if (!raw) {
            state.SkipWithError("the file does not open");
            break;
        }
        auto data = raw->unpaddedSensorData();
        samples = size_t(data->width()) * data->height();
        benchmark::DoNotOptimize(data->baseAddress());
    }
    setCameraPluginLookup(nullptr);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(samples * 2));
}

void BM_SonyCompressed(benchmark::State& state) { decodeBench(state, "arw2"); }
void BM_PentaxHuffman(benchmark::State& state) { decodeBench(state, "pef"); }

BENCHMARK(BM_SonyCompressed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PentaxHuffman)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
