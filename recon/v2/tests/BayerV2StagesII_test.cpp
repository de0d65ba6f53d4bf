// The later stages of the version-2 engine on small planes: highlight recovery, stuck pixels, aberration
// and vignette, chroma blur, noise reduction and sharpening, with their derived tables.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>

#include "recon/v2/tests/BayerV2Fixtures.h"

using namespace v2_test;
namespace eng = telmora::engines;

namespace {

uint16_t squaredBack(uint32_t v) { return uint16_t((uint64_t(v) * v + 32768) >> 16); }

// ---- highlight recovery ----

TEST(BayerV2StagesII, HighlightPixelCases) {
    struct case_s {
        int32_t r, g, b, cR, cG, cB;
        int which;
        int32_t expected;
    };
    const case_s cases[] = {
        // Everything at or above its clip: the largest clip level whatever the channel.
        {65535, 65535, 65535, 50000, 45000, 45000, 0, 50000},
        {65535, 65535, 65535, 50000, 45000, 45000, 1, 50000},
        {50000, 45000, 46000, 50000, 45000, 45000, 2, 50000},
        // Nothing above 80 %: the weights are 0.
        {10000, 30000, 10000, 40000, 40000, 40000, 1, 30000},
        {10000, 30000, 10000, 40000, 40000, 40000, 0, 10000},
        // cB < cR: blue rebuilt from red and the blue clip, red taken as it is.
        {35000, 10000, 30000, 40000, 36000, 30000, 0, 35000},
        {35000, 10000, 30000, 40000, 36000, 30000, 2, 34108},
        {35000, 10000, 30000, 40000, 36000, 30000, 1, 10000},
    };
    for (const case_s& k : cases)
        EXPECT_EQ(bayerV2RecoverHighlightPixel(k.r, k.g, k.b, k.cR, k.cG, k.cB, k.which), k.expected)
            << k.r << " " << k.g << " " << k.b << " channel " << k.which;
}

using harness_s = stageHarness_s;

bayerV2InPlaceRect_s inPlace(plane_s& p, plane_s& scratch) {
    return {p.width, p.rows, p.data(), p.rowBytes, scratch.data(), scratch.rowBytes};
}

TEST(BayerV2StagesII, HighlightStageClipsAFullyClippedAreaToTheLargestClip) {
    reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    r.HREnabled = true;
    r.clipLevels[0] = 50000, r.clipLevels[1] = 60000, r.clipLevels[2] = 45000;
    harness_s h(r);
    ASSERT_TRUE(h.c.stageFlags & kV2StageHighlightRecovery);
    // cG = min(921 x 60000 / 1024, cR, cB).
    EXPECT_EQ(h.c.highlight.clipLevels[0], 50000);
    EXPECT_EQ(h.c.highlight.clipLevels[1], 45000);
    EXPECT_EQ(h.c.highlight.clipLevels[2], 45000);
    EXPECT_EQ(h.c.highlight.thresholds[0], 39990);
    plane_s p(12, 12, 65535), scratch(12, 12);
    p.at(6, 6) = 30000;  // a value inside the clipped area is rebuilt as well
    h.w.highlight = inPlace(p, scratch);
    bayerV2HighlightRecovery(&h.c, &h.w);
    for (uint64_t y = 0; y < 12; ++y)
        for (uint64_t x = 0; x < 12; ++x) {
            const bool frame = y < 1 || y > 10 || x < 2 || x > 9;
            const bool nearDark = (y >= 5 && y <= 7 && x >= 5 && x <= 7);
            if (frame) {
                EXPECT_EQ(p.at(y, x), 65535) << y << "," << x;
            } else if (!nearDark) {
                EXPECT_EQ(p.at(y, x), 50000) << y << "," << x;
            }
        }
    // Below every threshold nothing changes.
    plane_s dim(12, 12, 20000);
    h.w.highlight = inPlace(dim, scratch);
    bayerV2HighlightRecovery(&h.c, &h.w);
    EXPECT_EQ(dim.samples(), plane_s(12, 12, 20000).samples());
}

// ---- stuck pixels ----

TEST(BayerV2StagesII, StuckPixelCases) {
    reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    r.SPEEnabled = true;
    harness_s h(r);
    ASSERT_TRUE(h.c.stageFlags & kV2StageStuckPixelElimination);
    std::vector<uint16_t> width(65536, 10);
    for (auto& t : h.c.stuckPixels.noiseTables) t = width.data();
    struct case_s {
        const char* name;
        uint16_t field, value;
        uint32_t y, x;  // (6, 6) red, (6, 7) green
        bool spot;      // the 3 x 3 around it lit as well
        uint16_t widthValue;
        uint16_t expected;
    };
    const case_s cases[] = {
        {"hot red in a flat area", 1000, 60000, 6, 6, false, 10, 1000},
        {"hot green in a flat area", 1000, 60000, 6, 7, false, 10, 1000},
        {"hot red in a bright spot", 1000, 60000, 6, 6, true, 10, 60000},
        {"hot green in a bright spot", 1000, 60000, 6, 7, true, 10, 60000},
        {"dead red below the noise", 4000, 0, 6, 6, false, 10, 4000},
        {"dead green below the noise", 4000, 0, 6, 7, false, 10, 4000},
        {"dark red inside a wide noise", 4000, 0, 6, 6, false, 9000, 0},
        {"a modest step is kept", 1000, 1400, 6, 6, false, 10, 1400},
    };
    for (const case_s& k : cases) {
        SCOPED_TRACE(k.name);
        std::fill(width.begin(), width.end(), k.widthValue);
        plane_s p(14, 14, k.field), scratch(14, 14);
        if (k.spot)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) p.at(k.y + dy, k.x + dx) = k.value;
        p.at(k.y, k.x) = k.value;
        const plane_s before = p;
        h.w.stuckPixels = inPlace(p, scratch);
        bayerV2StuckPixelElimination(&h.c, &h.w);
        EXPECT_EQ(p.at(k.y, k.x), k.expected);
        // Nothing else moves.
        for (uint64_t y = 0; y < 14; ++y)
            for (uint64_t x = 0; x < 14; ++x)
                if (y != k.y || x != k.x) {
                    ASSERT_EQ(p.at(y, x), before.at(y, x)) << y << "," << x;
                }
    }
}

// ---- aberration and vignette ----

struct aberrationRun_s {
    bayerV2Context_s c{};
    bayerV2Workspace_s w{};
    plane_s in, out;
    aberrationRun_s(const plane_s& source, int64_t fullWidth, int64_t fullHeight, int64_t row, int64_t column)
        : in(source), out(source.width, source.rows) {
        c.cfaPhase = 3;
        c.aberration.fullSize[0] = fullWidth, c.aberration.fullSize[1] = fullHeight;
        w.aberration = {in.width, in.rows, in.data(), in.rowBytes, out.data(), out.rowBytes, row, column};
    }
    void run() { bayerV2CorrectChromaticAberrationAndVignette(&c, &w); }
};

TEST(BayerV2StagesII, VignetteGainGrowsWithTheDistanceFromThePicturesCentre) {
    struct case_s {
        uint16_t field;
        int64_t fullWidth, column;  // of the rectangle in the picture
        uint32_t y, x;
        uint16_t expected;
    };
    const case_s cases[] = {
        {10000, 64, 0, 32, 0, 15000},   // rn = 1
        {10000, 64, 0, 32, 32, 10000},  // the centre
        {50000, 64, 0, 32, 0, 65535},   // held at full scale
        {10000, 96, 16, 32, 32, 10000}, // a part of a wider picture: its centre is the picture's
        {10000, 96, 16, 32, 0, 12222},  // rn = 2/3
    };
    for (const case_s& k : cases) {
        aberrationRun_s a(plane_s(64, 64, k.field), k.fullWidth, 64, 0, k.column);
        a.c.aberration.vignetteEnabled = 1;
        a.c.aberration.vignettePower = 2.0f;
        a.c.aberration.vignetteAmount = 0.5f;
        a.run();
        EXPECT_EQ(a.out.at(k.y, k.x), k.expected) << k.fullWidth << " " << k.y << "," << k.x;
    }
}

