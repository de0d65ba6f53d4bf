// Real DNGs at every method they offer: the size the host is told is the size of the pixels delivered,
// methods 6 and later deliver the DefaultCrop (as exiftool reads it), the earlier methods their own crops
// of the active area, and no method leaves a dark or garbage band at the border.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/HostPlugin.h"
#include "host/tests/BorderMeans.h"
#include "host/tests/LoadBundle.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

using namespace telmora::host;
using telmora::testing::capture;
using telmora::testing::haveTool;
using telmora::testing::quoted;

TEST(MethodSizesSamples, EveryOfferedMethodDeliversItsCropWithRealBorders) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(haveTool("exiftool")) << "exiftool is needed to read the DefaultCrop";
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    struct Size {
        const char* method;
        uint32_t width, height;  // 0: the method is not offered for the file
    };
    const struct Case {
        const char* file;
        uint32_t cropWidth, cropHeight;  // the DefaultCrop, which here covers the whole active area
        std::vector<Size> sizes;
    } cases[] = {
        // Methods 0 to 2 keep the interpolator's margin of 8 inside the active area (width to a multiple of 4),
        // 3 to 5 two samples on each side; from 6 on the DefaultCrop itself.
        {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", 1734, 1156,
         {{"0", 1716, 1140}, {"1", 1716, 1140}, {"2", 1716, 1140}, {"3", 1730, 1152}, {"4", 1730, 1152},
          {"5", 1730, 1152}, {"6", 1734, 1156}, {"7", 1734, 1156}, {"8", 1734, 1156}, {"6.dng", 1734, 1156},
          {"7.dng", 1734, 1156}}},
        // Linear data have no method 2.
        {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", 1224, 816,
         {{"0", 1208, 800}, {"1", 1208, 800}, {"2", 0, 0}, {"3", 1220, 812}, {"4", 1220, 812}, {"5", 1220, 812},
          {"6", 1224, 816}, {"7", 1224, 816}, {"8", 1224, 816}, {"6.dng", 1224, 816}, {"7.dng", 1224, 816}}},
    };
    for (const Case& c : cases) {
        const std::string path = (telmora::testing::samplesDir() / c.file).string();
        std::string crop;
        ASSERT_TRUE(capture("exiftool -s -s -s -DefaultCropSize " + quoted(path), &crop)) << c.file;
        unsigned cw = 0, ch = 0;
        ASSERT_EQ(std::sscanf(crop.c_str(), "%u %u", &cw, &ch), 2) << crop;
        EXPECT_EQ(cw, c.cropWidth) << c.file;
        EXPECT_EQ(ch, c.cropHeight) << c.file;
        for (const Size& s : c.sizes) {
            SCOPED_TRACE(std::string(c.file) + ", method " + s.method);
            bk::Ref<bk::MutableDictionary> options = bk::MutableDictionary::create();
            options->setValue(kSXImageSourceShouldUseMethodVersion, bk::String::create(s.method));
            OpenedFile opened;
            const bool opens = openFile(plugin, path, options.get(), RequestKind::FullImage, 0, &opened, &error);
            HostImage image;
            if (s.width == 0) {
                EXPECT_FALSE(opens && consumeWholeImage(*opened.handle, 0, &image, &error)) << "rendered";
                continue;
            }
            ASSERT_TRUE(opens) << error;
            const imageProviderInfo_s& info = opened.handle->providerInfo();
            EXPECT_EQ(uint32_t(info.width), s.width);
            EXPECT_EQ(uint32_t(info.height), s.height);
            ASSERT_TRUE(consumeWholeImage(*opened.handle, 0, &image, &error)) << error;
            ASSERT_EQ(image.components, 3u);
            ASSERT_EQ(image.bitsPerComponent, 16u);
            EXPECT_EQ(image.width, s.width);
            EXPECT_EQ(image.height, s.height);
            if (image.width < 8 || image.height < 8) continue;
            // The scene varies across the border, but far less than a band of black or stray samples would.
            for (const BorderMean& b : borderMeans(image)) {
                EXPECT_GT(b.inner, 500.0) << b.side << " channel " << b.channel;
                EXPECT_NEAR(b.outer, b.inner, 0.15 * b.inner) << b.side << " channel " << b.channel;
            }
        }
    }
}
