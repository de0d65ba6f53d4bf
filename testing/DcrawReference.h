#pragma once
// dcraw's decoding of a file made in a test as the reference: the loader `raw-identify -u -f` names for it
// and the frame `dcraw -D -4 -T` writes, compared with the samples a decoder gave for the stored image.
// Needs libtiff in the test's link.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/LibRawOutput.h"
#include "testing/Tools.h"

namespace telmora::testing {

struct dcrawOutput_s {
    std::string loader;  // "sony_arw2_load_raw()" and the like; empty when raw-identify names none
    Tiff16 frame;
};

// Writes bytes to a scratch file named after tag, runs both programs (raw-identify only with identify) and
// reads dcraw's TIFF; false when dcraw wrote no image.
inline bool dcrawReference(const std::vector<uint8_t>& bytes, const std::string& tag, dcrawOutput_s& out,
                           bool identify = true) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-" + tag + "-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "body.raw", tiff = dir / "out.tiff";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::string ignored;
    if (identify) {
        std::string names;
        capture("raw-identify -u -f " + quoted(file.string()) + " 2>&1", &names);
        std::smatch m;
        if (std::regex_search(names, m, std::regex("\t([a-z0-9_]+\\(\\))\t"))) out.loader = m[1];
    }
    capture("dcraw -D -4 -T -c " + quoted(file.string()) + " > " + quoted(tiff.string()) + " 2>/dev/null", &ignored);
    const bool read = readTiff16(tiff, out.frame);
    fs::remove_all(dir);
    return read;
}

// Samples of dcraw's frame that differ from ours (width x height, row by row) shifted right by shift, over
// the frame's columns and the rows both have: dcraw's frame is the stored image's top left part.
inline size_t differencesFromDcraw(const Tiff16& t, const std::vector<uint16_t>& ours, uint32_t width, uint32_t height,
                                   uint32_t shift = 0) {
    size_t differences = 0;
    for (uint32_t y = 0; y < std::min(t.height, height); ++y)
        for (uint32_t x = 0; x < std::min(t.width, width); ++x)
            differences += t.samples[size_t(y) * t.width + x] != ours[size_t(y) * width + x] >> shift;
    return differences;
}

}  // namespace telmora::testing

// Checks a decoded frame of a writer-made file against dcraw: the loader raw-identify names and no sample
// of dcraw's frame (the stored image's top left part, shifted right by shift) differing from ours. Skips
// the test when a tool is missing.
#define TELMORA_EXPECT_EQUALS_DCRAW(bytes_, tag_, loader_, ours_, width_, height_)                                  \
    do {                                                                                                       \
        if (!::telmora::testing::haveTool("dcraw") || !::telmora::testing::haveTool("raw-identify"))           \
            GTEST_SKIP() << "dcraw or raw-identify is not installed";                                          \
        ::telmora::testing::dcrawOutput_s dcraw_;                                                              \
        ASSERT_TRUE(::telmora::testing::dcrawReference(bytes_, tag_, dcraw_)) << "dcraw wrote no image";         \
        EXPECT_EQ(dcraw_.loader, loader_);                                                                      \
        ASSERT_GT(dcraw_.frame.width, 0u);                                                                     \
        ASSERT_LE(dcraw_.frame.width, width_);                                                                  \
        ASSERT_LE(dcraw_.frame.height, height_);                                                                \
        EXPECT_EQ(::telmora::testing::differencesFromDcraw(dcraw_.frame, ours_, width_, height_), 0u);            \
    } while (0)
