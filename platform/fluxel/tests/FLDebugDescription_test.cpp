#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fluxel/FLImage.h"

namespace {

FLImageRef source(size_t w, size_t h) {
    auto px = std::make_shared<std::vector<float>>(4 * w * h, 0.5f);
    return FLImage::overBytes(px->data(), px->size() * 4, 16 * w, w, h, kFLFormatRGBAf, nullptr, px);
}

FLImageRef tree() {
    FLImageRef a = source(8, 4), b = source(8, 4);
    FLImageRef blend = FLImage::perPixel([](const FLPixelRowArgs&) {}, {a, b}, kFLFormatRGBAh, nullptr, false, "blend");
    return blend->cropped(FLRect{0, 0, 4, 2});
}

}  // namespace

// One line per node, inputs under their node; two trees built alike read alike (no addresses).
TEST(FLDebugDescription, ShowsTheTreeWithoutAddresses) {
    const std::string text = tree()->debugDescription();
    EXPECT_EQ(text, tree()->debugDescription());
    EXPECT_EQ(text.find("0x"), std::string::npos) << text;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    ASSERT_GE(lines.size(), 4u) << text;
    EXPECT_NE(lines[0].rfind(" ", 0), 0u) << "the root is not indented: " << text;
    size_t blendLine = 0;
    while (blendLine < lines.size() && lines[blendLine].find("blend") == std::string::npos) ++blendLine;
    ASSERT_LT(blendLine, lines.size()) << text;
    EXPECT_NE(lines[blendLine].find("extent [0 0 8 4] RGBAh"), std::string::npos) << text;
    // Its two sources follow, one level deeper.
    const size_t indent = lines[blendLine].find_first_not_of(' ');
    ASSERT_EQ(lines.size(), blendLine + 3) << text;
    for (size_t i = blendLine + 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find_first_not_of(' '), indent + 2) << text;
        EXPECT_NE(lines[i].find("RGBAf"), std::string::npos) << text;
    }
}
