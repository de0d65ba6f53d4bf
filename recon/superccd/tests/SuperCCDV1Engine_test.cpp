// The version-1 Super CCD engine's call: refusals, the output target (block or intermediate image and
// its resampling), tiles, margins and level tables by layout code, the square-root table, high mode's
// scalings, byte identity over processor counts and block splits, failed allocations and concurrent calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "recon/superccd/SuperCCDReconstructionV1.h"
#include "recon/superccd/SuperCCDResample.h"
#include "recon/superccd/tests/SuperCCDFixtures.h"
#include "recon/superccd/tests/SuperCCDV1Kit.h"

using namespace superccd_test;
namespace eng = telmora::engines;

namespace {

// Runs the reconstruction call on synthetic zone-plate mosaics and judges it by its 0 or 1 answer
// and by the bytes left in the output block. Where a test needs to see inside a call it uses the
// observed form, whose callback, observe, keeps the first context and tables it meets in a seen_s
// and logs the size and margins of the tiles. A seen_s therefore serves one call only. The
// square-root table outlives a call, so the tests that depend on it must allow for it being there
// already.
superCCDMosaic_s zonePlate(uint32_t code, uint32_t w, uint32_t h, bool high = false) {
    return mosaicV1(eng::makeScene(eng::sceneKind::zonePlate, w, h), code, high);
}

// What the engine showed its tiles.
struct seen_s {
    // Guards the members below while observe fills them from the engine's tile workers; the tests
    // read them without it once the call has returned.
    std::mutex mutex;
    // Set by the first tile to arrive; later tiles add only their entry to tiles.
    bool any = false;
    superCCDV1Context_s copy{};  // its pointers outlive the call only as values
    // Owned here and freed by the destructor. The mutex member makes the struct uncopyable, so the
    // pointer cannot be freed twice through a copy. Storage arrays are read from this copy after
    // the call, but pointers inside it still hold the addresses of the call's own tables.
    superCCDV1Tables_s* tables = nullptr;  // a copy of the call's tables
    std::vector<std::array<uint64_t, 4>> tiles;  // output width, height, margin left, margin top
    ~seen_s() { delete tables; }
};
// Handed to the observed call together with a seen_s, which comes back as user. The lock covers
// both the first-tile copy and the push, so two tiles arriving together cannot both copy the
// tables.
void observe(const superCCDV1Context_s* c, const superCCDV1TileContext_s* t, void* user) {
    auto* s = static_cast<seen_s*>(user);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!s->any) {
        s->any = true;
        s->copy = *c;
        s->tables = new superCCDV1Tables_s(*c->tables);
    }
    // Entries land in the order the tiles are processed, which may vary with several workers, so a
    // test that compares them sorts first.
    s->tiles.push_back({t->tileOutputWidth, t->tileOutputHeight, t->marginLeft, t->marginTop});
}

