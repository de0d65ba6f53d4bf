// The OpenCL noise tables: set-up of the noise environment in four states (cold: no program binary and
// the OpenCL implementation's kernel cache off; from the binary with an empty kernel cache; kernel cache
// warm in a fresh process; again in the same process, a program-cache hit), and computeNoiseTables on the
// CPU device against the C++ forms computing the same thirteen tables. The first three states run in child
// processes of this program (one per iteration) that time their own set-up.
//
// The device engine over a 6000 x 4000 RGGB zone plate (the mosaic of the processor engines' benchmarks in
// legacy_bench, so their rows stand beside these), noise reduction off, as 16 block tiles: the standard,
// one-pass and moire paths warm, and the first call of a fresh process with an empty and a warm kernel
// cache; beside them the same zone plate mosaicked as X-Trans (layout of bitmapType 9) through the X-Trans
// sequence, and as EXR CMOS (bitmapType 27, unit scales) through the EXR CMOS sequence with every optional
// step and the lens correction. The device's thread count is the implementation's (POCL_MAX_PTHREAD_COUNT).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/basekit/Values.h"
#include "recon/opencl/HostTables.h"
#include "recon/opencl/NoiseTables.h"
#include "recon/opencl/ReconstructionV4.h"
#include "recon/opencl/reference/NoiseTablesReference.h"
#include "bench/BundleBenchmarks.h"
#include "bench/DeviceBlock.h"
#include "bench/ZonePlateMosaic.h"
#include "tiles/CInterpolator.h"

namespace fs = std::filesystem;

