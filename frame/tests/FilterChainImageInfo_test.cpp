// The filter-chain image in the block callbacks' info dictionary: a host that asks for level "3" at a
// method of the filter chain finds it under "FLImage" and renders the same pixels as the plug-in's
// blocks, also while it asks for blocks and after it gave the callbacks back; other levels carry it only
// when wrapping is switched on.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "color/BuiltInColorSpaces.h"
#include "frame/BlockSetCallbacks.h"
#include "frame/tests/FrameTestUtil.h"
#include "platform/fluxel/FLContext.h"

using namespace frametest;

namespace {

// TELMORA_ENABLE_FLIMAGE_WRAPPING set while the object lives.
class CScopedWrapping {
public:
    explicit CScopedWrapping(bool on) : mOn(on) {
        if (on) setenv("TELMORA_ENABLE_FLIMAGE_WRAPPING", "1", 1);
    }
    ~CScopedWrapping() {
        if (mOn) unsetenv("TELMORA_ENABLE_FLIMAGE_WRAPPING");
    }
    CScopedWrapping(const CScopedWrapping&) = delete;
    CScopedWrapping& operator=(const CScopedWrapping&) = delete;

private:
    bool mOn;
};

dngSpec_s sceneDng() {
    dngSpec_s s;
    s.width = 1044;  // the active area spans two provider tiles
    s.height = 30;
    s.bits = 16;
    s.whiteLevel = {16383};
    s.blackLevel = {256};
    s.activeArea = {2, 2, 30, 1044};
    s.samples.resize(size_t(s.width) * s.height);
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) {
            const double smooth = 0.5 + 0.3 * std::sin(x * 0.03) * std::cos(y * 0.2);
            const double texture = 0.05 * double((x * 7919u + y * 104729u) % 97u) / 97.0;
            s.samples[size_t(y) * s.width + x] = uint16_t(256 + (smooth + texture) * 14000.0);
        }
    return s;
}

bk::Ref<bk::Dictionary> requestOptions(const char* method, const char* level) {
    bk::Ref<bk::String> m = bk::String::create(method), l = bk::String::create(level);
    return bk::Dictionary::create({{kSXImageSourceShouldUseMethodVersion, m.get()}, {kSXImageSourceShouldExtendRaw, l.get()}});
}

const FLImage* infoImage(const HostPluginHandle& handle) {
    const bk::Dictionary* info = handle.blockSetInfo();
    return info ? flAs<FLImage>(info->get("FLImage")) : nullptr;
}

// The image rendered as the gray blocks of level "3" are.
std::vector<uint8_t> renderGray(const FLImage* image, uint32_t width, uint32_t height) {
    bk::Ref<FLContext> context = FLContext::contextWithOptions(nullptr);
    std::vector<uint8_t> gray(size_t(width) * height * 2);
    if (!context->render(image, gray.data(), width * 2u, FLRect::make(0, 0, width, height), kFLFormatL16,
                         calibratedGrayColorSpace()))
        return {};
    return gray;
}

using FilterChainImageInfo = FrameTest;

TEST_F(FilterChainImageInfo, LevelThreeImageRendersAsTheBlocksAndOutlivesTheCallbacks) {
    const dngSpec_s spec = sceneDng();
    const std::vector<uint8_t> file = makeDng(spec).bytes();
    bk::Ref<bk::Dictionary> options = requestOptions("6", "3");
    Opened o = open(file, options.get());
    ASSERT_TRUE(o.accepted);
    const imageProviderInfo_s& info = o.handle->providerInfo();
    ASSERT_EQ(info.bitsPerPixel, 16u);
    bk::Ref<FLImage> image = bk::retained(const_cast<FLImage*>(infoImage(*o.handle)));
    ASSERT_TRUE(image);
    const uint32_t width = uint32_t(info.width), height = uint32_t(info.height);
    EXPECT_EQ(image->extent().width, double(width));
    EXPECT_EQ(image->extent().height, double(height));

    // The host renders the image on one thread while it asks for the plug-in's blocks on another.
    std::vector<uint8_t> rendered;
    std::thread renderer([&] {
        bk::AutoreleasePool values;
        CScopedAutoreleasePool objects;
        rendered = renderGray(image.get(), width, height);
    });
    HostImage blocks;
    std::string error;
    const bool consumed = consumeWholeImage(*o.handle, 0, &blocks, &error);
    renderer.join();
    ASSERT_TRUE(consumed) << error;
    EXPECT_EQ(rendered, blocks.pixels);

    // The samples of the active area, so that both roads are not equally wrong.
    std::vector<uint16_t> active;
    for (uint32_t y = 2; y < spec.height; ++y)
        active.insert(active.end(), spec.samples.begin() + long(size_t(y) * spec.width + 2),
                      spec.samples.begin() + long(size_t(y + 1) * spec.width));
    EXPECT_EQ(samplesOf(blocks), active);

    // The host keeps the image after it gave the callbacks back and the plug-in object is gone.
    {
        CScopedAutoreleasePool released;
        o.handle->releaseBlockProc();
    }
    o.handle.reset();
    EXPECT_EQ(renderGray(image.get(), width, height), rendered);
}

TEST_F(FilterChainImageInfo, WhereTheImageIsCarried) {
    const std::vector<uint8_t> file = makeDng(sceneDng()).bytes();
    // Linear data render from their samples at every level (no reconstruction to set up).
    dngSpec_s linearSpec;
    linearSpec.linearRaw = true;
    linearSpec.width = 24;
    linearSpec.height = 16;
    const std::vector<uint8_t> linear = makeDng(linearSpec).bytes();
    struct Case {
        const char* what;
        const std::vector<uint8_t>& file;
        const char* method;
        const char* level;
        bool wrapping;
        bool carried;
    } cases[] = {
        {"level 3, method 6", file, "6", "3", false, true},
        {"level 1, method 6", file, "6", "1", false, false},
        {"level 1, method 3 (no filter chain), wrapping", file, "3", "1", true, false},
        {"linear, level 1, method 6", linear, "6", "1", false, false},
        {"linear, level 1, method 6, wrapping", linear, "6", "1", true, true},
        {"linear, level 0, method 6, wrapping", linear, "6", "0", true, true},
    };
    offered = cameraRecord({"6", "3"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CScopedWrapping wrapping(c.wrapping);
        bk::Ref<bk::Dictionary> options = requestOptions(c.method, c.level);
        Opened o = open(c.file, options.get());
        ASSERT_TRUE(o.accepted);
        ASSERT_TRUE(o.handle->blockSetInfo());
        EXPECT_EQ(infoImage(*o.handle) != nullptr, c.carried);
    }
    // The preview road carries none, also with wrapping.
    CScopedWrapping wrapping(true);
    Opened preview = open(file, nullptr, true);
    ASSERT_TRUE(preview.accepted);
    ASSERT_TRUE(preview.handle->blockSetInfo());
    EXPECT_EQ(infoImage(*preview.handle), nullptr);
}

}  // namespace