// Each case changes one thing in a valid record or block descriptor, so an answer of 0 can be put
// down to that change; the unchanged pair is shown to succeed at the end.
TEST(SuperCCDV1Engine, Refusals) {
    const superCCDMosaic_s m = zonePlate(kSuperCCDV1CodeRHBH, 1100, 64);
    // The less obvious numbers: x 1068 plus width 64 ends at 1132, past the 1100 columns. With x
    // 552 the centred area is 1100 - 2 * 552 = -4 wide, so nothing is left to reconstruct. With x
    // 2 the second tile column starts its margin at 2 + 512 - 20 = 494, and x 25 starts at 5, both
    // off the pattern's period. A row of 64 pixels with three 16-bit samples needs 384 bytes, and
    // 383 is refused.
    struct Case {
        const char* what;
        void (*change)(superCCDV1Parameters_s&, imageBlockDescriptor_s&);
    } cases[] = {
        {"depth 12", [](superCCDV1Parameters_s&, imageBlockDescriptor_s& d) { d.bitsPerComponent = 12; }},
        {"gamma 0", [](superCCDV1Parameters_s& r, imageBlockDescriptor_s&) { r.gamma = 0; }},
        {"gamma -1", [](superCCDV1Parameters_s& r, imageBlockDescriptor_s&) { r.gamma = -1; }},
        {"gamma NaN", [](superCCDV1Parameters_s& r, imageBlockDescriptor_s&) { r.gamma = NAN; }},
        {"gamma infinite", [](superCCDV1Parameters_s& r, imageBlockDescriptor_s&) { r.gamma = INFINITY; }},
        {"negative black", [](superCCDV1Parameters_s& r, imageBlockDescriptor_s&) { r.blacks[1] = -1; }},
        {"factor NaN", [](superCCDV1Parameters_s& r, imageBlockDescriptor_s&) { r.factors[2] = NAN; }},
        {"huge matrix entry", [](superCCDV1Parameters_s& r, imageBlockDescriptor_s&) { r.GVector[0] = 1e30f; }},
        {"chroma radius 0", [](superCCDV1Parameters_s& r, imageBlockDescriptor_s&) { r.chromaBlurEnabled = 1; }},
        {"sharpen radius 0", [](superCCDV1Parameters_s& r, imageBlockDescriptor_s&) { r.sharpenEdgesEnabled = 1; }},
        {"high mode without factors",
         [](superCCDV1Parameters_s& r, imageBlockDescriptor_s&) { r.fujiHigh = 1, r.factors[0] = r.factors[1] = r.factors[2] = 0; }},
        {"past the active area", [](superCCDV1Parameters_s&, imageBlockDescriptor_s& d) { d.x = 1100 - 32; }},
        {"no intermediate image",
         [](superCCDV1Parameters_s& r, imageBlockDescriptor_s& d) { r.xScale = 0.5f, d.x = 552, d.width = 8; }},
        {"a tile column off the period",
         [](superCCDV1Parameters_s&, imageBlockDescriptor_s& d) { d.x = 2, d.width = 600; }},
        {"a tile off the period at an odd origin",
         [](superCCDV1Parameters_s&, imageBlockDescriptor_s& d) { d.x = 25, d.y = 4; }},
        {"no sensor data", [](superCCDV1Parameters_s&, imageBlockDescriptor_s& d) { d.rawBase = nullptr; }},
        {"short output rows", [](superCCDV1Parameters_s&, imageBlockDescriptor_s& d) { d.rowBytes = 6 * 64 - 1; }},
    };
    for (const Case& c : cases) {
        // A fresh block and record for every case, so no change carries over and untouched()
        // speaks for this call alone.
        superCCDBlock_s b(m, 4, 4, 64, 32);
        superCCDV1Parameters_s r = v1Record(kSuperCCDV1CodeRHBH);
        c.change(r, b.d);
        EXPECT_EQ(superCCDReconstructionV1(&b.d, &r), 0) << c.what;
        EXPECT_TRUE(b.untouched()) << c.what;
    }
    superCCDBlock_s b(m, 4, 4, 64, 32);
    const superCCDV1Parameters_s r = v1Record(kSuperCCDV1CodeRHBH);
    EXPECT_EQ(superCCDReconstructionV1(nullptr, &r), 0);
    EXPECT_EQ(superCCDReconstructionV1(&b.d, nullptr), 0);
    EXPECT_EQ(superCCDReconstructionV1(&b.d, &r), 1);
    b.d.x = 2, b.d.width = 500;  // one tile column: its first column clamps to 0, on the period
    EXPECT_EQ(superCCDReconstructionV1(&b.d, &r), 1);
}

