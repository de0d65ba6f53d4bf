// Throughput of the Nikon decoders on the 24 MP NEFs of bench/NikonBenchFiles.h, opened through the Nikon
// raw image as the plug-in opens them: bytes of decoded samples per second. The compressed data are one
// bit stream and decode on one thread; the stored-row layouts run at 1, 4 and 15 threads (the argument).

#include <benchmark/benchmark.h>

#include <map>

#include "bench/NikonBenchFiles.h"
#include "core/CObject.h"
#include "core/ParallelFor.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"

namespace {

long gThreads = 1;
long threadCount() { return gThreads; }

const std::vector<uint8_t>& benchFile(const std::string& kind) {
    static std::map<std::string, std::vector<uint8_t>> files;
    auto it = files.find(kind);
    if (it == files.end()) it = files.emplace(kind, telmora::rawkit::writeNef(nikonbench::benchNef(kind))).first;
    return it->second;
}

void decodeBench(benchmark::State& state, const std::string& kind) {
    const std::vector<uint8_t>& file = benchFile(kind);
    installRawImageCreation();
    setCameraPluginLookup([](const std::string& key) -> CCameraPlugin* {
        bk::Ref<bk::Dictionary> record = telmora::testing::cameraRecord({"2"}, "CRawImageNikonBase");
        bk::Ref<bk::String> k = bk::String::create(key);
        return CCameraPlugin::create(k.get(), record.get());
    });
    gThreads = state.range(0);
    parallelSettings().cpuCountQuery = threadCount;
    for (auto _ : state) {
        bk::AutoreleasePool values;
        CScopedAutoreleasePool pool;
        auto stream = CStream::createForMemory(file.data(), uint32_t(file.size()));
        bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
        CRawImage* raw = createRawImageFromStream(stream, nullptr, CMethodRef(), false, properties.get(), nullptr);
        if (!raw) {
            state.SkipWithError("the file does not open");
            break;
        }
        benchmark::DoNotOptimize(raw->unpaddedSensorData()->baseAddress());
    }
    parallelSettings().cpuCountQuery = nullptr;
    setCameraPluginLookup(nullptr);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size_t(nikonbench::kWidth) * nikonbench::kHeight * 2));
    state.counters["threads"] = double(state.range(0));
}

void BM_NikonLossless14(benchmark::State& state) { decodeBench(state, "lossless14"); }
void BM_NikonLossy12(benchmark::State& state) { decodeBench(state, "lossy12"); }
void BM_NikonPacked12(benchmark::State& state) { decodeBench(state, "packed12"); }
void BM_NikonUnpacked14(benchmark::State& state) { decodeBench(state, "unpacked14"); }

BENCHMARK(BM_NikonLossless14)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NikonLossy12)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NikonPacked12)->Arg(1)->Arg(4)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NikonUnpacked14)->Arg(1)->Arg(4)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