TEST(BayerV2StagesII, AberrationResamplesRedAndBlueInTheirOwnGrid) {
    plane_s m(64, 64);
    for (uint64_t y = 0; y < 64; ++y)
        for (uint64_t x = 0; x < 64; ++x) m.at(y, x) = v2SiteColour(3, y, x) == 1 ? 9999 : uint16_t(100 * x + y);
    // Scales 0: every photosite samples itself.
    aberrationRun_s still(m, 64, 64, 0, 0);
    still.c.aberration.aberrationEnabled = 1;
    still.c.aberration.powers[0] = still.c.aberration.powers[1] = 1.0f;
    still.run();
    EXPECT_EQ(still.out.samples(), m.samples());
    // A strong outward scale: a red photosite near the left edge samples the first red column of its row,
    // never another colour; greens keep their values.
    aberrationRun_s out(m, 64, 64, 0, 0);
    out.c.aberration.aberrationEnabled = 1;
    out.c.aberration.powers[0] = out.c.aberration.powers[1] = 1.0f;
    out.c.aberration.scales[0] = out.c.aberration.scales[1] = 100.0f;
    out.run();
    EXPECT_EQ(out.out.at(32, 2), m.at(32, 0));
    EXPECT_EQ(out.out.at(32, 4), m.at(32, 0));
    for (uint64_t y = 0; y < 64; ++y)
        for (uint64_t x = 0; x < 64; ++x) {
            const uint16_t v = out.out.at(y, x);
            if (v2SiteColour(3, y, x) == 1) ASSERT_EQ(v, 9999);
            else ASSERT_NE(v, 9999) << y << "," << x;
        }
    // A small inward scale moves red a fraction of a cell toward the centre: bilinear in the red grid.
    aberrationRun_s in(m, 64, 64, 0, 0);
    in.c.aberration.aberrationEnabled = 1;
    in.c.aberration.powers[0] = 1.0f;
    in.c.aberration.scales[0] = -16.0f;  // s = 1 - rn / 2
    in.run();
    // (32, 0): rn = 1, s = 0.5, X = 16: red column 16 of row 32.
    EXPECT_EQ(in.out.at(32, 0), m.at(32, 16));
}

TEST(BayerV2StagesII, ExtremeAberrationValuesGiveDefinedSamples) {
    plane_s m(32, 32, 3000);
    for (float power : {0.0f, -40.0f, 1000.0f})
        for (float scale : {1.0e6f, -1.0e6f, 0.0f}) {
            aberrationRun_s a(m, 2, 2, 0, 0);
            a.c.aberration.aberrationEnabled = 1;
            a.c.aberration.vignetteEnabled = 1;
            a.c.aberration.powers[0] = a.c.aberration.powers[1] = power;
            a.c.aberration.scales[0] = a.c.aberration.scales[1] = scale;
            a.c.aberration.vignettePower = power;
            a.c.aberration.vignetteAmount = scale;
            a.run();
            // No shift, conversion or read out of range (the sanitizers watch); no scale and no gain is
            // the identity.
            if (scale == 0.0f) {
                EXPECT_EQ(a.out.samples(), m.samples()) << power;
            }
        }
}

TEST(BayerV2StagesII, AberrationNeedsAPictureOfPositiveSize) {
    const uint32_t w = 64, h = 48;
    const std::vector<uint16_t> m = noise(w, h, 3, 0, 20000);
    for (int32_t size : {0, -64}) {
        reconstructionDataV2_s r = linearRecord(eng::kRGGB);
        r.vignetteCorrectionEnabled = true;
        r.vignetteCorrectionAmount = 0.5f, r.vignetteCorrectionPower = 2.0f;
        r.fullWidth = size, r.fullHeight = 48;
        job_s j(m, w, h);
        j.describe(16, 8, 8, 48, 32);
        EXPECT_EQ(bayerReconstructionV2(&j.d, &r), 0u) << size;
        r.fullWidth = 64, r.fullHeight = size;
        EXPECT_EQ(bayerReconstructionV2(&j.d, &r), 0u) << size;
    }
}

// ---- chroma blur ----

// A half-size image with its detail plane and a context of the blur's parameters (no noise term).
struct blur_s {
    bayerV2Context_s c{};
    bayerV2Workspace_s w{};
    halfImage_s image;
    plane_s detail;
    std::vector<uint16_t> zeros = std::vector<uint16_t>(65536, 0);
    uint64_t lineSamples;
    std::vector<uint16_t> lines;
    blur_s(uint64_t cells, uint64_t rows, uint16_t fill)
        : image(cells, rows, fill), detail(cells, rows, 0), lineSamples(3 * std::max(cells, rows) + 32),
          lines(3 * lineSamples, 0) {
        bayerV2ChromaBlurParams_s& p = c.chromaBlur;
        p.sqrtTable = tables().sqrtTable.load();
        for (auto& s : p.sigma) s = zeros.data();
        p.noiseScale = 1, p.noiseShift = 10;
        p.reciprocalTable = tables().chromaBlurReciprocalTable.load();
        bayerV2ChromaBlurRect_s& r = w.chromaBlur;
        r.width = cells, r.rows = rows;
        r.source = r.target = image.data();
        r.rowBytes = image.rowBytes;
        r.detail = detail.data();
        r.detailRowBytes = detail.rowBytes;
        for (int k = 0; k < 3; ++k) r.lines[k] = lines.data() + k * lineSamples;
    }
    void kernel() { bayerV2PowerBlurKernel(&c, &w); }
    // A noise term from sigma tables rising with the level (i / 64); the caller keeps the table.
    void noiseFromLevel(std::vector<uint16_t>& sigma) {
        sigma.resize(65536);
        for (uint32_t i = 0; i < 65536; ++i) sigma[i] = uint16_t(i / 64);
        for (auto& t : c.chromaBlur.sigma) t = sigma.data();
        c.chromaBlur.noiseScale = 3000, c.chromaBlur.noiseShift = 10;
    }
    // A copy whose workspace points at its own image, detail and scratch.
    blur_s copy() const {
        blur_s v = *this;
        for (int k = 0; k < 3; ++k) v.w.chromaBlur.lines[k] = v.lines.data() + k * v.lineSamples;
        v.w.chromaBlur.source = v.w.chromaBlur.target = v.image.data();
        v.w.chromaBlur.detail = v.detail.data();
        return v;
    }
};

TEST(BayerV2StagesII, BlurWithoutCandidatesIsTheRootRoundTrip) {
    blur_s b(10, 10, 65535);
    b.image.at(4, 4, 1) = 40000;
    b.kernel();
    EXPECT_EQ(b.image.at(3, 3, 0), 65534);
    EXPECT_EQ(b.image.at(4, 4, 1), squaredBack(40000));
    // With the isolated mean every pixel not at a line's end takes its neighbours' mean, in each pass.
    blur_s m(10, 10, 0);
    for (uint64_t j = 0; j < 10; ++j) m.image.at(5, j, 2) = uint16_t(1000 * j);
    m.c.chromaBlur.isolatedMean = 1;
    m.kernel();
    // Row 5 across: (1000 (j - 1) + 1000 (j + 1) + 1) >> 1 = 1000 j; down: rows 4 and 6 hold 0, so row 5
    // is their mean 0, and rows 4 and 6 take half of row 5's values.
    EXPECT_EQ(m.image.at(5, 3, 2), 0);
    EXPECT_EQ(m.image.at(4, 3, 2), squaredBack(1500));
    EXPECT_EQ(m.image.at(5, 0, 2), 0);
}