// Scale 1.0 writes the block; any other scale, even 1.0001, reconstructs the centred Wi x Hi and resamples
// it: the result is the resampler of the depth over the unscaled reconstruction of that area.
TEST(SuperCCDV1Engine, OutputTargetAndScaling) {
    const superCCDMosaic_s m = zonePlate(kSuperCCDV1CodeHBHR, 96, 64);
    for (uint32_t bits : {16u, 8u}) {
        SCOPED_TRACE(bits);
        superCCDV1Parameters_s r = v1EveryStageRecord(kSuperCCDV1CodeHBHR);
        seen_s direct;
        superCCDBlock_s b(m, 4, 4, 56, 36, bits);
        ASSERT_EQ(superCCDReconstructionV1Observed(&b.d, &r, observe, &direct), 1);
        // At scale 1.0 the context points straight at the caller's pixels, so the tiles write
        // there with no copy afterwards.
        EXPECT_EQ(direct.copy.outputBase, b.d.pixels);
        EXPECT_EQ(direct.copy.outputWidth, 56u);

        // The scale's value only selects the path: the output size comes from the block, so 1.0001
        // and 0.7 are held to the same intermediate size and the same expected resampling.
        for (float scale : {1.0001f, 0.7f}) {
            r.xScale = scale;
            seen_s scaled;
            superCCDBlock_s s(m, 4, 4, 56, 36, bits);
            ASSERT_EQ(superCCDReconstructionV1Observed(&s.d, &r, observe, &scaled), 1) << scale;
            EXPECT_NE(scaled.copy.outputBase, s.d.pixels);
            // The centred area is the mosaic less the block's origin on both sides: 96 - 2 * 4 =
            // 88 columns and 64 - 2 * 4 = 56 rows.
            EXPECT_EQ(scaled.copy.outputWidth, 88u);
            EXPECT_EQ(scaled.copy.outputHeight, 56u);

            // The same record with every stage on but the scale at 1.0, run over the 88 x 56 area,
            // gives the image that the scaled call should have held before resampling.
            superCCDV1Parameters_s unit = r;
            unit.xScale = 1.0f;
            superCCDBlock_s whole(m, 4, 4, 88, 56, bits);
            ASSERT_EQ(superCCDReconstructionV1(&whole.d, &unit), 1);
            // The whole buffer is compared, so a byte the resampler does not write stays 0xA5 here
            // and must have that value in the engine's output as well.
            std::vector<uint8_t> expected(s.out.size(), 0xA5);
            const int32_t ok = bits == 16 ? superCCDResample16(88, 56, reinterpret_cast<const uint16_t*>(whole.d.pixels),
                                                               whole.d.rowBytes, 56, 36,
                                                               reinterpret_cast<uint16_t*>(expected.data()), s.d.rowBytes)
                                          : superCCDResample8(88, 56, whole.d.pixels, whole.d.rowBytes, 56, 36,
                                                              expected.data(), s.d.rowBytes);
            ASSERT_EQ(ok, 1);
            EXPECT_EQ(s.out, expected) << scale;
        }
    }
}

TEST(SuperCCDV1Engine, TilesAreCountedOverTheOutput) {
    // Tiles are 512 x 256, so 513 x 260 leaves a column 1 wide and a row 4 high: four tiles, with
    // the smallest possible width at the right edge.
    const superCCDMosaic_s m = zonePlate(kSuperCCDV1CodeRHBH, 600, 300);
    superCCDBlock_s b(m, 4, 4, 513, 260);
    const superCCDV1Parameters_s r = v1Record(kSuperCCDV1CodeRHBH);
    seen_s seen;
    ASSERT_EQ(superCCDReconstructionV1Observed(&b.d, &r, observe, &seen), 1);
    std::sort(seen.tiles.begin(), seen.tiles.end());
    // Sorted by width, then height. The nominal margin is 20, but a tile at the block's origin of
    // 4 has only 4 samples before it, so its margin is cut to 4; the second column starts at 4 +
    // 512 = 516 and gets the full 20.
    const std::vector<std::array<uint64_t, 4>> expected = {{1, 4, 20, 20}, {1, 256, 20, 4}, {512, 4, 4, 20}, {512, 256, 4, 4}};
    EXPECT_EQ(seen.tiles, expected);
    // Another code has no margins: its last tile is one position wide, and the chroma writer reads its one cell.
    superCCDV1Parameters_s other = v1Record(0x94949494u);
    other.chromaBlurEnabled = 1;
    other.chromaBlurRadius = 2.0f;
    superCCDBlock_s o(m, 4, 4, 513, 260);
    seen_s none;
    ASSERT_EQ(superCCDReconstructionV1Observed(&o.d, &other, observe, &none), 1);
    std::sort(none.tiles.begin(), none.tiles.end());
    EXPECT_EQ(none.tiles.front(), (std::array<uint64_t, 4>{1, 4, 0, 0}));
}

