// Clipped highlights of renders above level 0: a writer-made DNG under a strongly warm balance (blue
// gained about 2.9 times) with a block clipped at the white level in every channel, rendered as a host
// renders it and read back through the render's own profile. The clipped block must come out white
// (D50 chromaticity, as level 0 renders it), not in the colour of the balance's gains.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "host/HostPlugin.h"
#include "host/tests/RenderFixture.h"
#include "testing/rawkit/DngWriter.h"

using namespace telmora::host;
using namespace telmora::rawkit;

namespace {

constexpr uint32_t kSize = 64;
constexpr uint16_t kBlack = 256, kWhite = 16383;

// A mid-grey scene (in the camera's balanced values) with its middle 32 x 32 pixels clipped.
dngSpec_s warmClippedScene() {
    dngSpec_s s;
    s.width = s.height = kSize;
    s.whiteLevel = {kWhite};
    s.blackLevel = {kBlack};
    s.asShotNeutral = {1.0, 0.85, 0.35};
    s.samples.resize(size_t(kSize) * kSize);
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x) {
            const int site = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
            const bool clipped = x >= 16 && x < 48 && y >= 16 && y < 48;
            const double level = clipped ? 1.0 : 0.3 * s.asShotNeutral[size_t(site)];
            s.samples[size_t(y) * kSize + x] = uint16_t(std::lround(kBlack + level * (kWhite - kBlack)));
        }
    return s;
}

class LevelHighlights : public RenderFixture {
protected:
    // The xy chromaticity (D50 connection space) of the middle 16 x 16 pixels, averaged in XYZ.
    bool middleChromaticity(const std::string& method, const std::string& level, std::array<double, 2>* xy,
                            std::string* error) {
        bk::Ref<bk::MutableDictionary> options = bk::MutableDictionary::create();
        options->setValue(kSXImageSourceShouldUseMethodVersion, bk::String::create(method));
        options->setValue(kSXImageSourceShouldExtendRaw, bk::String::create(level));
        bk::Ref<bk::MutableDictionary> client = bk::MutableDictionary::create();
        client->setValue(kSXImageSourceBoostAmount, bk::Number::create(0.0));
        options->setValue(kSXImageSourceRawReconstructionOptions, client);
        OpenedFile opened;
        if (!openDng(warmClippedScene(), "warm-" + method + "-" + level + ".dng", options.get(), &opened, error))
            return false;
        HostImage image;
        if (!consumeWholeImage(*opened.handle, 0, &image, error)) return false;
        if (image.components != 3 || image.bitsPerComponent != 16 || image.width < 40 || image.height < 40) {
            *error = "the render is not 16-bit RGB of about the sensor's size";
            return false;
        }
        bk::Ref<bk::Data> icc = opened.handle->providerInfo().colorSpace ? opened.handle->providerInfo().colorSpace->iccData()
                                                                          : nullptr;
        if (!icc) {
            *error = "the render has no profile";
            return false;
        }
        std::vector<std::array<double, 3>> xyz;
        if (!regionsXYZ(image, *icc, {{image.width / 2 - 8, image.height / 2 - 8}}, 16, &xyz)) {
            *error = "LittleCMS refuses the render's profile";
            return false;
        }
        const double total = xyz[0][0] + xyz[0][1] + xyz[0][2];
        *xy = {xyz[0][0] / total, xyz[0][1] / total};
        return true;
    }
};

}  // namespace

TEST_F(LevelHighlights, ClippedBlockIsWhiteAtEveryLevel) {
    const struct {
        const char* method;
        const char* level;
    } cases[] = {{"8", "0"}, {"8", "1"}, {"7", "1"}, {"3", "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("method ") + c.method + " level " + c.level);
        std::array<double, 2> xy{};
        std::string error;
        ASSERT_TRUE(middleChromaticity(c.method, c.level, &xy, &error)) << error;
        // D50 white (0.3457, 0.3585); left at the sensor's white in every channel it lies near (0.25, 0.20).
        EXPECT_NEAR(xy[0], 0.3457, 0.01);
        EXPECT_NEAR(xy[1], 0.3585, 0.01);
    }
}
