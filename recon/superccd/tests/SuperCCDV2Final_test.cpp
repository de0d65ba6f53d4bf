// The version-2 Super CCD engine's final stages one by one on small planes: the chroma power blur, the
// correlation-directed green, the green despeckle and fill, the extended-highlight medians, the noise
// reduction, the sharpening's fixed point, the red and blue reconstruction and the output conversion,
// each with the cases that pin its arithmetic.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "recon/superccd/SuperCCDReconstructionV2.h"
#include "recon/superccd/SuperCCDV2Context.h"
#include "recon/superccd/tests/SuperCCDFixtures.h"
#include "recon/superccd/tests/SuperCCDRecords.h"

using namespace superccd_test;

namespace {

// Squares a root-scaled level back to a linear one, rounded to nearest. A root level is 256 times
// the square root, so both scales span 16 bits. 62705 gives 59996, and the top root level 65535
// gives 65534, so a full-scale sample loses one count on the round trip.
int64_t sq(int64_t m) { return (m * m + 32768) >> 16; }

// Runs the engine once, with the chroma blur on, before it takes the cache, because the fixtures
// read the root table and the chroma blur's reciprocal table from it. The function-local static
// does this on the first call; later calls return the same pointer. A failed run is reported by
// EXPECT_EQ but does not stop the set-up.
superCCDV2TableCache_s* readyCache() {
    static superCCDV2TableCache_s* cache = [] {
        superCCDMosaic_s m = makeSuperCCDMosaic(5, 64, 64, 1);
        superCCDBlock_s b(m, 4, 4, 32, 32);
        reconstructionDataV2_s r = gatePassingRecord(5);
        r.chromaBlurEnabled = true;
        EXPECT_EQ(superCCDReconstructionV2Stages(&b.d, &r, kSCStageCount, nullptr, nullptr), 1);
        return superCCDV2InitTableCache();
    }();
    return cache;
}
// Goes through readyCache() on each use, so whichever test runs first still triggers the engine
// run before the table pointer is loaded.
const uint16_t* Q() { return readyCache()->shared.sqrtTable.load(); }

// Full-resolution planes of W x H for one stage (row bytes 2W), a direction map of W/2 bytes a row and
// the half-size planes of (W/2) x (H/2) cells.
struct planes_s {
    // Must stay ahead of the vectors: members are initialised in declaration order, and the
    // constructor sizes each buffer from these two.
    uint64_t W, H;
    superCCDV2Context_s c{};
    std::unique_ptr<superCCDV2Workspace_s> w{new superCCDV2Workspace_s{}};
    std::vector<uint16_t> mosaic, green, finalGreen, red, blue, scratch;
    std::vector<uint8_t> direction, half, blurred, detail, bits;
    std::vector<uint32_t> accumulator;
    // Wires the view of the given stage only; the workspace-wide planes are set whatever the
    // stage. The views and the workspace hold raw pointers into the vectors, so a test may change
    // their contents but must not resize them. The buffers start at zero, so a test writes just
    // the pixels that matter to it.
    planes_s(uint64_t width, uint64_t height, uint32_t stage)
        : W(width), H(height), mosaic(W * H), green(W * H), finalGreen(W * H), red(W * H), blue(W * H),
          scratch(W * H * 8 + 64), direction(W * H / 2 + W), half(W * H * 3 + 6 * W), blurred(W * H * 3 + 6 * W),
          detail(W * H * 2 + 4 * W), bits(H * 16), accumulator(superCCDV2NoiseReductionBytes(W, H) / 4 + 1) {
        superCCDV2StageView_s& v = w->views[stage];
        v.width = W;
        v.height = H;
        auto plane = [&](std::vector<uint16_t>& p) { return superCCDV2Plane_s{reinterpret_cast<uint8_t*>(p.data()), W * 2}; };
        v.mosaic = plane(mosaic);
        v.greenPlane = plane(green);
        // Two 4-bit classes share a byte, so W pixels take W / 2 bytes.
        v.directionMap = {direction.data(), W / 2};
        // W / 2 cells of three 16-bit channels make 3W bytes: 48 for a width of 16, the row size
        // the tests below pass to putCell.
        v.halfSizeRGB = {half.data(), W * 3};
        v.blurredHalfSizeRGB = {blurred.data(), W * 3};
        // Two 16-bit values a cell, the detail level and then the pair-ratio energy, so W / 2
        // cells take 2W bytes.
        v.highFrequencyMap = {detail.data(), W * 2};
        v.extendedHighlightBits = {bits.data(), 16};
        v.scratch = reinterpret_cast<uint8_t*>(scratch.data());
        v.scratchBytes = scratch.size() * 2;
        w->planePitch = W * 2;
        w->greenPlane = v.greenPlane.base;
        w->finalGreenPlane = reinterpret_cast<uint8_t*>(finalGreen.data());
        w->redPlane = reinterpret_cast<uint8_t*>(red.data());
        w->bluePlane = reinterpret_cast<uint8_t*>(blue.data());
        w->noiseAccumulator = accumulator.data();
    }
    uint16_t& g(uint64_t y, uint64_t x) { return green[y * W + x]; }
    // An even x uses the low nibble and an odd x the high one, and the neighbour's nibble is kept.
    // For x = 3 the class lands in the high half of byte 1 of the row.
    void setClass(uint64_t y, uint64_t x, uint8_t k) {
        uint8_t& b = direction[y * (W / 2) + x / 2];
        b = uint8_t(x & 1 ? (b & 0x0F) | (k << 4) : (b & 0xF0) | k);
    }
    void setAllClasses(uint8_t k) { std::fill(direction.begin(), direction.end(), uint8_t(k | (k << 4))); }
};

// A cell of a half-size plane with (W/2) cells a row.
void putCell(std::vector<uint8_t>& p, uint64_t rowBytes, uint64_t i, uint64_t j, uint16_t a, uint16_t b, uint16_t c) {
    // The planes are byte vectors with 16-bit channels inside, so cells are written and read
    // through memcpy instead of a cast pointer. j * 6 steps over three channels of two bytes.
    const uint16_t v[3] = {a, b, c};
    std::memcpy(p.data() + i * rowBytes + j * 6, v, 6);
}
uint16_t cellOf(const std::vector<uint8_t>& p, uint64_t rowBytes, uint64_t i, uint64_t j, int ch) {
    uint16_t v;
    std::memcpy(&v, p.data() + i * rowBytes + j * 6 + 2 * ch, 2);
    return v;
}

// The chroma blur over a region of W x H cells (the planes' own rows of 6W bytes).
struct blur_s {
    uint64_t W, H;
    superCCDV2Context_s c{};
    std::unique_ptr<superCCDV2Workspace_s> w{new superCCDV2Workspace_s{}};
    std::vector<uint8_t> half, blurred, detail, direction;
    std::vector<uint16_t> zeros = std::vector<uint16_t>(65536, 0), scratch;
    // W and H count cells here, not pixels as in planes_s, so the row sizes double for the same W:
    // 6W bytes of colour, 4W of detail and W of direction classes, which cover 2W pixels at two to
    // a byte.
    blur_s(uint64_t width, uint64_t height)
        : W(width), H(height), half(W * H * 6), blurred(W * H * 6), detail(W * H * 4), direction(W * H * 2 + W),
          scratch(W * H * 16 + 1024) {
        superCCDV2StageView_s& v = w->views[kSCStageChromaBlur];
        v.width = W;
        v.height = H;
        v.halfSizeRGB = {half.data(), W * 6};
        v.blurredHalfSizeRGB = {blurred.data(), W * 6};
        v.highFrequencyMap = {detail.data(), W * 4};
        v.directionMap = {direction.data(), W};
        v.scratch = reinterpret_cast<uint8_t*>(scratch.data());
        v.scratchBytes = scratch.size() * 2;
        superCCDV2PowerBlurParams_s& p = c.powerBlur;
        p.sqrtTable = Q();
        for (auto& n : p.noise) n = zeros.data();
        // 1024 with a shift of 10 is a factor of 1, so the noise entries count as they stand.
        p.noiseScale = 1024;
        p.noiseShift = 10;
        p.radius = p.radius2 = 2;
        p.divisionTable = readyCache()->shared.chromaBlurReciprocalTable.load();
        // No pair energy can exceed this, which keeps the prefiltered branch off until a test
        // lowers the limit.
        p.gradientLimit = INT64_MAX;
        p.directionMask = 0x05;
    }
    void fill(std::vector<uint8_t>& p, uint16_t v) {
        for (uint64_t i = 0; i < W * H; ++i) putCell(p, W * 6, i / W, i % W, v, v, v);
    }
};

}  // namespace

