// Limits and hostile structures of the TIFF walk.
#include <gtest/gtest.h>

#include <cstring>

#include "parsing/CTIFFImageParser.h"
#include "parsing/tests/ParserTestUtil.h"

using namespace telmora::rawkit;
using Parsed = TParsed<CTIFFImageParser>;

namespace {
void put16le(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
}
void put32le(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
// A little-endian file of size bytes whose first IFD, at ifdOffset, holds ImageWidth = 77.
std::vector<uint8_t> fileWithIfdAt(uint32_t size, uint32_t ifdOffset) {
    std::vector<uint8_t> b(size, 0);
    b[0] = b[1] = 'I';
    put16le(b, 2, 42);
    put32le(b, 4, ifdOffset);
    // One entry of 12 bytes follows the count: tag, type, count and value at +2, +4, +6 and +10.
    // The next-IFD offset at +14 stays zero and ends the chain.
    put16le(b, ifdOffset, 1);
    put16le(b, ifdOffset + 2, tag::ImageWidth);
    put16le(b, ifdOffset + 4, kLong);
    put32le(b, ifdOffset + 6, 1);
    put32le(b, ifdOffset + 10, 77);
    return b;
}
}  // namespace

TEST(TiffHostile, NotATiffHeaderGivesAnEmptyParser) {
    CScopedAutoreleasePool pool;
    // The first has an unknown byte order mark, the second the magic 43. Neither makes parse()
    // throw.
    for (auto bytes : {std::vector<uint8_t>{'X', 'Y', 42, 0, 8, 0, 0, 0}, std::vector<uint8_t>{'I', 'I', 43, 0, 8, 0, 0, 0}}) {
        Parsed p(bytes);
        p.parse();
        EXPECT_EQ(p->make(), "");
        EXPECT_TRUE(p->imageWidths.empty());
    }
}

TEST(TiffHostile, MagicOfTheFormatIsAccepted) {
    // The magic a format returns is accepted besides 42, not in its place: the same class reads
    // the standard file at the end.
    struct Magic55 : CTIFFImageParser {
        using CTIFFImageParser::CTIFFImageParser;
        uint16_t tiffMagic() override { return 55; }
    };
    CScopedAutoreleasePool pool;
    CTiffFile f(ByteOrder::little, 55);
    f.addIfd()->longValue(tag::ImageWidth, 5);
    TParsed<Magic55> odd(f.bytes());
    odd.parse();
    EXPECT_EQ(odd->imageSizeForPath("IFD0"), 0u);  // no ImageLength, but the IFD was read:
    uint32_t w = 0;
    EXPECT_TRUE(odd->imageWidths.get("IFD0", w));
    Parsed plain(f.bytes());
    plain.parse();
    EXPECT_TRUE(plain->imageWidths.empty());
    CTiffFile g(ByteOrder::little, 42);
    g.addIfd()->longValue(tag::ImageWidth, 5);
    TParsed<Magic55> standard(g.bytes());
    standard.parse();
    EXPECT_TRUE(standard->imageWidths.get("IFD0", w));
}

TEST(TiffHostile, SelfLoopingChainIsReadTwentyTimes) {
    CScopedAutoreleasePool pool;
    CTiffFile f;
    // 8 is the offset of this very IFD, so the chain never ends by itself.
    f.addIfd()->longValue(tag::ImageWidth, 9).nextOffset(8);
    Parsed p(f.bytes());
    p.parse();
    // Each pass is stored under a new path, IFD0 to IFD19, so the limit of 20 is what stops the
    // walk.
    EXPECT_EQ(p->imageWidths.values().size(), 20u);
    uint32_t w;
    EXPECT_TRUE(p->imageWidths.get("IFD19", w));
    EXPECT_FALSE(p->imageWidths.get("IFD20", w));
}

TEST(TiffHostile, PreviewWalkStopsBeforeTheTail) {
    CScopedAutoreleasePool pool;
    uint32_t w;
    // In a preview walk an IFD at 610 of 1000 bytes, with 390 left, is passed over, while one at
    // 609, with 391 left, is still read. The full walk reads it at 610 too.
    Parsed late(fileWithIfdAt(1000, 610), true);
    late.parse();
    EXPECT_FALSE(late->imageWidths.get("IFD0", w));
    Parsed early(fileWithIfdAt(1000, 609), true);
    early.parse();
    EXPECT_TRUE(early->imageWidths.get("IFD0", w));
    Parsed full(fileWithIfdAt(1000, 610), false);
    full.parse();
    EXPECT_TRUE(full->imageWidths.get("IFD0", w));
}

TEST(TiffHostile, IfdOfMoreThan512EntriesContributesNothing) {
    CScopedAutoreleasePool pool;
    CTiffFile f;
    auto ifd = f.addIfd();
    ifd->addRaw(0, 0, 0, 0);  // first entry: its first four bytes read as a next-IFD offset of 0
    // 513 entries in all, one more than is allowed; the second file stays at exactly 512.
    for (int i = 0; i < 512; ++i) ifd->addRaw(tag::ImageWidth, kLong, 1, 100);
    Parsed p(f.bytes());
    p.parse();
    EXPECT_TRUE(p->imageWidths.empty());

    CTiffFile g;
    auto ok = g.addIfd();
    // The values run from 100 to 611 under one tag, which shows which duplicate is kept.
    for (int i = 0; i < 512; ++i) ok->addRaw(tag::ImageWidth, kLong, 1, 100 + i);
    Parsed q(g.bytes());
    q.parse();
    uint32_t w = 0;
    ASSERT_TRUE(q->imageWidths.get("IFD0", w));
    EXPECT_EQ(w, 100u);  // the first of the duplicates stays
}

TEST(TiffHostile, SubIFDsPointingBackAtTheirParentEndQuickly) {
    CScopedAutoreleasePool pool;
    CTiffFile f;
    auto ifd = f.addIfd();
    ifd->longValue(tag::ImageWidth, 3);
    // Ten offsets of 8, each leading back to IFD0. Every level would multiply the work by ten, so
    // depth alone is too weak a bound and the whole walk is counted against kMaxIFDsPerWalk.
    std::vector<uint8_t> tenTimesEight;
    for (int i = 0; i < 10; ++i) tenTimesEight.insert(tenTimesEight.end(), {8, 0, 0, 0});
    ifd->addRawData(tag::SubIFDs, kLong, 10, tenTimesEight);
    Parsed p(f.bytes());
    p.parse();
    uint32_t w;
    EXPECT_TRUE(p->imageWidths.get("IFD0:SUBIFD0", w));
    EXPECT_TRUE(p->imageWidths.get("IFD0:SUBIFD0:SUBIFD0", w));
    EXPECT_LE(p->imageWidths.values().size(), CTIFFImageParser::kMaxIFDsPerWalk);
}

TEST(TiffHostile, PathDepthIsBounded) {
    CScopedAutoreleasePool pool;
    CTiffFile f;
    auto ifd = f.addIfd();
    ifd->longValue(tag::ImageWidth, 3);
    ifd->addRaw(tag::SubIFDs, kLong, 1, 8);  // one SubIFD: IFD0 itself
    Parsed p(f.bytes());
    p.parse();
    uint32_t w;
    std::string path = "IFD0";
    // IFD0 and nine sub-IFDs make ten path parts, the deepest that is read; the eleventh is
    // refused without a throw.
    for (int i = 0; i < 9; ++i) path += ":SUBIFD0";
    EXPECT_TRUE(p->imageWidths.get(path, w));
    EXPECT_FALSE(p->imageWidths.get(path + ":SUBIFD0", w));
}

TEST(TiffHostile, TruncatedIfdIsRefused) {
    CScopedAutoreleasePool pool;
    CTiffFile f;
    f.addIfd()->longValue(tag::ImageWidth, 11).longValue(tag::ImageLength, 22);
    auto bytes = f.bytes();
    bytes.resize(8 + 2 + 12 + 6);  // the second entry is cut in half
    Parsed p(bytes);
    EXPECT_TRUE(throwsTelmora([&] { p.parse(); }));  // the next-IFD offset is missing
    // The first entry is intact, yet its 11 is not stored: the IFD fails before its values are
    // taken over.
    EXPECT_TRUE(p->imageWidths.empty());
    EXPECT_TRUE(p->imageLengths.empty());
}

TEST(TiffHostile, ValuesPastTheEndAndHugeCountsThrow) {
    struct Case {
        const char* name;
        uint16_t tag, type;
        uint32_t count, value;
    };
    // Each entry promises more than the tiny file holds. 100 LONGs take 400 bytes: from 0x7FFFFF00
    // they end at 0x80000090, beyond 31 bits, and from 0xFFFFFF00 the end wraps in 32 bits to
    // 0x90, which would look like a small valid offset.
    const Case cases[] = {
        {"strip offsets past the end", tag::StripOffsets, kLong, 100, 0x7FFFFF00},
        {"strip offsets beyond 2^31", tag::StripOffsets, kLong, 100, 0xFFFFFF00},
        {"bits per sample count of 4 G", tag::BitsPerSample, kShort, 0xFFFFFFFF, 16},
        {"strip count above 32000", tag::StripByteCounts, kLong, 32000, 16},
        {"tile offsets count above 2000", tag::TileOffsets, kLong, 2000, 16},
        {"Exif IFD past the end", tag::ExifIFD, kLong, 1, 0x10000},
        {"Make of 2000 characters", tag::Make, kAscii, 2000, 16},
        {"white levels far away", tag::WhiteLevel, kLong, 3, 0x40000000},
    };
    for (const Case& c : cases) {
        CScopedAutoreleasePool pool;
        CTiffFile f;
        f.addIfd()->addRaw(c.tag, c.type, c.count, c.value);
        Parsed p(f.bytes());
        EXPECT_TRUE(throwsTelmora([&] { p.parse(); })) << c.name;
    }
}

TEST(TiffHostile, ChainOffsetPastTheEndThrows) {
    CScopedAutoreleasePool pool;
    CTiffFile f;
    f.addIfd()->longValue(tag::ImageWidth, 1).nextOffset(0x100000);
    Parsed p(f.bytes());
    EXPECT_TRUE(throwsTelmora([&] { p.parse(); }));
    uint32_t v;
    // Unlike with the truncated IFD, the values of IFD0 are kept, because the throw comes only at
    // the next IFD.
    EXPECT_TRUE(p->imageWidths.get("IFD0", v));
}

TEST(TiffHostile, BaseOffsetIsAddedAndChecked) {
    CScopedAutoreleasePool pool;
    CTiffFile f;
    f.addIfd()->stripImage(2, 2, {8}, 1, 32803, {1, 2, 3, 4}, 2).longValue(tag::JPEGInterchangeFormat, 0x7FFFFFF0);
    auto tiff = f.bytes();
    std::vector<uint8_t> bytes(100, 0);
    // The TIFF starts at 100 in the larger file, while the offsets inside it count from its own
    // start.
    bytes.insert(bytes.end(), tiff.begin(), tiff.end());
    Parsed p(bytes);
    p->stream()->setBaseOffset(100u);
    EXPECT_TRUE(throwsTelmora([&] { p.parse(); }));  // 0x7FFFFFF0 + 100 leaves the 31-bit range
    std::vector<uint32_t> strips;
    // StripOffsets comes before the JPEG offset in the IFD, so it is already stored when that one
    // throws.
    ASSERT_TRUE(p->stripOffsets.get("IFD0", strips));
    EXPECT_EQ(bytes[strips[0]], 1);  // absolute offset into the containing file
}

TEST(TiffHostile, RepeatedArrayTagsAreNotReadAgain) {
    CScopedAutoreleasePool pool;
    CTiffFile f;
    auto ifd = f.addIfd();
    ifd->longs(tag::StripOffsets, {10, 20});
    // The same offset makes parse() throw in ValuesPastTheEndAndHugeCountsThrow, so no throw here
    // means that the repeat was skipped before its data was looked up.
    ifd->addRaw(tag::StripOffsets, kLong, 31999, 0x7FFFFF00);  // would run far past the end
    Parsed p(f.bytes());
    EXPECT_FALSE(throwsTelmora([&] { p.parse(); }));
    std::vector<uint32_t> v;
    ASSERT_TRUE(p->stripOffsets.get("IFD0", v));
    EXPECT_EQ(v, (std::vector<uint32_t>{10, 20}));
}
