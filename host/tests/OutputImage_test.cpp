// The rendered image turned for each orientation and scaled to a long side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/OutputImage.h"

using namespace telmora::host;

namespace {

// An image of zeros.
HostImage blank(uint32_t width, uint32_t height, uint32_t bits, uint32_t components) {
    // The dimensions, depth and components are set first because bytesPerRow() takes no arguments
    // and depends on them.
    HostImage image;
    image.width = width;
    image.height = height;
    image.bitsPerComponent = bits;
    image.components = components;
    image.pixels.assign(image.bytesPerRow() * height, 0);
    return image;
}

// A gray 16-bit image of the values, rows of width.
HostImage gray16(uint32_t width, const std::vector<uint16_t>& values) {
    // The height follows from the number of values, so that number must be a multiple of width: 6
    // values in rows of 3 give 2 rows. The copy takes as many bytes as the image holds.
    HostImage image = blank(width, static_cast<uint32_t>(values.size() / width), 16, 1);
    std::memcpy(image.pixels.data(), values.data(), image.pixels.size());
    return image;
}

// The reverse of gray16, for 16-bit images only. Colour samples come out interleaved, in the order
// they are stored.
std::vector<uint16_t> values(const HostImage& image) {
    std::vector<uint16_t> out(image.pixels.size() / 2);
    std::memcpy(out.data(), image.pixels.data(), out.size() * 2);
    return out;
}

}  // namespace

// The stored image
//   1 2 3
//   4 5 6
// as it is seen for each orientation.
TEST(OutputImage, OrientationsTurnAsTheTagSays) {
    const HostImage stored = gray16(3, {1, 2, 3, 4, 5, 6});
    struct Case {
        // 0 and 9 lie outside the tag's range of 1 to 8 and must leave the image as stored, like
        // 1.
        uint16_t orientation;
        uint32_t width;
        // Read row by row. For orientation 6, a quarter turn clockwise, the left column 1 4 read
        // from the bottom becomes the first row, 4 1, then come 5 2 and 6 3.
        std::vector<uint16_t> seen;
    } cases[] = {
        {0, 3, {1, 2, 3, 4, 5, 6}}, {1, 3, {1, 2, 3, 4, 5, 6}}, {2, 3, {3, 2, 1, 6, 5, 4}}, {3, 3, {6, 5, 4, 3, 2, 1}},
        {4, 3, {4, 5, 6, 1, 2, 3}}, {5, 2, {1, 4, 2, 5, 3, 6}}, {6, 2, {4, 1, 5, 2, 6, 3}}, {7, 2, {6, 3, 5, 2, 4, 1}},
        {8, 2, {3, 6, 2, 5, 1, 4}}, {9, 3, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        const HostImage seen = orientedImage(stored, c.orientation);
        EXPECT_EQ(seen.width, c.width);
        // The six pixels are only rearranged, so the height follows from the width: 3 gives 2 and
        // 2 gives 3.
        EXPECT_EQ(seen.height, 6 / c.width);
        EXPECT_EQ(values(seen), c.seen);
    }
}

TEST(OutputImage, RgbPixelsMoveWhole) {
    HostImage rgb = blank(2, 1, 8, 3);
    rgb.pixels = {1, 2, 3, 4, 5, 6};
    // The quarter turn makes the row a column with the left pixel on top, so the bytes stay in the
    // same order and only the dimensions swap.
    const HostImage seen = orientedImage(rgb, 6);
    EXPECT_EQ(seen.width, 1u);
    EXPECT_EQ(seen.height, 2u);
    EXPECT_EQ(seen.pixels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    // Mirroring swaps the two pixels but not the channels inside them; reversing single bytes
    // would give 6 5 4 3 2 1.
    EXPECT_EQ(orientedImage(rgb, 2).pixels, (std::vector<uint8_t>{4, 5, 6, 1, 2, 3}));
}

// Long side exactly as asked, the short one in proportion, 16 bits kept; flat areas keep their value
// and the ends of a full-range step stay at the ends (no wrap past white or black).
TEST(OutputImage, ResizingKeepsDepthAndLevels) {
    struct Case {
        // The short side is rounded: 200 x 100 / 300 is 66.7 and gives 67. The third case
        // enlarges, 48 x 500 / 64 = 375, and in the last one 1 x 20 / 80 = 0.25 must still give
        // one row.
        uint32_t width, height, longSide, outWidth, outHeight;
    } cases[] = {{300, 200, 100, 100, 67}, {200, 300, 100, 67, 100}, {64, 48, 500, 500, 375}, {80, 1, 20, 20, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " to " + std::to_string(c.longSide));
        std::vector<uint16_t> v(size_t(c.width) * c.height);
        // The left half of each row is black and the right half white. A resampling filter that
        // overshoots at such an edge would leave the 16-bit range, and without clamping it would
        // wrap to the opposite end.
        for (size_t i = 0; i < v.size(); ++i) v[i] = (i % c.width) < c.width / 2 ? 0 : 65535;
        HostImage step = gray16(c.width, v);
        HostImage out;
        std::string error;
        ASSERT_TRUE(resizedImage(step, c.longSide, &out, &error)) << error;
        EXPECT_EQ(out.width, c.outWidth);
        EXPECT_EQ(out.height, c.outHeight);
        EXPECT_EQ(out.bitsPerComponent, 16u);
        const std::vector<uint16_t> got = values(out);
        // Checked with ASSERT because the loop below indexes got by the output's width and height.
        ASSERT_EQ(got.size(), size_t(out.width) * out.height);
        for (uint32_t y = 0; y < out.height; ++y) {
            EXPECT_LE(got[size_t(y) * out.width], 2u);
            EXPECT_GE(got[size_t(y) * out.width + out.width - 1], 65533u);
        }
    }
    HostImage flat = gray16(90, std::vector<uint16_t>(90 * 60, 40000));
    HostImage out;
    std::string error;
    ASSERT_TRUE(resizedImage(flat, 50, &out, &error)) << error;
    for (uint16_t v : values(out)) EXPECT_NEAR(v, 40000, 2);
}

TEST(OutputImage, ResizingKeepsTheChannelsApart) {
    HostImage rgb = blank(40, 20, 16, 3);
    const uint16_t colour[3] = {1000, 30000, 60000};
    // A pixel is three 16-bit samples, so pixel i starts at byte i * 6.
    for (size_t i = 0; i < size_t(40) * 20; ++i) std::memcpy(rgb.pixels.data() + i * 6, colour, 6);
    HostImage out;
    std::string error;
    ASSERT_TRUE(resizedImage(rgb, 10, &out, &error)) << error;
    ASSERT_EQ(out.width, 10u);
    ASSERT_EQ(out.height, 5u);
    const std::vector<uint16_t> got = values(out);
    // The samples are interleaved, so i % 3 is the channel. The three levels lie far apart, so
    // mixing neighbouring channels would miss the tolerance of 2 by thousands.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], colour[i % 3], 2) << i;
}