// The loss comes from the root scale. Two passes bring 60000 back as 59994, the square of root
// level 62704, while a single row stops at 62705, which squares to 59996. At 1000 the root levels
// 8094 and 8095 both square back to 1000, so a loss of one level does not show.
TEST(SuperCCDV2PowerBlur, FlatAreasComeBackUpToTheDivisionRounding) {
    struct case_s {
        uint16_t level;
        uint64_t rows;
        uint16_t expected;  // one row: the first pass's value squared back
    } cases[] = {{60000, 8, 59994}, {60000, 1, uint16_t(sq(62705))}, {1000, 8, 1000}};
    for (const case_s& k : cases) {
        // Twelve cells a row and a radius of 2 leave columns 2 to 9 with a full window. The checks
        // stay there, since a window cut by the border has another count and so another division
        // rounding.
        blur_s b(12, k.rows);
        b.fill(b.half, k.level);
        superCCDV2PowerBlur(&b.c, b.w.get());
        // Cells with the whole window inside the line (count 5).
        for (uint64_t i = b.H > 1 ? 2 : 0; i < (b.H > 1 ? b.H - 2 : 1); ++i)
            for (uint64_t j = 2; j < b.W - 2; ++j)
                for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(cellOf(b.blurred, b.W * 6, i, j, ch), k.expected) << k.level;
        EXPECT_EQ(cellOf(b.half, b.W * 6, 0, 0, 0), k.level);  // the half-size image is not changed
    }
}

// The kernel is called directly, so the row holds root levels and the result is their square.
// 40000 is more than three times the larger neighbour (36000), so the rule replaces it by (10000 +
// 12000 + 1) >> 1 = 11000. 29000 is under three times even the smaller neighbour (30000) and
// stays.
TEST(SuperCCDV2PowerBlur, MoireRuleTakesTheNeighboursMeanOnlyWhenTheLumaPeaksThreeTimes) {
    struct case_s {
        uint16_t centre;
        int64_t expected;
    } cases[] = {{40000, sq((10000 + 12000 + 1) >> 1)}, {29000, sq(29000)}};
    for (const case_s& k : cases) {
        for (uint32_t noAA : {0u, 1u}) {
            blur_s b(5, 1);
            const uint16_t row[5] = {10000, 10000, k.centre, 12000, 12000};
            for (uint64_t j = 0; j < 5; ++j) putCell(b.blurred, 30, 0, j, row[j], row[j], row[j]);
            b.c.powerBlur.noAAFilter = noAA;
            superCCDV2PowerBlurKernel(&b.c, b.w.get());
            // Without the rule the centre comes back as its own square in both cases: the noise
            // table is zero and no edge limit is set, so a neighbour of another value is not
            // averaged in.
            EXPECT_EQ(cellOf(b.blurred, 30, 0, 2, 1), noAA ? k.expected : sq(k.centre)) << k.centre << " " << noAA;
        }
    }
}

// Energy 200 lies over the limit of 100 while the detail level is 0, so the cell takes the
// 1-4-6-4-1 filtered value. For cell 2 that is 48008 >> 4 = 3000, which squares to 137. Cell 2 has
// the two neighbours on each side that the five taps need.
TEST(SuperCCDV2PowerBlur, HighPairEnergyWithoutLowNeighboursTakesThePrefilteredValue) {
    blur_s b(6, 1);
    const uint16_t row[6] = {1000, 2000, 3000, 4000, 5000, 6000};
    for (uint64_t j = 0; j < 6; ++j) putCell(b.blurred, 36, 0, j, row[j], row[j], row[j]);
    b.c.powerBlur.gradientLimit = 100;
    for (uint64_t j = 0; j < 6; ++j) {
        const uint16_t e[2] = {0, 200};
        std::memcpy(b.detail.data() + j * 4, e, 4);
    }
    superCCDV2PowerBlurKernel(&b.c, b.w.get());
    // P[2] = (L0 + 4 L1 + 6 L2 + 4 L3 + L4 + 8) >> 4.
    EXPECT_EQ(cellOf(b.blurred, 36, 0, 2, 0), sq((1000 + 8000 + 18000 + 16000 + 5000 + 8) >> 4));
}

namespace {

// The line kernel of a blur under the given parameters: random cells around a ramp (spread 0: flat),
// random detail levels, pair energies and direction classes; the same content for every kernel.
struct blurCase_s {
    uint32_t radius, radius2;
    int64_t spread;        // the noise around the ramp, up to the full range
    uint16_t noiseTop;     // largest noise-table entry
    uint64_t scale, shift;  // F and k
    // The limit on a squared green distance is edgeFloor plus edgeSlope times a weight that comes
    // from the cell's detail. A negative slope therefore narrows the limit where there is detail.
    int64_t edgeFloor, edgeSlope;
    bool gradient, noAA, threePass;
};

// The content depends on the seed, the size and the case, not on the kernel, so two calls that
// differ in the kernel alone blur identical input. The whole blurred plane is returned, which
// makes the comparison cover border cells too.
std::vector<uint8_t> blurWith(superCCDV2StageRoutine kernel, const blurCase_s& k, uint64_t W, uint64_t H,
                              uint32_t seed) {
    blur_s b(W, H);
    std::mt19937 g(seed);
    for (uint64_t i = 0; i < H; ++i)
        for (uint64_t j = 0; j < W; ++j) {
            uint16_t v[3];
            for (int ch = 0; ch < 3; ++ch) {
                // The ramp wraps at 60000, which puts strong edges among the smooth steps. The
                // noise is symmetric: a spread of 2000 draws 0 to 4000 and subtracts 2000. The
                // clamp keeps the sum from wrapping in the 16-bit cast.
                const int64_t ramp = int64_t((i * 977 + j * 1499 + uint64_t(ch) * 7000) % 60000);
                const int64_t noise = k.spread ? int64_t(g() % uint32_t(2 * k.spread + 1)) - k.spread : 0;
                v[ch] = uint16_t(std::clamp<int64_t>(ramp + noise, 0, 65535));
            }
            putCell(b.half, W * 6, i, j, v[0], v[1], v[2]);
            // About a third of the cells draw a detail level from the whole range up to 32768 and
            // the others stay below 128, so detailed and plain cells meet inside one window.
            const uint16_t e[2] = {uint16_t(g() % 3 == 0 ? g() % 32769 : g() % 128), uint16_t(g() % 65536)};
            std::memcpy(b.detail.data() + (i * W + j) * 4, e, 4);
        }
    for (uint8_t& m : b.direction) m = uint8_t(g());
    std::vector<uint16_t> noise(65536);
    for (uint16_t& n : noise) n = uint16_t(g() % (uint32_t(k.noiseTop) + 1));
    superCCDV2PowerBlurParams_s& p = b.c.powerBlur;
    // The noise pointers share one local table, which has to live until the blur below has
    // returned.
    for (auto& n : p.noise) n = noise.data();
    p.radius = k.radius, p.radius2 = k.radius2;
    p.noiseScale = k.scale, p.noiseShift = uint32_t(k.shift);
    p.edgeFloor = k.edgeFloor, p.edgeSlope = k.edgeSlope;
    // Energies are drawn from 0 to 65535, so a limit of 30000 sends cells down both branches.
    p.gradientLimit = k.gradient ? 30000 : INT64_MAX;
    // The moire rule goes to one flag or the other: to the pre-pass when there are three passes,
    // to the ordinary filter otherwise.
    p.noAAFilter = k.noAA && !k.threePass;
    p.prePassNoAAFilter = k.noAA && k.threePass;
    p.threePass = k.threePass;
    // The kernel runs inside the full blur and is not called directly, so an error in one pass
    // also spreads into the next and shows in the returned plane.
    p.lineKernel = kernel;
    superCCDV2PowerBlur(&b.c, b.w.get());
    return b.blurred;
}

}  // namespace

