/*
 * Checks how a source info block is parsed and how its seam correction changes sensor samples. A
 * block is built from a SourceInfoFields, put behind a stream with a byte order and given to
 * createHasselbladSourceInfo, which returns the parsed info, or null for a broken block.
 * SourceInfoTest holds that path and reads the answers; StitchingTest goes on from it, copies
 * samples into sensor data, calls applyStitching and returns the result. The expected samples come
 * from the formula worked out by hand or sample by sample, so a change in rounding or clamping
 * shows.
 */
#include "makers/hasselblad/CHasselbladSourceInfo.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "core/CTelmoraException.h"
#include "platform/simd/Simd.h"
#include "testing/rawkit/HasselbladBlocks.h"
#include "unpack/CSensorStorage.h"

namespace {

using namespace hasselblad_blocks;

class SourceInfoTest : public ::testing::Test {
protected:
    CHasselbladSourceInfo* parse(const std::vector<uint8_t>& bytes, bool big) {
        // An empty vector may have a null data(), so a non-null address stands in for it; the cut
        // to 0 bytes further down comes this way.
        stream = CStream::createForMemory(bytes.empty() ? "" : static_cast<const void*>(bytes.data()),
                                          safeuint32(uint64_t(bytes.size())));
        // The block's byte order is not found out by the parse here: the stream has to be told,
        // and it must match the order the block was written in.
        stream->setByteOrder(big ? kStreamBigEndian : kStreamLittleEndian);
        return createHasselbladSourceInfo(stream);
    }
    CHasselbladSourceInfo* parse(const SourceInfoFields& fields) {
        // The block is kept in the fixture, so the memory behind the stream lasts beyond this
        // call. The next call replaces it.
        held = block(fields);
        return parse(held, fields.big);
    }
    CScopedAutoreleasePool pool;
    CStreamRef stream;
    std::vector<uint8_t> held;
};

TEST_F(SourceInfoTest, ReadsEveryKeptFieldInBothByteOrders) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        SourceInfoFields fields;
        fields.big = big;
        fields.count = 2;
        // Count 2 is the highest power, so three coefficients follow and the fourth slot stays 0.
        // The exact comparison of 1e-6 below shows that they keep full double precision.
        fields.coefficients = {1.25, -2.5, 1e-6};
        CHasselbladSourceInfo* info = parse(fields);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->captureDate(), "2014:03:04 05:06:07");
        EXPECT_EQ(info->modelNumber(), 3u);
        EXPECT_EQ(info->sectionVersion(), 14u);
        EXPECT_EQ(info->orientation(), 8u);
        EXPECT_EQ(info->sensorSize(), packPair(4, 2));
        // Margins left 1, right 1, top 0, bottom 1 on the 4 x 2 sensor leave 2 x 1 at (1, 0).
        EXPECT_EQ(info->defaultCrop(), (packedRect_s{packPair(1, 0), packPair(2, 1)}));
        EXPECT_EQ(info->blackLevel(), 256.0);
        EXPECT_EQ(info->whiteBalance(), (std::vector<double>{2.0, 1.0, 1.5}));
        EXPECT_EQ(info->isoSpeed(), 400u);
        EXPECT_DOUBLE_EQ(info->exposureTime(), 1.0 / 125);
        EXPECT_DOUBLE_EQ(info->fNumber(), 5.6);
        EXPECT_DOUBLE_EQ(info->focalLength(), 80.0);
        EXPECT_EQ(info->stitchingKind(), 3u);
        EXPECT_EQ(info->stitchingCount(), 2u);
        EXPECT_EQ(info->stitchingCoefficients()[0], 1.25);
        EXPECT_EQ(info->stitchingCoefficients()[1], -2.5);
        EXPECT_EQ(info->stitchingCoefficients()[2], 1e-6);
        EXPECT_EQ(info->stitchingCoefficients()[3], 0.0);
    }
}

