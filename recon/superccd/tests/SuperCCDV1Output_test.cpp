// The version-1 Super CCD engine's output: the per-pixel transform (16 and 8 bits), the eight writers and
// their choice, the tone table's held indices and the chroma replacement.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "recon/superccd/SuperCCDReconstructionV1.h"
#include "recon/superccd/tests/SuperCCDV1Kit.h"

using namespace superccd_test;

namespace {

// A transform with a Q12 diagonal, its own tables and no ramps.
struct transform_s {
    std::vector<uint16_t> tone = std::vector<uint16_t>(65536), curve = std::vector<uint16_t>(65536),
                          gamma = std::vector<uint16_t>(65536);
    superCCDV1Transform_s t{};
    // Identity tables leave table reads out of the result, and 4096 at matrix entries 0, 4 and 8
    // is 1.0 in Q12 on the diagonal, so a test changes just the part it looks at.
    transform_s() {
        for (uint32_t i = 0; i < 65536; ++i) tone[i] = curve[i] = gamma[i] = uint16_t(i);
        for (int i = 0; i < 3; ++i) t.matrix[4 * i] = 4096;
        sync();
    }
    // Derives t.pixel from t: the matrix goes from Q12 to Q14 and the table names shift, the tone
    // vector becoming pixel.outputTable and the curve vector pixel.toneTable. Call it after
    // changing t and before a call that reads t.pixel. The pointers lead into this object's own
    // vectors, so a copy keeps reading the source's until its own sync.
    void sync() {
        for (int i = 0; i < 9; ++i) t.pixel.matrix[i] = 4 * t.matrix[i];
        for (int i = 0; i < 3; ++i) t.pixel.bias[i] = t.bias[i];
        t.toneTable = t.pixel.outputTable = tone.data();
        t.curveTable = t.pixel.toneTable = curve.data();
        t.gammaTable = t.pixel.gammaTable = gamma.data();
        t.pixel.shadowCentre = t.shadowPoint, t.pixel.shadowSlope = t.shadowSlope, t.pixel.shadowWeight = t.shadowAmount;
        t.pixel.boostCentre = t.boostPoint, t.pixel.boostSlope = t.boostSlope, t.pixel.boostWeight = t.boostLuminance;
    }
    // Syncs first, so tests may edit x.t freely between calls.
    std::array<uint16_t, 3> pixel16(uint32_t r, uint32_t g, uint32_t b) {
        sync();
        uint16_t out[3];
        superCCDV1TransformPixel16(r, g, b, out, &t);
        return {out[0], out[1], out[2]};
    }
};

TEST(SuperCCDV1Output, MatrixSumsOutsideTheTableReadItsEnds) {
    transform_s x;
    // Marking the last entry tells holding from wrapping: 1000 + 100000 = 101000 must read entry
    // 65535 (12345), where a 16-bit wrap would read 35464. The last case shows the two low bits
    // dropped: 4 * (65535 >> 2) = 65532.
    x.tone[0] = 0;
    x.tone[65535] = 12345;
    const struct {
        int32_t bias;
        uint32_t in;
        uint16_t out;
    } cases[] = {{-100000, 1000, 0}, {-1004, 1000, 0}, {0, 1000, 1000}, {100000, 1000, 12345}, {0, 65535, 65532}};
    for (const auto& c : cases) {
        x.t.bias[0] = x.t.bias[1] = x.t.bias[2] = c.bias;
        const auto v = x.pixel16(c.in, c.in, c.in);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], c.out) << c.bias << " " << c.in;
    }
    // A matrix far past 16 bits: the index is held, no wrap.
    x.t.bias[0] = x.t.bias[1] = x.t.bias[2] = 0;
    // sync() multiplies by 4, giving 2147483644, which just fits a signed 32-bit value; 1 << 29
    // would not.
    x.t.matrix[0] = (1 << 29) - 1;  // the largest the engine makes
    EXPECT_EQ(x.pixel16(65535, 0, 0)[0], 12345);
    x.t.matrix[0] = -(1 << 29) + 1;
    EXPECT_EQ(x.pixel16(65535, 0, 0)[0], 0);
}

TEST(SuperCCDV1Output, FullShadowDesaturationMakesGreyBeforeTheMatrix) {
    transform_s x;
    // The shadow point lies above any 16-bit luminance and 65536 is the full amount, so this pixel
    // is desaturated completely.
    x.t.shadowPoint = 65536 * 2, x.t.shadowSlope = 1 << 20, x.t.shadowAmount = 65536;
    const auto v = x.pixel16(8000, 20000, 40000);
    // The weights add up to 4096, so >> 12 normalizes, with 2048 for rounding. Here Y = 18691, and
    // the matrix step's two dropped bits make it 18688 in all three channels.
    const uint32_t Y = (1225 * 8000 + 2404 * 20000 + 467 * 40000 + 2048) >> 12;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], 4 * (Y >> 2)) << i;
}