TEST(BayerV2StagesII, ZeroThresholdAcceptsOnlyDistanceZero) {
    struct case_s {
        uint16_t r, g, b;
        bool accepted;
    };
    // The centre is (40000, 40000, 40000); its two neighbours on the line are the case's pixel.
    const case_s cases[] = {
        {39999, 40000, 39999, true},  {40002, 40001, 40002, true},  {39998, 40000, 40000, false},
        {40000, 39999, 40000, false}, {40000, 40002, 40000, false}, {40003, 40000, 40000, false},
        {40000, 40000, 40003, false},
    };
    for (const case_s& k : cases) {
        blur_s b(3, 1, 0);
        b.c.chromaBlur.radiusFlat = b.c.chromaBlur.radiusDetail = 1;
        for (uint64_t j : {0u, 2u}) b.image.at(0, j, 0) = k.r, b.image.at(0, j, 1) = k.g, b.image.at(0, j, 2) = k.b;
        for (int ch = 0; ch < 3; ++ch) b.image.at(0, 1, ch) = 40000;
        b.kernel();
        const uint16_t alone = squaredBack(40000);
        const bool changed =
            b.image.at(0, 1, 0) != alone || b.image.at(0, 1, 1) != alone || b.image.at(0, 1, 2) != alone;
        EXPECT_EQ(changed, k.accepted) << k.r << " " << k.g << " " << k.b;
    }
}

TEST(BayerV2StagesII, DetailedCentresTakeOnlyDetailedCandidates) {
    // Centre at full scale, candidates at 0, all detailed: the distance is 2^31.
    for (int64_t floor : {int64_t(2147483647), int64_t(2147483648)}) {
        blur_s b(3, 1, 0);
        for (int ch = 0; ch < 3; ++ch) b.image.at(0, 1, ch) = 65535;
        for (uint64_t j = 0; j < 3; ++j) b.detail.at(0, j) = 32768;
        b.c.chromaBlur.radiusFlat = b.c.chromaBlur.radiusDetail = 1;
        b.c.chromaBlur.edgeFloor = floor;
        b.kernel();
        EXPECT_EQ(b.image.at(0, 1, 0) == squaredBack(65535), floor < 2147483648) << floor;
    }
    // A detailed centre whose neighbours have detail below 128 is not averaged.
    blur_s low(5, 1, 0);
    for (int ch = 0; ch < 3; ++ch) low.image.at(0, 2, ch) = 2000;
    low.detail.at(0, 2) = 32768;
    low.detail.at(0, 1) = low.detail.at(0, 3) = 127;
    low.c.chromaBlur.radiusFlat = low.c.chromaBlur.radiusDetail = 2;
    low.c.chromaBlur.edgeFloor = int64_t(1) << 40;
    low.kernel();
    EXPECT_EQ(low.image.at(0, 2, 0), squaredBack(2000));
    // The radius follows the detail: flat 0, detailed 2.
    blur_s grow(5, 1, 0);
    grow.image.at(0, 0, 0) = 4000;
    grow.c.chromaBlur.radiusFlat = 0, grow.c.chromaBlur.radiusDetail = 2;
    grow.c.chromaBlur.edgeFloor = int64_t(1) << 40;
    for (uint64_t j = 0; j < 5; ++j) grow.detail.at(0, j) = 32768;
    grow.kernel();
    // Position 2 reaches position 0: (4000 + 0 x 4) / 5.
    EXPECT_EQ(grow.image.at(0, 2, 0), squaredBack((4000 * 13107 + 32768) >> 16));
    EXPECT_EQ(grow.image.at(0, 3, 0), 0);
}

TEST(BayerV2StagesII, PrePassKeepsTheOuterRing) {
    blur_s b(6, 6, 0);
    for (uint64_t i = 0; i < 6; ++i)
        for (uint64_t j = 0; j < 6; ++j)
            for (int ch = 0; ch < 3; ++ch) b.image.at(i, j, ch) = uint16_t(1000 * ((i * 7 + j * 3 + ch) % 5));
    const halfImage_s before = b.image;
    b.c.chromaBlur.edgeFloor = int64_t(1) << 40;
    bayerV2PowerBlurPrePass(&b.c, &b.w);
    bool interiorChanged = false;
    for (uint64_t i = 0; i < 6; ++i)
        for (uint64_t j = 0; j < 6; ++j)
            for (int ch = 0; ch < 3; ++ch) {
                const bool ring = i == 0 || j == 0 || i == 5 || j == 5;
                halfImage_s& a = b.image;
                halfImage_s& o = const_cast<halfImage_s&>(before);
                if (ring) {
                    EXPECT_EQ(a.at(i, j, ch), o.at(i, j, ch));
                } else {
                    interiorChanged |= a.at(i, j, ch) != o.at(i, j, ch);
                }
            }
    EXPECT_TRUE(interiorChanged);
    // Every pixel accepts all eight: the 3 x 3 mean of the values before the pass.
    uint64_t sum = 0;
    for (uint64_t i = 1; i <= 3; ++i)
        for (uint64_t j = 1; j <= 3; ++j) sum += const_cast<halfImage_s&>(before).at(i, j, 0);
    EXPECT_EQ(b.image.at(2, 2, 0), uint16_t((sum * 7281 + 32768) >> 16));
}

TEST(BayerV2StagesII, BlurNoiseScaleStopsItsShiftAtZero) {
    struct case_s {
        float p;
        uint64_t sum;
        uint32_t F, k;
    };
    const case_s cases[] = {
        {2.0f, 30000, 4096, 10},
        {20.0f, 30000, 102400, 8},
        {1000.0f, 30000, 143165, 0},  // F still above L at k = 0: held at L
        {2.0f, 0, 4096, 10},
    };
    for (const case_s& k : cases) {
        uint32_t F, shift;
        bayerV2ChromaBlurNoiseScale(k.p, k.sum, F, shift);
        EXPECT_EQ(F, k.F) << k.p;
        EXPECT_EQ(shift, k.k) << k.p;
    }
}

// ---- noise reduction ----

struct core_s {
    bayerV2Context_s c{};
    std::vector<uint32_t> acc, limits, table = std::vector<uint32_t>(65536, 0);
    core_s() {
        for (int32_t n = 1; n < 50; ++n) c.noiseReduction.reciprocals[n] = (16384 + n / 2) / n;
    }
    plane_s run(const plane_s& in) {
        plane_s out(in.width, in.rows);
        acc.assign(in.width * in.rows, 0);
        limits.assign(in.width * in.rows, 0);
        bayerV2NoiseReductionCore(&c, acc.data(), in.v.data(), in.width, in.rows, in.rowBytes / 2, out.data(),
                                  out.rowBytes / 2, table.data(), limits.data());
        return out;
    }
};

TEST(BayerV2StagesII, NoiseReductionCoreOnConstantAndRejectingLimits) {
    core_s k;
    std::fill(k.table.begin(), k.table.end(), 1u);
    const plane_s flat = k.run(plane_s(16, 16, 65535));
    EXPECT_EQ(flat.at(8, 8), 65390);   // 49 samples
    EXPECT_EQ(flat.at(0, 0), 65534);   // at the edge: no neighbours
    EXPECT_EQ(flat.at(1, 8), 65534);
    std::fill(k.table.begin(), k.table.end(), 0u);
    const plane_s none = k.run(plane_s(16, 16, 65535));
    for (uint16_t v : none.samples()) ASSERT_EQ(v, 65534);
    // An image narrower than a patch only goes through the round trip.
    std::fill(k.table.begin(), k.table.end(), 4294967295u);
    const plane_s thin = k.run(plane_s(4, 9, 30000));
    for (uint16_t v : thin.samples()) ASSERT_EQ(v, squaredBack(30000));
}

