#pragma once
// Tests that run the built telmora command as a program: its path, a scratch folder of the test's own
// and files written into it. They skip where the command or the plug-in is not built.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace telmora::host {

class CommandTest : public ::testing::Test {
protected:
    // The scratch folder is named by prefix and the process.
    explicit CommandTest(const std::string& prefix)
        : dir(std::filesystem::path(::testing::TempDir()) / (prefix + std::to_string(::getpid()))) {}

    void SetUp() override {
        namespace fs = std::filesystem;
        if (!fs::exists(telmora) || !fs::exists(fs::path(TELMORA_BUILD_DIR) / "Telmora.bundle" / "libtelmora.so"))
            GTEST_SKIP() << "the telmora command or the plug-in is not built";
        fs::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The bytes as the file name in the scratch folder; its path ("" when it cannot be written).
    std::string write(const std::vector<uint8_t>& bytes, const std::string& name) const {
        const std::filesystem::path path = dir / name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return {};
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path.string();
    }

    const std::filesystem::path telmora = std::filesystem::path(TELMORA_BUILD_DIR) / "telmora";
    const std::filesystem::path dir;
};

}  // namespace telmora::host