// The two codes get margins and level tables (20, or 24 on the left in high mode); another code neither,
// and its tiles render the raw samples as grey through the matrix and tone table.
TEST(SuperCCDV1Engine, MarginsAndLevelTablesByCode) {
    const struct {
        uint32_t code;
        bool high;
        uint64_t left, other;
        bool tables;
    } cases[] = {{kSuperCCDV1CodeRHBH, true, 24, 20, true}, {kSuperCCDV1CodeRHBH, false, 20, 20, true},
                 {kSuperCCDV1CodeHBHR, true, 20, 20, true}, {0x94949494u, false, 0, 0, false}};
    for (const auto& c : cases) {
        // Only the record carries 0x94949494; the mosaic under it is still laid out as RHBH, and
        // the grey check below reads its raw samples directly.
        const superCCDMosaic_s m = zonePlate(c.code == 0x94949494u ? kSuperCCDV1CodeRHBH : c.code, 96, 64);
        superCCDBlock_s b(m, 8, 8, 64, 40);
        superCCDV1Parameters_s r = v1Record(c.code, c.high);
        r.fujiHigh = c.high ? 1.0f : 0.0f;
        seen_s seen;
        ASSERT_EQ(superCCDReconstructionV1Observed(&b.d, &r, observe, &seen), 1);
        // The context holds the nominal margins, so 24 or 20 is expected even though the block
        // starts at 8; the cut at the sensor's edge shows only in the per-tile values.
        EXPECT_EQ(seen.copy.tileMarginLeft, c.left) << std::hex << c.code;
        EXPECT_EQ(seen.copy.tileMarginRight, c.other);
        EXPECT_EQ(seen.copy.tileMarginTop, c.other);
        EXPECT_EQ(seen.copy.tileMarginBottom, c.other);
        EXPECT_EQ(seen.tables->levelTable[0] != nullptr, c.tables);
        if (c.tables) continue;
        for (int64_t y = 0; y < 40; ++y)
            for (int64_t x = 0; x < 64; ++x) {
                // Block coordinates are shifted by the origin (8, 8) to find the raw sample under
                // each output pixel.
                const uint16_t raw = m.at(uint32_t(x + 8), uint32_t(y + 8));
                uint16_t px[3];
                std::memcpy(px, b.out.data() + uint64_t(y) * b.d.rowBytes + uint64_t(x) * 6, 6);
                // The two low bits are lost on the way: a raw 1003 gives 4 * 250 = 1000 in all
                // three channels.
                for (int k = 0; k < 3; ++k) ASSERT_EQ(px[k], 4 * (raw >> 2)) << x << "," << y;
            }
    }
}