// Later section versions add fields: the model byte at 5, rotation at 6, ISO at 8, exposure at 13,
// stitching at 14. What a version lacks reads as 0, or as no stitching, and the model as 4.
TEST_F(SourceInfoTest, SectionVersions) {
    struct {
        int version;
        uint32_t model, kind;
        double rotation;
        uint32_t iso;
        double exposure;
    } cases[] = {
        {4, 4, CHasselbladSourceInfo::kStitchingNone, 0.0, 0, 0.0},    // no model byte, no rotation
        {5, 3, CHasselbladSourceInfo::kStitchingNone, 0.0, 0, 0.0},
        {6, 3, CHasselbladSourceInfo::kStitchingNone, 270.0, 0, 0.0},  // rotation at offset 38
        {7, 3, CHasselbladSourceInfo::kStitchingNone, 270.0, 0, 0.0},  // rotation behind the image section
        {8, 3, CHasselbladSourceInfo::kStitchingNone, 270.0, 400, 0.0},
        {13, 3, CHasselbladSourceInfo::kStitchingNone, 270.0, 400, 1.0 / 125},
        {14, 3, CHasselbladSourceInfo::kStitchingByRow, 270.0, 400, 1.0 / 125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        SourceInfoFields fields;
        fields.version = c.version;
        CHasselbladSourceInfo* info = parse(fields);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->modelNumber(), c.model);
        EXPECT_EQ(info->stitchingKind(), c.kind);
        EXPECT_EQ(info->rotationAngle(), c.rotation);
        EXPECT_EQ(info->isoSpeed(), c.iso);
        EXPECT_DOUBLE_EQ(info->exposureTime(), c.exposure);
        // The sensor size is right in each version, so the reader finds the geometry wherever the
        // optional fields before it end.
        EXPECT_EQ(info->sensorSize(), packPair(4, 2));
    }
}

// A missing section gives neutral answers, not a failure. Without the camera section the stitching
// kind is kStitchingAbsent, which differs from kStitchingNone, and the white balance is 1, 1, 1,
// so that multiplying by it changes nothing.
TEST_F(SourceInfoTest, AbsentSections) {
    SourceInfoFields noCapture;
    noCapture.capture = false;
    CHasselbladSourceInfo* info = parse(noCapture);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->captureDate(), "0000:00:00 00:00:00");

    SourceInfoFields noCamera;
    noCamera.camera = false;
    info = parse(noCamera);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->modelNumber(), 0u);
    EXPECT_EQ(info->stitchingKind(), CHasselbladSourceInfo::kStitchingAbsent);
    EXPECT_EQ(info->sensorSize(), 0u);
    EXPECT_EQ(info->whiteBalance(), (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST_F(SourceInfoTest, StitchingCountsAndKinds) {
    // A count above 2 is taken as 2: three coefficients are read and the block ends there.
    SourceInfoFields five;
    five.count = 5;
    five.coefficients = {1, 2, 3};
    // Taking the count 5 literally would mean six coefficients, and the block would run out after
    // three and fail.
    CHasselbladSourceInfo* info = parse(five);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->stitchingCount(), 2u);
    EXPECT_EQ(info->stitchingCoefficients()[2], 3.0);
    // Kind 1 holds four coefficients and no count.
    SourceInfoFields colour;
    colour.kind = 1;
    colour.coefficients = {1, 2, 3, 4};
    info = parse(colour);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->stitchingKind(), 1u);
    EXPECT_EQ(info->stitchingCoefficients()[3], 4.0);
    // Kind 7 is none and nothing follows it.
    SourceInfoFields unknown;
    unknown.kind = 7;
    unknown.coefficients = {};
    info = parse(unknown);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->stitchingKind(), CHasselbladSourceInfo::kStitchingNone);
}

