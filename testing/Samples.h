#pragma once
// Locating the real raw files that the sample tests read. They are not part of the repository: where the
// folder is absent the tests skip with a message.

#include <filesystem>
#include <string>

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

}  // namespace telmora::testing

#define TELMORA_REQUIRE_SAMPLES()                                                              \
    do {                                                                                       \
        if (!::telmora::testing::haveSamples())                                                \
            GTEST_SKIP() << "sample folder " << ::telmora::testing::samplesDir() << " is absent"; \
    } while (0)
