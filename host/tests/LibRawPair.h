#pragma once
// A real file rendered by `telmora convert --boost 0` and by LibRaw (`dcraw_emu -w -4 -T -o 1`: the
// camera's white balance, no noise reduction, linear sRGB), both read through their profiles to linear
// sRGB. The caller checks that dcraw_emu is installed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/LinearSRGB.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

namespace telmora::host {

struct LibRawPair {
    uint32_t width = 0, height = 0, theirWidth = 0, theirHeight = 0;
    std::vector<double> ours, theirs;  // interleaved linear sRGB
};

inline ::testing::AssertionResult renderWithLibRaw(const std::string& sample, LibRawPair* out) {
    namespace fs = std::filesystem;
    using telmora::testing::capture;
    using telmora::testing::quoted;
    const fs::path telmora = fs::path(TELMORA_BUILD_DIR) / "telmora";
    if (!fs::exists(telmora)) return ::testing::AssertionFailure() << telmora << " is not built";
    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-libraw-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path src = dir / "sample.dng";
    fs::copy_file(telmora::testing::samplesDir() / sample, src, fs::copy_options::overwrite_existing);
    std::string messages;
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (!capture(quoted(telmora.string()) + " convert --overwrite --boost 0 " + quoted(src.string()) + " -o " +
                     quoted((dir / "ours.tiff").string()) + " 2>&1",
                 &messages))
        result = ::testing::AssertionFailure() << "telmora convert: " << messages;
    else if (!capture("cd " + quoted(dir.string()) + " && dcraw_emu -w -4 -T -o 1 sample.dng 2>&1", &messages))
        result = ::testing::AssertionFailure() << "dcraw_emu: " << messages;
    else if (!telmora::testing::linearSRGBFromTiff(dir / "ours.tiff", &out->width, &out->height, &out->ours) ||
             !telmora::testing::linearSRGBFromTiff(dir / "sample.dng.tiff", &out->theirWidth, &out->theirHeight,
                                                   &out->theirs))
        result = ::testing::AssertionFailure() << "a render is no 16-bit RGB TIFF with a profile";
    fs::remove_all(dir);
    return result;
}

}  // namespace telmora::host