TEST(BayerV2StagesII, NoiseReductionKeepsAnIsolatedBrightPixelToItself) {
    core_s k;
    std::fill(k.table.begin(), k.table.end(), 1000u);
    plane_s in(16, 16, 10000);
    in.at(8, 8) = 30000;
    const plane_s out = k.run(in);
    EXPECT_EQ(out.at(8, 8), squaredBack(30000));
    // Nothing of it in the flat pixels around: one sample of it among 49 would raise a mean by about 400
    // (square-root domain), 120 linear; the rounded reciprocals alone move a flat mean of 10000 by at most
    // 12, 4 linear.
    for (uint64_t y = 0; y < 16; ++y)
        for (uint64_t x = 0; x < 16; ++x)
            if (y != 8 || x != 8) {
                ASSERT_LE(out.at(y, x), squaredBack(10000) + 4) << y << "," << x;
            }
}

// Seven samples of 65535: the rounded reciprocal of 7 (2341) carries the mean past full scale, and its
// square past 32 bits; the result is held at 65535.
TEST(BayerV2StagesII, NoiseReductionMeanIsHeldAtFullScale) {
    core_s k;
    std::fill(k.table.begin(), k.table.end(), 4294967295u);
    // Five columns: only vertical offsets have whole patches; row 5 of 11 has six of them.
    const plane_s out = k.run(plane_s(5, 11, 65535));
    EXPECT_EQ(out.at(5, 2), 65535);
    EXPECT_EQ(out.at(5, 0), 65534);
}

TEST(BayerV2StagesII, NoiseReductionLimitTable) {
    std::vector<uint16_t> widths(65536);
    for (uint32_t i = 0; i < 65536; ++i) widths[i] = uint16_t(i);
    std::vector<uint32_t> table(65536);
    bayerV2BuildNoiseReductionLimits(widths.data(), 65536, table.data());
    EXPECT_EQ(table[0], 0u);
    EXPECT_EQ(table[10000], 78125000u);  // w = 10000: above 2^26, never negative
    EXPECT_EQ(table[65535], 3355340801u);
    // A factor so large the limit does not fit 32 bits: the largest value.
    bayerV2BuildNoiseReductionLimits(widths.data(), int64_t(1) << 36, table.data());
    EXPECT_EQ(table[65535], 4294967295u);
    EXPECT_EQ(table[0], 0u);
}

TEST(BayerV2StagesII, RedAndBlueNoiseReductionTouchesOnlyTheirPhotosites) {
    reconstructionDataV2_s r = linearRecord(eng::kGBRG);
    r.NREnabled = true;
    r.redBlueNoiseReductionEnabled = true;
    r.NRNoiseFactor = 4.0f;
    harness_s h(r);
    ASSERT_TRUE(h.c.stageFlags & kV2StageNoiseReduction);
    EXPECT_EQ(h.c.cfaPhase, 0);
    EXPECT_EQ(h.c.noiseReduction.redSite, 2u);
    const uint64_t W = 32, H = 32;
    plane_s mosaic(W, H), green(W, H, 20000), scratch(W, H);
    const std::vector<uint16_t> n = noise(W, H, 5, 10000, 12000);
    for (uint64_t y = 0; y < H; ++y)
        for (uint64_t x = 0; x < W; ++x) mosaic.at(y, x) = n[y * W + x];
    const plane_s before = mosaic;
    std::vector<uint32_t> acc(W * H), limits(W * H);
    bayerV2NoiseReductionRect_s& rect = h.w.noiseReduction;
    rect = {16, 16, &green.at(8, 8), green.rowBytes, W, H, mosaic.data(), mosaic.rowBytes,
            &scratch.at(8, 8), scratch.data(), acc.data(), limits.data()};
    bayerV2NoiseReduction(&h.c, &h.w);
    int changed[2][2] = {};
    for (uint64_t y = 0; y < H; ++y)
        for (uint64_t x = 0; x < W; ++x) changed[y & 1][x & 1] += mosaic.at(y, x) != before.at(y, x);
    // Phase 0: red at (odd row, even column), blue at (even row, odd column); the greens stay.
    EXPECT_GT(changed[1][0], 0);
    EXPECT_GT(changed[0][1], 0);
    EXPECT_EQ(changed[0][0], 0);
    EXPECT_EQ(changed[1][1], 0);
    // The green plane: only inside its rectangle (constant 20000: 49 samples in the middle).
    EXPECT_EQ(green.at(0, 0), 20000);
    EXPECT_NE(green.at(16, 16), 20000);
}

// ---- sharpening ----

TEST(BayerV2StagesII, GaussianTaps) {
    struct case_s {
        float sigma;
        std::array<uint16_t, 5> taps;
    };
    const case_s cases[] = {
        {1.0f, {25203, 15847, 3925, 379, 14}},
        {2.0f, {13275, 11742, 8126, 4399, 1863}},
        {0.75f, {32675, 14998, 1408, 25, 0}},
    };
    for (const case_s& k : cases) {
        uint16_t taps[18];
        bayerV2SharpenTaps(k.sigma, taps);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(taps[i], k.taps[size_t(i)]) << k.sigma << " tap " << i;
        // The layout: any nine consecutive entries are the kernel turned.
        for (int i = 0; i < 18; ++i) EXPECT_EQ(taps[i], k.taps[size_t(std::abs((i + 4) % 9 - 4))]);
    }
    uint16_t taps[18];
    bayerV2SharpenTaps(0.7f, taps);
    EXPECT_EQ(taps[0], 34681);
    // A sigma whose centre tap rounds to 65536 is held at 65535.
    bayerV2SharpenTaps(0.1f, taps);
    EXPECT_EQ(taps[0], 65535);
    EXPECT_EQ(taps[1], 0);
    // Sigmas whose kernel is not a number (a record's raw radius) give no weight rather than converting
    // NaN to an integer.
    for (float sigma : {0.0f, std::nanf(""), -0.0f}) {
        bayerV2SharpenTaps(sigma, taps);
        for (int i = 0; i < 18; ++i) EXPECT_EQ(taps[i], 0) << sigma << " tap " << i;
    }
}

TEST(BayerV2StagesII, SharpenLimitTableBendsTowardTheLimit) {
    std::vector<uint16_t> t(65536);
    bayerV2BuildSharpenLimitTable(1.0f, 2000.0f, t.data());
    const std::pair<uint32_t, uint16_t> entries[] = {{1, 2},       {100, 200},   {748, 1496},  {749, 1498},
                                                     {750, 1500},  {1000, 1793}, {2000, 1950}, {65535, 1998}};
    for (auto [j, v] : entries) EXPECT_EQ(t[j], v) << j;
    bayerV2BuildSharpenLimitTable(0.0f, 2000.0f, t.data());
    for (uint16_t v : t) ASSERT_EQ(v, 0);
    bayerV2BuildSharpenLimitTable(1.0f, 0.4f, t.data());
    for (uint16_t v : t) ASSERT_EQ(v, 0);
    struct gain_s {
        float x;
        uint32_t gain, shift;
    };
    for (gain_s g : {gain_s{2.0f, 32768, 14}, gain_s{1.5f, 49152, 15}, gain_s{0.0f, 0, 16}, gain_s{-3.0f, 0, 16},
                     gain_s{0.5f, 32768, 16}}) {
        uint32_t gain, shift;
        bayerV2SharpenGain(g.x, gain, shift);
        EXPECT_EQ(gain, g.gain) << g.x;
        EXPECT_EQ(shift, g.shift) << g.x;
    }
}

