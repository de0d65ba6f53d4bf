/*
 * Checks how CTIFFImageParser finds embedded previews, chooses one for a wanted size and reads its
 * pixels. Tests build thumbnails directly or write a small TIFF, parse it and then ask for a
 * preview by size or by IFD path. A thumbnail carries size, orientation, offsets and lengths but
 * no pixels, so reading needs the stream those offsets refer to. Previews whose data cannot fit
 * the file or the image are left out, so another preview can take their place.
 */
#include <gtest/gtest.h>

#include "parsing/CEmbeddedThumbnail.h"
#include "parsing/CTIFFImageParser.h"
#include "parsing/tests/ParserTestUtil.h"
#include "tiles/CImageBlockSet.h"

using namespace telmora::rawkit;
using Parsed = TParsed<CTIFFImageParser>;

namespace {
std::shared_ptr<CEmbeddedThumbnail> jpeg(uint32_t w, uint32_t h, uint32_t orientation = 0) {
    return std::make_shared<CEmbeddedJPEGThumbnail>(packPair(w, h), orientation, 0, 1);
}
}  // namespace

TEST(Previews, ChoiceBySize) {
    CScopedAutoreleasePool pool;
    Parsed p(CTiffFile().bytes());
    auto small = jpeg(160, 120), large = jpeg(1616, 1080);
    EXPECT_EQ(p->chooseThumbnail({small, large}, 160), small);
    EXPECT_EQ(p->chooseThumbnail({small, large}, 161), large);
    auto tall = jpeg(200, 300), wide = jpeg(300, 200);
    // Pixel count and longer side are equal, so the first in the list is taken, whether the wanted
    // size is out of reach or easily met.
    EXPECT_EQ(p->chooseThumbnail({tall, wide}, 2000), tall);
    EXPECT_EQ(p->chooseThumbnail({tall, wide}, 100), tall);
    EXPECT_EQ(p->chooseThumbnail({}, 100), nullptr);
    // One null entry makes the result null, even next to a usable preview.
    EXPECT_EQ(p->chooseThumbnail({small, nullptr}, 100), nullptr);
    auto rotated = jpeg(640, 480, 6), plain = jpeg(640, 480, 0);
    auto pick = p->chooseThumbnail({rotated, plain}, 1000);
    // Of two equal sizes the one without an orientation is chosen, although it comes second. It
    // then takes on the 6 of the other, so choosing changes the thumbnail object.
    EXPECT_EQ(pick, plain);
    EXPECT_EQ(pick->orientation(), 6u);
}

TEST(Previews, JpegFrameHeaderGivesTheSize) {
    struct Case {
        uint16_t marker;
        int lengthDelta;
        bool found;
    };
    // 0xFFC0 starts a baseline frame and 0xFFC2 a progressive one, which is not accepted as a
    // preview.
    const Case cases[] = {{0xFFC0, 0, true}, {0xFFC2, 0, false}, {0xFFC0, 1, false}};
    for (const Case& c : cases) {
        CScopedAutoreleasePool pool;
        CTiffFile f;
        f.addIfd()->ascii(tag::Make, "M");
        auto j = jpegHeaderOnly(160, 120, c.marker);
        f.addIfd()->dataBlocks(tag::JPEGInterchangeFormat, tag::JPEGInterchangeFormatLength, {j});
        // The JPEG is the last thing in the file, so a length one byte longer already runs past
        // the end.
        f.ifd(1)->longValue(tag::JPEGInterchangeFormatLength, uint32_t(j.size() + c.lengthDelta));
        Parsed p(f.bytes());
        p.parse();
        auto t = p->embeddedThumbnail(1000);
        ASSERT_EQ(t != nullptr, c.found) << std::hex << c.marker << " delta " << c.lengthDelta;
        if (!t) continue;
        EXPECT_EQ(t->width(), 160u);
        EXPECT_EQ(t->height(), 120u);
        EXPECT_EQ(t->dataLength(), j.size());
        EXPECT_EQ(p->stream()->size().value(), t->dataOffset() + t->dataLength());  // ends exactly at the end
    }
}

