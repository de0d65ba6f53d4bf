// Tables of the version-2 engine: the process tables at known points, the tone tables and their cache,
// built once under concurrent first calls, the ISO noise model, the sigma tables and the linearisation
// tables.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "recon/v2/tests/BayerV2Fixtures.h"

using namespace v2_test;
namespace eng = telmora::engines;

namespace {

// Anchors the fixed-point scale of each table shared by the engine. The listed reciprocals are
// 2^32 / n truncated, as in 4294967296 / 3 = 1431655765. Entry 1 would need 33 bits and holds the
// largest 32-bit value, and entry 0 holds 0 in place of a quotient.
TEST(BayerV2Tables, ProcessTablesAtKnownEntries) {
    const bayerV2TableCache_s& c = tables();
    const uint32_t* rec = c.reciprocalTable.load();
    const uint8_t* shift = c.reciprocalShiftTable.load();
    EXPECT_EQ(rec[0], 0u);
    EXPECT_EQ(rec[1], 4294967295u);
    EXPECT_EQ(rec[2], 2147483648u);
    EXPECT_EQ(rec[3], 1431655765u);
    // From n = 2 on, the listed shifts equal 17 minus the bit width of n - 1: 5 gives 17 - 3 = 14
    // and 65536 gives 17 - 16 = 1. The shift for 1 is 16, the same as for 2.
    const uint8_t shifts[] = {0, 16, 16, 15, 15, 14};
    for (int n = 0; n < 6; ++n) EXPECT_EQ(shift[n], shifts[n]) << n;
    EXPECT_EQ(shift[65536], 1);
    // These are 65536 / n truncated, so 65536 / 3 gives 21845 and 65536 / 16383 gives 4. Index 0
    // has no quotient and reads as 2^31.
    const uint32_t* blur = c.chromaBlurReciprocalTable.load();
    EXPECT_EQ(blur[0], 2147483648u);
    EXPECT_EQ(blur[1], 65536u);
    EXPECT_EQ(blur[3], 21845u);
    EXPECT_EQ(blur[16383], 4u);
    // An entry is sqrt(i x 65536), which spreads the 16-bit range over itself: sqrt(16384 x 65536)
    // = 128 x 256 = 32768. The last one, about 65535.5, must stay at 65535 to fit.
    const uint16_t* root = c.sqrtTable.load();
    EXPECT_EQ(root[0], 0);
    EXPECT_EQ(root[1], 256);
    EXPECT_EQ(root[16384], 32768);
    EXPECT_EQ(root[65535], 65535);
}

// Whatever the gamma or boost curve, black must stay 0, full scale must stay 65535 and the table
// must not decrease, so tone conversion cannot reverse the order of two levels.
TEST(BayerV2Tables, ToneTablesEndAtZeroAndFullScale) {
    struct curve_s {
        float gamma;
        bool boost;
        otrc_s otrc;
    };
    const curve_s curves[] = {{1.0f, false, legacy_test::identityCurve()},
                              {2.2f, false, legacy_test::identityCurve()},
                              {1.8f, true, otrc_s{1.2f, 0.14f, 1.1f, 0.26f, 0.9f, 0.6f, 0.8f, 0.5f, false}}};
    std::vector<uint16_t> t(65536);
    for (const curve_s& c : curves) {
        reconstructionDataV2_s r = linearRecord(eng::kRGGB);
        r.gamma = c.gamma, r.boostEnabled = c.boost, r.otrc = c.otrc;
        bayerV2BuildToneTable(r, t.data());
        EXPECT_EQ(t[0], 0);
        EXPECT_EQ(t[65535], 65535);
        EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
    }
    // Gamma 2.2 at half scale: 65535 x 0.5^(1 / 2.2).
    reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    r.gamma = 2.2f;
    bayerV2BuildToneTable(r, t.data());
    // About 47824, with one level of tolerance for rounding.
    EXPECT_NEAR(t[32768], 65535.0 * std::pow(32768.0 / 65535.0, 1.0 / 2.2), 1.0);
}

// Keys: gamma and the boost switch, and the curve only with boost. Unused nodes are re-keyed once the list
// holds four.
TEST(BayerV2Tables, ToneTablesAreFoundByTheirKeyAndReused) {
    // The cache is shared by the whole process, so it is reset first; otherwise the build count
    // and node count below would include tables left by other tests.
    resetBayerV2TableCacheForTesting();
    bayerV2TableCache_s* cache = bayerV2InitTableCache();
    reconstructionDataV2_s a = linearRecord(eng::kRGGB);
    a.gamma = 1.7f;
    reconstructionDataV2_s b = a;
    b.otrc.y1 = 0.2f;  // another curve, without boost: the same table
    bayerV2ToneTableNode_s* na = bayerV2AcquireToneTable(cache, a);
    bayerV2ToneTableNode_s* nb = bayerV2AcquireToneTable(cache, b);
    EXPECT_EQ(na, nb);
    EXPECT_EQ(na->useCount.load(), 2u);
    reconstructionDataV2_s boosted = b;
    boosted.boostEnabled = true;
    bayerV2ToneTableNode_s* nc = bayerV2AcquireToneTable(cache, boosted);
    EXPECT_NE(nc, na);
    // Both curves are disabled and differ only in s0, yet they must share a node, so a disabled
    // curve's parameters do not count in the key. The disabled switch itself does, since this node
    // differs from the boosted one.
    reconstructionDataV2_s disabled1 = boosted, disabled2 = boosted;
    disabled1.otrc.disabled = disabled2.otrc.disabled = true;
    disabled2.otrc.s0 = 3.0f;
    bayerV2ToneTableNode_s* nd = bayerV2AcquireToneTable(cache, disabled1);
    EXPECT_EQ(bayerV2AcquireToneTable(cache, disabled2), nd);
    EXPECT_NE(nd, nc);
    // Five acquisitions so far, but three builds: one for na and nb, one for nc and one for nd.
    EXPECT_EQ(cache->toneTableBuilds.load(), 3u);
    // One release per acquisition, so a shared node appears twice. A missed release would leave
    // its use count above zero and keep the node from being re-keyed below.
    for (bayerV2ToneTableNode_s* n : {na, nb, nc, nd, nd}) bayerV2ReleaseToneTable(n);
    reconstructionDataV2_s fourth = a;
    fourth.gamma = 2.5f;
    bayerV2ReleaseToneTable(bayerV2AcquireToneTable(cache, fourth));

    // Four idle nodes: a fifth key re-keys the least recently used one.
    reconstructionDataV2_s e = a;
    e.gamma = 3.0f;
    bayerV2ToneTableNode_s* ne = bayerV2AcquireToneTable(cache, e);
    // na was released first of the four, which makes it the least recently used. Its address is
    // only compared here; the node now carries the key of e.
    EXPECT_EQ(ne, na);
    bayerV2ReleaseToneTable(ne);
    // A node in use is never re-keyed: the list grows instead.
    bayerV2ToneTableNode_s* held = bayerV2AcquireToneTable(cache, boosted);
    uint32_t nodes = 0;
    for (bayerV2ToneTableNode_s* n = cache->toneTableList; n; n = n->next) ++nodes;
    // Still four: e took over an existing node, and going back to the boosted key added none.
    EXPECT_EQ(nodes, 4u);
    // Three new keys while one node is held. Each is released before the next is acquired, so an
    // idle node is there to re-key, and none of the three may get the held one.
    for (float g : {4.0f, 5.0f, 6.0f}) {
        reconstructionDataV2_s k = a;
        k.gamma = g;
        bayerV2ToneTableNode_s* n = bayerV2AcquireToneTable(cache, k);
        EXPECT_NE(n, held);
        bayerV2ReleaseToneTable(n);
    }
    bayerV2ReleaseToneTable(held);
}

// The cache is emptied before the threads start, so all eight calls may find it unbuilt and
// compete to fill it. Each thread owns its job; the mosaic and the record are shared and only
// read.
TEST(BayerV2Tables, EightConcurrentFirstCallsBuildEachTableOnce) {
    resetBayerV2TableCacheForTesting();
    const std::vector<uint16_t> m = noise(64, 48, 2);
    const reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            job_s j(m, 64, 48);
            j.describeAll(16);
            ok += bayerReconstructionV2(&j.d, &r) == 1 ? 1 : 0;
        });
    // The joins come before the counters and the node list are read, so no call is still changing
    // them.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
    const bayerV2TableCache_s* c = bayerV2InitTableCache();
    EXPECT_EQ(c->reciprocalBuilds.load(), 1u);
    EXPECT_EQ(c->sqrtBuilds.load(), 1u);
    EXPECT_EQ(c->toneTableBuilds.load(), 1u);
    // This record asks for no chroma blur, so that table must not be built at all.
    EXPECT_EQ(c->chromaBlurBuilds.load(), 0u);
    uint32_t nodes = 0;
    for (bayerV2ToneTableNode_s* n = c->toneTableList; n; n = n->next) {
        ++nodes;
        // The calls have returned, so each must have given its tone table back.
        EXPECT_EQ(n->useCount.load(), 0u);
    }
    EXPECT_EQ(nodes, 1u);
}

