#pragma once
// Benchmark programs that load the bundle built beside them (build/bench/NAME -> build/Telmora.bundle).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

// The bundle's resources folder for the program at `program` (its argv[0], also when run as ./NAME).
inline std::string bundleResourcesBeside(const std::string& program) {
    const std::filesystem::path self = std::filesystem::weakly_canonical(std::filesystem::absolute(program));
    return (self.parent_path().parent_path() / "Telmora.bundle" / "Resources").string();
}

// A benchmark program's main: `resources` receives the resources folder, then the benchmarks run.
inline int runBundleBenchmarks(int argc, char** argv, std::string& resources) {
    resources = bundleResourcesBeside(argv[0]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