TEST(Previews, RealJpegInAStripAndOrientationFromIfd0) {
    CScopedAutoreleasePool pool;
    CTiffFile f(ByteOrder::big);
    auto big = encodeJpeg(rgbGradient(64, 48), 64, 48);
    auto small = solidJpeg(16, 12);
    f.addIfd()->stripImage(64, 48, {8, 8, 8}, 6, 6, big, 48).shortValue(tag::Orientation, 6);
    f.addIfd()->dataBlocks(tag::JPEGInterchangeFormat, tag::JPEGInterchangeFormatLength, {small});
    Parsed p(f.bytes());
    p.parse();
    auto largest = p->embeddedThumbnail(1000);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->packedSize(), packPair(64, 48));
    EXPECT_EQ(largest->orientation(), 6u);
    // Neither preview reaches 160, yet this request gives the smaller one and 1000 the larger, so
    // the wanted size decides even when both are too small.
    auto smallest = p->embeddedThumbnail(160);
    ASSERT_TRUE(smallest);
    EXPECT_EQ(smallest->packedSize(), packPair(16, 12));
    // IFD1 sets no orientation; the 6 comes from IFD0.
    EXPECT_EQ(smallest->orientation(), 6u);
    EXPECT_EQ(p->stream()->size().value(), smallest->dataOffset() + smallest->dataLength());
}

TEST(Previews, RangeDescription) {
    bk::AutoreleasePool valuePool;
    CScopedAutoreleasePool pool;
    CEmbeddedJPEGThumbnail t(packPair(1, 1), 0, 1234, 5678);
    ASSERT_NE(t.rangeDescription(), nullptr);
    EXPECT_EQ(t.rangeDescription()->description(), "{1234, 5678}");
    // An offset of 2^32 no longer fits 32 bits. The constructor takes it, and the throw comes only
    // when the range is used.
    CEmbeddedJPEGThumbnail far(packPair(1, 1), 0, 0x100000000ull, 1);
    EXPECT_TRUE(throwsTelmora([&] { far.rangeDescription(); }));
    EXPECT_TRUE(throwsTelmora([&] { far.readPixels(nullptr, nullptr); }));
}

TEST(Previews, StripPreviewMustMatchItsSize) {
    struct Case {
        std::vector<uint32_t> counts;
        bool reads;
    };
    // 160 x 120 x 3 is 57600 bytes. One strip or three of 19200 match it; 57601 is too long and 3
    // * 19000 = 57000 too short.
    const Case cases[] = {{{57600}, true}, {{57601}, false}, {{19200, 19200, 19200}, true}, {{19000, 19000, 19000}, false}};
    std::vector<uint8_t> data(60000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    CStreamRef s = CStream::createForMemory(data.data(), safeuint32(uint64_t(data.size())));
    for (const Case& c : cases) {
        std::vector<uint32_t> offsets;
        uint32_t at = 0;
        for (uint32_t n : c.counts) {
            offsets.push_back(at);
            at += n;
        }
        CEmbeddedTIFFThumbnail t(packPair(160, 120), 1, offsets, c.counts);
        std::vector<uint8_t> pixels(160 * 120 * 3);
        bool threw = throwsTelmora([&] { t.readPixels(s, pixels.data()); });
        EXPECT_EQ(!threw, c.reads) << c.counts.size() << " strips of " << c.counts[0];
        if (!threw) {
            EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), data.begin()));
        }
    }
}

TEST(Previews, ShortSingleStripLeavesNoStaleBytes) {
    std::vector<uint8_t> data(1000, 9);
    CStreamRef s = CStream::createForMemory(data.data(), safeuint32(uint64_t(data.size())));
    CEmbeddedTIFFThumbnail t(packPair(10, 10), 1, {0}, {100});
    // The strip fills 100 of 10 x 10 x 3 = 300 bytes. The 0xAA shows whether the other 200 are
    // cleared or left as they were. Unlike several strips that fall short, a single one is
    // accepted.
    std::vector<uint8_t> pixels(300, 0xAA);
    t.readPixels(s, pixels.data());
    EXPECT_EQ(pixels[99], 9);
    EXPECT_EQ(std::count(pixels.begin() + 100, pixels.end(), 0), 200);
}

TEST(Previews, UncompressedRgbStripsFromTheFile) {
    CScopedAutoreleasePool pool;
    CTiffFile f;
    auto rgb = rgbGradient(20, 10);
    f.addIfd()->stripImage(20, 10, {8, 8, 8}, 1, 2, rgb, 4);
    Parsed p(f.bytes());
    p.parse();
    auto t = std::dynamic_pointer_cast<CEmbeddedTIFFThumbnail>(p->thumbnailForIFD("IFD0"));
    ASSERT_TRUE(t);
    // 10 rows at 4 a strip make strips of 4, 4 and 2 rows, so the last is only 120 bytes long.
    EXPECT_EQ(t->stripCount(), 3u);
    std::vector<uint8_t> pixels(rgb.size());
    t->readPixels(p->stream(), pixels.data());
    EXPECT_EQ(pixels, rgb);
}

