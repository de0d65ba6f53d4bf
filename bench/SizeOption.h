#pragma once
// Runs the registered benchmarks after taking "--size WIDTH HEIGHT" out of the arguments.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

inline int runBenchmarksWithSize(int argc, char** argv, uint32_t& width, uint32_t& height) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--size") == 0 && i + 2 < argc) {
            width = uint32_t(std::atoi(argv[i + 1]));
            height = uint32_t(std::atoi(argv[i + 2]));
            i += 2;
            continue;
        }
        args.push_back(argv[i]);
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
