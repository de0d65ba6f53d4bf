// The method-0 engine end to end: ground truth against bilinear demosaic in the four phases, flat fields
// against its arithmetic, blocks and concurrency, the two sharpening forms, output depths, aspect
// resampling and refused input.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include "platform/simd/Simd.h"
#include "recon/legacy/BayerReconstructionV0.h"
#include "recon/legacy/BayerV0Stages.h"
#include "recon/legacy/tests/LegacyFixtures.h"

using namespace legacy_test;
namespace eng = telmora::engines;

namespace {

// Every stage on, with the settings of the rendering defaults.
reconstructionDataV0_s busyV0Record(uint32_t pattern) {
    // The linear record supplies the pattern and whatever is not set below, the sharpening radius
    // among them, so a test that depends on a particular radius has to set it itself.
    reconstructionDataV0_s r = linearV0Record(pattern);
    r.HREnabled = 1;
    r.SPEEnabled = 1;
    r.NREnabled = 1;
    r.sharpenEdgesEnabled = 1;
    r.sharpenIntensity = 0.6f;
    r.sharpenEdgeIntensity = 4.0f;
    r.sharpenThreshold = 0.02f;
    r.chromaBlurEnabled = 1;
    r.boostEnabled = 1;
    r.otrc = otrc_s{1.2f, 0.14f, 1.1f, 0.26f, 0.9f, 0.6f, 0.8f, 0.5f, false};
    setBusyColour(r);
    return r;
}

// Demosaic alone: highlight recovery on, no chroma blur, sharpening or stuck-pixel pass.
TEST(BayerV0Test, BeatsBilinearDemosaicAgainstTheGroundTruthInEveryPhase) {
    // The callback runs per phase because the record carries the pattern. A fixed record would
    // demosaic the other phases with the wrong site colours.
    const auto rows = groundTruth<reconstructionDataV0_s>(bayerReconstructionV0, [](uint32_t phase) {
        reconstructionDataV0_s r = linearV0Record(phase);
        r.HREnabled = 1;
        return r;
    });
    for (const groundTruthRow_s& row : rows) {
        // Printed before the check, so the margins over bilinear can be read from a passing run
        // too.
        std::printf("V0 %-11s phase %#x: %.2f dB, bilinear %.2f dB\n", row.scene, row.phase, row.ours, row.bilinear);
        EXPECT_GT(row.ours, row.bilinear) << row.scene << " " << std::hex << row.phase;
    }
}

// The expected pixel is worked out from three site values alone. The stuck-pixel and highlight
// passes are switched on but have no term in the prediction, so the test also holds them to
// leaving a flat field unchanged.
TEST(BayerV0Test, FlatFieldsAreTheArithmeticOfTheirSites) {
    struct Case {
        uint32_t pattern;
        bool sharpen;
    };
    // The sharpened and unsharpened forms are split over the phases, two each, so a failure in one
    // pair only may come from the sharpening path or from the phase.
    for (Case c : {Case{eng::kRGGB, false}, Case{eng::kGRBG, false}, Case{eng::kGBRG, true}, Case{eng::kBGGR, true}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.pattern << " sharpen " << c.sharpen);
        // Indexed by channel: red, green, blue. With the blacks and factors below they linearise
        // to 1.5 * 8500 = 12750, 20520 and 1.25 * 29480 = 36850, all within 16 bits, so no
        // clamping enters the prediction.
        const uint16_t raw[3] = {9000, 21000, 30000};
        const float blacks[3] = {500, 480, 520}, factors[3] = {1.5f, 1.0f, 1.25f};
        const uint32_t w = 40, h = 30;
        std::vector<uint16_t> m(size_t(w) * h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) m[size_t(y) * w + x] = raw[eng::siteChannel(c.pattern, 3, y, x)];
        blockJob_s j(m, w, h);
        j.describeAll(16);
        reconstructionDataV0_s r = linearV0Record(c.pattern);
        r.SPEEnabled = 1;
        r.HREnabled = 1;
        for (int i = 0; i < 3; ++i) r.blacks[i] = blacks[i], r.factors[i] = factors[i];
        if (c.sharpen) {
            r.sharpenEdgesEnabled = 1;
            r.sharpenIntensity = 1.0f;
            r.sharpenThreshold = 1.0f;  // above every detail: only the square-root round trip
        }
        ASSERT_EQ(bayerReconstructionV0(&j.d, &r), 1);
        int64_t lin[3];
        // The product is rounded once, after black subtraction and scaling, with halves going away
        // from zero.
        for (int i = 0; i < 3; ++i) lin[i] = int64_t(std::roundf(factors[i] * float(raw[i] - int64_t(blacks[i]))));
        const uint16_t* root = bayerV0SquareRootTable();
        const int64_t G = lin[1];
        // Squaring the table's root and dropping 16 bits returns green to its own scale, but
        // integer steps may not give back exactly G. Only green takes this trip: the differences
        // below are still taken from G and then added to Gs.
        const int64_t Gs = c.sharpen ? (int64_t(root[G]) * root[G]) >> 16 : G;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                // Red and blue from the differences of the neighbouring sites, as the colour-difference step
                // rounds them; the frame takes the nearest computed sample (row 1 or H - 2, column 2 or W - 3).
                const uint32_t yy = std::clamp<uint32_t>(y, 1, h - 2), xx = std::clamp<uint32_t>(x, 2, w - 3);
                const int site = eng::siteChannel(c.pattern, 3, yy, xx);
                int64_t plane[3];
                plane[1] = Gs;
                for (int ch : {0, 2}) {
                    const int64_t d = lin[ch] - G;
                    // A channel's own site keeps d, a green site averages two neighbours and the
                    // opposite colour's site four. Division truncates towards zero, so a negative
                    // d rounds up: red has d = -7770, and (2d + 1) / 2 and (4d + 2) / 4 both give
                    // -7769. Unsharpened red is thus 12750 on red sites and 12751 elsewhere. A
                    // right shift would give -7770 and fail.
                    plane[ch] = site == ch ? Gs + d : site == 1 ? Gs + (2 * d + 1) / 2 : Gs + (4 * d + 2) / 4;
                }
                for (int ch = 0; ch < 3; ++ch) {
                    uint16_t got;
                    // The output is a byte buffer with six bytes to a pixel, so the sample is
                    // copied out rather than read through a cast pointer.
                    std::memcpy(&got, j.out.data() + y * j.d.rowBytes + (x * 3 + ch) * 2, 2);
                    ASSERT_EQ(got, throughIdentity(plane[ch])) << x << "," << y << " channel " << ch;
                }
            }
    }
}