// Each case breaks one field of a block that is otherwise good, so the null answer can only come
// from that field.
TEST_F(SourceInfoTest, BrokenBlocksGiveNoSourceInfo) {
    struct {
        const char* what;
        void (*change)(SourceInfoFields&);
    } cases[] = {
        {"block version 2", [](SourceInfoFields& s) { s.blockVersion = 2; }},
        {"negative year", [](SourceInfoFields& s) { s.year = -1; }},
        {"negative section version", [](SourceInfoFields& s) { s.version = -3; }},
        {"width 65536", [](SourceInfoFields& s) { s.geometry[0] = 65536; }},
        {"negative margin", [](SourceInfoFields& s) { s.geometry[3] = -1; }},
        {"negative black", [](SourceInfoFields& s) { s.black = -2; }},
        {"negative ISO", [](SourceInfoFields& s) { s.iso = -100; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SourceInfoFields fields;
        c.change(fields);
        EXPECT_EQ(parse(fields), nullptr);
    }
    // Every block cut short fails, whichever field it ends in.
    const std::vector<uint8_t> whole = block(SourceInfoFields{});
    // The whole block parses, which shows that the failures in the loop come from the cut. The
    // lengths run from 0 to one byte less than the whole.
    ASSERT_NE(parse(whole, false), nullptr);
    for (size_t n = 0; n < whole.size(); ++n) {
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(n));
        EXPECT_EQ(parse(cut, false), nullptr) << n;
    }
}

// The angle is taken modulo a full turn: -90 is 270 and gives 8, 450 is 90 and gives 6. An angle
// that is no quarter turn gives 1, and so do 1e30 and NaN, for which a conversion to an integer
// would be undefined.
TEST_F(SourceInfoTest, OrientationAndBlackLevel) {
    struct {
        float angle;
        uint32_t orientation;
    } angles[] = {{0, 1}, {90, 6}, {180, 3}, {270, 8}, {-90, 8}, {450, 6}, {45, 1},
                  {1e30f, 1}, {std::numeric_limits<float>::quiet_NaN(), 1}};
    for (const auto& a : angles) {
        SourceInfoFields fields;
        fields.rotation = a.angle;
        CHasselbladSourceInfo* info = parse(fields);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->orientation(), a.orientation) << a.angle;
    }
    struct {
        int iso;
        double black;
    } levels[] = {{50, 32.0}, {100, 64.0}, {200, 128.0}, {400, 256.0}, {800, 256.0}};
    // Black is 0.64 times the ISO up to ISO 400 and stays at 256 above: ISO 50 gives 32, ISO 800
    // would give 512 and gives 256.
    for (const auto& l : levels) {
        SourceInfoFields fields;
        fields.iso = l.iso;
        CHasselbladSourceInfo* info = parse(fields);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->blackLevel(), l.black) << l.iso;
    }
}

TEST_F(SourceInfoTest, MarginsLargerThanTheSensorThrow) {
    // Margins are not checked by the parse, only when the crop is asked for. Using up the whole
    // width is still allowed and gives a crop of width 0; one more would go below zero, and that
    // throws.
    SourceInfoFields fields;
    fields.geometry[2] = 3;  // left 3 + right 1: nothing left of the width 4
    CHasselbladSourceInfo* info = parse(fields);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->defaultCrop(), (packedRect_s{packPair(3, 0), packPair(0, 1)}));
    fields.geometry[5] = 3;  // top 0 + bottom 3 > height 2
    info = parse(fields);
    ASSERT_NE(info, nullptr);
    try {
        info->defaultCrop();
        ADD_FAILURE() << "no exception";
    } catch (CTelmoraException* e) {
        // The exception is thrown as a pointer, so whoever catches it has to delete it.
        delete e;
    }
}

// The stitching of a 4 x 2 sensor (pairs: columns 0/2 and 1/3).
class StitchingTest : public SourceInfoTest {
protected:
    // The height follows from the number of samples, so their count must be a multiple of width.
    // The info keeps its own sensor size, and a test can pass another width to make the two
    // disagree.
    std::vector<uint16_t> stitch(SourceInfoFields fields, std::vector<uint16_t> samples, uint32_t width = 4) {
        CHasselbladSourceInfo* info = parse(fields);
        EXPECT_NE(info, nullptr);
        if (!info) return {};
        const uint32_t height = uint32_t(samples.size() / width);
        auto storage = allocateSensorStorage(samples.size() * 2);
        CSensorData data(storage, 0u, height, width, width);
        // One copy is enough because the data is made with a row stride equal to its width.
        std::memcpy(data.baseAddress(), samples.data(), samples.size() * 2);
        info->applyStitching(data);
        return std::vector<uint16_t>(data.baseAddress(), data.baseAddress() + samples.size());
    }
};