// Channels whose black and factor agree point at one table instead of each having its own. Blacks
// are rounded to whole numbers before they are compared: 512.4 and 511.6 both become 512 and
// share, while a factor of 3 against 2 keeps the third channel apart.
TEST(SuperCCDV1Engine, LevelTablesAndTheirSharing) {
    const superCCDMosaic_s m = zonePlate(kSuperCCDV1CodeRHBH, 96, 64);
    // Returns nothing because ASSERT_EQ can only be used in a void function; the result goes back
    // through seen.
    auto tablesOf = [&](const float blacks[3], const float factors[3], seen_s& seen) {
        superCCDV1Parameters_s r = v1Record(kSuperCCDV1CodeRHBH);
        std::copy_n(blacks, 3, r.blacks);
        std::copy_n(factors, 3, r.factors);
        superCCDBlock_s b(m, 8, 8, 32, 32);
        ASSERT_EQ(superCCDReconstructionV1Observed(&b.d, &r, observe, &seen), 1);
    };
    const struct {
        float blacks[3], factors[3];
        int shared01, shared02, shared12;
    } cases[] = {{{512, 512, 512}, {2, 2, 2}, 1, 1, 1}, {{512, 512, 600}, {2, 2, 2}, 1, 0, 0},
                 {{512, 512, 512}, {2, 2.5f, 2}, 0, 1, 0}, {{512.4f, 511.6f, 512}, {2, 2, 3}, 1, 0, 0}};
    for (const auto& c : cases) {
        seen_s seen;
        tablesOf(c.blacks, c.factors, seen);
        // Copying the tables copied these addresses, not what they point to, and the call's tables
        // may be gone by now, so they must not be dereferenced.
        const uint16_t* const* t = seen.tables->levelTable;  // the call's pointers, compared only
        EXPECT_EQ(t[0] == t[1], c.shared01 != 0);
        EXPECT_EQ(t[0] == t[2], c.shared02 != 0);
        EXPECT_EQ(t[1] == t[2], c.shared12 != 0);
    }
    // Black 0, factor 3: 0, 3, 6, ... up to 65535, then 65535; a black of 65536 or more: all 0.
    const float zero[3] = {0, 0, 70000}, three[3] = {3, 3, 3};
    seen_s seen;
    tablesOf(zero, three, seen);
    // Values are read from the copied storage, which is valid after the call. 21845 * 3 is exactly
    // 65535; the next product, 65538, would wrap to 2 in 16 bits if it were not held.
    const uint16_t* t = seen.tables->levelStorage[0];
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[1], 3);
    EXPECT_EQ(t[21845], 65535);
    EXPECT_EQ(t[21846], 65535);
    EXPECT_EQ(t[65535], 65535);
    // A value that wrapped anywhere in the range would show up as a drop.
    for (uint32_t i = 1; i < 65536; ++i) ASSERT_GE(t[i], t[i - 1]);
    // The third channel has its own black, 70000, and so its own table; no 16-bit sample can rise
    // above that black.
    const uint16_t* none = seen.tables->levelStorage[2];
    for (uint32_t i = 0; i < 65536; ++i) ASSERT_EQ(none[i], 0);
}

TEST(SuperCCDV1Engine, SquareRootTableOnlyWithSharpening) {
    const superCCDMosaic_s m = zonePlate(kSuperCCDV1CodeRHBH, 96, 64);
    superCCDBlock_s b(m, 8, 8, 32, 32);
    superCCDV1Parameters_s r = v1Record(kSuperCCDV1CodeRHBH);
    // Another test in the same process may have built the table already, so the check is that the
    // pointer does not change, not that it is null.
    const uint16_t* before = superCCDV1SquareRootTableIfBuilt();
    ASSERT_EQ(superCCDReconstructionV1(&b.d, &r), 1);
    EXPECT_EQ(superCCDV1SquareRootTableIfBuilt(), before) << "a call without sharpening builds nothing";
    r.sharpenEdgesEnabled = 1;
    r.sharpenRadius = 1.0f;
    r.sharpenIntensity = 1.0f;
    ASSERT_EQ(superCCDReconstructionV1(&b.d, &r), 1);
    const uint16_t* table = superCCDV1SquareRootTableIfBuilt();
    ASSERT_NE(table, nullptr);
    // A table that existed before must be reused: pointers to it stay valid because it is not
    // rebuilt.
    if (before) {
        EXPECT_EQ(table, before);
    }
    ASSERT_EQ(superCCDReconstructionV1(&b.d, &r), 1);
    EXPECT_EQ(superCCDV1SquareRootTableIfBuilt(), table) << "built once";
    // An entry is the square root on the 0 to 65535 scale, so small inputs rise steeply: 1 gives
    // 256 and 100 gives 2560, while 65535 maps to itself.
    for (uint32_t i : {0u, 1u, 100u, 16384u, 65534u, 65535u})
        EXPECT_EQ(table[i], uint16_t(std::round(std::sqrt(i / 65535.0) * 65535.0))) << i;
}