// Boost off, shadow desaturation on, a negative luma after the offsets: the boost branch with weight 0
// gives gamma[curve[held value]].
TEST(SuperCCDV1Output, NegativeLumaTakesTheCurveAndGamma) {
    transform_s x;
    // Halving in one table and reversing in the other makes their order visible: red is 3000 -
    // 1000 = 2000, the curve gives 1000 and gamma 64535. Green and blue are held at 0 and come out
    // as 65535.
    for (uint32_t i = 0; i < 65536; ++i) x.curve[i] = uint16_t(i / 2), x.gamma[i] = uint16_t(65535 - i);
    x.t.bias[0] = x.t.bias[1] = x.t.bias[2] = -1000;
    // The input's luminance, about 897, is far above shadow point 1, so the full amount leaves the
    // colour alone; the luma after the offsets is about -103.
    x.t.shadowPoint = 1, x.t.shadowSlope = 100, x.t.shadowAmount = 65536;
    const auto v = x.pixel16(3000, 0, 0);
    EXPECT_EQ(v[0], 65535 - 1000);
    EXPECT_EQ(v[1], 65535);
    EXPECT_EQ(v[2], 65535);
    uint8_t b[3];
    x.sync();
    superCCDV1TransformPixel8(3000, 0, 0, b, &x.t);
    EXPECT_EQ(b[0], ((65535 - 1000) * 255 + 32768) >> 16);
    // At or above the boost point the 8-bit form takes the tone entry's low byte.
    for (uint32_t i = 0; i < 65536; ++i) x.tone[i] = uint16_t(0x1200 | (i & 0xFF));
    x.t.bias[0] = x.t.bias[1] = x.t.bias[2] = 0;
    // TransformPixel8 is called directly here, so without this t.pixel would keep the -1000
    // offsets.
    x.sync();
    superCCDV1TransformPixel8(400, 400, 400, b, &x.t);
    EXPECT_EQ(b[0], 400 & 0xFF);
}

TEST(SuperCCDV1Output, WriterChoice) {
    const struct {
        bool transform, chroma;
        uint32_t bits;
        superCCDV1Writer writer;
    } cases[] = {{true, true, 16, superCCDV1WriteOutput1},   {true, true, 8, superCCDV1WriteOutput2},
                 {true, false, 16, superCCDV1WriteOutput3},  {true, false, 8, superCCDV1WriteOutput4},
                 {false, true, 16, superCCDV1WriteOutput5},  {false, true, 8, superCCDV1WriteOutput6},
                 {false, false, 16, superCCDV1WriteOutput7}, {false, false, 8, superCCDV1WriteOutput8},
                 {false, false, 12, nullptr},                {true, true, 32, nullptr}};
    for (const auto& c : cases) EXPECT_EQ(superCCDV1ChooseWriter(c.transform, c.chroma, c.bits), c.writer);
}

// An 8 x 8 tile with all three planes at 3000, and an output of 48-byte rows (8 pixels of three
// 16-bit values) prefilled with 0xA5 to reveal writes.
struct writerTile_s {
    superCCDV1Parameters_s record = v1Record(kSuperCCDV1CodeRHBH);
    std::unique_ptr<v1Tile_s> tile;
    std::vector<uint8_t> out = std::vector<uint8_t>(8 * 8 * 6, 0xA5);
    explicit writerTile_s(bool chroma) {
        // Set before the tile is made, because v1Tile_s copies the record.
        record.chromaBlurEnabled = chroma;
        record.chromaBlurRadius = 2.0f;
        tile = std::make_unique<v1Tile_s>(record, 8, 8);
        for (uint16_t* p : {tile->tile->redPlane, tile->tile->greenPlane, tile->tile->bluePlane}) tile->fill(p, 3000);
    }
    // Row i, column j of the half-size chroma image. halfPitch counts bytes, hence the byte
    // pointer for the row step.
    void setCell(uint64_t i, uint64_t j, uint16_t r, uint16_t g, uint16_t b) {
        uint16_t* c = reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(tile->tile->chromaOutput) + i * tile->tile->halfPitch) + 3 * j;
        c[0] = r, c[1] = g, c[2] = b;
    }
    // Takes x before y, the reverse of v1Tile_s::at.
    uint16_t at(uint64_t x, uint64_t y, int c) const {
        uint16_t v;
        std::memcpy(&v, out.data() + y * 48 + x * 6 + 2 * c, 2);
        return v;
    }
};

TEST(SuperCCDV1Output, WritersWithNothingToWriteLeaveTheOutput) {
    transform_s x;
    writerTile_s w(true);
    // These four cover both depths, with and without transform and chroma.
    for (superCCDV1Writer writer : {superCCDV1WriteOutput1, superCCDV1WriteOutput4, superCCDV1WriteOutput5,
                                    superCCDV1WriteOutput8}) {
        writer(w.tile->tile, 0, 8, w.out.data(), 48, 0, 0, &x.t);
        writer(w.tile->tile, 8, 0, w.out.data(), 48, 0, 0, &x.t);
    }
    for (uint8_t b : w.out) ASSERT_EQ(b, 0xA5);
}