TEST_F(StitchingTest, Kinds) {
    struct {
        const char* what;
        uint32_t kind, count;
        std::vector<double> coefficients;
        std::vector<uint16_t> in, out;
    } cases[] = {
        // Offset 5: the left black falls below 1 and is stored as 0.
        {"by row, count 0", 3, 0, {10}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 5, 5, 0, 0, 5, 5}},
        // Offsets (2 + 4r + 6r^2) / 2 = 1 and 6; highlights from 2048 on keep their values.
        {"by row, count 2", 3, 2, {2, 4, 6}, {100, 3000, 100, 2048, 100, 3000, 100, 2048},
         {99, 3000, 101, 2048, 94, 3000, 106, 2048}},
        // Offset (10 + 0.1 v) / 2 = 55 at 1000, weighted by 1000^2 / 2^22.
        {"by value, count 1", 2, 1, {10, 0.1}, {1000, 0, 1000, 0, 0, 0, 0, 0}, {958, 0, 1042, 5, 0, 0, 5, 5}},
        // Coefficient (x & 1) + (r & 1), halved; left raised, right lowered; above 256 unchanged.
        {"by colour", 1, 0, {2, 4, 6, 100}, {0, 0, 300, 300, 0, 0, 0, 0}, {1, 2, 300, 300, 2, 3, 0, 0}},
        // Clamped at both ends.
        {"clamped", 3, 0, {-200000}, {0, 0, 0, 0, 0, 0, 0, 0}, {65535, 65535, 0, 0, 65535, 65535, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SourceInfoFields fields;
        fields.kind = c.kind;
        fields.count = c.count;
        fields.coefficients = c.coefficients;
        EXPECT_EQ(stitch(fields, c.in), c.out);
    }
}

// Seam kind 3 on rows wide enough for the vector forms, at each target, against the formula sample by
// sample: values on both sides of the knee, near 0 (stored as 0), near the top (clamped), fractions that
// round both ways.
TEST_F(StitchingTest, ByRowOnWideRowsIsTheFormula) {
    const uint32_t width = 46, height = 5;  // halves of 23: whole groups and a remainder, the right one odd
    SourceInfoFields fields;
    // The block has to name the same size as the data, or applyStitching leaves the samples alone.
    fields.geometry[0] = int32_t(width), fields.geometry[1] = int32_t(height);
    fields.kind = CHasselbladSourceInfo::kStitchingByRow;
    fields.count = 2;
    fields.coefficients = {7.3, 1.9, -0.45};
    std::vector<uint16_t> in(size_t(width) * height);
    uint32_t state = 99;
    for (size_t i = 0; i < in.size(); ++i) {
        // The samples come from a fixed start value and plain integer steps, so each target works
        // on the same input and a failure can be repeated.
        state = state * 1664525u + 1013904223u;
        const uint32_t pick = state >> 28;
        in[i] = pick < 3 ? uint16_t(state >> 29) : pick < 5 ? uint16_t(2040 + (state >> 29)) : pick < 6 ? 65535
                                                                                              : uint16_t((state >> 16) % 4096);
    }
    for (const simd::Target target : simd::availableTargets()) {
        SCOPED_TRACE(simd::targetName(target));
        // Holds for this turn of the loop, so the stitching below runs in the form for this
        // target.
        const simd::CScopedTarget scoped(target);
        const std::vector<uint16_t> out = stitch(fields, in, width);
        ASSERT_EQ(out.size(), in.size());
        size_t changed = 0;
        for (uint32_t r = 0; r < height; ++r) {
            // Row r's offset is half the polynomial, because the left side is lowered and the
            // right side raised by it: 3.65 in row 0 and 3.85 in row 4.
            const double o = (7.3 + 1.9 * r - 0.45 * r * r) / 2;
            for (uint32_t x = 0; x < width; ++x) {
                const double v = in[r * width + x], sign = x < width / 2 ? -1.0 : 1.0;
                uint16_t expected = in[r * width + x];
                if (v < 2048) {
                    // The weight w grows from 0 at black to 1 at 2048, so the correction fades out
                    // and meets the unchanged highlights without a step. In row 0 on the right,
                    // 1000 becomes 1002.78 and is stored as 1003.
                    const double w = v * v / 4194304.0, t = (v + sign * o) * (1 - w) + v * w + 0.5;
                    // The limits come before the conversion, since a double outside the range of
                    // uint16_t must not be converted. The added 0.5 is already in t, so results
                    // below 0.5 become 0.
                    expected = t < 1 ? 0 : t >= 65535 ? 65535 : uint16_t(t);
                }
                changed += expected != in[r * width + x];
                ASSERT_EQ(out[r * width + x], expected) << "row " << r << " column " << x << " value " << v;
            }
        }
        // Keeps the test from passing on input where hardly a sample is touched.
        EXPECT_GT(changed, in.size() / 3);
    }
}

TEST_F(StitchingTest, EveryRowOfATallSensorOnce) {
    // 200 rows run in bands: row r's offset (10 + r) / 2 lifts its right black values exactly once.
    SourceInfoFields fields;
    fields.geometry[1] = 200;
    fields.count = 1;
    fields.coefficients = {10, 1};
    const std::vector<uint16_t> out = stitch(fields, std::vector<uint16_t>(800, 0));
    ASSERT_EQ(out.size(), 800u);
    for (uint32_t r = 0; r < 200; ++r) {
        // Black has the weight 0, so the offset counts in full: row 0 gives 5, row 1 gives 5.5 and
        // is stored as 6, row 199 gives 104.5 and is stored as 105. A row left out at the edge of
        // a band would stay 0, and one done twice would be lifted about twice as far.
        const uint16_t lifted = uint16_t((10 + r) / 2.0 + 0.5);
        EXPECT_EQ(std::vector<uint16_t>(out.begin() + 4 * r, out.begin() + 4 * r + 4),
                  (std::vector<uint16_t>{0, 0, lifted, lifted}))
            << r;
    }
}

TEST_F(StitchingTest, LeavesDataOfAnotherSizeOrWithoutKind) {
    SourceInfoFields fields;
    // Twelve samples at width 6 make 6 x 2, while the block describes 4 x 2. The sizes disagree,
    // so nothing may be moved.
    const std::vector<uint16_t> six(12, 0);
    EXPECT_EQ(stitch(fields, six, 6), six);
    fields.kind = 0;
    fields.coefficients = {};
    EXPECT_EQ(stitch(fields, std::vector<uint16_t>(8, 0)), std::vector<uint16_t>(8, 0));
    SourceInfoFields old;
    // A block of version 13 has no stitching fields, so its kind is none and black stays black.
    old.version = 13;
    EXPECT_EQ(stitch(old, std::vector<uint16_t>(8, 0)), std::vector<uint16_t>(8, 0));
}

TEST_F(StitchingTest, EnvironmentSwitchesToTheGenericStitching) {
    // Flat black data: the generic stitching finds no fit and leaves them, where kind 3 would lift the right.
    setenv("TELMORA_OVERRIDE_STITCHING", "", 1);
    const std::vector<uint16_t> out = stitch(SourceInfoFields{}, std::vector<uint16_t>(8, 0));
    // Removed before the comparison, so that later tests in this process get the stitching of the
    // block again.
    unsetenv("TELMORA_OVERRIDE_STITCHING");
    EXPECT_EQ(out, std::vector<uint16_t>(8, 0));
}

}  // namespace