TEST(Previews, StripsThatCannotFitGiveNoPreview) {
    CScopedAutoreleasePool pool;
    CTiffFile f;
    f.addIfd()
        ->longValue(tag::ImageWidth, 100)
        .longValue(tag::ImageLength, 200)
        .shorts(tag::BitsPerSample, {8, 8, 8})
        .shortValue(tag::Compression, 1)
        .shortValue(tag::Photometric, 2)
        .longs(tag::StripOffsets, {100, 30100})
        .longs(tag::StripByteCounts, {30000, 30000});
    // The strips add up to 100 x 200 x 3 = 60000 bytes, but the second ends at 30100 + 30000 =
    // 60100, 50 bytes past this file.
    f.padTo(60050);
    Parsed p(f.bytes());
    p.parse();
    EXPECT_EQ(p->thumbnailForIFD("IFD0"), nullptr);
    // Not 8 bits, or not RGB: no preview either.
    CTiffFile g;
    g.addIfd()->stripImage(4, 4, {16}, 1, 32803, std::vector<uint8_t>(32), 4);
    Parsed q(g.bytes());
    q.parse();
    EXPECT_EQ(q->thumbnailForIFD("IFD0"), nullptr);
}

TEST(Previews, StripsTooShortForTheImageAreNoPreview) {
    // A 20x10 strip preview in IFD0 with strips of the given bytes, a 16x12 JPEG in IFD1: strips that cannot
    // fill 20 x 10 x 3 bytes are dropped and the JPEG is chosen instead.
    struct Case {
        size_t bytes;
        uint32_t rowsPerStrip;
        bool kept;
    };
    // 20 x 10 x 3 is 600 bytes, and 599 is already refused even as one strip. The search is
    // stricter here than readPixels(), which fills a short single strip with zeros.
    const Case cases[] = {{600, 10, true}, {600, 4, true}, {18, 10, false}, {590, 4, false}, {599, 10, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes, " << c.rowsPerStrip << " rows a strip");
        CScopedAutoreleasePool pool;
        CTiffFile f;
        std::vector<uint8_t> data(c.bytes, 0x40);
        f.addIfd()->stripImage(20, 10, {8, 8, 8}, 1, 2, data, c.rowsPerStrip);
        f.addIfd()->dataBlocks(tag::JPEGInterchangeFormat, tag::JPEGInterchangeFormatLength, {solidJpeg(16, 12)});
        Parsed p(f.bytes());
        p.parse();
        EXPECT_EQ(p->thumbnailForIFD("IFD0") != nullptr, c.kept);
        auto pick = p->embeddedThumbnail(1000);
        ASSERT_TRUE(pick);
        EXPECT_EQ(pick->packedSize(), c.kept ? packPair(20, 10) : packPair(16, 12));
    }
}

namespace {
// base has to stay the first member: the callbacks get a pointer to it and cast it back to
// Provider.
struct Provider {
    SXImageProvider base;
    uint32_t type;
};
void destroyProvider(SXImageProviderRef p) { delete reinterpret_cast<Provider*>(p); }
uint32_t typeOf(SXImageProviderRef p) { return reinterpret_cast<Provider*>(p)->type; }
const SXImageProviderFuncs kFuncs = {1, destroyProvider, typeOf};
}  // namespace

TEST(Previews, StripPreviewBecomesOneRgbBlock) {
    CScopedAutoreleasePool pool;
    CTiffFile f;
    auto rgb = rgbGradient(20, 10);
    f.addIfd()->stripImage(20, 10, {8, 8, 8}, 1, 2, rgb, 4);
    Parsed p(f.bytes());
    p.parse();
    auto t = p->thumbnailForIFD("IFD0");
    ASSERT_TRUE(t);
    for (uint32_t type : {kSXImageProviderComponentType8, kSXImageProviderComponentType16}) {
        SXImageProviderRef provider = &(new Provider{{&kFuncs, 1, 0}, type})->base;
        bool threw = throwsTelmora([&] {
            CImageBlockSet* set = t->createImage(p->stream(), provider, makeGeomRect(0, 0, 20, 10), {20, 10});
            ASSERT_EQ(set->blocks().size(), 1u);
            CImageBlock* block = set->blocks()[0];
            // 20 pixels of 3 bytes with no padding, which lets the block be compared with rgb in
            // one run.
            EXPECT_EQ(block->rowBytes(), 60u);
            EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), block->pixels()));
        });
        EXPECT_EQ(threw, type == kSXImageProviderComponentType16);  // previews are 8-bit only
        SXImageProviderRelease(provider);
    }
}