namespace {

std::string gSelf;
fs::path gScratch;

fs::path resourcesDir() { return bundleResourcesBeside(gSelf); }

// A kernel directory holding the program source, with or without its binary.
fs::path kernelDirectory(bool withBinary) {
    const fs::path dir = gScratch / (withBinary ? "with-binary" : "source-only");
    const fs::path cl = dir / "OpenCL";
    if (fs::exists(cl)) return dir;
    fs::create_directories(cl);
    fs::copy_file(resourcesDir() / "OpenCL" / "table_calc.cl", cl / "table_calc.cl");
    if (withBinary) fs::copy_file(resourcesDir() / "OpenCL" / "table_calc.cl.cpu.bin", cl / "table_calc.cl.cpu.bin");
    return dir;
}

reconstructionDataV4_s benchRecord() {
    reconstructionDataV4_s r = referenceNoiseRecord();
    r.gamma = 2.2f;
    return r;
}

struct Environment {
    Environment() : env(static_cast<openCLNoiseEnvironment_s*>(std::calloc(1, sizeof(openCLNoiseEnvironment_s)))) {}
    ~Environment() {
        releaseNoiseEnvironment(env);
        std::free(env);
    }
    bool setUp(const fs::path& dir) { return initNoiseEnvironment(env, benchRecord(), 0, dir.c_str()); }
    openCLNoiseEnvironment_s* env;
};

// Child: one set-up, its seconds on standard output.
int setUpChild(const char* dir) {
    Environment e;
    const double start = bk::currentTime();
    const bool ok = e.setUp(dir);
    const double seconds = bk::currentTime() - start;
    std::printf("%.9f\n", ok ? seconds : -1.0);
    return ok ? 0 : 1;
}

double childSetUp(const std::string& environment, const fs::path& dir) {
    return childSetUpSeconds(gSelf, environment, dir);
}

void runChildren(benchmark::State& state, bool withBinary, const char* cacheKind) {
    const fs::path dir = kernelDirectory(withBinary);
    const fs::path warmCache = gScratch / "warm-cache";
    if (std::strcmp(cacheKind, "warm") == 0 && !fs::exists(warmCache)) childSetUp("POCL_CACHE_DIR=" + warmCache.string(), dir);
    int n = 0;
    for (auto _ : state) {
        std::string env;
        if (std::strcmp(cacheKind, "off") == 0)
            env = "POCL_KERNEL_CACHE=0 POCL_CACHE_DIR=" + (gScratch / "unused-cache").string();
        else if (std::strcmp(cacheKind, "empty") == 0)
            env = "POCL_CACHE_DIR=" + (gScratch / ("empty-cache-" + std::to_string(n++))).string();
        else
            env = "POCL_CACHE_DIR=" + warmCache.string();
        const double seconds = childSetUp(env, dir);
        if (seconds < 0) {
            state.SkipWithError("set-up failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

void BM_SetUpCold(benchmark::State& state) { runChildren(state, false, "off"); }
void BM_SetUpFromBinaryEmptyKernelCache(benchmark::State& state) { runChildren(state, true, "empty"); }
void BM_SetUpWarmKernelCacheFreshProcess(benchmark::State& state) { runChildren(state, true, "warm"); }

void BM_SetUpInProcessWarm(benchmark::State& state) {
    const fs::path dir = kernelDirectory(true);
    {
        Environment first;
        if (!first.setUp(dir)) return state.SkipWithError("set-up failed");
    }
    for (auto _ : state) {
        Environment e;
        if (!e.setUp(dir)) return state.SkipWithError("set-up failed");
    }
}

void BM_ComputeNoiseTablesPoCL(benchmark::State& state) {
    Environment e;
    if (!e.setUp(kernelDirectory(true))) return state.SkipWithError("set-up failed");
    const reconstructionDataV4_s record = benchRecord();
    for (auto _ : state) {
        _noiseTables tables{};
        if (!computeNoiseTables(e.env, false, &tables, record, noiseReductionParams_s{}))
            return state.SkipWithError("tables failed");
        releaseNoiseTables(&tables);
    }
}

// The same thirteen tables, maxima and thresholds with the C++ forms.
void BM_ComputeNoiseTablesReference(benchmark::State& state) {
    const reconstructionDataV4_s record = benchRecord();
    for (auto _ : state) {
        void* t[kNoiseTableCount];
        for (int i = 0; i < kNoiseTableCount; ++i)
            t[i] = std::malloc(size_t(kNoiseTableShapes[i].entries) * size_t(kNoiseTableShapes[i].bytesPerEntry));
        computeReferenceNoiseTables(noiseVarsFromReconstructionData(record), t);
        computeReferenceReciprocalTable(static_cast<uint32_t*>(t[kReciprocalTable]));
        int32_t stats = 0;
        for (int c = 0; c < 3; ++c) {
            const uint16_t* p = static_cast<const uint16_t*>(t[2 * c]);
            stats += *std::max_element(p, p + 65536) + signalToNoiseThreshold(p, record.minimumSignalToNoiseRatio) +
                     signalToNoiseThreshold(p, record.maximumSignalToNoiseRatio);
        }
        benchmark::DoNotOptimize(stats);
        computeHighFrequencyTable(record, static_cast<const uint16_t*>(t[kGreenNoiseTable]),
                                  static_cast<float*>(t[kHighFrequencyTable]));
        computeReciprocal2Table(static_cast<int32_t*>(t[kReciprocal2Table]));
        computeBoostTable(record, false, static_cast<uint16_t*>(t[kBoostTable]));
        computeResampleTable(record, static_cast<int16_t*>(t[kFujiEXRResampleTable]));
        for (void* p : t) std::free(p);
    }
}

constexpr int32_t kDeviceWidth = int32_t(kZonePlateWidth), kDeviceHeight = int32_t(kZonePlateHeight);

constexpr int64_t kXTransPath = 3, kEXRCMOSPath = 4;

const std::vector<uint16_t>& deviceMosaic(int64_t path) {
    static const std::vector<uint16_t> xtrans = zonePlateMosaicOf(telmora::engines::kXTrans0);
    static const std::vector<uint16_t> exr = zonePlateMosaicOf(telmora::engines::exrCMOSPattern(27));
    return path == kXTransPath ? xtrans : path == kEXRCMOSPath ? exr : zonePlateMosaic();
}

// Every optional step of the EXR CMOS sequence, the lens correction included, at unit scales.
void everyEXRCMOSStep(reconstructionDataV4_s& r) {
    r.resampleHorizScale = 1.0f;
    r.resampleVertScale = 2.0f;
    r.resampleSharpness = 0.8f;
    r.resamplePower = 1.0f;
    r.HREnabled = r.DESEnabled = true;
    r.DESNoiseFactor = 1.0f;
    r.DESMethod = 1;
    r.fujiDirectionsNoiseFactor = 1.0f;
    r.fujiGreenSmoothingEnabled = 1;
    r.fujiGreenSmoothingThreshold = 100;
    r.fujiGreenSmoothingAdjuster = 0.5f;
    r.fujiGreenSmoothingSharpeningAmount = 0.5f;
    r.redBlueDefringe = 10;
    r.redBlueRangeLimit = 64;
    r.redBlueGradientThreshold = 2000;
    r.colorSmoothingEnabled = 1;
    r.colorSmoothingSharpnessAmount = 0.5f;
    fujiLensParameters_s& lens = r.fujiLensParameters;
    lens.FujiLensCorrectionEnable = 1;
    lens.maxDistance = 3600;
    lens.numberOfPoints = 8;
    for (int i = 0; i < 8; ++i) {
        lens.lengthRatio[i] = 0.2f * float(i);
        lens.factor[i] = 2.0f * float(i);
    }
}

// path 0 standard, 1 one-pass, 2 moire (Bayer), 3 X-Trans, 4 EXR CMOS.
reconstructionRecordV4_s deviceRecord(int64_t path) {
    reconstructionRecordV4_s r{};
    r.data = benchRecord();
    r.data.bitmapType = path == kXTransPath ? 9 : path == kEXRCMOSPath ? 27 : 3;
    r.data.fullWidth = kDeviceWidth;
    r.data.fullHeight = kDeviceHeight;
    r.data.onePassDemosaic = path == 1;
    r.data.moireSuppressionEnabled = path == 2;
    if (path == kEXRCMOSPath) everyEXRCMOSStep(r.data);
    return r;
}

// The whole mosaic as the tiled path hands it over.
struct deviceJob_s : deviceBlock_s {
    explicit deviceJob_s(int64_t path = 0) : deviceBlock_s(deviceMosaic(path).data(), kDeviceWidth, kDeviceHeight) {}
    bool run(int64_t path) { return deviceBlock_s::run(deviceRecord(path)); }
};

// Child: the first call of the process, its seconds on standard output.
int deviceChild() {
    deviceJob_s job;
    const double start = bk::currentTime();
    const bool ok = job.run(0);
    const double seconds = bk::currentTime() - start;
    std::printf("%.9f\n", ok ? seconds : -1.0);
    return ok ? 0 : 1;
}

void runDeviceChildren(benchmark::State& state, bool warmCache) {
    const fs::path warm = gScratch / "device-warm-cache";
    auto child = [&](const fs::path& cache) {
        const std::string command = "env POCL_CACHE_DIR=" + cache.string() + " '" + gSelf + "' --device-child";
        FILE* p = popen(command.c_str(), "r");
        double seconds = -1.0;
        if (p && std::fscanf(p, "%lf", &seconds) != 1) seconds = -1.0;
        if (p) pclose(p);
        return seconds;
    };
    if (warmCache && !fs::exists(warm)) child(warm);
    int n = 0;
    for (auto _ : state) {
        const double seconds = child(warmCache ? warm : gScratch / ("device-empty-cache-" + std::to_string(n++)));
        if (seconds < 0) return state.SkipWithError("the device engine failed");
        state.SetIterationTime(seconds);
    }
}

void BM_DeviceFirstCallEmptyKernelCache(benchmark::State& state) { runDeviceChildren(state, false); }
void BM_DeviceFirstCallWarmKernelCache(benchmark::State& state) { runDeviceChildren(state, true); }

// Argument: the path. One call before the timing, so programs and kernel cache are warm.
void BM_DeviceReconstruction(benchmark::State& state) {
    static deviceJob_s bayer, xtrans(kXTransPath), exr(kEXRCMOSPath);
    deviceJob_s& job = state.range(0) == kXTransPath ? xtrans : state.range(0) == kEXRCMOSPath ? exr : bayer;
    if (!job.run(state.range(0))) return state.SkipWithError("the device engine failed");
    for (auto _ : state)
        if (!job.run(state.range(0))) return state.SkipWithError("the device engine failed");
    state.counters["MP/s"] = benchmark::Counter(double(kDeviceWidth) * kDeviceHeight / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
    state.counters["sub-tiles"] = double(job.subs.size());
}

}  // namespace

BENCHMARK(BM_DeviceFirstCallEmptyKernelCache)->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceFirstCallWarmKernelCache)->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceReconstruction)->DenseRange(0, 4)->UseRealTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetUpCold)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetUpFromBinaryEmptyKernelCache)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetUpWarmKernelCacheFreshProcess)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetUpInProcessWarm)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeNoiseTablesPoCL)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeNoiseTablesReference)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    gSelf = fs::canonical("/proc/self/exe").string();
    if (argc == 3 && std::strcmp(argv[1], "--setup-child") == 0) return setUpChild(argv[2]);
    setOpenCLKernelDirectoryForTesting(resourcesDir().c_str());
    if (argc == 2 && std::strcmp(argv[1], "--device-child") == 0) return deviceChild();
    return runBenchmarksWithScratch(argc, argv, "telmora-opencl-bench", gScratch);
}