// A and B are compared only where ok is true; the refused rows carry zeros as fillers.
struct iso_s {
    int32_t iso;
    bool ok;
    double A, B;
};

TEST(BayerV2Tables, NoiseCoefficientsFromTheISOTableOrThePolynomials) {
    const float a1 = 2.0f, b1 = 30.0f, a2 = 8.0f, b2 = 90.0f;
    // The rows are given in descending ISO and {200} falls between them, a third of the way from
    // 100 to 400: A = 2 + 6 / 3 = 4 and B = 30 + 60 / 3 = 50. ISO 50 and 800 lie outside the two
    // rows and are refused.
    const iso_s table[] = {{400, true, a2, b2},
                           {100, true, a1, b1},
                           {200, true, a1 + (a2 - a1) / 3, b1 + (b2 - b1) / 3},
                           {50, false, 0, 0},
                           {800, false, 0, 0}};
    for (const iso_s& c : table) {
        SCOPED_TRACE(c.iso);
        reconstructionDataV2_s r = linearRecord(eng::kRGGB);
        r.cameraV2PlusByTable = true;
        r.ISO = c.iso;
        const float rows[2][3] = {{100, a1, b1}, {400, a2, b2}};
        std::memcpy(r.isoab, rows, sizeof rows);
        bayerV2NoiseModel_s m{};
        testing::internal::CaptureStdout();
        EXPECT_EQ(bayerV2NoiseModel(r, m), c.ok);
        // The capture ends before the continue below, because googletest allows one stdout
        // capturer at a time and the next row starts another.
        testing::internal::GetCapturedStdout();
        if (!c.ok) continue;
        EXPECT_NEAR(m.A, c.A, 1e-9);
        EXPECT_NEAR(m.B, c.B, 1e-9);
    }
    // Fifty rows below the ISO give no signal-dependent noise.
    reconstructionDataV2_s full = linearRecord(eng::kRGGB);
    full.cameraV2PlusByTable = true;
    full.ISO = 6400;
    // The rows run from ISO 100 to 149. Past the end of fifty rows the model succeeds with zeros,
    // whereas ISO 800 past the two-row table above is refused.
    for (int i = 0; i < 50; ++i) full.isoab[i][0] = float(100 + i), full.isoab[i][1] = 1.0f, full.isoab[i][2] = 1.0f;
    bayerV2NoiseModel_s m{};
    ASSERT_TRUE(bayerV2NoiseModel(full, m));
    EXPECT_EQ(m.A, 0.0);
    EXPECT_EQ(m.B, 0.0);

    // Polynomials: ISO 0 reads as 100; above the pin they are evaluated at the pin.
    reconstructionDataV2_s p = linearRecord(eng::kRGGB);
    p.noiseACCoefficient = 0.001f, p.noiseADCoefficient = 0.5f;
    p.noiseBRegressionType = 1;
    p.noiseBCCoefficient = 1e-6f, p.noiseBDCoefficient = 0.01f, p.noiseBECoefficient = 3.0f;
    p.ISO = 0;
    ASSERT_TRUE(bayerV2NoiseModel(p, m));
    // A is linear in ISO, 0.001 x 100 + 0.5 = 0.6, and B quadratic, 0.01 + 1 + 3 = 4.01. The
    // expected values start from the same float constants, since 0.001f differs from 0.001 by more
    // than the 1e-12 tolerance allows once multiplied by 100.
    EXPECT_NEAR(m.A, double(0.001f) * 100 + double(0.5f), 1e-12);
    EXPECT_NEAR(m.B, double(1e-6f) * 1e4 + double(0.01f) * 100 + 3.0, 1e-12);
    p.ISO = 3200;
    p.noiseISOPin = 1600;
    ASSERT_TRUE(bayerV2NoiseModel(p, m));
    EXPECT_NEAR(m.A, double(0.001f) * 1600 + double(0.5f), 1e-12);
    // The noise factor: noise estimate in percent of 32768 over the largest gain.
    p.noiseEstimate = 2.0f;
    p.factors[1] = 4.0f;
    ASSERT_TRUE(bayerV2NoiseModel(p, m));
    // 2 % of 32768 is 655.36; divided by the largest gain, 4, it gives 163.84.
    EXPECT_FLOAT_EQ(float(m.f), 2.0f / 100.0f * 32768.0f / 4.0f);
}

