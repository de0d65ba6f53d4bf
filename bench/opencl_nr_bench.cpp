// The OpenCL engine with its noise-reduction stage. Loading all 28 device programs (the demosaic
// environment of each sensor kind and the noise-reduction environment) in a fresh process, cold (program
// source, the implementation's kernel cache off) and from the program binaries with a warm kernel cache;
// the per-call set-up (the three environments and the noise tables) in a warm process; and the device
// engine over the 6000 x 4000 zone plate of opencl_bench with the Bayer standard path alone and with each
// noise-reduction branch, the raw image's default amounts among them. Children of this program time their
// own set-up. The device's thread count is the implementation's (POCL_MAX_PTHREAD_COUNT).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BundleBenchmarks.h"
#include "bench/DeviceBlock.h"
#include "bench/ZonePlateMosaic.h"
#include "core/CObject.h"
#include "platform/basekit/Values.h"
#include "recon/opencl/NREnvironment.h"
#include "recon/opencl/NoiseTables.h"
#include "recon/opencl/RawEnvironment.h"
#include "recon/opencl/ReconstructionV4.h"
#include "recon/opencl/reference/NoiseTablesReference.h"
#include "tiles/CInterpolator.h"

namespace fs = std::filesystem;

namespace {

std::string gSelf;
fs::path gScratch;

fs::path resourcesDir() { return bundleResourcesBeside(gSelf); }

reconstructionDataV4_s benchRecord() {
    reconstructionDataV4_s r = referenceNoiseRecord();
    r.gamma = 2.2f;
    r.bitmapType = 3;
    return r;
}

// The parameters the raw image fills in at its default amounts (luminance 0, colour 0.5, sharpness 0.5,
// contrast 0, detail 0.5 for a quiet sensor of method 7 and later).
noiseReductionParams_s defaultAmounts() {
    noiseReductionParams_s s{};
    s.bitmapType = 3;
    s.luminanceNoiseReductionEnabled = true;
    s.colorNoiseReductionEnabled = true;
    s.smoothVectorFields = s.vectorSmoothingFlag = true;
    s.vectorSmoothingWidth = 0.368f;
    s.vectorSmoothingLimit = 0.1f;
    const float n = 0.4f;
    setLuminanceRampsForNoiseLevel(&s, n);
    s.noiseReductionSharpnessEnabled = true;
    s.noiseReductionSharpnessAmount = 0.5f;
    s.noiseReductionDetailAmount = 0.5f;
    s.luminanceWeights[0] = 0.2126f;
    s.luminanceWeights[1] = 0.7152f;
    s.luminanceWeights[2] = 0.0722f;
    s.noiseLevel = n;
    s.colorNoiseReductionAmount = 0.5f;
    s.cnrModelRadius = 1.0f;
    s.cnrModelNoiseFactor = 1.0f;
    setStandardChromaPasses(&s);
    return s;
}

// The branches: 0 no noise reduction (the Bayer demosaic alone), 1 the default amounts, then one branch
// of the sequence each.
const char* const kBranchNames[] = {"demosaic alone", "default amounts", "colour only",  "sharpening only",
                                    "luminance 0.5",  "luminance 1.0",   "contrast 0.5"};

noiseReductionParams_s branchParams(int64_t branch) {
    noiseReductionParams_s s = defaultAmounts();
    switch (branch) {
        case 0:
            s.luminanceNoiseReductionEnabled = s.colorNoiseReductionEnabled = s.noiseReductionSharpnessEnabled = false;
            s.noiseReductionSharpnessAmount = s.noiseReductionDetailAmount = 0.0f;
            break;
        case 2:
            s.luminanceNoiseReductionEnabled = s.noiseReductionSharpnessEnabled = false;
            s.noiseReductionSharpnessAmount = s.noiseReductionDetailAmount = 0.0f;
            break;
        case 3:
            s.luminanceNoiseReductionEnabled = s.colorNoiseReductionEnabled = false;
            s.noiseReductionDetailAmount = 0.0f;
            break;
        case 4: s.luminanceNoiseReductionAmount = 0.5f, s.noiseReductionDetailAmount = 0.0f; break;
        case 5: s.luminanceNoiseReductionAmount = 1.0f; break;
        case 6: s.noiseReductionContrastAmount = 0.5f; break;
        default: break;
    }
    return s;
}

constexpr int32_t kW = int32_t(kZonePlateWidth), kH = int32_t(kZonePlateHeight);

struct deviceJob_s : deviceBlock_s {
    deviceJob_s() : deviceBlock_s(zonePlateMosaic().data(), kW, kH) {}
    bool run(int64_t branch) {
        reconstructionRecordV4_s r{};
        r.data = benchRecord();
        r.noiseReduction = branchParams(branch);
        return deviceBlock_s::run(r);
    }
};

// Everything one call makes before its first sub-tile, and gives back after its last.
bool setUpOneCall(const char* dir, bool allKinds) {
    const reconstructionDataV4_s record = benchRecord();
    const noiseReductionParams_s params = defaultAmounts();
    openCLNoiseEnvironment_s* noise = createNoiseEnvironment(record, false, false, 0, dir);
    if (!noise) return false;
    _noiseTables tables{};
    bool ok = computeNoiseTables(noise, false, &tables, record, params);
    std::vector<openCLRawEnvironment_s*> raws;
    for (int32_t bitmapType : allKinds ? std::vector<int32_t>{3, 9, 27} : std::vector<int32_t>{3}) {
        reconstructionDataV4_s kind = record;
        kind.bitmapType = bitmapType;
        raws.push_back(ok ? createRawEnvironment(kind, false, false, 0, dir, &tables) : nullptr);
        ok = ok && raws.back();
    }
    openCLNREnvironment_s* nr = ok ? createNREnvironment(params, false, false, 0, dir, &tables) : nullptr;
    ok = ok && nr;
    if (nr) {
        releaseNREnvironment(nr);
        checkedFree(nr);
    }
    for (openCLRawEnvironment_s* raw : raws)
        if (raw) {
            releaseRawEnvironment(raw);
            checkedFree(raw);
        }
    releaseNoiseTables(&tables);
    releaseNoiseEnvironment(noise);
    checkedFree(noise);
    return ok;
}

// Child: every environment of every sensor kind once, its seconds on standard output.
int setUpChild(const char* dir) {
    const double start = bk::currentTime();
    const bool ok = setUpOneCall(dir, true);
    std::printf("%.9f\n", ok ? bk::currentTime() - start : -1.0);
    return ok ? 0 : 1;
}

// The program sources alone, for the cold set-up.
fs::path sourceOnlyDirectory() {
    const fs::path dir = gScratch / "source-only";
    if (fs::exists(dir)) return dir;
    fs::create_directories(dir / "OpenCL");
    for (const fs::directory_entry& e : fs::directory_iterator(resourcesDir() / "OpenCL"))
        if (e.path().extension() == ".cl") fs::copy_file(e.path(), dir / "OpenCL" / e.path().filename());
    return dir;
}

double childSetUp(const std::string& environment, const fs::path& dir) {
    return childSetUpSeconds(gSelf, environment, dir);
}

void BM_AllProgramsCold(benchmark::State& state) {
    const fs::path dir = sourceOnlyDirectory();
    for (auto _ : state) {
        const double s = childSetUp("POCL_KERNEL_CACHE=0 POCL_CACHE_DIR=" + (gScratch / "unused").string(), dir);
        if (s < 0) return state.SkipWithError("set-up failed");
        state.SetIterationTime(s);
    }
}

void BM_AllProgramsFromBinaryWarmCacheFreshProcess(benchmark::State& state) {
    const std::string cache = "POCL_CACHE_DIR=" + (gScratch / "warm-cache").string();
    childSetUp(cache, resourcesDir());
    for (auto _ : state) {
        const double s = childSetUp(cache, resourcesDir());
        if (s < 0) return state.SkipWithError("set-up failed");
        state.SetIterationTime(s);
    }
}

// The set-up of one Bayer call with noise reduction in a warm process.
void BM_PerCallSetUp(benchmark::State& state) {
    const std::string dir = resourcesDir().string();
    if (!setUpOneCall(dir.c_str(), false)) return state.SkipWithError("set-up failed");
    for (auto _ : state)
        if (!setUpOneCall(dir.c_str(), false)) return state.SkipWithError("set-up failed");
}

// Argument: the branch (kBranchNames). One call before the timing.
void BM_BayerAndNoiseReduction(benchmark::State& state) {
    static deviceJob_s job;
    state.SetLabel(kBranchNames[state.range(0)]);
    if (!job.run(state.range(0))) return state.SkipWithError("the device engine failed");
    for (auto _ : state)
        if (!job.run(state.range(0))) return state.SkipWithError("the device engine failed");
    state.counters["MP/s"] =
        benchmark::Counter(double(kW) * kH / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_AllProgramsCold)->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllProgramsFromBinaryWarmCacheFreshProcess)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerCallSetUp)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BayerAndNoiseReduction)->DenseRange(0, 6)->UseRealTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    gSelf = fs::canonical("/proc/self/exe").string();
    if (argc == 3 && std::strcmp(argv[1], "--setup-child") == 0) return setUpChild(argv[2]);
    setOpenCLKernelDirectoryForTesting(resourcesDir().c_str());
    return runBenchmarksWithScratch(argc, argv, "telmora-opencl-nr-bench", gScratch);
}
