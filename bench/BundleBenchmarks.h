#pragma once
// Benchmark programs that load the bundle built beside them (build/bench/NAME -> build/Telmora.bundle).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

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

// The seconds a child run of `self --setup-child dir` under `environment` prints, or -1 when it prints none.
inline double childSetUpSeconds(const std::string& self, const std::string& environment,
                                const std::filesystem::path& dir) {
    const std::string command = "env " + environment + " '" + self + "' --setup-child '" + dir.string() + "'";
    FILE* p = popen(command.c_str(), "r");
    double seconds = -1.0;
    if (p && std::fscanf(p, "%lf", &seconds) != 1) seconds = -1.0;
    if (p) pclose(p);
    return seconds;
}

// A benchmark program's main with a scratch folder of its own under /tmp (named from `prefix`), made before
// the benchmarks run and removed after them.
inline int runBenchmarksWithScratch(int argc, char** argv, const std::string& prefix,
                                    std::filesystem::path& scratch) {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(name.data())) return 1;
    scratch = name;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return 0;
}