// The vector line kernels give the portable kernel's cells: radii inside and past their first vectors and
// past the planar padding, flat and full-range cells (green differences of 32768), noise entries at and
// above 32768, thresholds past 32 bits, a negative edge slope, the moire rule and the pre-pass, lines of
// one to 29 cells.
TEST(SuperCCDV2PowerBlur, VectorKernelsEqualThePortableKernel) {
    // A noise entry near 65535 times a scale of 1 << 20 reaches about 2^36, and the floors of 1 <<
    // 40 are larger still, so 32-bit lanes cannot hold these limits. Radii of 20 and more are
    // wider than the short lines, so the window is cut at both ends.
    const blurCase_s cases[] = {
        {2, 2, 0, 300, 1024, 10, 0, 0, false, false, false},
        {3, 6, 2000, 300, 1024, 10, 40000, 20000, true, true, false},
        {4, 9, 65535, 65535, 1, 16, 100000, 50000, false, false, false},
        {1, 4, 400, 40000, 3, 10, 2000, -30, true, false, true},
        {5, 8, 3000, 500, 800, 10, 10000, 5000, false, true, true},
        {8, 8, 65535, 65535, 1 << 20, 0, int64_t(1) << 40, 0, true, false, false},
        {7, 12, 800, 200, 1024, 10, 5000, -40, false, true, false},
        {11, 11, 1500, 300, 1024, 10, 3000, 1000, true, false, false},
        {0, 3, 1000, 300, 1024, 10, 3000, 1000, false, true, false},
        {20, 24, 900, 400, 1024, 10, 4000, 500, true, false, false},
        {20, 20, 300, 300, 1024, 10, int64_t(1) << 40, 0, false, false, false},
        {14, 14, 2000, 300, 1024, 10, 150000, 1000, false, true, false},
    };
    for (const blurCase_s& k : cases)
        for (uint64_t W : {1u, 2u, 5u, 12u, 29u})
            for (uint64_t H : {1u, 4u, 13u}) {
                const uint32_t seed = uint32_t(W * 31 + H + k.radius);
                // The portable result is computed once per size and serves as the reference for
                // each instruction-set target in the loop below.
                const std::vector<uint8_t> portable = blurWith(superCCDV2PowerBlurKernel, k, W, H, seed);
                for (simd::Target target : simd::availableTargets()) {
                    simd::CScopedTarget scope(target);
                    // The small kernel is held to the same result at large radii as well, although
                    // the engine picks it only for radii below 5.
                    EXPECT_EQ(blurWith(superCCDV2PowerBlurKernelSSE2Small, k, W, H, seed), portable)
                        << "small r " << k.radius << " " << W << " x " << H << " " << simd::targetName(target);
                    EXPECT_EQ(blurWith(superCCDV2PowerBlurKernelSSE2, k, W, H, seed), portable)
                        << "r " << k.radius << " " << W << " x " << H << " " << simd::targetName(target);
                }
            }
}

// A detailed row of three cells (case B1, radius 1) in every kernel. With the edge slope below 0 the
// limit w E2 + E1 falls under E1 and stays there: a neighbour at distance 4900 (between 3600 and
// E1 = 10000) is not taken. The largest floor a record can give (e1 = -2^31, E1 = 2^62) takes the whole
// window: the scan's stop bound does not wrap (the mean 3000, not the prefiltered 2938 of a cell that
// took none).
TEST(SuperCCDV2PowerBlur, DetailedCellsUnderTheEdgeLimits) {
    // First case: the greens differ by 140, half of that is 70, and the squared distance is 4900.
    // The limit is 10000 - 50 * 128 = 3600, so both neighbours are refused and 1000 stays; the
    // floor alone would have let them in. Second case: all three cells count, (1000 + 2000 + 6000)
    // / 3 = 3000.
    struct case_s {
        uint16_t greens[3];
        int64_t floor, slope;
        int64_t expected;  // the middle cell's green
    } cases[] = {{{1140, 1000, 1140}, 10000, -50, sq(1000)}, {{1000, 2000, 6000}, int64_t(1) << 62, 0, sq(3000)}};
    for (const case_s& k : cases)
        for (superCCDV2StageRoutine kernel :
             {superCCDV2PowerBlurKernel, superCCDV2PowerBlurKernelSSE2Small, superCCDV2PowerBlurKernelSSE2}) {
            blur_s b(3, 1);
            for (uint64_t j = 0; j < 3; ++j) {
                putCell(b.blurred, 18, 0, j, 1000, k.greens[j], 1000);
                const uint16_t e[2] = {32768, 0};
                std::memcpy(b.detail.data() + j * 4, e, 4);
            }
            superCCDV2PowerBlurParams_s& p = b.c.powerBlur;
            p.radius = p.radius2 = 1;
            p.edgeFloor = k.floor, p.edgeSlope = k.slope;
            kernel(&b.c, b.w.get());
            EXPECT_EQ(cellOf(b.blurred, 18, 0, 1, 1), k.expected) << k.floor;
        }
}

// The largest green difference (65535 against 0, dG = 32768) is 2^30 apart in every kernel: taken under
// a floor of 2^30, not under 2^30 - 1.
TEST(SuperCCDV2PowerBlur, VectorKernelsAtTheLargestGreenDifference) {
    struct case_s {
        int64_t floor;
        bool taken;
    } cases[] = {{int64_t(1) << 30, true}, {(int64_t(1) << 30) - 1, false}};
    for (const case_s& k : cases)
        for (superCCDV2StageRoutine kernel :
             {superCCDV2PowerBlurKernel, superCCDV2PowerBlurKernelSSE2Small, superCCDV2PowerBlurKernelSSE2}) {
            blur_s b(2, 1);
            putCell(b.blurred, 12, 0, 0, 500, 0, 500);
            putCell(b.blurred, 12, 0, 1, 500, 65535, 500);
            b.c.powerBlur.radius = b.c.powerBlur.radius2 = 1;
            b.c.powerBlur.edgeFloor = k.floor;
            kernel(&b.c, b.w.get());
            // With the neighbour taken, the mean is near 32768 and squares to about 16384;
            // refused, the cell stays at 65535 and squares to 65534. The bound of 20000 separates
            // the two without pinning the rounding of the mean.
            EXPECT_EQ(cellOf(b.blurred, 12, 0, 1, 1) < 20000, k.taken) << k.floor;
        }
}

