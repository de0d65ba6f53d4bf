/*
 * Follows a sub-tile from its target rectangle to the finished product. paddedSubTileRect grows
 * the target to whole blocks in the sensor's pattern phase, extractAndPad copies the samples and
 * fills in those outside the sensor, and processRAWSubTile runs the padded tile through the
 * kernels into the environment's host buffers. The first three tests check geometry and padding
 * without a device; the others share a fixture that needs an OpenCL CPU device and builds noise
 * tables. Rectangles list rows before columns, with exclusive ends. The shared buffer pool has to
 * be empty after a sub-tile, whether it was processed, refused or stopped midway.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recon/opencl/NoiseTableLayout.h"
#include "recon/opencl/tests/RawTestSupport.h"
#include "testing/Expect.h"

namespace {

using namespace rawtest;

TEST(RawSubTile, PaddedRectangles) {
    // For the Bayer types the size is rounded before the border is added, and the extra goes below
    // and to the right. Type 5 moves the first row from -3 to -4, rounds 9 rows to 16 and adds a
    // border of 2 on both sides, giving -6 to 14.
    struct Case {
        int32_t bitmapType;
        IRect target;  // rows, columns
        int32_t border;
        IRect padded;
    } cases[] = {
        // Type 0 wants an odd first row and an even first column: kept; 100 x 100 becomes 112 x 112.
        {0, {101, 201, 50, 150}, 16, {85, 229, 34, 178}},
        // The same target for type 1 (even row, odd column) moves up and left by one.
        {1, {101, 201, 50, 150}, 16, {84, 228, 33, 177}},
        {2, {100, 116, 51, 67}, 0, {99, 131, 51, 67}},
        {5, {-3, 5, -1, 1}, 2, {-6, 14, -4, 16}},
        // X-Trans type 23 (offsets 0, 0): rows and columns from 4 move down to 0; 156 rows round to 192 and
        // 6 x trunc(36 / 12) = 18 of the extra go before, 180 columns to 192 with 6 before.
        {23, {20, 140, 20, 164}, 16, {-18, 174, -6, 186}},
        // Type 9 (offsets 1, 1): (r0 + 1) divisible by 6, so 6 moves to 5; 35 rounds to 48 and 6 of the 13
        // extra go before.
        {9, {6, 40, 6, 40}, 0, {-1, 47, -1, 47}},
        // EXR CMOS type 28 (offsets 2, 0): (r0 + 2) divisible by 4, c0 even (11 moves to 10); of 11 extra
        // columns 2 x trunc(11 / 4) = 4 go before, of 15 extra rows 4 x trunc(15 / 8) = 4.
        {28, {10, 11, 11, 15}, 0, {6, 22, 6, 22}},
    };
    for (const Case& c : cases) {
        const IRect p = paddedSubTileRect(c.bitmapType, c.target, c.border);
        SCOPED_TRACE(c.bitmapType);
        EXPECT_EQ(p.minrow, c.padded.minrow);
        EXPECT_EQ(p.maxrow, c.padded.maxrow);
        EXPECT_EQ(p.mincol, c.padded.mincol);
        EXPECT_EQ(p.maxcol, c.padded.maxcol);
    }
}

TEST(RawSubTile, PaddedRectanglesCoverTheTargetOnWholeBlocksAndPatternPhase) {
    for (int32_t type : {0, 1, 2, 3, 9, 14, 23, 26, 27, 28, 29, 30}) {
        for (int32_t r0 : {-7, 0, 3, 14}) {
            for (int32_t size : {1, 17, 48, 53}) {
                // The columns start 5 further on and span 3 more than the rows, so the two axes
                // differ in phase and size, as in rows 0 to 1 with columns 5 to 9.
                const IRect t{r0, r0 + size, r0 + 5, r0 + 5 + size + 3};
                const IRect p = paddedSubTileRect(type, t, 16);
                const rawSensorKind kind = sensorKindOfBitmapType(type);
                const int32_t block = kind == kXTransSensor ? 48 : 16;
                SCOPED_TRACE(testing::Message() << type << " " << r0 << " " << size);
                EXPECT_LE(p.minrow, t.minrow - 16);
                EXPECT_LE(p.mincol, t.mincol - 16);
                EXPECT_GE(p.maxrow, t.maxrow + 16);
                EXPECT_GE(p.maxcol, t.maxcol + 16);
                // The Bayer border lies outside the rounded size: 100 rows become 112, a multiple
                // of 16, and then 144 with 16 on each side. For the other kinds the border is part
                // of what gets rounded.
                const int32_t extra = kind == kBayerSensor ? 32 : 0;
                EXPECT_EQ((p.maxrow - p.minrow - extra) % block, 0);
                EXPECT_EQ((p.maxcol - p.mincol - extra) % block, 0);
            }
        }
    }
}

// The padded bitmap of a sub-tile at the sensor's top-left corner.
std::vector<uint16_t> paddedAtCorner(const Mosaic& m, int32_t type, IRect* placed) {
    const IRect target{0, 20, 0, 20};
    const IRect p = paddedSubTileRect(type, target, 16);
    *placed = p;
    openCLBitmap_s b{};
    EXPECT_TRUE(extractAndPad(&m.bitmap, target, p, type, &b));
    std::vector<uint16_t> out;
    for (int32_t r = 0; r < b.height; ++r) {
        // Rows are stepped by rowBytes but copied by width, so the result is packed and a sample
        // lies at row x width + column, which the test below relies on.
        const uint16_t* row = reinterpret_cast<const uint16_t*>(b.data + size_t(r) * size_t(b.rowBytes));
        out.insert(out.end(), row, row + b.width);
    }
    freeBitmap(&b);
    return out;
}

TEST(RawSubTile, PaddingRepeatsWholePatternPeriods) {
    const Mosaic m(64, 64, 7);
    struct Case {
        int32_t type, periodColumns, periodRows;
    } cases[] = {{0, 2, 2}, {3, 2, 2}, {23, 6, 6}, {29, 2, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        IRect p{};
        const std::vector<uint16_t> padded = paddedAtCorner(m, c.type, &p);
        const int32_t width = p.maxcol - p.mincol;
        for (int32_t r = p.minrow; r < p.maxrow; ++r) {
            for (int32_t col = p.mincol; col < p.maxcol; ++col) {
                // Outside the sensor a sample repeats the one a whole number of periods inside it.
                auto inside = [](int32_t v, int32_t period, int32_t size) {
                    while (v < 0) v += period;
                    while (v >= size) v -= period;
                    // Whole periods are added or taken off, so X-Trans column -1 becomes 5 and EXR
                    // CMOS row -1 becomes 3. The remainder operator would leave -1 negative.
                    return v;
                };
                const uint16_t want = m.at(inside(r, c.periodRows, 64), inside(col, c.periodColumns, 64));
                ASSERT_EQ(padded[size_t(r - p.minrow) * size_t(width) + size_t(col - p.mincol)], want)
                    << r << "," << col;
            }
        }
    }
    // The Bayer column next to the left edge repeats sensor column 1, the one before it column 0; the EXR
    // CMOS row next to the top edge repeats sensor row 3.
    IRect p{};
    const std::vector<uint16_t> bayer = paddedAtCorner(m, 3, &p);
    const size_t w = size_t(p.maxcol - p.mincol);
    const size_t row0 = size_t(-p.minrow) * w, col0 = size_t(-p.mincol);
    EXPECT_EQ(bayer[row0 + col0 - 1], m.at(0, 1));
    EXPECT_EQ(bayer[row0 + col0 - 2], m.at(0, 0));
    const std::vector<uint16_t> exr = paddedAtCorner(m, 29, &p);
    const size_t we = size_t(p.maxcol - p.mincol);
    EXPECT_EQ(exr[size_t(-p.minrow - 1) * we + size_t(-p.mincol)], m.at(3, 0));
}

struct SubTileFixture : testing::Test {
    void SetUp() override {
        if (!openCLDeviceAvailable(CL_DEVICE_TYPE_CPU)) GTEST_SKIP() << "no OpenCL platform offers a CPU device";
        // Environments keep a pointer to these tables. As a fixture member they outlive the
        // environments, which are local to the test bodies.
        tables = std::make_unique<NoiseTables>(record);
        ASSERT_TRUE(tables->ok);
    }
    reconstructionDataV4_s record = plainBayerRecord();
    std::unique_ptr<NoiseTables> tables;
};

TEST_F(SubTileFixture, HostBuffersAreKeptWhileThePaddedSizeStays) {
    RawEnvironment e(record, 0, &tables->t);
    ASSERT_TRUE(e.ok);
    const Mosaic m(300, 200, 3, 0, 16383);
    IRect done{};
    ASSERT_TRUE(processRAWSubTile(e.env.get(), &m.bitmap, IRect{33, 97, 40, 104}, &done, 18, 16));
    uint16_t* first = e.env->mems[18];
    ASSERT_NE(first, nullptr);
    for (int32_t i = 0; i < 19; ++i)
        if (i != 18) {
            EXPECT_EQ(e.env->mems[i], nullptr) << i;
        }
    EXPECT_EQ(e.env->lastAllocateBuffersWidth, done.maxcol - done.mincol);
    EXPECT_EQ(e.env->C.nSpecs, 19);
    EXPECT_STREQ(e.env->C.specs[9].name, "half-size image");
    EXPECT_EQ(e.env->C.specs[9].width, e.env->C.sizes[2]);
    EXPECT_EQ(e.env->C.specs[18].samplesPerPixel, 3);
    // The pool and the sub-tile's tables do not outlive the call.
    EXPECT_EQ(e.env->C.nSharedBuffers, 0);

    ASSERT_TRUE(processRAWSubTile(e.env.get(), &m.bitmap, IRect{97, 161, 104, 168}, &done, 18, 16));
    // The new target has the same 64 x 64 size and the same row and column parity, so its padded
    // size is unchanged and the host buffer must be the very same one.
    EXPECT_EQ(e.env->mems[18], first);
    ASSERT_TRUE(processRAWSubTile(e.env.get(), &m.bitmap, IRect{97, 180, 104, 140}, &done, 18, 16));
    // 36 columns round up to 48 and 83 rows to 96, each then with a border of 16 on both sides.
    EXPECT_EQ(e.env->lastAllocateBuffersWidth, 48 + 32);
    EXPECT_EQ(e.env->lastAllocateBuffersHeight, 96 + 32);
    EXPECT_EQ(e.env->C.specs[18].width, 80);
}

TEST_F(SubTileFixture, SelectionsGiveHostMemoryToTheProductAndTheSelectedBuffers) {
    RawEnvironment e(record, 0, &tables->t);
    ASSERT_TRUE(e.ok);
    struct Case {
        // A value such as 3 names one buffer, while a negative value is a bit mask over them: the
        // last case sets bits 4 and 16. Buffer 18, the product, gets memory even when it is not
        // selected, and 40, which is past the last buffer, adds nothing to it.
        int32_t selection;
        std::vector<int32_t> buffers;
    } cases[] = {
        {18, {18}}, {3, {3, 18}}, {40, {18}}, {-1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
        {int32_t(0x80000000u | (1u << 16) | (1u << 4)), {4, 16, 18}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection);
        // The size stays 48 x 32 while the selection changes, so memory of the preceding case has
        // to go: buffer 3 is allocated in the second case and must be null in the third.
        ASSERT_TRUE(allocateBuffers(48, 32, e.env.get(), c.selection));
        for (int32_t i = 0; i < 19; ++i)
            EXPECT_EQ(e.env->mems[i] != nullptr, std::count(c.buffers.begin(), c.buffers.end(), i) == 1) << i;
    }
    // The product is zeroed.
    ASSERT_TRUE(allocateBuffers(16, 16, e.env.get(), 18));
    for (int i = 0; i < 16 * 16 * 3; ++i) ASSERT_EQ(e.env->mems[18][i], 0);
}

TEST_F(SubTileFixture, TheNoiseTablesGoUpWhole) {
    RawEnvironment e(record, 0, &tables->t);
    ASSERT_TRUE(e.ok);
    openCLContext_s* ctx = &e.env->C;
    ASSERT_TRUE(allocateBuffers(32, 32, e.env.get(), 18));
    std::vector<uint16_t> input(32 * 32);
    resetSharedBufferShapes(ctx);
    // The product has three samples per pixel, hence 96 per row for 32 columns. It goes to
    // mems[18], so allocateBuffers must have run before.
    ASSERT_TRUE(allocateOpenCLBuffers(ctx, e.env->dataV4, input.data(), 32, e.env->mems[18], 96, nullptr));
    ASSERT_TRUE(uploadNoiseTables(ctx, &tables->t, &e.env->T));
    for (int i = 0; i < kNoiseTableCount; ++i) {
        SCOPED_TRACE(i);
        const _OpenCLSharedBuffer* b = *tableBuffer(e.env->T, i);
        ASSERT_NE(b, nullptr);
        const size_t bytes = size_t(kNoiseTableShapes[i].entries) * size_t(kNoiseTableShapes[i].bytesPerEntry);
        EXPECT_EQ(b->size, bytes);
        std::vector<uint8_t> back(bytes);
        ASSERT_TRUE(readBuffer(ctx, b->buf, bytes, back.data()));
        EXPECT_EQ(std::memcmp(back.data(), tables->t.tables[i], bytes), 0);
    }
    EXPECT_EQ(e.env->T.greenSN2, tables->t.greenSN2);
    EXPECT_EQ(e.env->T.blueMaxNoise, tables->t.blueMaxNoise);
    // The pool was filled here by hand rather than through processRAWSubTile, so the test has to
    // empty it itself.
    releaseSharedBuffers(ctx);
}

TEST_F(SubTileFixture, BadSubTilesAreRefusedWithALine) {
    RawEnvironment e(record, 0, &tables->t);
    ASSERT_TRUE(e.ok);
    const Mosaic m(100, 80, 5);
    // The altered bitmaps are copies of the header that still point to m's samples unless data is
    // cleared. A row of 100 two-byte samples needs 200 bytes, and 150 hold just 75.
    openCLBitmap_s shortRows = m.bitmap;
    shortRows.rowBytes = 150;
    shortRows.rowSamples = 75;
    openCLBitmap_s threeSamples = m.bitmap;
    threeSamples.samplesPerPixel = 3;
    openCLBitmap_s noData = m.bitmap;
    noData.data = nullptr;
    struct Case {
        const char* what;
        const openCLBitmap_s* source;
        // Messages give width before height, the reverse of the rectangle: {10, 10, 0, 16} prints
        // as 16 x 0.
        IRect target;
        int32_t border;
        const char* line;
    } cases[] = {
        {"empty", &m.bitmap, {10, 10, 0, 16}, 16, "processRAWSubTile: sub-tile of 16 x 0 with border 16\n"},
        {"negative width", &m.bitmap, {0, 16, 20, 4}, 16, "processRAWSubTile: sub-tile of -16 x 16 with border 16\n"},
        {"negative border", &m.bitmap, {0, 16, 0, 16}, -1, "processRAWSubTile: sub-tile of 16 x 16 with border -1\n"},
        {"right of the sensor", &m.bitmap, {0, 16, 100, 116}, 16, "extractAndPad: raw bitmap is off screen\n"},
        {"far away", &m.bitmap, {-5000, -4000, 0, 16}, 16, "extractAndPad: raw bitmap is off screen\n"},
        {"short rows", &shortRows, {0, 16, 0, 16}, 16, "processRAWSubTile: sensor rows of 150 bytes cannot hold 100"},
        {"three samples", &threeSamples, {0, 16, 0, 16}, 16, "processRAWSubTile: the sensor bitmap is not a 16-bit"},
        {"no data", &noData, {0, 16, 0, 16}, 16, "processRAWSubTile: the sensor bitmap is not a 16-bit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Captured out;
        IRect done{};
        EXPECT_FALSE(processRAWSubTile(e.env.get(), c.source, c.target, &done, 18, c.border));
        const std::string text = out.text();
        // Some expected lines are just the start of a longer message, and more output may follow,
        // so the text is searched rather than compared.
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_EQ(e.env->C.nSharedBuffers, 0);
    }
    // A sensor narrower than one pattern period cannot be padded.
    const Mosaic narrow(1, 40, 5);
    Captured out;
    // Column 0 lies on the sensor, but with a width of 1 there is no full period of 2 columns to
    // repeat, so it is the padding that fails.
    EXPECT_FALSE(processRAWSubTile(e.env.get(), &narrow.bitmap, IRect{0, 16, 0, 1}, nullptr, 18, 16));
    EXPECT_NE(out.text().find("raw bitmap is off screen"), std::string::npos);
}

TEST_F(SubTileFixture, OffScreenLinesNameTheSensorKind) {
    const Mosaic m(96, 96, 5);
    struct Case {
        int32_t type;
        const char* lines;
    } cases[] = {
        {0, "extractAndPad: raw bitmap is off screen\nprocessRAWSubTile: cannot extract and pad buffer\n"},
        {20, "fujiXTransExtractAndPad: raw bitmap is off screen\n"
             "processRAWSubTile: cannot extract and pad buffer (Fuji XTrans case)\n"},
        {28, "fujiEXRCMOSExtractAndPad: raw bitmap is off screen\n"
             "processRAWSubTile: cannot extract and pad buffer (Fuji EXR CMOS case)\n"},
    };
    for (const Case& c : cases) {
        RawEnvironment e(plainBayerRecord(c.type), 0, &tables->t);
        ASSERT_TRUE(e.ok);
        Captured out;
        // Rows from 200 stay beyond the 96-row sensor even after the border of 16 is added.
        EXPECT_FALSE(processRAWSubTile(e.env.get(), &m.bitmap, IRect{200, 240, 0, 48}, nullptr, 18, 16));
        EXPECT_EQ(out.text(), c.lines);
    }
}

TEST_F(SubTileFixture, FailuresReleaseWhatTheyTook) {
    RawEnvironment e(record, 0, &tables->t);
    ASSERT_TRUE(e.ok);
    const Mosaic m(128, 128, 9, 0, 16383);
    // Taken once the environment exists, so its own buffers count in the baseline and a later rise
    // points to the failing calls.
    const size_t live = opencltest::settledLiveHostBuffers();
    {
        // No noise tables.
        e.env->nt = nullptr;
        Captured out;
        EXPECT_FALSE(processRAWSubTile(e.env.get(), &m.bitmap, IRect{32, 64, 32, 64}, nullptr, 18, 16));
        EXPECT_EQ(out.text(), "processRAWTile: uploadNoiseTables failed\nprocessRAWSubTile: processRAWTile failed\n");
        EXPECT_EQ(e.env->C.nSharedBuffers, 0);
        e.env->nt = &tables->t;
    }
    {
        // A kernel that cannot run stops the sequence at its step.
        cl_kernel saved = e.env->C.kernels[8];
        e.env->C.kernels[8] = nullptr;
        Captured out;
        EXPECT_FALSE(processRAWSubTile(e.env.get(), &m.bitmap, IRect{32, 64, 32, 64}, nullptr, 18, 16));
        // Kernel 8 is one of the CPU-only kernels, which a set-up without kGPU creates. It goes
        // back at once, so the environment still holds it and the last call of the test can run
        // it.
        e.env->C.kernels[8] = saved;
        EXPECT_NE(out.text().find("openCLDemosaicTileProc: unable to run blackSubtractAndPremul\n"
                                  "processRAWSubTile: processRAWTile failed\n"),
                  std::string::npos);
        EXPECT_EQ(e.env->C.nSharedBuffers, 0);
    }
    {
        // A pool that is already nearly full throws; the sub-tile's buffers go first.
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(allocateSharedBuffer(&e.env->C, 4, 1, 1, 2, CL_MEM_READ_WRITE, nullptr, 0));
        Captured out;
        EXPECT_TRUE(throwsTelmora(
            [&] { processRAWSubTile(e.env.get(), &m.bitmap, IRect{32, 64, 32, 64}, nullptr, 18, 16); }));
        out.text();
        // The 50 buffers were added by the loop and not by the call, yet the call empties the
        // whole pool, so nothing put there beforehand survives the throw.
        EXPECT_EQ(e.env->C.nSharedBuffers, 0);
        // The table pointers are cleared along with the pool; otherwise T would point to released
        // buffers.
        EXPECT_EQ(e.env->T.reciprocal2Table, nullptr);
    }
    EXPECT_LE(opencltest::liveHostBuffersSettledAtMost(live), live);
    // The environment still works afterwards.
    EXPECT_TRUE(processRAWSubTile(e.env.get(), &m.bitmap, IRect{32, 64, 32, 64}, nullptr, 18, 16));
}

}  // namespace