struct sharpen_s {
    bayerV2Context_s c{};
    bayerV2Workspace_s w{};
    plane_s source, target, ring, blur, edge, sums;
    std::vector<uint16_t> noiseTable = std::vector<uint16_t>(65536, 0), limit = std::vector<uint16_t>(65536, 0);
    sharpen_s(const plane_s& in, float sigma, float mask)
        : source(in), target(in.width, in.rows), ring(in.width, 9), blur(in.width, in.rows), edge(in.width, 1),
          sums(in.width, 1) {
        bayerV2SharpenParams_s& p = c.sharpen;
        p.sqrtTable = tables().sqrtTable.load();
        p.noiseTable = noiseTable.data();
        p.limitTable = limit.data();
        bayerV2SharpenGain(4.0f, p.edgeGain, p.edgeShift);
        bayerV2SharpenTaps(sigma, p.kernel);
        p.noMask = mask <= 0 ? 1 : 0;
        if (!p.noMask) bayerV2SharpenTaps(mask, p.maskKernel);
        bayerV2BuildSharpenLimitTable(1.0f, 4000.0f, limit.data());
        w.sharpen = {in.width, in.rows, source.data(), target.data(), in.rowBytes, ring.data(), blur.data(), edge.data(),
                     sums.data()};
    }
    void run() { bayerV2SharpenEdges(&c, &w); }
};

TEST(BayerV2StagesII, SharpeningKeepsFlatAreasAndRaisesEdges) {
    for (float mask : {0.0f, 1.0f}) {
        SCOPED_TRACE(mask);
        sharpen_s flat(plane_s(24, 12, 65535), 1.0f, mask);
        flat.run();
        for (uint16_t v : flat.target.samples()) ASSERT_EQ(v, 65534);
        sharpen_s zero(plane_s(24, 12, 0), 1.0f, mask);
        zero.run();
        for (uint16_t v : zero.target.samples()) ASSERT_EQ(v, 0);
        // A step: the bright side rises above its level, the dark side falls below.
        plane_s step(24, 12, 4000);
        for (uint64_t y = 0; y < 12; ++y)
            for (uint64_t x = 12; x < 24; ++x) step.at(y, x) = 30000;
        sharpen_s s(step, 1.0f, mask);
        s.run();
        EXPECT_GT(s.target.at(6, 12), 30000);
        EXPECT_LT(s.target.at(6, 11), 4000);
        EXPECT_EQ(s.target.at(6, 0), squaredBack(tables().sqrtTable.load()[4000]));
        // A noise threshold above every detail: nothing is sharpened.
        sharpen_s quiet(step, 1.0f, mask);
        std::fill(quiet.noiseTable.begin(), quiet.noiseTable.end(), 65535);
        quiet.run();
        for (uint64_t x = 0; x < 24; ++x)
            EXPECT_EQ(quiet.target.at(6, x), squaredBack(tables().sqrtTable.load()[step.at(6, x)]));
    }
    // A single row stands for all nine ring rows.
    plane_s row(16, 1, 9000);
    row.at(0, 8) = 20000;
    sharpen_s one(row, 1.0f, 0.0f);
    one.run();
    EXPECT_GT(one.target.at(0, 8), 20000);
}

}  // namespace

namespace {

// The vector passes give the portable passes' bytes for every tap set, with and without the mask, on
// random samples, extremes and widths that leave a remainder after the groups of eight.
TEST(BayerV2StagesII, VectorSharpeningEqualsThePortableForm) {
    struct taps_s {
        float sigma, mask;
    };
    const taps_s sets[] = {{1.0f, 0.0f}, {2.0f, 0.0f}, {0.75f, 0.0f}, {0.7f, 0.0f}, {0.1f, 0.0f},
                           {1.0f, 1.5f}, {0.7f, 0.75f}, {2.0f, 0.1f}, {0.1f, 2.0f}};
    for (const taps_s& t : sets)
        for (uint64_t width : {8u, 21u, 43u, 64u}) {
            const std::vector<uint16_t> n = noise(uint32_t(width), 13, uint32_t(width) + 3);
            plane_s in(width, 13);
            for (uint64_t y = 0; y < 13; ++y)
                for (uint64_t x = 0; x < width; ++x) in.at(y, x) = y == 6 ? uint16_t(x & 1 ? 65535 : 0) : n[y * width + x];
            sharpen_s portable(in, t.sigma, t.mask);
            std::fill(portable.noiseTable.begin(), portable.noiseTable.end(), 300);
            bayerV2BuildSharpenLimitTable(3.0f, 30000.0f, portable.limit.data());
            portable.run();
            for (simd::Target target : simd::availableTargets()) {
                sharpen_s vector(in, t.sigma, t.mask);
                std::fill(vector.noiseTable.begin(), vector.noiseTable.end(), 300);
                bayerV2BuildSharpenLimitTable(3.0f, 30000.0f, vector.limit.data());
                vector.c.sharpen.vector = 1;
                vector.c.sharpen.target = target;
                vector.run();
                EXPECT_EQ(vector.target.samples(), portable.target.samples())
                    << simd::targetName(target) << " " << t.sigma << " " << t.mask << " " << width;
            }
        }
}

}  // namespace

namespace {

// The vector variants give the portable variants' bytes, from the planes and from the half-size colour:
// gains and matrices, shadows, colours leaving the 16-bit range either way, offsets, coefficients beyond
// 16 bits, widths with a remainder; for the half-size colour also ratios of 65536 and more (a dark colour
// under bright planes: rows converted again), scaled colours beyond 16 bits and a colour luminance of 0.
TEST(BayerV2StagesII, VectorOutputEqualsThePortableForm) {
    struct case_s {
        const char* what;
        std::function<void(reconstructionDataV2_s&)> change;
    };
    const case_s cases[] = {
        {"unit gains", [](auto&) {}},
        {"gains", [](auto& r) { r.RVector[0] = 1.9f, r.GVector[1] = 0.7f, r.BVector[2] = 1.3f; }},
        {"a full matrix",
         [](auto& r) { r.RVector[1] = -0.6f, r.RVector[2] = 0.2f, r.GVector[0] = -0.3f, r.BVector[1] = -0.9f; }},
        {"offsets", [](auto& r) { r.GVector[0] = 0.1f, r.bias[0] = -900.0f, r.bias[2] = 2500.0f; }},
        {"shadows",
         [](auto& r) {
             r.shadowDesaturatePoint = r.shadowDesaturateWidth = 0.02f, r.shadowDesaturateAmount = 0.8f;
             r.RVector[1] = -0.2f;
         }},
        {"shadow gains", [](auto& r) { r.shadowDesaturatePoint = r.shadowDesaturateWidth = 0.02f, r.shadowDesaturateAmount = 1.0f; }},
        {"wide coefficients", [](auto& r) { r.RVector[0] = 9.0f, r.GVector[2] = -3.0f; }},
        {"a tone curve", [](auto& r) { r.gamma = 2.2f, r.RVector[1] = -0.2f; }},
    };
    const uint64_t W = 45, H = 7;
    for (const case_s& k : cases)
        for (int values = 0; values < 3; ++values)
            for (bool chroma : {false, true}) {
                SCOPED_TRACE(k.what);
                if (values == 2 && !chroma) continue;
                reconstructionDataV2_s r = linearRecord(eng::kRGGB);
                k.change(r);
                harness_s h(r);
                plane_s planes[3] = {plane_s(W + 4, H + 4), plane_s(W + 4, H + 4), plane_s(W + 4, H + 4)};
                for (int ch = 0; ch < 3; ++ch) {
                    const std::vector<uint16_t> n = noise(uint32_t(W + 4), uint32_t(H + 4), uint32_t(ch + 10 * values), 0,
                                                          values ? 65535 : 3000);
                    for (uint64_t y = 0; y < H + 4; ++y)
                        for (uint64_t x = 0; x < W + 4; ++x) planes[ch].at(y, x) = n[y * (W + 4) + x];
                }
                // The half-size colour: like the planes, or dark (0 to 199, a tenth of it 0) under them.
                halfImage_s half((W + 4) / 2 + 2, (H + 4) / 2 + 2);
                const std::vector<uint16_t> hn = noise(uint32_t(3 * half.cells), uint32_t(half.rows), uint32_t(5 + values), 0,
                                                       values == 1 ? 65535 : 3000);
                for (uint64_t i = 0; i < half.rows; ++i)
                    for (uint64_t j = 0; j < half.cells; ++j)
                        for (int ch = 0; ch < 3; ++ch) {
                            const uint16_t v = hn[i * 3 * half.cells + 3 * j + uint64_t(ch)];
                            half.at(i, j, ch) = values < 2 ? v : v % 10 == 0 ? 0 : uint16_t(v % 200);
                        }
                std::vector<uint8_t> outs[2];
                for (int form = 0; form < 2; ++form)
                for (simd::Target target : simd::availableTargets()) {
                    if (form == 0 && target != simd::Target::portable) continue;
                    h.c.target = target;
                    SCOPED_TRACE(simd::targetName(target));
                    outs[form].assign(W * 6 * H, 0);
                    bayerV2OutputRect_s& o = h.w.output;
                    o = {W, H, 2, 2, outs[form].data(), W * 6, W + 4, H + 4, planes[0].data(), planes[1].data(),
                         planes[2].data(), planes[0].rowBytes, half.data(), half.rowBytes, nullptr};
                    const int32_t* m = h.c.output.coefficients;
                    const bool diagonal = !m[1] && !m[2] && !m[3] && !m[5] && !m[6] && !m[7] && !m[9] && !m[10] && !m[11];
                    const bool gains = diagonal && !h.c.output.wideCoefficients;
                    if (form == 0 && chroma) (diagonal ? bayerV2ConvertOutput1 : bayerV2ConvertOutput2)(&h.c, &h.w);
                    else if (form == 0) (diagonal ? bayerV2ConvertOutput3 : bayerV2ConvertOutput4)(&h.c, &h.w);
                    else if (chroma) (gains ? bayerV2ConvertOutput8 : bayerV2ConvertOutput7)(&h.c, &h.w);
                    else (gains ? bayerV2ConvertOutput6 : bayerV2ConvertOutput5)(&h.c, &h.w);
                    EXPECT_EQ(o.rowFlags, nullptr);
                    if (form == 1) {
                        EXPECT_EQ(outs[1], outs[0]) << "values " << values << (chroma ? ", half-size colour" : "");
                    }
                }
            }
}

}  // namespace

