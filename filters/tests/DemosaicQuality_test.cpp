// Demosaic quality against a scene with known truth, mosaicked in the four Bayer layouts at even and
// odd heights with a black of its own per site: PSNR of every kernel beside a bilinear reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "filters/tests/DemosaicTestUtil.h"

using namespace demosaic_test;
using telmora::testing::bayerLayoutName;
using telmora::testing::bayerPatternCode;
using telmora::testing::kBayerLayouts;
using telmora::testing::MosaicSpec;
using telmora::testing::psnr;

namespace {

constexpr uint32_t kWidth = 256;
constexpr double kWhiteRange = 15000;
// PSNR leaves out the outermost pixels, where every kernel reads folded neighbours.
constexpr uint32_t kBorder = 4;
const std::array<double, 4> kBlacks{600, 640, 575, 610};

struct KernelCase {
    const char* kernel;
    DemosaicInputs inputs;
    bool forceV9 = false;
};

std::vector<KernelCase> kernelCases() {
    DemosaicInputs draft, rn, v8;
    draft.draft = 1;
    v8.version = 8;
    return {{"deBayerDraft", draft}, {"deBayerRN", rn}, {"deBayerV8", v8}, {"deBayerV9", rn, true}};
}


}  // namespace

TEST(DemosaicQuality, KernelsAgainstTruthInEveryPhase) {
    mw::AutoreleasePool pool;
    std::string table = "| layout | height | bilinear | deBayerDraft | deBayerRN | deBayerV8 | deBayerV9 |\n|---|---|---|---|---|---|---|\n";
    for (const uint32_t height : {192u, 191u}) {
        const RgbImage truth = telmora::testing::demosaicTestScene(kWidth, height);
        for (const BayerLayout layout : kBayerLayouts) {
            SCOPED_TRACE(std::string(bayerLayoutName(layout)) + " height " + std::to_string(height));
            MosaicSpec spec;
            spec.layout = layout;
            spec.blacks = kBlacks;
            spec.whiteRange = kWhiteRange;
            const std::vector<uint16_t> samples = telmora::testing::mosaicOf(truth, spec);
            const FLImageRef mosaic = mosaicImage(samples, kWidth, height);
            const RgbImage reference = bilinearReference(samples, kWidth, height, spec);
            const double base = psnr(truth, reference, kBorder);
            char row[200];
            std::snprintf(row, sizeof row, "| %s | %u | %.2f |", bayerLayoutName(layout), height, base);
            table += row;
            for (KernelCase k : kernelCases()) {
                SCOPED_TRACE(k.kernel);
                ScopedForceVersion force(k.forceV9 ? "9" : nullptr);
                k.inputs.pattern = bayerPatternCode(layout);
                k.inputs.blacks.assign(kBlacks.begin(), kBlacks.end());
                k.inputs.range = kWhiteRange;
                const RgbImage out = renderRgb(demosaicFilter(mosaic.get(), k.inputs)->outputImage().get(), kWidth, height);
                const double quality = psnr(truth, out, kBorder);
                std::snprintf(row, sizeof row, " %.2f |", quality);
                table += row;
                if (std::string(k.kernel) == "deBayerDraft") {
                    // The draft kernel is the bilinear rule in 8 bits.
                    double worst = 0;
                    for (size_t i = 0; i < out.rgb.size(); ++i) worst = std::max(worst, std::abs(double(out.rgb[i]) - reference.rgb[i]));
                    EXPECT_LE(worst, 0.5 / 255 + 1e-6);
                } else {
                    EXPECT_GE(quality, base + 3.0);
                }
            }
            table += "\n";
        }
    }
    std::printf("%s", table.c_str());
}
