#pragma once
// LibRaw's decoding of a file as the reference for sample tests: its programs write a 16-bit TIFF next
// to their input, read back here. Needs libtiff in the test's link.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/Tiff16.h"
#include "testing/Tools.h"

namespace telmora::testing {

// tool: "unprocessed_raw -T" (raw CFA values) or "dcraw_emu -4 -o 0 -T" (linear output). It runs on a copy
// of the file in a folder of its own, removed afterwards; what it prints goes to *printed when given.
inline bool libRawOutput(const std::filesystem::path& sample, const std::string& tool, Tiff16& out,
                         std::string* printed = nullptr) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-libraw-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path copy = dir / sample.filename();
    fs::copy_file(sample, copy, fs::copy_options::overwrite_existing);
    std::string ignored;
    const bool ran = capture("cd " + quoted(dir.string()) + " && " + tool + " " + quoted(copy.filename().string()) +
                                 " 2>&1",
                             &ignored);
    const bool ok = ran && readTiff16(fs::path(copy.string() + ".tiff"), out);
    if (printed) *printed = ignored;
    fs::remove_all(dir);
    return ok;
}

}  // namespace telmora::testing