namespace {

// The filter's running sums give every offset's whole-patch distance as the plain sum over the patch.
TEST(BayerV2StagesII, NoiseReductionCoreEqualsThePlainPatchSums) {
    const uint32_t W = 23, H = 17;
    for (uint32_t seed : {1u, 2u}) {
        const std::vector<uint16_t> n = noise(W, H, seed, 0, seed == 1 ? 65535 : 3000);
        plane_s in(W, H);
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) in.at(y, x) = n[y * W + x];
        core_s k;
        for (uint32_t i = 0; i < 65536; ++i) k.table[i] = (i * 2654435761u) >> (seed == 1 ? 2 : 8);
        const plane_s out = k.run(in);
        auto s = [&](int64_t y, int64_t x) { return int64_t(in.at(uint64_t(y), uint64_t(x))); };
        for (int64_t y = 0; y < H; ++y)
            for (int64_t x = 0; x < W; ++x) {
                uint64_t sum = uint64_t(s(y, x)), count = 1;
                if (y >= 2 && y < H - 2 && x >= 2 && x < W - 2) {
                    const int64_t m = (s(y - 1, x - 1) + s(y - 1, x + 1) + s(y + 1, x - 1) + s(y + 1, x + 1) +
                                       2 * (s(y - 1, x) + s(y, x - 1) + s(y, x + 1) + s(y + 1, x)) + 4 * s(y, x) + 8) >> 4;
                    const uint32_t limit = k.table[size_t(m)];
                    for (int dy = -3; dy <= 3; ++dy)
                        for (int dx = -3; dx <= 3; ++dx) {
                            if ((dy == 0 && dx == 0) || y + dy < 2 || y + dy >= H - 2 || x + dx < 2 || x + dx >= W - 2) continue;
                            uint32_t dist = 0;
                            for (int qy = -2; qy <= 2; ++qy)
                                for (int qx = -2; qx <= 2; ++qx) {
                                    const int64_t d = s(y + qy, x + qx) - s(y + dy + qy, x + dx + qx);
                                    dist += uint32_t((d * d + 16) >> 5);
                                }
                            if (dist < limit) sum += uint64_t(s(y + dy, x + dx)), ++count;
                        }
                }
                const uint64_t v = (sum * uint64_t(k.c.noiseReduction.reciprocals[count]) + 8192) >> 14;
                ASSERT_EQ(out.at(uint64_t(y), uint64_t(x)), std::min<uint64_t>((v * v + 32768) >> 16, 65535))
                    << y << "," << x << " seed " << seed;
            }
    }
}

}  // namespace

namespace {

// The vector kernels give the portable kernel's image: the small one (radii up to 4) on square-root
// values whose differences stay below 32768, the other (5 to 8) on the full range; flat and detailed
// centres, the exchanged blue smoothing, the isolated mean, line ends.
TEST(BayerV2StagesII, VectorBlurKernelsEqualThePortableKernel) {
    struct case_s {
        uint32_t flat, detailed;
        bool exchange, isolated;
        int top;  // largest sample
    };
    const case_s cases[] = {{0, 4, true, false, 32767}, {4, 4, false, true, 32767}, {2, 3, true, true, 32767},
                            {1, 0, false, false, 32767}, {5, 8, true, false, 65535}, {8, 8, false, true, 65535},
                            {3, 7, true, true, 65535},  {0, 6, false, false, 65535}};
    for (const case_s& k : cases)
        for (uint64_t size : {5u, 12u, 16u, 29u}) {
            blur_s b(size, size + 3, 0);
            const std::vector<uint16_t> n = noise(uint32_t(3 * size), uint32_t(size + 3), k.flat * 9 + k.detailed, 0, k.top);
            const std::vector<uint16_t> dn = noise(uint32_t(size), uint32_t(size + 3), 77 + k.detailed, 0, 400);
            for (uint64_t i = 0; i < size + 3; ++i)
                for (uint64_t j = 0; j < size; ++j) {
                    for (int ch = 0; ch < 3; ++ch) b.image.at(i, j, ch) = n[i * 3 * size + 3 * j + uint64_t(ch)];
                    b.detail.at(i, j) = dn[i * size + j] < 150 ? 0 : dn[i * size + j] < 250 ? 100 : 30000;
                }
            bayerV2ChromaBlurParams_s& p = b.c.chromaBlur;
            p.radiusFlat = k.flat, p.radiusDetail = k.detailed;
            p.exchangedBlueSmoothing = k.exchange, p.isolatedMean = k.isolated;
            p.edgeFloor = 40000, p.edgeSlope = 20000;
            std::vector<uint16_t> sigma;
            b.noiseFromLevel(sigma);
            const blur_s before = b.copy();
            b.kernel();
            for (simd::Target target : simd::availableTargets()) {
                blur_s v = before.copy();
                v.c.target = target;
                (k.detailed <= 4 ? bayerV2PowerBlurKernelSSE2Small : bayerV2PowerBlurKernelSSE2)(&v.c, &v.w);
                EXPECT_EQ(v.image.v, b.image.v)
                    << k.flat << "/" << k.detailed << " size " << size << " " << simd::targetName(target);
            }
        }
}

// The small kernel's documented difference: a detailed centre at full scale in all three channels and a
// detailed candidate at 0 are 2^31 apart; the small kernel's held terms make it 2^31 - 131070, so a
// threshold of 2^31 - 1 rejects the candidate in the portable kernel and accepts it in the small one.
TEST(BayerV2StagesII, SmallVectorKernelHoldsTheDetailTerms) {
    for (bool small : {false, true}) {
        blur_s b(3, 1, 0);
        for (int ch = 0; ch < 3; ++ch) b.image.at(0, 1, ch) = 65535;
        for (uint64_t j = 0; j < 3; ++j) b.detail.at(0, j) = 32768;
        b.c.chromaBlur.radiusFlat = b.c.chromaBlur.radiusDetail = 1;
        b.c.chromaBlur.edgeFloor = 2147483647;
        (small ? bayerV2PowerBlurKernelSSE2Small : bayerV2PowerBlurKernelSSE2)(&b.c, &b.w);
        // Rejected: the root round trip of 65535; accepted: the mean of three.
        EXPECT_EQ(b.image.at(0, 1, 0) == squaredBack(65535), !small) << small;
    }
}

}  // namespace

