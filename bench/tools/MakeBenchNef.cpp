// Writes the 24 MP NEFs of the Nikon benchmarks (bench/NikonBenchFiles.h).
// Usage: telmora_make_bench_nef lossless14|lossy12|packed12|unpacked14 OUT.nef
#include <cstdio>
#include <exception>
#include <fstream>

#include "bench/NikonBenchFiles.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s lossless14|lossy12|packed12|unpacked14 OUT.nef\n", argv[0]);
        return 2;
    }
    try {
        const std::vector<uint8_t> bytes = telmora::rawkit::writeNef(nikonbench::benchNef(argv[1]));
        std::ofstream out(argv[2], std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 2;
    }
    return 0;
}