TEST(SuperCCDV2Correlation, SinglePhotodiodeCases) {
    // The centre is 200 and the left member 100. At 300 the pair's mean is (100 + 300) / 2 = 200
    // and nothing moves. At 301 the ratio passes three, the member 100 is used alone, and 150 lies
    // halfway between it and the centre. The last two rows expect the 200 the line was filled
    // with.
    struct case_s {
        const char* name;
        int32_t type;
        uint64_t H;
        uint16_t right;  // the near pair's right member, the left one 100
        uint16_t expected;
    } cases[] = {
        {"one more than three times: the member nearer the smoothed centre", 5, 12, 301, 150},
        {"three times: the pair's mean", 5, 12, 300, 200},
        {"region lower than 9", 5, 8, 301, 200},
        {"bitmapType 8", 8, 12, 301, 200},
    };
    for (const case_s& k : cases) {
        planes_s p(16, k.H, kSCStageCorrelation);
        p.c.bitmapType = k.type;
        // The second value is a set of enable bits, one for each direction class. The direction
        // map is left at zero, so every pixel has class 0 and bit 0 switches the stage on.
        p.c.correlation = {4, 1, 255, 0, 0, 0};
        for (uint64_t x = 0; x < 16; ++x) p.g(4, x) = 200;
        p.g(4, 2) = 100;
        p.g(4, 6) = k.right;
        superCCDV2InterpolateByCorrelation(&p.c, p.w.get());
        EXPECT_EQ(p.g(4, 4), k.expected) << k.name;
    }
    // A class whose enable bit is clear is left alone.
    planes_s p(16, 12, kSCStageCorrelation);
    p.c.bitmapType = 5;
    p.c.correlation = {4, 0, 255, 0, 0, 0};
    for (uint64_t x = 0; x < 16; ++x) p.g(4, x) = 200;
    p.g(4, 2) = 100;
    // The same pixels gave 150 above with the bit set, so an unchanged 200 shows that the bit
    // decides.
    p.g(4, 6) = 301;
    superCCDV2InterpolateByCorrelation(&p.c, p.w.get());
    EXPECT_EQ(p.g(4, 4), 200);
}

// The neighbours are all 100, so their diagonal mean is 100. A centre a quarter above it, 125, is
// kept, while 130 is replaced by the mean.
TEST(SuperCCDV2Correlation, DualPhotodiodeNoDirectionPullsOutliersToTheDiagonalMean) {
    for (auto [c, expected] : {std::pair<uint16_t, uint16_t>{130, 100}, {125, 125}}) {
        planes_s p(16, 12, kSCStageCorrelation);
        p.c.bitmapType = 6;
        // 0x10 is bit 4, the enable bit of class 4, which setAllClasses then gives to every pixel.
        p.c.correlation = {4, 0x10, 255, 0, 0, 0};
        p.setAllClasses(4);
        std::fill(p.green.begin(), p.green.end(), uint16_t(100));
        p.g(4, 4) = c;
        superCCDV2InterpolateByCorrelationSR(&p.c, p.w.get());
        EXPECT_EQ(p.g(4, 4), expected) << c;
    }
}

TEST(SuperCCDV2Green, DespeckleAndFillCases) {
    // Averages are taken over square roots. For 1000 and 1200 the roots 31.62 and 34.64 average to
    // 33.13, which squares to 1098, where a plain mean would be 1100. The four neighbours 1000 to
    // 1300 give 1147 instead of 1150. Four times 65535 ends at 65534 because the top root level
    // squares to that.
    struct case_s {
        const char* name;
        bool fill;
        uint8_t cls;
        uint16_t l, u, r, d, c;
        uint16_t expected;
    } cases[] = {
        {"despeckle above the tolerance", false, 0, 1000, 0, 1200, 0, 1451, 1098},
        {"despeckle at the tolerance", false, 0, 1000, 0, 1200, 0, 1450, 1450},
        {"fill without direction: square-root mean", true, 4, 1000, 1100, 1200, 1300, 0, 1147},
        {"fill from 65535", true, 4, 65535, 65535, 65535, 65535, 0, 65534},
        {"fill horizontal", true, 0, 1000, 5000, 1000, 5000, 0, 1000},
        {"fill vertical", true, 2, 1000, 5000, 1000, 5000, 0, 5000},
    };
    for (const case_s& k : cases) {
        const uint32_t stage = k.fill ? kSCStageGreenFill : kSCStageGreenDespeckle;
        planes_s p(12, 8, stage);
        p.c.green = {Q(), 256, 0, 0};
        // Despeckle visits (2, 3) first; the fill of phase 0 visits (2, 2).
        const uint64_t x = k.fill ? 2 : 3;
        p.setClass(2, x, k.cls);
        // The horizontal and vertical neighbours differ in the fill cases, 1000 against 5000, so
        // the result tells which pair the class selected.
        p.g(2, x - 1) = k.l, p.g(1, x) = k.u, p.g(2, x + 1) = k.r, p.g(3, x) = k.d, p.g(2, x) = k.c;
        (k.fill ? superCCDV2FillGreenFromDirections : superCCDV2GreenDespeckle)(&p.c, p.w.get());
        EXPECT_EQ(p.g(2, x), k.expected) << k.name;
    }
    // Lower than 5 rows: nothing written.
    planes_s p(12, 4, kSCStageGreenFill);
    p.c.green = {Q(), 256, 0, 0};
    std::fill(p.green.begin(), p.green.end(), uint16_t(777));
    // A hole among pixels of 777: any fill would raise it, so a remaining 0 shows that the stage
    // left the region alone.
    p.g(2, 2) = 0;
    superCCDV2FillGreenFromDirections(&p.c, p.w.get());
    EXPECT_EQ(p.g(2, 2), 0);
}

