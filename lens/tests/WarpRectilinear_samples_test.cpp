// The WarpRectilinear opcode of a real three-plane file: the coefficients the parser reads equal the
// bytes exiftool hands out, and each plane as a processor warp model moves a synthetic dot grid of the
// file's size as numpy's float resampling does.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lens/tests/LensTestSupport.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "parsing/tests/ParserTestUtil.h"
#include "testing/Samples.h"
#include "unpack/opcodes/COpcodes.h"

using lenstest::Block;
using lenstest::NumpyReference;

namespace {

const char* kFile = "vc5-gpr-opcodelist3-warprectilinear-gopro-fusion.gpr";

std::filesystem::path samplePath() { return telmora::testing::samplesDir() / "dng" / kFile; }

// The file's single WarpRectilinear opcode as the parser reads it.
std::shared_ptr<COpcodeWarpRectilinear> parsedWarp() {
    TParsed<CAdobeDNGImageParser> f(telmora::testing::fileBytes(samplePath()));
    f.parse();
    // EXPECT records a wrong count without leaving the function, so an empty list becomes a null
    // pointer here instead of reaching front(). The cast also gives null for an opcode of another
    // class, hence both tests assert the result before using it.
    std::vector<COpcodeRef> warps = f->opcodesWithID(kOpcodeWarpRectilinear);
    EXPECT_EQ(warps.size(), 1u);
    return warps.empty() ? nullptr : std::dynamic_pointer_cast<COpcodeWarpRectilinear>(warps.front());
}

}  // namespace

TEST(WarpRectilinearSample, CoefficientsEqualExiftoolsBytes) {
    TELMORA_REQUIRE_SAMPLES();
    ASSERT_TRUE(telmora::testing::haveTool("exiftool")) << "exiftool (libimage-exiftool-perl) is required";
    LENS_REQUIRE_NUMPY();
    CScopedAutoreleasePool pool;
    auto warp = parsedWarp();
    ASSERT_TRUE(warp);
    NumpyReference numpy;
    std::string out;
    numpy.run("warp " + telmora::testing::quoted(samplePath().string()), "warp", &out);
    std::istringstream in(out);
    std::string word;
    std::vector<double> expected;
    while (in >> word) {
        // The labels are dropped and the numbers kept in printed order; a word that stod cannot
        // convert makes it throw, which fails the test.
        if (word != "warp" && word != "plane") {
            expected.push_back(std::stod(word));
        }
    }
    // Two centre coordinates, then four kr and two kt for each of three planes: 20 numbers. This
    // has to be asserted before the indexing below, which would otherwise run past the end.
    ASSERT_EQ(expected.size(), 2u + 6u * 3u) << out;
    EXPECT_EQ(warp->centerX(), expected[0]);
    EXPECT_EQ(warp->centerY(), expected[1]);
    ASSERT_EQ(warp->planes().size(), 3u);
    for (size_t p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        // Plane p starts at index 2 + 6p and its kt follow four places later: plane 1 has kr at 8
        // to 11 and kt at 12 and 13. The comparison is exact, with no tolerance for rounding.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(warp->planes()[p].kr[k], expected[2 + 6 * p + k]);
        for (int k = 0; k < 2; ++k) EXPECT_EQ(warp->planes()[p].kt[k], expected[6 + 6 * p + k]);
    }
    EXPECT_EQ(warp->planes()[0].kr[0], 1.00037422);
    EXPECT_EQ(warp->planes()[2].kr[0], 1.000187235);
}

TEST(WarpRectilinearSample, PlanesMoveADotGridOfTheFilesSize) {
    TELMORA_REQUIRE_SAMPLES();
    LENS_REQUIRE_NUMPY();
    CScopedAutoreleasePool pool;
    auto warp = parsedWarp();
    ASSERT_TRUE(warp);
    ASSERT_EQ(warp->planes().size(), 3u);
    const lensImageSize_s size{3104, 3000};
    const Block grid = lenstest::dots(size.width, size.height, 16, 32);
    NumpyReference numpy;
    const struct {
        size_t plane;
        double inward;  // how far the corner dots move towards the centre, in pixels
    } planes[] = {{0, 0.81}, {2, 0.40}};
    for (const auto& p : planes) {
        SCOPED_TRACE(p.plane);
        const auto& c = warp->planes()[p.plane];
        // The order is kr, kt, then the centre. The same array goes to the reference through
        // modelArguments, so both sides see the same numbers.
        const std::array<double, 8> coefficients{c.kr[0], c.kr[1], c.kr[2], c.kr[3],
                                                 c.kt[0], c.kt[1], warp->centerX(), warp->centerY()};
        CAdobeLensCorrectionFilter model(size, size, coefficients);
        std::string out;
        const std::string kind = lenstest::modelArguments(" adobe", {{3104, 3000, 3104}, {coefficients.begin(), coefficients.end()}});
        const double error = numpy.compare("dots", grid, model, kind, "", "maxerror", 32, &out);
        EXPECT_LE(error, 0.05) << out;
        // The label is seven characters long, hence at + 7 below. A missing label must stop the
        // test first, since npos + 7 wraps round to a small index and would read unrelated text.
        const size_t at = out.find("corner ");
        ASSERT_NE(at, std::string::npos) << out;
        const double inward = std::stod(out.substr(at + 7));
        EXPECT_NEAR(inward, p.inward, 0.05) << out;
        std::printf("plane %zu: centroid error %.4f px, corner dots %.3f px inward\n", p.plane, error, inward);
    }
    // The middle plane is the identity.
    const auto& c = warp->planes()[1];
    CAdobeLensCorrectionFilter identity(size, size, {c.kr[0], c.kr[1], c.kr[2], c.kr[3], c.kt[0], c.kt[1],
                                                     warp->centerX(), warp->centerY()});
    // The filter works on a copy so that the grid stays available for the byte comparison, which
    // allows no rounding at all.
    Block b = grid;
    b.apply(identity);
    EXPECT_EQ(b.bytes, grid.bytes);
}