namespace {

// The vector pre-pass gives the portable pre-pass's image: mixed detail on square-root values whose
// differences stay below 32768, and the full range where every centre is flat (exact three-term
// distances); widths that fill no group, one group and groups with a remainder.
TEST(BayerV2StagesII, VectorPrePassEqualsThePortablePrePass) {
    struct case_s {
        int top;  // largest sample
        bool detailed, isolated;
        int64_t floor, slope;
    };
    const case_s cases[] = {{32767, true, false, 40000, 20000}, {32767, true, true, 90000, 5000},
                            {65535, false, false, 400000, 0},    {65535, false, true, 3000000, 0},
                            {32767, true, false, 8000000, 40000}, {32767, true, true, 20000000, 0},
                            {65535, false, false, 60000000, 0},   {65535, false, true, 150000000, 0},
                            {32767, true, true, -5, 0},          {65535, false, false, int64_t(1) << 40, 0}};
    for (const case_s& k : cases)
        for (uint64_t size : {3u, 4u, 5u, 6u, 7u, 9u, 13u, 30u}) {
            blur_s b(size, size + 2, 0);
            const std::vector<uint16_t> n = noise(uint32_t(3 * size), uint32_t(size + 2), uint32_t(size + 7 * k.top % 5), 0, k.top);
            const std::vector<uint16_t> dn = noise(uint32_t(size), uint32_t(size + 2), 31 + uint32_t(size), 0, 400);
            for (uint64_t i = 0; i < size + 2; ++i)
                for (uint64_t j = 0; j < size; ++j) {
                    for (int ch = 0; ch < 3; ++ch) b.image.at(i, j, ch) = n[i * 3 * size + 3 * j + uint64_t(ch)];
                    const uint16_t d = dn[i * size + j];
                    b.detail.at(i, j) = !k.detailed || d < 150 ? 0 : d < 250 ? 100 : 30000;
                }
            bayerV2ChromaBlurParams_s& p = b.c.chromaBlur;
            p.prePassIsolatedMean = k.isolated ? 3 : 0;
            p.edgeFloor = k.floor, p.edgeSlope = k.slope;
            std::vector<uint16_t> sigma;
            b.noiseFromLevel(sigma);
            const blur_s before = b.copy();
            bayerV2PowerBlurPrePass(&b.c, &b.w);
            for (simd::Target target : simd::availableTargets()) {
                blur_s v = before.copy();
                v.c.target = target;
                bayerV2PowerBlurPrePassSSE2(&v.c, &v.w);
                EXPECT_EQ(v.image.v, b.image.v) << k.top << " " << k.floor << " size " << size << " " << simd::targetName(target);
            }
        }
}

// The vector pre-pass's documented difference, at a pixel in a group and at one in a row's remainder: a
// detailed centre at full scale and detailed neighbours at 0 are 2^31 apart, held 2^31 - 131070; a
// threshold of 2^31 - 1 rejects them in the portable pass and accepts them in the vector one.
TEST(BayerV2StagesII, VectorPrePassHoldsTheDetailTerms) {
    for (uint64_t x : {1u, 6u})
        for (bool vector : {false, true}) {
            blur_s b(8, 3, 0);
            for (int ch = 0; ch < 3; ++ch) b.image.at(1, x, ch) = 65535;
            for (uint64_t i = 0; i < 3; ++i)
                for (uint64_t j = 0; j < 8; ++j) b.detail.at(i, j) = 32768;
            b.c.chromaBlur.edgeFloor = 2147483647;
            (vector ? bayerV2PowerBlurPrePassSSE2 : bayerV2PowerBlurPrePass)(&b.c, &b.w);
            // Rejected: the centre stays; accepted: the mean of nine.
            const uint32_t ninth = tables().chromaBlurReciprocalTable.load()[9];
            EXPECT_EQ(b.image.at(1, x, 0), vector ? (65535 * ninth + 32768) >> 16 : 65535) << x << " " << vector;
        }
}

}  // namespace

namespace {

// The green stage with the vector quotients gives the portable plane in every phase: random mosaics over
// the full range and dark ones, flat full scale, bright greens over zero chroma (the largest quotients,
// CX + d down to 1 and 0), a checkerboard of the extremes; random half-size images and thresholds.
TEST(BayerV2StagesII, VectorGreenEqualsThePortableStage) {
    struct scene_s {
        const char* what;
        std::function<uint16_t(uint64_t y, uint64_t x, uint16_t random)> value;
    };
    const scene_s scenes[] = {
        {"random", [](uint64_t, uint64_t, uint16_t v) { return v; }},
        {"dark", [](uint64_t, uint64_t, uint16_t v) { return uint16_t(v % 40); }},
        {"full scale", [](uint64_t, uint64_t, uint16_t) { return uint16_t(65535); }},
        {"bright greens, no chroma",
         [](uint64_t y, uint64_t x, uint16_t v) { return uint16_t((y + x) & 1 ? 65535 - v % 3 : v % 2); }},
        {"small greens, no chroma", [](uint64_t y, uint64_t x, uint16_t v) { return uint16_t((y + x) & 1 ? v % 5 : 0); }},
        {"checkerboard", [](uint64_t y, uint64_t x, uint16_t) { return uint16_t(((y >> 1) + (x >> 1)) & 1 ? 65535 : 0); }},
    };
    std::vector<uint16_t> thresholds(65536);
    for (uint32_t i = 0; i < 65536; ++i) thresholds[i] = uint16_t(i / 40 + 3);
    for (const scene_s& s : scenes)
        for (int32_t phase = 0; phase < 4; ++phase)
            for (auto [W, H] : {std::pair<uint64_t, uint64_t>{6, 6}, {12, 10}, {34, 14}, {38, 22}}) {
                reconstructionDataV2_s r = linearRecord(eng::kRGGB);
                harness_s h(r);
                h.c.cfaPhase = phase;
                h.c.greenThresholdTable = thresholds.data();
                plane_s m(W, H);
                const std::vector<uint16_t> values = noise(uint32_t(W), uint32_t(H), uint32_t(phase * 7 + W), 0, 65535);
                for (uint64_t y = 0; y < H; ++y)
                    for (uint64_t x = 0; x < W; ++x) m.at(y, x) = s.value(y, x, values[y * W + x]);
                halfImage_s half(W / 2, H / 2);
                const std::vector<uint16_t> hv = noise(uint32_t(3 * W / 2), uint32_t(H / 2), uint32_t(phase + 3), 0, 65535);
                for (uint64_t i = 0; i < H / 2; ++i)
                    for (uint64_t j = 0; j < W / 2; ++j)
                        for (int ch = 0; ch < 3; ++ch)
                            half.at(i, j, ch) = s.what[0] == 'r' ? hv[i * 3 * (W / 2) + 3 * j + uint64_t(ch)]
                                                                 : (ch == 1 ? 60000 : uint16_t(hv[i * 3 * (W / 2) + 3 * j] % 3));
                plane_s portable(W, H);
                h.w.green = {W, H, m.v.data(), m.rowBytes, portable.data(), portable.rowBytes, half.data(), half.rowBytes};
                bayerV2ReconstructGreen(&h.c, &h.w);
                for (simd::Target target : simd::availableTargets()) {
                    simd::CScopedTarget scope(target);
                    plane_s vector(W, H);
                    h.w.green = {W, H, m.v.data(), m.rowBytes, vector.data(), vector.rowBytes, half.data(), half.rowBytes};
                    bayerV2ReconstructGreenSSE2(&h.c, &h.w);
                    EXPECT_EQ(vector.v, portable.v)
                        << s.what << " phase " << phase << " " << W << " x " << H << " " << simd::targetName(target);
                }
            }
}

}  // namespace

