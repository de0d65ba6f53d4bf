// Clipped highlights of renders above level 0: a writer-made DNG under a strongly warm balance (blue
// gained about 2.9 times) with a block clipped at the white level in every channel, rendered as a host
// renders it and read back through the render's own profile. The clipped block must come out white
// (D50 chromaticity, as level 0 renders it), not in the colour of the balance's gains.
#include <gtest/gtest.h>

#include <lcms2.h>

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
        cmsHPROFILE rgb = cmsOpenProfileFromMem(icc->bytes(), cmsUInt32Number(icc->length()));
        cmsHPROFILE xyz = cmsCreateXYZProfile();
        cmsHTRANSFORM t = rgb && xyz ? cmsCreateTransform(rgb, TYPE_RGB_16, xyz, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC, 0)
                                     : nullptr;
        if (t) {
            std::array<double, 3> sum{};
            const uint32_t x0 = image.width / 2 - 8, y0 = image.height / 2 - 8;
            for (uint32_t y = y0; y < y0 + 16; ++y) {
                const auto* row = reinterpret_cast<const uint16_t*>(image.pixels.data() + size_t(y) * image.bytesPerRow());
                cmsCIEXYZ px[16];
                cmsDoTransform(t, row + 3 * x0, px, 16);
                for (const cmsCIEXYZ& v : px) sum = {sum[0] + v.X, sum[1] + v.Y, sum[2] + v.Z};
            }
            const double total = sum[0] + sum[1] + sum[2];
            *xy = {sum[0] / total, sum[1] / total};
            cmsDeleteTransform(t);
        } else {
            *error = "LittleCMS refuses the render's profile";
        }
        if (rgb) cmsCloseProfile(rgb);
        if (xyz) cmsCloseProfile(xyz);
        return t != nullptr;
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
