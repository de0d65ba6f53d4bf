/*
 * Checks the store that keeps tag values by IFD path and the readers that turn a TIFF entry into
 * numbers or text. EntryFixture puts given bytes at offset 8 of a stream, and entry() builds
 * entries whose value field holds small values itself or is an offset into that stream. The value
 * field is taken as already in host order, while data behind an offset is read in the stream's
 * order. A type that a reader does not take gives no values; bad counts and offsets throw.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "parsing/CTIFFImageParser.h"
#include "parsing/TTagPathMap.h"
#include "parsing/TiffEntry.h"
#include "parsing/tests/ParserTestUtil.h"

using namespace telmora::rawkit;

TEST(TagPathMap, FirstSetWinsAndSetAtGrows) {
    TTagPathMap<uint32_t> scalars;
    scalars.set("IFD0", 1);
    // Ignored, as the path already has a value; setAt() below does overwrite an element.
    scalars.set("IFD0", 2);
    uint32_t v = 0;
    EXPECT_TRUE(scalars.get("IFD0", v));
    EXPECT_EQ(v, 1u);
    EXPECT_FALSE(scalars.get("IFD1", v));

    TTagPathMap<std::vector<uint32_t>> vectors;
    // The path is new: setAt() creates the vector and fills the gap before index 2 with zeros.
    vectors.setAt("IFD0", 2, 7u);
    std::vector<uint32_t> got;
    ASSERT_TRUE(vectors.get("IFD0", got));
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 0, 7}));
    vectors.setAt("IFD0", 0, 5u);
    vectors.get("IFD0", got);
    EXPECT_EQ(got, (std::vector<uint32_t>{5, 0, 7}));
    uint32_t e = 0;
    EXPECT_FALSE(vectors.getAt("IFD0", 3, e));
    EXPECT_TRUE(vectors.getAt("IFD0", 2, e));
    EXPECT_EQ(e, 7u);
    EXPECT_EQ(vectors.size("IFD0"), 3u);
    EXPECT_EQ(vectors.size("nowhere"), 0u);
}

namespace {

// A stream over a big-endian or little-endian file whose bytes at 8.. are given.
struct EntryFixture {
    std::vector<uint8_t> bytes;
    CStreamRef stream;
    EntryFixture(ByteOrder order, const std::vector<uint8_t>& tail) {
        bytes.assign(8 + tail.size(), 0);
        bytes[0] = bytes[1] = order == ByteOrder::little ? 'I' : 'M';
        if (!tail.empty()) std::memcpy(bytes.data() + 8, tail.data(), tail.size());
        stream = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
        stream->setByteOrder(order == ByteOrder::little ? kStreamLittleEndian : kStreamBigEndian);
    }
};

tiffEntry_s entry(uint16_t type, uint32_t count, uint32_t value) { return {1, type, count, value}; }

// Packs the two values as they lie in memory, a first. On a little-endian host shorts(16, 12) is
// 0x000C0010.
uint32_t shorts(uint16_t a, uint16_t b) {
    uint16_t h[2] = {a, b};
    uint32_t v;
    std::memcpy(&v, h, 4);
    return v;
}

}  // namespace

TEST(TiffEntryReaders, InlineAndOffsetRules) {
    CScopedAutoreleasePool pool;
    EntryFixture f(ByteOrder::big, {0, 0, 0, 1, 0, 0, 0, 3});  // a RATIONAL 1/3 at offset 8
    // SHORT count 2 holding 16 and 12.
    tiffEntry_s twoShorts = entry(kTIFFShort, 2, shorts(16, 12));
    EXPECT_EQ(readTIFFEntryUInt16s(twoShorts, f.stream), (std::vector<uint16_t>{16, 12}));
    EXPECT_EQ(readTIFFEntryDoubles(twoShorts, f.stream), (std::vector<double>{16.0, 12.0}));
    // RATIONAL 1/3.
    tiffEntry_s third = entry(kTIFFRational, 1, 8);
    EXPECT_EQ(readTIFFEntryUInt16s(third, f.stream), (std::vector<uint16_t>{0}));
    double d = 0;
    EXPECT_TRUE(readTIFFEntryDouble(third, d, f.stream));
    EXPECT_DOUBLE_EQ(d, 1.0 / 3.0);
    // Data offsets.
    EXPECT_TRUE(throwsTelmora([&] { tiffEntryDataOffset(entry(kTIFFShort, 1, 5)); }));
    EXPECT_EQ(tiffEntryDataOffset(entry(kTIFFLong, 1, 8)), 8u);
    // Four bytes hold shorts 0 and 1 or bytes 0 to 3, so 2 and 4 are the first indexes outside.
    EXPECT_TRUE(throwsTelmora([&] { tiffInlineShort(twoShorts, 2); }));
    EXPECT_TRUE(throwsTelmora([&] { tiffInlineByte(twoShorts, 4); }));
    // A denominator whose low 16 bits are 0 reads as 0.
    EntryFixture z(ByteOrder::little, {5, 0, 0, 0, 0, 0, 1, 0});
    // The denominator is 0x00010000, or 65536, whose low half is 0; the 0 returned stands in for a
    // division by zero.
    EXPECT_EQ(readTIFFEntryUInt16s(entry(kTIFFRational, 1, 8), z.stream), (std::vector<uint16_t>{0}));
}

TEST(TiffEntryReaders, GenericReadersGiveEveryInlineValueByType) {
    CScopedAutoreleasePool pool;
    EntryFixture f(ByteOrder::little, {});
    auto field = [](std::vector<uint8_t> b) {
        b.resize(4, 0);
        uint32_t v;
        std::memcpy(&v, b.data(), 4);
        return v;
    };
    float onePointFive = 1.5f;
    uint32_t floatBits;
    std::memcpy(&floatBits, &onePointFive, 4);
    // The two readers take different types: SBYTE and FLOAT give only doubles, ASCII and UNDEFINED
    // nothing at all. The 16-bit reader keeps the low half, so 70000 becomes 4464 and -5 becomes
    // 65531.
    struct Case {
        tiffEntry_s entry;
        std::vector<double> doubles;
        std::vector<uint16_t> shorts;
    } cases[] = {
        {entry(kTIFFShort, 2, shorts(16, 12)), {16, 12}, {16, 12}},
        {entry(kTIFFShort, 1, shorts(16, 12)), {16}, {16}},
        {entry(kTIFFSShort, 2, shorts(0xFFFF, 5)), {-1, 5}, {0xFFFF, 5}},
        {entry(kTIFFByte, 3, field({1, 2, 3})), {1, 2, 3}, {1, 2, 3}},
        {entry(kTIFFByte, 4, field({1, 2, 3, 4})), {1, 2, 3, 4}, {1, 2, 3, 4}},
        {entry(kTIFFSByte, 2, field({0xFE, 1})), {-2, 1}, {}},
        {entry(kTIFFLong, 1, 70000), {70000}, {70000 & 0xFFFF}},
        {entry(kTIFFSLong, 1, uint32_t(-5)), {-5}, {65531}},
        {entry(kTIFFFloat, 1, floatBits), {1.5}, {}},
        {entry(kTIFFAscii, 3, field({'a', 'b', 0})), {}, {}},
        {entry(kTIFFUndefined, 4, field({1, 2, 3, 4})), {}, {}},
        // No values: nothing, whatever the field holds.
        {entry(kTIFFShort, 0, shorts(16, 12)), {}, {}},
        {entry(kTIFFRational, 0, 8), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.entry.type) + " x " + std::to_string(c.entry.count));
        EXPECT_EQ(readTIFFEntryDoubles(c.entry, f.stream), c.doubles);
        EXPECT_EQ(readTIFFEntryUInt16s(c.entry, f.stream), c.shorts);
    }
}

TEST(TiffEntryReaders, CountLimitOfGenericReaders) {
    CScopedAutoreleasePool pool;
    std::vector<uint8_t> data(9999 * 8, 0);
    for (size_t i = 0; i < 9999; ++i) data[i * 8 + 4] = 1;  // n/1 little-endian
    // The stream is 8 + 9999 * 8 = 80000 bytes long. Read from 8, 9999 values end exactly at its
    // end; read from 16 they would end at 80008.
    EntryFixture f(ByteOrder::little, data);
    EXPECT_EQ(readTIFFEntryDoubles(entry(kTIFFRational, 9999, 8), f.stream).size(), 9999u);
    EXPECT_TRUE(throwsTelmora([&] { readTIFFEntryDoubles(entry(kTIFFRational, 10000, 8), f.stream); }));
    // A count that would need gigabytes throws before anything is allocated.
    EXPECT_TRUE(throwsTelmora([&] { readTIFFEntryUInt16s(entry(kTIFFShort, 0xFFFFFFFF, 8), f.stream); }));
    // Values that would lie past the end of the stream throw.
    EXPECT_TRUE(throwsTelmora([&] { readTIFFEntryDoubles(entry(kTIFFDouble, 9999, 16), f.stream); }));
}

TEST(TiffEntryReaders, MemberReaders) {
    CScopedAutoreleasePool pool;
    TParsed<CTIFFImageParser> p(CTiffFile().bytes());
    // parse() is not run here, so the order is set by hand.
    p->stream()->setByteOrder(kStreamLittleEndian);
    std::vector<uint32_t> u32;
    ASSERT_TRUE(p->readUInt32Array(entry(kTIFFLong, 1, 1234), u32, 10));
    EXPECT_EQ(u32, (std::vector<uint32_t>{1234}));
    // A count of 0 is read as one inline value, unlike in the generic readers, which then give
    // nothing.
    ASSERT_TRUE(p->readUInt32Array(entry(kTIFFLong, 0, 99), u32, 10));
    EXPECT_EQ(u32, (std::vector<uint32_t>{99}));
    EXPECT_TRUE(throwsTelmora([&] { p->readUInt32Array(entry(kTIFFLong, 10, 8), u32, 10); }));
    EXPECT_FALSE(p->readUInt32Array(entry(kTIFFByte, 1, 1), u32, 10));

    std::string text;
    // The count of 4 includes the closing zero, which is not part of the text.
    ASSERT_TRUE(p->readASCIIString(entry(kTIFFAscii, 4, 'A' | 'b' << 8 | 'c' << 16), text, false));
    EXPECT_EQ(text, "Abc");
    // The count ends the text here: d lies in the field but past the 3 characters.
    ASSERT_TRUE(p->readASCIIString(entry(kTIFFAscii, 3, 'A' | 'b' << 8 | 'c' << 16 | 'd' << 24), text, false));
    EXPECT_EQ(text, "Abc");
}

TEST(TiffEntryReaders, RationalAsFloat) {
    CScopedAutoreleasePool pool;
    CTiffFile f(ByteOrder::big);
    f.addIfd()->rationals(tag::ExposureTime, {{1, 3}});
    TParsed<CTIFFImageParser> p(f.bytes());
    p.parse();
    double v = 0;
    ASSERT_TRUE(p->exposureTimes.get("IFD0", v));
    // The quotient is formed in float and then widened, so it differs from 1.0 / 3.0, and
    // readTIFFEntryDouble() gives the more exact value.
    EXPECT_EQ(v, double(1.0f / 3.0f));
}
