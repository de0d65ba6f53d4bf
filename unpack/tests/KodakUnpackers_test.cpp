#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/rawkit/SensorLayouts.h"
#include "unpack/CKodakCompressedUnpacker.h"
#include "unpack/CKodakUncompressedUnpacker.h"
#include "unpack/tests/UnpackTestUtil.h"

namespace {

using telmora::rawkit::encodeKodakDifferences;

// The data behind a few bytes of something else, with bytes after them that a decoder must not use.
struct kodakFile_s {
    std::vector<uint8_t> bytes;
    uint32_t size;
    CStreamRef stream;
    explicit kodakFile_s(const std::vector<uint8_t>& data) : size(uint32_t(data.size())) {
        bytes.assign(5, 0xA5);
        bytes.insert(bytes.end(), data.begin(), data.end());
        bytes.insert(bytes.end(), 600, 0xCC);
        stream = CStream::createForMemory(bytes.data(), uint32_t(bytes.size()));
    }
};

template <typename U>
std::shared_ptr<U> kodak(const kodakFile_s& f, uint32_t w, uint32_t h, std::vector<uint16_t> curve = {},
                         uint32_t size = 0) {
    auto u = std::make_shared<U>(f.stream, 5, unpackSize_s{w, h}, makeGeomRect(0, 0, int32_t(w), int32_t(h)));
    u->setDataSize(size ? size : f.size);
    u->setByteOrder(kStreamBigEndian);
    if (!curve.empty()) u->setLinearizationTable(curve);
    return u;
}

std::vector<uint16_t> decoded(CUnpacker& u) {
    auto data = u.unpaddedSensorData();
    std::vector<uint16_t> out;
    for (uint32_t y = 0; y < data->height(); ++y) out.insert(out.end(), data->row(y), data->row(y) + data->width());
    return out;
}

TEST(KodakCompressed, RandomRowsRoundTrip) {
    for (uint32_t w : {4u, 8u, 256u, 260u, 600u, 1000u})
        for (uint32_t h : {1u, 3u}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            const auto samples = makeSamples(size_t(w) * h, 12, w + h, true);
            const kodakFile_s f(encodeKodakDifferences(samples, w, h));
            EXPECT_EQ(decoded(*kodak<CKodakCompressedUnpacker>(f, w, h)), samples);
        }
}

// A row of 600 samples is three blocks of 256, 256 and 88 samples. With every length nibble 0 a block
// reads no difference bits, only the fill up to a multiple of four bytes (none for 128 or 44 length
// bytes), and gives lookup[0] everywhere.
TEST(KodakCompressed, ZeroNibblesInBlocksOf256And88) {
    const kodakFile_s f(std::vector<uint8_t>(2 * (128 + 128 + 44), 0));
    EXPECT_EQ(decoded(*kodak<CKodakCompressedUnpacker>(f, 600, 2, {77, 1, 2})), std::vector<uint16_t>(1200, 77));
    // One byte less than the two rows take: the block that runs past the data raises.
    EXPECT_TRUE(throwsTelmora([&] { decoded(*kodak<CKodakCompressedUnpacker>(f, 600, 2, {}, f.size - 1)); }));
    // Three length bytes fill to four: one byte per block of six samples.
    const kodakFile_s six(std::vector<uint8_t>(8, 0));
    EXPECT_EQ(decoded(*kodak<CKodakCompressedUnpacker>(six, 6, 2)), std::vector<uint16_t>(12, 0));
    EXPECT_TRUE(throwsTelmora([&] { decoded(*kodak<CKodakCompressedUnpacker>(six, 6, 2, {}, 7)); }));
}

// Lengths 3 with the bits 011 give 3 - 7 = -4; with 100 they give 4.
TEST(KodakCompressed, ShortLengthsWithALowTopBitAreNegative) {
    struct {
        uint8_t bits;
        uint16_t expected;
    } cases[] = {{0x03, 4092}, {0x04, 4}, {0x07, 7}, {0x00, 4089}};
    for (const auto& c : cases) {
        // One pair: lengths 3 and 0; three further bytes, the first word (00, bits) used from its low bit.
        const kodakFile_s f({0x03, 0x00, c.bits, 0x00});
        EXPECT_EQ(decoded(*kodak<CKodakCompressedUnpacker>(f, 2, 1)), (std::vector<uint16_t>{c.expected, 0}))
            << int(c.bits);
    }
}

// Every length 12: 128 length bytes and 384 bytes of differences, 512 bytes in all, read inside the data.
TEST(KodakCompressed, AllTwelveBitBlockOf512Bytes) {
    std::vector<uint16_t> samples(256);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 2) % 2 ? 0 : (i % 2 ? 3000 : 4000);
    const std::vector<uint8_t> data = encodeKodakDifferences(samples, 256, 1);
    ASSERT_EQ(data.size(), 512u);
    EXPECT_EQ(data[0], 0xCC);
    const kodakFile_s f(data);
    EXPECT_EQ(decoded(*kodak<CKodakCompressedUnpacker>(f, 256, 1)), samples);
    EXPECT_TRUE(throwsTelmora([&] { decoded(*kodak<CKodakCompressedUnpacker>(f, 256, 1, {}, 511)); }));
}