TEST(SuperCCDV2ExtendedHighlights, MediansAndTheNoOpTypes) {
    // Duplicates, a descending order and a negative value are covered, since a median built from
    // compare and exchange steps can fail on one order and pass on another.
    struct m5_s {
        int32_t v[5], median;
    } medians[] = {{{10, 90, 90, 20, 30}, 30}, {{5, 4, 3, 2, 1}, 3}, {{-7, 100, 0, 0, 50}, 0}, {{9, 9, 9, 9, 9}, 9}};
    for (const m5_s& m : medians) EXPECT_EQ(superCCDV2Median5(m.v[0], m.v[1], m.v[2], m.v[3], m.v[4]), m.median);
    struct case_s {
        int32_t type;
        uint8_t firstClass, secondClass;
        bool flagged;
        uint16_t first, second;
    } cases[] = {
        {0, 0, 0, true, 100, 90},    // along the row on the first pixel's lattice; the second keeps its value
        {0, 5, 4, true, 5000, 30},   // first unchanged, second med5(10, 90, 90, 20, 30)
        {2, 5, 4, true, 5000, 30},   // med5(10, 5000, 90, 20, 30) for the second
        {0, 0, 4, false, 5000, 90},  // flag bit clear
        {3, 0, 4, true, 5000, 90},
        {-1, 0, 4, true, 5000, 90},
    };
    for (const case_s& k : cases) {
        planes_s p(12, 8, kSCStageExtendedHighlights);
        p.c.green.smoothingType = k.type;
        // The pair (2, 2) and (2, 3).
        p.setClass(2, 2, k.firstClass);
        p.setClass(2, 3, k.secondClass);
        // 5000 is the highlight spike. With class 0 it becomes the median of 100, 5000 and 20
        // along its row, which is 100.
        p.g(2, 0) = 100, p.g(2, 2) = 5000, p.g(2, 4) = 20;
        // The second pixel's neighbours above and below. With class 4 its five values sort to 10,
        // 20, 30, 90, 90 for type 0 and to 10, 20, 30, 90, 5000 for type 2, so both types give 30.
        p.g(1, 3) = 10, p.g(3, 3) = 30, p.g(2, 3) = 90;
        // Rows of flags are 16 bytes apart, so this sets bit 2 in the first byte of row 2. With
        // the bit clear the pair keeps its values even though its classes would allow smoothing.
        if (k.flagged) p.bits[2 * 16] = 1 << 2;
        superCCDV2SmoothExtendedHighlights(&p.c, p.w.get());
        EXPECT_EQ(p.g(2, 2), k.first) << k.type << " " << int(k.firstClass);
        EXPECT_EQ(p.g(2, 3), k.second) << k.type << " " << int(k.secondClass);
    }
    // Lower than 5 rows: nothing changes.
    planes_s p(12, 4, kSCStageExtendedHighlights);
    p.setClass(2, 2, 0);
    p.g(2, 0) = 100, p.g(2, 2) = 5000, p.g(2, 4) = 20;
    p.bits[2 * 16] = 1 << 2;
    superCCDV2SmoothExtendedHighlights(&p.c, p.w.get());
    EXPECT_EQ(p.g(2, 2), 5000);
}

TEST(SuperCCDV2NoiseReduction, RoundTripAtFactorZeroAndTheDarkeningOfFlatAreas) {
    // The two extremes of the threshold table: zero keeps neighbours out of the average, INT32_MAX
    // lets in the whole window.
    std::vector<int32_t> zero(65536, 0), open(65536, INT32_MAX);
    struct case_s {
        const int32_t* thresholds;
        uint16_t interior, border;
    } cases[] = {{zero.data(), 59998, 59998}, {open.data(), 59866, 59998}};
    for (const case_s& k : cases) {
        planes_s p(16, 16, kSCStageNoiseReduction);
        p.c.noiseReduction.sqrtTable = Q();
        p.c.noiseReduction.thresholds = k.thresholds;
        // Rounded 14-bit reciprocals for counts up to 49. For 1 the entry is exactly 16384, so an
        // unaveraged pixel loses nothing here. For 49 it is 334, and 49 * 334 = 16366 falls short
        // of 16384, which is what darkens a flat area.
        for (int32_t n = 1; n < 50; ++n) p.c.noiseReduction.reciprocals[n] = (16384 + n / 2) / n;
        std::fill(p.green.begin(), p.green.end(), uint16_t(60000));
        superCCDV2NoiseReduction(&p.c, p.w.get());
        // 59998 is the square of root level 62706. Averaged over 49 equal pixels this becomes
        // 62706 * 16366 / 16384 = 62637, which squares to 59866.
        EXPECT_EQ(p.g(8, 8), k.interior);
        // The border pixels give 59998 under either table, so they make the root round trip
        // without the average.
        EXPECT_EQ(p.g(0, 0), k.border);
        EXPECT_EQ(p.g(1, 15), k.border);
    }
}

namespace {

// The context of a set-up call for a record.
superCCDV2Context_s contextOf(const reconstructionDataV2_s& r) {
    superCCDMosaic_s m = makeSuperCCDMosaic(r.bitmapType, 64, 64, 1);
    superCCDBlock_s b(m, 8, 8, 32, 32);
    // Static because the callback is a plain function pointer: its lambda cannot capture, but it
    // can reach a static. It is cleared on each call so that a run whose callback is not reached
    // cannot return the previous record's context.
    static superCCDV2Context_s captured;
    captured = {};
    EXPECT_EQ(superCCDReconstructionV2Stages(
                  &b.d, &r, kSCStageOutput,
                  [](const superCCDV2Context_s* c, superCCDV2Workspace_s*, void*) { captured = *c; }, nullptr),
              1);
    return captured;
}

}  // namespace

// The intensity equals edgeGain / 2^edgeShift. The gain is held at 32768 and the shift carries the
// power of two: 32768 / 2^14 = 2, 32768 / 2^15 = 1, 32768 / 2^16 = 0.5. Zero has no such form and
// becomes gain 0.
TEST(SuperCCDV2Sharpen, EdgeIntensityInFixedPoint) {
    struct case_s {
        float intensity;
        uint32_t gain, shift;
    } cases[] = {{2.0f, 32768, 14}, {1.0f, 32768, 15}, {0.5f, 32768, 16}, {0.0f, 0, 16}};
    for (const case_s& k : cases) {
        reconstructionDataV2_s r = gatePassingRecord(5);
        r.sharpenEdgesEnabled = true;
        r.sharpenRadius = 1.0f;
        r.sharpenEdgeIntensity = k.intensity;
        const superCCDV2Context_s c = contextOf(r);
        EXPECT_EQ(c.sharpen.edgeGain, k.gain) << k.intensity;
        EXPECT_EQ(c.sharpen.edgeShift, k.shift) << k.intensity;
    }
}

// The absolute limit and the edge intensity are set to large values on purpose: with an overall
// intensity of zero or less they must not influence the result.
TEST(SuperCCDV2Sharpen, NoIntensityOnlyMakesTheSquareRootRoundTrip) {
    for (float intensity : {0.0f, -1.0f}) {
        reconstructionDataV2_s r = gatePassingRecord(5);
        r.sharpenEdgesEnabled = true;
        r.sharpenRadius = 1.5f;
        r.sharpenIntensity = intensity;
        r.sharpenAbsoluteLimit = 4000.0f;
        r.sharpenEdgeIntensity = 4.0f;
        superCCDMosaic_s m = makeSuperCCDMosaic(5, 96, 96, 1);
        superCCDBlock_s b(m, 16, 16, 64, 64);
        int checked = 0;
        auto check = [](const superCCDV2Context_s* c, superCCDV2Workspace_s* w, void* user) {
            const superCCDV2StageView_s& v = w->views[kSCStageSharpen];
            const uint16_t* Qt = c->sharpen.sqrtTable;
            // The view starts somewhere inside the full green plane. Both planes have the same
            // pitch, so the byte offset of the view in one finds the same pixel in the other.
            const uint64_t offset = uint64_t(v.greenPlane.base - w->greenPlane);
            for (uint64_t y = 0; y < v.height; ++y)
                for (uint64_t x = 0; x < v.width; ++x) {
                    uint16_t g, f;
                    std::memcpy(&g, v.greenPlane.base + y * w->planePitch + 2 * x, 2);
                    std::memcpy(&f, w->finalGreenPlane + offset + y * w->planePitch + 2 * x, 2);
                    // Reads the unsharpened green after the stage has run, so this also relies on
                    // the stage writing its result to the final plane and leaving its input as it
                    // was. A failed ASSERT leaves only the callback, not the test.
                    ASSERT_EQ(f, sq(Qt[g])) << y << " " << x;
                    ++*static_cast<int*>(user);
                }
        };
        ASSERT_EQ(superCCDReconstructionV2Stages(&b.d, &r, kSCStageSharpen, check, &checked), 1);
        // More pixels than the 64 x 64 block, so the region's margin was compared too. A callback
        // that was not reached would leave the count at 0 and fail here.
        EXPECT_GT(checked, 64 * 64);
    }
}

