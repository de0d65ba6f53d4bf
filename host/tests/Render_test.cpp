// The rendered road through the plug-in, as a host drives it: writer-made DNGs at the generic record's
// method, asked for as a whole and in rectangles.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/HostPlugin.h"
#include "host/tests/IccDescription.h"
#include "host/tests/RenderFixture.h"
#include "testing/rawkit/DngWriter.h"

namespace fs = std::filesystem;
using namespace telmora::host;
using namespace telmora::rawkit;

namespace {

// A smooth scene with a little texture, 14-bit values over a mosaic.
dngSpec_s sceneDng(uint32_t width, uint32_t height) {
    dngSpec_s s;
    s.width = width;
    s.height = height;
    s.bits = 16;
    s.whiteLevel = {16383};
    s.blackLevel = {256};
    s.samples.resize(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const double smooth = 0.5 + 0.3 * std::sin(x * 0.004) * std::cos(y * 0.003);
            const double texture = 0.02 * double((x * 7919u + y * 104729u) % 97u) / 97.0;
            const double site = (x % 2 == y % 2) ? 1.0 : (y % 2 == 0 ? 0.55 : 0.7);
            s.samples[size_t(y) * width + x] = uint16_t(256 + (smooth + texture) * site * 15000.0);
        }
    return s;
}

// Opens the DNG for rendered pixels at its record's best method.
class Render : public RenderFixture {
protected:
    bool open(const dngSpec_s& spec, const std::string& name, OpenedFile* opened, std::string* error) {
        return openDng(spec, name, nullptr, opened, error);
    }
};

uint16_t at(const HostImage& image, uint32_t x, uint32_t y, uint32_t c) {
    uint16_t v;
    std::memcpy(&v, image.pixels.data() + size_t(y) * image.bytesPerRow() + 6 * size_t(x) + 2 * c, 2);
    return v;
}

}  // namespace

// The default method renders 16-bit RGB of the crop's size in P3 D65.
TEST_F(Render, DefaultMethodRendersRGB16InP3) {
    dngSpec_s s = sceneDng(64, 48);
    s.defaultCropOrigin = {4, 2};
    s.defaultCropSize = {50, 40};
    OpenedFile opened;
    std::string error;
    ASSERT_TRUE(open(s, "crop.dng", &opened, &error)) << error;
    const imageProviderInfo_s& info = opened.handle->providerInfo();
    EXPECT_EQ(info.width, 50u);
    EXPECT_EQ(info.height, 40u);
    EXPECT_EQ(info.bitsPerComponent, 16u);
    ASSERT_TRUE(info.colorSpace);
    bk::Ref<bk::Data> icc = info.colorSpace->iccData();
    EXPECT_EQ(icc ? iccDescription(icc->bytes(), icc->length()) : "", "P3 D65");
    HostImage image;
    ASSERT_TRUE(consumeWholeImage(*opened.handle, 0, &image, &error)) << error;
    EXPECT_EQ(image.components, 3u);
    EXPECT_EQ(image.width, 50u);
    EXPECT_EQ(image.height, 40u);
}

// Rectangles of 512 x 512 give the bytes of one whole-image request, across the tiles' 2048-pixel
// borders, and no border shows: the differences across it are those of neighbouring pixels.
TEST_F(Render, RectanglesEqualTheWholeImageAndTileBordersDoNotShow) {
    const dngSpec_s s = sceneDng(2112, 2080);
    OpenedFile whole, pieces;
    std::string error;
    ASSERT_TRUE(open(s, "whole.dng", &whole, &error)) << error;
    ASSERT_TRUE(open(s, "pieces.dng", &pieces, &error)) << error;
    const uint32_t w = uint32_t(whole.handle->providerInfo().width), h = uint32_t(whole.handle->providerInfo().height);
    ASSERT_GT(w, 2048u);
    ASSERT_GT(h, 2048u);
    HostImage one;
    ASSERT_TRUE(consumeBlockSet(*whole.handle, SXRect::make(0, 0, w, h), dravik::Size{double(w), double(h)}, &one, &error))
        << error;
    size_t differing = 0;
    for (uint32_t y = 0; y < h; y += 512)
        for (uint32_t x = 0; x < w; x += 512) {
            const uint32_t rw = std::min(512u, w - x), rh = std::min(512u, h - y);
            HostImage piece;
            ASSERT_TRUE(consumeBlockSet(*pieces.handle, SXRect::make(x, y, rw, rh), dravik::Size{double(w), double(h)},
                                        &piece, &error))
                << error;
            for (uint32_t r = 0; r < rh; ++r)
                differing += std::memcmp(piece.pixels.data() + size_t(r) * piece.bytesPerRow(),
                                         one.pixels.data() + size_t(y + r) * one.bytesPerRow() + size_t(x) * 6,
                                         piece.bytesPerRow()) != 0;
        }
    EXPECT_EQ(differing, 0u) << "rows of rectangles differ from the whole image";

    // Mean |difference| of pixel pairs across the border at 2048 against the pairs beside it.
    auto meanAcrossColumns = [&](uint32_t left) {
        double sum = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t c = 0; c < 3; ++c) sum += std::abs(double(at(one, left + 1, y, c)) - at(one, left, y, c));
        return sum / (3.0 * h);
    };
    auto meanAcrossRows = [&](uint32_t top) {
        double sum = 0;
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < 3; ++c) sum += std::abs(double(at(one, x, top + 1, c)) - at(one, x, top, c));
        return sum / (3.0 * w);
    };
    const double border = meanAcrossColumns(2047), beside = (meanAcrossColumns(2045) + meanAcrossColumns(2049)) / 2;
    EXPECT_LE(border, 1.1 * beside) << "columns 2047 | 2048";
    const double borderRows = meanAcrossRows(2047), besideRows = (meanAcrossRows(2045) + meanAcrossRows(2049)) / 2;
    EXPECT_LE(borderRows, 1.1 * besideRows) << "rows 2047 | 2048";
}

// Sensor data that cannot be decoded fail the request instead of handing out undefined pixels.
TEST_F(Render, SamplesThatCannotBeDecodedFailTheRequest) {
    dngSpec_s s = sceneDng(64, 48);
    s.storedData.assign(100, 0x55);  // far shorter than 64 x 48 samples
    OpenedFile opened;
    std::string error;
    if (!open(s, "short.dng", &opened, &error)) SUCCEED() << "refused at open: " << error;
    else {
        HostImage image;
        EXPECT_FALSE(consumeWholeImage(*opened.handle, 0, &image, &error));
    }
}
