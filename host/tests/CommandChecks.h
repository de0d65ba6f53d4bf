#pragma once
// Checks of the commands on sample files that the maker tests share: the JPEG `telmora thumb` writes
// against the one exiftool extracts, and `convert --raw` failing cleanly on files without sensor data.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/Commands.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace telmora::host {

// `thumb --size 5000` writes byte for byte the image exiftool gives for tag (-b -TAG).
inline void expectThumbIsExiftoolImage(const std::string& file, const std::string& tag) {
    namespace t = telmora::testing;
    const std::string jpeg = ::testing::TempDir() + "/telmora_thumb_" + std::to_string(getpid()) + ".jpg";
    ASSERT_EQ(runCommand("thumb", {file, "-o", jpeg, "--size", "5000"}), 0);
    std::string theirs;
    ASSERT_TRUE(t::capture("exiftool -b -" + tag + " " + t::quoted(file), &theirs));
    const std::vector<uint8_t> bytes = t::fileBytes(jpeg);
    const std::string ours(bytes.begin(), bytes.end());
    EXPECT_EQ(ours.size(), theirs.size());
    EXPECT_TRUE(ours == theirs);
    std::filesystem::remove(jpeg);
}

// `convert --raw` of each file fails with status 1, names the file in its message and writes nothing.
inline void expectConvertFailsCleanly(const std::vector<std::filesystem::path>& files) {
    namespace fs = std::filesystem;
    const std::string dir = ::testing::TempDir() + "/telmora_convert_" + std::to_string(getpid());
    fs::create_directories(dir);
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        const std::string out = dir + "/out.tif";
        ::testing::internal::CaptureStderr();
        const int status = runCommand("convert", {"--overwrite", file.string(), "--raw", "-o", out});
        const std::string messages = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1);
        EXPECT_NE(messages.find(file.filename().string()), std::string::npos) << messages;
        EXPECT_FALSE(fs::exists(out));
    }
    fs::remove_all(dir);
}

}  // namespace telmora::host