namespace {

// The colour stage on a 16 x 16 region of bitmapType 5: red sites hold Rv, blue sites Bv, the green
// before sharpening 1024 everywhere and the sharpened green 1024 + delta; every half-size cell holds the
// same colour and pair-ratio energy.
struct colourCase_s {
    const char* name;
    uint16_t Rv, Bv;
    int delta;
    uint16_t nR, nG, nB, energy;
    int64_t red, blue;  // at the red site (8, 8) and the blue site (8, 10)
};

void runColour(const colourCase_s& k) {
    planes_s p(16, 16, kSCStageReconstructRGB);
    p.c.colour = {Q(), 0, 1, 65536};
    // Sites lie on even rows and columns and alternate by (y + x) % 4: (8, 8) gives 0 and is red,
    // (8, 10) gives 2 and is blue. Both are far enough inside the region to have full
    // neighbourhoods of equal samples.
    for (uint64_t y = 0; y < 16; y += 2)
        for (uint64_t x = 0; x < 16; x += 2) p.mosaic[y * 16 + x] = (y + x) % 4 == 0 ? k.Rv : k.Bv;
    std::fill(p.green.begin(), p.green.end(), uint16_t(1024));
    // The stage sees the sharpening detail as final green minus green, which is delta at each
    // pixel. A delta of -1024 brings the final green to exactly 0, so the cast does not wrap.
    std::fill(p.finalGreen.begin(), p.finalGreen.end(), uint16_t(1024 + k.delta));
    for (uint64_t i = 0; i < 8; ++i)
        for (uint64_t j = 0; j < 8; ++j) {
            putCell(p.blurred, 48, i, j, k.nR, k.nG, k.nB);
            const uint16_t e[2] = {0, k.energy};
            std::memcpy(p.detail.data() + i * 32 + j * 4, e, 4);
        }
    p.setAllClasses(4);
    superCCDV2ReconstructRGB(&p.c, p.w.get());
    EXPECT_EQ(p.red[8 * 16 + 8], k.red) << k.name;
    EXPECT_EQ(p.blue[8 * 16 + 10], k.blue) << k.name;
}

}  // namespace

TEST(SuperCCDV2ReconstructRGB, TheDetailTransferCases) {
    // Samples pass through the root table and back, so the expected values are built from the same
    // table instead of the raw sample.
    const int64_t A2999 = sq(Q()[2999]), A2000 = sq(Q()[2000]), A6000 = sq(Q()[6000]);
    // With ratio 2 the detail 400 becomes 800. With ratio 4 it is first held at 1024 / 4 = 256 and
    // then multiplied to 1024, where 1600 would come out unlimited. A site level of 2000 lies
    // under the 3000 mark, so the same ratio of 4 leaves the detail at 400.
    const colourCase_s cases[] = {
        {"red site: its own sample through the square root and back", 2999, 2999, 0, 1000, 1000, 1000, 0, A2999, A2999},
        {"at most 3000: factor 1 whatever the ratio", 2000, 2000, 400, 4000, 1000, 4000, 0, A2000 + 400, A2000 + 400},
        {"ratio 2: the detail doubled without limit", 6000, 6000, 400, 2000, 1000, 2000, 0, A6000 + 800, A6000 + 800},
        {"ratio 4: the detail held at a quarter of the green", 6000, 6000, 400, 4000, 1000, 4000, 0, A6000 + 1024,
         A6000 + 1024},
        {"green cell 0 read as 1", 2000, 2000, 400, 0, 0, 0, 0, A2000 + 400, A2000 + 400},
        {"pair-ratio energy 49152: no detail for red", 2000, 2000, 400, 1000, 1000, 1000, 49152, A2000, A2000 + 400},
        {"pair-ratio energy 16384: full detail", 2000, 2000, 400, 1000, 1000, 1000, 16384, A2000 + 400, A2000 + 400},
        {"results below 0 become 0", 0, 0, -1024, 1000, 1000, 1000, 0, 0, 0},
    };
    for (const colourCase_s& k : cases) runColour(k);
}

// The vector form writes the portable form's red and blue: random planes of both site layouts over the
// full range (ratios up to 2^20, the brightness ramp, limited and unlimited detail, saturation both ways),
// random direction classes and energies, regions of 4 to 36 pixels a side.
TEST(SuperCCDV2ReconstructRGB, TheSSE2FormEqualsThePortableForm) {
    int64_t high = 0, low = 0;  // saturated results seen
    for (int32_t layout4 : {0, 1})
        for (uint64_t W : {4u, 8u, 20u, 36u})
            for (uint64_t H : {4u, 12u, 28u}) {
                for (simd::Target target : simd::availableTargets()) {
                    simd::CScopedTarget scope(target);
                    std::vector<uint16_t> red[2], blue[2];
                    for (int form = 0; form < 2; ++form) {
                        planes_s p(W, H, kSCStageReconstructRGB);
                        // Seeding inside the loop over the forms gives the portable and the vector
                        // run the same planes.
                        std::mt19937 g(uint32_t(W * 100 + H + uint64_t(layout4)));
                        // Four kinds of level: the whole range, 2000 to 5999 around the brightness
                        // ramp, near black, and the top eight values. A uniform draw would seldom
                        // reach the last two, where the results saturate.
                        auto level = [&] {
                            const uint32_t kind = g() % 4;
                            return uint16_t(kind == 0 ? g() % 65536 : kind == 1 ? 2000 + g() % 4000 : kind == 2 ? g() % 300 : 65535 - g() % 8);
                        };
                        // At least 1, so the division on the next line is defined; at most 65535,
                        // so its quotient is at least 1.
                        const int64_t limit = 1 + int64_t(g() % 65535);
                        p.c.colour = {Q(), layout4, limit, 65536 / limit};
                        for (uint64_t i = 0; i < W * H; ++i) {
                            p.mosaic[i] = level();
                            p.green[i] = level();
                            p.finalGreen[i] = g() % 2 ? p.green[i] : level();
                        }
                        for (uint64_t i = 0; i < H / 2; ++i)
                            for (uint64_t j = 0; j < W / 2; ++j) {
                                // A fifth of the green cells are 0, the value that has to be read
                                // as 1 before the ratio is formed.
                                putCell(p.blurred, W * 3, i, j, level(), g() % 5 ? level() : 0, level());
                                const uint16_t e[2] = {uint16_t(g()), uint16_t(g() % 3 ? g() % 65536 : 20000)};
                                std::memcpy(p.detail.data() + i * W * 2 + j * 4, e, 4);
                            }
                        // Half of the bytes are random and the rest are 0x00, 0x22 or 0x44, which
                        // give both pixels of a byte the same class 0, 2 or 4.
                        for (uint8_t& d : p.direction) d = uint8_t(g() % 2 ? g() : g() % 3 * 0x22);
                        (form ? superCCDV2ReconstructRGBSSE2 : superCCDV2ReconstructRGB)(&p.c, p.w.get());
                        red[form] = p.red;
                        blue[form] = p.blue;
                    }
                    EXPECT_EQ(red[1], red[0]) << layout4 << " " << W << " x " << H << " " << simd::targetName(target);
                    EXPECT_EQ(blue[1], blue[0]) << layout4 << " " << W << " x " << H << " " << simd::targetName(target);
                    high += std::count(red[0].begin(), red[0].end(), uint16_t(65535));
                    low += std::count(blue[0].begin(), blue[0].end(), uint16_t(0));
                }
            }
    // Both forms could agree without reaching the ends of the range; these counts fail if the
    // random planes stop producing saturated results.
    EXPECT_GT(high, 0);
    EXPECT_GT(low, 0);
}

