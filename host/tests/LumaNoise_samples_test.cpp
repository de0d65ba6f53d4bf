// Luma noise of the default render on the flat patches of the 550D's colour chart, against LibRaw's
// render without noise reduction. Both renders without a tone curve, through their ICC profiles to
// linear sRGB; luma is Y and the noise of a patch is its sd over its mean.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "host/tests/LibRawPair.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

using telmora::testing::haveTool;

namespace {

// Centres of the chart's 24 patches in the 1734 x 1156 crop, row by row from the top left; the white
// patch is the 19th. Each patch is at least 80 pixels wide: 40 x 40 around its centre is its interior.
constexpr std::array<int, 6> kColumns = {708, 820, 928, 1035, 1145, 1252};
constexpr std::array<int, 4> kRows = {625, 722, 822, 930};
constexpr int kHalf = 20;
constexpr size_t kWhite = 18;

struct Patch {
    double mean = 0, noise = 0;  // mean luma, sd / mean
};

std::vector<Patch> patches(const std::vector<double>& rgb, uint32_t w, uint32_t h) {
    std::vector<Patch> out;
    for (int cy : kRows)
        for (int cx : kColumns) {
            double s = 0, s2 = 0;
            size_t n = 0;
            for (int y = cy - kHalf; y < cy + kHalf; ++y)
                for (int x = cx - kHalf; x < cx + kHalf; ++x) {
                    if (x < 0 || y < 0 || uint32_t(x) >= w || uint32_t(y) >= h) continue;
                    const double* p = &rgb[(size_t(y) * w + size_t(x)) * 3];
                    const double v = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
                    s += v;
                    s2 += v * v;
                    ++n;
                }
            Patch p;
            if (n > 0) {
                p.mean = s / double(n);
                const double var = std::max(0.0, s2 / double(n) - p.mean * p.mean);
                p.noise = p.mean > 0 ? std::sqrt(var) / p.mean : 0;
            }
            out.push_back(p);
        }
    return out;
}

}  // namespace

// The patches both renders put at the same level relative to white (within 10 %) are compared: on the
// darkest ones the two tone scales differ, which sd / mean would count as noise.
TEST(LumaNoiseSamples, DefaultRenderIsQuieterThanAnUnreducedOne) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(haveTool("dcraw_emu")) << "dcraw_emu (libraw-bin) is needed for the reference render";
    telmora::host::LibRawPair r;
    ASSERT_TRUE(telmora::host::renderWithLibRaw("dng/uncompressed-cfa14-magiclantern-canon-550d.dng", &r));
    ASSERT_EQ(r.width, 1734u);
    ASSERT_EQ(r.height, 1156u);
    ASSERT_EQ(r.theirWidth, r.width);
    ASSERT_EQ(r.theirHeight, r.height);

    const std::vector<Patch> a = patches(r.ours, r.width, r.height), b = patches(r.theirs, r.width, r.height);
    ASSERT_GT(a[kWhite].mean, 0);
    ASSERT_GT(b[kWhite].mean, 0);
    std::vector<size_t> compared;
    for (size_t i = 0; i < a.size(); ++i) {
        const double level = (a[i].mean / a[kWhite].mean) / (b[i].mean / b[kWhite].mean);
        std::printf("patch %2zu: luma sd/mean %5.2f %% (LibRaw %5.2f %%), level %.2f of LibRaw's\n", i + 1,
                    100 * a[i].noise, 100 * b[i].noise, level);
        if (std::fabs(level - 1) <= 0.1) compared.push_back(i);
    }
    // The four light neutral patches are always among them.
    for (size_t i = kWhite; i < kWhite + 4; ++i)
        EXPECT_NE(std::find(compared.begin(), compared.end(), i), compared.end()) << "patch " << i + 1;
    for (size_t i : compared) EXPECT_LT(a[i].noise, b[i].noise) << "patch " << i + 1;
}
