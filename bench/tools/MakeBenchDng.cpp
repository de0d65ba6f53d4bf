// Writes the 24 MP DNGs the raw-road benchmark converts: a photograph-like 14-bit RGGB mosaic of 6000 x 4000
// stored as uncompressed 16-bit strips, uncompressed 256 x 256 tiles or lossless-JPEG 256 x 256 tiles.
// cmyg-strips writes the same mosaic as a four-colour (cyan, magenta, yellow, green) strip DNG, xtrans-strips
// the same light on the first X-Trans layout (6x6 CFAPattern, camera FUJIFILM X-Pro1) in strips.
// Usage: telmora_make_bench_dng strips|tiles|ljpeg-tiles|cmyg-strips|xtrans-strips OUT.dng
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/ljpeg/LosslessJpegEncoder.h"
#include "testing/rawkit/DngWriter.h"
#include "testing/scene/SyntheticScene.h"

using namespace telmora;

namespace {

constexpr uint32_t kWidth = 6000, kHeight = 4000, kTile = 256, kRowsPerStrip = 128;

// Smooth light with sensor noise, the green sites brighter than red and blue.
std::vector<uint16_t> mosaic(bool xtrans) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 24.0);
    std::vector<uint16_t> s(size_t(kWidth) * kHeight);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const bool green = xtrans ? testing::xtransChannel(testing::kXTransFirstCode, x, y) == 1 : ((x ^ y) & 1) != 0;
            const double light = 0.25 + 0.2 * std::sin(x * 0.003) * std::cos(y * 0.004);
            const double v = 512 + 15000 * light * (green ? 1.0 : 0.6) + noise(rng);
            s[size_t(y) * kWidth + x] = uint16_t(std::clamp(v, 0.0, 16383.0));
        }
    return s;
}

// One lossless JPEG per tile, two components side by side as cameras write CFA rows; edge tiles padded
// by repeating their last column and row.
std::vector<std::vector<uint8_t>> losslessJpegTiles(const std::vector<uint16_t>& samples) {
    std::vector<std::vector<uint8_t>> tiles;
    ljpeg::EncodeOptions o;
    o.width = kTile / 2;
    o.height = kTile;
    o.components = 2;
    o.precision = 14;
    o.predictor = 1;
    std::vector<uint16_t> tile(size_t(kTile) * kTile);
    for (uint32_t ty = 0; ty < kHeight; ty += kTile)
        for (uint32_t tx = 0; tx < kWidth; tx += kTile) {
            for (uint32_t y = 0; y < kTile; ++y)
                for (uint32_t x = 0; x < kTile; ++x)
                    tile[size_t(y) * kTile + x] =
                        samples[size_t(std::min(ty + y, kHeight - 1)) * kWidth + std::min(tx + x, kWidth - 1)];
            tiles.push_back(ljpeg::encodeLosslessJpeg(tile, o));
        }
    return tiles;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc == 3 ? argv[1] : "";
    if (kind != "strips" && kind != "tiles" && kind != "ljpeg-tiles" && kind != "cmyg-strips" &&
        kind != "xtrans-strips") {
        std::fprintf(stderr, "usage: %s strips|tiles|ljpeg-tiles|cmyg-strips|xtrans-strips OUT.dng\n", argv[0]);
        return 2;
    }
    rawkit::dngSpec_s spec;
    spec.make = "Telmora";
    spec.model = "Bench";
    spec.uniqueCameraModel = std::string("Telmora Bench");
    spec.width = kWidth;
    spec.height = kHeight;
    spec.bits = 16;
    const bool xtrans = kind == "xtrans-strips";
    spec.samples = mosaic(xtrans);
    if (xtrans) {
        spec.make = "FUJIFILM";
        spec.model = "X-Pro1";
        spec.uniqueCameraModel = std::string("FUJIFILM X-Pro1");
        const auto pattern = testing::xtransPattern(testing::kXTransFirstCode);
        spec.cfaPattern.assign(pattern.begin(), pattern.end());
        spec.cfaRepeat = {6, 6};
    }
    spec.blackLevel = {512};
    spec.whiteLevel = {16383};
    if (kind == "strips" || kind == "cmyg-strips" || xtrans) spec.rowsPerStrip = kRowsPerStrip;
    if (kind == "cmyg-strips") {
        spec.planes = 4;
        spec.writeCfaPlaneColor = true;
        spec.cfaPattern = {0, 1, 2, 3};
        spec.colorMatrix1 = {0.8, -0.2, -0.1, -0.4, 1.2, 0.2, -0.1, 0.2, 0.6, 0.3, 0.4, 0.3};
        spec.asShotNeutral = {0.5, 1.0, 0.7, 0.9};
    }
    if (kind == "tiles") spec.tileWidth = spec.tileLength = kTile;
    rawkit::CTiffFile file = rawkit::makeDng(spec);
    if (kind == "ljpeg-tiles") {
        rawkit::IfdPtr raw = rawkit::rawIfdOf(file, spec);
        raw->remove(rawkit::tag::StripOffsets).remove(rawkit::tag::StripByteCounts).remove(rawkit::tag::RowsPerStrip);
        raw->tileImage(kWidth, kHeight, {14}, 7, 32803, losslessJpegTiles(spec.samples), kTile, kTile);
    }
    file.writeTo(argv[2]);
    return 0;
}
