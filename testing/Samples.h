#pragma once
// Locating the real raw files that the sample tests read. They are not part of the repository: where the
// folder is absent the tests skip with a message.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace telmora::testing {

inline std::filesystem::path samplesDir() {
    if (const char* env = std::getenv("TELMORA_SAMPLES")) return env;
#ifdef TELMORA_SAMPLES_DIR
    return TELMORA_SAMPLES_DIR;
#else
    return "../shared/samples";
#endif
}

inline bool haveSamples() { return std::filesystem::is_directory(samplesDir()); }

// The whole file; empty when it cannot be read.
inline std::vector<uint8_t> fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace telmora::testing

#define TELMORA_REQUIRE_SAMPLES()                                                              \
    do {                                                                                       \
        if (!::telmora::testing::haveSamples())                                                \
            GTEST_SKIP() << "sample folder " << ::telmora::testing::samplesDir() << " is absent"; \
    } while (0)