// Chroma luminance 0 gives k = 0: the pixel is the offsets alone through the tone table.
TEST(SuperCCDV1Output, ChromaOfNoLuminanceGivesTheOffsets) {
    transform_s x;
    // No sync follows: WriteOutput5 has to take the offsets from t itself, as t.pixel still holds
    // zeros.
    x.t.bias[0] = 5000, x.t.bias[1] = 6000, x.t.bias[2] = 7000;
    writerTile_s w(true);
    for (uint64_t i = 0; i < 4; ++i)
        for (uint64_t j = 0; j < 4; ++j) w.setCell(i, j, 0, 0, 0);
    superCCDV1WriteOutput5(w.tile->tile, 8, 8, w.out.data(), 48, 0, 0, &x.t);
    for (uint64_t y = 0; y < 8; ++y)
        for (uint64_t px = 0; px < 8; ++px) {
            EXPECT_EQ(w.at(px, y, 0), 5000);
            EXPECT_EQ(w.at(px, y, 2), 7000);
        }
}

// The chroma of a pixel from its own cell and the cells toward it; at the first column and the last row
// the own cell stands in. The chroma is scaled to the planes' luminance: >> 14 into the matrix without a
// transform, >> 12 into the per-pixel transform with one.
TEST(SuperCCDV1Output, ChromaReplacementByCells) {
    transform_s x;
    writerTile_s w(true);
    // Red varies only along columns and blue only along rows, so a wrong neighbour in either
    // direction shows.
    auto cell = [](int ch, int64_t i, int64_t j) {
        return ch == 0 ? int64_t(1000 + 400 * j) : ch == 1 ? int64_t(2000) : int64_t(1000 + 400 * i);
    };
    for (uint64_t i = 0; i < 4; ++i)
        for (uint64_t j = 0; j < 4; ++j)
            w.setCell(i, j, uint16_t(cell(0, i, j)), uint16_t(cell(1, i, j)), uint16_t(cell(2, i, j)));
    // Odd pixels lean to the next cell, even ones to the previous, weighted 9:3:3:1. Pixel (1, 0)
    // has red (9 * 1000 + 3 * 1400 + 3 * 1000 + 1400 + 8) >> 4 = 1100 and lc = 1617.
    auto scaled = [&](uint64_t px, uint64_t py, int shift, int64_t out[3]) {
        const int64_t i = int64_t(py / 2), j = int64_t(px / 2);
        const int64_t nj = px & 1 ? std::min<int64_t>(j + 1, 3) : std::max<int64_t>(j - 1, 0);
        const int64_t ni = py & 1 ? std::min<int64_t>(i + 1, 3) : std::max<int64_t>(i - 1, 0);
        int64_t u[3];
        for (int c = 0; c < 3; ++c) u[c] = (9 * cell(c, i, j) + 3 * cell(c, i, nj) + 3 * cell(c, ni, j) + cell(c, ni, nj) + 8) >> 4;
        const uint64_t lc = uint64_t((1225 * u[0] + 2404 * u[1] + 467 * u[2] + 2048) >> 12);
        const uint64_t lf = (uint64_t(1225 + 2404 + 467) * 3000 + 2048) & ~uint64_t(0xFFF);
        // The quotient is truncated before the multiplication, and exact equality depends on that
        // order: 12288000 / 1617 = 7599, so red 1100 becomes 2041 with shift 12 and 510 with shift
        // 14.
        for (int c = 0; c < 3; ++c) out[c] = int64_t((uint64_t(u[c]) * (lf / lc) + 2048) >> shift);
    };
    superCCDV1WriteOutput5(w.tile->tile, 8, 8, w.out.data(), 48, 0, 0, &x.t);
    for (uint64_t y = 0; y < 8; ++y)
        for (uint64_t px = 0; px < 8; ++px) {
            int64_t s[3];
            scaled(px, y, 14, s);
            // Shift 14 left a quarter of the value; the Q12 matrix with >> 10 restores the factor
            // 4, so 510 gives 2040.
            for (int c = 0; c < 3; ++c) ASSERT_EQ(w.at(px, y, c), uint16_t((4096 * s[c]) >> 10)) << px << "," << y << "," << c;
        }
    superCCDV1WriteOutput1(w.tile->tile, 8, 8, w.out.data(), 48, 0, 0, &x.t);
    x.sync();
    for (uint64_t y = 0; y < 8; ++y)
        for (uint64_t px = 0; px < 8; ++px) {
            int64_t s[3];
            scaled(px, y, 12, s);
            uint16_t direct[3];
            superCCDV1TransformPixel16(uint32_t(s[0]), uint32_t(s[1]), uint32_t(s[2]), direct, &x.t);
            for (int c = 0; c < 3; ++c) ASSERT_EQ(w.at(px, y, c), direct[c]) << px << "," << y << "," << c;
        }
}

}  // namespace
