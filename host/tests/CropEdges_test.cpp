// Crops that reach the edge of the active area: every method the generic record offers renders real
// pixels up to the crop's border, whether the sensor has masked samples outside the active area or none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/HostPlugin.h"
#include "host/tests/BorderMeans.h"
#include "host/tests/RenderFixture.h"
#include "testing/rawkit/DngWriter.h"

using namespace telmora::host;
using namespace telmora::rawkit;

namespace {

constexpr uint16_t kBlack = 256;

// A grey (the as-shot neutral on the R G / G B mosaic) on a gentle slope with a little texture. Samples
// outside active (top, left, bottom, right) sit at the black level, as a sensor's covered photosites do.
dngSpec_s slopeDng(uint32_t width, uint32_t height, std::vector<uint32_t> active) {
    dngSpec_s s;
    s.width = width;
    s.height = height;
    s.whiteLevel = {16383};
    s.blackLevel = {kBlack};
    s.activeArea = active;
    const uint32_t top = active.empty() ? 0 : active[0], left = active.empty() ? 0 : active[1];
    const uint32_t bottom = active.empty() ? height : active[2], right = active.empty() ? width : active[3];
    s.samples.assign(size_t(width) * height, kBlack);
    for (uint32_t y = top; y < bottom; ++y)
        for (uint32_t x = left; x < right; ++x) {
            const double slope = 0.35 + 0.15 * double(x - left) / width + 0.1 * double(y - top) / height;
            const double texture = 0.01 * double((x * 7919u + y * 104729u) % 13u) / 13.0;
            const double site = s.asShotNeutral[s.cfaPattern[(y % 2) * 2 + x % 2]];
            s.samples[size_t(y) * width + x] = uint16_t(kBlack + (slope + texture) * site * 16000.0);
        }
    return s;
}

}  // namespace

class CropEdges : public RenderFixture {};

// The outermost rows and columns against the rows and columns three in: within 2 % per channel (the slope
// moves a fraction of that across three pixels), where a dark or garbage band would miss by far more.
TEST_F(CropEdges, OuterRowsAndColumnsAreRealAtEveryMethod) {
    auto cropped = [](dngSpec_s s, std::vector<uint32_t> origin, std::vector<uint32_t> size) {
        s.defaultCropOrigin = std::move(origin);
        s.defaultCropSize = std::move(size);
        return s;
    };
    const struct Case {
        const char* what;
        dngSpec_s spec;
        uint32_t cropWidth, cropHeight;  // the DefaultCrop that methods 6 and later deliver
    } cases[] = {
        {"no crop, no masked area", slopeDng(160, 120, {}), 160, 120},
        {"crop the whole active area inside masked samples",
         cropped(slopeDng(176, 132, {8, 12, 128, 172}), {0, 0}, {160, 120}), 160, 120},
        {"crop touching the top and right edges", cropped(slopeDng(160, 120, {}), {2, 0}, {158, 118}), 158, 118},
    };
    for (const Case& c : cases) {
        for (const char* method : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "6.dng", "7.dng"}) {
            SCOPED_TRACE(std::string(c.what) + ", method " + method);
            bk::Ref<bk::MutableDictionary> options = bk::MutableDictionary::create();
            options->setValue(kSXImageSourceShouldUseMethodVersion, bk::String::create(method));
            OpenedFile opened;
            std::string error;
            ASSERT_TRUE(openDng(c.spec, "edges.dng", options.get(), &opened, &error)) << error;
            const imageProviderInfo_s& info = opened.handle->providerInfo();
            HostImage image;
            ASSERT_TRUE(consumeWholeImage(*opened.handle, 0, &image, &error)) << error;
            ASSERT_EQ(image.components, 3u);
            ASSERT_EQ(image.bitsPerComponent, 16u);
            EXPECT_EQ(image.width, uint32_t(info.width));
            EXPECT_EQ(image.height, uint32_t(info.height));
            if (method[0] >= '6') {
                EXPECT_EQ(image.width, c.cropWidth);
                EXPECT_EQ(image.height, c.cropHeight);
            }
            ASSERT_GT(image.width, 8u);
            ASSERT_GT(image.height, 8u);
            for (const BorderMean& b : borderMeans(image)) {
                EXPECT_GT(b.inner, 1000.0) << b.side << " channel " << b.channel;
                EXPECT_NEAR(b.outer, b.inner, 0.02 * b.inner) << b.side << " channel " << b.channel;
            }
        }
    }
}
