// Nikon's compressed data, NRW rows and YCbCr rows: files of the test-side coder decode back to what they
// hold for every code table, depth, byte order and odd width; broken compression data and short streams
// raise before or during decoding, never pass as samples.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/rawkit/NefWriter.h"
#include "testing/rawkit/SensorLayouts.h"
#include "unpack/CNikonCompressedUnpacker.h"
#include "unpack/CNikonNRWUnpacker.h"
#include "unpack/CUnpackedYCbCrUnpacker.h"
#include "unpack/tests/UnpackTestUtil.h"

namespace {

using namespace telmora::rawkit;

// The bit stream at 5 and the compression data after it, in one stream.
struct codedFile_s {
    std::vector<uint8_t> bytes;
    uint32_t dataOffset = 5, dataSize = 0, metaOffset = 0;
    CStreamRef stream;
};

codedFile_s place(const nefCoded_s& coded, size_t keepData = SIZE_MAX) {
    codedFile_s f;
    f.bytes.assign(5, 0xA5);
    const size_t kept = std::min(keepData, coded.data.size());
    f.bytes.insert(f.bytes.end(), coded.data.begin(), coded.data.begin() + ptrdiff_t(kept));
    f.dataSize = uint32_t(kept);
    f.bytes.insert(f.bytes.end(), 3, 0x5A);
    f.metaOffset = uint32_t(f.bytes.size());
    f.bytes.insert(f.bytes.end(), coded.compressionData.begin(), coded.compressionData.end());
    f.stream = CStream::createForMemory(f.bytes.data(), uint32_t(f.bytes.size()));
    return f;
}

std::vector<uint16_t> decode(codedFile_s& f, uint32_t w, uint32_t h, uint32_t bits, ByteOrder order) {
    CNikonCompressedUnpacker u(f.stream, f.dataOffset, {w, h}, makeGeomRect(0, 0, int32_t(w), int32_t(h)), bits,
                               f.metaOffset);
    u.setDataSize(f.dataSize);
    u.setByteOrder(order == ByteOrder::little ? kStreamLittleEndian : kStreamBigEndian);
    auto data = u.unpaddedSensorData();
    std::vector<uint16_t> out;
    for (uint32_t y = 0; y < h; ++y) out.insert(out.end(), data->row(y), data->row(y) + w);
    return out;
}

struct codingCase_s {
    const char* name;
    uint32_t bits;
    NefCoding coding;
    uint32_t width, height, splitRow;
    ByteOrder order;
};

class NikonCompressedTest : public ::testing::TestWithParam<codingCase_s> {};

TEST_P(NikonCompressedTest, CodedFilesDecodeToWhatTheyHold) {
    const codingCase_s& c = GetParam();
    nefCodingSpec_s spec;
    spec.bits = c.bits;
    spec.coding = c.coding;
    spec.splitRow = c.splitRow;
    if (c.coding == NefCoding::lossyType1) spec.curve = nikonLossyCurve(c.bits, 682);
    if (c.coding == NefCoding::lossyType2) spec.curve = nikonLossyCurve(c.bits, 256);
    // Noise over the whole range makes every difference length appear.
    const uint32_t range = c.coding == NefCoding::lossyType1 ? 683 : 1u << c.bits;
    std::vector<uint16_t> values = makeSamples(size_t(c.width) * c.height, c.bits, c.width * 31 + c.height, true);
    for (uint16_t& v : values) v = uint16_t(v % range);
    const nefCoded_s coded = encodeNikonCompressed(values, c.width, c.height, spec, c.order);
    codedFile_s f = place(coded);
    EXPECT_EQ(decode(f, c.width, c.height, c.bits, c.order), coded.samples);
    if (c.coding == NefCoding::lossless) {
        EXPECT_EQ(coded.samples, values);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, NikonCompressedTest,
    ::testing::Values(codingCase_s{"lossless12", 12, NefCoding::lossless, 23, 7, 0, ByteOrder::little},
                      codingCase_s{"lossless14", 14, NefCoding::lossless, 64, 5, 0, ByteOrder::big},
                      codingCase_s{"lossy12", 12, NefCoding::lossyType1, 17, 6, 0, ByteOrder::big},
                      codingCase_s{"lossy14", 14, NefCoding::lossyType1, 30, 4, 0, ByteOrder::little},
                      codingCase_s{"type2split12", 12, NefCoding::lossyType2, 41, 9, 4, ByteOrder::little},
                      codingCase_s{"type2split14", 14, NefCoding::lossyType2, 33, 8, 5, ByteOrder::big},
                      codingCase_s{"type2nosplit", 12, NefCoding::lossyType2, 16, 3, 0, ByteOrder::big},
                      codingCase_s{"type2wide", 12, NefCoding::lossyType2, 640, 6, 3, ByteOrder::little},
                      codingCase_s{"oneColumn", 14, NefCoding::lossless, 1, 6, 0, ByteOrder::little},
                      codingCase_s{"twoColumns", 12, NefCoding::lossless, 2, 5, 0, ByteOrder::big}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NikonCompressedData, AfterTheSplitLargeDifferencesLieInTheMiddleOfTheirDroppedBits) {
    // The second 12-bit table stores differences of length 9 without their three low bits: 257 from the
    // vertical predictor 0 decodes as 260 = 0b100000 << 3 | 4.
    nefCodingSpec_s spec;
    spec.bits = 12;
    spec.coding = NefCoding::lossyType2;
    spec.curve = nikonLossyCurve(12, 256);
    spec.splitRow = 1;
    spec.verticalPredictors[1][0] = 0;
    std::vector<uint16_t> values = {0, 0, 257, 0};
    nefCoded_s coded = encodeNikonCompressed(values, 2, 2, spec, ByteOrder::little);
    codedFile_s f = place(coded);
    const std::vector<uint16_t> out = decode(f, 2, 2, 12, ByteOrder::little);
    nikonCompressionData_s d = readNikonCompressionData(coded.compressionData.data(), coded.compressionData.size(),
                                                        false, 12);
    EXPECT_EQ(out[2], d.curve[260]);
}

TEST(NikonCompressedData, TheVersionChoosesTheTableAndTheCurve) {
    const std::vector<uint8_t> lossless = {0x46, 0x30, 1, 0, 2, 0, 3, 0, 4, 0, 0, 0};
    nikonCompressionData_s d = readNikonCompressionData(lossless.data(), lossless.size(), false, 14);
    EXPECT_TRUE(d.lossless);
    EXPECT_EQ(d.table, 5u);
    EXPECT_EQ(d.verticalPredictors[1][1], 4);
    EXPECT_EQ(d.curve[0x3FFF], 0x3FFF);
    // Type 1: the first entries from the file, the identity after them.
    const std::vector<uint8_t> type1 = {0x44, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 7, 0, 9, 0, 11};
    d = readNikonCompressionData(type1.data(), type1.size(), true, 12);
    EXPECT_EQ(d.table, 0u);
    EXPECT_EQ(d.curve[0], 7);
    EXPECT_EQ(d.curve[2], 11);
    EXPECT_EQ(d.curve[3], 3);
}

TEST(NikonCompressedData, BrokenDataRaise) {
    nefCodingSpec_s spec;
    spec.bits = 12;
    spec.coding = NefCoding::lossyType2;
    spec.curve = nikonLossyCurve(12, 256);
    spec.splitRow = 3;
    const std::vector<uint16_t> values = makeSamples(16 * 4, 12, 9, true);
    const nefCoded_s coded = encodeNikonCompressed(values, 16, 4, spec, ByteOrder::big);
    const std::vector<uint8_t>& meta = coded.compressionData;

    struct {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t bits;
    } cases[] = {
        {"unknown version", [&] { auto m = meta; m[0] = 0x45; return m; }(), 12},
        {"16 bits", meta, 16},
        {"split row past the bytes", std::vector<uint8_t>(meta.begin(), meta.begin() + 562), 12},
        {"curve past the bytes", std::vector<uint8_t>(meta.begin(), meta.begin() + 100), 12},
        {"type-1 curve past the bytes", [&] { auto m = meta; m[1] = 0x10; m.resize(40); return m; }(), 12},
        {"more points than entries", [&] { auto m = meta; m[1] = 0x10; m[10] = 0x50; return m; }(), 12},
        {"shorter than the header", std::vector<uint8_t>(meta.begin(), meta.begin() + 11), 12},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(throwsTelmora([&] { readNikonCompressionData(c.bytes.data(), c.bytes.size(), true, c.bits); }))
            << c.what;

    // A split row at or past the height, truncated data and missing compression data raise when decoding.
    nefCodingSpec_s late = spec;
    late.splitRow = 4;
    const nefCoded_s pastHeight = encodeNikonCompressed(values, 16, 4, late, ByteOrder::big);
    codedFile_s f = place(pastHeight);
    EXPECT_TRUE(throwsTelmora([&] { decode(f, 16, 4, 12, ByteOrder::big); }));
    codedFile_s cut = place(coded, coded.data.size() - 3);
    EXPECT_TRUE(throwsTelmora([&] { decode(cut, 16, 4, 12, ByteOrder::big); }));
    // The same decoder keeps failing: nothing half-decoded is kept.
    CNikonCompressedUnpacker u(cut.stream, cut.dataOffset, {16, 4}, makeGeomRect(0, 0, 16, 4), 12, cut.metaOffset);
    u.setDataSize(cut.dataSize);
    EXPECT_TRUE(throwsTelmora([&] { u.unpaddedSensorData(); }));
    EXPECT_TRUE(throwsTelmora([&] { u.unpaddedSensorData(); }));
    codedFile_s whole = place(coded);
    for (int64_t metaOffset : {int64_t(0), int64_t(whole.bytes.size()), int64_t(-4)}) {
        CNikonCompressedUnpacker v(whole.stream, whole.dataOffset, {16, 4}, makeGeomRect(0, 0, 16, 4), 12, metaOffset);
        v.setDataSize(whole.dataSize);
        EXPECT_TRUE(throwsTelmora([&] { v.unpaddedSensorData(); })) << metaOffset;
    }
}

TEST(NikonNRW, RowsOfLittleEndianWordsDecode) {
    for (uint32_t width : {8u, 16u, 20u, 13u}) {
        const uint32_t height = 3;
        const std::vector<uint16_t> samples = makeSamples(size_t(width) * height, 12, width, true);
        packed12Options_s options;
        options.wordSwapped = true;
        const std::vector<uint8_t> rows = packPacked12(samples, width, height, options);
        const CStreamRef s = CStream::createForMemory(rows.data(), uint32_t(rows.size()));
        CNikonNRWUnpacker u(s, 0, {width, height}, makeGeomRect(0, 0, int32_t(width), int32_t(height)));
        u.setDataSize(uint32_t(rows.size()));
        auto data = u.unpaddedSensorData();
        std::vector<uint16_t> out;
        for (uint32_t y = 0; y < height; ++y) out.insert(out.end(), data->row(y), data->row(y) + width);
        EXPECT_EQ(out, samples) << width;
    }
}

TEST(YCbCrRows, PairsShareTheirChroma) {
    // Two rows of three pixels: (Y0 Y1 Cb Cr)(Y2 - Cb Cr), the last unit half used.
    const std::vector<uint8_t> rows = {10, 11, 100, 200, 12, 0, 101, 201, 20, 21, 102, 202, 22, 99, 103, 203};
    const CStreamRef s = CStream::createForMemory(rows.data(), uint32_t(rows.size()));
    CUnpackedYCbCrUnpacker u(s, 0, {3, 2}, makeGeomRect(0, 0, 3, 2), 8);
    u.setSamplesPerPixel(3);
    u.setDataSize(uint32_t(rows.size()));
    auto data = u.unpaddedSensorData();
    const std::vector<uint16_t> row0(data->row(0), data->row(0) + 9), row1(data->row(1), data->row(1) + 9);
    EXPECT_EQ(row0, (std::vector<uint16_t>{10, 100, 200, 11, 100, 200, 12, 101, 201}));
    EXPECT_EQ(row1, (std::vector<uint16_t>{20, 102, 202, 21, 102, 202, 22, 103, 203}));

    // One sample per pixel, component bits other than 8 and short data are refused.
    CUnpackedYCbCrUnpacker single(s, 0, {3, 2}, makeGeomRect(0, 0, 3, 2), 8);
    single.setDataSize(uint32_t(rows.size()));
    EXPECT_TRUE(throwsTelmora([&] { single.unpaddedSensorData(); }));
    CUnpackedYCbCrUnpacker wide(s, 0, {3, 2}, makeGeomRect(0, 0, 3, 2), 10);
    wide.setSamplesPerPixel(3);
    wide.setDataSize(uint32_t(rows.size()));
    EXPECT_TRUE(throwsTelmora([&] { wide.unpaddedSensorData(); }));
    CUnpackedYCbCrUnpacker shortData(s, 0, {3, 3}, makeGeomRect(0, 0, 3, 3), 8);
    shortData.setSamplesPerPixel(3);
    shortData.setDataSize(uint32_t(rows.size()));
    EXPECT_TRUE(throwsTelmora([&] { shortData.unpaddedSensorData(); }));
}

}  // namespace