// High mode: the matrix scaled by m / 0.6461487, the blacks by 0.6461487, factors divided by m.
TEST(SuperCCDV1Engine, HighModeScalings) {
    // The mosaic and the record keep the high layout in both passes and only fujiHigh changes, so
    // the test ties the scalings and the high level tables to fujiHigh, not to the layout.
    const superCCDMosaic_s m = zonePlate(kSuperCCDV1CodeRHBH, 96, 64, true);
    superCCDV1Parameters_s r = v1Record(kSuperCCDV1CodeRHBH, true);
    const float factors[3] = {2.0f, 1.5f, 1.0f};
    std::copy_n(factors, 3, r.factors);
    r.RVector[1] = -0.25f;
    r.bias[2] = 0.01f;
    for (bool high : {true, false}) {
        r.fujiHigh = high ? 0.5f : 0.0f;
        superCCDBlock_s b(m, 8, 8, 32, 32);
        seen_s seen;
        ASSERT_EQ(superCCDReconstructionV1Observed(&b.d, &r, observe, &seen), 1);
        const superCCDV1Context_s& c = seen.copy;
        // With factors 2, 1.5 and 1, m is 2, so s is 2 / 0.6461487, about 3.095. The fujiHigh
        // value of 0.5 does not enter the expected scalings.
        const float s = high ? 1.0f / ((1.0f / 2.0f) * 0.6461487f) : 1.0f;
        EXPECT_EQ(c.transformRecord.matrix[0], int32_t(std::lroundf((r.RVector[0] * s) * 65535.0f)) >> 4);
        // RVector[1] lands at index 3, so a vector's entries lie three apart in the matrix.
        // Unscaled, -0.25 * 65535 rounds to -16384, and the shift by 4 stores -1024.
        EXPECT_EQ(c.transformRecord.matrix[3], int32_t(std::lroundf((r.RVector[1] * s) * 65535.0f)) >> 4);
        EXPECT_EQ(c.transformRecord.bias[2], std::lroundf(0.01f * 65535.0f)) << "offsets are not scaled";
        // The black drops from 512 to about 330.8 in high mode and is kept as a float in the
        // context.
        EXPECT_EQ(c.blacks[0], high ? 512.0f * 0.6461487f : 512.0f);
        EXPECT_EQ(c.factors[0], high ? 1.0f : 2.0f);
        EXPECT_EQ(c.factors[1], high ? 1.5f * (1.0f / 2.0f) : 1.5f);
        EXPECT_EQ(seen.tables->highLevelTable[0] != nullptr, high);
    }
}

