#include "makers/hasselblad/CHasselbladCalibration.h"

#include <cstring>

#include <gtest/gtest.h>

#include "core/CTelmoraException.h"
#include "testing/rawkit/HasselbladBlocks.h"
#include "unpack/CSensorStorage.h"

namespace {

using namespace hasselblad_blocks;

class CalibrationTest : public ::testing::Test {
protected:
    CHasselbladCalibrationHeader* parse(const std::vector<uint8_t>& bytes, bool big, uint32_t blockSize) {
        stream = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
        stream->setByteOrder(big ? kStreamBigEndian : kStreamLittleEndian);
        return createHasselbladCalibrationHeader(stream, blockSize);
    }
    CHasselbladCalibrationHeader* parse(const CalibrationFields& s) {
        held = calibrationBlock(s);
        return parse(held, s.big, s.size);
    }
    std::shared_ptr<CSensorData> sensor(uint32_t w, uint32_t h, const std::vector<uint16_t>& values) {
        auto data = std::make_shared<CSensorData>(allocateSensorStorage(size_t(w) * h * 2), 0u, h, w, w);
        std::memcpy(data->baseAddress(), values.data(), size_t(w) * h * 2);
        return data;
    }
    static std::vector<uint16_t> samples(const CSensorData& d) {
        return std::vector<uint16_t>(d.baseAddress(), d.baseAddress() + size_t(d.width()) * d.height());
    }
    CScopedAutoreleasePool pool;
    CStreamRef stream;
    std::vector<uint8_t> held;
};

TEST_F(CalibrationTest, ReadsGeometryAndTablesInBothByteOrders) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        CalibrationFields s;
        s.big = big;
        s.gains.assign(30, 0);
        s.gains[10] = -8;  // row 1, first value: -8 / 4
        s.defects = {3, 2, 1, 9};
        s.offsets[2] = -16384;  // / (65536 x 4)
        CHasselbladCalibrationHeader* h = parse(s);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->sensorWidth(), 6u);
        EXPECT_EQ(h->sensorHeight(), 3u);
        EXPECT_EQ(h->cropLeft(), 1u);
        EXPECT_EQ(h->cropTop(), 1u);
        EXPECT_EQ(h->cropWidth(), 4u);
        EXPECT_EQ(h->cropHeight(), 2u);
        EXPECT_EQ(h->rightMargin(), 1u);
        EXPECT_EQ(h->bottomMargin(), 0u);
        EXPECT_EQ(h->modelNumber(), 5u);
        EXPECT_EQ(h->globalScale(), 1.0f);
        ASSERT_EQ(h->gains().size(), 30u);
        EXPECT_EQ(h->gains()[10], -2.0f);
        ASSERT_EQ(h->defects().size(), 1u);
        EXPECT_EQ(h->defects()[0].column, 3u);
        EXPECT_EQ(h->defects()[0].kind, 2u);
        EXPECT_EQ(h->defects()[0].startRow, 1u);
        EXPECT_EQ(h->channelOffsets(), (std::vector<float>{0.0f, 0.0f, -0.0625f, 0.0f}));
        EXPECT_FALSE(h->hasFlatField());
    }
}

TEST_F(CalibrationTest, GainTableLayoutsAndScales) {
    struct {
        uint16_t version;
        uint32_t rowValues, head;
        size_t expected;
    } layouts[] = {{19, 15, 0, 45}, {20, 10, 0, 30}, {29, 10, 0, 30}, {30, 12, 64, 36}};
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.version);
        CalibrationFields s;
        s.version = l.version;
        s.gainHead = l.head;
        s.gains.assign(size_t(l.rowValues) * 3, 0);
        s.gains.back() = 12;
        CHasselbladCalibrationHeader* h = parse(s);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(h->gains().size(), l.expected);
        EXPECT_EQ(h->gains().back(), 3.0f);
    }
    struct {
        uint16_t field;
        float scale;
    } scales[] = {{0, 1.0f}, {16384, 1.0f}, {8192, 0.5f}};
    for (const auto& c : scales) {
        CalibrationFields s;
        s.scale = c.field;
        CHasselbladCalibrationHeader* h = parse(s);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->globalScale(), c.scale);
    }
}