// A length nibble of 13 makes the whole block packed twelve-bit samples; the other blocks of the row stay
// difference-coded.
TEST(KodakCompressed, NibbleThirteenSwitchesTheBlockToPackedSamples) {
    for (uint32_t w : {600u, 8u, 12u}) {
        SCOPED_TRACE(w);
        auto samples = makeSamples(size_t(w) * 2, 12, w, true);
        const uint32_t blocksPerRow = (w + 255) / 256;
        // A packed block's first length nibble is its first sample's high nibble: 13.
        samples[0] = 0xD12;
        samples[w + 256 * (blocksPerRow - 1)] = 0xDAB;
        const std::vector<uint8_t> data = encodeKodakDifferences(samples, w, 2, {0, blocksPerRow + blocksPerRow - 1});
        const kodakFile_s f(data);
        EXPECT_EQ(decoded(*kodak<CKodakCompressedUnpacker>(f, w, 2)), samples);
    }
}

// The coding works in pairs: an odd width is refused before anything is decoded.
TEST(KodakCompressed, OddWidthsAreRefused) {
    const kodakFile_s f(std::vector<uint8_t>(64, 0));
    for (uint32_t w : {1u, 3u, 257u}) {
        auto u = kodak<CKodakCompressedUnpacker>(f, w, 1);
        EXPECT_TRUE(throwsTelmora([&] { u->unpaddedSensorData(); })) << w;
    }
}

// A truncated stream raises, also where the data size claims more than the stream holds; nothing is kept.
TEST(KodakCompressed, TruncatedDataRaise) {
    const auto samples = makeSamples(600 * 4, 12, 9, true);
    const std::vector<uint8_t> data = encodeKodakDifferences(samples, 600, 4);
    for (size_t cut : {size_t(1), data.size() / 2, data.size() - 1}) {
        const kodakFile_s f(std::vector<uint8_t>(data.begin(), data.end() - long(cut)));
        auto u = kodak<CKodakCompressedUnpacker>(f, 600, 4);
        EXPECT_TRUE(throwsTelmora([&] { u->unpaddedSensorData(); })) << cut;
        EXPECT_TRUE(throwsTelmora([&] { u->unpaddedSensorData(); })) << cut;
    }
    // Only the data's own stream: a data size past the stream's end is clamped, and the decoder still raises.
    std::vector<uint8_t> alone(data.begin(), data.end() - 10);
    auto stream = CStream::createForMemory(alone.data(), uint32_t(alone.size()));
    auto u = std::make_shared<CKodakCompressedUnpacker>(stream, 0, unpackSize_s{600, 4}, makeGeomRect(0, 0, 600, 4));
    u->setDataSize(uint32_t(data.size()));
    EXPECT_TRUE(throwsTelmora([&] { u->unpaddedSensorData(); }));
}

TEST(KodakUncompressed, BytesThroughTheCurve) {
    const std::vector<uint8_t> data = {0, 1, 2, 3, 200, 255, 1, 0};
    const kodakFile_s f(data);
    EXPECT_EQ(decoded(*kodak<CKodakUncompressedUnpacker>(f, 4, 2)), (std::vector<uint16_t>{0, 1, 2, 3, 200, 255, 1, 0}));
    // The curve's first values replace the first entries; its last fills the rest.
    EXPECT_EQ(decoded(*kodak<CKodakUncompressedUnpacker>(f, 4, 2, {10, 20, 30})),
              (std::vector<uint16_t>{10, 20, 30, 30, 30, 30, 20, 10}));
    EXPECT_EQ(decoded(*kodak<CKodakUncompressedUnpacker>(f, 3, 1, {}, 3)), (std::vector<uint16_t>{0, 1, 2}));
    // Fewer bytes than samples.
    auto u = kodak<CKodakUncompressedUnpacker>(f, 4, 2, {}, 7);
    EXPECT_TRUE(throwsTelmora([&] { u->unpaddedSensorData(); }));
}

}  // namespace

// Packed blocks are six 16-bit words per eight samples in the data's byte order; the difference bits do
// not depend on it.
TEST(KodakCompressed, PackedWordsFollowTheDataByteOrder) {
    const uint32_t w = 600;
    auto samples = makeSamples(size_t(w) * 2, 12, w, true);
    samples[256] = 0xE34;
    samples[w + 512] = 0xD07;
    for (const auto order : {telmora::rawkit::ByteOrder::little, telmora::rawkit::ByteOrder::big}) {
        SCOPED_TRACE(order == telmora::rawkit::ByteOrder::little ? "little" : "big");
        const std::vector<uint8_t> data = encodeKodakDifferences(samples, w, 2, {1, 5}, order);
        const kodakFile_s f(data);
        auto u = kodak<CKodakCompressedUnpacker>(f, w, 2);
        u->setByteOrder(order == telmora::rawkit::ByteOrder::little ? kStreamLittleEndian : kStreamBigEndian);
        EXPECT_EQ(decoded(*u), samples);
        auto other = kodak<CKodakCompressedUnpacker>(f, w, 2);
        other->setByteOrder(order == telmora::rawkit::ByteOrder::little ? kStreamBigEndian : kStreamLittleEndian);
        EXPECT_NE(decoded(*other), samples) << "the packed blocks read in the other order";
    }
}