// For 8-bit output the reduction to a byte happens in the tone table, the last lookup, so the
// tables before it keep their full precision.
TEST(SuperCCDV1Engine, EightBitToneTables) {
    const superCCDMosaic_s m = zonePlate(kSuperCCDV1CodeRHBH, 96, 64);
    superCCDV1Parameters_s r = v1Record(kSuperCCDV1CodeRHBH);
    r.gamma = 2.2f;
    r.shadowDesaturatePoint = 0.05f, r.shadowDesaturateWidth = 0.05f, r.shadowDesaturateAmount = 0.5f;
    superCCDBlock_s b(m, 8, 8, 32, 32, 8);
    seen_s seen;
    ASSERT_EQ(superCCDReconstructionV1Observed(&b.d, &r, observe, &seen), 1);
    EXPECT_TRUE(seen.copy.transformRecord.transformNeeded);
    EXPECT_EQ(seen.copy.transformRecord.writer, superCCDV1WriteOutput4);
    uint16_t most = 0;
    for (uint16_t v : seen.tables->toneStorage) most = std::max(most, v);
    // Exactly 255 says two things: white reaches the top of the byte range, and no entry would
    // overflow a byte when stored.
    EXPECT_EQ(most, 255);
    EXPECT_EQ(seen.tables->curveStorage[65535], 65535) << "curve and gamma stay 16-bit";
    EXPECT_GT(seen.tables->gammaStorage[32768], 255);
}

// Byte-identical for 1, 4 and 15 processors and for four blocks split on the tile grid (origins on the
// period), with every stage on.
TEST(SuperCCDV1Engine, ByteIdentityOverProcessorsAndBlocks) {
    const struct {
        uint32_t code;
        bool high;
    } layouts[] = {{kSuperCCDV1CodeRHBH, false}, {kSuperCCDV1CodeHBHR, false}, {kSuperCCDV1CodeRHBH, true}};
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.high ? "high" : std::to_string(l.code));
        // 1088 x 588 makes three tile columns (512, 512, 64) and three rows (256, 256, 76), nine
        // tiles to share among the processors.
        const superCCDMosaic_s m = zonePlate(l.code, 1100, 600, l.high);
        const superCCDV1Parameters_s r = v1EveryStageRecord(l.code, l.high);
        std::vector<uint8_t> reference;
        {
            // The inner scope ends the one-processor setting before the next count is set.
            CScopedCPUCount one(1);
            superCCDBlock_s b(m, 4, 4, 1088, 588);
            ASSERT_EQ(superCCDReconstructionV1(&b.d, &r), 1);
            reference = b.out;
        }
        for (long cpus : {4L, 15L}) {
            CScopedCPUCount count(cpus);
            superCCDBlock_s b(m, 4, 4, 1088, 588);
            ASSERT_EQ(superCCDReconstructionV1(&b.d, &r), 1);
            EXPECT_TRUE(b.out == reference) << cpus;
        }
        // Never passed to the engine; it only supplies the row stride of the reference bytes.
        superCCDBlock_s whole(m, 4, 4, 1088, 588);
        // Cuts at 512 and 256 fall on tile borders, and 576 = 512 + 64 and 332 = 256 + 76, so the
        // four blocks yield the same nine tiles as the whole. A cut elsewhere would move the tile
        // borders.
        const int64_t splits[4][4] = {{0, 0, 512, 256}, {512, 0, 576, 256}, {0, 256, 512, 332}, {512, 256, 576, 332}};
        for (const auto& s : splits) {
            superCCDBlock_s part(m, 4 + s[0], 4 + s[1], s[2], s[3]);
            ASSERT_EQ(superCCDReconstructionV1(&part.d, &r), 1);
            // Compared row by row because a part and the whole have different strides; only pixel
            // bytes count, six to a pixel.
            for (int64_t y = 0; y < s[3]; ++y)
                ASSERT_EQ(std::memcmp(part.out.data() + uint64_t(y) * part.d.rowBytes,
                                      reference.data() + uint64_t(y + s[1]) * whole.d.rowBytes + uint64_t(s[0]) * 6,
                                      size_t(s[2]) * 6),
                          0)
                    << s[0] << "," << s[1] << " row " << y;
        }
    }
}