namespace {

// The red and blue stage eight pixels a step gives the portable planes in every phase (and phase -1):
// random planes over the full range, dark ones (factor 1.0 everywhere), strong chroma over a dark green
// (factors far above 2.0, the detail limited), ratios exactly halfway between integers (16 Ch / Gh with Gh
// 32 and odd Ch, the case a reciprocal can round down), a half-size green of 0; widths with and without
// a remainder.
TEST(BayerV2StagesII, VectorRedAndBlueEqualThePortableStage) {
    struct scene_s {
        const char* what;
        uint16_t top, greenTop;  // largest mosaic / plane sample, largest green plane sample
        std::function<void(uint16_t& R, uint16_t& G, uint16_t& B, uint16_t random)> half;
    };
    const scene_s scenes[] = {
        {"random", 65535, 65535, [](uint16_t& R, uint16_t& G, uint16_t& B, uint16_t v) { R = v, G = uint16_t(v * 7), B = uint16_t(v * 13); }},
        {"dark", 2500, 2500, [](uint16_t& R, uint16_t& G, uint16_t& B, uint16_t v) { R = v, G = uint16_t(v / 2), B = uint16_t(v * 3); }},
        {"strong chroma", 65535, 3000, [](uint16_t& R, uint16_t& G, uint16_t& B, uint16_t v) { R = uint16_t(60000 + v % 5000), G = uint16_t(v % 900), B = uint16_t(v | 1); }},
        {"halfway ratios", 65535, 65535, [](uint16_t& R, uint16_t& G, uint16_t& B, uint16_t v) { R = uint16_t(v | 1), G = 32, B = uint16_t((v * 5) | 1); }},
        {"green 0", 65535, 65535, [](uint16_t& R, uint16_t& G, uint16_t& B, uint16_t v) { R = v, G = 0, B = uint16_t(v / 3); }},
        // 16 Ch / Gh at 16.5 (ratio 17: factor above 1.0) and 15.5 (ratio 16: factor exactly 1.0).
        {"ratio at the factor's edge", 65535, 65535,
         [](uint16_t& R, uint16_t& G, uint16_t& B, uint16_t v) {
             const uint16_t k = uint16_t(30 + v % 1900);
             G = uint16_t(32 * k), R = uint16_t(33 * k), B = uint16_t(31 * k);
         }},
        // Mosaic samples near 3000 give weights of 0 to 2; a ratio above 32768 with weight 2 is a factor
        // above 1.0.
        {"small weight, large ratio", 3010, 65535,
         [](uint16_t& R, uint16_t& G, uint16_t& B, uint16_t v) { R = uint16_t(2049 + v % 3000), G = 0, B = uint16_t(2100 + v % 50); }},
    };
    reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    harness_s h(r);
    for (const scene_s& s : scenes)
        for (int32_t phase = -1; phase < 4; ++phase)
            for (auto [W, H] : {std::pair<uint64_t, uint64_t>{6, 6}, {12, 7}, {13, 9}, {29, 8}, {40, 8}}) {
                h.c.cfaPhase = phase;
                const uint32_t seed = uint32_t(W * 5 + H + uint64_t(phase + 1) * 100 + s.top);
                auto filled = [&](uint32_t k, uint16_t top) {
                    plane_s p(W, H);
                    const std::vector<uint16_t> n = noise(uint32_t(W), uint32_t(H), seed + k, 0, top);
                    for (uint64_t y = 0; y < H; ++y)
                        for (uint64_t x = 0; x < W; ++x) p.at(y, x) = n[y * W + x];
                    return p;
                };
                plane_s mosaic = filled(1, s.top);
                const plane_s gs = filled(2, s.top), g = filled(3, s.greenTop);
                if (s.top == 3010)
                    for (uint16_t& v : mosaic.v) v = uint16_t(2995 + v % 16);
                halfImage_s half(W / 2 + 2, H / 2 + 2);
                const std::vector<uint16_t> hv = noise(uint32_t(W / 2 + 2), uint32_t(H / 2 + 2), seed + 4, 0, 65535);
                for (uint64_t i = 0; i < H / 2 + 2; ++i)
                    for (uint64_t j = 0; j < W / 2 + 2; ++j)
                        s.half(half.at(i, j, 0), half.at(i, j, 1), half.at(i, j, 2), hv[i * (W / 2 + 2) + j]);
                std::vector<uint16_t> planes[2][2];
                for (int form = 0; form < 2; ++form)
                    for (simd::Target target : simd::availableTargets()) {
                        if (form == 0 && target != simd::Target::portable) continue;
                        h.c.target = target;
                        plane_s m = mosaic, red(W, H), blue(W, H);
                        h.w.rgb = {W, H, m.data(), m.rowBytes, red.data(), gs.v.data(), blue.data(), g.v.data(), g.rowBytes,
                                   half.data(), half.rowBytes};
                        (form == 0 ? bayerV2ReconstructRGB : bayerV2ReconstructRGBSSE2)(&h.c, &h.w);
                        planes[form][0] = red.v, planes[form][1] = blue.v;
                        if (form == 0) continue;
                        EXPECT_EQ(planes[1][0], planes[0][0])
                            << simd::targetName(target) << " " << s.what << " phase " << phase << " " << W << " x " << H;
                        EXPECT_EQ(planes[1][1], planes[0][1])
                            << simd::targetName(target) << " " << s.what << " phase " << phase << " " << W << " x " << H;
                    }
            }
}

}  // namespace

namespace {

// A scaled colour of the half-size form between 32768 and 65535 in 14-bit scale (red 60000 and green
// 20000 under full-scale planes: ratio 9006, red 32981) that a matrix brings back into range: the vector
// variant gives the portable bytes.
TEST(BayerV2StagesII, VectorOutputCarriesScaledColoursBeyondSigned16Bits) {
    reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    r.RVector[0] = 0.6f, r.RVector[1] = 3.0f;
    harness_s h(r);
    const uint64_t W = 16, H = 2;
    plane_s planes[3] = {plane_s(W + 4, H + 4, 65535), plane_s(W + 4, H + 4, 65535), plane_s(W + 4, H + 4, 65535)};
    halfImage_s half(W / 2 + 4, H / 2 + 4);
    for (uint64_t i = 0; i < half.rows; ++i)
        for (uint64_t j = 0; j < half.cells; ++j) half.at(i, j, 0) = 60000, half.at(i, j, 1) = 20000, half.at(i, j, 2) = 0;
    std::vector<uint8_t> outs[2];
    for (int form = 0; form < 2; ++form) {
        outs[form].assign(W * 6 * H, 0);
        h.w.output = {W, H, 2, 2, outs[form].data(), W * 6, W + 4, H + 4, planes[0].data(), planes[1].data(),
                      planes[2].data(), planes[0].rowBytes, half.data(), half.rowBytes, nullptr};
        (form == 0 ? bayerV2ConvertOutput2 : bayerV2ConvertOutput7)(&h.c, &h.w);
    }
    EXPECT_EQ(outs[1], outs[0]);
}

}  // namespace