TEST(BayerV0Test, TwoBlocksGiveThePartsOfOneAlsoAtOnceOverOneSharedRegion) {
    const uint32_t w = 96, h = 64;
    for (uint32_t phase : eng::kBayerPhases) {
        SCOPED_TRACE(testing::Message() << std::hex << phase);
        const std::vector<uint16_t> m = eng::mosaic(eng::makeScene(eng::sceneKind::zonePlate, w, h), {phase});
        // With every stage on, samples near a block's edge depend on neighbours outside it. The
        // parts can match the whole only if those are read from the shared region and not replaced
        // by an edge rule.
        const reconstructionDataV0_s r = busyV0Record(phase);
        blockJob_s whole(m, w, h);
        whole.describeAll(16);
        ASSERT_EQ(bayerReconstructionV0(&whole.d, &r), 1);
        const eng::image_s all = whole.image();

        blockJob_s shared(m, w, h);
        // Kept to show that neither call writes into the input that both are reading.
        const std::vector<uint16_t> before = shared.raw;
        struct Part {
            int64_t x, y, w, h;
        };
        // The first part spans the full width. The second starts at column 10 and ends at column
        // 80, so it has image content beyond both sides as well as above it.
        const Part parts[2] = {{0, 0, w, 40}, {10, 40, 70, 24}};
        std::vector<uint8_t> outs[2];
        imageBlockDescriptor_s ds[2];
        for (int i = 0; i < 2; ++i) {
            shared.describe(16, parts[i].x, parts[i].y, parts[i].w, parts[i].h);
            outs[i] = shared.out;
            ds[i] = shared.d;
            // The descriptor made by describe points into the job's own buffer. Each copy is
            // redirected to its own output, or the two threads would write over each other.
            ds[i].pixels = outs[i].data();
        }
        // Each thread writes only its own slot. Both are joined before any ASSERT, because
        // returning from the test with a joinable thread would terminate the process.
        int32_t results[2] = {0, 0};
        std::thread a([&] { results[0] = bayerReconstructionV0(&ds[0], &r); });
        std::thread b([&] { results[1] = bayerReconstructionV0(&ds[1], &r); });
        a.join();
        b.join();
        ASSERT_EQ(results[0], 1);
        ASSERT_EQ(results[1], 1);
        EXPECT_EQ(shared.raw, before);
        for (int i = 0; i < 2; ++i) {
            const eng::image_s got = eng::fromRGB(outs[i].data(), uint32_t(parts[i].w), uint32_t(parts[i].h),
                                                  ds[i].rowBytes, 16);
            // Block coordinates are shifted by the block's origin: pixel (0,0) of the second part
            // is compared with (10,40) of the whole.
            for (uint32_t y = 0; y < got.height; ++y)
                for (uint32_t x = 0; x < got.width; ++x)
                    for (int ch = 0; ch < 3; ++ch)
                        ASSERT_EQ(got.at(x, y, ch), all.at(uint32_t(parts[i].x) + x, uint32_t(parts[i].y) + y, ch))
                            << "block " << i << " at " << x << "," << y;
        }
    }
}