// The sigma table follows round(sigma) of the model level by level; with no signal-dependent part it is
// one value.
TEST(BayerV2Tables, SigmaTablesFollowTheNoiseModel) {
    // The floor f x f = 400 rules while 0.3 x + 193.6 stays below it, up to x of about 688, where
    // sigma is 2 x 20 = 40. At x = 65535 sigma reaches about 282.
    const double f = 20.0, A = 0.6, B = 40.0, g = 2.0, k = 256.0;
    std::vector<uint16_t> S(65536);
    ASSERT_TRUE(bayerV2BuildNoiseTable(tables().sqrtStorage, S.data(), nullptr, f, A, B, g, k));
    double u = 0;
    int off = 0;
    for (uint32_t i = 0; i < 65536; ++i) {
        // u has grown to i / 65535 by now, so x = i x i / 65535: the table is indexed by the
        // square-root level, while the model takes the linear one.
        const double x = i * u;
        u += 1.0 / 65535.0;
        const double sigma = g * std::sqrt(std::max(f * f, A / g * x + k * A + B));
        if (std::fabs(S[i] - std::floor(sigma + 0.5)) > 0) ++off;
        // The bound lets an entry exceed the rounded sigma by one but not by more; the count below
        // keeps such entries under eight in 65536.
        ASSERT_LE(std::fabs(S[i] - (sigma + 0.5)), 1.0) << i;
    }
    EXPECT_LT(off, 8);
    ASSERT_TRUE(bayerV2BuildNoiseTable(tables().sqrtStorage, S.data(), nullptr, f, 0.0, B, g, k));
    // With A at 0, B = 40 is below f x f = 400, so the whole table holds 2 x 20 = 40.
    const uint16_t flat = uint16_t(std::floor(g * std::sqrt(std::max(f * f, B)) + 0.5));
    EXPECT_TRUE(std::all_of(S.begin(), S.end(), [flat](uint16_t v) { return v == flat; }));
    // A model no 16-bit table holds is refused.
    EXPECT_FALSE(bayerV2BuildNoiseTable(tables().sqrtStorage, S.data(), nullptr, 1e12, A, B, g, k));
}