namespace {

struct output_s {
    planes_s p{16, 8, kSCStageOutput};
    std::vector<uint16_t> tone = std::vector<uint16_t>(65536);
    std::vector<uint8_t> out = std::vector<uint8_t>(16 * 8 * 6);
    output_s() {
        for (uint32_t i = 0; i < 65536; ++i) tone[i] = uint16_t(i ^ 0x5A5A);  // any table: the index shows
        superCCDV2Workspace_s& w = *p.w;
        // The tile is smaller than the planes and starts at column 4, row 2. Eight pixels of three
        // 16-bit channels make the 48 bytes of an output row.
        w.tileWidth = 8, w.tileHeight = 4, w.tileX = 4, w.tileY = 2;
        w.tileOutput = out.data();
        w.tileOutputRowBytes = 48;
        superCCDV2OutputParams_s& o = p.c.output;
        o = {};
        o.diagonal = true;
        o.toneTable = tone.data();
    }
    void colour(uint16_t r, uint16_t g, uint16_t b) {
        std::fill(p.red.begin(), p.red.end(), r);
        std::fill(p.finalGreen.begin(), p.finalGreen.end(), g);
        std::fill(p.blue.begin(), p.blue.end(), b);
    }
    // Reads pixel 3 of the tile's second row. Applying the same exclusive-or again undoes the tone
    // table, so the result is the index the conversion looked up, not the toned value.
    int index(int ch) {
        uint16_t v;
        std::memcpy(&v, out.data() + 48 + 6 * 3 + 2 * ch, 2);
        return v ^ 0x5A5A;
    }
};

}  // namespace

TEST(SuperCCDV2ConvertOutput, MatrixCompressionAndTone) {
    struct case_s {
        const char* name;
        int64_t scale;  // the diagonal
        uint16_t r, g, b;
        int expected[3];  // -1: checked below
    } cases[] = {
        {"in range: straight to the tone table", 4096, 1000, 2000, 3000, {1000, 2000, 3000}},
        {"all negative: black", -4096, 1000, 2000, 3000, {0, 0, 0}},
        {"all above 65535", 8192, 40000, 50000, 60000, {65535, 65535, 65535}},
        {"one above: compressed toward the grey level", 8192, 60000, 20000, 20000, {-1, -1, -1}},
    };
    for (const case_s& k : cases) {
        output_s o;
        // 4096 stands for a coefficient of 1, so 8192 doubles and -4096 negates. The case 60000,
        // 20000, 20000 therefore reaches the compression as 120000, 40000, 40000.
        for (int c = 0; c < 3; ++c) o.p.c.output.m[c][c] = k.scale;
        o.colour(k.r, k.g, k.b);
        superCCDV2ConvertOutput3(&o.p.c, o.p.w.get());
        if (k.expected[0] >= 0) {
            for (int c = 0; c < 3; ++c) EXPECT_EQ(o.index(c), k.expected[c]) << k.name << " " << c;
            continue;
        }
        // 120000, 40000, 40000 moved toward one grey level by one factor: the largest at most 65535, the
        // two equal ones still equal, the distances' ratio 2 : 1 kept.
        const int r = o.index(0), g = o.index(1), b = o.index(2);
        EXPECT_LE(r, 65535);
        EXPECT_GT(r, 65400);
        EXPECT_EQ(g, b);
        EXPECT_LT(g, 40000);
        // The grey weights sum to 1024 and red enters clipped to 65535, so L = 48503. That is
        // above 32767, so t = L and P = (12126 * 48503 + 8192) >> 14 = 35898. The distances from P
        // are then 84102 and 4102, a ratio of about 20.5, which one common factor has to preserve.
        const int64_t L = (341 * 65535 + 342 * 40000 + 341 * 40000 + 512) >> 10;
        const int64_t t = L >= 32767 ? L : 65535 - L;
        const int64_t P = (((t + 2) >> 2) * L + 8192) >> 14;
        EXPECT_NEAR(double(r - P) / double(g - P), (120000.0 - P) / (40000.0 - P), 0.01);
    }
    // The full matrix gives the same as the diagonal one when its other coefficients are 0; an offset adds.
    output_s a, b;
    for (int c = 0; c < 3; ++c) a.p.c.output.m[c][c] = b.p.c.output.m[c][c] = 4096;
    b.p.c.output.diagonal = false;
    b.p.c.output.offset[1] = 7;
    a.colour(1000, 2000, 3000);
    b.colour(1000, 2000, 3000);
    superCCDV2ConvertOutput3(&a.p.c, a.p.w.get());
    superCCDV2ConvertOutput4(&b.p.c, b.p.w.get());
    EXPECT_EQ(a.index(0), b.index(0));
    EXPECT_EQ(a.index(1) + 7, b.index(1));
}

TEST(SuperCCDV2ConvertOutput, OffsetsAndTheChoiceOfTheDiagonalForm) {
    // The diagonal form has no place for an offset, so a bias that is in force selects the full
    // form even with a diagonal matrix. In the first row biasOff keeps the same bias out, the
    // offset stays 0 and the diagonal form is used. The blur flag moves the choice to the chroma
    // forms.
    struct case_s {
        int32_t biasOff;
        float bias, offDiagonal;
        bool blur;
        superCCDV2StageRoutine routine, vector;
        int64_t offset;
    } cases[] = {
        {1, 100.0f, 0.0f, false, superCCDV2ConvertOutput3, superCCDV2ConvertOutput6, 0},
        {0, 100.0f, 0.0f, false, superCCDV2ConvertOutput4, superCCDV2ConvertOutput5, 100},
        {0, 0.0f, 0.0f, false, superCCDV2ConvertOutput3, superCCDV2ConvertOutput6, 0},
        {0, 0.0f, 0.25f, false, superCCDV2ConvertOutput4, superCCDV2ConvertOutput5, 0},
        {1, 100.0f, 0.0f, true, superCCDV2ConvertOutput1, superCCDV2ConvertOutput8, 0},
        {0, 0.0f, 0.25f, true, superCCDV2ConvertOutput2, superCCDV2ConvertOutput7, 0},
    };
    for (const case_s& k : cases) {
        // The routine is chosen while contextOf runs, so the portable scope has to be open before
        // that call.
        CScopedPortableCode portable;
        reconstructionDataV2_s r = gatePassingRecord(5);
        r.biasOff = k.biasOff;
        r.bias[0] = k.bias;
        r.RVector[1] = k.offDiagonal;
        r.chromaBlurEnabled = k.blur;
        const superCCDV2Context_s c = contextOf(r);
        EXPECT_EQ(c.stages[kSCStageOutput].routine, k.routine) << k.biasOff << " " << k.offDiagonal << " " << k.blur;
        EXPECT_EQ(c.output.offset[0], k.offset);
        EXPECT_EQ(c.output.m[0][0], 4096);
    }
    // With SSE2 the vector member of the same row; a diagonal coefficient outside 16 bits takes the full form.
    if (!sys::hasVectorUnit()) return;
    for (const case_s& k : cases) {
        reconstructionDataV2_s r = gatePassingRecord(5);
        r.biasOff = k.biasOff;
        r.bias[0] = k.bias;
        r.RVector[1] = k.offDiagonal;
        r.chromaBlurEnabled = k.blur;
        EXPECT_EQ(contextOf(r).stages[kSCStageOutput].routine, k.vector);
    }
    reconstructionDataV2_s r = gatePassingRecord(5);
    // 9 * 4096 = 36864 does not fit a signed 16-bit coefficient, so the full form is expected
    // although the matrix is still diagonal.
    r.GVector[1] = 9.0f;
    EXPECT_EQ(contextOf(r).stages[kSCStageOutput].routine, superCCDV2ConvertOutput5);
}

