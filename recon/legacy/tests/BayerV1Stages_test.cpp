// The method-1 engine's parts one by one: tile geometry and pattern, the linear and output tables, the
// transform, the kernels and their vector forms, and the edge cases of each stage.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>

#include "recon/legacy/BayerV1Stages.h"
#include "recon/legacy/ChromaLimit.h"
#include "recon/legacy/LegacyCommon.h"
#include "recon/legacy/tests/LegacyFixtures.h"

namespace eng = telmora::engines;
using legacy_test::noise;
using legacy_test::throughIdentity;

namespace {

// A call over a region and the tile context of one of its tiles, placed and linearised. Regions up to
// 256 x 128 with the block at the origin make one tile whose working area is the whole region.
struct tileJob_s {
    legacy_test::blockJob_s job;
    reconstructionDataV1_s r;
    std::unique_ptr<CBayerV1Call> call;
    bayerV1Context_s* c = nullptr;
    bayerV1TileContext_s* t = nullptr;

    tileJob_s(const std::vector<uint16_t>& mosaic, uint32_t w, uint32_t h, const reconstructionDataV1_s& record,
              uint32_t bits = 16, uint32_t tile = 0)
        : job(mosaic, w, h), r(record) {
        job.describeAll(bits);
        call = std::make_unique<CBayerV1Call>(&job.d, &r);
        c = call->context();
        if (!c) return;
        t = static_cast<bayerV1TileContext_s*>(bayerV1CreateTileContext(c));
        if (t && bayerV1PlaceTile(t, tile)) bayerV1Linearize(t);
    }
    ~tileJob_s() { bayerV1DestroyTileContext(c, t); }
    uint16_t& m(uint64_t y, uint64_t x) { return planeRowV1(t->mosaic, y)[x]; }
    static uint16_t at(const uint16_t* p, uint64_t y, uint64_t x) { return planeRowV1(p, y)[x]; }
    int colour(uint64_t y, uint64_t x) const { return t->colour[y & 1][x & 1]; }
    std::vector<uint16_t> mosaicCopy() const {
        std::vector<uint16_t> v;
        for (uint64_t y = 0; y < t->areaRows; ++y)
            v.insert(v.end(), planeRowV1(t->mosaic, y), planeRowV1(t->mosaic, y) + t->areaColumns);
        return v;
    }
};

reconstructionDataV1_s linear(uint32_t pattern = eng::kRGGB) { return legacy_test::linearV1Record(pattern); }

// ---- tile geometry and pattern ----

struct GeometryCase {
    const char* name;
    uint32_t rawWidth, rawHeight;
    int64_t x, y, width, height;
    uint32_t bits, tile;
    uint64_t xs, ys, planeX0, planeY0, areaColumns, areaRows, tileColumns, tileRows, outOffset;
};

class BayerV1GeometryTest : public testing::TestWithParam<GeometryCase> {};

TEST_P(BayerV1GeometryTest, PlacesTheTileAndItsWorkingArea) {
    const GeometryCase& g = GetParam();
    legacy_test::blockJob_s job(std::vector<uint16_t>(size_t(g.rawWidth) * g.rawHeight, 1000), g.rawWidth, g.rawHeight);
    job.describe(g.bits, g.x, g.y, g.width, g.height);
    const reconstructionDataV1_s r = linear(eng::kGBRG);
    CBayerV1Call call(&job.d, &r);
    ASSERT_NE(call.context(), nullptr);
    auto* t = static_cast<bayerV1TileContext_s*>(bayerV1CreateTileContext(call.context()));
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(bayerV1PlaceTile(t, g.tile));
    EXPECT_EQ(t->xs, g.xs);
    EXPECT_EQ(t->ys, g.ys);
    EXPECT_EQ(t->planeX0, g.planeX0);
    EXPECT_EQ(t->planeY0, g.planeY0);
    EXPECT_EQ(t->areaColumns, g.areaColumns);
    EXPECT_EQ(t->areaRows, g.areaRows);
    EXPECT_EQ(t->tileColumns, g.tileColumns);
    EXPECT_EQ(t->tileRows, g.tileRows);
    EXPECT_EQ(uint64_t(t->tileOut - job.d.pixels), g.outOffset);
    // Tiles are numbered down the columns; one past the last column is no tile.
    const uint64_t tiles = ((uint64_t(g.height) + 127) / 128) * ((uint64_t(g.width) + 255) / 256);
    EXPECT_FALSE(bayerV1PlaceTile(t, uint32_t(tiles)));
    bayerV1DestroyTileContext(call.context(), t);
}

// Row bytes of the job's output: width x 3 x bytes + 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, BayerV1GeometryTest,
    testing::Values(
        GeometryCase{"OneByOne", 40, 30, 20, 10, 1, 1, 16, 0, 4, 0, 16, 10, 33, 27, 1, 1, 0},
        GeometryCase{"WideBlockSecondColumnOnePixel", 300, 200, 20, 20, 257, 150, 16, 2, 260, 4, 16, 16, 33, 160, 1, 128,
                     256 * 6},
        GeometryCase{"RightBorderCut", 278, 200, 20, 20, 257, 150, 16, 3, 260, 132, 16, 16, 18, 54, 1, 22,
                     128 * (257 * 6 + 16) + 256 * 6},
        GeometryCase{"OriginYFive", 300, 200, 20, 5, 256, 128, 16, 0, 4, 0, 16, 5, 288, 149, 256, 128, 0},
        GeometryCase{"BottomBorderCut", 300, 140, 20, 4, 256, 130, 16, 1, 4, 116, 16, 16, 288, 24, 256, 2,
                     128 * (256 * 6 + 16)},
        GeometryCase{"EightBitSecondColumn", 600, 40, 0, 0, 600, 40, 8, 1, 240, 0, 16, 0, 288, 40, 256, 40, 768},
        GeometryCase{"SixteenBitThirdColumn", 600, 40, 0, 0, 600, 40, 16, 2, 496, 0, 16, 0, 104, 40, 88, 40, 1536 * 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BayerV1StagesTest, TheTilePatternDescribesTheWorkingAreasFirstSite) {
    // In the nibble-swapped form: low byte 0x49 from an odd row and an even column is 0x94, from an even
    // row and an odd column 0x16.
    EXPECT_EQ(bayerV1TilePattern(0x49494949, 0, 1) & 0xFF, 0x94u);
    EXPECT_EQ(bayerV1TilePattern(0x49494949, 1, 0) & 0xFF, 0x16u);
    EXPECT_EQ(bayerV1TilePattern(0x49494949, 1, 1) & 0xFF, 0x61u);
    EXPECT_EQ(bayerV1TilePattern(0x49494949, 6, 4) & 0xFF, 0x49u);
    // The colours the stages read agree with the mosaicker's at any working-area origin.
    for (uint32_t pattern : eng::kBayerPhases) {
        const uint32_t swapped = ((pattern & 0x0F0F0F0F) << 4) | ((pattern >> 4) & 0x0F0F0F0F);
        for (uint64_t ys = 0; ys < 4; ++ys)
            for (uint64_t xs = 0; xs < 4; ++xs) {
                const uint32_t p = bayerV1TilePattern(swapped, xs, ys);
                for (uint64_t y = 0; y < 2; ++y)
                    for (uint64_t x = 0; x < 2; ++x)
                        ASSERT_EQ(int((p >> (4 * (y ^ 1) + 2 * x)) & 3), eng::siteChannel(pattern, 3, int64_t(ys + y), int64_t(xs + x)))
                            << std::hex << pattern << " at " << xs << "," << ys;
            }
    }
}

// ---- tables ----

struct LinearCase {
    const char* name;
    float black, factor;
    std::function<uint16_t(uint32_t)> expected;
};

class BayerV1LinearTableTest : public testing::TestWithParam<LinearCase> {};

TEST_P(BayerV1LinearTableTest, MapsEveryValue) {
    const LinearCase& c = GetParam();
    reconstructionDataV1_s r = linear();
    for (int i = 0; i < 3; ++i) r.blacks[i] = c.black, r.factors[i] = c.factor, r.clipLevels[i] = 80000;
    tileJob_s j(std::vector<uint16_t>(40 * 20, 0), 40, 20, r);
    ASSERT_NE(j.c, nullptr);
    const uint16_t* table = j.c->callTables->linearTable[0];
    for (uint32_t v = 0; v < 65536; ++v) ASSERT_EQ(table[v], c.expected(v)) << v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BayerV1LinearTableTest,
    testing::Values(LinearCase{"BlackZero", 0, 1, [](uint32_t v) { return uint16_t(v); }},
                    LinearCase{"FactorZero", 100, 0, [](uint32_t) { return uint16_t(0); }},
                    LinearCase{"FactorBeyondTheRange", 100, 70000,
                               [](uint32_t v) { return uint16_t(v < 100 ? 0 : v == 100 ? 0 : 65535); }},
                    LinearCase{"BlackAndGain", 1000, 2,
                               [](uint32_t v) -> uint16_t {
                                   if (v < 1000) return 0;
                                   const float s = 2.0f * float(v - 1000);
                                   return s > 65535.0f ? 65535 : uint16_t(std::roundf(s));
                               }},
                    LinearCase{"NegativeBlackIsZero", -50, 1, [](uint32_t v) { return uint16_t(v); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BayerV1StagesTest, ColoursOfEqualBlackAndFactorShareATable) {
    reconstructionDataV1_s r = linear();
    r.blacks[0] = r.blacks[2] = 200.7f, r.factors[0] = r.factors[2] = 1.5f;
    r.blacks[1] = 200, r.factors[1] = 1.25f;
    tileJob_s shared(std::vector<uint16_t>(40 * 20, 0), 40, 20, r);
    const uint16_t* const* t = shared.c->callTables->linearTable;
    EXPECT_EQ(t[0], t[2]);
    EXPECT_NE(t[0], t[1]);
    r.blacks[2] = 201;
    tileJob_s separate(std::vector<uint16_t>(40 * 20, 0), 40, 20, r);
    EXPECT_NE(separate.c->callTables->linearTable[0], separate.c->callTables->linearTable[2]);
}

// 8-bit output tables hold 0..255; the tone and gamma tables stay 16-bit; a disabled curve is the identity.
TEST(BayerV1StagesTest, OutputToneAndGammaTables) {
    reconstructionDataV1_s r = legacy_test::dngStagesV1Record(eng::kRGGB);
    r.gamma = 2.2f;
    r.otrc.disabled = true;
    tileJob_s j(std::vector<uint16_t>(40 * 20, 0), 40, 20, r, 8);
    const bayerV1TransformParams_s& p = j.c->transformParams;
    ASSERT_TRUE(p.needsTransform);
    double x = 0;
    for (uint32_t i = 0; i < 65536; ++i, x += 1.0 / 65535.0) {
        const float q = float(std::pow(double(float(x)), double(1.0f / 2.2f))) * 65535.0f + 0.5f;
        const uint16_t gamma = q >= 65535.0f ? 65535 : uint16_t(q);
        ASSERT_EQ(p.gammaTable[i], gamma) << i;
        ASSERT_EQ(p.outputTable[i], (uint32_t(gamma) * 255 + 32768) >> 16) << i;
        const float t = float(x) * 65535.0f + 0.5f;
        ASSERT_EQ(p.toneTable[i], t >= 65535.0f ? 65535 : uint16_t(t)) << i;
    }
}

// ---- the transform ----

// Identity matrix, no bias, a linear output table.
struct transform_s {
    uint16_t table[65536], tone[65536], gamma[65536];
    bayerV1TransformParams_s p{};
    transform_s(float boostPoint = 0, float boostAmount = 0, float shadowPoint = 0, float shadowAmount = 0) {
        const float m[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
        const float bias[3] = {0, 0, 0};
        bayerV1SetTransformParams(&p, m, bias, true, 1, boostPoint, 0.12f, boostAmount, shadowPoint, 0.0025f, shadowAmount);
        for (uint32_t i = 0; i < 65536; ++i) table[i] = uint16_t(i), tone[i] = uint16_t(65535 - i), gamma[i] = uint16_t(i / 2);
        p.outputTable = table, p.toneTable = tone, p.gammaTable = gamma;
    }
    std::array<uint16_t, 3> pixel(uint32_t r, uint32_t g, uint32_t b) const {
        std::array<uint16_t, 3> out{};
        bayerV1TransformPixel16(r, g, b, out.data(), &p);
        return out;
    }
};

TEST(BayerV1StagesTest, TheRampsAreOffWithoutAmountCentreOrBoostKind) {
    struct Case {
        float point, width, amount;
        bool boostEnabled;
        uint32_t boostKind;
        bool shadowOn, boostOn;
    };
    const float m[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    const float bias[3] = {0, 0, 0};
    for (const Case& c : {Case{0.08f, 0.12f, 1.0f, true, 1, true, true}, Case{0.08f, 0.12f, 0.0f, true, 1, false, false},
                          Case{-0.2f, 0.12f, 1.0f, true, 1, false, false}, Case{0.08f, 0.12f, 1.0f, true, 0, true, false},
                          Case{0.08f, 0.12f, 1.0f, false, 1, true, false}, Case{0.08f, 0.0f, 1.0f, true, 1, true, true}}) {
        bayerV1TransformParams_s p{};
        bayerV1SetTransformParams(&p, m, bias, c.boostEnabled, c.boostKind, c.point, c.width, c.amount, c.point, c.width,
                                  c.amount);
        EXPECT_EQ(p.shadowCentre > 0, c.shadowOn) << c.point << " " << c.amount;
        EXPECT_EQ(p.boostCentre > 0, c.boostOn) << c.point << " " << c.amount << " " << c.boostKind;
        EXPECT_EQ(bool(p.needsTransform), c.shadowOn || c.boostOn);
        EXPECT_GE(p.shadowSlope, 0);
    }
}

TEST(BayerV1StagesTest, MatrixResultsOutsideTheTableTakeItsEnds) {
    transform_s t;
    // Samples of 100000 make a matrix result of about 100000; the bias moves it to -5 and to 70000.
    const int32_t unit = (16383 * (100000 >> 2)) >> 12;
    t.p.bias[0] = -5 - unit, t.p.bias[1] = 70000 - unit, t.p.bias[2] = 1234 - unit;
    EXPECT_EQ(t.pixel(100000, 100000, 100000), (std::array<uint16_t, 3>{0, 65535, 1234}));
}

// With both centres at 0 the transform is the matrix and the output table for every luma of 0 or more.
TEST(BayerV1StagesTest, TheTransformAtZeroCentresIsTheMatrixPath) {
    transform_s t;
    ASSERT_EQ(t.p.boostCentre, 0);
    ASSERT_EQ(t.p.shadowCentre, 0);
    const std::vector<uint16_t> v = noise(3000, 1, 17);
    for (size_t i = 0; i + 2 < v.size(); i += 3) {
        const auto out = t.pixel(v[i], v[i + 1], v[i + 2]);
        for (int c = 0; c < 3; ++c) ASSERT_EQ(out[c], (16383 * (v[i + c] >> 2)) >> 12) << i;
    }
}

TEST(BayerV1StagesTest, ALumaAtTheBoostCentreTakesTheOutputTable) {
    transform_s t(0.3f, 1.0f);
    ASSERT_GT(t.p.boostCentre, 0);
    // A grey whose luma after the matrix is the centre (through the bias), then one below it.
    const int32_t unit = (16383 * (40000 >> 2)) >> 12;
    for (int32_t below : {0, 1}) {
        for (int c = 0; c < 3; ++c) t.p.bias[c] = t.p.boostCentre - below - unit;
        const uint16_t y2 = uint16_t(t.p.boostCentre - below);
        const auto out = t.pixel(40000, 40000, 40000);
        if (below == 0) EXPECT_EQ(out[1], y2);  // the output table
        else EXPECT_NE(out[1], y2);             // tone and gamma tables
    }
}

// ---- kernels ----

TEST(BayerV1StagesTest, GaussianTapsSumToOne) {
    for (uint32_t n : {3u, 5u, 7u, 9u, 15u})
        for (float sigma : {0.3f, 1.0f, 2.2f, 5.0f}) {
            float k[8];
            bayerV1GaussianKernel(n, k, sigma);
            float sum = k[0];
            for (uint32_t i = 1; i < (n + 1) / 2; ++i) sum += 2 * k[i];
            EXPECT_NEAR(sum, 1.0f, 1e-6f) << n << " " << sigma;
        }
    float two[8] = {0, 0, -1, -1, -1, -1, -1, -1};
    bayerV1GaussianKernel(3, two, 1.0f);
    EXPECT_GT(two[1], 0.0f);
    EXPECT_EQ(two[2], -1.0f);  // two taps for n = 3
}

TEST(BayerV1StagesTest, HighlightEstimateEdgeCases) {
    float toFloat[65536], weights[65536], zeros[65536], ones[65536];
    for (int i = 0; i < 65536; ++i) toFloat[i] = float(i), weights[i] = 0.5f, zeros[i] = 0, ones[i] = 1;
    bayerV1HighlightParams_s block{};
    // Mode 0 without a ramp keeps the value; at full ramp it is the estimate rounded.
    EXPECT_EQ(bayerV1HighlightSiteEstimate(0, 30000, 50000, 20000, 61000, 1, toFloat, weights, zeros, &block), 61000);
    const float w = 0.25f, wr = 1.0f - 0.4f * w, wb = 1.0f - w;
    const float est = (20000.0f * wb + (50000.0f * w + 30000.0f * wr)) / ((wr + w) + wb);
    EXPECT_EQ(bayerV1HighlightSiteEstimate(0, 30000, 50000, 20000, 61000, 1, toFloat, weights, ones, &block),
              int32_t(std::trunc(est + 0.5f)));
    // Green not above both: the mean of the other two, whatever the weights.
    EXPECT_EQ(bayerV1HighlightSiteEstimate(0, 30000, 25000, 20000, 61000, 1, toFloat, weights, ones, &block), 25000);
}

TEST(BayerV1StagesTest, SmoothingAConstantPlaneKeepsIt) {
    std::vector<uint16_t> src(20 * 16, 4321), dst(20 * 16, 0);
    bayerV1SmoothKernel(17, 13, 40, src.data(), dst.data());
    for (uint32_t y = 0; y < 13; ++y)
        for (uint32_t x = 0; x < 17; ++x) ASSERT_EQ(dst[y * 20 + x], 4321) << x << "," << y;
}

// The row and column passes of the half-size blur and the sharpening kernels: vector form against portable
// form on noise, for every size and several settings.
TEST(BayerV1StagesTest, TheVectorKernelsGiveThePortableResults) {
    // Nine rows of the widest half-size image (864 bytes) hold the nine rows of any plane too.
    const std::vector<uint16_t> a = noise(432 * 9, 1, 31), b = noise(432 * 9, 1, 32);
    const uint32_t taps[5] = {21000, 14000, 6000, 1600, 300};
    for (uint32_t n : {3u, 5u, 7u, 9u})
        for (uint64_t pixels : {5ull, 8ull, 9ull, 40ull, 96ull}) {
            std::vector<uint16_t> p(3 * pixels), q(3 * pixels);
            bayerV1ChromaBlurRowPass(n, p.data(), a.data(), pixels, taps);
            bayerV1ChromaBlurRowPassSIMD(n, q.data(), a.data(), pixels, taps);
            ASSERT_EQ(p, q) << n << " " << pixels;
            const uint32_t rotated[9] = {300, 1600, 65535, 21000, 14000, 6000, 9, 40000, 2};
            bayerV1ChromaBlurColumnPass(n, a.data(), pixels, 864, p.data(), rotated);
            bayerV1ChromaBlurColumnPassSIMD(n, a.data(), pixels, 864, q.data(), rotated);
            ASSERT_EQ(p, q) << n << " " << pixels;
        }
    const uint16_t rowTaps[5] = {16000, 13000, 8000, 3500, 1000}, columnTaps[9] = {1000, 3500, 8000, 13000, 16000, 13000, 8000, 3500, 65535};
    struct Gain {
        float intensity, edge, threshold;
    };
    for (Gain g : {Gain{0.5f, 1.0f, 0.0f}, Gain{3.0f, 60.0f, 0.02f}, Gain{0.0f, 0.3f, -0.01f}, Gain{20.0f, 0.0f, 0.5f},
                   Gain{70000.0f, 2.0f, 0.0f}, Gain{0.5f, 40000.0f, 0.001f}}) {
        bayerV1SharpenParams_s p{};
        bayerV1GainMantissa(g.intensity, p.m0, p.s0);
        bayerV1GainMantissa(g.edge, p.m1, p.s1);
        p.t = int32_t(std::round(g.threshold * 65535.0f));
        p.rowBytes = 576;
        for (uint32_t columns : {7u, 16u, 17u, 288u}) {
            SCOPED_TRACE(testing::Message() << g.intensity << " " << g.edge << " columns " << columns);
            std::vector<uint16_t> out[2], mask[2];
            const bayerV1RowKernel rows[2][2] = {{bayerV1BlurKernel6, bayerV1BlurKernel4}, {bayerV1BlurKernel9, bayerV1BlurKernel1}};
            for (int kind = 0; kind < 2; ++kind) {
                for (int form = 0; form < 2; ++form) {
                    out[form].assign(columns, 0);
                    mask[form].assign(columns, 0);
                    bayerV1SharpenParams_s q = p;
                    q.rowCursor = b.data();
                    q.maskRow = mask[form].data();
                    rows[kind][form](out[form].data(), a.data(), columns, rowTaps, &q);
                    if (kind) {
                        EXPECT_EQ(q.rowCursor, b.data() + 288);
                    }
                }
                ASSERT_EQ(out[0], out[1]) << "row kernel " << kind;
                ASSERT_EQ(mask[0], mask[1]);
            }
            const bayerV1ColumnKernel cols[3][2] = {{bayerV1BlurKernel7, bayerV1BlurKernel2},
                                                    {bayerV1BlurKernel8, bayerV1BlurKernel5},
                                                    {bayerV1BlurKernel10, bayerV1BlurKernel3}};
            for (int kind = 0; kind < 3; ++kind) {
                for (int form = 0; form < 2; ++form) {
                    out[form].assign(b.begin(), b.begin() + columns);
                    bayerV1SharpenParams_s q = p;
                    q.columnCursor = a.data() + 5;
                    cols[kind][form](a.data(), int32_t(columns), 576, out[form].data(), columnTaps, &q);
                }
                ASSERT_EQ(out[0], out[1]) << "column kernel " << kind;
            }
        }
    }
}

// With no intensity the sharpening kernels only square the square-root values back.
TEST(BayerV1StagesTest, SharpeningWithoutIntensitySquaresBack) {
    const std::vector<uint16_t> ring = noise(288 * 9, 1, 41), c = noise(64, 1, 42);
    const uint16_t taps[9] = {1000, 3500, 8000, 13000, 16000, 13000, 8000, 3500, 1000};
    bayerV1SharpenParams_s p{};
    bayerV1GainMantissa(0.0f, p.m0, p.s0);
    bayerV1GainMantissa(5.0f, p.m1, p.s1);
    p.rowBytes = 576;
    for (bayerV1ColumnKernel k : {bayerV1BlurKernel7, bayerV1BlurKernel2, bayerV1BlurKernel10, bayerV1BlurKernel3}) {
        std::vector<uint16_t> dst = c;
        bayerV1SharpenParams_s q = p;
        q.columnCursor = ring.data();
        k(ring.data(), 64, 576, dst.data(), taps, &q);
        for (size_t x = 0; x < c.size(); ++x) ASSERT_EQ(dst[x], (uint32_t(c[x]) * c[x]) >> 16) << x;
    }
}

TEST(BayerV1StagesTest, ChromaBlurSizesAndTheIdentityBlur) {
    EXPECT_EQ(bayerV1ChromaBlurSize(0.1f), 3u);
    EXPECT_EQ(bayerV1ChromaBlurSize(1e6f), 9u);
    for (float sigma : {0.5f, 1.0f, 1.5f, 3.0f}) {
        const uint32_t n = bayerV1ChromaBlurSize(sigma);
        EXPECT_TRUE(n == 3 || n == 5 || n == 7 || n == 9) << sigma;
    }
    // A radius small enough that the centre tap rounds to one: the blurred image is the half-size image.
    reconstructionDataV1_s r = linear();
    r.chromaBlurEnabled = 1;
    r.chromaBlurRadius = 0.05f;
    tileJob_s j(noise(48, 32, 7), 48, 32, r);
    ASSERT_EQ(j.c->stages.blurTaps, 0u);
    bayerV1HalfSizeImage(j.t, false);
    bayerV1HalfSizeBlur(j.t, false);
    for (uint64_t y = 0; y < j.t->halfRows; ++y)
        ASSERT_EQ(0, std::memcmp(reinterpret_cast<uint8_t*>(j.t->halfRGB) + y * 864,
                                 reinterpret_cast<uint8_t*>(j.t->halfBlurred) + y * 864, j.t->halfColumns * 6));
}

// ---- mosaic clean-up ----

TEST(BayerV1StagesTest, HighlightRecoveryChangesOnlySitesAboveTheirThreshold) {
    reconstructionDataV1_s r = linear();
    r.HREnabled = 1;
    r.HRMode = 0;
    r.clipLevels[0] = r.clipLevels[1] = r.clipLevels[2] = 50000;
    const int64_t redThreshold = std::lround(0.9f * 50000.0f);
    // A dark tile: no change and no tables.
    tileJob_s dark(noise(40, 24, 3, 0, 30000), 40, 24, r);
    const std::vector<uint16_t> before = dark.mosaicCopy();
    bayerV1HighlightRecovery(dark.t);
    EXPECT_EQ(dark.mosaicCopy(), before);
    EXPECT_EQ(dark.c->callTables->hrWeights.load(), nullptr);
    // A red site exactly at its threshold stays, one above is replaced.
    for (int64_t v : {redThreshold, redThreshold + 3000}) {
        tileJob_s j(std::vector<uint16_t>(40 * 24, 20000), 40, 24, r);
        uint64_t x = 6;
        while (j.colour(5, x) != 0 && j.colour(6, x) != 0) ++x;
        const uint64_t y = j.colour(5, x) == 0 ? 5 : 6;
        j.m(y, x) = uint16_t(v);
        bayerV1HighlightRecovery(j.t);
        if (v == redThreshold) EXPECT_EQ(j.m(y, x), v);
        else EXPECT_LT(j.m(y, x), v);
    }
}

TEST(BayerV1StagesTest, MosaicSmoothing) {
    for (float amount : {0.0f, 1.0f}) {
        reconstructionDataV1_s r = linear();
        r.mosaicSmoothingAmount = amount;
        tileJob_s j(noise(40, 24, 5), 40, 24, r);
        const std::vector<uint16_t> before = j.mosaicCopy();
        bayerV1MosaicSmoothing(j.t);
        auto was = [&](uint64_t y, uint64_t x) { return int64_t(before[y * 40 + x]); };
        for (uint64_t y = 2; y < 22; ++y)
            for (uint64_t x = 2; x < 38; ++x) {
                if (amount == 0.0f) {
                    ASSERT_EQ(j.m(y, x), was(y, x));
                    continue;
                }
                if (j.colour(y, x) != 1) continue;
                const int64_t mean = (was(y - 1, x - 1) + was(y - 1, x + 1) + was(y + 1, x - 1) + was(y + 1, x + 1) + 2) >> 2;
                ASSERT_EQ(j.m(y, x), mean) << x << "," << y;
            }
    }
}

TEST(BayerV1StagesTest, StuckPixelsWithFactorZero) {
    reconstructionDataV1_s r = linear();
    r.SPENoiseFactor = 0;
    tileJob_s j(std::vector<uint16_t>(40 * 24, 10000), 40, 24, r);
    uint64_t x = 12;
    while (j.colour(12, x) == 1) ++x;
    // One above every same-colour neighbour is replaced; one equal to the largest of them stays.
    j.m(12, x) = 10001;
    j.m(12, x + 8) = 10500;
    j.m(12, x + 10) = 10500;
    bayerV1StuckPixelElimination(j.t);
    EXPECT_EQ(j.m(12, x), 10000);
    EXPECT_EQ(j.m(12, x + 8), 10500);
    EXPECT_EQ(j.m(12, x + 10), 10500);
}

TEST(BayerV1StagesTest, NoiseReductionOfRedSitesAndFlatAreas) {
    reconstructionDataV1_s r = linear();
    r.NREnabled = 1;
    r.NRMode = 0;
    r.NRNoiseFactor = 1.0f / 8000.0f;
    tileJob_s j(noise(48, 40, 9, 20000, 24000), 48, 40, r);
    const std::vector<uint16_t> before = j.mosaicCopy();
    bayerV1MosaicNoiseReduction(j.t);
    size_t changed = 0;
    for (uint64_t y = 0; y < 40; ++y)
        for (uint64_t x = 0; x < 48; ++x) {
            const bool inside = y >= 8 && y < 32 && x >= 8 && x < 40;
            if (j.m(y, x) != before[y * 48 + x]) {
                ++changed;
                ASSERT_TRUE(inside && j.colour(y, x) == 0) << x << "," << y;
            }
        }
    EXPECT_GT(changed, 0u);
    for (uint16_t level : {0, 1, 1000, 12345, 40000, 65535}) {
        r.NRMode = 1;
        tileJob_s flat(std::vector<uint16_t>(48 * 40, level), 48, 40, r);
        bayerV1MosaicNoiseReduction(flat.t);
        EXPECT_EQ(flat.mosaicCopy(), std::vector<uint16_t>(48 * 40, level)) << level;
    }
}

// ---- colour reconstruction ----

struct GreenCase {
    const char* name;
    std::function<void(tileJob_s&)> fill;
    std::function<void(tileJob_s&, uint64_t y, uint64_t x)> check;
};

class BayerV1GreenTest : public testing::TestWithParam<GreenCase> {};

TEST_P(BayerV1GreenTest, ReconstructsGreen) {
    for (bool simd : {false, true}) {
        SCOPED_TRACE(simd);
        reconstructionDataV1_s r = linear(eng::kGRBG);
        tileJob_s j(std::vector<uint16_t>(48 * 32, 0), 48, 32, r);
        GetParam().fill(j);
        bayerV1GradientMap(j.t, simd);
        bayerV1GreenReconstruction(j.t, simd);
        for (uint64_t y = 2; y < 30; ++y)
            for (uint64_t x = 2; x < 46; ++x)
                if (j.colour(y, x) != 1) GetParam().check(j, y, x);
    }
}

uint16_t verticalMean(tileJob_s& j, uint64_t y, uint64_t x) { return uint16_t((j.m(y - 1, x) + j.m(y + 1, x) + 1) >> 1); }

INSTANTIATE_TEST_SUITE_P(
    Cases, BayerV1GreenTest,
    testing::Values(
        // Flat grey: no gradient, ties everywhere, so every site takes the vertical mean.
        GreenCase{"FlatGreyTakesTheVerticalMean", [](tileJob_s& j) {
                      for (uint64_t y = 0; y < 32; ++y)
                          for (uint64_t x = 0; x < 48; ++x) j.m(y, x) = 20000;
                  },
                  [](tileJob_s& j, uint64_t y, uint64_t x) {
                      ASSERT_EQ(j.at(j.t->green, y, x), verticalMean(j, y, x));
                      ASSERT_EQ(j.t->edgeMap[(y / 2) * 144 + x / 2], 0);
                  }},
        // Columns differ, rows are equal: the vertical estimate.
        GreenCase{"AVerticalEdgeTakesTheVerticalEstimate", [](tileJob_s& j) {
                      for (uint64_t y = 0; y < 32; ++y)
                          for (uint64_t x = 0; x < 48; ++x) j.m(y, x) = x < 23 ? 5000 : 40000;
                  },
                  [](tileJob_s& j, uint64_t y, uint64_t x) {
                      ASSERT_EQ(j.at(j.t->green, y, x), verticalMean(j, y, x)) << x << "," << y;
                  }},
        // Rows differ: the horizontal mean.
        GreenCase{"AHorizontalEdgeTakesTheHorizontalEstimate", [](tileJob_s& j) {
                      for (uint64_t y = 0; y < 32; ++y)
                          for (uint64_t x = 0; x < 48; ++x) j.m(y, x) = y < 15 ? 5000 : 40000;
                  },
                  [](tileJob_s& j, uint64_t y, uint64_t x) {
                      ASSERT_EQ(j.at(j.t->green, y, x), uint16_t((j.m(y, x - 1) + j.m(y, x + 1) + 1) >> 1)) << x << "," << y;
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// The vote over hand-set flags: the estimates differ (horizontal 1000, vertical 2000), the site's own flag
// and how many of its eight neighbours are set decide.
struct VoteCase {
    uint32_t voteMode;
    bool voteEnabled;
    int own, neighbours;
    bool vertical;
};

class BayerV1VoteTest : public testing::TestWithParam<VoteCase> {};

TEST_P(BayerV1VoteTest, ChoosesTheEstimate) {
    const VoteCase& c = GetParam();
    for (bool simd : {false, true}) {
        reconstructionDataV1_s r = linear(eng::kRGGB);
        r.directionVoteEnabled = c.voteEnabled;
        r.directionVoteMode = c.voteMode;
        tileJob_s j(std::vector<uint16_t>(40 * 24, 0), 40, 24, r);
        for (uint64_t y = 0; y < 24; ++y) {
            std::memset(j.t->directionFlags + y * 288, 0, 40);
            for (uint64_t x = 0; x < 40; ++x)
                planeRowV1(j.t->green, y)[x] = 1000, planeRowV1(j.t->verticalGreen, y)[x] = 2000;
        }
        uint64_t x = 12;
        while (j.colour(10, x) != 0) ++x;
        auto flag = [&](int64_t dy, int64_t dx) -> uint8_t& { return j.t->directionFlags[(10 + dy) * 288 + int64_t(x) + dx]; };
        const int64_t around[8][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}, {-2, 0}, {2, 0}, {0, -2}, {0, 2}};
        for (int k = 0; k < c.neighbours; ++k) flag(around[k][0], around[k][1]) = 1;
        flag(0, 0) = uint8_t(c.own);
        bayerV1GreenVote(j.t, simd);
        EXPECT_EQ(j.at(j.t->green, 10, x), c.vertical ? 2000 : 1000) << "simd " << simd;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BayerV1VoteTest,
                         testing::Values(VoteCase{1, true, 0, 6, false}, VoteCase{1, true, 0, 7, true},
                                         VoteCase{1, true, 1, 1, false}, VoteCase{1, true, 1, 2, true},
                                         VoteCase{0, true, 0, 5, true}, VoteCase{0, true, 1, 3, false},
                                         VoteCase{0, true, 1, 4, true}, VoteCase{2, true, 1, 0, true},
                                         VoteCase{2, true, 0, 8, false}, VoteCase{1, false, 0, 8, false},
                                         VoteCase{0, false, 1, 0, true}));

TEST(BayerV1StagesTest, ARedSiteWithoutGainTakesTheMeanOfItsNeighbours) {
    reconstructionDataV1_s r = linear(eng::kRGGB);
    r.redCorrectionGain = 0;
    tileJob_s j(std::vector<uint16_t>(40 * 24, 8000), 40, 24, r);
    uint64_t y = 10, x = 10;
    while (j.colour(y, x) != 0) ++x;
    j.m(y, x) = 60000;
    bayerV1GradientMap(j.t, false);
    bayerV1GreenReconstruction(j.t, false);
    EXPECT_EQ(j.at(j.t->green, y, x), 8000);
}

TEST(BayerV1StagesTest, TheFrameOfRedAndBlueTakesTheNearestComputedSample) {
    for (bool simd : {false, true}) {
        reconstructionDataV1_s r = linear(eng::kBGGR);
        tileJob_s j(noise(41, 23, 14), 41, 23, r);
        bayerV1GradientMap(j.t, simd);
        bayerV1GreenReconstruction(j.t, simd);
        bayerV1RedAndBlue(j.t, simd);
        const uint64_t nc = 41, nr = 23;
        for (const uint16_t* p : {j.t->red, j.t->blue}) {
            for (uint64_t y = 1; y + 1 < nr; ++y) {
                EXPECT_EQ(j.at(p, y, 0), j.at(p, y, 1));
                EXPECT_EQ(j.at(p, y, nc - 1), j.at(p, y, nc - 2));
            }
            for (uint64_t x = 0; x < nc; ++x) {
                EXPECT_EQ(j.at(p, 0, x), j.at(p, 1, x));
                EXPECT_EQ(j.at(p, nr - 1, x), j.at(p, nr - 2, x));
            }
        }
    }
}

// ---- writers ----

// Planes of one tile set by hand; the writer's output of one pixel.
struct writerJob_s {
    tileJob_s j;
    explicit writerJob_s(const reconstructionDataV1_s& r) : j(std::vector<uint16_t>(32 * 16, 0), 32, 16, r) {}
    void planes(uint16_t r, uint16_t g, uint16_t b) {
        for (uint64_t y = 0; y < 16; ++y)
            for (uint64_t x = 0; x < 32; ++x)
                planeRowV1(j.t->red, y)[x] = r, planeRowV1(j.t->greenOut, y)[x] = g, planeRowV1(j.t->blue, y)[x] = b;
    }
    void half(uint16_t r, uint16_t g, uint16_t b) {
        for (uint64_t y = 0; y < 8; ++y)
            for (uint64_t x = 0; x < 16; ++x) {
                uint16_t* p = reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(j.t->halfBlurred) + y * 864) + 3 * x;
                p[0] = r, p[1] = g, p[2] = b;
            }
    }
    std::array<uint16_t, 3> write(uint64_t planeX0 = 4, uint64_t planeY0 = 4) {
        std::vector<uint8_t> out(6 * 4 * 4);
        const bayerV1TransformParams_s* p = j.c->transform;
        p->writeRows(j.t, 4, 4, out.data(), 24, planeX0, planeY0, p);
        std::array<uint16_t, 3> v{};
        std::memcpy(v.data(), out.data(), 6);
        return v;
    }
};

reconstructionDataV1_s chromaRecord(uint32_t mode) {
    reconstructionDataV1_s r = linear();
    r.chromaBlurEnabled = 1;
    r.chromaBlurOutputMode = mode;
    return r;
}

TEST(BayerV1StagesTest, ChromaLimitedWriterEdgeCases) {
    writerJob_s w(chromaRecord(0));
    // A grey pixel has no spread to limit.
    w.planes(30000, 30000, 30000);
    w.half(10000, 50000, 20000);
    EXPECT_EQ(w.write(), (std::array<uint16_t, 3>{uint16_t(throughIdentity(30000)), uint16_t(throughIdentity(30000)),
                                                  uint16_t(throughIdentity(30000))}));
    // A grey half-size image turns a coloured pixel into its luma.
    w.planes(40000, 20000, 10000);
    w.half(25000, 25000, 25000);
    const int64_t y0 = legacyLuma(40000, 20000, 10000);
    EXPECT_EQ(w.write(), (std::array<uint16_t, 3>{uint16_t(throughIdentity(y0)), uint16_t(throughIdentity(y0)),
                                                  uint16_t(throughIdentity(y0))}));
}

TEST(BayerV1StagesTest, HalfSizeColourWriterWithBlackHalfSizeIsBlack) {
    writerJob_s w(chromaRecord(1));
    w.planes(40000, 20000, 10000);
    w.half(0, 0, 0);
    EXPECT_EQ(w.write(), (std::array<uint16_t, 3>{0, 0, 0}));
}

// At the area's first row and column the upsampling takes the own half-size pixel for the missing ones:
// the colour of the corner pixel is the colour of its own half-size pixel alone.
TEST(BayerV1StagesTest, UpsamplingAtTheAreasCornerUsesTheOwnPixel) {
    writerJob_s w(chromaRecord(1));
    w.planes(20000, 20000, 20000);
    w.half(4000, 8000, 16000);
    uint16_t* corner = w.j.t->halfBlurred;
    corner[0] = 16000, corner[1] = 8000, corner[2] = 4000;
    const int64_t yh = legacyLuma(16000, 8000, 4000);
    const int64_t k = ((1225 + 2404 + 467) * int64_t(20000) + 2048) / 4096 * 4096 / yh;
    const auto v = w.write(0, 0);
    EXPECT_EQ(v[0], throughIdentity((16000 * k + 2048) >> 12));
    EXPECT_EQ(v[1], throughIdentity((8000 * k + 2048) >> 12));
    EXPECT_EQ(v[2], throughIdentity((4000 * k + 2048) >> 12));
}

}  // namespace
