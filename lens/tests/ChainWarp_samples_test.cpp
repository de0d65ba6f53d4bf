// The WarpRectilinear planes of a real file through the chain's DNG lens filter: the corner dots of a
// synthetic grid of the file's size move as numpy's warp moves them.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "lens/tests/LensChainTestSupport.h"
#include "lens/tests/LensTestSupport.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "parsing/tests/ParserTestUtil.h"
#include "testing/Samples.h"
#include "unpack/opcodes/COpcodes.h"

namespace {

using namespace lenschaintest;

const char* kFile = "vc5-gpr-opcodelist3-warprectilinear-gopro-fusion.gpr";
constexpr size_t kW = 3104, kH = 3000, kSpacing = 32, kWindow = 96;

float dot(size_t x, size_t y) { return dotValue(x, y, kSpacing); }

// Dots made where they are asked for (rows top-down as providers fill them).
class DotProvider final : public FLImageProvider {
public:
    bool provideImageData(void* data, size_t bytesPerRow, size_t x, size_t y, size_t width, size_t height, void*) override {
        for (size_t r = 0; r < height; ++r) {
            float* row = reinterpret_cast<float*>(static_cast<uint8_t*>(data) + r * bytesPerRow);
            for (size_t i = 0; i < width; ++i) {
                const float v = dot(x + i, kH - 1 - (y + r));
                row[4 * i] = row[4 * i + 1] = row[4 * i + 2] = v;
                row[4 * i + 3] = 1;
            }
        }
        return true;
    }
};

}  // namespace

TEST(ChainWarpSample, DNGFilterMovesTheCornerDotsAsNumpy) {
    TELMORA_REQUIRE_SAMPLES();
    LENS_REQUIRE_NUMPY();
    mw::AutoreleasePool pool;
    CScopedAutoreleasePool corePool;
    TParsed<CAdobeDNGImageParser> f(telmora::testing::fileBytes(telmora::testing::samplesDir() / "dng" / kFile));
    f.parse();
    std::vector<COpcodeRef> warps = f->opcodesWithID(kOpcodeWarpRectilinear);
    ASSERT_EQ(warps.size(), 1u);
    auto warp = std::dynamic_pointer_cast<COpcodeWarpRectilinear>(warps.front());
    ASSERT_TRUE(warp);
    ASSERT_EQ(warp->planes().size(), 3u);
    EXPECT_EQ(warp->planes()[0].kr[0], 1.00037422);
    EXPECT_EQ(warp->planes()[2].kr[0], 1.000187235);
    EXPECT_EQ(warp->centerX(), 0.5);
    EXPECT_EQ(warp->centerY(), 0.5);
    // As tables of the radial filter both factors round to 1.0 in half precision: only the DNG filter
    // moves by them.
    for (size_t p : {0u, 2u}) EXPECT_EQ(vecHalfToFloat(vecFloatToHalf(float(warp->planes()[p].kr[0]))), 1.0f);

    lenstest::NumpyReference numpy;
    std::vector<float> source(kW * kH);
    for (size_t y = 0; y < kH; ++y)
        for (size_t x = 0; x < kW; ++x) source[y * kW + x] = dot(x, y);
    numpy.write("in.bin", std::vector<uint8_t>(reinterpret_cast<uint8_t*>(source.data()), reinterpret_cast<uint8_t*>(source.data() + source.size())));
    FLImageRef image = FLImage::fromProvider(std::make_shared<DotProvider>(), kW, kH, kFLFormatRGBAf, nullptr, nullptr);

    const struct {
        size_t plane;
        double inward;
    } planes[] = {{0, 0.8}, {2, 0.4}};
    for (const auto& p : planes) {
        SCOPED_TRACE(p.plane);
        const auto& c = warp->planes()[p.plane];
        bk::Ref<RAWLensCorrectionDNG> filter = makeFilter<RAWLensCorrectionDNG>();
        filter->setValue(image.get(), kFLInputImageKey);
        filter->setValue(vec({c.kr[0], c.kr[1], c.kr[2], c.kr[3]}).get(), "inputKr");
        filter->setValue(vec({c.kt[0], c.kt[1]}).get(), "inputKt");
        filter->setValue(vec({warp->centerX(), warp->centerY()}).get(), "inputCenter");
        FLImageRef out = filter->outputImage();
        ASSERT_NE(out.get(), image.get());
        std::vector<float> windows;
        const double origins[4][2] = {{0, 0}, {kW - kWindow, 0}, {0, kH - kWindow}, {kW - kWindow, kH - kWindow}};
        for (const auto& o : origins) {
            const std::vector<filtertest::RGBA> px = filtertest::renderArea(out.get(), FLRect::make(o[0], o[1], kWindow, kWindow));
            ASSERT_EQ(px.size(), kWindow * kWindow);
            for (const auto& v : px) windows.push_back(float(v.g));
        }
        numpy.write("out.bin", std::vector<uint8_t>(reinterpret_cast<uint8_t*>(windows.data()),
                                                    reinterpret_cast<uint8_t*>(windows.data() + windows.size())));
        std::string output;
        const std::string kind = "dng " + lenstest::number(c.kr[0]) + " " + lenstest::number(c.kr[1]) + " " + lenstest::number(c.kr[2]) +
                                 " " + lenstest::number(c.kr[3]) + " " + lenstest::number(c.kt[0]) + " " + lenstest::number(c.kt[1]) +
                                 " " + lenstest::number(warp->centerX()) + " " + lenstest::number(warp->centerY());
        const double error = numpy.run("corners " + std::to_string(kW) + " " + std::to_string(kH) + " " + std::to_string(kSpacing) + " " +
                                           std::to_string(kWindow) + " " + numpy.path("in.bin") + " " + numpy.path("out.bin") + " " + kind,
                                       "maxerror", &output, "chain_reference.py");
        EXPECT_LE(error, 0.05) << output;
        const size_t at = output.find("corner ");
        ASSERT_NE(at, std::string::npos) << output;
        const double inward = std::stod(output.substr(at + 7));
        EXPECT_NEAR(inward, p.inward, 0.1) << output;
        std::printf("plane %zu: centroid error %.4f px, corner dots %.3f px inward\n%s", p.plane, error, inward, output.c_str());
    }
}
