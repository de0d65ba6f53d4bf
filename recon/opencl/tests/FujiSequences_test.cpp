/*
 * Checks how the X-Trans and EXR CMOS sequences turn a record into kernel arguments and launches.
 * The first group of tests calls the host functions that compute black levels, gains, aberration
 * and resample tables, and needs no device. The second group runs on an OpenCL CPU device: a
 * RawEnvironment is built from a record, its destination rectangle is set, PreparedFujiTile fills
 * the buffers, and the fixture's run picks the sequence by sensor kind. Launches are traced, so
 * the tests can compare kernel ids, argument sizes and ranges, and the last ones go through
 * processRAWSubTile instead. The environment must outlive the tile prepared on it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "recon/opencl/RawKernels.h"
#include "recon/opencl/tests/RawTestSupport.h"

namespace {

using namespace rawtest;

// Starts from the Bayer record and turns off the optional steps named here. SPEEnabled, HREnabled
// and DESEnabled keep what plainBayerRecord gives them, so a test that depends on those has to set
// them itself.
reconstructionDataV4_s plainFujiRecord(int32_t bitmapType) {
    reconstructionDataV4_s r = plainBayerRecord(bitmapType);
    r.fujiCAParameters.FujiCAEnable = 0;
    r.fujiGreenSmoothingEnabled = 0;
    r.redBlueDefringe = 0;
    r.colorSmoothingEnabled = 0;
    r.resampleHorizScale = r.resampleVertScale = 1.0f;
    r.fullWidth = 4000;
    r.fullHeight = 3000;
    return r;
}

// The table has one entry for each cell of the 6 by 6 pattern. Levels are rounded, so 512.4 gives
// 512 and 255.6 gives 256, and -3 becomes 0. Gains are the factors times 4096: 8192, 4096 and
// 6144. The 9999 in the third level must appear nowhere, which shows that green is read from the
// second.
TEST(FujiArguments, XTransTablesFollowThePatternAndClampBlackAtZero) {
    reconstructionDataV4_s d = plainFujiRecord(9);
    const float blacks[4] = {512.4f, -3.0f, 9999.0f, 255.6f};
    std::copy(blacks, blacks + 4, d.blackLevels);
    d.factors[0] = 2.0f;
    d.factors[1] = 1.0f;
    d.factors[2] = 1.5f;
    const fujiBlackAndGain_s t = fujiBlackAndGain(d);
    ASSERT_EQ(t.count, 36);
    const char* rows = "GGRGGBGGBGGRBRGRBGGGBGGRGGRGGBRBGBRG";
    for (int i = 0; i < 36; ++i) {
        SCOPED_TRACE(i);
        const char c = rows[i];
        EXPECT_EQ(t.black[i], c == 'R' ? 512 : c == 'G' ? 0 : 256);
        EXPECT_EQ(t.gain[i], c == 'R' ? 8192 : c == 'G' ? 4096 : 6144);
    }
    // The same record read as an EXR CMOS type gives a table of 8 cells. Here 256 marks blue, 0
    // the clamped green and 512 red.
    d.bitmapType = 28;
    const fujiBlackAndGain_s e = fujiBlackAndGain(d);
    ASSERT_EQ(e.count, 8);
    const int32_t cellBlack[8] = {256, 0, 256, 0, 0, 512, 0, 512};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(e.black[i], cellBlack[i]) << i;
}

// For X-Trans the levels come in the order blue, green, red, followed by the red and blue factors
// relative to green in 4096ths: 2 / 1.5 gives 5461 and 1 / 1.5 gives 2731. The last entry is the
// high frequency flag.
TEST(FujiArguments, DirectionArgumentsByLayout) {
    reconstructionDataV4_s d = plainFujiRecord(14);
    const float blacks[4] = {100.4f, 200.5f, 7.0f, -300.6f};
    std::copy(blacks, blacks + 4, d.blackLevels);
    d.factors[0] = 2.0f;
    d.factors[1] = 1.5f;
    d.factors[2] = 1.0f;
    d.fujiGreenReconstructionHighFrequency = true;
    fujiDirectionArgs_s a = fujiDirectionArgs(d);
    // Black levels are not clamped here.
    EXPECT_EQ(std::vector<int32_t>(a.values, a.values + a.count),
              (std::vector<int32_t>{-301, 201, 100, 5461, 2731, 1}));
    // The EXR CMOS list is shorter. Its -100 matches the mean of the red and blue levels, 100.4
    // and -300.6, its 201 is the green level, and its 4096 matches the mean of the two ratios 5461
    // and 2731.
    d.bitmapType = 30;
    a = fujiDirectionArgs(d);
    EXPECT_EQ(std::vector<int32_t>(a.values, a.values + a.count), (std::vector<int32_t>{1434, -100, 201, 4096}));
}

TEST(FujiArguments, AberrationTablesAreCopiedAndContinued) {
    fujiCAParameters_s ca{};
    // Red lies on a straight line, so continuing it gives -0.5 * j at every index. Blue is
    // quadratic, so a continued entry differs from the record's own value, and a table that copied
    // too much would be caught.
    for (int i = 0; i < 16; ++i) {
        ca.CA_LR[i] = 0.001f * float(i + 1);
        ca.CA_red[i] = -0.5f * float(i);
        ca.CA_blu[i] = float(i * i);
    }
    ca.maxDistance = 2000;
    struct Case {
        int32_t points;
        int32_t expectedPoints;
        int32_t copied;  // entries taken from the record
        bool extended;
    } cases[] = {{16, 16, 16, false}, {5, 5, 5, true}, {2, 2, 2, true}, {1, 1, 1, false},
                 {0, 1, 0, false},    {-4, 1, 0, false}, {40, 16, 16, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.points);
        // The count is clamped to 1 through 16, but a count of 0 or less copies nothing and leaves
        // the blue and lateral tables at zero. A single point is copied without being continued,
        // because a slope needs two.
        ca.numberOfPoints = c.points;
        const fujiCATables_s t = fujiCATables(ca);
        EXPECT_EQ(t.points, c.expectedPoints);
        EXPECT_FLOAT_EQ(t.inverseDistance, 1.0f / 2000.0f);
        for (int j = 0; j < 16; ++j) {
            SCOPED_TRACE(j);
            if (j < c.copied) {
                EXPECT_EQ(t.blue[j], ca.CA_blu[j]);
                continue;
            }
            if (!c.extended) {
                EXPECT_EQ(t.lateral[j], 0.0f);
                EXPECT_EQ(t.blue[j], 0.0f);
                continue;
            }
            // The line through the last two points.
            const int n = c.copied;
            // With 5 points the last blue value is 16 and the slope 16 - 9 = 7, so entry 5 must be
            // 23, where the record itself holds 25.
            const float last = ca.CA_blu[n - 1], slope = ca.CA_blu[n - 1] - ca.CA_blu[n - 2];
            EXPECT_FLOAT_EQ(t.blue[j], last + float(j - n + 1) * slope);
            EXPECT_FLOAT_EQ(t.red[j], -0.5f * float(j));
        }
    }
    // A maximum distance of 0 must give an inverse of 0 and not infinity. The NaN sits in one of
    // the two points that set red's slope, so without a guard it would spread to all the continued
    // entries.
    ca.numberOfPoints = 3;
    ca.maxDistance = 0;
    ca.CA_red[1] = NAN;
    const fujiCATables_s t = fujiCATables(ca);
    EXPECT_EQ(t.inverseDistance, 0.0f);
    for (float v : t.red) EXPECT_TRUE(std::isfinite(v));
}

// Each point gets t = L * maxDistance / (F + maxDistance), and s scales t so that its interpolated
// value at length 1 becomes 1. The expected ratio is then t * s / L. The two points around length
// 1 are 0.99 and 1.02, which puts a at one third and s at about 1.0134.
TEST(FujiArguments, ResampleRatioTableAndScaleLimit) {
    fujiLensParameters_s lens{};
    lens.FujiLensCorrectionEnable = 1;
    lens.maxDistance = 1000;
    lens.numberOfPoints = 4;
    const float L[4] = {0.96f, 0.99f, 1.02f, 1.05f}, F[4] = {0.0f, 10.0f, 20.0f, -40.0f};
    std::copy(L, L + 4, lens.lengthRatio);
    std::copy(F, F + 4, lens.factor);
    fujiResampleTables_s r = fujiResampleTables(lens);
    // k = 2, so the interpolation runs between points 1 and 2.
    float t[4];
    for (int i = 0; i < 4; ++i) t[i] = L[i] * 1000.0f / (F[i] + 1000.0f);
    const float a = (1.0f - L[1]) / (L[2] - L[1]);
    const float s = 1.0f / (t[1] * (1.0f - a) + a * t[2]);
    EXPECT_EQ(r.points, 4);
    EXPECT_EQ(r.enable, 1);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(r.ratio[i], 1.0f / (L[i] / (t[i] * s))) << i;
    for (int i = 4; i < 16; ++i) EXPECT_EQ(r.ratio[i], 0.0f) << i;
    // The factor of -40 sets this limit: 40 * 0.0033 * 0.875 is 0.1155, so the result is about
    // 1.13.
    EXPECT_FLOAT_EQ(r.scaleLimit, 1.0f / (1.0f - 40.0f * 0.0033f * 0.875f));

    // Every ratio at most 1: the last two points.
    const float flat[4] = {0.9f, 0.92f, 0.95f, 0.97f};
    std::copy(flat, flat + 4, lens.lengthRatio);
    r = fujiResampleTables(lens);
    for (int i = 0; i < 4; ++i) t[i] = flat[i] * 1000.0f / (F[i] + 1000.0f);
    // Here a2 is 0.05 / 0.02 = 2.5, so the value at length 1 is extrapolated past the last point
    // rather than interpolated.
    const float a2 = (1.0f - flat[2]) / (flat[3] - flat[2]);
    const float s2 = 1.0f / (t[2] * (1.0f - a2) + a2 * t[3]);
    EXPECT_FLOAT_EQ(r.ratio[0], 1.0f / (flat[0] / (t[0] * s2)));
    lens.FujiLensCorrectionEnable = 0;
    EXPECT_EQ(fujiResampleTables(lens).scaleLimit, 1.0f);

    // Coinciding interpolation points leave the correction off.
    struct Case {
        const char* what;
        int32_t points;
        float first, second;
    } degenerate[] = {{"one point", 1, 0.9f, 0.9f},
                      {"no points", 0, 0.9f, 0.9f},
                      {"first point above 1", 2, 1.1f, 1.2f},
                      {"equal ratios", 2, 0.9f, 0.9f},
                      {"too many points, equal", 40, 1.0f, 1.0f}};
    for (const Case& c : degenerate) {
        SCOPED_TRACE(c.what);
        fujiLensParameters_s l{};
        l.FujiLensCorrectionEnable = 1;
        l.maxDistance = 1000;
        l.numberOfPoints = c.points;
        // Every length gets the second value and then the first entry is replaced. A count of 40
        // is clamped to 16 equal lengths, and a first length above 1 has no point before it to
        // interpolate from.
        std::fill(l.lengthRatio, l.lengthRatio + 16, c.second);
        l.lengthRatio[0] = c.first;
        const fujiResampleTables_s d = fujiResampleTables(l);
        EXPECT_EQ(d.enable, 0);
        EXPECT_EQ(d.scaleLimit, 1.0f);
        // A correction that is switched off still has a usable table: ratio 1 for each counted
        // point and 0 after them. No points at all counts as one.
        EXPECT_EQ(d.points, std::clamp(c.points, 1, 16));
        for (int i = 0; i < 16; ++i) EXPECT_EQ(d.ratio[i], i < d.points ? 1.0f : 0.0f) << i;
    }
}

// Zero, negative and non-finite scales all give 1. The scale 1e-40 is positive and finite, but its
// inverse of 1e40 is beyond the range of a float, so it gives 1 as well.
TEST(FujiArguments, ResampleScalesThatCannotBeInvertedReadAsOne) {
    struct Case {
        float scale, inverse;
    } cases[] = {{2.0f, 0.5f}, {0.5f, 2.0f}, {0.0f, 1.0f}, {-2.0f, 1.0f}, {NAN, 1.0f}, {INFINITY, 1.0f}, {1e-40f, 1.0f}};
    for (const Case& c : cases) EXPECT_EQ(fujiInverseResampleScale(c.scale), c.inverse) << c.scale;
}

// A Fuji sub-tile of the given padded size made ready for a sequence, as processRAWSubTile makes it.
struct PreparedFujiTile {
    // For EXR CMOS the destination rectangle is passed on from the environment, so it must be set
    // before this constructor runs. The mosaic is a member because its samples are handed to the
    // device buffers by pointer and have to last as long as the tile. A failure shows in ok, which
    // the caller must check.
    PreparedFujiTile(openCLRawEnvironment_s* e, int32_t w, int32_t h, _noiseTables* tables, int32_t selection = -1)
        : env(e), mosaic(w, h, 11, 0, 16383) {
        // This comes first because the product's size and its host buffer, both used below, are
        // set up by it.
        ok = allocateBuffers(w, h, env, selection);
        const openCLBufferSpec_s& product = env->C.specs[env->product];
        const bool exr = sensorKindOfBitmapType(env->dataV4.bitmapType) == kEXRCMOSSensor;
        resetSharedBufferShapes(&env->C);
        ok = ok && allocateOpenCLBuffers(&env->C, env->dataV4, mosaic.samples.data(), uint64_t(w),
                                         env->mems[env->product], uint64_t(product.width) * 3,
                                         exr ? &env->destinationTileRect : nullptr) &&
             uploadNoiseTables(&env->C, tables, &env->T);
    }
    // Runs even when preparation failed halfway, so buffers already taken are given back. It uses
    // env, which is why tests declare the tile after the RawEnvironment.
    ~PreparedFujiTile() { releaseSharedBuffers(&env->C); }
    openCLRawEnvironment_s* env;
    Mosaic mosaic;
    bool ok = false;
};

struct FujiSequenceFixture : testing::Test {
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so without a CPU device the tables
        // are not built and no test uses them.
        if (!openCLDeviceAvailable(CL_DEVICE_TYPE_CPU)) GTEST_SKIP() << "no OpenCL platform offers a CPU device";
        tables = std::make_unique<NoiseTables>(plainBayerRecord());
        ASSERT_TRUE(tables->ok);
    }
    bool run(openCLRawEnvironment_s* env) {
        return sensorKindOfBitmapType(env->dataV4.bitmapType) == kEXRCMOSSensor
                   ? openCLDemosaicTileProcFujiEXRCMOS(env)
                   : openCLDemosaicTileProcFujiXTrans(env);
    }
    // The kernel ids one call of the record's sequence launches.
    std::vector<int32_t> launches(const reconstructionDataV4_s& record, std::string* text = nullptr,
                                  std::vector<openCLLaunchRecord_s>* records = nullptr) {
        RawEnvironment e(record, 0, &tables->t);
        EXPECT_TRUE(e.ok);
        if (!e.ok) return {};
        // The destination is 40 rows by 60 columns, deliberately unlike the 48 by 48 tile, so a
        // launch range shows which of the two sizes it was taken from.
        e.env->destinationTileRect = IRect{100, 140, 200, 260};
        PreparedFujiTile tile(e.env.get(), 48, 48, &tables->t);
        EXPECT_TRUE(tile.ok);
        return tracedLaunches([&] { return run(e.env.get()); }, text, records);
    }
    std::unique_ptr<NoiseTables> tables;
};

// Comparing the lists shows what each flag adds. In X-Trans, stuck pixels add 42, aberration adds
// 56 and 45, green smoothing 55 and defringe 47, while colour smoothing adds no kernel of its own.
// In EXR CMOS, colour smoothing adds 63, and 69 is launched twice even with nothing on. A change
// to the order or number of steps has to be repeated here.
TEST_F(FujiSequenceFixture, StepListsFollowTheFlags) {
    struct Case {
        const char* what;
        int32_t type;
        bool spe, hr, ca, des, smoothing, defringe, colourSmoothing;
        std::vector<int32_t> ids;
    } cases[] = {
        {"X-Trans, nothing on", 9, 0, 0, 0, 0, 0, 0, 0, {49, 41, 50, 51, 54, 48, 52, 53, 46}},
        {"X-Trans, every step", 26, 1, 1, 1, 1, 1, 1, 1, {49, 41, 42, 44, 56, 45, 43, 50, 51, 54, 48, 52, 53, 55, 46, 47}},
        {"X-Trans, stuck pixels and aberration", 17, 1, 0, 1, 0, 0, 0, 0, {49, 41, 42, 56, 45, 50, 51, 54, 48, 52, 53, 46}},
        {"X-Trans, defringe only", 20, 0, 0, 0, 0, 0, 1, 0, {49, 41, 50, 51, 54, 48, 52, 53, 46, 47}},
        {"EXR CMOS, nothing on", 27, 0, 0, 0, 0, 0, 0, 0, {66, 69, 57, 67, 70, 65, 68, 69, 61, 74}},
        // Stuck pixels, aberration and the mini green never run for EXR CMOS.
        {"EXR CMOS, every step", 30, 1, 1, 1, 1, 1, 1, 1, {66, 69, 57, 59, 58, 67, 70, 65, 68, 69, 71, 61, 62, 63, 74}},
        {"EXR CMOS, colour smoothing", 28, 0, 0, 0, 0, 0, 0, 1, {66, 69, 57, 67, 70, 65, 68, 69, 61, 63, 74}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reconstructionDataV4_s r = plainFujiRecord(c.type);
        r.SPEEnabled = c.spe;
        r.HREnabled = c.hr;
        r.HRGreenClip = 1.0f;
        r.fujiCAParameters.FujiCAEnable = c.ca;
        r.fujiCAParameters.numberOfPoints = 4;
        r.fujiCAParameters.maxDistance = 2500;
        r.DESEnabled = c.des;
        r.fujiGreenSmoothingEnabled = c.smoothing;
        // This field is an amount and not a flag: zero leaves the step out, and the other values
        // used in these tests turn it on.
        r.redBlueDefringe = c.defringe ? 200 : 0;
        r.colorSmoothingEnabled = c.colourSmoothing;
        std::string text;
        EXPECT_EQ(launches(r, &text), c.ids);
        // Superseded corrections went back to the pool: the end-of-tile check reports nothing.
        EXPECT_EQ(text, "");
    }
}

TEST_F(FujiSequenceFixture, ArgumentListsOfEveryKernel) {
    reconstructionDataV4_s x = plainFujiRecord(12);
    x.SPEEnabled = x.HREnabled = x.DESEnabled = true;
    x.fujiCAParameters.FujiCAEnable = 1;
    x.fujiGreenSmoothingEnabled = 1;
    x.redBlueDefringe = 100;
    // The copy is taken after the steps were enabled, so the two records differ only in the bitmap
    // type and in colour smoothing, which has an argument list of its own in EXR CMOS.
    reconstructionDataV4_s e = x;
    e.bitmapType = 29;
    e.colorSmoothingEnabled = 1;
    const int32_t m = int32_t(sizeof(cl_mem));
    // Writes a list as a number of buffer handles followed by the sizes of the other arguments.
    // Where a handle takes 8 bytes, list(2, {4, 4}) stands for 8, 8, 4, 4.
    auto list = [&](int buffers, std::vector<int32_t> rest) {
        std::vector<int32_t> v(size_t(buffers), m);
        v.insert(v.end(), rest.begin(), rest.end());
        return v;
    };
    // Sizes are in bytes and in argument order, so a scalar changed from 4 bytes to 2 shows up,
    // but two swapped arguments of equal size do not. Tables go over as blocks: 64 bytes hold 16
    // four-byte entries, and the 36 entries of an X-Trans table fit in 64 + 64 + 16.
    struct Case {
        int32_t id;
        std::vector<int32_t> sizes;
    } xtrans[] = {
        {49, list(2, {4, 4, 4, 4, 4, 4, 4, 4, 4})},
        {41, list(2, {4, 4, 64, 64, 16, 64, 64, 16})},
        {42, list(6, {4, 4, 4, 4, 4})},
        {44, list(2, {4, 4, 2, 2, 2, 2, 16, 16, 4, 4})},
        {56, list(4, {4, 4, 4})},
        {45, list(4, {4, 4, 4, 4, 4, 4, 4, 4, 64, 64, 64})},
        {43, list(2, {4, 4, 4})},
        {50, list(2, {4, 4})},
        {51, list(2, {4, 4})},
        {54, list(4, {4, 4})},
        {48, list(2, {4, 4})},
        {52, list(2, {4, 4})},
        {53, list(2, {4, 4})},
        {55, list(4, {4, 4, 4, 4, 4, 4})},
        {46, list(5, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4})},
        {47, list(4, {4, 4, 4, 4, 4, 4})},
    },
      exr[] = {
          {66, list(2, {4, 4, 4, 4, 4, 4, 4})},
          {69, list(2, {4, 4})},
          {57, list(2, {4, 4, 32, 32})},
          {59, list(2, {4, 4, 2, 2, 2, 2, 16, 16, 4, 4})},
          {58, list(3, {4, 4, 4, 4})},
          {67, list(2, {4, 4})},
          {70, list(4, {4, 4, 4})},
          {65, list(2, {4, 4})},
          {68, list(2, {4, 4})},
          {71, list(4, {4, 4, 4, 4, 4, 4})},
          {61, list(5, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4})},
          {62, list(4, {4, 4})},
          {63, list(4, {4, 4, 4})},
          {74, list(3, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 64, 64, 4})},
      };
    for (const auto& [record, cases] :
         {std::pair{&x, std::vector<Case>(std::begin(xtrans), std::end(xtrans))},
          std::pair{&e, std::vector<Case>(std::begin(exr), std::end(exr))}}) {
        std::vector<openCLLaunchRecord_s> records;
        launches(*record, nullptr, &records);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.id);
            // Finds the first launch with this id. A kernel that runs twice, such as 69, is
            // checked at its first launch. The assertion below has to come before found is used.
            auto found = std::find_if(records.begin(), records.end(),
                                      [&](const openCLLaunchRecord_s& r) { return r.kernelID == c.id; });
            ASSERT_NE(found, records.end());
            EXPECT_EQ(found->argumentSizes, c.sizes);
        }
    }
}

// The resample is the last launch of the EXR CMOS sequence and the one that leaves the sub-tile's
// grid. Its height is checked exactly, but its width only as a lower bound.
TEST_F(FujiSequenceFixture, TheResampleFillsTheDestinationRectangle) {
    std::vector<openCLLaunchRecord_s> records;
    launches(plainFujiRecord(27), nullptr, &records);
    ASSERT_FALSE(records.empty());
    const openCLLaunchRecord_s& last = records.back();
    ASSERT_EQ(last.kernelID, 74);
    // The range is the output's: 60 columns by 40 rows, not the sub-tile's 48 x 48.
    EXPECT_GE(last.geometry.global[0], 60u);
    EXPECT_EQ(last.geometry.global[1], 40u);
}

// Each case removes one kernel so that its step fails. The sequence must return false, print the
// step's name and launch nothing more, so the traced ids are those before the failed step.
// Removing the very first kernel leaves the list empty.
TEST_F(FujiSequenceFixture, AFailedStepNamesItAndStops) {
    struct Case {
        int32_t type;
        int32_t kernel;
        const char* line;
        std::vector<int32_t> ids;
    } cases[] = {
        {9, 49, "unable to run fujiDirections", {}},
        {9, 56, "unable to run fujiRedBluePlanar", {49, 41}},
        {9, 45, "unable to run fujiCACorrection", {49, 41, 56}},
        {9, 50, "unable to run fujiMiniGreenReconstruction", {49, 41, 56, 45}},
        {9, 55, "unable to run fujiGreenSmoothing", {49, 41, 56, 45, 50, 51, 54, 48, 52, 53}},
        {9, 47, "unable to run fujiDefringe", {49, 41, 56, 45, 50, 51, 54, 48, 52, 53, 55, 46}},
        {27, 63, "unable to run fujiSmooth", {66, 69, 57, 67, 70, 65, 68, 69, 71, 61, 62}},
        {27, 74, "unable to run fujiResample", {66, 69, 57, 67, 70, 65, 68, 69, 71, 61, 62, 63}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        reconstructionDataV4_s r = plainFujiRecord(c.type);
        r.fujiCAParameters.FujiCAEnable = 1;
        r.fujiGreenSmoothingEnabled = 1;
        r.redBlueDefringe = 1;
        r.colorSmoothingEnabled = 1;
        RawEnvironment e(r, 0, &tables->t);
        ASSERT_TRUE(e.ok);
        e.env->destinationTileRect = IRect{0, 48, 0, 48};
        PreparedFujiTile tile(e.env.get(), 48, 48, &tables->t);
        ASSERT_TRUE(tile.ok);
        cl_kernel saved = e.env->C.kernels[c.kernel];
        e.env->C.kernels[c.kernel] = nullptr;
        Trace trace;
        Captured out;
        EXPECT_FALSE(run(e.env.get()));
        // The kernel is put back before any result is checked, so the environment is whole again
        // when it is torn down.
        e.env->C.kernels[c.kernel] = saved;
        const std::string text = out.text();
        EXPECT_NE(text.find(std::string("openCLDemosaicTileProc: ") + c.line + "\n"), std::string::npos) << text;
        EXPECT_EQ(trace.ids(), c.ids);
        // Steps launched before the failure may still be in the queue. They are waited for here,
        // before the tile's destructor releases the buffers they use.
        finishQueue(&e.env->C);
    }
}

TEST_F(FujiSequenceFixture, WithoutDefringeTheResultGoesStraightToTheProduct) {
    for (int32_t defringe : {0, 50}) {
        SCOPED_TRACE(defringe);
        reconstructionDataV4_s r = plainFujiRecord(9);
        r.redBlueDefringe = defringe;
        RawEnvironment e(r, 0, &tables->t);
        ASSERT_TRUE(e.ok);
        // The host buffers are allocated early so that they can be filled with a marker.
        // PreparedFujiTile asks for the same size and selection again, and the checks below depend
        // on the markers surviving that second call.
        ASSERT_TRUE(allocateBuffers(48, 48, e.env.get(), -1));
        for (int32_t i = 0; i < 18; ++i)
            if (e.env->mems[i]) std::fill_n(e.env->mems[i], size_t(e.env->C.specs[i].size / 2), uint16_t(0xBEEF));
        std::fill_n(e.env->mems[18], 48 * 48 * 3, uint16_t(0xBEEF));
        PreparedFujiTile tile(e.env.get(), 48, 48, &tables->t, -1);
        ASSERT_TRUE(tile.ok);
        ASSERT_TRUE(run(e.env.get()));
        // The steps that ran read back into their host buffers; those that did not keep the marker.
        for (int32_t i : {0, 1, 2, 10, 12, 13, 14, 15, 16}) EXPECT_NE(e.env->mems[i][0], 0xBEEF) << i;
        for (int32_t i : {3, 4, 5, 6, 7, 8, 9, 11}) EXPECT_EQ(e.env->mems[i][0], 0xBEEF) << i;
        // Buffer 17 holds the result that the defringe step reads. It must change exactly when
        // that step is on, and without it the result goes directly to buffer 18, the product.
        EXPECT_EQ(e.env->mems[17][0] == 0xBEEF, defringe == 0);
        EXPECT_NE(e.env->mems[18][0], 0xBEEF);
        // None of the 48 * 48 * 3 = 6912 product samples may still hold the marker, so the whole
        // tile has to be written and not just its first pixel.
        EXPECT_EQ(std::count(e.env->mems[18], e.env->mems[18] + 48 * 48 * 3, uint16_t(0xBEEF)), 0);
    }
}

// Types on both sides of the boundaries are tried: 26 is still X-Trans, 27 and 30 are EXR CMOS,
// and 31 belongs to neither and starts with kernel 8.
TEST_F(FujiSequenceFixture, TheSubTileRunsTheSequenceOfItsBitmapType) {
    const Mosaic m(200, 200, 5, 0, 16383);
    struct Case {
        int32_t type;
        int32_t firstKernel;
    } cases[] = {{26, 49}, {9, 49}, {27, 66}, {30, 66}, {31, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        RawEnvironment e(plainFujiRecord(c.type), 0, &tables->t);
        ASSERT_TRUE(e.ok);
        e.env->destinationTileRect = IRect{0, 64, 0, 64};
        Trace trace;
        Captured out;
        EXPECT_TRUE(processRAWSubTile(e.env.get(), &m.bitmap, IRect{40, 88, 40, 88}, nullptr, 18, 16));
        EXPECT_EQ(out.text(), "");
        ASSERT_FALSE(trace.ids().empty());
        EXPECT_EQ(trace.ids().front(), c.firstKernel);
        const rawSensorKind kind = sensorKindOfBitmapType(c.type);
        for (int32_t id : trace.ids()) {
            // These compare two conditions for equality, so they work both ways: an X-Trans tile
            // may launch nothing outside its id range, and another type may launch nothing inside
            // it.
            EXPECT_EQ(id >= kFirstXTransKernel && id < kFirstEXRCMOSKernel, kind == kXTransSensor) << id;
            EXPECT_EQ(id >= kFirstEXRCMOSKernel, kind == kEXRCMOSSensor) << id;
        }
        // The shared buffers belong to a single sub-tile, so none may be left once the call has
        // returned.
        EXPECT_EQ(e.env->C.nSharedBuffers, 0);
    }
}

TEST_F(FujiSequenceFixture, AFailedSubTileReleasesWhatItTook) {
    const Mosaic m(200, 200, 5, 0, 16383);
    for (int32_t type : {23, 29}) {
        SCOPED_TRACE(type);
        RawEnvironment e(plainFujiRecord(type), 0, &tables->t);
        ASSERT_TRUE(e.ok);
        e.env->destinationTileRect = IRect{0, 64, 0, 64};
        const int32_t kernel = type == 23 ? kFujiXTransGreenReconstructionKernel : kFujiEXRCMOSGreenReconstructionKernel;
        cl_kernel saved = e.env->C.kernels[kernel];
        e.env->C.kernels[kernel] = nullptr;
        // Counted after the environment is built, so what the environment itself holds is part of
        // the baseline and only buffers taken by the failed call can raise the count.
        const size_t live = opencltest::settledLiveHostBuffers();
        Captured out;
        EXPECT_FALSE(processRAWSubTile(e.env.get(), &m.bitmap, IRect{40, 88, 40, 88}, nullptr, 18, 16));
        e.env->C.kernels[kernel] = saved;
        const std::string text = out.text();
        // The two lines must follow each other directly: the step reports first, then the sub-tile
        // reports that its tile failed.
        EXPECT_NE(text.find("unable to run fujiGreenReconstruction\nprocessRAWSubTile: processRAWTile failed\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(e.env->C.nSharedBuffers, 0);
        // A runtime may free host buffers a little after they are released, so the count is given
        // time to settle before it is compared with the baseline.
        EXPECT_LE(opencltest::liveHostBuffersSettledAtMost(live), live);
    }
}

}  // namespace