TEST_F(CalibrationTest, BrokenBlocksGiveNoHeader) {
    struct {
        const char* what;
        void (*change)(CalibrationFields&, std::vector<uint8_t>&);
        uint32_t blockSize;  // 0: the block's own size
    } cases[] = {
        {"block of 511 bytes", [](CalibrationFields&, std::vector<uint8_t>&) {}, 511},
        {"block longer than the stream", [](CalibrationFields&, std::vector<uint8_t>&) {}, 5000},
        {"no GAIN", [](CalibrationFields&, std::vector<uint8_t>& b) { b[3] = 'X'; }, 0},
        {"511 at 24", [](CalibrationFields&, std::vector<uint8_t>& b) { b[24] = 0xFF, b[25] = 0x01; }, 0},
        {"crop right past the width", [](CalibrationFields& s, std::vector<uint8_t>&) { s.crop[2] = 7; }, 0},
        {"crop left past crop right", [](CalibrationFields& s, std::vector<uint8_t>&) { s.crop[0] = 6; }, 0},
        {"300000 gain values",
         [](CalibrationFields& s, std::vector<uint8_t>&) {
             s.height = 20000, s.crop[3] = 3, s.gains.assign(15, 0), s.version = 19;
         },
         0},
        {"gain table past the block",
         [](CalibrationFields& s, std::vector<uint8_t>&) { s.height = 200, s.gains.assign(10, 0); }, 0},
        {"defect list past the block",  // 384 records
         [](CalibrationFields& s, std::vector<uint8_t>& b) {
             s.defects.assign(4, 0);
             if (!b.empty()) b[kDefectsAt] = 0x80, b[kDefectsAt + 1] = 0x01;
         },
         0},
        {"flat field past the block",
         [](CalibrationFields& s, std::vector<uint8_t>&) {
             s.flat[0] = 1, s.flat[1] = s.flat[2] = 1, s.flat[3] = 16, s.flat[4] = 16;
         },
         0},
        {"flat-field offset past the block",
         [](CalibrationFields&, std::vector<uint8_t>& b) { b[146] = b[147] = 0x7F; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CalibrationFields s;
        std::vector<uint8_t> ignored(8192);  // the byte changes land here on the first call
        c.change(s, ignored);
        std::vector<uint8_t> bytes = calibrationBlock(s);
        c.change(s, bytes);
        EXPECT_EQ(parse(bytes, false, c.blockSize ? c.blockSize : s.size), nullptr);
    }
    // A flat field of another kind is no flat field, and no error.
    CalibrationFields kind2;
    kind2.flat[0] = 2, kind2.flat[1] = kind2.flat[2] = kind2.flat[3] = kind2.flat[4] = 2;
    CHasselbladCalibrationHeader* h = parse(kind2);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(h->hasFlatField());
}

TEST_F(CalibrationTest, GainCorrection) {
    const std::vector<uint16_t> rows = {10,  20,  30,  40,  50,  60,  70,  80,  90,
                                        100, 110, 120, 130, 140, 150, 160, 170, 180};
    struct {
        const char* what;
        uint16_t version, scale;
        std::vector<int16_t> row1;  // row 1's set, in quarters
        int16_t offset;
        std::vector<uint16_t> middle;
    } cases[] = {
        // A = (1, 0), B = (0, 1), odd slopes 1, L = (0.5, 0), E = 1.
        {"version 20", 20, 0, {4, 0, 0, 4, 0, 4, 2, 0, 0, 0}, 0, {70, 220, 210, 460, 270, 120}},
        {"scale 8192", 20, 8192, {4, 0, 0, 4, 0, 4, 2, 0, 0, 0}, 0, {70, 110, 105, 230, 135, 120}},
        // E = ((g2 + next row's g2) / 2, g7) = (2, 1).
        {"version 19", 19, 0, {0, 0, 4, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}, 0, {70, 80, 180, 100, 220, 120}},
        // B = (1, 0) with offsets 1/16: the row below is brighter by 60.
        {"channel offsets", 20, 0, {0, 4, 0, 0, 0, 0, 0, 0, 0, 0}, 16384, {70, 80, 802, 100, 917, 120}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CalibrationFields s;
        s.version = c.version;
        s.scale = c.scale;
        const size_t n = c.row1.size();
        s.gains.assign(3 * n, 0);
        std::copy(c.row1.begin(), c.row1.end(), s.gains.begin() + long(n));
        if (c.version < 20) s.gains[2 * n + 2] = 12;  // next row's g2 = 3
        for (int16_t& o : s.offsets) o = c.offset;
        CHasselbladCalibrationHeader* h = parse(s);
        ASSERT_NE(h, nullptr);
        auto data = sensor(6, 3, rows);
        h->applyGainCorrection(*data);
        std::vector<uint16_t> expected = rows;
        std::copy(c.middle.begin(), c.middle.end(), expected.begin() + 6);
        EXPECT_EQ(samples(*data), expected);
    }
}

TEST_F(CalibrationTest, CorrectionsLeaveSensorDataOfAnotherSize) {
    CalibrationFields s;
    s.gains.assign(30, 4);
    s.defects = {2, 0, 0, 0};
    CHasselbladCalibrationHeader* h = parse(s);
    ASSERT_NE(h, nullptr);
    const std::vector<uint16_t> rows(12, 500);
    auto shorter = sensor(6, 2, rows);
    h->applyGainCorrection(*shorter);
    h->correctDefectColumns(*shorter);
    EXPECT_EQ(samples(*shorter), rows);
}

TEST_F(CalibrationTest, DefectColumns) {
    CalibrationFields s;
    s.width = s.height = 5;
    s.crop[2] = s.crop[3] = 5;
    // Column 2 from row 1; a kind-4 record of column 0 is skipped.
    s.defects = {2, 0, 1, 0, 0, 4, 0, 0};
    CHasselbladCalibrationHeader* h = parse(s);
    ASSERT_NE(h, nullptr);
    std::vector<uint16_t> v(25, 0);
    auto put = [&](int y, int x, uint16_t value) { v[size_t(y) * 5 + x] = value; };
    put(0, 1, 100), put(0, 3, 100), put(2, 1, 100), put(2, 3, 4000);    // green (1, 2): 4000 is dropped
    put(0, 0, 1000), put(0, 4, 1000), put(4, 0, 1000), put(4, 4, 1000);  // other (2, 2)
    put(2, 0, 500), put(2, 4, 500);
    put(0, 2, 7), put(1, 2, 9999);
    auto data = sensor(5, 5, v);
    h->correctDefectColumns(*data);
    std::vector<uint16_t> expected = v;
    const uint16_t column[5] = {7, 100, 646, 33, 780};
    for (int y = 0; y < 5; ++y) expected[size_t(y) * 5 + 2] = column[y];
    EXPECT_EQ(samples(*data), expected);

    // From row 0 the whole column is replaced.
    s.defects = {2, 0, 0, 0};
    h = parse(s);
    ASSERT_NE(h, nullptr);
    auto flat = sensor(5, 5, std::vector<uint16_t>(25, 400));
    h->correctDefectColumns(*flat);
    EXPECT_EQ(flat->row(0)[2], 341);  // 800 x 0.0732233 + 800 x 0.3535534
}

TEST_F(CalibrationTest, FlatField) {
    // 2 x 2 cells of 4 x 4 over an 8 x 8 sensor.
    CalibrationFields s;
    s.width = s.height = 8;
    s.crop[2] = s.crop[3] = 8;
    s.flat[0] = 1, s.flat[1] = 4, s.flat[2] = 4, s.flat[3] = 2, s.flat[4] = 2;
    s.flatSamples.assign(16, 1000);
    CHasselbladCalibrationHeader* h = parse(s);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(h->hasFlatField());
    std::vector<uint16_t> v(64);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(1000 + 997 * i);
    std::shared_ptr<CSensorData> data = sensor(8, 8, v);
    h->applyFlatField(*data);
    const std::vector<uint16_t> out = samples(*data);
    // Equal ratios everywhere: unchanged up to the fixed-point precision.
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(out[i], v[i], 1 + v[i] / 10000) << i;

    // A grid of one-sample cells holds more samples than the sensor: the same result without a gain table.
    CalibrationFields fine = s;
    fine.flat[1] = fine.flat[2] = 1, fine.flat[3] = fine.flat[4] = 8;
    fine.flatSamples.assign(256, 1000);
    h = parse(fine);
    ASSERT_NE(h, nullptr);
    data = sensor(8, 8, v);
    h->applyFlatField(*data);
    EXPECT_EQ(samples(*data), out);

    // Cells of 0 or 1 have no reciprocal: their samples stay as they are.
    s.flatSamples.assign(16, 1000);
    s.flatSamples[1] = 0, s.flatSamples[3] = 1;  // phases 1 and 3 of the first cell
    h = parse(s);
    ASSERT_NE(h, nullptr);
    data = sensor(8, 8, std::vector<uint16_t>(64, 2000));
    h->applyFlatField(*data);
    EXPECT_EQ(data->row(0)[1], 2000);
    EXPECT_EQ(data->row(1)[1], 2000);

    // A grid larger than the sensor is an error.
    s.width = s.height = 6;
    s.crop[2] = s.crop[3] = 6;
    s.flatSamples.assign(16, 1000);
    h = parse(s);
    ASSERT_NE(h, nullptr);
    data = sensor(6, 6, std::vector<uint16_t>(36, 2000));
    try {
        h->applyFlatField(*data);
        ADD_FAILURE() << "no exception";
    } catch (CTelmoraException* e) {
        delete e;
    }
    EXPECT_EQ(samples(*data), std::vector<uint16_t>(36, 2000));
}

}  // namespace