// Each checked allocation of a call failing in turn: the call answers 0; failures before the tiles leave
// the block untouched. Every stage on, two tiles, unscaled and scaled.
TEST(SuperCCDV1Engine, FailedAllocations) {
    const superCCDMosaic_s m = zonePlate(kSuperCCDV1CodeRHBH, 700, 64);
    for (float scale : {1.0f, 0.7f}) {
        SCOPED_TRACE(scale);
        superCCDV1Parameters_s r = v1EveryStageRecord(kSuperCCDV1CodeRHBH);
        r.xScale = scale;
        // Both widths give two tiles: 600 splits into 512 and 88, while the scaled call works on
        // the centred 700 - 2 * 4 = 692 columns, split into 512 and 180.
        const int64_t w = scale == 1.0f ? 600 : 400;
        {
            // Without this call the cache's one-time allocation would be counted in the loop and
            // shift the numbering of the others.
            superCCDBlock_s warm(m, 4, 4, w, 36);
            ASSERT_EQ(superCCDReconstructionV1(&warm.d, &r), 1);  // the process's cache exists from here
        }
        // One processor keeps the allocations in the same order from run to run, so the n-th is
        // the same one each time.
        CScopedCPUCount one(1);
        int64_t n = 1;
        for (;; ++n) {
            superCCDBlock_s b(m, 4, 4, w, 36);
            int32_t result;
            // Keeps whatever a failing call prints out of the test log.
            testing::internal::CaptureStdout();
            {
                // The scope holds the engine call alone, so the block's own buffers, made above,
                // are neither counted nor made to fail.
                CScopedFailingAllocation fail(n);
                result = superCCDReconstructionV1(&b.d, &r);
            }
            testing::internal::GetCapturedStdout();
            // Success means n has passed the last checked allocation and nothing failed, so the
            // call makes n - 1 of them.
            if (result == 1) break;
            // The tables come before the tiles, and a scaled call adds the intermediate image.
            // Later failures may leave finished tiles in the block, so only the answer is checked
            // for them.
            const int64_t beforeTiles = scale == 1.0f ? 1 : 2;
            if (n <= beforeTiles) {
                EXPECT_TRUE(b.untouched()) << n;
            }
            ASSERT_LT(n, 64) << "every allocation failing in turn must end in a call that succeeds";
        }
        // Three allocations put the first success at 4 or later; the intermediate image moves it
        // to 5.
        EXPECT_GE(n, scale == 1.0f ? 4 : 5) << "tables, tile context, scratch (and the intermediate image)";
    }
}

// Calls at once on eight threads, each its own gamma and depth, equal the same calls one after another.
TEST(SuperCCDV1Engine, ConcurrentCalls) {
    const superCCDMosaic_s m = zonePlate(kSuperCCDV1CodeHBHR, 600, 300);
    std::vector<superCCDV1Parameters_s> records;
    for (int i = 0; i < 8; ++i) {
        superCCDV1Parameters_s r = v1EveryStageRecord(kSuperCCDV1CodeHBHR);
        // Gammas run from 1.0 to 2.4, so a tone table shared by mistake between calls would change
        // the output.
        r.gamma = 1.0f + 0.2f * float(i);
        records.push_back(r);
    }
    auto run = [&](int i) {
        // Each run has its own block, while the mosaic and the records are shared and only read.
        // Odd runs are 8-bit and even ones 16-bit, so both depths are in flight together.
        superCCDBlock_s b(m, 4, 4, 560, 280, i % 2 ? 8 : 16);
        // EXPECT rather than ASSERT, because the lambda returns a value.
        EXPECT_EQ(superCCDReconstructionV1(&b.d, &records[size_t(i)]), 1);
        return b.out;
    };
    // parallel gets its eight slots up front, so each thread assigns to its own element and the
    // vector never reallocates under them.
    std::vector<std::vector<uint8_t>> sequential, parallel(8);
    for (int i = 0; i < 8; ++i) sequential.push_back(run(i));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { parallel[size_t(i)] = run(i); });
    // The results may be read only after every thread has been joined.
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(parallel[size_t(i)] == sequential[size_t(i)]) << i;
}

}  // namespace