TEST(BayerV2Tables, LinearisationTablesOnePerDistinctBlackAndGain) {
    const int32_t blacks[4] = {512, 512, 512, 512};
    const double gains[4] = {2.0, 1.0, 1.0, 1.5};
    uint32_t index[4];
    // The blacks are equal, so the gains 2, 1, 1 and 1.5 alone decide: three pairs, with the two
    // sites of gain 1 sharing a table through index.
    EXPECT_EQ(bayerV2LinearizationPairs(blacks, gains, index), 3u);
    EXPECT_EQ(index[1], index[2]);
    EXPECT_NE(index[0], index[3]);
    std::vector<uint16_t> t(65536);
    bayerV2BuildLinearizationTable(512, 1.5, t.data());
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[511], 0);
    EXPECT_EQ(t[512], 0);
    EXPECT_EQ(t[513], 2);  // 0.5 + 1.5
    EXPECT_EQ(t[1000], uint16_t(0.5 + 488 * 1.5));
    // (value - black) x gain + 0.5 past 65535.
    EXPECT_EQ(t[512 + 43690], 65535);
    // 43690 x 1.5 is exactly 65535, the last input that fits; 43691 would give 65536.5, so larger
    // inputs are held at full scale instead of wrapping.
    EXPECT_EQ(t[65535], 65535);
    // Blacks outside the 16-bit range are accepted: a negative one raises the output, 0 - (-10) =
    // 10, and one above 65535 turns even the largest input to 0.
    bayerV2BuildLinearizationTable(-10, 1.0, t.data());
    EXPECT_EQ(t[0], 10);
    bayerV2BuildLinearizationTable(70000, 1.0, t.data());
    EXPECT_EQ(t[65535], 0);
}

TEST(BayerV2Tables, ColourBlacksByBitmapType) {
    reconstructionDataV2_s r = linearRecord(eng::kRGGB);
    const float b[4] = {10, 20, 30, 41};
    std::memcpy(r.blacks, b, sizeof b);
    // Types 0 to 3 place the colours differently among the four blacks. The middle value is the
    // mean of the two greens, (10 + 41) / 2 = 25.5 or (20 + 30) / 2 = 25, and the outer two are
    // single entries.
    const double expected[5][3] = {{30, 25.5, 20}, {20, 25.5, 30}, {41, 25, 10}, {10, 25, 41}, {10, 10, 10}};
    for (int type = 0; type < 5; ++type) {
        // The last row uses 7, a type outside 0 to 3, for which all three colours take the first
        // black.
        r.bitmapType = type == 4 ? 7 : type;
        double out[3];
        bayerV2ColourBlacks(r, out);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(out[c], expected[type][c]) << type;
    }
}

}  // namespace
