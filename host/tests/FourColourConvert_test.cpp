// A writer-made four-colour DNG (cyan, magenta, yellow and green planes) through the telmora command at
// method 0, under a test record for its camera that offers that method and gives the four channels: the
// four-channel interpolator renders it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/tests/RecordBundles.h"
#include "testing/CameraRecord.h"
#include "testing/Tiff16.h"
#include "testing/rawkit/DngWriter.h"

namespace fs = std::filesystem;
using namespace telmora::host;
using namespace telmora::rawkit;

namespace {

constexpr uint32_t kW = 96, kH = 64;

dngSpec_s cmygDng() {
    dngSpec_s s;
    s.uniqueCameraModel = std::string("Rawkit CMYG Camera");
    s.width = kW;
    s.height = kH;
    s.planes = 4;
    s.writeCfaPlaneColor = true;
    s.cfaPlaneColor = {3, 4, 5, 1};  // cyan, magenta, yellow, green
    s.cfaPattern = {1, 4, 3, 5};     // G M over C Y
    s.colorMatrix1 = {0.9, 0.3, -0.2, 0.2, 0.5, 0.4, 0.8, 0.6, -0.3, 0.4, 0.9, -0.1};  // four rows
    s.asShotNeutral = {0.6, 0.7, 0.9, 1.0};
    s.whiteLevel = {16383};
    // A smooth ramp with a bright square: every plane sees light, none is clipped.
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const bool square = x >= 32 && x < 64 && y >= 16 && y < 48;
            s.samples.push_back(uint16_t(1200 + 60 * x + 40 * y + (square ? 3000 : 0)));
        }
    return s;
}

}  // namespace

TEST(FourColourConvert, MethodZeroRendersUnderARecordWithFourChannels) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-cmyg-convert-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    bk::Ref<bk::Dictionary> plugin = bk::Dictionary::create({{"channelCount", bk::String::create("4").get()}});
    RecordBundles bundles;
    std::string error;
    if (!bundles.make(dir, {{"dng.adobe.RawkitCMYGCamera",
                             telmora::testing::cameraRecord({"0"}, "CRawImageAdobeDNG", nullptr, plugin.get())}},
                      &error)) {
        fs::remove_all(dir);
        GTEST_SKIP() << error;
    }
    const fs::path in = dir / "cmyg.dng", out = dir / "cmyg.tiff";
    const std::vector<uint8_t> bytes = makeDng(cmygDng()).bytes();
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::string messages;
    ASSERT_TRUE(bundles.convert(in, out, "--method 0", &messages)) << messages;
    telmora::testing::Tiff16 t;
    ASSERT_TRUE(telmora::testing::readTiff16(out, t));
    EXPECT_EQ(t.channels, 3u);
    EXPECT_GT(t.width, kW / 2);
    EXPECT_GT(t.height, kH / 2);
    // Rendered light: few black samples, and the bright square brighter than the ramp beside it.
    size_t zeros = 0;
    for (uint16_t v : t.samples) zeros += v == 0;
    EXPECT_LT(zeros, t.samples.size() / 20);
    auto luma = [&](uint32_t x, uint32_t y) {
        const size_t i = (size_t(y) * t.width + x) * 3;
        return double(t.samples[i]) + t.samples[i + 1] + t.samples[i + 2];
    };
    const uint32_t cx = t.width / 2, cy = t.height / 2;
    EXPECT_GT(luma(cx, cy), luma(4, cy) * 1.05);
    fs::remove_all(dir);
}