TEST(BayerV0Test, TheSSE2SharpeningGivesThePortableResult) {
    struct Case {
        float radius, intensity, edge, threshold;
    };
    // The smallest radius rounds the centre tap up to 65536, held at 65535.
    const Case cases[] = {{2.2f, 0.6f, 4.0f, 0.02f}, {1.2f, 1.0f, 60.0f, 0.0f}, {0.05f, 0.9f, 10.0f, 0.001f},
                          {2.3f, 0.3f, 1.0f, -0.01f}, {1.5f, 3.0f, 100.0f, 0.1f}};
    const uint32_t h = 41;
    // 70 leaves 8 to 15 columns beyond the last whole AVX2 vector of the row blur.
    for (uint32_t w : {77u, 70u})
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << w << " radius " << c.radius << " intensity " << c.intensity);
        for (int data = 0; data < 2; ++data) {
            // A structured scene gives thin edges for the edge term, and noise gives detail at
            // every pixel.
            const std::vector<uint16_t> m =
                data ? noise(w, h, 21) : eng::mosaic(eng::makeScene(eng::sceneKind::thinLines, w, h), {eng::kGRBG});
            reconstructionDataV0_s r = busyV0Record(eng::kGRBG);
            r.sharpenRadius = c.radius;
            r.sharpenIntensity = c.intensity;
            r.sharpenEdgeIntensity = c.edge;
            r.sharpenThreshold = c.threshold;
            std::vector<uint8_t> portable;
            // The portable target has to come first in this list: its output is the reference, and
            // a vector target run before it would be compared with an empty buffer.
            for (simd::Target target : simd::availableTargets()) {
                // The target stays selected until the end of this iteration, so the engine call
                // has to sit inside the scope.
                simd::CScopedTarget scope(target);
                blockJob_s j(m, w, h);
                j.describeAll(16);
                EXPECT_EQ(bayerReconstructionV0(&j.d, &r), 1);
                if (target == simd::Target::portable)
                    portable = j.out;
                else
                    EXPECT_EQ(j.out, portable) << simd::targetName(target);
            }
        }
    }
}

TEST(BayerV0Test, EightBitOutputIsTheSixteenBitTableInBytes) {
    const uint32_t w = 48, h = 32;
    const std::vector<uint16_t> m = noise(w, h, 4);
    const reconstructionDataV0_s r = busyV0Record(eng::kRGGB);
    blockJob_s a(m, w, h), b(m, w, h);
    a.describeAll(16);
    b.describeAll(8);
    ASSERT_EQ(bayerReconstructionV0(&a.d, &r), 1);
    ASSERT_EQ(bayerReconstructionV0(&b.d, &r), 1);
    const eng::image_s sixteen = a.image(), eight = b.image();
    // Rounded scaling to 255 steps: 128 gives 65408 >> 16 = 0, 129 gives 65663 >> 16 = 1, and
    // 65535 gives 255.
    for (size_t i = 0; i < sixteen.v.size(); ++i)
        ASSERT_EQ(uint32_t(eight.v[i]), (uint32_t(sixteen.v[i]) * 255 + 32768) >> 16) << i;
}

