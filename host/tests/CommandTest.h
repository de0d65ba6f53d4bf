#pragma once
// Tests that run the built telmora command as a program: its path, a scratch folder of the test's own
// and files written into it. They skip where the command or the plug-in is not built.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/Tools.h"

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

    // The exit status of the command run in the scratch folder (shell text before it allowed), its
    // standard error in *messages. A guard ends a command that hangs.
    int status(const std::string& arguments, std::string* messages, const std::string& before = "") const {
        const std::filesystem::path err = dir / "stderr.txt";
        const std::string line = "cd " + ::telmora::testing::quoted(dir.string()) + " && " + before + " timeout 300 " +
                                 ::telmora::testing::quoted(telmora.string()) + " " + arguments + " >/dev/null 2>" +
                                 ::telmora::testing::quoted(err.string());
        const int code = std::system(("sh -c " + ::telmora::testing::quoted(line)).c_str());
        messages->clear();
        if (FILE* f = std::fopen(err.c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) messages->append(buf, n);
            std::fclose(f);
        }
        std::filesystem::remove(err);
        return WIFEXITED(code) ? WEXITSTATUS(code) : -1;
    }

    const std::filesystem::path telmora = std::filesystem::path(TELMORA_BUILD_DIR) / "telmora";
    const std::filesystem::path dir;
};

}  // namespace telmora::host