// The blur's line kernel by radius and the colour stage's form, with SSE2 and with portable code.
TEST(SuperCCDV2Engine, VectorFormsAreChosenByTheProcessorAndTheRadius) {
    struct case_s {
        float radius;
        superCCDV2StageRoutine kernel;
    } cases[] = {{0.0f, superCCDV2PowerBlurKernelSSE2Small}, {4.9f, superCCDV2PowerBlurKernelSSE2Small},
                 {5.0f, superCCDV2PowerBlurKernelSSE2}, {8.0f, superCCDV2PowerBlurKernelSSE2},
                 {9.0f, superCCDV2PowerBlurKernelSSE2}, {40.0f, superCCDV2PowerBlurKernelSSE2}};
    for (const case_s& k : cases)
        for (bool portable : {false, true}) {
            // Allocated on the heap so that the scope can exist for one of the two passes only. It
            // is deleted after contextOf, because the forms have been chosen by then, and before
            // the check asks for the vector unit.
            CScopedPortableCode* scope = portable ? new CScopedPortableCode : nullptr;
            reconstructionDataV2_s r = gatePassingRecord(5);
            r.chromaBlurEnabled = true;
            r.chromaBlurRadius = k.radius;
            r.chromaBlurRadius2 = 10.0f;
            const superCCDV2Context_s c = contextOf(r);
            delete scope;
            const bool vector = !portable && sys::hasVectorUnit();
            EXPECT_EQ(c.powerBlur.lineKernel, vector ? k.kernel : superCCDV2PowerBlurKernel) << k.radius << " " << portable;
            EXPECT_EQ(c.stages[kSCStageReconstructRGB].routine,
                      vector ? superCCDV2ReconstructRGBSSE2 : superCCDV2ReconstructRGB);
        }
}

TEST(SuperCCDV2ConvertOutput, TheSSE2FormsEqualThePortableOnes) {
    std::mt19937 g(5);
    superCCDV2TableCache_s* cache = readyCache();
    struct case_s {
        bool chroma;
        int64_t scale;  // the coefficients' spread
        bool diagonal;
    } cases[] = {{false, 6000, true}, {false, 6000, false}, {false, 200000, false}, {true, 6000, true},
                 {true, 9000, false}, {true, 200000, true}};
    for (const case_s& k : cases) {
        output_s a, b;
        for (output_s* o : {&a, &b}) {
            // Restarts the generator for each of the two fixtures, so a and b receive the same
            // matrix and planes and differ only in the routine run on them.
            g.seed(11);
            superCCDV2OutputParams_s& p = o->p.c.output;
            // Coefficients run from about -scale / 3 to 5 / 3 of scale: -2000 to 9999 for 6000,
            // which fits 16 bits, and up to 333333 for 200000, which does not.
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    p.m[r][c] = (r == c || !k.diagonal) ? int64_t(g() % uint32_t(2 * k.scale)) - k.scale / 3 : 0;
            p.diagonal = k.diagonal;
            // Set by hand because no set-up call runs here; the conversion routines get this flag
            // together with the matrix it describes.
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) p.wide = p.wide || p.m[r][c] < -32768 || p.m[r][c] > 32767;
            p.offset[0] = k.diagonal ? 0 : 17;
            p.chroma = k.chroma;
            p.reciprocal = cache->shared.reciprocalTable.load();
            p.shift = cache->shared.reciprocalShiftTable.load();
            p.sqrtTable = Q();
            p.lo[0] = 500, p.hi[0] = 4000, p.lo[1] = 300, p.hi[1] = 3000;
            // The table index is hi - lo, 4000 - 500 = 3500 here and 3000 - 300 = 2700 on the next
            // line, so a change to the bounds above has to be carried into both ramp lines.
            p.ramp[0] = p.reciprocal[3500] >> p.shift[3500], p.rampShift[0] = 16 - p.shift[3500];
            p.ramp[1] = p.reciprocal[2700] >> p.shift[2700], p.rampShift[1] = 16 - p.shift[2700];
            p.detailFactor = 4096, p.detailLimit = 800;
            for (auto* plane : {&o->p.red, &o->p.finalGreen, &o->p.blue})
                for (uint16_t& v : *plane) v = uint16_t(g() % 65536 >> (g() % 4));
            for (size_t i = 0; i < o->p.blurred.size() / 2; ++i) {
                const uint16_t v = uint16_t(g() % 65536 >> (g() % 6));
                std::memcpy(o->p.blurred.data() + 2 * i, &v, 2);
            }
            for (size_t i = 0; i < o->p.detail.size() / 2; ++i) {
                const uint16_t v = uint16_t(g() % 20000);
                std::memcpy(o->p.detail.data() + 2 * i, &v, 2);
            }
            // The half-size planes are also set on the workspace, in addition to the stage view
            // that planes_s fills. The pitches are those of a 16-pixel row: 48 bytes of colour and
            // 32 of detail.
            o->p.w->blurredHalfSizeRGB = o->p.blurred.data();
            o->p.w->halfPitch = 48;
            o->p.w->highFrequencyMap = o->p.detail.data();
            o->p.w->highFrequencyPitch = 32;
            o->p.w->planeWidth = 16, o->p.w->planeHeight = 8;
        }
        // A group of eight and a partial one (SSE2), a partial one (AVX2); whole groups only.
        for (uint64_t width : {11u, 16u}) {
            a.p.w->tileWidth = b.p.w->tileWidth = width;
            (k.chroma ? (k.diagonal ? superCCDV2ConvertOutput1 : superCCDV2ConvertOutput2)
                      : (k.diagonal ? superCCDV2ConvertOutput3 : superCCDV2ConvertOutput4))(&a.p.c, a.p.w.get());
            for (simd::Target target : simd::availableTargets()) {
                simd::CScopedTarget scope(target);
                // Cleared for each target, so a routine that writes nothing cannot pass on the
                // bytes the previous target left behind.
                std::fill(b.out.begin(), b.out.end(), uint8_t(0));
                (k.chroma ? (k.diagonal ? superCCDV2ConvertOutput8 : superCCDV2ConvertOutput7)
                          : (k.diagonal ? superCCDV2ConvertOutput6 : superCCDV2ConvertOutput5))(&b.p.c, b.p.w.get());
                EXPECT_EQ(a.out, b.out) << k.chroma << " " << k.scale << " " << k.diagonal << " " << width << " "
                                        << simd::targetName(target);
            }
            // Guards against a comparison of two empty buffers: at least one byte of the reference
            // has to be nonzero.
            EXPECT_NE(std::count(a.out.begin(), a.out.end(), 0), int64_t(a.out.size()));
        }
    }
}
