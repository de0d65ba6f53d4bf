// A writer-made FinePix S5Pro file (two frames of the wide Super CCD layout) through the telmora command
// and the shipped camera record: the version-2 Super CCD engine renders it at the record's method.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/tests/RecordBundles.h"
#include "testing/Tiff16.h"
#include "testing/rawkit/RafWriter.h"
#include "testing/rawkit/SensorLayouts.h"

namespace fs = std::filesystem;
using namespace telmora::rawkit;

TEST(SuperCCDConvert, TheS5ProRecordRendersAWriterMadeFile) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-superccd-convert-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const uint32_t w = 336, h = 160;
    rafFile_s f;
    f.model = "FinePix S5Pro";
    f.records = {rafShorts(raf::SensorSize, {uint16_t(h), uint16_t(w)}),
                 rafShorts(raf::ActiveSize, {uint16_t(h - 4), uint16_t(w - 64)}), rafShorts(raf::Layout, {0x0102, 0x0100})};
    for (uint32_t seed : {7u, 8u}) {
        rafBlock_s b;
        b.tiff = false;
        b.data = packFujiSuperCCD(photoMosaic(w, h, 14, seed), f.tiffOrder);
        f.blocks.push_back(b);
    }
    const fs::path in = dir / "s5pro.raf", out = dir / "s5pro.tiff";
    const std::vector<uint8_t> bytes = writeRaf(f);
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::string messages;
    ASSERT_TRUE(telmora::host::RecordBundles::convertWithBundle(fs::path(TELMORA_BUILD_DIR) / "Telmora.bundle", in, out,
                                                                "", &messages))
        << messages;
    telmora::testing::Tiff16 t;
    ASSERT_TRUE(telmora::testing::readTiff16(out, t));
    EXPECT_EQ(t.channels, 3u);
    ASSERT_GT(t.width, 16u);
    ASSERT_GT(t.height, 16u);
    // Lit, and not one flat value: the scene's light and shade come through.
    size_t zeros = 0;
    uint16_t lowest = 65535, highest = 0;
    for (uint16_t v : t.samples) {
        zeros += v == 0;
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    EXPECT_LT(zeros, t.samples.size() / 20);
    EXPECT_GT(int(highest) - int(lowest), 4000);
    fs::remove_all(dir);
}