TEST(BayerV0Test, MatrixResultsOutsideTheTableTakeItsEnds) {
    const uint32_t w = 24, h = 16;
    // One value at every site leaves no detail to interpolate, so each output channel depends on
    // the matrix alone.
    std::vector<uint16_t> m(size_t(w) * h, 30000);
    reconstructionDataV0_s r = linearV0Record(eng::kRGGB);
    // Far beyond the table's span in both directions.
    r.colorMatrix[0][0] = -100.0f;
    // Red comes to about -3000000 and green to about +3000000, far outside 16 bits.
    r.colorMatrix[1][1] = 100.0f;
    blockJob_s j(m, w, h);
    j.describeAll(16);
    ASSERT_EQ(bayerReconstructionV0(&j.d, &r), 1);
    const eng::image_s out = j.image();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            ASSERT_EQ(out.at(x, y, 0), 0);
            ASSERT_EQ(out.at(x, y, 1), 65535);
            // Blue's matrix row is left as it was, which shows that holding the other two channels
            // at the ends does not disturb it.
            ASSERT_EQ(out.at(x, y, 2), throughIdentity(30000));
        }
}

// Aspect scales of 4:3 on columns and 2:3 on rows, applied here to the unit-scale output of the same crop.
TEST(BayerV0Test, AspectScalesResampleTheCentredCropIntoTheBlock) {
    const uint32_t w = 64, h = 36, x0 = 8, y0 = 6;
    // the 48 x 24 crop
    const std::vector<uint16_t> m = eng::mosaic(eng::makeScene(eng::sceneKind::angledEdge, w, h), {eng::kBGGR});
    for (uint32_t bits : {8u, 16u}) {
        SCOPED_TRACE(bits);
        // Both images have the same depth, so the weights below apply to finished output values,
        // and the same rounding is expected for 8 and 16 bits.
        const auto [in, got] = unitAndResampled<reconstructionDataV0_s>(bayerReconstructionV0, busyV0Record(eng::kBGGR), m, w, h, bits, x0, y0);
        auto column = [&](uint32_t row, uint32_t k, int ch) {
            // Four input columns make three output columns. For k = 5, q is 4 and the remainder 2,
            // so the result is (p2 + 3 * p3 + 2) >> 2 from columns 6 and 7.
            const uint32_t q = k / 3 * 4;
            const uint32_t p0 = uint32_t(in.at(q, row, ch)), p1 = uint32_t(in.at(q + 1, row, ch));
            const uint32_t p2 = uint32_t(in.at(q + 2, row, ch)), p3 = uint32_t(in.at(q + 3, row, ch));
            return k % 3 == 0 ? (3 * p0 + p1 + 2) >> 2 : k % 3 == 1 ? (p1 + p2 + 1) >> 1 : (p2 + 3 * p3 + 2) >> 2;
        };
        for (uint32_t y = 0; y < got.height; ++y)
            for (uint32_t x = 0; x < got.width; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    // Two input rows make three output rows: y = 4 gives k = 1 and the rounded
                    // mean of rows 2 and 3. Columns are resampled and rounded first, and swapping
                    // the passes could change the last unit.
                    const uint32_t k = y / 3;
                    const uint32_t a = column(2 * k, x, ch), b = column(2 * k + 1, x, ch);
                    const uint32_t expected = y % 3 == 0 ? a : y % 3 == 2 ? b : (a + b + 1) >> 1;
                    ASSERT_EQ(uint32_t(got.at(x, y, ch)), expected) << x << "," << y;
                }
    }
}

using BadCase = badCase_s<reconstructionDataV0_s>;

class BayerV0BadInputTest : public testing::TestWithParam<BadCase> {};

TEST_P(BayerV0BadInputTest, IsRefusedAndNothingIsWritten) {
    // The base record is one the engine accepts in the tests above, so a refusal comes from what
    // the case changes.
    expectRefused(bayerReconstructionV0, busyV0Record(eng::kRGGB), GetParam());
}

// The empty list means this engine adds no cases of its own to the shared ones.
INSTANTIATE_TEST_SUITE_P(Cases, BayerV0BadInputTest, testing::ValuesIn(bayerBadCases<reconstructionDataV0_s>({})),
                         badCaseName<reconstructionDataV0_s>);

TEST(BayerV0Test, NullDescriptorOrRecordIsRefused) {
    expectNullsRefused(bayerReconstructionV0, bayerReconstructionV0Engine, linearV0Record(eng::kRGGB));
}

// The busy record takes the check through sharpening, colour and boost, not just the linear path.
TEST(BayerV0Test, SixteenBitRowsNeedNoAlignment) { expectAnyRowAlignment(bayerReconstructionV0, busyV0Record(eng::kRGGB)); }

}  // namespace
